// The gateway's own form of a chat submission and its normalisers.
//
//   chatreq::ChatRequestBody body = ...;          // from the wire (chatcmd::RequestBodyFromProto)
//   body.UploadedFiles = chatreq::NormalizeChatUploadedFiles(body.UploadedFiles);
//   auto model = chatreq::NormalizeChatSelectedModel(body.SelectedModel);
//   if (!model) return model.error();             // "selected_model.model is required", ...
//   body.SelectedModel = *model;
//   nlohmann::json j = body;                      // {"conversation_id":"c1","message":"hi",...}
//
// Every value that selects behaviour on the agent is checked against a fixed
// list after trimming, with exact case: unknown values fall back to a default
// (execution mode, safety mode, queue policy, reasoning), drop the entry (file
// kind, bad references) or, for the selected model, refuse the request.
//
// The normalisers keep no state, never block, and return fresh records; their
// input is left unchanged. "White space" is Unicode white space throughout.
#pragma once

#include <cstdint>
#include <nlohmann/json.hpp>
#include <optional>
#include <string>
#include <string_view>
#include <vector>

#include "proto/v2/gateway.pb.h"
#include "rt/error.h"

namespace bellwick::chatreq {

namespace v2 = ::bellwick::gateway::v2;

// ---- Records ----------------------------------------------------------------

struct ChatSelectedModelBody {
  std::string CustomProviderID;  // "custom_provider_id"
  std::string Model;             // "model"
  std::string ProviderType;      // "provider_type"

  friend bool operator==(const ChatSelectedModelBody&, const ChatSelectedModelBody&) = default;
};

struct ChatRuntimeControlsBody {
  std::optional<bool> ThinkingEnabled = std::nullopt;  // "thinking_enabled", omitted when absent
  std::optional<bool> NativeWebSearchEnabled =
      std::nullopt;       // "native_web_search_enabled", omitted when absent
  std::string Reasoning;  // "reasoning"
  std::optional<bool> PlanModeEnabled = std::nullopt;  // "plan_mode_enabled", omitted when absent

  friend bool operator==(const ChatRuntimeControlsBody&, const ChatRuntimeControlsBody&) = default;
};

struct ChatUploadedFileBody {
  std::string RelativePath;  // "relative_path"
  std::string AbsolutePath;  // "absolute_path", omitted when empty
  std::string FileName;      // "file_name"
  std::string Kind;          // "kind"
  int64_t SizeBytes = 0;     // "size_bytes"

  friend bool operator==(const ChatUploadedFileBody&, const ChatUploadedFileBody&) = default;
};

struct ChatConversationReferenceBody {
  std::string ID;         // "id"
  std::string Title;      // "title"
  std::string Cwd;        // "cwd", omitted when empty
  int64_t UpdatedAt = 0;  // "updated_at", omitted when zero; passed on as the browser sent it

  friend bool operator==(const ChatConversationReferenceBody&,
                         const ChatConversationReferenceBody&) = default;
};

// The canonical chat submission: what the gateway stores, seeds into the
// conversation stream and forwards to the agent.
struct ChatRequestBody {
  std::string ConversationID;                          // "conversation_id"
  std::string ClientRequestID;                         // "client_request_id", omitted when empty
  std::string Message;                                 // "message"
  std::optional<ChatSelectedModelBody> SelectedModel;  // "selected_model", omitted when absent
  std::optional<ChatRuntimeControlsBody>
      RuntimeControls;                              // "runtime_controls", omitted when absent
  std::string ExecutionMode;                        // "execution_mode", omitted when empty
  std::string Workdir;                              // "workdir", omitted when empty
  std::string CommandSafetyMode;                    // "command_safety_mode", omitted when empty
  std::vector<ChatUploadedFileBody> UploadedFiles;  // "uploaded_files", omitted when empty
  std::vector<ChatConversationReferenceBody> ReferencedConversations;  // omitted when empty
  std::string QueuePolicy;  // "queue_policy", omitted when empty

  friend bool operator==(const ChatRequestBody&, const ChatRequestBody&) = default;
};

// JSON with the names above. Reading accepts a missing key as its empty value
// and throws nlohmann::json::exception on a member of the wrong type.
void to_json(nlohmann::json& j, const ChatSelectedModelBody& v);
void from_json(const nlohmann::json& j, ChatSelectedModelBody& v);
void to_json(nlohmann::json& j, const ChatRuntimeControlsBody& v);
void from_json(const nlohmann::json& j, ChatRuntimeControlsBody& v);
void to_json(nlohmann::json& j, const ChatUploadedFileBody& v);
void from_json(const nlohmann::json& j, ChatUploadedFileBody& v);
void to_json(nlohmann::json& j, const ChatConversationReferenceBody& v);
void from_json(const nlohmann::json& j, ChatConversationReferenceBody& v);
void to_json(nlohmann::json& j, const ChatRequestBody& v);
void from_json(const nlohmann::json& j, ChatRequestBody& v);

// ---- Allowed values and limits ---------------------------------------------

inline constexpr std::string_view kProviderTypes[] = {"codex", "claude_code", "gemini", "xai",
                                                      "deepseek"};
inline constexpr std::string_view kReasoningLevels[] = {"minimal", "low",   "medium",
                                                        "high",    "xhigh", "max"};
inline constexpr std::string_view kCommandSafetyModes[] = {"ask", "auto", "sandbox",
                                                           "sandboxOffline"};
inline constexpr std::string_view kUploadedFileKinds[] = {
    "pdf", "text", "word", "image", "archive", "notebook", "spreadsheet"};
inline constexpr std::string_view kDefaultReasoning = "high";

inline constexpr size_t kMaxReferencedConversations = 3;
inline constexpr size_t kMaxReferenceIDChars = 256;     // Unicode code points
inline constexpr size_t kMaxReferenceTitleChars = 240;  // Unicode code points

// Runtime switches when the browser left them out.
inline constexpr bool kDefaultThinkingEnabled = true;
inline constexpr bool kDefaultNativeWebSearchEnabled = true;
inline constexpr bool kDefaultPlanModeEnabled = false;

// Selected-model refusals, checked in this order.
inline const rt::Error ErrSelectedModelProviderIDRequired =
    rt::NewError("selected_model.custom_provider_id is required");
inline const rt::Error ErrSelectedModelModelRequired =
    rt::NewError("selected_model.model is required");
inline const rt::Error ErrSelectedModelProviderTypeRequired =
    rt::NewError("selected_model.provider_type is required");
inline const rt::Error ErrSelectedModelProviderTypeInvalid = rt::NewError(
    "selected_model.provider_type must be codex, claude_code, gemini, xai, or deepseek");

// ---- Normalisers --------------------------------------------------------------

// None gives none and no error; otherwise the three texts trimmed and checked.
rt::Result<std::optional<ChatSelectedModelBody>> NormalizeChatSelectedModel(
    const std::optional<ChatSelectedModelBody>& model);

// None gives none; otherwise all three switches present (defaults filled in)
// and the reasoning level allowed.
std::optional<ChatRuntimeControlsBody> NormalizeChatRuntimeControls(
    const std::optional<ChatRuntimeControlsBody>& controls);

// The trimmed level when allowed, otherwise "high".
std::string normalizeChatRuntimeReasoning(std::string_view reasoning);

// The trimmed mode when allowed, otherwise empty (the agent's own default).
std::string NormalizeCommandSafetyMode(std::string_view mode);

// Files trimmed; those without a relative path or name, of an unlisted kind,
// or repeating a kept relative path and name are dropped (first one wins).
std::vector<ChatUploadedFileBody> NormalizeChatUploadedFiles(
    const std::vector<ChatUploadedFileBody>& files);

// At most three valid references, in input order: id trimmed, title's white
// space collapsed and cut to 240 characters, cwd trimmed. A reference to
// `conversationID` itself, with an empty id or title, an id that is too long
// or holds a control character, or a repeated id is dropped.
std::vector<ChatConversationReferenceBody> NormalizeChatConversationReferences(
    const std::vector<ChatConversationReferenceBody>& refs, std::string_view conversationID);

// The wire form: none gives none; absent switches take their defaults and the
// reasoning level goes through the reasoning rule.
std::optional<v2::ChatRuntimeControls> ToProtoChatRuntimeControls(
    const std::optional<ChatRuntimeControlsBody>& controls);

}  // namespace bellwick::chatreq
