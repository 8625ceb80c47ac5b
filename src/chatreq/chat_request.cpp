#include "chatreq/chat_request.h"

#include <algorithm>
#include <unordered_set>

#include "rt/text.h"
#include "rt/utf8.h"

namespace bellwick::chatreq {
namespace {

constexpr char32_t kReplacementChar = 0xFFFD;

// Decodes one UTF-8 character at s[i], advancing i. An invalid or truncated
// sequence yields U+FFFD and consumes one byte.
char32_t DecodeRune(std::string_view s, size_t& i) {
  const auto b0 = static_cast<unsigned char>(s[i]);
  if (b0 < 0x80) {
    ++i;
    return b0;
  }
  size_t len = 0;
  char32_t cp = 0;
  char32_t min = 0;
  if ((b0 & 0xE0) == 0xC0) {
    len = 2, cp = b0 & 0x1F, min = 0x80;
  } else if ((b0 & 0xF0) == 0xE0) {
    len = 3, cp = b0 & 0x0F, min = 0x800;
  } else if ((b0 & 0xF8) == 0xF0) {
    len = 4, cp = b0 & 0x07, min = 0x10000;
  } else {
    ++i;
    return kReplacementChar;
  }
  if (i + len > s.size()) {
    ++i;
    return kReplacementChar;
  }
  for (size_t k = 1; k < len; ++k) {
    const auto b = static_cast<unsigned char>(s[i + k]);
    if ((b & 0xC0) != 0x80) {
      ++i;
      return kReplacementChar;
    }
    cp = (cp << 6) | (b & 0x3F);
  }
  if (cp < min || cp > 0x10FFFF || (cp >= 0xD800 && cp <= 0xDFFF)) {
    ++i;
    return kReplacementChar;
  }
  i += len;
  return cp;
}


bool IsSpaceRune(char32_t cp) {
  switch (cp) {
    case '\t': case '\n': case '\v': case '\f': case '\r': case ' ':
    case 0x85: case 0xA0: case 0x1680: case 0x2028: case 0x2029:
    case 0x202F: case 0x205F: case 0x3000:
      return true;
    default:
      return cp >= 0x2000 && cp <= 0x200A;
  }
}

bool IsControlRune(char32_t cp) { return cp <= 0x1F || (cp >= 0x7F && cp <= 0x9F); }

// The words of `s` (split at runs of white space) joined by one blank.
std::string CollapseSpace(std::string_view s) {
  std::string out;
  out.reserve(s.size());
  bool pendingBlank = false;
  size_t i = 0;
  while (i < s.size()) {
    const size_t start = i;
    const char32_t cp = DecodeRune(s, i);
    if (IsSpaceRune(cp)) {
      pendingBlank = !out.empty();
      continue;
    }
    if (pendingBlank) out.push_back(' ');
    pendingBlank = false;
    out.append(s.substr(start, i - start));  // keeps the bytes as given
  }
  return out;
}

size_t RuneCount(std::string_view s) {
  size_t n = 0;
  for (size_t i = 0; i < s.size(); ++n) DecodeRune(s, i);
  return n;
}

bool HasControlRune(std::string_view s) {
  for (size_t i = 0; i < s.size();) {
    if (IsControlRune(DecodeRune(s, i))) return true;
  }
  return false;
}

// The first `n` characters of `s`, rebuilt from decoded characters.
std::string CutRunes(std::string_view s, size_t n) {
  std::string out;
  size_t i = 0;
  for (size_t k = 0; k < n && i < s.size(); ++k) rt::AppendUTF8(out, DecodeRune(s, i));
  return out;
}

template <size_t N>
bool Allowed(const std::string_view (&list)[N], std::string_view v) {
  return std::find(std::begin(list), std::end(list), v) != std::end(list);
}

template <class T>
void ReadIf(const nlohmann::json& j, const char* key, T& out) {
  auto it = j.find(key);
  if (it != j.end() && !it->is_null()) it->get_to(out);
}

template <class T>
void ReadOptional(const nlohmann::json& j, const char* key, std::optional<T>& out) {
  auto it = j.find(key);
  if (it == j.end() || it->is_null()) {
    out.reset();
    return;
  }
  out = it->get<T>();
}

}  // namespace

std::string TrimSpace(std::string_view s) { return rt::Trimmed(s); }

// ---- JSON -------------------------------------------------------------------

void to_json(nlohmann::json& j, const ChatSelectedModelBody& v) {
  j = nlohmann::json::object();
  j["custom_provider_id"] = v.CustomProviderID;
  j["model"] = v.Model;
  j["provider_type"] = v.ProviderType;
}

void from_json(const nlohmann::json& j, ChatSelectedModelBody& v) {
  v = {};
  ReadIf(j, "custom_provider_id", v.CustomProviderID);
  ReadIf(j, "model", v.Model);
  ReadIf(j, "provider_type", v.ProviderType);
}

void to_json(nlohmann::json& j, const ChatRuntimeControlsBody& v) {
  j = nlohmann::json::object();
  if (v.ThinkingEnabled) j["thinking_enabled"] = *v.ThinkingEnabled;
  if (v.NativeWebSearchEnabled) j["native_web_search_enabled"] = *v.NativeWebSearchEnabled;
  j["reasoning"] = v.Reasoning;
  if (v.PlanModeEnabled) j["plan_mode_enabled"] = *v.PlanModeEnabled;
}

void from_json(const nlohmann::json& j, ChatRuntimeControlsBody& v) {
  v = {};
  ReadOptional(j, "thinking_enabled", v.ThinkingEnabled);
  ReadOptional(j, "native_web_search_enabled", v.NativeWebSearchEnabled);
  ReadIf(j, "reasoning", v.Reasoning);
  ReadOptional(j, "plan_mode_enabled", v.PlanModeEnabled);
}

void to_json(nlohmann::json& j, const ChatUploadedFileBody& v) {
  j = nlohmann::json::object();
  j["relative_path"] = v.RelativePath;
  if (!v.AbsolutePath.empty()) j["absolute_path"] = v.AbsolutePath;
  j["file_name"] = v.FileName;
  j["kind"] = v.Kind;
  j["size_bytes"] = v.SizeBytes;
}

void from_json(const nlohmann::json& j, ChatUploadedFileBody& v) {
  v = {};
  ReadIf(j, "relative_path", v.RelativePath);
  ReadIf(j, "absolute_path", v.AbsolutePath);
  ReadIf(j, "file_name", v.FileName);
  ReadIf(j, "kind", v.Kind);
  ReadIf(j, "size_bytes", v.SizeBytes);
}

void to_json(nlohmann::json& j, const ChatConversationReferenceBody& v) {
  j = nlohmann::json::object();
  j["id"] = v.ID;
  j["title"] = v.Title;
  if (!v.Cwd.empty()) j["cwd"] = v.Cwd;
  if (v.UpdatedAt != 0) j["updated_at"] = v.UpdatedAt;
}

void from_json(const nlohmann::json& j, ChatConversationReferenceBody& v) {
  v = {};
  ReadIf(j, "id", v.ID);
  ReadIf(j, "title", v.Title);
  ReadIf(j, "cwd", v.Cwd);
  ReadIf(j, "updated_at", v.UpdatedAt);
}

void to_json(nlohmann::json& j, const ChatRequestBody& v) {
  j = nlohmann::json::object();
  j["conversation_id"] = v.ConversationID;
  if (!v.ClientRequestID.empty()) j["client_request_id"] = v.ClientRequestID;
  j["message"] = v.Message;
  if (v.SelectedModel) j["selected_model"] = *v.SelectedModel;
  if (v.RuntimeControls) j["runtime_controls"] = *v.RuntimeControls;
  if (!v.ExecutionMode.empty()) j["execution_mode"] = v.ExecutionMode;
  if (!v.Workdir.empty()) j["workdir"] = v.Workdir;
  if (!v.CommandSafetyMode.empty()) j["command_safety_mode"] = v.CommandSafetyMode;
  if (!v.UploadedFiles.empty()) j["uploaded_files"] = v.UploadedFiles;
  if (!v.ReferencedConversations.empty()) {
    j["referenced_conversations"] = v.ReferencedConversations;
  }
  if (!v.QueuePolicy.empty()) j["queue_policy"] = v.QueuePolicy;
}

void from_json(const nlohmann::json& j, ChatRequestBody& v) {
  v = {};
  ReadIf(j, "conversation_id", v.ConversationID);
  ReadIf(j, "client_request_id", v.ClientRequestID);
  ReadIf(j, "message", v.Message);
  ReadOptional(j, "selected_model", v.SelectedModel);
  ReadOptional(j, "runtime_controls", v.RuntimeControls);
  ReadIf(j, "execution_mode", v.ExecutionMode);
  ReadIf(j, "workdir", v.Workdir);
  ReadIf(j, "command_safety_mode", v.CommandSafetyMode);
  ReadIf(j, "uploaded_files", v.UploadedFiles);
  ReadIf(j, "referenced_conversations", v.ReferencedConversations);
  ReadIf(j, "queue_policy", v.QueuePolicy);
}

// ---- Normalisers --------------------------------------------------------------

rt::Result<std::optional<ChatSelectedModelBody>> NormalizeChatSelectedModel(
    const std::optional<ChatSelectedModelBody>& model) {
  if (!model) return std::optional<ChatSelectedModelBody>();
  ChatSelectedModelBody out{
      .CustomProviderID = TrimSpace(model->CustomProviderID),
      .Model = TrimSpace(model->Model),
      .ProviderType = TrimSpace(model->ProviderType),
  };
  if (out.CustomProviderID.empty()) return ErrSelectedModelProviderIDRequired;
  if (out.Model.empty()) return ErrSelectedModelModelRequired;
  if (out.ProviderType.empty()) return ErrSelectedModelProviderTypeRequired;
  if (!Allowed(kProviderTypes, out.ProviderType)) return ErrSelectedModelProviderTypeInvalid;
  return std::optional<ChatSelectedModelBody>(std::move(out));
}

std::optional<ChatRuntimeControlsBody> NormalizeChatRuntimeControls(
    const std::optional<ChatRuntimeControlsBody>& controls) {
  if (!controls) return std::nullopt;
  return ChatRuntimeControlsBody{
      .ThinkingEnabled = controls->ThinkingEnabled.value_or(kDefaultThinkingEnabled),
      .NativeWebSearchEnabled =
          controls->NativeWebSearchEnabled.value_or(kDefaultNativeWebSearchEnabled),
      .Reasoning = normalizeChatRuntimeReasoning(controls->Reasoning),
      .PlanModeEnabled = controls->PlanModeEnabled.value_or(kDefaultPlanModeEnabled),
  };
}

std::string normalizeChatRuntimeReasoning(std::string_view reasoning) {
  std::string level = TrimSpace(reasoning);
  if (Allowed(kReasoningLevels, level)) return level;
  return std::string(kDefaultReasoning);
}

std::string NormalizeCommandSafetyMode(std::string_view mode) {
  std::string m = TrimSpace(mode);
  if (Allowed(kCommandSafetyModes, m)) return m;
  return {};
}

std::vector<ChatUploadedFileBody> NormalizeChatUploadedFiles(
    const std::vector<ChatUploadedFileBody>& files) {
  std::vector<ChatUploadedFileBody> out;
  std::unordered_set<std::string> seen;
  for (const auto& f : files) {
    std::string rel = TrimSpace(f.RelativePath);
    std::string name = TrimSpace(f.FileName);
    std::string kind = TrimSpace(f.Kind);
    if (rel.empty() || name.empty() || !Allowed(kUploadedFileKinds, kind)) continue;
    if (!seen.insert(rel + "\n" + name).second) continue;
    out.push_back(ChatUploadedFileBody{
        .RelativePath = std::move(rel),
        .AbsolutePath = TrimSpace(f.AbsolutePath),
        .FileName = std::move(name),
        .Kind = std::move(kind),
        .SizeBytes = f.SizeBytes,
    });
  }
  return out;
}

std::vector<ChatConversationReferenceBody> NormalizeChatConversationReferences(
    const std::vector<ChatConversationReferenceBody>& refs, std::string_view conversationID) {
  const std::string self = TrimSpace(conversationID);
  std::vector<ChatConversationReferenceBody> out;
  std::unordered_set<std::string> seen;
  for (const auto& r : refs) {
    if (out.size() >= kMaxReferencedConversations) break;
    std::string id = TrimSpace(r.ID);
    std::string title = CollapseSpace(r.Title);
    if (id.empty() || title.empty() || id == self) continue;
    if (RuneCount(id) > kMaxReferenceIDChars || HasControlRune(id)) continue;
    if (seen.count(id) != 0) continue;
    if (RuneCount(title) > kMaxReferenceTitleChars) {
      title = CutRunes(title, kMaxReferenceTitleChars);
    }
    seen.insert(id);
    out.push_back(ChatConversationReferenceBody{
        .ID = std::move(id),
        .Title = std::move(title),
        .Cwd = TrimSpace(r.Cwd),
        .UpdatedAt = r.UpdatedAt,
    });
  }
  return out;
}

std::optional<v2::ChatRuntimeControls> ToProtoChatRuntimeControls(
    const std::optional<ChatRuntimeControlsBody>& controls) {
  if (!controls) return std::nullopt;
  v2::ChatRuntimeControls out;
  out.set_thinking_enabled(controls->ThinkingEnabled.value_or(kDefaultThinkingEnabled));
  out.set_native_web_search_enabled(
      controls->NativeWebSearchEnabled.value_or(kDefaultNativeWebSearchEnabled));
  out.set_reasoning(normalizeChatRuntimeReasoning(controls->Reasoning));
  out.set_plan_mode_enabled(controls->PlanModeEnabled.value_or(kDefaultPlanModeEnabled));
  return out;
}

}  // namespace bellwick::chatreq
