// The served page in a real browser: Debian's Chromium, headless, driven over
// the DevTools protocol, loads "/" from the real gateway, renders it, shows
// the health line its script fetches, and a script run in the page signs in
// on the browser endpoint, as the web client does. Pages of other origins
// (names mapped to 127.0.0.1 inside the browser) are refused the upgrade.
//
// Where Chromium cannot run (not installed, or it ends at start) the tests
// are skipped with the reason.
#include <gtest/gtest.h>

#include <csignal>
#include <cstdint>
#include <memory>
#include <nlohmann/json.hpp>
#include <string>
#include <vector>

#include "support/chromium.h"
#include "support/gateway_process.h"

namespace bellwick::e2e {
namespace {

using namespace std::chrono_literals;
using nlohmann::json;

// Signs in on `url` with `token` as the web client does: subprotocol
// "bellwick.v2.pb", a binary WebClientFrame holding the browser's hello
// (request id "hello", protocol 2, role browser), encoded by hand. Resolves,
// once the socket has closed, to what the page saw: whether it opened, the
// subprotocol, the ServerHello's fields and the close event.
constexpr const char* kSignIn = R"JS(
(async (url, token) => {
  const utf8 = new TextEncoder();
  const varint = (n) => { const b = []; while (n > 127) { b.push((n % 128) | 128); n = Math.floor(n / 128); } b.push(n); return b; };
  const bytes = (num, data) => [...varint(num * 8 + 2), ...varint(data.length), ...data];
  const number = (num, n) => [...varint(num * 8), ...varint(n)];
  const hello = [...number(1, 2), ...number(2, 1), ...bytes(3, utf8.encode(token))];
  const frame = new Uint8Array([...bytes(1, utf8.encode("hello")), ...bytes(2, hello)]);
  const fields = (buf) => {
    const out = {};
    let i = 0;
    const v = () => { let n = 0, m = 1, b; do { b = buf[i++]; n += (b & 127) * m; m *= 128; } while (b & 128); return n; };
    while (i < buf.length) {
      const key = v(), num = Math.floor(key / 8), type = key % 8;
      if (type === 0) out[num] = v();
      else if (type === 2) { const len = v(); out[num] = buf.subarray(i, i + len); i += len; }
      else throw new Error("unexpected wire type " + type);
    }
    return out;
  };
  const text = (b) => b ? new TextDecoder().decode(b) : "";
  return await new Promise((resolve) => {
    const seen = { opened: false, protocol: "", hello: null, close: null };
    const ws = new WebSocket(url, "bellwick.v2.pb");
    ws.binaryType = "arraybuffer";
    ws.onopen = () => { seen.opened = true; seen.protocol = ws.protocol; ws.send(frame); };
    ws.onmessage = (e) => {
      const top = fields(new Uint8Array(e.data));
      if (!top[2] || seen.hello) return;  // not the hello answer
      const h = fields(top[2]);
      seen.hello = { requestId: text(top[1]), ok: h[1] === 1, message: text(h[2]), maxMessageBytes: h[6] || 0 };
      if (seen.hello.ok) ws.close(1000);
    };
    ws.onclose = (e) => { seen.close = { code: e.code, reason: e.reason }; resolve(seen); };
  });
})
)JS";

std::string SignInCall(const std::string& url, const std::string& token) {
  return std::string(kSignIn) + "(" + json(url).dump() + ", " + json(token).dump() + ")";
}

// Width and height from a PNG's header; {0, 0} when it is none.
std::pair<uint32_t, uint32_t> PngSize(const std::string& png) {
  static const std::string kSignature = "\x89PNG\r\n\x1a\n";
  if (png.size() < 24 || png.compare(0, 8, kSignature) != 0 || png.compare(12, 4, "IHDR") != 0)
    return {0, 0};
  auto be32 = [&](size_t at) {
    uint32_t v = 0;
    for (size_t i = 0; i < 4; ++i) v = (v << 8) | static_cast<unsigned char>(png[at + i]);
    return v;
  };
  return {be32(16), be32(20)};
}

class WebPage : public ::testing::Test {
 protected:
  void SetUp() override {
    auto c =
        Chromium::Launch({.host_rules = {"localhost", "bellwick.test", "127.0.0.1.evil.test"}});
    if (!c.ok()) GTEST_SKIP() << "Chromium cannot run here: " << c.error().Message();
    chromium_ = std::move(*c);
    auto g = GatewayProcess::Start({});
    ASSERT_TRUE(g.ok()) << g.error().Message();
    gateway_ = std::move(*g);
    rt::Result<std::string> page = devtools().OpenPage();
    ASSERT_TRUE(page.ok()) << page.error().Message();
    page_ = *page;
  }
  void TearDown() override {
    chromium_.reset();
    if (gateway_) gateway_->Stop(SIGTERM, 10s);
  }

  DevTools& devtools() { return chromium_->devtools(); }
  std::string Origin(const std::string& host) const {
    return "http://" + host + ":" + std::to_string(gateway_->port());
  }
  std::string Socket() const {
    return "ws://127.0.0.1:" + std::to_string(gateway_->port()) + "/ws/v2";
  }
  void Open(const std::string& url) {
    rt::Error err = devtools().Navigate(page_, url);
    ASSERT_FALSE(err) << err.Message();
  }
  json Eval(const std::string& expression) {
    rt::Result<json> v = devtools().Evaluate(page_, expression);
    EXPECT_TRUE(v.ok()) << v.error().Message();
    return v.ok() ? *v : json();
  }

  std::unique_ptr<Chromium> chromium_;
  std::unique_ptr<GatewayProcess> gateway_;
  std::string page_;
};

TEST_F(WebPage, TheServedPageRendersAndReportsTheGatewayRunning) {
  Open("about:blank");
  rt::Result<std::string> blank = devtools().Screenshot(page_);
  ASSERT_TRUE(blank.ok()) << blank.error().Message();

  Open(Origin("127.0.0.1") + "/");
  EXPECT_EQ(Eval("document.title"), "Bellwick gateway");
  // The script fills "#health" from "/healthz" after the load; wait for it in the page.
  EXPECT_EQ(Eval(R"JS(new Promise((resolve) => {
      const el = document.querySelector("#health");
      const deadline = Date.now() + 20000;
      const look = () => {
        if (el.textContent !== "Checking the gateway\u2026" || Date.now() > deadline) resolve(el.textContent);
        else setTimeout(look, 20);
      };
      look();
    }))JS"),
            "The gateway is running.");

  rt::Result<std::string> png = devtools().Screenshot(page_);
  ASSERT_TRUE(png.ok()) << png.error().Message();
  EXPECT_EQ(PngSize(*png), std::make_pair(1280u, 800u));
  EXPECT_EQ(PngSize(*blank), std::make_pair(1280u, 800u));
  EXPECT_NE(*png, *blank) << "the page rendered as an empty one";
}

// A script in the served page signs in on the browser endpoint: with the
// gateway token it is accepted under the subprotocol with the endpoint's
// 4 MiB read limit; with a wrong one it is refused "unauthorized" and the
// socket closed with 4401.
TEST_F(WebPage, AScriptInThePageSignsInOnTheBrowserEndpoint) {
  Open(Origin("127.0.0.1") + "/");
  struct Case {
    std::string token;
    bool ok;
    std::string message;
    int close;
  };
  for (const Case& c : std::vector<Case>{{kTestGatewayToken, true, "", 1000},
                                         {"not-the-gateway-token", false, "unauthorized", 4401}}) {
    SCOPED_TRACE(c.token);
    const json seen = Eval(SignInCall(Socket(), c.token));
    ASSERT_TRUE(seen.is_object()) << seen.dump();
    EXPECT_TRUE(seen["opened"].get<bool>()) << seen.dump();
    EXPECT_EQ(seen["protocol"], "bellwick.v2.pb");
    ASSERT_TRUE(seen["hello"].is_object()) << "no hello answer: " << seen.dump();
    EXPECT_EQ(seen["hello"]["requestId"], "hello");
    EXPECT_EQ(seen["hello"]["ok"], c.ok) << seen.dump();
    EXPECT_EQ(seen["hello"]["message"], c.message);
    EXPECT_EQ(seen["hello"]["maxMessageBytes"], 4194304);
    EXPECT_EQ(seen["close"]["code"], c.close) << seen.dump();
    if (!c.ok) {
      EXPECT_EQ(seen["close"]["reason"], "unauthorized");
    }
  }
}

// The same sign-in from pages of other origins, all served by the gateway
// through names that the browser maps to 127.0.0.1: a loopback page is
// upgraded; a page of another site, or of a name that only begins like a
// loopback address, is refused (403, which the page sees as close 1006
// without ever opening).
TEST_F(WebPage, PagesOfOtherOriginsAreRefusedTheUpgrade) {
  struct Case {
    std::string host;
    bool upgraded;
  };
  for (const Case& c : std::vector<Case>{
           {"localhost", true}, {"bellwick.test", false}, {"127.0.0.1.evil.test", false}}) {
    SCOPED_TRACE(c.host);
    Open(Origin(c.host) + "/");
    EXPECT_EQ(Eval("location.origin"), Origin(c.host));
    EXPECT_EQ(Eval("document.title"), "Bellwick gateway")
        << "the page did not come from the gateway";
    const json seen = Eval(SignInCall(Socket(), kTestGatewayToken));
    ASSERT_TRUE(seen.is_object()) << seen.dump();
    EXPECT_EQ(seen["opened"], c.upgraded) << seen.dump();
    if (c.upgraded) {
      EXPECT_EQ(seen["hello"]["ok"], true) << seen.dump();
    } else {
      EXPECT_TRUE(seen["hello"].is_null()) << seen.dump();
      EXPECT_EQ(seen["close"]["code"], 1006) << seen.dump();
    }
    // The handshake as the browser's network layer saw it: the page's
    // origin went out, and a refusal came back rather than a failed connection.
    auto any = [](const json&) { return true; };
    auto created = devtools().WaitEvent("Network.webSocketCreated", page_, any, 10s);
    ASSERT_TRUE(created) << "the page made no WebSocket";
    const std::string id = (*created)["requestId"];
    auto ofThisSocket = [&](const json& p) { return p.value("requestId", "") == id; };
    auto sent =
        devtools().WaitEvent("Network.webSocketWillSendHandshakeRequest", page_, ofThisSocket, 10s);
    ASSERT_TRUE(sent) << "no handshake request";
    EXPECT_EQ((*sent)["request"]["headers"].value("Origin", ""), Origin(c.host));
    if (c.upgraded) {
      auto answer = devtools().WaitEvent("Network.webSocketHandshakeResponseReceived", page_,
                                         ofThisSocket, 10s);
      ASSERT_TRUE(answer) << "no handshake answer";
      EXPECT_EQ((*answer)["response"]["status"], 101);
    } else {
      auto failed = devtools().WaitEvent("Network.webSocketFrameError", page_, ofThisSocket, 10s);
      ASSERT_TRUE(failed) << "no handshake failure";
      EXPECT_NE((*failed).value("errorMessage", "").find("Unexpected response code: 403"),
                std::string::npos)
          << failed->dump();
    }
  }
}

}  // namespace
}  // namespace bellwick::e2e
