// Task webhooks: signed HTTP POSTs that tell an operator's receiver that a
// task it follows has ended or waits for input, each at most once per task,
// receiver and kind.
//
//   auto hooks = std::make_shared<mesh::TaskWebhooks>(mesh::TaskWebhooks::Options{
//       .TaskWebhook = cfg.TaskWebhook,
//       .TaskExecutorWebhook = cfg.TaskExecutorWebhook,
//       .identity = [&] { return manager.Identity(); },          // none before the mesh starts
//       .refresh = [&](const std::string& id) { return refreshStub(id); },   // blocking peer call
//       .executor = pool.Executor(),
//   });
//   if (rt::Error e = hooks->checkNotifyURL(body.notifyUrl)) -> 400 {"error": e.Message()}
//   hooks->notifyTaskTerminal(stub);                                   // caller side, final states
//   hooks->notifyTaskInputRequired(stub, hooks->stubReceiver(stub));   // caller side
//   hooks->notifyTaskInputRequired(task, cfg.TaskExecutorWebhook);     // executor side
//   hooks->clearWebhookFired(id, receiver, "input");                   // so a later pause notifies
//   again
//
// The body is the record's compact JSON; the headers carry the gateway's
// mesh agent id, fingerprint, public key (standard base64 of its PEM), the
// Ed25519 signature of the exact body (128 hex digits), and the task's id and
// state. A delivery runs as a coroutine of its own on the executor: up to 3
// attempts, `retryInterval` apart, each bounded by 10 s, redirects not
// followed; a 2xx answer ends it. The two configured receivers are the
// operator's own and are used as given; any other address must pass the
// outbound URL guard and is sent through the guarded client, which checks
// the address it connects to.
//
// Marks are kept in memory (at most 4096, oldest dropped first) under the
// object's own lock, a leaf lock: callers may hold their task lock around
// any call. A mark is set before the delivery is tried, so a delivery that
// gives up is not retried by a later trigger.
#pragma once

#include <boost/asio/any_io_executor.hpp>
#include <boost/asio/awaitable.hpp>
#include <chrono>
#include <condition_variable>
#include <cstddef>
#include <deque>
#include <functional>
#include <memory>
#include <mutex>
#include <string>
#include <string_view>
#include <unordered_set>
#include <variant>

#include "mesh/identity.h"
#include "mesh/task.h"
#include "rt/error.h"

namespace bellwick::outbound {
class outboundHTTPClient;
}

namespace bellwick::mesh {

// What an input hook sends: the executor's Task or the caller's TaskStub.
using TaskRecord = std::variant<Task, TaskStub>;

class TaskWebhooks : public std::enable_shared_from_this<TaskWebhooks> {
 public:
  static constexpr int kAttempts = 3;
  static constexpr size_t kMaxMarks = 4096;
  static constexpr std::chrono::seconds kAttemptTimeout{10};
  static constexpr std::string_view kTerminal = "terminal";
  static constexpr std::string_view kInput = "input";
  // The outbound caller of every delivery (its look-ups' share of the resolver).
  static constexpr std::string_view kWebhookLookupCaller = "webhook";

  struct Options {
    // The configured receivers of the caller and the executor side.
    std::string TaskWebhook;
    std::string TaskExecutorWebhook;
    // The mesh identity that signs; none: nothing is sent.
    std::function<IdentityPtr()> identity;
    // Fetches a stub's current state from its peer (blocking; it runs on the
    // blocking pool). None: records are sent as they are.
    std::function<rt::Result<TaskStub>(const std::string& taskID)> refresh;
    boost::asio::any_io_executor executor;
    std::chrono::nanoseconds retryInterval = std::chrono::seconds(5);
  };

  explicit TaskWebhooks(Options options);
  ~TaskWebhooks();

  // A "notifyUrl" a caller may give: empty, one of the configured receivers,
  // or an address the outbound URL guard accepts, its host resolved (this
  // blocks: call it off the event loops); otherwise
  // "notifyUrl is not allowed: <reason>".
  rt::Error checkNotifyURL(std::string_view url) const;
  // The stub's own receiver, else the configured task webhook.
  std::string stubReceiver(const TaskStub& stub) const;

  // Starts the terminal hook for a stub in a final state with a receiver.
  // True when a delivery was started.
  bool notifyTaskTerminal(const TaskStub& stub);
  // Starts the input hook for the record; nothing without a receiver or
  // task id. True when a delivery was started.
  bool notifyTaskInputRequired(TaskRecord record, std::string receiver);

  // True when the mark was not set (it is set now).
  bool markWebhookFired(const std::string& mark);
  // Removes the mark of that task, receiver and kind; nothing when the task
  // id or the receiver is empty.
  void clearWebhookFired(std::string_view taskID, std::string_view receiver, std::string_view kind);
  static std::string webhookMark(std::string_view taskID, std::string_view receiver,
                                 std::string_view kind);

  // Completes the stub when it lacks its result, then delivers it.
  boost::asio::awaitable<void> deliverTaskWebhook(std::string receiver, TaskStub stub);
  // Completes a stub that lacks its question, then delivers the record.
  boost::asio::awaitable<void> deliverTaskInputWebhook(TaskRecord record, std::string receiver);
  // Signs and sends with retries; true when a receiver took it.
  boost::asio::awaitable<bool> deliverWebhookBody(std::string body, std::string taskID,
                                                  std::string state, std::string receiver);

  // Waits until no delivery is running, at most `timeout`; true when none is.
  // For shutdown and tests; never call it on an event-loop thread.
  bool waitIdle(std::chrono::nanoseconds timeout);

 private:
  bool configured(std::string_view receiver) const;
  std::shared_ptr<outbound::outboundHTTPClient> webhookClient(bool guarded);
  void startDelivery(boost::asio::awaitable<void> delivery);

  const Options options_;

  std::mutex mu_;  // marks, clients and the running count
  std::unordered_set<std::string> webhookFired_;
  std::deque<std::string> webhookFiredOrder_;
  std::shared_ptr<outbound::outboundHTTPClient> plainClient_;
  std::shared_ptr<outbound::outboundHTTPClient> guardedClient_;
  size_t running_ = 0;
  std::condition_variable idle_;
};

}  // namespace bellwick::mesh
