#include "chatwire/chatwire.h"

#include <array>
#include <utility>
#include <vector>

#include "proto/v2/gateway.pb.h"
#include "rt/json_depth.h"
#include "rt/text.h"
#include "rt/utf8.h"

namespace bellwick::chatwire {
namespace {

using nlohmann::json;

constexpr std::string_view kToolResult = "tool_result";

// Names by event type number; any other number is "message".
constexpr std::array<std::string_view, 9> kTypeNames = {
    "token", "thinking",    "tool_call",     "tool_result",  "done",
    "error", "tool_status", "hosted_search", "user_message",
};

// Characters of `s`, each invalid UTF-8 byte counting as one.
std::int64_t CountChars(std::string_view s) {
  std::int64_t chars = 0;
  for (std::size_t i = 0; i < s.size(); ++chars) {
    const std::size_t n = rt::ValidUTF8SequenceLength(s, i);
    i += n == 0 ? 1 : n;
  }
  return chars;
}

// 0 for an empty text, else 1 plus its line breaks ("\r\n", "\n" or "\r").
std::int64_t CountLines(std::string_view s) {
  if (s.empty()) return 0;
  std::int64_t lines = 1;
  for (std::size_t i = 0; i < s.size(); ++i) {
    if (s[i] == '\n') {
      ++lines;
    } else if (s[i] == '\r') {
      ++lines;
      if (i + 1 < s.size() && s[i + 1] == '\n') ++i;
    }
  }
  return lines;
}

// Records under object[kStreamPreviewKey]["fields"][field] the size of the
// uncut text of a field that was cut.
void setPreviewMeta(json& object, std::string_view field, std::string_view uncut) {
  json& preview = object[std::string(kStreamPreviewKey)];
  if (!preview.is_object()) preview = json::object();
  json& fields = preview["fields"];
  if (!fields.is_object()) fields = json::object();
  fields[std::string(field)] = json{
      {"chars", CountChars(uncut)},
      {"lines", CountLines(uncut)},
      {"truncated", true},
  };
}

// Cuts holder[field] when it is a text longer than kPreviewCutBytes and
// records its preview on `holder`.
void CutField(json& holder, std::string_view field) {
  auto it = holder.find(field);
  if (it == holder.end() || !it->is_string()) return;
  std::string& text = it->get_ref<std::string&>();
  if (text.size() <= kPreviewCutBytes) return;
  std::string uncut = std::move(text);
  *it = std::string(rt::UTF8Prefix(uncut, kPreviewCutBytes));
  setPreviewMeta(holder, field, uncut);
}

bool IsToolResult(const json& object) {
  auto it = object.find("type");
  return it != object.end() && it->is_string() && it->get_ref<const std::string&>() == kToolResult;
}

// Deepest nesting of arrays and objects in `value` (a scalar is 0), walked
// without recursion; stops counting once past `limit`.
int NestingDepth(const json& value, int limit) {
  struct Frame {
    const json* node;
    int depth;
  };
  std::vector<Frame> stack{{&value, 0}};
  int deepest = 0;
  while (!stack.empty()) {
    const Frame f = stack.back();
    stack.pop_back();
    if (!f.node->is_structured()) continue;
    const int depth = f.depth + 1;
    if (depth > deepest) deepest = depth;
    if (deepest > limit) return deepest;
    for (const json& child : *f.node) stack.push_back({&child, depth});
  }
  return deepest;
}

}  // namespace

std::string_view EventTypeName(std::int32_t type) {
  if (type >= 0 && static_cast<std::size_t>(type) < kTypeNames.size()) return kTypeNames[type];
  return "message";
}

nlohmann::json EventPayload(const gateway::v2::ChatEvent* event, std::int64_t seq,
                            std::string_view workdir) {
  if (event == nullptr) return EventPayload(gateway::v2::ChatEvent::TOKEN, {}, {}, seq, workdir);
  return EventPayload(event->type(), event->conversation_id(), event->data(), seq, workdir);
}

nlohmann::json EventPayload(std::int32_t type, std::string_view conversation_id,
                            std::string_view data, std::int64_t seq, std::string_view workdir) {
  const std::string_view type_name = EventTypeName(type);

  std::string_view text = rt::TrimSpace(data);
  json out = text.empty() ? json::object() : rt::ParseJson<json>(text, kMaxNestingDepth);
  if (!out.is_object()) out = json::object();

  // Members of the data win over the computed ones.
  out.emplace("type", type_name);
  if (seq > 0) out.emplace("seq", seq);
  if (std::string_view dir = rt::TrimSpace(workdir); !dir.empty()) out.emplace("workdir", dir);

  if (std::string_view conv = rt::TrimSpace(conversation_id); !conv.empty()) {
    out["conversation_id"] = conv;
  }
  TrimLargeToolResultContent(out, type_name);
  return out;
}

void TrimLargeToolResultContent(nlohmann::json& object, std::string_view event_type) {
  if (!object.is_object()) return;
  if (event_type != kToolResult && !IsToolResult(object)) return;
  auto content = object.find("content");
  if (content == object.end()) return;
  if (content->is_string()) {
    CutField(object, "content");
  } else if (content->is_array()) {
    for (json& part : *content) {
      if (part.is_object()) CutField(part, "text");
    }
  }
}

rt::Result<std::string> EncodePayload(const nlohmann::json& payload) {
  if (NestingDepth(payload, kMaxNestingDepth) > kMaxNestingDepth) {
    return rt::NewError("encode chat event payload: nested too deeply");
  }
  try {
    return payload.dump(-1, ' ', /*ensure_ascii=*/false, json::error_handler_t::strict);
  } catch (const json::exception& e) {
    return rt::NewError(std::string("encode chat event payload: ") + e.what());
  }
}

}  // namespace bellwick::chatwire
