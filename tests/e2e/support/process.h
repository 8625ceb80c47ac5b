// A child program started for a process-level test, with its standard output
// and standard error captured line by line.
//
//   auto p = e2e::Process::Start({.path = "/usr/bin/env", .args = {"true"}, .env =
//   e2e::TestEnv({})}); ASSERT_TRUE(p.ok()) << p.error().Message(); std::optional<std::string> line
//   = (*p)->WaitForStderr("HTTP listening", 10s);
//   (*p)->Signal(SIGTERM);
//   std::optional<e2e::ExitStatus> st = (*p)->WaitExit(10s);
//   EXPECT_EQ(st->code, 0);
//
// Every wait takes a deadline and wakes on the event itself (a new line, the
// child's exit), never by sleeping. WaitExit also waits until both pipes have
// reached their end, so every line the child wrote is captured. The
// destructor kills a child that is still running and reaps it.
#pragma once

#include <sys/types.h>

#include <chrono>
#include <condition_variable>
#include <cstdint>
#include <functional>
#include <memory>
#include <mutex>
#include <optional>
#include <string>
#include <string_view>
#include <thread>
#include <vector>

#include "rt/error.h"

namespace bellwick::e2e {

using Millis = std::chrono::milliseconds;

// How a child ended: its exit code, or the signal that killed it.
struct ExitStatus {
  bool exited = false;  // ended through exit(); `code` is valid
  int code = -1;
  int signal = 0;  // the killing signal when !exited
};

// The environment of this test process without the gateway's and the
// runtime's settings ("BELLWICK_…", "PORT", "XDG_CONFIG_HOME", "HOME"),
// followed by `extra` ("NAME=value" items, which win).
std::vector<std::string> TestEnv(const std::vector<std::string>& extra);

// The resident memory of a process in KiB (-1 when it cannot be read).
int64_t RssKiB(pid_t pid);
// "ASAN_OPTIONS=..." (the inherited options kept) without AddressSanitizer's
// quarantine: freed memory would otherwise be held back and count as
// resident, so memory tests pass it to the program they measure. Other
// builds ignore the variable.
std::string WithoutQuarantine();

class Process {
 public:
  struct Options {
    std::string path;               // the program
    std::vector<std::string> args;  // arguments after argv[0]
    std::vector<std::string> env;   // the whole environment, "NAME=value"
    std::string cwd;                // empty: this process's
    // The child leads a process group of its own, which the destructor
    // kills whole: for programs that start helper processes of their own,
    // which would otherwise outlive it and hold its output pipes.
    bool own_group = false;
  };

  static rt::Result<std::unique_ptr<Process>> Start(const Options& options);
  ~Process();
  Process(const Process&) = delete;
  Process& operator=(const Process&) = delete;

  pid_t pid() const { return pid_; }

  // Sends `sig` unless the child has already ended; false when it has.
  bool Signal(int sig);
  // Waits for the child to end (and its output to be read in full).
  std::optional<ExitStatus> WaitExit(Millis timeout);
  // The exit status once the child has ended.
  std::optional<ExitStatus> Exited() const;

  // Waits for a standard-error line for which `pred` is true and returns it;
  // nothing when the deadline passes or the output ends first.
  std::optional<std::string> WaitForStderrLine(const std::function<bool(const std::string&)>& pred,
                                               Millis timeout);
  // The first standard-error line holding `needle`.
  std::optional<std::string> WaitForStderr(std::string_view needle, Millis timeout);

  // Everything captured so far.
  std::vector<std::string> StderrLines() const;
  std::string Stderr() const;
  std::string Stdout() const;

 private:
  Process() = default;
  void ReadLoop(int fd, bool is_stderr);
  void WaitLoop();

  pid_t pid_ = -1;
  bool own_group_ = false;
  mutable std::mutex mu_;
  std::condition_variable cv_;
  std::vector<std::string> err_lines_;
  std::string err_partial_;
  std::string out_text_;
  std::string err_text_;
  int open_pipes_ = 0;
  bool err_eof_ = false;
  std::optional<ExitStatus> exit_;
  std::thread out_reader_, err_reader_, waiter_;
};

}  // namespace bellwick::e2e
