#include "outbound/outbound.h"

#include <netdb.h>
#include <netinet/in.h>
#include <openssl/ssl.h>
#include <sys/socket.h>

#include <boost/asio/as_tuple.hpp>
#include <boost/asio/connect.hpp>
#include <boost/asio/ip/network_v4.hpp>
#include <boost/asio/ip/network_v6.hpp>
#include <boost/asio/post.hpp>
#include <boost/asio/ssl.hpp>
#include <boost/asio/this_coro.hpp>
#include <boost/asio/use_awaitable.hpp>
#include <boost/beast/core.hpp>
#include <boost/beast/http.hpp>
#include <boost/beast/ssl.hpp>
#include <boost/url/parse.hpp>
#include <charconv>
#include <cstring>

#include "net/parse_guard.h"
#include "outbound/internal/conn_pool.h"
#include "outbound/internal/lookup_pool.h"
#include "rt/chan.h"
#include "rt/runtime.h"
#include "rt/text.h"

namespace bellwick::outbound {

namespace asio = boost::asio;
namespace beast = boost::beast;
namespace bhttp = boost::beast::http;
using asio::ip::tcp;

namespace {

struct Ranges {
  std::vector<asio::ip::network_v4> v4;
  std::vector<asio::ip::network_v6> v6;
};

const Ranges& BlockedRanges(bool at_connect) {
  static const Ranges table = [] {
    Ranges r;
    for (const char* n : {"0.0.0.0/8", "10.0.0.0/8", "100.64.0.0/10", "127.0.0.0/8",
                          "169.254.0.0/16", "172.16.0.0/12", "192.0.0.0/24", "192.0.2.0/24",
                          "192.88.99.0/24", "192.168.0.0/16", "198.18.0.0/15", "198.51.100.0/24",
                          "203.0.113.0/24", "224.0.0.0/4", "240.0.0.0/4", "255.255.255.255/32"}) {
      r.v4.push_back(asio::ip::make_network_v4(n));
    }
    for (const char* n :
         {"::/128", "::1/128", "64:ff9b::/96", "64:ff9b:1::/48", "100::/64", "2001::/23",
          "2001::/32", "2001:2::/48", "2001:10::/28", "2001:20::/28", "2001:db8::/32", "2002::/16",
          "3fff::/20", "5f00::/16", "fc00::/7", "fe80::/10", "ff00::/8"}) {
      r.v6.push_back(asio::ip::make_network_v6(n));
    }
    return r;
  }();
  static const Ranges connect_table = [] {
    Ranges r = table;
    r.v6.push_back(asio::ip::make_network_v6("100:0:0:1::/64"));
    return r;
  }();
  return at_connect ? connect_table : table;
}

// IPv4 carried in IPv6: mapped (::ffff:a.b.c.d), compatible (::a.b.c.d) and
// translated (::ffff:0:a.b.c.d) addresses are judged as the IPv4 address.
// A compatible address needs a in 1..255: "::", "::1" and their neighbours
// in ::/104 are IPv6 addresses of their own.
asio::ip::address AsIPv4WhenCarried(const asio::ip::address& ip) {
  if (!ip.is_v6()) return ip;
  const auto b = ip.to_v6().to_bytes();
  auto zero = [&](size_t from, size_t to) {
    for (size_t i = from; i < to; ++i)
      if (b[i] != 0) return false;
    return true;
  };
  const bool mapped = zero(0, 10) && b[10] == 0xff && b[11] == 0xff;
  const bool compatible = zero(0, 12) && b[12] != 0;
  const bool translated = zero(0, 8) && b[8] == 0xff && b[9] == 0xff && b[10] == 0 && b[11] == 0;
  if (!mapped && !compatible && !translated) return ip;
  return asio::ip::address_v4(asio::ip::address_v4::bytes_type{b[12], b[13], b[14], b[15]});
}

bool InRanges(const asio::ip::address& ip, const Ranges& ranges) {
  const asio::ip::address a = AsIPv4WhenCarried(ip);
  if (a.is_v4()) {
    const uint32_t x = a.to_v4().to_uint();
    for (const auto& n : ranges.v4) {
      const uint32_t mask = n.prefix_length() == 0 ? 0 : ~uint32_t{0} << (32 - n.prefix_length());
      if ((x & mask) == (n.network().to_uint() & mask)) return true;
    }
    return false;
  }
  const auto bytes = a.to_v6().to_bytes();
  for (const auto& n : ranges.v6) {
    const auto net = n.network().to_bytes();
    int bits = n.prefix_length();
    bool match = true;
    for (size_t i = 0; i < 16 && bits > 0; ++i, bits -= 8) {
      const uint8_t mask = bits >= 8 ? 0xff : static_cast<uint8_t>(0xff << (8 - bits));
      if ((bytes[i] & mask) != (net[i] & mask)) {
        match = false;
        break;
      }
    }
    if (match) return true;
  }
  return false;
}

rt::Error Blocked(std::string message) {
  return rt::WithCause(std::move(message), ErrOutboundRequestBlocked);
}

std::string Lower(std::string_view s) {
  std::string out(s);
  for (char& c : out) c = static_cast<char>(std::tolower(static_cast<unsigned char>(c)));
  return out;
}

// The host of an IP-literal URL without its brackets and zone.
std::optional<asio::ip::address> HostAddress(const boost::urls::url_view& url) {
  switch (url.host_type()) {
    case boost::urls::host_type::ipv4:
      return asio::ip::address(asio::ip::make_address_v4(url.host_ipv4_address().to_bytes()));
    case boost::urls::host_type::ipv6:
      return asio::ip::address(asio::ip::make_address_v6(url.host_ipv6_address().to_bytes()));
    default:
      return std::nullopt;
  }
}

// Boost.URL does not read an IPv6 zone ("[fe80::1%25eth0]"); the zone plays
// no part in the rule, so it is cut before parsing.
std::string WithoutZone(const std::string& text) {
  size_t open = text.find("://[");
  if (open == std::string::npos) return text;
  size_t close = text.find(']', open);
  size_t zone = text.find("%25", open);
  if (close == std::string::npos || zone == std::string::npos || zone > close) return text;
  return text.substr(0, zone) + text.substr(close);
}

}  // namespace

rt::Error unsafeOutboundURLError(std::string message) {
  return rt::WithCause(std::move(message), ErrUnsafeOutboundURL);
}

bool isBlockedOutboundIP(const asio::ip::address& ip) { return InRanges(ip, BlockedRanges(false)); }
bool isBlockedOutboundConnectIP(const asio::ip::address& ip) {
  return InRanges(ip, BlockedRanges(true));
}

bool isSafeOutboundBlockedError(const rt::Error& err) {
  return rt::Is(err, ErrUnsafeOutboundURL) || rt::Is(err, ErrOutboundRequestBlocked);
}

rt::Error validateParsedOutboundHTTPURL(const boost::urls::url_view& url) {
  const std::string scheme = Lower(url.scheme());
  if (scheme != "http" && scheme != "https") {
    return unsafeOutboundURLError("only http and https URLs are supported, got " + scheme);
  }
  if (!url.has_authority() || url.encoded_host().empty())
    return unsafeOutboundURLError("URL must include a valid host");
  if (url.has_userinfo()) return unsafeOutboundURLError("URL cannot include embedded credentials");
  if (std::optional<asio::ip::address> ip = HostAddress(url); ip && isBlockedOutboundIP(*ip)) {
    return unsafeOutboundURLError("URL host resolves to a blocked IP range");
  }
  return {};
}

rt::Result<boost::urls::url> validateResolvedOutboundHTTPURL(std::string_view text) {
  rt::Result<boost::urls::url> u = validateOutboundHTTPURL(text);
  if (!u || HostAddress(*u)) return u;
  // "name." is the absolute form of "name"; "localhost" and the names below
  // it are the loopback whatever a resolver says (RFC 6761).
  std::string host = Lower(u->host());
  if (!host.empty() && host.back() == '.') host.pop_back();
  if (host == "localhost" || (host.size() > 10 && host.ends_with(".localhost"))) {
    return unsafeOutboundURLError("URL host resolves to a blocked IP range");
  }
  addrinfo hints{};
  hints.ai_family = AF_UNSPEC;
  hints.ai_socktype = SOCK_STREAM;
  addrinfo* found = nullptr;
  if (getaddrinfo(host.c_str(), nullptr, &hints, &found) != 0) return u;
  std::unique_ptr<addrinfo, void (*)(addrinfo*)> owned(found, freeaddrinfo);
  for (const addrinfo* a = found; a; a = a->ai_next) {
    std::optional<asio::ip::address> ip;
    if (a->ai_family == AF_INET) {
      const auto* in = reinterpret_cast<const sockaddr_in*>(a->ai_addr);
      ip = asio::ip::address_v4(ntohl(in->sin_addr.s_addr));
    } else if (a->ai_family == AF_INET6) {
      const auto* in6 = reinterpret_cast<const sockaddr_in6*>(a->ai_addr);
      asio::ip::address_v6::bytes_type b;
      std::memcpy(b.data(), in6->sin6_addr.s6_addr, b.size());
      ip = asio::ip::address_v6(b);
    }
    if (ip && isBlockedOutboundConnectIP(*ip))
      return unsafeOutboundURLError("URL host resolves to a blocked IP range");
  }
  return u;
}

rt::Result<boost::urls::url> validateOutboundHTTPURL(std::string_view text) {
  std::string t(rt::TrimASCIISpace(text));
  if (t.empty()) return unsafeOutboundURLError("url is required");
  const std::string text_for_parser = WithoutZone(t);
  auto parsed = boost::urls::parse_uri_reference(text_for_parser);
  if (!parsed) return unsafeOutboundURLError("URL must be absolute: " + parsed.error().message());
  if (rt::Error err = validateParsedOutboundHTTPURL(*parsed)) return err;
  boost::urls::url u(*parsed);
  u.normalize_scheme();
  return u;
}

rt::Error validateSafeOutboundRedirect(const boost::urls::url_view& target, int followed) {
  if (followed >= 9) return unsafeOutboundURLError("too many redirects");
  return validateParsedOutboundHTTPURL(target);
}

std::string Response::Header(std::string_view name) const {
  for (const auto& [k, v] : headers) {
    if (k.size() == name.size() && std::equal(k.begin(), k.end(), name.begin(), [](char a, char b) {
          return std::tolower(a) == std::tolower(b);
        })) {
      return v;
    }
  }
  return "";
}

namespace {

using internal::ConnPool;
using internal::PooledConn;
using internal::PoolKey;
using internal::TcpStream;
using internal::TlsStream;

// Room for each socket read: Beast reads no more than the buffer's free
// capacity (512 bytes at least), and a buffer left small would take a body
// in 512-byte reads.
constexpr size_t kReadSize = 64 << 10;
// The response's header, and the trailer fields after the last chunk.
constexpr size_t kMaxResponseHeaderBytes = 1 << 20;
// One chunk line: the size and its extensions, without the CRLF.
constexpr size_t kMaxChunkLine = 4096;

TcpStream& Lowest(TcpStream& s) { return s; }
TcpStream& Lowest(TlsStream& s) { return s.next_layer(); }

// The server's end of the connection (over TLS also without a closing
// alert), not a time-out or the caller's end.
bool ClosedByPeer(const boost::system::error_code& ec) {
  return ec == bhttp::error::end_of_stream || ec == asio::error::eof ||
         ec == asio::error::connection_reset || ec == asio::error::broken_pipe ||
         ec == asio::ssl::error::stream_truncated;
}

PooledConn Pooled(std::unique_ptr<TcpStream> s) {
  return PooledConn{.tcp = std::move(s), .tls = nullptr};
}
PooledConn Pooled(std::unique_ptr<TlsStream> s) {
  return PooledConn{.tcp = nullptr, .tls = std::move(s)};
}

// Why an exchange that has ended stopped at `what`: its deadline or the
// caller's end.
rt::Error Ended(std::string_view what, const rt::ContextPtr& exchange) {
  return rt::Wrap(what, exchange->Err() ? exchange->Err() : rt::ErrCanceled);
}

// Closes `sock` on its executor once `ctx` ends, while `alive` holds: the
// caller clears it on that executor before the socket goes or moves.
rt::Context::Registration CloseOnEnd(const rt::ContextPtr& ctx, tcp::socket& sock,
                                     const std::shared_ptr<bool>& alive) {
  auto ex = sock.get_executor();
  tcp::socket* raw = &sock;
  return ctx->OnDone([ex, raw, alive] {
    asio::post(ex, [raw, alive] {
      boost::system::error_code ec;
      if (*alive) raw->close(ec);
    });
  });
}

// Runs `task` as a task of its own on the caller's executor and waits for
// its result or the end of `ctx`, whichever comes first. A task that `ctx`
// outruns goes on by itself; its result is dropped.
template <class T>
asio::awaitable<std::optional<T>> FirstOf(rt::ContextPtr ctx, asio::awaitable<T> task,
                                          std::string_view name) {
  struct Boxed {
    T value;
  };
  auto out = rt::MakeChan<Boxed>(1);
  // No co_await in the expressions that hand over the task (GCC 12 may
  // destroy their temporaries twice).
  const asio::any_io_executor ex = co_await asio::this_coro::executor;
  asio::awaitable<void> run = [](asio::awaitable<T> t,
                                 rt::ChanPtr<Boxed> q) -> asio::awaitable<void> {
    T value = co_await std::move(t);
    (void)q->TrySend(Boxed{std::move(value)});
  }(std::move(task), out);
  rt::Spawn(ex, std::move(run), name);
  rt::RecvResult<Boxed> r = co_await out->Recv(ctx);
  if (!r.ok()) co_return std::nullopt;
  co_return std::move(r.item->value);
}

// Where a connection came from: the pool it goes back to after a complete
// response, under the key it was made for; no pool when it is not kept.
struct Lease {
  std::shared_ptr<ConnPool> pool;
  PoolKey key;
};

// One response's connection; the body is read from it on demand. Once the
// response is complete and the connection may carry another request, the
// destructor hands it back to its pool.
template <class S>
class BeastResponse final : public Response {
 public:
  BeastResponse(std::unique_ptr<S> stream, rt::TimePoint deadline, rt::ContextPtr ctx, Lease lease)
      : stream_(std::move(stream)),
        deadline_(deadline),
        ctx_(std::move(ctx)),
        lease_(std::move(lease)) {
    parser_.body_limit(boost::none);
    parser_.header_limit(static_cast<std::uint32_t>(kMaxResponseHeaderBytes));
    buf_.reserve(kReadSize);
    auto ex = stream_->get_executor();
    S* raw = stream_.get();
    auto alive = alive_;
    // The caller's end closes the socket on its own executor.
    if (ctx_) {
      reg_.emplace(ctx_->OnDone([ex, raw, alive] {
        asio::post(ex, [raw, alive] {
          if (*alive) Lowest(*raw).socket().close();
        });
      }));
    }
  }
  ~BeastResponse() override {
    reg_.reset();
    *alive_ = false;
    // Once the registration is gone its callback will not run; a context
    // that has ended may have closed the socket already.
    if (!lease_.pool || failed_ || (ctx_ && ctx_->Done()) || !parser_.is_done() ||
        !parser_.keep_alive() || buf_.size() != 0) {
      return;
    }
    Lowest(*stream_).expires_never();
    lease_.pool->Put(std::move(lease_.key), Pooled(std::move(stream_)));
  }

  asio::awaitable<rt::Error> Send(const bhttp::request<bhttp::string_body>& req) {
    Arm();
    auto [ec, n] = co_await bhttp::async_write(*stream_, req, asio::as_tuple(asio::use_awaitable));
    if (ec) {
      stale_ = ClosedByPeer(ec);
      co_return Failure("write request", ec);
    }
    if (boost::system::error_code rec = co_await ReadHeader()) {
      if (rec == bhttp::error::header_limit) {
        failed_ = true;
        co_return ErrResponseHeaderTooLarge;
      }
      stale_ = !parser_.got_some() && ClosedByPeer(rec);
      co_return Failure("read response", rec);
    }
    const auto& msg = parser_.get();
    status = static_cast<int>(msg.result_int());
    for (const auto& f : msg)
      headers.emplace_back(std::string(f.name_string()), std::string(f.value()));
    if (parser_.content_length()) content_length = *parser_.content_length();
    co_return rt::Error();
  }

  // Reads until the parser has the whole header. The parser is fed here,
  // not by Beast's read operation, so that a field too large for Beast's
  // storage is an error (header_limit) rather than an exception thrown
  // inside the operation.
  asio::awaitable<boost::system::error_code> ReadHeader() {
    for (;;) {
      boost::system::error_code ec;
      if (buf_.size() > 0) {
        buf_.consume(net::GuardedPut(parser_, buf_.data(), ec));
        if (!ec && parser_.is_header_done()) co_return ec;
        if (ec && ec != bhttp::error::need_more) co_return ec;
      }
      Arm();
      auto [rec, got] = co_await stream_->async_read_some(buf_.prepare(kReadSize),
                                                          asio::as_tuple(asio::use_awaitable));
      buf_.commit(got);
      if (rec == asio::error::eof && parser_.got_some()) co_return bhttp::error::partial_message;
      if (rec) co_return rec;
    }
  }

  // The request failed before any answer because the server had closed the
  // connection (a kept one may be closed at any time while idle).
  bool Stale() const { return stale_ && !(ctx_ && ctx_->Done()); }

  // The body is parsed from buf_ here, one socket read at a time, so that
  // what waits in buf_ for its end (a chunk line, the trailers) is checked
  // against its limit after every read.
  asio::awaitable<rt::Result<size_t>> ReadBody(char* out, size_t n) override {
    if (n == 0) co_return size_t{0};
    while (!parser_.is_done()) {
      auto& body = parser_.get().body();
      body.data = out;
      body.size = n;
      boost::system::error_code ec;
      const size_t used = buf_.size() > 0 ? net::GuardedPut(parser_, buf_.data(), ec) : 0;
      buf_.consume(used);
      const size_t filled = n - body.size;
      body.data = nullptr;
      body.size = 0;
      if (ec == bhttp::error::need_more || ec == bhttp::error::need_buffer) ec = {};
      if (ec) co_return Failure("read body", ec);
      if (filled > 0) co_return filled;
      if (parser_.is_done()) break;
      if (used > 0) continue;  // a chunk line was taken; its data may follow
      if (HeldBackTooLarge()) {
        failed_ = true;
        co_return rt::NewError("read body: chunk line or trailers too large");
      }
      Arm();
      auto [rec, got] = co_await stream_->async_read_some(buf_.prepare(kReadSize),
                                                          asio::as_tuple(asio::use_awaitable));
      buf_.commit(got);
      if (rec == asio::error::eof) {
        // The end of a body read until the connection closes, or too early.
        parser_.put_eof(ec);
        if (ec) co_return Failure("read body", ec);
      } else if (rec) {
        co_return Failure("read body", rec);
      }
    }
    co_return size_t{0};
  }

 private:
  // Whether what a chunked body's parser holds back while it waits for more
  // is over the limits: a chunk line without its end longer than
  // kMaxChunkLine, or the last chunk's trailer fields longer than the header
  // limit. With room in the caller's buffer nothing else is held back.
  bool HeldBackTooLarge() const {
    if (!parser_.chunked()) return false;
    std::string_view held(static_cast<const char*>(buf_.data().data()), buf_.size());
    if (held.rfind("\r\n", 0) == 0) held.remove_prefix(2);
    size_t eol = held.find('\n');
    if (eol == std::string_view::npos) return held.size() > kMaxChunkLine + 1;
    return eol > kMaxChunkLine + 1 || held.size() - eol - 1 > kMaxResponseHeaderBytes;
  }

  void Arm() {
    if (deadline_ != rt::TimePoint::max()) Lowest(*stream_).expires_at(deadline_);
  }
  rt::Error Failure(std::string_view what, const boost::system::error_code& ec) {
    failed_ = true;
    if (ctx_ && ctx_->Done()) return rt::Wrap(what, ctx_->Err());
    if (ec == beast::error::timeout) return rt::Wrap(what, rt::ErrDeadlineExceeded);
    return rt::NewError(std::string(what) + ": " + ec.message());
  }

  std::unique_ptr<S> stream_;
  rt::TimePoint deadline_;
  rt::ContextPtr ctx_;
  Lease lease_;
  bool failed_ = false;
  bool stale_ = false;
  std::shared_ptr<bool> alive_ = std::make_shared<bool>(true);
  std::optional<rt::Context::Registration> reg_;  // only OnDone makes one
  beast::flat_buffer buf_;
  bhttp::response_parser<bhttp::buffer_body> parser_;
};

bool IsRedirect(int status) {
  return status == 301 || status == 302 || status == 303 || status == 307 || status == 308;
}

// Requests that may be sent again when a kept connection turns out closed.
bool Replayable(const Request& r) {
  return r.body.empty() &&
         (r.method == "GET" || r.method == "HEAD" || r.method == "OPTIONS" || r.method == "TRACE");
}

// Where one request goes, after the client's own checks.
struct Target {
  std::string scheme;  // "http" or "https"
  std::string host;    // the name (or address text) for the TLS server name and the name check
  uint16_t port = 0;
  bool literal = false;  // the URL's host is an IP address
};

class SafeClient final : public outboundHTTPClient,
                         public std::enable_shared_from_this<SafeClient> {
 public:
  SafeClient(std::chrono::nanoseconds timeout, ClientOptions options, bool checkAddresses)
      : timeout_(timeout),
        options_(std::move(options)),
        check_addresses_(checkAddresses),
        tls_(asio::ssl::context::tls_client) {
    tls_.set_default_verify_paths();
    tls_.set_verify_mode(asio::ssl::verify_peer);
    if (!options_.extra_ca_pem.empty()) {
      boost::system::error_code ec;
      tls_.add_certificate_authority(asio::buffer(options_.extra_ca_pem), ec);
    }
    if (options_.max_idle_conns > 0 && options_.max_idle_conns_per_host > 0 &&
        options_.idle_conn_timeout > std::chrono::nanoseconds::zero()) {
      pool_ = std::make_shared<ConnPool>(
          internal::PoolLimits{.max_idle = options_.max_idle_conns,
                               .max_idle_per_host = options_.max_idle_conns_per_host,
                               .idle_timeout = options_.idle_conn_timeout});
    }
  }

  asio::awaitable<rt::Result<std::unique_ptr<Response>>> Do(Request request) override {
    auto self = shared_from_this();
    const rt::TimePoint deadline =
        timeout_ > std::chrono::nanoseconds::zero()
            ? rt::DeadlineAfter(std::chrono::duration_cast<rt::Clock::duration>(timeout_))
            : rt::TimePoint::max();
    // The look-up, the connect and the TLS handshake end with the deadline
    // or the caller; the rest of the exchange is bounded by its socket.
    const rt::ContextPtr exchange = deadline == rt::TimePoint::max()
                                        ? rt::WithCancel(request.ctx)
                                        : rt::WithDeadline(request.ctx, deadline);
    struct EndAtReturn {
      rt::ContextPtr ctx;
      ~EndAtReturn() { ctx->Cancel(); }
    } end_at_return{exchange};
    boost::urls::url url = request.url;
    for (int followed = 0;;) {
      rt::Result<std::unique_ptr<Response>> r =
          co_await RoundTrip(url, request, deadline, exchange);
      if (!r) co_return r;
      if (!options_.follow_redirects || !IsRedirect((*r)->status)) co_return r;
      std::string location = (*r)->Header("Location");
      if (location.empty()) co_return r;
      auto ref = boost::urls::parse_uri_reference(location);
      if (!ref) co_return rt::NewError("redirect: malformed Location: " + ref.error().message());
      boost::urls::url next;
      if (auto rr = boost::urls::resolve(url, *ref, next); !rr) {
        co_return rt::NewError("redirect: " + rr.error().message());
      }
      next.normalize_scheme();
      if (rt::Error err = validateSafeOutboundRedirect(next, followed)) co_return err;
      ++followed;
      url = std::move(next);
    }
  }

 private:
  // The addresses of `host`, or the exchange's end, whichever comes first;
  // a look-up left behind finishes where it runs.
  asio::awaitable<rt::Result<std::vector<asio::ip::address>>> Resolve(const std::string& host,
                                                                      const std::string& caller,
                                                                      rt::ContextPtr exchange) {
    using Addrs = rt::Result<std::vector<asio::ip::address>>;
    if (options_.resolver) {
      asio::awaitable<Addrs> lookup = options_.resolver(host);
      std::optional<Addrs> r =
          co_await FirstOf<Addrs>(exchange, std::move(lookup), "outbound look-up");
      if (!r) co_return Ended("lookup " + host, exchange);
      co_return std::move(*r);
    }
    auto out = rt::MakeChan<internal::LookupAnswer>(1);
    if (!internal::SystemLookups().Start(caller, host, out)) {
      co_return rt::NewError("lookup " + host + ": too many look-ups in progress");
    }
    rt::RecvResult<internal::LookupAnswer> r = co_await out->Recv(exchange);
    if (!r.ok()) co_return Ended("lookup " + host, exchange);
    co_return std::move(r.item->result);
  }

  asio::awaitable<rt::Result<tcp::socket>> Connect(tcp::endpoint ep, rt::ContextPtr exchange) {
    const std::string what = "dial tcp " + ep.address().to_string();
    if (options_.connector) {
      asio::awaitable<rt::Result<tcp::socket>> connect = options_.connector(ep);
      std::optional<rt::Result<tcp::socket>> s = co_await FirstOf<rt::Result<tcp::socket>>(
          exchange, std::move(connect), "outbound connect");
      if (!s) co_return Ended(what, exchange);
      co_return std::move(*s);
    }
    tcp::socket sock(co_await asio::this_coro::executor);
    auto alive = std::make_shared<bool>(true);
    rt::Context::Registration reg = CloseOnEnd(exchange, sock, alive);
    auto [ec] = co_await sock.async_connect(ep, asio::as_tuple(asio::use_awaitable));
    reg.Reset();
    *alive = false;
    if (exchange->Done()) co_return Ended(what, exchange);
    if (ec) co_return rt::NewError(what + ": " + ec.message());
    co_return std::move(sock);
  }

  // The scheme, host and port of `url`, refused as the client's own rules say.
  static rt::Result<Target> TargetOf(const boost::urls::url& url) {
    Target t;
    t.scheme = Lower(url.scheme());
    if (t.scheme != "http" && t.scheme != "https")
      return Blocked("unsupported protocol scheme \"" + t.scheme + "\"");
    if (!url.has_authority() || url.encoded_host().empty())
      return Blocked("http: no host in request URL");
    if (url.has_userinfo() &&
        (!rt::TrimASCIISpace(url.user()).empty() || !rt::TrimASCIISpace(url.password()).empty())) {
      return Blocked("outbound URL credentials are not allowed");
    }
    uint32_t port = t.scheme == "https" ? 443 : 80;
    if (url.has_port()) {
      std::string_view p = url.port();
      uint32_t v = 0;
      auto [ptr, ec] = std::from_chars(p.data(), p.data() + p.size(), v);
      if (p.empty() || ec != std::errc() || ptr != p.data() + p.size() || v < 1 || v > 65535) {
        return Blocked("outbound port " + std::string(p) + " is not allowed");
      }
      port = v;
    }
    t.port = static_cast<uint16_t>(port);
    if (std::optional<asio::ip::address> ip = HostAddress(url)) {
      t.literal = true;
      t.host = ip->to_string();
    } else {
      t.host = boost::urls::pct_string_view(url.encoded_host()).decode();
    }
    return t;
  }

  bhttp::request<bhttp::string_body> BuildRequest(const boost::urls::url& url,
                                                  const Request& request) const {
    bhttp::request<bhttp::string_body> req;
    req.method_string(request.method);
    std::string target(url.encoded_path());
    if (target.empty()) target = "/";
    if (url.has_query()) target += "?" + std::string(url.encoded_query());
    req.target(target);
    req.version(11);
    req.set(bhttp::field::host, std::string(url.encoded_host_and_port()));
    for (const auto& [k, v] : request.headers) req.set(k, v);
    if (!pool_) req.set(bhttp::field::connection, "close");
    if (!request.body.empty()) {
      req.body() = request.body;
      req.content_length(request.body.size());
    }
    return req;
  }

  struct Conn {
    PooledConn streams;
    PoolKey key;
    bool reused = false;
  };

  // A connection to one of `addrs` that passes the connect-time check: a
  // kept one made to that very address, or (with `reuse` false, or none
  // kept) a new one, whose TLS handshake is done here.
  asio::awaitable<rt::Result<Conn>> Acquire(const Target& t,
                                            const std::vector<asio::ip::address>& addrs,
                                            rt::TimePoint deadline, bool reuse,
                                            rt::ContextPtr exchange) {
    const asio::any_io_executor ex = co_await asio::this_coro::executor;
    std::optional<tcp::socket> sock;
    PoolKey key;
    rt::Error last;
    bool blocked = false;
    for (const asio::ip::address& a : addrs) {
      // The check runs on the very address the connection is made to (or,
      // for a kept one, was made to).
      if (check_addresses_ && isBlockedOutboundConnectIP(a)) {
        blocked = true;
        continue;
      }
      PoolKey k{.scheme = t.scheme, .host = t.host, .port = t.port, .address = a};
      if (pool_ && reuse) {
        if (std::optional<PooledConn> idle = pool_->Take(k, ex)) {
          co_return Conn{.streams = std::move(*idle), .key = std::move(k), .reused = true};
        }
      }
      rt::Result<tcp::socket> s = co_await Connect(tcp::endpoint(a, t.port), exchange);
      if (s) {
        sock.emplace(std::move(*s));
        key = std::move(k);
        break;
      }
      if (exchange->Done()) co_return s.error();
      last = s.error();
    }
    if (!sock) {
      if (blocked) co_return Blocked("outbound connection to a blocked address refused");
      if (!last) last = rt::NewError("lookup " + t.host + ": no addresses");
      co_return last;
    }
    if (t.scheme == "http") {
      co_return Conn{.streams = Pooled(std::make_unique<TcpStream>(std::move(*sock))),
                     .key = std::move(key)};
    }
    auto stream = std::make_unique<TlsStream>(TcpStream(std::move(*sock)), tls_);
    if (!t.literal) SSL_set_tlsext_host_name(stream->native_handle(), t.host.c_str());
    stream->set_verify_callback(asio::ssl::host_name_verification(t.host));
    if (deadline != rt::TimePoint::max()) stream->next_layer().expires_at(deadline);
    auto alive = std::make_shared<bool>(true);
    rt::Context::Registration reg = CloseOnEnd(exchange, stream->next_layer().socket(), alive);
    auto [ec] = co_await stream->async_handshake(asio::ssl::stream_base::client,
                                                 asio::as_tuple(asio::use_awaitable));
    reg.Reset();
    *alive = false;
    // The exchange may have ended just as the handshake did: its socket is
    // closed then.
    if (exchange->Done()) co_return Ended("tls handshake", exchange);
    if (ec) {
      if (ec == beast::error::timeout) co_return rt::Wrap("tls handshake", rt::ErrDeadlineExceeded);
      co_return rt::NewError("tls handshake: " + ec.message());
    }
    co_return Conn{.streams = Pooled(std::move(stream)), .key = std::move(key)};
  }

  struct Sent {
    rt::Result<std::unique_ptr<Response>> response;
    bool stale = false;  // failed before any answer on a connection the server had closed
  };

  template <class S>
  asio::awaitable<Sent> Exchange(std::unique_ptr<S> stream, PoolKey key,
                                 const bhttp::request<bhttp::string_body>& req,
                                 const Request& request, rt::TimePoint deadline) {
    Lease lease{.pool = pool_, .key = std::move(key)};
    auto resp = std::make_unique<BeastResponse<S>>(std::move(stream), deadline, request.ctx,
                                                   std::move(lease));
    if (rt::Error err = co_await resp->Send(req))
      co_return Sent{.response = err, .stale = resp->Stale()};
    co_return Sent{.response = std::unique_ptr<Response>(std::move(resp))};
  }

  // One request to `url` (no redirects followed).
  asio::awaitable<rt::Result<std::unique_ptr<Response>>> RoundTrip(const boost::urls::url& url,
                                                                   const Request& request,
                                                                   rt::TimePoint deadline,
                                                                   rt::ContextPtr exchange) {
    rt::Result<Target> t = TargetOf(url);
    if (!t) co_return t.error();
    std::vector<asio::ip::address> addrs;
    if (t->literal) {
      addrs.push_back(*HostAddress(url));
    } else {
      auto resolved = co_await Resolve(t->host, request.caller, exchange);
      if (!resolved) co_return resolved.error();
      addrs = std::move(*resolved);
    }
    const bhttp::request<bhttp::string_body> req = BuildRequest(url, request);
    for (bool reuse = true;; reuse = false) {
      if (request.ctx && request.ctx->Done()) co_return request.ctx->Err();
      rt::Result<Conn> c = co_await Acquire(*t, addrs, deadline, reuse, exchange);
      if (!c) co_return c.error();
      const bool reused = c->reused;
      std::optional<Sent> sent;
      if (c->streams.tls) {
        sent.emplace(co_await Exchange(std::move(c->streams.tls), std::move(c->key), req, request,
                                       deadline));
      } else {
        sent.emplace(co_await Exchange(std::move(c->streams.tcp), std::move(c->key), req, request,
                                       deadline));
      }
      // A kept connection the server closed while it was idle: once more on
      // a new one, when the request may be sent twice.
      if (!sent->response && reused && sent->stale && Replayable(request)) continue;
      co_return std::move(sent->response);
    }
  }

  std::chrono::nanoseconds timeout_;
  ClientOptions options_;
  bool check_addresses_;
  asio::ssl::context tls_;
  std::shared_ptr<ConnPool> pool_;  // none when nothing is kept
};

}  // namespace

std::shared_ptr<outboundHTTPClient> newSafeOutboundHTTPClient(std::chrono::nanoseconds timeout,
                                                              ClientOptions options) {
  return std::make_shared<SafeClient>(timeout, std::move(options), true);
}

std::shared_ptr<outboundHTTPClient> newOutboundHTTPClient(std::chrono::nanoseconds timeout,
                                                          ClientOptions options) {
  return std::make_shared<SafeClient>(timeout, std::move(options), false);
}

}  // namespace bellwick::outbound
