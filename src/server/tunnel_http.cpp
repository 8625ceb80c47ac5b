// The tunnel HTTP proxy: the "/t/" entry, the path rule, request and
// response headers with the redirect and cookie rewriting, the error
// answers, the body pump and the response state machine.
#include <algorithm>
#include <utility>

#include "handler/http.h"
#include "net/source.h"
#include "protocol/shared/origin.h"
#include "rt/chan.h"
#include "rt/runtime.h"
#include "rt/select.h"
#include "rt/text.h"
#include "server/internal/ascii.h"
#include "server/mux.h"
#include "server/tunnel_proxy.h"
#include "server/tunnel_url.h"
#include "session/manager.h"

namespace bellwick::server {

namespace {

using internal::IsToken;

using boost::asio::awaitable;

char LowerASCII(char c) { return (c >= 'A' && c <= 'Z') ? static_cast<char>(c - 'A' + 'a') : c; }

std::string Lower(std::string_view s) {
  std::string out(s);
  for (char& c : out) c = LowerASCII(c);
  return out;
}

// An HTTP token (RFC 9110 tchar).

// A value that could end the header line it is written on.
bool SplitsHeader(std::string_view v) {
  return v.find_first_of(std::string_view("\r\n\0", 3)) != std::string_view::npos;
}

bool HopByHop(std::string_view lower) {
  return lower == "te" || lower == "trailer" || lower == "upgrade" || lower == "connection" ||
         lower == "keep-alive" || lower == "proxy-connection" || lower == "transfer-encoding" ||
         lower == "proxy-authenticate" || lower == "proxy-authorization";
}

std::vector<v2::TunnelHeader> RequestHeaders(const net::Request& req, std::string_view slug,
                                             bool websocket) {
  std::vector<v2::TunnelHeader> out;
  req.ForEachHeader([&](std::string_view name, std::string_view value) {
    const std::string canonical = canonicalTunnelHeaderName(rt::TrimASCIISpace(name));
    if (canonical.empty() || shouldDropTunnelRequestHeader(canonical, websocket)) return;
    v2::TunnelHeader& h = out.emplace_back();
    h.set_name(canonical);
    h.set_value(std::string(value));
  });
  auto add = [&](std::string_view name, std::string_view value) {
    v2::TunnelHeader& h = out.emplace_back();
    h.set_name(std::string(name));
    h.set_value(std::string(value));
  };
  add("X-Forwarded-Host", req.Host());
  add("X-Forwarded-Proto", req.IsTLS() ? "https" : "http");
  if (std::string_view origin = rt::TrimASCIISpace(req.Header("Origin")); !origin.empty()) {
    add("X-Forwarded-Origin", origin);
  }
  std::string prefix = "/t/" + std::string(rt::TrimSpace(slug));
  while (prefix.size() > 3 && prefix.back() == '/') prefix.pop_back();
  if (prefix.size() > 3) add("X-Forwarded-Prefix", prefix);
  return out;
}

// A "Content-Type" of "text/event-stream" (parameters and case aside).
bool isTunnelEventStream(const TunnelHeaderSet& headers) {
  auto it = headers.find("Content-Type");
  if (it == headers.end() || it->second.empty()) return false;
  std::string_view v = it->second.front();
  v = rt::TrimASCIISpace(v.substr(0, v.find(';')));
  return net::EqualFold(v, "text/event-stream");
}

// ---- The body pump ---------------------------------------------------------------

// Reads the request body into frames of at most 64 KiB and sends them, then
// END; over 32 MiB it sends CANCEL "tunnel request body too large" instead,
// after a failed read CANCEL with the failure's text. Puts its result (no
// error: the whole body went out) into `result` and ends; the handler waits
// for that before it returns, so `req` outlives the pump.
awaitable<void> streamTunnelHTTPRequestBody(rt::ContextPtr ctx,
                                            std::shared_ptr<session::Manager> sm, std::string agent,
                                            std::string stream_id, net::Request& req,
                                            rt::ChanPtr<rt::Error> result) {
  std::string buf(kTunnelBodyChunk, '\0');
  uint64_t total = 0;
  rt::Error out;
  for (;;) {
    rt::Result<size_t> n = co_await req.ReadSome(buf.data(), buf.size());
    if (!n) {
      out = n.error();
      auto cancel = newTunnelFrame(stream_id, v2::TUNNEL_FRAME_KIND_CANCEL);
      cancel->set_error(out.Message());
      (void)co_await sm->Tunnels().SendTunnelFrameToAgent(agent, std::move(cancel));
      break;
    }
    if (*n == 0) {
      (void)co_await sm->Tunnels().SendTunnelFrameToAgent(
          agent, newTunnelFrame(stream_id, v2::TUNNEL_FRAME_KIND_HTTP_REQUEST_END));
      break;
    }
    total += *n;
    if (total > kTunnelMaxRequestBody) {
      out = ErrTunnelRequestBodyTooLarge;
      auto cancel = newTunnelFrame(stream_id, v2::TUNNEL_FRAME_KIND_CANCEL);
      cancel->set_error(std::string(kTunnelAgentBodyTooLarge));
      (void)co_await sm->Tunnels().SendTunnelFrameToAgent(agent, std::move(cancel));
      break;
    }
    auto body = newTunnelFrame(stream_id, v2::TUNNEL_FRAME_KIND_HTTP_REQUEST_BODY);
    body->set_body(buf.data(), *n);
    if (rt::Error err = co_await sm->Tunnels().SendTunnelFrameToAgent(agent, std::move(body))) {
      out = err;
      break;
    }
    if (ctx->Done()) {
      out = ctx->Err();
      break;
    }
  }
  (void)result->TrySend(std::move(out));
}

// ---- Writes to the client ---------------------------------------------------------------

// The answer's writes under the progress rule: each flush (of at most
// kTunnelWriteStep body bytes) ends within the write time-out, or the
// client's connection is closed, which fails the flush and so ends the
// request and frees what it held. One watch task per request, started with
// the first flush, checks four times per time-out; it runs on the
// handler's executor (the connection's), so it and the handler never run at
// once, and it touches the request only while the handler waits in a flush.
class tunnelWriteWatch {
 public:
  tunnelWriteWatch(net::Request& req, std::chrono::nanoseconds timeout)
      : req_(req), timeout_(timeout) {}
  tunnelWriteWatch(const tunnelWriteWatch&) = delete;
  tunnelWriteWatch& operator=(const tunnelWriteWatch&) = delete;
  ~tunnelWriteWatch() {
    if (state_) state_->stop->Cancel();
  }

  // Sends what the writer holds (the header included).
  awaitable<rt::Error> Flush(net::ResponseWriter& w) {
    if (!state_) {
      state_ = std::make_shared<watchState>();
      state_->req = &req_;
      rt::Spawn(co_await boost::asio::this_coro::executor, watch(state_, timeout_),
                "tunnel write watch");
    }
    state_->since = rt::Clock::now();
    state_->flushing = true;
    rt::Error err = co_await w.Flush();
    state_->flushing = false;
    if (state_->cut) co_return ErrTunnelWriteTimedOut;
    co_return err;
  }
  // Appends `data` (kept alive by the caller until this returns) and sends
  // it in steps of kTunnelWriteStep.
  awaitable<rt::Error> Write(net::ResponseWriter& w, std::string_view data) {
    do {
      const size_t n = std::min(data.size(), kTunnelWriteStep);
      w.WriteView(data.substr(0, n));
      data.remove_prefix(n);
      if (rt::Error err = co_await Flush(w)) co_return err;
    } while (!data.empty());
    co_return rt::Error();
  }

 private:
  struct watchState {
    rt::ContextPtr stop = rt::WithCancel(nullptr);
    net::Request* req = nullptr;  // while `stop` has not fired
    rt::TimePoint since{};
    bool flushing = false;
    bool cut = false;
  };

  static awaitable<void> watch(std::shared_ptr<watchState> st, std::chrono::nanoseconds timeout) {
    const auto limit = std::chrono::duration_cast<rt::Clock::duration>(timeout);
    const auto tick = std::max<rt::Clock::duration>(limit / 4, std::chrono::milliseconds(1));
    for (;;) {
      auto r = co_await rt::RecvFirst(rt::WaitOn(st->stop).For(tick));
      if (r.status != rt::RecvStatus::kTimeout || st->stop->Done()) co_return;
      if (st->flushing && rt::Clock::now() - st->since >= limit) {
        st->cut = true;
        st->req->AbortConnection();
        co_return;
      }
    }
  }

  net::Request& req_;
  std::chrono::nanoseconds timeout_;
  std::shared_ptr<watchState> state_;
};

// ---- The response ---------------------------------------------------------------------

// One proxied request's response, as a state machine:
//   kNothingStarted - no start or body frame yet: an error may still choose the status
//   kBuffering      - started with rewriting: the body collects (4 MiB at most)
//   kStreaming      - the header is written: the body streams through
//   kCompleted      - the response end was handled
// There is no way back to an earlier state.
class tunnelHTTPExchange {
 public:
  enum class State { kNothingStarted, kBuffering, kStreaming, kCompleted };

  tunnelHTTPExchange(net::Request& req, net::ResponseWriter& w, std::string_view slug,
                     std::string_view target, const TunnelProxyOptions& options)
      : req_(req),
        w_(w),
        slug_(slug),
        target_(target),
        options_(options),
        out_(req, options.writeTimeout) {}

  bool Completed() const { return state_ == State::kCompleted; }
  // The error text of the CANCEL the exit sends (empty: none).
  const std::string& CancelText() const { return cancelText_; }

  // Waits for the agent's frames, the pump's result, the stream's end and
  // the request's end; returns when the request ends. The agent has the
  // response time-out for its start, and the same again for each frame
  // after it: an answer keeps its connection only while bytes flow.
  awaitable<void> Run(session::TunnelStreamLease& lease, rt::ChanPtr<rt::Error>& pumpResult,
                      bool& pumpDone) {
    lease_ = &lease;
    rt::ContextPtr request = req_.Context();
    const rt::ChanPtr<session::TunnelFrameRef> frames = lease.Frames();
    const auto quiet = std::chrono::duration_cast<rt::Clock::duration>(options_.responseTimeout);
    rt::TimePoint deadline = rt::DeadlineAfter(quiet);
    for (;;) {
      rt::WaitOn on(lease.Done());
      on.And(request);
      on.Until(deadline);
      // Named, not a temporary of the co_await expression (which GCC 12 may
      // destroy early); once the result came, its queue is not watched.
      rt::ChanPtr<rt::Error> pump = pumpDone ? nullptr : pumpResult;
      auto r = co_await rt::RecvFirst(std::move(on), frames, std::move(pump));
      if (r.status == rt::RecvStatus::kTimeout) {
        cancelText_ = std::string(kTunnelResponseTimedOut);
        if (state_ == State::kNothingStarted) {
          writeTunnelError(w_, 504, kTunnelResponseTimedOut);
        } else {
          (void)co_await GiveUpRewriting();
        }
        co_return;
      }
      if (r.status == rt::RecvStatus::kCanceled) {
        if (r.ctx_index == 0)
          co_await OnStreamDone();  // else: the client left, nothing more is written
        co_return;
      }
      if (!r.ok()) co_return;  // the channels are never closed
      if (r.Got<1>()) {
        pumpDone = true;
        if (rt::Is(r.Item<1>(), ErrTunnelRequestBodyTooLarge) && state_ == State::kNothingStarted) {
          writeTunnelError(w_, 413, kTunnelRequestBodyTooLarge);
          co_return;
        }
        continue;
      }
      const session::TunnelFrameRef& f = r.Item<0>();
      if (!f) continue;
      deadline = rt::DeadlineAfter(quiet);
      switch (f->kind()) {
        case v2::TUNNEL_FRAME_KIND_HTTP_RESPONSE_START:
          if (!co_await OnStart(*f)) co_return;
          break;
        case v2::TUNNEL_FRAME_KIND_HTTP_RESPONSE_BODY:
          if (!co_await OnBody(f)) co_return;
          break;
        case v2::TUNNEL_FRAME_KIND_HTTP_RESPONSE_END:
          co_await OnEnd();
          co_return;
        case v2::TUNNEL_FRAME_KIND_ERROR:
          if (state_ == State::kNothingStarted) {
            writeTunnelError(w_, 502, f->error());
          } else {
            co_await GiveUpRewriting();
          }
          co_return;
        case v2::TUNNEL_FRAME_KIND_CANCEL:
          if (state_ == State::kNothingStarted) {
            writeTunnelError(w_, 503, kTunnelCanceled);
          } else {
            co_await GiveUpRewriting();
          }
          co_return;
        default:
          break;  // not an HTTP response frame
      }
    }
  }

 private:
  // False: the request ends.
  awaitable<bool> OnStart(const v2::TunnelFrame& f) {
    if (state_ != State::kNothingStarted) co_return true;  // a second start is ignored
    if (f.status() != 0) {
      // Only a final status can answer the browser: a 1xx, or a number that
      // is no status, while nothing is written gets a plain 502.
      if (f.status() < 200 || f.status() > 599) {
        writeTunnelError(w_, 502, "");
        co_return false;
      }
      status_ = static_cast<int>(f.status());
    }
    for (const v2::TunnelHeader& h : f.headers()) {
      if (h.name().size() > net::kMaxHeaderFieldBytes ||
          h.value().size() > net::kMaxHeaderFieldBytes) {
        writeTunnelError(w_, 502, kTunnelResponseHeaderTooLarge);
        co_return false;
      }
    }
    headers_ = tunnelResponseHeaders(f, slug_, target_);
    if (options_.onTunnelHost) {
      // A cookie stays on its own tunnel's name: one with a Domain would
      // reach every other tunnel, and the gateway under the same domain.
      if (auto it = headers_.find("Set-Cookie"); it != headers_.end()) {
        for (std::string& v : it->second) v = dropTunnelCookieDomain(v);
      }
    }
    // An event stream stays open like a WebSocket: it counts among the
    // long-lived streams, not in the room page loads use.
    if (isTunnelEventStream(headers_)) {
      if (rt::Error err = lease_->MoveToLongLived()) {
        cancelText_ = err.Message();
        writeTunnelAcquireError(w_, err);
        co_return false;
      }
    }
    kind_ = options_.onTunnelHost ? TunnelRewriteKind::kNone
                                  : tunnelResponseRewriteKindFor(req_.Method(), status_, headers_);
    if (kind_ != TunnelRewriteKind::kNone) {
      headers_.erase("Content-Length");
      headers_.erase("Etag");
      state_ = State::kBuffering;
      co_return true;
    }
    WriteHead();
    state_ = State::kStreaming;
    co_return !co_await out_.Flush(w_);
  }

  awaitable<bool> OnBody(const session::TunnelFrameRef& f) {
    if (state_ == State::kNothingStarted) {
      // A body before any start: the agent's headers never came.
      headers_.clear();
      WriteHead();
      state_ = State::kStreaming;
      if (co_await out_.Flush(w_)) co_return false;
    }
    const std::string& body = f->body();
    if (state_ == State::kBuffering) {
      if (body.empty()) co_return true;
      if (buffer_.size() + body.size() <= kTunnelRewriteBufferLimit) {
        buffer_.append(body);
        co_return true;
      }
      if (!co_await GiveUpRewriting()) co_return false;
    }
    if (body.empty()) co_return true;
    // The frame stays alive until the flushes have sent its bytes.
    co_return !co_await out_.Write(w_, body);
  }

  awaitable<void> OnEnd() {
    if (state_ == State::kBuffering) {
      TunnelRewriteResult r = co_await rewriteTunnelResponseBodyOffLoop(
          std::move(buffer_), std::string(slug_), std::string(target_), kind_);
      buffer_.clear();
      if (r.changed && kind_ == TunnelRewriteKind::kHTML)
        amendTunnelCSP(headers_, tunnelShimScriptBody(slug_, target_));
      headers_["Content-Length"] = {std::to_string(r.text.size())};
      WriteHead();
      if (co_await out_.Write(w_, r.text)) co_return;  // not completed: the exit sends CANCEL
    } else if (state_ == State::kStreaming) {
      if (co_await out_.Flush(w_)) co_return;
    }
    // With nothing started, nothing is written: the browser gets an empty 200.
    state_ = State::kCompleted;
  }

  awaitable<void> OnStreamDone() {
    if (state_ == State::kNothingStarted) {
      writeTunnelError(w_, 502, kTunnelStreamClosed);
      co_return;
    }
    (void)co_await GiveUpRewriting();
  }

  // The response goes out as it came: the header (already without
  // Content-Length and Etag), then what was held back. False when the write
  // failed. Nothing to do unless buffering.
  awaitable<bool> GiveUpRewriting() {
    if (state_ != State::kBuffering) co_return true;
    kind_ = TunnelRewriteKind::kNone;
    state_ = State::kStreaming;
    WriteHead();
    const rt::Error err = co_await out_.Write(w_, buffer_);
    buffer_.clear();
    buffer_.shrink_to_fit();
    co_return !err;
  }

  void WriteHead() {
    if (headWritten_) return;
    headWritten_ = true;
    writeTunnelHTTPHeaders(w_, headers_);
    w_.WriteHeader(status_);
  }

  net::Request& req_;
  net::ResponseWriter& w_;
  std::string_view slug_;
  std::string_view target_;
  const TunnelProxyOptions& options_;
  session::TunnelStreamLease* lease_ = nullptr;
  tunnelWriteWatch out_;
  std::string cancelText_;
  State state_ = State::kNothingStarted;
  int status_ = 200;
  TunnelHeaderSet headers_;
  bool headWritten_ = false;
  TunnelRewriteKind kind_ = TunnelRewriteKind::kNone;
  std::string buffer_;
};

}  // namespace

// ---- Rewriting off the loops -------------------------------------------------------------

boost::asio::thread_pool& tunnelRewritePool() {
  // Never destroyed: a rewrite may still run while the process ends.
  static auto* pool = new boost::asio::thread_pool(kTunnelRewriteThreads);
  return *pool;
}

awaitable<TunnelRewriteResult> rewriteTunnelResponseBodyOffLoop(std::string body, std::string slug,
                                                                std::string targetURL,
                                                                TunnelRewriteKind kind) {
  // Named and moved in (see rt::Offload); it owns what it rewrites.
  auto job = [body = std::move(body), slug = std::move(slug), targetURL = std::move(targetURL),
              kind]() mutable {
    return rewriteTunnelResponseBody(std::move(body), slug, targetURL, kind);
  };
  co_return co_await rt::OffloadTo(tunnelRewritePool(), std::move(job));
}

// ---- Entry and path rule ---------------------------------------------------------------

std::optional<std::string> parseTunnelPublicPathWithoutTrailingSlash(std::string_view path) {
  if (path.substr(0, 3) != "/t/") return std::nullopt;
  const std::string_view rest = path.substr(3);
  if (rest.empty() || rest.find('/') != std::string_view::npos) return std::nullopt;
  const std::string_view slug = rt::TrimSpace(rest);
  if (slug.empty()) return std::nullopt;
  return std::string(slug);
}

std::optional<TunnelPublicPath> parseTunnelPublicPath(std::string_view path) {
  if (path.substr(0, 3) != "/t/") return std::nullopt;
  const std::string_view rest = path.substr(3);
  const size_t slash = rest.find('/');
  const std::string_view slug = rt::TrimSpace(rest.substr(0, slash));
  if (slug.empty()) return std::nullopt;
  const std::string_view after =
      slash == std::string_view::npos ? std::string_view() : rest.substr(slash + 1);
  return TunnelPublicPath{std::string(slug),
                          after.empty() ? std::string("/") : "/" + std::string(after)};
}

bool hasTunnelPathControlBytes(std::string_view path) {
  return std::any_of(path.begin(), path.end(), [](char c) {
    const auto u = static_cast<unsigned char>(c);
    return u < 0x20 || u == 0x7F;
  });
}

bool isWebSocketUpgrade(const net::Request& req) {
  return net::EqualFold(req.Header("Upgrade"), "websocket") &&
         Lower(req.Header("Connection")).find("upgrade") != std::string::npos;
}

net::Handler publicTunnelProxy(std::shared_ptr<session::Manager> sessions,
                               TunnelProxyOptions options) {
  if (options.responseTimeout <= std::chrono::nanoseconds::zero())
    options.responseTimeout = kTunnelResponseTimeout;
  if (options.writeTimeout <= std::chrono::nanoseconds::zero())
    options.writeTimeout = kTunnelWriteTimeout;
  if (options.webSocketIdleTimeout <= std::chrono::nanoseconds::zero()) {
    options.webSocketIdleTimeout = kTunnelWebSocketIdleTimeout;
  }
  return [sessions, options](net::Request& req, net::ResponseWriter& w) -> net::Task {
    const std::string& path = req.Path();
    // An agent may copy the path into its own request line: a decoded CR or
    // LF there would let an outsider write a second request.
    if (hasTunnelPathControlBytes(path)) {
      writeTunnelError(w, 400, kTunnelInvalidPath);
      co_return;
    }
    if (!options.tunnelHost.empty()) {
      // Tunnels live on names of their own: this path only leads there.
      std::optional<TunnelPublicPath> at = parseTunnelPublicPath(path);
      if (!at) {
        writeTunnelError(w, 404, kTunnelNotFound);
        co_return;
      }
      Redirect(req, w, tunnelHostLocation(req, at->slug, at->target, options.tunnelHost), 308);
      co_return;
    }
    if (std::optional<std::string> slug = parseTunnelPublicPathWithoutTrailingSlash(path)) {
      std::string location = net::EscapePath("/t/" + *slug + "/");
      if (!req.RawQuery().empty()) location += "?" + std::string(req.RawQuery());
      Redirect(req, w, location, 308);
      co_return;
    }
    std::optional<TunnelPublicPath> parsed = parseTunnelPublicPath(path);
    if (!parsed) {
      writeTunnelError(w, 404, kTunnelNotFound);
      co_return;
    }
    std::string target = std::move(parsed->target);
    if (!req.RawQuery().empty()) target += "?" + std::string(req.RawQuery());
    if (isWebSocketUpgrade(req)) {
      co_await serveTunnelWebSocket(req, w, sessions, std::move(parsed->slug), std::move(target),
                                    options);
    } else {
      co_await serveTunnelHTTP(req, w, sessions, std::move(parsed->slug), std::move(target),
                               options);
    }
  };
}

net::Handler tunnelHostProxy(std::shared_ptr<session::Manager> sessions,
                             TunnelProxyOptions options) {
  if (options.responseTimeout <= std::chrono::nanoseconds::zero())
    options.responseTimeout = kTunnelResponseTimeout;
  if (options.writeTimeout <= std::chrono::nanoseconds::zero())
    options.writeTimeout = kTunnelWriteTimeout;
  if (options.webSocketIdleTimeout <= std::chrono::nanoseconds::zero()) {
    options.webSocketIdleTimeout = kTunnelWebSocketIdleTimeout;
  }
  options.onTunnelHost = true;
  return [sessions, options](net::Request& req, net::ResponseWriter& w) -> net::Task {
    const std::string& path = req.Path();
    if (hasTunnelPathControlBytes(path)) {
      writeTunnelError(w, 400, kTunnelInvalidPath);
      co_return;
    }
    std::optional<std::string> label = shared::TunnelHostLabel(req.Host(), options.tunnelHost);
    std::string slug = label ? sessions->Tunnels().TunnelSlugForHostLabel(*label) : std::string();
    if (slug.empty()) {
      writeTunnelError(w, 404, kTunnelNotFound);
      co_return;
    }
    std::string target = path.empty() ? std::string("/") : path;
    if (!req.RawQuery().empty()) target += "?" + std::string(req.RawQuery());
    if (isWebSocketUpgrade(req)) {
      co_await serveTunnelWebSocket(req, w, sessions, std::move(slug), std::move(target), options);
    } else {
      co_await serveTunnelHTTP(req, w, sessions, std::move(slug), std::move(target), options);
    }
  };
}

std::string tunnelHostLocation(const net::Request& req, std::string_view slug,
                               std::string_view rest, std::string_view tunnelHost) {
  std::string host = Lower(rt::TrimSpace(slug)) + "." + std::string(tunnelHost);
  const std::string_view h = req.Host();
  if (const size_t colon = h.rfind(':');
      colon != std::string_view::npos && h.find(']', colon) == std::string_view::npos) {
    host += h.substr(colon);
  }
  std::string location =
      std::string(req.IsTLS() ? "https://" : "http://") + host + net::EscapePath(std::string(rest));
  if (!req.RawQuery().empty()) location += "?" + std::string(req.RawQuery());
  return location;
}

// ---- Headers ------------------------------------------------------------------------------

std::string canonicalTunnelHeaderName(std::string_view name) {
  std::string out(name);
  bool upper = true;
  for (char& c : out) {
    if (upper && c >= 'a' && c <= 'z') {
      c = static_cast<char>(c - 'a' + 'A');
    } else if (!upper) {
      c = LowerASCII(c);
    }
    upper = c == '-';
  }
  return out;
}

bool shouldDropTunnelRequestHeader(std::string_view canonicalName, bool websocket) {
  const std::string lower = Lower(canonicalName);
  if (lower.rfind("x-forwarded-", 0) == 0) return true;
  if (lower == "forwarded" || lower == "host" || HopByHop(lower)) return true;
  return websocket && (lower == "sec-websocket-key" || lower == "sec-websocket-accept" ||
                       lower == "sec-websocket-version" || lower == "sec-websocket-extensions");
}

std::vector<v2::TunnelHeader> tunnelRequestHeaders(const net::Request& req, std::string_view slug) {
  return RequestHeaders(req, slug, false);
}

std::vector<v2::TunnelHeader> tunnelWebSocketRequestHeaders(const net::Request& req,
                                                            std::string_view slug) {
  return RequestHeaders(req, slug, true);
}

bool isTunnelOriginWideResponseHeader(std::string_view name) {
  const std::string lower = Lower(name);
  return std::any_of(kTunnelOriginWideResponseHeaders.begin(),
                     kTunnelOriginWideResponseHeaders.end(),
                     [&](std::string_view h) { return h == lower; });
}

TunnelHeaderSet tunnelResponseHeaders(const v2::TunnelFrame& start, std::string_view slug,
                                      std::string_view targetURL) {
  TunnelHeaderSet out;
  for (const v2::TunnelHeader& h : start.headers()) {
    std::string name = canonicalTunnelHeaderName(rt::TrimASCIISpace(h.name()));
    if (name.empty()) continue;
    // A name or value that could split the answer's header is not passed on.
    if (!IsToken(name) || SplitsHeader(h.value())) continue;
    const std::string lower = Lower(name);
    if (HopByHop(lower)) continue;
    if (isTunnelOriginWideResponseHeader(lower)) continue;
    std::string value = h.value();
    if (lower == "location") {
      value = rewriteTunnelLocation(value, slug, targetURL);
    } else if (lower == "set-cookie") {
      value = rewriteTunnelSetCookiePath(value, slug, targetURL);
    }
    out[std::move(name)].push_back(std::move(value));
  }
  return out;
}

void writeTunnelHTTPHeaders(net::ResponseWriter& w, const TunnelHeaderSet& headers) {
  for (const auto& [name, values] : headers) {
    for (const std::string& v : values) w.Header().Add(name, v);
  }
}

std::string rewriteTunnelLocation(std::string_view value, std::string_view slug,
                                  std::string_view targetURL) {
  const std::string_view s = rt::TrimSpace(slug);
  if (s.empty()) return std::string(value);
  const std::string prefix = "/t/" + std::string(s);
  rt::Result<TunnelURL> target = tunnelRewrite{.slug = slug, .targetURL = targetURL}.parseTarget();
  if (!target || target->host.empty()) return std::string(value);
  std::optional<TunnelURL> v = parseTunnelURLReference(value);
  if (!v) return std::string(value);
  if (!v->scheme.empty()) {
    if (!net::EqualFold(v->scheme, target->scheme) || !net::EqualFold(v->host, target->host)) {
      return std::string(value);
    }
  }
  // Dot segments resolved first, as the browser will: "/t/s1/../../x" leads
  // out of the tunnel however it begins.
  const std::string resolved = removeTunnelDotSegments(v->path);
  if (v->scheme.empty()) {
    const bool rooted =
        !value.empty() && value.front() == '/' && (value.size() < 2 || value[1] != '/');
    const bool inside = resolved == prefix || resolved.substr(0, prefix.size() + 1) == prefix + "/";
    if (!rooted || inside) return std::string(value);
  }
  std::string path = stripTunnelTargetBasePath(resolved, target->path);
  if (rt::TrimASCIISpace(path).empty()) path = "/";
  return appendTunnelURLQueryAndFragment(prefix + path, &*v);
}

std::string rewriteTunnelSetCookiePath(std::string_view value, std::string_view slug,
                                       std::string_view targetURL) {
  const std::string_view s = rt::TrimSpace(slug);
  if (s.empty()) return std::string(value);
  std::string base = "/";
  if (rt::Result<TunnelURL> target =
          tunnelRewrite{.slug = slug, .targetURL = targetURL}.parseTarget()) {
    base = target->path;
  }
  std::string out;
  out.reserve(value.size() + 8);
  size_t from = 0;
  bool first = true;
  for (;;) {
    const size_t semi = value.find(';', from);
    std::string_view part =
        value.substr(from, semi == std::string_view::npos ? std::string_view::npos : semi - from);
    if (!first) out.push_back(';');
    // An attribute's name runs to its "=", blanks around it allowed (RFC 6265).
    const size_t eq = part.find('=');
    const std::string_view name = rt::TrimASCIISpace(part.substr(0, eq));
    if (!first && eq != std::string_view::npos && net::EqualFold(name, "path")) {
      std::string_view p = rt::TrimASCIISpace(part.substr(eq + 1));
      const std::string stripped =
          stripTunnelTargetBasePath(p.empty() ? std::string_view("/") : p, base);
      size_t lead = 0;
      while (lead < part.size() && (part[lead] == ' ' || part[lead] == '\t')) ++lead;
      out.append(part.substr(0, lead));
      out.append("Path=/t/");
      out.append(s);
      out.append(stripped);
    } else {
      out.append(part);
    }
    first = false;
    if (semi == std::string_view::npos) break;
    from = semi + 1;
  }
  return out;
}

std::string dropTunnelCookieDomain(std::string_view value) {
  std::string out;
  out.reserve(value.size());
  size_t from = 0;
  for (bool first = true;; first = false) {
    const size_t semi = value.find(';', from);
    std::string_view part =
        value.substr(from, semi == std::string_view::npos ? std::string_view::npos : semi - from);
    const std::string_view name = rt::TrimASCIISpace(part.substr(0, part.find('=')));
    if (first || !net::EqualFold(name, "domain")) {
      if (!first) out.push_back(';');
      out.append(part);
    }
    if (semi == std::string_view::npos) break;
    from = semi + 1;
  }
  return out;
}

// ---- Error answers ------------------------------------------------------------------------

void writeTunnelError(net::ResponseWriter& w, int status, std::string_view message) {
  std::string_view text = rt::TrimASCIISpace(message);
  if (text.empty()) text = net::StatusText(status);
  w.Header().Set("Content-Type", "text/plain; charset=utf-8");
  w.WriteHeader(status);
  w.Write(text);
}

void writeTunnelAcquireError(net::ResponseWriter& w, const rt::Error& err) {
  if (rt::Is(err, session::ErrTunnelNotFound) || rt::Is(err, session::ErrTunnelExpired)) {
    writeTunnelError(w, 404, kTunnelNotFound);
  } else if (rt::Is(err, session::ErrAgentOffline)) {
    writeTunnelError(w, 503, session::ErrAgentOffline.Message());
  } else if (rt::Is(err, session::ErrTunnelStreamLimit)) {
    // Refused at once, and the connection goes with the answer: a flood of
    // requests over the bound holds no connections either.
    w.Header().Set("Connection", "close");
    w.Header().Set("Retry-After", std::to_string(kTunnelStreamRetryAfter.count()));
    writeTunnelError(w, 503, session::ErrTunnelStreamLimit.Message());
  } else {
    writeTunnelError(w, 502, err.Message());
  }
}

// ---- The exchange ---------------------------------------------------------------------------

std::unique_ptr<v2::TunnelFrame> newTunnelFrame(const std::string& stream_id,
                                                v2::TunnelFrameKind kind) {
  auto f = std::make_unique<v2::TunnelFrame>();
  f->set_stream_id(stream_id);
  f->set_kind(kind);
  return f;
}

session::TunnelStreamLeasePtr acquireTunnelStream(const net::Request& req, net::ResponseWriter& w,
                                                  session::Manager& sessions, std::string_view slug,
                                                  const std::string& stream_id,
                                                  session::TunnelStreamKind kind) {
  rt::Result<session::TunnelStreamLeasePtr> acquired =
      sessions.Tunnels().AcquireTunnel(slug, stream_id, kind, net::SourceOf(req.RemoteAddr()));
  if (!acquired) {
    writeTunnelAcquireError(w, acquired.error());
    return nullptr;
  }
  return std::move(*acquired);
}

net::Task serveTunnelHTTP(net::Request& req, net::ResponseWriter& w,
                          std::shared_ptr<session::Manager> sessions, std::string slug,
                          std::string target, TunnelProxyOptions options) {
  const std::string streamID = "h-" + handler::newRequestID();
  session::TunnelStreamLeasePtr lease =
      acquireTunnelStream(req, w, *sessions, slug, streamID, session::TunnelStreamKind::kRequest);
  if (!lease) co_return;
  const std::string agent = lease->AgentID();
  rt::ContextPtr ctx = rt::WithCancel(req.Context());

  // On a tunnel host there is no "/t/" prefix: nothing to rewrite into it.
  const std::string_view prefixSlug =
      options.onTunnelHost ? std::string_view() : std::string_view(lease->Slug());
  tunnelHTTPExchange exchange(req, w, prefixSlug, lease->TargetURL(), options);
  auto start = newTunnelFrame(streamID, v2::TUNNEL_FRAME_KIND_HTTP_REQUEST_START);
  start->set_target_url(lease->TargetURL());
  start->set_method(std::string(req.Method()));
  start->set_path(target);
  for (v2::TunnelHeader& h : tunnelRequestHeaders(req, prefixSlug))
    *start->add_headers() = std::move(h);

  auto pumpResult = rt::MakeChan<rt::Error>(1);
  bool pumpStarted = false;
  bool pumpDone = false;
  if (rt::Error err =
          co_await sessions->Tunnels().SendTunnelFrameToAgent(agent, std::move(start))) {
    writeTunnelAcquireError(w, err);
  } else {
    // The body is read by the pump while the answer streams.
    req.StreamBody();
    rt::Spawn(co_await boost::asio::this_coro::executor,
              streamTunnelHTTPRequestBody(ctx, sessions, agent, streamID, req, pumpResult),
              "tunnel body pump");
    pumpStarted = true;
    co_await exchange.Run(*lease, pumpResult, pumpDone);
  }

  // Every way out: the pump stops and is waited for (a read it waits in
  // ends at once, and a body left unread closes the connection), CANCEL
  // unless the response end came, then the lease goes.
  ctx->Cancel();
  if (pumpStarted && !pumpDone) {
    req.CancelBodyRead();
    (void)co_await pumpResult->Recv();
  }
  if (!exchange.Completed()) {
    auto cancel = newTunnelFrame(streamID, v2::TUNNEL_FRAME_KIND_CANCEL);
    if (!exchange.CancelText().empty()) cancel->set_error(exchange.CancelText());
    (void)co_await sessions->Tunnels().SendTunnelFrameToAgent(agent, std::move(cancel));
  }
  lease->Release();
}

}  // namespace bellwick::server
