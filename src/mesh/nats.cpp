#include "mesh/nats.h"

#include <nats/nats.h>
#include <openssl/crypto.h>

#include <cstring>

#include "observability/log.h"

namespace bellwick::mesh::natsx {
namespace {

rt::Error statusError(natsStatus s) {
  if (s == NATS_TIMEOUT) return ErrTimeout;
  if (s == NATS_NOT_FOUND) return ErrNotFound;
  if (s == NATS_CONNECTION_CLOSED) return ErrConnectionClosed;
  if (s == NATS_NO_RESPONDERS) return ErrNoResponders;
  const char* last = nats_GetLastError(nullptr);
  std::string text = (last && *last) ? last : natsStatus_GetText(s);
  return rt::NewError(text);
}

rt::Error jsError(natsStatus s, jsErrCode code) {
  if (s == NATS_NOT_FOUND) return ErrNotFound;
  if (s == NATS_TIMEOUT) return ErrTimeout;
  rt::Error base = statusError(s);
  if (code != 0 && base.Message().find(std::to_string(code)) == std::string::npos) {
    return rt::NewError(base.Message() + " (error code " + std::to_string(code) + ")");
  }
  return base;
}

Msg copyMsg(natsMsg* m) {
  Msg out;
  if (const char* s = natsMsg_GetSubject(m)) out.subject = s;
  if (const char* r = natsMsg_GetReply(m)) out.reply = r;
  const char* d = natsMsg_GetData(m);
  int n = natsMsg_GetDataLength(m);
  if (d && n > 0) out.data.assign(d, static_cast<size_t>(n));
  out.noResponders = natsMsg_IsNoResponders(m);
  return out;
}

// The closure of a handler subscription; freed when the client reports the
// subscription complete.
struct handlerClosure {
  std::function<void(Msg)> handler;
  std::shared_ptr<MsgQueue> queue;
  std::shared_ptr<Subscription::completion> done = std::make_shared<Subscription::completion>();
};

// The completion of the subscription whose handler runs on this thread now
// (one of the client's delivery threads), else null.
thread_local const Subscription::completion* t_delivering = nullptr;

void onMessage(natsConnection*, natsSubscription*, natsMsg* msg, void* closure) {
  auto* c = static_cast<handlerClosure*>(closure);
  Msg m = copyMsg(msg);
  natsMsg_Destroy(msg);
  if (c->queue) {
    c->queue->TryPush(std::move(m));
    return;
  }
  t_delivering = c->done.get();
  try {
    c->handler(std::move(m));
  } catch (...) {
  }
  t_delivering = nullptr;
}

// Runs on the subscription's delivery thread once its last handler call has
// returned. The handlers sign and verify envelopes, so that thread holds
// OpenSSL state of its own; the client ends the thread later, on its own,
// possibly after the process's OpenSSL clean-up has run, which would leave
// that state behind. It is freed here, before the owner is told.
void onComplete(void* closure) {
  auto* c = static_cast<handlerClosure*>(closure);
  std::shared_ptr<Subscription::completion> done = std::move(c->done);
  delete c;
  OPENSSL_thread_stop();
  done->mark();
}

// An asynchronous subscription delivering to `closure`, which it owns from
// here on: freed when the subscription completes, or now when it fails.
rt::Result<SubPtr> subscribeAsync(natsConnection* nc, std::string_view subject,
                                  handlerClosure* closure) {
  natsSubscription* sub = nullptr;
  const std::string subj(subject);
  natsStatus s = natsConnection_Subscribe(&sub, nc, subj.c_str(), onMessage, closure);
  if (s != NATS_OK) {
    delete closure;
    return statusError(s);
  }
  std::shared_ptr<Subscription::completion> done = closure->done;
  if (natsSubscription_SetOnCompleteCB(sub, onComplete, closure) != NATS_OK) done.reset();
  return std::make_shared<Subscription>(sub, std::move(done));
}

}  // namespace

bool MsgQueue::TryPush(Msg m) {
  {
    std::lock_guard<std::mutex> lk(mu_);
    if (closed_ || items_.size() >= cap_) {
      ++dropped_;
      return false;
    }
    items_.push_back(std::move(m));
  }
  cv_.notify_one();
  return true;
}

std::optional<Msg> MsgQueue::Pop() {
  std::unique_lock<std::mutex> lk(mu_);
  cv_.wait(lk, [&] { return closed_ || !items_.empty(); });
  if (closed_) return std::nullopt;
  Msg m = std::move(items_.front());
  items_.pop_front();
  return m;
}

void MsgQueue::Close() {
  {
    std::lock_guard<std::mutex> lk(mu_);
    closed_ = true;
    items_.clear();
  }
  cv_.notify_all();
}

size_t MsgQueue::Dropped() const {
  std::lock_guard<std::mutex> lk(mu_);
  return dropped_;
}

void Subscription::completion::mark() {
  {
    std::lock_guard<std::mutex> lk(mu);
    finished = true;
  }
  cv.notify_all();
}

bool Subscription::completion::wait(Millis timeout) {
  std::unique_lock<std::mutex> lk(mu);
  return cv.wait_for(lk, timeout, [&] { return finished; });
}

Subscription::~Subscription() {
  Unsubscribe();
  natsSubscription_Destroy(sub_);
  // An asynchronous subscription ends on the client's delivery thread: wait
  // for its last handler call (unless this is that call dropping its own
  // subscription), so that nothing of the handler runs once its owner is
  // gone, process exit included.
  if (done_ && t_delivering != done_.get() && !done_->wait(kCompletionWait)) {
    observability::Warn(
        "nats subscription still delivering at its close",
        {{"waited", std::chrono::duration_cast<std::chrono::nanoseconds>(kCompletionWait)}});
  }
}

void Subscription::Unsubscribe() {
  std::lock_guard<std::mutex> lk(mu_);
  if (unsubscribed_) return;
  unsubscribed_ = true;
  natsSubscription_Unsubscribe(sub_);
}

rt::Result<Msg> Subscription::Next(Millis timeout) {
  natsMsg* m = nullptr;
  natsStatus s = natsSubscription_NextMsg(&m, sub_, std::max<int64_t>(1, timeout.count()));
  if (s != NATS_OK) return statusError(s);
  Msg out = copyMsg(m);
  natsMsg_Destroy(m);
  return out;
}

struct reconnectClosure {
  ReconnectedHook hook;
};

namespace {
void onReconnected(natsConnection*, void* closure) {
  try {
    static_cast<reconnectClosure*>(closure)->hook();
  } catch (...) {
  }
}
}  // namespace

Conn::Conn(natsConnection* nc, std::unique_ptr<reconnectClosure> hook)
    : nc_(nc), hook_(std::move(hook)) {}

Conn::~Conn() {
  natsConnection_Close(nc_);
  natsConnection_Destroy(nc_);
}

bool Conn::Connected() const { return natsConnection_Status(nc_) == NATS_CONN_STATUS_CONNECTED; }

int64_t Conn::MaxPayload() const { return natsConnection_GetMaxPayload(nc_); }

rt::Error Conn::Publish(std::string_view subject, std::string_view data, std::string_view reply) {
  std::string subj(subject);
  natsStatus s;
  if (reply.empty()) {
    s = natsConnection_Publish(nc_, subj.c_str(), data.data(), static_cast<int>(data.size()));
  } else {
    std::string rep(reply);
    s = natsConnection_PublishRequest(nc_, subj.c_str(), rep.c_str(), data.data(),
                                      static_cast<int>(data.size()));
  }
  return s == NATS_OK ? rt::Error{} : statusError(s);
}

rt::Error Conn::Flush(Millis timeout) {
  natsStatus s = natsConnection_FlushTimeout(nc_, std::max<int64_t>(1, timeout.count()));
  return s == NATS_OK ? rt::Error{} : statusError(s);
}

void Conn::DrainAndClose(Millis timeout) {
  if (natsConnection_DrainTimeout(nc_, timeout.count()) != NATS_OK) {
    natsConnection_Close(nc_);
    return;
  }
  // Draining ends with the close; wait for it within the same time.
  auto deadline = std::chrono::steady_clock::now() + timeout;
  while (!natsConnection_IsClosed(nc_) && std::chrono::steady_clock::now() < deadline) {
    std::this_thread::sleep_for(Millis(10));
  }
  natsConnection_Close(nc_);
}

void Conn::Close() { natsConnection_Close(nc_); }

std::string Conn::NewInbox() const {
  natsInbox* inbox = nullptr;
  if (natsInbox_Create(&inbox) != NATS_OK) return "_INBOX.fallback";
  std::string out(inbox);
  natsInbox_Destroy(inbox);
  return out;
}

rt::Result<SubPtr> Conn::Subscribe(std::string_view subject, std::function<void(Msg)> handler) {
  return subscribeAsync(nc_, subject, new handlerClosure{std::move(handler), nullptr});
}

rt::Result<SubPtr> Conn::SubscribeQueue(std::string_view subject, std::shared_ptr<MsgQueue> queue) {
  return subscribeAsync(nc_, subject, new handlerClosure{nullptr, std::move(queue)});
}

rt::Result<SubPtr> Conn::SubscribeSync(std::string_view subject) {
  natsSubscription* sub = nullptr;
  std::string subj(subject);
  natsStatus s = natsConnection_SubscribeSync(&sub, nc_, subj.c_str());
  if (s != NATS_OK) return statusError(s);
  return std::make_shared<Subscription>(sub);
}

rt::Result<std::shared_ptr<JetStream>> Conn::NewJetStream() {
  jsCtx* js = nullptr;
  natsStatus s = natsConnection_JetStream(&js, nc_, nullptr);
  if (s != NATS_OK) return statusError(s);
  return std::make_shared<JetStream>(js, shared_from_this());
}

rt::Result<ConnPtr> Connect(const std::string& url, const std::vector<NATSOption>& options,
                            ReconnectedHook onReconnectedHook) {
  natsOptions* opts = nullptr;
  if (natsStatus s = natsOptions_Create(&opts); s != NATS_OK) return statusError(s);
  std::unique_ptr<natsOptions, void (*)(natsOptions*)> guard(opts, natsOptions_Destroy);
  natsStatus s = natsOptions_SetURL(opts, url.c_str());
  // Requests and replies go out as they are published, not when the
  // client's flusher thread wakes: one thread hop less on every round trip.
  if (s == NATS_OK) s = natsOptions_SetSendAsap(opts, true);
  for (const NATSOption& o : options) {
    if (s != NATS_OK) break;
    using K = NATSOption::Kind;
    switch (o.kind) {
      case K::kName:
        s = natsOptions_SetName(opts, o.Text.c_str());
        break;
      case K::kMaxReconnect:
        s = natsOptions_SetMaxReconnect(opts, static_cast<int>(o.Number));
        break;
      case K::kReconnectWait:
        s = natsOptions_SetReconnectWait(opts, std::chrono::duration_cast<Millis>(o.Wait).count());
        break;
      case K::kUserCredentials:
        s = natsOptions_SetUserCredentialsFromFiles(opts, o.Text.c_str(), nullptr);
        break;
      case K::kToken:
        s = natsOptions_SetToken(opts, o.Text.c_str());
        break;
      case K::kUserInfo:
        s = natsOptions_SetUserInfo(opts, o.Text.c_str(), o.Secret.c_str());
        break;
    }
  }
  std::unique_ptr<reconnectClosure> hook;
  if (s == NATS_OK && onReconnectedHook) {
    hook = std::make_unique<reconnectClosure>(reconnectClosure{std::move(onReconnectedHook)});
    s = natsOptions_SetReconnectedCB(opts, onReconnected, hook.get());
  }
  if (s != NATS_OK) return statusError(s);
  natsConnection* nc = nullptr;
  s = natsConnection_Connect(&nc, opts);
  if (s != NATS_OK) return statusError(s);
  return std::make_shared<Conn>(nc, std::move(hook));
}

JsMsg::~JsMsg() { natsMsg_Destroy(m_); }

std::string_view JsMsg::Data() const {
  const char* d = natsMsg_GetData(m_);
  int n = natsMsg_GetDataLength(m_);
  return d && n > 0 ? std::string_view(d, static_cast<size_t>(n)) : std::string_view();
}

uint64_t JsMsg::StreamSeq() const {
  jsMsgMetaData* meta = nullptr;
  if (natsMsg_GetMetaData(&meta, m_) != NATS_OK || !meta) return 0;
  uint64_t seq = meta->Sequence.Stream;
  jsMsgMetaData_Destroy(meta);
  return seq;
}

rt::Error JsMsg::Ack() {
  natsStatus s = natsMsg_Ack(m_, nullptr);
  return s == NATS_OK ? rt::Error{} : statusError(s);
}

rt::Error JsMsg::NakWithDelay(Millis delay) {
  natsStatus s = natsMsg_NakWithDelay(m_, delay.count(), nullptr);
  return s == NATS_OK ? rt::Error{} : statusError(s);
}

rt::Error JsMsg::Term() {
  natsStatus s = natsMsg_Term(m_, nullptr);
  return s == NATS_OK ? rt::Error{} : statusError(s);
}

KV::~KV() { kvStore_Destroy(kv_); }

rt::Result<std::vector<std::string>> KV::Keys() {
  kvKeysList list{};
  natsStatus s = kvStore_Keys(&list, kv_, nullptr);
  if (s != NATS_OK) return statusError(s);
  std::vector<std::string> out;
  for (int i = 0; i < list.Count; ++i) out.emplace_back(list.Keys[i]);
  kvKeysList_Destroy(&list);
  if (out.empty()) return ErrNotFound;
  return out;
}

rt::Result<KVEntry> KV::Get(const std::string& key) {
  kvEntry* e = nullptr;
  natsStatus s = kvStore_Get(&e, kv_, key.c_str());
  if (s != NATS_OK) return statusError(s);
  KVEntry out;
  const void* v = kvEntry_Value(e);
  int n = kvEntry_ValueLen(e);
  if (v && n > 0) out.value.assign(static_cast<const char*>(v), static_cast<size_t>(n));
  out.createdNanos = kvEntry_Created(e);
  kvEntry_Destroy(e);
  return out;
}

rt::Result<size_t> KV::Entries(
    size_t max, Millis budget, size_t maxValue, bool& cut,
    const std::function<bool(const std::string& key, KVEntry&& entry)>& visit) {
  cut = false;
  const auto deadline = std::chrono::steady_clock::now() + budget;
  // An ephemeral pull consumer over the bucket's stream, the newest entry
  // of each key, a small batch per fetch: junk values cost their bytes on
  // the wire once and no buffer of them.
  const std::string bucket = kvStore_Bucket(kv_);
  const std::string prefix = "$KV." + bucket + ".";
  const std::string stream = "KV_" + bucket;
  jsSubOptions so;
  jsSubOptions_Init(&so);
  so.Stream = stream.c_str();
  so.Config.DeliverPolicy = js_DeliverLastPerSubject;
  so.Config.AckPolicy = js_AckNone;
  so.Config.InactiveThreshold =
      std::chrono::duration_cast<std::chrono::nanoseconds>(std::chrono::seconds(30)).count();
  natsSubscription* sub = nullptr;
  jsErrCode code = static_cast<jsErrCode>(0);
  natsStatus s =
      js_PullSubscribe(&sub, js_->raw(), (prefix + ">").c_str(), nullptr, nullptr, &so, &code);
  if (s != NATS_OK) return jsError(s, code);
  Subscription owned(sub);
  {
    jsConsumerInfo* ci = nullptr;
    code = static_cast<jsErrCode>(0);
    if (natsSubscription_GetConsumerInfo(&ci, sub, nullptr, &code) == NATS_OK && ci) {
      const bool empty = ci->NumPending == 0;
      jsConsumerInfo_Destroy(ci);
      if (empty) return ErrNotFound;
    }
  }
  size_t seen = 0;
  bool stop = false;
  for (bool more = true; more && !stop;) {
    if (seen >= max) {
      cut = true;
      break;
    }
    auto left = std::chrono::duration_cast<Millis>(deadline - std::chrono::steady_clock::now());
    if (left.count() <= 0) {
      cut = true;
      break;
    }
    jsFetchRequest req;
    jsFetchRequest_Init(&req);
    req.Batch = static_cast<int>(std::min<size_t>(max - seen, kKVReadBatch));
    req.Expires = std::chrono::duration_cast<std::chrono::nanoseconds>(left).count();
    // What the server holds now, without waiting for a full batch.
    req.NoWait = true;
    natsMsgList list{};
    s = natsSubscription_FetchRequest(&list, sub, &req);
    if (s == NATS_TIMEOUT || s == NATS_NOT_FOUND) break;
    if (s != NATS_OK) return statusError(s);
    for (int i = 0; i < list.Count; ++i) {
      natsMsg* m = list.Msgs[i];
      jsMsgMetaData* meta = nullptr;
      if (natsMsg_GetMetaData(&meta, m) == NATS_OK && meta) {
        if (meta->NumPending == 0) more = false;
        const char* op = nullptr;
        bool put = natsMsgHeader_Get(m, "KV-Operation", &op) != NATS_OK || !op;
        const char* subj = natsMsg_GetSubject(m);
        if (put && subj && !stop && std::strncmp(subj, prefix.c_str(), prefix.size()) == 0 &&
            seen < max) {
          KVEntry entry;
          entry.createdNanos = meta->Timestamp;
          int n = natsMsg_GetDataLength(m);
          if (n > 0 && static_cast<size_t>(n) > maxValue) {
            entry.oversized = true;
          } else if (n > 0) {
            entry.value.assign(natsMsg_GetData(m), static_cast<size_t>(n));
          }
          ++seen;
          if (!visit(std::string(subj + prefix.size()), std::move(entry))) stop = true;
          if (!stop && std::chrono::steady_clock::now() >= deadline) {
            cut = true;
            stop = true;
          }
        }
        jsMsgMetaData_Destroy(meta);
      }
    }
    natsMsgList_Destroy(&list);
  }
  if (seen == 0 && !cut && !stop) return ErrNotFound;
  return seen;
}

rt::Error KV::Put(const std::string& key, std::string_view value) {
  uint64_t rev = 0;
  natsStatus s = kvStore_Put(&rev, kv_, key.c_str(), value.data(), static_cast<int>(value.size()));
  return s == NATS_OK ? rt::Error{} : statusError(s);
}

rt::Error KV::Delete(const std::string& key) {
  natsStatus s = kvStore_Delete(kv_, key.c_str());
  return s == NATS_OK ? rt::Error{} : statusError(s);
}

Consumption::Consumption(SubPtr sub, std::function<void(JsMsg&)> handler,
                         std::function<void(rt::Error)> onFailure)
    : sub_(std::move(sub)), handler_(std::move(handler)), onFailure_(std::move(onFailure)) {
  thread_ = std::thread([this] { run(); });
}

Consumption::~Consumption() { Stop(); }

void Consumption::Stop() {
  {
    std::lock_guard<std::mutex> lk(mu_);
    if (stop_) return;
    stop_ = true;
  }
  if (thread_.joinable()) thread_.join();
  sub_->Unsubscribe();
}

void Consumption::run() {
  bool failing = false;
  for (;;) {
    {
      std::lock_guard<std::mutex> lk(mu_);
      if (stop_) return;
    }
    natsMsgList list{};
    jsErrCode code = static_cast<jsErrCode>(0);
    natsStatus s = natsSubscription_Fetch(&list, sub_->raw(), 16, 500, &code);
    if (s == NATS_TIMEOUT) {
      failing = false;
      continue;
    }
    if (s != NATS_OK) {
      if (!failing && onFailure_) {
        try {
          onFailure_(jsError(s, code));
        } catch (...) {
        }
      }
      failing = true;
      std::this_thread::sleep_for(Millis(200));
      continue;
    }
    failing = false;
    for (int i = 0; i < list.Count; ++i) {
      JsMsg m(list.Msgs[i]);
      list.Msgs[i] = nullptr;
      try {
        handler_(m);
      } catch (...) {
      }
    }
    natsMsgList_Destroy(&list);
  }
}

JetStream::~JetStream() { jsCtx_Destroy(js_); }

rt::Error JetStream::AccountInfo(Millis timeout) {
  jsOptions o;
  jsOptions_Init(&o);
  o.Wait = timeout.count();
  jsAccountInfo* ai = nullptr;
  jsErrCode code = static_cast<jsErrCode>(0);
  natsStatus s = js_GetAccountInfo(&ai, js_, &o, &code);
  if (s != NATS_OK) return jsError(s, code);
  jsAccountInfo_Destroy(ai);
  return {};
}

rt::Result<std::shared_ptr<KV>> JetStream::OpenKV(const std::string& bucket) {
  kvStore* kv = nullptr;
  natsStatus s = js_KeyValue(&kv, js_, bucket.c_str());
  if (s != NATS_OK) return statusError(s);
  return std::make_shared<KV>(kv, shared_from_this());
}

rt::Result<std::shared_ptr<KV>> JetStream::CreateKV(const std::string& bucket,
                                                    std::chrono::nanoseconds ttl) {
  kvConfig cfg;
  kvConfig_Init(&cfg);
  cfg.Bucket = bucket.c_str();
  cfg.History = 1;
  cfg.TTL = ttl.count();
  cfg.StorageType = js_FileStorage;
  kvStore* kv = nullptr;
  natsStatus s = js_CreateKeyValue(&kv, js_, &cfg);
  if (s != NATS_OK) return statusError(s);
  return std::make_shared<KV>(kv, shared_from_this());
}

rt::Result<StreamInfo> JetStream::GetStream(const std::string& name) {
  jsStreamInfo* si = nullptr;
  jsErrCode code = static_cast<jsErrCode>(0);
  natsStatus s = js_GetStreamInfo(&si, js_, name.c_str(), nullptr, &code);
  if (s != NATS_OK) {
    if (code == JSStreamNotFoundErr) return ErrNotFound;
    return jsError(s, code);
  }
  StreamInfo out;
  for (int i = 0; si->Config && i < si->Config->SubjectsLen; ++i)
    out.subjects.emplace_back(si->Config->Subjects[i]);
  if (si->Config) {
    switch (si->Config->Retention) {
      case js_InterestPolicy:
        out.retention = "Interest";
        break;
      case js_WorkQueuePolicy:
        out.retention = "WorkQueue";
        break;
      default:
        out.retention = "Limits";
        break;
    }
    out.maxAge = std::chrono::nanoseconds(si->Config->MaxAge);
    if (si->Config->Description) out.description = si->Config->Description;
    out.maxMsgs = si->Config->MaxMsgs;
    out.maxMsgsPerSubject = si->Config->MaxMsgsPerSubject;
    out.fileStorage = si->Config->Storage == js_FileStorage;
    out.discardOld = si->Config->Discard == js_DiscardOld;
  }
  out.createdNanos = si->Created;
  jsStreamInfo_Destroy(si);
  return out;
}

rt::Error JetStream::AddStream(const StreamSettings& st) {
  jsStreamConfig cfg;
  jsStreamConfig_Init(&cfg);
  cfg.Name = st.name.c_str();
  cfg.Description = st.description.c_str();
  std::vector<const char*> subjects;
  for (const std::string& s : st.subjects) subjects.push_back(s.c_str());
  cfg.Subjects = subjects.data();
  cfg.SubjectsLen = static_cast<int>(subjects.size());
  cfg.Retention = js_LimitsPolicy;
  cfg.MaxMsgs = st.maxMsgs;
  cfg.MaxAge = st.maxAge.count();
  cfg.Discard = js_DiscardOld;
  cfg.Storage = js_FileStorage;
  jsStreamInfo* si = nullptr;
  jsErrCode code = static_cast<jsErrCode>(0);
  natsStatus s = js_AddStream(&si, js_, &cfg, nullptr, &code);
  if (s != NATS_OK) return jsError(s, code);
  jsStreamInfo_Destroy(si);
  return {};
}

rt::Result<ConsumerInfo> JetStream::GetConsumer(const std::string& stream,
                                                const std::string& durable) {
  jsConsumerInfo* ci = nullptr;
  jsErrCode code = static_cast<jsErrCode>(0);
  natsStatus s = js_GetConsumerInfo(&ci, js_, stream.c_str(), durable.c_str(), nullptr, &code);
  if (s != NATS_OK) {
    if (code == JSConsumerNotFoundErr || code == JSStreamNotFoundErr) return ErrNotFound;
    return jsError(s, code);
  }
  ConsumerInfo out;
  if (ci->Config) {
    if (ci->Config->Description) out.description = ci->Config->Description;
    if (ci->Config->FilterSubject) out.filterSubject = ci->Config->FilterSubject;
    out.ackExplicit = ci->Config->AckPolicy == js_AckExplicit;
    out.deliverAll = ci->Config->DeliverPolicy == js_DeliverAll;
    out.replayInstant = ci->Config->ReplayPolicy == js_ReplayInstant;
    out.maxAckPending = ci->Config->MaxAckPending;
    if (ci->Config->DeliverPolicy == js_DeliverByStartSequence)
      out.optStartSeq = ci->Config->OptStartSeq;
  }
  out.pending = ci->NumPending;
  out.ackPending = ci->NumAckPending;
  jsConsumerInfo_Destroy(ci);
  return out;
}

namespace {
void fillConsumer(jsConsumerConfig& cfg, const ConsumerSettings& c) {
  jsConsumerConfig_Init(&cfg);
  cfg.Durable = c.durable.c_str();
  cfg.Description = c.description.c_str();
  cfg.FilterSubject = c.filterSubject.c_str();
  cfg.AckPolicy = js_AckExplicit;
  cfg.MaxAckPending = c.maxAckPending;
  cfg.DeliverPolicy = js_DeliverAll;
  if (c.startSeq > 0) {
    cfg.DeliverPolicy = js_DeliverByStartSequence;
    cfg.OptStartSeq = c.startSeq;
  }
  cfg.ReplayPolicy = js_ReplayInstant;
}
}  // namespace

rt::Error JetStream::AddOrUpdateConsumer(const std::string& stream, const ConsumerSettings& c) {
  jsConsumerConfig cfg;
  fillConsumer(cfg, c);
  jsConsumerInfo* ci = nullptr;
  jsErrCode code = static_cast<jsErrCode>(0);
  natsStatus s = js_AddConsumer(&ci, js_, stream.c_str(), &cfg, nullptr, &code);
  if (s != NATS_OK && code == JSConsumerNameExistErr) {
    code = static_cast<jsErrCode>(0);
    s = js_UpdateConsumer(&ci, js_, stream.c_str(), &cfg, nullptr, &code);
  }
  if (s != NATS_OK) return jsError(s, code);
  jsConsumerInfo_Destroy(ci);
  return {};
}

rt::Result<std::unique_ptr<Consumption>> JetStream::Consume(
    const std::string& stream, const ConsumerSettings& c, std::function<void(JsMsg&)> handler,
    std::function<void(rt::Error)> onFailure) {
  jsSubOptions so;
  jsSubOptions_Init(&so);
  so.Stream = stream.c_str();
  so.Consumer = c.durable.c_str();
  natsSubscription* sub = nullptr;
  jsErrCode code = static_cast<jsErrCode>(0);
  natsStatus s =
      js_PullSubscribe(&sub, js_, c.filterSubject.c_str(), c.durable.c_str(), nullptr, &so, &code);
  if (s != NATS_OK) return jsError(s, code);
  return std::make_unique<Consumption>(std::make_shared<Subscription>(sub), std::move(handler),
                                       std::move(onFailure));
}

rt::Result<uint64_t> JetStream::Publish(const std::string& subject, std::string_view data) {
  jsPubAck* ack = nullptr;
  jsErrCode code = static_cast<jsErrCode>(0);
  natsStatus s = js_Publish(&ack, js_, subject.c_str(), data.data(), static_cast<int>(data.size()),
                            nullptr, &code);
  if (s != NATS_OK) {
    if (s == NATS_NO_RESPONDERS) return rt::NewError("no responders available for request");
    return jsError(s, code);
  }
  uint64_t seq = ack->Sequence;
  jsPubAck_Destroy(ack);
  return seq;
}

std::string RedactURL(std::string_view text) {
  // Every "scheme://user:password@host" in the text, a URL list or an error
  // message that names one: the user info ends at the last "@" of the
  // authority, which ends at the first "/", blank, "," or end of text.
  std::string out;
  size_t pos = 0;
  for (;;) {
    size_t scheme = text.find("://", pos);
    if (scheme == std::string_view::npos) break;
    size_t host = scheme + 3;
    size_t stop = text.find_first_of("/ ,\t\r\n", host);
    if (stop == std::string_view::npos) stop = text.size();
    std::string_view authority = text.substr(host, stop - host);
    size_t at = authority.rfind('@');
    out.append(text.substr(pos, host - pos));
    if (at != std::string_view::npos) {
      std::string_view info = authority.substr(0, at);
      size_t colon = info.find(':');
      if (colon != std::string_view::npos) out.append(info.substr(0, colon + 1));
      out.append("***");
      out.append(authority.substr(at));
    } else {
      out.append(authority);
    }
    pos = stop;
  }
  out.append(text.substr(pos));
  return out;
}

}  // namespace bellwick::mesh::natsx
