// Fuzz target of checkpoint projection decoding, run with -malloc_limit_mb=200:
// the declared and compressed sizes bound the memory a projection may take.
// Input: a mode byte, eight bytes of declared size, a hash field, then the
// payload. Mode bit 0 set: the payload is the uncompressed text, compressed
// here (with the true size and hash unless bit 1 asks for the declared ones);
// clear: the payload is taken as the compressed bytes. Promises: an accepted
// projection is exactly as long as declared, hashes to the declared SHA-256
// and is at most 64 MiB; a refusal carries a code and a message.
#include <zstd.h>

#include <cstring>

#include "fuzz/fuzz_target.h"
#include "proto/v2/gateway.pb.h"
#include "session/internal/ingress_test_support.h"
#include "session/projection.h"

namespace gw = bellwick::gateway::v2;
namespace session = bellwick::session;
namespace fuzz = bellwick::fuzz;

namespace {

using bellwick::session::testing::Zstd;

std::string Encode(uint8_t mode, uint64_t declared, std::string_view hash,
                   std::string_view payload) {
  std::string out(1, static_cast<char>(mode));
  for (int i = 0; i < 8; ++i) out.push_back(static_cast<char>(declared >> (8 * i)));
  out.append(hash);
  out.push_back('\0');
  out.append(payload);
  return out;
}

}  // namespace

extern "C" int LLVMFuzzerTestOneInput(const uint8_t* data, size_t size) {
  fuzz::Input in(data, size);
  const uint8_t mode = in.Byte();
  uint64_t declared = 0;
  for (int i = 0; i < 8; ++i) declared |= uint64_t{in.Byte()} << (8 * i);
  std::string hash(in.Field());
  const std::string_view payload = in.Rest();

  gw::ChatIngressCheckpoint cp;
  if (mode & 1) {
    cp.set_compressed_projection(Zstd(payload));
    if (!(mode & 2)) {
      declared = payload.size();
      hash = session::Sha256Hex(payload);
    }
  } else {
    cp.set_compressed_projection(std::string(payload));
  }
  cp.set_uncompressed_bytes(declared);
  cp.set_sha256(hash);

  session::ProjectionOf<gw::ChatIngressCheckpoint> view(&cp);
  session::ProjectionResult r = session::decodeChatIngressProjection(&view);
  if (r.err) {
    fuzz::Require(!r.err->code.empty() && !r.err->message.empty(),
                  "a refusal has a code and a message");
    return 0;
  }
  fuzz::Require(r.text.size() == declared, "an accepted projection has the declared size");
  fuzz::Require(r.text.size() <= session::kMaxProjectionBytes,
                "an accepted projection is at most 64 MiB");
  fuzz::Require(session::Sha256Hex(r.text) == session::normalizeIngressHash(hash),
                "an accepted projection has the declared hash");
  if (mode & 1) fuzz::Require(r.text == payload, "a projection decodes to what was compressed");
  return 0;
}

std::vector<std::string> bellwick::fuzz::Seeds() {
  const std::string transcript =
      session::testing::TranscriptJSON({{"u1", "user", "hi"}, {"a1", "assistant", "hello"}});
  const std::string packed = Zstd(transcript);
  // A bomb: 100 MiB of zeros streamed with a 128 MiB window and no declared
  // content size.
  std::string bomb;
  {
    ZSTD_CCtx* c = ZSTD_createCCtx();
    ZSTD_CCtx_setParameter(c, ZSTD_c_windowLog, 27);
    ZSTD_CCtx_setParameter(c, ZSTD_c_compressionLevel, 1);
    const std::string zeros(1 << 20, '\0');
    std::string out(ZSTD_compressBound(zeros.size()) * 100 + 1024, '\0');
    ZSTD_outBuffer ob{out.data(), out.size(), 0};
    for (int i = 0; i < 100; ++i) {
      ZSTD_inBuffer ib{zeros.data(), zeros.size(), 0};
      ZSTD_compressStream2(c, &ob, &ib, i == 99 ? ZSTD_e_end : ZSTD_e_continue);
    }
    out.resize(ob.pos);
    bomb = std::move(out);
    ZSTD_freeCCtx(c);
  }
  return {
      Encode(1, 0, "", transcript),
      Encode(0, transcript.size(), session::Sha256Hex(transcript), packed),
      Encode(0, transcript.size(), " " + session::Sha256Hex(transcript) + " ", packed),
      Encode(3, transcript.size() + 1, session::Sha256Hex(transcript), transcript),
      Encode(0, 1, session::Sha256Hex("x"), bomb),
      Encode(0, 100ull << 20, std::string(64, '0'), bomb),
      Encode(0, 65ull << 20, "zz", "\x28\xb5\x2f\xfd"),
  };
}
