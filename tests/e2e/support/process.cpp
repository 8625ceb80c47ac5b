/*
 * Runs a child program for the tests, captures its two output streams and reports how it ended.
 * Start spawns the child and then three threads: one reader for each pipe and one waiter that
 * reaps the child. They publish text, lines and the exit status under mu_ and signal cv_, on which
 * the Wait methods block with a deadline. The destructor kills what still runs and joins the
 * threads. Free functions build the child's environment and read a process's resident memory.
 */
#include "support/process.h"

#include <fcntl.h>
#include <signal.h>
#include <spawn.h>
#include <sys/wait.h>
#include <unistd.h>

#include <cerrno>
#include <cstdlib>
#include <cstring>
#include <fstream>

extern char** environ;

namespace bellwick::e2e {

namespace {

// Matches on the name before the first '='; an entry without '=' counts as a name in full, because
// substr then takes everything.
bool DroppedFromEnv(std::string_view item) {
  std::string_view name = item.substr(0, item.find('='));
  return name.starts_with("BELLWICK_") || name == "PORT" || name == "XDG_CONFIG_HOME" ||
         name == "HOME";
}

rt::Error ErrnoError(std::string_view what) {
  return rt::NewError(std::string(what) + ": " + std::strerror(errno));
}

}  // namespace

// The drop list applies to inherited entries only, so `extra` can still set PORT or HOME. An
// inherited entry whose name occurs in `extra` is left out, so that the child doesn't see the name
// twice: with "TZ=UTC" in `extra`, an inherited "TZ=CET" goes.
std::vector<std::string> TestEnv(const std::vector<std::string>& extra) {
  std::vector<std::string> out;
  for (char** e = environ; e && *e; ++e) {
    std::string_view item(*e);
    if (DroppedFromEnv(item)) continue;
    bool overridden = false;
    std::string_view name = item.substr(0, item.find('='));
    for (const std::string& x : extra) {
      if (std::string_view(x).substr(0, x.find('=')) == name) overridden = true;
    }
    if (!overridden) out.emplace_back(item);
  }
  out.insert(out.end(), extra.begin(), extra.end());
  return out;
}

rt::Result<std::unique_ptr<Process>> Process::Start(const Options& options) {
  int out_pipe[2], err_pipe[2];
  if (pipe2(out_pipe, O_CLOEXEC) != 0) return ErrnoError("pipe");
  if (pipe2(err_pipe, O_CLOEXEC) != 0) {
    close(out_pipe[0]);
    close(out_pipe[1]);
    return ErrnoError("pipe");
  }

  posix_spawn_file_actions_t actions;
  posix_spawn_file_actions_init(&actions);
  posix_spawn_file_actions_addopen(&actions, 0, "/dev/null", O_RDONLY, 0);
  // dup2 gives the child copies on 1 and 2 without close-on-exec. Both must come before the
  // closefrom action below, which closes the original pipe ends.
  posix_spawn_file_actions_adddup2(&actions, out_pipe[1], 1);
  posix_spawn_file_actions_adddup2(&actions, err_pipe[1], 2);
  if (!options.cwd.empty()) posix_spawn_file_actions_addchdir_np(&actions, options.cwd.c_str());
  // Only the three standard streams pass to the child: sockets of this
  // process (listeners of fake servers, open without close-on-exec) would
  // otherwise be held, and seen as listening, by the child too.
  posix_spawn_file_actions_addclosefrom_np(&actions, 3);

  // The child starts with no blocked signals and the default actions for the
  // signals the tests send, whatever the test runner has set up.
  posix_spawnattr_t attr;
  posix_spawnattr_init(&attr);
  sigset_t empty, defaults;
  sigemptyset(&empty);
  sigemptyset(&defaults);
  for (int s : {SIGINT, SIGTERM, SIGPIPE, SIGHUP}) sigaddset(&defaults, s);
  posix_spawnattr_setsigmask(&attr, &empty);
  posix_spawnattr_setsigdefault(&attr, &defaults);
  short flags = POSIX_SPAWN_SETSIGMASK | POSIX_SPAWN_SETSIGDEF;
  if (options.own_group) {
    // Group 0 means a new group whose id is the child's own pid, which is what lets the destructor
    // address the group as -pid_.
    posix_spawnattr_setpgroup(&attr, 0);
    flags |= POSIX_SPAWN_SETPGROUP;
  }
  posix_spawnattr_setflags(&attr, flags);

  std::vector<char*> argv;
  argv.push_back(const_cast<char*>(options.path.c_str()));
  for (const std::string& a : options.args) argv.push_back(const_cast<char*>(a.c_str()));
  argv.push_back(nullptr);
  std::vector<char*> envp;
  for (const std::string& e : options.env) envp.push_back(const_cast<char*>(e.c_str()));
  envp.push_back(nullptr);

  pid_t pid = -1;
  int rc = posix_spawn(&pid, options.path.c_str(), &actions, &attr, argv.data(), envp.data());
  posix_spawn_file_actions_destroy(&actions);
  posix_spawnattr_destroy(&attr);
  // The parent must drop its write ends, or the readers would never see the end of the stream.
  close(out_pipe[1]);
  close(err_pipe[1]);
  // posix_spawn returns the error number, so the message is built from rc and not from errno.
  if (rc != 0) {
    close(out_pipe[0]);
    close(err_pipe[0]);
    return rt::NewError("start " + options.path + ": " + std::strerror(rc));
  }

  // The fields are set before the threads start, since these use pid_ and count open_pipes_ down.
  // The threads hold a raw pointer, which stays valid because the destructor joins them.
  std::unique_ptr<Process> p(new Process());
  p->pid_ = pid;
  p->own_group_ = options.own_group;
  p->open_pipes_ = 2;
  p->out_reader_ = std::thread([raw = p.get(), fd = out_pipe[0]] { raw->ReadLoop(fd, false); });
  p->err_reader_ = std::thread([raw = p.get(), fd = err_pipe[0]] { raw->ReadLoop(fd, true); });
  p->waiter_ = std::thread([raw = p.get()] { raw->WaitLoop(); });
  return p;
}

Process::~Process() {
  {
    std::lock_guard lock(mu_);
    if (own_group_) {
      kill(-pid_, SIGKILL);  // the helpers too, also when the leader has ended
    } else if (!exit_) {
      kill(pid_, SIGKILL);
    }
  }
  // Joined without mu_ held, as each thread needs that lock to finish.
  if (waiter_.joinable()) waiter_.join();
  if (out_reader_.joinable()) out_reader_.join();
  if (err_reader_.joinable()) err_reader_.join();
}

void Process::ReadLoop(int fd, bool is_stderr) {
  char buf[4096];
  for (;;) {
    ssize_t n = read(fd, buf, sizeof buf);
    if (n < 0 && errno == EINTR) continue;
    if (n <= 0) break;
    std::lock_guard lock(mu_);
    if (!is_stderr) {
      out_text_.append(buf, static_cast<size_t>(n));
      continue;
    }
    err_text_.append(buf, static_cast<size_t>(n));
    err_partial_.append(buf, static_cast<size_t>(n));
    size_t pos;
    // One read can carry several lines or part of one: "ab\ncd" queues "ab" and leaves "cd" until
    // its newline or the end of the stream.
    while ((pos = err_partial_.find('\n')) != std::string::npos) {
      err_lines_.push_back(err_partial_.substr(0, pos));
      err_partial_.erase(0, pos + 1);
    }
    cv_.notify_all();
  }
  close(fd);
  std::lock_guard lock(mu_);
  if (is_stderr) {
    if (!err_partial_.empty()) err_lines_.push_back(err_partial_);
    err_partial_.clear();
    err_eof_ = true;
  }
  --open_pipes_;
  cv_.notify_all();
}

void Process::WaitLoop() {
  // Observe the end without reaping first, so Signal never reaches a process
  // that took over the id after the child was reaped.
  siginfo_t info{};
  while (waitid(P_PID, static_cast<id_t>(pid_), &info, WEXITED | WNOWAIT) != 0 && errno == EINTR) {
  }
  // The lock covers both the reaping and the setting of exit_, so Signal sees either an unreaped
  // child or a recorded exit.
  std::lock_guard lock(mu_);
  int status = 0;
  while (waitpid(pid_, &status, 0) < 0 && errno == EINTR) {
  }
  ExitStatus st;
  if (WIFEXITED(status)) {
    st.exited = true;
    st.code = WEXITSTATUS(status);
  } else if (WIFSIGNALED(status)) {
    st.signal = WTERMSIG(status);
  }
  exit_ = st;
  cv_.notify_all();
}

bool Process::Signal(int sig) {
  std::lock_guard lock(mu_);
  if (exit_) return false;
  return kill(pid_, sig) == 0;
}

// Waits for both pipes to end as well as for the exit, so the captured output is complete on
// success. Exited() reports the status without waiting for the pipes.
std::optional<ExitStatus> Process::WaitExit(Millis timeout) {
  std::unique_lock lock(mu_);
  if (!cv_.wait_for(lock, timeout, [&] { return exit_.has_value() && open_pipes_ == 0; })) {
    return std::nullopt;
  }
  return exit_;
}

std::optional<ExitStatus> Process::Exited() const {
  std::lock_guard lock(mu_);
  return exit_;
}

// Each call checks from the first line, so lines that came earlier match too, and a repeated call
// finds the same line again. `pred` runs with mu_ held and should not call back into this object.
// The end of stderr stops the wait early, after the last unterminated line has been checked.
std::optional<std::string> Process::WaitForStderrLine(
    const std::function<bool(const std::string&)>& pred, Millis timeout) {
  std::unique_lock lock(mu_);
  size_t checked = 0;
  std::optional<std::string> found;
  cv_.wait_for(lock, timeout, [&] {
    for (; checked < err_lines_.size(); ++checked) {
      if (pred(err_lines_[checked])) {
        found = err_lines_[checked];
        return true;
      }
    }
    return err_eof_;
  });
  return found;
}

std::optional<std::string> Process::WaitForStderr(std::string_view needle, Millis timeout) {
  std::string n(needle);
  return WaitForStderrLine(
      [&](const std::string& line) { return line.find(n) != std::string::npos; }, timeout);
}

std::vector<std::string> Process::StderrLines() const {
  std::lock_guard lock(mu_);
  std::vector<std::string> out = err_lines_;
  if (!err_partial_.empty()) out.push_back(err_partial_);
  return out;
}

std::string Process::Stderr() const {
  std::lock_guard lock(mu_);
  return err_text_;
}

std::string Process::Stdout() const {
  std::lock_guard lock(mu_);
  return out_text_;
}

// For "VmRSS:   1234 kB" the text after the six-character label parses to 1234; stoll skips the
// blanks and stops at the unit. Gives -1 when the file can't be read or has no such line.
int64_t RssKiB(pid_t pid) {
  std::ifstream in("/proc/" + std::to_string(pid) + "/status");
  std::string line;
  while (std::getline(in, line)) {
    if (line.rfind("VmRSS:", 0) == 0) return std::stoll(line.substr(6));
  }
  return -1;
}

std::string WithoutQuarantine() {
  const char* inherited = std::getenv("ASAN_OPTIONS");
  std::string v = "ASAN_OPTIONS=";
  // Inherited options go first because the sanitizer lets a later setting win: "detect_leaks=0" is
  // kept, while an inherited quarantine size is overridden.
  if (inherited && *inherited) v += std::string(inherited) + ":";
  return v + "quarantine_size_mb=0:thread_local_quarantine_size_kb=0";
}

}  // namespace bellwick::e2e
