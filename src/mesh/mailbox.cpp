// The durable mailbox of the mesh agent: a JetStream stream over every
// agent's mailbox subject and one durable pull consumer per agent.
#include <openssl/sha.h>

#include "mesh/agent.h"
#include "mesh/internal/agent_parts.h"
#include "mesh/internal/json_text.h"
#include "observability/log.h"

namespace bellwick::mesh {

using namespace std::chrono_literals;
using json = nlohmann::json;
using ojson = nlohmann::ordered_json;
using internal::Quote;

namespace {
constexpr auto kRetryIn = 5s;
constexpr int64_t kMaxAckPending = 256;
constexpr std::string_view kStreamPattern = "mesh.agent.*.mailbox";
}  // namespace

bool subjectMatchesPattern(std::string_view pattern, std::string_view subject) {
  auto split = [](std::string_view s) {
    std::vector<std::string_view> out;
    size_t start = 0;
    for (;;) {
      size_t dot = s.find('.', start);
      out.push_back(s.substr(start, dot == std::string_view::npos ? std::string_view::npos : dot - start));
      if (dot == std::string_view::npos) return out;
      start = dot + 1;
    }
  };
  std::vector<std::string_view> p = split(pattern), s = split(subject);
  for (size_t i = 0; i < p.size(); ++i) {
    if (p[i] == ">") return s.size() > i;
    if (i >= s.size()) return false;
    if (p[i] != "*" && p[i] != s[i]) return false;
  }
  return p.size() == s.size();
}

std::string mailboxDurableName(std::string_view id) {
  unsigned char digest[SHA256_DIGEST_LENGTH];
  SHA256(reinterpret_cast<const unsigned char*>(id.data()), id.size(), digest);
  return "mailbox-" + hexEncode(std::string_view(reinterpret_cast<const char*>(digest), 8));
}

std::string truncateForLog(const std::optional<ojson>& output) {
  if (!output) return "";
  std::string text;
  try {
    text = internal::WriteJSON(*output);
  } catch (...) {
    return "<unencodable>";
  }
  if (text.size() <= 256) return text;
  return text.substr(0, 256) + "\u2026";
}

rt::Error Agent::acquireMailboxStream(natsx::JetStream& js) {
  const std::string& name = config_.MailboxStream;
  const std::string subject = mailboxSubject(agentID_);
  rt::Result<natsx::StreamInfo> info = js.GetStream(name);
  if (!info && rt::Is(info.error(), natsx::ErrNotFound)) {
    natsx::StreamSettings s{name, "durable mailbox for mesh agents (mesh.agent.*.mailbox)",
                            {std::string(kStreamPattern)}, config_.MailboxMaxMsgs, config_.MailboxMaxAge};
    if (rt::Error err = js.AddStream(s)) return rt::Wrap("create mailbox stream " + Quote(name), err);
    observability::Info("created mailbox stream", {{"stream", name}, {"subject", subject}});
    return {};
  }
  if (!info) return rt::Wrap("look up mailbox stream " + Quote(name), info.error());
  for (const std::string& p : info->subjects) {
    if (subjectMatchesPattern(p, subject)) {
      observability::Warn("adopting an existing mailbox stream; its configuration is left untouched",
                          {{"stream", name},
                           {"subjects", internal::FormatList(info->subjects)},
                           {"retention", info->retention},
                           {"maxAge", info->maxAge}});
      return {};
    }
  }
  return rt::NewError("stream " + Quote(name) + " already exists but does not capture " + Quote(subject) +
                      " (its subjects are " + internal::FormatList(info->subjects) +
                      "); refusing to rewrite a stream this edge did not create — choose a free name with "
                      "-mesh-mailbox-stream");
}

rt::Error Agent::startMailbox() {
  if (!config_.MailboxEnabled) return {};
  natsx::ConnPtr conn = connection();
  if (!conn) return ErrNotConnected;
  rt::Result<std::shared_ptr<natsx::JetStream>> js = conn->NewJetStream();
  if (!js) return rt::Wrap("create JetStream context for mailbox", js.error());
  if (rt::Error err = acquireMailboxStream(**js)) return err;
  const std::string name = mailboxDurableName(agentID_);
  const std::string subject = mailboxSubject(agentID_);
  natsx::ConsumerSettings c{name, "mailbox for " + agentID_, subject, kMaxAckPending};
  if (rt::Error err = (*js)->AddOrUpdateConsumer(config_.MailboxStream, c)) {
    return rt::Wrap("create mailbox consumer " + Quote(name), err);
  }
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
  {
    std::unique_lock lk(mu_);
    if (stopped_) {
      lk.unlock();
      run->consume->Stop();
      return ErrNotConnected;
    }
    mailbox_ = run;
    mailboxAcquired_ = true;
  }
  observability::Info("mesh mailbox consuming", {{"stream", config_.MailboxStream},
                                                 {"subject", subject},
                                                 {"consumer", name},
                                                 {"maxAge", config_.MailboxMaxAge}});
  return {};
}

bool Agent::keepMailbox() {
  if (!config_.MailboxEnabled) return true;
  std::shared_ptr<mailboxRun> run;
  {
    std::shared_lock lk(mu_);
    if (!mailboxAcquired_ || stopped_) return true;
    run = mailbox_;
  }
  natsx::ConnPtr conn = connection();
  if (!conn) return true;
  if (run) {
    rt::Result<natsx::ConsumerInfo> held = run->stream->GetConsumer(config_.MailboxStream, run->name);
    if (held) return true;
    // Not connected: nothing can be told now; look again later.
    if (!conn->Connected()) return false;
    {
      std::unique_lock lk(mu_);
      mailboxErr_ = "acquire the mailbox again: its consumer cannot be read on the server (" +
                    held.error().Message() + ")";
    }
    stopMailbox();
    observability::Warn("mesh mailbox lost its stream or consumer; acquiring them again",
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

void Agent::stopMailbox() {
  std::shared_ptr<mailboxRun> run;
  {
    std::unique_lock lk(mu_);
    run = std::move(mailbox_);
    mailbox_.reset();
  }
  if (run && run->consume) run->consume->Stop();
}

void Agent::handleMailboxMessage(natsx::JsMsg& msg) {
  std::string_view data = msg.Data();
  if (guard_.checkBytes(data.size())) {
    (void)msg.Term();
    return;
  }
  rt::Result<Envelope> env = decodeEnvelope(data);
  if (!env) {
    observability::Warn("discarding undecodable mailbox message", {{"error", env.error()}});
    (void)msg.Term();
    return;
  }
  // No live rate step: a backlog comes at once, paced by the consumer's
  // unacknowledged window, and a refusal here would lose the message.
  if (auto r = guard_.checkEnvelope(&*env, false, false)) {
    observability::Warn("refusing mailbox message", {{"code", r->code}, {"reason", r->reason}, {"from", env->From}});
    (void)msg.Term();
    return;
  }
  if (env->Type == MessageType::kRequest) {
    observability::Warn("refusing a request on the mailbox subject: it has no reply path",
                        {{"from", env->From},
                         {"hint", "request/reply belongs on the agent inbox subject, which is not streamed"}});
    (void)msg.Term();
    return;
  }
  RequestPayload payload;
  if (!env->Payload.empty()) {
    rt::Result<RequestPayload> p = ParseRequestPayload(env->Payload);
    if (!p) {
      observability::Warn("discarding mailbox message with a malformed payload",
                          {{"from", env->From}, {"error", p.error()}});
      (void)msg.Term();
      return;
    }
    payload = std::move(*p);
  }
  if (payload.Skill == "invoke") {
    observability::Warn(
        "refusing a remote task on the mailbox subject: at-least-once delivery cannot run it exactly once",
        {{"from", env->From}, {"hint", "invoke belongs on the agent inbox subject, which is once per call"}});
    (void)msg.Term();
    return;
  }
  Handler handler;
  {
    std::shared_lock lk(mu_);
    auto it = handlers_.find(payload.Skill);
    if (it != handlers_.end()) handler = it->second;
  }
  if (!handler) {
    observability::Warn("discarding mailbox message for an unknown skill",
                        {{"from", env->From}, {"skill", payload.Skill}, {"id", env->ID}});
    (void)msg.Term();
    return;
  }
  auto [fp, verified] = guard_.callerIdentity(*env);
  RequestMeta meta{env->TaskID, env->From, env->Trace, verified, fp};
  rt::Result<ojson> out = handler(rt::Background(), payload.Input, meta);
  if (!out) {
    int code = codeOf(out.error());
    std::string reason = out.error().Message();
    if (retryableCode(code)) {
      observability::Warn("mailbox delivery will be retried", {{"from", env->From},
                                                                {"skill", payload.Skill},
                                                                {"code", code},
                                                                {"reason", reason},
                                                                {"retryIn", kRetryIn}});
      (void)msg.NakWithDelay(std::chrono::duration_cast<natsx::Millis>(kRetryIn));
    } else {
      observability::Warn("discarding mailbox message after a permanent failure",
                          {{"from", env->From}, {"skill", payload.Skill}, {"code", code}, {"reason", reason}});
      (void)msg.Term();
    }
    return;
  }
  if (rt::Error err = msg.Ack()) {
    observability::Warn("failed to ack a mailbox message; it will be redelivered",
                        {{"from", env->From}, {"skill", payload.Skill}, {"error", err}});
    return;
  }
  observability::Info("mailbox message handled", {{"from", env->From},
                                                   {"skill", payload.Skill},
                                                   {"taskId", env->TaskID},
                                                   {"verified", verified},
                                                   {"output", truncateForLog(std::optional<ojson>(*out))}});
}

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
  if (!subjectSafeID(target)) {
    return rt::NewError("target " + Quote(target) +
                        " cannot be used in a NATS subject (no blanks, \"*\", \">\" or empty dot-separated parts)");
  }
  rt::Result<std::shared_ptr<natsx::JetStream>> js = conn->NewJetStream();
  if (!js) return rt::Wrap("create JetStream context", js.error());
  Envelope env = envelope(MessageType::kEmit, target, taskID);
  RequestPayload p{skill, input, "", ""};
  if (rt::Error err = attachPayload(identity_.get(), env, std::optional<ojson>(ToJSON(p)))) return err;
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
  if (mailbox_) j["consumer"] = mailbox_->name;
  j["enabled"] = config_.MailboxEnabled;
  if (!mailboxErr_.empty()) j["error"] = mailboxErr_;
  j["running"] = mailbox_ != nullptr;
  j["stream"] = config_.MailboxStream;
  j["subject"] = mailboxSubject(agentID_);
  return j;
}

}  // namespace bellwick::mesh
