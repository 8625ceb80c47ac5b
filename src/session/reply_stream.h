// The reply stream of one request to an agent, as the session manager's
// RegisterStreamAndSendContext hands it out.
//
//   rt::Result<session::ReplyStream> stream = co_await manager->RegisterStreamAndSendContext(ctx,
//   id, rid, env); if (stream) { auto r = co_await rt::RecvFirst({stream->Done(), ctx},
//   stream->Replies()); }
#pragma once

#include <string>
#include <utility>

#include "rt/chan.h"
#include "rt/context.h"
#include "session/agent_session.h"

namespace bellwick::session {

// The reply stream a request registered on an agent's session. Move-only;
// releasing it (explicitly or by destruction) unregisters the stream when it
// is still the one under its request id.
class ReplyStream {
 public:
  ReplyStream() = default;
  ReplyStream(AgentSessionPtr session, std::string request_id, AgentStreamPtr stream)
      : session_(std::move(session)),
        requestID_(std::move(request_id)),
        stream_(std::move(stream)) {}
  ReplyStream(ReplyStream&& other) noexcept { *this = std::move(other); }
  ReplyStream& operator=(ReplyStream&& other) noexcept;
  ReplyStream(const ReplyStream&) = delete;
  ReplyStream& operator=(const ReplyStream&) = delete;
  ~ReplyStream() { Release(); }

  // The answers (64 slots) and the stream's done signal.
  const rt::ChanPtr<AgentEnvelopePtr>& Replies() const { return stream_->ch(); }
  const rt::ContextPtr& Done() const { return stream_->done(); }
  // Idempotent.
  void Release();

 private:
  AgentSessionPtr session_;
  std::string requestID_;
  AgentStreamPtr stream_;
};

}  // namespace bellwick::session
