/*
 * Drives the manager's request calls end to end against one registered session, with the test
 * itself standing in for the agent. A call started on the pool registers its reply stream and
 * queues an envelope; the fixture's writer task writes that envelope, the test reads it back
 * through Written and feeds replies in through Answer, which goes through dispatchFromAgent. The
 * cases then check the result together with the session's stream count, since a finished unary
 * call must leave no stream behind. Reading the written envelope before answering matters: it
 * proves that the request has left, so its stream is already registered.
 */
#include "session/manager.h"

#include <gtest/gtest.h>

#include <chrono>
#include <string>

#include "rt/select.h"
#include "session/internal/test_support.h"

namespace bellwick::session {
namespace {

using namespace std::chrono_literals;
using testing::Await;
using testing::Gw;
using testing::MakeSession;
using testing::Next;
using testing::Pong;
using testing::RunOn;
using testing::RunVoid;
using testing::Start;
using testing::TestWriter;

// A registered agent whose connection writer runs; the test plays the agent
// by reading what was written and dispatching answers.
class RequestTest : public ::testing::Test {
 protected:
  void SetUp() override {
    m_ = NewManager(pool_.Executor());
    s_ = MakeSession("agent-1", "sess-1");
    ASSERT_TRUE(m_->setSession(s_, nullptr, true));
    writing_ = Start(pool_, writer_.Run(s_, conn_));
  }
  // The writer task uses `writer_` and the session, so it must be finished before the fixture's
  // members are destroyed. Canceling the connection context ends it, and the wait makes sure of
  // that.
  void TearDown() override {
    conn_->Cancel();
    Await(writing_);
  }

  // The next envelope the writer wrote to the agent.
  GatewayEnvelopePtr Written() {
    // A failed EXPECT lets the function go on to return null, where an ASSERT would not compile in
    // a function with a return value. Callers that use the envelope therefore test it first.
    auto w = Next(writer_.written);
    EXPECT_TRUE(w) << "nothing was written";
    return w ? *w : nullptr;
  }
  void Answer(AgentEnvelopePtr env) { RunVoid(pool_, m_->dispatchFromAgent(s_, std::move(env))); }

  // Declared first and so destroyed last: the pool outlives the manager, session and writer whose
  // tasks run on it.
  rt::IoPool pool_{2};
  ManagerPtr m_;
  AgentSessionPtr s_;
  rt::ContextPtr conn_ = rt::WithCancel(nullptr);
  TestWriter writer_;
  std::future<void> writing_;
};

TEST_F(RequestTest, AwaitUnaryResponseReturnsTheAnswer) {
  // Started rather than run to its end, because the call cannot finish before the test has
  // answered it. The padded agent id checks that look-ups trim.
  auto call = Start(pool_, m_->AwaitUnaryResponse(nullptr, " agent-1 ", "chat-runtime-wake-1",
                                                  Gw("chat-runtime-wake-1")));
  auto sent = Written();
  ASSERT_TRUE(sent);
  EXPECT_EQ(sent->request_id(), "chat-runtime-wake-1");
  Answer(Pong("ping-123"));  // a heartbeat's pong finds no stream and is dropped
  Answer(Pong("chat-runtime-wake-1"));
  auto got = Await(call);
  ASSERT_TRUE(got);
  ASSERT_TRUE(*got) << got->error().Message();
  EXPECT_EQ((**got)->request_id(), "chat-runtime-wake-1");
  EXPECT_TRUE((**got)->has_pong());
  EXPECT_EQ(s_->StreamCount(), 0u) << "the stream is released";
}

TEST_F(RequestTest, AnErrorPayloadIsANormalAnswer) {
  auto call = Start(pool_, m_->AwaitUnaryResponse(nullptr, "agent-1", "b7:req-1", Gw("b7:req-1")));
  ASSERT_TRUE(Written());
  // The error payload travels inside a successful result: only transport or context failures fill
  // the result's own error, so callers must look at the payload themselves.
  Answer(testing::Ag("b7:req-1", [](v2::AgentEnvelope& e) {
    e.mutable_error()->set_code(501);
    e.mutable_error()->set_message("not implemented");
  }));
  auto got = Await(call);
  ASSERT_TRUE(got && *got);
  EXPECT_EQ((**got)->error().code(), 501);
}

TEST_F(RequestTest, AwaitUnaryResponseFailures) {
  auto blank = RunOn(pool_, m_->AwaitUnaryResponse(nullptr, "  ", "r", Gw("r")));
  ASSERT_TRUE(blank);
  EXPECT_TRUE(rt::Is(blank->error(), ErrAgentIDRequired));
  auto unknown = RunOn(pool_, m_->AwaitUnaryResponse(nullptr, "agent-2", "r", Gw("r")));
  ASSERT_TRUE(unknown);
  EXPECT_TRUE(rt::Is(unknown->error(), ErrAgentOffline));

  // The deadline bounds the wait. The writer may have taken r-late before
  // the deadline (and written it) or find its sender gone (and skip it).
  auto late = RunOn(pool_, m_->AwaitUnaryResponse(rt::WithTimeout(nullptr, 50ms), "agent-1",
                                                  "r-late", Gw("r-late")));
  ASSERT_TRUE(late);
  EXPECT_TRUE(rt::Is(late->error(), rt::ErrDeadlineExceeded)) << late->error().Message();
  EXPECT_EQ(s_->StreamCount(), 0u);

  // A written request that is never answered: its context ends the wait.
  rt::ContextPtr unanswered = rt::WithCancel(nullptr);
  auto waiting = Start(
      pool_, m_->AwaitUnaryResponse(unanswered, "agent-1", "r-unanswered", Gw("r-unanswered")));
  GatewayEnvelopePtr sent = Written();
  // If the writer did take r-late, that envelope comes first in `written` and has to be skipped to
  // reach r-unanswered.
  if (sent && sent->request_id() == "r-late") sent = Written();
  ASSERT_TRUE(sent);
  EXPECT_EQ(sent->request_id(), "r-unanswered");
  unanswered->Cancel();
  auto canceled = Await(waiting);
  ASSERT_TRUE(canceled);
  EXPECT_TRUE(rt::Is(canceled->error(), rt::ErrCanceled)) << canceled->error().Message();
  EXPECT_EQ(s_->StreamCount(), 0u);

  // The session closing ends the wait with ErrAgentOffline.
  auto call = Start(pool_, m_->AwaitUnaryResponse(nullptr, "agent-1", "r-open", Gw("r-open")));
  ASSERT_TRUE(Written());
  m_->ClearSession(s_);
  auto closed = Await(call);
  ASSERT_TRUE(closed);
  EXPECT_TRUE(rt::Is(closed->error(), ErrAgentOffline));

  // With its session cleared, a known agent gives the same error as the unknown agent-2 above.
  auto after = RunOn(pool_, m_->SendToAgentContext(nullptr, "agent-1", Gw("x")));
  ASSERT_TRUE(after);
  EXPECT_TRUE(rt::Is(*after, ErrAgentOffline));
}

TEST_F(RequestTest, AFailedWriteEndsTheWait) {
  // The gate holds the writer between taking a request and reporting its outcome. Its one-element
  // buffer lets TrySend succeed even if the writer is not yet waiting on it.
  writer_.gate = rt::MakeChan<bool>(1);
  auto call = Start(pool_, m_->AwaitUnaryResponse(nullptr, "agent-1", "r-fail", Gw("r-fail")));
  ASSERT_TRUE(Next(writer_.taken)) << "the writer took the request";
  // A count of one while the write is still held shows that the stream is registered before the
  // send completes, so a very quick answer would find it.
  EXPECT_EQ(s_->StreamCount(), 1u);
  ASSERT_EQ(writer_.gate->TrySend(false), rt::SendStatus::kOk);  // the socket write fails
  auto got = Await(call);
  ASSERT_TRUE(got);
  ASSERT_FALSE(*got);
  EXPECT_TRUE(rt::Is(got->error(), rt::ErrCanceled)) << got->error().Message();
  EXPECT_EQ(s_->StreamCount(), 0u) << "the stream is released";
}

TEST_F(RequestTest, SecondWaiterUnderTheSameIDReplacesTheFirst) {
  auto first = Start(pool_, m_->AwaitUnaryResponse(nullptr, "agent-1", "dup", Gw("dup")));
  // Waiting for the first write fixes the order: the first stream is in place before the second
  // call registers under the same id and closes it.
  ASSERT_TRUE(Written());
  auto second = Start(pool_, m_->AwaitUnaryResponse(nullptr, "agent-1", "dup", Gw("dup")));
  ASSERT_TRUE(Written());
  // The first call has returned by here, so its release has already run. If release went by id
  // alone, it would have removed the second stream and the answer below would reach nobody.
  auto r1 = Await(first);
  ASSERT_TRUE(r1);
  EXPECT_TRUE(rt::Is(r1->error(), ErrAgentOffline));
  // The first waiter's release leaves the second's stream registered.
  Answer(Pong("dup"));
  auto r2 = Await(second);
  ASSERT_TRUE(r2 && *r2);
  EXPECT_EQ((**r2)->request_id(), "dup");
}

TEST_F(RequestTest, RegisteredStreamOverflowAndRelease) {
  auto reg = RunOn(
      pool_, m_->RegisterStreamAndSendContext(nullptr, "agent-1", "upload-1", Gw("upload-1")));
  ASSERT_TRUE(reg && *reg);
  ReplyStream stream = std::move(**reg);
  ASSERT_TRUE(Written());
  EXPECT_EQ(s_->StreamCount(), 1u);
  // Fills the buffer exactly, 64 answers with no reader, and the stream must still be open. One
  // more closes it instead of making the dispatcher wait for a slow reader.
  for (size_t i = 0; i < kReplyStreamSize; ++i) Answer(Pong("upload-1"));
  EXPECT_FALSE(stream.Done()->Done());
  Answer(Pong("upload-1"));  // the 65th answer nobody read
  EXPECT_TRUE(stream.Done()->Done());
  // A waiter sees the end even with answers buffered.
  auto waited = RunOn(pool_, [](ReplyStream& st) -> boost::asio::awaitable<rt::RecvStatus> {
    // Both sources are ready here, the end signal and 64 buffered replies; kCanceled shows that
    // the end signal wins.
    auto r = co_await rt::RecvFirst(rt::WaitOn(st.Done()), st.Replies());
    co_return r.status;
  }(stream));
  ASSERT_TRUE(waited);
  EXPECT_EQ(*waited, rt::RecvStatus::kCanceled);
  EXPECT_EQ(s_->StreamCount(), 1u) << "a closed stream stays until released";
  stream.Release();
  // The second release must change nothing, so owners may release early and again on a later path.
  stream.Release();
  EXPECT_EQ(s_->StreamCount(), 0u);
}

TEST_F(RequestTest, FailedSendUnregistersTheStream) {
  auto ctx = rt::WithCancel(nullptr);
  // Canceled before the call starts, so the send must fail and the call itself has to undo any
  // registration, as the caller gets no stream to release.
  ctx->Cancel();
  auto reg = RunOn(pool_, m_->RegisterStreamAndSendContext(ctx, "agent-1", "r", Gw("r")));
  ASSERT_TRUE(reg);
  ASSERT_FALSE(*reg);
  EXPECT_TRUE(rt::Is(reg->error(), rt::ErrCanceled));
  EXPECT_EQ(s_->StreamCount(), 0u);
}

TEST_F(RequestTest, SendToAgentContextWaitsForTheWrite) {
  auto err = RunOn(pool_, m_->SendToAgentContext(nullptr, "agent-1", Gw("cmd-1")));
  ASSERT_TRUE(err);
  EXPECT_FALSE(*err) << err->Message();
  // The envelope is already there, because the send returned only after the write.
  auto w = Written();
  ASSERT_TRUE(w);
  EXPECT_EQ(w->request_id(), "cmd-1");
  auto blank = RunOn(pool_, m_->SendToAgentContext(nullptr, "", Gw("x")));
  ASSERT_TRUE(blank);
  EXPECT_EQ(blank->Message(), "agent_id is required");
}

}  // namespace
}  // namespace bellwick::session
