// Test fixture: a real nats-server on a free loopback port, with JetStream
// in a temporary store folder (or without it), killed when the fixture goes.
// The port is free when picked but may be taken before the server binds it
// (another test program starting its own server): a server that could not
// listen is started again on another port, and the server counts as up only
// when its own log says it is ready, never because something answers there.
//
//   mesh::internal::TestNatsServer nats;               // -js
//   mesh::internal::TestNatsServer plain({.jetstream = false});
//   ASSERT_TRUE(nats.ok()) << nats.failure();
//   cfg.URL = nats.url();                                // "nats://127.0.0.1:<port>"
//   nats.Kill();                                         // NATS is down
//   nats.Restart({}, /*keepStore=*/false);               // same port, an empty store
//   nats.Pause(); nats.Resume();                         // frozen, then going on
#pragma once

#include <arpa/inet.h>
#include <netinet/in.h>
#include <signal.h>
#include <sys/socket.h>
#include <sys/wait.h>
#include <unistd.h>

#include <chrono>
#include <cstdio>
#include <cstdlib>
#include <cstring>
#include <filesystem>
#include <string>
#include <thread>
#include <vector>

namespace bellwick::mesh::internal {

class TestNatsServer {
 public:
  struct Options {
    bool jetstream = true;
    // The port of the first attempt; a free one when 0.
    int first_port = 0;
  };
  // Attempts on fresh ports before the fixture gives up.
  static constexpr int kStartAttempts = 8;
  TestNatsServer() : TestNatsServer(Options{}) {}
  explicit TestNatsServer(Options opt) {
    char tmpl[] = "/tmp/bw-natsd-XXXXXX";
    if (!mkdtemp(tmpl)) {
      failure_ = "mkdtemp failed";
      return;
    }
    dir_ = tmpl;
    for (int attempt = 0; attempt < kStartAttempts; ++attempt) {
      port_ = attempt == 0 && opt.first_port != 0 ? opt.first_port : freePort();
      if (port_ == 0) {
        failure_ = "no free port";
        return;
      }
      failure_.clear();
      exitedAtStart_ = false;
      spawn(opt);
      if (ok() || !exitedAtStart_) return;
    }
  }
  ~TestNatsServer() {
    Kill();
    std::error_code ec;
    if (!dir_.empty()) std::filesystem::remove_all(dir_, ec);
  }
  TestNatsServer(const TestNatsServer&) = delete;
  TestNatsServer& operator=(const TestNatsServer&) = delete;

  // Kills the server and starts it again on the same port; with
  // `keepStore` false its JetStream store is gone, as after a lost disk.
  bool Restart() { return Restart(Options{}, true); }
  bool Restart(Options opt, bool keepStore) {
    Kill();
    failure_.clear();
    if (!keepStore) {
      std::error_code ec;
      std::filesystem::remove_all(dir_ + "/js", ec);
    }
    exitedAtStart_ = false;
    spawn(opt);
    return ok();
  }

 private:
  void spawn(const Options& opt) {
    std::vector<std::string> args = {"nats-server", "-a", "127.0.0.1", "-p", std::to_string(port_)};
    if (opt.jetstream) {
      args.insert(args.end(), {"-js", "-sd", dir_ + "/js"});
    }
    const std::string log = dir_ + "/server.log";
    std::error_code ec;
    const auto log_start = std::filesystem::exists(log, ec) ? std::filesystem::file_size(log, ec) : 0;
    pid_ = fork();
    if (pid_ == 0) {
      FILE* f = std::freopen(log.c_str(), "a", stderr);
      (void)f;
      dup2(fileno(stderr), 1);
      std::vector<char*> argv;
      for (std::string& a : args) argv.push_back(a.data());
      argv.push_back(nullptr);
      execvp("nats-server", argv.data());
      _exit(127);
    }
    auto deadline = std::chrono::steady_clock::now() + std::chrono::seconds(30);
    while (std::chrono::steady_clock::now() < deadline) {
      int status = 0;
      if (waitpid(pid_, &status, WNOHANG) == pid_) {
        pid_ = -1;
        exitedAtStart_ = true;
        failure_ = "nats-server exited at start: " + lastLine(log, log_start);
        return;
      }
      if (saysReady(log, log_start) && accepts()) return;
      std::this_thread::sleep_for(std::chrono::milliseconds(20));
    }
    failure_ = "nats-server did not accept connections";
  }

 public:
  void Kill() {
    if (pid_ > 0) {
      ::kill(pid_, SIGKILL);
      int status = 0;
      waitpid(pid_, &status, 0);
      pid_ = -1;
    }
  }

  // Freezes the server and lets it go on: its connections stay open while
  // it answers nothing (a flush then times out on a connected client).
  void Pause() {
    if (pid_ <= 0) return;
    ::kill(pid_, SIGSTOP);
    // The stop lands when the server's threads next enter the kernel: wait
    // for its state to say so.
    auto deadline = std::chrono::steady_clock::now() + std::chrono::seconds(10);
    while (std::chrono::steady_clock::now() < deadline && state() != 'T') {
      std::this_thread::sleep_for(std::chrono::milliseconds(1));
    }
  }
  void Resume() {
    if (pid_ > 0) ::kill(pid_, SIGCONT);
  }

  bool ok() const { return failure_.empty() && pid_ > 0; }
  const std::string& failure() const { return failure_; }
  int port() const { return port_; }
  std::string url() const { return "nats://127.0.0.1:" + std::to_string(port_); }

 private:
  // The log from `from` on: this start's part.
  static std::string logSince(const std::string& log, std::uintmax_t from) {
    FILE* f = std::fopen(log.c_str(), "r");
    if (!f) return {};
    std::string text;
    if (std::fseek(f, static_cast<long>(from), SEEK_SET) == 0) {
      char buf[4096];
      size_t n;
      while ((n = std::fread(buf, 1, sizeof buf, f)) > 0) text.append(buf, n);
    }
    std::fclose(f);
    return text;
  }
  static bool saysReady(const std::string& log, std::uintmax_t from) {
    return logSince(log, from).find("Server is ready") != std::string::npos;
  }
  static std::string lastLine(const std::string& log, std::uintmax_t from) {
    std::string text = logSince(log, from);
    while (!text.empty() && text.back() == '\n') text.pop_back();
    return text.substr(text.find_last_of('\n') == std::string::npos ? 0 : text.find_last_of('\n') + 1);
  }

  static int freePort() {
    int fd = socket(AF_INET, SOCK_STREAM, 0);
    sockaddr_in a{};
    a.sin_family = AF_INET;
    a.sin_addr.s_addr = htonl(INADDR_LOOPBACK);
    if (bind(fd, reinterpret_cast<sockaddr*>(&a), sizeof a) != 0) {
      close(fd);
      return 0;
    }
    socklen_t len = sizeof a;
    getsockname(fd, reinterpret_cast<sockaddr*>(&a), &len);
    close(fd);
    return ntohs(a.sin_port);
  }
  bool accepts() const {
    int fd = socket(AF_INET, SOCK_STREAM, 0);
    sockaddr_in a{};
    a.sin_family = AF_INET;
    a.sin_port = htons(static_cast<uint16_t>(port_));
    a.sin_addr.s_addr = htonl(INADDR_LOOPBACK);
    bool ok = connect(fd, reinterpret_cast<sockaddr*>(&a), sizeof a) == 0;
    close(fd);
    return ok;
  }

  // The process state letter of /proc/<pid>/stat ('T' when stopped).
  char state() const {
    FILE* f = std::fopen(("/proc/" + std::to_string(pid_) + "/stat").c_str(), "r");
    if (!f) return '?';
    char buf[512] = {};
    size_t n = std::fread(buf, 1, sizeof buf - 1, f);
    std::fclose(f);
    const char* close = std::strrchr(buf, ')');
    return close && close + 2 < buf + n ? close[2] : '?';
  }

  std::string dir_;
  std::string failure_;
  int port_ = 0;
  pid_t pid_ = -1;
  bool exitedAtStart_ = false;
};

}  // namespace bellwick::mesh::internal
