// Chat commands against the real gateway: a browser on "/ws/v2" submits,
// repeats and cancels chat commands for a test agent on "/ws/v2/agent" that
// answers (or ignores) the gateway's pings; a subscribed browser follows the
// conversation. Short chat time-outs come from the gateway's own "-chat-…"
// options.
#include <gtest/gtest.h>

#include <chrono>
#include <csignal>
#include <functional>
#include <memory>
#include <nlohmann/json.hpp>
#include <optional>
#include <string>
#include <vector>

#include "proto/v2/gateway.pb.h"
#include "proto/v2/gateway_ws.pb.h"
#include "support/gateway_process.h"
#include "support/log_line.h"
#include "support/peers.h"

namespace bellwick::e2e {
namespace {

using namespace std::chrono_literals;
using Clock = std::chrono::steady_clock;

// Limit for a single wait unless the caller passes its own. Waits for something slower than this
// must do so: the cancel test passes 25 s because the confirmation window alone takes 15 s.
constexpr auto kCommandWait = 10s;
// Tests that call Agent() without an id address the agent by this name, so it has to equal the id
// that default AgentOptions sign in with.
const std::string kCommandAgentID = "agent-e2e";

// A test browser with the chat requests these tests make.
class ChatBrowser {
 public:
  explicit ChatBrowser(std::unique_ptr<TestBrowser> b) : b_(std::move(b)) {}

  // Sends without waiting and returns the request id. Answer and LocalError take that id to pick
  // out the matching reply, so a test can have several requests under way.
  std::string Request(const std::string& agent,
                      const std::function<void(gw::WebClientFrame&)>& fill) {
    return b_->Request(agent, fill);
  }
  std::optional<gw::WebServerFrame> WaitFor(
      const std::function<bool(const gw::WebServerFrame&)>& pred,
      Clock::duration limit = kCommandWait) {
    // The cast is needed because the clock's ticks do not convert implicitly to a coarser unit. It
    // truncates, so the last fraction of a deadline becomes zero.
    return b_->WaitFor(pred, std::chrono::duration_cast<Millis>(limit));
  }
  std::optional<gw::WebServerFrame> Answer(const std::string& requestID,
                                           Clock::duration limit = kCommandWait) {
    return b_->Answer(requestID, std::chrono::duration_cast<Millis>(limit));
  }
  std::string LocalError(const std::string& requestID, Clock::duration limit = kCommandWait) {
    return b_->LocalError(requestID, std::chrono::duration_cast<Millis>(limit));
  }

  // The next chat event of the conversation, as JSON.
  std::optional<nlohmann::json> NextChatEvent(const std::string& conversation,
                                              Clock::duration limit = kCommandWait) {
    auto f = WaitFor(
        [&](const gw::WebServerFrame& x) {
          return x.has_chat_event() && x.chat_event().conversation_id() == conversation;
        },
        limit);
    if (!f) return std::nullopt;
    // With the exception flag off, bad JSON gives a discarded value instead of a throw.
    auto j = nlohmann::json::parse(f->chat_event().payload_json(), nullptr, false);
    // The seq travels twice, in the frame and inside the payload. Tests read the payload's copy
    // from here on, so the two are compared for each event.
    EXPECT_EQ(j["seq"], f->chat_event().seq());
    return j;
  }
  // The conversation's next event with this "type" and "run_id".
  std::optional<nlohmann::json> WaitEvent(const std::string& conversation, const std::string& type,
                                          const std::string& runID,
                                          Clock::duration limit = kCommandWait) {
    // One deadline covers the whole search: each event passed over uses up part of the limit
    // instead of starting it afresh. Events that do not match are dropped, so calls must follow
    // the order of the conversation. After waiting for "run_finished", an earlier "user_message"
    // can no longer be found.
    const auto deadline = Clock::now() + limit;
    for (;;) {
      auto ev = NextChatEvent(conversation, deadline - Clock::now());
      if (!ev) return std::nullopt;
      if ((*ev)["type"] == type && (*ev)["run_id"] == runID) return ev;
    }
  }

  // Waits for the confirmation, so whatever is submitted after this call reaches a subscription
  // that already stands. It returns void because ASSERT_TRUE needs that; a failure here leaves
  // only this method, not the calling test.
  void Subscribe(const std::string& agent, const std::string& conversation) {
    std::string rid = Request(agent, [&](gw::WebClientFrame& f) {
      f.mutable_chat_subscribe()->set_conversation_id(conversation);
    });
    auto a = Answer(rid);
    ASSERT_TRUE(a && a->has_chat_subscribed()) << (a ? a->ShortDebugString() : "no answer");
    EXPECT_EQ(a->agent_id(), agent);
  }

  // Returns the request id at once; the caller decides whether to wait for acceptance or for a
  // refusal. The client request id is what the gateway recognises a repeat by, so tests pass a new
  // one for each command meant to run.
  std::string Submit(const std::string& agent, const std::string& conversation,
                     const std::string& clientRequestID, const std::string& message = " hello ") {
    return Request(agent, [&](gw::WebClientFrame& f) {
      auto* c = f.mutable_chat_command();
      c->set_type("chat.submit");
      auto* r = c->mutable_request();
      r->set_conversation_id(conversation);
      r->set_client_request_id(clientRequestID);
      r->set_message(message);
      // The padding here and in the default message is deliberate: the delivery test expects the
      // agent to receive "tools" and "hello" without it.
      r->set_execution_mode(" tools ");
      // Set so that the delivery test can check it does not get through: the agent must see an
      // empty command_safety_mode.
      r->set_command_safety_mode("strict");
    });
  }

 private:
  std::unique_ptr<TestBrowser> b_;
};

// After answering this many chat runtime probes the agent stops taking
// messages off its socket.
AgentOptions StopsReadingAfterProbes(int probes) {
  AgentOptions o;
  // The counter is shared because std::function copies its callable. A plain captured int would
  // give each copy a count of its own.
  auto seen = std::make_shared<int>(0);
  o.on_ping = [seen, probes](TestAgent& a, const gw::GatewayEnvelope& env) {
    // The prefix is tested first, so other pings do not raise the count. With probes = 1 the first
    // matching ping brings it to 1 and stops the reading; later ones would satisfy the condition
    // as well.
    if (env.request_id().starts_with("chat-runtime-wake-") && ++*seen >= probes) a.StopReading();
  };
  return o;
}

// ---- Fixture ----------------------------------------------------------------------------------

class ChatCommandE2E : public ::testing::Test {
 protected:
  void StartGateway(std::vector<std::string> args) {
    GatewayOptions o;
    o.args = std::move(args);
    auto g = GatewayProcess::Start(std::move(o));
    ASSERT_TRUE(g.ok()) << g.error().Message();
    gateway_ = std::move(*g);
  }
  std::unique_ptr<TestAgent> Agent(AgentOptions opt = {}) {
    auto a = TestAgent::SignIn(gateway_->port(), std::move(opt));
    // EXPECT and not ASSERT, since ASSERT cannot be used in a function that returns a value. A
    // failed sign-in comes back as null, and the tests assert on the pointer before using it.
    EXPECT_TRUE(a);
    return a;
  }
  std::unique_ptr<ChatBrowser> NewBrowser() {
    auto b = TestBrowser::SignIn(gateway_->port());
    EXPECT_TRUE(b);
    // Keeps a failed sign-in visible as null; wrapped in a ChatBrowser it would pass the caller's
    // check.
    if (!b) return nullptr;
    return std::make_unique<ChatBrowser>(std::move(b));
  }
  void TearDown() override {
    // Null when the start failed. The test body's local agents and browsers are already destroyed
    // when this runs, so the gateway is stopped last.
    if (gateway_) gateway_->Stop(SIGTERM, 10s);
  }

  // GoogleTest builds a new fixture for each test, so each gets its own gateway. That is why
  // conversations start at seq 1 and the tests can count on finding no runs but their own.
  std::unique_ptr<GatewayProcess> gateway_;
};

// Submit, delivery under the run id, the seeded user message, the span log
// line, and a repeat answered from the earlier run without a second delivery.
TEST_F(ChatCommandE2E, SubmitDeliversSeedsAndDeduplicates) {
  // The agent never starts the run, so the start-up watch must be longer than the test; otherwise
  // a failed run could get in the way of the repeat and the later checks.
  StartGateway({"-chat-start-timeout=30s", "-chat-render-start-timeout=30s"});
  auto agent = Agent();
  auto watcher = NewBrowser();
  auto browser = NewBrowser();
  ASSERT_TRUE(agent && watcher && browser);
  // A browser other than the submitting one subscribes, and does so before the command, so the
  // seeded message has to reach it through the conversation and not as part of the answer.
  watcher->Subscribe(kCommandAgentID, "conv-1");

  auto accepted = browser->Answer(browser->Submit(kCommandAgentID, " conv-1 ", "req-1"));
  ASSERT_TRUE(accepted && accepted->has_chat_accepted())
      << (accepted ? accepted->ShortDebugString() : "none");
  const gw::ChatCommandAccepted& a = accepted->chat_accepted();
  const std::string runID = a.run_id();
  ASSERT_TRUE(runID.starts_with("chat-command-")) << runID;
  // The prefix has 13 characters, so the whole id must have 49.
  EXPECT_EQ(runID.size(), std::string("chat-command-").size() + 36);
  EXPECT_EQ(a.conversation_id(), "conv-1");
  // The seeded user message is the first event of a new conversation. The watcher must see that
  // same seq 1 further down.
  EXPECT_EQ(a.accepted_seq(), 1);
  EXPECT_FALSE(a.deduped());
  EXPECT_EQ(accepted->agent_id(), kCommandAgentID);

  auto env = agent->NextEnvelope();
  ASSERT_TRUE(env);
  // Towards the agent the run id takes the place of the browser's request id. A later cancel for
  // the run uses it in the same way.
  EXPECT_EQ(env->request_id(), runID);
  ASSERT_TRUE(env->has_chat_command());
  EXPECT_EQ(env->chat_command().type(), "chat.submit");
  const gw::ChatRequest& req = env->chat_command().request();
  EXPECT_EQ(req.conversation_id(), "conv-1");
  EXPECT_EQ(req.client_request_id(), "req-1");
  EXPECT_EQ(req.message(), "hello");
  EXPECT_EQ(req.execution_mode(), "tools");
  EXPECT_EQ(req.command_safety_mode(), "");
  // Submit leaves this field unset, so the value was filled in by the gateway.
  EXPECT_EQ(req.queue_policy(), "auto");
  // Read only after the command has arrived, so that a probe sent ahead of it is already in the
  // list.
  const auto pings = agent->Pings();
  ASSERT_FALSE(pings.empty());
  EXPECT_TRUE(pings.back().starts_with("chat-runtime-wake-")) << pings.back();

  auto seeded = watcher->WaitEvent("conv-1", "user_message", runID);
  ASSERT_TRUE(seeded);
  EXPECT_EQ((*seeded)["seq"], 1);
  EXPECT_EQ((*seeded)["message"], "hello");
  EXPECT_EQ((*seeded)["client_request_id"], "req-1");
  EXPECT_EQ((*seeded)["execution_mode"], "tools");

  // The same client request id again: the first run, marked deduped.
  auto dup =
      browser->Answer(browser->Submit(kCommandAgentID, "conv-1", " req-1 ", "something else"));
  // The repeat has a padded id and a different message, yet must match the first run: the trimmed
  // client_request_id decides, not the content. The answer also carries the first run's
  // accepted_seq.
  ASSERT_TRUE(dup && dup->has_chat_accepted());
  EXPECT_EQ(dup->chat_accepted().run_id(), runID);
  EXPECT_EQ(dup->chat_accepted().accepted_seq(), 1);
  EXPECT_TRUE(dup->chat_accepted().deduped());

  // Nothing went to the agent for the repeat: the next command it gets is a new one.
  auto third = browser->Answer(browser->Submit(kCommandAgentID, "conv-3", "req-3"));
  ASSERT_TRUE(third && third->has_chat_accepted());
  auto next = agent->NextEnvelope();
  ASSERT_TRUE(next);
  EXPECT_EQ(next->request_id(), third->chat_accepted().run_id());

  // The third command may have logged a span by now as well. The checks below need the line of the
  // first one, as the run id comparison shows.
  auto span = gateway_->process().WaitForStderr("chat_command_span", kCommandWait);
  ASSERT_TRUE(span);
  auto line = ParseLogLine(*span);
  ASSERT_TRUE(line);
  EXPECT_EQ(line->Attr("span"), "command_delivered");
  EXPECT_EQ(line->Attr("run_id"), runID);
  EXPECT_EQ(line->Attr("conversation_id"), "conv-1");
  EXPECT_EQ(line->Attr("client_request_id"), "req-1");
  EXPECT_EQ(line->Attr("command_type"), "chat.submit");
  // A missing attribute becomes an empty string here and fails the length check, instead of being
  // read from an empty optional.
  EXPECT_EQ(line->Attr("trace_id").value_or("").size(), 32u);
}

// A delivered command the agent never starts fails with "startup_timeout"
// after the start and render-start time-outs; a busy conversation holds the
// second command's user message until that command's own run ends.
TEST_F(ChatCommandE2E, StartupTimeoutAndBusyConversation) {
  // The two time-outs run one after the other: 300 ms + 400 ms gives the 700 ms lower bound
  // checked below.
  StartGateway({"-chat-start-timeout=300ms", "-chat-render-start-timeout=400ms"});
  auto agent = Agent();
  auto browser = NewBrowser();
  ASSERT_TRUE(agent && browser);
  browser->Subscribe(kCommandAgentID, "busy");

  // Taken before the first submit, so the measured time covers the whole of run 1's watch.
  const auto begin = Clock::now();
  auto first = browser->Answer(browser->Submit(kCommandAgentID, "busy", "b-1"));
  ASSERT_TRUE(first && first->has_chat_accepted());
  const std::string run1 = first->chat_accepted().run_id();
  auto second = browser->Answer(browser->Submit(kCommandAgentID, "busy", "b-2"));
  ASSERT_TRUE(second && second->has_chat_accepted());
  const std::string run2 = second->chat_accepted().run_id();
  // Taken once the answer is back, which is later than the moment the gateway accepted the
  // command. The check on msg2At therefore asks for 600 ms and not the full 700 ms.
  const auto secondAcceptedAt = Clock::now();

  std::vector<nlohmann::json> events;  // in order, until run 2 has finished
  std::optional<Clock::time_point> msg2At;
  for (;;) {
    // The limit is for each event, not for the loop: 20 s of silence ends the test.
    auto ev = browser->NextChatEvent("busy", 2 * kCommandWait);
    ASSERT_TRUE(ev) << "the conversation went quiet";
    // The arrival time has to be noted here, since the events are examined only after the loop.
    if ((*ev)["type"] == "user_message" && (*ev)["run_id"] == run2) msg2At = Clock::now();
    events.push_back(*ev);
    if ((*ev)["type"] == "run_finished" && (*ev)["run_id"] == run2) break;
  }
  // Returns the position in arrival order, or -1 when there is no such event. Results must be
  // checked before they are used as an index.
  auto find = [&](const std::string& type, const std::string& run) -> int {
    for (size_t i = 0; i < events.size(); ++i)
      if (events[i]["type"] == type && events[i]["run_id"] == run) return static_cast<int>(i);
    return -1;
  };
  const int msg1 = find("user_message", run1), fin1 = find("run_finished", run1);
  const int msg2 = find("user_message", run2), fin2 = find("run_finished", run2);
  // These checks guard the indexing below. fin2 needs none, because the loop above ends only after
  // storing that very event.
  ASSERT_GE(msg1, 0);
  ASSERT_GE(fin1, 0);
  ASSERT_GE(msg2, 0) << "run 2's user message was never shown";
  EXPECT_EQ(events[fin1]["status"], "failed");
  EXPECT_EQ(events[fin1]["error_code"], "startup_timeout");
  EXPECT_EQ(events[fin1]["message"],
            "The desktop app did not start the remote chat request. Please retry.");
  EXPECT_EQ(events[fin2]["error_code"], "startup_timeout");
  EXPECT_GE(Clock::now() - begin, 700ms);
  // Run 2's seeds were held back while run 1 was the conversation's run:
  // its message comes only as run 2 itself ends, after its own watch.
  EXPECT_EQ(second->chat_accepted().accepted_seq(), (*events.begin())["seq"]);
  EXPECT_LT(msg1, msg2);
  EXPECT_LT(msg2, fin2);
  // Once run 2's message has been shown, nothing of run 1 may follow before run 2 ends.
  for (int i = msg2 + 1; i < fin2; ++i) EXPECT_EQ(events[i]["run_id"], run2) << events[i].dump();
  ASSERT_TRUE(msg2At);
  EXPECT_GE(*msg2At - secondAcceptedAt, 600ms);

  // Both commands reached the agent, although the second was submitted to a busy conversation.
  // What was held back is the display of its message, not its delivery. Envelopes wait in the test
  // agent until fetched, so they can be read this late.
  auto e1 = agent->NextEnvelope();
  auto e2 = agent->NextEnvelope();
  ASSERT_TRUE(e1 && e2);
  EXPECT_EQ(e1->request_id(), run1);
  EXPECT_EQ(e2->request_id(), run2);
}

// Refusals before acceptance: an offline agent, an agent without
// "CHAT_INGRESS_V1", a probe nobody answers, and bad commands.
TEST_F(ChatCommandE2E, RefusedCommands) {
  StartGateway({});
  auto browser = NewBrowser();
  ASSERT_TRUE(browser);
  // No agent has signed in yet, so the refusal has to come from the gateway itself.
  EXPECT_EQ(browser->LocalError(browser->Submit(kCommandAgentID, "c", "x-1")), "agent offline");
  {
    // Signs in under the default id but announces no capabilities. The enclosing block drops the
    // agent before the next case.
    auto old = Agent({.capabilities = {}});
    ASSERT_TRUE(old);
    EXPECT_EQ(browser->LocalError(browser->Submit(kCommandAgentID, "c", "x-2")),
              "desktop chat protocol is incompatible; update Ostrivo desktop");
    // The missing capability must be noticed before the agent is probed, so no wake ping may have
    // been sent.
    for (const auto& p : old->Pings()) EXPECT_FALSE(p.starts_with("chat-runtime-wake-")) << p;
  }
  {
    // This agent has the default capabilities and ignores pings, so the command gets as far as the
    // probe and fails by waiting.
    auto silent = Agent({.id = "agent-silent", .answer_pings = false});
    ASSERT_TRUE(silent);
    const auto begin = Clock::now();
    EXPECT_EQ(browser->LocalError(browser->Submit("agent-silent", "c", "x-3")),
              "request timed out");
    EXPECT_GE(Clock::now() - begin, 1900ms);  // the chat prepare time-out, 2 s by default
  }
  const std::string live = "agent-live";
  auto agent = Agent({.id = live});
  ASSERT_TRUE(agent);
  // Each case fills in just enough to reach the check it is about, and `want` is the exact refusal
  // text. The wrong text therefore also reveals a change in the order of the checks.
  struct Case {
    const char* name;
    std::function<void(gw::ChatCommandRequest&)> fill;
    std::string want;
  };
  const std::vector<Case> cases = {
      {"type in capitals", [](auto& c) { c.set_type("CHAT.SUBMIT"); }, "unsupported chat command"},
      {"edit without ref",
       [](auto& c) {
         // client_request_id is missing too, yet the expected text names the reference: it is
         // checked first.
         c.set_type("chat.edit_resend");
         c.mutable_request()->set_message("m");
       },
       "base_message_ref is required"},
      {"edit with an assistant ref",
       [](auto& c) {
         // The reference is complete apart from its role, so only the role can be refused. The
         // missing message and client_request_id must not be reported ahead of it.
         c.set_type("chat.edit_resend");
         auto* r = c.mutable_base_message_ref();
         r->set_segment_id("s");
         r->set_message_id("m");
         r->set_role("assistant");
         r->set_content_hash("h");
       },
       "base_message_ref role must be user"},
      {"no client request id",
       [](auto& c) {
         // The padded type has to be accepted for the check to get as far as the id. Spaces are
         // trimmed, while the first case shows that capitals are not folded.
         c.set_type(" chat.submit ");
         c.mutable_request()->set_message("m");
       },
       "client_request_id is required"},
      {"no message",
       [](auto& c) {
         c.set_type("chat.submit");
         c.mutable_request()->set_client_request_id("y-1");
       },
       "message is required"},
      {"bad provider type",
       [](auto& c) {
         c.set_type("chat.submit");
         auto* r = c.mutable_request();
         r->set_message("m");
         r->set_client_request_id("y-2");
         auto* m = r->mutable_selected_model();
         // Provider id and model are filled in, which leaves the type as the only thing wrong with
         // the selection.
         m->set_custom_provider_id("p");
         m->set_model("m");
         m->set_provider_type("openai");
       },
       "selected_model.provider_type must be codex, claude_code, gemini, xai, or deepseek"},
      {"references without the capability",
       [](auto& c) {
         // The command itself is complete; the refusal depends on what the live agent announced at
         // sign-in. Were the default options to gain this capability, the case would no longer be
         // refused.
         c.set_type("chat.submit");
         auto* r = c.mutable_request();
         r->set_message("m");
         r->set_client_request_id("y-3");
         auto* ref = r->add_referenced_conversations();
         ref->set_id("other");
         ref->set_title("Other");
       },
       "desktop conversation references are incompatible; update Ostrivo desktop"},
      {"cancel without conversation", [](auto& c) { c.set_type("chat.cancel"); },
       "conversation_id is required"},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    // All cases share one browser and one agent, so a refusal must also leave both connections
    // usable for the next case.
    std::string rid =
        browser->Request(live, [&](gw::WebClientFrame& f) { c.fill(*f.mutable_chat_command()); });
    EXPECT_EQ(browser->LocalError(rid), c.want);
  }
}

// A command the gateway cannot write to the agent within the delivery
// time-out fails "desktop_runtime_unavailable".
TEST_F(ChatCommandE2E, UndeliverableCommandFails) {
  StartGateway({"-chat-delivery-timeout=300ms"});
  // The agent answers the first probe, then stops taking messages off its
  // socket: once the socket buffers are full the gateway's writes stall.
  auto agent = Agent(StopsReadingAfterProbes(1));
  auto browser = NewBrowser();
  ASSERT_TRUE(agent && browser);
  // 3 << 20 is 3 MiB, so the eight commands of the loop come to as much as 24 MiB for an agent
  // that no longer reads.
  const std::string big(3 << 20, 'x');
  int accepted = 0;
  for (int i = 0; i < 8; ++i) {
    // No conversation id: a failure reaches the browser as a phase notice.
    auto a = browser->Answer(browser->Submit(kCommandAgentID, "", "big-" + std::to_string(i), big));
    ASSERT_TRUE(a);
    // An agent that has stopped reading cannot answer a fresh probe, so a submit that needs one is
    // refused. That ends the loop without failing the test, provided at least one command was
    // accepted before.
    if (!a->has_chat_accepted()) break;  // the probe's 2 s reuse has passed
    ++accepted;
  }
  ASSERT_GT(accepted, 0);
  // Looks only at the phase, because any of the accepted commands may be the one that fails.
  auto failed = browser->WaitFor([](const gw::WebServerFrame& f) {
    return f.has_chat_command_update() && f.chat_command_update().phase() == "failed";
  });
  ASSERT_TRUE(failed) << "no command failed";
  EXPECT_EQ(failed->chat_command_update().error_code(), "desktop_runtime_unavailable");
  EXPECT_FALSE(failed->chat_command_update().message().empty());
  EXPECT_EQ(failed->agent_id(), kCommandAgentID);
  // An empty request id marks a pushed notice: the submit was already answered with its
  // acceptance.
  EXPECT_EQ(failed->request_id(), "");
}

// Cancel: without a current run it is answered at once; with one it goes to
// the agent under the run id and, unconfirmed, ends the run "cancel_timeout"
// after 15 s.
TEST_F(ChatCommandE2E, CancelPaths) {
  // The cancel has to be sent before this watch of 4 s in all runs out. The watch is also far
  // shorter than the 15 s confirmation window, so a run it wrongly ended would show
  // "startup_timeout" and not "cancel_timeout".
  StartGateway({"-chat-start-timeout=2s", "-chat-render-start-timeout=2s"});
  auto agent = Agent();
  auto browser = NewBrowser();
  ASSERT_TRUE(agent && browser);

  // Sends the cancel and waits for its answer. An empty run id names no particular run.
  auto cancel = [&](const std::string& conversation, const std::string& run) {
    return browser->Answer(browser->Request(kCommandAgentID, [&](gw::WebClientFrame& f) {
      auto* c = f.mutable_chat_command();
      c->set_type("chat.cancel");
      c->mutable_cancel()->set_conversation_id(conversation);
      c->mutable_cancel()->set_run_id(run);
    }));
  };
  auto idle = cancel("idle", "");
  ASSERT_TRUE(idle && idle->has_chat_cancelled());
  // Having nothing to cancel counts as success; only the empty run_id tells the browser that no
  // run was marked.
  EXPECT_TRUE(idle->chat_cancelled().ok());
  EXPECT_EQ(idle->chat_cancelled().run_id(), "");
  EXPECT_EQ(idle->chat_cancelled().conversation_id(), "idle");

  browser->Subscribe(kCommandAgentID, "cx");
  auto accepted = browser->Answer(browser->Submit(kCommandAgentID, "cx", "c-1"));
  ASSERT_TRUE(accepted && accepted->has_chat_accepted());
  const std::string runID = accepted->chat_accepted().run_id();
  // Takes the submit off the agent's queue, so that the next envelope read is the cancel.
  auto cmd = agent->NextEnvelope();
  ASSERT_TRUE(cmd);
  EXPECT_EQ(cmd->request_id(), runID);

  // A stale run id marks nothing.
  auto stale = cancel("cx", "chat-command-someone-else");
  ASSERT_TRUE(stale && stale->has_chat_cancelled());
  // A stale id is still answered with chat_cancelled. The empty run_id shows that the
  // conversation's actual run was left alone.
  EXPECT_EQ(stale->chat_cancelled().run_id(), "");

  // Taken before the cancel is sent, so the time measured at the end includes the whole
  // confirmation window.
  const auto sent = Clock::now();
  auto marked = cancel(" cx ", runID);
  ASSERT_TRUE(marked && marked->has_chat_cancelled());
  EXPECT_EQ(marked->chat_cancelled().run_id(), runID);
  EXPECT_EQ(marked->chat_cancelled().conversation_id(), "cx");
  auto toAgent = agent->NextEnvelope();
  ASSERT_TRUE(toAgent);
  EXPECT_EQ(toAgent->request_id(), runID);
  EXPECT_EQ(toAgent->chat_command().type(), "chat.cancel");
  EXPECT_EQ(toAgent->chat_command().cancel().conversation_id(), "cx");
  // The run is named by the envelope's request id alone; the field the browser filled in is not
  // passed on.
  EXPECT_EQ(toAgent->chat_command().cancel().run_id(), "");
  EXPECT_FALSE(toAgent->chat_command().has_request());

  // The cancelling run counts as settled: the start-up watch (2 s + 2 s)
  // leaves it alone, and the confirmation window ends it.
  auto finished = browser->WaitEvent("cx", "run_finished", runID, 25s);
  ASSERT_TRUE(finished);
  EXPECT_EQ((*finished)["status"], "cancelled");
  EXPECT_EQ((*finished)["error_code"], "cancel_timeout");
  EXPECT_EQ((*finished)["message"],
            "The desktop runtime did not confirm the cancellation in time.");
  // Half a second below the 15 s window, as tolerance for the timers.
  EXPECT_GE(Clock::now() - sent, 14500ms);
}

// Subscriptions and readiness: a later subscriber with after_seq gets
// exactly the missing events, an unsubscribe of something never subscribed
// is acknowledged, and chat_prepare answers the agent's status.
TEST_F(ChatCommandE2E, ReplayUnsubscribeAndPrepare) {
  // The run fails by itself after about 400 ms without help from the agent. The conversation then
  // stops growing, which keeps latest_seq fixed for the late subscriber.
  StartGateway({"-chat-start-timeout=200ms", "-chat-render-start-timeout=200ms"});
  auto agent = Agent();
  auto browser = NewBrowser();
  ASSERT_TRUE(agent && browser);
  browser->Subscribe(kCommandAgentID, "rp");
  auto accepted = browser->Answer(browser->Submit(kCommandAgentID, "rp", "rp-1"));
  ASSERT_TRUE(accepted && accepted->has_chat_accepted());
  const std::string runID = accepted->chat_accepted().run_id();
  auto fin = browser->WaitEvent("rp", "run_finished", runID);
  ASSERT_TRUE(fin);
  const int64_t last = (*fin)["seq"];
  // The user message and "run_finished" make at least two events, so a replay after seq 1 cannot
  // be empty.
  ASSERT_GE(last, 2);

  auto late = NewBrowser();
  ASSERT_TRUE(late);
  auto sub = late->Answer(late->Request(kCommandAgentID, [&](gw::WebClientFrame& f) {
    f.mutable_chat_subscribe()->set_conversation_id(" rp ");
    f.mutable_chat_subscribe()->set_after_seq(1);
  }));
  ASSERT_TRUE(sub && sub->has_chat_subscribed());
  const auto& r = sub->chat_subscribed();
  EXPECT_EQ(r.conversation_id(), "rp");
  EXPECT_EQ(r.latest_seq(), last);
  // The subscriber gave an after_seq without a stream epoch, and that alone must not cause a
  // reset.
  EXPECT_FALSE(r.reset());
  EXPECT_FALSE(r.stream_epoch().empty());
  // The replay begins after seq 1. With last = 4 it holds three events, seq 2, 3 and 4, so index i
  // carries seq i + 2.
  ASSERT_EQ(r.events_json_size(), last - 1);
  for (int i = 0; i < r.events_json_size(); ++i) {
    auto j = nlohmann::json::parse(r.events_json(i));
    EXPECT_EQ(j["seq"], i + 2);
  }

  auto ack = late->Answer(late->Request(kCommandAgentID, [](gw::WebClientFrame& f) {
    f.mutable_chat_unsubscribe()->set_conversation_id("never");
  }));
  ASSERT_TRUE(ack && ack->has_ack());
  EXPECT_TRUE(ack->ack().ok());
  EXPECT_EQ(late->LocalError(late->Request(kCommandAgentID,
                                           [](gw::WebClientFrame& f) {
                                             f.mutable_chat_subscribe()->set_conversation_id("  ");
                                           })),
            "conversation_id is required");

  auto status = late->Answer(
      late->Request(kCommandAgentID, [](gw::WebClientFrame& f) { f.mutable_chat_prepare(); }));
  // The reply to chat_prepare is a status frame and not a plain acknowledgement.
  ASSERT_TRUE(status && status->has_status()) << (status ? status->ShortDebugString() : "none");
  EXPECT_TRUE(status->status().online());
  EXPECT_EQ(status->agent_id(), kCommandAgentID);
}

// A run that is still current shows in the running conversations, with its agent.
TEST_F(ChatCommandE2E, ActivitiesListTheCurrentRun) {
  // The default time-outs apply. The agent never starts the run, so it has to be still "queued"
  // when the list is read.
  StartGateway({});
  auto agent2 = Agent();
  auto b2 = NewBrowser();
  ASSERT_TRUE(agent2 && b2);
  auto acc = b2->Answer(b2->Submit(kCommandAgentID, "act", "act-1"));
  ASSERT_TRUE(acc && acc->has_chat_accepted());
  auto list =
      b2->Answer(b2->Request("", [](gw::WebClientFrame& f) { f.mutable_chat_activities(); }));
  ASSERT_TRUE(list && list->has_chat_activities());
  // The request names no agent, so the list is not tied to one and each item carries its own
  // agent_id.
  ASSERT_EQ(list->chat_activities().running_conversations_size(), 1);
  const auto& item = list->chat_activities().running_conversations(0);
  EXPECT_EQ(item.run_id(), acc->chat_accepted().run_id());
  EXPECT_EQ(item.conversation_id(), "act");
  EXPECT_EQ(item.agent_id(), kCommandAgentID);
  EXPECT_EQ(item.state(), "queued");
  // The same run was pushed to the browser as it became active.
  auto pushed = b2->WaitFor([&](const gw::WebServerFrame& f) {
    return f.has_chat_activity() && f.chat_activity().run_id() == acc->chat_accepted().run_id();
  });
  ASSERT_TRUE(pushed);
  EXPECT_EQ(pushed->agent_id(), kCommandAgentID);
  // Empty as in other pushed frames, since no request asked for it.
  EXPECT_TRUE(pushed->request_id().empty());
  EXPECT_EQ(pushed->chat_activity().conversation_id(), "act");
  EXPECT_EQ(pushed->chat_activity().client_request_id(), "act-1");
  EXPECT_TRUE(pushed->chat_activity().running());
  EXPECT_EQ(pushed->chat_activity().state(), "queued");
  // Guards the unit: a Unix time in seconds would be about a thousand times too small to pass.
  EXPECT_GT(pushed->chat_activity().updated_at_ms(), 1'600'000'000'000);
}

}  // namespace
}  // namespace bellwick::e2e
