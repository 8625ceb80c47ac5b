/*
 * Drives the terminal plane through a fresh manager per test and checks what callers can observe:
 * returned errors, queue contents, revoke counts and the kept sessions. The fixture's helpers
 * build the protobuf messages, run the coroutine calls on a small pool and read the copy back as a
 * list of ids, so that each step can be checked right after it. The channel and hub tests fill
 * real queues to their limits to reach the waiting, dropping and refusing paths. The copy is
 * changed both by events and by answers, since the two take different routes to the same store.
 */
#include "session/terminals.h"

#include <gtest/gtest.h>

#include <atomic>
#include <chrono>
#include <string>
#include <tuple>
#include <utility>
#include <vector>

#include "session/internal/test_support.h"
#include "session/manager.h"

namespace bellwick::session {
namespace {

using namespace std::chrono_literals;
using testing::RunOn;
using testing::RunVoid;

constexpr const char* kAgent = "agent-1";

// Texts are set untouched, so tests can pass padded or blank ones. With the default project and
// time, sessions sort by id alone.
v2::TerminalSession Session(std::string id, std::string project = "", std::string kind = "",
                            uint64_t created = 0) {
  v2::TerminalSession s;
  s.set_id(std::move(id));
  s.set_project_path_key(std::move(project));
  s.set_kind(std::move(kind));
  s.set_created_at(created);
  return s;
}

// `seq` is the mark by which the tests tell which frame arrived.
TerminalStreamFramePtr Frame(std::string kind, uint64_t seq = 0) {
  auto f = std::make_shared<v2::TerminalStreamFrame>();
  f->set_kind(std::move(kind));
  f->set_seq(seq);
  return f;
}

class TerminalsTest : public ::testing::Test {
 protected:
  // Gives the ids as the messages carry them, padding included, in the snapshot's order; expected
  // lists must follow that order.
  std::vector<std::string> Ids(std::string_view project = "") {
    std::vector<std::string> out;
    for (const auto& s : m_->Terminals().TerminalSessionSnapshot(kAgent, project))
      out.push_back(s.id());
    return out;
  }
  // `sessions` fills the list that "list" reads, `session` the single field the other actions
  // read. Left null, the field stays unset, which has_session() reports.
  void Respond(std::string action, std::string key,
               const std::vector<v2::TerminalSession>& sessions,
               const v2::TerminalSession* session = nullptr) {
    v2::TerminalResponse r;
    for (const auto& s : sessions) *r.add_sessions() = s;
    if (session) *r.mutable_session() = *session;
    m_->Terminals().ApplyTerminalResponseSnapshot(kAgent, action, key, &r);
  }
  // Goes through the broadcast, so one call both changes the copy and fills the subscribers'
  // queues.
  void Event(std::string kind, std::string sessionID,
             const v2::TerminalSession* session = nullptr) {
    auto ev = std::make_shared<v2::TerminalEvent>();
    ev->set_kind(std::move(kind));
    ev->set_session_id(std::move(sessionID));
    if (session) *ev->mutable_session() = *session;
    RunVoid(pool_, m_->Terminals().broadcastTerminalEvent(kAgent, ev));
  }
  // With no context a send to a full queue would wait without limit, so a test that expects
  // waiting has to pass one with a timeout.
  rt::Error Send(TerminalStreamFramePtr f, rt::ContextPtr ctx = nullptr) {
    return *RunOn(pool_, m_->Terminals().SendTerminalFrameToAgent(ctx, kAgent, std::move(f)));
  }

  // Declared before the manager, so it is built first and destroyed last: the manager is given its
  // executor.
  rt::IoPool pool_{2};
  ManagerPtr m_ = NewManager(pool_.Executor());
};

// ---- The stream channel -------------------------------------------------------------------

TEST_F(TerminalsTest, ANewerChannelRevokesTheOlderOnceAndItsLateReleaseLeavesTheNewer) {
  // Counted rather than flagged, so that a revoke function running twice would show.
  std::atomic<int> revokedA{0}, revokedB{0};
  auto qa = rt::MakeChan<TerminalStreamFramePtr>(4), qb = rt::MakeChan<TerminalStreamFramePtr>(4);
  auto [releaseA, okA] = m_->Terminals().RegisterTerminalStreamToAgentIfCurrent(
      kAgent, qa, [&] { revokedA++; }, nullptr);
  ASSERT_TRUE(okA);
  // An rt::Error converts to true when it holds an error, hence ASSERT_FALSE for success. The
  // frame lands in the first queue.
  ASSERT_FALSE(Send(Frame("attach", 1)));
  // The padded id names the same agent, so this replaces the first channel instead of adding one.
  auto [releaseB, okB] = m_->Terminals().RegisterTerminalStreamToAgentIfCurrent(
      " agent-1 ", qb, [&] { revokedB++; }, nullptr);
  ASSERT_TRUE(okB);
  EXPECT_EQ(revokedA.load(), 1);
  // Had this removed the channel, the next send would return ErrAgentOffline.
  releaseA();  // the first connection ends after it was replaced
  ASSERT_FALSE(Send(Frame("input", 2)));
  // Frame 1 stays in the old queue: a replacement neither empties it nor moves its frames to the
  // new one.
  EXPECT_EQ(qa->Size(), 1u);
  ASSERT_EQ(qb->Size(), 1u);
  EXPECT_EQ((*qb->TryRecv())->seq(), 2u);

  // Disconnecting revokes the installed channel; the release and the second disconnect that follow
  // must not revoke it again.
  EXPECT_TRUE(m_->DisconnectAgent(kAgent));
  EXPECT_EQ(revokedB.load(), 1);
  EXPECT_TRUE(rt::Is(Send(Frame("input")), ErrAgentOffline));
  releaseB();
  EXPECT_FALSE(m_->DisconnectAgent(kAgent));
  EXPECT_EQ(revokedA.load(), 1);
  EXPECT_EQ(revokedB.load(), 1);
}

TEST_F(TerminalsTest, RefusedRegistrationsLeaveTheInstalledChannel) {
  auto q = rt::MakeChan<TerminalStreamFramePtr>(4);
  std::atomic<int> revoked{0};
  auto [release, ok] = m_->Terminals().RegisterTerminalStreamToAgentIfCurrent(
      kAgent, q, [&] { revoked++; }, [] { return true; });
  ASSERT_TRUE(ok);
  // Offered by the cases that bring a queue; its size must stay 0 throughout.
  auto other = rt::MakeChan<TerminalStreamFramePtr>(4);
  // Each case breaks exactly one condition of a registration, so a refusal can be traced to it.
  struct Case {
    const char* name;
    std::string id;
    TerminalStreamQueue queue;
    bool revoke;
    CredentialTest test;
  };
  const std::vector<Case> cases = {
      {"credential moved", kAgent, other, true, [] { return false; }},
      {"blank id", "  ", other, true, nullptr},
      {"no queue", kAgent, nullptr, true, nullptr},
      {"no revoke", kAgent, other, false, nullptr},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    // The null alternative becomes an empty std::function, which is what the "no revoke" case
    // needs.
    auto [noop, accepted] = m_->Terminals().RegisterTerminalStreamToAgentIfCurrent(
        c.id, c.queue, c.revoke ? std::function<void()>([] {}) : nullptr, c.test);
    EXPECT_FALSE(accepted);
    noop();  // does nothing
    EXPECT_EQ(revoked.load(), 0);
    // Sending and taking back one frame proves that the first queue is still installed, and leaves
    // it empty for the next case.
    ASSERT_FALSE(Send(Frame("input")));
    EXPECT_EQ(q->TryRecv().has_value(), true);
    EXPECT_EQ(other->Size(), 0u);
  }
}

TEST_F(TerminalsTest, SendingToTheAgent) {
  EXPECT_TRUE(rt::Is(Send(Frame("input")), ErrAgentOffline)) << "no entry";
  // An agent can be known without having a stream connection; that gives the same error as an
  // unknown one.
  m_->entryOrCreate(kAgent);
  EXPECT_TRUE(rt::Is(Send(Frame("input")), ErrAgentOffline)) << "no channel";
  // The frame is looked at before the agent, so this succeeds even though there is no channel yet.
  EXPECT_FALSE(Send(nullptr)) << "no frame: success, nothing sent";

  // Room for a single frame, so the second send has to wait.
  auto q = rt::MakeChan<TerminalStreamFramePtr>(1);
  auto [release, ok] = m_->Terminals().RegisterTerminalStreamToAgentIfCurrent(
      kAgent, q, [] {}, nullptr);
  ASSERT_TRUE(ok);
  EXPECT_FALSE(Send(nullptr));
  EXPECT_EQ(q->Size(), 0u);
  ASSERT_FALSE(Send(Frame("input", 1)));
  // The queue is full: the sender waits until its context ends, and the frame stays out.
  rt::Error err = Send(Frame("input", 2), rt::WithTimeout(rt::Background(), 20ms));
  // The context's own error comes back, which tells a timeout from a plain cancel.
  EXPECT_TRUE(rt::Is(err, rt::ErrDeadlineExceeded)) << err.Message();
  ASSERT_EQ(q->Size(), 1u);
  EXPECT_EQ((*q->TryRecv())->seq(), 1u);
}

// Input for a stalled agent: the frames the gateway holds for it (queued,
// or waiting for room) stay within the agent's budget, whoever sends them;
// one over it is refused at once, and letting frames go makes room again.
TEST_F(TerminalsTest, InputForAStalledAgentStaysWithinItsBudget) {
  // With 4096 slots the bytes run out long before the queue does.
  auto q = rt::MakeChan<TerminalStreamFramePtr>(kTerminalStreamQueueSize);
  auto [release, ok] = m_->Terminals().RegisterTerminalStreamToAgentIfCurrent(
      kAgent, q, [] {}, nullptr);
  ASSERT_TRUE(ok);
  auto input = [](uint64_t seq, size_t bytes) {
    auto f = std::make_shared<v2::TerminalStreamFrame>();
    f->set_kind("input");
    f->set_seq(seq);
    f->set_data(std::string(bytes, 'x'));
    return TerminalStreamFramePtr(f);
  };
  constexpr size_t kPiece = 1 << 20;
  // An encoded frame is a little larger than its data, which the 64 bytes allow for: 8,388,608 /
  // 1,048,640 rounds down to 7. Dividing by the bare piece would give 8, and the eighth frame
  // would not fit.
  const int fits = static_cast<int>(kTerminalInputBudgetBytes / (kPiece + 64));
  for (int i = 0; i < fits; ++i) ASSERT_FALSE(Send(input(i, kPiece))) << i;
  // Eight pieces of data alone would match the budget exactly; the encoding around them takes this
  // frame over it.
  rt::Error over = Send(input(99, kPiece));
  EXPECT_TRUE(rt::Is(over, ErrTerminalInputBudget)) << over.Message();
  EXPECT_EQ(over.Message(), "terminal input budget exceeded");
  EXPECT_EQ(q->Size(), static_cast<size_t>(fits));
  // Also shows that the refused frame gave its bytes back: almost 1 MiB is free again.
  EXPECT_FALSE(Send(input(100, 10))) << "small frames still fit";

  // The connection writes (and lets go of) one frame: room for one more.
  {
    // The optional holds the frame, and with it the budget, until the block ends; that is why the
    // block is there.
    auto written = q->TryRecv();
    ASSERT_TRUE(written);
    EXPECT_EQ((*written)->seq(), 0u);
  }
  // Seven large frames are held again, plus the small one, so the next large one is refused once
  // more.
  EXPECT_FALSE(Send(input(101, kPiece)));
  EXPECT_TRUE(rt::Is(Send(input(102, kPiece)), ErrTerminalInputBudget));
  // A connection that goes drops what it held, and the budget with it.
  while (q->TryRecv()) {
  }
  // Each frame taken in the loop above was dropped at once, returning its bytes.
  EXPECT_FALSE(Send(input(103, kPiece)));
  release();
}

// ---- The stream frames hub ---------------------------------------------------------------------

TEST_F(TerminalsTest, AFullStreamSubscriberIsDroppedWithItsFramesReadableWhileOthersGetEveryFrame) {
  // This one is not read until the broadcasts are over, while the other is emptied after each
  // frame.
  auto stuck = m_->Terminals().SubscribeTerminalStreamFrames();
  auto reader = m_->Terminals().SubscribeTerminalStreamFrames();
  // No frame, nothing queued; otherwise the counts below would be off by one.
  m_->Terminals().BroadcastTerminalStreamFrame(kAgent, nullptr);
  EXPECT_EQ(stuck.Queue->Size(), 0u);
  // Ten more than a queue holds: frame 4096, counted from 0, finds the unread queue full and
  // closes it, and the nine after it go to the reader alone.
  const uint64_t total = kTerminalStreamQueueSize + 10;
  std::vector<uint64_t> got;
  for (uint64_t i = 0; i < total; ++i) {
    m_->Terminals().BroadcastTerminalStreamFrame(kAgent, Frame("output", i));
    while (auto t = reader.Queue->TryRecv()) {
      EXPECT_EQ(t->AgentID, kAgent);
      got.push_back(t->Event->seq());
    }
  }
  ASSERT_EQ(got.size(), total);
  for (uint64_t i = 0; i < total; ++i) ASSERT_EQ(got[i], i);
  EXPECT_TRUE(stuck.Queue->Closed());
  uint64_t buffered = 0;
  for (;;) {
    // Closing keeps the buffered frames, so 4096 of them come out first. The time limit keeps a
    // queue that was not closed from hanging the test; its status would then differ from kClosed.
    auto r = stuck.Queue->RecvBlocking(1s);
    if (!r.ok()) {
      EXPECT_EQ(r.status, rt::RecvStatus::kClosed);
      break;
    }
    EXPECT_EQ(r.item->Event->seq(), buffered++);
  }
  EXPECT_EQ(buffered, kTerminalStreamQueueSize);
  reader.Cancel();
  m_->Terminals().BroadcastTerminalStreamFrame(kAgent, Frame("output"));
  // The cancelled subscriber is gone from the hub, so this frame cannot reach its queue.
  EXPECT_EQ(reader.Queue->Size(), 0u);
  EXPECT_FALSE(reader.Queue->Closed()) << "cancelling never closes the queue";
}

// ---- The events hub ----------------------------------------------------------------------------

TEST_F(TerminalsTest, EventsUpdateTheCopyAndAFullSubscriberMissesOneButStays) {
  auto sub = m_->Terminals().SubscribeTerminalEvents();
  const v2::TerminalSession s1 = Session("s1", "p", "ssh");
  Event("created", "s1", &s1);
  EXPECT_EQ(m_->Terminals().TerminalSessionKind(kAgent, "s1"), "ssh");
  // Takes the only event off, so that the loop below fills the queue exactly.
  auto first = sub.Queue->TryRecv();
  ASSERT_TRUE(first);
  EXPECT_EQ(first->AgentID, kAgent);
  EXPECT_EQ(first->Event->kind(), "created");

  for (size_t i = 0; i < kTerminalEventQueueSize; ++i) Event("output", "s1");
  // Costs the full wait of 50 ms, since nobody reads meanwhile. The subscriber then counts as
  // lagging.
  Event("missed", "s1");  // waited on, then missed
  ASSERT_TRUE(sub.Queue->TryRecv());
  // One slot is free again, so this event gets in without waiting, which also shows that the
  // missed one did not end the subscription.
  Event("after", "s1");
  std::string last;
  while (auto t = sub.Queue->TryRecv()) last = t->Event->kind();
  // The queue is read to its end and only the last kind is kept, so the one event offered after
  // the missed one must be there.
  EXPECT_EQ(last, "after");
  // Neither a null event nor a blank agent id may reach the subscriber, whose queue was just
  // emptied.
  RunVoid(pool_, m_->Terminals().broadcastTerminalEvent(kAgent, nullptr));
  RunVoid(pool_,
          m_->Terminals().broadcastTerminalEvent("  ", std::make_shared<v2::TerminalEvent>()));
  EXPECT_EQ(sub.Queue->Size(), 0u);
}

// A burst with one browser that stopped reading: the stalled subscriber is
// waited on once, then not again until it has room, so the agent's
// dispatcher gets through the burst (at 50 ms an event it would take
// minutes), and a reading subscriber gets every event in order.
TEST_F(TerminalsTest, ABurstWithAStalledSubscriberWaitsOnItOnceAndTheOthersGetEveryEvent) {
  auto stalled = m_->Terminals().SubscribeTerminalEvents();
  for (size_t i = 0; i < kTerminalEventQueueSize; ++i) {
    // Filled directly with null events, which is quick and keeps them apart from the burst's real
    // ones.
    ASSERT_EQ(stalled.Queue->TrySend({kAgent, nullptr}), rt::SendStatus::kOk);
  }
  auto reading = m_->Terminals().SubscribeTerminalEvents();
  // Below the queue size of 4096, so the reading subscriber can hold the whole burst until it is
  // checked. Waiting for the stalled one at every event would take 2000 times 50 ms, or 100 s.
  constexpr int kBurst = 2000;
  // The manager comes in as a parameter, which the coroutine keeps for itself; a captured one
  // would live in the lambda object instead.
  auto burst = [](ManagerPtr m) -> boost::asio::awaitable<void> {
    for (int i = 0; i < kBurst; ++i) {
      auto ev = std::make_shared<v2::TerminalEvent>();
      ev->set_kind("output-" + std::to_string(i));
      ev->set_session_id("s1");
      co_await m->Terminals().broadcastTerminalEvent(kAgent, ev);
    }
  };
  RunVoid(pool_, burst(m_));  // within the test deadline
  int next = 0;
  while (auto t = reading.Queue->TryRecv()) {
    ASSERT_TRUE(t->Event);
    EXPECT_EQ(t->Event->kind(), "output-" + std::to_string(next++));
  }
  EXPECT_EQ(next, kBurst);
  // Still just full: nothing of the burst went in and nothing was pushed out.
  EXPECT_EQ(stalled.Queue->Size(), kTerminalEventQueueSize);

  // Once it has read one, the next event reaches it.
  ASSERT_TRUE(stalled.Queue->TryRecv());
  Event("after", "s1");
  std::string last;
  while (auto t = stalled.Queue->TryRecv()) {
    // The null events used as filling are still in front and must be skipped.
    if (t->Event) last = t->Event->kind();
  }
  EXPECT_EQ(last, "after");
}

TEST_F(TerminalsTest, EventsChangeTheCopy) {
  // The third id is padded: the session is kept under "c", while the message itself still says " c
  // ".
  const v2::TerminalSession a = Session("a"), b = Session("b"), c = Session(" c ");
  Event("created", "a", &a);
  Event("created", "", &b);  // the session's id when the event names none
  Event("created", "", &c);
  EXPECT_EQ(Ids(), (std::vector<std::string>{"a", "b", " c "}));
  // The event names no id, so the one in its session is used, and the session is not stored again.
  Event("closed", "", &b);  // only `session`: removes b
  EXPECT_EQ(Ids(), (std::vector<std::string>{"a", " c "}));
  // Trimmed to "c", which is the key the padded session was kept under.
  Event("closed", " c ");
  Event("output", "a");  // no session: nothing stored, nothing removed
  Event("closed", "");   // no id at all: nothing
  EXPECT_EQ(Ids(), (std::vector<std::string>{"a"}));
}

// ---- The session copy ---------------------------------------------------------------------------

TEST_F(TerminalsTest, ResponsesChangeTheCopyByAction) {
  // Two projects, so that a change to one can be seen to leave the other alone.
  const std::vector<v2::TerminalSession> start = {Session("a1", "pa"), Session("a2", "pa"),
                                                  Session("b1", "pb")};
  // `want` is written in snapshot order, by project and then id: replacing "pa" by a3 gives a3,
  // b1. An empty `session` leaves the answer's field unset.
  struct Case {
    std::string name, action, key;
    std::vector<v2::TerminalSession> sessions;
    std::optional<v2::TerminalSession> session;
    std::vector<std::string> want;
  };
  const std::vector<Case> cases = {
      {"list of one project", "list", " pa ", {Session("a3", "pa")}, {}, {"a3", "b1"}},
      {"list of all", "list", "", {Session("z", "pz")}, {}, {"z"}},
      {"list drops blank ids", "list", "pa", {Session(" ", "pa")}, {}, {"b1"}},
      {"close", "close", "pa", {}, Session(" a1 "), {"a2", "b1"}},
      {"close without session", "close", "", {}, {}, {"a1", "a2", "b1"}},
      {"close_project", "close_project", "pb", {}, {}, {"a1", "a2"}},
      {"close_project with a blank key", " close_project ", "  ", {}, {}, {}},
      {"create", "create", "", {}, Session("c1", "pc"), {"a1", "a2", "b1", "c1"}},
      {"answer_ssh_prompt",
       "answer_ssh_prompt",
       "",
       {},
       Session("c2", "pc"),
       {"a1", "a2", "b1", "c2"}},
      {"upper case list is another action", "LIST", "", {Session("z")}, {}, {"a1", "a2", "b1"}},
      {"unknown action", "ssh_latency", "", {}, Session("c3"), {"a1", "a2", "b1"}},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    // Emptied and filled again for each case, so no case depends on the one before.
    m_->Terminals().clearTerminalSessionSnapshot(kAgent);
    Respond("list", "", start);
    Respond(c.action, c.key, c.sessions, c.session ? &*c.session : nullptr);
    EXPECT_EQ(Ids(), c.want);
  }
  // The last case changes nothing, so the three starting sessions are still there to be counted.
  m_->Terminals().ApplyTerminalResponseSnapshot(kAgent, "list", "", nullptr);
  EXPECT_EQ(Ids().size(), 3u) << "no response changes nothing";
}

TEST_F(TerminalsTest, KindsAndOrder) {
  // The two sessions created at 5 are listed in reverse id order, so the tie is settled by sorting
  // and not by the order of arrival.
  Respond("list", "",
          {Session("up", "p", "SSH"), Session("pad", "p", " ssh "), Session("none", "p"),
           Session("t2", "a", "", 5), Session("t1", "a", "", 5), Session("t0", "a", "", 9)});
  struct Case {
    std::string id, want;
  };
  for (const Case& c : std::vector<Case>{{"up", "local"},
                                         {"pad", "ssh"},
                                         {" pad ", "ssh"},
                                         {"none", "local"},
                                         {"nope", ""},
                                         {"  ", ""}}) {
    // "SSH" comes out as local because case is not folded, while padding around a kind or an id
    // makes no difference.
    EXPECT_EQ(m_->Terminals().TerminalSessionKind(kAgent, c.id), c.want) << c.id;
  }
  EXPECT_EQ(m_->Terminals().TerminalSessionKind("other-agent", "up"), "");
  // Project, then creation time, then id; ties on both sort by id.
  EXPECT_EQ(Ids(), (std::vector<std::string>{"t1", "t2", "t0", "none", "pad", "up"}));
  // The project key is trimmed as well, and sessions of the other project are left out.
  EXPECT_EQ(Ids(" a "), (std::vector<std::string>{"t1", "t2", "t0"}));
  EXPECT_TRUE(m_->Terminals().TerminalSessionSnapshot("other-agent", "").empty());
}

TEST_F(TerminalsTest, TheCopySharesNothingWithWhatWentInOrCameOut) {
  v2::TerminalResponse r;
  v2::TerminalSession* s = r.mutable_session();
  s->set_id("s1");
  s->set_title("before");
  // The nested message is checked beside the plain title, since a shallow copy would share just
  // that part.
  s->mutable_ssh()->set_host("h1");
  m_->Terminals().ApplyTerminalResponseSnapshot(kAgent, "create", "", &r);
  // Changed after the answer was applied: the kept session must still show the values it was
  // stored with.
  s->set_title("changed");
  s->mutable_ssh()->set_host("h2");
  std::vector<v2::TerminalSession> out = m_->Terminals().TerminalSessionSnapshot(kAgent, "");
  ASSERT_EQ(out.size(), 1u);
  EXPECT_EQ(out[0].title(), "before");
  EXPECT_EQ(out[0].ssh().host(), "h1");
  // Changes the returned copy; the fresh snapshot below must not see it.
  out[0].mutable_ssh()->set_host("h3");
  EXPECT_EQ(m_->Terminals().TerminalSessionSnapshot(kAgent, "")[0].ssh().host(), "h1");
}

// ---- Bounds of the copy -------------------------------------------------------------------

// The kept copy holds at most kMaxTerminalSessionsPerAgent sessions and
// kMaxTerminalSessionBytesPerAgent bytes of one agent; an event whose session
// alone passes kMaxTerminalSessionBytes (300 sessions with 1 MiB titles) is
// refused: neither kept nor broadcast. A session that fits again after a
// close is kept; the shared view hands out the kept values themselves.
TEST_F(TerminalsTest, TheCopyIsBoundedPerAgentAndOversizedEventsAreRefused) {
  auto sub = m_->Terminals().SubscribeTerminalEvents();
  // Each index gives a new id, so every event tries to add a session and none replaces one.
  auto titled = [](int i, size_t bytes) {
    v2::TerminalSession s = Session("big-" + std::to_string(i), "p", "", static_cast<uint64_t>(i));
    s.set_title(std::string(bytes, 't'));
    return s;
  };
  // A title of 1 MiB is far over the 64 KiB allowed for one session, so every one of these events
  // is refused.
  for (int i = 0; i < 300; ++i) {
    const v2::TerminalSession s = titled(i, 1 << 20);
    Event("created", s.id(), &s);
  }
  EXPECT_TRUE(Ids().empty());
  EXPECT_EQ(sub.Queue->Size(), 0u) << "an oversized event is not broadcast";

  // Sessions of 20 KiB: the byte bound (4 MiB) stops them at 204.
  for (int i = 0; i < 300; ++i) {
    const v2::TerminalSession s = titled(i, 20 << 10);
    Event("created", s.id(), &s);
  }
  // Adds up the sizes of the sessions actually kept, independently of the running total the copy
  // maintains.
  const auto held = [&] {
    int64_t bytes = 0;
    auto shared = m_->Terminals().TerminalSessionsShared(kAgent);
    for (const auto& s : shared) bytes += static_cast<int64_t>(s->ByteSizeLong());
    return std::pair<size_t, int64_t>{shared.size(), bytes};
  };
  auto [count, bytes] = held();
  EXPECT_LE(bytes, kMaxTerminalSessionBytesPerAgent);
  // A range, because the exact number depends on how many bytes each message adds around its
  // title.
  EXPECT_GT(count, 200u);
  EXPECT_LT(count, 300u);
  // Small sessions: the count bound.
  for (int i = 0; i < 300; ++i) {
    const v2::TerminalSession s = Session("small-" + std::to_string(i), "q");
    Event("created", s.id(), &s);
  }
  // The bytes still free are too few for another 20 KiB session but enough for these small ones,
  // which are added until the count reaches 256.
  std::tie(count, bytes) = held();
  EXPECT_EQ(count, kMaxTerminalSessionsPerAgent);
  EXPECT_LE(bytes, kMaxTerminalSessionBytesPerAgent);

  // A list answer replaces the project's sessions and is held to the same
  // bounds; a close makes room again.
  std::vector<v2::TerminalSession> list;
  for (int i = 0; i < 300; ++i) list.push_back(Session("listed-" + std::to_string(i), "p"));
  // The blank key clears both projects first, so the list starts from an empty copy and its first
  // 256 sessions are kept.
  Respond("list", "", list);
  EXPECT_EQ(Ids().size(), kMaxTerminalSessionsPerAgent);
  // One of those kept, so the count falls to 255 and leaves a place for one more.
  Event("closed", "listed-0");
  const v2::TerminalSession late = Session("late", "p");
  Event("created", "late", &late);
  // "local" proves that the session was kept; a refused one would give an empty kind.
  EXPECT_EQ(m_->Terminals().TerminalSessionKind(kAgent, "late"), "local");
  auto a = m_->Terminals().TerminalSessionsShared(kAgent);
  auto b = m_->Terminals().TerminalSessionsShared(kAgent);
  ASSERT_EQ(a.size(), b.size());
  // Two calls return the same object, so reading the shared view copies no session.
  EXPECT_EQ(a.front().get(), b.front().get()) << "shared, not copied";
}

}  // namespace
}  // namespace bellwick::session
