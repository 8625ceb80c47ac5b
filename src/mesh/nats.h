// The mesh's one layer over the NATS C client: a connection with its
// options, handler, queue and synchronous subscriptions, publishing,
// flushing, draining, and the JetStream calls the mesh makes (account
// information, key-value buckets, streams, durable consumers, pull
// consumption with acknowledgements, publishing that waits for the stream).
//
//   rt::Result<natsx::ConnPtr> c = natsx::Connect("nats://127.0.0.1:4222", cfg.natsOptions());
//   auto q = std::make_shared<natsx::MsgQueue>(256);         // a full queue drops
//   rt::Result<natsx::SubPtr> inbox = (*c)->SubscribeQueue("mesh.agent.a.inbox", q);
//   std::optional<natsx::Msg> m = q->Pop();                   // none once closed
//   (*c)->Publish(m->reply, "{...}");
//   rt::Result<natsx::SubPtr> s = (*c)->SubscribeSync(inbox_name);
//   rt::Result<natsx::Msg> r = (*s)->Next(std::chrono::seconds(2));   // natsx::ErrTimeout
//
// Every call blocks its thread (the client's own I/O runs on its threads):
// callers are mesh threads, never event-loop threads. A handler runs on the
// client's delivery thread of its subscription, one message at a time. The
// handler's closure lives until the client reports the subscription
// complete, so a late delivery never sees freed state.
#pragma once

#include <chrono>
#include <condition_variable>
#include <cstdint>
#include <deque>
#include <functional>
#include <memory>
#include <mutex>
#include <optional>
#include <string>
#include <string_view>
#include <thread>
#include <utility>
#include <vector>

#include "mesh/config.h"
#include "rt/error.h"

typedef struct __natsConnection natsConnection;
typedef struct __natsSubscription natsSubscription;
typedef struct __natsMsg natsMsg;
typedef struct __jsCtx jsCtx;
typedef struct __kvStore kvStore;

namespace bellwick::mesh::natsx {

using Millis = std::chrono::milliseconds;

inline const rt::Error ErrTimeout = rt::NewError("timeout");
inline const rt::Error ErrNotFound = rt::NewError("not found");
inline const rt::Error ErrConnectionClosed = rt::NewError("connection closed");
inline const rt::Error ErrNoResponders = rt::NewError("no responders");

// A received message, its bytes copied.
struct Msg {
  std::string subject;
  std::string reply;
  std::string data;
  bool noResponders = false;  // the server's empty 503 status on a reply subject
};

// A bounded queue of messages: TryPush drops when full; Pop waits for a
// message or the close.
class MsgQueue {
 public:
  explicit MsgQueue(size_t capacity) : cap_(capacity) {}
  bool TryPush(Msg m);
  std::optional<Msg> Pop();
  void Close();
  size_t Dropped() const;

 private:
  const size_t cap_;
  mutable std::mutex mu_;
  std::condition_variable cv_;
  std::deque<Msg> items_;
  bool closed_ = false;
  size_t dropped_ = 0;
};

// Destroying a handler subscription waits (up to kCompletionWait) until its
// last handler call has returned, unless that call itself drops it.
class Subscription {
 public:
  // Told on the delivery thread, once the last handler call has returned.
  struct completion {
    void mark();
    // False when `timeout` passed first.
    bool wait(Millis timeout);
    std::mutex mu;
    std::condition_variable cv;
    bool finished = false;
  };
  static constexpr Millis kCompletionWait{10000};

  explicit Subscription(natsSubscription* sub, std::shared_ptr<completion> done = nullptr)
      : sub_(sub), done_(std::move(done)) {}
  ~Subscription();
  Subscription(const Subscription&) = delete;
  Subscription& operator=(const Subscription&) = delete;
  // Stops the interest; later calls do nothing.
  void Unsubscribe();
  // The next message of a synchronous subscription (ErrTimeout when none came).
  rt::Result<Msg> Next(Millis timeout);
  natsSubscription* raw() const { return sub_; }

 private:
  std::mutex mu_;
  natsSubscription* sub_;
  const std::shared_ptr<completion> done_;  // null: synchronous
  bool unsubscribed_ = false;
};
using SubPtr = std::shared_ptr<Subscription>;

class JetStream;

// Told, on a thread of the client's, that the connection came back after
// it was lost (the subscriptions are in place again).
using ReconnectedHook = std::function<void()>;
struct reconnectClosure;

class Conn : public std::enable_shared_from_this<Conn> {
 public:
  explicit Conn(natsConnection* nc, std::unique_ptr<reconnectClosure> hook = nullptr);
  ~Conn();
  Conn(const Conn&) = delete;
  Conn& operator=(const Conn&) = delete;

  bool Connected() const;
  int64_t MaxPayload() const;
  rt::Error Publish(std::string_view subject, std::string_view data, std::string_view reply = {});
  rt::Error Flush(Millis timeout);
  // Drains (pending messages are delivered) and closes; closes at once when draining fails.
  void DrainAndClose(Millis timeout);
  void Close();
  // "_INBOX." and a unique token.
  std::string NewInbox() const;

  rt::Result<SubPtr> Subscribe(std::string_view subject, std::function<void(Msg)> handler);
  rt::Result<SubPtr> SubscribeQueue(std::string_view subject, std::shared_ptr<MsgQueue> queue);
  rt::Result<SubPtr> SubscribeSync(std::string_view subject);

  rt::Result<std::shared_ptr<JetStream>> NewJetStream();

  natsConnection* raw() const { return nc_; }

 private:
  natsConnection* nc_;
  // Freed after the connection, whose callbacks it serves.
  std::unique_ptr<reconnectClosure> hook_;
};
using ConnPtr = std::shared_ptr<Conn>;

// Connects with the options in their order: name, unlimited reconnection,
// the reconnection wait, one credential. Publishing writes at once rather
// than through the client's flusher thread. `onReconnected`, when set, runs
// after each reconnection; it must return quickly (hand work to a thread).
rt::Result<ConnPtr> Connect(const std::string& url, const std::vector<NATSOption>& options,
                            ReconnectedHook onReconnected = {});

// A JetStream message taken from a pull consumer.
class JsMsg {
 public:
  explicit JsMsg(natsMsg* m) : m_(m) {}
  ~JsMsg();
  JsMsg(const JsMsg&) = delete;
  JsMsg& operator=(const JsMsg&) = delete;
  std::string_view Data() const;
  // The message's sequence number in its stream; 0 when it has none.
  uint64_t StreamSeq() const;
  rt::Error Ack();
  rt::Error NakWithDelay(Millis delay);
  rt::Error Term();

 private:
  natsMsg* m_;
};

// A key-value entry: its value and the server's creation time (Unix ns).
struct KVEntry {
  std::string value;
  int64_t createdNanos = 0;
  bool oversized = false;
};

// The entries one read of a bucket asks the server for at a time: what it
// holds is at most this many of the server's largest messages.
inline constexpr int kKVReadBatch = 16;

class KV {
 public:
  KV(kvStore* kv, std::shared_ptr<JetStream> js) : kv_(kv), js_(std::move(js)) {}
  ~KV();
  KV(const KV&) = delete;
  KV& operator=(const KV&) = delete;
  // ErrNotFound when the bucket has no keys.
  rt::Result<std::vector<std::string>> Keys();
  // ErrNotFound for a missing or deleted key.
  rt::Result<KVEntry> Get(const std::string& key);
  // Hands `visit` the current entries (deleted keys left out) in the
  // bucket's order, one at a time as they come, in one pass: at most `max`,
  // for at most `budget`, at most kKVReadBatch entries taken from the server at
  // a time; a value over `maxValue` bytes comes with its value left empty
  // and `oversized` set. `visit` returns false to stop. `cut` tells whether a
  // bound ended the reading before the last entry. ErrNotFound when the
  // bucket has no entries.
  rt::Result<size_t> Entries(
      size_t max, Millis budget, size_t maxValue, bool& cut,
      const std::function<bool(const std::string& key, KVEntry&& entry)>& visit);
  rt::Error Put(const std::string& key, std::string_view value);
  // ErrNotFound for a missing key.
  rt::Error Delete(const std::string& key);

 private:
  kvStore* kv_;
  std::shared_ptr<JetStream> js_;
};

struct StreamInfo {
  std::vector<std::string> subjects;
  std::string retention;  // "Limits", "Interest" or "WorkQueue"
  std::chrono::nanoseconds maxAge{0};
  std::string description;
  int64_t maxMsgs = 0;
  int64_t maxMsgsPerSubject = 0;
  bool fileStorage = false;
  bool discardOld = false;
  int64_t createdNanos = 0;  // the server's creation time: a stream made anew has another
};

// What the server holds of a durable consumer.
struct ConsumerInfo {
  std::string description;
  std::string filterSubject;
  bool ackExplicit = false;
  bool deliverAll = false;
  bool replayInstant = false;
  int64_t maxAckPending = 0;
  uint64_t optStartSeq = 0;  // the first sequence delivered, when made to start there
  uint64_t pending = 0;      // stored messages not yet delivered
  int64_t ackPending = 0;    // delivered, not acknowledged
};

struct StreamSettings {
  std::string name;
  std::string description;
  std::vector<std::string> subjects;
  int64_t maxMsgs = 0;
  std::chrono::nanoseconds maxAge{0};
};

struct ConsumerSettings {
  std::string durable;
  std::string description;
  std::string filterSubject;
  int64_t maxAckPending = 0;
  // Above 0: a new consumer delivers from this stream sequence on, not
  // from the stream's start.
  uint64_t startSeq = 0;
};

// A running pull consumption: a thread fetching batches and handing each
// message to the handler, one at a time, until Stop. `onFailure`, when set,
// is told of the first failed fetch after a good one (not of a fetch that
// found nothing); it runs on the consumption's thread and must not Stop it.
class Consumption {
 public:
  Consumption(SubPtr sub, std::function<void(JsMsg&)> handler,
              std::function<void(rt::Error)> onFailure = {});
  ~Consumption();
  void Stop();

 private:
  void run();
  SubPtr sub_;
  std::function<void(JsMsg&)> handler_;
  std::function<void(rt::Error)> onFailure_;
  std::mutex mu_;
  bool stop_ = false;
  std::thread thread_;
};

class JetStream : public std::enable_shared_from_this<JetStream> {
 public:
  JetStream(jsCtx* js, ConnPtr conn) : js_(js), conn_(std::move(conn)) {}
  ~JetStream();
  JetStream(const JetStream&) = delete;
  JetStream& operator=(const JetStream&) = delete;

  rt::Error AccountInfo(Millis timeout);
  // ErrNotFound when the bucket does not exist.
  rt::Result<std::shared_ptr<KV>> OpenKV(const std::string& bucket);
  rt::Result<std::shared_ptr<KV>> CreateKV(const std::string& bucket, std::chrono::nanoseconds ttl);
  // ErrNotFound when the stream does not exist.
  rt::Result<StreamInfo> GetStream(const std::string& name);
  rt::Error AddStream(const StreamSettings& s);
  // ErrNotFound when the stream or the consumer does not exist.
  rt::Result<ConsumerInfo> GetConsumer(const std::string& stream, const std::string& durable);
  // Creates the durable consumer, or updates it when it exists.
  rt::Error AddOrUpdateConsumer(const std::string& stream, const ConsumerSettings& c);
  rt::Result<std::unique_ptr<Consumption>> Consume(const std::string& stream,
                                                   const ConsumerSettings& c,
                                                   std::function<void(JsMsg&)> handler,
                                                   std::function<void(rt::Error)> onFailure = {});
  // Publishes and waits for the stream's acknowledgement; its sequence number.
  rt::Result<uint64_t> Publish(const std::string& subject, std::string_view data);
  jsCtx* raw() const { return js_; }

 private:
  jsCtx* js_;
  ConnPtr conn_;
};

// The text with the password or token of every URL in it written "***": a
// URL, a comma-separated list of them, or a message that names one.
std::string RedactURL(std::string_view text);

}  // namespace bellwick::mesh::natsx
