// Ids, the span log line, the runtime probe, delivery and the start-up watch.
#include <boost/uuid/random_generator.hpp>
#include <boost/uuid/uuid.hpp>
#include <boost/uuid/uuid_io.hpp>
#include <chrono>
#include <memory>

#include "chatcmd/chatcmd.h"
#include "observability/log.h"
#include "rt/text.h"
#include "rt/timer.h"
#include "rt/unix_time.h"

namespace bellwick::chatcmd {
namespace {

// Takes an accepted chat command to its agent and marks it failed when it cannot be sent or shows
// no start in time. DispatchAcceptedCommand sends the envelope under a delivery deadline, logs a
// span, then stays in WatchAcceptedCommandStartup, which asks the session manager twice whether
// the run has settled. Separately, ProbeRuntime pings the agent and has the manager record the
// pong, which ProbeRuntimeForCommand can reuse. The manager holds the state they share; probe
// failures are returned, delivery and start-up failures go to FailChatCommand.
std::chrono::nanoseconds OrFallback(std::chrono::nanoseconds v, std::chrono::nanoseconds fb) {
  return v > std::chrono::nanoseconds::zero() ? v : fb;
}

// Calls the wrapped function once, when it goes out of scope.
class AtExit {
 public:
  explicit AtExit(std::function<void()> fn) : fn_(std::move(fn)) {}
  // A copy would call the function a second time, so copying is ruled out.
  AtExit(const AtExit&) = delete;
  AtExit& operator=(const AtExit&) = delete;
  ~AtExit() {
    // Calling an empty std::function throws, and a throw out of a destructor ends the process, so
    // an empty one is skipped.
    if (fn_) fn_();
  }

 private:
  std::function<void()> fn_;
};

}  // namespace

std::chrono::nanoseconds DeliveryTimeout(const Settings* cfg) {
  // A null cfg is turned into zero, which OrFallback treats like any unset value: null, 0 and -1s
  // give the fallback, while 7ms is kept.
  return OrFallback(cfg ? cfg->ChatDeliveryTimeout : std::chrono::nanoseconds::zero(),
                    kFallbackDeliveryTimeout);
}
std::chrono::nanoseconds StartTimeout(const Settings* cfg) {
  return OrFallback(cfg ? cfg->ChatStartTimeout : std::chrono::nanoseconds::zero(),
                    kFallbackStartTimeout);
}
std::chrono::nanoseconds RenderStartTimeout(const Settings* cfg) {
  return OrFallback(cfg ? cfg->ChatRenderStartTimeout : std::chrono::nanoseconds::zero(),
                    kFallbackRenderStartTimeout);
}

// ---- Ids ------------------------------------------------------------------------------

std::string NewUUID() {
  // The generator is not safe for concurrent use; one per thread, seeded from
  // the system's random source.
  thread_local boost::uuids::random_generator gen;
  return boost::uuids::to_string(gen());
}

std::string NewTraceID() {
  std::string id = NewUUID();
  // The 36-character UUID text loses its four hyphens, which leaves 32 hex digits.
  std::erase(id, '-');
  return id;
}

std::string NewRunID() { return std::string(kRunIDPrefix) + NewUUID(); }

// All six parameters have the same type, so swapped arguments would still compile; traceID comes
// before span here although the log fields start with span.
void LogCommandSpan(std::string_view traceID, std::string_view span, std::string_view runID,
                    std::string_view conversationID, std::string_view clientRequestID,
                    std::string_view commandType) {
  observability::Info("chat_command_span", {{"span", rt::Trimmed(span)},
                                            {"trace_id", rt::Trimmed(traceID)},
                                            {"run_id", rt::Trimmed(runID)},
                                            {"conversation_id", rt::Trimmed(conversationID)},
                                            {"client_request_id", rt::Trimmed(clientRequestID)},
                                            {"command_type", rt::Trimmed(commandType)}});
}

// ---- Probe ----------------------------------------------------------------------------

boost::asio::awaitable<rt::Error> ProbeRuntime(rt::ContextPtr ctx, session::ManagerPtr manager,
                                               std::string agentID) {
  if (!manager) co_return session::ErrAgentOffline;
  // IsOnline is asked only to pick the error: an online agent that is not ready is incompatible,
  // any other is offline.
  if (!manager->ChatIngressV1Ready(agentID)) {
    co_return manager->IsOnline(agentID) ? ErrChatProtocolIncompatible : session::ErrAgentOffline;
  }
  // The epoch is read before the ping and handed back with the pong; if the manager then refuses
  // it, the probe ends as offline despite the answer.
  const auto [epoch, live] = manager->ChatRuntimeProbeEpoch(agentID);
  if (!live) co_return session::ErrAgentOffline;

  const std::string requestID = std::string(kProbeRequestIDPrefix) + NewUUID();
  auto env = std::make_shared<v2::GatewayEnvelope>();
  env->set_request_id(requestID);
  const int64_t now = rt::UnixNow();
  env->set_timestamp(now);
  env->mutable_ping()->set_timestamp(now);

  // The id passed here is the one set in the envelope, and ctx bounds the wait.
  auto reply = co_await manager->AwaitUnaryResponse(ctx, agentID, requestID, std::move(env));
  if (!reply) co_return reply.error();
  const session::AgentEnvelopePtr& answer = *reply;
  if (answer && answer->has_pong()) {
    if (!manager->RecordChatRuntimeProbe(agentID, epoch)) co_return session::ErrAgentOffline;
    co_return rt::Error();
  }
  co_return ErrInvalidProbeResponse;
}

boost::asio::awaitable<rt::Error> ProbeRuntimeForCommand(rt::ContextPtr ctx,
                                                         session::ManagerPtr manager,
                                                         std::string agentID) {
  // A reused probe records nothing, so its age keeps growing. A null manager falls through to
  // ProbeRuntime, which reports the agent offline.
  if (manager && manager->ChatRuntimeProbeFresh(agentID, kProbeReuseWindow)) co_return rt::Error();
  co_return co_await ProbeRuntime(std::move(ctx), std::move(manager), std::move(agentID));
}

// ---- Delivery and the start-up watch -----------------------------------------------------

boost::asio::awaitable<bool> waitCommandWatchdog(rt::ContextPtr ctx, std::chrono::nanoseconds d) {
  // True means the full time has passed, which a zero or negative wait does at once; false means
  // the sleep ended with an error, such as a cancelled context.
  if (d <= std::chrono::nanoseconds::zero()) co_return true;
  rt::Error err = co_await rt::SleepFor(std::chrono::duration_cast<rt::Clock::duration>(d), ctx);
  co_return !err;
}

boost::asio::awaitable<void> WatchAcceptedCommandStartup(rt::ContextPtr ctx, const Settings* cfg,
                                                         session::ManagerPtr manager,
                                                         std::string agentID, std::string runID) {
  const std::string agent = rt::Trimmed(agentID);
  const std::string run = rt::Trimmed(runID);
  if (!manager || agent.empty() || run.empty()) co_return;
  // A wait that is cut short ends the watch without failing the command.
  if (!co_await waitCommandWatchdog(ctx, StartTimeout(cfg))) co_return;
  if (manager->Chat().ChatCommandSettled(agent, run)) co_return;
  // The second window opens after the first has closed: with 60ms and 120ms, failure comes no
  // sooner than 180ms.
  if (!co_await waitCommandWatchdog(ctx, RenderStartTimeout(cfg))) co_return;
  if (manager->Chat().ChatCommandSettled(agent, run)) co_return;
  manager->Chat().FailChatCommand(agent, run, kCodeStartupTimeout, kMessageStartupTimeout);
}

// cfg is a raw pointer that is read again after the coroutine has been suspended, so it must
// outlive the whole dispatch, watch included.
boost::asio::awaitable<void> DispatchAcceptedCommand(
    rt::ContextPtr ctx, const Settings* cfg, session::ManagerPtr manager, std::string agentID,
    std::function<void()> stop, std::optional<MessageRef> ref, session::ChatCommandStart start,
    ChatRequestBody body, std::string traceID) {
  // Declared first so that it runs last: after the delivery context is released.
  AtExit callStop(std::move(stop));
  const rt::ContextPtr parent = ctx ? ctx : rt::Background();
  rt::ContextPtr delivery = rt::Context::WithTimeout(
      parent, std::chrono::duration_cast<rt::Clock::duration>(DeliveryTimeout(cfg)));
  // Covers the early returns as well; the lambda holds its own reference to the context.
  AtExit releaseDelivery([delivery] { delivery->Cancel(); });
  if (!manager) co_return;

  const std::string_view commandType = ref ? kCommandEditResend : kCommandSubmit;
  auto env = std::make_shared<v2::GatewayEnvelope>(
      buildCommandEnvelope(start.RunID, commandType, ref, body));
  rt::Error err = co_await manager->SendToAgentContext(delivery, agentID, std::move(env));
  if (err) {
    // The send error's text becomes the failure message, with a fixed text when it is blank.
    std::string message = rt::Trimmed(err.Message());
    if (message.empty()) message = kMessageChatCommandFailed;
    manager->Chat().FailChatCommand(agentID, start.RunID, kCodeDesktopRuntimeUnavailable, message);
    co_return;
  }
  LogCommandSpan(traceID, kSpanCommandDelivered, start.RunID, start.ConversationID,
                 body.ClientRequestID, commandType);
  delivery->Cancel();  // the watch runs under the caller's context, not the delivery one
  // Awaited rather than detached, so stop is not called until the watch has ended.
  co_await WatchAcceptedCommandStartup(parent, cfg, manager, agentID, start.RunID);
}

}  // namespace bellwick::chatcmd
