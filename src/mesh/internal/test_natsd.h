// Test fixture: a real nats-server on a free loopback port, with JetStream
// in a temporary store folder (or without it), killed when the fixture goes.
// The server binds a port the kernel picks (-p -1) and the fixture reads it
// from the server's log: a port found free and handed over would be open to
// anyone until the server binds it (other test programs' servers, outgoing
// connections of a busy machine). The server counts as up only when its own
// log says it is ready, never because something answers on its port.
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
#include <string_view>
#include <thread>
#include <vector>

namespace bellwick::mesh::internal {

class TestNatsServer {
 public:
  struct Options {
    bool jetstream = true;
    // A port to try first (tests of the fixture); the kernel's pick when 0
    // or when this one is taken.
    int first_port = 0;
  };
  TestNatsServer() : TestNatsServer(Options{}) {}
  explicit TestNatsServer(Options opt) {
    char tmpl[] = "/tmp/bw-natsd-XXXXXX";
    if (!mkdtemp(tmpl)) {
      failure_ = "mkdtemp failed";
      return;
    }
    dir_ = tmpl;
    if (opt.first_port != 0) {
      port_ = opt.first_port;
      spawn(opt);
      if (ok() || !exitedAtStart_) return;
      failure_.clear();
    }
    port_ = kKernelPicks;
    spawn(opt);
  }
  ~TestNatsServer() {
    Kill();
    std::error_code ec;
    if (!dir_.empty()) std::filesystem::remove_all(dir_, ec);
  }
  TestNatsServer(const TestNatsServer&) = delete;
  TestNatsServer& operator=(const TestNatsServer&) = delete;

  // Kills the server and starts it again on the same port (its clients
  // come back to the same address); with `keepStore` false its JetStream
  // store is gone, as after a lost disk.
  bool Restart() { return Restart(Options{}, true); }
  bool Restart(Options opt, bool keepStore) {
    Kill();
    failure_.clear();
    if (!keepStore) {
      std::error_code ec;
      std::filesystem::remove_all(dir_ + "/js", ec);
    }
    spawn(opt);
    return ok();
  }

 private:
  static constexpr int kKernelPicks = -1;

  // Starts the server on `port_` (kKernelPicks: the kernel's pick, read back
  // from the log once the server listens).
  void spawn(const Options& opt) {
    exitedAtStart_ = false;
    std::vector<std::string> args = {"nats-server", "-a", "127.0.0.1", "-p", std::to_string(port_)};
    if (opt.jetstream) {
      args.insert(args.end(), {"-js", "-sd", dir_ + "/js"});
    }
    const std::string log = dir_ + "/server.log";
    std::error_code ec;
    const auto log_start =
        std::filesystem::exists(log, ec) ? std::filesystem::file_size(log, ec) : 0;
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
      if (const std::string text = logSince(log, log_start);
          text.find("Server is ready") != std::string::npos) {
        if (port_ == kKernelPicks) port_ = listeningPort(text);
        if (port_ > 0 && accepts()) return;
        failure_ = "nats-server is ready but its port was not found or does not answer";
        return;
      }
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
  // The port of "Listening for client connections on 127.0.0.1:<port>".
  static int listeningPort(const std::string& text) {
    static constexpr std::string_view kLine = "Listening for client connections on 127.0.0.1:";
    size_t at = text.find(kLine);
    return at == std::string::npos ? 0 : std::atoi(text.c_str() + at + kLine.size());
  }
  static std::string lastLine(const std::string& log, std::uintmax_t from) {
    std::string text = logSince(log, from);
    while (!text.empty() && text.back() == '\n') text.pop_back();
    return text.substr(text.find_last_of('\n') == std::string::npos ? 0
                                                                    : text.find_last_of('\n') + 1);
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
