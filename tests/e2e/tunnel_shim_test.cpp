// The tunnel shim in a JavaScript engine: node runs the script the gateway
// injects into tunnelled pages against stand-ins for the browser's window,
// location, fetch, Request, XMLHttpRequest, WebSocket and EventSource, and
// reports what each stand-in was called with.
#include <gtest/gtest.h>

#include <chrono>
#include <filesystem>
#include <nlohmann/json.hpp>

#include "server/tunnel_rewrite.h"
#include "support/process.h"
#include "support/temp_dir.h"

namespace bellwick::e2e {
namespace {

using namespace std::chrono_literals;
using nlohmann::json;

// Runs the shim (argv[2]) in fresh contexts and prints one JSON object of
// observations.
constexpr std::string_view kHarness = R"JS(
"use strict";
const fs = require("fs");
const vm = require("vm");
const shim = fs.readFileSync(process.argv[2], "utf8");

function makeWindow(href, full) {
  const u = new URL(href);
  const log = [];
  const win = { location: { href: u.href, host: u.host }, URL, log };
  win.window = win;
  if (!full) return win;
  class WebSocket {
    constructor(url, protocols) { this.url = url; this.protocols = protocols; this.argc = arguments.length; }
  }
  WebSocket.CONNECTING = 0; WebSocket.OPEN = 1; WebSocket.CLOSING = 2; WebSocket.CLOSED = 3;
  WebSocket.prototype.send = function () {};
  class EventSource { constructor(url, options) { this.url = url; this.options = options; } }
  class Request { constructor(input, init) { this.url = String(input); this.init = init; } }
  function XMLHttpRequest() {}
  XMLHttpRequest.prototype.open = function () { this.opened = Array.prototype.slice.call(arguments); };
  win.WebSocket = WebSocket;
  win.EventSource = EventSource;
  win.Request = Request;
  win.XMLHttpRequest = XMLHttpRequest;
  win.fetch = function (input, init) {
    log.push({ self: this, argc: arguments.length, input, init });
    return "answer";
  };
  return win;
}

// Inside a context the window is the context's global, which only the
// context itself can name.
const globals = new Map();
function run(win) {
  const ctx = vm.createContext(win);
  globals.set(win, vm.runInContext("window", ctx));
  vm.runInContext(shim, ctx);
  return ctx;
}

// What fetch was asked for, as text (a Request as its URL).
function fetched(win, input, init) {
  const n = win.log.length;
  const answer = arguments.length > 2 ? win.fetch(input, init) : win.fetch(input);
  const call = win.log[n];
  return {
    answer,
    boundToWindow: call.self === globals.get(win),
    argc: call.argc,
    url: call.input instanceof win.Request ? call.input.url : (call.input === null ? null : String(call.input)),
    isRequest: call.input instanceof win.Request,
    init: call.init,
    requestInit: call.input instanceof win.Request ? call.input.init : undefined,
  };
}

const out = {};
const win = makeWindow("http://127.0.0.1:8080/t/s1/page/index.html", true);
const native = { WebSocket: win.WebSocket, EventSource: win.EventSource, fetch: win.fetch,
                 open: win.XMLHttpRequest.prototype.open };
run(win);
out.marker = win.__BELLWICK_TUNNEL__;

out.fetch = {
  api: fetched(win, "/api/x"),
  root: fetched(win, "/"),
  relative: fetched(win, "api/rel?q=1#h"),
  inside: fetched(win, "/t/s1/api"),
  base: fetched(win, "/t/s1"),
  otherHost: fetched(win, "http://other.example/api"),
  otherPort: fetched(win, "http://127.0.0.1:9090/api"),
  mailto: fetched(win, "mailto:a@b.c"),
  nothing: fetched(win, null),
  urlObject: fetched(win, new URL("http://127.0.0.1:8080/u?x=1")),
  withInit: fetched(win, "/api/y", { method: "POST" }),
};
const original = new win.Request("/api/req");
out.fetch.request = fetched(win, original);
out.fetch.requestKeepsOriginal = win.log[win.log.length - 1].input.init === original;

const ws = new win.WebSocket("/ws");
const wsProto = new win.WebSocket("/ws?a=1", ["chat", "v2"]);
const wsOther = new win.WebSocket("wss://other.example/ws");
out.ws = {
  url: ws.url, argc: ws.argc, protoUrl: wsProto.url, protocols: wsProto.protocols, otherUrl: wsOther.url,
  instance: ws instanceof win.WebSocket && ws instanceof native.WebSocket,
  samePrototype: win.WebSocket.prototype === native.WebSocket.prototype,
  constants: [win.WebSocket.CONNECTING, win.WebSocket.OPEN, win.WebSocket.CLOSING, win.WebSocket.CLOSED],
  replaced: win.WebSocket !== native.WebSocket,
};

const es = new win.EventSource("/events", { withCredentials: true });
out.es = { url: es.url, options: es.options, samePrototype: win.EventSource.prototype === native.EventSource.prototype,
           instance: es instanceof win.EventSource };

const xhr = new win.XMLHttpRequest();
xhr.open("GET", "/api/z", true, "user");
const xhrOther = new win.XMLHttpRequest();
xhrOther.open("POST", "https://other.example/z");
out.xhr = { opened: xhr.opened, other: xhrOther.opened };

// A second copy of the script on the same page wraps nothing again.
const wrapped = { WebSocket: win.WebSocket, EventSource: win.EventSource, fetch: win.fetch,
                  open: win.XMLHttpRequest.prototype.open };
run(win);
out.second = {
  same: wrapped.WebSocket === win.WebSocket && wrapped.EventSource === win.EventSource &&
        wrapped.fetch === win.fetch && wrapped.open === win.XMLHttpRequest.prototype.open,
  api: fetched(win, "/api/x").url,
};

const secure = makeWindow("https://127.0.0.1:8443/t/s1/", true);
run(secure);
out.secure = { ws: new secure.WebSocket("/ws").url, absolute: new secure.WebSocket("http://127.0.0.1:8443/x").url };

const bare = makeWindow("http://127.0.0.1:8080/t/s1/", false);
run(bare);
out.bare = { marker: bare.__BELLWICK_TUNNEL__, names: Object.keys(bare).filter((k) => k !== "window").sort() };

process.stdout.write(JSON.stringify(out));
)JS";

// The paths are tried in order and the first that exists wins; PATH isn't consulted. The result is
// empty when none exists, which SetUpTestSuite reports as a failed assertion, not as a skip.
std::string NodePath() {
  for (const char* p : {"/usr/bin/node", "/usr/bin/nodejs", "/usr/local/bin/node"}) {
    if (std::filesystem::exists(p)) return p;
  }
  return "";
}

// Node runs once for the whole suite and the tests only read the parsed result. A new check
// therefore needs two edits: an observation added to the harness's out object and a test that
// reads it.
class TunnelShimInNode : public ::testing::Test {
 protected:
  // A failing ASSERT returns from this function only. When that happens before the parse, out_
  // stays null, which SetUp checks for.
  static void SetUpTestSuite() {
    const std::string node = NodePath();
    ASSERT_FALSE(node.empty()) << "node is not installed (scripts/install-deps installs nodejs)";
    // The directory stays in scope past WaitExit, so its lifetime covers the whole node run.
    TempDir dir;
    ASSERT_TRUE(WriteFile(dir.Join("harness.js"), kHarness));
    // The slug "s1" is tied to the harness, whose pages lie under /t/s1/, and to the expected base
    // path "/t/s1"; change them together. The target URL appears in no expected value.
    ASSERT_TRUE(WriteFile(dir.Join("shim.js"),
                          server::tunnelShimScriptBody("s1", "http://127.0.0.1:3000/app/")));
    // Argument order matters: node puts harness.js in process.argv[1] and shim.js in
    // process.argv[2], where the harness reads it.
    auto p = Process::Start(
        {.path = node, .args = {dir.Join("harness.js"), dir.Join("shim.js")}, .env = TestEnv({})});
    ASSERT_TRUE(p.ok()) << p.error().Message();
    std::optional<ExitStatus> st = (*p)->WaitExit(120s);
    ASSERT_TRUE(st.has_value()) << "node did not finish";
    // An uncaught JavaScript exception, in the harness or in the shim, makes node exit with a
    // non-zero code; its stack trace is on stderr, so that is what gets printed.
    ASSERT_TRUE(st->exited && st->code == 0) << (*p)->Stderr();
    // With exceptions off, output that isn't JSON parses to a discarded value. That is no object,
    // so the next assertion fails and shows the raw text.
    out_ = new json(json::parse((*p)->Stdout(), nullptr, /*allow_exceptions=*/false));
    ASSERT_TRUE(out_->is_object()) << (*p)->Stdout();
  }
  static void TearDownTestSuite() {
    delete out_;
    out_ = nullptr;
  }
  // A fatal failure in SetUp makes gtest skip the test body, so Out() is never reached with a null
  // pointer.
  void SetUp() override { ASSERT_NE(out_, nullptr); }
  // The reference is const, so operator[] can't add a key: a key that is read must be in the
  // harness output. JSON.stringify drops undefined values, so "init" exists only for calls that
  // passed one.
  static const json& Out() { return *out_; }

 private:
  static json* out_;
};

json* TunnelShimInNode::out_ = nullptr;

TEST_F(TunnelShimInNode, MarksThePage) {
  // The whole object is compared, so an additional key in the marker fails too. The outer
  // parentheses keep the commas inside the braces from splitting the macro's arguments.
  EXPECT_EQ(Out()["marker"], (json{{"basePath", "/t/s1"}, {"installed", true}}));
}

TEST_F(TunnelShimInNode, FetchOfThePagesHostGoesIntoTheTunnel) {
  const json& f = Out()["fetch"];
  // "/api/x" resolves to the page's own host and port, then gains the prefix: /api/x becomes
  // /t/s1/api/x.
  EXPECT_EQ(f["api"]["url"], "http://127.0.0.1:8080/t/s1/api/x");
  EXPECT_EQ(f["api"]["answer"], "answer");
  // Browsers reject a fetch called with a foreign this, so the wrapper has to pass the window on.
  EXPECT_EQ(f["api"]["boundToWindow"], true);
  // One argument in, one argument out: the wrapper must not add an undefined init.
  EXPECT_EQ(f["api"]["argc"], 1);
  EXPECT_EQ(f["root"]["url"], "http://127.0.0.1:8080/t/s1/");
  // A relative URL resolves against /t/s1/page/index.html and so already lies in the tunnel; a
  // prefix added blindly would give /t/s1/t/s1/page/api/rel.
  EXPECT_EQ(f["relative"]["url"], "http://127.0.0.1:8080/t/s1/page/api/rel?q=1#h");
  EXPECT_EQ(f["urlObject"]["url"], "http://127.0.0.1:8080/t/s1/u?x=1");
  EXPECT_EQ(f["withInit"]["url"], "http://127.0.0.1:8080/t/s1/api/y");
  EXPECT_EQ(f["withInit"]["argc"], 2);
  EXPECT_EQ(f["withInit"]["init"], (json{{"method", "POST"}}));
  EXPECT_EQ(f["request"]["isRequest"], true);
  EXPECT_EQ(f["request"]["url"], "http://127.0.0.1:8080/t/s1/api/req");
  // The original Request is handed over as the init of the new one, which in a browser carries its
  // method, headers and body along. The harness compares identity itself, since JSON can't express
  // it.
  EXPECT_EQ(Out()["fetch"]["requestKeepsOriginal"], true);
}

TEST_F(TunnelShimInNode, FetchLeavesTunnelPathsAndOtherHostsAlone) {
  const json& f = Out()["fetch"];
  EXPECT_EQ(f["inside"]["url"], "http://127.0.0.1:8080/t/s1/api");
  // The base path without its trailing slash counts as inside the tunnel as well.
  EXPECT_EQ(f["base"]["url"], "http://127.0.0.1:8080/t/s1");
  EXPECT_EQ(f["otherHost"]["url"], "http://other.example/api");
  // The port is part of the host comparison: 9090 is not the page's 8080.
  EXPECT_EQ(f["otherPort"]["url"], "http://127.0.0.1:9090/api");
  EXPECT_EQ(f["mailto"]["url"], "mailto:a@b.c");
  // Null must arrive as null. Turned into text it would resolve to a path named "null" beside the
  // page.
  EXPECT_EQ(f["nothing"]["url"], nullptr);
}

TEST_F(TunnelShimInNode, WebSocketOpensOnThePagesHostInsideTheTunnel) {
  const json& ws = Out()["ws"];
  // The page's http scheme becomes ws; the secure page below gets wss in the same way.
  EXPECT_EQ(ws["url"], "ws://127.0.0.1:8080/t/s1/ws");
  EXPECT_EQ(ws["argc"], 1);
  EXPECT_EQ(ws["protoUrl"], "ws://127.0.0.1:8080/t/s1/ws?a=1");
  EXPECT_EQ(ws["protocols"], (json{"chat", "v2"}));
  EXPECT_EQ(ws["otherUrl"], "wss://other.example/ws");
  EXPECT_EQ(ws["replaced"], true);
  // The harness tests instanceof against both the replacement and the native constructor, so page
  // code holding either one keeps working.
  EXPECT_EQ(ws["instance"], true);
  EXPECT_EQ(ws["samePrototype"], true);
  EXPECT_EQ(ws["constants"], (json{0, 1, 2, 3}));
  EXPECT_EQ(Out()["secure"]["ws"], "wss://127.0.0.1:8443/t/s1/ws");
  // An absolute URL keeps the security of its own scheme: http becomes ws even though the page is
  // https.
  EXPECT_EQ(Out()["secure"]["absolute"], "ws://127.0.0.1:8443/t/s1/x");
}

TEST_F(TunnelShimInNode, XHRAndEventSourceAreMapped) {
  // Arguments after the URL, here async and user, pass through in place. The arrays are compared
  // whole, so the two-argument call below must stay at two.
  EXPECT_EQ(Out()["xhr"]["opened"],
            (json{"GET", "http://127.0.0.1:8080/t/s1/api/z", true, "user"}));
  EXPECT_EQ(Out()["xhr"]["other"], (json{"POST", "https://other.example/z"}));
  const json& es = Out()["es"];
  EXPECT_EQ(es["url"], "http://127.0.0.1:8080/t/s1/events");
  EXPECT_EQ(es["options"], (json{{"withCredentials", true}}));
  EXPECT_EQ(es["samePrototype"], true);
  EXPECT_EQ(es["instance"], true);
}

TEST_F(TunnelShimInNode, ASecondRunWrapsNothingTwice) {
  // Identity is what shows double wrapping. The URL alone would not: the outer wrapper would map
  // /api/x to /t/s1/api/x and the inner one would leave that alone.
  EXPECT_EQ(Out()["second"]["same"], true);
  EXPECT_EQ(Out()["second"]["api"], "http://127.0.0.1:8080/t/s1/api/x");
}

TEST_F(TunnelShimInNode, APageWithoutTheFunctionsGetsOnlyTheMarker) {
  EXPECT_EQ(Out()["bare"]["marker"], (json{{"basePath", "/t/s1"}, {"installed", true}}));
  // URL, location and log come from the harness itself, so the marker is the only name the shim
  // added. The names are in the harness's sort order, capitals before "_" before small letters.
  EXPECT_EQ(Out()["bare"]["names"], (json{"URL", "__BELLWICK_TUNNEL__", "location", "log"}));
}

}  // namespace
}  // namespace bellwick::e2e
