// Where the runtime reports what fails inside it: a spawned task that ends
// with an exception ("task failed", with the task's name) and an event-loop
// handler that throws ("event loop handler failed"). The runtime sits below
// the process logger, so start-up points the hook at it:
//
//   observability::SetupLogging();
//   rt::SetFailureHook(observability::LogRuntimeFailure);
//
// Without a hook each failure goes to standard error as one line.
#pragma once

#include <exception>
#include <string_view>

namespace bellwick::rt {

struct Failure {
  std::string_view what;  // "task failed" or "event loop handler failed"
  std::string_view task;  // the task's name; empty for an event-loop handler
  std::string_view err;   // the exception's text ("unknown exception" when it is no std::exception)
};

// Runs on the thread where the failure happened; must neither throw nor block.
using FailureHook = void (*)(const Failure&);

// Safe from any thread; nullptr restores standard error.
void SetFailureHook(FailureHook hook);

namespace detail {
// Hands a failure to the hook (or standard error).
void ReportFailure(const Failure& f);
// Reports "event loop handler failed" for an exception an event loop caught.
void ReportHandlerFailure(std::exception_ptr e);
}  // namespace detail

}  // namespace bellwick::rt
