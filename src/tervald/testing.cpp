/*
 * Plays scripted HTTP replies to clients on a loopback port, and keeps throwaway directory trees
 * for file tests. Chained calls build a `Reply` as a list of steps, and `Push` queues it as a
 * shared const object. One thread runs the event loop, where `Accept` spawns a `Serve` coroutine
 * for a connection, which logs a request, takes the next reply and has `Answer` play it. Test
 * threads share the script, log and counters with the loop under `State::mu`, and `cv` wakes those
 * that wait. The sockets are used on the loop thread alone.
 */
#include "tervald/testing.h"

#include <sys/stat.h>

#include <boost/asio/as_tuple.hpp>
#include <boost/asio/co_spawn.hpp>
#include <boost/asio/detached.hpp>
#include <boost/asio/experimental/awaitable_operators.hpp>
#include <boost/asio/io_context.hpp>
#include <boost/asio/ip/tcp.hpp>
#include <boost/asio/steady_timer.hpp>
#include <boost/asio/use_awaitable.hpp>
#include <boost/asio/write.hpp>
#include <boost/beast/core/flat_buffer.hpp>
#include <boost/beast/http/read.hpp>
#include <boost/beast/http/string_body.hpp>
#include <condition_variable>
#include <deque>
#include <filesystem>
#include <fstream>
#include <mutex>
#include <set>
#include <stdexcept>
#include <thread>

#include "net/http.h"

namespace bellwick::tervald::testing {

namespace asio = boost::asio;
namespace http = boost::beast::http;
using tcp = asio::ip::tcp;
using json = nlohmann::json;
// Completes with a tuple that starts with the error code, so a closed connection is a value to
// test and not an exception that leaves the coroutine.
constexpr auto kNoThrow = asio::as_tuple(asio::use_awaitable);

// ---- RecordedRequest ----

std::string RecordedRequest::Header(std::string_view name) const {
  // Scans in arrival order. A field that is present but empty also gives "", and `HasHeader` tells
  // the two cases apart.
  for (const auto& [k, v] : headers) {
    if (net::EqualFold(k, name)) return v;
  }
  return {};
}

bool RecordedRequest::HasHeader(std::string_view name) const {
  for (const auto& [k, v] : headers) {
    if (net::EqualFold(k, name)) return true;
  }
  return false;
}

json RecordedRequest::JSON() const {
  return json::parse(body, nullptr, /*allow_exceptions=*/false);
}

// ---- Reply ----

Reply Reply::Stream() {
  Reply r;
  r.streamed = true;
  r.headers = {{"Content-Type", "text/event-stream"}, {"Cache-Control", "no-cache"}};
  return r;
}

Reply Reply::JSON(std::string body, int status) {
  return Status(status, std::move(body), "application/json");
}

Reply Reply::Status(int status, std::string body, std::string contentType) {
  Reply r;
  r.status = status;
  r.body = std::move(body);
  r.headers = {{"Content-Type", std::move(contentType)}};
  return r;
}

Reply Reply::Silent() {
  Reply r;
  // `Answer` tests this flag first, so a status, headers or steps set on such a reply are not
  // sent.
  r.silent = true;
  return r;
}

// Returns the object itself, as the other chained calls do, so a chain on a temporary must be used
// up within the same full expression, as an argument of `Push` is.
Reply& Reply::Reason(std::string text) {
  reason = std::move(text);
  return *this;
}

// Replaces the value of an existing field whatever its case: `Header("content-type",
// "text/plain")` on a stream reply keeps the name `Content-Type` and changes its value. The length
// or chunking field is not in this list; `HeaderBlock` adds it.
Reply& Reply::Header(std::string name, std::string value) {
  for (auto& [k, v] : headers) {
    if (net::EqualFold(k, name)) {
      v = std::move(value);
      return *this;
    }
  }
  headers.emplace_back(std::move(name), std::move(value));
  return *this;
}

Reply& Reply::Event(const json& chunk) { return Raw("data: " + chunk.dump() + "\n\n"); }

Reply& Reply::Content(std::string_view piece) {
  return Event({{"choices", json::array({{{"index", 0}, {"delta", {{"content", piece}}}}})}});
}

Reply& Reply::ToolCall(int index, std::string_view id, std::string_view type, std::string_view name,
                       std::string_view arguments) {
  // `index` and `function` are in every delta, `function` as `{}` when both of its texts are
  // empty. Omitting the rest lets one call be spread over deltas, with the id in the first alone.
  json call = {{"index", index}};
  if (!id.empty()) call["id"] = id;
  if (!type.empty()) call["type"] = type;
  json fn = json::object();
  if (!name.empty()) fn["name"] = name;
  if (!arguments.empty()) fn["arguments"] = arguments;
  call["function"] = fn;
  return Event({{"choices",
                 json::array({{{"index", 0}, {"delta", {{"tool_calls", json::array({call})}}}}})}});
}

Reply& Reply::Finish(std::string_view why) {
  return Event(
      {{"choices",
        json::array({{{"index", 0}, {"delta", json::object()}, {"finish_reason", why}}})}});
}

// An ordinary step: the HTTP body ends with the zero chunk from `Answer`, so steps added after
// this one are still sent.
Reply& Reply::Done() { return Raw("data: [DONE]\n\n"); }

// `bytes` becomes one chunk and must not be empty, since a chunk of size zero marks the end of a
// chunked body.
Reply& Reply::Raw(std::string bytes) {
  steps.push_back({.kind = Step::kWrite, .data = std::move(bytes)});
  return *this;
}

Reply& Reply::Pause(std::chrono::nanoseconds d) {
  steps.push_back({.kind = Step::kPause, .pause = d});
  return *this;
}

// `Answer` gives up the connection after this wait, so later steps are not reached.
Reply& Reply::Stall() {
  steps.push_back({.kind = Step::kStall});
  return *this;
}

Reply& Reply::Until(rt::ContextPtr gate) {
  steps.push_back({.kind = Step::kUntil, .gate = std::move(gate)});
  return *this;
}

namespace {

// Bytes in one generated batch, which keeps memory use near this size however long the stream is.
constexpr size_t kBatch = 64 * 1024;

std::string ContentEvent(std::string_view piece) {
  return "data: " +
         json({{"choices", json::array({{{"index", 0}, {"delta", {{"content", piece}}}}})}})
             .dump() +
         "\n\n";
}

}  // namespace

std::string RandomText(size_t n, uint32_t seed) {
  static constexpr char kAlphabet[] =
      "ABCDEFGHIJKLMNOPQRSTUVWXYZabcdefghijklmnopqrstuvwxyz0123456789+/";
  std::string out(n, '\0');
  // Zero would stay zero through the shifts and give one repeated letter, so it becomes 1. From
  // seed 1 the first round makes 270369, and 270369 % 64 = 33 picks `h`.
  uint32_t x = seed == 0 ? 1 : seed;  // xorshift32
  for (char& c : out) {
    x ^= x << 13;
    x ^= x >> 17;
    x ^= x << 5;
    c = kAlphabet[x % 64];
  }
  return out;
}

Reply& Reply::Repeat(std::string_view piece, size_t n) {
  const std::string event = ContentEvent(piece);
  // At least one event, even if it is larger than `kBatch`. The event for "a" has 57 bytes, so
  // 65536 / 57 = 1149 fit; n = 3000 then gives a batch sent 2 times and a last step of 3000 - 2298
  // = 702 events.
  const size_t perBatch = std::max<size_t>(1, kBatch / event.size());
  std::string batch;
  for (size_t i = 0; i < std::min(n, perBatch); ++i) batch += event;
  if (n / perBatch > 0)
    steps.push_back({.kind = Step::kRepeat, .data = batch, .times = n / perBatch});
  if (n % perBatch > 0) {
    batch.clear();
    for (size_t i = 0; i < n % perBatch; ++i) batch += event;
    Raw(std::move(batch));
  }
  return *this;
}

Reply& Reply::Forever(std::string_view piece) {
  const std::string event = ContentEvent(piece);
  std::string batch;
  while (batch.size() < kBatch) batch += event;
  // The loop in `Answer` ends in practice when a send fails, so steps after this one are not sent.
  steps.push_back({.kind = Step::kRepeat, .data = std::move(batch), .times = UINT64_MAX});
  return *this;
}

Reply& Reply::RandomContent(size_t bytes, uint32_t seed) {
  // Stores just the size and the seed; the text is made while it is sent.
  steps.push_back({.kind = Step::kRandom, .times = bytes, .seed = seed == 0 ? 1 : seed});
  return *this;
}

Reply& Reply::Cut() {
  // A stream then lacks its final zero chunk, so the client sees a body that breaks off. A whole
  // reply is still complete, and only the connection closes. The cut itself does not count as a
  // disconnect.
  cut = true;
  return *this;
}

// ---- FakeProvider ----

struct FakeProvider::State {
  // Declared before the acceptor, which uses it and so must be destroyed first.
  asio::io_context io{1};
  tcp::acceptor acceptor{io};
  // Set before the thread starts and not changed later, so it is read without the lock.
  uint16_t port = 0;
  std::thread thread;

  // Guards the members from `script` to `closed`.
  mutable std::mutex mu;
  mutable std::condition_variable cv;
  // Shared, because `Answer` goes on reading a reply after it has left the queue or `SetFallback`
  // has replaced it.
  std::deque<std::shared_ptr<const Reply>> script;
  std::shared_ptr<const Reply> fallback =
      std::make_shared<const Reply>(Reply::Status(500, "no scripted reply", "text/plain"));
  std::vector<RecordedRequest> requests;
  size_t disconnects = 0;
  size_t connections = 0;
  size_t closed = 0;
  std::set<tcp::socket*> open;  // on the loop thread only

  void Disconnected() {
    std::lock_guard<std::mutex> lock(mu);
    ++disconnects;
    cv.notify_all();
  }

  template <class Pred>
  bool WaitFor(std::chrono::nanoseconds timeout, Pred pred) const {
    std::unique_lock<std::mutex> lock(mu);
    // The predicate runs with `mu` held and is tested before the first wait, so a condition that
    // already holds returns at once.
    return cv.wait_for(lock, timeout, pred);
  }
};

namespace {

using StatePtr = FakeProvider::State*;

// Waits `d` (forever when d is max) while watching the connection. False
// when the client closed it first.
asio::awaitable<bool> WaitWatching(tcp::socket& sock, std::chrono::nanoseconds d) {
  using namespace asio::experimental::awaitable_operators;
  asio::steady_timer timer(sock.get_executor());
  if (d == std::chrono::nanoseconds::max()) {
    timer.expires_at(asio::steady_timer::time_point::max());
  } else {
    timer.expires_after(d);
  }
  // The first to finish cancels the other. `||` would pass over an operand that throws, but here
  // errors arrive as tuples, so a failed wait also ends it.
  auto r =
      co_await (timer.async_wait(kNoThrow) || sock.async_wait(tcp::socket::wait_read, kNoThrow));
  if (r.index() == 0) co_return true;
  // Readable: the client's end of the stream, or bytes it sent early.
  char c;
  boost::system::error_code ec;
  // Peeking leaves the byte in the socket for the next read in `Serve`. Zero bytes or an error
  // means that the client's end is closed.
  size_t n = sock.receive(asio::buffer(&c, 1), tcp::socket::message_peek, ec);
  if (ec || n == 0) co_return false;
  // Cancelling the first wait left the expiry in place, so this waits for the remaining time and
  // early bytes do not shorten the pause.
  co_await timer.async_wait(kNoThrow);
  co_return true;
}

// `data` must live until the write is done. A temporary made inside the `co_await` expression
// does.
asio::awaitable<bool> Send(tcp::socket& sock, std::string_view data) {
  auto [ec, n] = co_await asio::async_write(sock, asio::buffer(data), kNoThrow);
  co_return !ec;
}

// Frames the data as one HTTP chunk with its length in hexadecimal: 26 bytes give "1a", a line
// break, the bytes and another line break.
std::string Chunk(std::string_view data) {
  char size[32];
  std::snprintf(size, sizeof size, "%zx\r\n", data.size());
  std::string out(size);
  out.append(data).append("\r\n");
  return out;
}

// `length` counts only when `chunked` is false.
std::string HeaderBlock(const Reply& r, bool chunked, size_t length) {
  std::string reason = r.reason.empty() ? std::string(net::StatusText(r.status)) : r.reason;
  std::string out = "HTTP/1.1 " + std::to_string(r.status) + " " + reason + "\r\n";
  for (const auto& [k, v] : r.headers) out += k + ": " + v + "\r\n";
  out += chunked ? "Transfer-Encoding: chunked\r\n"
                 : "Content-Length: " + std::to_string(length) + "\r\n";
  out += "\r\n";
  return out;
}

// Sends one reply; false when the connection is no longer usable.
asio::awaitable<bool> Answer(StatePtr st, tcp::socket& sock, const Reply& r) {
  if (r.silent) {
    co_await WaitWatching(sock, std::chrono::nanoseconds::max());
    st->Disconnected();
    co_return false;
  }
  if (!r.streamed) {
    if (!co_await Send(sock, HeaderBlock(r, false, r.body.size()) + r.body)) {
      st->Disconnected();
      co_return false;
    }
    // False makes `Serve` close the connection although nothing failed.
    co_return !r.cut;
  }
  if (!co_await Send(sock, HeaderBlock(r, true, 0))) {
    st->Disconnected();
    co_return false;
  }
  for (const Reply::Step& step : r.steps) {
    bool ok = true;
    switch (step.kind) {
      case Reply::Step::kWrite:
        ok = co_await Send(sock, Chunk(step.data));
        break;
      case Reply::Step::kPause:
        ok = co_await WaitWatching(sock, step.pause);
        break;
      case Reply::Step::kStall:
        co_await WaitWatching(sock, std::chrono::nanoseconds::max());
        ok = false;
        break;
      case Reply::Step::kUntil:
        // `ok` stays true, so a client that left meanwhile is noticed by a later step or by the
        // final chunk.
        co_await step.gate->Wait();
        break;
      case Reply::Step::kRepeat: {
        const std::string chunk = Chunk(step.data);
        for (uint64_t i = 0; ok && i < step.times; ++i) ok = co_await Send(sock, chunk);
        break;
      }
      case Reply::Step::kRandom: {
        uint32_t seed = step.seed;
        // Each batch takes the next seed, so the batches differ. 150000 bytes go out as texts of
        // 65536, 65536 and 18928 bytes, each wrapped in an event of its own.
        for (uint64_t left = step.times; ok && left > 0;) {
          const size_t n = std::min<uint64_t>(left, kBatch);
          left -= n;
          ok = co_await Send(sock, Chunk(ContentEvent(RandomText(n, seed++))));
        }
        break;
      }
    }
    if (!ok) {
      st->Disconnected();
      co_return false;
    }
  }
  if (r.cut) co_return false;
  // Ends the body, without which the client could not tell where the next reply on this connection
  // begins.
  if (!co_await Send(sock, "0\r\n\r\n")) {
    st->Disconnected();
    co_return false;
  }
  co_return true;
}

// Handles one connection from accept to close. `st` stays valid because the destructor joins the
// loop thread before `State` is destroyed.
asio::awaitable<void> Serve(StatePtr st, tcp::socket sock) {
  int connection = 0;
  {
    std::lock_guard<std::mutex> lock(st->mu);
    connection = static_cast<int>(++st->connections);
  }
  // Points into this coroutine's frame, so it must be erased before the frame ends, or the
  // destructor would close a dangling pointer.
  st->open.insert(&sock);
  // Kept across requests, because a read can take in the first bytes of the following one.
  boost::beast::flat_buffer buf;
  for (;;) {
    // A parser takes a single message, hence a new one each round.
    http::request_parser<http::string_body> parser;
    // 256 MiB of body and 1 MiB of header; a larger request fails the read and is not logged.
    parser.body_limit(256 << 20);
    parser.header_limit(1 << 20);
    auto [ec, n] = co_await http::async_read(sock, buf, parser, kNoThrow);
    // A client that closes between requests also ends up here, which is not counted as a
    // disconnect.
    if (ec) break;
    const auto& msg = parser.get();
    RecordedRequest rec;
    rec.method = std::string(msg.method_string());
    rec.target = std::string(msg.target());
    for (const auto& f : msg)
      rec.headers.emplace_back(std::string(f.name_string()), std::string(f.value()));
    rec.body = msg.body();
    rec.connection = connection;
    std::shared_ptr<const Reply> reply;
    {
      // Logging the request and taking its reply under one lock keeps both in the same order
      // across connections. Waiters are woken before the answer starts, so a test can see a
      // request whose reply stalls.
      std::lock_guard<std::mutex> lock(st->mu);
      st->requests.push_back(std::move(rec));
      if (!st->script.empty()) {
        reply = std::move(st->script.front());
        st->script.pop_front();
      } else {
        reply = st->fallback;
      }
      st->cv.notify_all();
    }
    if (!co_await Answer(st, sock, *reply) || !msg.keep_alive()) break;
  }
  st->open.erase(&sock);
  boost::system::error_code ignored;
  sock.shutdown(tcp::socket::shutdown_both, ignored);
  sock.close(ignored);
  std::lock_guard<std::mutex> lock(st->mu);
  // Counted after the close, so a test that sees the new count knows that the socket is closed.
  ++st->closed;
  st->cv.notify_all();
}

asio::awaitable<void> Accept(StatePtr st) {
  for (;;) {
    auto [ec, sock] = co_await st->acceptor.async_accept(kNoThrow);
    // The destructor closes the acceptor, which fails the pending accept and ends the loop.
    if (ec) co_return;
    // Replies go out in small scripted writes; without this each one after
    // the first waits for the client's delayed acknowledgement.
    boost::system::error_code ignored;
    sock.set_option(tcp::no_delay(true), ignored);
    asio::co_spawn(st->io, Serve(st, std::move(sock)), asio::detached);
  }
}

}  // namespace

FakeProvider::FakeProvider() : state_(std::make_unique<State>()) {
  // Port 0 lets the system choose a free port, which can be read back only after the bind.
  tcp::endpoint ep(asio::ip::make_address("127.0.0.1"), 0);
  state_->acceptor.open(ep.protocol());
  state_->acceptor.set_option(tcp::acceptor::reuse_address(true));
  state_->acceptor.bind(ep);
  state_->acceptor.listen();
  state_->port = state_->acceptor.local_endpoint().port();
  // Queued before `run` starts, since `run` returns as soon as it has no work.
  asio::co_spawn(state_->io, Accept(state_.get()), asio::detached);
  state_->thread = std::thread([st = state_.get()] { st->io.run(); });
}

FakeProvider::~FakeProvider() {
  // Closing the listener and every connection ends every coroutine; the
  // loop then runs out of work and its thread returns.
  asio::post(state_->io, [st = state_.get()] {
    boost::system::error_code ignored;
    st->acceptor.close(ignored);
    // The pending operations complete through the loop after this handler, so no `Serve` erases
    // from `open` during the iteration.
    for (tcp::socket* s : st->open) s->close(ignored);
  });
  state_->thread.join();
}

uint16_t FakeProvider::Port() const { return state_->port; }

std::string FakeProvider::BaseURL() const {
  return "http://127.0.0.1:" + std::to_string(state_->port) + "/v1";
}

void FakeProvider::Push(Reply reply) {
  std::lock_guard<std::mutex> lock(state_->mu);
  // Serves a request still to come; one that already took the fallback keeps it.
  state_->script.push_back(std::make_shared<const Reply>(std::move(reply)));
}

void FakeProvider::SetFallback(Reply reply) {
  std::lock_guard<std::mutex> lock(state_->mu);
  state_->fallback = std::make_shared<const Reply>(std::move(reply));
}

std::vector<RecordedRequest> FakeProvider::Requests() const {
  std::lock_guard<std::mutex> lock(state_->mu);
  // A copy, so the caller can read it while the loop logs more.
  return state_->requests;
}

bool FakeProvider::WaitForRequests(size_t n, std::chrono::nanoseconds timeout) const {
  return state_->WaitFor(timeout, [&] { return state_->requests.size() >= n; });
}

size_t FakeProvider::Disconnects() const {
  std::lock_guard<std::mutex> lock(state_->mu);
  return state_->disconnects;
}

bool FakeProvider::WaitForDisconnects(size_t n, std::chrono::nanoseconds timeout) const {
  return state_->WaitFor(timeout, [&] { return state_->disconnects >= n; });
}

size_t FakeProvider::Connections() const {
  std::lock_guard<std::mutex> lock(state_->mu);
  return state_->connections;
}

size_t FakeProvider::ClosedConnections() const {
  std::lock_guard<std::mutex> lock(state_->mu);
  return state_->closed;
}

bool FakeProvider::WaitForClosedConnections(size_t n, std::chrono::nanoseconds timeout) const {
  return state_->WaitFor(timeout, [&] { return state_->closed >= n; });
}

// ---- TempTree ----

TempTree::TempTree() {
  std::string tmpl = (std::filesystem::temp_directory_path() / "tervald-tree-XXXXXX").string();
  // Overwrites the X characters in place, so `tmpl` then holds the real name.
  if (::mkdtemp(tmpl.data()) == nullptr) throw std::runtime_error("mkdtemp failed");
  root_ = std::filesystem::canonical(tmpl).string();
}

TempTree::~TempTree() {
  std::error_code ec;
  // Removes symbolic links but not their targets; the error code keeps the destructor from
  // throwing.
  std::filesystem::remove_all(root_, ec);
}

std::string TempTree::Path(std::string_view rel) const {
  return rel.empty() ? root_ : root_ + "/" + std::string(rel);
}

void TempTree::Mkdir(std::string_view rel) const { std::filesystem::create_directories(Path(rel)); }

void TempTree::Write(std::string_view rel, std::string_view content, unsigned mode) const {
  std::filesystem::path p = Path(rel);
  std::filesystem::create_directories(p.parent_path());
  // The temporary stream closes at the end of this statement, so the content is written before the
  // mode changes.
  std::ofstream(p, std::ios::binary | std::ios::trunc)
      .write(content.data(), static_cast<std::streamsize>(content.size()));
  // Set afterwards, so a mode without write permission works too, and the umask does not alter it.
  if (mode != 0) std::filesystem::permissions(p, static_cast<std::filesystem::perms>(mode));
}

void TempTree::Link(std::string_view rel, std::string_view target) const {
  std::filesystem::path p = Path(rel);
  std::filesystem::create_directories(p.parent_path());
  // The target need not exist; a relative one is resolved from the link's own directory.
  std::filesystem::create_symlink(std::string(target), p);
}

void TempTree::Fifo(std::string_view rel) const {
  // The parent directory must exist, unlike for `Write` and `Link`.
  if (::mkfifo(Path(rel).c_str(), 0644) != 0) throw std::runtime_error("mkfifo failed");
}

std::string TempTree::Read(std::string_view rel) const {
  std::ifstream in(Path(rel), std::ios::binary);
  return std::string(std::istreambuf_iterator<char>(in), std::istreambuf_iterator<char>());
}

bool TempTree::Exists(std::string_view rel) const {
  std::error_code ec;
  // Looks at the link itself, so a dangling one exists.
  return std::filesystem::exists(std::filesystem::symlink_status(Path(rel), ec));
}

}  // namespace bellwick::tervald::testing
