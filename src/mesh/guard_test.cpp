/*
 * Drives the guard, its trust store, its replay cache and its sender limiter on a hand-set clock,
 * and checks which envelopes pass and with what code, text, counter and log line the others are
 * refused. Most tests build a guard from an edited default configuration, make envelopes with real
 * key pairs, and feed them through checkEnvelope; the last part tests the trust store and the
 * replay cache directly. Guard state carries over between calls, so the order of envelopes within
 * a test matters: the first signed one pins its key, and each accepted one spends rate and replay
 * room. The usage counters belong to the whole process, so they are compared as differences
 * between two snapshots.
 */
#include "mesh/guard.h"

#include <gmock/gmock.h>
#include <gtest/gtest.h>

#include <functional>
#include <map>
#include <mutex>

#include "mesh/identity.h"
#include "mesh/mesh_time.h"
#include "observability/log_capture.h"
#include "observability/proto_usage.h"

namespace bellwick::mesh {
namespace {

using namespace std::chrono_literals;
using ::testing::HasSubstr;

// A test that compares deltas sees these counters only; movement of any other usage counter goes
// unnoticed.
const char* const kCounters[] = {"mesh_inbound_total",         "mesh_verify_failed_total",
                                 "mesh_replay_rejected_total", "mesh_rate_limited_total",
                                 "mesh_trust_mismatch_total",  "mesh_oversized_total"};

std::map<std::string, int64_t> Counters() {
  std::map<std::string, int64_t> all = observability::Usage().Snapshot(), out;
  // Indexing with [] gives 0 for a counter the snapshot lacks, so the result holds the same six
  // keys each time, which Delta relies on.
  for (const char* k : kCounters) out[k] = all[k];
  return out;
}

// Counter changes between two snapshots (only those that moved).
std::map<std::string, int64_t> Delta(const std::map<std::string, int64_t>& a,
                                     const std::map<std::string, int64_t>& b) {
  std::map<std::string, int64_t> d;
  for (const auto& [k, v] : b) {
    // at() throws on a key that `a` lacks, so both maps must come from Counters().
    if (v != a.at(k)) d[k] = v - a.at(k);
  }
  return d;
}

// Holds the clock and two key pairs made for the same agent id: peer_ plays the real peer, forger_
// someone with a valid key of his own who claims that id.
class GuardTest : public ::testing::Test {
 protected:
  GuardTest() : peer_(*GenerateIdentity("acme/peer")), forger_(*GenerateIdentity("acme/peer")) {}

  Config Normalised(std::function<void(Config&)> edit = nullptr) {
    Config c = DefaultConfig();
    c.AgentID = "acme/me";
    // The edit comes before normalize(), so values a test sets are normalised like the defaults,
    // as the guard's constructor expects.
    if (edit) edit(c);
    c.normalize();
    return c;
  }
  std::unique_ptr<inboundGuard> Guard(std::function<void(Config&)> edit = nullptr) {
    // The clock captures the fixture, not a copy of the time: moving now_ moves time for a guard
    // already built, and the guard must not outlive the fixture.
    return std::make_unique<inboundGuard>("acme/me", Normalised(std::move(edit)),
                                          [this] { return now_; });
  }
  // An envelope from `from` stamped with the test clock, signed by `by` (null: unsigned).
  Envelope From(const Identity* by, std::string from = "acme/peer") {
    Envelope e = newEnvelope(from, nullptr, MessageType::kRequest, "acme/me", "");
    e.TS = mesh::FormatTime(now_);
    if (by) {
      e.PublicKey = by->PublicKeyPEM;
      // The fingerprint is made for `from`, not for the id the key was generated with, so one key
      // can sign consistently under several sender names.
      e.Fingerprint = FingerprintFor(from, by->PublicKey());
      // Signing comes last because the payload is computed from the envelope as it stands. A test
      // that changes a signed envelope afterwards has to sign it again, unless a broken signature
      // is what it wants.
      e.Signature = by->SignBytes(SigningPayload(e));
    }
    return e;
  }

  // The distances expected for the years 9999 and 0001 are counted from this instant; another
  // start value changes those texts.
  Time now_ = mesh::ParseTime("2026-03-01T12:00:00Z").value();
  IdentityPtr peer_, forger_;
};

TEST_F(GuardTest, EveryRefusalHasItsCodeCounterAndText) {
  struct Case {
    const char* name;
    std::function<void(Config&)> config;
    // Prepares the guard and returns the envelope to check (null: none).
    std::function<std::optional<Envelope>(inboundGuard&)> make;
    int code;
    std::string counter;
    std::string reason;  // a prefix when it ends in "…"
  };
  // Makes an envelope with one deliberate fault. It is signed again after the edit, so the refusal
  // comes from the check under test and not from a stale signature. A null edit leaves a valid
  // envelope.
  auto fresh = [this](std::function<void(Envelope&)> edit) {
    // The inner lambda copies `edit`, because it runs from the case table after the outer call has
    // returned.
    return [this, edit](inboundGuard&) -> std::optional<Envelope> {
      Envelope e = From(peer_.get());
      if (edit) {
        edit(e);
        e.Signature = peer_->SignBytes(SigningPayload(e));
      }
      return e;
    };
  };
  const std::string peerFP = FingerprintFor("acme/peer", peer_->PublicKey());
  const std::string forgerFP = FingerprintFor("acme/peer", forger_->PublicKey());
  // In the "skew" row the stamp is 5 min 0.4 s old: past the window, though the text drops the
  // fraction and reads 5m0s. Clearing only the public key, in "sig without pub under require",
  // makes the envelope count as unsigned.
  const Case cases[] = {
      {"empty", nullptr, [](inboundGuard&) { return std::optional<Envelope>(); }, 2001,
       "mesh_verify_failed_total", "envelope is empty"},
      {"version",
       [](Config& c) {
         c.AcceptedVersions = {"0.3.0", "0.4.0"};
       },
       fresh([](Envelope& e) { e.Version = "0.2.0"; }), 2001, "mesh_verify_failed_total",
       R"(protocol version "0.2.0" is not in the accepted set [0.3.0 0.4.0])"},
      {"addressee", nullptr, fresh([](Envelope& e) { e.To = "acme/other"; }), 2001,
       "mesh_verify_failed_total", R"(envelope is addressed to "acme/other", not "acme/me")"},
      {"no timestamp", nullptr, fresh([](Envelope& e) { e.TS = ""; }), 2001,
       "mesh_verify_failed_total", "envelope has no timestamp"},
      {"bad timestamp", nullptr, fresh([](Envelope& e) { e.TS = "yesterday"; }), 2001,
       "mesh_verify_failed_total", R"(envelope timestamp "yesterday" is not RFC3339)"},
      {"skew", nullptr,
       fresh([this](Envelope& e) { e.TS = mesh::FormatTime(now_ - 5min - 400ms); }), 2001,
       "mesh_verify_failed_total", "envelope is 5m0s outside the 5m0s clock skew window"},
      // Too far off for nanoseconds, still well-formed: the distance is told in seconds.
      {"year 9999", nullptr, fresh([](Envelope& e) { e.TS = "9999-12-31T23:59:59Z"; }), 2001,
       "mesh_verify_failed_total",
       "envelope is 69897203h59m59s outside the 5m0s clock skew window"},
      {"year 0001", nullptr, fresh([](Envelope& e) { e.TS = "0001-01-01T00:00:00Z"; }), 2001,
       "mesh_verify_failed_total", "envelope is 17752212h0m0s outside the 5m0s clock skew window"},
      {"40-digit year", nullptr,
       fresh([](Envelope& e) { e.TS = std::string(40, '9') + "-01-01T00:00:00Z"; }), 2001,
       "mesh_verify_failed_total",
       "envelope timestamp \"" + std::string(40, '9') + "-01-01T00:00:00Z\" is not RFC3339"},
      {"replay", nullptr,
       [this](inboundGuard& g) -> std::optional<Envelope> {
         // The first pass records the id, so the loop's own check of the same envelope is the
         // replay.
         Envelope e = From(peer_.get());
         EXPECT_FALSE(g.checkEnvelope(&e, true));
         return e;
       },
       2001, "mesh_replay_rejected_total", "envelope … is a replay"},
      {"key changed", nullptr,
       [this](inboundGuard& g) -> std::optional<Envelope> {
         // The first envelope pins peer_'s key to the id. The forger's envelope then carries a
         // signature that holds, and fails only because its key is not the pinned one.
         Envelope first = From(peer_.get());
         EXPECT_FALSE(g.checkEnvelope(&first, true));
         return From(forger_.get());
       },
       3004, "mesh_trust_mismatch_total",
       "identity of \"acme/peer\" changed: presented key proves " + forgerFP +
           ", which is not the pinned identity"},
      {"untrusted",
       [](Config& c) {
         // With trust on first use off, only configured fingerprints are admitted, and the one
         // configured here is not the peer's.
         c.TrustOnFirstUse = false;
         c.TrustedPeers = {"sha256:0000000000000000"};
       },
       fresh(nullptr), 3004, "mesh_trust_mismatch_total",
       "identity of \"acme/peer\" (" + peerFP + ") is not trusted: mesh peer is not trusted"},
      {"unsigned under require", [](Config& c) { c.VerifyMode = "require"; },
       [this](inboundGuard&) { return std::optional(From(nullptr)); }, 3004,
       "mesh_verify_failed_total",
       R"(sender "acme/peer" is unsigned and this mesh requires signed envelopes)"},
      {"sig without pub under require", [](Config& c) { c.VerifyMode = "require"; },
       fresh([](Envelope& e) { e.PublicKey.clear(); }), 3004, "mesh_verify_failed_total",
       R"(sender "acme/peer" is unsigned and this mesh requires signed envelopes)"},
      {"claimed fingerprint of another", nullptr,
       fresh([](Envelope& e) { e.Fingerprint = "sha256:0123456789abcdef"; }), 3004,
       "mesh_trust_mismatch_total",
       R"(sender "acme/peer" presented a signature that does not match its claimed identity)"},
      {"bad signature", nullptr,
       [this](inboundGuard&) {
         // The payload changes after signing and is not signed again, so key and fingerprint still
         // match while the signature no longer does.
         Envelope e = From(peer_.get());
         e.Payload = "{}";
         return std::optional(e);
       },
       3004, "mesh_verify_failed_total",
       R"(signature check failed for "acme/peer": envelope signature is invalid)"},
  };
  observability::LogCapture logs;
  for (const Case& tc : cases) {
    SCOPED_TRACE(tc.name);
    // A new guard for each row keeps pins and replay rings apart, and also restarts the log
    // thinning, so the row's refusal is the first of its kind and is written.
    auto g = Guard(tc.config);
    std::optional<Envelope> env = tc.make(*g);
    // Taken after make(), since some rows already send an accepted envelope there, which would
    // otherwise add to mesh_inbound_total.
    auto before = Counters();
    std::optional<guardRejection> r = g->checkEnvelope(env ? &*env : nullptr, true);
    auto delta = Delta(before, Counters());
    ASSERT_TRUE(r);
    EXPECT_EQ(r->code, tc.code);
    // A "…" anywhere in the expected text selects the pattern, which fits the replay refusal only:
    // its envelope id is generated and cannot be written in the table.
    if (tc.reason.find("…") != std::string::npos) {
      EXPECT_THAT(r->reason, ::testing::MatchesRegex("envelope [0-9A-Za-z]{22} is a replay"));
    } else {
      EXPECT_EQ(r->reason, tc.reason);
    }
    // The maps must be equal, so a refusal that moved a second refusal counter fails too. A null
    // envelope leaves mesh_inbound_total alone.
    std::map<std::string, int64_t> want = {{tc.counter, 1}};
    if (env) want["mesh_inbound_total"] = 1;
    EXPECT_EQ(delta, want);
    // The capture spans all rows; the last matching line belongs to the current one.
    std::vector<std::string> warned = logs.Matching("mesh inbound refused");
    ASSERT_FALSE(warned.empty());
    EXPECT_THAT(warned.back(), HasSubstr("level=WARN"));
    EXPECT_THAT(warned.back(), HasSubstr("code=" + std::to_string(tc.code)));
  }
}

TEST_F(GuardTest, SizeLimitAndPassingEnvelopes) {
  auto g = Guard();
  // The limit itself passes and one byte more is refused. The size check moves only its own
  // counter, not mesh_inbound_total.
  EXPECT_FALSE(g->checkBytes(1048576));
  auto before = Counters();
  auto r = g->checkBytes(1048577);
  ASSERT_TRUE(r);
  EXPECT_EQ(r->code, 2001);
  EXPECT_EQ(r->reason, "envelope of 1048577 bytes exceeds the 1048576 byte limit");
  EXPECT_EQ(Delta(before, Counters()),
            (std::map<std::string, int64_t>{{"mesh_oversized_total", 1}}));

  // An envelope addressed to the registry is accepted besides those for the agent's own id. It
  // also pins acme/peer, which is why the unsigned envelope below needs another sender name.
  Envelope registry = From(peer_.get());
  registry.To = "REGISTRY";
  registry.Signature = peer_->SignBytes(SigningPayload(registry));
  EXPECT_FALSE(g->checkEnvelope(&registry, true));
  Envelope edge = From(peer_.get());
  edge.TS = mesh::FormatTime(now_ + 5min);
  edge.Signature = peer_->SignBytes(SigningPayload(edge));
  EXPECT_FALSE(g->checkEnvelope(&edge, true)) << "a distance equal to the window passes";
  Envelope unsignedEnv = From(nullptr, "acme/anon");  // an id with no pin
  EXPECT_FALSE(g->checkEnvelope(&unsignedEnv, true));
  EXPECT_EQ(g->callerIdentity(unsignedEnv), std::make_pair(std::string(), false));
  EXPECT_EQ(g->callerIdentity(registry),
            std::make_pair(FingerprintFor("acme/peer", peer_->PublicKey()), true));
  // The mailbox does not check replays.
  EXPECT_FALSE(g->checkEnvelope(&unsignedEnv, false));
  // The check without replay left the id recorded by the earlier pass, so asking with replay
  // refuses it.
  EXPECT_TRUE(g->checkEnvelope(&unsignedEnv, true));
  // A consumer of its own scope sees an envelope the others took first, once.
  EXPECT_FALSE(g->checkEnvelope(&unsignedEnv, true, true, "task stubs"));
  EXPECT_TRUE(g->checkEnvelope(&unsignedEnv, true, true, "task stubs"));
  // Acceptance in the other scope does not clear the id from the agent's own.
  EXPECT_TRUE(g->checkEnvelope(&unsignedEnv, true));

  auto off = Guard([](Config& c) { c.VerifyMode = "off"; });
  Envelope bad = From(peer_.get());
  bad.Payload = "{}";
  EXPECT_FALSE(off->checkEnvelope(&bad, true)) << "verify mode off checks no signature";
  // Without verification a presented signature proves nothing, so the caller stays unverified with
  // an empty fingerprint.
  EXPECT_EQ(off->callerIdentity(bad), std::make_pair(std::string(), false));
}

TEST_F(GuardTest, VersionNoteIsLoggedOnce) {
  observability::LogCapture logs;
  auto g = Guard();
  // Each round makes a new envelope with its own id, so none is refused as a replay. The version
  // differs from ours but is in the default accepted set, hence a note and no refusal.
  for (int i = 0; i < 3; ++i) {
    Envelope e = From(nullptr);
    e.Version = "0.2.0";
    EXPECT_FALSE(g->checkEnvelope(&e, true));
  }
  std::vector<std::string> noted = logs.Matching("mesh peer speaks a different protocol version");
  ASSERT_EQ(noted.size(), 1u);
  EXPECT_THAT(noted[0], HasSubstr("level=INFO"));
  EXPECT_THAT(noted[0], HasSubstr("peerVersion=0.2.0 ourVersion=0.3.0"));
}

TEST_F(GuardTest, RateLimitBurstThenRefill) {
  auto g = Guard();
  // The clock stands still, so nothing refills: the default burst of 100 passes and the next
  // envelope finds the bucket empty.
  for (int i = 0; i < 100; ++i) {
    Envelope e = From(nullptr);
    ASSERT_FALSE(g->checkEnvelope(&e, true)) << i;
  }
  Envelope over = From(nullptr);
  auto r = g->checkEnvelope(&over, true);
  ASSERT_TRUE(r);
  EXPECT_EQ(r->code, 4002);
  EXPECT_EQ(r->reason, R"(rate limit exceeded for sender "acme/peer")");
  // One second at the default 50 tokens a second refills an empty bucket to 50, so 50 of the next
  // 60 envelopes pass.
  now_ += 1s;
  int passed = 0;
  for (int i = 0; i < 60; ++i) {
    Envelope e = From(nullptr);
    if (!g->checkEnvelope(&e, true)) ++passed;
  }
  EXPECT_EQ(passed, 50);
}

TEST_F(GuardTest, FullSenderTableAdmitsANewcomerOnlyAfterASweep) {
  Time start = now_;
  senderLimiter lim({.Enabled = true, .PerSecond = 50, .Burst = 100}, 4096,
                    [this] { return now_; });
  // Fills the table to its last place, so "new" is refused for want of room, not for want of
  // tokens.
  for (int i = 0; i < 4096; ++i) ASSERT_TRUE(lim.allow("s" + std::to_string(i)));
  EXPECT_FALSE(lim.allow("new"));
  now_ = start + 60s;
  // Refreshes every sender except s0, whose last use stays at the start. At 121 s it has been idle
  // for more than 120 s while the others have been for only 61 s, so exactly one place comes free.
  for (int i = 1; i < 4096; ++i) ASSERT_TRUE(lim.allow("s" + std::to_string(i)));
  now_ = start + 100s;
  EXPECT_FALSE(lim.allow("new")) << "nobody idle for more than 120 s yet";
  now_ = start + 100s + 500ms;
  EXPECT_FALSE(lim.allow("new"));
  now_ = start + 121s;
  EXPECT_TRUE(lim.allow("new")) << "s0 was swept";
  EXPECT_FALSE(lim.tokens("s0").has_value());
}

TEST_F(GuardTest, ForgedEnvelopesSpendNeitherTheBucketNorTheRing) {
  auto g = Guard();
  Envelope real = From(peer_.get());
  ASSERT_FALSE(g->checkEnvelope(&real, true));
  // Reading the bucket creates no tokens and the clock does not move, so the later comparison of
  // doubles can be exact.
  const double tokens = g->limiter()
                            .tokens(inboundGuard::senderKey(
                                "acme/peer", FingerprintFor("acme/peer", peer_->PublicKey())))
                            .value();
  const size_t ring = g->replay().size();
  // Twice the burst of 100: had these forgeries drawn on the peer's bucket, it would be empty and
  // the last envelope below refused.
  for (int i = 0; i < 200; ++i) {
    Envelope forged = From(forger_.get());
    auto r = g->checkEnvelope(&forged, true);
    ASSERT_TRUE(r);
    ASSERT_EQ(r->code, 3004);
  }
  // The other kind of forgery: the pinned key with a signature that does not hold, stopped at the
  // signature check before trust is asked.
  Envelope badSig = From(peer_.get());
  badSig.Signature = std::string(128, '0');
  EXPECT_TRUE(g->checkEnvelope(&badSig, true));
  EXPECT_EQ(g->limiter()
                .tokens(inboundGuard::senderKey("acme/peer",
                                                FingerprintFor("acme/peer", peer_->PublicKey())))
                .value(),
            tokens);
  EXPECT_EQ(g->replay().size(), ring);
  Envelope next = From(peer_.get());
  EXPECT_FALSE(g->checkEnvelope(&next, true)) << "the real peer still passes";
}

TEST_F(GuardTest, UnsignedTrafficClaimingAPeerSpendsABucketOfItsOwn) {
  auto g = Guard();  // "prefer": unsigned envelopes pass
  int refused = 0;
  // These claims must come before the first signed envelope. Once acme/peer is pinned, unsigned
  // claims are refused with 3004 and the count of 4002 would not grow. With a burst of 100, 150
  // claims leave 50 refused.
  for (int i = 0; i < 150; ++i) {
    Envelope claim = From(nullptr);
    if (auto r = g->checkEnvelope(&claim, true)) refused += r->code == 4002;
  }
  EXPECT_EQ(refused, 50) << "the unsigned claims share one bucket";
  for (int i = 0; i < 5; ++i) {
    Envelope real = From(peer_.get());
    EXPECT_FALSE(g->checkEnvelope(&real, true)) << "the real peer's ping " << i;
  }
}

TEST_F(GuardTest, ANewSenderIsRateCheckedBeforeItIsPinned) {
  // With 32 places against 60 new pins a minute, the sender table runs out first; a refusal by the
  // pin bound would carry the same code 4002.
  auto g = Guard([](Config& c) { c.MaxSenderStates = 32; });  // below the new pins a minute
  std::vector<PeerPin> recorded;
  g->trust().setPinRecorder([&](const PeerPin& p) { recorded.push_back(p); });
  std::map<int, int> codes;
  for (int i = 0; i < 100; ++i) {
    IdentityPtr fresh = *GenerateIdentity("fresh/" + std::to_string(i));
    Envelope e = From(fresh.get(), "fresh/" + std::to_string(i));
    auto r = g->checkEnvelope(&e, true);
    // Code 0 stands for an envelope that passed.
    ++codes[r ? r->code : 0];
  }
  EXPECT_EQ(codes, (std::map<int, int>{{0, 32}, {4002, 68}})) << "the table holds 32 senders";
  EXPECT_EQ(g->trust().peers().size(), 32u);
  EXPECT_EQ(recorded.size(), 32u) << "nothing is written for a refused sender";

  // A sender over its rate is not pinned either, and a pinned one is not pinned twice.
  auto h = Guard([](Config& c) {
    // One token and practically no refill: the first envelope spends all the sender has.
    c.RateLimit.Burst = 1;
    c.RateLimit.PerSecond = 0.001;
  });
  Envelope first = From(peer_.get());
  EXPECT_FALSE(h->checkEnvelope(&first, true));
  // The peer's bucket is already empty here, so 3004 instead of 4002 shows that trust is decided
  // before the rate.
  Envelope forged = From(forger_.get());
  EXPECT_EQ(h->checkEnvelope(&forged, true)->code, 3004)
      << "a key that is not the pinned one spends nothing";
  Envelope second = From(peer_.get());
  EXPECT_EQ(h->checkEnvelope(&second, true)->code, 4002);
  EXPECT_EQ(h->trust().peers(),
            (std::vector<PeerPin>{{"acme/peer", FingerprintFor("acme/peer", peer_->PublicKey())}}));
}

// Self-made keys by the thousand: new pins are made at most
// kNewPinsPerMinute a minute and kMaxNewPins in all, each key over a bound
// refused as rate limited (and never pinned or recorded), while configured
// and seeded peers pass whatever the count.
TEST_F(GuardTest, SelfMadeKeysLeaveThePinCountAtItsBound) {
  // The fingerprint depends on the id as well as the key, so it is computed for acme/cfg, the name
  // peer_'s key is used under at the end of this test.
  const std::string configuredFP = FingerprintFor("acme/cfg", peer_->PublicKey());
  auto g = Guard([&](Config& c) {
    c.TrustedPeers = {configuredFP};
    c.RateLimit.Enabled = false;  // the keys' own rates are not what is tested
  });
  IdentityPtr seeded = *GenerateIdentity("acme/old");
  g->trust().seed({{"acme/old", FingerprintFor("acme/old", seeded->PublicKey())}});
  size_t recorded = 0;
  g->trust().setPinRecorder([&](const PeerPin&) { ++recorded; });
  const Time start = now_;
  std::map<int, int> codes;
  int inFirstMinute = 0;
  // Sixty minutes of keys reach both bounds: 60 pins in each of the first 17 minutes make 1020,
  // the 18th minute adds the last 4, and every later key is refused by the total.
  for (int i = 0; i < 6000; ++i) {
    // A hundred keys a minute: more than may be pinned in one.
    now_ = start + std::chrono::minutes(i / 100);
    IdentityPtr key = *GenerateIdentity("self/" + std::to_string(i));
    Envelope e = From(key.get(), "self/" + std::to_string(i));
    auto r = g->checkEnvelope(&e, true);
    ++codes[r ? r->code : 0];
    if (!r && i < 100) ++inFirstMinute;
    if (r) {
      ASSERT_EQ(r->code, 4002) << r->reason;
    }
  }
  EXPECT_EQ(inFirstMinute, static_cast<int>(kNewPinsPerMinute));
  EXPECT_EQ(codes[0], static_cast<int>(kMaxNewPins));
  EXPECT_EQ(g->trust().newPins(), kMaxNewPins);
  // The seeded pin is listed among the peers but does not count as a new pin.
  EXPECT_EQ(g->trust().peers().size(), kMaxNewPins + 1) << "the new pins and the seeded one";
  EXPECT_EQ(recorded, kMaxNewPins);
  Envelope cfg = From(peer_.get(), "acme/cfg");
  EXPECT_FALSE(g->checkEnvelope(&cfg, true)) << "a configured key is pinned past the bound";
  Envelope old = From(seeded.get(), "acme/old");
  EXPECT_FALSE(g->checkEnvelope(&old, true)) << "a seeded pin still admits its key";
  // No pin was made in the current minute, so it is the total that refuses this key; the text
  // names both bounds.
  IdentityPtr late = *GenerateIdentity("self/late");
  Envelope refused = From(late.get(), "self/late");
  auto r = g->checkEnvelope(&refused, true);
  ASSERT_TRUE(r);
  EXPECT_EQ(r->reason,
            "sender \"self/late\" presents a key met for the first time, and this edge pins at "
            "most 60 new keys a "
            "minute and 1024 while it runs; retry later");
}

// Who keeps the reserved room: configured keys and keys seeded from storage;
// unsigned senders and keys pinned while the agent runs share the new keys'
// group; under "off" nobody is told apart.
TEST_F(GuardTest, SharesTellConfiguredAndSeededPeersFromNewKeys) {
  IdentityPtr cfgKey = *GenerateIdentity("acme/cfg");
  IdentityPtr oldKey = *GenerateIdentity("acme/old");
  const std::string cfgFP = FingerprintFor("acme/cfg", cfgKey->PublicKey());
  auto g = Guard([&](Config& c) { c.TrustedPeers = {cfgFP}; });
  g->trust().seed({{"acme/old", FingerprintFor("acme/old", oldKey->PublicKey())}});
  struct Case {
    const char* name;
    Envelope env;
    std::string key;
    bool newKey;
  } cases[] = {
      {"configured", From(cfgKey.get(), "acme/cfg"), "key " + cfgFP, false},
      {"seeded", From(oldKey.get(), "acme/old"),
       "key " + FingerprintFor("acme/old", oldKey->PublicKey()), false},
      {"pinned now", From(peer_.get()), "key " + FingerprintFor("acme/peer", peer_->PublicKey()),
       true},
      {"unsigned", From(nullptr, "acme/anon"), "id acme/anon", true},
  };
  for (Case& c : cases) {
    SCOPED_TRACE(c.name);
    // The check has to run first, as it pins the key. The "pinned now" row is therefore pinned
    // when its share is read, and still counts as new because it was neither configured nor
    // seeded.
    ASSERT_FALSE(g->checkEnvelope(&c.env, true));
    auto [fp, verified] = g->callerIdentity(c.env);
    inboundGuard::peerShare share = g->shareOf(c.env, fp, verified);
    // The prefix keeps the two kinds of key apart: "key " with a verified fingerprint, "id " with
    // a name that was merely claimed.
    EXPECT_EQ(share.key, c.key);
    EXPECT_EQ(share.newKey, c.newKey);
  }
  auto off = Guard([](Config& c) { c.VerifyMode = "off"; });
  Envelope any = From(peer_.get());
  EXPECT_FALSE(off->shareOf(any, "", false).newKey);
}

// Unsigned senders fill a replay table of their own: once 4,400 unsigned
// discovers have filled theirs, a new signed peer is still accepted at once.
TEST_F(GuardTest, UnsignedSendersNeverTakeTheSignedPeersReplayRoom) {
  // With the rate limit off, a 4002 here can only mean that a table is full.
  auto g = Guard([](Config& c) { c.RateLimit.Enabled = false; });
  int refused = 0;
  for (int i = 0; i < 4400; ++i) {
    Envelope e = From(nullptr, "anon/" + std::to_string(i));
    e.Type = std::string(MessageType::kDiscover);
    e.To = std::string(kRegistryAddressee);
    if (auto r = g->checkEnvelope(&e, true)) refused += r->code == 4002;
  }
  // The clock does not move, so no sender ages out: 4096 find a place and the remaining 304 are
  // refused.
  EXPECT_EQ(refused, 4400 - 4096) << "the unsigned senders' table is full";
  Envelope signedPeer = From(peer_.get());
  EXPECT_FALSE(g->checkEnvelope(&signedPeer, true)) << "a new signed peer finds room";
}

// A flood of refusals quoting a peer's long text: each quotes at most
// kQuotedPeerTextBytes of it, and the log holds a thinned few lines.
TEST_F(GuardTest, RefusalsQuoteCutTextAndAreLoggedThinned) {
  auto g = Guard();
  observability::LogCapture logs;
  // Three logged lines quoting this text in full would come to 1.5 MiB, over the 1 MiB allowed
  // below, so the byte bound fails if the text is not cut.
  const std::string huge(512 * 1024, 'x');
  std::string reason;
  for (int i = 0; i < 300; ++i) {
    Envelope e = From(nullptr, "anon");
    e.TS = huge;
    auto r = g->checkEnvelope(&e, true);
    ASSERT_TRUE(r);
    reason = r->reason;
  }
  // The ellipsis stands inside the quotes and marks where the peer's text was cut.
  EXPECT_EQ(reason, "envelope timestamp \"" + std::string(kQuotedPeerTextBytes, 'x') +
                        "\u2026\" is not RFC3339");
  size_t bytes = 0;
  for (const std::string& line : logs.Matching("mesh inbound refused")) bytes += line.size();
  EXPECT_LT(bytes, size_t{1} << 20);
  EXPECT_EQ(logs.Matching("mesh inbound refused").size(), 3u) << "the 1st, 101st and 201st";
}

TEST(TrustStoreTest, PinsRecorderAndSeeding) {
  // Configured fingerprints are trimmed and blank ones dropped.
  trustStore tofu(true, {" sha256:cfg ", " "});
  std::vector<PeerPin> recorded;
  tofu.setPinRecorder([&](const PeerPin& p) { recorded.push_back(p); });
  EXPECT_EQ(tofu.allow("", "sha256:x").Message(), "mesh envelope has no sender");
  // An empty fingerprint is refused and leaves no pin, so the next call can still pin b's first
  // key.
  EXPECT_TRUE(tofu.allow("b", "").SameAs(ErrPeerNotTrusted));
  EXPECT_FALSE(tofu.allow("b", "sha256:b1"));
  EXPECT_FALSE(tofu.allow("b", "sha256:b1"));
  EXPECT_TRUE(tofu.allow("b", "sha256:b2").SameAs(ErrIdentityMismatch));
  // Three further outcomes are covered by this one entry: the repeat of the same key, the mismatch
  // and the refusals record nothing.
  EXPECT_EQ(recorded, (std::vector<PeerPin>{{"b", "sha256:b1"}}));

  // Only "a" is taken. "b" keeps the key it already has, "c" carries a configured fingerprint and
  // waits for its first envelope, and entries without an id or a fingerprint are skipped.
  tofu.seed({{"a", "sha256:a1"}, {"b", "sha256:other"}, {"c", "sha256:cfg"}, {"", "x"}, {"d", ""}});
  EXPECT_EQ(tofu.peers(), (std::vector<PeerPin>{{"a", "sha256:a1"}, {"b", "sha256:b1"}}));
  EXPECT_EQ(recorded.size(), 1u) << "seeding never records";
  EXPECT_FALSE(tofu.allow("c", "sha256:cfg"));
  EXPECT_EQ(recorded.back(), (PeerPin{"c", "sha256:cfg"}))
      << "a configured peer is pinned and recorded again";

  trustStore strict(false, {"sha256:cfg"});
  // A configured fingerprint is not tied to an id in advance: it is pinned to the id that presents
  // it.
  EXPECT_FALSE(strict.allow("x", "sha256:cfg"));
  EXPECT_TRUE(strict.allow("y", "sha256:y").SameAs(ErrPeerNotTrusted));
  EXPECT_EQ(strict.peers(), (std::vector<PeerPin>{{"x", "sha256:cfg"}}));
}

TEST(ReplayCacheTest, PerSenderRingsTheFloorAndTheSenderTable) {
  using V = replayCache::verdict;
  Time now{};
  // The time to live is twice the skew, here 2 min.
  replayCache c(1min, 2, 2, [&] { return now; });  // two ids per sender, two senders
  const Time t0 = now;
  // An empty id is not recorded, so the second one is new as well.
  EXPECT_EQ(c.observe("s", "", t0), V::kNew);
  EXPECT_EQ(c.observe("s", "", t0), V::kNew);
  EXPECT_EQ(c.observe("s", "a", t0), V::kNew);
  EXPECT_EQ(c.observe("s", "a", t0), V::kReplay);
  EXPECT_EQ(c.observe("t", "a", t0), V::kNew) << "another sender's ids are its own";
  now += 2min;
  EXPECT_EQ(c.observe("s", "a", t0), V::kReplay) << "exactly twice the skew is still a replay";
  now += 1ns;
  EXPECT_EQ(c.observe("s", "a", now), V::kNew) << "older than the time to live";

  // The sender's own traffic pushes its oldest id out: it stays refused by
  // its id, and an unseen id stamped earlier passes.
  const Time ta = now;
  // With two places, "c" pushes out "a", "z" pushes out "b" and "d" pushes out "c", which leaves
  // "z" and "d" in the ring. The ids that went are refused by their hashes, and no floor is set,
  // so "z" passes in spite of its early stamp.
  EXPECT_EQ(c.observe("s", "b", ta + 1s), V::kNew);
  EXPECT_EQ(c.observe("s", "c", ta + 2s), V::kNew);
  EXPECT_EQ(c.observe("s", "a", ta), V::kReplay) << "pushed out, refused by its id";
  EXPECT_EQ(c.observe("s", "z", ta - 1s), V::kNew)
      << "an unseen id stamped before the ones that went";
  EXPECT_EQ(c.observe("s", "b", ta + 1s), V::kReplay);
  EXPECT_EQ(c.observe("s", "d", ta + 3s), V::kNew);
  // Another sender's flood leaves it all as it was.
  for (int i = 0; i < 1000; ++i) {
    ASSERT_EQ(c.observe("t", "x" + std::to_string(i), now + std::chrono::milliseconds(i)), V::kNew)
        << i;
  }
  EXPECT_EQ(c.observe("s", "c", ta + 2s), V::kReplay);
  EXPECT_EQ(c.observe("s", "d", ta + 3s), V::kReplay);
  // Only ids in the rings count towards the size, not the hashes of those pushed out.
  EXPECT_EQ(c.size(), 4u) << "two rings of two";

  EXPECT_EQ(c.observe("u", "a", now), V::kNoRoom) << "the table holds two senders";
  // Both senders' ids have now outlived the 2 min, so both are swept and the newcomer's id is the
  // only one left.
  now += 2min + 1s;
  EXPECT_EQ(c.observe("u", "a", now), V::kNew) << "senders past the time to live were swept";
  EXPECT_EQ(c.size(), 1u);
}

// A busy sender's clock steps back 2 s: its fresh ids pass, and what left
// its ring stays refused by id until the window has passed.
TEST(ReplayCacheTest, AClockStepBackRefusesNoFreshIDOfABusySender) {
  using V = replayCache::verdict;
  Time now = Now();
  replayCache c(5min, 32768, 4096, [&] { return now; });
  const Time t0 = now;
  // 768 ids, three times the ring of 256, so 512 of them have been pushed out by the end.
  constexpr int kSent = 3 * static_cast<int>(replayCache::kRingPerSender);
  for (int i = 0; i < kSent; ++i) {
    now += 1ms;
    ASSERT_EQ(c.observe("busy", "id" + std::to_string(i), now), V::kNew) << i;
  }
  // The run spans only 768 ms, so stamps 2 s back lie before all of it. A floor taken from the ids
  // pushed out would refuse each of these fresh ones.
  const Time stepped = now - 2s;
  for (int i = 0; i < 100; ++i) {
    now += 1ms;
    EXPECT_EQ(
        c.observe("busy", "fresh" + std::to_string(i), stepped + std::chrono::milliseconds(i)),
        V::kNew)
        << i;
  }
  EXPECT_EQ(c.observe("busy", "id0", t0 + 1ms), V::kReplay) << "long out of the ring";
  // Only 100 ids followed this one, so it is still in the ring. It is refused although it comes
  // with a different stamp: the id decides.
  EXPECT_EQ(c.observe("busy", "id" + std::to_string(kSent - 1), now), V::kReplay);
  now += 10min + 1s;
  EXPECT_EQ(c.observe("busy", "id0", now), V::kNew) << "past the time to live";
}

// A pinned id is spoken for by its key only: unsigned envelopes claiming it
// are refused in every mode but "off"; an unpinned unsigned sender passes.
TEST_F(GuardTest, UnsignedEnvelopesCannotClaimAPinnedID) {
  struct Case {
    std::string mode;
    std::string from;
    std::optional<int> code;
  };
  const Case cases[] = {
      {"prefer", "acme/peer", 3004},
      {"require", "acme/peer", 3004},
      {"off", "acme/peer", std::nullopt},
      {"prefer", "acme/other", std::nullopt},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.mode + " " + c.from);
    auto g = Guard([&](Config& cfg) { cfg.VerifyMode = c.mode; });
    // Seeding sets the pin before any envelope arrives, so each mode starts from the same state.
    g->trust().seed({{"acme/peer", FingerprintFor("acme/peer", peer_->PublicKey())}});
    Envelope unsigned_ = From(nullptr, c.from);
    std::optional<guardRejection> r = g->checkEnvelope(&unsigned_, true);
    if (!c.code) {
      // The reason is read only if the expectation fails, when there is a refusal to read it from.
      EXPECT_FALSE(r) << r->reason;
      continue;
    }
    ASSERT_TRUE(r);
    EXPECT_EQ(r->code, *c.code);
    // Under "require" unsigned envelopes are refused whether or not the id is pinned, so only the
    // code is compared there.
    if (c.mode == "prefer") {
      EXPECT_EQ(r->reason,
                "sender \"acme/peer\" is unsigned but its identity is pinned; an unsigned envelope "
                "cannot "
                "speak for it");
    }
    Envelope signed_ = From(peer_.get());
    EXPECT_FALSE(g->checkEnvelope(&signed_, true)) << "the key itself still speaks";
  }
}

}  // namespace
}  // namespace bellwick::mesh
