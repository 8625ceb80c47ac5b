// An in-process gateway for the endpoint tests: a registry on a SQLite file
// in a temporary folder, a session manager, the endpoint server and an HTTP
// server on 127.0.0.1 with an ephemeral port routing the three endpoints.
#pragma once

#include <gtest/gtest.h>
#include <stdlib.h>

#include <atomic>
#include <boost/asio/co_spawn.hpp>
#include <boost/asio/use_future.hpp>
#include <chrono>
#include <filesystem>
#include <functional>
#include <future>
#include <memory>
#include <string>
#include <thread>

#include "auth/agenttoken/store.h"
#include "db/db.h"
#include "net/server.h"
#include "protocol/pbws/server.h"
#include "protocol/pbws/settings.h"
#include "rt/runtime.h"
#include "session/manager.h"

namespace bellwick::pbws::testing {

inline constexpr const char* kGatewayToken = "pbws-test-gateway-token";

// Polls `pred` until it holds or `limit` passes.
inline bool WaitFor(const std::function<bool()>& pred,
                    std::chrono::milliseconds limit = std::chrono::seconds(10)) {
  const auto deadline = std::chrono::steady_clock::now() + limit;
  while (!pred()) {
    if (std::chrono::steady_clock::now() > deadline) return false;
    std::this_thread::sleep_for(std::chrono::milliseconds(1));
  }
  return true;
}

class TestGateway {
 public:
  // `tweak` adjusts the settings before the server is built.
  // `fake` stands in for session manager families at dispatch.
  explicit TestGateway(std::function<void(ServerSettings&)> tweak = nullptr,
                       ServerOptions options = {}, session::internal::DispatchFake fake = {}) {
    std::string tmpl = (std::filesystem::temp_directory_path() / "pbws-XXXXXX").string();
    if (mkdtemp(tmpl.data()) == nullptr) throw std::runtime_error("mkdtemp");
    dir_ = tmpl;
    auto d = db::Open((dir_ / "gateway.db").string());
    if (!d) throw std::runtime_error(d.error().Message());
    db_ = *d;
    auto s = agenttoken::NewStore(db_);
    if (!s) throw std::runtime_error(s.error().Message());
    store_ = *s;
    sm_ = session::NewManager(pool_.Executor(), session::ManagerOptions{.fake = std::move(fake)});
    cfg_.Token = kGatewayToken;
    if (tweak) tweak(cfg_);
    server_ = NewServer(cfg_, sm_, store_, std::move(options));

    net::Handler agent = server_->AgentHandler();
    net::Handler browser = server_->BrowserHandler();
    net::Handler terminal = server_->TerminalHandler();
    net::ServerOptions opt;
    opt.addr = "127.0.0.1:0";
    opt.handler = [agent, browser, terminal, handling = handling_](
                      net::Request& req, net::ResponseWriter& w) -> net::Task {
      if (req.Path() == "/ws/v2/agent") return Counted(handling, agent(req, w));
      if (req.Path() == "/ws/v2") return Counted(handling, browser(req, w));
      if (req.Path() == "/ws/v2/terminal") return Counted(handling, terminal(req, w));
      return [](net::ResponseWriter& w) -> net::Task {
        net::WriteText(w, 404, "404 page not found");
        co_return;
      }(w);
    };
    http_ = std::make_shared<net::Server>(pool_.Executor(), std::move(opt));
    if (rt::Error err = http_->Listen()) throw std::runtime_error(err.Message());
    serving_ = boost::asio::co_spawn(
        pool_.Executor(),
        [](std::shared_ptr<net::Server> s) -> boost::asio::awaitable<void> {
          co_await s->Serve();
        }(http_),
        boost::asio::use_future);
  }

  // Stops serving and lets every connection's tasks end before the pool
  // stops. A connection whose handshake is still being written belongs to
  // neither the HTTP server nor the endpoint's counts, only to its handler
  // call: that is waited for too (stopped mid-write, the pool would leave
  // the connection's coroutines and everything they hold behind).
  ~TestGateway() {
    http_->Close();
    serving_.wait_for(std::chrono::seconds(10));
    WaitFor([this] {
      return handling_->load() == 0 && server_->AgentConnections() == 0 &&
             server_->BrowserConnections() == 0 && server_->TerminalConnections() == 0 &&
             server_->AgentPreHello().size() == 0 && server_->BrowserPreHello().size() == 0 &&
             server_->TerminalPreHello().size() == 0;
    });
    pool_.Stop();
    pool_.Join();
    server_.reset();
    store_.reset();
    if (db_) db_->Close();
    std::error_code ec;
    std::filesystem::remove_all(dir_, ec);
  }

  uint16_t port() const { return http_->Port(); }
  // Endpoint handler calls under way (a handshake among them).
  int64_t Handling() const { return handling_->load(); }
  rt::IoPool& pool() { return pool_; }
  const session::ManagerPtr& sm() const { return sm_; }
  const std::shared_ptr<agenttoken::Store>& store() const { return store_; }
  const std::shared_ptr<db::DB>& db() const { return db_; }
  const ServerPtr& server() const { return server_; }

 private:
  // Runs `task`, counted in `n` for as long as it runs (also when its frame
  // is destroyed unfinished).
  static net::Task Counted(std::shared_ptr<std::atomic<int64_t>> n, net::Task task) {
    n->fetch_add(1);
    struct Done {
      std::atomic<int64_t>* n;
      ~Done() { n->fetch_sub(1); }
    } done{n.get()};
    co_await std::move(task);
  }

  rt::IoPool pool_{4};
  std::shared_ptr<std::atomic<int64_t>> handling_ = std::make_shared<std::atomic<int64_t>>(0);
  std::filesystem::path dir_;
  std::shared_ptr<db::DB> db_;
  std::shared_ptr<agenttoken::Store> store_;
  session::ManagerPtr sm_;
  ServerSettings cfg_;
  ServerPtr server_;
  std::shared_ptr<net::Server> http_;
  std::future<void> serving_;
};

}  // namespace bellwick::pbws::testing
