/*
 * Drives the ingress through a sender that keeps records in memory, so a run's numbering, its
 * transcript projections and its token deltas are checked without a gateway. The projection tests
 * pack entries and unpack them again, also from several threads. The ingress tests send mixed
 * record kinds and read back the sequence numbers, first in order, then across failed sends, then
 * from two threads. The coalescer test replaces the clock with a variable, so the 150 ms rule is
 * tested without waiting.
 */
#include "tervald/ingress.h"

#include <gtest/gtest.h>
#include <zstd.h>

#include <atomic>
#include <thread>

namespace bellwick::tervald {
namespace {

using namespace std::chrono_literals;

// `size` must be at least the unpacked length: Zstandard reports an error when the output doesn't
// fit. A failure is recorded without ending the test and gives an empty string, so the caller's
// own comparison usually fails too.
std::string Unzstd(const std::string& z, size_t size) {
  std::string out(size, '\0');
  size_t n = ZSTD_decompress(out.data(), out.size(), z.data(), z.size());
  EXPECT_FALSE(ZSTD_isError(n)) << ZSTD_getErrorName(n);
  out.resize(ZSTD_isError(n) ? 0 : n);
  return out;
}

// Records what a run sends; sends fail while `fail` is set.
struct Recorder {
  struct Sent {
    uint64_t seq;
    gw::ChatIngressRecord record;
  };
  std::vector<Sent> sent;
  bool fail = false;
  int attempts = 0;

  // The returned function holds a pointer to this Recorder, which must therefore stay in place and
  // outlive the ingress that sends through it.
  ingress::Send Fn() {
    return [this](uint64_t seq, const gw::ChatIngressRecord& r) -> rt::Error {
      // Counted before the failure check, so `attempts` includes sends that failed, while `sent`
      // holds only those that succeeded.
      ++attempts;
      if (fail) return rt::NewError("gateway link is down");
      sent.push_back({seq, r});
      return {};
    };
  }
  std::vector<std::string> Texts() const {
    std::vector<std::string> out;
    for (const Sent& s : sent) {
      if (s.record.has_delta())
        out.push_back(nlohmann::json::parse(s.record.delta().event_json())["text"]);
    }
    return out;
  }
};

TEST(TervaldProjection, EntriesInOrderWithAttachmentsOnlyOnTheUserEntry) {
  std::vector<Entry> entries = {UserEntry("hi there"),
                                {"a2", "assistant", "hello \"you\"", std::nullopt},
                                {"t3", "tool_call", "read_file({})", std::nullopt}};
  // An empty attachment list is written as [], while nullopt leaves the key out.
  EXPECT_EQ(ProjectionJSON(entries),
            R"j([{"id":"u1","kind":"user","text":"hi there","attachments":[]},)j"
            R"j({"id":"a2","kind":"assistant","text":"hello \"you\""},)j"
            R"j({"id":"t3","kind":"tool_call","text":"read_file({})"}])j");
  // Invalid UTF-8 is replaced, not refused.
  EXPECT_EQ(ProjectionJSON({{"a2", "assistant", "x\xffy", std::nullopt}}),
            "[{\"id\":\"a2\",\"kind\":\"assistant\",\"text\":\"x\xef\xbf\xbdy\"}]");

  rt::Result<Projection> p = newProjection(entries);
  ASSERT_TRUE(p);
  EXPECT_EQ(p->json, ProjectionJSON(entries));
  EXPECT_EQ(Unzstd(p->compressed, p->json.size()), p->json);
  EXPECT_EQ(p->sha256, Sha256Hex(p->json));
  // The check above uses Sha256Hex on both sides and would pass with any hash; this standard
  // digest of "abc" pins the algorithm and the lower-case hex.
  EXPECT_EQ(Sha256Hex("abc"), "ba7816bf8f01cfea414140de5dae2223b00361a396177a9cb410ff61f20015ad");
}

TEST(TervaldProjection, ManyThreadsCompressAtOnce) {
  std::vector<std::thread> threads;
  std::atomic<int> bad{0};
  for (int t = 0; t < 8; ++t) {
    threads.emplace_back([t, &bad] {
      for (int i = 0; i < 200; ++i) {
        // Each thread has its own letter and each pass its own length, 100 to 299, so data mixed
        // between threads shows as a mismatch.
        std::vector<Entry> e = {UserEntry(std::string(100 + i, static_cast<char>('a' + t)))};
        rt::Result<Projection> p = newProjection(e);
        if (!p || Unzstd(p->compressed, p->json.size()) != p->json) ++bad;
      }
    });
  }
  for (auto& th : threads) th.join();
  EXPECT_EQ(bad.load(), 0);
}

TEST(TervaldIngress, EveryRecordTakesTheNextNumberAndItsRevision) {
  Recorder rec;
  ingress in("run-1", "conv-1", rec.Fn());
  std::vector<Entry> t = {UserEntry("prompt")};
  // An rt::Error is true when it holds a failure, so ASSERT_FALSE means the send succeeded.
  ASSERT_FALSE(in.checkpoint(t));
  ASSERT_FALSE(in.heartbeat());
  ASSERT_FALSE(in.delta(TokenEvent(1, "x"), "agent-1"));
  t.push_back({"a2", "assistant", "answer", std::nullopt});
  ASSERT_FALSE(in.checkpoint(t));
  ASSERT_FALSE(in.terminal(t, "failed", "internal", "round 1: boom"));

  ASSERT_EQ(rec.sent.size(), 5u);
  for (size_t i = 0; i < rec.sent.size(); ++i) EXPECT_EQ(rec.sent[i].seq, i + 1);
  const auto& c1 = rec.sent[0].record.checkpoint();
  EXPECT_EQ(c1.covers_through_seq(), 0u);
  EXPECT_EQ(c1.revision(), 1u);
  EXPECT_FALSE(c1.content_complete());
  EXPECT_FALSE(c1.history_required());
  EXPECT_EQ(Unzstd(c1.compressed_projection(), c1.uncompressed_bytes()),
            R"([{"id":"u1","kind":"user","text":"prompt","attachments":[]}])");
  EXPECT_TRUE(rec.sent[1].record.has_heartbeat());
  EXPECT_EQ(rec.sent[1].record.heartbeat().updated_at(), 0);
  EXPECT_EQ(rec.sent[2].record.delta().event_json(), R"({"round":1,"text":"x","type":"token"})");
  EXPECT_EQ(rec.sent[2].record.delta().worker_id(), "agent-1");
  // The heartbeat and the delta count: the second checkpoint covers them.
  const auto& c2 = rec.sent[3].record.checkpoint();
  EXPECT_EQ(c2.covers_through_seq(), 3u);
  EXPECT_EQ(c2.revision(), 4u);
  const auto& term = rec.sent[4].record.terminal();
  EXPECT_EQ(term.covers_through_seq(), 4u);
  EXPECT_EQ(term.revision(), 5u);
  EXPECT_TRUE(term.content_complete());
  EXPECT_EQ(term.state(), "failed");
  EXPECT_EQ(term.error_code(), "internal");
  EXPECT_EQ(term.error_message(), "round 1: boom");
  // Unpacking into exactly the declared size fails if the projection is longer; the size check
  // below catches a shorter one.
  const std::string json = Unzstd(term.compressed_projection(), term.uncompressed_bytes());
  EXPECT_EQ(json.size(), term.uncompressed_bytes());
  EXPECT_EQ(term.sha256(), Sha256Hex(json));
}

TEST(TervaldIngress, AFailedDeltaSilencesDeltasButNotTheRest) {
  Recorder rec;
  ingress in("run-1", "conv-1", rec.Fn());
  ASSERT_FALSE(in.delta(TokenEvent(1, "a"), "w"));
  rec.fail = true;
  EXPECT_TRUE(in.delta(TokenEvent(1, "b"), "w"));  // seq 2, lost
  EXPECT_TRUE(in.checkpoint({UserEntry("p")}));    // seq 3, lost
  rec.fail = false;
  EXPECT_FALSE(in.delta(TokenEvent(1, "c"), "w"));  // silenced: no number, nothing sent
  EXPECT_FALSE(in.heartbeat());                     // seq 4
  EXPECT_FALSE(in.terminal({UserEntry("p")}, "completed", "", ""));  // seq 5
  // Sends 1 to 5 reached the recorder, two of them failing; the silenced delta "c" would have made
  // six.
  EXPECT_EQ(rec.attempts, 5);
  ASSERT_EQ(rec.sent.size(), 3u);
  EXPECT_EQ(rec.sent[0].seq, 1u);
  EXPECT_EQ(rec.sent[1].seq, 4u);
  EXPECT_TRUE(rec.sent[1].record.has_heartbeat());
  EXPECT_EQ(rec.sent[2].seq, 5u);
  EXPECT_EQ(rec.sent[2].record.terminal().covers_through_seq(), 4u);
}

TEST(TervaldIngress, RecordsOfTwoThreadsFormOneSequence) {
  std::mutex mu;
  std::vector<uint64_t> seqs;
  // Appends in the order of the calls, so the final loop proves that records were sent in number
  // order, not just that no number was skipped or used twice.
  ingress in("run-1", "conv-1", [&](uint64_t seq, const gw::ChatIngressRecord&) -> rt::Error {
    std::lock_guard<std::mutex> lock(mu);
    seqs.push_back(seq);
    return {};
  });
  std::thread hb([&] {
    for (int i = 0; i < 500; ++i) (void)in.heartbeat();
  });
  for (int i = 0; i < 500; ++i) (void)in.delta(TokenEvent(1, "x"), "w");
  hb.join();
  ASSERT_EQ(seqs.size(), 1000u);
  for (size_t i = 0; i < seqs.size(); ++i) ASSERT_EQ(seqs[i], i + 1) << "sent out of order";
}

TEST(TervaldCoalescer, FlushesOnTheFirstPieceAt48CharactersAndAfter150ms) {
  Recorder rec;
  ingress in("run-1", "conv-1", rec.Fn());
  auto t = deltaCoalescer::Clock::time_point() + 1h;
  // The clock reads `t` by reference, so adding to `t` moves the coalescer's time.
  deltaCoalescer c(in, "agent-1", 2, [&] { return t; });
  c.add("");   // ignored
  c.add("H");  // the round's first piece: at once
  for (int i = 0; i < 5; ++i) {
    t += 10ms;
    c.add("e");  // buffered
  }
  t += 100ms;  // 150 ms since the flush
  c.add("l");
  t += 10ms;
  c.add("x");
  c.add(std::string(47, 'y'));  // 48 characters with the "x"
  t += 10ms;
  std::string euros;
  for (int i = 0; i < 48; ++i) euros += "€";
  c.add(euros);  // 48 characters of 3 bytes: one delta of 144 bytes
  t += 10ms;
  c.add("lo");
  c.flush();
  c.flush();  // nothing left
  EXPECT_EQ(rec.Texts(),
            (std::vector<std::string>{"H", "eeeeel", "x" + std::string(47, 'y'), euros, "lo"}));
  for (const auto& s : rec.sent) {
    auto ev = nlohmann::json::parse(s.record.delta().event_json());
    EXPECT_EQ(ev["round"], 2);
    EXPECT_EQ(ev["type"], "token");
    EXPECT_EQ(s.record.delta().worker_id(), "agent-1");
  }
  // Parsing loses the order of the keys, so the raw text is searched: offset 1, right after the
  // opening brace, puts "round" first and "text" next.
  EXPECT_EQ(rec.sent[3].record.delta().event_json().find("\"round\":2,\"text\":"), 1u);
}

}  // namespace
}  // namespace bellwick::tervald
