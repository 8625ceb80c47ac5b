// Outbound HTTP requests that cannot be turned against the gateway's own
// network: a URL rule for requested URLs and redirect targets, and a guarded
// HTTP/1.1 client (Beast, on the caller's event loop) that checks each
// address just before it connects.
//
//   rt::Result<boost::urls::url> u = outbound::validateOutboundHTTPURL(text);
//   if (!u) -> 400 with u.error().Message()                 // "url is required", ...
//   auto client = outbound::newSafeOutboundHTTPClient(120s);
//   outbound::Request req{.url = *u, .headers = {{"Accept", "image/*"}}, .ctx = caller_ctx};
//   rt::Result<std::unique_ptr<outbound::Response>> r = co_await client->Do(std::move(req));
//   if (!r && outbound::isSafeOutboundBlockedError(r.error())) -> refused by a guard
//   rt::Result<size_t> n = co_await (*r)->ReadBody(buf, sizeof buf);   // 0 at the end
//
//   // Receivers the operator configured, used as given (no address check):
//   auto own = outbound::newOutboundHTTPClient(10s, {.follow_redirects = false});
//
// The client resolves the host (a seam: name -> addresses), drops every
// address in a blocked range (IPv4 carried in IPv6, mapped, compatible or
// translated, first becomes IPv4) and
// connects to the next one left (a seam: address -> socket). It never uses
// a proxy from the environment and keeps no cookies. It follows at most nine
// redirects by itself, each target through the URL rule's scheme, host,
// credential and address steps and the same connect-time check. One deadline
// bounds the whole exchange (the name look-up, the connect and the TLS
// handshake, redirects and the body's reading included); the end of the
// request's context ends it too, at any step. The system resolver blocks, so
// look-ups run on a few threads of their own (at most 256 queued or running;
// more are refused at once), and a caller that stops waiting leaves its
// look-up to finish there, its answer dropped. A response's header, and its
// trailers, may hold 1 MiB, a chunk line 4 KiB; more fails the request.
// TLS uses the system's roots
// (and, for tests, extra PEM roots), sends the host as SNI and checks the
// certificate's name.
//
// Connections are kept alive and reused: after a response whose body was
// read to its end, the connection waits idle for the next request to the
// same scheme, host and port from the same event loop, and is used again
// only when that request's look-up yields the very address it was made to,
// which passes the connect-time check again. A connection whose body was
// left unread, whose response said "Connection: close", that failed or ran
// out of time, or whose request's context ended is closed instead. A GET
// (or HEAD, OPTIONS, TRACE) without a body that finds its reused connection
// closed by the server before any answer is sent once more on a new one.
// Pooled sockets belong to the event loops that made them: destroy the
// client before those loops. Call Do and read the body from a coroutine on a
// strand or a loop of one thread, as the server's handlers run: the deadline
// and the request context's end close the socket on the connection's
// executor, which must not run it at the same time.
#pragma once

#include <boost/asio/awaitable.hpp>
#include <boost/asio/ip/address.hpp>
#include <boost/asio/ip/tcp.hpp>
#include <boost/url/url.hpp>
#include <boost/url/url_view.hpp>
#include <chrono>
#include <cstdint>
#include <functional>
#include <memory>
#include <optional>
#include <string>
#include <string_view>
#include <utility>
#include <vector>

#include "rt/context.h"
#include "rt/error.h"

namespace bellwick::outbound {

// What every refusal of the URL rule wraps.
inline const rt::Error ErrUnsafeOutboundURL = rt::NewError("unsafe outbound URL");
// What every refusal of the guarded client wraps (address, port, scheme,
// host, credentials).
inline const rt::Error ErrOutboundRequestBlocked = rt::NewError("outbound request blocked");
// A response whose header is over 1 MiB, or one of whose fields is over
// net::kMaxHeaderFieldBytes: the fetch fails with it.
inline const rt::Error ErrResponseHeaderTooLarge = rt::NewError("response header too large");

// An error of the URL rule with this message.
rt::Error unsafeOutboundURLError(std::string message);

// The 33 blocked ranges (IPv4-mapped, IPv4-compatible and IPv4-translated
// IPv6 are checked as IPv4).
bool isBlockedOutboundIP(const boost::asio::ip::address& ip);
// The connect-time table: those ranges and 100:0:0:1::/64.
bool isBlockedOutboundConnectIP(const boost::asio::ip::address& ip);
// True for refusals of the URL rule, the redirect policy and the client.
bool isSafeOutboundBlockedError(const rt::Error& err);

// The URL rule: trimmed, parsed, then validateParsedOutboundHTTPURL.
rt::Result<boost::urls::url> validateOutboundHTTPURL(std::string_view text);
// Scheme http or https, a host, no user information, no blocked IP literal.
rt::Error validateParsedOutboundHTTPURL(const boost::urls::url_view& url);
// The URL rule, then the host's addresses by the system resolver: any in
// the connect-time table fails "URL host resolves to a blocked IP range".
// A name that does not resolve passes (the connection checks again). It
// blocks on the resolver: call it off the event loops.
rt::Result<boost::urls::url> validateResolvedOutboundHTTPURL(std::string_view text);
// The redirect policy: the tenth redirect fails "too many redirects"; a
// target must pass validateParsedOutboundHTTPURL.
rt::Error validateSafeOutboundRedirect(const boost::urls::url_view& target, int followed);

struct Request {
  std::string method = "GET";
  boost::urls::url url;
  // Set in this order; "Host" comes from the URL.
  std::vector<std::pair<std::string, std::string>> headers;
  // Sent with a "Content-Length" when not empty.
  std::string body;
  // The exchange ends with it; none: it ends only by the client's deadline.
  rt::ContextPtr ctx;
  // Whom the request is made for (an image proxy request's source,
  // "webhook"): its name look-ups share kLookupsPerCaller of the system
  // resolver's threads.
  std::string caller;
};

class Response {
 public:
  virtual ~Response() = default;
  int status = 0;
  std::vector<std::pair<std::string, std::string>> headers;
  std::optional<uint64_t> content_length;
  // Up to n body bytes; 0 at the end of the body.
  virtual boost::asio::awaitable<rt::Result<size_t>> ReadBody(char* buf, size_t n) = 0;
  // The first value of a header (any letter case), "" when absent.
  std::string Header(std::string_view name) const;
};

// The interface the image proxy sends through (a real and a test client).
class outboundHTTPClient {
 public:
  virtual ~outboundHTTPClient() = default;
  virtual boost::asio::awaitable<rt::Result<std::unique_ptr<Response>>> Do(Request request) = 0;
};

// Name -> addresses (the default asks the system resolver).
using Resolver =
    std::function<boost::asio::awaitable<rt::Result<std::vector<boost::asio::ip::address>>>(
        std::string host)>;
// Address -> connected socket on the calling coroutine's executor (the
// default connects to it).
using Connector = std::function<boost::asio::awaitable<rt::Result<boost::asio::ip::tcp::socket>>(
    boost::asio::ip::tcp::endpoint endpoint)>;

struct ClientOptions {
  Resolver resolver;
  Connector connector;
  // Extra trusted roots (PEM), besides the system's.
  std::string extra_ca_pem;
  // False: a redirect is handed back as the response.
  bool follow_redirects = true;
  // Keep-alive connections kept idle for reuse: in all, per scheme, host
  // and port, and for how long. Any of them 0 keeps none; each request then
  // has a connection of its own, sent with "Connection: close".
  size_t max_idle_conns = 128;
  size_t max_idle_conns_per_host = 32;
  std::chrono::nanoseconds idle_conn_timeout = std::chrono::seconds(30);
};

// The guarded client; a time-out of 0 or less means no bound.
std::shared_ptr<outboundHTTPClient> newSafeOutboundHTTPClient(std::chrono::nanoseconds timeout,
                                                              ClientOptions options = {});
// The same client without the connect-time address check, for addresses the
// operator configured, which are used as given.
std::shared_ptr<outboundHTTPClient> newOutboundHTTPClient(std::chrono::nanoseconds timeout,
                                                          ClientOptions options = {});

}  // namespace bellwick::outbound
