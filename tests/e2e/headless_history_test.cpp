// History of a headless agent against the real gateway: a fake agent that
// announced "tervald" streams finished runs over the reliable chat ingress
// (checkpoints and terminals with Zstandard projections), and a browser asks
// it for its history through `agent_request`. The gateway answers from the
// content snapshots it holds, without a word to the agent; an agent without
// "tervald" gets the same requests relayed.
#include <gtest/gtest.h>

#include <chrono>
#include <csignal>
#include <memory>
#include <nlohmann/json.hpp>
#include <string>
#include <vector>

#include "proto/v2/gateway.pb.h"
#include "proto/v2/gateway_ws.pb.h"
#include "session/internal/ingress_test_support.h"
#include "support/gateway_process.h"
#include "support/ingress_agent.h"
#include "support/peers.h"
#include "support/tervald_process.h"
#include "tervald/testing.h"

namespace bellwick::e2e {
namespace {

using namespace std::chrono_literals;
using nlohmann::json;

constexpr const char* kHeadless = "agent-headless";
constexpr const char* kDesktop = "agent-desktop";
// Passed to each agent whose history the gateway should answer itself. The desktop agent is built
// without this list, and its requests are expected to be relayed.
const std::vector<std::string> kHeadlessCaps = {"CHAT_INGRESS_V1", "task", "tervald"};

// Each row is {id, kind, text}, for example {"u1", "user", "runs"}. The resulting JSON text serves
// as a run's checkpoint or as its final transcript.
std::string Entries(const std::vector<std::vector<std::string>>& rows) {
  return session::testing::TranscriptJSON(rows);
}

// Each test gets its own gateway process, one signed-in headless agent and one browser. Run fills
// the gateway with finished runs on the agent side, while List and Get read them back through Ask
// on the browser side.
class HeadlessHistoryE2E : public ::testing::Test {
 protected:
  void SetUp() override {
    auto g = GatewayProcess::Start({});
    ASSERT_TRUE(g.ok()) << g.error().Message();
    gateway_ = std::move(*g);
    headless_ = std::make_unique<IngressAgent>(gateway_->port(), kHeadless, kHeadlessCaps);
    browser_ = TestBrowser::SignIn(gateway_->port());
    // A fatal failure in SetUp makes GoogleTest skip the test body, so the tests use these members
    // without checking them again.
    ASSERT_TRUE(headless_->ok() && browser_);
  }
  void TearDown() override {
    // TearDown also runs after a failed SetUp, when gateway_ may still be null.
    if (gateway_) gateway_->Stop(SIGTERM, 10s);
  }

  // One finished run of `conv`: an optional checkpoint, then the terminal.
  void Run(IngressAgent& agent, const std::string& conv, const std::string& run,
           const std::string& final, const std::string& checkpoint = "") {
    // The terminal's first argument is the number of records ahead of it: 0 when it stands alone,
    // 1 when a checkpoint was pushed first. It is read before the push, so the terminal does not
    // count itself.
    std::vector<gw::ChatIngressRecord> records;
    if (!checkpoint.empty()) records.push_back(Checkpoint(0, 1, checkpoint));
    records.push_back(Terminal(records.size(), 2, final));  // covers what came before it
    // Run ids are the agent's own, one cursor each: make them unique.
    const std::string rid = agent.Batch(conv + "-" + run, conv, 1, std::move(records));
    // Checking the acknowledgement before returning lets a test list or read the conversation
    // right after Run, and fixes the order in which runs are stored. A failed ASSERT leaves this
    // helper only; the calling test goes on.
    auto ack = agent.AckFor(rid);
    ASSERT_TRUE(ack) << "no acknowledgement for " << conv;
    EXPECT_EQ(ack->error_code(), "") << ack->ShortDebugString();
    EXPECT_TRUE(ack->terminal_committed());
  }

  // Asks the agent through the relay; the answer must be an agent_response
  // under the browser's own id.
  gw::AgentEnvelope Ask(const std::string& agent,
                        const std::function<void(gw::GatewayEnvelope&)>& fill) {
    // The callback fills in just the inner envelope. The returned id is the key by which the
    // matching answer is picked out.
    const std::string rid =
        browser_->Request(agent, [&](gw::WebClientFrame& f) { fill(*f.mutable_agent_request()); });
    auto answer = browser_->Answer(rid);
    if (!answer || !answer->has_agent_response()) {
      // ASSERT macros need a void function, so the failure is recorded by hand. The empty envelope
      // then also fails the response check in List or Get, which go on with default messages
      // instead of dereferencing a missing answer.
      ADD_FAILURE() << "no agent_response: " << (answer ? answer->ShortDebugString() : "none");
      return {};
    }
    EXPECT_EQ(answer->request_id(), rid);
    EXPECT_EQ(answer->agent_id(), agent);
    // The id has to match twice, on the browser frame and on the envelope inside it.
    EXPECT_EQ(answer->agent_response().request_id(), rid);
    return answer->agent_response();
  }
  // Page and size are sent unchanged, so tests can pass zero, negative or oversized values to
  // exercise the gateway's own limits.
  gw::HistoryListResponse List(const std::string& agent, int32_t page, int32_t size) {
    gw::AgentEnvelope r = Ask(agent, [&](gw::GatewayEnvelope& e) {
      e.mutable_history_list()->set_page(page);
      e.mutable_history_list()->set_page_size(size);
      // A folder that no conversation has: the tests still expect full lists, so this field must
      // not filter the result.
      e.mutable_history_list()->set_cwd("/ignored");
    });
    EXPECT_TRUE(r.has_history_list_resp()) << r.ShortDebugString();
    return r.history_list_resp();
  }
  // A max of 0 asks for the whole transcript; a positive one asks for that many entries from its
  // end.
  gw::HistoryGetResponse Get(const std::string& agent, const std::string& conv, int32_t max) {
    gw::AgentEnvelope r = Ask(agent, [&](gw::GatewayEnvelope& e) {
      e.mutable_history_get()->set_conversation_id(conv);
      e.mutable_history_get()->set_max_messages(max);
    });
    EXPECT_TRUE(r.has_history_get_resp()) << r.ShortDebugString();
    return r.history_get_resp();
  }
  // Keeps the order of the response, so comparing the result checks sorting as well as membership.
  static std::vector<std::string> Ids(const gw::HistoryListResponse& r) {
    std::vector<std::string> out;
    for (const auto& c : r.conversations()) out.push_back(c.id());
    return out;
  }

  // Members are destroyed in reverse order, so the browser and the agent go before the gateway
  // object they connect to.
  std::unique_ptr<GatewayProcess> gateway_;
  std::unique_ptr<IngressAgent> headless_;
  std::unique_ptr<TestBrowser> browser_;
};

TEST_F(HeadlessHistoryE2E, ListTitlesCountsAndPages) {
  IngressAgent& a = *headless_;
  // 100 letters against an expected title of 96: this pins the cut for plain ASCII.
  Run(a, "c-ascii", "r1",
      Entries({{"u1", "user", std::string(100, 'a')}, {"a1", "assistant", "ok"}}));
  // The title skips the assistant entry and comes from the first user entry. After 95 letters, the
  // two-byte é would take bytes 96 and 97, so a cut at 96 would split it; the expected title stops
  // at 95 instead.
  Run(a, "c-cut", "r1",
      Entries(
          {{"a0", "assistant", "no title"}, {"u1", "user", std::string(95, 'b') + "\xc3\xa9zz"}}));
  // The kind is matched whatever its case, and the title is the first line with its leading spaces
  // removed.
  Run(a, "c-upper", "r1", Entries({{"u1", "USER", "  First line\nsecond line"}}));
  // Two runs; the first one's terminal replaces its checkpoint.
  Run(a, "c-runs", "r1",
      Entries({{"u1", "user", "runs"}, {"a1", "assistant", "one"}, {"t1", "tool_call", "ls"}}),
      Entries({{"u1", "user", "runs"}}));
  Run(a, "c-runs", "r2", Entries({{"u1", "user", "again"}, {"a1", "assistant", "two"}}));
  // An empty transcript yields no list entry, which is why five conversations are written but four
  // are expected.
  Run(a, "c-empty", "r1", "[]");

  gw::HistoryListResponse all = List(kHeadless, 1, 0);
  // The newest conversation comes first, so this is the reverse of the order of writing.
  EXPECT_EQ(Ids(all), (std::vector<std::string>{"c-runs", "c-upper", "c-cut", "c-ascii"}));
  EXPECT_EQ(all.total_count(), 4);
  ASSERT_EQ(all.conversations_size(), 4);
  EXPECT_EQ(all.conversations(0).title(), "runs");
  // Three entries from the first run's terminal plus two from the second. Counting the replaced
  // checkpoint as well would give 6.
  EXPECT_EQ(all.conversations(0).message_count(), 5);
  EXPECT_EQ(all.conversations(1).title(), "First line");
  EXPECT_EQ(all.conversations(1).message_count(), 1);
  EXPECT_EQ(all.conversations(2).title(), std::string(95, 'b'));
  EXPECT_EQ(all.conversations(3).title(), std::string(96, 'a'));
  for (const auto& c : all.conversations()) {
    EXPECT_GT(c.created_at(), 0) << c.id();
    EXPECT_GE(c.updated_at(), c.created_at()) << c.id();
    EXPECT_EQ(c.cwd(), "");
  }

  struct Page {
    int32_t page, size;
    std::vector<std::string> ids;
  };
  // Pages below 1 act as page 1, and a page past the end is empty. In the last case 10737419 * 200
  // is 2147483800, just above the 32-bit maximum of 2147483647; a wrapped offset would be
  // negative.
  for (const Page& p : std::vector<Page>{
           {2, 1, {"c-upper"}},
           {0, 1, {"c-runs"}},
           {-3, 2, {"c-runs", "c-upper"}},
           {5, 1, {}},
           {10737420, 200, {}},  // (page - 1) * size overflows 32 bits
       }) {
    gw::HistoryListResponse r = List(kHeadless, p.page, p.size);
    EXPECT_EQ(Ids(r), p.ids) << p.page << "/" << p.size;
    // The total covers the whole list even when the requested page is empty.
    EXPECT_EQ(r.total_count(), 4) << p.page << "/" << p.size;
  }
}

TEST_F(HeadlessHistoryE2E, PageSizeDefaultsAndLimit) {
  IngressAgent many(gateway_->port(), "agent-many", kHeadlessCaps);
  ASSERT_TRUE(many.ok());
  // 205 is five more than the largest page, so a second page of the maximum size has a short
  // remainder to show.
  for (int i = 0; i < 205; ++i)
    Run(many, "conv-" + std::to_string(i), "r",
        Entries({{"u1", "user", "question " + std::to_string(i)}}));
  gw::HistoryListResponse r = List("agent-many", 1, 0);
  // A size of 0 means the default of 80.
  EXPECT_EQ(r.conversations_size(), 80);
  EXPECT_EQ(r.total_count(), 205);
  ASSERT_GT(r.conversations_size(), 0);
  EXPECT_EQ(r.conversations(0).id(), "conv-204");
  r = List("agent-many", 1, 500);
  EXPECT_EQ(r.conversations_size(), 200);
  // The offset has to use the capped size: 1 * 200 leaves the five oldest conversations, whereas 1
  // * 500 would lie past the end.
  r = List("agent-many", 2, 500);
  EXPECT_EQ(Ids(r), (std::vector<std::string>{"conv-4", "conv-3", "conv-2", "conv-1", "conv-0"}));
  EXPECT_EQ(List(kHeadless, 1, 80).total_count(),
            0);  // another agent's conversations are not listed
}

TEST_F(HeadlessHistoryE2E, TranscriptsAndWhatNeverReachesTheAgent) {
  IngressAgent& a = *headless_;
  // Six entries over two runs, written with their own key order and spacing.
  const std::string first =
      "[{\"kind\":\"user\", \"id\":\"u1\", \"text\":\"q1\"}, "
      "{\"id\":\"a1\",\"kind\":\"assistant\",\"text\":\"a1\"},"
      "{\"id\":\"t1\",\"kind\":\"tool_call\",\"text\":\"ls\"}]";
  const std::string second =
      "[ {\"id\":\"u1\",\"kind\":\"user\",\"text\":\"q2\"},\n "
      "{\"id\":\"r1\",\"kind\":\"tool_result\",\"text\":\"x y\"},"
      "\n {\"text\" : \"done \\u00e9\", \"kind\" : \"assistant\", \"id\" : \"a1\", \"attachments\" "
      ": [ {\"name\" : \"f.txt\"} ] } ]";
  Run(a, "c-get", "r1", first);
  Run(a, "c-get", "r2", second);
  Run(a, "c-empty", "r1", "[]");

  // The padded id is trimmed before the lookup. A limit of 2 picks the last two of the six
  // entries, both from the second run.
  gw::HistoryGetResponse got = Get(kHeadless, " c-get ", 2);
  EXPECT_EQ(got.conversation_id(), "c-get");
  EXPECT_EQ(
      got.messages_json(),
      "[{\"id\":\"r1\",\"kind\":\"tool_result\",\"text\":\"x y\"},"
      "{\"text\":\"done "
      "\\u00e9\",\"kind\":\"assistant\",\"id\":\"a1\",\"attachments\":[{\"name\":\"f.txt\"}]}]");
  // This total counts the entries in the answer; the conversation's full count of 6 is in
  // message_count below.
  EXPECT_EQ(got.total_message_count(), 2);
  EXPECT_EQ(got.returned_message_count(), 2);
  EXPECT_FALSE(got.has_more());
  EXPECT_EQ(got.conversation().id(), "c-get");
  // The title still comes from the first run, although its user entry is outside the returned
  // tail.
  EXPECT_EQ(got.conversation().title(), "q1");
  EXPECT_EQ(got.conversation().message_count(), 6);
  // The list reports a creation time, but a single read leaves it at 0.
  EXPECT_EQ(got.conversation().created_at(), 0);
  EXPECT_GT(got.conversation().updated_at(), 0);

  got = Get(kHeadless, "c-get", 0);
  EXPECT_EQ(got.returned_message_count(), 6);
  EXPECT_EQ(json::parse(got.messages_json()).size(), 6u);

  // A conversation of another agent, an unknown one, an empty id and an
  // "[]" transcript: only the trimmed id comes back.
  IngressAgent other(gateway_->port(), "agent-other", kHeadlessCaps);
  ASSERT_TRUE(other.ok());
  Run(other, "c-theirs", "r1", Entries({{"u1", "user", "secret"}}));
  for (const std::string& conv : {std::string("  c-theirs "), std::string("missing"),
                                  std::string("   "), std::string("c-empty")}) {
    gw::HistoryGetResponse none = Get(kHeadless, conv, 0);
    // Only the id is set here, so comparing the printed forms also catches a title, count or
    // message that should not be there.
    gw::HistoryGetResponse want;
    // For "  c-theirs " the first non-blank is at 2 and the last at 9, giving 8 characters. An id
    // of blanks alone finds none and becomes empty.
    const size_t b = conv.find_first_not_of(' ');
    want.set_conversation_id(
        b == std::string::npos ? "" : conv.substr(b, conv.find_last_not_of(' ') - b + 1));
    EXPECT_EQ(none.ShortDebugString(), want.ShortDebugString()) << "[" << conv << "]";
  }

  // None of those requests reached the agent: the first envelope it sees is
  // this relayed rename.
  const std::string rid = browser_->Request(kHeadless, [](gw::WebClientFrame& f) {
    f.mutable_agent_request()->mutable_history_rename()->set_conversation_id("c-get");
  });
  auto seen = a.NextOther();
  ASSERT_TRUE(seen);
  EXPECT_TRUE(seen->has_history_rename()) << seen->ShortDebugString();
  // The gateway puts its own prefix and a colon before the browser's id. Without a colon, npos + 1
  // wraps to 0 and the whole id would be compared.
  EXPECT_EQ(seen->request_id().substr(seen->request_id().find(':') + 1), rid);
  EXPECT_EQ(a.OthersWaiting(), 0u);
}

TEST_F(HeadlessHistoryE2E, AnAgentWithoutTervaldGetsItsHistoryRequestsRelayed) {
  IngressAgent desktop(gateway_->port(), kDesktop);
  ASSERT_TRUE(desktop.ok());
  // The gateway now holds a run for this agent too, so the relay below cannot be explained by a
  // lack of stored content.
  Run(desktop, "c-desk", "r1", Entries({{"u1", "user", "kept by the desktop"}}));
  const std::string rid = browser_->Request(kDesktop, [](gw::WebClientFrame& f) {
    f.mutable_agent_request()->mutable_history_list()->set_page_size(0);
  });
  auto seen = desktop.NextOther();
  ASSERT_TRUE(seen && seen->has_history_list()) << (seen ? seen->ShortDebugString() : "none");
  EXPECT_EQ(seen->history_list().page_size(), 80);  // as the guard normalised it
  gw::AgentEnvelope reply;
  // The agent must echo the id it received, prefix included; the browser then gets the answer
  // under its own id.
  reply.set_request_id(seen->request_id());
  reply.mutable_history_list_resp()->set_total_count(42);
  ASSERT_TRUE(desktop.agent().SendEnvelope(reply));
  auto answer = browser_->Answer(rid);
  ASSERT_TRUE(answer && answer->has_agent_response());
  // The gateway holds one conversation for this agent, so 42 can only have come from the agent's
  // reply.
  EXPECT_EQ(answer->agent_response().history_list_resp().total_count(), 42);
  EXPECT_EQ(answer->agent_response().history_list_resp().conversations_size(), 0);
}

// A real tervald answers a browser's chat turn through a fake provider; its
// conversation is then listed and read back by the gateway alone.
TEST_F(HeadlessHistoryE2E, ARealTervaldConversationIsListedAndReadBack) {
  // Declared before the tervald process so that it is destroyed after it and stays reachable
  // throughout.
  tervald::testing::FakeProvider provider;
  provider.Push(
      tervald::testing::Reply::Stream().Content("Hello ").Content("there").Finish().Done());
  const std::string agent = "agent-tervald-history";
  auto t = TervaldProcess::StartSignedIn({.gateway = AgentEndpoint(gateway_->port()),
                                          .agent_id = agent,
                                          .provider_url = provider.BaseURL() + "//"},
                                         20s);
  ASSERT_TRUE(t.ok()) << t.error().Message();

  // The subscription is confirmed before the chat is submitted, so the browser cannot miss the
  // run_finished event it waits for below.
  const std::string sub = browser_->SubscribeChat(agent, "conv-t");
  auto subscribed = browser_->Answer(sub);
  ASSERT_TRUE(subscribed && subscribed->has_chat_subscribed());
  const std::string rid = browser_->SubmitChat(agent, "conv-t", "req-t", "Say hello\nplease");
  auto accepted = browser_->Answer(rid);
  ASSERT_TRUE(accepted && accepted->has_chat_accepted())
      << (accepted ? accepted->ShortDebugString() : "none");
  auto finished = browser_->WaitFor(
      [](const gw::WebServerFrame& x) {
        // The type test comes first because parsing the empty payload of another kind of frame
        // would throw.
        return x.has_chat_event() &&
               json::parse(x.chat_event().payload_json())["type"] == "run_finished";
      },
      20s);
  ASSERT_TRUE(finished);

  gw::HistoryListResponse list = List(agent, 1, 80);
  ASSERT_EQ(list.conversations_size(), 1) << list.ShortDebugString();
  EXPECT_EQ(list.conversations(0).id(), "conv-t");
  // The title is cut at the line break, while the stored message checked below keeps both lines.
  EXPECT_EQ(list.conversations(0).title(), "Say hello");
  EXPECT_EQ(list.conversations(0).message_count(), 2);
  gw::HistoryGetResponse got = Get(agent, "conv-t", 0);
  json messages = json::parse(got.messages_json());
  ASSERT_EQ(messages.size(), 2u) << got.messages_json();
  EXPECT_EQ(messages[0]["kind"], "user");
  EXPECT_EQ(messages[0]["text"], "Say hello\nplease");
  EXPECT_EQ(messages[1]["kind"], "assistant");
  // The two streamed pieces end up as one assistant entry.
  EXPECT_EQ(messages[1]["text"], "Hello there");
  // Stopped here while the gateway is still up, since TearDown ends the gateway after the test
  // body.
  auto st = (*t)->Stop(SIGTERM, 20s);
  EXPECT_TRUE(st && st->exited);
}

}  // namespace
}  // namespace bellwick::e2e
