/*
 * Checks the text of log records and the way they leave the process. The formatting tests call
 * FormatLine and FormatDuration on fixed inputs, so whole strings can be compared. The logging
 * tests go through the level functions and collect lines with a sink or a pipe in place of
 * standard error. Time zone, sink and output descriptor belong to the whole process, so the tests
 * leave the zone at UTC and reset the other two.
 */
#include "observability/log.h"

#include <fcntl.h>
#include <gtest/gtest.h>
#include <unistd.h>

#include <cstdlib>
#include <ctime>
#include <mutex>
#include <string>
#include <thread>
#include <vector>

#include "rt/error.h"

namespace bellwick::observability {
namespace {

using namespace std::chrono_literals;

void SetZone(const char* tz) {
  setenv("TZ", tz, 1);
  // Makes the C library read TZ again, so later local-time conversions use the new zone.
  tzset();
}

// 2026-12-15T19:22:15.123 UTC plus `extra_seconds`.
std::chrono::system_clock::time_point At(int extra_seconds = 0) {
  struct tm tm {};
  // struct tm counts years from 1900 and months from 0, so 11 is December.
  tm.tm_year = 2026 - 1900;
  tm.tm_mon = 11;
  tm.tm_mday = 15;
  tm.tm_hour = 19;
  tm.tm_min = 22;
  tm.tm_sec = 15;
  // timegm reads the fields as UTC whatever TZ says, so the instant stays the same when a test
  // switches zones.
  time_t t = timegm(&tm) + extra_seconds;
  return std::chrono::system_clock::from_time_t(t) + 123ms;
}

struct LineCase {
  const char* name;
  std::string got;   // the formatted line
  std::string want;  // the expected line after the time field
};

// The attributes are formatted within the caller's full expression, while the temporary array
// behind the initializer list still exists; only the finished string is kept.
std::string L(Level level, std::string_view msg, Attrs attrs) {
  return FormatLine(At(), level, msg, attrs);
}

TEST(FormatLine, Table) {
  // Must come before the table, because each row formats its line while the array is being built.
  SetZone("UTC0");
  const std::string prefix = "time=2026-12-15T19:22:15.123+00:00 ";
  const rt::Error cause = rt::NewError("file is not a database");
  const Level I = Level::kInfo;
  // Some literals are split in two because a hex escape takes in every hex digit after it: "\x01b"
  // would be one escape, not a control byte and then the letter b. The explicit length 4 covers a,
  // 0x01, b and 0x7f.
  const LineCase cases[] = {
      {"plain", L(I, "HTTP listening", {{"addr", "127.0.0.1:8080"}}),
       "level=INFO msg=\"HTTP listening\" addr=127.0.0.1:8080"},
      {"bare message", L(Level::kWarn, "started", {}), "level=WARN msg=started"},
      {"error level", L(Level::kError, "failed", {{"n", 3}}), "level=ERROR msg=failed n=3"},
      {"debug level name", L(Level::kDebug, "d", {}), "level=DEBUG msg=d"},
      {"empty message", L(I, "", {}), "level=INFO msg=\"\""},
      {"empty value", L(I, "m", {{"k", ""}}), "level=INFO msg=m k=\"\""},
      {"blank", L(I, "m", {{"k", "a b"}}), "level=INFO msg=m k=\"a b\""},
      {"equals", L(I, "m", {{"k", "a=b"}}), "level=INFO msg=m k=\"a=b\""},
      {"quote", L(I, "m", {{"k", "say\"hi\""}}), "level=INFO msg=m k=\"say\\\"hi\\\"\""},
      {"newline tab cr", L(I, "m", {{"k", "a\nb\tc\rd"}}), "level=INFO msg=m k=\"a\\nb\\tc\\rd\""},
      {"other control",
       L(I, "m",
         {{"k", std::string("a\x01"
                            "b\x7f",
                            4)}}),
       "level=INFO msg=m k=\"a\\x01b\\x7f\""},
      {"backslash alone stays bare", L(I, "m", {{"k", "C:\\tmp"}}), "level=INFO msg=m k=C:\\tmp"},
      {"backslash inside quotes", L(I, "m", {{"k", "a \\ b"}}), "level=INFO msg=m k=\"a \\\\ b\""},
      {"printable unicode stays bare", L(I, "m", {{"k", "h\xc3\xa9llo"}}),
       "level=INFO msg=m k=h\xc3\xa9llo"},
      {"no-break space",
       L(I, "m",
         {{"k",
           "a\xc2\xa0"
           "b"}}),
       "level=INFO msg=m k=\"a\\u00a0b\""},
      {"invalid utf-8", L(I, "m", {{"k", "a\xff"}}), "level=INFO msg=m k=\"a\\xff\""},
      {"error value", L(Level::kWarn, "open failed", {{"err", rt::Wrap("ping sqlite", cause)}}),
       "level=WARN msg=\"open failed\" err=\"ping sqlite: file is not a database\""},
      {"integers", L(I, "m", {{"a", -5}, {"b", 18446744073709551615ull}, {"c", int64_t{0}}}),
       "level=INFO msg=m a=-5 b=18446744073709551615 c=0"},
      {"bools", L(I, "m", {{"t", true}, {"f", false}}), "level=INFO msg=m t=true f=false"},
      {"doubles",
       L(I, "m",
         {{"a", 1.5}, {"b", 1e6}, {"c", 123456.0}, {"d", 0.0001}, {"e", 0.00001}, {"f", -2.0}}),
       "level=INFO msg=m a=1.5 b=1e+06 c=123456 d=0.0001 e=1e-05 f=-2"},
      {"durations", L(I, "m", {{"a", 90s}, {"b", 300ms}, {"c", 1500ms}, {"d", 0s}}),
       "level=INFO msg=m a=1m30s b=300ms c=1.5s d=0s"},
      {"caller order kept", L(I, "m", {{"z", 1}, {"a", 2}, {"m", 3}, {"a", 4}}),
       "level=INFO msg=m z=1 a=2 m=3 a=4"},
      {"several attributes",
       L(I, "agent dropped", {{"agent_id", "a 1"}, {"count", 7}, {"wait", 2500ms}, {"ok", false}}),
       "level=INFO msg=\"agent dropped\" agent_id=\"a 1\" count=7 wait=2.5s ok=false"},
  };
  for (const LineCase& c : cases) {
    EXPECT_EQ(c.got, prefix + c.want) << c.name;
  }
}

// POSIX zone strings count westward, so the sign flips in the output: IST-5:30 prints +05:30 and
// moves 19:22:17 to 00:52:17 on the next day, while EST5 prints -05:00 and gives 14:22:18.
TEST(FormatLine, LocalTimeWithNumericOffset) {
  struct Case {
    const char* tz;
    int extra;  // a distinct second per zone
    const char* want;
  } cases[] = {
      {"UTC0", 1, "time=2026-12-15T19:22:16.123+00:00 "},
      {"IST-5:30", 2, "time=2026-12-16T00:52:17.123+05:30 "},
      {"EST5", 3, "time=2026-12-15T14:22:18.123-05:00 "},
  };
  for (const Case& c : cases) {
    SetZone(c.tz);
    std::string line = FormatLine(At(c.extra), Level::kInfo, "m", {});
    // Keeps the time field and the blank after it, which is why the expected texts end in a blank.
    EXPECT_EQ(line.substr(0, line.find("level=")), c.want) << c.tz;
  }
  SetZone("UTC0");
}

// Below a minute a single unit carries the fraction; from a minute up the smaller units follow
// even when zero, and hours do not roll over into days. For example, 3723s + 5ms is 1h, 2m and
// 3.005s. The bytes c2 b5 are the micro sign in UTF-8.
TEST(FormatDuration, CompactUnits) {
  struct Case {
    std::chrono::nanoseconds d;
    const char* want;
  } cases[] = {
      {0ns, "0s"},
      {250ns, "250ns"},
      {1500ns, "1.5\xc2\xb5s"},
      {300ms, "300ms"},
      {1500us, "1.5ms"},
      {1s, "1s"},
      {1500ms, "1.5s"},
      {90s, "1m30s"},
      {1h, "1h0m0s"},
      {168h, "168h0m0s"},
      {3723s + 5ms, "1h2m3.005s"},
      {-2s, "-2s"},
      {-300ms, "-300ms"},
  };
  for (const Case& c : cases) {
    EXPECT_EQ(FormatDuration(c.d), c.want) << c.d.count();
  }
}

struct Captured {
  std::mutex mu;
  std::vector<std::string> lines;
};

// Serves as the sink: arg is the Captured passed to SetSinkForTest, which has to outlive its use
// as a sink. The line is copied because the view does not own its text.
void Capture(std::string_view line, void* arg) {
  auto* c = static_cast<Captured*>(arg);
  std::lock_guard<std::mutex> lock(c->mu);
  c->lines.emplace_back(line);
}

TEST(Log, InfoWrittenDebugDropped) {
  Captured cap;
  SetupLogging();
  SetSinkForTest(&Capture, &cap);
  Debug("hidden", {{"k", 1}});
  Info("shown", {{"k", 1}});
  Warn("warned");
  Error("failed", {{"err", rt::NewError("boom")}});
  // Detaches the sink before the assertions, since a failing ASSERT returns at once and would
  // leave the logger pointing at a destroyed local.
  SetSinkForTest(nullptr, nullptr);
  ASSERT_EQ(cap.lines.size(), 3u);
  // The leading blank and the closing newline pin everything after the time field, so an extra
  // attribute would fail the match.
  EXPECT_NE(cap.lines[0].find(" level=INFO msg=shown k=1\n"), std::string::npos) << cap.lines[0];
  EXPECT_NE(cap.lines[1].find(" level=WARN msg=warned\n"), std::string::npos) << cap.lines[1];
  EXPECT_NE(cap.lines[2].find(" level=ERROR msg=failed err=boom\n"), std::string::npos)
      << cap.lines[2];
  EXPECT_EQ(cap.lines[0].rfind("time=", 0), 0u);
}

// The runtime's failures, as start-up hands them to the logger.
TEST(Log, RuntimeFailuresAreErrorRecords) {
  Captured cap;
  SetSinkForTest(&Capture, &cap);
  LogRuntimeFailure({.what = "task failed", .task = "agent reader", .err = "boom"});
  // An empty task leaves the task attribute out instead of printing task="".
  LogRuntimeFailure({.what = "event loop handler failed", .task = "", .err = "unknown exception"});
  SetSinkForTest(nullptr, nullptr);
  ASSERT_EQ(cap.lines.size(), 2u);
  EXPECT_NE(cap.lines[0].find(" level=ERROR msg=\"task failed\" task=\"agent reader\" err=boom\n"),
            std::string::npos)
      << cap.lines[0];
  EXPECT_NE(cap.lines[1].find(
                " level=ERROR msg=\"event loop handler failed\" err=\"unknown exception\"\n"),
            std::string::npos)
      << cap.lines[1];
}

// Many threads log long lines (longer than the pipe's atomic write size)
// through the real file-descriptor writer; every line must arrive whole.
TEST(Log, ConcurrentLinesNeverInterleave) {
  int fds[2];
  ASSERT_EQ(pipe(fds), 0);
  std::string received;
  // The reader has to run alongside the writers: they send over 14 MB (8 * 300 lines of more than
  // 6000 bytes), far more than a pipe holds, so without it they would block.
  std::thread reader([&] {
    char buf[65536];
    for (;;) {
      ssize_t n = read(fds[0], buf, sizeof buf);
      // Zero means that the write end is closed and the pipe is drained, which is how the thread
      // ends.
      if (n <= 0) break;
      received.append(buf, static_cast<size_t>(n));
    }
  });
  SetupLogging();
  SetOutputFdForTest(fds[1]);

  constexpr int kThreads = 8;
  constexpr int kLines = 300;
  std::vector<std::thread> writers;
  for (int t = 0; t < kThreads; ++t) {
    writers.emplace_back([t] {
      // Each thread pads with its own letter, so a piece of another thread's line inside the
      // padding shows up.
      const std::string pad(6000, static_cast<char>('a' + t));
      for (int i = 0; i < kLines; ++i) Info("tick", {{"thread", t}, {"seq", i}, {"pad", pad}});
    });
  }
  for (auto& w : writers) w.join();
  // The order matters: the writers are done, the logger lets go of the descriptor, and closing it
  // then gives the reader its end of file. Joining before the close would hang.
  SetOutputFdForTest(-1);
  close(fds[1]);
  reader.join();
  close(fds[0]);

  // The next sequence number expected from each thread; threads may mix, but one thread's lines
  // must arrive in the order it logged them.
  std::vector<int> next(kThreads, 0);
  size_t start = 0;
  int total = 0;
  while (start < received.size()) {
    size_t end = received.find('\n', start);
    ASSERT_NE(end, std::string::npos) << "unterminated tail";
    std::string line = received.substr(start, end - start);
    start = end + 1;
    int t = -1, seq = -1;
    size_t tp = line.find(" thread=");
    ASSERT_NE(tp, std::string::npos) << line.substr(0, 120);
    ASSERT_EQ(std::sscanf(line.c_str() + tp, " thread=%d seq=%d", &t, &seq), 2);
    ASSERT_GE(t, 0);
    ASSERT_LT(t, kThreads);
    EXPECT_EQ(seq, next[t]) << "thread " << t;
    next[t] = seq + 1;
    // pad is the last attribute and needs no quotes, so an intact line ends with exactly this
    // text.
    const std::string want_tail = " pad=" + std::string(6000, static_cast<char>('a' + t));
    ASSERT_GE(line.size(), want_tail.size());
    EXPECT_EQ(line.substr(line.size() - want_tail.size()), want_tail);
    ++total;
  }
  EXPECT_EQ(total, kThreads * kLines);
}

TEST(Thinned, FirstAndEveryHundredth) {
  Thinned th;
  // Holds the 1-based numbers of the calls that returned true. Tick tests the count before its own
  // add, so 0, 100 and 200 give calls 1, 101 and 201.
  std::vector<uint64_t> fired;
  for (uint64_t i = 1; i <= 250; ++i) {
    if (th.Tick()) fired.push_back(i);
  }
  EXPECT_EQ(fired, (std::vector<uint64_t>{1, 101, 201}));
  EXPECT_EQ(th.Count(), 250u);
}

}  // namespace
}  // namespace bellwick::observability
