/*
 * Overlays the gateway's configuration on the defaults declared in Settings, so each fallback
 * number is written once, in the header.
 */
#include "protocol/pbws/settings.h"

namespace bellwick::pbws {
namespace {

template <class T>
T Positive(T v, T fallback) {
  // Strictly above zero, for integers and durations alike: 0 and -5 both give the fallback, 1 is
  // kept.
  return v > T{} ? v : fallback;
}

}  // namespace

Settings SettingsFrom(const ServerSettings* cfg) {
  Settings s;
  if (cfg == nullptr) return s;
  s.token = cfg->Token;
  // The fallback passed in is the member's own default, still untouched here, so 0 leaves 256.
  s.maxAgentConnections = Positive<int64_t>(cfg->MaxAgentConnections, s.maxAgentConnections);
  s.maxBrowserConnections = Positive<int64_t>(cfg->MaxBrowserConnections, s.maxBrowserConnections);
  s.maxTerminalConnections =
      Positive<int64_t>(cfg->MaxTerminalConnections, s.maxTerminalConnections);
  s.readLimit = Positive<int64_t>(cfg->MaxMessageBytes, s.readLimit);
  s.writeTimeout = Positive<Duration>(cfg->WebSocketWriteTimeout, s.writeTimeout);
  s.heartbeatPeriod = Positive<Duration>(cfg->HeartbeatPeriod, s.heartbeatPeriod);
  s.browserHeartbeatPeriod =
      Positive<Duration>(cfg->WebSocketHeartbeatPeriod, s.browserHeartbeatPeriod);
  s.requestTimeout = Positive<Duration>(cfg->RequestTimeout, s.requestTimeout);
  return s;
}

}  // namespace bellwick::pbws
