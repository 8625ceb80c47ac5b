/*
 * Pins the exact JSON that browsers receive for chat events, along with the cutting of long tool
 * results and the failures of encoding. The main table sends each row through both forms of
 * EventPayload, encodes the result and compares it with literal text, so key order and number
 * formatting are checked along with the values. Smaller tests call TrimLargeToolResultContent and
 * EncodePayload directly, for inputs that the table cannot express, such as strings with invalid
 * UTF-8. The small helpers build repeated text and preview records, so that expected sizes can be
 * read as numbers. The tests share no state and can run in any order.
 */
#include "chatwire/chatwire.h"

#include <gtest/gtest.h>

#include <string>

#include "proto/v2/gateway.pb.h"

namespace bellwick::chatwire {
namespace {

using nlohmann::json;

// The result is n times the byte length of the piece, so a repeated "é" grows by two bytes a turn
// while the character count grows by one. An n of zero or less gives an empty string, which the
// nesting rows would meet if the depth limit were very small.
std::string Rep(std::string_view piece, int n) {
  std::string out;
  for (int i = 0; i < n; ++i) out += piece;
  return out;
}

// A preview record as it is written.
std::string Preview(int chars, int lines) {
  // The keys stand in byte order (chars, lines, truncated) because the record is pasted into text
  // that is compared byte for byte with the encoder's output. CutsDeltaObjectInPlace parses it
  // instead and compares values.
  return R"({"chars":)" + std::to_string(chars) + R"(,"lines":)" + std::to_string(lines) +
         R"(,"truncated":true})";
}

// A failed encoding is reported without ending the test, and the empty string returned then also
// fails the caller's comparison, so the remaining table rows still run.
std::string Encode(const json& value) {
  rt::Result<std::string> text = EncodePayload(value);
  EXPECT_TRUE(text.ok()) << text.error().Message();
  return text.ok() ? *text : std::string();
}

// Fields after the name follow the parameter order of the second EventPayload form, so a row reads
// like a call followed by its expected text.
struct EventCase {
  const char* name;
  std::int32_t type;
  std::string conversation_id;
  std::string data;
  std::int64_t seq;
  std::string workdir;
  std::string want;  // exact JSON text
};

TEST(EventPayloadTest, EdgeCases) {
  // These two sit on either side of kPreviewCutBytes: 200 bytes must stay whole with no preview
  // record, and 201 must lose one byte and gain a record.
  const std::string a200 = Rep("a", 200);
  const std::string a201 = Rep("a", 201);
  // "é" is two bytes and "€" three: byte 200 falls inside them.
  const std::string two_byte_cut = Rep("a", 199) + "é" + "b";
  // Here 198 + 3 + 1 bytes make 202, but only 200 characters. The "€" fills bytes 198 to 200, so a
  // cut at 200 would split it and has to move back to 198. The record still says 200 characters,
  // which shows that "chars" counts characters of the full text, not bytes and not what was kept.
  const std::string three_byte_cut = Rep("a", 198) + "€" + "x";
  // One CR LF, one lone CR, and an LF at the very end: 3 breaks.
  const std::string breaks = "a\r\nb\rc" + Rep("d", 200) + "\n";
  // It is over the limit on purpose in places that must not be cut: a bare string in a content
  // list and a "url" member. Behind "x\ny" in a "text" member it gives 303 characters on 2 lines,
  // cut to those 3 bytes plus 197 of the b's.
  const std::string long_b = Rep("b", 300);

  // Some rows turn on exact numbers. 9007199254740993 is 2^53 + 1, which a double cannot hold, so
  // it would change if integers passed through floating point; 18446744073709551615 is the largest
  // unsigned 64-bit value. The row at the nesting limit has kMaxNestingDepth - 1 wrappers around
  // one "{}", which is exactly the limit. The next row puts kMaxNestingDepth arrays inside an
  // object, one level too many, and all its data is dropped.
  const std::vector<EventCase> cases = {
      {"token", 0, "", "", 0, "", R"({"type":"token"})"},
      {"thinking", 1, "", "", 0, "", R"({"type":"thinking"})"},
      {"tool_call", 2, "", "", 0, "", R"({"type":"tool_call"})"},
      {"tool_result", 3, "", "", 0, "", R"({"type":"tool_result"})"},
      {"done", 4, "", "", 0, "", R"({"type":"done"})"},
      {"error", 5, "", "", 0, "", R"({"type":"error"})"},
      {"tool_status", 6, "", "", 0, "", R"({"type":"tool_status"})"},
      {"hosted_search", 7, "", "", 0, "", R"({"type":"hosted_search"})"},
      {"user_message", 8, "", "", 0, "", R"({"type":"user_message"})"},
      {"trajectory is message", 9, "", "{}", 0, "", R"({"type":"message"})"},
      {"unknown number is message", 42, "", "", 0, "", R"({"type":"message"})"},
      {"negative number is message", -1, "", "", 0, "", R"({"type":"message"})"},

      {"seq, workdir and conversation set", 0, " c1 ", "", 5, "  /w  ",
       R"({"conversation_id":"c1","seq":5,"type":"token","workdir":"/w"})"},
      {"seq 0 and blank workdir left out", 0, "", "", 0, " \t ", R"({"type":"token"})"},
      {"negative seq left out", 0, "", "", -4, "", R"({"type":"token"})"},
      {"data keys copied, integers stay integers", 1, "", R"( {"n": 9007199254740993, "f": 1.5,
        "u": 18446744073709551615, "o": {"z": 1, "a": [true, null]}} )",
       0, "",
       R"({"f":1.5,"n":9007199254740993,"o":{"a":[true,null],"z":1},"type":"thinking","u":18446744073709551615})"},
      {"data overrides type and seq", 0, "", R"({"type":"custom","seq":7})", 3, "",
       R"({"seq":7,"type":"custom"})"},
      {"data overrides workdir", 0, "", R"({"workdir":"/d"})", 0, "/w",
       R"({"type":"token","workdir":"/d"})"},
      {"conversation_id wins over data", 0, " c2 ", R"({"conversation_id":"fromdata"})", 0, "",
       R"({"conversation_id":"c2","type":"token"})"},
      {"blank conversation_id keeps data's", 0, "  ", R"({"conversation_id":"fromdata"})", 0, "",
       R"({"conversation_id":"fromdata","type":"token"})"},
      {"data not JSON", 4, "c", "not json", 2, "/w",
       R"({"conversation_id":"c","seq":2,"type":"done","workdir":"/w"})"},
      {"data is an array", 4, "c", R"([{"type":"x"}])", 2, "",
       R"({"conversation_id":"c","seq":2,"type":"done"})"},
      {"data is a string", 4, "", R"("text")", 0, "", R"({"type":"done"})"},
      {"data with trailing garbage", 4, "", R"({"a":1} x)", 0, "", R"({"type":"done"})"},
      {"data nested at the limit", 0, "",
       Rep("{\"a\":", kMaxNestingDepth - 1) + "{}" + Rep("}", kMaxNestingDepth - 1), 0, "",
       R"({"a":)" + Rep("{\"a\":", kMaxNestingDepth - 2) + "{}" + Rep("}", kMaxNestingDepth - 2) +
           R"(,"type":"token"})"},
      {"data nested past the limit", 0, "",
       "{\"a\":" + Rep("[", kMaxNestingDepth) + Rep("]", kMaxNestingDepth) + "}", 0, "",
       R"({"type":"token"})"},

      {"201 bytes cut to 200", 3, "", R"({"content":")" + a201 + R"("})", 0, "",
       R"({"__bellwick_stream_preview":{"fields":{"content":)" + Preview(201, 1) +
           R"(}},"content":")" + a200 + R"(","type":"tool_result"})"},
      {"200 bytes not cut", 3, "", R"({"content":")" + a200 + R"("})", 0, "",
       R"({"content":")" + a200 + R"(","type":"tool_result"})"},
      {"cut before a two-byte character", 3, "", R"({"content":")" + two_byte_cut + R"("})", 0, "",
       R"({"__bellwick_stream_preview":{"fields":{"content":)" + Preview(201, 1) +
           R"(}},"content":")" + Rep("a", 199) + R"(","type":"tool_result"})"},
      {"cut before a three-byte character", 3, "", R"({"content":")" + three_byte_cut + R"("})", 0,
       "",
       R"({"__bellwick_stream_preview":{"fields":{"content":)" + Preview(200, 1) +
           R"(}},"content":")" + Rep("a", 198) + R"(","type":"tool_result"})"},
      {"CR LF, lone CR and final LF count 4 lines", 3, "", json{{"content", breaks}}.dump(), 0, "",
       R"({"__bellwick_stream_preview":{"fields":{"content":)" + Preview(207, 4) +
           R"(}},"content":"a\r\nb\rc)" + Rep("d", 194) + R"(","type":"tool_result"})"},
      {"content list: only long texts of objects cut", 3, "",
       json{{"content",
             json::array({json{{"type", "text"}, {"text", a201}}, long_b,
                          json{{"type", "image"}, {"url", long_b}}, json{{"text", "short"}},
                          json{{"text", 7}}, json{{"text", "x\ny" + long_b}}})}}
           .dump(),
       0, "",
       R"({"content":[{"__bellwick_stream_preview":{"fields":{"text":)" + Preview(201, 1) +
           R"(}},"text":")" + a200 + R"(","type":"text"},")" + long_b +
           R"(",{"type":"image","url":")" + long_b +
           R"("},{"text":"short"},{"text":7},{"__bellwick_stream_preview":{"fields":{"text":)" +
           Preview(303, 2) + R"(}},"text":"x\ny)" + Rep("b", 197) + R"("}],"type":"tool_result"})"},
      {"content of another kind untouched", 3, "", R"({"content":{"text":")" + a201 + R"("}})", 0,
       "", R"({"content":{"text":")" + a201 + R"("},"type":"tool_result"})"},
      {"null content untouched", 3, "", R"({"content":null})", 0, "",
       R"({"content":null,"type":"tool_result"})"},
      {"not a tool result: nothing cut", 2, "", R"({"content":")" + a201 + R"("})", 0, "",
       R"({"content":")" + a201 + R"(","type":"tool_call"})"},
      {"enum tool_result, data type other: still cut", 3, "",
       R"({"type":"other","content":")" + a201 + R"("})", 0, "",
       R"({"__bellwick_stream_preview":{"fields":{"content":)" + Preview(201, 1) +
           R"(}},"content":")" + a200 + R"(","type":"other"})"},
      {"data type tool_result under another enum: cut", 0, "",
       R"({"type":"tool_result","content":")" + a201 + R"("})", 0, "",
       R"({"__bellwick_stream_preview":{"fields":{"content":)" + Preview(201, 1) +
           R"(}},"content":")" + a200 + R"(","type":"tool_result"})"},
      {"non-object preview member replaced", 3, "",
       R"({"__bellwick_stream_preview":"junk","content":")" + a201 + R"("})", 0, "",
       R"({"__bellwick_stream_preview":{"fields":{"content":)" + Preview(201, 1) +
           R"(}},"content":")" + a200 + R"(","type":"tool_result"})"},
      {"non-object fields replaced, other preview keys kept", 3, "",
       R"({"__bellwick_stream_preview":{"fields":[1],"k":1},"content":")" + a201 + R"("})", 0, "",
       R"({"__bellwick_stream_preview":{"fields":{"content":)" + Preview(201, 1) +
           R"(},"k":1},"content":")" + a200 + R"(","type":"tool_result"})"},
      {"earlier preview of the field replaced, others kept", 3, "",
       R"({"__bellwick_stream_preview":{"fields":{"content":{"chars":1},"text":{"chars":2}}},"content":")" +
           a201 + R"("})",
       0, "",
       R"({"__bellwick_stream_preview":{"fields":{"content":)" + Preview(201, 1) +
           R"(,"text":{"chars":2}}},"content":")" + a200 + R"(","type":"tool_result"})"},
  };

  for (const EventCase& c : cases) {
    // Rows share the same assertions, so the name is what tells which one failed.
    SCOPED_TRACE(c.name);
    json got = EventPayload(c.type, c.conversation_id, c.data, c.seq, c.workdir);
    EXPECT_EQ(Encode(got), c.want);

    // The same row goes through the protobuf form as well, and both must give identical text. The
    // cast lets rows use numbers such as 42 and -1 that are meant to end up as "message".
    gateway::v2::ChatEvent event;
    event.set_type(static_cast<gateway::v2::ChatEvent::ChatEventType>(c.type));
    event.set_conversation_id(c.conversation_id);
    event.set_data(c.data);
    EXPECT_EQ(Encode(EventPayload(&event, c.seq, c.workdir)), c.want);
  }
}

// A null event still honours the sequence number and working directory passed beside it, and the
// directory is trimmed as usual. The second call relies on the default workdir, which leaves the
// member out.
TEST(EventPayloadTest, MissingEventIsAnEmptyToken) {
  EXPECT_EQ(Encode(EventPayload(nullptr, 3, " /w ")), R"({"seq":3,"type":"token","workdir":"/w"})");
  EXPECT_EQ(Encode(EventPayload(nullptr, 0)), R"({"type":"token"})");
}

TEST(TrimLargeToolResultContentTest, CutsDeltaObjectInPlace) {
  // A delta object as the reliable ingress holds it: no "type" member, the
  // delta's type given apart. Invalid UTF-8 bytes each count as one character.
  const std::string text = "\xff\xfe" + Rep("é", 150) + "\xe2\x82";  // 2 + 300 + 2 bytes
  // The string is stored with its invalid bytes, since the library checks UTF-8 when it writes
  // text, not when it holds a value. That is why the results below are compared as values and not
  // through Encode.
  json delta = {{"content", text}, {"id", 1}};
  TrimLargeToolResultContent(delta, "tool_result");

  // Byte 200 is the first byte of an "é", because the two leading bytes put every "é" at an even
  // offset. The cut therefore needs no step back and keeps 2 + 99 * 2 = 200 bytes.
  EXPECT_EQ(delta["content"].get<std::string>(), "\xff\xfe" + Rep("é", 99));
  // The count is 2 + 150 + 2 = 154: the unfinished sequence at the end adds one for each of its
  // two bytes.
  EXPECT_EQ(delta[std::string(kStreamPreviewKey)]["fields"]["content"],
            json::parse(Preview(154, 1)));
  EXPECT_EQ(delta["id"], 1);

  // With no "type" member and another event type given, neither condition for a tool result holds,
  // so even oversized text must stay whole and gain no record.
  json other = {{"content", text}};
  TrimLargeToolResultContent(other, "tool_call");
  EXPECT_EQ(other, (json{{"content", text}}));

  // A value that is not an object has to pass through untouched, even when the event type says
  // tool_result.
  json not_object = json::array({text});
  TrimLargeToolResultContent(not_object, "tool_result");
  EXPECT_EQ(not_object, json::array({text}));
}

TEST(EncodePayloadTest, WritesCompactJsonWithoutHtmlEscaping) {
  // The members are given out of order to show the sorting. U+2028 must come out as its raw bytes,
  // and 2.0 must keep its fraction so that it stays a floating-point number for the reader.
  json payload = {{"z", "<b>&amp;</b> é \u2028"}, {"b", 1}, {"a", -2}, {"f", 0.5}, {"u", 2.0}};
  EXPECT_EQ(Encode(payload),
            "{\"a\":-2,\"b\":1,\"f\":0.5,\"u\":2.0,\"z\":\"<b>&amp;</b> é \u2028\"}");
  EXPECT_EQ(Encode(json{{"q", "\"\\\n\x01"}}), R"({"q":"\"\\\n\u0001"})");
}

TEST(EncodePayloadTest, RefusesInvalidUtf8AndDeepNesting) {
  rt::Result<std::string> bad = EncodePayload(json{{"content", "ok\xff"}});
  ASSERT_FALSE(bad.ok());
  // Only the prefix is looked for, so the detail that follows it may change without breaking the
  // test.
  EXPECT_NE(bad.error().Message().find("encode chat event payload: "), std::string::npos);

  json deep = json::array();
  // The value starts one level deep and each turn adds one, so the loop ends at exactly
  // kMaxNestingDepth levels; a limit of 3 would give [[[]]]. That depth must still encode, and the
  // single wrap after it must not.
  for (int i = 1; i < kMaxNestingDepth; ++i) deep = json::array({std::move(deep)});
  ASSERT_TRUE(EncodePayload(deep).ok());
  deep = json::array({std::move(deep)});
  rt::Result<std::string> too_deep = EncodePayload(deep);
  ASSERT_FALSE(too_deep.ok());
  EXPECT_EQ(too_deep.error().Message(), "encode chat event payload: nested too deeply");
}

}  // namespace
}  // namespace bellwick::chatwire
