// The nats-server fixture under port races: the port it picked is taken
// before its server binds it, by a plain listener or by another test
// program's server.
#include "mesh/internal/test_natsd.h"

#include <gtest/gtest.h>

namespace bellwick::mesh::internal {
namespace {

// A loopback listener on a kernel-chosen port, closed on destruction.
class Holder {
 public:
  Holder() {
    fd_ = socket(AF_INET, SOCK_STREAM, 0);
    sockaddr_in a{};
    a.sin_family = AF_INET;
    a.sin_addr.s_addr = htonl(INADDR_LOOPBACK);
    if (bind(fd_, reinterpret_cast<sockaddr*>(&a), sizeof a) != 0 || listen(fd_, 4) != 0) return;
    socklen_t len = sizeof a;
    getsockname(fd_, reinterpret_cast<sockaddr*>(&a), &len);
    port_ = ntohs(a.sin_port);
  }
  ~Holder() { close(fd_); }
  int port() const { return port_; }

 private:
  int fd_ = -1;
  int port_ = 0;
};

// Connects to the port and reads the first line: a nats-server greets with INFO.
std::string Greeting(int port) {
  int fd = socket(AF_INET, SOCK_STREAM, 0);
  timeval tv{.tv_sec = 5, .tv_usec = 0};
  setsockopt(fd, SOL_SOCKET, SO_RCVTIMEO, &tv, sizeof tv);
  sockaddr_in a{};
  a.sin_family = AF_INET;
  a.sin_port = htons(static_cast<uint16_t>(port));
  a.sin_addr.s_addr = htonl(INADDR_LOOPBACK);
  std::string line;
  if (connect(fd, reinterpret_cast<sockaddr*>(&a), sizeof a) == 0) {
    char c;
    while (line.size() < 4096 && recv(fd, &c, 1, 0) == 1 && c != '\n') line.push_back(c);
  }
  close(fd);
  return line;
}

TEST(TestNatsServerPorts, APortTakenByAListenerMovesTheServerToAnother) {
  Holder holder;
  ASSERT_NE(holder.port(), 0);
  TestNatsServer nats({.jetstream = false, .first_port = holder.port()});
  ASSERT_TRUE(nats.ok()) << nats.failure();
  EXPECT_NE(nats.port(), holder.port());
  EXPECT_EQ(Greeting(nats.port()).rfind("INFO ", 0), 0u);
}

TEST(TestNatsServerPorts, APortTakenByAnotherServerIsNotTakenForOurOwn) {
  TestNatsServer first({.jetstream = false});
  ASSERT_TRUE(first.ok()) << first.failure();
  TestNatsServer second({.jetstream = true, .first_port = first.port()});
  ASSERT_TRUE(second.ok()) << second.failure();
  ASSERT_NE(second.port(), first.port());
  // The second fixture's server is its own: it still answers when the first is gone.
  first.Kill();
  EXPECT_EQ(Greeting(second.port()).rfind("INFO ", 0), 0u);
  EXPECT_TRUE(second.ok());
}

}  // namespace
}  // namespace bellwick::mesh::internal
