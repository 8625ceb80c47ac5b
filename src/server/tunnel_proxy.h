// The public tunnel proxy on "/t/": whoever knows a tunnel's slug reaches
// the agent's local service under "/t/" + slug + "/", over HTTP (request and
// response streamed as tunnel frames, redirects and cookie paths kept inside
// the tunnel, HTML and CSS rewritten) and over WebSocket.
//
//   routes->Handle("/t/", server::publicTunnelProxy(sessions));
//
// Per HTTP request: a stream lease on the tunnel, HTTP_REQUEST_START with the
// filtered headers and the four forwarding headers, the body in frames of at
// most 64 KiB (32 MiB at most) sent by a pump task while the response
// streams back; every way out after the lease cancels the pump and waits
// for it, sends CANCEL unless the response end came, and releases the
// lease. Per WebSocket: WS_DIAL, up to 30 s for the agent's answer, the
// upgrade with the dial's subprotocol, then messages both ways until one
// side closes. Failures are answered in plain text ("tunnel not found",
// "agent offline", ...). See tunnel_http.cpp and tunnel_websocket.cpp.
//
// With a tunnel host (-tunnel-host), each tunnel is served instead on a name
// of its own, "<slug>.<tunnel host>", paths as they come (tunnelHostProxy),
// and "/t/" only redirects there.
#pragma once

#include <array>
#include <boost/asio/awaitable.hpp>
#include <boost/asio/thread_pool.hpp>
#include <chrono>
#include <cstdint>
#include <memory>
#include <optional>
#include <string>
#include <string_view>
#include <vector>

#include "net/http.h"
#include "net/websocket.h"
#include "proto/v2/gateway.pb.h"
#include "rt/error.h"
#include "server/tunnel_rewrite.h"

namespace bellwick::session {
class Manager;
class TunnelStreamLease;
enum class TunnelStreamKind;
}  // namespace bellwick::session

namespace bellwick::server {

namespace v2 = ::bellwick::gateway::v2;

// Limits of the proxy.
inline constexpr size_t kTunnelBodyChunk = 64 * 1024;
inline constexpr uint64_t kTunnelMaxRequestBody = 32ull * 1024 * 1024;
inline constexpr size_t kTunnelRewriteBufferLimit = 4 * 1024 * 1024;
inline constexpr std::chrono::seconds kTunnelWebSocketDialTimeout{30};
inline constexpr uint64_t kTunnelWebSocketReadLimit = 16ull * 1024 * 1024;
inline constexpr size_t kTunnelWebSocketQueue = 64;
inline constexpr std::chrono::seconds kTunnelWebSocketCloseTimeout{1};
// How long a request waits for the agent's response start, and then for
// each next frame of the answer (the relay request time-out).
inline constexpr std::chrono::seconds kTunnelResponseTimeout{120};
// Each write to the client makes progress within this (the WebSocket write
// time-out) or the client's connection is closed.
inline constexpr std::chrono::seconds kTunnelWriteTimeout{10};
// The most body bytes one flush to an HTTP client carries.
inline constexpr size_t kTunnelWriteStep = 64 * 1024;
// A tunnelled WebSocket that carries no message either way for this long
// is closed (1001 to both sides): an idle socket holds one of the agent's
// long-lived stream places.
inline constexpr std::chrono::seconds kTunnelWebSocketIdleTimeout{300};
// The Retry-After of the 503 "too many tunnel streams".
inline constexpr std::chrono::seconds kTunnelStreamRetryAfter{5};

// Texts of the plain-text answers and of the frames sent to the agent.
inline constexpr std::string_view kTunnelNotFound = "tunnel not found";
inline constexpr std::string_view kTunnelResponseTimedOut = "tunnel response timed out";
inline constexpr std::string_view kTunnelInvalidPath = "invalid tunnel path";
inline constexpr std::string_view kTunnelRequestBodyTooLarge = "request body too large";
inline constexpr std::string_view kTunnelAgentBodyTooLarge = "tunnel request body too large";
inline constexpr std::string_view kTunnelCanceled = "tunnel canceled";
// A response start with a header field name or value over
// net::kMaxHeaderFieldBytes: answered 502.
inline constexpr std::string_view kTunnelResponseHeaderTooLarge =
    "tunnel response header too large";
inline constexpr std::string_view kTunnelStreamClosed = "tunnel stream closed";
inline constexpr std::string_view kTunnelDialFailed = "local tunnel websocket dial failed";
inline constexpr std::string_view kTunnelDialTimedOut = "local tunnel websocket dial timed out";
inline constexpr std::string_view kTunnelDialStreamClosed =
    "tunnel stream closed before websocket dial completed";

// The pump's result when the body passed 32 MiB.
inline const rt::Error ErrTunnelRequestBodyTooLarge =
    rt::NewError(std::string(kTunnelAgentBodyTooLarge));
// A write to the client that made no progress within the write time-out.
inline const rt::Error ErrTunnelWriteTimedOut = rt::NewError("tunnel client write timed out");

// The proxy's time-outs (0 or below: the default).
struct TunnelProxyOptions {
  std::chrono::nanoseconds responseTimeout = kTunnelResponseTimeout;
  std::chrono::nanoseconds writeTimeout = kTunnelWriteTimeout;
  std::chrono::nanoseconds webSocketIdleTimeout = kTunnelWebSocketIdleTimeout;
  // The tunnel host (lower case; empty: none). With one, "/t/<slug>/..." is
  // redirected (308) to "<slug>.<tunnelHost>" with the same path.
  std::string tunnelHost;
  // Set by tunnelHostProxy: the tunnel owns the whole host, so paths go as
  // they are, with no prefix to rewrite (no shim, no body, redirect or
  // cookie rewriting, no X-Forwarded-Prefix).
  bool onTunnelHost = false;
};

// The handler of "/t/" (every method).
net::Handler publicTunnelProxy(std::shared_ptr<session::Manager> sessions,
                               TunnelProxyOptions options = {});
// The handler of every request for a name "<label>.<options.tunnelHost>":
// the tunnel whose slug has that host label (404 "tunnel not found" for
// none), the request's path and query passed as they are.
net::Handler tunnelHostProxy(std::shared_ptr<session::Manager> sessions,
                             TunnelProxyOptions options);
// The tunnel host URL of "/t/" + slug + "/" + rest: the request's scheme,
// "<slug in lower case>.<tunnelHost>", the Host header's port, "/" + rest
// and the query.
std::string tunnelHostLocation(const net::Request& req, std::string_view slug,
                               std::string_view rest, std::string_view tunnelHost);

// "/t/" + slug + "/" + rest: the trimmed slug (not blank) and the target path
// "/" + rest ("/" when rest is empty). None for anything else.
struct TunnelPublicPath {
  std::string slug;
  std::string target;
};
std::optional<TunnelPublicPath> parseTunnelPublicPath(std::string_view path);
// "/t/" + a remainder without "/" that is not blank once trimmed: that
// remainder trimmed (the slug the 308 redirect adds a "/" to).
std::optional<std::string> parseTunnelPublicPathWithoutTrailingSlash(std::string_view path);

// A decoded path holding a C0 control byte or DEL (answered 400 "invalid
// tunnel path", nothing sent to the agent).
bool hasTunnelPathControlBytes(std::string_view path);

// "Upgrade" equal to "websocket" in any case and "Connection" holding "upgrade".
bool isWebSocketUpgrade(const net::Request& req);

// First letter and each letter after a "-" upper case, the rest lower case.
std::string canonicalTunnelHeaderName(std::string_view name);
// Hop-by-hop and forwarding headers the agent never sees (and, for a
// WebSocket dial, the handshake's own Sec-WebSocket-Key, -Accept, -Version
// and -Extensions).
bool shouldDropTunnelRequestHeader(std::string_view canonicalName, bool websocket);
// The request's headers less the dropped ones, one record per value in the
// request's order, then X-Forwarded-Host, -Proto, -Origin (with an Origin)
// and -Prefix ("/t/" + slug).
std::vector<v2::TunnelHeader> tunnelRequestHeaders(const net::Request& req, std::string_view slug);
std::vector<v2::TunnelHeader> tunnelWebSocketRequestHeaders(const net::Request& req,
                                                            std::string_view slug);

// Response headers whose effect reaches past the answer's own document to
// the whole origin (every path of the host, later visits, or where the
// browser sends reports about the origin's URLs). A tunnelled page is one
// agent's content on a host it shares with other tunnels (and, without a
// tunnel host, with the web client): none of these may be set by it.
inline constexpr std::array<std::string_view, 15> kTunnelOriginWideResponseHeaders = {
    // A service worker scope over the whole origin.
    "service-worker-allowed",
    // Wipes the origin's cookies, storage and caches.
    "clear-site-data",
    // Network error logging and reporting endpoints: the browser reports
    // later URLs of the whole origin (other tunnels' slugs, share tokens) to
    // a collector the page names, for as long as the policy's max-age.
    "nel",
    "report-to",
    "reporting-endpoints",
    // Transport policy of the whole host, kept for its max-age: forcing
    // HTTPS (or lifting the gateway's own HSTS with max-age=0), pinning keys,
    // certificate transparency reports.
    "strict-transport-security",
    "public-key-pins",
    "public-key-pins-report-only",
    "expect-ct",
    // Sends every later request of the origin to another host and port.
    "alt-svc",
    // Client hints the browser then sends to every URL of the origin.
    "accept-ch",
    "accept-ch-lifetime",
    "critical-ch",
    // Agent clustering is decided once per origin for the browsing context group.
    "origin-agent-cluster",
    // Federated sign-in status of the whole origin.
    "set-login",
};
// `name` (in any case) is one of kTunnelOriginWideResponseHeaders.
bool isTunnelOriginWideResponseHeader(std::string_view name);

// The header set of a response start: canonical names, hop-by-hop headers,
// kTunnelOriginWideResponseHeaders left out, records whose
// name is not a token or whose value holds CR, LF or NUL dropped, Location
// and Set-Cookie paths moved into the tunnel.
TunnelHeaderSet tunnelResponseHeaders(const v2::TunnelFrame& start, std::string_view slug,
                                      std::string_view targetURL);
// Adds every value of the set to the writer's header (values already there stay).
void writeTunnelHTTPHeaders(net::ResponseWriter& w, const TunnelHeaderSet& headers);

// Page rewriting runs on threads of its own (kTunnelRewriteThreads), never
// on the event loops that serve every connection nor on the blocking pool
// that sign-in uses: a page of up to 4 MiB takes long enough to stall a
// loop, and whoever knows a slug can ask for one.
inline constexpr size_t kTunnelRewriteThreads = 2;
boost::asio::thread_pool& tunnelRewritePool();
// rewriteTunnelResponseBody on tunnelRewritePool, resumed on the caller's executor.
boost::asio::awaitable<TunnelRewriteResult> rewriteTunnelResponseBodyOffLoop(
    std::string body, std::string slug, std::string targetURL, TunnelRewriteKind kind);

// A redirect to the target's own scheme and host, or to a root path outside
// the tunnel, moved under "/t/" + slug (the target's base path taken off);
// any other value as it came.
std::string rewriteTunnelLocation(std::string_view value, std::string_view slug,
                                  std::string_view targetURL);
// Every "Path=" attribute moved under "/t/" + slug (the target's base path
// taken off); the rest of the cookie as it came.
std::string rewriteTunnelSetCookiePath(std::string_view value, std::string_view slug,
                                       std::string_view targetURL);

// The cookie without its "Domain" attributes (a host-only cookie); the rest
// as it came.
std::string dropTunnelCookieDomain(std::string_view value);

// Plain text ("text/plain; charset=utf-8"), no line end; a blank message is
// the status's reason phrase.
void writeTunnelError(net::ResponseWriter& w, int status, std::string_view message);
// ErrTunnelNotFound and ErrTunnelExpired: 404 "tunnel not found";
// ErrAgentOffline: 503 "agent offline"; ErrTunnelStreamLimit: 503 "too many
// tunnel streams" with Retry-After; anything else 502 with its text.
void writeTunnelAcquireError(net::ResponseWriter& w, const rt::Error& err);

// A new frame of the stream.
std::unique_ptr<v2::TunnelFrame> newTunnelFrame(const std::string& stream_id,
                                                v2::TunnelFrameKind kind);
// A stream of `kind` on the slug's tunnel under `stream_id`, counted in the
// share of the request's source; when none can be had the plain-text answer
// is written (writeTunnelAcquireError) and null returned.
std::unique_ptr<session::TunnelStreamLease> acquireTunnelStream(
    const net::Request& req, net::ResponseWriter& w, session::Manager& sessions,
    std::string_view slug, const std::string& stream_id, session::TunnelStreamKind kind);

// One proxied HTTP request, until it ends.
net::Task serveTunnelHTTP(net::Request& req, net::ResponseWriter& w,
                          std::shared_ptr<session::Manager> sessions, std::string slug,
                          std::string target, TunnelProxyOptions options);
// One tunnelled WebSocket, until it ends.
net::Task serveTunnelWebSocket(net::Request& req, net::ResponseWriter& w,
                               std::shared_ptr<session::Manager> sessions, std::string slug,
                               std::string target, TunnelProxyOptions options);

// The agent's answer to WS_DIAL: the trimmed subprotocol of WS_DIAL_OK, or
// the failure's text.
boost::asio::awaitable<rt::Result<std::string>> awaitTunnelWebSocketDial(
    session::TunnelStreamLease& lease,
    std::chrono::nanoseconds timeout = kTunnelWebSocketDialTimeout);

// The close code the browser gets for an agent's WS_CLOSE: 0 is 1000, 1005
// stays (an empty close), a code a peer may not send is 1011.
uint16_t tunnelBrowserCloseCode(uint32_t agentCode);
// A close reason cut to 123 bytes at a character boundary.
std::string tunnelCloseReason(std::string_view reason);

}  // namespace bellwick::server
