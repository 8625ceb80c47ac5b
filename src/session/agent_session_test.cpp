#include "session/agent_session.h"

#include <gtest/gtest.h>

#include <atomic>
#include <chrono>
#include <string>
#include <thread>
#include <vector>

#include "rt/select.h"
#include "session/internal/test_support.h"

namespace bellwick::session {
namespace {

using namespace std::chrono_literals;
using testing::Await;
using testing::Gw;
using testing::Next;
using testing::Pong;
using testing::RunOn;
using testing::RunVoid;
using testing::Start;
using testing::TestWriter;

class AgentSessionTest : public ::testing::Test {
 protected:
  AgentSessionPtr s_ = NewAgentSession("agent-1", "1.0", "sess-1");
  rt::ContextPtr conn_ = rt::WithCancel(nullptr);
  rt::IoPool pool_{2};
};

TEST_F(AgentSessionTest, NewSessionStartsEmptyAndCapabilitiesAreTrimmed) {
  EXPECT_EQ(s_->AgentID(), "agent-1");
  EXPECT_EQ(s_->ConnectedAt(), s_->LastPing());
  EXPECT_FALSE(s_->SupportsCapability("CHAT_INGRESS_V1"));
  s_->SetCapabilities(std::vector<std::string>{" CHAT_INGRESS_V1 ", "", "  ", "tervald"});
  EXPECT_TRUE(s_->SupportsCapability("CHAT_INGRESS_V1"));
  EXPECT_TRUE(s_->SupportsCapability(" tervald"));
  EXPECT_FALSE(s_->SupportsCapability(""));
  EXPECT_FALSE(s_->SupportsCapability("chat_ingress_v1"));
  s_->SetCapabilities(std::vector<std::string>{"other"});
  EXPECT_FALSE(s_->SupportsCapability("CHAT_INGRESS_V1"));
}

TEST_F(AgentSessionTest, SendWaitsForTheWriterToWrite) {
  TestWriter writer;
  writer.gate = rt::MakeChan<bool>(1);
  auto writing = Start(pool_, writer.Run(s_, conn_));

  auto sent = Start(pool_, s_->SendToAgentContext(nullptr, Gw("r1")));
  auto taken = Next(writer.taken);
  ASSERT_TRUE(taken);
  EXPECT_EQ((*taken)->request_id(), "r1");
  // The writer holds the envelope but has not written it: the sender still waits.
  EXPECT_EQ(sent.wait_for(0s), std::future_status::timeout);
  ASSERT_EQ(writer.gate->TrySend(true), rt::SendStatus::kOk);
  auto err = Await(sent);
  ASSERT_TRUE(err);
  EXPECT_FALSE(*err) << err->Message();
  EXPECT_EQ((*Next(writer.written))->request_id(), "r1");

  // A failed socket write hands the sender the cancellation error.
  auto failed = Start(pool_, s_->SendToAgentContext(nullptr, Gw("r2")));
  ASSERT_TRUE(Next(writer.taken));
  ASSERT_EQ(writer.gate->TrySend(false), rt::SendStatus::kOk);
  auto err2 = Await(failed);
  ASSERT_TRUE(err2);
  EXPECT_TRUE(rt::Is(*err2, rt::ErrCanceled)) << err2->Message();
  Await(writing);
  EXPECT_TRUE(conn_->Done());
}

TEST_F(AgentSessionTest, ClosedSessionRefusesSendsWithoutTouchingTheQueue) {
  s_->Close();
  s_->Close();  // harmless
  EXPECT_TRUE(s_->Done()->Done());
  auto err = RunOn(pool_, s_->SendToAgentContext(nullptr, Gw("r")));
  ASSERT_TRUE(err);
  EXPECT_TRUE(rt::Is(*err, ErrAgentOffline));
  auto tried = s_->TrySendToAgent(Gw("r"));
  EXPECT_FALSE(tried.queued);
  EXPECT_TRUE(rt::Is(tried.err, ErrAgentOffline));
  EXPECT_EQ(s_->toAgent()->Size(), 0u);
  EXPECT_FALSE(s_->QueuePing(Gw("ping-x")));
  auto stream = s_->registerStream("r");
  ASSERT_FALSE(stream);
  EXPECT_TRUE(rt::Is(stream.error(), ErrAgentOffline));
}

TEST_F(AgentSessionTest, FullOutboundQueue) {
  for (size_t i = 0; i < kOutboundQueueSize; ++i) {
    ASSERT_TRUE(s_->TrySendToAgent(Gw("fill")).queued) << i;
  }
  auto tried = s_->TrySendToAgent(Gw("one too many"));
  EXPECT_FALSE(tried.queued);
  EXPECT_FALSE(tried.err);

  const auto start = std::chrono::steady_clock::now();
  auto err = RunOn(pool_, s_->SendToAgentContext(rt::WithTimeout(nullptr, 100ms), Gw("late")));
  ASSERT_TRUE(err);
  EXPECT_TRUE(rt::Is(*err, rt::ErrDeadlineExceeded)) << err->Message();
  EXPECT_GE(std::chrono::steady_clock::now() - start, 100ms);

  // A sender waiting for room is released by the session's close.
  auto waiting = Start(pool_, s_->SendToAgentContext(nullptr, Gw("waits")));
  EXPECT_EQ(waiting.wait_for(0s), std::future_status::timeout);
  s_->Close();
  auto err2 = Await(waiting);
  ASSERT_TRUE(err2);
  EXPECT_TRUE(rt::Is(*err2, ErrAgentOffline));
}

TEST_F(AgentSessionTest, EnvelopeOfAGoneSenderIsNotWritten) {
  auto ctx = rt::WithCancel(nullptr);
  // One thread runs tasks in the order they were started: the sender queues
  // its envelope (there is room) and waits for the write, then gives up.
  rt::IoPool single(1);
  auto sent = Start(single, s_->SendToAgentContext(ctx, Gw("abandoned")));
  auto cancel =
      Start(single, [](rt::ContextPtr c, AgentSessionPtr s) -> boost::asio::awaitable<size_t> {
        c->Cancel();
        co_return s->toAgent()->Size();
      }(ctx, s_));
  auto queued = Await(cancel);
  ASSERT_TRUE(queued);
  EXPECT_EQ(*queued, 1u);
  auto err = Await(sent);
  ASSERT_TRUE(err);
  EXPECT_TRUE(rt::Is(*err, rt::ErrCanceled));

  TestWriter writer;
  auto writing = Start(pool_, writer.Run(s_, conn_));
  auto err2 = RunOn(pool_, s_->SendToAgentContext(nullptr, Gw("kept")));
  ASSERT_TRUE(err2);
  EXPECT_FALSE(*err2);
  auto first = Next(writer.written);
  ASSERT_TRUE(first);
  EXPECT_EQ((*first)->request_id(), "kept");
  EXPECT_EQ(writer.written->Size(), 0u);
  conn_->Cancel();
  Await(writing);
}

TEST_F(AgentSessionTest, WriterTakesThePingFirstAndOnlyTheNewestPing) {
  ASSERT_TRUE(s_->TrySendToAgent(Gw("queued-1")).queued);
  ASSERT_TRUE(s_->TrySendToAgent(Gw("queued-2")).queued);
  ASSERT_TRUE(s_->QueuePing(Gw("ping-old")));
  ASSERT_TRUE(s_->QueuePing(Gw("ping-new")));  // replaces the unsent one

  TestWriter writer;
  auto writing = Start(pool_, writer.Run(s_, conn_));
  std::vector<std::string> order;
  for (int i = 0; i < 3; ++i) {
    auto w = Next(writer.written);
    ASSERT_TRUE(w);
    order.push_back((*w)->request_id());
  }
  EXPECT_EQ(order, (std::vector<std::string>{"ping-new", "queued-1", "queued-2"}));
  s_->Close();  // the done signal ends the writer
  Await(writing);
}

// The tunnel lane against the outbound queue: the queue first, one tunnel
// frame after every kOutboundTurnsBeforeTunnel envelopes while both wait,
// whichever has items when the other is empty, the ping before all.
TEST_F(AgentSessionTest, TheWriterServesTheTunnelLaneByTurns) {
  struct Case {
    int outbound, tunnel;
    std::string want;  // "o" outbound, "t" tunnel, in writing order
  };
  const std::string eight(kOutboundTurnsBeforeTunnel, 'o');
  for (const Case& c : std::vector<Case>{
           {0, 3, "ttt"},
           {3, 0, "ooo"},
           {3, 2, "ooott"},
           {20, 3, eight + "t" + eight + "t" + "oooot"},
           {9, 4, eight + "tottt"},
       }) {
    SCOPED_TRACE(c.want);
    AgentSessionPtr s = NewAgentSession("agent-1", "1.0", "sess-1");
    for (int i = 0; i < c.outbound; ++i)
      ASSERT_TRUE(s->TrySendToAgent(Gw("o" + std::to_string(i))).queued);
    // On one thread, in order: each send has queued its envelope (and waits
    // for the write) before the empty task after them runs.
    rt::IoPool one(1);
    std::vector<std::future<rt::Error>> tunnelSends;
    for (int i = 0; i < c.tunnel; ++i) {
      tunnelSends.push_back(
          Start(one, s->SendTunnelToAgentContext(nullptr, Gw("t" + std::to_string(i)))));
    }
    RunVoid(one, []() -> boost::asio::awaitable<void> { co_return; }());
    ASSERT_EQ(s->tunnelToAgent()->Size(), static_cast<size_t>(c.tunnel));
    ASSERT_TRUE(s->QueuePing(Gw("ping")));

    std::string got;
    while (std::optional<WriterItem> item = s->TryNextForWriter()) {
      if (item->kind == WriterItem::kPing) {
        EXPECT_TRUE(got.empty()) << "the ping comes first";
        continue;
      }
      got.push_back(item->outbound.request_id()[0]);
      item->outbound.Ack(rt::Error());
    }
    EXPECT_EQ(got, c.want);
    for (auto& f : tunnelSends) {
      auto err = Await(f);
      ASSERT_TRUE(err);
      EXPECT_FALSE(*err);
    }
  }
}

TEST_F(AgentSessionTest, OutboundEnvelopeAckDeliversOnce) {
  auto result = rt::MakeChan<rt::Error>(1);
  OutboundEnvelope out(Gw("x"), nullptr, result);
  EXPECT_EQ(out.request_id(), "x");
  EXPECT_FALSE(out.Context()->Done());
  EXPECT_FALSE(out.SenderGone());
  out.Ack(rt::Error());
  out.Ack(rt::ErrCanceled);  // ignored: an outcome is already there
  auto r = result->TryRecv();
  ASSERT_TRUE(r);
  EXPECT_FALSE(*r);
  OutboundEnvelope empty;
  EXPECT_EQ(empty.request_id(), "");
  empty.Ack(rt::ErrCanceled);  // no result queue: nothing happens
}

// A sender that learns of the write from the agent's answer hears only of
// failed or skipped writes: the outcome table of the writer.
TEST_F(AgentSessionTest, FailuresOnlyAckReportsFailuresOnly) {
  struct Case {
    const char* name;
    bool failuresOnly;
    rt::Error outcome;
    bool delivered;
  };
  const Case cases[] = {
      {"written, failures only", true, rt::Error(), false},
      {"write failed, failures only", true, rt::ErrCanceled, true},
      {"sender gone, failures only", true, rt::ErrDeadlineExceeded, true},
      {"written, every outcome", false, rt::Error(), true},
  };
  for (const Case& c : cases) {
    auto result = rt::MakeChan<rt::Error>(1);
    OutboundEnvelope out(Gw("x"), nullptr, result, c.failuresOnly);
    out.Ack(c.outcome);
    auto r = result->TryRecv();
    ASSERT_EQ(r.has_value(), c.delivered) << c.name;
    if (r) {
      EXPECT_TRUE(*r ? rt::Is(*r, c.outcome) : !c.outcome) << c.name;
    }
  }
}

TEST_F(AgentSessionTest, QueueToAgentReturnsOnceQueued) {
  auto failures = rt::MakeChan<rt::Error>(1);
  // No writer runs: the call returns with the envelope still queued.
  auto queued = RunOn(pool_, s_->QueueToAgentContext(nullptr, Gw("q-1"), failures));
  ASSERT_TRUE(queued);
  EXPECT_FALSE(*queued) << queued->Message();
  EXPECT_EQ(s_->toAgent()->Size(), 1u);

  s_->Close();
  auto closed = RunOn(pool_, s_->QueueToAgentContext(nullptr, Gw("q-2"), failures));
  ASSERT_TRUE(closed);
  EXPECT_TRUE(rt::Is(*closed, ErrAgentOffline));
  EXPECT_EQ(s_->toAgent()->Size(), 1u);
}

TEST_F(AgentSessionTest, ReplyStreams) {
  auto first = s_->registerStream("req");
  ASSERT_TRUE(first);
  // A second registration under the same id closes and replaces the first.
  auto second = s_->registerStream("req");
  ASSERT_TRUE(second);
  EXPECT_TRUE((*first)->closed());
  EXPECT_FALSE((*second)->closed());

  s_->dispatch(Pong("req"));
  auto got = (*second)->ch()->TryRecv();
  ASSERT_TRUE(got);
  EXPECT_EQ((*got)->request_id(), "req");
  EXPECT_EQ((*first)->ch()->Size(), 0u);

  // The replaced stream's release leaves the current one alone.
  s_->unregisterStream("req", *first);
  s_->dispatch(Pong("req"));
  EXPECT_EQ((*second)->ch()->Size(), 1u);
  // Answers for unknown ids are dropped.
  s_->dispatch(Pong("nobody"));
  s_->dispatch(nullptr);

  // Overflow: 64 undelivered answers fill it, the 65th closes it, later ones drop.
  for (size_t i = 1; i < kReplyStreamSize; ++i) s_->dispatch(Pong("req"));
  EXPECT_FALSE((*second)->closed());
  s_->dispatch(Pong("req"));
  EXPECT_TRUE((*second)->closed());
  s_->dispatch(Pong("req"));
  EXPECT_EQ((*second)->ch()->Size(), kReplyStreamSize);

  // Close ends every stream and refuses new ones.
  auto third = s_->registerStream("other");
  ASSERT_TRUE(third);
  s_->Close();
  EXPECT_TRUE((*third)->closed());
  EXPECT_FALSE(s_->registerStream("again"));
}

// Requesters on several threads register, get answered and release streams
// under ids spread over the stripes while the session closes: every stream
// is either answered or closed, none is left open once Close returned, and
// nothing is registered after it.
TEST_F(AgentSessionTest, ReplyStreamsOnManyThreadsAndCloseMeetCleanly) {
  constexpr int kThreads = 6;
  constexpr int kPerThread = 400;
  std::atomic<int> started{0};
  std::atomic<bool> closing{false};
  std::vector<std::vector<AgentStreamPtr>> kept(kThreads);
  std::vector<std::thread> threads;
  for (int t = 0; t < kThreads; ++t) {
    threads.emplace_back([&, t] {
      for (int i = 0; i < kPerThread; ++i) {
        const std::string id = "b" + std::to_string(t) + ":" + std::to_string(i);
        auto stream = s_->registerStream(id);
        if (!stream) {
          EXPECT_TRUE(rt::Is(stream.error(), ErrAgentOffline));
          EXPECT_TRUE(closing.load());
          continue;
        }
        if (started.fetch_add(1) == kThreads * kPerThread / 3) closing.store(true);
        s_->dispatch(Pong(id));
        if (i % 2) s_->unregisterStream(id, *stream);  // else left registered
        kept[t].push_back(*stream);
      }
    });
  }
  while (!closing.load()) std::this_thread::yield();
  s_->Close();
  EXPECT_TRUE(s_->Closed());
  EXPECT_EQ(s_->StreamCount(), 0u);
  for (std::thread& th : threads) th.join();
  EXPECT_EQ(s_->StreamCount(), 0u);
  size_t answered = 0;
  for (const auto& streams : kept) {
    for (const AgentStreamPtr& stream : streams) {
      // Released or closed with the session; answered unless Close came first.
      EXPECT_TRUE(stream->closed());
      EXPECT_LE(stream->ch()->Size(), 1u);
      answered += stream->ch()->Size();
    }
  }
  EXPECT_GT(answered, 0u);
  EXPECT_FALSE(s_->registerStream("late"));
}

}  // namespace
}  // namespace bellwick::session
