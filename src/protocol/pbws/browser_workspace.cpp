// Workspace subscriptions of a browser connection: follow the file and git
// activity of one working directory of one agent, one subscription per key
// (agent id, NUL, working directory), each drained by a task of its own.
#include <utility>

#include "protocol/pbws/browser_conn.h"
#include "rt/runtime.h"
#include "rt/select.h"
#include "rt/text.h"
#include "session/conv_store.h"

namespace bellwick::pbws {
namespace {

using boost::asio::awaitable;

inline constexpr std::string_view kWorkdirRequired = "workdir is required";

}  // namespace

void browserConn::workspaceSubscription::close() {
  std::call_once(once, [this] {
    done->Cancel();
    if (cancel) cancel();
  });
}

awaitable<void> browserConn::handleWorkspaceSubscribe(std::string requestID, std::string agentID,
                                                      gw::WorkspaceSubscribeRequest req) {
  const std::string workdir(rt::TrimSpace(req.workdir()));
  if (workdir.empty()) {
    (void)co_await sendLocalError(requestID, kWorkdirRequired);
    co_return;
  }
  auto entry = srv_->sm()->resolveEntry(agentID);
  if (!entry) {
    (void)co_await sendLocalError(requestID, errorMessage(entry.error()));
    co_return;
  }
  // Subscriptions are handled one at a time on the reader, so the room
  // found here is still there when the key is stored below.
  const std::string key = session::agentScopedKey(agentID, workdir);
  if (!roomFor(workspaceSubsMu_, workspaceSubs_, key, kMaxWorkspaceSubscriptions)) {
    (void)co_await sendLocalError(requestID, kTooManySubscriptions);
    co_return;
  }
  const std::string agent = (*entry)->id;
  session::WorkspaceActivitySubscription hubSub =
      srv_->sm()->Workspace().SubscribeWorkspaceActivity(agent, workdir);
  auto sub = std::make_shared<workspaceSubscription>();
  sub->cancel = std::move(hubSub.Cancel);

  {
    std::lock_guard<std::mutex> lock(workspaceSubsMu_);
    workspaceSubscriptionPtr& slot = workspaceSubs_[key];
    if (slot) slot->close();  // the older subscription of this key ends
    slot = sub;
  }

  gw::WebServerFrame ack;
  ack.set_request_id(requestID);
  ack.mutable_ack()->set_ok(true);
  if (co_await send(wscore::FrameClassResponse, "ack", ack)) {
    sub->close();
    std::lock_guard<std::mutex> lock(workspaceSubsMu_);
    auto it = workspaceSubs_.find(key);
    if (it != workspaceSubs_.end() && it->second == sub) workspaceSubs_.erase(it);
    co_return;
  }
  rt::Spawn(
      executor_,
      forwardWorkspaceActivity(shared_from_this(), agent, std::move(sub), std::move(hubSub.Queue)),
      "browser workspace forwarder");
}

awaitable<void> browserConn::handleWorkspaceUnsubscribe(std::string requestID, std::string agentID,
                                                        gw::WorkspaceUnsubscribeRequest req) {
  const std::string key = session::agentScopedKey(agentID, rt::TrimSpace(req.workdir()));
  {
    std::lock_guard<std::mutex> lock(workspaceSubsMu_);
    auto it = workspaceSubs_.find(key);
    if (it != workspaceSubs_.end()) {
      if (it->second) it->second->close();
      workspaceSubs_.erase(it);
    }
  }
  gw::WebServerFrame ack;
  ack.set_request_id(requestID);
  ack.mutable_ack()->set_ok(true);
  (void)co_await send(wscore::FrameClassResponse, "ack", ack);
}

awaitable<void> browserConn::forwardWorkspaceActivity(
    std::shared_ptr<browserConn> self, std::string agentID, workspaceSubscriptionPtr sub,
    rt::ChanPtr<session::WorkspaceActivityEventRef> queue) {
  const rt::ContextPtr done = sub->done;
  const rt::ContextPtr connDone = self->core()->Done();
  for (;;) {
    rt::RecvResult<session::WorkspaceActivityEventRef> r =
        co_await queue->RecvOn(rt::WaitOn(done, connDone));
    if (!r.ok()) co_return;  // unsubscribed, replaced, or the connection ended
    if (!*r.item) continue;
    gw::WebServerFrame f;
    f.set_agent_id(agentID);
    *f.mutable_workspace_activity() = **r.item;
    rt::Error err = co_await self->send(wscore::FrameClassEvent, "workspace_activity", f);
    if (!err || rt::Is(err, wscore::ErrWriteQueueFull)) continue;  // a full lane loses this one
    co_return;  // the subscription stays registered until unsubscribed or released
  }
}

}  // namespace bellwick::pbws
