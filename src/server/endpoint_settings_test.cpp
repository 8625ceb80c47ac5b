/*
 * Fills a configuration with recognisable values, runs both copying functions on it and checks
 * that each value arrives in the field of the same name.
 */
#include "server/endpoint_settings.h"

#include <gtest/gtest.h>

namespace bellwick::server {
namespace {

using namespace std::chrono_literals;

// Every value the endpoints and the chat pipeline read reaches them as the
// configuration holds it (a value left behind would silently fall back).
TEST(EndpointSettingsTest, CopiesEveryValueTheEndpointsRead) {
  // The numbers run from 11 to 24 without a repeat, so two fields swapped in the copy fail as
  // surely as one left out. A field added to EndpointSettings needs a new number here and its own
  // check below.
  config::Config c;
  c.Token = "tok";
  c.MaxAgentConnections = 11;
  c.MaxBrowserConnections = 12;
  c.MaxTerminalConnections = 13;
  c.TunnelHost = "tunnels.example";
  c.RequestTimeout = 14s;
  c.ChatPrepareTimeout = 15s;
  c.ChatDeliveryTimeout = 16s;
  c.ChatStartTimeout = 17s;
  c.ChatRenderStartTimeout = 18s;
  c.HeartbeatPeriod = 19s;
  c.WebSocketHeartbeatPeriod = 20s;
  c.WebSocketHeartbeatGrace = 21s;
  c.WebSocketWriteTimeout = 22s;
  c.WebSocketWriteQueueSize = 23;
  c.MaxMessageBytes = 24;

  const pbws::ServerSettings s = EndpointSettings(c);
  EXPECT_EQ(s.Token, "tok");
  EXPECT_EQ(s.MaxAgentConnections, 11);
  EXPECT_EQ(s.MaxBrowserConnections, 12);
  EXPECT_EQ(s.MaxTerminalConnections, 13);
  EXPECT_EQ(s.TunnelHost, "tunnels.example");
  EXPECT_EQ(s.RequestTimeout, 14s);
  EXPECT_EQ(s.ChatPrepareTimeout, 15s);
  EXPECT_EQ(s.ChatDeliveryTimeout, 16s);
  EXPECT_EQ(s.ChatStartTimeout, 17s);
  EXPECT_EQ(s.ChatRenderStartTimeout, 18s);
  EXPECT_EQ(s.HeartbeatPeriod, 19s);
  EXPECT_EQ(s.WebSocketHeartbeatPeriod, 20s);
  EXPECT_EQ(s.WebSocketHeartbeatGrace, 21s);
  EXPECT_EQ(s.WebSocketWriteTimeout, 22s);
  EXPECT_EQ(s.WebSocketWriteQueueSize, 23);
  EXPECT_EQ(s.MaxMessageBytes, 24);

  // The chat time-outs are read through the pipeline's own accessors, so this also shows that 16,
  // 17 and 18 seconds are used as given and not replaced by a fallback.
  const chatcmd::Settings chat = ChatCommandSettings(c);
  EXPECT_EQ(chatcmd::DeliveryTimeout(&chat), 16s);
  EXPECT_EQ(chatcmd::StartTimeout(&chat), 17s);
  EXPECT_EQ(chatcmd::RenderStartTimeout(&chat), 18s);
}

}  // namespace
}  // namespace bellwick::server
