// The mesh's view of the agents attached to this gateway, the contract
// through which it drives one, and the numeric mesh error codes.
//
//   auto [dir, total] = mesh::directorySnapshot(provider);   // <= 128, online first
//   std::optional<mesh::LocalAgent> a = mesh::LocalAgentByID(dir, "Build Box");
//   rt::Result<mesh::LocalInvokeResult> r = invoker->InvokeLocalAgent(ctx, req);
//   if (r && !r->OK) return mesh::codedError(mesh::refusalCode(r->ErrorCode), r->ErrorMessage);
//
// A `codedError` carries the code a peer sees in a reply's "error"; its text
// is the reason. `codeOf` reads the code back from an error value (5001 for
// any error that carries none).
#pragma once

#include <chrono>
#include <cstdint>
#include <functional>
#include <memory>
#include <nlohmann/json.hpp>
#include <optional>
#include <string>
#include <string_view>
#include <utility>
#include <vector>

#include "invoke/local_invoke_result.h"
#include "rt/context.h"
#include "rt/error.h"

namespace bellwick::mesh {

using invoke::LocalInvokeResult;

inline const rt::Error ErrLocalAgentOffline = rt::NewError("local agent is offline");

struct LocalAgent {
  std::string ID;
  std::string Name;
  bool Online = false;
  std::string Version;
  int64_t ConnectedSince = 0;  // Unix seconds
  std::vector<std::string> Capabilities;
  friend bool operator==(const LocalAgent&, const LocalAgent&) = default;
};

// The agent's JSON form: "id", "name", "online", "version",
// "connected_since", "capabilities" (empty ones left out, "online" always).
nlohmann::ordered_json ToJSON(const LocalAgent& a);

using LocalAgentProvider = std::function<std::vector<LocalAgent>()>;

struct LocalInvokeRequest {
  std::string AgentID;
  std::string TaskID;
  std::string Caller;
  std::string CallerFingerprint;
  std::string Operation;
  std::string Arguments;  // raw JSON
  std::chrono::nanoseconds Timeout{0};
  bool AllowInput = false;
  std::string ConversationID;
  // Set when ConversationID is the one this task's own earlier run was
  // answered in (a resume with the requester's input): the invoker may take
  // the conversation as the caller's even when it no longer remembers it, as
  // after a restart of the gateway.
  bool ContinuesTaskConversation = false;
  std::function<void(const std::string&)> Progress;  // may be empty
};

// Drives an attached agent. Returns an error only when the agent could not
// be driven (ErrLocalAgentOffline, the context's error, any other failure);
// otherwise OK with Result and ConversationID, or not OK with a refusal word.
class LocalInvoker {
 public:
  virtual ~LocalInvoker() = default;
  virtual rt::Result<LocalInvokeResult> InvokeLocalAgent(rt::ContextPtr ctx,
                                                         const LocalInvokeRequest& req) = 0;
};

// Mesh error codes.
namespace Code {
inline constexpr int kInvalid = 2001;
inline constexpr int kNotFound = 3001;
inline constexpr int kUnavailable = 3002;
inline constexpr int kIdentity = 3004;
inline constexpr int kTimeout = 4001;
inline constexpr int kRateLimited = 4002;
inline constexpr int kForbidden = 4003;
inline constexpr int kRetryLater = 4004;
inline constexpr int kInternal = 5001;
}  // namespace Code

// The retryable flag of a code: 3002, 4001, 4002, 4004 and 5001.
bool retryableCode(int code);
// The mesh code of an agent's refusal word (trimmed, any case); 5001 for any other.
int refusalCode(std::string_view agentErrorCode);

// An error value with a mesh code; its text is `reason`.
rt::Error codedError(int code, std::string reason);
// The code of a codedError anywhere in the chain; 5001 when there is none.
int codeOf(const rt::Error& err);

inline constexpr size_t kDirectoryLimit = 128;

// The first 128 attached agents with a non-blank id, online first, then by
// id; and the number of such agents.
std::pair<std::vector<LocalAgent>, size_t> directorySnapshot(const LocalAgentProvider& provider);
// An exact id first; else the first agent whose name equals `idOrName`
// ignoring case (full Unicode case folding).
std::optional<LocalAgent> LocalAgentByID(const std::vector<LocalAgent>& directory,
                                         std::string_view idOrName);
// The first online agent with the capability, compared trimmed and ignoring case.
std::optional<LocalAgent> LocalAgentByCapability(const std::vector<LocalAgent>& directory,
                                                 std::string_view capability);

// Full Unicode case folding of UTF-8 text (invalid bytes become U+FFFD).
std::string foldCase(std::string_view s);

}  // namespace bellwick::mesh
