/*
 * Drives the provider client over real connections to a local fake service that plays back
 * scripted replies in the order they were pushed. A test pushes a reply, makes a call and then
 * checks the returned completion or the exact error text, and where it matters the recorded
 * request or the closing of the connection. The groups cover the request body, streamed and
 * one-shot replies, failures, and lastly time limits and cancellation. The timing tests use real
 * seconds, with limits shortened through the factory's arguments.
 */
#include "tervald/provider.h"

#include <gmock/gmock.h>
#include <gtest/gtest.h>

#include <future>
#include <thread>

#include "tervald/testing.h"
#include "tervald/text.h"

namespace bellwick::tervald {
namespace {

using namespace std::chrono_literals;
using ::testing::ElementsAre;
using testing::FakeProvider;
using ::testing::HasSubstr;
using testing::Reply;
using ::testing::StartsWith;
using json = nlohmann::json;

using testing::kWait;

const std::vector<Message> kHello = {{"system", "be brief"}, {"user", "hi"}};

// Each test gets its own fake service, so pushed replies, recorded requests and disconnect counts
// start afresh. Providers are made on demand because the limits differ between tests.
class ProviderTest : public ::testing::Test {
 protected:
  // The defaults are long enough to stay out of the way; the watchdog tests pass short ones.
  std::shared_ptr<Provider> Make(std::chrono::nanoseconds idle = 60s,
                                 std::chrono::nanoseconds cap = kRoundHardCap) {
    return NewProvider(fake_.BaseURL(), "sk-test", "model-x", 4096, idle, cap);
  }

  // One call on the test thread, with its fragments gathered.
  rt::Result<Completion> Call(const std::shared_ptr<Provider>& p,
                              std::vector<std::string>* pieces = nullptr,
                              const std::vector<Message>& messages = kHello) {
    // A callback is passed even when no list is wanted. Capturing the bare pointer works because
    // complete() calls it on this thread and returns after the last fragment.
    return p->complete(rt::Background(), messages, {}, [pieces](std::string_view f) {
      if (pieces) pieces->emplace_back(f);
    });
  }

  FakeProvider fake_;
};

// ---- The request ----

TEST_F(ProviderTest, RequestShape) {
  fake_.Push(Reply::Stream().Content("ok").Done());
  // Blanks, a newline and two trailing slashes surround the values; the target and headers below
  // show that none of them reaches the wire.
  auto p = NewProvider("  " + fake_.BaseURL() + "//  ", " sk-test\n", " model-x ", 4096, 60s);
  // One message for each role: the empty user content must still be written, and the tool message
  // answers call c1 of the assistant.
  std::vector<Message> messages = {
      {"system", "sys"},
      {"user", ""},
      {"assistant", "", "", {{"c1", "function", {"read_file", R"({"path":"a"})"}}}},
      {"tool", "contents", "c1", {}},
  };
  ASSERT_TRUE(p->complete(rt::Background(), messages, {}, nullptr));

  ASSERT_TRUE(fake_.WaitForRequests(1, kWait));
  testing::RecordedRequest req = fake_.Requests().at(0);
  EXPECT_EQ(req.method, "POST");
  EXPECT_EQ(req.target, "/v1/chat/completions");
  EXPECT_EQ(req.Header("Authorization"), "Bearer sk-test");
  EXPECT_EQ(req.Header("Content-Type"), "application/json");
  // With an Expect header, a client may wait for an interim response before it sends the body.
  EXPECT_FALSE(req.HasHeader("Expect"));

  // The ordered type keeps the keys as they arrived; the plain one would sort them and make the
  // order check below meaningless.
  nlohmann::ordered_json body = nlohmann::ordered_json::parse(req.body);
  std::vector<std::string> keys;
  for (auto& [k, v] : body.items()) keys.push_back(k);
  EXPECT_THAT(keys, ElementsAre("model", "messages", "max_tokens", "stream"));  // no "tools"
  EXPECT_EQ(body["model"], "model-x");
  EXPECT_EQ(body["max_tokens"], 4096);
  EXPECT_EQ(body["stream"], true);
  // Compared as text, so key order, the empty contents and the escaped arguments string are all
  // fixed.
  EXPECT_EQ(body["messages"].dump(),
            R"([{"role":"system","content":"sys"},{"role":"user","content":""},)"
            R"({"role":"assistant","content":"","tool_calls":[{"id":"c1","type":"function",)"
            R"("function":{"name":"read_file","arguments":"{\"path\":\"a\"}"}}]},)"
            R"({"role":"tool","content":"contents","tool_call_id":"c1"}])");
}

TEST_F(ProviderTest, ToolsAndTokenCapAndEmptyKey) {
  fake_.Push(Reply::Stream().Content("ok").Done());
  // A cap of 0 must drop "max_tokens" from the body, whereas the empty key does not drop the
  // Authorization header.
  auto p = NewProvider(fake_.BaseURL(), "", "m", 0, 60s);
  nlohmann::ordered_json tool = {
      {"type", "function"},
      {"function", {{"name", "read_file"}, {"description", "d"}, {"parameters", json::object()}}}};
  ASSERT_TRUE(p->complete(rt::Background(), kHello, {tool}, nullptr));
  ASSERT_TRUE(fake_.WaitForRequests(1, kWait));
  testing::RecordedRequest req = fake_.Requests().at(0);
  // The field is sent as "Bearer " with nothing after it; the server's
  // parser drops the trailing blank.
  EXPECT_TRUE(req.HasHeader("Authorization"));
  EXPECT_THAT(req.Header("Authorization"), ::testing::AnyOf("Bearer", "Bearer "));
  nlohmann::ordered_json body = nlohmann::ordered_json::parse(req.body);
  std::vector<std::string> keys;
  for (auto& [k, v] : body.items()) keys.push_back(k);
  EXPECT_THAT(keys, ElementsAre("model", "messages", "tools", "stream"));  // no "max_tokens"
  EXPECT_EQ(body["tools"][0], tool);
}

// ---- Streamed replies ----

TEST_F(ProviderTest, StreamHandsEachFragmentOverAndReturnsTheTrimmedText) {
  // Between the fragments stand things a reader must pass over: a comment, an event without data,
  // broken JSON, an empty choices list and empty content. One event has no blank after "data:" and
  // ends in odd line breaks, and the content after [DONE] must be ignored.
  fake_.Push(Reply::Stream()
                 .Raw(": keep-alive\n\n")
                 .Raw("event: message\nid: 7\nretry: 10\n\n")
                 .Content("  Hel")
                 .Pause(20ms)
                 .Raw("data: {not json\n\n")
                 .Raw("data: {\"choices\":[]}\n\n")
                 .Content("")
                 .Raw("data:{\"choices\":[{\"delta\":{\"content\":\"lo\"}}]}\r\r\n\n")
                 .Content(" wörld \n")
                 .Finish("stop")
                 .Done()
                 .Content("after done"));
  std::vector<std::string> pieces;
  rt::Result<Completion> got = Call(Make(), &pieces);
  ASSERT_TRUE(got) << got.error().Message();
  // Fragments keep their blanks, and the empty one is not handed over. The returned text is the
  // three joined and trimmed at the ends only.
  EXPECT_THAT(pieces, ElementsAre("  Hel", "lo", " wörld \n"));
  EXPECT_EQ(got->Text, "Hello wörld");
  EXPECT_TRUE(got->ToolCalls.empty());
}

TEST_F(ProviderTest, ContentTypeDecidesTheReplyForm) {
  // A stream content type in capitals with a parameter is still a stream.
  fake_.Push(Reply::Stream()
                 .Header("Content-Type", "Text/Event-Stream; charset=utf-8")
                 .Content("a")
                 .Done());
  // A one-shot completion: the callback is never called.
  fake_.Push(Reply::JSON(R"({"choices":[{"finish_reason":"tool_calls","message":{"role":"assistant",
      "content":"  whole answer \n","tool_calls":[{"id":"c9","type":"","function":{"name":"ls","arguments":"{}"}}]}},
      {"message":{"content":"second choice"}}],"usage":{"total_tokens":3}})"));
  // Both calls use the same provider, which shows that the form is chosen for each reply and not
  // remembered.
  auto p = Make();
  std::vector<std::string> pieces;
  rt::Result<Completion> streamed = Call(p, &pieces);
  ASSERT_TRUE(streamed) << streamed.error().Message();
  EXPECT_EQ(streamed->Text, "a");
  EXPECT_THAT(pieces, ElementsAre("a"));

  pieces.clear();
  rt::Result<Completion> whole = Call(p, &pieces);
  ASSERT_TRUE(whole) << whole.error().Message();
  EXPECT_TRUE(pieces.empty());
  EXPECT_EQ(whole->Text, "whole answer");
  // In a one-shot reply the empty type stays empty; on a stream it would become "function", as
  // call_c shows in the next test. The second choice is ignored.
  EXPECT_THAT(whole->ToolCalls, ElementsAre(ToolCall{"c9", "", {"ls", "{}"}}));
}

TEST_F(ProviderTest, ToolCallsStreamedByIndexComeBackOrdered) {
  // The calls arrive as 3, 0, 1 and must return as 0, 1, 3; the gap at 2 makes no entry. Pieces
  // are joined by index: for index 3, "wri" and "te" give "write", and the two argument parts give
  // {"path":"b"}. Later pieces leave id and type empty, which must not erase the first values.
  fake_.Push(Reply::Stream()
                 .ToolCall(3, "call_c", "", "wri", R"({"pa)")
                 .ToolCall(0, "call_a", "function", "read_", R"({"path":)")
                 .ToolCall(1, "call_b", "custom", "ls", "")
                 .ToolCall(0, "", "", "file", R"("a.txt"})")
                 .ToolCall(3, "", "", "te", R"(th":"b"})")
                 .Finish("tool_calls")
                 .Done());
  rt::Result<Completion> got = Call(Make());
  ASSERT_TRUE(got) << got.error().Message();
  EXPECT_EQ(got->Text, "");
  EXPECT_THAT(got->ToolCalls,
              ElementsAre(ToolCall{"call_a", "function", {"read_file", R"({"path":"a.txt"})"}},
                          ToolCall{"call_b", "custom", {"ls", ""}},
                          ToolCall{"call_c", "function", {"write", R"({"path":"b"})"}}));
}

TEST_F(ProviderTest, ConnectionsAreReused) {
  fake_.SetFallback(Reply::Stream().Content("x").Finish().Done());
  auto p = Make();
  for (int i = 0; i < 3; ++i) ASSERT_TRUE(Call(p));
  std::vector<testing::RecordedRequest> reqs = fake_.Requests();
  ASSERT_EQ(reqs.size(), 3u);
  // The same connection number on the later requests means that a finished stream returned its
  // connection to the pool.
  EXPECT_EQ(reqs[1].connection, reqs[0].connection);
  EXPECT_EQ(reqs[2].connection, reqs[0].connection);
}

TEST_F(ProviderTest, ConcurrentCallsShareTheProvider) {
  // The pause between the fragments holds each reply open, so that the four calls overlap.
  fake_.SetFallback(Reply::Stream().Content("a").Pause(10ms).Content("b").Done());
  auto p = Make();
  std::vector<std::future<rt::Result<Completion>>> calls;
  for (int i = 0; i < 4; ++i) {
    // Capturing by reference is fine here because `p` is declared before `calls`, so it outlives
    // the futures, whose destructors wait for their threads. No fragment list is passed, so the
    // threads share nothing but the provider.
    calls.push_back(std::async(std::launch::async, [&] { return Call(p); }));
  }
  for (auto& f : calls) {
    ASSERT_EQ(f.wait_for(kWait), std::future_status::ready);
    rt::Result<Completion> got = f.get();
    ASSERT_TRUE(got) << got.error().Message();
    EXPECT_EQ(got->Text, "ab");
  }
}

// ---- Failures ----

TEST_F(ProviderTest, ErrorStatusCutsTheBodyAt512Bytes) {
  const std::string notice(kOutputTruncatedNotice);
  // "€" is 3 bytes: 511 ASCII bytes and then one would split at 512.
  std::string euro = std::string(511, 'e') + "€" + "tail";
  // The rows cover a cut body, a cut that must not split a character, a custom reason phrase, a
  // body short enough to stay whole, and an empty body, after which the message ends in ": ".
  struct Case {
    Reply reply;
    std::string want;
  } cases[] = {
      {Reply::Status(429, std::string(2000, 'x')),
       "provider status 429 Too Many Requests: " + std::string(512, 'x') + notice},
      {Reply::Status(503, euro, "text/plain").Reason("Slow Down"),
       "provider status 503 Slow Down: " + std::string(511, 'e') + notice},
      {Reply::Status(400, R"({"error":{"message":"bad"}})"),
       R"(provider status 400 Bad Request: {"error":{"message":"bad"}})"},
      {Reply::Status(500, ""), "provider status 500 Internal Server Error: "},
  };
  auto p = Make();
  // One provider serves all rows, so a failed round must not spoil the next.
  for (Case& c : cases) {
    fake_.Push(c.reply);
    rt::Result<Completion> got = Call(p);
    ASSERT_FALSE(got);
    EXPECT_EQ(got.error().Message(), c.want);
  }
}

TEST_F(ProviderTest, FailureTexts) {
  struct Case {
    const char* name;
    Reply reply;
    std::string want;  // the whole text, or its start when `prefix`
    bool prefix = false;
  } cases[] = {
      {"one-shot error", Reply::JSON(R"({"error":{"message":"quota","type":"billing"}})"),
       "provider error: quota"},
      {"one-shot not JSON", Reply::JSON("<html>"), "provider response is not valid JSON: ", true},
      {"one-shot wrong type", Reply::JSON(R"({"choices":[{"message":{"content":5}}]})"),
       "provider response is not valid JSON: ", true},
      {"one-shot no choices", Reply::JSON(R"({"choices":[]})"), "provider returned no choices"},
      {"stream of nothing but [DONE]", Reply::Stream().Done(), "provider returned no choices"},
      {"stream error",
       Reply::Stream().Content("partial").Event({{"error", {{"message", "overloaded"}}}}).Done(),
       "provider error mid-stream: overloaded"},
      {"stream cut", Reply::Stream().Content("partial").Cut(), "provider response: ", true},
  };
  auto p = Make();
  for (Case& c : cases) {
    SCOPED_TRACE(c.name);
    fake_.Push(c.reply);
    rt::Result<Completion> got = Call(p);
    ASSERT_FALSE(got);
    if (c.prefix) {
      EXPECT_THAT(got.error().Message(), StartsWith(c.want));
      // The part after the prefix comes from a lower layer and is not fixed, but there must be
      // some.
      EXPECT_GT(got.error().Message().size(), c.want.size());
    } else {
      EXPECT_EQ(got.error().Message(), c.want);
    }
  }
}

// A provider that echoes the key: every relayed error text shows "***".
TEST_F(ProviderTest, AnEchoedKeyNeverReachesAnErrorText) {
  // The key has 14 bytes, so after 505 fillers it would lie across the limit of 512. Redacted
  // first, the two copies become six stars and the body is 511 bytes, which needs no cut and gets
  // no notice.
  const std::string key = "sk-live-4f9a2c";
  struct Case {
    const char* name;
    Reply reply;
    std::string want;
  } cases[] = {
      {"status body",
       Reply::Status(401, R"({"error":{"message":"Incorrect API key provided: sk-live-4f9a2c"}})"),
       R"(provider status 401 Unauthorized: {"error":{"message":"Incorrect API key provided: ***"}})"},
      // The key is taken out before the body is cut: no part of it shows.
      {"status body cut in the key", Reply::Status(401, std::string(505, 'x') + key + key),
       "provider status 401 Unauthorized: " + std::string(505, 'x') + "******"},
      {"one-shot error", Reply::JSON(R"({"error":{"message":"key sk-live-4f9a2c is revoked"}})"),
       "provider error: key *** is revoked"},
      {"mid-stream error",
       Reply::Stream().Content("a").Event({{"error", {{"message", "bad sk-live-4f9a2c!"}}}}),
       "provider error mid-stream: bad ***!"},
  };
  // The fixture's Make() has another key, so this test builds its own provider.
  auto p = NewProvider(fake_.BaseURL(), key, "model-x", 4096, 60s);
  for (Case& c : cases) {
    SCOPED_TRACE(c.name);
    fake_.Push(c.reply);
    rt::Result<Completion> got = Call(p);
    ASSERT_FALSE(got);
    EXPECT_EQ(got.error().Message(), c.want);
  }
  // An empty secret must leave the text alone, and overlapping matches are replaced from the left:
  // "kkk" loses its first two letters and keeps the third.
  EXPECT_EQ(RedactSecret("a sk b sk", ""), "a sk b sk");
  EXPECT_EQ(RedactSecret("kkk", "kk"), "***k");
}

TEST_F(ProviderTest, FinishReasonAloneIsAnEmptyReply) {
  // A choice that brings only a finish reason is a valid, empty reply, unlike the stream of
  // nothing but [DONE] above, which fails with "provider returned no choices".
  fake_.Push(Reply::Stream().Finish("length").Done());
  rt::Result<Completion> got = Call(Make());
  ASSERT_TRUE(got) << got.error().Message();
  EXPECT_EQ(got->Text, "");
  EXPECT_TRUE(got->ToolCalls.empty());
}

TEST_F(ProviderTest, MidStreamErrorKeepsTheFragmentsAlreadyHandedOver) {
  // The reply has no [DONE]: the error event itself ends the round. Fragments already handed over
  // cannot be taken back, so a caller may have shown text of a round that then fails.
  fake_.Push(
      Reply::Stream().Content("one ").Content("two").Event({{"error", {{"message", "boom"}}}}));
  std::vector<std::string> pieces;
  rt::Result<Completion> got = Call(Make(), &pieces);
  ASSERT_FALSE(got);
  EXPECT_EQ(got.error().Message(), "provider error mid-stream: boom");
  EXPECT_THAT(pieces, ElementsAre("one ", "two"));
}

TEST_F(ProviderTest, UnreachableProviderFailsTheRequest) {
  uint16_t port;
  {
    // The inner scope destroys the fake before the call, which leaves a port number where its
    // server no longer listens.
    FakeProvider gone;
    port = gone.Port();
  }
  auto p = NewProvider("http://127.0.0.1:" + std::to_string(port) + "/v1", "k", "m", 0, 60s);
  rt::Result<Completion> got = p->complete(rt::Background(), kHello, {}, nullptr);
  ASSERT_FALSE(got);
  EXPECT_THAT(got.error().Message(), StartsWith("provider request: "));

  auto bad = NewProvider("ftp://127.0.0.1/v1", "k", "m", 0, 60s);
  got = bad->complete(rt::Background(), kHello, {}, nullptr);
  ASSERT_FALSE(got);
  // There is no "provider request: " prefix, because exchange() returns an unusable URL's error as
  // it is: nothing was sent.
  EXPECT_EQ(got.error().Message(), "unsupported URL scheme \"ftp\"");
}

// ---- Watchdog and cancellation ----

TEST_F(ProviderTest, IdleTimeoutDuringTheStream) {
  fake_.Push(Reply::Stream().Content("Hel").Stall());
  std::vector<std::string> pieces;
  rt::Result<Completion> got = Call(Make(2s), &pieces);
  ASSERT_FALSE(got);
  // The prefix is "provider response", since the header had already arrived; the next test stalls
  // earlier and gets "provider request".
  EXPECT_EQ(got.error().Message(),
            "provider response: provider stream stalled: no data from the provider for 2s (idle "
            "timeout)");
  EXPECT_THAT(pieces, ElementsAre("Hel"));
  // The server must see the connection close, which shows that the stalled stream was dropped and
  // not left open.
  EXPECT_TRUE(fake_.WaitForDisconnects(1, kWait));
}

TEST_F(ProviderTest, IdleTimeoutBeforeTheHeader) {
  fake_.Push(Reply::Silent());
  rt::Result<Completion> got = Call(Make(2s));
  ASSERT_FALSE(got);
  EXPECT_EQ(
      got.error().Message(),
      "provider request: provider stream stalled: no data from the provider for 2s (idle timeout)");
  EXPECT_TRUE(fake_.WaitForDisconnects(1, kWait));
}

TEST_F(ProviderTest, DataKeepsTheIdleCheckAwayUntilTheHardCap) {
  // Each gap of 50 ms is far below the idle limit of 1 s, so that limit keeps being pushed back.
  // The data would last 20 s, so the cap of 2 s is what ends the call.
  Reply steady = Reply::Stream();
  for (int i = 0; i < 400; ++i) steady.Content("x").Pause(50ms);  // 20 s of steady data
  fake_.Push(steady);
  // Taken before the call starts, so the measured time includes the whole span of the cap and
  // cannot fall short of it.
  auto started = rt::Clock::now();
  rt::Result<Completion> got = Call(Make(/*idle=*/1s, /*cap=*/2s));
  ASSERT_FALSE(got);
  EXPECT_EQ(got.error().Message(),
            "provider response: provider stream exceeded the per-round hard cap of 2s");
  EXPECT_GE(rt::Clock::now() - started, 2s);
}

TEST_F(ProviderTest, CancellationEndsTheCallAndClosesTheStream) {
  struct Case {
    const char* name;
    Reply reply;
    bool waitForFragment;
    const char* want;
  } cases[] = {
      {"during the stream", Reply::Stream().Content("a").Stall(), true,
       "provider response: context canceled"},
      {"before the header", Reply::Silent(), false, "provider request: context canceled"},
  };
  // The long idle limit keeps the watchdog out of the way, so that the cancellation is what ends
  // each call.
  auto p = Make(/*idle=*/5min);
  // The fake counts requests and disconnects over the whole test, so the second case has to wait
  // for 2 and not 1.
  size_t n = 0;
  for (Case& c : cases) {
    SCOPED_TRACE(c.name);
    fake_.Push(c.reply);
    // A cancelled context stays cancelled, so each case needs its own.
    rt::ContextPtr run = rt::WithCancel(rt::Background());
    // A promise can be set once; a second fragment would throw from the callback. The reply with
    // content sends exactly one.
    std::promise<void> fragment;
    auto call = std::async(std::launch::async, [&] {
      return p->complete(run, kHello, {}, [&](std::string_view) { fragment.set_value(); });
    });
    ++n;
    // Cancelling must hit the intended stage. A received fragment proves that the stream is being
    // read; for the silent reply, the recorded request proves that the call is waiting for a
    // header.
    if (c.waitForFragment) {
      ASSERT_EQ(fragment.get_future().wait_for(kWait), std::future_status::ready);
    } else {
      ASSERT_TRUE(fake_.WaitForRequests(n, kWait));
    }
    run->Cancel();
    ASSERT_EQ(call.wait_for(kWait), std::future_status::ready);
    rt::Result<Completion> got = call.get();
    ASSERT_FALSE(got);
    EXPECT_EQ(got.error().Message(), c.want);
    // The wrapping adds a prefix but must keep the cause, so that callers can tell a cancellation
    // from a provider failure without reading the text.
    EXPECT_TRUE(rt::Is(got.error(), rt::ErrCanceled));
    EXPECT_TRUE(fake_.WaitForDisconnects(n, kWait));
  }
}

}  // namespace
}  // namespace bellwick::tervald
