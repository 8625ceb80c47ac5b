// Inbound envelope verification on one core: decode, signed bytes, Ed25519,
// fingerprint (keys cached by their PEM text), against OpenSSL's own Ed25519
// verification of the same signed bytes with an already parsed key, in the
// same run. Reports both rates and their ratio for 1 KiB and 64 KiB payloads.
//
//   build/bench/mesh_verify_benchmark
//
// The default build is Debug with sanitizers, which slow the mesh's code but
// not the system OpenSSL; compare the ratio in an optimised build. The
// target is a ratio of at least 0.8 for 1 KiB payloads; with 64 KiB the
// payload's SHA-256 and the JSON scan dominate.
#include <benchmark/benchmark.h>
#include <openssl/evp.h>

#include <chrono>
#include <cstdlib>
#include <string>

#include "mesh/envelope.h"
#include "mesh/identity.h"

namespace bellwick {
namespace {

using Clock = std::chrono::steady_clock;

// A signed request envelope whose payload is about `bytes` long.
std::string SignedEnvelope(const mesh::Identity& id, size_t bytes) {
  mesh::Envelope e = mesh::newEnvelope(id.AgentID, &id, mesh::MessageType::kRequest, "acme/me", "");
  mesh::RequestPayload p{.Skill = "invoke", .Input = {{"prompt", std::string(bytes, 'x')}}};
  if (mesh::attachPayload(&id, e, std::optional(mesh::ToJSON(p)))) std::abort();
  return *mesh::marshal(e);
}

void BM_VerifyEnvelope(benchmark::State& state) {
  const size_t bytes = static_cast<size_t>(state.range(0));
  mesh::IdentityPtr id = *mesh::GenerateIdentity("acme/peer");
  const std::string wire = SignedEnvelope(*id, bytes);

  // The baseline: OpenSSL verifying the same signed bytes.
  mesh::Envelope decoded = *mesh::decodeEnvelope(wire);
  const std::string msg = mesh::SigningPayload(decoded);
  const std::string sig = *mesh::hexDecode(decoded.Signature);
  mesh::ParsedKey key = *mesh::parsePublicKey(decoded.PublicKey);
  EVP_MD_CTX* ctx = EVP_MD_CTX_new();

  constexpr int kBatch = 64;
  Clock::duration meshTime{}, sslTime{};
  int64_t meshCount = 0, sslCount = 0;
  for (auto _ : state) {
    auto t0 = Clock::now();
    for (int i = 0; i < kBatch; ++i) {
      rt::Result<mesh::Envelope> env = mesh::decodeEnvelope(wire);
      if (!env || mesh::VerifyEnvelope(*env)) std::abort();
      rt::Result<std::string> fp = mesh::EnvelopeFingerprint(*env);
      benchmark::DoNotOptimize(fp);
    }
    auto t1 = Clock::now();
    for (int i = 0; i < kBatch; ++i) {
      EVP_MD_CTX_reset(ctx);
      if (EVP_DigestVerifyInit(ctx, nullptr, nullptr, nullptr, key.pkey.get()) != 1 ||
          EVP_DigestVerify(ctx, reinterpret_cast<const unsigned char*>(sig.data()), sig.size(),
                           reinterpret_cast<const unsigned char*>(msg.data()), msg.size()) != 1) {
        std::abort();
      }
    }
    auto t2 = Clock::now();
    meshTime += t1 - t0;
    sslTime += t2 - t1;
    meshCount += kBatch;
    sslCount += kBatch;
  }
  EVP_MD_CTX_free(ctx);
  double meshRate = meshCount / std::chrono::duration<double>(meshTime).count();
  double sslRate = sslCount / std::chrono::duration<double>(sslTime).count();
  state.counters["envelope_bytes"] = static_cast<double>(wire.size());
  state.counters["mesh_verifies_per_s"] = meshRate;
  state.counters["openssl_verifies_per_s"] = sslRate;
  state.counters["ratio"] = meshRate / sslRate;
}
BENCHMARK(BM_VerifyEnvelope)->Arg(1024)->Arg(64 * 1024)->Unit(benchmark::kMillisecond);

}  // namespace
}  // namespace bellwick

BENCHMARK_MAIN();
