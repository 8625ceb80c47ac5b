/*
 * Starts from a checkpoint that decodes, damages at most one aspect of it, and checks either the
 * returned text or the exact error code and message. Good builds that checkpoint, a test
 * overwrites a field, and Decode runs the decoder on the result. Since everything else still
 * matches, a refusal can be pinned to the one change. The cases cover damaged fields, the JSON
 * array rule, an absent projection, joined frames and both sides of the 64 MiB limit.
 */
#include "session/projection.h"

#include <gtest/gtest.h>

#include <functional>
#include <string>

#include "proto/v2/gateway.pb.h"
#include "session/internal/ingress_test_support.h"

namespace bellwick::session {
namespace {

using testing::SetProjection;
using testing::Zstd;

ProjectionResult Decode(const v2::ChatIngressCheckpoint& cp) {
  ProjectionOf<v2::ChatIngressCheckpoint> p(&cp);
  return decodeChatIngressProjection(&p);
}

v2::ChatIngressCheckpoint Good(std::string_view text) {
  v2::ChatIngressCheckpoint cp;
  SetProjection(&cp, text, 0, 1);
  return cp;
}

// One table row: tweak edits a fresh valid checkpoint in place. With an empty code the message is
// not looked at.
struct Case {
  std::string name;
  std::function<void(v2::ChatIngressCheckpoint&)> tweak;
  std::string code;     // empty: accepted
  std::string message;  // checked when set; a prefix when it ends with "*"
};

TEST(Projection, DecodeTable) {
  const std::string entries = R"([{"id":"u1","kind":"user","text":"hi"}])";
  // The entries text is 39 bytes long, so the row declaring one byte more expects "projection size
  // is 39 bytes, expected 40". The declared 67108865 is 64 * 1024 * 1024 + 1, the smallest size
  // over the limit.
  const std::vector<Case> cases = {
      {"accepted", [](auto&) {}, "", ""},
      {"hash in upper case with spaces",
       [&](auto& cp) {
         std::string h = Sha256Hex(entries);
         for (char& c : h) c = static_cast<char>(std::toupper(static_cast<unsigned char>(c)));
         cp.set_sha256("  " + h + "\t");
       },
       "", ""},
      {"declared above 64 MiB", [](auto& cp) { cp.set_uncompressed_bytes(67108865); },
       "projection_too_large", "uncompressed projection exceeds 64 MiB"},
      {"no compressed bytes", [](auto& cp) { cp.clear_compressed_projection(); },
       "invalid_checkpoint", "compressed projection is required"},
      {"not zstd", [](auto& cp) { cp.set_compressed_projection("not a zstd frame"); },
       "invalid_projection_compression", "cannot decompress projection: *"},
      {"frame cut short",
       [](auto& cp) {
         // Dropping the tail keeps the frame's opening bytes intact, so decoding fails at the
         // missing end and not at the start as in the row above.
         std::string z = cp.compressed_projection();
         cp.set_compressed_projection(z.substr(0, z.size() - 3));
       },
       "invalid_projection_compression", "cannot decompress projection: *"},
      {"declared one byte more", [&](auto& cp) { cp.set_uncompressed_bytes(entries.size() + 1); },
       "projection_size_mismatch",
       "projection size is " + std::to_string(entries.size()) + " bytes, expected " +
           std::to_string(entries.size() + 1)},
      {"63-character hash", [](auto& cp) { cp.set_sha256(std::string(63, 'a')); },
       "invalid_projection_sha256", "projection sha256 must be a 64-character hex digest"},
      {"hash not hexadecimal", [](auto& cp) { cp.set_sha256(std::string(64, 'g')); },
       "invalid_projection_sha256", "projection sha256 is not valid hexadecimal"},
      {"hash of other content", [](auto& cp) { cp.set_sha256(Sha256Hex("[1]")); },
       "projection_hash_mismatch", "projection sha256 does not match decompressed content"},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    v2::ChatIngressCheckpoint cp = Good(entries);
    c.tweak(cp);
    ProjectionResult r = Decode(cp);
    if (c.code.empty()) {
      ASSERT_FALSE(r.err) << r.err->code << ": " << r.err->message;
      EXPECT_EQ(r.text, entries);
      continue;
    }
    ASSERT_TRUE(r.err);
    EXPECT_EQ(r.err->code, c.code);
    if (!c.message.empty() && c.message.back() == '*') {
      // rfind with position 0 can match only at the start, so this is a prefix test with the "*"
      // cut off.
      EXPECT_EQ(r.err->message.rfind(c.message.substr(0, c.message.size() - 1), 0), 0u)
          << r.err->message;
      // The pattern's length still counts the "*", so at least two characters of detail must
      // follow the prefix.
      EXPECT_GT(r.err->message.size(), c.message.size());
    } else {
      EXPECT_EQ(r.err->message, c.message);
    }
  }
}

// Size and hash agree with each text, so only its JSON form decides. A string that holds brackets,
// an unclosed array and a second value after the array are all refused.
TEST(Projection, JSONArrayRule) {
  struct J {
    std::string text;
    bool ok;
  };
  for (const J& j : std::vector<J>{{"[]", true},
                                   {" \n[1, {\"a\": [2]}]\t", true},
                                   {"null", false},
                                   {"{}", false},
                                   {"\"[]\"", false},
                                   {"[1,", false},
                                   {"[] []", false}}) {
    SCOPED_TRACE(j.text);
    // The temporary checkpoint is gone after this line, so the result's text must not point into
    // it.
    ProjectionResult r = Decode(Good(j.text));
    if (j.ok) {
      ASSERT_FALSE(r.err) << r.err->message;
      EXPECT_EQ(r.text, j.text);  // returned unchanged, not re-encoded or trimmed
    } else {
      ASSERT_TRUE(r.err);
      EXPECT_EQ(r.err->code, "invalid_projection_json");
      EXPECT_EQ(r.err->message, "projection must be a JSON array");
    }
  }
}

TEST(Projection, MissingProjectionAndConcatenatedFrames) {
  ProjectionResult none = decodeChatIngressProjection(nullptr);
  ASSERT_TRUE(none.err);
  EXPECT_EQ(none.err->code, "invalid_checkpoint");
  EXPECT_EQ(none.err->message, "checkpoint projection is required");
  EXPECT_EQ(normalizedProjectionHash(nullptr), "");

  // Two frames in a row decode as one text.
  const std::string text = "[1,2,3]";
  v2::ChatIngressCheckpoint cp = Good(text);
  // The size and hash still describe all 7 bytes. Stopping after the first frame would yield only
  // the 4 bytes "[1,2".
  cp.set_compressed_projection(Zstd("[1,2") + Zstd(",3]"));
  ProjectionResult r = Decode(cp);
  ASSERT_FALSE(r.err) << r.err->message;
  EXPECT_EQ(r.text, text);
}

TEST(Projection, SixtyFourMiBBoundary) {
  constexpr size_t kLimit = 64u * 1024 * 1024;
  // Exactly the limit is accepted.
  std::string text = "[" + std::string(kLimit - 2, ' ') + "]";
  ProjectionResult r = Decode(Good(text));
  ASSERT_FALSE(r.err) << r.err->message;
  EXPECT_EQ(r.text.size(), kLimit);

  // One byte more, declared as the limit: the bounded read stops the bomb.
  std::string over = "[" + std::string(kLimit - 1, ' ') + "]";
  v2::ChatIngressCheckpoint cp = Good(over);
  // The declared size now passes its own check, so the refusal has to come from the output growing
  // past the limit.
  cp.set_uncompressed_bytes(kLimit);
  r = Decode(cp);
  ASSERT_TRUE(r.err);
  EXPECT_EQ(r.err->code, "projection_too_large");
  EXPECT_EQ(r.err->message, "uncompressed projection exceeds 64 MiB");

  // Compressed bytes above the limit are refused before any decompression.
  cp = Good("[]");
  // These bytes are no zstd frame: trying to decompress them would give
  // invalid_projection_compression instead.
  cp.set_compressed_projection(std::string(kLimit + 1, 'x'));
  r = Decode(cp);
  ASSERT_TRUE(r.err);
  EXPECT_EQ(r.err->code, "projection_too_large");
  EXPECT_EQ(r.err->message, "compressed projection exceeds 64 MiB");
}

}  // namespace
}  // namespace bellwick::session
