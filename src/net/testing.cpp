/*
 * Feeds a handler a request held in memory and collects what it writes. ServeAsync puts a
 * MemorySource behind the Request and a RecordingSink behind the ResponseWriter, awaits the
 * handler, then joins flushed and still buffered bytes into one body. Serve wraps that in its own
 * event loop and blocks until it is done. OpenDescriptors stands apart and counts entries under
 * /proc.
 */
#include "net/testing.h"

#include <algorithm>
#include <boost/asio/co_spawn.hpp>
#include <boost/asio/io_context.hpp>
#include <boost/asio/use_future.hpp>
#include <filesystem>

#include "rt/runtime.h"

namespace bellwick::net::testing {

namespace {

class MemorySource final : public internal::RequestSource {
 public:
  // Keeps a reference, so the request must outlive the source; in ServeAsync both live in the
  // coroutine's frame.
  explicit MemorySource(TestRequest& r) : r_(r) {}

  std::string_view Header(std::string_view name) const override {
    for (const auto& [k, v] : r_.headers) {
      if (EqualFold(k, name)) return v;
    }
    return {};
  }
  std::vector<std::string_view> HeaderValues(std::string_view name) const override {
    std::vector<std::string_view> out;
    for (const auto& [k, v] : r_.headers) {
      if (EqualFold(k, name)) out.emplace_back(v);
    }
    return out;
  }
  void ForEachHeader(
      const std::function<void(std::string_view, std::string_view)>& fn) const override {
    for (const auto& [k, v] : r_.headers) fn(k, v);
  }
  boost::asio::awaitable<rt::Result<size_t>> ReadSome(char* buf, size_t n) override {
    // Hands out at most what is left of the body; at its end the result is 0, without an error.
    size_t take = std::min(n, r_.body.size() - pos_);
    std::copy_n(r_.body.data() + pos_, take, buf);
    pos_ += take;
    co_return take;
  }
  bool BodyDone() const override { return pos_ == r_.body.size(); }
  std::string_view RemoteAddr() const override { return r_.remote_addr; }
  bool IsTLS() const override { return r_.tls; }
  rt::ContextPtr Context() override { return r_.ctx; }

 private:
  TestRequest& r_;
  size_t pos_ = 0;
};

class RecordingSink final : public internal::ResponseSink {
 public:
  boost::asio::awaitable<rt::Error> FlushResponse(ResponseWriter& w) override {
    w.MarkHeaderSent();
    flushed.append(w.Buffered());
    // The buffer is emptied after the copy, or the same bytes would be recorded again at the next
    // flush or at the end.
    w.ClearBuffered();
    ++flushes;
    co_return rt::Error();
  }
  std::string flushed;
  int flushes = 0;
};

}  // namespace

boost::asio::awaitable<Recorded> ServeAsync(const Handler& handler, TestRequest request) {
  bool has_length = false;
  for (const auto& [k, v] : request.headers)
    has_length = has_length || EqualFold(k, "Content-Length");
  // A body of "abcd" gets "Content-Length: 4" unless the test set the field itself; that value is
  // then kept as given.
  if (!request.body.empty() && !has_length) {
    request.headers.emplace_back("Content-Length", std::to_string(request.body.size()));
  }
  MemorySource source(request);
  Request req;
  Recorded out;
  // A request that Init refuses does not reach the handler: the record holds status 400 and the
  // error's message.
  if (rt::Error err = req.Init(request.method, request.target, 11, &source)) {
    out.status = 400;
    out.body = err.Message();
    co_return out;
  }
  RecordingSink sink;
  ResponseWriter w;
  w.Reset(request.method == "HEAD", &sink);
  co_await handler(req, w);
  out.status = w.Status();
  out.header = w.Header();
  out.body = sink.flushed;
  // Flushed bytes were written first, so the buffered rest goes behind them.
  out.body.append(w.Buffered());
  out.flushes = sink.flushes;
  co_return out;
}

Recorded Serve(const Handler& handler, TestRequest request) {
  boost::asio::io_context ctx;
  auto f =
      boost::asio::co_spawn(ctx, ServeAsync(handler, std::move(request)), boost::asio::use_future);
  ctx.run();
  // A handler's blocking work posts its resumption from another thread; the
  // context must outlive that post and the job's last touch of its offload
  // count, not only the run (as an IoPool waits before it goes).
  rt::WaitForPendingCompletions(ctx);
  // An exception that escaped the handler was stored in the future and is thrown again here, in
  // the calling test.
  return f.get();
}

size_t OpenDescriptors(pid_t pid) {
  const std::string dir = pid == 0 ? "/proc/self/fd" : "/proc/" + std::to_string(pid) + "/fd";
  size_t n = 0;
  std::error_code ec;
  // The error_code forms do not throw: a process that is gone counts as 0, and an error midway
  // ends the count. For this process the count includes the descriptor the listing itself holds
  // open, so compare two readings rather than expect an exact number.
  for (auto it = std::filesystem::directory_iterator(dir, ec);
       !ec && it != std::filesystem::directory_iterator(); it.increment(ec)) {
    ++n;
  }
  return n;
}

}  // namespace bellwick::net::testing
