/*
 * Connects sockets from chosen loopback sources, and runs the threads and holds the descriptors
 * that keep such connections coming.
 */
#include "support/raw_sockets.h"

#include <arpa/inet.h>
#include <netinet/in.h>
#include <sys/socket.h>
#include <unistd.h>

namespace bellwick::e2e {

bool ConnectToGateway(int fd, uint16_t port, const std::string& source) {
  if (!source.empty()) {
    sockaddr_in from{};
    // The port stays zero, so the kernel picks a free one.
    from.sin_family = AF_INET;
    ::inet_pton(AF_INET, source.c_str(), &from.sin_addr);
    if (::bind(fd, reinterpret_cast<sockaddr*>(&from), sizeof(from)) != 0) return false;
  }
  sockaddr_in to{};
  to.sin_family = AF_INET;
  to.sin_port = htons(port);
  to.sin_addr.s_addr = htonl(INADDR_LOOPBACK);
  return ::connect(fd, reinterpret_cast<sockaddr*>(&to), sizeof(to)) == 0;
}

void SourceThreads::Start(const std::vector<std::string>& sources,
                          std::function<void(const std::string&)> run) {
  // Each thread holds its own copies of the source and the function.
  for (const std::string& src : sources) threads_.emplace_back([run, src] { run(src); });
}

void SourceThreads::Stop() {
  // Set before joining, since `run` learns of the stop by polling; joinable() lets the destructor
  // repeat an explicit Stop.
  stop_ = true;
  for (auto& t : threads_) {
    if (t.joinable()) t.join();
  }
}

NewestSockets::~NewestSockets() {
  for (int fd : open_) ::close(fd);
}

void NewestSockets::Add(int fd) {
  open_.push_back(fd);
  if (open_.size() > keep_) {
    ::close(open_.front());
    open_.pop_front();
  }
}

}  // namespace bellwick::e2e
