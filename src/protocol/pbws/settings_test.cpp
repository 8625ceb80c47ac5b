/*
 * Checks SettingsFrom from both sides: unusable input must end in the fixed fallbacks, and
 * positive input must come through unchanged. The expected numbers are written out rather than
 * read from a default Settings, so a changed default in the header fails here.
 */
#include "protocol/pbws/settings.h"

#include <gtest/gtest.h>

namespace bellwick::pbws {
namespace {

using namespace std::chrono_literals;

TEST(Settings, FallbacksWithoutSettingsAndForZeroOrNegative) {
  for (int64_t bad : {int64_t{0}, int64_t{-5}}) {
    ServerSettings cfg;
    cfg.Token = "t";
    cfg.MaxAgentConnections = bad;
    cfg.MaxBrowserConnections = bad;
    cfg.MaxTerminalConnections = bad;
    cfg.MaxMessageBytes = bad;
    cfg.WebSocketWriteTimeout = Duration(bad);
    cfg.HeartbeatPeriod = Duration(bad);
    cfg.WebSocketHeartbeatPeriod = Duration(bad);
    cfg.RequestTimeout = Duration(bad);
    // The braced list keeps both results alive for the whole loop, so the reference stays valid; a
    // null configuration must match one full of bad values.
    for (const Settings& s : {SettingsFrom(&cfg), SettingsFrom(nullptr)}) {
      EXPECT_EQ(s.maxAgentConnections, 256);
      EXPECT_EQ(s.maxBrowserConnections, 128);
      EXPECT_EQ(s.maxTerminalConnections, 512);
      // 64 << 20, that is 64 * 1048576.
      EXPECT_EQ(s.readLimit, 67108864);
      EXPECT_EQ(s.writeTimeout, 10s);
      EXPECT_EQ(s.heartbeatPeriod, 30s);
      EXPECT_EQ(s.browserHeartbeatPeriod, 15s);
      EXPECT_EQ(s.requestTimeout, 120s);
      EXPECT_EQ(s.staleAfter(), 90s);
    }
  }
}

TEST(Settings, TakesPositiveValues) {
  ServerSettings cfg;
  cfg.Token = "tok";
  // The three maximums differ, so a value copied into the wrong member would show.
  cfg.MaxAgentConnections = 1;
  cfg.MaxBrowserConnections = 2;
  cfg.MaxTerminalConnections = 3;
  cfg.MaxMessageBytes = 100;
  cfg.WebSocketWriteTimeout = 250ms;
  cfg.HeartbeatPeriod = 40ms;
  cfg.WebSocketHeartbeatPeriod = 7s;
  cfg.RequestTimeout = 1s;
  Settings s = SettingsFrom(&cfg);
  EXPECT_EQ(s.token, "tok");
  EXPECT_EQ(s.maxAgentConnections, 1);
  EXPECT_EQ(s.maxBrowserConnections, 2);
  EXPECT_EQ(s.maxTerminalConnections, 3);
  EXPECT_EQ(s.readLimit, 100);
  EXPECT_EQ(s.writeTimeout, 250ms);
  EXPECT_EQ(s.heartbeatPeriod, 40ms);
  // Derived from the configured period, not the fallback: 3 * 40 ms.
  EXPECT_EQ(s.staleAfter(), 120ms);
  EXPECT_EQ(s.browserHeartbeatPeriod, 7s);
  EXPECT_EQ(s.requestTimeout, 1s);
}

}  // namespace
}  // namespace bellwick::pbws
