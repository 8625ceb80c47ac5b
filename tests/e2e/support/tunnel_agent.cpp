/*
 * Signs a test agent into the gateway and sorts what arrives: tunnel states, PING ids and other
 * frames are stored under mu_, and cv_ wakes the waiting callers. With a service port, frames also
 * drive a relay: HTTP requests are gathered per stream and answered by a worker thread, and each
 * WebSocket dial gets a worker that shares its peer through ws_. Whichever side removes a stream
 * from ws_ settles whether a WS_CLOSE goes back. mu_ is released before sends, aborts and joins,
 * because workers and the reading callback need it too.
 */
#include "support/tunnel_agent.h"

#include <gtest/gtest.h>

#include <algorithm>

#include "support/http_client.h"

namespace bellwick::e2e {

namespace {

using namespace std::chrono_literals;

constexpr size_t kChunk = 64 * 1024;

std::string LowerCopy(std::string s) {
  // The cast to unsigned char matters: std::tolower is undefined for negative values other than
  // EOF.
  for (char& c : s) c = static_cast<char>(std::tolower(static_cast<unsigned char>(c)));
  return s;
}

// Splits at commas, trims blanks and drops empty items: "a, b,,c " gives "a", "b" and "c".
std::vector<std::string> SplitList(const std::string& v) {
  std::vector<std::string> out;
  size_t from = 0;
  while (from <= v.size()) {
    size_t comma = v.find(',', from);
    std::string item =
        v.substr(from, comma == std::string::npos ? std::string::npos : comma - from);
    // For an item of blanks alone the search gives npos, so this clears it; below, npos + 1 wraps
    // to 0, which is still a valid position.
    item.erase(0, item.find_first_not_of(" \t"));
    item.erase(item.find_last_not_of(" \t") + 1);
    if (!item.empty()) out.push_back(item);
    if (comma == std::string::npos) break;
    from = comma + 1;
  }
  return out;
}

// The target's path without its final "/", put in front of the path below
// the tunnel: "http://h/app/" and "/x?q" give "/app/x?q".
std::string LocalTarget(const std::string& target_url, const std::string& path) {
  // Stays empty when the URL has no "://" or no "/" after the host, and the path is then used
  // unchanged.
  std::string base;
  if (size_t scheme = target_url.find("://"); scheme != std::string::npos) {
    size_t slash = target_url.find('/', scheme + 3);
    if (slash != std::string::npos) base = target_url.substr(slash);
  }
  // Cuts a query or fragment off the target, so "/app/?a=1" becomes "/app/" and then "/app".
  base = base.substr(0, base.find_first_of("?#"));
  while (!base.empty() && base.back() == '/') base.pop_back();
  return base + (path.empty() ? "/" : path);
}

}  // namespace

gw::TunnelSpec TunnelSpecOf(std::string id, std::string target, std::string hint,
                            int64_t expires_at, std::string name) {
  gw::TunnelSpec s;
  s.set_id(std::move(id));
  s.set_target_url(std::move(target));
  s.set_slug_hint(std::move(hint));
  s.set_expires_at(expires_at);
  s.set_name(std::move(name));
  return s;
}

gw::TunnelFrame FrameOf(const std::string& stream, gw::TunnelFrameKind kind, std::string error) {
  gw::TunnelFrame f;
  f.set_stream_id(stream);
  f.set_kind(kind);
  f.set_error(std::move(error));
  return f;
}

gw::TunnelFrame ResponseStart(const std::string& stream, uint32_t status,
                              const TunnelHeaders& headers) {
  gw::TunnelFrame f = FrameOf(stream, gw::TUNNEL_FRAME_KIND_HTTP_RESPONSE_START);
  f.set_status(status);
  for (const auto& [k, v] : headers) {
    gw::TunnelHeader* h = f.add_headers();
    h->set_name(k);
    h->set_value(v);
  }
  return f;
}

gw::TunnelFrame ResponseBody(const std::string& stream, std::string body) {
  gw::TunnelFrame f = FrameOf(stream, gw::TUNNEL_FRAME_KIND_HTTP_RESPONSE_BODY);
  f.set_body(std::move(body));
  return f;
}

gw::TunnelFrame ResponseEnd(const std::string& stream) {
  return FrameOf(stream, gw::TUNNEL_FRAME_KIND_HTTP_RESPONSE_END);
}

std::function<bool(const gw::TunnelFrame&)> KindIs(gw::TunnelFrameKind kind, std::string stream) {
  // An empty `stream` accepts the kind on whichever stream it comes.
  return [kind, stream](const gw::TunnelFrame& f) {
    return f.kind() == kind && (stream.empty() || f.stream_id() == stream);
  };
}

std::vector<std::string> FrameHeader(const gw::TunnelFrame& f, const std::string& name) {
  std::vector<std::string> out;
  for (const auto& h : f.headers()) {
    // The comparison is case-sensitive, and a repeated header gives one value per occurrence.
    if (h.name() == name) out.push_back(h.value());
  }
  return out;
}

// ---- TunnelAgent -------------------------------------------------------------------------

std::unique_ptr<TunnelAgent> TunnelAgent::SignIn(uint16_t gateway_port,
                                                 TunnelAgentOptions options) {
  std::unique_ptr<TunnelAgent> t(new TunnelAgent(options));
  AgentOptions ao = options.agent;
  // The callback keeps a plain pointer, so the object is created before signing in; the destructor
  // shuts the connection down before the members go.
  TunnelAgent* self = t.get();
  ao.on_envelope = [self](TestAgent&, const gw::GatewayEnvelope& env) { self->OnEnvelope(env); };
  t->agent_ = TestAgent::SignIn(gateway_port, std::move(ao));
  if (!t->agent_) return nullptr;
  return t;
}

TunnelAgent::~TunnelAgent() {
  std::vector<std::shared_ptr<wsStream>> open;
  {
    std::lock_guard lock(mu_);
    // From here on OnServiceFrame starts no worker and ServeWebSocket registers no stream. The
    // shared pointers copied below keep the peers alive while they are aborted without the lock.
    stopping_ = true;
    for (auto& [id, s] : ws_) open.push_back(s);
  }
  for (auto& s : open) s->peer->Abort();
  if (agent_) agent_->peer().Shutdown();  // no more envelopes; sends fail from here on
  std::vector<std::thread> workers;
  {
    std::lock_guard lock(mu_);
    // Taken out under the lock but joined without it, since a finishing worker may itself need
    // mu_.
    workers.swap(workers_);
  }
  for (auto& w : workers) w.join();
}

bool TunnelAgent::Publish(const std::vector<gw::TunnelSpec>& tunnels) {
  gw::AgentEnvelope env;
  for (const auto& s : tunnels) *env.mutable_tunnel_desired()->add_tunnels() = s;
  // Touching the field marks it as present, so an empty list is sent as a desired state without
  // tunnels, not as an envelope with nothing in it.
  if (tunnels.empty()) env.mutable_tunnel_desired();
  return agent_->SendEnvelope(env);
}

bool TunnelAgent::SendProbeReport(const gw::TunnelProbeReport& report) {
  gw::AgentEnvelope env;
  *env.mutable_tunnel_probe_report() = report;
  return agent_->SendEnvelope(env);
}

bool TunnelAgent::Send(const gw::TunnelFrame& frame) {
  gw::AgentEnvelope env;
  *env.mutable_tunnel_frame() = frame;
  return agent_->SendEnvelope(env);
}

void TunnelAgent::Disconnect() { agent_->peer().Abort(); }

std::optional<gw::TunnelStateSnapshot> TunnelAgent::WaitState(
    const std::function<bool(const gw::TunnelStateSnapshot&)>& match, Millis timeout) {
  std::unique_lock lock(mu_);
  std::optional<gw::TunnelStateSnapshot> out;
  // The predicate is tested before the first wait, so a state already kept is found at once.
  // `match` runs with mu_ held and must not call methods of this agent that lock it.
  cv_.wait_for(lock, timeout, [&] {
    for (const auto& s : states_) {
      if (match(s)) {
        out = s;
        return true;
      }
    }
    return false;
  });
  return out;
}

std::optional<gw::TunnelFrame> TunnelAgent::WaitFrame(
    const std::function<bool(const gw::TunnelFrame&)>& match, Millis timeout) {
  std::unique_lock lock(mu_);
  std::optional<gw::TunnelFrame> out;
  cv_.wait_for(lock, timeout, [&] {
    for (auto it = frames_.begin(); it != frames_.end(); ++it) {
      if (match(*it)) {
        // Taking the frame out keeps a later wait from returning it again; frames passed over stay
        // in order for other callers.
        out = std::move(*it);
        frames_.erase(it);
        return true;
      }
    }
    return false;
  });
  return out;
}

std::vector<std::string> TunnelAgent::StateRequestIDs() const {
  std::lock_guard lock(mu_);
  return stateIDs_;
}

std::optional<gw::TunnelFrame> TunnelAgent::FloodNextResponse(const std::string& chunk,
                                                              int max_frames) {
  std::optional<gw::TunnelFrame> start =
      WaitFrame(KindIs(gw::TUNNEL_FRAME_KIND_HTTP_REQUEST_START));
  EXPECT_TRUE(start);
  if (!start) return std::nullopt;
  const std::string stream = start->stream_id();
  if (!Send(ResponseStart(stream, 200, {{"Content-Type", "application/octet-stream"}})))
    return std::nullopt;
  const auto cancelled = KindIs(gw::TUNNEL_FRAME_KIND_CANCEL, stream);
  for (int i = 0; i < max_frames; ++i) {
    if (!Send(ResponseBody(stream, chunk))) return std::nullopt;
    // True for i = 63, 127 and so on. Each look waits up to 50 ms, which also pauses the flood,
    // and a CANCEL already kept is returned at once.
    if (i % 64 == 63) {
      if (auto cancel = WaitFrame(cancelled, Millis(50))) return cancel;
    }
  }
  // After the last frame the CANCEL gets the full default wait.
  return WaitFrame(cancelled);
}

TunnelWebSocket OpenTunnelWebSocket(TunnelAgent& agent, uint16_t port, const std::string& path,
                                    PeerOptions options) {
  options.port = port;
  options.path = path;
  TunnelWebSocket out;
  // Connecting runs on a second thread so that this one can answer the dial it causes. The agent
  // should have no service port here, or its own worker would answer the same dial as well.
  std::thread t([&] {
    auto p = WsPeer::Connect(std::move(options));
    if (p) out.browser = std::move(*p);
  });
  auto dial = agent.WaitFrame(KindIs(gw::TUNNEL_FRAME_KIND_WS_DIAL));
  EXPECT_TRUE(dial);
  if (dial) {
    out.stream = dial->stream_id();
    agent.Send(FrameOf(dial->stream_id(), gw::TUNNEL_FRAME_KIND_WS_DIAL_OK));
  }
  // The thread writes out.browser by reference, so it must have ended before the result is read.
  t.join();
  EXPECT_TRUE(out.browser);
  return out;
}

uint64_t TunnelAgent::BodyBytes() const {
  std::lock_guard lock(mu_);
  return body_bytes_;
}

std::vector<std::string> TunnelAgent::Pings() const {
  std::lock_guard lock(mu_);
  return pings_;
}

void TunnelAgent::OnEnvelope(const gw::GatewayEnvelope& env) {
  if (env.has_tunnel_state()) {
    {
      std::lock_guard lock(mu_);
      states_.push_back(env.tunnel_state());
      stateIDs_.push_back(env.request_id());
    }
    cv_.notify_all();
    return;
  }
  if (!env.has_tunnel_frame()) return;
  const gw::TunnelFrame& f = env.tunnel_frame();
  if (f.kind() == gw::TUNNEL_FRAME_KIND_PING) {
    {
      // PINGs are recorded here and never enter frames_, so WaitFrame cannot return one. The PONG
      // goes out after the lock is released.
      std::lock_guard lock(mu_);
      pings_.push_back(f.stream_id());
    }
    cv_.notify_all();
    if (options_.answer_pings) Send(FrameOf(f.stream_id(), gw::TUNNEL_FRAME_KIND_PONG));
    return;
  }
  {
    std::lock_guard lock(mu_);
    // Stored even in service mode, so a test can still inspect frames the relay handles. The byte
    // count covers request bodies and WebSocket messages alike, and taking a frame out does not
    // lower it.
    frames_.push_back(f);
    body_bytes_ += f.body().size();
  }
  cv_.notify_all();
  if (options_.service_port != 0) OnServiceFrame(f);
}

void TunnelAgent::OnServiceFrame(const gw::TunnelFrame& f) {
  const std::string& id = f.stream_id();
  // The lock is held on entry to each case; those that talk to a peer first copy its shared
  // pointer, then unlock.
  std::unique_lock lock(mu_);
  if (stopping_) return;
  switch (f.kind()) {
    case gw::TUNNEL_FRAME_KIND_HTTP_REQUEST_START:
      // A second start with the same id replaces the first and drops the body gathered so far.
      http_[id] = httpStream{f, ""};
      return;
    case gw::TUNNEL_FRAME_KIND_HTTP_REQUEST_BODY:
      // Body frames of an unknown stream, such as a cancelled one, are ignored.
      if (auto it = http_.find(id); it != http_.end()) it->second.body += f.body();
      return;
    case gw::TUNNEL_FRAME_KIND_HTTP_REQUEST_END: {
      auto it = http_.find(id);
      if (it == http_.end()) return;
      // The worker takes over the request. A CANCEL that comes later finds nothing in http_, so
      // the answer is still sent.
      httpStream s = std::move(it->second);
      http_.erase(it);
      workers_.emplace_back(
          [this, s = std::move(s)]() mutable { ServeHTTP(std::move(s.start), std::move(s.body)); });
      return;
    }
    case gw::TUNNEL_FRAME_KIND_CANCEL: {
      http_.erase(id);
      auto it = ws_.find(id);
      if (it == ws_.end()) return;
      std::shared_ptr<wsStream> s = it->second;
      // Removing the entry first tells the worker that the stream is no longer its own, so the
      // abort brings no WS_CLOSE back to the gateway.
      ws_.erase(it);
      lock.unlock();
      s->peer->Abort();
      return;
    }
    case gw::TUNNEL_FRAME_KIND_WS_DIAL:
      // The frame is copied, because the reference belongs to an envelope that may be gone when
      // the worker runs.
      workers_.emplace_back([this, f] { ServeWebSocket(f); });
      return;
    case gw::TUNNEL_FRAME_KIND_WS_FRAME: {
      auto it = ws_.find(id);
      if (it == ws_.end()) return;
      std::shared_ptr<wsStream> s = it->second;
      lock.unlock();
      if (f.ws_message_type() == gw::TUNNEL_WS_MESSAGE_TYPE_TEXT) {
        s->peer->SendText(f.body());
      } else {
        s->peer->SendBinary(f.body());
      }
      return;
    }
    case gw::TUNNEL_FRAME_KIND_WS_CLOSE: {
      auto it = ws_.find(id);
      if (it == ws_.end()) return;
      std::shared_ptr<wsStream> s = it->second;
      ws_.erase(it);  // the close came from the gateway: nothing goes back
      lock.unlock();
      std::string payload;
      // The code goes out big-endian: 1000 is 0x03E8 and gives the bytes 03 and E8. The reason
      // follows, and opcode 8 makes it a close frame.
      payload.push_back(static_cast<char>((f.ws_close_code() >> 8) & 0xFF));
      payload.push_back(static_cast<char>(f.ws_close_code() & 0xFF));
      payload += f.ws_close_reason();
      s->peer->WriteAll(WsPeer::Frame(8, payload));
      return;
    }
    default:
      return;
  }
}

void TunnelAgent::ServeHTTP(gw::TunnelFrame start, std::string body) {
  const std::string id = start.stream_id();
  auto conn = HttpConnection::Dial(options_.service_port, ClientOptions{.timeout = 10000ms});
  if (!conn) {
    // A failure to reach the service, or to get its response below, ends the stream with an ERROR
    // frame in place of a response.
    Send(FrameOf(id, gw::TUNNEL_FRAME_KIND_ERROR, conn.error().Message()));
    return;
  }
  HttpRequest req;
  req.method = start.method();
  req.target = LocalTarget(start.target_url(), start.path());
  req.body = std::move(body);
  for (const auto& h : start.headers()) {
    const std::string lower = LowerCopy(h.name());
    // The body is passed on whole, so headers describing how it was framed on its way here are
    // left out.
    if (lower == "content-length" || lower == "transfer-encoding") continue;
    req.headers.emplace_back(h.name(), h.value());
  }
  rt::Result<HttpResponse> resp = (*conn)->RoundTrip(req);
  if (!resp) {
    Send(FrameOf(id, gw::TUNNEL_FRAME_KIND_ERROR, resp.error().Message()));
    return;
  }
  TunnelHeaders headers;
  for (const auto& [k, v] : resp->headers) {
    const std::string lower = LowerCopy(k);
    // Transfer-Encoding and Connection concern the hop to the service, not the tunnel.
    if (lower == "transfer-encoding" || lower == "connection" || lower == "date") continue;
    headers.emplace_back(k, v);
  }
  Send(ResponseStart(id, static_cast<uint32_t>(resp->status), headers));
  // A body of 150000 bytes goes out as 65536, 65536 and 18928; an empty one sends no body frame,
  // just start and end.
  for (size_t at = 0; at < resp->body.size(); at += kChunk)
    Send(ResponseBody(id, resp->body.substr(at, kChunk)));
  Send(ResponseEnd(id));
}

void TunnelAgent::ServeWebSocket(gw::TunnelFrame dial) {
  const std::string id = dial.stream_id();
  PeerOptions po;
  po.port = options_.service_port;
  po.path = LocalTarget(dial.target_url(), dial.path());
  // Drops any preset protocols, so the service is offered just those the dial carries. Of the
  // other headers, Origin and Cookie alone are passed on.
  po.subprotocols.clear();
  for (const auto& h : dial.headers()) {
    const std::string lower = LowerCopy(h.name());
    if (lower == "sec-websocket-protocol") {
      for (std::string& p : SplitList(h.value())) po.subprotocols.push_back(std::move(p));
    } else if (lower == "origin" || lower == "cookie") {
      po.headers.emplace_back(h.name(), h.value());
    }
  }
  int status = 0;
  rt::Result<std::unique_ptr<WsPeer>> peer = WsPeer::Connect(po, &status);
  if (!peer) {
    Send(FrameOf(id, gw::TUNNEL_FRAME_KIND_WS_DIAL_ERROR, ""));
    return;
  }
  auto s = std::make_shared<wsStream>();
  s->peer = std::move(*peer);
  {
    std::lock_guard lock(mu_);
    // Checked under the same lock that registers the stream: either the destructor finds the peer
    // in ws_ and aborts it, or this worker sees stopping_ and leaves.
    if (stopping_) return;
    ws_[id] = s;
  }
  // Sent after registration, so that frames the gateway sends in reply already find the stream in
  // ws_.
  gw::TunnelFrame ok = FrameOf(id, gw::TUNNEL_FRAME_KIND_WS_DIAL_OK);
  ok.set_ws_subprotocol(s->peer->Subprotocol());
  Send(ok);
  for (;;) {
    std::optional<WsMessage> m = s->peer->Next(500ms);
    if (m) {
      gw::TunnelFrame f = FrameOf(id, gw::TUNNEL_FRAME_KIND_WS_FRAME);
      f.set_ws_message_type(m->binary() ? gw::TUNNEL_WS_MESSAGE_TYPE_BINARY
                                        : gw::TUNNEL_WS_MESSAGE_TYPE_TEXT);
      f.set_body(std::move(m->data));
      Send(f);
      continue;
    }
    // No message within 500 ms is not an end: while the peer is open, the worker checks for a stop
    // and waits again.
    if (!s->peer->Closed()) {
      std::lock_guard lock(mu_);
      if (stopping_) return;
      continue;
    }
    bool ours = false;
    {
      std::lock_guard lock(mu_);
      auto it = ws_.find(id);
      // The pointer is compared as well as the id, since a newer dial may have reused the id. If
      // the entry is gone, a CANCEL or WS_CLOSE from the gateway removed it and nothing is sent.
      if (it != ws_.end() && it->second == s) {
        ws_.erase(it);
        ours = true;
      }
    }
    if (ours) {
      gw::TunnelFrame close = FrameOf(id, gw::TUNNEL_FRAME_KIND_WS_CLOSE);
      // Without a close code from the service, 1000 (normal closure) is reported.
      close.set_ws_close_code(s->peer->CloseCode().value_or(1000));
      close.set_ws_close_reason(s->peer->CloseReason());
      Send(close);
    }
    return;
  }
}

}  // namespace bellwick::e2e
