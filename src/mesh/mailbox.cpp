// The durable mailbox of the mesh agent: a JetStream stream over every
// agent's mailbox subject and one durable pull consumer per agent.
#include <openssl/sha.h>

#include "mesh/agent.h"
#include "mesh/internal/agent_parts.h"
#include "mesh/state_store.h"
#include "observability/log.h"
#include "rt/json_text.h"

namespace bellwick::mesh {

using namespace std::chrono_literals;
using json = nlohmann::json;
using ojson = nlohmann::ordered_json;

namespace {
// How long the server is asked to wait before it delivers a message again after a retryable
// handler failure.
constexpr auto kRetryIn = 5s;
// The window of delivered but unacknowledged messages allowed for the consumer. It is what paces a
// backlog, since the handler applies no live rate limit.
constexpr int64_t kMaxAckPending = 256;
// The wildcard stands for exactly one subject token, so a single stream takes in the mailboxes of
// all agents.
constexpr std::string_view kStreamPattern = "mesh.agent.*.mailbox";
}  // namespace

// Matches a subject against a NATS pattern token by token. "mesh.agent.*.mailbox" accepts
// "mesh.agent.a1.mailbox" but not "mesh.agent.a.b.mailbox", whose fourth token is "b".
bool subjectMatchesPattern(std::string_view pattern, std::string_view subject) {
  auto split = [](std::string_view s) {
    std::vector<std::string_view> out;
    size_t start = 0;
    for (;;) {
      size_t dot = s.find('.', start);
      out.push_back(
          s.substr(start, dot == std::string_view::npos ? std::string_view::npos : dot - start));
      if (dot == std::string_view::npos) return out;
      start = dot + 1;
    }
  };
  std::vector<std::string_view> p = split(pattern), s = split(subject);
  for (size_t i = 0; i < p.size(); ++i) {
    // The tail wildcard needs at least one token of its own: "mesh.>" matches "mesh.a" (2 > 1) but
    // not "mesh" (1 > 1 fails).
    if (p[i] == ">") return s.size() > i;
    if (i >= s.size()) return false;
    if (p[i] != "*" && p[i] != s[i]) return false;
  }
  // Reached when every pattern token matched; a subject with tokens left over is still a mismatch.
  return p.size() == s.size();
}

// Derives the consumer name from the agent id alone, so a restarted agent finds its durable
// consumer again. Hashing keeps characters out of the name that JetStream forbids there, such as
// dots. The same name keys the saved floor, so a changed derivation would lose both the consumer
// and the floor.
std::string mailboxDurableName(std::string_view id) {
  unsigned char digest[SHA256_DIGEST_LENGTH];
  SHA256(reinterpret_cast<const unsigned char*>(id.data()), id.size(), digest);
  return "mailbox-" + hexEncode(std::string_view(reinterpret_cast<const char*>(digest), 8));
}

std::string truncateForLog(const std::optional<ojson>& output) {
  if (!output) return "";
  std::string text;
  try {
    text = rt::WriteJSON(*output);
  } catch (...) {
    // The text is only for the log, and handleMailboxMessageOnce asks for it after the ack, so a
    // failed encoding becomes a placeholder rather than an exception.
    return "<unencodable>";
  }
  // The limit counts bytes: 256 are logged whole, while 257 are cut to 256 and get an ellipsis.
  if (text.size() <= 256) return text;
  return text.substr(0, 256) + "\u2026";
}

// Makes sure that a stream capturing this agent's mailbox subject exists: it creates a missing one
// and adopts a fitting one unchanged. startMailbox calls it before it reads the stream or touches
// the consumer.
rt::Error Agent::acquireMailboxStream(natsx::JetStream& js) {
  const std::string& name = config_.MailboxStream;
  const std::string subject = mailboxSubject(agentID_);
  rt::Result<natsx::StreamInfo> info = js.GetStream(name);
  // Only a definite "not found" leads to creation. Any other lookup failure is returned below,
  // since it does not tell whether the stream exists.
  if (!info && rt::Is(info.error(), natsx::ErrNotFound)) {
    natsx::StreamSettings s{name,
                            "durable mailbox for mesh agents (mesh.agent.*.mailbox)",
                            {std::string(kStreamPattern)},
                            config_.MailboxMaxMsgs,
                            config_.MailboxMaxAge};
    if (rt::Error err = js.AddStream(s))
      return rt::Wrap("create mailbox stream " + rt::JSONString(name), err);
    observability::Info("created mailbox stream", {{"stream", name}, {"subject", subject}});
    return {};
  }
  if (!info) return rt::Wrap("look up mailbox stream " + rt::JSONString(name), info.error());
  // One capturing subject is enough to adopt the stream, even if it covers only this agent and not
  // the whole pattern.
  for (const std::string& p : info->subjects) {
    if (subjectMatchesPattern(p, subject)) {
      observability::Warn(
          "adopting an existing mailbox stream; its configuration is left untouched",
          {{"stream", name},
           {"subjects", rt::FormatList(info->subjects)},
           {"retention", info->retention},
           {"maxAge", info->maxAge}});
      return {};
    }
  }
  return rt::NewError(
      "stream " + rt::JSONString(name) + " already exists but does not capture " +
      rt::JSONString(subject) + " (its subjects are " + rt::FormatList(info->subjects) +
      "); refusing to rewrite a stream this edge did not create — choose a free name with "
      "-mesh-mailbox-stream");
}

// Acquires the stream, settles the handled floor, creates or updates the consumer, starts
// consuming and only then publishes the run in mailbox_. keepMailbox uses it again after a loss,
// so it must cope with state left by an earlier run. A disabled mailbox counts as success.
rt::Error Agent::startMailbox() {
  if (!config_.MailboxEnabled) return {};
  natsx::ConnPtr conn = connection();
  if (!conn) return ErrNotConnected;
  rt::Result<std::shared_ptr<natsx::JetStream>> js = conn->NewJetStream();
  if (!js) return rt::Wrap("create JetStream context for mailbox", js.error());
  if (rt::Error err = acquireMailboxStream(**js)) return err;
  // Read back after acquisition because the creation time ties the floor to this very stream, and
  // the settings become the baseline for mailboxDrift.
  rt::Result<natsx::StreamInfo> made = (*js)->GetStream(config_.MailboxStream);
  if (!made)
    return rt::Wrap("inspect existing stream " + rt::JSONString(config_.MailboxStream),
                    made.error());
  const std::string name = mailboxDurableName(agentID_);
  const std::string subject = mailboxSubject(agentID_);
  std::shared_ptr<StateStore> store;
  {
    // The pointer is copied under the lock and used outside it, so loading from the store does not
    // hold up other users of mu_.
    std::shared_lock lk(mu_);
    store = mailboxStore_;
  }
  uint64_t kept = 0;
  if (store) {
    rt::Result<uint64_t> loaded = store->LoadMailboxFloor(name, made->createdNanos);
    if (loaded) {
      kept = *loaded;
    } else {
      observability::Warn(
          "could not load the mailbox floor; a consumer made anew starts at the stream's start",
          {{"consumer", name}, {"error", loaded.error()}});
    }
  }
  {
    std::lock_guard lk(mailboxFloor_->mu);
    // The floor must be settled before Consume starts, because handleMailboxMessage consults it
    // for each message that has a sequence.
    if (mailboxFloor_->created != made->createdNanos) {
      // Another stream: sequences of the old one mean nothing here.
      mailboxFloor_->created = made->createdNanos;
      mailboxFloor_->floor = 0;
      mailboxFloor_->pending.clear();
      mailboxFloor_->doneAbove.clear();
    }
    // Either side may be ahead: memory after a failed save, the store after a restart. With 40 in
    // memory and 37 stored, 40 is kept.
    mailboxFloor_->floor = std::max(mailboxFloor_->floor, kept);
    kept = mailboxFloor_->floor;
  }
  natsx::ConsumerSettings c{name, "mailbox for " + agentID_, subject, kMaxAckPending};
  // A consumer that exists keeps where it was made to start; one made anew
  // (an outsider deleted it) starts after what was handled.
  rt::Result<natsx::ConsumerInfo> held = (*js)->GetConsumer(config_.MailboxStream, name);
  if (held) {
    // JetStream rejects an update that changes a consumer's start sequence, so the existing value
    // is sent back as it is.
    c.startSeq = held->optStartSeq;
  } else if (kept > 0) {
    // A floor of 41 means that everything up to 41 was handled, so the new consumer starts at 42.
    // With no floor the start is left unset.
    c.startSeq = kept + 1;
  }
  if (rt::Error err = (*js)->AddOrUpdateConsumer(config_.MailboxStream, c)) {
    return rt::Wrap("create mailbox consumer " + rt::JSONString(name), err);
  }
  // The agent owns the run and the run owns this callback; a strong pointer here would form a
  // cycle and keep the agent alive.
  std::weak_ptr<Agent> weak = weak_from_this();
  auto consume = (*js)->Consume(
      config_.MailboxStream, c,
      [weak](natsx::JsMsg& m) {
        if (auto self = weak.lock()) self->handleMailboxMessage(m);
      },
      // A fetch that fails may mean the stream or the consumer is gone: the
      // upkeep thread looks (it may stop this consumption, which this
      // thread cannot).
      [signals = upkeep_](const rt::Error&) { signals->mailboxFailed(); });
  if (!consume) return rt::Wrap("consume mailbox", consume.error());
  auto run = std::make_shared<mailboxRun>();
  run->consume = std::move(*consume);
  run->stream = *js;
  run->name = name;
  run->made = *made;
  {
    std::unique_lock lk(mu_);
    // The agent may have stopped while the consumer was being set up. Checking and publishing
    // under one lock means that the run is either stored or stopped here. The lock is released
    // before Stop because message handling takes mu_ itself.
    if (stopped_) {
      lk.unlock();
      run->consume->Stop();
      return ErrNotConnected;
    }
    mailbox_ = run;
    // Stays set after a loss and is what lets keepMailbox acquire the mailbox again.
    mailboxAcquired_ = true;
    // The new run carries its own baseline, so drift measured against the previous one no longer
    // applies.
    mailboxDrift_.clear();
  }
  observability::Info("mesh mailbox consuming", {{"stream", config_.MailboxStream},
                                                 {"subject", subject},
                                                 {"consumer", name},
                                                 {"maxAge", config_.MailboxMaxAge}});
  return {};
}

// Looks at the running mailbox once and acquires it again if its consumer is gone. False means
// that another look is needed, because the server is not connected or the new start failed; true
// covers the healthy, disabled and stopped cases, and also a drifted stream, which is reported but
// not restarted.
bool Agent::keepMailbox() {
  if (!config_.MailboxEnabled) return true;
  std::shared_ptr<mailboxRun> run;
  {
    std::shared_lock lk(mu_);
    // A mailbox that never started is not started from here; this path only restores one that was
    // running before.
    if (!mailboxAcquired_ || stopped_) return true;
    run = mailbox_;
  }
  natsx::ConnPtr conn = connection();
  if (!conn) return true;
  // No run means that an earlier attempt stopped the old one and could not start another, so
  // control goes straight to startMailbox.
  if (run) {
    rt::Result<natsx::ConsumerInfo> held =
        run->stream->GetConsumer(config_.MailboxStream, run->name);
    if (held) {
      std::string drift = mailboxDrift(*run->stream, *run);
      std::string was;
      {
        std::unique_lock lk(mu_);
        was = mailboxDrift_;
        mailboxDrift_ = drift;
      }
      // Only a changed text is logged, so the same drift found at each look gives one error entry.
      // An empty result clears the drift and lets the status say running again.
      if (!drift.empty() && drift != was) {
        observability::Error(
            "mesh mailbox stream changed under the gateway; the mailbox is reported not running",
            {{"stream", config_.MailboxStream}, {"error", drift}});
      }
      return true;
    }
    // Not connected: nothing can be told now; look again later.
    if (!conn->Connected()) return false;
    {
      // The reason is stored before the run is dropped, so MailboxStatus can explain why nothing
      // is running during the new attempt.
      std::unique_lock lk(mu_);
      mailboxErr_ = "acquire the mailbox again: its consumer cannot be read on the server (" +
                    held.error().Message() + ")";
    }
    // The old consumption ends before startMailbox stores a new run over mailbox_.
    stopMailbox();
    observability::Warn(
        "mesh mailbox lost its stream or consumer; acquiring them again",
        {{"stream", config_.MailboxStream}, {"consumer", run->name}, {"error", held.error()}});
  }
  if (rt::Error err = startMailbox()) {
    std::unique_lock lk(mu_);
    mailboxErr_ = "acquire the mailbox again: " + err.Message();
    return false;
  }
  {
    std::unique_lock lk(mu_);
    mailboxErr_.clear();
  }
  observability::Info("mesh mailbox acquired again", {{"stream", config_.MailboxStream}});
  return true;
}

// Compares the stream as it is now with the settings saved in run.made and describes every
// difference. An empty string means no known change, which includes a stream that cannot be read
// at the moment.
std::string Agent::mailboxDrift(natsx::JetStream& js, const mailboxRun& run) {
  rt::Result<natsx::StreamInfo> now = js.GetStream(config_.MailboxStream);
  if (!now) return "";  // unreadable now: the consumer's look decides
  const natsx::StreamInfo& was = run.made;
  std::vector<std::string> changed;
  if (now->subjects != was.subjects) changed.push_back("subjects " + rt::FormatList(now->subjects));
  if (now->retention != was.retention) changed.push_back("retention " + now->retention);
  if (now->maxAge != was.maxAge)
    changed.push_back("maxAge " + observability::FormatDuration(now->maxAge));
  if (now->maxMsgs != was.maxMsgs) changed.push_back("maxMsgs " + std::to_string(now->maxMsgs));
  if (now->maxMsgsPerSubject != was.maxMsgsPerSubject) {
    changed.push_back("maxMsgsPerSubject " + std::to_string(now->maxMsgsPerSubject));
  }
  if (now->fileStorage != was.fileStorage)
    changed.push_back(now->fileStorage ? "file storage" : "memory storage");
  if (now->discardOld != was.discardOld)
    changed.push_back(now->discardOld ? "discard old" : "discard new");
  // A stream deleted and created again with equal settings differs only here, and its sequences
  // start over.
  if (now->createdNanos != was.createdNanos) changed.push_back("made anew");
  if (changed.empty()) return "";
  std::string text = "mailbox stream " + rt::JSONString(config_.MailboxStream) +
                     " no longer has the settings the mailbox started with (now:";
  for (const std::string& c : changed) text += " " + c + ";";
  // Each entry ends in a semicolon and the last one is turned into the closing bracket: one change
  // gives "(now: maxMsgs 5)".
  text.back() = ')';
  return text;
}

// The saved floor is loaded only in startMailbox, so the store must be set before that to affect
// where a new consumer starts. Saving reads the pointer per message and picks up a later store
// too.
void Agent::SetMailboxStore(std::shared_ptr<StateStore> store) {
  std::unique_lock lk(mu_);
  mailboxStore_ = std::move(store);
}

// Takes the run out under the lock and stops it outside, since message handling locks mu_ as well.
// A second call finds no run and does nothing. It leaves mailboxAcquired_ set, so keepMailbox may
// start the mailbox again unless the agent has stopped.
void Agent::stopMailbox() {
  std::shared_ptr<mailboxRun> run;
  {
    std::unique_lock lk(mu_);
    run = std::move(mailbox_);
    mailbox_.reset();
  }
  if (run && run->consume) run->consume->Stop();
}

// Wraps the handling of one message in the floor bookkeeping: skip what was handled, note the
// delivery, handle it, mark it done and save the floor. A sequence of 0 bypasses the bookkeeping
// but not the handling.
void Agent::handleMailboxMessage(natsx::JsMsg& msg) {
  const uint64_t seq = msg.StreamSeq();
  if (seq > 0 && mailboxFloor_->handled(seq)) {
    // Handed over again by a consumer made anew: it was handled.
    (void)msg.Ack();
    observability::Debug("skipping a mailbox message handled before",
                         {{"seq", static_cast<int64_t>(seq)}});
    return;
  }
  if (seq > 0) mailboxFloor_->delivered(seq);
  // False means that the message is expected again, so it must not be marked done; otherwise its
  // next delivery would be skipped as handled.
  if (!handleMailboxMessageOnce(msg) || seq == 0) return;
  if (!mailboxFloor_->done(seq, kMailboxHandledAboveFloor)) return;
  std::shared_ptr<StateStore> store;
  {
    std::shared_lock lk(mu_);
    store = mailboxStore_;
  }
  if (!store) return;
  int64_t created;
  uint64_t floor;
  {
    // Creation time and floor are copied under one lock because startMailbox replaces both
    // together. A mixed pair would save one stream's floor under another.
    std::lock_guard lk(mailboxFloor_->mu);
    created = mailboxFloor_->created;
    floor = mailboxFloor_->floor;
  }
  // A failed save does not undo the handling: the floor in memory still holds, and a later save
  // can write it.
  if (rt::Error err = store->SaveMailboxFloor(mailboxDurableName(agentID_), created, floor)) {
    observability::Warn("could not save the mailbox floor", {{"error", err}});
  }
}

// Returns true once the message is finished, whether acknowledged or terminated, and false if it
// should be delivered again. Messages that cannot succeed on a later try are ended with Term,
// which stops JetStream from redelivering them.
bool Agent::handleMailboxMessageOnce(natsx::JsMsg& msg) {
  std::string_view data = msg.Data();
  // The size is checked before decoding, so an oversized message costs no parsing. A result that
  // tests true is a refusal.
  if (guard_.checkBytes(data.size())) {
    (void)msg.Term();
    return true;
  }
  rt::Result<Envelope> env = decodeEnvelope(data);
  if (!env) {
    observability::Warn("discarding undecodable mailbox message", {{"error", env.error()}});
    (void)msg.Term();
    return true;
  }
  // No live rate step: a backlog comes at once, paced by the consumer's
  // unacknowledged window, and a refusal here would lose the message.
  if (auto r = guard_.checkEnvelope(&*env, false, false)) {
    observability::Warn("refusing mailbox message",
                        {{"code", r->code}, {"reason", r->reason}, {"from", env->From}});
    (void)msg.Term();
    return true;
  }
  if (env->Type == MessageType::kRequest) {
    observability::Warn(
        "refusing a request on the mailbox subject: it has no reply path",
        {{"from", env->From},
         {"hint", "request/reply belongs on the agent inbox subject, which is not streamed"}});
    (void)msg.Term();
    return true;
  }
  // An envelope without a payload goes on with a default RequestPayload and is judged by the
  // handler lookup below.
  RequestPayload payload;
  if (!env->Payload.empty()) {
    rt::Result<RequestPayload> p = ParseRequestPayload(env->Payload);
    if (!p) {
      observability::Warn("discarding mailbox message with a malformed payload",
                          {{"from", env->From}, {"error", p.error()}});
      (void)msg.Term();
      return true;
    }
    payload = std::move(*p);
  }
  // The refusal has to happen on receipt, as SendMailboxMessage passes on whatever skill name it
  // is given.
  if (payload.Skill == "invoke") {
    observability::Warn(
        "refusing a remote task on the mailbox subject: at-least-once delivery cannot run it "
        "exactly once",
        {{"from", env->From},
         {"hint", "invoke belongs on the agent inbox subject, which is once per call"}});
    (void)msg.Term();
    return true;
  }
  Handler handler;
  {
    // The handler is copied so that it runs without the lock; a slow one then does not block
    // changes to handlers_.
    std::shared_lock lk(mu_);
    auto it = handlers_.find(payload.Skill);
    if (it != handlers_.end()) handler = it->second;
  }
  if (!handler) {
    observability::Warn("discarding mailbox message for an unknown skill",
                        {{"from", env->From}, {"skill", payload.Skill}, {"id", env->ID}});
    (void)msg.Term();
    return true;
  }
  auto [fp, verified] = guard_.callerIdentity(*env);
  RequestMeta meta{env->TaskID, env->From, env->Trace, verified, fp};
  rt::Result<ojson> out = handler(rt::Background(), payload.Input, meta);
  if (!out) {
    // An error without a mesh code reads as 5001 and is retried after five seconds. A handler that
    // wants a message dropped must return a code such as 2001 or 3001.
    int code = codeOf(out.error());
    std::string reason = out.error().Message();
    if (retryableCode(code)) {
      observability::Warn("mailbox delivery will be retried", {{"from", env->From},
                                                               {"skill", payload.Skill},
                                                               {"code", code},
                                                               {"reason", reason},
                                                               {"retryIn", kRetryIn}});
      (void)msg.NakWithDelay(std::chrono::duration_cast<natsx::Millis>(kRetryIn));
      return false;
    } else {
      observability::Warn(
          "discarding mailbox message after a permanent failure",
          {{"from", env->From}, {"skill", payload.Skill}, {"code", code}, {"reason", reason}});
      (void)msg.Term();
    }
    return true;
  }
  // The ack follows the handler's success, so a crash between the two repeats the message instead
  // of losing it. After a failed ack the handler can run again for the same message, so handlers
  // must tolerate repeats.
  if (rt::Error err = msg.Ack()) {
    observability::Warn("failed to ack a mailbox message; it will be redelivered",
                        {{"from", env->From}, {"skill", payload.Skill}, {"error", err}});
    return false;
  }
  observability::Info("mailbox message handled",
                      {{"from", env->From},
                       {"skill", payload.Skill},
                       {"taskId", env->TaskID},
                       {"verified", verified},
                       {"output", truncateForLog(std::optional<ojson>(*out))}});
  return true;
}

// Publishes a message for the target's mailbox and returns its sequence in the stream. Success
// means that the server stored it, not that the target handled it or even knows the skill.
rt::Result<uint64_t> Agent::SendMailboxMessage(const std::string& target, const std::string& skill,
                                               const json& input, const std::string& taskID) {
  if (!config_.MailboxEnabled) {
    return rt::NewError("the mailbox is not enabled on this edge; start it with -mesh-mailbox");
  }
  if (target.empty()) return rt::NewError("a mailbox message needs a target agent");
  // A JetStream publish made while reconnecting is buffered and stored once
  // back, after this call answered that it failed.
  natsx::ConnPtr conn = connection();
  if (!conn || !conn->Connected()) return ErrNotConnected;
  // The target becomes part of the subject, so its form is checked before mailboxSubject uses it.
  if (rt::Error err = checkSubjectID("target", target)) return err;
  rt::Result<std::shared_ptr<natsx::JetStream>> js = conn->NewJetStream();
  if (!js) return rt::Wrap("create JetStream context", js.error());
  // Sent as an emit because the receiving side refuses requests, which have no reply path here.
  Envelope env = envelope(MessageType::kEmit, target, taskID);
  RequestPayload p{skill, input, "", ""};
  if (rt::Error err = attachPayload(identity_.get(), env, std::optional<ojson>(ToJSON(p))))
    return err;
  rt::Result<std::string> wire = marshal(env);
  if (!wire) return wire.error();
  const std::string subject = mailboxSubject(target);
  rt::Result<uint64_t> seq = (*js)->Publish(subject, *wire);
  if (!seq) {
    // The stream may be gone from the server: the upkeep thread looks.
    upkeep_->mailboxFailed();
    return rt::Wrap("publish to " + subject, seq.error());
  }
  return *seq;
}

ojson Agent::MailboxStatus() const {
  std::shared_lock lk(mu_);
  // A map: its keys in byte order.
  ojson j;
  // A stream changed under it is not the mailbox the gateway runs.
  const bool running = mailbox_ != nullptr && mailboxDrift_.empty();
  // ordered_json keeps the order of insertion, so the byte order of the keys rests on the order of
  // these statements; a new key has to be added at its sorted place.
  if (running) j["consumer"] = mailbox_->name;
  j["enabled"] = config_.MailboxEnabled;
  // Drift takes precedence over an acquisition error. It also makes running false and leaves out
  // the consumer name, although the run itself is still held.
  if (!mailboxDrift_.empty()) {
    j["error"] = mailboxDrift_;
  } else if (!mailboxErr_.empty()) {
    j["error"] = mailboxErr_;
  }
  j["running"] = running;
  j["stream"] = config_.MailboxStream;
  j["subject"] = mailboxSubject(agentID_);
  return j;
}

}  // namespace bellwick::mesh
