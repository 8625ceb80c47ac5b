/*
 * Drives the chunk streams through a publisher that records what it is given and returns an error
 * the test can choose. The tests follow text from progress callbacks to published chunks, then
 * check registration per caller, a failing publisher and the limits of the stored tails. Expected
 * chunks are compared whole, with number, text and last flag. The character count that decides
 * when a chunk is full is tested on its own at the end.
 */
#include "mesh/task_stream.h"

#include <gtest/gtest.h>

#include "observability/log.h"
#include "rt/utf8.h"

namespace bellwick::mesh {
namespace {

struct Published {
  std::string type;
  taskChunkEvent event;
};

class TaskStreamsTest : public ::testing::Test {
 protected:
  // The callback uses members declared after streams_; that works because it runs only when a
  // chunk is emitted, once the fixture is complete.
  TaskStreams streams_{[this](const std::string& type, const taskChunkEvent& ev) {
    published_.push_back({type, ev});
    return publishErr_;
  }};
  std::vector<Published> published_;
  rt::Error publishErr_;
};

// Drops the event type and task id so that the result compares directly with a table of expected
// chunks.
std::vector<TaskChunk> Chunks(const std::vector<Published>& events) {
  std::vector<TaskChunk> out;
  for (const auto& p : events) out.push_back({p.event.Seq, p.event.Text, p.event.Last});
  return out;
}

std::string Repeat(std::string_view s, int n) {
  std::string out;
  for (int i = 0; i < n; ++i) out += s;
  return out;
}

// Five ten-character pieces make 50 and reach the limit where four make 40, so sixteen pieces give
// three chunks and leave one piece for the closing chunk. The limit counts characters: 47
// three-byte characters are 141 bytes and still wait, while 47 letters and one two-byte character
// are sent at once.
TEST_F(TaskStreamsTest, PiecesBecomeChunksOfAtLeast48CharactersAndOneClosingChunk) {
  const std::string ten = "abcdefghij";
  const std::string a48 = Repeat("a", 48), a50 = Repeat("a", 50);
  struct Case {
    const char* name;
    std::vector<std::string> pieces;
    std::string finalText;
    std::vector<TaskChunk> want;
  } cases[] = {
      {"ten-character pieces",
       std::vector<std::string>(16, ten),
       Repeat(ten, 16),
       {{1, Repeat(ten, 5), false},
        {2, Repeat(ten, 5), false},
        {3, Repeat(ten, 5), false},
        {4, ten, true}}},
      {"a two-byte character completes 48 characters",
       {Repeat("x", 47), "\xC3\xA9"},
       "",
       {{1, Repeat("x", 47) + "\xC3\xA9", false}, {2, "", true}}},
      {"no progress streams the whole answer last",
       {},
       "the whole answer",
       {{1, "the whole answer", true}}},
      {"a final text that extends the stream",
       {a50, "xyz"},
       a50 + "xyz" + "tail",
       {{1, a50, false}, {2, "xyztail", true}}},
      {"a final text that differs",
       {a50, "xyz"},
       "something else",
       {{1, a50, false}, {2, "xyz", true}}},
      {"a final text equal to what was sent", {a48}, a48, {{1, a48, false}, {2, "", true}}},
      {"a failed task with nothing buffered", {a48}, "", {{1, a48, false}, {2, "", true}}},
      {"one long piece is one chunk",
       {Repeat("z", 200)},
       "",
       {{1, Repeat("z", 200), false}, {2, "", true}}},
      {"47 characters of multibyte text wait",
       {Repeat("\xE2\x82\xAC", 47)},
       "",
       {{1, Repeat("\xE2\x82\xAC", 47), true}}},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    // The fixture lives through all the cases, so the record is emptied for each; numbers start at
    // 1 again because each case starts a new stream.
    published_.clear();
    auto stream = streams_.startTaskStream("acme/a", "t1");
    auto progress = streams_.streamTaskProgress("acme/a", "t1", stream);
    for (const auto& p : c.pieces) progress(p);
    streams_.closeTaskStream("acme/a", "t1", c.finalText);
    EXPECT_EQ(Chunks(published_), c.want);
    EXPECT_EQ(streams_.taskStreamFor("acme/a", "t1"), nullptr) << "closing unregisters the stream";
  }
}

TEST_F(TaskStreamsTest, EventsAndStreamRegistration) {
  auto first = streams_.startTaskStream("acme/a", "t1");
  auto second = streams_.startTaskStream("acme/a", "t1");
  // Both calls used the same caller and id, so the lookup must return the second stream and not
  // the first.
  EXPECT_EQ(streams_.taskStreamFor("acme/a", "t1"), second) << "a new stream replaces the old one";
  EXPECT_EQ(streams_.taskStreamFor("acme/b", "t1"), nullptr) << "streams are per caller";

  // A resumed run goes on numbering on the same stream.
  streams_.streamTaskProgress("acme/a", "t1", second)(Repeat("r", 48));
  streams_.streamTaskProgress("acme/a", "t1", second)(Repeat("s", 48));
  streams_.closeTaskStream("acme/a", "t1", "");
  // Each 48-character piece is a chunk by itself, and closing adds an empty third one that carries
  // the last flag.
  ASSERT_EQ(published_.size(), 3u);
  EXPECT_EQ(published_[0].type, "task.t1.chunk");
  EXPECT_EQ(published_[0].event.TaskID, "t1");
  EXPECT_EQ(published_[1].event.Seq, 2);
  EXPECT_EQ(published_[2].event.Seq, 3);
  EXPECT_TRUE(published_[2].event.Last);

  // Without a registered stream closing sends nothing.
  streams_.closeTaskStream("acme/a", "t1", "late");
  streams_.closeTaskStream("acme/b", "t9", "never streamed");
  EXPECT_EQ(published_.size(), 3u);
}

TEST_F(TaskStreamsTest, PublishFailuresAreLoggedAndTheTailKeepsTheChunk) {
  std::vector<std::string> lines;
  observability::SetSinkForTest(
      [](std::string_view line, void* arg) {
        // The lambda captures nothing, so the vector reaches it through the argument registered
        // with the sink.
        static_cast<std::vector<std::string>*>(arg)->emplace_back(line);
      },
      &lines);
  publishErr_ = rt::NewError("mesh is not connected");
  // Emitting directly needs no registered stream, and the given number 7 is stored as it is.
  streams_.emitTaskChunk("acme/a", "t1", 7, "text", false);
  // The sink comes off before the first assertion, since a failed ASSERT leaves the function and
  // the sink would still point at the local vector.
  observability::SetSinkForTest(nullptr, nullptr);
  ASSERT_EQ(lines.size(), 1u);
  EXPECT_NE(lines[0].find("level=WARN msg=\"could not publish a task chunk\" task=t1 seq=7 "
                          "error=\"mesh is not connected\""),
            std::string::npos)
      << lines[0];
  EXPECT_EQ(streams_.taskTail("acme/a", "t1", 1), (std::vector<TaskChunk>{{7, "text", false}}));
}

TEST_F(TaskStreamsTest, TailsKeep128ChunksFor256Tasks) {
  // One chunk more than the tail holds: number 1 falls out, leaving 2 to 129.
  for (int seq = 1; seq <= 129; ++seq)
    streams_.emitTaskChunk("acme/a", "long", seq, std::to_string(seq), false);
  std::vector<TaskChunk> all = streams_.taskTail("acme/a", "long", 1000);
  ASSERT_EQ(all.size(), 128u);
  EXPECT_EQ(all.front().Seq, 2);
  EXPECT_EQ(all.back().Seq, 129);
  EXPECT_EQ(streams_.taskTail("acme/a", "long", 2),
            (std::vector<TaskChunk>{{128, "128", false}, {129, "129", false}}));
  EXPECT_TRUE(streams_.taskTail("acme/a", "long", 0).empty());
  EXPECT_TRUE(streams_.taskTail("acme/a", "long", -3).empty());
  EXPECT_TRUE(streams_.taskTail("acme/b", "long", 5).empty()) << "tails are per caller";

  streams_.emitTaskChunk("acme/a", "short", 1, "x", false);
  // Ten chunks of one task take a single place among the 256 tasks, which the count of 254 further
  // tasks below relies on.
  for (int seq = 2; seq <= 10; ++seq)
    streams_.emitTaskChunk("acme/a", "short", seq, "x", seq == 10);
  EXPECT_EQ(streams_.taskTail("acme/a", "short", 50).size(), 10u);

  // "long" and "short" were first; 254 more tasks fill the table, the next evicts "long".
  for (int i = 0; i < 254; ++i)
    streams_.emitTaskChunk("acme/a", "t" + std::to_string(i), 1, "x", false);
  // "long", "short" and t0 to t253 are exactly 256 tasks, so nothing has been evicted yet.
  EXPECT_EQ(streams_.taskTail("acme/a", "long", 1).size(), 1u);
  streams_.emitTaskChunk("acme/a", "long", 130, "more",
                         false);  // an old task's new chunk keeps its place
  // The 257th task pushes out "long", the first to produce a chunk, although its chunk 130 is the
  // newest but one.
  streams_.emitTaskChunk("acme/a", "t-257", 1, "x", false);
  EXPECT_TRUE(streams_.taskTail("acme/a", "long", 1).empty());
  EXPECT_EQ(streams_.taskTail("acme/a", "short", 1).size(), 1u);
  EXPECT_EQ(streams_.taskTail("acme/a", "t-257", 1).size(), 1u);
  // "short" is now the oldest and goes next; t0, third to arrive, becomes the oldest one left.
  streams_.emitTaskChunk("acme/a", "t-258", 1, "x", false);
  EXPECT_TRUE(streams_.taskTail("acme/a", "short", 1).empty());
  EXPECT_EQ(streams_.taskTail("acme/a", "t0", 1).size(), 1u);
}

TEST(CountCodePoints, CountsCharactersNotBytes) {
  EXPECT_EQ(rt::RuneCount(""), 0u);
  EXPECT_EQ(rt::RuneCount("abc"), 3u);
  // Characters of two, three and four bytes: nine bytes in all, counted as three.
  EXPECT_EQ(rt::RuneCount("\xC3\xA9\xE2\x82\xAC\xF0\x9F\x98\x80"), 3u);
  EXPECT_EQ(rt::RuneCount("\xFF\xC3"), 2u) << "invalid and cut bytes count one each";
}

}  // namespace
}  // namespace bellwick::mesh
