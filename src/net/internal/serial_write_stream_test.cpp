#include "net/internal/serial_write_stream.h"

#include <gtest/gtest.h>
#include <sys/socket.h>
#include <sys/time.h>

#include <boost/asio/io_context.hpp>
#include <boost/asio/ip/tcp.hpp>
#include <boost/asio/read.hpp>
#include <chrono>
#include <functional>
#include <memory>
#include <optional>
#include <span>
#include <string>
#include <string_view>
#include <thread>
#include <vector>

#include "net/internal/beast.h"

namespace bellwick::net::internal {
namespace {

namespace asio = boost::asio;
using tcp = asio::ip::tcp;
using boost::system::error_code;
using namespace std::chrono_literals;

// A writing stream on one end of a loopback connection and the plain
// socket at its other end, both on the fixture's io_context.
class SerialWriteStreamTest : public ::testing::Test {
 protected:
  void SetUp() override {
    tcp::acceptor acceptor(ioc_, tcp::endpoint(asio::ip::make_address("127.0.0.1"), 0));
    tcp::socket client(ioc_);
    client.connect(acceptor.local_endpoint());
    acceptor.accept(peer_);
    timeval limit{5, 0};
    ::setsockopt(peer_.native_handle(), SOL_SOCKET, SO_RCVTIMEO, &limit, sizeof limit);
    stream_.emplace(TcpStream(std::move(client)));
  }

  // Appends every part from one handler, so that all but the first wait
  // while the first flush is under way, and runs the loop until each write
  // completed. With `tail`, the first write's completion appends it, behind
  // everything still waiting. Returns the indexes in order of completion
  // (the tail's is parts.size()).
  std::vector<size_t> WriteAll(const std::vector<std::string>& parts,
                               const std::string* tail = nullptr,
                               std::vector<error_code>* errors = nullptr) {
    std::vector<size_t> order;
    std::function<std::function<void(const error_code&, size_t)>(size_t, size_t)> done;
    done = [&](size_t i, size_t size) {
      return [&, i, size](const error_code& ec, size_t n) {
        order.push_back(i);
        if (errors) errors->push_back(ec);
        if (!ec) {
          EXPECT_EQ(n, size) << "write " << i;
        }
        if (i == 0 && tail)
          stream_->async_write_some(asio::buffer(*tail), done(parts.size(), tail->size()));
      };
    };
    asio::post(ioc_, [&] {
      for (size_t i = 0; i < parts.size(); ++i) {
        stream_->async_write_some(asio::buffer(parts[i]), done(i, parts[i].size()));
      }
    });
    ioc_.restart();
    ioc_.run_for(5s);
    return order;
  }

  size_t WriteNow(std::string_view bytes) {
    const asio::const_buffer b(bytes.data(), bytes.size());
    return stream_->TryWriteNow(std::span<const asio::const_buffer>(&b, 1));
  }

  // Reads exactly `n` bytes at the peer (bounded by the receive time-out).
  std::string ReadAtPeer(size_t n) {
    std::string got(n, '\0');
    error_code ec;
    asio::read(peer_, asio::buffer(got), ec);
    EXPECT_FALSE(ec) << ec.message();
    return got;
  }

  static std::vector<std::string> Parts(size_t n, const std::string& tag) {
    std::vector<std::string> parts;
    for (size_t i = 0; i < n; ++i) parts.push_back(tag + std::to_string(i) + ";");
    return parts;
  }

  asio::io_context ioc_;
  tcp::socket peer_{ioc_};
  std::optional<SerialWriteStream<TcpStream>> stream_;
};

// Up to four waiting writes are kept inside the stream, more in a queue made
// for them: either way each completes in the order it was appended, with its
// own size, and the bytes reach the peer in that order, a write appended by
// a completion while others still wait included. A second round on the same
// stream checks the queue is usable again once it drained.
// An io_context destroyed while writes wait (a pool stopped in mid-write):
// the waiting writes' handlers, which here own the stream, are dropped with
// it, so nothing is left behind (LeakSanitizer reports it otherwise, at the
// end of the program).
TEST(SerialWriteStreamShutdown, WaitingWritesGoWithTheirIoContext) {
  auto ioc = std::make_unique<asio::io_context>();
  std::optional<tcp::acceptor> acceptor(std::in_place, *ioc,
                                        tcp::endpoint(asio::ip::make_address("127.0.0.1"), 0));
  tcp::socket client(*ioc);
  client.connect(acceptor->local_endpoint());
  std::optional<tcp::socket> peer(std::in_place,
                                  *ioc);  // never reads: the first flush cannot finish
  acceptor->accept(*peer);
  auto stream = std::make_shared<SerialWriteStream<TcpStream>>(TcpStream(std::move(client)));
  const std::string big(16 << 20, 'b');
  int completed = 0;
  asio::post(*ioc, [&, stream] {
    for (int i = 0; i < 3; ++i) {
      stream->async_write_some(asio::buffer(big),
                               [&completed, stream](const error_code&, size_t) { ++completed; });
    }
  });
  std::weak_ptr<SerialWriteStream<TcpStream>> watch = stream;
  stream.reset();
  ioc->run_for(200ms);
  ASSERT_FALSE(watch.expired()) << "the writes should still be waiting";
  peer.reset();
  acceptor.reset();
  ioc.reset();
  EXPECT_TRUE(watch.expired());
  EXPECT_EQ(completed, 0);
}

TEST_F(SerialWriteStreamTest, QueuedWritesCompleteInOrderWhateverTheirNumber) {
  uint64_t flushes = 0;
  for (size_t n : {1, 4, 5, 6, 40}) {
    for (const char* round : {"a", "b"}) {
      const std::string what = std::to_string(n) + " writes, round " + round;
      std::vector<std::string> parts = Parts(n, std::string(round) + std::to_string(n) + "-");
      const std::string tail = std::string(round) + "-tail;";
      std::vector<size_t> order = WriteAll(parts, &tail);
      std::vector<size_t> want(n + 1);
      for (size_t i = 0; i <= n; ++i) want[i] = i;
      EXPECT_EQ(order, want) << what;
      std::string all;
      for (const std::string& p : parts) all += p;
      all += tail;
      EXPECT_EQ(ReadAtPeer(all.size()), all) << what;
      // The first write goes out alone, those appended meanwhile together,
      // the tail after them.
      EXPECT_EQ(stream_->Flushes() - flushes, n == 1 ? 2u : 3u) << what;
      flushes = stream_->Flushes();
    }
  }
}

// A transport error fails every waiting write, in order, those kept inside
// the stream and those queued beyond them, and every write after it.
TEST_F(SerialWriteStreamTest, TransportErrorFailsEveryWaitingWrite) {
  stream_->next_layer().socket().shutdown(tcp::socket::shutdown_send);
  std::vector<std::string> parts = Parts(10, "x");
  std::vector<error_code> errors;
  std::vector<size_t> order = WriteAll(parts, nullptr, &errors);
  ASSERT_EQ(order.size(), parts.size());
  for (size_t i = 0; i < order.size(); ++i) {
    EXPECT_EQ(order[i], i);
    EXPECT_TRUE(errors[i]) << "write " << i << " did not fail";
  }
  errors.clear();
  order = WriteAll(Parts(1, "late"), nullptr, &errors);
  ASSERT_EQ(errors.size(), 1u);
  EXPECT_TRUE(errors[0]);
}

// A write at once goes straight to the socket while nothing is queued or
// being written, and takes only what the socket has room for; the caller
// queues the rest, which follows on the wire before anything appended later.
// While a flush is under way, or after a transport error, it takes nothing.
TEST_F(SerialWriteStreamTest, WriteAtOnceTakesWhatTheSocketHasRoomFor) {
  const uint64_t flushes = stream_->Flushes();
  const std::string hello = "hello;";
  EXPECT_EQ(WriteNow(hello), hello.size());
  EXPECT_EQ(stream_->Flushes(), flushes + 1);
  EXPECT_EQ(ReadAtPeer(hello.size()), hello);

  // A queued write is being flushed: nothing may pass it.
  const std::string queued = "queued;", late = "late;";
  bool queuedDone = false;
  stream_->async_write_some(asio::buffer(queued),
                            [&](const error_code& ec, size_t) { queuedDone = !ec; });
  EXPECT_EQ(WriteNow(late), 0u);
  ioc_.restart();
  ioc_.run_for(5s);
  EXPECT_TRUE(queuedDone);
  EXPECT_EQ(ReadAtPeer(queued.size()), queued);

  // More than the socket buffers: part goes at once, the rest is queued and
  // the peer gets all of it in order, then a write appended after it.
  int small = 64 << 10;
  ::setsockopt(stream_->next_layer().socket().native_handle(), SOL_SOCKET, SO_SNDBUF, &small,
               sizeof small);
  std::string big(8 << 20, '\0');
  for (size_t i = 0; i < big.size(); ++i) big[i] = static_cast<char>('a' + i % 26);
  const size_t taken = WriteNow(big);
  ASSERT_GT(taken, 0u);
  ASSERT_LT(taken, big.size());
  std::string got;
  std::thread reader([&] { got = ReadAtPeer(big.size() + late.size()); });
  bool restDone = false, lateDone = false;
  stream_->async_write_some(asio::buffer(big.data() + taken, big.size() - taken),
                            [&](const error_code& ec, size_t) { restDone = !ec; });
  stream_->async_write_some(asio::buffer(late),
                            [&](const error_code& ec, size_t) { lateDone = !ec; });
  ioc_.restart();
  ioc_.run_for(5s);
  reader.join();
  EXPECT_TRUE(restDone);
  EXPECT_TRUE(lateDone);
  EXPECT_TRUE(got == big + late) << "the bytes reached the peer out of order";

  // A failed transport: the write at once leaves the error to the queue.
  stream_->next_layer().socket().shutdown(tcp::socket::shutdown_send);
  std::vector<error_code> errors;
  (void)WriteAll(Parts(1, "x"), nullptr, &errors);
  ASSERT_EQ(errors.size(), 1u);
  EXPECT_TRUE(errors[0]);
  EXPECT_EQ(WriteNow(late), 0u);
}

}  // namespace
}  // namespace bellwick::net::internal
