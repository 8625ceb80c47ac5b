/*
 * Checks the path of a clarify delta from an agent's envelope to the callback registered for it.
 * The fixture registers one session for each of two agents, and the tests send envelopes through
 * the manager's dispatch and compare the texts a sink has collected. They read the sink right
 * after sending, so they rely on the dispatch having finished by the time the sending helper
 * returns.
 */
#include "session/clarify.h"

#include <gtest/gtest.h>

#include <mutex>
#include <string>
#include <vector>

#include "session/internal/test_support.h"
#include "session/manager.h"

namespace bellwick::session {
namespace {

using testing::Ag;
using testing::MakeSession;
using testing::RunVoid;

// Collects the texts of the deltas it is called with.
struct Sink {
  std::mutex mu;
  std::vector<std::string> texts;

  ClarifyDeltaCallback Callback(std::string tag = "") {
    // Captures this, so the sink must outlive the registration. The tag tells two callbacks apart
    // when they share one sink.
    return [this, tag](Ref<v2::ClarifyTurnDelta> d) {
      std::lock_guard<std::mutex> lock(mu);
      texts.push_back(tag + d->text());
    };
  }
  std::vector<std::string> Texts() {
    std::lock_guard<std::mutex> lock(mu);
    return texts;
  }
};

class ClarifyTest : public ::testing::Test {
 protected:
  void SetUp() override {
    pool_ = std::make_unique<rt::IoPool>(2);
    m_ = NewManager(pool_->Executor());
    a_ = MakeSession("agent-a", "s-a");
    b_ = MakeSession("agent-b", "s-b");
    ASSERT_TRUE(m_->setSession(a_, nullptr, true));
    ASSERT_TRUE(m_->setSession(b_, nullptr, true));
  }
  // Ends the pool while the manager and sessions still exist. As the first member declared, it
  // would otherwise be destroyed last, after them.
  void TearDown() override { pool_.reset(); }

  void Delta(const AgentSessionPtr& s, std::string rid, std::string text) {
    RunVoid(*pool_, m_->dispatchFromAgent(s, Ag(std::move(rid), [&](v2::AgentEnvelope& e) {
                                            e.mutable_clarify_turn_delta()->set_text(text);
                                          })));
  }

  std::unique_ptr<rt::IoPool> pool_;
  ManagerPtr m_;
  AgentSessionPtr a_;
  AgentSessionPtr b_;
};

TEST_F(ClarifyTest, DeltasReachTheCallbackInOrderUntilCancelled) {
  Sink sink;
  auto stop = m_->Chat().WatchClarifyDeltas("agent-a", "b1:7", sink.Callback());
  for (const char* t : {"He", "ll", "o"}) Delta(a_, "b1:7", t);
  EXPECT_EQ(sink.Texts(), (std::vector<std::string>{"He", "ll", "o"}));
  stop();
  stop();  // any number of times
  Delta(a_, "b1:7", "late");
  EXPECT_EQ(sink.Texts().size(), 3u);
}

// The mend: a callback belongs to one agent's request, so another agent that
// streams under the same request id reaches nothing.
TEST_F(ClarifyTest, AnotherAgentCannotWriteIntoTheStream) {
  Sink sink;
  // The spaces around the agent id are trimmed on registration, so the callback is still found for
  // agent-a.
  auto stop = m_->Chat().WatchClarifyDeltas(" agent-a ", "b1:7", sink.Callback());
  Delta(b_, "b1:7", "forged");
  Delta(a_, "b1:7", "real");
  EXPECT_EQ(sink.Texts(), std::vector<std::string>{"real"});
  stop();
}

TEST_F(ClarifyTest, RequestIdsAreComparedExactly) {
  Sink sink;
  auto stop = m_->Chat().WatchClarifyDeltas("agent-a", "b1:7", sink.Callback());
  // Request ids, unlike agent ids, are compared untrimmed and with case, so none of these three
  // matches "b1:7".
  Delta(a_, " b1:7", "spaced");
  Delta(a_, "B1:7", "case");
  Delta(a_, "", "empty");
  EXPECT_TRUE(sink.Texts().empty());
  m_->Chat().forwardClarifyTurnDelta("agent-a", "b1:7", nullptr);  // no delta: nothing
  EXPECT_TRUE(sink.Texts().empty());
  stop();
}

TEST_F(ClarifyTest, ASecondRegistrationReplacesTheFirstAndEitherCancelRemovesIt) {
  Sink sink;
  auto first = m_->Chat().WatchClarifyDeltas("agent-a", "r", sink.Callback("1:"));
  auto second = m_->Chat().WatchClarifyDeltas("agent-a", "r", sink.Callback("2:"));
  Delta(a_, "r", "x");
  EXPECT_EQ(sink.Texts(), std::vector<std::string>{"2:x"});
  // Cancelling erases by key, so the first cancel takes away the second callback and "y" leaves
  // the sink at "2:x".
  first();
  Delta(a_, "r", "y");
  EXPECT_EQ(sink.Texts(), std::vector<std::string>{"2:x"});
  second();
}

TEST_F(ClarifyTest, NothingIsRegisteredWithoutAgentRequestIdOrCallback) {
  Sink sink;
  // The returned function is called at once: a refused registration must still give back something
  // callable. The next line does the same for an agent id that is blank after trimming.
  m_->Chat().WatchClarifyDeltas("agent-a", "", sink.Callback())();
  m_->Chat().WatchClarifyDeltas("  ", "r", sink.Callback())();
  auto none = m_->Chat().WatchClarifyDeltas("agent-a", "r", nullptr);
  Delta(a_, "r", "x");
  none();
  EXPECT_TRUE(sink.Texts().empty());
}

// An unwatched delta is dropped and the agent's later envelopes go on: the
// answer of a waiting request still arrives.
TEST_F(ClarifyTest, UnwatchedDeltasAreDroppedAndDispatchGoesOn) {
  auto stream = a_->registerStream("q1");
  ASSERT_TRUE(stream);
  Delta(a_, "q1", "nobody");
  RunVoid(*pool_, m_->dispatchFromAgent(a_, testing::Pong("q1")));
  // The pong has to be the first item in the stream. Had the delta been queued there too, it would
  // come out here instead, as it was sent first.
  auto got = (*stream)->ch()->TryRecv();
  ASSERT_TRUE(got);
  EXPECT_TRUE((*got)->has_pong());
  EXPECT_FALSE((*stream)->ch()->TryRecv());  // the delta did not go to the reply stream
}

}  // namespace
}  // namespace bellwick::session
