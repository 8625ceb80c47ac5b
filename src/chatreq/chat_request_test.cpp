/*
 * Runs the chat request normalisers, the JSON conversion of the request records and the trimming
 * helper over fixed inputs. The normaliser tests walk tables: each row is named with SCOPED_TRACE,
 * passed through one normaliser and compared as a whole record, so a wrong value fails even in a
 * field the row is not about. ASSERT guards results that are dereferenced afterwards and ends the
 * whole test, while EXPECT lets later rows run. The printers stand outside the anonymous
 * namespace, beside the records, and turn a mismatch into JSON.
 */
#include "chatreq/chat_request.h"

#include <gtest/gtest.h>

#include <string>
#include <vector>

#include "rt/text.h"

namespace bellwick::chatreq {

// Readable failure output for the records (found by argument-dependent look-up).
template <class T>
void PrintJSON(const T& v, std::ostream* os) {
  *os << nlohmann::json(v).dump();
}
// Failed comparisons show the record as its JSON, so whatever the JSON form leaves out, such as an
// unset switch or an empty cwd, is absent from the message too.
void PrintTo(const ChatUploadedFileBody& v, std::ostream* os) { PrintJSON(v, os); }
void PrintTo(const ChatConversationReferenceBody& v, std::ostream* os) { PrintJSON(v, os); }
void PrintTo(const ChatSelectedModelBody& v, std::ostream* os) { PrintJSON(v, os); }
void PrintTo(const ChatRuntimeControlsBody& v, std::ostream* os) { PrintJSON(v, os); }
void PrintTo(const ChatRequestBody& v, std::ostream* os) { PrintJSON(v, os); }

namespace {

// ---- Allowed values: case and blank rules --------------------------------------

struct AllowedCase {
  // "safety" picks the command safety normaliser; any other text runs the row through the
  // reasoning one, so a misspelt group is not noticed as such.
  const char* group;
  std::string in;
  std::string want;
};

// Both normalisers trim and then match the exact case, but they differ on a value that is not
// listed: a safety mode becomes empty, a reasoning level becomes "high". So "Sandbox" gives ""
// while "MAX" gives "high", and blank input goes the same way.
TEST(ChatRequestNormalize, AllowedValuesTrimmedExactCase) {
  // The text with the wide blanks is written in pieces because a hex escape takes in every hex
  // digit that follows: in "\xA0ask" the a would become part of the escape.
  const std::vector<AllowedCase> cases = {
      {"safety", "ask", "ask"},
      {"safety", " auto\t", "auto"},
      {"safety", "sandbox", "sandbox"},
      {"safety", "Sandbox", ""},
      {"safety", " sandboxOffline ", "sandboxOffline"},
      {"safety", "sandboxoffline", ""},
      {"safety", "strict", ""},
      {"safety", "", ""},
      {"safety",
       "\xC2\xA0"
       "ask"
       "\xE3\x80\x80",
       "ask"},  // NBSP and ideographic space
      {"reasoning", "minimal", "minimal"},
      {"reasoning", "low", "low"},
      {"reasoning", " medium ", "medium"},
      {"reasoning", "high", "high"},
      {"reasoning", "xhigh", "xhigh"},
      {"reasoning", "max\n", "max"},
      {"reasoning", "MAX", "high"},
      {"reasoning", "extreme", "high"},
      {"reasoning", "", "high"},
      {"reasoning", "   ", "high"},
  };
  for (const auto& c : cases) {
    // The brackets make blanks visible, so the rows for "" and "   " can be told apart in a
    // failure.
    SCOPED_TRACE(std::string(c.group) + " [" + c.in + "]");
    // The group is a char pointer, so it is made a std::string first; a bare == would compare
    // addresses instead of text.
    std::string got = std::string(c.group) == "safety" ? NormalizeCommandSafetyMode(c.in)
                                                       : normalizeChatRuntimeReasoning(c.in);
    EXPECT_EQ(got, c.want);
  }
}

TEST(ChatRequestNormalize, RuntimeControlsDefaultsAndWireForm) {
  struct Case {
    const char* name;
    // An empty optional means no controls were sent, which must stay distinct from controls with
    // nothing set: the first stays empty, the second gets defaults.
    std::optional<ChatRuntimeControlsBody> in;
    std::optional<ChatRuntimeControlsBody> want;
  };
  // Thinking and web search default to true, plan mode to false. The switches are optionals, so
  // the last row can show that a false which was sent is kept and not taken for an unset one.
  const std::vector<Case> cases = {
      {"absent stays absent", std::nullopt, std::nullopt},
      {"only a reasoning level in capitals", ChatRuntimeControlsBody{.Reasoning = "HIGH"},
       ChatRuntimeControlsBody{.ThinkingEnabled = true,
                               .NativeWebSearchEnabled = true,
                               .Reasoning = "high",
                               .PlanModeEnabled = false}},
      {"explicit values pass unchanged",
       ChatRuntimeControlsBody{.ThinkingEnabled = false,
                               .NativeWebSearchEnabled = false,
                               .Reasoning = " low ",
                               .PlanModeEnabled = true},
       ChatRuntimeControlsBody{.ThinkingEnabled = false,
                               .NativeWebSearchEnabled = false,
                               .Reasoning = "low",
                               .PlanModeEnabled = true}},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    EXPECT_EQ(NormalizeChatRuntimeControls(c.in), c.want);
    // Gets the raw controls, not the normalised ones, so the conversion must apply the same rules
    // itself: " low " has to reach the message as "low".
    auto wire = ToProtoChatRuntimeControls(c.in);
    ASSERT_EQ(wire.has_value(), c.want.has_value());
    // Both sides are empty here, and reading through them would be undefined. Past this point the
    // wanted record must have all three switches set, since each is dereferenced.
    if (!wire) continue;
    EXPECT_EQ(wire->thinking_enabled(), *c.want->ThinkingEnabled);
    EXPECT_EQ(wire->native_web_search_enabled(), *c.want->NativeWebSearchEnabled);
    EXPECT_EQ(wire->plan_mode_enabled(), *c.want->PlanModeEnabled);
    EXPECT_EQ(wire->reasoning(), c.want->Reasoning);
  }
  // Normalised controls always write all three switches.
  nlohmann::json j = *NormalizeChatRuntimeControls(ChatRuntimeControlsBody{});
  // Compared as parsed JSON, so member order and the line break in the text do not count, but a
  // missing or extra member fails.
  EXPECT_EQ(j, nlohmann::json::parse(R"({"thinking_enabled":true,"native_web_search_enabled":true,
                                         "reasoning":"high","plan_mode_enabled":false})"));
}

// ---- Selected model ------------------------------------------------------------

TEST(ChatRequestNormalize, SelectedModelErrorsInOrder) {
  struct Case {
    const char* name;
    ChatSelectedModelBody in;
    // A default Error, written {}, tests as false and marks a row that must succeed. In a refused
    // row the record in want is not looked at.
    rt::Error wantErr;
    ChatSelectedModelBody want;
  };
  // Only the first row has more than one fault, so it is the one that fixes an order: the provider
  // id is reported before the model and the provider type.
  const std::vector<Case> cases = {
      {"all empty names the provider id first", {}, ErrSelectedModelProviderIDRequired, {}},
      {"blank provider id", {" \t", "m", "codex"}, ErrSelectedModelProviderIDRequired, {}},
      {"missing model", {"p", "", "codex"}, ErrSelectedModelModelRequired, {}},
      {"missing provider type", {"p", "m", "  "}, ErrSelectedModelProviderTypeRequired, {}},
      {"listed type in capitals", {"p", "m", "CODEX"}, ErrSelectedModelProviderTypeInvalid, {}},
      {"unlisted type", {"p", "m", "openai"}, ErrSelectedModelProviderTypeInvalid, {}},
      {"blanks removed", {" p1 ", "\tgpt\n", " claude_code "}, {}, {"p1", "gpt", "claude_code"}},
      {"gemini", {"p", "m", "gemini"}, {}, {"p", "m", "gemini"}},
      {"xai", {"p", "m", "xai"}, {}, {"p", "m", "xai"}},
      {"deepseek", {"p", "m", "deepseek"}, {}, {"p", "m", "deepseek"}},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    auto got = NormalizeChatSelectedModel(c.in);
    if (c.wantErr) {
      ASSERT_FALSE(got.ok());
      EXPECT_TRUE(rt::Is(got.error(), c.wantErr)) << got.error().Message();
      continue;
    }
    ASSERT_TRUE(got.ok()) << got.error().Message();
    ASSERT_TRUE(got->has_value());
    EXPECT_EQ(**got, c.want);
  }
  // An absent model is a success holding an empty optional, a third outcome beside an error and a
  // model; callers need both checks before they dereference.
  auto none = NormalizeChatSelectedModel(std::nullopt);
  ASSERT_TRUE(none.ok());
  EXPECT_FALSE(none->has_value());
  EXPECT_EQ(ErrSelectedModelProviderTypeInvalid.Message(),
            "selected_model.provider_type must be codex, claude_code, gemini, xai, or deepseek");
}

// ---- Uploaded files --------------------------------------------------------------

TEST(ChatRequestNormalize, UploadedFilesFilteredAndDeduplicated) {
  using F = ChatUploadedFileBody;
  struct Case {
    const char* name;
    std::vector<F> in;
    std::vector<F> want;
  };
  // Fields run relative path, absolute path, name, kind, size. In the first row the second entry
  // trims to the same path and name as the first, so it is dropped although its absolute path and
  // size differ, and size 5 stays. An empty absolute path or a size of 0 does not drop a file.
  const std::vector<Case> cases = {
      {"same file twice plus an unlisted kind keeps one",
       {{"a.txt", "/w/a.txt", "a.txt", "text", 5},
        {" a.txt ", "/other", " a.txt", "text ", 9},
        {"v.mp4", "", "v.mp4", "video", 1}},
       {{"a.txt", "/w/a.txt", "a.txt", "text", 5}}},
      {"same path, different names both kept",
       {{"dir/x", "", "one.pdf", "pdf", 1}, {"dir/x", "", "two.pdf", "pdf", 2}},
       {{"dir/x", "", "one.pdf", "pdf", 1}, {"dir/x", "", "two.pdf", "pdf", 2}}},
      {"missing path or name dropped, texts trimmed",
       {{"", "/a", "n", "pdf", 1},
        {"p", "/a", "  ", "pdf", 1},
        {" p ", " /abs/p ", " n ", " image ", 7}},
       {{"p", "/abs/p", "n", "image", 7}}},
      {"kinds exact case",
       {{"1", "", "1", "PDF", 0},
        {"2", "", "2", "word", 0},
        {"3", "", "3", "archive", 0},
        {"4", "", "4", "notebook", 0},
        {"5", "", "5", "spreadsheet", 0}},
       {{"2", "", "2", "word", 0},
        {"3", "", "3", "archive", 0},
        {"4", "", "4", "notebook", 0},
        {"5", "", "5", "spreadsheet", 0}}},
      {"newline in the key does not join path and name",
       {{"a", "", "b\nc", "text", 0}, {"a\nb", "", "c", "text", 0}},
       {{"a", "", "b\nc", "text", 0}}},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    const auto input = c.in;
    EXPECT_EQ(NormalizeChatUploadedFiles(c.in), c.want);
    EXPECT_EQ(c.in, input);  // input untouched
  }
}

// ---- Referenced conversations --------------------------------------------------

TEST(ChatRequestNormalize, ReferencesAtMostThreeAndTitleRules) {
  using R = ChatConversationReferenceBody;
  // The cut must count characters: 240 of them are the 239 x and the two-byte é, 241 bytes in all.
  // A cut at 240 bytes would split the é.
  const std::string longTitle = std::string(239, 'x') + "\xC3\xA9" + "yz";  // 242 characters
  struct Case {
    const char* name;
    std::vector<R> in;
    // Trimmed before it is compared, so " conv-self " still excludes the reference "conv-self".
    std::string self;
    // An invalid byte is replaced only when the title is cut. "\xFF" plus 300 z is 301 characters
    // and comes back as U+FFFD plus 239 z; "\xFF" plus 239 z is exactly 240 and keeps its raw
    // byte.
    std::vector<R> want;
  };
  // Refused entries do not use up the limit of three: in the first row three are refused, r1 to r3
  // fill the places and r4 is left out. Ids are compared after trimming, so " r1" and "r1 " are
  // one reference and the earlier title stays.
  const std::vector<Case> cases = {
      {"self, tab in id, 257-character id and four valid: the first three valid",
       {{"conv-self", "Me", "", 0},
        {"bad\tid", "T", "", 0},
        {std::string(257, 'a'), "T", "", 0},
        {"r1", "One", " /w ", 11},
        {"r2", "Two", "", 0},
        {"r3", "Three", "", 0},
        {"r4", "Four", "", 0}},
       " conv-self ",
       {{"r1", "One", "/w", 11}, {"r2", "Two", "", 0}, {"r3", "Three", "", 0}}},
      {"256 characters allowed, counted in code points",
       {{std::string(256, 'b'), "T", "", 0},
        {std::string(128, 'x') + std::string(128 * 2, 'y'), "T", "", 0}},
       "",
       {{std::string(256, 'b'), "T", "", 0}}},
      {"multi-byte ids counted as characters",
       {{[] {
           std::string s;
           // Gives 256 characters in 512 bytes, an id that passes only if the limit of 256 counts
           // characters.
           for (int i = 0; i < 256; ++i) s += "\xC3\xA9";
           return s;
         }(),
         "T", "", 0}},
       "",
       {{[] {
           std::string s;
           for (int i = 0; i < 256; ++i) s += "\xC3\xA9";
           return s;
         }(),
         "T", "", 0}}},
      {"C1 control and DEL refused",
       {{"a\x7F", "T", "", 0},
        {"b\xC2\x80"
         "c",
         "T", "", 0},
        {"c", "T", "", 0}},
       "",
       {{"c", "T", "", 0}}},
      {"title white space collapsed; blank title dropped",
       {{"r1", "  lead\t\ttab \n line  trail  ", "", 0}, {"r2", " \t\n ", "", 0}},
       "",
       {{"r1", "lead tab line trail", "", 0}}},
      {"repeated id: first occurrence wins",
       {{" r1", "First", "", 1}, {"r1 ", "Second", "", 2}, {"", "No id", "", 0}},
       "",
       {{"r1", "First", "", 1}}},
      {"long title cut to 240 characters",
       {{"r1", longTitle, "", 0}},
       "",
       {{"r1", std::string(239, 'x') + "\xC3\xA9", "", 0}}},
      {"invalid byte in a cut title becomes U+FFFD",
       {{"r1", "\xFF" + std::string(300, 'z'), "", 0}},
       "",
       {{"r1", "\xEF\xBF\xBD" + std::string(239, 'z'), "", 0}}},
      {"title of exactly 240 characters kept as it is",
       {{"r1", "\xFF" + std::string(239, 'z'), "", 0}},
       "",
       {{"r1", "\xFF" + std::string(239, 'z'), "", 0}}},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    const auto input = c.in;
    EXPECT_EQ(NormalizeChatConversationReferences(c.in, c.self), c.want);
    EXPECT_EQ(c.in, input);
  }
}

// ---- JSON names ------------------------------------------------------------------

TEST(ChatRequestBodyJSON, NamesAndOmittedMembers) {
  // The conversation id and the message are written even when empty; the other members are left
  // out.
  ChatRequestBody empty;
  EXPECT_EQ(nlohmann::json(empty), nlohmann::json::parse(R"({"conversation_id":"","message":""})"));

  // Thinking is set to false and the other two switches are unset, so the JSON must write the
  // false and omit the others. The empty absolute path and cwd and the zero update time are
  // omitted as well.
  ChatRequestBody full{
      .ConversationID = "c1",
      .ClientRequestID = "req-1",
      .Message = "hi",
      .SelectedModel = ChatSelectedModelBody{"p", "m", "codex"},
      .RuntimeControls = ChatRuntimeControlsBody{.ThinkingEnabled = false, .Reasoning = "low"},
      .ExecutionMode = "tools",
      .Workdir = "/w",
      .CommandSafetyMode = "ask",
      .UploadedFiles = {{"a", "", "a", "pdf", 3}},
      .ReferencedConversations = {{"r1", "T", "", 0}},
      .QueuePolicy = "append",
  };
  const auto want = nlohmann::json::parse(R"({
    "conversation_id":"c1","client_request_id":"req-1","message":"hi",
    "selected_model":{"custom_provider_id":"p","model":"m","provider_type":"codex"},
    "runtime_controls":{"thinking_enabled":false,"reasoning":"low"},
    "execution_mode":"tools","workdir":"/w","command_safety_mode":"ask",
    "uploaded_files":[{"relative_path":"a","file_name":"a","kind":"pdf","size_bytes":3}],
    "referenced_conversations":[{"id":"r1","title":"T"}],
    "queue_policy":"append"})");
  nlohmann::json j = full;
  EXPECT_EQ(j, want);
  // Omitted members must read back as the values they had, with the unset switches still unset:
  // reading JSON fills in no defaults, which is left to the normalisers.
  EXPECT_EQ(j.get<ChatRequestBody>(), full);
}

TEST(ChatRequestNormalize, TrimSpaceUnicode) {
  EXPECT_EQ(rt::Trimmed(" \t\r\n a b \v\f"), "a b");
  // Each of these blanks takes three bytes, so trimming has to work on whole characters from both
  // ends.
  EXPECT_EQ(rt::Trimmed("\xE2\x80\x83x\xE2\x80\xA8"), "x");  // em space, line separator
  EXPECT_EQ(rt::Trimmed("\xC3\xA9"), "\xC3\xA9");            // non-space multi-byte kept
  // The invalid byte ends the trimming but does not prevent it: the space after it still goes.
  EXPECT_EQ(rt::Trimmed("\xFF "), "\xFF");                   // invalid byte is not space
  EXPECT_EQ(rt::Trimmed("   "), "");
}

}  // namespace
}  // namespace bellwick::chatreq
