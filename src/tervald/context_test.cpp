#include "tervald/context.h"

#include <gmock/gmock.h>
#include <gtest/gtest.h>

namespace bellwick::tervald {
namespace {

using ::testing::ElementsAre;

TEST(EstimateTest, Text) {
  struct Case {
    std::string text;
    double want;
  } cases[] = {
      {"", 0},
      {"abcd", 1.0},
      {"漢字", 1.4},
      {"abc한", 1.45},
      {"ｱ\u3000ｶ", 2.1},       // full-width forms and the ideographic space are wide
      {"\xff\xfe", 0.5},       // each undecodable byte is one narrow character
      {"\xe6\xbc", 0.5},       // a cut sequence: two narrow characters
      {"\xef\xbf\xbd", 0.25},  // U+FFFD itself is not wide
      {"\xed\xa0\x80", 0.75},  // an encoded surrogate is three invalid bytes
      {"é", 0.25},
  };
  for (const Case& c : cases) {
    EXPECT_DOUBLE_EQ(estimateTextTokens(c.text), c.want) << c.text;
  }
}

TEST(EstimateTest, Message) {
  Message m{"assistant",
            std::string(400, 'a'),
            "ignored-id",
            {{"id", "function", {"read_file", std::string(16, '{')}}}};
  EXPECT_DOUBLE_EQ(estimateMessageTokens(m), 118.25);
  EXPECT_DOUBLE_EQ(estimateMessageTokens(Message{"tool", "", "", {}}), 8);
}

// A list: system, user, then `calls` exchanges of one read_file call each
// whose result has `resultBytes` ASCII characters.
std::vector<Message> Turn(int calls, size_t resultBytes) {
  std::vector<Message> out = {{"system", "sys"}, {"user", "question"}};
  for (int i = 1; i <= calls; ++i) {
    std::string id = "c" + std::to_string(i);
    out.push_back({"assistant", "", "", {{id, "function", {"read_file", "{}"}}}});
    out.push_back({"tool", std::string(resultBytes, 'r'), id, {}});
  }
  return out;
}

std::string Elided(size_t bytes, const std::string& tool, const std::string& id) {
  return "[tervald context management: elided a " + std::to_string(bytes) +
         "-byte tool result for " + tool + " (call " + id + "); re-run the tool if you need it]";
}

TEST(CompactTest, LeftAlone) {
  struct Case {
    const char* name;
    std::vector<Message> messages;
    int64_t budget;
    int64_t keep;
  } cases[] = {
      {"budget off", Turn(3, 5000), 0, 1},
      {"under the budget", Turn(3, 10), 1000, 1},
      {"two messages",
       {{"system", std::string(10000, 's')}, {"user", std::string(10000, 'u')}},
       10,
       1},
      {"nothing beyond the kept results and exchanges", Turn(3, 5000), 100, 4},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    compactResult r = compactMessages(c.messages, c.budget, c.keep);
    EXPECT_EQ(r.Messages, c.messages);
    EXPECT_EQ(r.TokensAfter, r.TokensBefore);
    EXPECT_EQ(r.ElidedToolResults, 0);
    EXPECT_EQ(r.DroppedExchanges, 0);
  }
}

TEST(CompactTest, ElisionAloneWhenItIsEnough) {
  const std::vector<Message> in = Turn(3, 5000);
  const std::vector<Message> copy = in;
  // Three results of 1258 tokens each (3837 in all); eliding two leaves 1395.
  compactResult r = compactMessages(in, 1500, 1);
  EXPECT_EQ(in, copy);  // the caller's list is untouched
  EXPECT_EQ(r.ElidedToolResults, 2);
  EXPECT_EQ(r.DroppedExchanges, 0);
  ASSERT_EQ(r.Messages.size(), in.size());
  EXPECT_EQ(r.Messages[3].Content, Elided(5000, "read_file", "c1"));
  EXPECT_EQ(r.Messages[5].Content, Elided(5000, "read_file", "c2"));
  EXPECT_EQ(r.Messages[7].Content, std::string(5000, 'r'));
  EXPECT_EQ(r.TokensBefore, 3837);
  EXPECT_EQ(r.TokensAfter, 1395);

  // Again on its own result: nothing new to elide, nothing to drop.
  compactResult again = compactMessages(r.Messages, 1500, 1);
  EXPECT_EQ(again.ElidedToolResults, 0);
  EXPECT_EQ(again.DroppedExchanges, 0);
  EXPECT_EQ(again.Messages, r.Messages);
}

TEST(CompactTest, DropsTheOldestExchangesWhileOverTheBudget) {
  std::vector<Message> in = Turn(4, 5000);
  in.insert(in.begin() + 4, Message{"user", "between", "", {}});  // outside any exchange
  // 5119 before, 1456 after eliding three results; dropping c1's exchange
  // (51) is enough.
  compactResult r = compactMessages(in, 1420, 1);
  EXPECT_EQ(r.ElidedToolResults, 3);
  EXPECT_EQ(r.DroppedExchanges, 1);
  std::vector<std::string> ids;
  for (const Message& m : r.Messages) ids.push_back(m.Role + ":" + m.ToolCallID);
  EXPECT_THAT(ids, ElementsAre("system:", "user:", "user:", "assistant:", "tool:c2",
                               "assistant:", "tool:c3", "assistant:", "tool:c4"));
  EXPECT_EQ(r.Messages.back().Content, std::string(5000, 'r'));

  // A budget nothing can reach: every exchange but the newest goes, and the
  // result stays over the budget.
  compactResult tight = compactMessages(in, 10, 1);
  EXPECT_EQ(tight.DroppedExchanges, 3);
  EXPECT_EQ(tight.Messages.size(), 5u);  // system, user, user, the last exchange
  EXPECT_GT(tight.TokensAfter, 10);
  EXPECT_EQ(in.size(), 11u);

  // Compacting that again drops nothing more: only the kept exchange is left.
  compactResult again = compactMessages(tight.Messages, 10, 1);
  EXPECT_EQ(again.DroppedExchanges, 0);
  EXPECT_EQ(again.ElidedToolResults, 0);
}

TEST(CompactTest, ToolNamesForElidedResults) {
  std::vector<Message> in = {
      {"system", "sys"},
      {"user", "q"},
      {"assistant", "", "", {{"a", "function", {"", "{}"}}, {"b", "function", {"grep", "{}"}}}},
      {"tool", std::string(4000, 'x'), "a", {}},        // a call without a name
      {"tool", std::string(4000, 'y'), "nomatch", {}},  // no call has this id
      {"tool", "", "b", {}},                            // empty: skipped
      {"tool", std::string(4000, 'z'), "b", {}},
  };
  compactResult r = compactMessages(in, 100, 1);
  EXPECT_EQ(r.ElidedToolResults, 2);
  EXPECT_EQ(r.Messages[3].Content, Elided(4000, "unknown-tool", "a"));
  EXPECT_EQ(r.Messages[4].Content, Elided(4000, "unknown-tool", "nomatch"));
  EXPECT_EQ(r.Messages[5].Content, "");
  EXPECT_EQ(r.Messages[6].Content, std::string(4000, 'z'));
}

}  // namespace
}  // namespace bellwick::tervald
