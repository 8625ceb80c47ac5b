// Child processes of the tools (the command shell, the Sondrel engine, the
// bridge interpreter): started, fed, read and always reaped on the calling
// thread, which blocks until the child is done. Never call it on an
// event-loop thread.
//
//   internal::ChildCommand cmd{.path = "/bin/sh", .argv = {"sh", "-c", "echo hi"}, .dir = root,
//                            .env = internal::ChildEnv({}), .mergeOutput = true,
//                            .stdoutCap = 65537};
//   internal::ChildResult r = internal::RunChild(ctx, cmd);
//   r.out;       // "hi\n": stdout (and stderr, merged), at most stdoutCap bytes
//   r.failure;   // none, "exit status 3", "signal: killed", or why it did not start
//
// The child runs in a process group of its own with only descriptors 0 to
// 2 (standard input from `input` or /dev/null; output on pipes), the default
// signal mask and dispositions. When `ctx` ends the whole group is killed;
// output is then read for at most `drain` more (a grandchild that escaped
// the group may hold the pipe) before the pipes are closed. Output beyond a
// cap is read and thrown away, so the child never blocks on a full pipe and
// memory stays bounded.
#pragma once

#include <chrono>
#include <cstddef>
#include <string>
#include <vector>

#include "rt/context.h"
#include "rt/error.h"

namespace bellwick::tervald::internal {

struct ChildCommand {
  std::string path;               // the program, exec'd as given (no search)
  std::vector<std::string> argv;  // argv[0] first
  std::string dir;                // working directory; empty: the runtime's
  std::vector<std::string> env;   // the whole environment, "NAME=value"
  std::string input;              // standard input; empty: /dev/null
  bool mergeOutput = false;       // stderr goes to the stdout pipe
  size_t stdoutCap = 0;           // bytes kept of each stream
  size_t stderrCap = 0;
  std::chrono::nanoseconds drain = std::chrono::seconds(2);
};

struct ChildResult {
  std::string out;
  std::string err;
  // "exit status N", "signal: killed" (the signal's name), or the reason
  // the program could not be started; none for exit status 0.
  rt::Error failure;
};

ChildResult RunChild(const rt::ContextPtr& ctx, const ChildCommand& cmd);

// The runtime's environment without any "BELLWICK_TERVALD_…" variable (the
// token, the provider key) and without the names in `additions`, followed by
// `additions` ("NAME=value" items).
std::vector<std::string> ChildEnv(const std::vector<std::string>& additions);

// The absolute path of `name` found in an absolute entry of PATH (an
// executable regular file). Relative and empty entries are skipped: they
// name places the model can write to. A name holding "/" is returned as it
// is. Not found: `exec: "name": executable file not found in $PATH`.
rt::Result<std::string> LookPath(const std::string& name);

}  // namespace bellwick::tervald::internal
