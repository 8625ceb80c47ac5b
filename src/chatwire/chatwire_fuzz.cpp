// Fuzz target of chat event shaping. Input: the event type byte, then the
// conversation id, the working directory and the event data (JSON text)
// separated by NUL bytes. Promises: the payload is an object with a "type";
// a tool result's text fields longer than 200 bytes are cut to a prefix of at
// most 200 bytes that ends on a character boundary; EncodePayload's text
// parses back to the payload.
#include <nlohmann/json.hpp>

#include "chatwire/chatwire.h"
#include "fuzz/fuzz_target.h"

namespace chatwire = bellwick::chatwire;
namespace fuzz = bellwick::fuzz;
using nlohmann::json;

namespace {

bool Continuation(unsigned char c) { return (c & 0xC0) == 0x80; }

// `cut` is what is left of `uncut` after shaping.
void CheckCut(const json& uncut, const json& cut) {
  if (!uncut.is_string() || !cut.is_string()) return;
  const std::string& before = uncut.get_ref<const std::string&>();
  const std::string& after = cut.get_ref<const std::string&>();
  if (before.size() <= chatwire::kPreviewCutBytes) {
    fuzz::Require(before == after, "a short text is kept whole");
    return;
  }
  fuzz::Require(after.size() <= chatwire::kPreviewCutBytes, "a long text is cut to 200 bytes");
  fuzz::Require(before.compare(0, after.size(), after) == 0, "a cut text is a prefix");
  fuzz::Require(!Continuation(static_cast<unsigned char>(before[after.size()])),
                "a cut ends on a character boundary");
}

}  // namespace

extern "C" int LLVMFuzzerTestOneInput(const uint8_t* data, size_t size) {
  fuzz::Input in(data, size);
  const int32_t type = static_cast<int8_t>(in.Byte());
  const std::string_view conversation = in.Field();
  const std::string_view workdir = in.Field();
  const std::string_view text = in.Rest();

  const json payload = chatwire::EventPayload(type, conversation, text, 7, workdir);
  fuzz::Require(payload.is_object() && payload.contains("type"),
                "a payload is an object with a type");

  const json original = json::parse(text, nullptr, false);
  const bool tool_result = payload["type"] == "tool_result";
  if (tool_result && original.is_object() && payload.contains("content") &&
      original.contains("content")) {
    const json& before = original["content"];
    const json& after = payload["content"];
    CheckCut(before, after);
    if (before.is_array() && after.is_array() && before.size() == after.size()) {
      for (size_t i = 0; i < before.size(); ++i) {
        if (before[i].is_object() && after[i].is_object() && before[i].contains("text") &&
            after[i].contains("text")) {
          CheckCut(before[i]["text"], after[i]["text"]);
        }
      }
    }
  }

  bellwick::rt::Result<std::string> encoded = chatwire::EncodePayload(payload);
  if (!encoded) return 0;
  const json back = json::parse(*encoded, nullptr, false);
  fuzz::Require(!back.is_discarded() && back == payload,
                "an encoded payload parses back to itself");
  return 0;
}

std::vector<std::string> bellwick::fuzz::Seeds() {
  auto seed = [](char type, std::string_view conversation, std::string_view workdir,
                 std::string_view data) {
    return std::string(1, type) + Fields({conversation, workdir, data});
  };
  const std::string long_text = std::string(199, 'a') + "\xc3\xa9" + std::string(300, 'b');
  return {
      seed(0, "conv-1", "/work", R"({"text":"Hello"})"),
      seed(3, "", "", R"({"type":"tool_result","content":")" + long_text + R"("})"),
      seed(3, "c", "", R"({"content":[{"type":"text","text":")" + long_text + R"("},{"text":1}]})"),
      seed(9, " ", " ", R"({"type":"message","seq":"x","conversation_id":"other"})"),
      seed(1, "c", "", "[1,2,3]"),
      seed(2, "c", "", std::string(600, '[') + std::string(600, ']')),
      seed(2, "c", "", "{\"a\":\"\xff\"}"),
  };
}
