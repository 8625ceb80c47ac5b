/*
 * Runs real /bin/sh children through RunChild and checks captured output, the failure text and the
 * time taken. Each case starts from the command Shell builds and changes only the fields it is
 * about. The last case calls ChildEnv alone, on variables it sets in the test process itself.
 */
#include "tervald/internal/child.h"

#include <gtest/gtest.h>
#include <signal.h>

#include <thread>

namespace bellwick::tervald::internal {
namespace {

using namespace std::chrono_literals;

// The caps of 1 << 20 (1048576) bytes leave room for the 300000 bytes echoed below, so only a test
// that lowers a cap sees output cut.
ChildCommand Shell(const std::string& command) {
  return ChildCommand{.path = "/bin/sh",
                      .argv = {"sh", "-c", command},
                      .dir = "",
                      .env = ChildEnv({}),
                      .input = "",
                      .mergeOutput = false,
                      .stdoutCap = 1 << 20,
                      .stderrCap = 1 << 20};
}

TEST(Child, StreamsApartCapsInputAndFailures) {
  ChildCommand s = Shell("cat; echo err >&2; head -c 5000 /dev/zero >&2; exit 2");
  s.input = std::string(300000, 'i');  // more than a pipe holds
  s.stderrCap = 10;
  ChildResult r = RunChild(rt::Background(), s);
  EXPECT_EQ(r.out, s.input);
  // "err\n" takes 4 of the 10 bytes and 6 zeros fill the rest; exit status 2 shows the excess did
  // not stop the child.
  EXPECT_EQ(r.err, std::string("err\n") + std::string(6, '\0'));
  EXPECT_EQ(r.failure.Message(), "exit status 2");

  ChildCommand missing = Shell("");
  missing.path = "/nonexistent/program";
  EXPECT_EQ(RunChild(rt::Background(), missing).failure.Message(),
            "start /nonexistent/program: No such file or directory");
  ChildCommand nodir = Shell("pwd");
  nodir.dir = "/nonexistent";
  EXPECT_TRUE(RunChild(rt::Background(), nodir).failure);
}

TEST(Child, AnEscapedGrandchildHoldsThePipeOnlyForTheDrain) {
  // setsid takes the sleep out of the group, so the kill misses it and it
  // keeps the output pipe open.
  ChildCommand s = Shell("setsid sleep 30 & echo $!; sleep 30");
  s.drain = 300ms;
  auto start = std::chrono::steady_clock::now();
  ChildResult r = RunChild(rt::WithTimeout(nullptr, 300ms), s);
  // Time-out and drain add up to 600ms, while waiting for either sleep would take 30s.
  EXPECT_LT(std::chrono::steady_clock::now() - start, 10s);
  EXPECT_EQ(r.failure.Message(), "signal: killed");
  // Must be an ASSERT: std::stoi throws on empty text.
  ASSERT_FALSE(r.out.empty());
  ::kill(std::stoi(r.out), SIGKILL);
}

TEST(Child, EnvironmentDropsSecretsAndAdditionsWin) {
  ::setenv("BELLWICK_TERVALD_PROVIDER_KEY", "k", 1);
  ::setenv("DO_NOT_TRACK", "0", 1);
  std::vector<std::string> env = ChildEnv({"DO_NOT_TRACK=1"});
  int dnt = 0;
  for (const std::string& e : env) {
    EXPECT_NE(e.rfind("BELLWICK_TERVALD_", 0), 0u) << e;
    if (e.rfind("DO_NOT_TRACK=", 0) == 0) {
      ++dnt;
      EXPECT_EQ(e, "DO_NOT_TRACK=1");
    }
  }
  // A duplicate beside the inherited "0" would count 2.
  EXPECT_EQ(dnt, 1);
  ::unsetenv("BELLWICK_TERVALD_PROVIDER_KEY");
  ::unsetenv("DO_NOT_TRACK");
}

}  // namespace
}  // namespace bellwick::tervald::internal
