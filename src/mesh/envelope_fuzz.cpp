// Fuzz target of the envelope reader and the inbound guard: bytes in, the
// guard's verdict out, as the inbox takes a message. Input: a selector byte
// (the verify mode: off, prefer or require), then the message. Promises:
// nothing crashes or overflows, whatever the bytes; a decoded envelope's text
// nests no deeper than the limit and writes back into an envelope that reads
// again the same; a refusal carries a mesh code and a reason; an admitted
// envelope has a time the clock holds, within the window, and under
// "require" a signature that verifies.
#include <memory>

#include "fuzz/fuzz_target.h"
#include "mesh/envelope.h"
#include "mesh/guard.h"
#include "mesh/identity.h"
#include "mesh/mesh_time.h"
#include "observability/log.h"
#include "rt/json_depth.h"
#include "rt/json_text.h"

namespace mesh = bellwick::mesh;
namespace fuzz = bellwick::fuzz;

namespace {

const mesh::Time kNow = *mesh::ParseTime("2026-03-01T12:00:00Z");

mesh::inboundGuard& guardFor(uint8_t selector) {
  static const char* const kModes[] = {"off", "prefer", "require"};
  static std::unique_ptr<mesh::inboundGuard> guards[3];
  const size_t i = selector % 3;
  if (!guards[i]) {
    // The guard logs each refusal; the fuzzer needs none of it.
    bellwick::observability::SetSinkForTest([](std::string_view, void*) {}, nullptr);
    mesh::Config c = mesh::DefaultConfig();
    c.AgentID = "acme/me";
    c.VerifyMode = kModes[i];
    c.normalize();
    guards[i] = std::make_unique<mesh::inboundGuard>("acme/me", c, [] { return kNow; });
  }
  return *guards[i];
}

bool sameEnvelope(const mesh::Envelope& a, const mesh::Envelope& b) {
  return a.Version == b.Version && a.ID == b.ID && a.Type == b.Type && a.TS == b.TS &&
         a.From == b.From && a.To == b.To && a.TaskID == b.TaskID && a.Trace == b.Trace &&
         a.Payload == b.Payload && a.Error == b.Error && a.InReplyTo == b.InReplyTo &&
         a.Signature == b.Signature && a.PublicKey == b.PublicKey && a.Fingerprint == b.Fingerprint;
}

}  // namespace

extern "C" int LLVMFuzzerTestOneInput(const uint8_t* data, size_t size) {
  fuzz::Input in(data, size);
  const uint8_t selector = in.Byte();
  const std::string_view bytes = in.Rest();
  mesh::inboundGuard& guard = guardFor(selector);
  if (guard.checkBytes(bytes.size())) return 0;
  bellwick::rt::Result<mesh::Envelope> env = mesh::decodeEnvelope(bytes);
  if (!env) return 0;
  fuzz::Require(bellwick::rt::JsonDepthWithin(bytes),
                "a decoded envelope nests within the depth limit");

  bellwick::rt::Result<std::string> wire = mesh::marshal(*env);
  fuzz::Require(wire.ok(), "a decoded envelope writes back");
  bellwick::rt::Result<mesh::Envelope> again = mesh::decodeEnvelope(*wire);
  fuzz::Require(again.ok(), "a written envelope reads back");
  bool plainText =
      true;  // invalid UTF-8 is written as U+FFFD, so only valid text reads back the same
  for (const std::string* s :
       {&env->Version, &env->ID, &env->Type, &env->TS, &env->From, &env->To, &env->TaskID,
        &env->InReplyTo, &env->Signature, &env->PublicKey, &env->Fingerprint}) {
    plainText = plainText && bellwick::rt::JSONString(*s) == "\"" + *s + "\"";
  }
  for (const std::string* s :
       {env->Trace ? &env->Trace->TraceID : nullptr, env->Trace ? &env->Trace->SpanID : nullptr,
        env->Error ? &env->Error->Message : nullptr}) {
    plainText = plainText && (!s || bellwick::rt::JSONString(*s) == "\"" + *s + "\"");
  }
  if (plainText)
    fuzz::Require(sameEnvelope(*env, *again), "a written envelope reads back the same");

  std::optional<mesh::guardRejection> verdict = guard.checkEnvelope(&*env, true);
  if (verdict) {
    fuzz::Require(verdict->code == 2001 || verdict->code == 3004 || verdict->code == 4002,
                  "a refusal carries a guard code");
    fuzz::Require(!verdict->reason.empty(), "a refusal gives its reason");
    return 0;
  }
  std::optional<mesh::Time> ts = mesh::ParseTime(env->TS);
  fuzz::Require(ts.has_value(), "an admitted envelope has a time the clock holds");
  const mesh::Duration off = *ts > kNow ? *ts - kNow : kNow - *ts;
  fuzz::Require(off <= std::chrono::minutes(5),
                "an admitted envelope is within the clock skew window");
  if (selector % 3 == 2)
    fuzz::Require(!mesh::VerifyEnvelope(*env), "under require an admitted envelope is signed");
  (void)guard.callerIdentity(*env);
  return 0;
}

std::vector<std::string> bellwick::fuzz::Seeds() {
  mesh::IdentityPtr peer = *mesh::GenerateIdentity("acme/peer");
  auto build = [&](std::string_view ts, bool sign, std::string_view payload) {
    mesh::Envelope e =
        mesh::newEnvelope("acme/peer", nullptr, mesh::MessageType::kRequest, "acme/me", "t1");
    e.TS = std::string(ts);
    e.Payload = std::string(payload);
    if (sign) (void)mesh::Sign(peer.get(), e);
    e.Payload = "0";
    std::string wire = *mesh::marshal(e);
    const std::string slot = "\"payload\":0";
    return wire.replace(wire.find(slot), slot.size(), "\"payload\":" + std::string(payload));
  };
  const std::string ping = R"({"skill":"ping","input":{"text":"hi"}})";
  std::vector<std::string> out;
  for (char mode : {'\0', '\1', '\2'}) {
    for (const std::string& msg :
         {build("2026-03-01T12:00:00Z", true, ping),
          build("2026-03-01T12:00:01.5+00:00", false, ping),
          build("9999-12-31T23:59:59Z", true, ping), build("0001-01-01T00:00:00Z", false, ping),
          build("2026-03-01T12:00:00Z", true,
                R"({"skill":"x","input":)" + std::string(510, '[') + std::string(510, ']') + "}"),
          build("2026-03-01T12:00:00Z", false, std::string(600, '[') + std::string(600, ']')),
          std::string(
              R"({"v":"0.3.0","id":"x","type":"respond","ts":"2026-03-01T12:00:00Z","from":"a",)"
              R"("error":{"code":4002,"message":"slow down","retryable":true},"trace":null})"),
          std::string("{nope")}) {
      out.push_back(std::string(1, mode) + msg);
    }
  }
  return out;
}
