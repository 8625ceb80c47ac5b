/*
 * Builds chat ingress records and runs a test agent that sends them and sorts what comes back. The
 * agent's callback puts each envelope into acks_ or others_ under mu_ and wakes the waiters on
 * cv_. The request id returned by Batch and Send is the key for looking up acknowledgements later.
 * Acknowledgements stay in acks_ and can be read repeatedly, while NextOther removes the envelope
 * it returns.
 */
#include "support/ingress_agent.h"

#include <google/protobuf/unknown_field_set.h>
#include <gtest/gtest.h>
#include <openssl/evp.h>
#include <zstd.h>

#include <algorithm>
#include <array>
#include <cstdio>
#include <nlohmann/json.hpp>

namespace bellwick::e2e {

std::string Sha256(std::string_view data) {
  std::array<unsigned char, EVP_MAX_MD_SIZE> md{};
  unsigned int len = 0;
  EVP_Digest(data.data(), data.size(), md.data(), &len, EVP_sha256(), nullptr);
  std::string out;
  // Two hex digits and the terminating NUL. The byte 10 becomes "0a", so the 32-byte digest gives
  // 64 characters.
  char buf[3];
  for (unsigned int i = 0; i < len; ++i) {
    std::snprintf(buf, sizeof buf, "%02x", md[i]);
    out += buf;
  }
  return out;
}

std::string Zstd(std::string_view text) {
  // Starts at the worst-case size, so the output always fits, then cuts to the length actually
  // written. The last argument is the compression level, a fast one.
  std::string out(ZSTD_compressBound(text.size()), '\0');
  out.resize(ZSTD_compress(out.data(), out.size(), text.data(), text.size(), 1));
  return out;
}

gw::ChatIngressRecord Token(const std::string& text) {
  gw::ChatIngressRecord r;
  // Building the event through the JSON library escapes quotes and control characters in `text`.
  // dump() throws when the text is not valid UTF-8.
  r.mutable_delta()->set_event_json(nlohmann::json{{"type", "token"}, {"text", text}}.dump());
  return r;
}

namespace {

// One template serves both message types, which share these setters. Size and digest describe the
// plain text, not the compressed bytes.
template <class Msg>
void Fill(Msg* m, std::string_view text, uint64_t covers, uint64_t revision) {
  m->set_covers_through_seq(covers);
  m->set_revision(revision);
  m->set_compressed_projection(Zstd(text));
  m->set_uncompressed_bytes(text.size());
  m->set_sha256(Sha256(text));
}

}  // namespace

void Project(gw::ChatIngressCheckpoint* m, std::string_view text, uint64_t covers,
             uint64_t revision) {
  Fill(m, text, covers, revision);
}
void Project(gw::ChatIngressTerminal* m, std::string_view text, uint64_t covers,
             uint64_t revision) {
  Fill(m, text, covers, revision);
}

gw::ChatIngressRecord Checkpoint(uint64_t covers, uint64_t revision, std::string_view text) {
  gw::ChatIngressRecord r;
  Project(r.mutable_checkpoint(), text, covers, revision);
  return r;
}

gw::ChatIngressRecord Terminal(uint64_t covers, uint64_t revision, std::string_view text) {
  gw::ChatIngressRecord r;
  Project(r.mutable_terminal(), text, covers, revision);
  r.mutable_terminal()->set_state("completed");
  return r;
}

IngressAgent::IngressAgent(uint16_t port, std::string id, std::vector<std::string> capabilities) {
  AgentOptions o;
  o.id = std::move(id);
  o.capabilities = std::move(capabilities);
  o.on_envelope = [this](TestAgent&, const gw::GatewayEnvelope& env) {
    std::lock_guard<std::mutex> lock(mu_);
    if (env.has_chat_ingress_ack()) {
      // Stamped on arrival, so AckedAt does not depend on when the test gets round to asking.
      acks_.push_back({env.request_id(), env.chat_ingress_ack(), std::chrono::steady_clock::now()});
    } else {
      others_.push_back(env);
    }
    // Waiters may want different ids or the other queue; waking just one could pick a thread whose
    // condition still fails.
    cv_.notify_all();
  };
  agent_ = TestAgent::SignIn(port, std::move(o));
}

std::string IngressAgent::Batch(const std::string& run, const std::string& conv, uint64_t first,
                                std::vector<gw::ChatIngressRecord> records) {
  gw::AgentEnvelope env;
  const std::string rid = NextID();
  env.set_request_id(rid);
  auto* b = env.mutable_chat_ingress_batch();
  b->set_run_id(run);
  b->set_conversation_id(conv);
  b->set_first_seq(first);
  for (auto& r : records) *b->add_records() = std::move(r);
  // A failed send marks the test as failed but does not stop it, and the id is returned all the
  // same.
  EXPECT_TRUE(agent_->SendEnvelope(env));
  return rid;
}

std::string IngressAgent::Send(const std::function<void(gw::AgentEnvelope&)>& fill) {
  gw::AgentEnvelope env;
  const std::string rid = NextID();
  env.set_request_id(rid);
  // Runs after the id is set, so `fill` should leave the request id alone: the generated one is
  // returned.
  fill(env);
  EXPECT_TRUE(agent_->SendEnvelope(env));
  return rid;
}

// The predicate rebuilds `out` at each check, since appending to the previous result would count
// acknowledgements twice. When the limit passes, the result holds the fewer than `n` that came.
std::vector<gw::ChatIngressAck> IngressAgent::Acks(const std::string& rid, size_t n, Millis limit) {
  std::unique_lock<std::mutex> lock(mu_);
  std::vector<gw::ChatIngressAck> out;
  cv_.wait_for(lock, limit, [&] {
    out.clear();
    for (const auto& a : acks_)
      if (a.rid == rid) out.push_back(a.ack);
    return out.size() >= n;
  });
  return out;
}

std::optional<gw::ChatIngressAck> IngressAgent::AckFor(const std::string& rid, Millis limit) {
  auto v = Acks(rid, 1, limit);
  if (v.empty()) return std::nullopt;
  return v.front();
}

// Does not wait; gives the arrival time of the first acknowledgement under `rid`.
std::optional<std::chrono::steady_clock::time_point> IngressAgent::AckedAt(const std::string& rid) {
  std::lock_guard<std::mutex> lock(mu_);
  for (const auto& a : acks_)
    if (a.rid == rid) return a.at;
  return std::nullopt;
}

size_t IngressAgent::AckCount(const std::string& rid) {
  std::lock_guard<std::mutex> lock(mu_);
  return std::count_if(acks_.begin(), acks_.end(), [&](const auto& a) { return a.rid == rid; });
}

std::optional<gw::GatewayEnvelope> IngressAgent::NextOther(Millis limit) {
  std::unique_lock<std::mutex> lock(mu_);
  if (!cv_.wait_for(lock, limit, [&] { return !others_.empty(); })) return std::nullopt;
  auto env = others_.front();
  others_.pop_front();
  return env;
}

size_t IngressAgent::OthersWaiting() {
  std::lock_guard<std::mutex> lock(mu_);
  return others_.size();
}

// Needs `bytes` of at least 4, the length of [""]; below that the unsigned subtraction for the
// last string would wrap.
std::string ArrayText(size_t bytes) {
  const std::string item = "\"" + std::string(1000, 'p') + "\",";
  std::string text = "[";
  text.reserve(bytes);
  while (text.size() + item.size() + 4 < bytes) text += item;
  // The last string makes up the exact size; its two quotes and the bracket are the 3 subtracted.
  // For 2000 bytes, one 1003-byte item brings the text to 1004, then 993 letters and 3 more
  // characters reach 2000.
  text += "\"" + std::string(bytes - text.size() - 3, 'q') + "\"]";
  return text;
}

std::vector<gw::ChatIngressRecord> Checkpoints(size_t n, const std::string& text) {
  // The text is compressed and hashed once; the copies differ only in their numbers. With `n` of 3
  // they cover 0, 1, 2 at revisions 1, 2, 3.
  const gw::ChatIngressRecord first = Checkpoint(0, 1, text);
  std::vector<gw::ChatIngressRecord> out;
  for (size_t i = 0; i < n; ++i) {
    gw::ChatIngressRecord r = first;
    r.mutable_checkpoint()->set_covers_through_seq(i);
    r.mutable_checkpoint()->set_revision(i + 1);
    out.push_back(std::move(r));
  }
  return out;
}

namespace {

// Encodes a single field as tag, length and bytes, without needing a message object for it.
std::string Length(uint32_t field, const std::string& value) {
  google::protobuf::UnknownFieldSet set;
  set.AddLengthDelimited(static_cast<int>(field), value);
  std::string out;
  set.SerializeToString(&out);
  return out;
}

}  // namespace

std::string EmptyRecordsFrame(size_t bytes, const std::string& rid) {
  gw::ChatIngressBatch head;
  head.set_run_id("run-empty");
  head.set_conversation_id("conv-empty");
  head.set_first_seq(1);
  // Serialized protobuf fields can simply be joined end to end, so the records are appended as raw
  // bytes rather than built as objects. The batch stays within `bytes`; the envelope and frame
  // around it add a little more.
  std::string batch = head.SerializeAsString();
  const std::string record = Length(gw::ChatIngressBatch::kRecordsFieldNumber, "");
  batch.reserve(bytes);
  while (batch.size() + record.size() <= bytes) batch += record;
  gw::AgentEnvelope env;
  env.set_request_id(rid);
  const std::string envelope =
      env.SerializeAsString() + Length(gw::AgentEnvelope::kChatIngressBatchFieldNumber, batch);
  return Length(gw::AgentClientFrame::kEnvelopeFieldNumber, envelope);
}

}  // namespace bellwick::e2e
