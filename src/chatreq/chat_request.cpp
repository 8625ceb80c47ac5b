/*
 * Converts chat submissions to and from JSON and cleans their parts. Reading only checks JSON
 * types; the allowed values and limits from the header are applied by the normalisers, which a
 * caller runs afterwards on the parts it needs. These build new records from trimmed copies, so
 * every comparison with a list, a limit or an earlier entry sees trimmed text. The last function
 * makes the wire form of the runtime controls with the same defaults as their normaliser.
 */
#include "chatreq/chat_request.h"

#include <algorithm>
#include <unordered_set>

#include "rt/text.h"
#include "rt/utf8.h"

namespace bellwick::chatreq {
namespace {

// The ranges U+0000 to U+001F and U+007F to U+009F, so DEL and the C1 controls count too.
bool IsControlRune(char32_t cp) { return cp <= 0x1F || (cp >= 0x7F && cp <= 0x9F); }

// The words of `s` (split at runs of white space) joined by one blank.
std::string CollapseSpace(std::string_view s) {
  std::string out;
  out.reserve(s.size());
  bool pendingBlank = false;
  size_t i = 0;
  while (i < s.size()) {
    // The byte length of the white space at `i`, or 0 when there is none; one such character may
    // take several bytes.
    if (const size_t n = rt::SpaceAt(s, i)) {
      i += n;
      // Only remembers the blank. It is written once another word follows, so trailing white space
      // leaves nothing, and the test for an empty `out` does the same for leading white space: "
      // Title   1" gives "Title 1".
      pendingBlank = !out.empty();
      continue;
    }
    const size_t start = i;
    // Moves `i` past one character, which is what lets the loop end.
    rt::NextRune(s, i);
    if (pendingBlank) out.push_back(' ');
    pendingBlank = false;
    out.append(s.substr(start, i - start));  // keeps the bytes as given
  }
  return out;
}

bool HasControlRune(std::string_view s) {
  for (size_t i = 0; i < s.size();) {
    if (IsControlRune(rt::NextRune(s, i))) return true;
  }
  return false;
}

// The first `n` characters of `s`, rebuilt from decoded characters.
std::string CutRunes(std::string_view s, size_t n) {
  // Counts characters rather than bytes, so a cut never splits a multi-byte character. A text
  // shorter than `n` is gone through to its end.
  std::string out;
  size_t i = 0;
  for (size_t k = 0; k < n && i < s.size(); ++k) rt::AppendUTF8(out, rt::NextRune(s, i));
  return out;
}

// Exact, case-sensitive match: "Low" is not "low". None of the lists used here holds an empty
// text, so empty input is refused as well.
template <size_t N>
bool Allowed(const std::string_view (&list)[N], std::string_view v) {
  return std::find(std::begin(list), std::end(list), v) != std::end(list);
}

// Leaves `out` untouched when the key is missing or null, which is why each from_json resets its
// record first. A value of the wrong type makes get_to throw.
template <class T>
void ReadIf(const nlohmann::json& j, const char* key, T& out) {
  auto it = j.find(key);
  if (it != j.end() && !it->is_null()) it->get_to(out);
}

// Keeps "not given" apart from a given false or empty value, so that defaults can be filled in
// later. Null counts as not given.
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

// ---- JSON -------------------------------------------------------------------

void to_json(nlohmann::json& j, const ChatSelectedModelBody& v) {
  j = nlohmann::json::object();
  j["custom_provider_id"] = v.CustomProviderID;
  j["model"] = v.Model;
  j["provider_type"] = v.ProviderType;
}

void from_json(const nlohmann::json& j, ChatSelectedModelBody& v) {
  // Without this reset, keys missing from `j` would keep whatever `v` held before.
  v = {};
  ReadIf(j, "custom_provider_id", v.CustomProviderID);
  ReadIf(j, "model", v.Model);
  ReadIf(j, "provider_type", v.ProviderType);
}

void to_json(nlohmann::json& j, const ChatRuntimeControlsBody& v) {
  j = nlohmann::json::object();
  // Absent switches are left out instead of written as false, so reading the JSON back gives the
  // same record. The reasoning text is written even when empty.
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
  // Zero is also what reading a missing key gives, so leaving it out loses nothing.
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
  // This key and "message" are written even when empty; the other members appear only when they
  // hold something.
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
  // Elements go through the from_json of their own type. Nothing is filtered here, so unlisted
  // kinds and repeats stay until NormalizeChatUploadedFiles runs.
  ReadIf(j, "uploaded_files", v.UploadedFiles);
  ReadIf(j, "referenced_conversations", v.ReferencedConversations);
  ReadIf(j, "queue_policy", v.QueuePolicy);
}

// ---- Normalisers --------------------------------------------------------------

rt::Result<std::optional<ChatSelectedModelBody>> NormalizeChatSelectedModel(
    const std::optional<ChatSelectedModelBody>& model) {
  // No model is a success holding none, so callers must test the result for an error first and
  // then the optional inside it.
  if (!model) return std::optional<ChatSelectedModelBody>();
  ChatSelectedModelBody out{
      .CustomProviderID = rt::Trimmed(model->CustomProviderID),
      .Model = rt::Trimmed(model->Model),
      .ProviderType = rt::Trimmed(model->ProviderType),
  };
  // The first failing check decides the error. An empty provider type is caught before the list is
  // searched, so it is reported as missing, while "gpt" is reported as invalid.
  if (out.CustomProviderID.empty()) return ErrSelectedModelProviderIDRequired;
  if (out.Model.empty()) return ErrSelectedModelModelRequired;
  if (out.ProviderType.empty()) return ErrSelectedModelProviderTypeRequired;
  if (!Allowed(kProviderTypes, out.ProviderType)) return ErrSelectedModelProviderTypeInvalid;
  return std::optional<ChatSelectedModelBody>(std::move(out));
}

std::optional<ChatRuntimeControlsBody> NormalizeChatRuntimeControls(
    const std::optional<ChatRuntimeControlsBody>& controls) {
  if (!controls) return std::nullopt;
  // value_or replaces only absent switches; an explicit false stays false. With just Reasoning
  // "extreme" given, the result is thinking on, web search on, reasoning "high" and plan mode off.
  return ChatRuntimeControlsBody{
      .ThinkingEnabled = controls->ThinkingEnabled.value_or(kDefaultThinkingEnabled),
      .NativeWebSearchEnabled =
          controls->NativeWebSearchEnabled.value_or(kDefaultNativeWebSearchEnabled),
      .Reasoning = normalizeChatRuntimeReasoning(controls->Reasoning),
      .PlanModeEnabled = controls->PlanModeEnabled.value_or(kDefaultPlanModeEnabled),
  };
}

std::string normalizeChatRuntimeReasoning(std::string_view reasoning) {
  std::string level = rt::Trimmed(reasoning);
  if (Allowed(kReasoningLevels, level)) return level;
  return std::string(kDefaultReasoning);
}

// An unlisted mode is no error: "strict" gives an empty text, while " ask " gives "ask".
std::string NormalizeCommandSafetyMode(std::string_view mode) {
  std::string m = rt::Trimmed(mode);
  if (Allowed(kCommandSafetyModes, m)) return m;
  return {};
}

std::vector<ChatUploadedFileBody> NormalizeChatUploadedFiles(
    const std::vector<ChatUploadedFileBody>& files) {
  std::vector<ChatUploadedFileBody> out;
  std::unordered_set<std::string> seen;
  for (const auto& f : files) {
    std::string rel = rt::Trimmed(f.RelativePath);
    std::string name = rt::Trimmed(f.FileName);
    std::string kind = rt::Trimmed(f.Kind);
    // Tested before the entry is recorded in `seen`, so a dropped file cannot shut out a later
    // good one with the same path and name.
    if (rel.empty() || name.empty() || !Allowed(kUploadedFileKinds, kind)) continue;
    // The line break keeps the two parts apart: "a" with "bc" and "ab" with "c" would otherwise
    // share a key. Kind and size play no part, so a repeat that differs only in those is dropped
    // too. The key is a copy, which leaves `rel` and `name` free to be moved below.
    if (!seen.insert(rel + "\n" + name).second) continue;
    out.push_back(ChatUploadedFileBody{
        .RelativePath = std::move(rel),
        .AbsolutePath = rt::Trimmed(f.AbsolutePath),
        .FileName = std::move(name),
        .Kind = std::move(kind),
        .SizeBytes = f.SizeBytes,
    });
  }
  return out;
}

std::vector<ChatConversationReferenceBody> NormalizeChatConversationReferences(
    const std::vector<ChatConversationReferenceBody>& refs, std::string_view conversationID) {
  const std::string self = rt::Trimmed(conversationID);
  std::vector<ChatConversationReferenceBody> out;
  std::unordered_set<std::string> seen;
  for (const auto& r : refs) {
    // Counts kept references, not those read, so dropped entries use up no place: of c1, r1, r2,
    // r3, r4 in conversation c1, the result is r1, r2, r3.
    if (out.size() >= kMaxReferencedConversations) break;
    std::string id = rt::Trimmed(r.ID);
    std::string title = CollapseSpace(r.Title);
    // The title is tested after collapsing, so one made of white space alone counts as empty.
    if (id.empty() || title.empty() || id == self) continue;
    // The id was trimmed before this, so a tab at its edge does no harm, while one inside it drops
    // the reference. An id of exactly 256 characters is still accepted.
    if (rt::RuneCount(id) > kMaxReferenceIDChars || HasControlRune(id)) continue;
    if (seen.count(id) != 0) continue;
    if (rt::RuneCount(title) > kMaxReferenceTitleChars) {
      // A long title is shortened, whereas a long id drops the entry: a cut id would no longer
      // name the same conversation.
      title = CutRunes(title, kMaxReferenceTitleChars);
    }
    // Recorded only once every check has passed, so a rejected entry does not block a later valid
    // one with the same id. It must also come before `id` is moved from.
    seen.insert(id);
    out.push_back(ChatConversationReferenceBody{
        .ID = std::move(id),
        .Title = std::move(title),
        .Cwd = rt::Trimmed(r.Cwd),
        .UpdatedAt = r.UpdatedAt,
    });
  }
  return out;
}

std::optional<v2::ChatRuntimeControls> ToProtoChatRuntimeControls(
    const std::optional<ChatRuntimeControlsBody>& controls) {
  // None stays none, so the caller can leave the field unset on the wire.
  if (!controls) return std::nullopt;
  v2::ChatRuntimeControls out;
  // Applies the defaults itself, so controls that were not normalised give the same wire values,
  // and normalised ones pass through unchanged.
  out.set_thinking_enabled(controls->ThinkingEnabled.value_or(kDefaultThinkingEnabled));
  out.set_native_web_search_enabled(
      controls->NativeWebSearchEnabled.value_or(kDefaultNativeWebSearchEnabled));
  out.set_reasoning(normalizeChatRuntimeReasoning(controls->Reasoning));
  out.set_plan_mode_enabled(controls->PlanModeEnabled.value_or(kDefaultPlanModeEnabled));
  return out;
}

}  // namespace bellwick::chatreq
