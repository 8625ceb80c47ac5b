// Fuzz target of the WebSocket server side. Each input runs one connection
// over a socket pair inside the process: one end is the server's WebSocket
// (accepted as the HTTP server accepts one), the other a client driven here.
// The first byte picks the mode.
//
// Read mode (even first byte): the next byte picks the read limit; the rest
// describes client frames (FrameSpec below), written as raw bytes, after which
// the client shuts its sending side. A reference reader of the protocol's
// rules for a server decodes the same bytes. Promises: the server delivers
// exactly the messages the reference assembles, in order, none over the read
// limit and no text that is not UTF-8; it answers every ping it reads before
// the end with a pong of the same payload, in order; it ends with the close
// code the reference names (1002 for a protocol error, 1007 for text that is
// not UTF-8, 1009 for a message over the read limit, the client's own code
// echoed after a valid close) and sends no close when the bytes just stop;
// nothing follows its close frame.
//
// Write mode (odd first byte): the rest describes messages (MessageSpec
// below) that the server writes in batches (WriteMessages) or one by one
// (WriteMessage), then CloseNow 1000. Beast's client reads back every message
// unchanged and in order, and the close code.
#include <signal.h>
#include <sys/socket.h>

#include <algorithm>
#include <boost/asio/co_spawn.hpp>
#include <boost/asio/detached.hpp>
#include <boost/asio/io_context.hpp>
#include <boost/asio/ip/tcp.hpp>
#include <boost/asio/redirect_error.hpp>
#include <boost/asio/use_awaitable.hpp>
#include <boost/asio/write.hpp>
#include <cstring>
#include <optional>

#include "fuzz/fuzz_target.h"
#include "net/internal/beast.h"
#include "net/websocket.h"

namespace asio = boost::asio;
namespace beast = boost::beast;
namespace bhttp = boost::beast::http;
namespace websocket = boost::beast::websocket;
namespace net = bellwick::net;
namespace fuzz = bellwick::fuzz;
namespace rt = bellwick::rt;
using tcp = asio::ip::tcp;
using beast::error_code;

namespace {

constexpr uint64_t kReadLimits[] = {1, 2, 125, 126, 255, 1000, 65536, 4 << 20};
constexpr unsigned char kMaskKey[4] = {0x37, 0xfa, 0x21, 0x3d};
constexpr size_t kMaxWritten = 1 << 20;  // bytes of messages one write-mode input may ask for

auto Redirect(error_code& ec) { return asio::redirect_error(asio::use_awaitable, ec); }

// ---- Reference rules ------------------------------------------------------------------------

// UTF-8 as RFC 3629 defines it, checked as bytes come: Feed fails at the
// first byte that no valid text can continue with.
class Utf8 {
 public:
  bool Feed(std::string_view s) {
    for (unsigned char c : s) {
      if (need_ == 0) {
        lo_ = 0x80;
        hi_ = 0xBF;
        if (c < 0x80) continue;
        if (c >= 0xC2 && c <= 0xDF) {
          need_ = 1;
        } else if (c == 0xE0) {
          need_ = 2, lo_ = 0xA0;
        } else if ((c >= 0xE1 && c <= 0xEC) || c == 0xEE || c == 0xEF) {
          need_ = 2;
        } else if (c == 0xED) {
          need_ = 2, hi_ = 0x9F;
        } else if (c == 0xF0) {
          need_ = 3, lo_ = 0x90;
        } else if (c >= 0xF1 && c <= 0xF3) {
          need_ = 3;
        } else if (c == 0xF4) {
          need_ = 3, hi_ = 0x8F;
        } else {
          return false;
        }
      } else {
        if (c < lo_ || c > hi_) return false;
        lo_ = 0x80;
        hi_ = 0xBF;
        --need_;
      }
    }
    return true;
  }
  bool Complete() const { return need_ == 0; }

 private:
  int need_ = 0;
  unsigned char lo_ = 0x80, hi_ = 0xBF;
};

bool ValidUtf8(std::string_view s) {
  Utf8 u;
  return u.Feed(s) && u.Complete();
}

// Close codes a peer may send: the defined ones of 1000-1013 but 1004, 1005
// and 1006, and the ranges for libraries and applications.
bool SendableCloseCode(uint16_t c) {
  if (c >= 3000 && c <= 4999) return true;
  switch (c) {
    case 1000:
    case 1001:
    case 1002:
    case 1003:
    case 1007:
    case 1008:
    case 1009:
    case 1010:
    case 1011:
    case 1012:
    case 1013:
      return true;
    default:
      return false;
  }
}

// What a server must do with the client bytes `wire` under `limit`.
struct Expected {
  std::vector<net::Message> messages;
  std::vector<std::string> pongs;
  // The close codes the server may answer with; empty: it sends no close
  // frame (the bytes stopped). 0 stands for a close frame without a code.
  std::vector<uint16_t> close;
  bool peer_closed = false;  // ended by the client's valid close frame
  bool too_big = false;      // ended by a message over the limit
};

Expected Reference(std::string_view wire, uint64_t limit) {
  Expected want;
  bool in_message = false;
  net::Message current;
  Utf8 utf8;
  size_t at = 0;
  auto fail = [&](std::vector<uint16_t> codes) {
    want.close = std::move(codes);
    return want;
  };
  for (;;) {
    if (wire.size() - at < 2) return want;
    const auto b0 = static_cast<unsigned char>(wire[at]);
    const auto b1 = static_cast<unsigned char>(wire[at + 1]);
    const bool fin = b0 & 0x80;
    const bool rsv = b0 & 0x70;
    const int op = b0 & 0x0F;
    const bool masked = b1 & 0x80;
    const size_t ext = (b1 & 0x7F) == 126 ? 2 : (b1 & 0x7F) == 127 ? 8 : 0;
    const size_t header = 2 + ext + (masked ? 4 : 0);
    if (wire.size() - at < header) return want;  // a header is judged once it is whole
    uint64_t len = b1 & 0x7F;
    if (ext != 0) {
      len = 0;
      for (size_t i = 0; i < ext; ++i)
        len = (len << 8) | static_cast<unsigned char>(wire[at + 2 + i]);
    }
    const bool control = op >= 8;
    const bool data = op == 0 || op == 1 || op == 2;
    if (!control && !data) return fail({1002});                   // reserved opcode
    if (rsv) return fail({1002});                                 // no extension was agreed
    if (op == 0 && !in_message) return fail({1002});              // nothing to continue
    if ((op == 1 || op == 2) && in_message) return fail({1002});  // a message inside a message
    if (control && (!fin || len > 125 || op > 10)) return fail({1002});
    if (!masked) return fail({1002});  // clients mask every frame
    if ((ext == 2 && len < 126) || (ext == 8 && len < 65536))
      return fail({1002});                                        // not the shortest form
    if (ext == 8 && (len >> 63) != 0) return fail({1002, 1009});  // the top bit must be clear
    if (data && current.data.size() + len > limit) {
      want.too_big = true;
      return fail({1009});
    }
    at += header;
    const size_t have = std::min<uint64_t>(len, wire.size() - at);
    std::string payload(wire.substr(at, have));
    for (size_t i = 0; i < payload.size(); ++i)
      payload[i] = static_cast<char>(payload[i] ^ wire[at - 4 + (i & 3)]);
    if (control && have < len) return want;  // a control frame is taken whole
    if (data) {
      if (op != 0) {
        in_message = true;
        current = net::Message{op == 1 ? net::MessageType::kText : net::MessageType::kBinary, {}};
        utf8 = Utf8();
      }
      if (current.type == net::MessageType::kText && !utf8.Feed(payload)) return fail({1007});
      current.data += payload;
      if (have < len) return want;
      at += have;
      if (fin) {
        if (current.type == net::MessageType::kText && !utf8.Complete()) return fail({1007});
        want.messages.push_back(std::move(current));
        current = net::Message{};
        in_message = false;
      }
      continue;
    }
    at += have;
    if (op == 9) want.pongs.push_back(payload);
    if (op != 8) continue;
    if (payload.size() == 1) return fail({1002});
    if (payload.empty()) {
      want.peer_closed = true;
      return fail({1000, 0});
    }
    const uint16_t code = static_cast<uint16_t>((static_cast<unsigned char>(payload[0]) << 8) |
                                                static_cast<unsigned char>(payload[1]));
    if (code >= 5000) {  // not defined: refused or echoed, as the library decides
      want.peer_closed = true;
      return fail({1002, code});
    }
    if (!SendableCloseCode(code)) return fail({1002});
    if (!ValidUtf8(std::string_view(payload).substr(2))) return fail({1002, 1007});
    want.peer_closed = true;
    return fail({code});
  }
}

// ---- Client input ---------------------------------------------------------------------------

// FrameSpec: the first header byte as it goes on the wire (FIN, RSV, opcode);
// a form byte (bit 7: unmasked; bits 0-1: the length in its shortest form,
// always 16 bits, always 64 bits, or a declared length taken from the next
// 8 bytes; bit 2: the payload repeated 256 times); then the payload (a count
// byte and that many bytes).
std::string ClientBytes(fuzz::Input& in) {
  std::string wire;
  while (!in.empty()) {
    const uint8_t b0 = in.Byte();
    const uint8_t form = in.Byte();
    uint64_t declared = 0;
    if ((form & 3) == 3) {
      for (int i = 0; i < 8; ++i) declared = (declared << 8) | in.Byte();
    }
    std::string payload(in.Bytes(255));
    if (form & 4) {
      std::string one = payload;
      for (int i = 1; i < 256; ++i) payload += one;
    }
    const uint64_t n = (form & 3) == 3 ? declared : payload.size();
    const unsigned char mask = form & 0x80 ? 0 : 0x80;
    wire.push_back(static_cast<char>(b0));
    const int width = (form & 3) == 1 ? 2 : (form & 3) == 2 ? 8 : n < 126 ? 0 : n <= 0xFFFF ? 2 : 8;
    wire.push_back(static_cast<char>(mask | (width == 0 ? n : width == 2 ? 126 : 127)));
    for (int i = width - 1; i >= 0; --i) wire.push_back(static_cast<char>(n >> (8 * i)));
    if (mask) wire.append(reinterpret_cast<const char*>(kMaskKey), 4);
    const size_t from = wire.size();
    wire += payload;
    if (mask) {
      for (size_t i = 0; i < payload.size(); ++i)
        wire[from + i] = static_cast<char>(wire[from + i] ^ kMaskKey[i & 3]);
    }
  }
  return wire;
}

// The frames a server wrote: each whole, unmasked and without RSV bits.
struct ServerFrame {
  int op = 0;
  std::string payload;
};
std::vector<ServerFrame> ServerFrames(std::string_view bytes) {
  std::vector<ServerFrame> out;
  size_t at = 0;
  while (at < bytes.size()) {
    fuzz::Require(bytes.size() - at >= 2, "the server writes whole frame headers");
    const auto b0 = static_cast<unsigned char>(bytes[at]);
    const auto b1 = static_cast<unsigned char>(bytes[at + 1]);
    fuzz::Require((b0 & 0xF0) == 0x80, "a server frame is final and has no RSV bits");
    fuzz::Require((b1 & 0x80) == 0, "a server frame is not masked");
    uint64_t len = b1 & 0x7F;
    const size_t ext = len == 126 ? 2 : len == 127 ? 8 : 0;
    fuzz::Require(bytes.size() - at >= 2 + ext, "the server writes whole frame headers");
    if (ext != 0) {
      len = 0;
      for (size_t i = 0; i < ext; ++i)
        len = (len << 8) | static_cast<unsigned char>(bytes[at + 2 + i]);
    }
    at += 2 + ext;
    fuzz::Require(bytes.size() - at >= len, "the server writes whole frames");
    out.push_back({b0 & 0x0F, std::string(bytes.substr(at, len))});
    at += len;
  }
  return out;
}

// MessageSpec: a flag byte (bit 0: text, bit 1: this message starts a new
// batch), a repeat byte r, then the bytes (a count byte and that many),
// which the message holds 4r+1 times. Text that is not UTF-8 goes as binary.
std::vector<std::vector<net::Message>> Batches(fuzz::Input& in) {
  std::vector<std::vector<net::Message>> out;
  size_t total = 0;
  while (!in.empty()) {
    const uint8_t flags = in.Byte();
    const int repeat = 4 * in.Byte() + 1;
    const std::string_view bytes = in.Bytes(255);
    net::Message m;
    for (int i = 0; i < repeat && total + m.data.size() + bytes.size() <= kMaxWritten; ++i)
      m.data += bytes;
    total += m.data.size();
    m.type = (flags & 1) && ValidUtf8(m.data) ? net::MessageType::kText : net::MessageType::kBinary;
    if (out.empty() || (flags & 2)) out.emplace_back();
    out.back().push_back(std::move(m));
  }
  return out;
}

// ---- The connection -------------------------------------------------------------------------

// The server's side: reads the upgrade request, accepts it as the HTTP server
// does, and hands the WebSocket on.
asio::awaitable<net::WebSocketPtr> Accept(tcp::socket sock) {
  net::internal::TcpStream stream(std::move(sock));
  beast::flat_buffer buf;
  bhttp::request<bhttp::string_body> req;
  error_code ec;
  co_await bhttp::async_read(stream, buf, req, Redirect(ec));
  fuzz::Require(!ec && buf.size() == 0, "the upgrade request arrives alone");
  net::internal::BeastRequest breq;
  breq.method(req.method());
  breq.target(req.target());
  breq.version(req.version());
  for (const auto& f : req) breq.set(f.name_string(), f.value());
  std::shared_ptr<net::internal::WebSocketImpl> impl;
  rt::Error err = co_await net::internal::AcceptOn<net::internal::TcpStream>(
      std::move(stream), breq, "", {}, net::kNoTimeout, "fuzz", nullptr, &impl);
  fuzz::Require(!err, "the upgrade is accepted");
  co_return std::make_shared<net::WebSocket>(std::move(impl));
}

struct Pair {
  asio::io_context io;
  tcp::socket server{io};
  tcp::socket client{io};
  Pair() {
    int fds[2];
    fuzz::Require(::socketpair(AF_UNIX, SOCK_STREAM, 0, fds) == 0, "a socket pair");
    server.assign(tcp::v4(), fds[0]);
    client.assign(tcp::v4(), fds[1]);
  }
};

void ReadMode(fuzz::Input& in) {
  const uint64_t limit = kReadLimits[in.Byte() % std::size(kReadLimits)];
  const std::string wire = ClientBytes(in);
  const Expected want = Reference(wire, limit);

  Pair p;
  std::vector<net::Message> got;
  rt::Error end;
  std::optional<net::CloseStatus> peer_close;
  std::string received;  // what the server wrote after the handshake
  websocket::stream<tcp::socket> client(std::move(p.client));

  asio::co_spawn(
      p.io,
      [&]() -> asio::awaitable<void> {
        net::WebSocketPtr ws = co_await Accept(std::move(p.server));
        ws->SetReadLimit(limit);
        for (;;) {
          rt::Result<net::Message> m = co_await ws->ReadMessage();
          if (!m) {
            end = m.error();
            break;
          }
          got.push_back(std::move(*m));
        }
        peer_close = ws->PeerCloseStatus();
      },
      asio::detached);

  asio::co_spawn(
      p.io,
      [&]() -> asio::awaitable<void> {
        error_code ec;
        co_await client.async_handshake("fuzz", "/", Redirect(ec));
        fuzz::Require(!ec, "the client's handshake succeeds");
        tcp::socket& raw = client.next_layer();
        asio::co_spawn(
            raw.get_executor(),
            [&]() -> asio::awaitable<void> {
              char buf[4096];
              for (;;) {
                error_code rec;
                const size_t n = co_await raw.async_read_some(asio::buffer(buf), Redirect(rec));
                received.append(buf, n);
                if (rec) break;
              }
            },
            asio::detached);
        co_await asio::async_write(raw, asio::buffer(wire), Redirect(ec));
        raw.shutdown(tcp::socket::shutdown_send, ec);
      },
      asio::detached);
  p.io.run();

  fuzz::Require(static_cast<bool>(end), "the read ends with an error");
  fuzz::Require(got.size() == want.messages.size(),
                "the server delivers the messages the rules allow");
  for (size_t i = 0; i < got.size(); ++i) {
    fuzz::Require(got[i].type == want.messages[i].type && got[i].data == want.messages[i].data,
                  "a message is delivered as it was sent");
    fuzz::Require(got[i].data.size() <= limit, "no message exceeds the read limit");
    fuzz::Require(got[i].type == net::MessageType::kBinary || ValidUtf8(got[i].data),
                  "text is UTF-8");
  }

  std::vector<std::string> pongs;
  std::optional<uint16_t> close;
  for (const ServerFrame& f : ServerFrames(received)) {
    fuzz::Require(!close.has_value(), "nothing follows the server's close frame");
    if (f.op == 0xA) {
      pongs.push_back(f.payload);
      continue;
    }
    fuzz::Require(f.op == 0x8, "the server writes only pongs and a close");
    fuzz::Require(f.payload.size() != 1, "a close frame has a whole code");
    close = f.payload.empty()
                ? 0
                : static_cast<uint16_t>((static_cast<unsigned char>(f.payload[0]) << 8) |
                                        static_cast<unsigned char>(f.payload[1]));
  }
  fuzz::Require(pongs == want.pongs, "every ping is answered with its payload, in order");
  if (want.close.empty()) {
    fuzz::Require(!close.has_value(), "bytes that just stop get no close frame");
  } else {
    fuzz::Require(close.has_value() &&
                      std::find(want.close.begin(), want.close.end(), *close) != want.close.end(),
                  "the server closes with the code the rules name");
  }
  if (want.peer_closed && close && *close != 1002) {
    fuzz::Require(rt::Is(end, net::ErrWebSocketClosed) && peer_close.has_value(),
                  "a client's close ends the read as closed, with its status");
  }
  if (want.too_big)
    fuzz::Require(rt::Is(end, net::ErrReadLimit), "a message over the limit is ErrReadLimit");
}

void WriteMode(fuzz::Input& in) {
  const std::vector<std::vector<net::Message>> batches = Batches(in);
  Pair p;
  std::vector<net::Message> got;
  std::optional<uint16_t> close;
  websocket::stream<tcp::socket> client(std::move(p.client));

  asio::co_spawn(
      p.io,
      [&]() -> asio::awaitable<void> {
        net::WebSocketPtr ws = co_await Accept(std::move(p.server));
        for (const std::vector<net::Message>& batch : batches) {
          rt::Error err;
          if (batch.size() == 1) {
            err = co_await ws->WriteMessage(batch[0].type, batch[0].data, net::kNoTimeout);
          } else {
            std::vector<net::OutgoingMessage> out;
            for (const net::Message& m : batch) out.push_back({m.type, m.data});
            err = co_await ws->WriteMessages(out, net::kNoTimeout);
          }
          fuzz::Require(!err, "a write to a reading peer succeeds");
        }
        rt::Error err = co_await ws->CloseNow(1000, "bye", net::kNoTimeout);
        fuzz::Require(!err, "the close frame is written");
      },
      asio::detached);

  asio::co_spawn(
      p.io,
      [&]() -> asio::awaitable<void> {
        error_code ec;
        client.read_message_max(0);
        co_await client.async_handshake("fuzz", "/", Redirect(ec));
        fuzz::Require(!ec, "the client's handshake succeeds");
        for (;;) {
          std::string data;
          auto buf = asio::dynamic_buffer(data);
          co_await client.async_read(buf, Redirect(ec));
          if (ec) break;
          got.push_back({client.got_text() ? net::MessageType::kText : net::MessageType::kBinary,
                         std::move(data)});
        }
        if (client.reason().code != websocket::close_code::none)
          close = static_cast<uint16_t>(client.reason().code);
      },
      asio::detached);
  p.io.run();

  std::vector<net::Message> sent;
  for (const auto& batch : batches) sent.insert(sent.end(), batch.begin(), batch.end());
  fuzz::Require(got.size() == sent.size(), "the client reads every message written");
  for (size_t i = 0; i < got.size(); ++i) {
    fuzz::Require(got[i].type == sent[i].type && got[i].data == sent[i].data,
                  "a written message reads back unchanged");
  }
  fuzz::Require(close == 1000, "the client reads the close 1000");
}

// ---- Seeds ----------------------------------------------------------------------------------

struct FrameShape {
  uint8_t b0;
  std::string payload;
  uint8_t form = 0;
  uint64_t declared = 0;
};

std::string ReadInput(uint8_t limit_index, std::initializer_list<FrameShape> frames) {
  std::string out{'\0', static_cast<char>(limit_index)};
  for (const FrameShape& f : frames) {
    out.push_back(static_cast<char>(f.b0));
    out.push_back(static_cast<char>(f.form));
    if ((f.form & 3) == 3) {
      for (int i = 7; i >= 0; --i) out.push_back(static_cast<char>(f.declared >> (8 * i)));
    }
    out.push_back(static_cast<char>(f.payload.size()));
    out += f.payload;
  }
  return out;
}

std::string Close(uint16_t code, std::string_view reason = "") {
  std::string s{static_cast<char>(code >> 8), static_cast<char>(code & 0xff)};
  return s + std::string(reason);
}

}  // namespace

extern "C" int LLVMFuzzerTestOneInput(const uint8_t* data, size_t size) {
  static const bool once = [] {
    ::signal(SIGPIPE, SIG_IGN);
    return true;
  }();
  (void)once;
  fuzz::Input in(data, size);
  if (in.Byte() % 2 == 0) {
    ReadMode(in);
  } else {
    WriteMode(in);
  }
  return 0;
}

std::vector<std::string> bellwick::fuzz::Seeds() {
  const uint8_t k4MiB = 7, k1000 = 5;
  const std::string p125(125, 'p');
  return {
      // A message in three fragments with a ping between; a 125-byte ping; close 1000.
      ReadInput(k4MiB, {{0x02, "hel", 0},
                        {0x89, "between"},
                        {0x00, "l"},
                        {0x80, "o"},
                        {0x89, p125},
                        {0x88, Close(1000, "done")}}),
      ReadInput(k4MiB, {{0x89, p125 + "x"}}),              // a 126-byte ping
      ReadInput(k4MiB, {{0x09, "half"}, {0x80, "ping"}}),  // a fragmented ping
      ReadInput(k4MiB, {{0x80, "nothing to continue"}}),
      ReadInput(k4MiB, {{0x02, "a"}, {0x82, "b"}}),  // a new message inside one
      ReadInput(k4MiB, {{0xC2, "rsv1"}}),
      ReadInput(k4MiB, {{0x83, "op3"}}),
      ReadInput(k4MiB, {{0x8B, "op11"}}),
      ReadInput(k4MiB, {{0x82, "unmasked", 0x80}}),
      ReadInput(k4MiB, {{0x88, "x"}}),  // a 1-byte close
      ReadInput(k4MiB, {{0x88, Close(999)}}),
      ReadInput(k4MiB, {{0x88, Close(1005)}}),
      ReadInput(k4MiB, {{0x88, Close(4401, "unauthorized")}}),
      ReadInput(k4MiB, {{0x88, ""}}),
      ReadInput(k4MiB, {{0x81, "ok \xce\xba\xe1\xbd\xb9"}, {0x81, "bad \xc0\xaf"}}),
      ReadInput(k4MiB, {{0x01, "\xce"}, {0x80, "\xba"}, {0x01, "\xf4"}, {0x80, "\x90\x80\x80"}}),
      ReadInput(k4MiB, {{0x81, "cut \xe2\x82"}}),
      ReadInput(
          k4MiB,
          {{0x01, "cut \xc6"}, {0x80, ""}, {0x81, "\x80"}}),  // cut before an empty last fragment
      ReadInput(k1000,
                {{0x82, std::string(1000, 'a')}, {0x82, "", 3, 1001}}),  // the limit, then one over
      ReadInput(k1000, {{0x02, std::string(255, 'a')},
                        {0x00, std::string(255, 'b')},
                        {0x00, std::string(255, 'c')},
                        {0x80, std::string(236, 'd')}}),     // fragments one over the limit
      ReadInput(k1000, {{0x02, std::string(200, 'a'), 4}}),  // one frame far over it
      ReadInput(k4MiB, {{0x82, "", 3, (uint64_t{1} << 63) - 1}}),
      ReadInput(k4MiB,
                {{0x82, "short", 1}, {0x82, "long", 2}}),  // lengths not in the shortest form
      ReadInput(k4MiB, {{0x82, "declared 100, sent less", 3, 100}}),
      // Write mode: single messages, a batch with a large payload, text.
      std::string{'\1', '\1', '\0', '\5'} + "hello" + std::string{'\2', '\0', '\3'} + "bin" +
          std::string{'\3', '\377', '\20'} + std::string(17, 'L') +
          std::string{'\0', '\100', '\1'} + "x",
      std::string{'\1', '\1', '\0', '\0'} + std::string{'\0', '\377', '\377'} +
          std::string(255, 'B') + std::string{'\0', '\0', '\1'} + "s",
  };
}
