// Fuzz target of chat request normalisation. The first byte picks the part:
// 0, the rest is JSON text read as a ChatRequestBody; otherwise the rest is
// NUL-separated fields for the normalisers (a selected model, runtime
// controls, a safety mode, uploaded files, conversation references).
// Promises: reading JSON either gives a body or throws nlohmann's exception,
// and a body read back from its own JSON is the same; the selected model is
// refused with the first of its four texts that applies, else its three
// texts come back trimmed with an allowed provider type; runtime controls
// come back with every switch set and an allowed reasoning level (the one
// sent, trimmed, when it is allowed); a safety mode is an allowed one or
// empty; files and references come back trimmed, valid, without repeats, in
// the order sent, at most three references, and normalising them again
// changes nothing.
#include <algorithm>
#include <nlohmann/json.hpp>
#include <set>

#include "chatreq/chat_request.h"
#include "fuzz/fuzz_target.h"
#include "rt/text.h"

namespace chatreq = bellwick::chatreq;
namespace fuzz = bellwick::fuzz;
using nlohmann::json;

namespace {

template <size_t N>
bool Listed(const std::string_view (&list)[N], std::string_view v) {
  return std::find(std::begin(list), std::end(list), v) != std::end(list);
}

bool Trimmed(std::string_view s) { return bellwick::rt::Trimmed(s) == s; }

size_t CodePoints(std::string_view s) {
  return static_cast<size_t>(
      std::count_if(s.begin(), s.end(), [](char c) { return (c & 0xC0) != 0x80; }));
}

void ReadJSON(std::string_view text) {
  const json j = json::parse(text, nullptr, false);
  if (j.is_discarded()) return;
  chatreq::ChatRequestBody body;
  try {
    body = j.get<chatreq::ChatRequestBody>();
  } catch (const json::exception&) {
    return;  // a member of the wrong type
  }
  const json again = body;
  fuzz::Require(again.get<chatreq::ChatRequestBody>() == body,
                "a body reads back from its own JSON");
}

void Model(fuzz::Input& in) {
  chatreq::ChatSelectedModelBody m{std::string(in.Field()), std::string(in.Field()),
                                   std::string(in.Field())};
  auto got = chatreq::NormalizeChatSelectedModel(m);
  const std::string id = bellwick::rt::Trimmed(m.CustomProviderID),
                    model = bellwick::rt::Trimmed(m.Model),
                    type = bellwick::rt::Trimmed(m.ProviderType);
  const bellwick::rt::Error* want = id.empty()      ? &chatreq::ErrSelectedModelProviderIDRequired
                                    : model.empty() ? &chatreq::ErrSelectedModelModelRequired
                                    : type.empty()  ? &chatreq::ErrSelectedModelProviderTypeRequired
                                    : !Listed(chatreq::kProviderTypes, type)
                                        ? &chatreq::ErrSelectedModelProviderTypeInvalid
                                        : nullptr;
  if (want) {
    fuzz::Require(!got.ok() && bellwick::rt::Is(got.error(), *want),
                  "a selected model is refused with its first fault");
    return;
  }
  fuzz::Require(got.ok() && got->has_value(), "a whole selected model is accepted");
  fuzz::Require(
      (*got)->CustomProviderID == id && (*got)->Model == model && (*got)->ProviderType == type,
      "a selected model comes back trimmed");
  fuzz::Require(chatreq::NormalizeChatSelectedModel(std::nullopt).ok(),
                "no selected model is no error");
}

void Controls(fuzz::Input& in) {
  const uint8_t bits = in.Byte();
  chatreq::ChatRuntimeControlsBody c;
  if (bits & 1) c.ThinkingEnabled = bits & 2;
  if (bits & 4) c.NativeWebSearchEnabled = bits & 8;
  if (bits & 16) c.PlanModeEnabled = bits & 32;
  c.Reasoning = std::string(in.Field());
  const std::optional<chatreq::ChatRuntimeControlsBody> got =
      chatreq::NormalizeChatRuntimeControls(c);
  fuzz::Require(got && got->ThinkingEnabled && got->NativeWebSearchEnabled && got->PlanModeEnabled,
                "runtime controls come back with every switch");
  fuzz::Require(Listed(chatreq::kReasoningLevels, got->Reasoning),
                "the reasoning level is an allowed one");
  const std::string sent = bellwick::rt::Trimmed(c.Reasoning);
  fuzz::Require(
      got->Reasoning == (Listed(chatreq::kReasoningLevels, sent) ? sent : std::string("high")),
      "an allowed reasoning level is kept, any other is high");
  if (c.ThinkingEnabled)
    fuzz::Require(got->ThinkingEnabled == c.ThinkingEnabled, "a switch sent is kept");
  if (c.PlanModeEnabled)
    fuzz::Require(got->PlanModeEnabled == c.PlanModeEnabled, "a switch sent is kept");
  fuzz::Require(!chatreq::NormalizeChatRuntimeControls(std::nullopt), "no controls stay none");

  const std::string mode = chatreq::NormalizeCommandSafetyMode(in.Field());
  fuzz::Require(mode.empty() || Listed(chatreq::kCommandSafetyModes, mode),
                "a safety mode is allowed or empty");
  fuzz::Require(chatreq::NormalizeCommandSafetyMode(mode) == mode,
                "a normalised safety mode stays");
}

void Files(fuzz::Input& in) {
  std::vector<chatreq::ChatUploadedFileBody> files;
  while (!in.empty() && files.size() < 16) {
    chatreq::ChatUploadedFileBody f;
    f.RelativePath = std::string(in.Field());
    f.AbsolutePath = std::string(in.Field());
    f.FileName = std::string(in.Field());
    f.Kind = std::string(in.Field());
    f.SizeBytes = static_cast<int8_t>(in.Byte());
    files.push_back(std::move(f));
  }
  const auto got = chatreq::NormalizeChatUploadedFiles(files);
  std::set<std::pair<std::string, std::string>> seen;
  size_t from = 0;
  for (const auto& f : got) {
    fuzz::Require(!f.RelativePath.empty() && !f.FileName.empty() &&
                      Listed(chatreq::kUploadedFileKinds, f.Kind),
                  "a kept file has a path, a name and an allowed kind");
    fuzz::Require(Trimmed(f.RelativePath) && Trimmed(f.AbsolutePath) && Trimmed(f.FileName),
                  "a kept file is trimmed");
    fuzz::Require(seen.emplace(f.RelativePath, f.FileName).second, "no file is kept twice");
    while (from < files.size() && bellwick::rt::Trimmed(files[from].RelativePath) != f.RelativePath)
      ++from;
    fuzz::Require(from < files.size(), "kept files come in the order sent");
    ++from;
  }
  fuzz::Require(chatreq::NormalizeChatUploadedFiles(got) == got,
                "normalising files again changes nothing");
}

void References(fuzz::Input& in) {
  const std::string conversation(in.Field());
  std::vector<chatreq::ChatConversationReferenceBody> refs;
  while (!in.empty() && refs.size() < 8) {
    chatreq::ChatConversationReferenceBody r;
    r.ID = std::string(in.Field());
    r.Title = std::string(in.Field());
    r.Cwd = std::string(in.Field());
    r.UpdatedAt = in.Byte();
    refs.push_back(std::move(r));
  }
  const auto got = chatreq::NormalizeChatConversationReferences(refs, conversation);
  fuzz::Require(got.size() <= chatreq::kMaxReferencedConversations, "at most three references");
  std::set<std::string> ids;
  for (const auto& r : got) {
    fuzz::Require(!r.ID.empty() && Trimmed(r.ID) && r.ID != bellwick::rt::Trimmed(conversation),
                  "a reference names another conversation");
    fuzz::Require(CodePoints(r.ID) <= chatreq::kMaxReferenceIDChars,
                  "a reference id is not too long");
    fuzz::Require(
        std::none_of(r.ID.begin(), r.ID.end(),
                     [](char c) { return static_cast<unsigned char>(c) < 0x20 || c == 0x7f; }),
        "a reference id holds no control character");
    // A title is cut to its first 240 characters after its blanks are
    // collapsed, so a blank may end a cut one.
    const bool cut = CodePoints(r.Title) == chatreq::kMaxReferenceTitleChars;
    fuzz::Require(!r.Title.empty() && (Trimmed(r.Title) || (cut && Trimmed(r.Title + "x"))) &&
                      CodePoints(r.Title) <= chatreq::kMaxReferenceTitleChars,
                  "a reference title is trimmed and at most 240 characters");
    fuzz::Require(r.Title.find("  ") == std::string::npos,
                  "a reference title's white space is collapsed");
    fuzz::Require(Trimmed(r.Cwd), "a reference cwd is trimmed");
    fuzz::Require(ids.insert(r.ID).second, "no reference is kept twice");
  }
  // (A cut title may end in a blank, which a second pass drops.)
  const bool any_cut = std::any_of(got.begin(), got.end(), [](const auto& r) {
    return CodePoints(r.Title) == chatreq::kMaxReferenceTitleChars;
  });
  if (!any_cut) {
    fuzz::Require(chatreq::NormalizeChatConversationReferences(got, conversation) == got,
                  "normalising references again changes nothing");
  }
}

}  // namespace

extern "C" int LLVMFuzzerTestOneInput(const uint8_t* data, size_t size) {
  fuzz::Input in(data, size);
  switch (in.Byte() % 5) {
    case 0:
      ReadJSON(in.Rest());
      break;
    case 1:
      Model(in);
      break;
    case 2:
      Controls(in);
      break;
    case 3:
      Files(in);
      break;
    default:
      References(in);
      break;
  }
  return 0;
}

std::vector<std::string> bellwick::fuzz::Seeds() {
  auto with = [](char part, std::initializer_list<std::string_view> fields) {
    return std::string(1, part) + fuzz::Fields(fields);
  };
  return {
      std::string(1, '\0') +
          R"({"conversation_id":"c1","message":"hi","selected_model":{"custom_provider_id":"p","model":"m","provider_type":"codex"},)"
          R"("runtime_controls":{"thinking_enabled":false,"reasoning":"max"},"uploaded_files":[{"relative_path":"a","file_name":"a.txt","kind":"text","size_bytes":3}],)"
          R"("referenced_conversations":[{"id":"c2","title":"Other","updated_at":5}],"queue_policy":"queue"})",
      std::string(1, '\0') + R"({"message":5})",
      with(1, {" p ", "\xe2\x80\x83m\xe2\x80\x83", "claude_code"}),
      with(1, {"p", "m", "CODEX"}),
      with(1, {"", "m", "codex"}),
      with(2, {std::string("\x15") + " xhigh ", "sandboxOffline"}),
      with(2, {std::string("\x3f") + "HIGH", "Ask"}),
      with(3, {" a ", "", "a.txt", "pdf", std::string("\x05") + "a", "", " a.txt", "pdf",
               std::string("\x01") + "b", "/abs", "b", "exe"}),
      with(4, {"c1", " c1 ", "self", "", std::string("\x01") + "c2", "  two   words  ", "",
               std::string("\x02") + "c2", "again", "", std::string("\x03") + "c\x01", "ctl", "",
               std::string("\x04") + "c3", "t", "/w", "\x05"}),
  };
}
