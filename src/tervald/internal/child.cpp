// How a child is run: posix_spawn (a vfork-like clone) with file actions
// that put the pipes on 0 to 2, close everything from 3 up and change the
// working directory, and attributes that make a new process group and reset
// the signal mask (the runtime blocks SIGINT and SIGTERM in every thread)
// and dispositions (SIGPIPE is ignored in the runtime). The caller's thread
// then polls the pipes, a pidfd of the child and an eventfd that the
// context's end writes to. The exit is observed with WNOWAIT, so the child
// stays a zombie, its pid (and with it the process group's id) cannot be
// reused, and a kill of the group after its exit can only reach its own
// descendants; it is reaped last, on every way out.
#include "tervald/internal/child.h"

#include <fcntl.h>
#include <poll.h>
#include <signal.h>
#include <spawn.h>
#include <sys/eventfd.h>
#include <sys/stat.h>
#include <sys/syscall.h>
#include <sys/wait.h>
#include <unistd.h>

#include <cctype>
#include <cerrno>
#include <cstring>
#include <mutex>
#include <optional>

extern char** environ;

namespace bellwick::tervald::internal {
namespace {

constexpr std::string_view kSecretPrefix = "BELLWICK_TERVALD_";

// Closes the descriptor it holds when it goes.
class Fd {
 public:
  Fd() = default;
  explicit Fd(int fd) : fd_(fd) {}
  Fd(Fd&& o) noexcept : fd_(o.release()) {}
  Fd& operator=(Fd&& o) noexcept {
    reset(o.release());
    return *this;
  }
  ~Fd() { reset(); }
  int get() const { return fd_; }
  bool open() const { return fd_ >= 0; }
  int release() {
    int fd = fd_;
    fd_ = -1;
    return fd;
  }
  void reset(int fd = -1) {
    if (fd_ >= 0) ::close(fd_);
    fd_ = fd;
  }

 private:
  int fd_ = -1;
};

std::string SysText(int err) { return std::strerror(err); }

// A stream read up to its cap; the rest is read and dropped.
struct Sink {
  Fd fd;
  std::string* data;
  size_t cap;
};

// Reads what is there; false at the end of the stream or on an error.
bool Pump(Sink& s, char* buf, size_t size) {
  for (;;) {
    ssize_t n = ::read(s.fd.get(), buf, size);
    if (n > 0) {
      size_t keep = std::min(static_cast<size_t>(n), s.cap - std::min(s.cap, s.data->size()));
      s.data->append(buf, keep);
      if (static_cast<size_t>(n) < size) return true;
      continue;
    }
    if (n < 0 && errno == EINTR) continue;
    if (n < 0 && (errno == EAGAIN || errno == EWOULDBLOCK)) return true;
    return false;
  }
}

rt::Error ExitText(const siginfo_t& info) {
  if (info.si_code == CLD_EXITED) {
    if (info.si_status == 0) return {};
    return rt::NewError("exit status " + std::to_string(info.si_status));
  }
  std::string name = strsignal(info.si_status);
  if (!name.empty()) name[0] = static_cast<char>(std::tolower(static_cast<unsigned char>(name[0])));
  return rt::NewError("signal: " + name);
}

void IgnoreSigpipe() {
  static std::once_flag once;
  std::call_once(once, [] { ::signal(SIGPIPE, SIG_IGN); });
}

}  // namespace

std::vector<std::string> ChildEnv(const std::vector<std::string>& additions) {
  auto nameOf = [](std::string_view item) { return item.substr(0, item.find('=')); };
  std::vector<std::string> out;
  for (char** e = environ; e && *e; ++e) {
    std::string_view item(*e);
    std::string_view name = nameOf(item);
    if (name.substr(0, kSecretPrefix.size()) == kSecretPrefix) continue;
    bool replaced = false;
    for (const std::string& a : additions) replaced = replaced || nameOf(a) == name;
    if (!replaced) out.emplace_back(item);
  }
  out.insert(out.end(), additions.begin(), additions.end());
  return out;
}

rt::Result<std::string> LookPath(const std::string& name) {
  if (name.find('/') != std::string::npos) return name;
  const char* path = ::getenv("PATH");
  std::string_view rest = path ? path : "";
  while (!name.empty()) {
    size_t colon = rest.find(':');
    std::string_view dir = rest.substr(0, colon);
    if (!dir.empty() && dir.front() == '/') {
      std::string candidate = std::string(dir) + (dir.back() == '/' ? "" : "/") + name;
      struct stat st {};
      if (::stat(candidate.c_str(), &st) == 0 && S_ISREG(st.st_mode) &&
          ::access(candidate.c_str(), X_OK) == 0) {
        return candidate;
      }
    }
    if (colon == std::string_view::npos) break;
    rest.remove_prefix(colon + 1);
  }
  return rt::NewError("exec: \"" + name + "\": executable file not found in $PATH");
}

ChildResult RunChild(const rt::ContextPtr& ctx, const ChildCommand& cmd) {
  IgnoreSigpipe();
  ChildResult res;
  if (ctx->Done()) {
    res.failure = ctx->Err();
    return res;
  }

  int p[2];
  if (::pipe2(p, O_CLOEXEC) != 0) {
    res.failure = rt::NewError("pipe: " + SysText(errno));
    return res;
  }
  Fd outR(p[0]), outW(p[1]);
  Fd errR, errW;
  if (!cmd.mergeOutput) {
    if (::pipe2(p, O_CLOEXEC) != 0) {
      res.failure = rt::NewError("pipe: " + SysText(errno));
      return res;
    }
    errR.reset(p[0]);
    errW.reset(p[1]);
  }
  Fd inR, inW;
  if (!cmd.input.empty()) {
    if (::pipe2(p, O_CLOEXEC) != 0) {
      res.failure = rt::NewError("pipe: " + SysText(errno));
      return res;
    }
    inR.reset(p[0]);
    inW.reset(p[1]);
  }

  posix_spawn_file_actions_t fa;
  posix_spawn_file_actions_init(&fa);
  if (inR.open()) {
    posix_spawn_file_actions_adddup2(&fa, inR.get(), 0);
  } else {
    posix_spawn_file_actions_addopen(&fa, 0, "/dev/null", O_RDONLY, 0);
  }
  posix_spawn_file_actions_adddup2(&fa, outW.get(), 1);
  posix_spawn_file_actions_adddup2(&fa, cmd.mergeOutput ? outW.get() : errW.get(), 2);
  posix_spawn_file_actions_addclosefrom_np(&fa, 3);
  if (!cmd.dir.empty()) posix_spawn_file_actions_addchdir_np(&fa, cmd.dir.c_str());

  posix_spawnattr_t attr;
  posix_spawnattr_init(&attr);
  sigset_t none, all;
  sigemptyset(&none);
  sigfillset(&all);
  sigdelset(&all, SIGKILL);
  sigdelset(&all, SIGSTOP);
  posix_spawnattr_setsigmask(&attr, &none);
  posix_spawnattr_setsigdefault(&attr, &all);
  posix_spawnattr_setpgroup(&attr, 0);
  posix_spawnattr_setflags(&attr,
                           POSIX_SPAWN_SETPGROUP | POSIX_SPAWN_SETSIGMASK | POSIX_SPAWN_SETSIGDEF);

  std::vector<char*> argv;
  for (const std::string& a : cmd.argv) argv.push_back(const_cast<char*>(a.c_str()));
  argv.push_back(nullptr);
  std::vector<char*> envp;
  for (const std::string& e : cmd.env) envp.push_back(const_cast<char*>(e.c_str()));
  envp.push_back(nullptr);

  pid_t pid = -1;
  int rc = ::posix_spawn(&pid, cmd.path.c_str(), &fa, &attr, argv.data(), envp.data());
  posix_spawn_file_actions_destroy(&fa);
  posix_spawnattr_destroy(&attr);
  outW.reset();
  errW.reset();
  inR.reset();
  if (rc != 0) {
    res.failure = rt::NewError("start " + cmd.path + ": " + SysText(rc));
    return res;
  }

  bool exited = false;
  siginfo_t info{};
  Fd pidfd(static_cast<int>(::syscall(SYS_pidfd_open, pid, 0)));
  Fd wake(::eventfd(0, EFD_CLOEXEC | EFD_NONBLOCK));
  std::optional<rt::Context::Registration> reg;
  if (wake.open()) {
    int w = wake.get();
    reg.emplace(ctx->OnDone([w] {
      uint64_t one = 1;
      (void)!::write(w, &one, sizeof one);
    }));
  }
  std::vector<Sink> sinks;
  sinks.push_back({std::move(outR), &res.out, cmd.stdoutCap});
  if (errR.open()) sinks.push_back({std::move(errR), &res.err, cmd.stderrCap});
  for (Sink& s : sinks) ::fcntl(s.fd.get(), F_SETFL, O_NONBLOCK);
  if (inW.open()) ::fcntl(inW.get(), F_SETFL, O_NONBLOCK);
  size_t written = 0;

  bool killed = false;
  rt::TimePoint drainUntil{};
  auto killGroup = [&] {
    ::kill(-pid, SIGKILL);
    if (!killed) drainUntil = rt::DeadlineAfter(cmd.drain);
    killed = true;
    inW.reset();
  };
  std::vector<char> buf(64 * 1024);
  for (;;) {
    bool pipesOpen = false;
    for (const Sink& s : sinks) pipesOpen = pipesOpen || s.fd.open();
    if (!pipesOpen && exited) break;
    if (!pidfd.open() && !pipesOpen) break;  // no way to watch the exit: reaped below
    if (!killed && ctx->Done()) killGroup();

    int timeout = -1;
    if (killed) {
      auto left =
          std::chrono::ceil<std::chrono::milliseconds>(drainUntil - rt::Clock::now()).count();
      if (left <= 0) break;
      timeout = static_cast<int>(std::min<int64_t>(left, 1000));
    }
    enum Slot { kOut, kErr, kIn, kPid, kWake };
    pollfd fds[5];
    int slot[5];
    nfds_t n = 0;
    auto add = [&](int fd, short events, int which) {
      if (fd < 0) return;
      fds[n] = {fd, events, 0};
      slot[n++] = which;
    };
    add(sinks[0].fd.get(), POLLIN, kOut);
    if (sinks.size() > 1) add(sinks[1].fd.get(), POLLIN, kErr);
    add(inW.get(), POLLOUT, kIn);
    if (!exited) add(pidfd.get(), POLLIN, kPid);
    if (!killed) add(wake.get(), POLLIN, kWake);
    int ready = ::poll(fds, n, timeout);
    if (ready < 0 && errno != EINTR) break;
    for (nfds_t i = 0; ready > 0 && i < n; ++i) {
      if (fds[i].revents == 0) continue;
      switch (slot[i]) {
        case kOut:
        case kErr: {
          Sink& s = sinks[slot[i] == kOut ? 0 : 1];
          if (!Pump(s, buf.data(), buf.size())) s.fd.reset();
          break;
        }
        case kIn: {
          ssize_t w = ::write(inW.get(), cmd.input.data() + written, cmd.input.size() - written);
          if (w > 0) written += static_cast<size_t>(w);
          if ((w < 0 && errno != EAGAIN && errno != EINTR) || written == cmd.input.size())
            inW.reset();
          break;
        }
        case kPid:
          info = {};
          if (::waitid(P_PID, static_cast<id_t>(pid), &info, WEXITED | WNOWAIT | WNOHANG) == 0 &&
              info.si_pid == pid) {
            exited = true;
          }
          break;
        case kWake:
          killGroup();
          break;
      }
    }
  }
  // Done with the pipes; a group still alive here outlived the drain.
  inW.reset();
  for (Sink& s : sinks) s.fd.reset();
  if (killed) ::kill(-pid, SIGKILL);
  int status = 0;
  while (::waitpid(pid, &status, 0) < 0 && errno == EINTR) {
  }
  if (!exited) {
    info = {};
    if (WIFEXITED(status)) {
      info.si_code = CLD_EXITED;
      info.si_status = WEXITSTATUS(status);
    } else {
      info.si_code = CLD_KILLED;
      info.si_status = WTERMSIG(status);
    }
  }
  res.failure = ExitText(info);
  return res;
}

}  // namespace bellwick::tervald::internal
