/*
 * Plays the client end of the gateway's WebSocket connections over raw loopback sockets. WsPeer
 * does the handshake, framing and closing; the agent, browser and terminal clients each wrap one
 * peer and turn its binary messages into protobuf frames. A connection is read in the caller's
 * thread until StartReading hands it to one background thread, which feeds a queue or a handler.
 * buf_ and partial_ have no lock and belong to whichever thread is reading, while mu_ guards the
 * state shared between threads and cv_ announces its changes. Agents and terminals finish their
 * hello in the caller's thread before the reader takes over.
 */
#include "support/peers.h"

#include <arpa/inet.h>
#include <gtest/gtest.h>
#include <netinet/in.h>
#include <openssl/evp.h>
#include <openssl/sha.h>
#include <poll.h>
#include <sys/socket.h>
#include <unistd.h>

#include <algorithm>
#include <cctype>
#include <cerrno>
#include <cstring>
#include <random>

#include "google/protobuf/message.h"
#include "net/internal/test_frames.h"

namespace bellwick::e2e {

namespace {

using Clock = std::chrono::steady_clock;
using namespace std::chrono_literals;

// Rounds down, so less than a millisecond counts as nothing left and callers give up. The cap
// keeps a very long wait within the int that poll takes.
int MillisLeft(Clock::time_point deadline) {
  auto left =
      std::chrono::duration_cast<std::chrono::milliseconds>(deadline - Clock::now()).count();
  if (left <= 0) return 0;
  return static_cast<int>(std::min<long long>(left, 1 << 30));
}

std::string Base64(const unsigned char* data, size_t n) {
  // Four characters for each started group of three bytes, plus the NUL that EVP_EncodeBlock
  // writes: 16 bytes need 4 * 6 + 1 = 25. The returned length leaves out the NUL, so the resize
  // drops it.
  std::string out(4 * ((n + 2) / 3) + 1, '\0');
  int len =
      EVP_EncodeBlock(reinterpret_cast<unsigned char*>(out.data()), data, static_cast<int>(n));
  out.resize(static_cast<size_t>(len));
  return out;
}

// The answer a server must give for `key`: SHA-1 over the key's text, not its decoded bytes,
// joined with WebSocket's fixed GUID. The 20-byte digest becomes 28 characters.
std::string AcceptFor(const std::string& key) {
  const std::string in = key + "258EAFA5-E914-47DA-95CA-C5AB0DC85B11";
  unsigned char digest[SHA_DIGEST_LENGTH];
  SHA1(reinterpret_cast<const unsigned char*>(in.data()), in.size(), digest);
  return Base64(digest, sizeof digest);
}

std::string Lower(std::string s) {
  std::transform(s.begin(), s.end(), s.begin(),
                 [](unsigned char c) { return static_cast<char>(std::tolower(c)); });
  return s;
}

// The value of header field `name` in a handshake answer.
std::optional<std::string> HeaderOf(const std::string& response, const std::string& name) {
  const std::string want = Lower(name) + ":";
  // Starting at the first line break steps over the status line. Connect has cut off the blank
  // line, so the last field has no break after it; `end` is npos there, which also ends the loop.
  size_t at = response.find("\r\n");
  while (at != std::string::npos) {
    size_t start = at + 2;
    size_t end = response.find("\r\n", start);
    std::string line =
        response.substr(start, end == std::string::npos ? std::string::npos : end - start);
    if (Lower(line.substr(0, want.size())) == want) {
      std::string v = line.substr(want.size());
      // A blank value comes out empty: the first erase takes it whole, and in the second npos + 1
      // wraps to 0.
      v.erase(0, v.find_first_not_of(" \t"));
      v.erase(v.find_last_not_of(" \t") + 1);
      return v;
    }
    at = end;
  }
  return std::nullopt;
}

}  // namespace

// The predicate runs before the clock is looked at, so it is tried at least once even with a zero
// limit, and once more after the last sleep.
bool Eventually(const std::function<bool()>& pred, Millis limit) {
  const auto deadline = Clock::now() + limit;
  while (!pred()) {
    if (Clock::now() > deadline) return false;
    std::this_thread::sleep_for(20ms);
  }
  return true;
}

// ---- WsPeer ------------------------------------------------------------------------------------

WsPeer::WsPeer(int fd, const PeerOptions& options)
    : fd_(fd),
      read_rate_(options.read_rate),
      answer_pings_(options.answer_pings),
      answer_close_(options.answer_close) {}

// Returns a peer only after a 101 answer with the right accept value. `status` is filled before
// the code is judged, so a refused handshake still reports its HTTP code; it stays 0 when no
// answer came.
rt::Result<std::unique_ptr<WsPeer>> WsPeer::Connect(PeerOptions opt, int* status) {
  if (status) *status = 0;
  if (opt.path.empty()) opt.path = "/ws/v2";
  const auto deadline = Clock::now() + opt.timeout;
  int fd = ::socket(AF_INET, SOCK_STREAM | SOCK_CLOEXEC, 0);
  if (fd < 0) return rt::NewError(std::string("socket: ") + std::strerror(errno));
  // This has to precede connect, because TCP settles its window scaling while the connection is
  // set up.
  if (opt.rcvbuf > 0) ::setsockopt(fd, SOL_SOCKET, SO_RCVBUF, &opt.rcvbuf, sizeof(opt.rcvbuf));
  // The port stays 0, so the kernel picks one, and the server sees `from` as the client's address.
  if (!opt.from.empty()) {
    sockaddr_in local{};
    local.sin_family = AF_INET;
    if (::inet_pton(AF_INET, opt.from.c_str(), &local.sin_addr) != 1 ||
        ::bind(fd, reinterpret_cast<sockaddr*>(&local), sizeof(local)) != 0) {
      // Kept before close, which may overwrite errno.
      const int e = errno;
      ::close(fd);
      return rt::NewError("bind " + opt.from + ": " + std::strerror(e));
    }
  }
  sockaddr_in addr{};
  addr.sin_family = AF_INET;
  addr.sin_port = htons(opt.port);
  addr.sin_addr.s_addr = htonl(INADDR_LOOPBACK);
  if (::connect(fd, reinterpret_cast<sockaddr*>(&addr), sizeof(addr)) != 0) {
    int e = errno;
    ::close(fd);
    return rt::NewError(std::string("connect: ") + std::strerror(e));
  }
  // From here the peer owns the descriptor, so the early returns below close it through the
  // destructor.
  auto p = std::unique_ptr<WsPeer>(new WsPeer(fd, opt));

  unsigned char nonce[16];
  std::random_device rd;
  for (auto& b : nonce) b = static_cast<unsigned char>(rd());
  const std::string key = Base64(nonce, sizeof nonce);
  std::string req = "GET " + opt.path + " HTTP/1.1\r\nHost: 127.0.0.1:" + std::to_string(opt.port) +
                    "\r\nUpgrade: websocket\r\nConnection: Upgrade\r\nSec-WebSocket-Key: " + key +
                    "\r\nSec-WebSocket-Version: 13\r\n";
  if (!opt.subprotocols.empty()) {
    req += "Sec-WebSocket-Protocol: ";
    for (size_t i = 0; i < opt.subprotocols.size(); ++i)
      req += (i ? ", " : "") + opt.subprotocols[i];
    req += "\r\n";
  }
  for (const auto& [k, v] : opt.headers) req += k + ": " + v + "\r\n";
  req += "\r\n";
  if (!p->WriteAll(req, opt.timeout)) return rt::NewError("handshake: write failed");
  size_t end;
  while ((end = p->buf_.find("\r\n\r\n")) == std::string::npos) {
    if (!p->Fill(deadline)) return rt::NewError("handshake: no answer");
  }
  p->response_ = p->buf_.substr(0, end);
  // Bytes after the blank line stay in buf_: a server may send its first frames together with the
  // 101 answer, and ReadMessage must find them.
  p->buf_.erase(0, end + 4);
  int code = 0;
  // The code follows the nine characters of "HTTP/1.1 "; an answer that starts otherwise keeps
  // code 0 and is refused below.
  if (p->response_.rfind("HTTP/1.1 ", 0) == 0) code = std::atoi(p->response_.c_str() + 9);
  if (status) *status = code;
  if (code != 101)
    return rt::NewError("handshake refused: " + p->response_.substr(0, p->response_.find("\r\n")));
  if (HeaderOf(p->response_, "Sec-WebSocket-Accept").value_or("") != AcceptFor(key))
    return rt::NewError("handshake: wrong Sec-WebSocket-Accept");
  p->subprotocol_ = HeaderOf(p->response_, "Sec-WebSocket-Protocol").value_or("");
  return p;
}

// The descriptor is closed only once Shutdown has joined the reader. Closed earlier, its number
// could go to another socket while the reader still polls it.
WsPeer::~WsPeer() {
  Shutdown();
  ::close(fd_);
}

// stop_ and the notify free a paused reader, and shutting down the socket frees one waiting in
// poll, so the join can finish. Must not be called from a message handler, as the reader thread
// would then join itself. A second call finds nothing left to join.
void WsPeer::Shutdown() {
  {
    std::lock_guard lock(mu_);
    stop_ = true;
  }
  cv_.notify_all();
  ::shutdown(fd_, SHUT_RDWR);
  if (reader_.joinable()) reader_.join();
}

// WebSocket clients have to mask their frames. The callers here use opcode 1 for text, 2 for
// binary, 0x8 for close and 0xA for pong.
std::string WsPeer::Frame(int opcode, std::string_view payload, bool fin) {
  return net::internal::MaskedFrame(opcode, payload, fin);
}

bool WsPeer::SendBinary(std::string_view payload) { return WriteAll(Frame(2, payload)); }
bool WsPeer::SendText(std::string_view payload) { return WriteAll(Frame(1, payload)); }
bool WsPeer::Send(const google::protobuf::Message& m) { return SendBinary(m.SerializeAsString()); }

// write_mu_ is held until the last byte is out, because the reader's pongs and a test's sends
// would otherwise mix inside a frame. MSG_DONTWAIT leaves the waiting to poll, which knows the
// deadline, and MSG_NOSIGNAL turns a lost connection into an error instead of SIGPIPE. After
// false, part of the bytes may already have been sent, so the stream cannot carry another frame.
bool WsPeer::WriteAll(std::string_view bytes, Millis timeout) {
  const auto deadline = Clock::now() + timeout;
  std::lock_guard lock(write_mu_);
  while (!bytes.empty()) {
    ssize_t n = ::send(fd_, bytes.data(), bytes.size(), MSG_NOSIGNAL | MSG_DONTWAIT);
    if (n > 0) {
      bytes.remove_prefix(static_cast<size_t>(n));
      continue;
    }
    if (n < 0 && errno == EINTR) continue;
    if (n < 0 && (errno == EAGAIN || errno == EWOULDBLOCK)) {
      const int left = MillisLeft(deadline);
      if (left == 0) return false;
      pollfd p{fd_, POLLOUT, 0};
      int r = ::poll(&p, 1, left);
      if (r < 0 && errno != EINTR) return false;
      continue;
    }
    return false;
  }
  return true;
}

// Appends one read's worth of bytes to buf_. False means either that time ran out, with the
// connection still open, or that it ended, in which case MarkClosed has run; callers tell them
// apart with Closed(). Only an orderly end of stream sets eof_, not a receive error.
bool WsPeer::Fill(Clock::time_point deadline) {
  for (;;) {
    const int left = MillisLeft(deadline);
    if (left == 0) return false;
    pollfd p{fd_, POLLIN, 0};
    int r = ::poll(&p, 1, left);
    if (r < 0 && errno == EINTR) continue;
    if (r <= 0) return false;
    char tmp[64 * 1024];
    // A throttled peer takes small reads, each when the link would have
    // carried it.
    ssize_t n =
        ::recv(fd_, tmp, read_rate_ > 0 ? std::min<size_t>(sizeof(tmp), 8 << 10) : sizeof(tmp),
               MSG_DONTWAIT);
    if (n < 0 && (errno == EINTR || errno == EAGAIN || errno == EWOULDBLOCK)) continue;
    if (n <= 0) {
      if (n == 0) {
        std::lock_guard lock(mu_);
        eof_ = true;
      }
      MarkClosed(std::nullopt, "");
      return false;
    }
    buf_.append(tmp, static_cast<size_t>(n));
    if (read_rate_ > 0) {
      // The link's pace, not a wait for a condition.
      if (read_total_ == 0) read_since_ = Clock::now();
      // The pace covers the whole total since the first read, so one late wake-up does not add up.
      // At 65536 bytes a second, the first 8192 bytes are due after 8192 * 1000000 / 65536 =
      // 125000 microseconds.
      read_total_ += static_cast<uint64_t>(n);
      std::this_thread::sleep_until(read_since_ +
                                    std::chrono::microseconds(read_total_ * 1000000 / read_rate_));
    }
    return true;
  }
}

// Tells whether buf_ starts with a whole frame; the header size and payload length are of use only
// when it returns true. A length field of 126 means two more length bytes, and 127 means eight,
// both big-endian: 0x82 0x7E 0x01 0x00 announces 256 bytes after a 4-byte header.
bool WsPeer::Parse(size_t* header, uint64_t* len) const {
  if (buf_.size() < 2) return false;
  const auto b = [&](size_t i) { return static_cast<unsigned char>(buf_[i]); };
  uint64_t n = b(1) & 0x7F;
  size_t h = 2;
  if (n == 126) {
    if (buf_.size() < 4) return false;
    n = (uint64_t(b(2)) << 8) | b(3);
    h = 4;
  } else if (n == 127) {
    if (buf_.size() < 10) return false;
    n = 0;
    for (int i = 0; i < 8; ++i) n = (n << 8) | b(2 + i);
    h = 10;
  }
  if (b(1) & 0x80) h += 4;  // a masked frame (servers do not mask, but read it anyway)
  *header = h;
  *len = n;
  return buf_.size() >= h + n;
}

// The first caller wins, so the code and reason of a close frame survive the end of stream that
// follows it.
void WsPeer::MarkClosed(std::optional<uint16_t> code, std::string reason) {
  {
    std::lock_guard lock(mu_);
    if (closed_) return;
    closed_ = true;
    end_ = PeerEnd{code, std::move(reason)};
  }
  cv_.notify_all();
}

// Returns the next whole text or binary message, handling control frames on the way. Running out
// of time loses nothing: incomplete frames stay in buf_ and earlier fragments in partial_, so the
// next call carries on. Complete frames already buffered are parsed before Closed() is looked at.
std::optional<WsMessage> WsPeer::ReadMessage(Clock::time_point deadline) {
  for (;;) {
    size_t h = 0;
    uint64_t n = 0;
    while (!Parse(&h, &n)) {
      if (Closed() || !Fill(deadline)) return std::nullopt;
    }
    const int op = buf_[0] & 0x0F;
    const bool fin = (buf_[0] & 0x80) != 0;
    std::string payload = buf_.substr(h, n);
    if (static_cast<unsigned char>(buf_[1]) & 0x80) {
      // The mask is the last four bytes of the header, right before the payload.
      const std::string mask = buf_.substr(h - 4, 4);
      for (size_t i = 0; i < payload.size(); ++i)
        payload[i] = static_cast<char>(payload[i] ^ mask[i % 4]);
    }
    buf_.erase(0, h + n);
    switch (op) {
      // Control frames may come between the fragments of a message, so these cases leave partial_
      // alone, and `continue` moves the outer loop to the next frame.
      case 0x9:
        ++pings_;
        if (answer_pings_) WriteAll(Frame(0xA, payload), 1s);
        continue;
      case 0xA: {
        std::lock_guard lock(mu_);
        pongs_.push_back(std::move(payload));
        cv_.notify_all();
        continue;
      }
      case 0x8: {
        std::optional<uint16_t> code;
        // The code is big-endian: 0x03 0xE8 gives 1000. A shorter payload leaves no code, and
        // End() then looks the same as for a connection lost without a close frame.
        if (payload.size() >= 2)
          code = static_cast<uint16_t>((static_cast<unsigned char>(payload[0]) << 8) |
                                       static_cast<unsigned char>(payload[1]));
        if (answer_close_) WriteAll(Frame(0x8, payload.substr(0, 2)), 1s);  // the closing answer
        MarkClosed(code, payload.size() > 2 ? payload.substr(2) : "");
        return std::nullopt;
      }
      case 0x0:
        partial_ += payload;
        break;
      default:
        // Continuation frames carry opcode 0, so the first frame's opcode is kept for the finished
        // message.
        partial_op_ = op;
        partial_ = std::move(payload);
        break;
    }
    if (fin) {
      WsMessage m{partial_op_, std::move(partial_)};
      partial_.clear();
      return m;
    }
  }
}

// Without a background reader the calling thread reads the socket itself. The lock is released
// first, since ReadMessage takes mu_ on its own.
std::optional<WsMessage> WsPeer::Next(Millis timeout) {
  const auto deadline = Clock::now() + timeout;
  std::unique_lock lock(mu_);
  if (!background_) {
    lock.unlock();
    return ReadMessage(deadline);
  }
  cv_.wait_until(lock, deadline, [&] { return !queue_.empty() || closed_; });
  // Queued messages are still handed out after the connection has closed; nothing is returned only
  // once the queue is empty.
  if (queue_.empty()) return std::nullopt;
  WsMessage m = std::move(queue_.front());
  queue_.pop_front();
  return m;
}

// In the foreground this has to read to notice the close, and the messages it meets on the way are
// dropped.
bool WsPeer::WaitClosed(Millis timeout) {
  const auto deadline = Clock::now() + timeout;
  std::unique_lock lock(mu_);
  if (background_) return cv_.wait_until(lock, deadline, [&] { return closed_; });
  lock.unlock();
  while (!Closed()) {
    if (Clock::now() >= deadline) return false;
    ReadMessage(deadline);
  }
  return true;
}

// Waits for the server to end the TCP stream, which can come later than the close frame that
// WaitClosed reacts to. Everything received is thrown away unparsed. It uses buf_ directly, so no
// background reader may be running. A receive error returns false.
bool WsPeer::WaitEof(Millis timeout) {
  const auto deadline = Clock::now() + timeout;
  for (;;) {
    {
      std::lock_guard lock(mu_);
      if (eof_) return true;
    }
    buf_.clear();
    if (!Fill(deadline)) {
      std::lock_guard lock(mu_);
      return eof_;
    }
  }
}

std::vector<std::string> WsPeer::Pongs() const {
  std::lock_guard lock(mu_);
  return pongs_;
}

// Reads nothing itself, so new pongs turn up only while another thread reads. Pongs gathered
// earlier count too, so a repeated check needs a payload of its own.
bool WsPeer::WaitPong(std::string_view payload, Millis timeout) {
  std::unique_lock lock(mu_);
  return cv_.wait_for(lock, timeout, [&] {
    for (const std::string& p : pongs_) {
      if (p == payload) return true;
    }
    return false;
  });
}

// Only the first call counts; a later one leaves the handler as it is. Without a handler, messages
// go to the queue for Next; with one, they bypass it and Next gets none. Bytes already in buf_
// pass to the new thread.
void WsPeer::StartReading(std::function<void(WsMessage)> handler) {
  std::lock_guard lock(mu_);
  if (background_) return;
  background_ = true;
  handler_ = std::move(handler);
  reader_ = std::thread([this] { ReaderLoop(); });
}

void WsPeer::ReaderLoop() {
  for (;;) {
    {
      std::unique_lock lock(mu_);
      // stop_ is part of the condition so that Shutdown can wake a paused reader.
      cv_.wait(lock, [&] { return !paused_ || stop_; });
      if (stop_ || closed_) return;
    }
    // Short slices, so that a pause is honoured soon.
    std::optional<WsMessage> m = ReadMessage(Clock::now() + 50ms);
    if (!m) continue;
    // The handler runs on this thread without mu_ held, so it may send or query the peer, but
    // nothing more is read until it returns.
    if (handler_) {
      handler_(std::move(*m));
      continue;
    }
    {
      std::lock_guard lock(mu_);
      queue_.push_back(std::move(*m));
    }
    cv_.notify_all();
  }
}

// The reader looks at paused_ only between slices, so a message already on its way may still be
// delivered. Afterwards unread data fills the socket buffer and holds the server back.
void WsPeer::StopReading() {
  std::lock_guard lock(mu_);
  paused_ = true;
}

void WsPeer::ResumeReading() {
  {
    std::lock_guard lock(mu_);
    paused_ = false;
  }
  cv_.notify_all();
}

// Ends the connection without a close frame. Unlike Shutdown it does not join the reader, so a
// handler may call it.
void WsPeer::Abort() { ::shutdown(fd_, SHUT_RDWR); }

void WsPeer::Reset() {
  // Connecting a TCP socket to AF_UNSPEC drops its connection with a reset
  // and keeps the descriptor, which the reader may be polling.
  sockaddr none{};
  none.sa_family = AF_UNSPEC;
  ::connect(fd_, &none, sizeof none);
}

bool WsPeer::Closed() const {
  std::lock_guard lock(mu_);
  return closed_;
}

PeerEnd WsPeer::End() const {
  std::lock_guard lock(mu_);
  return end_;
}

// ---- TestAgent -----------------------------------------------------------------------------

gw::ClientHello AgentHello(std::string agent_id, std::string token,
                           std::vector<std::string> capabilities, std::string version) {
  gw::ClientHello h;
  h.set_protocol_version(2);
  h.set_role(gw::CLIENT_ROLE_AGENT);
  h.set_token(std::move(token));
  h.set_agent_id(std::move(agent_id));
  h.set_agent_version(std::move(version));
  for (auto& c : capabilities) h.add_capabilities(std::move(c));
  return h;
}

TestAgent::TestAgent(AgentOptions options, std::unique_ptr<WsPeer> peer)
    : options_(std::move(options)), peer_(std::move(peer)) {}

TestAgent::~TestAgent() { peer_->Shutdown(); }  // the reader ends before the handlers' state goes

// `status` carries the handshake's HTTP code, as in WsPeer::Connect. No hello is sent yet and no
// reader runs, so a test can send a hello of its own and read the answer with Recv.
rt::Result<std::unique_ptr<TestAgent>> TestAgent::Connect(uint16_t port, AgentOptions options,
                                                          int* status) {
  PeerOptions po = options.peer;
  po.port = port;
  if (po.path.empty()) po.path = "/ws/v2/agent";
  auto p = WsPeer::Connect(std::move(po), status);
  if (!p) return p.error();
  return std::unique_ptr<TestAgent>(new TestAgent(std::move(options), std::move(*p)));
}

std::unique_ptr<TestAgent> TestAgent::SignIn(uint16_t port, AgentOptions options,
                                             gw::ServerHello* hello) {
  // Copied because the options are moved away before the failure messages need the id.
  const std::string id = options.id;
  auto a = Connect(port, std::move(options));
  if (!a) {
    ADD_FAILURE() << "agent " << id << ": " << a.error().Message();
    return nullptr;
  }
  // The inner call builds the hello from the options; the outer one sends it and waits for the
  // answer.
  rt::Result<gw::ServerHello> h = (*a)->Hello((*a)->Hello());
  if (!h) {
    ADD_FAILURE() << "agent " << id << " hello: " << h.error().Message();
    return nullptr;
  }
  if (!h->ok()) {
    ADD_FAILURE() << "agent " << id << " hello refused: " << h->message();
    return nullptr;
  }
  if (hello) *hello = *h;
  (*a)->Start();
  return std::move(*a);
}

gw::ClientHello TestAgent::Hello() const {
  return AgentHello(options_.id, options_.token, options_.capabilities, options_.version);
}

// Has to come before Start: it takes the answer straight from Recv, and a running reader would
// pass that message to OnMessage instead.
rt::Result<gw::ServerHello> TestAgent::Hello(const gw::ClientHello& hello) {
  gw::AgentClientFrame f;
  *f.mutable_hello() = hello;
  if (!Send(f)) return rt::NewError("hello: write failed");
  rt::Result<gw::AgentServerFrame> in = Recv();
  if (!in) return in.error();
  if (!in->has_hello()) return rt::NewError("first answer carries no hello");
  return in->hello();
}

// The time limit covers the whole call, so skipped text messages do not extend it.
rt::Result<gw::AgentServerFrame> TestAgent::Recv(Millis timeout) {
  const auto deadline = Clock::now() + timeout;
  for (;;) {
    auto left = std::chrono::duration_cast<Millis>(deadline - Clock::now());
    if (left <= Millis::zero()) return rt::NewError("no frame in time");
    std::optional<WsMessage> m = peer_->Next(left);
    if (!m) return rt::NewError(peer_->Closed() ? "connection ended" : "no frame in time");
    if (!m->binary()) continue;
    gw::AgentServerFrame f;
    if (!f.ParseFromString(m->data)) return rt::NewError("a frame that does not decode");
    return f;
  }
}

void TestAgent::Start() {
  peer_->StartReading([this](WsMessage m) { OnMessage(std::move(m)); });
}

// Runs on the reader thread. Text messages, undecodable data and frames without an envelope are
// dropped silently.
void TestAgent::OnMessage(WsMessage m) {
  if (!m.binary()) return;
  gw::AgentServerFrame f;
  if (!f.ParseFromString(m.data) || !f.has_envelope()) return;
  const gw::GatewayEnvelope& env = f.envelope();
  if (env.has_ping()) {
    // These pings are envelopes, apart from WebSocket's own ping frames, which WsPeer answers. The
    // pong goes out before the ping is recorded, so once WaitPings returns, the send has been
    // tried.
    if (options_.answer_pings) {
      gw::AgentClientFrame out;
      out.mutable_envelope()->set_request_id(env.request_id());
      out.mutable_envelope()->mutable_pong()->set_timestamp(env.ping().timestamp());
      Send(out);
    }
    {
      std::lock_guard lock(mu_);
      pings_.push_back(env.request_id());
    }
    cv_.notify_all();
    if (options_.on_ping) options_.on_ping(*this, env);
    return;
  }
  // A handler replaces the queue, so NextEnvelope then sees nothing.
  if (options_.on_envelope) {
    options_.on_envelope(*this, env);
    return;
  }
  {
    std::lock_guard lock(mu_);
    envelopes_.push_back(env);
  }
  cv_.notify_all();
}

bool TestAgent::Send(const gw::AgentClientFrame& frame) { return peer_->Send(frame); }

bool TestAgent::SendEnvelope(const gw::AgentEnvelope& envelope) {
  gw::AgentClientFrame f;
  *f.mutable_envelope() = envelope;
  return Send(f);
}

// Depends on Start having been called, because only the reader fills envelopes_.
std::optional<gw::GatewayEnvelope> TestAgent::NextEnvelope(Millis timeout) {
  std::unique_lock lock(mu_);
  if (!cv_.wait_for(lock, timeout, [&] { return !envelopes_.empty(); })) return std::nullopt;
  gw::GatewayEnvelope env = std::move(envelopes_.front());
  envelopes_.pop_front();
  return env;
}

std::vector<std::string> TestAgent::Pings() const {
  std::lock_guard lock(mu_);
  return pings_;
}

bool TestAgent::WaitPings(size_t n, Millis timeout) {
  std::unique_lock lock(mu_);
  return cv_.wait_for(lock, timeout, [&] { return pings_.size() >= n; });
}

std::optional<PeerEnd> TestAgent::WaitEnd(Millis timeout) {
  // Starting the reader here also serves agents that never called Start; their envelopes still
  // reach OnMessage.
  peer_->StartReading([this](WsMessage m) { OnMessage(std::move(m)); });  // no-op once started
  // Nothing is returned on a timeout. A connection that ended without a close frame gives a
  // PeerEnd with no code.
  if (!peer_->WaitClosed(timeout)) return std::nullopt;
  return peer_->End();
}

// ---- TestBrowser ---------------------------------------------------------------------------

gw::WebClientFrame BrowserHello(std::string_view request_id, std::string_view token,
                                uint32_t version) {
  gw::WebClientFrame f;
  f.set_request_id(std::string(request_id));
  f.mutable_hello()->set_protocol_version(version);
  f.mutable_hello()->set_role(gw::CLIENT_ROLE_BROWSER);
  f.mutable_hello()->set_token(std::string(token));
  return f;
}

rt::Result<std::unique_ptr<TestBrowser>> TestBrowser::Connect(uint16_t port,
                                                              BrowserOptions options) {
  PeerOptions po = options.peer;
  po.port = port;
  if (po.path.empty()) po.path = "/ws/v2";
  auto p = WsPeer::Connect(std::move(po));
  if (!p) return p.error();
  // Otherwise the socket is read only while a test waits for a frame.
  if (options.background) (*p)->StartReading();
  return std::unique_ptr<TestBrowser>(new TestBrowser(std::move(*p)));
}

std::unique_ptr<TestBrowser> TestBrowser::SignIn(uint16_t port, BrowserOptions options) {
  const std::string token = options.token;
  auto b = Connect(port, std::move(options));
  if (!b) {
    ADD_FAILURE() << "browser: " << b.error().Message();
    return nullptr;
  }
  std::optional<gw::WebServerFrame> h = (*b)->Hello(token);
  if (!h || !h->hello().ok()) {
    ADD_FAILURE() << "browser hello refused: " << (h ? h->hello().message() : "no answer");
    return nullptr;
  }
  return std::move(*b);
}

// Other frames that arrive before the hello are kept by WaitFor for later calls.
std::optional<gw::WebServerFrame> TestBrowser::Hello(std::string_view token,
                                                     std::string_view request_id) {
  if (!Send(BrowserHello(request_id, token))) return std::nullopt;
  return WaitFor([](const gw::WebServerFrame& f) { return f.has_hello(); });
}

bool TestBrowser::Send(const gw::WebClientFrame& frame) { return peer_->Send(frame); }

// `fill` runs after the ids are set and may replace them, which is why the id is read back from
// the frame. A failed write marks the test as failed but still returns the id.
std::string TestBrowser::Request(const std::string& agent,
                                 const std::function<void(gw::WebClientFrame&)>& fill) {
  gw::WebClientFrame f;
  f.set_request_id("r" + std::to_string(++next_));
  f.set_agent_id(agent);
  fill(f);
  EXPECT_TRUE(Send(f)) << "request " << f.request_id() << " not written";
  return f.request_id();
}

std::string TestBrowser::SubscribeChat(const std::string& agent, const std::string& conversation) {
  return Request(agent, [&](gw::WebClientFrame& f) {
    f.mutable_chat_subscribe()->set_conversation_id(conversation);
  });
}

std::string TestBrowser::SubmitChat(const std::string& agent, const std::string& conversation,
                                    const std::string& client_request_id,
                                    const std::string& message) {
  return Request(agent, [&](gw::WebClientFrame& f) {
    auto* c = f.mutable_chat_command();
    c->set_type("chat.submit");
    c->mutable_request()->set_conversation_id(conversation);
    c->mutable_request()->set_client_request_id(client_request_id);
    c->mutable_request()->set_message(message);
  });
}

// Skips text messages and the server's pings, so tests see neither, and holds one deadline
// throughout. A frame that does not decode fails the test, unlike in TestTerminal::Read.
std::optional<gw::WebServerFrame> TestBrowser::Read(Clock::time_point deadline) {
  for (;;) {
    auto left = std::chrono::duration_cast<Millis>(deadline - Clock::now());
    if (left <= Millis::zero()) return std::nullopt;
    std::optional<WsMessage> m = peer_->Next(left);
    if (!m) return std::nullopt;
    if (!m->binary()) continue;
    gw::WebServerFrame f;
    if (!f.ParseFromString(m->data)) {
      ADD_FAILURE() << "a frame that does not decode";
      return std::nullopt;
    }
    if (f.has_ping()) continue;
    return f;
  }
}

// Frames that WaitFor passed over come first, oldest first, so they are not lost or overtaken by
// newer ones.
std::optional<gw::WebServerFrame> TestBrowser::Next(Millis timeout) {
  if (!kept_.empty()) {
    gw::WebServerFrame f = std::move(kept_.front());
    kept_.pop_front();
    return f;
  }
  return Read(Clock::now() + timeout);
}

// Looks through the kept frames before reading, since the wanted one may have arrived during an
// earlier wait. Frames that do not match go to the end of kept_, which preserves arrival order.
// There is no lock on kept_, so one thread at a time may use the browser.
std::optional<gw::WebServerFrame> TestBrowser::WaitFor(
    const std::function<bool(const gw::WebServerFrame&)>& match, Millis timeout) {
  for (auto it = kept_.begin(); it != kept_.end(); ++it) {
    if (match(*it)) {
      gw::WebServerFrame f = std::move(*it);
      kept_.erase(it);
      return f;
    }
  }
  const auto deadline = Clock::now() + timeout;
  for (;;) {
    std::optional<gw::WebServerFrame> f = Read(deadline);
    if (!f) return std::nullopt;
    if (match(*f)) return f;
    kept_.push_back(std::move(*f));
  }
}

std::optional<gw::WebServerFrame> TestBrowser::Answer(const std::string& request_id,
                                                      Millis timeout) {
  return WaitFor([&](const gw::WebServerFrame& f) { return f.request_id() == request_id; },
                 timeout);
}

// Returns bracketed text when there is no error message, so a failed comparison in a test shows
// what came instead.
std::string TestBrowser::LocalError(const std::string& request_id, Millis timeout) {
  auto a = Answer(request_id, timeout);
  if (!a) return "<no answer>";
  if (!a->has_local_error()) return "<not an error: " + a->ShortDebugString() + ">";
  return a->local_error().message();
}

// ---- TestTerminal -------------------------------------------------------------------------

gw::ClientHello TerminalHello(gw::ClientRole role, std::string agent_id, std::string token) {
  gw::ClientHello h;
  h.set_protocol_version(2);
  h.set_role(role);
  h.set_token(std::move(token));
  h.set_agent_id(std::move(agent_id));
  return h;
}

gw::TerminalStreamFrame StreamFrame(std::string kind, std::string stream_id, std::string session_id,
                                    std::string project) {
  gw::TerminalStreamFrame f;
  f.set_kind(std::move(kind));
  f.set_stream_id(std::move(stream_id));
  f.set_session_id(std::move(session_id));
  f.set_project_path_key(std::move(project));
  return f;
}

rt::Result<std::unique_ptr<TestTerminal>> TestTerminal::Connect(uint16_t port,
                                                                PeerOptions options) {
  options.port = port;
  if (options.path.empty()) options.path = "/ws/v2/terminal";
  auto p = WsPeer::Connect(std::move(options));
  if (!p) return p.error();
  return std::unique_ptr<TestTerminal>(new TestTerminal(std::move(*p)));
}

std::unique_ptr<TestTerminal> TestTerminal::SignIn(uint16_t port, const gw::ClientHello& hello,
                                                   PeerOptions options) {
  auto t = Connect(port, std::move(options));
  // The streamed text is evaluated only when the expectation fails, so error() is not asked of a
  // good result.
  EXPECT_TRUE(t.ok()) << t.error().Message();
  if (!t) return nullptr;
  rt::Result<gw::ServerHello> h = (*t)->Hello(hello);
  EXPECT_TRUE(h.ok()) << h.error().Message();
  if (!h) return nullptr;
  EXPECT_TRUE(h->ok()) << h->message();
  if (!h->ok()) return nullptr;
  return std::move(*t);
}

// The first binary message must be the hello answer; anything else is an error, not skipped. The
// whole wait is bounded by kPeerWait.
rt::Result<gw::ServerHello> TestTerminal::Hello(const gw::ClientHello& hello) {
  gw::TerminalClientFrame f;
  *f.mutable_hello() = hello;
  if (!Send(f)) return rt::NewError("hello: write failed");
  const auto deadline = Clock::now() + kPeerWait;
  for (;;) {
    auto left = std::chrono::duration_cast<Millis>(deadline - Clock::now());
    std::optional<WsMessage> m = left > Millis::zero() ? peer_->Next(left) : std::nullopt;
    if (!m) return rt::NewError(peer_->Closed() ? "connection ended" : "no hello answer in time");
    if (!m->binary()) continue;
    gw::TerminalServerFrame in;
    if (!in.ParseFromString(m->data)) return rt::NewError("a frame that does not decode");
    if (!in.has_hello()) return rt::NewError("first answer carries no hello");
    // Started only now, so the hello answer is read here and later frames gather in the queue.
    // After a failed hello no reader runs.
    peer_->StartReading();
    return in.hello();
  }
}

bool TestTerminal::SendFrame(const gw::TerminalStreamFrame& frame) {
  gw::TerminalClientFrame f;
  *f.mutable_frame() = frame;
  return Send(f);
}

// Undecodable messages and those without a stream frame are skipped silently, within the same
// deadline.
std::optional<gw::TerminalStreamFrame> TestTerminal::Read(Clock::time_point deadline) {
  for (;;) {
    auto left = std::chrono::duration_cast<Millis>(deadline - Clock::now());
    if (left <= Millis::zero()) return std::nullopt;
    std::optional<WsMessage> m = peer_->Next(left);
    if (!m) return std::nullopt;
    if (!m->binary()) continue;
    gw::TerminalServerFrame in;
    if (!in.ParseFromString(m->data) || !in.has_frame()) continue;
    return in.frame();
  }
}

std::optional<gw::TerminalStreamFrame> TestTerminal::Next(Millis timeout) {
  if (!kept_.empty()) {
    gw::TerminalStreamFrame f = std::move(kept_.front());
    kept_.pop_front();
    return f;
  }
  return Read(Clock::now() + timeout);
}

// Works as the browser's WaitFor does: kept frames first, then new ones, storing those that do not
// match.
std::optional<gw::TerminalStreamFrame> TestTerminal::WaitFor(
    const std::function<bool(const gw::TerminalStreamFrame&)>& match, Millis timeout) {
  for (auto it = kept_.begin(); it != kept_.end(); ++it) {
    if (!match(*it)) continue;
    gw::TerminalStreamFrame f = std::move(*it);
    kept_.erase(it);
    return f;
  }
  const auto deadline = Clock::now() + timeout;
  while (std::optional<gw::TerminalStreamFrame> f = Read(deadline)) {
    if (match(*f)) return f;
    kept_.push_back(std::move(*f));
  }
  return std::nullopt;
}

std::optional<PeerEnd> TestTerminal::WaitEnd(Millis timeout) {
  peer_->StartReading();  // no-op once started
  // A timeout gives nothing; the reader goes on, so a later call can still see the end.
  if (!peer_->WaitClosed(timeout)) return std::nullopt;
  return peer_->End();
}

}  // namespace bellwick::e2e
