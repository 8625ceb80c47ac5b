/*
 * Pins the task helpers to literal expectations: the state machine, task id rules, the marker by
 * which a task's text asks for input, and the JSON forms of tasks and stubs. Tables of cases drive
 * the first three, with a trace naming the failing row where the message alone would not. The JSON
 * test compares exact strings, so key order, omitted fields and time format are part of what it
 * holds fixed.
 */
#include "mesh/task.h"

#include <gtest/gtest.h>

#include <map>
#include <set>

namespace bellwick::mesh {
namespace {

TEST(TaskStateTest, AllFortyNineTransitions) {
  // Only states that can be left have a row. A missing row means that nothing may follow, and a
  // state is not listed as its own successor, so "working" to "working" must be refused.
  const std::map<std::string_view, std::set<std::string_view>> allowed = {
      {"queued", {"working", "input-required", "canceled", "rejected"}},
      {"working", {"input-required", "completed", "failed", "canceled"}},
      {"input-required", {"working", "canceled", "failed"}},
  };
  for (std::string_view from : TaskStates()) {
    for (std::string_view to : TaskStates()) {
      auto row = allowed.find(from);
      bool want = row != allowed.end() && row->second.contains(to);
      EXPECT_EQ(canTransition(from, to), want) << from << " -> " << to;
    }
    // Ties the two functions together: a state is terminal exactly when it has no row above.
    EXPECT_EQ(isTerminalState(from), !allowed.contains(from)) << from;
  }
  // Unknown names and a different letter case are refused, so matching is exact.
  EXPECT_FALSE(canTransition("paused", "working"));
  EXPECT_FALSE(canTransition("Queued", "working"));
  EXPECT_TRUE(taskTransitions("bogus").empty());
  // The sets above sort their entries ("canceled" comes first for "working"), so they cannot check
  // order; this line does.
  EXPECT_EQ(taskTransitions("working").front(), "input-required") << "the table's own order";
}

TEST(TaskIDTest, Rules) {
  struct Case {
    std::string id;
    std::string err;  // empty: valid
  };
  // The rows at 128 and 129 characters fix the limit as inclusive. Outer spaces are tolerated
  // while an inner one is refused, and a blank id counts as missing. The message quotes the
  // offending character: a control byte as an escape, a multi-byte letter whole.
  const Case cases[] = {
      {"  ", "task id is required"},
      {std::string(128, 'a'), ""},
      {std::string(129, 'a'), "task id is longer than 128 characters"},
      {" aZ09/:_- ", ""},
      {"a.b", "task id contains a character not allowed in a subject token: '.'"},
      {"a b", "task id contains a character not allowed in a subject token: ' '"},
      {"a*", "task id contains a character not allowed in a subject token: '*'"},
      {std::string("a\x01"),
       "task id contains a character not allowed in a subject token: '\\x01'"},
      {"a'", "task id contains a character not allowed in a subject token: '\\''"},
      {"aé", "task id contains a character not allowed in a subject token: 'é'"},
  };
  for (const Case& tc : cases) {
    SCOPED_TRACE(tc.id);
    EXPECT_EQ(validateTaskID(tc.id).Message(), tc.err);
  }
}

TEST(TaskInputTest, RequestLines) {
  struct Case {
    std::string text;
    std::string question;  // empty: none found
  };
  // A marker must fill its line apart from surrounding whitespace, including a carriage return.
  // The last marker with a question wins: "first" then "second" gives "second", but "a" then a
  // blank marker still gives "a".
  const Case cases[] = {
      {"done", ""},
      {"[[INPUT_REQUIRED:]]", ""},
      {"[[INPUT_REQUIRED:   ]]", ""},
      {"  [[INPUT_REQUIRED: Which branch? ]]\r\n", "Which branch?"},
      {"[[INPUT_REQUIRED:first]]\n[[INPUT_REQUIRED:second]]\nmore text", "second"},
      {"[[INPUT_REQUIRED:a]]\n[[INPUT_REQUIRED: ]]", "a"},
      {"[[INPUT_REQUIRED:q]] trailing", ""},
      {"prefix [[INPUT_REQUIRED:q]]", ""},
  };
  for (const Case& tc : cases) {
    SCOPED_TRACE(tc.text);
    auto [q, found] = extractTaskInputRequest(tc.text);
    // A blank marker must report not found, rather than found with an empty question.
    EXPECT_EQ(found, !tc.question.empty());
    EXPECT_EQ(q, tc.question);
  }
}

TEST(TaskInputTest, ResultText) {
  EXPECT_EQ(taskResultText(R"({"text":"hi"})"), "hi");
  // Anything but an object with a string "text" gives an empty result, malformed JSON included.
  for (const char* r : {"", R"("hi")", R"(["hi"])", R"({"text":1})", R"({"other":"x"})", "{bad"}) {
    EXPECT_EQ(taskResultText(r), "") << r;
  }
}

TEST(TaskJSONTest, OmissionsRoundTripAndChunks) {
  Task t;
  t.TaskID = "t1";
  t.Caller = "acme/b";
  t.State = "working";
  t.Arguments = R"({"prompt":"<hi>"})";
  t.CreatedAt = mesh::ParseTime("2026-03-01T12:00:00.5Z").value();
  t.UpdatedAt = mesh::ParseTime("2026-03-01T12:00:01Z").value();
  // Unset fields must leave no key, the arguments appear as raw JSON with "<" unescaped, and a
  // whole second prints no fraction.
  const std::string json = MarshalTask(t);
  EXPECT_EQ(json,
            R"({"task_id":"t1","caller":"acme/b","arguments":{"prompt":"<hi>"},"state":"working",)"
            R"("created_at":"2026-03-01T12:00:00.5Z","updated_at":"2026-03-01T12:00:01Z"})");
  EXPECT_EQ(MarshalTaskWithChunks({t, {}}), json);
  // Dropping the closing brace of the plain form and appending the list shows that chunks come
  // last and change nothing before them. An empty text and a false "last" are still written.
  EXPECT_EQ(
      MarshalTaskWithChunks({t, {{1, "a", false}, {2, "", true}}}),
      json.substr(0, json.size() - 1) +
          R"(,"chunks":[{"seq":1,"text":"a","last":false},{"seq":2,"text":"","last":true}]})");

  // Fills fields left out of the first comparison, so that the round trip covers them too.
  t.Stream = t.AllowInput = true;
  t.Result = R"({"text":"x"})";
  t.ErrorCode = "e";
  t.PendingInput = "q?";
  auto back = ParseTask(MarshalTask(t));
  ASSERT_TRUE(back.ok()) << back.error().Message();
  EXPECT_EQ(*back, t);

  TaskStub s{.TaskID = "t1",
             .Target = "acme/c",
             .Skill = "invoke",
             .State = "completed",
             .CompletedSync = true};
  auto sb = ParseTaskStub(MarshalTaskStub(s));
  ASSERT_TRUE(sb.ok());
  EXPECT_EQ(*sb, s);
  // A wrongly typed field is an error; it does not fall back to a default.
  EXPECT_FALSE(ParseTask(R"({"stream":"yes"})").ok());
  EXPECT_EQ(
      MarshalTaskHandle({.TaskID = "t1", .State = "queued", .CreatedAt = t.UpdatedAt}),
      R"({"task_id":"t1","state":"queued","created_at":"2026-03-01T12:00:01Z","get_task":"task.get"})");
  EXPECT_EQ(MarshalTaskChunkEvent({"t1", 3, "x", false}),
            R"({"task_id":"t1","seq":3,"text":"x","last":false})");
}

}  // namespace
}  // namespace bellwick::mesh
