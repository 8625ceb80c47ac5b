/*
 * Checks the JSON encoding, the error mapping, the request IDs and the wait for an agent's reply.
 * Handlers run through the recorded test server, and the wait runs on an event loop of its own for
 * each case, so no network or agent is needed. The wait cases set up one ending each, by queueing,
 * closing, cancelling or timing out, and compare the result with the error that a handler would
 * see.
 */
#include "handler/http.h"

#include <gtest/gtest.h>

#include <boost/asio/co_spawn.hpp>
#include <boost/asio/detached.hpp>
#include <boost/asio/io_context.hpp>
#include <boost/asio/use_future.hpp>
#include <regex>
#include <set>

#include "net/testing.h"

namespace bellwick::handler {
namespace {

TEST(EncodeJSONTest, FollowsTheAnswerRules) {
  struct Case {
    nlohmann::json value;
    std::string want;
  };
  // The expected texts are whole answers, line feed included. In the key-order case the bytes are
  // B 0x42, _ 0x5F, a 0x61 and b 0x62, so the capital comes first and the underscore before the
  // small letters.
  const Case cases[] = {
      {nlohmann::json{{"ok", true}}, "{\"ok\":true}\n"},
      // Map keys in byte order, whatever the insertion order.
      {nlohmann::json{{"b", 1}, {"a", 2}, {"B", 3}, {"_", 4}},
       "{\"B\":3,\"_\":4,\"a\":2,\"b\":1}\n"},
      {nlohmann::json{{"error", "<script>&</script>"}},
       "{\"error\":\"\\u003cscript\\u003e\\u0026\\u003c/script\\u003e\"}\n"},
      {nlohmann::json{{"k<", "line\nbreak \"q\" \\ \t"}},
       "{\"k\\u003c\":\"line\\nbreak \\\"q\\\" \\\\ \\t\"}\n"},
      {nlohmann::json("\xe2\x80\xa8\xe2\x80\xa9 caf\xc3\xa9"), "\"\\u2028\\u2029 caf\xc3\xa9\"\n"},
      {nlohmann::json("bad \xff byte"), "\"bad \xef\xbf\xbd byte\"\n"},
      {nlohmann::json(std::string("\x01", 1)), "\"\\u0001\"\n"},
      {nlohmann::json::array(), "[]\n"},
  };
  for (const Case& tc : cases) EXPECT_EQ(EncodeJSON(tc.value), tc.want);
}

TEST(WriteJSONTest, WritesStatusTypeAndBody) {
  // The lambda captures nothing, so its coroutine depends on no closure that could be gone when it
  // runs.
  net::Handler h = [](net::Request& req, net::ResponseWriter& w) -> net::Task {
    if (req.Path() == "/err") {
      writeError(w, 409, "a & b");
    } else {
      writeJSON(w, 201, nlohmann::json{{"x", 1}});
    }
    // Makes the lambda a coroutine although it awaits nothing; without it the body would return no
    // task.
    co_return;
  };
  net::testing::TestRequest ok_req;
  ok_req.target = "/ok";
  net::testing::Recorded ok = net::testing::Serve(h, ok_req);
  EXPECT_EQ(ok.status, 201);
  EXPECT_EQ(ok.header.Get("Content-Type"), "application/json");
  EXPECT_EQ(ok.body, "{\"x\":1}\n");
  net::testing::TestRequest err_req;
  err_req.target = "/err";
  net::testing::Recorded err = net::testing::Serve(h, err_req);
  EXPECT_EQ(err.status, 409);
  // The ampersand comes back escaped, which shows that writeError goes through the same encoder as
  // the other answers.
  EXPECT_EQ(err.body, "{\"error\":\"a \\u0026 b\"}\n");
}

TEST(GatewayErrorStatusTest, PassesOnlyClientCodes) {
  struct Case {
    int code;
    int want;
  };
  // Besides the five codes passed on, the table holds client codes that are not (410, 429), server
  // codes, and values that are no HTTP status (0, -1); each of these must become 502.
  const Case cases[] = {{400, 400}, {401, 401}, {403, 403}, {404, 404}, {409, 409}, {0, 502},
                        {429, 502}, {500, 502}, {502, 502}, {410, 502}, {-1, 502}};
  for (const Case& tc : cases) {
    gateway::v2::ErrorResponse e;
    e.set_code(tc.code);
    EXPECT_EQ(GatewayErrorStatus(&e), tc.want) << tc.code;
  }
  EXPECT_EQ(GatewayErrorStatus(nullptr), 502);
}

TEST(ErrorMessageTest, NamesTheUsualFailures) {
  const rt::Error other = rt::NewError("agent said no");
  struct Case {
    rt::Error err;
    std::string want;
  };
  // The wrapped entries prove that the cause is found beneath added text. The last entry matches
  // no known cause and must keep its own message.
  const Case cases[] = {
      {rt::Error(), "fallback text"},
      {rt::ErrDeadlineExceeded, "request timed out"},
      {rt::Wrap("wait", rt::ErrDeadlineExceeded), "request timed out"},
      {rt::ErrCanceled, "request canceled"},
      {session::ErrAgentOffline, "agent offline"},
      {rt::Wrap("send", session::ErrAgentOffline), "agent offline"},
      {other, "agent said no"},
  };
  for (const Case& tc : cases) EXPECT_EQ(errorMessage(tc.err, "fallback text"), tc.want);
}

TEST(NewRequestIDTest, IsAFreshCanonicalVersion4UUID) {
  // The third group must start with the version digit 4, and the fourth with 8, 9, a or b, the
  // digits whose top two bits are 10, as the UUID variant requires.
  const std::regex form("^[0-9a-f]{8}-[0-9a-f]{4}-4[0-9a-f]{3}-[89ab][0-9a-f]{3}-[0-9a-f]{12}$");
  std::set<std::string> seen;
  for (int i = 0; i < 100; ++i) {
    std::string id = newRequestID();
    EXPECT_TRUE(std::regex_match(id, form)) << id;
    seen.insert(id);
  }
  // A set drops duplicates, so 100 entries mean that all 100 IDs differ.
  EXPECT_EQ(seen.size(), 100u);
}

// Runs waitForEnvelope on a private loop.
rt::Result<session::AgentEnvelopePtr> Wait(rt::ContextPtr ctx,
                                           rt::ChanPtr<session::AgentEnvelopePtr> replies,
                                           rt::ContextPtr done) {
  boost::asio::io_context io;
  // Empty until the coroutine stores its result, so the result needs no default value.
  std::optional<rt::Result<session::AgentEnvelopePtr>> out;
  // The lambda object is a temporary that is gone before the loop runs. Its values are therefore
  // passed as arguments, which are kept in the coroutine's frame, and not captured.
  boost::asio::co_spawn(
      io,
      [](auto ctx, auto replies, auto done, auto* out) -> boost::asio::awaitable<void> {
        out->emplace(co_await waitForEnvelope(ctx, replies, done));
      }(ctx, replies, done, &out),
      boost::asio::detached);
  // Blocks until the coroutine has finished, which keeps the pointer to out valid and makes the
  // dereference below legal.
  io.run();
  return std::move(*out);
}

TEST(WaitForEnvelopeTest, ReturnsTheFirstOfAnswerStreamEndAndContextEnd) {
  auto answer = std::make_shared<gateway::v2::AgentEnvelope>();
  answer->set_request_id("r1");

  {  // An answer already queued.
    auto q = rt::MakeChan<session::AgentEnvelopePtr>(64);
    q->TrySend(answer);
    auto r = Wait(rt::WithCancel(nullptr), q, rt::WithCancel(nullptr));
    ASSERT_TRUE(r);
    EXPECT_EQ((*r)->request_id(), "r1");
  }
  {  // The queue closed.
    auto q = rt::MakeChan<session::AgentEnvelopePtr>(64);
    q->Close();
    auto r = Wait(rt::WithCancel(nullptr), q, rt::WithCancel(nullptr));
    ASSERT_FALSE(r);
    EXPECT_TRUE(rt::Is(r.error(), session::ErrAgentOffline));
  }
  {  // The stream's done signal.
    auto q = rt::MakeChan<session::AgentEnvelopePtr>(64);
    auto done = rt::WithCancel(nullptr);
    // Only the stream's signal has ended and the caller's context is still live, so the result
    // must be the offline error and not a cancellation.
    done->Cancel();
    auto r = Wait(rt::WithCancel(nullptr), q, done);
    ASSERT_FALSE(r);
    EXPECT_TRUE(rt::Is(r.error(), session::ErrAgentOffline));
  }
  {  // The caller's deadline.
    // Nothing is ever sent on this queue, so the 20 ms deadline is the one thing that can end the
    // wait.
    auto q = rt::MakeChan<session::AgentEnvelopePtr>(64);
    auto r =
        Wait(rt::WithTimeout(nullptr, std::chrono::milliseconds(20)), q, rt::WithCancel(nullptr));
    ASSERT_FALSE(r);
    EXPECT_TRUE(rt::Is(r.error(), rt::ErrDeadlineExceeded));
    EXPECT_EQ(errorMessage(r.error(), ""), "request timed out");
  }
  {  // The caller's cancellation.
    auto q = rt::MakeChan<session::AgentEnvelopePtr>(64);
    auto ctx = rt::WithCancel(nullptr);
    // Cancelled before the wait starts: a context that has already ended must be noticed too.
    ctx->Cancel();
    auto r = Wait(ctx, q, rt::WithCancel(nullptr));
    ASSERT_FALSE(r);
    EXPECT_TRUE(rt::Is(r.error(), rt::ErrCanceled));
  }
}

}  // namespace
}  // namespace bellwick::handler
