/*
 * Turns a task's state change into a signed POST, sent in the background. A notify call filters
 * out records with nothing to send, claims a mark, and hands a coroutine to the executor, so the
 * caller never waits for the network. The coroutine may first fetch a fuller stub, then serializes
 * the record once and sends those same bytes on each attempt. Marks, the two lazily built clients
 * and the running count share one mutex, which is not held while a delivery waits on the network
 * or a timer.
 */
#include "mesh/task_webhook.h"

#include <openssl/evp.h>

#include <boost/url/parse.hpp>

#include "net/http.h"
#include "observability/log.h"
#include "observability/proto_usage.h"
#include "outbound/outbound.h"
#include "rt/json_text.h"
#include "rt/runtime.h"
#include "rt/text.h"
#include "rt/timer.h"

namespace bellwick::mesh {
namespace {

namespace asio = boost::asio;

// Sizes the output as four characters per started group of three bytes: 1 byte needs 4, 4 bytes
// need 8.
std::string base64(std::string_view bytes) {
  std::string out(4 * ((bytes.size() + 2) / 3), '\0');
  // EVP_EncodeBlock also writes a closing NUL, which lands on the string's own terminator. The
  // count it returns leaves that NUL out.
  const int n = EVP_EncodeBlock(reinterpret_cast<unsigned char*>(out.data()),
                                reinterpret_cast<const unsigned char*>(bytes.data()),
                                static_cast<int>(bytes.size()));
  out.resize(static_cast<size_t>(n));
  return out;
}

// "receiver answered Service Unavailable"; the number for a status without
// a standard phrase.
rt::Error receiverAnswered(int status) {
  std::string_view phrase = net::StatusText(status);
  return rt::NewError("receiver answered " +
                      (phrase.empty() ? std::to_string(status) : std::string(phrase)));
}

// A configured receiver as a request URL: any absolute http or https URL.
rt::Result<boost::urls::url> configuredURL(std::string_view text) {
  auto parsed = boost::urls::parse_uri(text);
  if (!parsed)
    return rt::NewError("parse " + rt::JSONString(text) + ": " + parsed.error().message());
  boost::urls::url u(*parsed);
  u.normalize_scheme();
  if (u.scheme() != "http" && u.scheme() != "https") {
    return rt::NewError("unsupported protocol scheme " + rt::JSONString(u.scheme()));
  }
  if (u.encoded_host().empty()) return rt::NewError("http: no host in request URL");
  return u;
}

// The view points into the record, so it must not be used once the record has been moved from.
std::string_view recordTaskID(const TaskRecord& r) {
  return std::visit([](const auto& v) -> std::string_view { return v.TaskID; }, r);
}

}  // namespace

TaskWebhooks::TaskWebhooks(Options options) : options_(std::move(options)) {}
TaskWebhooks::~TaskWebhooks() = default;

// Compares trimmed text, not parsed URLs: a differing trailing slash makes another receiver. The
// early return for empty matters because an unset option is empty too and would otherwise match.
bool TaskWebhooks::configured(std::string_view receiver) const {
  receiver = rt::TrimSpace(receiver);
  if (receiver.empty()) return false;
  return receiver == rt::TrimSpace(options_.TaskWebhook) ||
         receiver == rt::TrimSpace(options_.TaskExecutorWebhook);
}

rt::Error TaskWebhooks::checkNotifyURL(std::string_view url) const {
  // Configured receivers return before the host is resolved, so an operator's internal address is
  // accepted here.
  if (rt::TrimSpace(url).empty() || configured(url)) return {};
  rt::Result<boost::urls::url> u = outbound::validateResolvedOutboundHTTPURL(url);
  if (!u) return rt::WithCause("notifyUrl is not allowed: " + u.error().Message(), u.error());
  return {};
}

std::string TaskWebhooks::stubReceiver(const TaskStub& stub) const {
  return stub.NotifyURL.empty() ? options_.TaskWebhook : stub.NotifyURL;
}

// The NUL separators keep the parts apart: "a" with "bc" and "ab" with "c" would otherwise join to
// the same text.
std::string TaskWebhooks::webhookMark(std::string_view taskID, std::string_view receiver,
                                      std::string_view kind) {
  std::string mark;
  mark.reserve(taskID.size() + receiver.size() + kind.size() + 2);
  mark.append(taskID).push_back('\0');
  mark.append(receiver).push_back('\0');
  mark.append(kind);
  return mark;
}

// Tests and sets under one lock, so of two threads reporting the same event only one gets true and
// starts a delivery.
bool TaskWebhooks::markWebhookFired(const std::string& mark) {
  std::lock_guard lock(mu_);
  if (!webhookFired_.insert(mark).second) return false;
  webhookFiredOrder_.push_back(mark);
  // The 4097th entry pushes out the front one, and a later event with that forgotten mark would
  // notify again.
  while (webhookFiredOrder_.size() > kMaxMarks) {
    webhookFired_.erase(webhookFiredOrder_.front());
    webhookFiredOrder_.pop_front();
  }
  return true;
}

void TaskWebhooks::clearWebhookFired(std::string_view taskID, std::string_view receiver,
                                     std::string_view kind) {
  if (taskID.empty() || receiver.empty()) return;
  // The mark keeps its place in the order; when that place is dropped the
  // mark goes with it, even when it was set again meanwhile.
  std::lock_guard lock(mu_);
  webhookFired_.erase(webhookMark(taskID, receiver, kind));
}

// The mark is claimed last, so a stub that is not final or has no receiver does not use it up.
bool TaskWebhooks::notifyTaskTerminal(const TaskStub& stub) {
  if (!isTerminalState(stub.State)) return false;
  std::string receiver = stubReceiver(stub);
  if (receiver.empty()) return false;
  if (!markWebhookFired(webhookMark(stub.TaskID, receiver, kTerminal))) return false;
  startDelivery(deliverTaskWebhook(std::move(receiver), stub));
  return true;
}

bool TaskWebhooks::notifyTaskInputRequired(TaskRecord record, std::string receiver) {
  if (receiver.empty()) return false;
  const std::string_view id = recordTaskID(record);
  if (id.empty()) return false;
  // The mark is built while the id still points into the record; the record is moved only
  // afterwards.
  if (!markWebhookFired(webhookMark(id, receiver, kInput))) return false;
  startDelivery(deliverTaskInputWebhook(std::move(record), std::move(receiver)));
  return true;
}

// The coroutine passed in has not begun to run and holds a bare pointer to this object. The
// wrapper's shared pointer keeps the object alive until it ends, so the object must be owned by a
// shared_ptr.
void TaskWebhooks::startDelivery(asio::awaitable<void> delivery) {
  {
    // Counted before the spawn, so a waitIdle call right after a notify already sees this
    // delivery.
    std::lock_guard lock(mu_);
    ++running_;
  }
  rt::Spawn(
      options_.executor,
      [](std::shared_ptr<TaskWebhooks> self, asio::awaitable<void> inner) -> asio::awaitable<void> {
        // Lowers the count on every way out, an exception included. It is destroyed before the
        // wrapper's parameters, so the mutex it locks still exists.
        struct finished {
          TaskWebhooks* hooks;
          ~finished() {
            std::lock_guard lock(hooks->mu_);
            if (--hooks->running_ == 0) hooks->idle_.notify_all();
          }
        } done{self.get()};
        co_await std::move(inner);
      }(shared_from_this(), std::move(delivery)),
      "task webhook delivery");
}

bool TaskWebhooks::waitIdle(std::chrono::nanoseconds timeout) {
  std::unique_lock lock(mu_);
  // Returns the condition's final value, so a zero timeout simply reports whether deliveries are
  // running.
  return idle_.wait_for(lock, timeout, [&] { return running_ == 0; });
}

asio::awaitable<void> TaskWebhooks::deliverTaskWebhook(std::string receiver, TaskStub stub) {
  // Only a completed stub without a result is worth a fetch; a failed or canceled one goes out as
  // it is.
  if (stub.Result.empty() && !stub.CompletedSync && stub.State == TaskState::kCompleted &&
      options_.refresh) {
    const std::string& id = stub.TaskID;
    // The blocking call runs off the event loop. The captured reference stays valid because this
    // frame is suspended meanwhile and the stub is replaced only afterwards.
    rt::Result<TaskStub> fresh = co_await rt::Offload([&] { return options_.refresh(id); });
    if (fresh) {
      stub = std::move(*fresh);
    } else {
      // A failed fetch does not stop the delivery: the receiver still learns the state, without
      // the result.
      observability::Warn("task webhook could not fetch the result before delivery",
                          {{"task", stub.TaskID}, {"error", fresh.error()}});
    }
  }
  co_await deliverWebhookBody(MarshalTaskStub(stub), stub.TaskID, stub.State, std::move(receiver));
}

asio::awaitable<void> TaskWebhooks::deliverTaskInputWebhook(TaskRecord record,
                                                            std::string receiver) {
  // Only the caller's stub can lack its question here; a Task is sent without a fetch.
  if (TaskStub* stub = std::get_if<TaskStub>(&record);
      stub && stub->PendingInput.empty() && !stub->CompletedSync && options_.refresh) {
    const std::string& id = stub->TaskID;
    rt::Result<TaskStub> fresh = co_await rt::Offload([&] { return options_.refresh(id); });
    if (fresh) {
      *stub = std::move(*fresh);
    } else {
      observability::Warn("task input webhook could not fetch the question before delivery",
                          {{"task", stub->TaskID}, {"error", fresh.error()}});
    }
  }
  // Body, id and state are read after the fetch, so the state header agrees with the body even
  // when the task has moved on since.
  std::string body, id, state;
  if (const Task* task = std::get_if<Task>(&record)) {
    body = MarshalTask(*task);
    id = task->TaskID;
    state = task->State;
  } else {
    const TaskStub& stub = std::get<TaskStub>(record);
    body = MarshalTaskStub(stub);
    id = stub.TaskID;
    state = stub.State;
  }
  co_await deliverWebhookBody(std::move(body), std::move(id), std::move(state),
                              std::move(receiver));
}

std::shared_ptr<outbound::outboundHTTPClient> TaskWebhooks::webhookClient(bool guarded) {
  std::lock_guard lock(mu_);
  auto& client = guarded ? guardedClient_ : plainClient_;
  if (!client) {
    outbound::ClientOptions opts;
    // A redirect thus comes back as a plain 3xx answer, which the delivery loop counts as a failed
    // attempt.
    opts.follow_redirects = false;
    client = guarded ? outbound::newSafeOutboundHTTPClient(kAttemptTimeout, std::move(opts))
                     : outbound::newOutboundHTTPClient(kAttemptTimeout, std::move(opts));
  }
  return client;
}

asio::awaitable<bool> TaskWebhooks::deliverWebhookBody(std::string body, std::string taskID,
                                                       std::string state, std::string receiver) {
  // Asked for at each delivery, since the identity may appear later than this object. Without one,
  // or without a signature, the delivery ends before the counters are touched.
  IdentityPtr identity = options_.identity ? options_.identity() : nullptr;
  if (!identity) co_return false;
  const std::string signature = identity->SignBytes(body);
  if (signature.empty()) co_return false;
  observability::Usage().mesh_task_webhook_total.fetch_add(1);

  // Decided again at delivery, because the notify calls do not run checkNotifyURL on the receiver
  // they are given.
  const bool guarded = !configured(receiver);
  rt::Result<boost::urls::url> url = guarded ? outbound::validateOutboundHTTPURL(receiver)
                                             : configuredURL(rt::TrimSpace(receiver));
  if (!url) {
    observability::Warn("task webhook URL is not usable",
                        {{"task", taskID}, {"url", receiver}, {"error", url.error()}});
    // An unusable URL fails at once without using attempts, since trying again would not change
    // it.
    observability::Usage().mesh_task_webhook_failed_total.fetch_add(1);
    co_return false;
  }
  std::shared_ptr<outbound::outboundHTTPClient> client = webhookClient(guarded);
  const std::vector<std::pair<std::string, std::string>> headers = {
      {"Content-Type", "application/json"},
      {"X-Ostrivo-Agent", identity->AgentID},
      {"X-Ostrivo-Fingerprint", identity->Fingerprint},
      {"X-Ostrivo-Public-Key", base64(identity->PublicKeyPEM)},
      {"X-Ostrivo-Signature", signature},
      {"X-Ostrivo-Task-Id", taskID},
      {"X-Ostrivo-Task-State", state},
  };

  rt::Error last;
  // Three attempts have two waits between them: with the default interval and every attempt timing
  // out, about 10 + 5 + 10 + 5 + 10 = 40 seconds.
  for (int attempt = 1; attempt <= kAttempts; ++attempt) {
    if (attempt > 1)
      co_await rt::SleepFor(
          std::chrono::duration_cast<rt::Clock::duration>(options_.retryInterval));
    outbound::Request req;
    req.method = "POST";
    req.url = *url;
    req.headers = headers;
    req.body = body;
    // A new deadline for each attempt, so neither the wait nor an earlier slow attempt eats into
    // it.
    req.ctx = rt::Context::WithTimeout(rt::Context::Background(), kAttemptTimeout);
    // Deliveries' name look-ups have a share of the resolver of their own.
    req.caller = std::string(kWebhookLookupCaller);
    rt::Result<std::unique_ptr<outbound::Response>> resp = co_await client->Do(std::move(req));
    if (resp) {
      const int status = (*resp)->status;
      // Any 2xx ends the delivery, 204 as well as 200; a 404 is retried just like a 503 or a
      // connection error.
      if (status >= 200 && status <= 299) co_return true;
      last = receiverAnswered(status);
    } else {
      last = resp.error();
    }
    observability::Warn("task webhook delivery failed", {{"task", taskID},
                                                         {"url", receiver},
                                                         {"attempt", attempt},
                                                         {"of", kAttempts},
                                                         {"error", last}});
  }
  // Counts deliveries, not attempts: three failed tries add one.
  observability::Usage().mesh_task_webhook_failed_total.fetch_add(1);
  observability::Warn(
      "task webhook delivery gave up",
      {{"task", taskID}, {"url", receiver}, {"attempts", kAttempts}, {"error", last}});
  co_return false;
}

}  // namespace bellwick::mesh
