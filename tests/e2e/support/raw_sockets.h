// Plain sockets for the tests that flood the gateway from several loopback
// sources: connecting from a source, threads that each work for one source
// until stopped, and a bounded set of sockets held open.
//
//   SourceThreads threads;
//   threads.Start({"127.0.0.2", "127.0.0.3"}, [&](const std::string& source) {
//     NewestSockets open(512);
//     while (!threads.Stopping()) {
//       int fd = ::socket(AF_INET, SOCK_STREAM | SOCK_CLOEXEC, 0);
//       if (fd < 0) break;
//       if (!ConnectToGateway(fd, port, source)) { ::close(fd); continue; }
//       open.Add(fd);                                  // the oldest beyond 512 is closed
//     }
//   });
//   threads.Stop();                                    // joins them
#pragma once

#include <atomic>
#include <cstdint>
#include <deque>
#include <functional>
#include <string>
#include <thread>
#include <vector>

namespace bellwick::e2e {

// Connects `fd` to 127.0.0.1:`port`, first bound to `source` (an IPv4
// address) when it is not empty. False when the bind or the connect fails.
bool ConnectToGateway(int fd, uint16_t port, const std::string& source = "");

// Threads, one per source address, each running `run(source)`; Stop (or the
// destructor) tells them through Stopping() and joins them.
class SourceThreads {
 public:
  SourceThreads() = default;
  SourceThreads(const SourceThreads&) = delete;
  SourceThreads& operator=(const SourceThreads&) = delete;
  ~SourceThreads() { Stop(); }

  void Start(const std::vector<std::string>& sources, std::function<void(const std::string&)> run);
  void Stop();
  bool Stopping() const { return stop_.load(); }

 private:
  std::atomic<bool> stop_{false};
  std::vector<std::thread> threads_;
};

// The newest `keep` sockets added stay open: adding one more closes the
// oldest. The destructor closes what is left.
class NewestSockets {
 public:
  explicit NewestSockets(size_t keep) : keep_(keep) {}
  NewestSockets(const NewestSockets&) = delete;
  NewestSockets& operator=(const NewestSockets&) = delete;
  ~NewestSockets();

  void Add(int fd);

 private:
  size_t keep_;
  std::deque<int> open_;
};

}  // namespace bellwick::e2e
