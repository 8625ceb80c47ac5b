// Two agents' tunnels side by side in a real browser (Debian's Chromium,
// headless, over the DevTools protocol), one of them a hostile page: with a
// tunnel host each tunnel is an origin of its own, so the hostile page reads
// none of the other tunnel's cookies, storage or page, and cannot frame the
// web client; under "/t/" (no tunnel host) every tunnel shares the gateway's
// origin, and it can. Both agents' pages are answered by the test.
//
// Where Chromium cannot run (not installed, or it ends at start) the tests
// are skipped with the reason.
#include <gtest/gtest.h>

#include <atomic>
#include <csignal>
#include <memory>
#include <nlohmann/json.hpp>
#include <string>
#include <thread>
#include <vector>

#include "proto/v2/gateway.pb.h"
#include "support/chromium.h"
#include "support/gateway_process.h"
#include "support/http_client.h"
#include "support/tunnel_agent.h"

namespace bellwick::e2e {
namespace {

using namespace std::chrono_literals;
using nlohmann::json;

constexpr const char* kVictimSlug = "victimapp0123456789abcdef";
constexpr const char* kHostileSlug = "hostileapp0123456789abcdef";

// An agent with one tunnel whose requests a thread of the test answers:
// `page` for "/", the request's Cookie header for "/whoami".
class ServedTunnel {
 public:
  ServedTunnel(uint16_t port, const std::string& agent, const std::string& slug, std::string page,
               std::string cookie)
      : page_(std::move(page)), cookie_(std::move(cookie)) {
    TunnelAgentOptions o;
    o.agent.id = agent;
    agent_ = TunnelAgent::SignIn(port, std::move(o));
    if (!agent_) return;
    EXPECT_TRUE(agent_->Publish({TunnelSpecOf("web", "http://127.0.0.1:9/", slug)}));
    auto st =
        agent_->WaitState([&](const auto& s) { return s.tunnels_size() == 1 && s.has_relay(); });
    EXPECT_TRUE(st && st->tunnels(0).slug() == slug);
    answering_ = std::thread([this] { Answer(); });
  }
  ~ServedTunnel() {
    stop_ = true;
    if (answering_.joinable()) answering_.join();
  }
  bool ok() const { return agent_ != nullptr; }

 private:
  void Answer() {
    while (!stop_) {
      auto start = agent_->WaitFrame(KindIs(gw::TUNNEL_FRAME_KIND_HTTP_REQUEST_START), 100ms);
      if (!start) continue;
      const std::string path = start->path();
      TunnelHeaders headers = {{"Content-Type", "text/html; charset=utf-8"}};
      std::string body;
      if (path == "/") {
        if (!cookie_.empty()) headers.emplace_back("Set-Cookie", cookie_);
        body = page_;
      } else if (path == "/whoami") {
        headers = {{"Content-Type", "text/plain"}};
        const std::vector<std::string> cookies = FrameHeader(*start, "Cookie");
        body = cookies.empty() ? "no cookie" : cookies.front();
      } else {
        body = "<!doctype html><title>other</title>";
      }
      agent_->Send(ResponseStart(start->stream_id(), 200, headers));
      agent_->Send(ResponseBody(start->stream_id(), body));
      agent_->Send(ResponseEnd(start->stream_id()));
    }
  }

  std::string page_, cookie_;
  std::unique_ptr<TunnelAgent> agent_;
  std::atomic<bool> stop_{false};
  std::thread answering_;
};

// Run in the hostile page: what it can get of the victim tunnel (`victim`,
// its base URL) and of the web client (`gateway`, its "/"): the victim's
// "/whoami" fetched with credentials (by the browser's own fetch), the storage and cookies it sees,
// the victim's page in a frame, and the web client in a frame.
constexpr const char* kProbe = R"JS(
(async (victim, gateway) => {
  const out = {};
  // The browser's own fetch, from a blank frame of this origin (a page may
  // wrap its window's; the tunnel shim does).
  const blank = document.createElement("iframe");
  document.body.appendChild(blank);
  const nativeFetch = blank.contentWindow.fetch.bind(blank.contentWindow);
  try {
    const r = await nativeFetch(victim + "whoami", { credentials: "include" });
    out.fetched = await r.text();
  } catch (e) { out.fetched = "blocked"; }
  out.storage = localStorage.getItem("secret");
  out.cookies = document.cookie;
  const frame = (src) => new Promise((resolve) => {
    const f = document.createElement("iframe");
    f.onload = () => resolve(f);
    f.src = src;
    document.body.appendChild(f);
  });
  const v = await frame(victim);
  try {
    const d = v.contentDocument;
    out.dom = d && d.getElementById("secret") ? d.getElementById("secret").textContent : null;
  } catch (e) { out.dom = "blocked"; }
  const g = await frame(gateway);
  try { out.gatewayTitle = g.contentDocument ? g.contentDocument.title : null; } catch (e) { out.gatewayTitle = "blocked"; }
  return out;
})
)JS";

class TunnelHost : public ::testing::Test {
 protected:
  void Start(std::vector<std::string> args) {
    auto c = Chromium::Launch({.host_rules = {"bellwick.test", "*.t.bellwick.test"}});
    if (!c.ok()) GTEST_SKIP() << "Chromium cannot run here: " << c.error().Message();
    chromium_ = std::move(*c);
    auto g = GatewayProcess::Start({.args = std::move(args)});
    ASSERT_TRUE(g.ok()) << g.error().Message();
    gateway_ = std::move(*g);
    rt::Result<std::string> page = chromium_->devtools().OpenPage();
    ASSERT_TRUE(page.ok()) << page.error().Message();
    page_ = *page;
    victim_ = std::make_unique<ServedTunnel>(
        port(), "agent-victim", kVictimSlug,
        "<!doctype html><title>victim</title><div id=secret>victim-dom</div>"
        "<script>localStorage.setItem('secret', 'victim-storage')</script>",
        "secret=victim-cookie; Path=/; HttpOnly");
    hostile_ =
        std::make_unique<ServedTunnel>(port(), "agent-hostile", kHostileSlug,
                                       "<!doctype html><title>hostile</title><body></body>", "");
    ASSERT_TRUE(victim_->ok() && hostile_->ok());
  }
  void TearDown() override {
    chromium_.reset();
    victim_.reset();
    hostile_.reset();
    if (gateway_) gateway_->Stop(SIGTERM, 10s);
  }

  uint16_t port() const { return gateway_->port(); }
  std::string At(const std::string& host, const std::string& path) const {
    return "http://" + host + ":" + std::to_string(port()) + path;
  }
  void Open(const std::string& url) {
    rt::Error err = chromium_->devtools().Navigate(page_, url);
    ASSERT_FALSE(err) << err.Message();
  }
  json Eval(const std::string& expression) {
    rt::Result<json> v = chromium_->devtools().Evaluate(page_, expression);
    EXPECT_TRUE(v.ok()) << v.error().Message();
    return v.ok() ? *v : json();
  }
  // The victim's page loaded first (its cookie and storage set), then the
  // hostile page, which probes.
  json Probe(const std::string& victim, const std::string& hostile, const std::string& gateway) {
    Open(victim);
    EXPECT_EQ(Eval("document.getElementById('secret').textContent"), "victim-dom");
    Open(hostile);
    EXPECT_EQ(Eval("document.title"), "hostile");
    return Eval(std::string(kProbe) + "(" + json(victim).dump() + ", " + json(gateway).dump() +
                ")");
  }
  // Whether the frame of the web client shows it (not the browser's error
  // page of a refused frame).
  bool FramedTheWebClient(const std::string& gateway) {
    rt::Result<json> tree = chromium_->devtools().Call("Page.getFrameTree", json::object(), page_);
    EXPECT_TRUE(tree.ok()) << tree.error().Message();
    if (!tree.ok()) return false;
    for (const json& child : (*tree)["frameTree"].value("childFrames", json::array())) {
      const json& f = child["frame"];
      if (f.value("url", "") == gateway) return true;
    }
    return false;
  }

  std::unique_ptr<Chromium> chromium_;
  std::unique_ptr<GatewayProcess> gateway_;
  std::unique_ptr<ServedTunnel> victim_, hostile_;
  std::string page_;
};

TEST_F(TunnelHost, EachTunnelIsAnOriginOfItsOwn) {
  Start({"-tunnel-host", "t.bellwick.test"});
  const std::string gateway = At("bellwick.test", "/");
  const std::string victim = At(std::string(kVictimSlug) + ".t.bellwick.test", "/");
  // "/t/<slug>/..." on the gateway's own name leads to the tunnel's name.
  auto moved = Fetch(port(), {.target = "/t/" + std::string(kVictimSlug) + "/a/b?x=1",
                              .headers = {{"Host", "bellwick.test:" + std::to_string(port())}}});
  ASSERT_TRUE(moved.ok()) << moved.error().Message();
  EXPECT_EQ(moved->status, 308);
  EXPECT_EQ(moved->Header("Location"),
            At(std::string(kVictimSlug) + ".t.bellwick.test", "/a/b?x=1"));

  const json seen = Probe(victim, At(std::string(kHostileSlug) + ".t.bellwick.test", "/"), gateway);
  ASSERT_TRUE(seen.is_object()) << seen.dump();
  EXPECT_EQ(seen["fetched"], "blocked") << seen.dump();
  EXPECT_TRUE(seen["storage"].is_null()) << seen.dump();
  EXPECT_EQ(seen["cookies"], "") << seen.dump();
  EXPECT_NE(seen["dom"], "victim-dom") << seen.dump();
  EXPECT_NE(seen["gatewayTitle"], "Bellwick gateway") << seen.dump();
  EXPECT_FALSE(FramedTheWebClient(gateway)) << "the web client was framed by a tunnel";

  // The hostile page cannot open the gateway's browser endpoint either.
  const json ws = Eval("new Promise((resolve) => { const ws = new WebSocket(" +
                       json("ws://bellwick.test:" + std::to_string(port()) + "/ws/v2").dump() +
                       ", 'bellwick.v2.pb'); ws.onopen = () => resolve('open'); ws.onclose = () => "
                       "resolve('closed'); })");
  EXPECT_EQ(ws, "closed");
}

TEST_F(TunnelHost, WithoutATunnelHostTunnelsShareTheGatewaysOrigin) {
  Start({});
  const std::string gateway = At("bellwick.test", "/");
  const std::string victim = At("bellwick.test", "/t/" + std::string(kVictimSlug) + "/");
  const json seen =
      Probe(victim, At("bellwick.test", "/t/" + std::string(kHostileSlug) + "/"), gateway);
  ASSERT_TRUE(seen.is_object()) << seen.dump();
  EXPECT_EQ(seen["fetched"], "secret=victim-cookie") << seen.dump();
  EXPECT_EQ(seen["storage"], "victim-storage") << seen.dump();
  EXPECT_EQ(seen["dom"], "victim-dom") << seen.dump();
  EXPECT_EQ(seen["gatewayTitle"], "Bellwick gateway") << seen.dump();
  EXPECT_TRUE(FramedTheWebClient(gateway));
}

}  // namespace
}  // namespace bellwick::e2e
