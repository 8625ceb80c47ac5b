/*
 * Checks the envelope code together with the identity, time, id and JSON helpers it rests on.
 * Envelopes are built and signed with freshly minted identities, then edited, written or decoded,
 * and the outcome is compared with exact bytes or error messages. Many tests loop over a table of
 * cases in which an empty expected message means success. The identity file tests work in a
 * temporary directory that their fixture creates and removes.
 */
#include "mesh/envelope.h"

#include <gmock/gmock.h>
#include <gtest/gtest.h>
#include <openssl/sha.h>
#include <sys/stat.h>

#include <cstdlib>
#include <filesystem>
#include <fstream>
#include <functional>
#include <regex>
#include <set>

#include "mesh/identity.h"
#include "mesh/internal/nuid.h"
#include "mesh/internal/test_mesh.h"
#include "mesh/mesh_time.h"
#include "rt/json_text.h"

namespace bellwick::mesh {
namespace {

using ::testing::HasSubstr;

// Returns the 32 raw bytes, not hex, in the form SigningPayload appends them.
std::string Sha(std::string_view s) {
  unsigned char d[SHA256_DIGEST_LENGTH];
  SHA256(reinterpret_cast<const unsigned char*>(s.data()), s.size(), d);
  return std::string(reinterpret_cast<const char*>(d), sizeof d);
}

// Uses EXPECT_TRUE because gtest's ASSERT macros return without a value and so do not compile in a
// function that returns one.
IdentityPtr Mint(std::string_view id) {
  auto r = GenerateIdentity(id);
  EXPECT_TRUE(r.ok()) << r.error().Message();
  return *r;
}

// Spells the signed bytes out by hand instead of deriving them from the code under test, so a
// change in field order, prefix or defaults shows up as a failure.
TEST(SigningPayloadTest, FixtureWrittenByHand) {
  Envelope e;
  e.Version = "0.3.0";
  e.ID = "id1";
  e.Type = "request";
  e.TS = "2026-03-01T12:00:05Z";
  e.From = "a/b";
  e.Fingerprint = "sha256:0011223344556677";
  // This and the public key are filled in to show that neither reaches the signed bytes.
  e.Signature = "ignored";
  e.PublicKey = "ignored too";
  // The nine lines up to the fingerprint, the same in all three checks; to, task_id and
  // in_reply_to are the three "0:" lines. The fingerprint counts 23 bytes: 7 for "sha256:" and 16
  // hex digits. Five lines for trace and error follow in each expectation.
  const std::string head =
      "5:0.3.0\n3:id1\n7:request\n20:2026-03-01T12:00:05Z\n3:a/"
      "b\n0:\n0:\n0:\n23:sha256:0011223344556677\n";
  // No trace, no error (three empty lines, not 0 or false), no payload (digest of "").
  EXPECT_EQ(SigningPayload(e), head + "0:\n0:\n0:\n0:\n0:\n" + Sha(""));

  e.Trace = Trace{"t1", "s22"};
  // A present error with zero values must differ from a missing one: "1:0", "0:" and "5:false"
  // instead of three "0:" lines. Likewise the payload "null" is hashed as four bytes, not as no
  // payload.
  e.Error = mesh::Error{0, "", false};
  e.Payload = "null";
  EXPECT_EQ(SigningPayload(e), head + "2:t1\n3:s22\n1:0\n0:\n5:false\n" + Sha("null"));

  e.Error = mesh::Error{4002, "slow down", true};
  // The space after the colon is part of the hashed text.
  e.Payload = R"({"x": 1})";
  EXPECT_EQ(SigningPayload(e),
            head + "2:t1\n3:s22\n4:4002\n9:slow down\n4:true\n" + Sha(R"({"x": 1})"));
}

// Takes one signed request through attaching, writing, decoding and verifying, then shows that a
// payload edited on the wire still decodes but no longer verifies.
TEST(EnvelopeTest, MarshalDecodeKeepsThePayloadBytes) {
  IdentityPtr id = Mint("acme/a");
  Envelope e = newEnvelope(id->AgentID, id.get(), MessageType::kRequest, "acme/b", "t-1");
  // newEnvelope has already signed the empty payload, so the verification further down passes only
  // if attaching signs again. A successful rt::Error tests as false.
  ASSERT_FALSE(attachPayload(
      id.get(), e,
      std::optional(ToJSON(RequestPayload{.Skill = "ping", .Input = {{"q", "<&>"}}}))));
  EXPECT_EQ(e.Payload, R"({"skill":"ping","input":{"q":"\u003c\u0026\u003e"}})");
  EXPECT_EQ(e.Version, "0.3.0");
  EXPECT_EQ(e.ID.size(), 22u);
  ASSERT_TRUE(e.Trace);
  EXPECT_EQ(e.Trace->TraceID.size(), 22u);
  EXPECT_TRUE(mesh::ParseTime(e.TS).has_value());
  EXPECT_FALSE(VerifyEnvelope(e));

  rt::Result<std::string> wire = marshal(e);
  ASSERT_TRUE(wire.ok());
  EXPECT_THAT(*wire, ::testing::StartsWith(R"({"v":"0.3.0","id":")"));
  EXPECT_THAT(*wire, HasSubstr(R"("to":"acme/b","task_id":"t-1","trace":{"trace_id":")"));
  // Optional members that are not set are left out, not written as null.
  EXPECT_EQ(wire->find("\"error\""), std::string::npos);

  // A peer writes its payload with its own spacing: the raw text is what is hashed.
  std::string spaced = *wire;
  // Works on the wire text after signing, so decoding has nothing to object to and only the
  // signature check notices.
  spaced.replace(spaced.find(e.Payload), e.Payload.size(), "{ \"skill\" : \"ping\" }");
  rt::Result<Envelope> back = decodeEnvelope(spaced);
  ASSERT_TRUE(back.ok()) << back.error().Message();
  EXPECT_EQ(back->Payload, "{ \"skill\" : \"ping\" }");
  EXPECT_EQ(VerifyEnvelope(*back).Message(), "envelope signature is invalid");
  rt::Result<Envelope> same = decodeEnvelope(*wire);
  ASSERT_TRUE(same.ok());
  EXPECT_FALSE(VerifyEnvelope(*same));
  EXPECT_EQ(same->From, "acme/a");
  EXPECT_EQ(same->TaskID, "t-1");

  // The inputs fail at different steps: the empty text, the array and the trailing comma in the
  // scan, the numeric version on reading a string, the textual code in the error member. The
  // prefix must be the same for all of them.
  for (std::string_view bad :
       {"", "[1]", "{\"v\":1}", "{\"v\":\"x\",}", "{\"error\":{\"code\":\"x\"}}"}) {
    SCOPED_TRACE(bad);
    rt::Result<Envelope> r = decodeEnvelope(bad);
    ASSERT_FALSE(r.ok());
    EXPECT_THAT(r.error().Message(), ::testing::StartsWith("decode envelope: "));
  }
}

TEST(EnvelopeTest, ReplyEnvelope) {
  // With no request there is nobody to address and no task, but the reply still gets a trace of
  // its own.
  Envelope none = replyEnvelope("acme/a", nullptr, nullptr);
  EXPECT_EQ(none.Type, "respond");
  EXPECT_TRUE(none.To.empty() && none.TaskID.empty() && none.InReplyTo.empty());
  ASSERT_TRUE(none.Trace);
  EXPECT_FALSE(none.Trace->TraceID.empty());
  EXPECT_TRUE(none.Signature.empty()) << "no identity: unsigned";

  Envelope req = newEnvelope("acme/b", nullptr, MessageType::kRequest, "acme/a", "t9");
  Envelope rep = replyEnvelope("acme/a", nullptr, &req);
  EXPECT_EQ(rep.To, "acme/b");
  EXPECT_EQ(rep.TaskID, "t9");
  EXPECT_EQ(rep.InReplyTo, req.ID);
  // Both trace ids are carried over unchanged, while the reply's own id must be new.
  EXPECT_EQ(rep.Trace, req.Trace);
  EXPECT_NE(rep.ID, req.ID);
}

// Each case edits a freshly signed envelope, so no change leaks into the next one, and the exact
// message shows which check refused it.
TEST(VerifyEnvelopeTest, TamperTable) {
  IdentityPtr a = Mint("acme/a");
  IdentityPtr other = Mint("acme/x");
  struct Case {
    const char* name;
    std::function<void(Envelope&)> edit;
    std::string want;  // empty: verifies
  };
  const Case cases[] = {
      {"untouched", [](Envelope&) {}, ""},
      {"foreign fp signed anew",
       [&](Envelope& e) {
         // The fingerprint is among the signed bytes, so the envelope is signed again; otherwise
         // it would fail as an invalid signature, as "fp removed" does, and never reach the
         // comparison of fingerprints.
         e.Fingerprint = other->Fingerprint;
         e.Signature = a->SignBytes(SigningPayload(e));
       },
       "mesh identity does not match the claimed sender: envelope claims " + other->Fingerprint +
           " but the key proves " + a->Fingerprint},
      {"signed without fp",
       [&](Envelope& e) {
         // Cleared before signing, so the signature covers an empty fingerprint line and the
         // envelope still verifies.
         e.Fingerprint.clear();
         e.Signature = a->SignBytes(SigningPayload(e));
       },
       ""},
      {"fp removed", [](Envelope& e) { e.Fingerprint.clear(); }, "envelope signature is invalid"},
      {"pub replaced", [&](Envelope& e) { e.PublicKey = other->PublicKeyPEM; },
       "envelope signature is invalid"},
      {"payload changed", [](Envelope& e) { e.Payload = "{}"; }, "envelope signature is invalid"},
      {"short sig", [](Envelope& e) { e.Signature = "abcd"; }, "envelope signature is invalid"},
      {"odd sig", [](Envelope& e) { e.Signature = "abc"; },
       "decode signature: odd length hex string"},
      {"no sig", [](Envelope& e) { e.Signature.clear(); }, "envelope is not signed"},
      {"bad pub", [](Envelope& e) { e.PublicKey = "nope"; },
       "identity public key is not valid PEM"},
  };
  for (const Case& tc : cases) {
    SCOPED_TRACE(tc.name);
    // No payload is attached, so the signature from newEnvelope covers the digest of empty text.
    // That is why setting the payload to "{}" breaks it.
    Envelope e = newEnvelope(a->AgentID, a.get(), MessageType::kEmit, "", "");
    tc.edit(e);
    rt::Error err = VerifyEnvelope(e);
    // An rt::Error that holds no error has an empty message, so one comparison covers success and
    // failure.
    EXPECT_EQ(err.Message(), tc.want);
    if (std::string(tc.name) == "foreign fp signed anew") {
      // The message carries both fingerprints, yet callers must still be able to recognise the
      // error by its kind.
      EXPECT_TRUE(rt::Is(err, ErrIdentityMismatch));
    }
  }
}

// Surrounding blanks are trimmed from the id before the fingerprint is made, so "  acme/a  " and
// "acme/a" name the same agent.
TEST(IdentityTest, FingerprintBindsIdAndKey) {
  IdentityPtr a = Mint("  acme/a  ");
  EXPECT_EQ(a->AgentID, "acme/a");
  EXPECT_THAT(a->Fingerprint, ::testing::MatchesRegex("sha256:[0-9a-f]{16}"));
  std::string raw = a->PublicKey();
  ASSERT_EQ(raw.size(), 32u);
  // Recomputes the fingerprint independently: SHA-256 over the id, a newline and the 32 raw key
  // bytes, cut to the first 16 hex digits, that is 8 bytes of the digest.
  EXPECT_EQ(a->Fingerprint, "sha256:" + hexEncode(Sha("acme/a\n" + raw)).substr(0, 16));
  EXPECT_NE(FingerprintFor("acme/b", raw), a->Fingerprint);
  EXPECT_EQ(GenerateIdentity("  ").error().Message(), "agent id is required");
  EXPECT_EQ(SignBytes(nullptr, "x"), "");
  // An Ed25519 signature has 64 bytes, hence 128 hex digits.
  EXPECT_EQ(a->SignBytes("x").size(), 128u);
  Envelope e;
  // Signing without an identity must fail before it touches the envelope, so the public key stays
  // empty.
  EXPECT_TRUE(Sign(nullptr, e).SameAs(ErrIdentityNotLoaded));
  EXPECT_TRUE(e.PublicKey.empty());
}

TEST(IdentityTest, ParseIdentityFailures) {
  // Both identities have the id "a", so exchanging their keys changes nothing but the keys.
  IdentityPtr a = Mint("a");
  IdentityPtr b = Mint("a");
  const std::string good = identityFileText(*a);
  // Searches for the text in its JSON form, quotes included: "a" then matches a whole value and
  // not a letter inside another one, and the newlines of a PEM key match as escapes. Only the
  // first match is replaced, and a text that is not found leaves the file unchanged.
  auto swap = [](std::string s, const std::string& from, const std::string& to) {
    std::string jf = rt::JSONString(from), jt = rt::JSONString(to);
    size_t at = s.find(jf);
    return at == std::string::npos ? s : s.replace(at, jf.size(), jt);
  };
  std::string rsaPub =
      "-----BEGIN PUBLIC "
      "KEY-----\nMFwwDQYJKoZIhvcNAQEBBQADSwAwSAJBAMQ4NOpvFMUvx6dUUOiNdFm4Nkq/CGBb\n"
      "3mA8Rs7tQyzQkCpgIQJ6fTCY7smZ4UKRnL7JBt3N6JnGfhLm2cH3JFcCAwEAAQ==\n-----END PUBLIC "
      "KEY-----\n";
  struct Case {
    const char* name;
    std::string text;
    std::string want;
  };
  // With both keys taken from b the pair is consistent in itself, so only the fingerprint gives it
  // away; with the private key alone exchanged, the two keys no longer match each other. The
  // "label ignored" case renames both the BEGIN and END labels and must still load.
  const Case cases[] = {
      {"good", good, ""},
      {"edited id", swap(good, "a", "b"), ErrFingerprintMismatch.Message()},
      {"keys of another pair",
       swap(swap(good, a->PrivateKeyPEM, b->PrivateKeyPEM), a->PublicKeyPEM, b->PublicKeyPEM),
       ErrFingerprintMismatch.Message()},
      {"foreign private key", swap(good, a->PrivateKeyPEM, b->PrivateKeyPEM),
       "identity private key does not match its public key"},
      {"public key of another algorithm", swap(good, a->PublicKeyPEM, rsaPub),
       "identity public key is not Ed25519"},
      {"private key not PEM", swap(good, a->PrivateKeyPEM, "x"),
       "identity private key is not valid PEM"},
      {"label ignored",
       swap(good, a->PublicKeyPEM,
            std::regex_replace(a->PublicKeyPEM, std::regex("PUBLIC KEY"), "KEY")),
       ""},
      {"blank id", swap(good, "a", " "), "identity is missing its agent id"},
      {"not JSON", "{", "parse identity: invalid JSON"},
  };
  for (const Case& tc : cases) {
    SCOPED_TRACE(tc.name);
    rt::Result<IdentityPtr> r = ParseIdentity(tc.text);
    EXPECT_EQ(r.ok() ? "" : r.error().Message(), tc.want);
  }
}

// Gives each test its own empty directory, so files and modes left by one cannot affect another.
class IdentityFileTest : public ::testing::Test {
 protected:
  void SetUp() override {
    // mkdtemp overwrites the X characters in place, so the template must be a writable array and
    // not a pointer to a literal.
    char tmpl[] = "/tmp/mesh-identity-XXXXXX";
    ASSERT_NE(mkdtemp(tmpl), nullptr);
    dir_ = tmpl;
  }
  void TearDown() override { std::filesystem::remove_all(dir_); }
  std::string dir_;
};

// Follows one identity file from its creation, parent folders included, through later loads with a
// matching, an empty and a different id.
TEST_F(IdentityFileTest, MintThenLoad) {
  const std::string path = dir_ + "/a/b/id.json";
  auto first = LoadIdentity(path, "acme/a");
  ASSERT_TRUE(first.ok()) << first.error().Message();
  EXPECT_TRUE(first->minted);
  struct stat st {};
  ASSERT_EQ(stat((dir_ + "/a/b").c_str(), &st), 0);
  // Only the owner may enter the folder or read the file, since the file holds the private key.
  EXPECT_EQ(st.st_mode & 0777, 0700u);
  ASSERT_EQ(stat(path.c_str(), &st), 0);
  EXPECT_EQ(st.st_mode & 0777, 0600u);
  EXPECT_EQ(std::distance(std::filesystem::directory_iterator(dir_ + "/a/b"), {}), 1)
      << "no temporary file left";

  // The id is trimmed before it is compared, and the stored identity is reused, not minted again.
  auto again = LoadIdentity(path, "  acme/a ");
  ASSERT_TRUE(again.ok());
  EXPECT_FALSE(again->minted);
  EXPECT_EQ(again->identity->Fingerprint, first->identity->Fingerprint);
  // An empty id accepts whatever identity the file holds.
  auto any = LoadIdentity(path, "");
  ASSERT_TRUE(any.ok());
  auto wrong = LoadIdentity(path, "acme/z");
  EXPECT_EQ(wrong.error().Message(),
            "identity at " + path +
                " belongs to \"acme/a\", not \"acme/z\": the agent id is part of the "
                "fingerprint and cannot be reassigned");
}

TEST_F(IdentityFileTest, FailedSaveLeavesNoPartialFile) {
  // The target is a directory: the rename fails after the temporary file was written.
  const std::string path = dir_ + "/id.json";
  ASSERT_EQ(mkdir(path.c_str(), 0700), 0);
  IdentityPtr a = Mint("acme/a");
  rt::Error err = saveIdentity(path, *a);
  ASSERT_TRUE(err);
  EXPECT_THAT(err.Message(), ::testing::StartsWith("write identity: rename "));
  // Listed before the extra file below is created, so the target directory must be the only entry;
  // a second name would be a leftover temporary file.
  std::vector<std::string> names;
  for (const auto& e : std::filesystem::directory_iterator(dir_))
    names.push_back(e.path().filename());
  EXPECT_EQ(names, std::vector<std::string>{"id.json"});

  // A file where the folder should be.
  std::ofstream(dir_ + "/file") << "x";
  EXPECT_THAT(saveIdentity(dir_ + "/file/id.json", *a).Message(),
              ::testing::StartsWith("create identity directory: "));
  // An unreadable file is not minted over.
  EXPECT_THAT(LoadIdentity(path, "acme/a").error().Message(),
              ::testing::StartsWith("read identity: "));
}

TEST(MeshTimeTest, FormatsAndParses) {
  using namespace std::chrono;
  Time t = sys_days(year(2026) / 3 / 1) + 12h + 5s;
  EXPECT_EQ(mesh::FormatTime(t), "2026-03-01T12:00:05Z");
  // The short form drops trailing zeros, and the whole fraction when it is zero.
  EXPECT_EQ(mesh::FormatTime(t + 100ms), "2026-03-01T12:00:05.1Z");
  EXPECT_EQ(mesh::FormatTime(t + 1ns), "2026-03-01T12:00:05.000000001Z");
  EXPECT_EQ(mesh::FormatTimeFixed(t), "2026-03-01T12:00:05.000000000Z");
  // The short form would sort wrongly as text: "05Z" comes after "05.1Z" because '.' is below 'Z'
  // in ASCII. Nine digits every time avoid that.
  EXPECT_LT(mesh::FormatTimeFixed(t), mesh::FormatTimeFixed(t + 100ms))
      << "the fixed form sorts as text";
  // The offset is subtracted to get UTC: 13:00:05 at +01:00 is 12:00:05, and below, 11:30:05 at
  // -00:30 is 12:00:05 too.
  EXPECT_EQ(mesh::ParseTime("2026-03-01T13:00:05.1+01:00"), t + 100ms);
  EXPECT_EQ(mesh::ParseTime("2026-03-01T11:30:05-00:30"), t);
  // Digits past the ninth are cut, not rounded: 1.9 ns becomes 1 ns.
  EXPECT_EQ(mesh::ParseTime("2026-03-01T12:00:05.0000000019Z"), t + 1ns);
  // In order: empty, a space for the T, no zone, a day that does not exist, a point without
  // digits, an offset without its colon, and trailing text.
  for (const char* bad :
       {"", "2026-03-01 12:00:05Z", "2026-03-01T12:00:05", "2026-02-30T12:00:05Z",
        "2026-03-01T12:00:05.Z", "2026-03-01T12:00:05+0100", "2026-03-01T12:00:05Zx"}) {
    EXPECT_FALSE(mesh::ParseTime(bad).has_value()) << bad;
  }
}

TEST(MeshTimeTest, TimesTooFarOffForTheClockAreRefused) {
  using namespace std::chrono;
  // Refused by ParseTime; ParseTimeSeconds still reads the four-digit years.
  struct Case {
    std::string text;
    // Whether ParseTimeSeconds accepts the text. It does even where the offset carries the moment
    // past the year 9999 in UTC, but not with a forty-digit year.
    bool seconds;
  } cases[] = {{"0001-01-01T00:00:00Z", true},
               {"1677-09-21T00:12:43Z", true},
               {"1800-01-01T00:00:00Z", true},
               {"2263-01-01T00:00:00Z", true},
               {"9999-12-31T23:59:59.999999999Z", true},
               {"9999-12-31T23:00:00-23:59", true},
               {std::string(40, '9') + "-01-01T00:00:00Z", false}};
  // The year 1800 is 170 years before 1970, so the limit is tighter than the roughly 292 years
  // that a signed 64-bit count of nanoseconds reaches each way.
  for (const Case& c : cases) {
    EXPECT_FALSE(mesh::ParseTime(c.text).has_value()) << c.text;
    EXPECT_EQ(mesh::ParseTimeSeconds(c.text).has_value(), c.seconds) << c.text;
  }
  // 86399 is the last second of a day: 23 * 3600 + 59 * 60 + 59.
  EXPECT_EQ(mesh::ParseTimeSeconds("9999-12-31T23:59:59Z"),
            sys_days(year(9999) / 12 / 31) + 86399s);
  // Within about 146 years of 1970 both ways, any two differ without overflow.
  for (const char* ok : {"1900-01-01T00:00:00Z", "2100-12-31T23:59:59.5Z"}) {
    ASSERT_TRUE(mesh::ParseTime(ok).has_value()) << ok;
    EXPECT_EQ(mesh::FormatTime(*mesh::ParseTime(ok)), ok);
  }
  Time early = *mesh::ParseTime("1900-01-01T00:00:00Z"),
       late = *mesh::ParseTime("2100-12-31T23:59:59Z");
  // The span is about 201 years, some 6.3e18 ns, which still fits below the 64-bit maximum of
  // about 9.2e18.
  EXPECT_GT(late - early, hours(24 * 365 * 200));
}

// Every level of the envelope counts: its own object, the payload, then the
// payload's members. 512 levels in all pass, 513 do not, at any size.
TEST(EnvelopeTest, DecodingRefusesNestingPastTheDepthLimit) {
  IdentityPtr by = Mint("acme/a");
  Envelope e = newEnvelope("acme/a", nullptr, MessageType::kRequest, "acme/b", "");
  struct Case {
    int depth;  // of the whole envelope
    bool ok;
  } cases[] = {{511, true}, {512, true}, {513, false}, {100000, false}};
  for (const Case& c : cases) {
    // {"v":…,"payload":{"skill":"ping","input":[[…]]}}: two levels before the input.
    std::string payload = R"({"skill":"ping","input":)" + internal::Nested(c.depth - 2) + "}";
    // Signed over the raw payload, so the accepted depths can also be checked for a valid
    // signature below.
    std::string wire = internal::WithRawPayload(e, payload, by.get());
    rt::Result<Envelope> got = decodeEnvelope(wire);
    EXPECT_EQ(got.ok(), c.ok) << c.depth;
    if (!c.ok) {
      EXPECT_EQ(got.error().Message(), "decode envelope: invalid JSON") << c.depth;
    } else {
      EXPECT_FALSE(VerifyEnvelope(*got)) << c.depth;
      rt::Result<RequestPayload> p = ParseRequestPayload(got->Payload);
      ASSERT_TRUE(p.ok()) << c.depth;
      EXPECT_TRUE(p->Input.is_array());
    }
    // Here the brackets stand alone, so they get the full depth. The payload check that follows
    // passes one less, because the payload object is itself a level.
    EXPECT_EQ(rt::ValidJSON(internal::Nested(c.depth)), c.ok) << c.depth;
    // Payload parses on their own use the same limit.
    EXPECT_EQ(
        ParseRequestPayload(R"({"skill":"x","input":)" + internal::Nested(c.depth - 1) + "}").ok(),
        c.ok)
        << c.depth;
  }
  // Brackets inside strings are text, not levels.
  EXPECT_TRUE(
      decodeEnvelope(internal::WithRawPayload(e, "\"" + std::string(100000, '[') + "\"", nullptr))
          .ok());
}

// Every id a peer sends, and the skill and event type of its payloads, at
// the length limit and one byte over it.
TEST(EnvelopeTest, PeerIDsOverTheLengthLimitAreMalformed) {
  struct Field {
    const char* name;
    std::function<void(Envelope&, const std::string&)> set;
  } fields[] = {
      {"id", [](Envelope& e, const std::string& v) { e.ID = v; }},
      {"from", [](Envelope& e, const std::string& v) { e.From = v; }},
      {"to", [](Envelope& e, const std::string& v) { e.To = v; }},
      {"type", [](Envelope& e, const std::string& v) { e.Type = v; }},
      {"task_id", [](Envelope& e, const std::string& v) { e.TaskID = v; }},
      {"in_reply_to", [](Envelope& e, const std::string& v) { e.InReplyTo = v; }},
  };
  for (const Field& f : fields) {
    // Runs each field at 256 bytes, which must pass, and at 257, which must not.
    for (size_t n : {kMaxPeerIDBytes, kMaxPeerIDBytes + 1}) {
      SCOPED_TRACE(std::string(f.name) + " of " + std::to_string(n));
      Envelope e = newEnvelope("a", nullptr, MessageType::kRequest, "b", "t");
      f.set(e, std::string(n, 'i'));
      // marshal sets no length limit, so the long id reaches the reader. At 257 letters plus
      // quotes it is far below the raw bound, so this exercises the check made after decoding.
      rt::Result<Envelope> back = decodeEnvelope(*marshal(e));
      if (n == kMaxPeerIDBytes) {
        EXPECT_TRUE(back.ok()) << back.error().Message();
      } else {
        ASSERT_FALSE(back.ok());
        EXPECT_EQ(back.error().Message(), "decode envelope: member \"" + std::string(f.name) +
                                              "\" is longer than 256 bytes");
      }
    }
  }
  // Escaped text counts as decoded: 256 characters written as "\u0069" pass.
  std::string escaped = R"({"v":"0.3.0","id":")";
  // Each escape takes six bytes, so the raw member has 256 * 6 + 2 = 1538 bytes, exactly the most
  // that is still decoded.
  for (size_t i = 0; i < kMaxPeerIDBytes; ++i) escaped += "\\u0069";
  escaped += R"("})";
  EXPECT_TRUE(decodeEnvelope(escaped).ok());
  // A megabyte id is refused without being decoded.
  EXPECT_FALSE(decodeEnvelope(R"({"id":")" + std::string(1 << 20, 'i') + R"("})").ok());

  // The payload parsers apply the same limit on their own, since decodeEnvelope does not look
  // inside the payload.
  for (size_t n : {kMaxPeerIDBytes, kMaxPeerIDBytes + 1}) {
    const std::string name(n, 's');
    EXPECT_EQ(ParseRequestPayload(R"({"skill":")" + name + R"("})").ok(), n == kMaxPeerIDBytes)
        << n;
    EXPECT_EQ(ParseEventPayload(R"({"event_type":")" + name + R"(","data":1})").ok(),
              n == kMaxPeerIDBytes)
        << n;
  }
}

TEST(NUIDTest, TwentyTwoAlphanumericsAndDistinct) {
  // A set drops duplicates, so its final size shows whether all 1000 ids were distinct.
  std::set<std::string> seen;
  for (int i = 0; i < 1000; ++i) {
    std::string id = internal::NextNUID();
    ASSERT_THAT(id, ::testing::MatchesRegex("[0-9A-Za-z]{22}"));
    seen.insert(id);
  }
  EXPECT_EQ(seen.size(), 1000u);
}

TEST(JSONTextTest, WriterScannerAndList) {
  EXPECT_EQ(rt::JSONString("a\"<b>&\n\x01\xff\u2028"),
            R"("a\"\u003cb\u003e\u0026\n\u0001\ufffd\u2028")");
  EXPECT_EQ(rt::FormatList({"0.3.0", "x"}), "[0.3.0 x]");
  EXPECT_EQ(rt::FormatList({}), "[]");
  // The brace inside the string "}" must not end the nested object. Keys come back decoded, so
  // decodeEnvelope recognises "payload" however it is escaped, while values stay raw text.
  auto m = rt::ScanObject(R"( {"a" : [1, {"b":"}"}], "p\u0061yload":null ,"c":-1.5e3} )");
  ASSERT_TRUE(m.ok()) << m.error().Message();
  ASSERT_EQ(m->size(), 3u);
  EXPECT_EQ((*m)[0].raw, R"([1, {"b":"}"}])");
  EXPECT_EQ((*m)[1].key, "payload");
  EXPECT_EQ((*m)[1].raw, "null");
  EXPECT_EQ((*m)[2].raw, "-1.5e3");
  // In order: a leading zero, a cut-off literal, text after the object, single quotes, and an
  // unescaped control byte in a string.
  for (const char* bad :
       {"{\"a\":01}", "{\"a\":tru}", "{\"a\":1} x", "{'a':1}", "{\"a\":\"\x01\"}"}) {
    EXPECT_FALSE(rt::ScanObject(bad).ok()) << bad;
  }
}

}  // namespace
}  // namespace bellwick::mesh
