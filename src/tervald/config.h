// The headless runtime's settings: the record, its flags with defaults from
// "BELLWICK_TERVALD_…" variables, its validation and the usage text.
//
//   tervald::Config cfg;                               // built-in defaults
//   flags::FlagSet fs("ostrivo-tervald", &std::cerr);
//   if (rt::Error err = cfg.RegisterFlags(fs)) return 2;   // environment, then flags
//   tervald::InstallUsage(fs);
//   if (rt::Error err = fs.Parse(args)) return 2;      // help too: usage written
//   if (rt::Error err = cfg.Validate()) ...;           // the first failing rule's text
//
// Precedence: the default, then the environment variable when it reads for
// the setting's kind, then the flag. Environment texts are stored trimmed,
// flag values as typed. Integers from the environment keep 0 and negatives
// (Validate refuses what is out of range). The usage never shows the
// defaults of "token" and "provider-key", which come from the environment.
#pragma once

#include <chrono>
#include <cstdint>
#include <functional>
#include <optional>
#include <string>
#include <string_view>

#include "rt/error.h"

namespace bellwick::flags {
class FlagSet;
}

namespace bellwick::tervald {

using Duration = std::chrono::nanoseconds;

// Reads one environment variable; the empty text when it is unset.
using Getenv = std::function<std::string(const std::string& name)>;
// The process environment.
Getenv ProcessEnv();

// The runtime's version, as the hello, the handshake's User-Agent and the
// 501 answer give it.
inline constexpr std::string_view kVersion = "0.3.0";

struct Config {
  std::string GatewayURL = "ws://127.0.0.1:3000/ws/v2/agent";
  std::string AgentID;
  std::string Token;
  std::string Name = "Ostrivo Tervald";  // stored, never read
  std::string ProviderURL;
  std::string ProviderKey;
  std::string ProviderModel;
  int64_t MaxTokens = 4096;
  int64_t MaxRounds = 16;
  std::string Workdir;
  int64_t Concurrency = 4;
  std::string SkillsDir;
  bool ShellEnabled = true;
  bool FetchEnabled = true;
  std::string LumbrexInstancesDir;
  std::string LumbrexEngine;
  std::string LumbrexCact;
  std::string LumbrexPython;
  Duration CommandTimeout = std::chrono::minutes(3);
  Duration RequestTimeout = std::chrono::minutes(2);
  int64_t ContextBudgetTokens = 65536;
  int64_t ContextKeepToolResults = 4;
  bool ContextSummarize = false;                 // reserved; changes nothing
  Duration Heartbeat = std::chrono::seconds(2);  // no flag
  bool StreamDeltas = true;
  Duration ConnectTimeout = std::chrono::seconds(10);      // no flag
  Duration ReconnectMin = std::chrono::milliseconds(500);  // no flag
  Duration ReconnectMax = std::chrono::seconds(30);        // no flag
  // A plain ws:// gateway that is not on a loopback address is refused
  // unless this is set (the token would cross the network unencrypted).
  bool AllowInsecureGateway = false;

  // For each setting in order: the environment's value replaces the
  // default where it reads, then the flag is registered on that value.
  // A boolean setting whose variable is set to another word than the eight
  // of kBoolWords is an error (the first such is returned, after every flag
  // has been registered): start-up ends with status 2.
  rt::Error RegisterFlags(flags::FlagSet& fs, const Getenv& env = ProcessEnv());

  // The first failing rule's error, or none.
  rt::Error Validate() const;
};

// Replaces the flag set's usage text by the runtime's own (a heading, then
// the option listing).
void InstallUsage(flags::FlagSet& fs);

// True when the gateway endpoint is dialled without TLS (ws:// or http://).
bool IsPlainGatewayURL(std::string_view url);

// The URL without user-info ("ws://user:pw@host/" -> "ws://host/"), for logs.
std::string RedactURL(std::string_view url);

// Environment readers: the trimmed value, or `def` when it is empty or does
// not read for the kind.
std::string getenv(const Getenv& env, const std::string& key, std::string def);
int64_t getenvInt(const Getenv& env, const std::string& key, int64_t def);
bool getenvBool(const Getenv& env, const std::string& key, bool def);
// The words a boolean setting takes from the environment (trimmed, in any
// case), and the value of one; nullopt for any other text.
inline constexpr std::string_view kBoolWords =
    "1, true, yes, on (true) or 0, false, no, off (false)";
std::optional<bool> boolWord(std::string_view value);
Duration getenvDuration(const Getenv& env, const std::string& key, Duration def);

}  // namespace bellwick::tervald
