/*
 * Drives TaskWebhooks end to end against a real HTTP server on loopback. Tests hand it a stub or a
 * task, wait until no delivery is running, and then compare the requests that arrived, the log
 * lines and the changes in two usage counters. The server's handler and the log sink write to
 * lists that the tests read, so one mutex guards them all. Deliveries run on the fixture's thread
 * pool, and what a notify call returns says nothing about whether the receiver got the request.
 */
#include "mesh/task_webhook.h"

#include <gtest/gtest.h>
#include <openssl/evp.h>

#include <boost/asio/use_future.hpp>
#include <deque>
#include <future>
#include <mutex>

#include "mesh/internal/test_receiver.h"
#include "net/server.h"
#include "observability/log.h"
#include "observability/proto_usage.h"
#include "rt/runtime.h"

namespace bellwick::mesh {
namespace {

using namespace std::chrono_literals;

struct Received {
  std::string method;
  std::string path;
  std::vector<std::pair<std::string, std::string>> headers;
  std::string body;

  // Matches the name without regard to case and returns the first hit. The marker text for a
  // missing header keeps it apart from a header that is present but empty.
  std::string Header(std::string_view name) const {
    for (const auto& [k, v] : headers) {
      if (net::EqualFold(k, name)) return v;
    }
    return "<absent>";
  }
};

using internal::base64Decode;
using internal::signatureVerifies;

// Leaves Result empty and gives both times the same value. Tests that need a finished record set
// Result themselves; the others rely on it being blank.
TaskStub Stub(std::string id, std::string_view state) {
  TaskStub s;
  s.TaskID = std::move(id);
  s.Target = "acme/b";
  s.Skill = "invoke";
  s.State = std::string(state);
  s.CreatedAt = Now();
  s.UpdatedAt = s.CreatedAt;
  return s;
}

// Nothing in the fixture resets these counters between tests, so each test reads them before
// acting and checks the difference rather than an absolute number.
int64_t Delivered() { return observability::Usage().mesh_task_webhook_total.load(); }
int64_t Failed() { return observability::Usage().mesh_task_webhook_failed_total.load(); }

// A receiver on 127.0.0.1 that records every request and answers with the
// statuses it is given, in turn (204 once they run out).
class TaskWebhooksTest : public ::testing::Test {
 protected:
  void SetUp() override {
    auto id = GenerateIdentity("acme/site-1/edge");
    ASSERT_TRUE(id.ok()) << id.error().Message();
    identity_ = *id;
    net::ServerOptions opt;
    // Port 0 lets the system pick a free port, so base_ can be built only after Listen() has bound
    // one.
    opt.addr = "127.0.0.1:0";
    // Runs on the pool's threads while the test body runs on its own, hence the lock around
    // everything it shares with the test.
    opt.handler = [this](net::Request& req, net::ResponseWriter& w) -> net::Task {
      Received r{std::string(req.Method()), req.Path(), {}, {}};
      // The callback gets views, which are copied into strings so that the record can outlive the
      // request.
      req.ForEachHeader(
          [&](std::string_view k, std::string_view v) { r.headers.emplace_back(k, v); });
      rt::Result<std::string> body = co_await req.ReadBody(1 << 20);
      if (body) r.body = *body;
      int status = 204;
      {
        // Taken only after the body has been read: the coroutine may resume on another thread
        // after co_await, and a mutex must be unlocked by the thread that locked it. Recording and
        // picking the status in one step ties each answer to the position of its request.
        std::lock_guard lock(mu_);
        got_.push_back(std::move(r));
        if (!statuses_.empty()) {
          status = statuses_.front();
          statuses_.pop_front();
        }
      }
      // The target lies on this same server, so a client that followed the redirect would show up
      // as an extra request for /elsewhere.
      if (status == 302) w.Header().Set("Location", "/elsewhere");
      w.WriteHeader(status);
    };
    server_ = std::make_shared<net::Server>(pool_.Executor(), std::move(opt));
    // Listen() returns an error value that tests true on failure, so false means the port is
    // bound.
    ASSERT_FALSE(server_->Listen());
    served_ = boost::asio::co_spawn(pool_.Executor(), server_->Serve(), boost::asio::use_future);
    base_ = "http://127.0.0.1:" + std::to_string(server_->Port());
    observability::SetSinkForTest(
        [](std::string_view line, void* arg) {
          auto* self = static_cast<TaskWebhooksTest*>(arg);
          std::lock_guard lock(self->mu_);
          self->lines_.emplace_back(line);
        },
        this);
  }
  // The order matters: deliveries finish while the server can still answer, the sink is removed
  // before the fixture it points to goes away, and Serve() gets to end on the pool before the pool
  // stops.
  void TearDown() override {
    if (hooks_) {
      EXPECT_TRUE(hooks_->waitIdle(60s));
    }
    observability::SetSinkForTest(nullptr, nullptr);
    server_->Close();
    served_.wait_for(60s);
    pool_.Stop();
    pool_.Join();
  }

  // Makes a fresh object with no marks set and remembers it in hooks_, which TearDown() and
  // Settled() wait on. A second call replaces the first object there, so deliveries of the earlier
  // one should be settled before it. The tweak runs after the defaults and can therefore override
  // any of them.
  std::shared_ptr<TaskWebhooks> Hooks(std::function<void(TaskWebhooks::Options&)> tweak = nullptr) {
    TaskWebhooks::Options o;
    o.TaskWebhook = base_ + "/caller";
    o.TaskExecutorWebhook = base_ + "/executor";
    o.identity = [this] { return identity_; };
    o.executor = pool_.Executor();
    // Keeps the cases that go through all three attempts short.
    o.retryInterval = 1ms;
    if (tweak) tweak(o);
    hooks_ = std::make_shared<TaskWebhooks>(std::move(o));
    return hooks_;
  }
  void Answer(std::initializer_list<int> statuses) {
    std::lock_guard lock(mu_);
    statuses_.assign(statuses);
  }
  // Everything received once no delivery runs any more.
  std::vector<Received> Settled() {
    // Returns a copy of everything since the test began, not just what is new, so the sizes that
    // tests expect grow from call to call.
    EXPECT_TRUE(hooks_->waitIdle(60s));
    std::lock_guard lock(mu_);
    return got_;
  }
  std::vector<std::string> Lines(std::string_view containing) {
    std::lock_guard lock(mu_);
    std::vector<std::string> out;
    for (const auto& l : lines_) {
      if (l.find(containing) != std::string::npos) out.push_back(l);
    }
    return out;
  }

  // Declared first and so destroyed last, after the server and the hooks that were given its
  // executor.
  rt::IoPool pool_{2};
  std::shared_ptr<net::Server> server_;
  std::future<rt::Error> served_;
  std::shared_ptr<TaskWebhooks> hooks_;
  IdentityPtr identity_;
  std::string base_;
  std::mutex mu_;
  std::vector<Received> got_;
  std::deque<int> statuses_;
  std::vector<std::string> lines_;
};

// Follows one completed stub from the notify call to the bytes on the wire, then checks which
// states and receivers lead to a delivery at all.
TEST_F(TaskWebhooksTest, TerminalHookPostsTheSignedStubOncePerReceiver) {
  auto hooks = Hooks();
  TaskStub stub = Stub("t-1", "completed");
  stub.Result = R"({"text":"<done> & dusted"})";
  const int64_t delivered = Delivered();
  EXPECT_TRUE(hooks->notifyTaskTerminal(stub));
  EXPECT_FALSE(hooks->notifyTaskTerminal(stub)) << "the same final state again";
  // A newer UpdatedAt does not make it a new event: the same task, receiver and final state stay a
  // repeat.
  TaskStub later = stub;
  later.UpdatedAt += 1s;
  EXPECT_FALSE(hooks->notifyTaskTerminal(later));

  auto got = Settled();
  ASSERT_EQ(got.size(), 1u);
  const Received& r = got[0];
  EXPECT_EQ(r.method, "POST");
  EXPECT_EQ(r.path, "/caller");
  EXPECT_EQ(r.body, MarshalTaskStub(stub));
  // Keeps only the headers that the webhook sets itself, since the HTTP client adds others of its
  // own. Comparing whole vectors also pins their order and shows that no further X- header is
  // sent.
  std::vector<std::pair<std::string, std::string>> ostrivo;
  for (const auto& [k, v] : r.headers) {
    if (k.starts_with("X-") || k == "Content-Type") ostrivo.emplace_back(k, v);
  }
  // Signing the received body again and comparing the text works only while the same key and bytes
  // give the same signature. The public key entry in the expected list is taken from the request
  // itself, so that value is really checked by the decoding below.
  const std::string signature = identity_->SignBytes(r.body);
  EXPECT_EQ(ostrivo, (std::vector<std::pair<std::string, std::string>>{
                         {"Content-Type", "application/json"},
                         {"X-Ostrivo-Agent", "acme/site-1/edge"},
                         {"X-Ostrivo-Fingerprint", identity_->Fingerprint},
                         {"X-Ostrivo-Public-Key", r.Header("X-Ostrivo-Public-Key")},
                         {"X-Ostrivo-Signature", signature},
                         {"X-Ostrivo-Task-Id", "t-1"},
                         {"X-Ostrivo-Task-State", "completed"},
                     }));
  const std::string pem = base64Decode(r.Header("X-Ostrivo-Public-Key"));
  EXPECT_EQ(pem, identity_->PublicKeyPEM);
  EXPECT_EQ(r.Header("X-Ostrivo-Public-Key").size() % 4, 0u) << "standard base64 keeps its padding";
  EXPECT_TRUE(signatureVerifies(pem, r.Header("X-Ostrivo-Signature"), r.body));
  // One added space must break the signature, which shows that it covers the exact body.
  EXPECT_FALSE(signatureVerifies(pem, r.Header("X-Ostrivo-Signature"), r.body + " "));
  EXPECT_EQ(Delivered(), delivered + 1);

  // Only final states with a receiver go on; a stub's own receiver wins.
  EXPECT_FALSE(hooks->notifyTaskTerminal(Stub("t-2", "working")));
  EXPECT_FALSE(hooks->notifyTaskTerminal(Stub("t-2", "input-required")));
  TaskStub own = Stub("t-3", "rejected");
  own.NotifyURL = base_ + "/executor";
  EXPECT_TRUE(hooks->notifyTaskTerminal(own));
  // Replaces the vector that r refers into, so r must not be used from here on. The new request is
  // the second entry because the first is still in the list.
  got = Settled();
  ASSERT_EQ(got.size(), 2u);
  EXPECT_EQ(got[1].path, "/executor");
  EXPECT_EQ(got[1].Header("X-Ostrivo-Task-State"), "rejected");

  // The executor's receiver is still configured here, so the refusal shows that a terminal stub
  // does not fall back to it.
  auto bare = Hooks([](TaskWebhooks::Options& o) { o.TaskWebhook.clear(); });
  EXPECT_FALSE(bare->notifyTaskTerminal(Stub("t-4", "failed"))) << "no receiver at all";
}

// Runs each list of answers through one delivery and checks posts, counters and log lines
// together.
TEST_F(TaskWebhooksTest, AttemptsEndAtTheFirst2xxOrAfterThree) {
  // Here posts is how many requests arrive, failed is how far the failure counter moves, and
  // errors holds one entry per failed attempt. With answers 503 and 204, the first post logs a
  // warning with attempt=1 and the second succeeds, which gives two posts, one error and no
  // failure.
  struct Case {
    const char* name;
    std::vector<int> answers;
    size_t posts;
    int64_t failed;
    std::vector<std::string> errors;
  } cases[] = {
      {"a failing receiver",
       {500, 500, 500},
       3,
       1,
       {"error=\"receiver answered Internal Server Error\"",
        "error=\"receiver answered Internal Server Error\"",
        "error=\"receiver answered Internal Server Error\""}},
      {"204 on the second attempt",
       {503, 204},
       2,
       0,
       {"error=\"receiver answered Service Unavailable\""}},
      {"a redirect is not followed",
       {302, 302, 302},
       3,
       1,
       {"error=\"receiver answered Found\"", "error=\"receiver answered Found\"",
        "error=\"receiver answered Found\""}},
      {"a status without a phrase", {599, 200}, 2, 0, {"error=\"receiver answered 599\""}},
  };
  int n = 0;
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    {
      // The cases share one fixture, so what the previous one recorded is dropped first. The lock
      // is needed because the sink may be called from other threads.
      std::lock_guard lock(mu_);
      got_.clear();
      lines_.clear();
      statuses_.assign(c.answers.begin(), c.answers.end());
    }
    auto hooks = Hooks();
    const int64_t delivered = Delivered(), failed = Failed();
    ASSERT_TRUE(hooks->notifyTaskTerminal(Stub("t-" + std::to_string(++n), "failed")));
    auto got = Settled();
    ASSERT_EQ(got.size(), c.posts);
    for (const auto& r : got) EXPECT_EQ(r.path, "/caller");
    // Retries send the same body as the first attempt.
    EXPECT_EQ(got.front().body, got.back().body);
    // Rises by one per notification, whatever the number of attempts, and also when the delivery
    // is given up in the end.
    EXPECT_EQ(Delivered(), delivered + 1);
    EXPECT_EQ(Failed(), failed + c.failed);

    auto warnings = Lines("msg=\"task webhook delivery failed\"");
    ASSERT_EQ(warnings.size(), c.errors.size());
    for (size_t i = 0; i < warnings.size(); ++i) {
      // Attempts are numbered from 1 in the log while i starts at 0. The second case expects a
      // single line with task=t-2, attempt=1 and of=3.
      EXPECT_NE(
          warnings[i].find("task=t-" + std::to_string(n) + " url=" + base_ +
                           "/caller attempt=" + std::to_string(i + 1) + " of=3 " + c.errors[i]),
          std::string::npos)
          << warnings[i];
    }
    // The failure count is 0 or 1 per case, so it doubles as the expected number of closing lines.
    // That line repeats the error of the last attempt.
    auto gaveUp = Lines("msg=\"task webhook delivery gave up\"");
    ASSERT_EQ(gaveUp.size(), static_cast<size_t>(c.failed));
    if (c.failed) {
      EXPECT_NE(gaveUp[0].find("attempts=3 " + c.errors.back()), std::string::npos) << gaveUp[0];
    }
  }
}

// Covers both places where a receiver is refused: the check of the URL text and the moment of
// connecting.
TEST_F(TaskWebhooksTest, OtherReceiversPassTheOutboundGuard) {
  auto hooks = Hooks();
  // An empty error means that the URL is accepted. Blank text passes, and spaces around a URL are
  // ignored. The two configured receivers pass although they are on loopback, while /other on the
  // same host and port is refused, so the exemption covers the whole URL and not the host.
  struct Case {
    std::string url;
    std::string error;
  } cases[] = {
      {"", ""},
      {"  ", ""},
      {base_ + "/caller", ""},
      {" " + base_ + "/executor ", ""},
      {"https://hooks.example.com/t", ""},
      {base_ + "/other", "notifyUrl is not allowed: URL host resolves to a blocked IP range"},
      {"http://[::1]:8080/", "notifyUrl is not allowed: URL host resolves to a blocked IP range"},
      {"ftp://hooks.example.com/",
       "notifyUrl is not allowed: only http and https URLs are supported, got ftp"},
      {"http://user:pw@hooks.example.com/",
       "notifyUrl is not allowed: URL cannot include embedded credentials"},
  };
  for (const Case& c : cases) {
    EXPECT_EQ(hooks->checkNotifyURL(c.url).Message(), c.error) << c.url;
  }

  // A loopback literal never gets a request; a name that resolves to
  // loopback passes the rule and is refused where the client connects.
  const int64_t failed = Failed();
  TaskStub literal = Stub("t-literal", "completed");
  literal.Result = "{}";
  literal.NotifyURL = base_ + "/other";
  // Still returns true: the URL is judged during delivery, where it ends as a failure and a log
  // line and not as a refusal to the caller.
  ASSERT_TRUE(hooks->notifyTaskTerminal(literal));
  TaskStub named = Stub("t-named", "completed");
  named.Result = "{}";
  named.NotifyURL = "http://localhost:" + std::to_string(server_->Port()) + "/other";
  ASSERT_TRUE(hooks->notifyTaskTerminal(named));
  EXPECT_TRUE(Settled().empty());
  // One failure for the literal, which had no attempts, and one for the named host, whose three
  // refused connections count once.
  EXPECT_EQ(Failed(), failed + 2);
  auto unusable = Lines("msg=\"task webhook URL is not usable\"");
  ASSERT_EQ(unusable.size(), 1u);
  EXPECT_NE(unusable[0].find("task=t-literal"), std::string::npos) << unusable[0];
  auto refused = Lines("msg=\"task webhook delivery failed\" task=t-named");
  ASSERT_EQ(refused.size(), 3u);
  EXPECT_NE(refused[2].find("error=\"outbound connection to a blocked address refused\""),
            std::string::npos)
      << refused[2];
  EXPECT_TRUE(Lines("task=t-literal url=" + base_ + "/other attempt=").empty())
      << "no attempt is made";
}

// Checks when a record is first fetched again through the refresh callback, and what is sent if
// that fetch fails.
TEST_F(TaskWebhooksTest, RecordsAreCompletedFromThePeerBeforeDelivery) {
  // The callback runs during deliveries and captures these locals by reference, so no delivery may
  // outlive the test body. The last Settled() call makes sure of that.
  std::mutex calls;
  std::vector<std::string> refreshed;
  rt::Error refreshErr;
  auto hooks = Hooks([&](TaskWebhooks::Options& o) {
    o.refresh = [&](const std::string& id) -> rt::Result<TaskStub> {
      std::lock_guard lock(calls);
      refreshed.push_back(id);
      if (refreshErr) return refreshErr;
      // Answers with a result that the original stub lacks, so finding it in the posted body
      // proves that the refreshed record was sent.
      TaskStub s = Stub(id, id == "t-in" ? "input-required" : "completed");
      s.Result = R"({"text":"from the peer"})";
      s.PendingInput = id == "t-in" ? "which file?" : "";
      return s;
    };
  });

  ASSERT_TRUE(hooks->notifyTaskTerminal(Stub("t-done", "completed")));
  auto got = Settled();
  ASSERT_EQ(got.size(), 1u);
  EXPECT_NE(got[0].body.find(R"("result":{"text":"from the peer"})"), std::string::npos)
      << got[0].body;

  ASSERT_TRUE(hooks->notifyTaskInputRequired(Stub("t-in", "input-required"), base_ + "/caller"));
  got = Settled();
  ASSERT_EQ(got.size(), 2u);
  EXPECT_NE(got[1].body.find(R"("pending_input":"which file?")"), std::string::npos) << got[1].body;

  // A Task, a synchronous stub, a failed stub and a stub that has its
  // result go as they are.
  Task task;
  task.TaskID = "t-exec";
  task.Caller = "acme/a";
  task.State = "input-required";
  task.PendingInput = "which branch?";
  ASSERT_TRUE(hooks->notifyTaskInputRequired(task, base_ + "/executor"));
  TaskStub sync = Stub("t-sync", "completed");
  sync.CompletedSync = true;
  ASSERT_TRUE(hooks->notifyTaskTerminal(sync));
  ASSERT_TRUE(hooks->notifyTaskTerminal(Stub("t-failed", "failed")));
  got = Settled();
  ASSERT_EQ(got.size(), 5u);
  // The exact list shows that t-exec, t-sync and t-failed were never looked up. Its order is fixed
  // because t-done was settled before t-in was sent.
  EXPECT_EQ(refreshed, (std::vector<std::string>{"t-done", "t-in"}));
  // The last three deliveries may overlap, so the request is found by its task id header and not
  // by its position.
  for (const auto& r : got) {
    if (r.Header("X-Ostrivo-Task-Id") == "t-exec") {
      EXPECT_EQ(r.body, MarshalTask(task));
    }
  }

  // A failed refresh sends the record unchanged.
  refreshErr = rt::NewError("peer did not answer");
  TaskStub bare = Stub("t-bare", "completed");
  ASSERT_TRUE(hooks->notifyTaskTerminal(bare));
  ASSERT_TRUE(hooks->notifyTaskInputRequired(Stub("t-q", "input-required"), base_ + "/caller"));
  got = Settled();
  ASSERT_EQ(got.size(), 7u);
  for (const auto& r : got) {
    if (r.Header("X-Ostrivo-Task-Id") == "t-bare") {
      EXPECT_EQ(r.body, MarshalTaskStub(bare));
    }
  }
  auto w1 = Lines(
      "msg=\"task webhook could not fetch the result before delivery\" task=t-bare "
      "error=\"peer did not answer\"");
  auto w2 = Lines(
      "msg=\"task input webhook could not fetch the question before delivery\" task=t-q "
      "error=\"peer did not answer\"");
  EXPECT_EQ(w1.size(), 1u);
  EXPECT_EQ(w2.size(), 1u);
}

// A mark stops repeats for one task, receiver and kind of event until it is cleared.
TEST_F(TaskWebhooksTest, InputMarksAreClearedForTheNextPause) {
  auto hooks = Hooks();
  const std::string receiver = base_ + "/executor";
  Task task;
  task.TaskID = "t-1";
  task.Caller = "acme/a";
  task.State = "input-required";
  EXPECT_TRUE(hooks->notifyTaskInputRequired(task, receiver));
  EXPECT_FALSE(hooks->notifyTaskInputRequired(task, receiver));
  // A stub and a task with the same id share the key, so it is only the different receiver that
  // lets this one through.
  EXPECT_TRUE(hooks->notifyTaskInputRequired(Stub("t-1", "input-required"), base_ + "/caller"))
      << "marks are per receiver";
  hooks->clearWebhookFired("t-1", receiver, "input");
  EXPECT_TRUE(hooks->notifyTaskInputRequired(task, receiver))
      << "a resumed task that pauses again notifies again";
  EXPECT_FALSE(hooks->notifyTaskInputRequired(task, ""));
  task.TaskID.clear();
  EXPECT_FALSE(hooks->notifyTaskInputRequired(task, receiver));
  // Three calls returned true: the first pause, the one to the other receiver and the one after
  // the clear. The refused calls sent nothing.
  EXPECT_EQ(Settled().size(), 3u);
}

TEST_F(TaskWebhooksTest, MarksKeepThe4096Newest) {
  auto hooks = Hooks();
  const std::string first = TaskWebhooks::webhookMark("first", "u", "terminal");
  // The length is given because the text contains NUL bytes, at which a plain C string would end:
  // 5 + 1 + 1 + 1 + 8 = 16.
  EXPECT_EQ(first, std::string("first\0u\0terminal", 16));
  EXPECT_TRUE(hooks->markWebhookFired(first));
  EXPECT_FALSE(hooks->markWebhookFired(first));
  // Starts at 1 because the first mark already takes a place, so 4095 more fill the limit of 4096.
  for (size_t i = 1; i < TaskWebhooks::kMaxMarks; ++i) {
    ASSERT_TRUE(hooks->markWebhookFired(
        TaskWebhooks::webhookMark("t" + std::to_string(i), "u", "terminal")));
  }
  // Asking again does not renew the mark's age: the next new mark still pushes it out.
  EXPECT_FALSE(hooks->markWebhookFired(first)) << "4096 marks fit";
  EXPECT_TRUE(hooks->markWebhookFired(TaskWebhooks::webhookMark("one more", "u", "terminal")));
  EXPECT_TRUE(hooks->markWebhookFired(first)) << "the oldest mark was dropped";

  // A cleared and set-again mark still goes when its first place is dropped.
  auto fresh = Hooks();
  const std::string a = TaskWebhooks::webhookMark("a", "u", "input");
  ASSERT_TRUE(fresh->markWebhookFired(a));
  fresh->clearWebhookFired("a", "u", "input");
  fresh->clearWebhookFired("", "u", "input");
  fresh->clearWebhookFired("a", "", "input");
  ASSERT_TRUE(fresh->markWebhookFired(a));
  // The cleared mark still holds its old place, so setting it again takes a second one. Those 2
  // and 4094 fillers make 4096. The mark named last is one too many and drops the oldest place,
  // which takes the mark with it although it was set again later.
  for (size_t i = 0; i < TaskWebhooks::kMaxMarks - 2; ++i) {
    ASSERT_TRUE(
        fresh->markWebhookFired(TaskWebhooks::webhookMark("f" + std::to_string(i), "u", "input")));
  }
  EXPECT_FALSE(fresh->markWebhookFired(a));
  ASSERT_TRUE(fresh->markWebhookFired(TaskWebhooks::webhookMark("last", "u", "input")));
  EXPECT_TRUE(fresh->markWebhookFired(a));
}

// With no identity to sign with, the call still accepts the stub, but its delivery ends without a
// request, a count or a log line.
TEST_F(TaskWebhooksTest, NothingIsSentBeforeTheMeshHasAnIdentity) {
  auto hooks = Hooks([](TaskWebhooks::Options& o) { o.identity = [] { return IdentityPtr(); }; });
  const int64_t delivered = Delivered(), failed = Failed();
  EXPECT_TRUE(hooks->notifyTaskTerminal(Stub("t-1", "canceled")));
  EXPECT_TRUE(Settled().empty());
  EXPECT_EQ(Delivered(), delivered);
  EXPECT_EQ(Failed(), failed);
  EXPECT_TRUE(Lines("task webhook").empty());
}

}  // namespace
}  // namespace bellwick::mesh
