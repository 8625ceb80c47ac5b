/*
 * Runs a scripted WebSocket endpoint on its own pool while a test's thread watches and steers it.
 * One coroutine per connection takes the next scripted answer, upgrades, reads the first message,
 * replies, and then collects envelopes until reading stops. Coroutines and public methods meet in
 * one shared state: changes are made under its mutex and announced on its condition variable,
 * where the waits check their conditions. Sending runs the write on the pool and blocks the caller
 * until it finishes. Teardown ends the connections before it stops the pool.
 */
#include "tervald/fake_gateway.h"

#include <algorithm>
#include <boost/asio/co_spawn.hpp>
#include <boost/asio/use_future.hpp>
#include <future>

#include "net/server.h"
#include "net/websocket.h"
#include "rt/context.h"
#include "rt/runtime.h"

namespace bellwick::tervald {

namespace asio = boost::asio;
using namespace std::chrono_literals;

struct FakeGateway::State {
  explicit State(Options o) : options(std::move(o)) {}

  Options options;
  // Declared before the server so that it is destroyed after it: the server is given this pool's
  // executor.
  rt::IoPool pool{2};
  std::unique_ptr<net::Server> server;
  std::future<rt::Error> served;

  // Guards the script, the records, the socket list, `current` and `freezing`. It must not be held
  // across a co_await, since other handlers need it to make progress.
  mutable std::mutex mu;
  std::condition_variable cv;
  std::deque<Answer> script;
  // Only ever appended to, so connection number n stays at index n - 1.
  std::vector<Conn> conns;
  std::vector<Received> received;
  // Parallel to `received`: both grow under one lock, and true means a wait has already returned
  // that envelope.
  std::vector<bool> taken;
  std::vector<net::WebSocketPtr> sockets;           // every upgraded connection
  net::WebSocketPtr current;                        // the newest signed-in one
  rt::ContextPtr frozen = rt::WithCancel(nullptr);  // ended when the gateway ends
  bool freezing = false;                            // guarded by mu

  bool tls() const { return !options.cert_file.empty() && !options.key_file.empty(); }

  // `fn` runs with `mu` held, so it must not lock it again.
  void Update(size_t idx, const std::function<void(Conn&)>& fn) {
    std::lock_guard<std::mutex> lock(mu);
    fn(conns[idx - 1]);
    cv.notify_all();
  }

  asio::awaitable<rt::Error> Write(net::WebSocketPtr ws, const gw::AgentServerFrame& f) {
    co_return co_await ws->WriteBinary(f.SerializeAsString(), 10s);
  }

  // Runs `op(ws)` (a coroutine returning rt::Error) on the newest signed-in
  // connection, on the gateway's pool, and waits for it: false without a
  // connection or when `op` fails.
  template <class Op>
  bool OnNewest(Op op) {
    // The pointer is copied and the lock released before the blocking wait; a handler that needs
    // `mu` could otherwise stall the pool.
    net::WebSocketPtr ws;
    {
      std::lock_guard<std::mutex> lock(mu);
      ws = current;
    }
    if (!ws) return false;
    std::future<rt::Error> f = asio::co_spawn(pool.Executor(), op(std::move(ws)), asio::use_future);
    return !f.get();
  }

  net::Task Serve(net::Request& req, net::ResponseWriter& w) {
    // A wrong path is turned away before it gets a number or uses up a scripted answer.
    if (req.Path() != "/ws/v2/agent") {
      w.WriteHeader(404);
      w.Write("not found\n");
      co_return;
    }
    size_t idx;
    Answer answer;
    {
      // Number and answer are drawn under one lock, so answers go out in connection order. With
      // two refusals scripted, connections 1 and 2 are refused and 3 gets the default, an accept.
      // An answer is spent even if the upgrade then fails.
      std::lock_guard<std::mutex> lock(mu);
      Conn c;
      c.at = Clock::now();
      c.user_agent = std::string(req.Header("User-Agent"));
      c.subprotocols = std::string(req.Header("Sec-WebSocket-Protocol"));
      conns.push_back(std::move(c));
      idx = conns.size();
      if (!script.empty()) {
        answer = script.front();
        script.pop_front();
      }
    }
    net::UpgradeOptions up;
    up.subprotocols = {"bellwick.v2.pb"};
    rt::Result<net::WebSocketPtr> upgraded = co_await net::Upgrade(req, w, up);
    if (!upgraded) {
      // Marking the end here wakes the waiters and keeps the destructor from waiting for a
      // connection that never opened.
      Update(idx, [](Conn& c) { c.ended = Clock::now(); });
      co_return;
    }
    net::WebSocketPtr ws = *upgraded;
    {
      std::lock_guard<std::mutex> lock(mu);
      // Listed before the first read, so the destructor can abort a connection still waiting for
      // its hello.
      sockets.push_back(ws);
    }
    rt::Result<net::Message> first = co_await ws->ReadMessage(10s);
    gw::AgentClientFrame hello;
    // A first message that is no hello still gets the scripted answer, but `hello` stays unset.
    // With no message within 10 seconds, the reply and the read loop are both skipped.
    const bool gotHello = first && hello.ParseFromString(first->data) && hello.has_hello();
    {
      // The hello and an accepting answer's sign-in time are seen together:
      // a waiter woken by the hello finds the connection signed in already.
      std::lock_guard<std::mutex> lock(mu);
      if (gotHello) conns[idx - 1].hello = hello.hello();
      if (first && answer.kind == Answer::kAccept) {
        conns[idx - 1].signed_in = Clock::now();
        current = ws;
      }
      cv.notify_all();
    }
    if (first) {
      gw::AgentServerFrame out;
      switch (answer.kind) {
        case Answer::kAccept: {
          auto* h = out.mutable_hello();
          h->set_ok(true);
          h->set_session_id("session-" + std::to_string(idx));
          h->set_max_message_bytes(options.read_limit);
          h->add_capabilities("CHAT_INGRESS_V1");
          // Set before the reply goes out, so the limit already holds when the client reads it.
          ws->SetReadLimit(options.read_limit);
          // Current (set above) before the answer goes out: the runtime may act on it at once.
          (void)co_await Write(ws, out);
          break;
        }
        case Answer::kRefuse:
          out.mutable_hello()->set_ok(false);
          out.mutable_hello()->set_message(answer.message);
          (void)co_await Write(ws, out);
          (void)co_await ws->Close(4401, "unauthorized", 2s);
          break;
        case Answer::kEnvelope:
          out.mutable_envelope()->set_request_id("not-a-hello");
          out.mutable_envelope()->mutable_ping();
          (void)co_await Write(ws, out);
          break;
        // The connection stays open and its envelopes are still collected, but it never becomes
        // `current`, so sends don't reach it.
        case Answer::kSilent:
          break;
      }
    }
    while (first) {
      rt::Result<net::Message> m = co_await ws->ReadMessage();
      if (!m) break;
      bool freeze;
      {
        std::lock_guard<std::mutex> lock(mu);
        // Checked after the read, so the message that ended the read is discarded. The handler
        // then parks until the destructor cancels `frozen`, and `ended` stays unset until then.
        freeze = freezing;
      }
      if (freeze) {
        co_await frozen->Wait();
        break;
      }
      gw::AgentClientFrame f;
      if (!f.ParseFromString(m->data) || !f.has_envelope()) continue;
      std::lock_guard<std::mutex> lock(mu);
      received.push_back({Clock::now(), idx, f.envelope()});
      taken.push_back(false);
      cv.notify_all();
    }
    ws->Abort();
    std::lock_guard<std::mutex> lock(mu);
    // A newer connection may have signed in meanwhile: if 1 ends after 2 signed in, `current` must
    // stay on 2.
    if (current == ws) current = nullptr;
    conns[idx - 1].ended = Clock::now();
    cv.notify_all();
  }
};

FakeGateway::FakeGateway() : FakeGateway(Options{}) {}

FakeGateway::FakeGateway(Options options) : state_(std::make_shared<State>(std::move(options))) {
  net::ServerOptions opt;
  opt.addr = "127.0.0.1:0";
  opt.tls_cert_file = state_->options.cert_file;
  opt.tls_key_file = state_->options.key_file;
  // The state owns the server, which holds the handler; a strong pointer here would form a cycle
  // and keep the state alive for good. Each running call locks its own strong one instead.
  std::weak_ptr<State> weak = state_;
  opt.handler = [weak](net::Request& req, net::ResponseWriter& w) -> net::Task {
    std::shared_ptr<State> st = weak.lock();
    if (!st) co_return;
    co_await st->Serve(req, w);
  };
  state_->server = std::make_unique<net::Server>(state_->pool.Executor(), std::move(opt));
  // Listen returns an error that is false on success. After a failure `served` stays invalid,
  // which the destructor checks before waiting on it.
  if (!state_->server->Listen()) {
    state_->served =
        asio::co_spawn(state_->pool.Executor(), state_->server->Serve(), asio::use_future);
  }
}

FakeGateway::~FakeGateway() {
  // Releases the handlers parked by a freeze, which aborting their sockets might not wake.
  state_->frozen->Cancel();
  state_->server->Close();
  // A connection upgraded while the server closed joins the list after a
  // first round of aborts: abort until every connection has ended, so no
  // handler is left waiting when the pool stops.
  const auto deadline = Clock::now() + 10s;
  std::unique_lock<std::mutex> lock(state_->mu);
  for (;;) {
    const bool allEnded = std::all_of(state_->conns.begin(), state_->conns.end(),
                                      [](const Conn& c) { return c.ended.has_value(); });
    if (allEnded || Clock::now() >= deadline) break;
    std::vector<net::WebSocketPtr> sockets = state_->sockets;
    // Handlers need the mutex to record their end, so the aborts run on a copy of the list with
    // the lock released.
    lock.unlock();
    for (auto& ws : sockets) ws->Abort();
    lock.lock();
    state_->cv.wait_for(lock, 20ms);
  }
  lock.unlock();
  if (state_->served.valid()) state_->served.wait_for(10s);
  state_->pool.Stop();
  state_->pool.Join();
}

uint16_t FakeGateway::port() const { return state_->server->Port(); }

std::string FakeGateway::URL() const {
  return std::string(state_->tls() ? "wss" : "ws") + "://127.0.0.1:" + std::to_string(port()) +
         "/ws/v2/agent";
}

// Adds behind answers not yet used rather than replacing them.
void FakeGateway::Script(std::vector<Answer> answers) {
  std::lock_guard<std::mutex> lock(state_->mu);
  for (auto& a : answers) state_->script.push_back(std::move(a));
}

std::optional<FakeGateway::Conn> FakeGateway::WaitConnection(size_t n, Millis timeout) {
  std::unique_lock<std::mutex> lock(state_->mu);
  auto& conns = state_->conns;
  // An end without a hello also satisfies the wait, so a failed upgrade returns at once; the
  // caller tells the cases apart by the fields. The result is a copy that later events don't
  // change.
  if (!state_->cv.wait_for(lock, timeout, [&] {
        return conns.size() >= n && (conns[n - 1].hello || conns[n - 1].ended);
      })) {
    return std::nullopt;
  }
  return conns[n - 1];
}

std::optional<FakeGateway::Conn> FakeGateway::WaitConnectionEnd(size_t n, Millis timeout) {
  std::unique_lock<std::mutex> lock(state_->mu);
  auto& conns = state_->conns;
  if (!state_->cv.wait_for(lock, timeout,
                           [&] { return conns.size() >= n && conns[n - 1].ended; })) {
    return std::nullopt;
  }
  return conns[n - 1];
}

size_t FakeGateway::Connections() const {
  std::lock_guard<std::mutex> lock(state_->mu);
  return state_->conns.size();
}

std::optional<FakeGateway::Received> FakeGateway::WaitEnvelope(
    const std::function<bool(const gw::AgentEnvelope&)>& match, Millis timeout) {
  std::unique_lock<std::mutex> lock(state_->mu);
  std::optional<Received> out;
  // Each wake-up rescans from the oldest envelope. With a ping and then a pong received, a wait
  // for the pong takes the second and leaves the ping for a later wait. `match` runs with the
  // mutex held, so it must not call back into the gateway.
  state_->cv.wait_for(lock, timeout, [&] {
    for (size_t i = 0; i < state_->received.size(); ++i) {
      if (state_->taken[i] || !match(state_->received[i].envelope)) continue;
      state_->taken[i] = true;
      out = state_->received[i];
      return true;
    }
    return false;
  });
  return out;
}

std::vector<FakeGateway::Received> FakeGateway::Envelopes() const {
  std::lock_guard<std::mutex> lock(state_->mu);
  return state_->received;
}

bool FakeGateway::SendRaw(std::string bytes) {
  return state_->OnNewest([&bytes](net::WebSocketPtr ws) {
    // The lambda captures nothing and takes its data as parameters, so the coroutine's own frame
    // holds the socket and the bytes across the write.
    return [](net::WebSocketPtr ws, std::string bytes) -> asio::awaitable<rt::Error> {
      co_return co_await ws->WriteBinary(bytes, 30s);
    }(std::move(ws), std::move(bytes));
  });
}

bool FakeGateway::CloseNewest(uint16_t code, std::string reason) {
  return state_->OnNewest([code, &reason](net::WebSocketPtr ws) {
    return
        [](net::WebSocketPtr ws, uint16_t code, std::string reason) -> asio::awaitable<rt::Error> {
          co_return co_await ws->CloseNow(code, reason, 5s);
        }(std::move(ws), code, std::move(reason));
  });
}

bool FakeGateway::Send(const gw::GatewayEnvelope& env) {
  gw::AgentServerFrame f;
  *f.mutable_envelope() = env;
  return SendRaw(f.SerializeAsString());
}

// The flag is never cleared and also covers later connections, which still get their hello
// answered and stop at the next message.
void FakeGateway::Freeze() {
  std::lock_guard<std::mutex> lock(state_->mu);
  state_->freezing = true;
}

void FakeGateway::Drop() {
  std::lock_guard<std::mutex> lock(state_->mu);
  // `current` is cleared by the handler once its read fails, not here, so a send right after this
  // may still pick the aborted socket. Waiting for the connection's end first avoids that.
  if (state_->current) state_->current->Abort();
}

}  // namespace bellwick::tervald
