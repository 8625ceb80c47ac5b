// Decoding and verifying checkpoint projections: size limits, a Zstandard
// decoder with a bounded window and a bounded read, size, SHA-256 and the JSON
// array check, in that order.
#include "session/projection.h"

#include <openssl/evp.h>
#include <zstd.h>

#include <algorithm>
#include <array>
#include <memory>
#include <nlohmann/json.hpp>

#include "session/internal/flat_json.h"
#include "session/internal/strings.h"

namespace bellwick::session {

namespace {

// A 64 MiB window: the decoder never needs more memory than the output limit.
constexpr int kWindowLogMax = 26;
// 2^26 is 67,108,864 bytes, exactly 64 MiB. Changing either constant alone stops the build.
static_assert((1ull << kWindowLogMax) == kMaxProjectionBytes);

// The text stays empty, so bytes decoded before a later check failed never reach the caller.
ProjectionResult Refused(std::string code, std::string message) {
  return ProjectionResult{{}, chatIngressRecordError{std::move(code), std::move(message)}};
}

struct DCtxFree {
  void operator()(ZSTD_DCtx* d) const { ZSTD_freeDCtx(d); }
};

// Decompresses `in` into at most `limit` bytes (the caller passes the output
// limit + 1 to detect an over-long stream). Returns an error text on failure.
std::optional<std::string> Decompress(ZSTD_DCtx* d, std::string_view in, size_t limit,
                                      size_t sizeHint, std::string& out) {
  // The hint is the declared size plus one. For a declared 3000 the buffer gets 3001 bytes, so a
  // correct stream leaves one byte free and the end test below can recognise its end without
  // growing the buffer. The hint only sets the starting size: small ones are raised to 1024 and
  // large ones cut to `limit`.
  out.resize(std::min(limit, std::max<size_t>(sizeHint, 1024)));
  size_t pos = 0;
  ZSTD_inBuffer ib{in.data(), in.size(), 0};
  size_t ret = 1;
  for (;;) {
    if (pos == out.size()) {
      if (out.size() >= limit) break;  // the bounded read stops here
      out.resize(std::min(limit, out.size() * 2));
    }
    // Rebuilt on each pass, since a resize may have moved the buffer; `pos` makes the decoder
    // append.
    ZSTD_outBuffer ob{out.data(), out.size(), pos};
    ret = ZSTD_decompressStream(d, &ob, &ib);
    if (ZSTD_isError(ret)) return std::string(ZSTD_getErrorName(ret));
    pos = ob.pos;
    const bool outputFull = ob.pos == ob.size;
    // Used-up input alone does not mean the end: with a full buffer the decoder may still hold
    // output to flush. A return of 0 means a frame is complete, and input left after it is decoded
    // as a further frame.
    if (ib.pos == ib.size && !outputFull) {
      if (ret != 0) return std::string("unexpected EOF");  // a frame was cut short
      break;
    }
  }
  // Cuts off the unused tail, so that the caller compares the real decoded length with the
  // declared one.
  out.resize(pos);
  return std::nullopt;
}

// Valid JSON whose top-level value is an array. The check builds no value, so
// neither memory nor nesting depth grows with the input.
bool IsJSONArray(std::string_view text) {
  size_t i = 0;
  while (i < text.size() && internal::flatjson::IsSpace(text[i])) ++i;
  // The parser accepts any JSON value, such as an object or a number, so the first character
  // decides that it is an array. Empty or blank text is refused here.
  if (i == text.size() || text[i] != '[') return false;
  return nlohmann::json::accept(text);
}

}  // namespace

// Lower-casing matches the digits Sha256Hex produces, so a plain string comparison works. Length
// and digits are not checked here.
std::string normalizeIngressHash(std::string_view sha256) {
  std::string out = internal::Trim(sha256);
  std::transform(out.begin(), out.end(), out.begin(), [](unsigned char c) {
    return static_cast<char>(c >= 'A' && c <= 'Z' ? c - 'A' + 'a' : c);
  });
  return out;
}

std::string normalizedProjectionHash(const chatIngressProjection* projection) {
  if (!projection) return {};
  return normalizeIngressHash(projection->GetSha256());
}

// Empty text passes, so the decoder checks the length before calling this.
bool IsHexText(std::string_view s) {
  return std::all_of(s.begin(), s.end(), [](unsigned char c) {
    return (c >= '0' && c <= '9') || (c >= 'a' && c <= 'f') || (c >= 'A' && c <= 'F');
  });
}

std::string Sha256Hex(std::string_view data) {
  std::array<unsigned char, EVP_MAX_MD_SIZE> md{};
  unsigned int len = 0;
  // On failure the result is empty, which cannot equal a 64-character hash, so the decoder reports
  // a mismatch.
  if (EVP_Digest(data.data(), data.size(), md.data(), &len, EVP_sha256(), nullptr) != 1) return {};
  static constexpr char kHex[] = "0123456789abcdef";
  std::string out(static_cast<size_t>(len) * 2, '0');
  for (unsigned int i = 0; i < len; ++i) {
    // Each byte gives two digits, high half first: 0xAF becomes "af", and the 32 bytes of a
    // SHA-256 become 64 characters.
    out[2 * i] = kHex[md[i] >> 4];
    out[2 * i + 1] = kHex[md[i] & 0xF];
  }
  return out;
}

ProjectionResult decodeChatIngressProjection(const chatIngressProjection* projection) {
  if (!projection) return Refused("invalid_checkpoint", "checkpoint projection is required");
  const uint64_t declared = projection->GetUncompressedBytes();
  // Refusing large values first also keeps the later `declared + 1` from wrapping to zero.
  if (declared > kMaxProjectionBytes)
    return Refused("projection_too_large", "uncompressed projection exceeds 64 MiB");
  const std::string& compressed = projection->GetCompressedProjection();
  if (compressed.empty()) return Refused("invalid_checkpoint", "compressed projection is required");
  if (compressed.size() > kMaxProjectionBytes)
    return Refused("projection_too_large", "compressed projection exceeds 64 MiB");

  std::unique_ptr<ZSTD_DCtx, DCtxFree> decoder(ZSTD_createDCtx());
  if (!decoder)
    return Refused("invalid_projection_compression",
                   "cannot initialize zstd decoder: cannot allocate decoder");
  // Without this, a frame header could ask for a window above the output limit; such a frame now
  // fails to decode.
  if (size_t r = ZSTD_DCtx_setParameter(decoder.get(), ZSTD_d_windowLogMax, kWindowLogMax);
      ZSTD_isError(r)) {
    return Refused("invalid_projection_compression",
                   std::string("cannot initialize zstd decoder: ") + ZSTD_getErrorName(r));
  }

  ProjectionResult out;
  // The extra byte tells a projection of exactly 64 MiB, which is allowed, from a longer one cut
  // off at the limit.
  const size_t limit = static_cast<size_t>(kMaxProjectionBytes) + 1;
  if (auto err = Decompress(decoder.get(), compressed, limit, static_cast<size_t>(declared) + 1,
                            out.text)) {
    return Refused("invalid_projection_compression", "cannot decompress projection: " + *err);
  }
  // Frees the decoder's window before the hashing and JSON passes, which need only the text.
  decoder.reset();
  if (out.text.size() > kMaxProjectionBytes)
    return Refused("projection_too_large", "uncompressed projection exceeds 64 MiB");
  if (out.text.size() != declared) {
    return Refused("projection_size_mismatch", "projection size is " +
                                                   std::to_string(out.text.size()) +
                                                   " bytes, expected " + std::to_string(declared));
  }
  const std::string hash = normalizedProjectionHash(projection);
  if (hash.size() != 64)
    return Refused("invalid_projection_sha256",
                   "projection sha256 must be a 64-character hex digest");
  if (!IsHexText(hash))
    return Refused("invalid_projection_sha256", "projection sha256 is not valid hexadecimal");
  if (Sha256Hex(out.text) != hash)
    return Refused("projection_hash_mismatch",
                   "projection sha256 does not match decompressed content");
  // Runs last, so only text that matches its declared size and hash is parsed.
  if (!IsJSONArray(out.text))
    return Refused("invalid_projection_json", "projection must be a JSON array");
  return out;
}

}  // namespace bellwick::session
