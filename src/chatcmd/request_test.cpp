/*
 * Table-driven and round-trip tests for the path a chat submission takes through the gateway. A
 * wire request becomes a ChatRequestBody, NormalizeRequestBody cleans it in place, and the result
 * is turned back into a wire request, a command envelope or the JSON payloads seeded into a
 * stream. Inputs are padded, unlisted or repeated on purpose, so each expected value shows which
 * rule acted on it. The conversion tests normalise the body first, because the builders are meant
 * to be fed a cleaned one.
 */
#include <gtest/gtest.h>

#include <string>
#include <vector>

#include "chatcmd/chatcmd.h"

namespace bellwick::chatcmd {
namespace {

using chatreq::ChatConversationReferenceBody;
using chatreq::ChatRuntimeControlsBody;
using chatreq::ChatSelectedModelBody;
using chatreq::ChatUploadedFileBody;

// The smallest body that passes NormalizeRequestBody: a message and a client request id. Each
// table case spoils or adds just what it needs, so a failure points at that one change.
ChatRequestBody Valid() {
  ChatRequestBody b;
  b.ClientRequestID = "req-1";
  b.Message = "hello";
  return b;
}

TEST(NormalizeRequestBody, ModesPoliciesAndRequiredFields) {
  struct Case {
    const char* name;
    // Applied to a fresh Valid() body before normalising; an edit that does nothing tests the
    // defaults.
    std::function<void(ChatRequestBody&)> edit;
    // An empty error means that normalising must succeed.
    rt::Error wantErr;
    // May be nullptr. It also runs after an expected error, which lets a case look at what a
    // refused body holds.
    std::function<void(const ChatRequestBody&)> check;
  };
  const std::vector<Case> cases = {
      {"execution mode trimmed",
       [](auto& b) { b.ExecutionMode = " tools "; },
       {},
       [](auto& b) { EXPECT_EQ(b.ExecutionMode, "tools"); }},
      {"agent-dev kept",
       [](auto& b) { b.ExecutionMode = "agent-dev"; },
       {},
       [](auto& b) { EXPECT_EQ(b.ExecutionMode, "agent-dev"); }},
      {"execution mode in capitals",
       [](auto& b) { b.ExecutionMode = "TOOLS"; },
       {},
       [](auto& b) { EXPECT_EQ(b.ExecutionMode, "text"); }},
      {"unknown and empty execution modes",
       [](auto& b) { b.ExecutionMode = "fast"; },
       {},
       [](auto& b) { EXPECT_EQ(b.ExecutionMode, "text"); }},
      {"empty execution mode",
       [](auto&) {},
       {},
       [](auto& b) { EXPECT_EQ(b.ExecutionMode, "text"); }},
      {"queue policy capitalised",
       [](auto& b) { b.QueuePolicy = "Append"; },
       {},
       [](auto& b) { EXPECT_EQ(b.QueuePolicy, "auto"); }},
      {"queue policy trimmed",
       [](auto& b) { b.QueuePolicy = " interrupt "; },
       {},
       [](auto& b) { EXPECT_EQ(b.QueuePolicy, "interrupt"); }},
      {"empty queue policy", [](auto&) {}, {}, [](auto& b) { EXPECT_EQ(b.QueuePolicy, "auto"); }},
      {"safety mode unlisted",
       [](auto& b) { b.CommandSafetyMode = "strict"; },
       {},
       [](auto& b) { EXPECT_EQ(b.CommandSafetyMode, ""); }},
      {"texts trimmed",
       [](auto& b) {
         // Padding includes a newline here and a tab below, so trimming blanks alone would not
         // pass.
         b.Message = "  hi \n";
         b.ConversationID = " c1 ";
         b.ClientRequestID = "\treq ";
         b.Workdir = " /w ";
       },
       {},
       [](auto& b) {
         EXPECT_EQ(b.Message, "hi");
         EXPECT_EQ(b.ConversationID, "c1");
         EXPECT_EQ(b.ClientRequestID, "req");
         EXPECT_EQ(b.Workdir, "/w");
       }},
      {"no message, no files", [](auto& b) { b.Message = "  "; }, ErrMessageRequired, nullptr},
      {"no message, only an unlisted file",
       [](auto& b) {
         b.Message = "";
         // "video" is not in kUploadedFileKinds, so the file is dropped. The message check must
         // count the files left after that, here zero, and not the one that was sent.
         b.UploadedFiles = {{"v", "", "v", "video", 1}};
       },
       ErrMessageRequired, nullptr},
      {"no message, one pdf",
       [](auto& b) {
         b.Message = "";
         // One file of a listed kind is enough to make an empty message acceptable.
         b.UploadedFiles = {{"a.pdf", "", "a.pdf", "pdf", 1}};
       },
       {},
       [](auto& b) { EXPECT_EQ(b.UploadedFiles.size(), 1u); }},
      {"no client request id", [](auto& b) { b.ClientRequestID = " "; }, ErrClientRequestIDRequired,
       nullptr},
      {"selected-model error wins over the client request id",
       [](auto& b) {
         // Two faults at once: the id is empty and "gpt" is no listed provider type. Only the
         // model error may come back, which pins the order of the checks.
         b.ClientRequestID = "";
         b.SelectedModel = ChatSelectedModelBody{"p", "m", "gpt"};
       },
       chatreq::ErrSelectedModelProviderTypeInvalid,
       // Steps before the model are written back already.
       [](auto& b) { EXPECT_EQ(b.QueuePolicy, "auto"); }},
      {"references drop the request's own conversation",
       [](auto& b) {
         // The padded id must match the reference "c1", so the comparison has to work on trimmed
         // text. Only "c2" is left.
         b.ConversationID = " c1 ";
         b.ReferencedConversations = {{"c1", "Me", "", 0}, {"c2", "Other", "", 0}};
       },
       {},
       [](auto& b) {
         ASSERT_EQ(b.ReferencedConversations.size(), 1u);
         EXPECT_EQ(b.ReferencedConversations[0].ID, "c2");
       }},
      {"runtime controls defaults",
       [](auto& b) { b.RuntimeControls = ChatRuntimeControlsBody{.Reasoning = "extreme"}; },
       {},
       [](auto& b) {
         // ASSERT rather than EXPECT, since the next lines dereference the optional.
         ASSERT_TRUE(b.RuntimeControls);
         // "extreme" is not a listed level, so it falls back to "high".
         EXPECT_EQ(b.RuntimeControls->Reasoning, "high");
         // An absent optional does not equal true, so this also proves that the default was filled
         // in.
         EXPECT_EQ(b.RuntimeControls->ThinkingEnabled, true);
       }},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    ChatRequestBody b = Valid();
    c.edit(b);
    // Edits `b` in place, so the check below sees the normalised record.
    rt::Error err = NormalizeRequestBody(b);
    if (c.wantErr) {
      // Compares by identity through rt::Is, not by message text.
      EXPECT_TRUE(rt::Is(err, c.wantErr)) << err.Message();
    } else {
      EXPECT_FALSE(err) << err.Message();
    }
    if (c.check) c.check(b);
  }
}

// Covers which error comes first when a reference has several faults, and the in-place trimming of
// a good one.
TEST(ValidateMessageRef, RulesInOrder) {
  // Segment id and role are padded, so the "valid" case tests trimming too, and the role cases
  // show that " user " is accepted only once trimmed.
  const MessageRef good{0, 2, " seg ", "msg", " user ", "hash"};
  struct Case {
    const char* name;
    MessageRef ref;
    rt::Error wantErr;
  };
  // Copies `good` before editing, so no case can affect another.
  auto with = [&](auto edit) {
    MessageRef r = good;
    edit(r);
    return r;
  };
  const std::vector<Case> cases = {
      {"valid", good, {}},
      {"negative segment index before any trimming", with([](MessageRef& r) {
         // Bad index and bad role together: the index error must win.
         r.SegmentIndex = -1;
         r.Role = "assistant";
       }),
       ErrMessageRefIndexes},
      {"negative message index", with([](MessageRef& r) { r.MessageIndex = -5; }),
       ErrMessageRefIndexes},
      {"blank segment id", with([](MessageRef& r) { r.SegmentID = "  "; }), ErrMessageRefFields},
      {"missing content hash", with([](MessageRef& r) { r.ContentHash = ""; }),
       ErrMessageRefFields},
      {"missing role", with([](MessageRef& r) { r.Role = ""; }), ErrMessageRefFields},
      {"assistant role", with([](MessageRef& r) { r.Role = "assistant"; }), ErrMessageRefRole},
      {"capitalised role", with([](MessageRef& r) { r.Role = "User"; }), ErrMessageRefRole},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    // ValidateMessageRef trims through its argument, so it gets a copy of the const table entry.
    std::optional<MessageRef> ref = c.ref;
    rt::Error err = ValidateMessageRef(ref);
    if (c.wantErr) {
      EXPECT_TRUE(rt::Is(err, c.wantErr)) << err.Message();
      // After an expected error the contents are not compared; the table promises nothing about
      // them.
      continue;
    }
    ASSERT_FALSE(err) << err.Message();
    EXPECT_EQ(*ref, (MessageRef{0, 2, "seg", "msg", "user", "hash"}));
  }
  // An absent reference is valid, as a plain submission has none.
  std::optional<MessageRef> none;
  EXPECT_FALSE(ValidateMessageRef(none));
  // The one-at-a-time negative check runs before the texts are touched.
  std::optional<MessageRef> neg = MessageRef{-1, 0, " s ", "", "", ""};
  ValidateMessageRef(neg);
  EXPECT_EQ(neg->SegmentID, " s ");
}

// A wire request in which nearly every field gives the normalisers something to do: padded texts,
// unlisted values, a repeated file and one reference too many.
v2::ChatRequest WireRequest() {
  v2::ChatRequest r;
  r.set_conversation_id(" c1 ");
  r.set_client_request_id(" req-1 ");
  r.set_message(" hi ");
  r.set_execution_mode(" tools ");
  r.set_workdir(" /w ");
  r.set_command_safety_mode("strict");
  r.set_queue_policy("");
  auto* m = r.mutable_selected_model();
  m->set_custom_provider_id(" p ");
  m->set_model(" m ");
  m->set_provider_type("codex");
  auto* c = r.mutable_runtime_controls();
  // False is the opposite of the default for this switch and the next, and plan mode below is true
  // against a default of false. A value lost on the way would be replaced by its default and show
  // up.
  c->set_thinking_enabled(false);
  c->set_native_web_search_enabled(false);
  c->set_reasoning("Extreme");
  c->set_plan_mode_enabled(true);
  // The same path and name three times. "video" is dropped for its kind and the second "text" as a
  // repeat, so one file remains.
  for (const char* kind : {"text", "video", "text"}) {
    auto* f = r.add_uploaded_files();
    f->set_relative_path("a.txt");
    f->set_absolute_path("/w/a.txt");
    f->set_file_name("a.txt");
    f->set_kind(kind);
    f->set_size_bytes(12);
    f->set_dedupe_key("dk");
  }
  for (int i = 0; i < 5; ++i) {
    auto* ref = r.add_referenced_conversations();
    // The first id is the request's own conversation, followed by r1 to r4. Dropping "c1" and
    // stopping at three leaves r1, r2 and r3.
    ref->set_id(i == 0 ? "c1" : "r" + std::to_string(i));
    // Inner runs of blanks too: "  Title   1" has to become "Title 1", which trimming alone would
    // not give.
    ref->set_title("  Title   " + std::to_string(i));
    ref->set_cwd(" /cwd ");
    ref->set_updated_at(100 + i);
  }
  return r;
}

TEST(WireConversions, FromWireNormaliseAndBack) {
  const v2::ChatRequest wire = WireRequest();
  ChatRequestBody body = RequestBodyFromProto(&wire);
  // From the wire the texts are copied unchanged and dedupe keys dropped.
  EXPECT_EQ(body.ConversationID, " c1 ");
  // All three files are still there, so the filtering seen later is the work of
  // NormalizeRequestBody and not of the conversion.
  ASSERT_EQ(body.UploadedFiles.size(), 3u);
  ASSERT_TRUE(body.RuntimeControls);
  // Compared with a filled optional, to tell an explicit false from an absent switch.
  EXPECT_EQ(body.RuntimeControls->ThinkingEnabled, std::optional<bool>(false));
  ASSERT_FALSE(NormalizeRequestBody(body));

  const v2::ChatRequest out = buildProtoRequest(body);
  EXPECT_EQ(out.conversation_id(), "c1");
  EXPECT_EQ(out.client_request_id(), "req-1");
  EXPECT_EQ(out.message(), "hi");
  EXPECT_EQ(out.execution_mode(), "tools");
  EXPECT_EQ(out.workdir(), "/w");
  EXPECT_EQ(out.command_safety_mode(), "");
  EXPECT_EQ(out.queue_policy(), "auto");
  EXPECT_EQ(out.selected_model().custom_provider_id(), "p");
  EXPECT_EQ(out.selected_model().model(), "m");
  EXPECT_FALSE(out.runtime_controls().thinking_enabled());
  EXPECT_FALSE(out.runtime_controls().native_web_search_enabled());
  EXPECT_TRUE(out.runtime_controls().plan_mode_enabled());
  EXPECT_EQ(out.runtime_controls().reasoning(), "high");
  ASSERT_EQ(out.uploaded_files_size(), 1);
  EXPECT_EQ(out.uploaded_files(0).absolute_path(), "/w/a.txt");
  EXPECT_EQ(out.uploaded_files(0).size_bytes(), 12);
  EXPECT_EQ(out.uploaded_files(0).dedupe_key(), "");
  // Five were sent. Index 0 is now r1, whose updated_at is 100 + 1 = 101.
  ASSERT_EQ(out.referenced_conversations_size(), 3);
  EXPECT_EQ(out.referenced_conversations(0).id(), "r1");
  EXPECT_EQ(out.referenced_conversations(0).title(), "Title 1");
  EXPECT_EQ(out.referenced_conversations(0).cwd(), "/cwd");
  EXPECT_EQ(out.referenced_conversations(0).updated_at(), 101);
  EXPECT_EQ(out.referenced_conversations(2).id(), "r3");

  // Absent parts stay absent.
  EXPECT_EQ(RequestBodyFromProto(nullptr), ChatRequestBody{});
  // Built from an empty body that was not normalised, so no defaults stand in for the missing
  // parts.
  const v2::ChatRequest bare = buildProtoRequest(ChatRequestBody{});
  EXPECT_FALSE(bare.has_selected_model());
  EXPECT_FALSE(bare.has_runtime_controls());
}

TEST(WireConversions, CommandEnvelopeAndMessageRef) {
  ChatRequestBody body = Valid();
  ASSERT_FALSE(NormalizeRequestBody(body));
  // Padded and never passed to ValidateMessageRef, so the clean texts expected below must come
  // from building the envelope.
  const std::optional<MessageRef> ref = MessageRef{3, 4, " s ", " m ", " user ", " h "};

  v2::GatewayEnvelope submit = buildCommandEnvelope(" run-1 ", " chat.submit ", std::nullopt, body);
  EXPECT_EQ(submit.request_id(), "run-1");
  // A lower bound, so the test does not depend on when it runs.
  EXPECT_GT(submit.timestamp(), 1'600'000'000);
  ASSERT_TRUE(submit.has_chat_command());
  EXPECT_EQ(submit.chat_command().type(), "chat.submit");
  EXPECT_EQ(submit.chat_command().request().message(), "hello");
  EXPECT_FALSE(submit.chat_command().has_base_message_ref());
  EXPECT_FALSE(submit.chat_command().has_cancel());

  v2::GatewayEnvelope edit = buildCommandEnvelope("run-2", kCommandEditResend, ref, body);
  ASSERT_TRUE(edit.chat_command().has_base_message_ref());
  // Refers into `edit`, which must outlive it; the last check reads it again.
  const auto& w = edit.chat_command().base_message_ref();
  EXPECT_EQ(w.segment_index(), 3);
  EXPECT_EQ(w.message_index(), 4);
  EXPECT_EQ(w.segment_id(), "s");
  EXPECT_EQ(w.message_id(), "m");
  EXPECT_EQ(w.role(), "user");
  EXPECT_EQ(w.content_hash(), "h");

  EXPECT_FALSE(BuildProtoMessageRef(std::nullopt));
  EXPECT_EQ(MessageRefFromProto(nullptr), std::nullopt);
  EXPECT_EQ(MessageRefFromProto(&w), (MessageRef{3, 4, "s", "m", "user", "h"}));
}

TEST(Seeds, SubmitAndEdit) {
  ChatRequestBody body = Valid();
  body.Workdir = "/w";
  body.UploadedFiles = {{"a", "", "a", "pdf", 1}};
  ASSERT_FALSE(NormalizeRequestBody(body));

  auto submit = BuildAcceptedCommandPayloads(std::nullopt, body);
  ASSERT_EQ(submit.size(), 1u);
  // Compares the whole object, so an extra key fails as well: the queue policy set by normalising
  // must not appear. Unlike the JSON of ChatRequestBody, absent parts are written as null and an
  // empty list as [].
  EXPECT_EQ(submit[0], nlohmann::json::parse(R"({
    "type":"user_message","message":"hello",
    "uploaded_files":[{"relative_path":"a","file_name":"a","kind":"pdf","size_bytes":1}],
    "referenced_conversations":[],"execution_mode":"text","workdir":"/w",
    "command_safety_mode":"","runtime_controls":null,"selected_model":null})"));

  const MessageRef ref{1, 0, "s", "m", "user", "h"};
  // Set after normalising, so it reaches the payload exactly as written here.
  body.SelectedModel = ChatSelectedModelBody{"p", "m", "xai"};
  auto edit = BuildAcceptedCommandPayloads(ref, body);
  // An edit gives two payloads, and their order matters: "rebased" comes first, then the new user
  // message. Both carry the same reference and reason.
  ASSERT_EQ(edit.size(), 2u);
  const auto refJSON = nlohmann::json::parse(R"({"segment_index":1,"message_index":0,
      "segment_id":"s","message_id":"m","role":"user","content_hash":"h"})");
  EXPECT_EQ(edit[0],
            (nlohmann::json{
                {"type", "rebased"}, {"base_message_ref", refJSON}, {"reason", "edit_resend"}}));
  EXPECT_EQ(edit[1]["type"], "user_message");
  EXPECT_EQ(edit[1]["base_message_ref"], refJSON);
  EXPECT_EQ(edit[1]["reason"], "edit_resend");
  EXPECT_EQ(
      edit[1]["selected_model"],
      nlohmann::json::parse(R"({"custom_provider_id":"p","model":"m","provider_type":"xai"})"));
}

}  // namespace
}  // namespace bellwick::chatcmd
