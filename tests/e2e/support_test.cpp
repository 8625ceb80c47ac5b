// The process-level test fixtures themselves: child processes, log line
// parsing and listening-port discovery.
#include <gmock/gmock.h>
#include <gtest/gtest.h>
#include <unistd.h>

#include <chrono>
#include <csignal>
#include <fstream>
#include <iterator>
#include <string>

#include "observability/log.h"
#include "support/gateway_process.h"
#include "support/log_line.h"
#include "support/peers.h"

namespace bellwick::e2e {
namespace {

using namespace std::chrono_literals;
using ::testing::ElementsAre;

// Runs the end-to-end helpers against small known subjects, so that a failure in a gateway test
// can be told from a failure in its tooling. Shell one-liners stand in for the gateway: their
// output, exit code or killing signal must come back through `Process`, and a helper left behind
// must not hold up its destructor. Log lines are written by the real logger and parsed back, and
// the port lookup is pointed at the test process itself.
TEST(Process, CapturesOutputLinesAndExitCode) {
  auto p = Process::Start({.path = "/bin/sh",
                           .args = {"-c", "echo out; echo err1 >&2; printf 'err2' >&2; exit 3"},
                           .env = TestEnv({})});
  ASSERT_TRUE(p.ok()) << p.error().Message();
  std::optional<ExitStatus> st = (*p)->WaitExit(10s);
  ASSERT_TRUE(st.has_value());
  EXPECT_TRUE(st->exited);
  EXPECT_EQ(st->code, 3);
  EXPECT_EQ((*p)->Stdout(), "out\n");
  EXPECT_THAT((*p)->StderrLines(), ElementsAre("err1", "err2"));
  EXPECT_FALSE((*p)->Signal(SIGTERM)) << "an ended child is not signalled";
}

TEST(Process, WaitsForALineAndReportsTheKillingSignal) {
  // `exec` turns the shell into the sleep, so the signal below hits the one process there is.
  auto p = Process::Start(
      {.path = "/bin/sh", .args = {"-c", "echo ready >&2; exec sleep 60"}, .env = TestEnv({})});
  ASSERT_TRUE(p.ok()) << p.error().Message();
  // The argument is matched as a part of the line, and the whole line comes back: "read" finds
  // "ready".
  EXPECT_EQ((*p)->WaitForStderr("read", 10s), "ready");
  // A wait that runs out gives no status and leaves the child running, so it can still be
  // signalled.
  EXPECT_FALSE((*p)->WaitExit(20ms).has_value());
  ASSERT_TRUE((*p)->Signal(SIGTERM));
  std::optional<ExitStatus> st = (*p)->WaitExit(10s);
  ASSERT_TRUE(st.has_value());
  EXPECT_FALSE(st->exited);
  EXPECT_EQ(st->signal, SIGTERM);
  EXPECT_FALSE((*p)->WaitForStderr("never written", 5s).has_value()) << "ends with the output";
}

// A child that leaves a helper behind holding its output: with a process
// group of its own, the destructor ends the helper too instead of waiting
// for the pipes it holds.
TEST(Process, AnOwnGroupIsKilledWholeWithItsHelpers) {
  pid_t helper = 0;
  const auto start = std::chrono::steady_clock::now();
  {
    auto p = Process::Start({.path = "/bin/sh",
                             .args = {"-c", "sleep 300 & echo $! >&2; echo started >&2; wait"},
                             .env = TestEnv({}),
                             .own_group = true});
    ASSERT_TRUE(p.ok()) << p.error().Message();
    ASSERT_TRUE((*p)->WaitForStderr("started", 10s));
    helper = static_cast<pid_t>(std::stol((*p)->StderrLines().at(0)));
  }
  // The helper would sleep for 300 s, so finishing within 60 s shows that nobody waited for its
  // pipes.
  EXPECT_LT(std::chrono::steady_clock::now() - start, 60s)
      << "the destructor waited for the helper";
  // Gone, or a zombie waiting for whoever inherited it.
  EXPECT_TRUE(Eventually([&] {
    // The file cannot be opened once the process is gone, which leaves the string empty; a zombie
    // still has one, with state Z after the name in parentheses.
    std::ifstream stat("/proc/" + std::to_string(helper) + "/stat");
    std::string all((std::istreambuf_iterator<char>(stat)), std::istreambuf_iterator<char>());
    return all.empty() || all.find(") Z ") != std::string::npos;
  })) << "helper "
      << helper << " is still running";
}

TEST(Process, TestEnvDropsGatewaySettingsAndAddsExtras) {
  // Set just for the `TestEnv` call and removed before the checks, so later tests in this process
  // do not inherit it.
  setenv("BELLWICK_GATEWAY_TOKEN", "from-outside", 1);
  std::vector<std::string> env = TestEnv({"BELLWICK_GATEWAY_HTTP_ADDR=x", "PATH=/only"});
  unsetenv("BELLWICK_GATEWAY_TOKEN");
  int paths = 0;
  for (const std::string& e : env) {
    EXPECT_NE(e.rfind("BELLWICK_GATEWAY_TOKEN=", 0), 0u);
    // `rfind` with position 0 can match at the start alone, which makes it a prefix test. Counting
    // the matches also catches an inherited PATH left beside the extra one.
    if (e.rfind("PATH=", 0) == 0) {
      ++paths;
      EXPECT_EQ(e, "PATH=/only");
    }
  }
  EXPECT_EQ(paths, 1);
  EXPECT_NE(std::find(env.begin(), env.end(), "BELLWICK_GATEWAY_HTTP_ADDR=x"), env.end());
}

TEST(LogLine, ReadsBackWhatTheLoggerWrites) {
  // Values that need quoting or escaping, among them the empty string, the key-value separator, a
  // control byte and a two-byte UTF-8 character.
  const std::string tricky[] = {"",
                                "plain",
                                "two words",
                                "a=b",
                                "say \"hi\"",
                                "line\nbreak\ttab",
                                "back\\slash",
                                "caf\xc3\xa9",
                                std::string("nul\x01") + "x"};
  for (const std::string& v : tricky) {
    std::string line =
        observability::FormatLine(std::chrono::system_clock::now(), observability::Level::kWarn,
                                  "a fixed message", {{"k", v}, {"n", 42}});
    std::optional<LogLine> l = ParseLogLine(line);
    ASSERT_TRUE(l.has_value()) << line;
    EXPECT_EQ(l->level, "WARN");
    EXPECT_EQ(l->msg, "a fixed message");
    EXPECT_EQ(l->Attr("k"), v) << line;
    // The number 42 went in as an integer; attributes are read back as text.
    EXPECT_EQ(l->Attr("n"), "42");
  }
  EXPECT_FALSE(ParseLogLine("Usage of gateway:").has_value());
  EXPECT_FALSE(ParseLogLine("gateway token is required").has_value());
}

TEST(FindListeningPort, FindsThisProcessListener) {
  // Holds a listening port inside this very process, hence the lookup by `getpid()`.
  PortBlocker blocker;
  EXPECT_EQ(FindListeningPort(getpid()), blocker.port());
}

}  // namespace
}  // namespace bellwick::e2e
