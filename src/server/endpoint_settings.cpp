/*
 * Copies configuration values field by field into the chat pipeline's record and the WebSocket
 * endpoints' record, the second building on the first because its type derives from it.
 */
#include "server/endpoint_settings.h"

namespace bellwick::server {

chatcmd::Settings ChatCommandSettings(const config::Config& cfg) {
  chatcmd::Settings s;
  s.ChatDeliveryTimeout = cfg.ChatDeliveryTimeout;
  s.ChatStartTimeout = cfg.ChatStartTimeout;
  s.ChatRenderStartTimeout = cfg.ChatRenderStartTimeout;
  return s;
}

pbws::ServerSettings EndpointSettings(const config::Config& cfg) {
  pbws::ServerSettings s;
  // The cast assigns only the base part of `s`, so a chat time-out added to ChatCommandSettings
  // reaches the endpoints without a second line here.
  static_cast<chatcmd::Settings&>(s) = ChatCommandSettings(cfg);
  s.Token = cfg.Token;
  s.MaxAgentConnections = cfg.MaxAgentConnections;
  s.MaxBrowserConnections = cfg.MaxBrowserConnections;
  s.MaxTerminalConnections = cfg.MaxTerminalConnections;
  s.TunnelHost = cfg.TunnelHost;
  s.RequestTimeout = cfg.RequestTimeout;
  s.ChatPrepareTimeout = cfg.ChatPrepareTimeout;
  s.HeartbeatPeriod = cfg.HeartbeatPeriod;
  s.WebSocketHeartbeatPeriod = cfg.WebSocketHeartbeatPeriod;
  s.WebSocketHeartbeatGrace = cfg.WebSocketHeartbeatGrace;
  s.WebSocketWriteTimeout = cfg.WebSocketWriteTimeout;
  s.WebSocketWriteQueueSize = cfg.WebSocketWriteQueueSize;
  s.MaxMessageBytes = cfg.MaxMessageBytes;
  return s;
}

}  // namespace bellwick::server
