#include "tervald/internal/stream.h"

#include <gmock/gmock.h>
#include <gtest/gtest.h>

#include "rt/heap.h"

namespace bellwick::tervald::internal {
namespace {

using namespace std::chrono_literals;
using ::testing::ElementsAre;

// A body served in the given pieces, one per read at most (a read asks for
// fewer bytes gets the piece in parts); then the end, or `fail`.
class PiecesReader final : public Reader {
 public:
  explicit PiecesReader(std::vector<std::string> pieces, rt::Error fail = {})
      : pieces_(std::move(pieces)), fail_(std::move(fail)) {}
  rt::Result<size_t> Read(char* buf, size_t n) override {
    if (i_ == pieces_.size()) {
      if (fail_) return fail_;
      return size_t{0};
    }
    std::string& p = pieces_[i_];
    size_t take = std::min(n, p.size() - off_);
    std::copy_n(p.data() + off_, take, buf);
    off_ += take;
    if (off_ == p.size()) {
      ++i_;
      off_ = 0;
    }
    ++reads_;
    return take;
  }
  int reads() const { return reads_; }

 private:
  std::vector<std::string> pieces_;
  rt::Error fail_;
  size_t i_ = 0;
  size_t off_ = 0;
  int reads_ = 0;
};

std::string Data(std::string_view content) {
  return "data: " + nlohmann::json({{"choices", {{{"delta", {{"content", content}}}}}}}).dump() +
         "\n";
}

class StreamTest : public ::testing::Test {
 protected:
  rt::Result<Completion> Consume(Reader& body, std::vector<std::string>* pieces = nullptr) {
    return consumeStream(body, *wd_, [pieces](std::string_view f) {
      if (pieces) pieces->emplace_back(f);
    });
  }
  std::pair<std::unique_ptr<streamWatchdog>, rt::ContextPtr> made_ =
      newStreamWatchdog(rt::Background(), 0s, 1h);
  std::unique_ptr<streamWatchdog>& wd_ = made_.first;
};

TEST_F(StreamTest, LinesSplitAnywhereAndLineEnds) {
  std::string all =
      Data("a") + "\n" +
      "data: " + nlohmann::json({{"choices", {{{"delta", {{"content", "b"}}}}}}}).dump() +
      "\r\r\n" + Data("c").substr(0, Data("c").size() - 1);  // the last line lacks its line feed
  // Every split point of the same bytes gives the same result.
  for (size_t cut = 1; cut < all.size(); cut += 7) {
    PiecesReader body({all.substr(0, cut), all.substr(cut)});
    std::vector<std::string> pieces;
    rt::Result<Completion> got = Consume(body, &pieces);
    ASSERT_TRUE(got) << got.error().Message();
    EXPECT_THAT(pieces, ElementsAre("a", "b", "c")) << "cut at " << cut;
  }
}

TEST_F(StreamTest, LongLinesGrowTheBufferUpToItsLimit) {
  std::string big(200 * 1024, 'x');  // beyond the first 64 KiB
  PiecesReader ok({Data(big), "data: [DONE]\n"});
  rt::Result<Completion> got = Consume(ok);
  ASSERT_TRUE(got) << got.error().Message();
  EXPECT_EQ(got->Text, big);

  PiecesReader tooLong({Data(std::string(kStreamLineMax, 'y'))});
  got = Consume(tooLong);
  ASSERT_FALSE(got);
  EXPECT_EQ(got.error().Message(), "provider response: stream line too long");
}

// The same line over and over from one copy, four times the round cap in
// all: endless as far as a round is concerned.
class EndlessReader final : public Reader {
 public:
  explicit EndlessReader(std::string line) : line_(std::move(line)) {}
  rt::Result<size_t> Read(char* buf, size_t n) override {
    if (served_ >= 4 * kRoundReplyMax) return size_t{0};
    size_t take = std::min(n, line_.size() - off_);
    std::copy_n(line_.data() + off_, take, buf);
    off_ = (off_ + take) % line_.size();
    served_ += take;
    return take;
  }
  uint64_t served() const { return served_; }

 private:
  std::string line_;
  size_t off_ = 0;
  uint64_t served_ = 0;
};

// Bytes held by the heap right now (ASan's count under ASan, whose freed
// memory sits in quarantine and would blur the resident size).
size_t HeapInUse() { return rt::HeapBytesInUse(); }

TEST_F(StreamTest, AnEndlessStreamEndsAtTheRoundCapHoldingItsTextOnce) {
  std::string piece(1000, 'x');
  const std::string toolDelta =
      "data: " +
      nlohmann::json(
          {{"choices",
            {{{"delta",
               {{"tool_calls", {{{"index", 0}, {"function", {{"arguments", piece}}}}}}}}}}}})
          .dump() +
      "\n";
  struct Case {
    const char* what;
    std::string line;
    bool text;  // content (passed to the callback) rather than tool-call arguments
  };
  const Case cases[] = {{"content", Data(piece), true}, {"tool-call arguments", toolDelta, false}};
  for (const Case& c : cases) {
    EndlessReader body(c.line);
    const size_t before = HeapInUse();
    size_t peak = 0;
    uint64_t handed = 0;
    size_t calls = 0;
    rt::Result<Completion> got = consumeStream(body, *wd_, [&](std::string_view f) {
      handed += f.size();
      if (++calls % 64 == 0)
        peak = std::max(peak, HeapInUse());  // every 64 KB: the count is not free
    });
    peak = std::max(peak, HeapInUse());
    ASSERT_FALSE(got) << c.what;
    EXPECT_EQ(
        got.error().Message(),
        "provider response: the reply is over the round's cap of 8 MiB of text and tool calls")
        << c.what;
    EXPECT_TRUE(rt::Is(got.error(), ErrRoundReplyTooLarge));
    EXPECT_LT(body.served(), kRoundReplyMax + kRoundReplyMax / 4)
        << c.what << ": the read ends at the cap";
    if (c.text) {
      EXPECT_EQ(handed, kRoundReplyMax / piece.size() * piece.size())
          << "the piece over the cap is not handed on";
      EXPECT_LT(peak - before, 3 * kRoundReplyMax) << "held " << (peak - before) << " bytes";
    }
  }

  // Up to the cap exactly is a reply.
  std::vector<std::string> lines(kRoundReplyMax / (512 << 10), Data(std::string(512 << 10, 'y')));
  lines.push_back("data: [DONE]\n");
  PiecesReader full(std::move(lines));
  rt::Result<Completion> got = Consume(full);
  ASSERT_TRUE(got) << got.error().Message();
  EXPECT_EQ(got->Text.size(), kRoundReplyMax);
}

TEST_F(StreamTest, ReadFailureKeepsItsCause) {
  rt::Error reset = rt::NewError("connection reset");
  PiecesReader body({Data("a")}, reset);
  rt::Result<Completion> got = Consume(body);
  ASSERT_FALSE(got);
  EXPECT_EQ(got.error().Message(), "provider response: connection reset");
  EXPECT_TRUE(rt::Is(got.error(), reset));
}

TEST_F(StreamTest, ChunksOfTheWrongShapeAreSkipped) {
  PiecesReader body({
      "data: [1,2]\n",
      "data: {\"choices\":[{\"delta\":{\"content\":7}}]}\n",
      "data: {\"choices\":[{\"delta\":{\"tool_calls\":[{\"index\":1.5}]}}]}\n",
      "data: {\"choices\":\"no\"}\n",
      "data: {\"error\":\"not an object\"}\n",
      "data: null\n",
      "data: {\"choices\":[{\"delta\":{\"content\":null},\"finish_reason\":null}]}\n",
      // Nested deeper than the JSON depth limit: never decoded.
      "data: {\"choices\":[{\"delta\":{\"content\":\"deep\"}}],\"x\":" + std::string(100000, '[') +
          std::string(100000, ']') + "}\n",
      Data("kept"),
  });
  rt::Result<Completion> got = Consume(body);
  ASSERT_TRUE(got) << got.error().Message();
  EXPECT_EQ(got->Text, "kept");
  EXPECT_TRUE(got->ToolCalls.empty());
}

// The raw line of an event whose first choice's delta has this content;
// `content` is put between the quotes as it is (escapes and bytes alike).
std::string RawContent(std::string_view content) {
  return "data: {\"choices\":[{\"delta\":{\"content\":\"" + std::string(content) + "\"}}]}\n";
}
// The first event of a call (`first`) names it.
std::string RawArguments(int index, std::string_view arguments, bool first) {
  return "data: {\"choices\":[{\"delta\":{\"tool_calls\":[{\"index\":" + std::to_string(index) +
         (first ? ",\"id\":\"c0\",\"function\":{\"name\":\"write_file\"," : ",\"function\":{") +
         "\"arguments\":\"" + std::string(arguments) + "\"}}]}}]}\n";
}

TEST_F(StreamTest, ACharacterSplitAcrossEventsArrivesWhole) {
  struct Case {
    const char* what;
    std::vector<std::string> lines;
    std::string text, arguments;
    std::vector<std::string> pieces;
  };
  const Case cases[] = {
      {"emoji as surrogate escapes",
       {RawContent("echo: \\ud83d"), RawContent("\\ude80 launch at dawn")},
       "echo: 🚀 launch at dawn",
       "",
       {"echo: ", "🚀 launch at dawn"}},
      {"é cut between its bytes",
       {RawContent("caf\xC3"), RawContent("\xA9 ok")},
       "café ok",
       "",
       {"caf", "é ok"}},
      {"a four-byte character cut after two",
       {RawContent("a\xF0\x9F"), RawContent("\x9A\x80")},
       "a🚀",
       "",
       {"a", "🚀"}},
      {"tool arguments",
       {RawArguments(0, "{\\\"content\\\":\\\"line1\\\\n\xC3", true),
        RawArguments(0, "\xA9 line4\\\"}", false)},
       "",
       "{\"content\":\"line1\\né line4\"}",
       {}},
      {"tool arguments with a surrogate pair",
       {RawArguments(0, "{\\\"c\\\":\\\"\\uD83D", true), RawArguments(0, "\\uDE80\\\"}", false)},
       "",
       "{\"c\":\"🚀\"}",
       {}},
      // What cannot be completed becomes U+FFFD, and the rest stays.
      {"a lone high surrogate",
       {RawContent("x\\ud83d"), RawContent("y")},
       "x\xEF\xBF\xBDy",
       "",
       {"x", "\xEF\xBF\xBDy"}},
      {"a lone low surrogate and a stray byte",
       {RawContent("x\\ude80\xFFz")},
       "x\xEF\xBF\xBD\xEF\xBF\xBDz",
       "",
       {"x\xEF\xBF\xBD\xEF\xBF\xBDz"}},
      {"a cut at the end of the stream",
       {RawContent("end\xE2\x82")},
       "end\xEF\xBF\xBD",
       "",
       {"end", "\xEF\xBF\xBD"}},
      // The mark used inside is text like any other.
      {"U+FDD0 in a broken event",
       {RawContent("\xEF\xB7\x90\\ud83d"), RawContent("\\ude80")},
       "\xEF\xB7\x90🚀",
       "",
       {"\xEF\xB7\x90", "🚀"}},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.what);
    std::vector<std::string> lines = c.lines;
    lines.push_back("data: [DONE]\n");
    PiecesReader body(std::move(lines));
    std::vector<std::string> pieces;
    rt::Result<Completion> got = Consume(body, &pieces);
    ASSERT_TRUE(got) << got.error().Message();
    EXPECT_EQ(got->Text, c.text);
    EXPECT_EQ(pieces, c.pieces);
    if (!c.arguments.empty()) {
      ASSERT_EQ(got->ToolCalls.size(), 1u);
      EXPECT_EQ(got->ToolCalls[0].Function.Arguments, c.arguments);
      EXPECT_EQ(got->ToolCalls[0].Function.Name, "write_file");
      EXPECT_EQ(got->ToolCalls[0].Unusable, "");
    }
  }
}

TEST_F(StreamTest, CallsOfAStreamThatLostAnEventAreMarkedUnusable) {
  PiecesReader body({RawArguments(0, "{\\\"path\\\":\\\"a", true),
                     "data: {\"choices\":[{\"delta\":{\"tool_c\n", RawArguments(0, "\\\"}", false),
                     "data: [DONE]\n"});
  rt::Result<Completion> got = Consume(body);
  ASSERT_TRUE(got) << got.error().Message();
  ASSERT_EQ(got->ToolCalls.size(), 1u);
  EXPECT_EQ(got->ToolCalls[0].Unusable,
            "a part of the reply that asked for this call could not be read");
}

TEST_F(StreamTest, ToolCallsAreCappedPerRoundAndAnEmptyDeltaIsNotFree) {
  // Deltas that only name a new index, without end.
  std::string lines;
  for (int i = 0; i < 4096; ++i) {
    lines += "data: {\"choices\":[{\"delta\":{\"tool_calls\":[{\"index\":" + std::to_string(i) +
             "}]}}]}\n";
  }
  // The heap is sampled at every read of the body.
  class Sampled final : public Reader {
   public:
    explicit Sampled(Reader& body) : body_(body) {}
    rt::Result<size_t> Read(char* buf, size_t n) override {
      peak = std::max(peak, HeapInUse());
      return body_.Read(buf, n);
    }
    size_t peak = 0;

   private:
    Reader& body_;
  };
  EndlessReader endless(lines);
  Sampled body(endless);
  const size_t before = HeapInUse();
  rt::Result<Completion> got = Consume(body);
  ASSERT_FALSE(got);
  EXPECT_EQ(got.error().Message(),
            "provider response: the reply asks for more than 128 tool calls in one round");
  EXPECT_TRUE(rt::Is(got.error(), ErrTooManyToolCalls));
  EXPECT_LT(endless.served(), 2 * lines.size()) << "the read ends at the cap";
  EXPECT_LT(body.peak - std::min(before, body.peak), kRoundReplyMax)
      << "the live heap stays under the round's cap";

  // One event that names many indexes at once ends there too.
  std::string many = "data: {\"choices\":[{\"delta\":{\"tool_calls\":[";
  for (int i = 0; i < 3000; ++i)
    many += (i ? ",{\"index\":" : "{\"index\":") + std::to_string(i) + "}";
  many += "]}}]}\n";
  PiecesReader one({many, "data: [DONE]\n"});
  got = Consume(one);
  ASSERT_FALSE(got);
  EXPECT_TRUE(rt::Is(got.error(), ErrTooManyToolCalls));

  // Exactly the cap is a reply; so is a one-shot reply of the cap.
  std::string at;
  for (size_t i = 0; i < kMaxToolCallsPerRound; ++i) {
    at += "data: {\"choices\":[{\"delta\":{\"tool_calls\":[{\"index\":" + std::to_string(i) +
          "}]}}]}\n";
  }
  PiecesReader full({at, "data: [DONE]\n"});
  got = Consume(full);
  ASSERT_TRUE(got) << got.error().Message();
  EXPECT_EQ(got->ToolCalls.size(), kMaxToolCallsPerRound);

  for (size_t n : {kMaxToolCallsPerRound, kMaxToolCallsPerRound + 1}) {
    nlohmann::json calls = nlohmann::json::array();
    for (size_t i = 0; i < n; ++i)
      calls.push_back({{"id", "c"}, {"function", {{"name", "x"}, {"arguments", "{}"}}}});
    PiecesReader reply(
        {nlohmann::json({{"choices", {{{"message", {{"tool_calls", calls}}}}}}}).dump()});
    got = completeFromJSON(reply);
    EXPECT_EQ(got.ok(), n == kMaxToolCallsPerRound) << n;
    if (!got) {
      EXPECT_TRUE(rt::Is(got.error(), ErrTooManyToolCalls));
    }
  }
}

TEST(StreamWatchdogTest, TickAndAnnotate) {
  EXPECT_EQ(streamWatchdog::tickFor(0s), 20ms);
  EXPECT_EQ(streamWatchdog::tickFor(-1s), 20ms);
  EXPECT_EQ(streamWatchdog::tickFor(80ms), 20ms);
  EXPECT_EQ(streamWatchdog::tickFor(2s), 250ms);
  EXPECT_EQ(streamWatchdog::tickFor(2min), 1s);

  // A watchdog that has not fired hands the error back as it is, and its
  // context ends with the run's.
  rt::ContextPtr run = rt::WithCancel(rt::Background());
  auto [wd, ctx] = newStreamWatchdog(run, 0s, 1h);
  rt::Error err = rt::NewError("x");
  EXPECT_TRUE(wd->annotate(err).SameAs(err));
  run->Cancel();
  ASSERT_TRUE(ctx->WaitBlocking(20s));
  EXPECT_EQ(wd->reason(), "");
}

TEST(OrderedToolCallsTest, AscendingIndexes) {
  std::map<int64_t, ToolCall> byIndex;
  byIndex[7].ID = "c";
  byIndex[-1].ID = "a";
  byIndex[2].ID = "b";
  std::vector<ToolCall> got = orderedToolCalls(std::move(byIndex));
  ASSERT_EQ(got.size(), 3u);
  EXPECT_EQ(got[0].ID, "a");
  EXPECT_EQ(got[1].ID, "b");
  EXPECT_EQ(got[2].ID, "c");
}

TEST(CompleteFromJSONTest, BodyIsReadToAtMost8MiB) {
  // Bytes beyond the limit are never read: the stray "}" behind it would
  // make the reply invalid.
  std::string reply = R"({"choices":[{"message":{"content":"hi"}}]})";
  reply.resize(kJSONBodyMax, ' ');
  PiecesReader body({reply, "}"});
  rt::Result<Completion> got = completeFromJSON(body);
  ASSERT_TRUE(got) << got.error().Message();
  EXPECT_EQ(got->Text, "hi");

  PiecesReader broken({"{\"cho"}, rt::NewError("reset"));
  got = completeFromJSON(broken);
  ASSERT_FALSE(got);
  EXPECT_EQ(got.error().Message(), "provider response: reset");
}

}  // namespace
}  // namespace bellwick::tervald::internal
