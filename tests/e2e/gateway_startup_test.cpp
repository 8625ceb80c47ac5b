// The gateway program's start-up, failure exits and shutdown, run as a real
// process on 127.0.0.1.
#include <gmock/gmock.h>
#include <gtest/gtest.h>
#include <sys/stat.h>

#include <algorithm>
#include <atomic>
#include <chrono>
#include <csignal>
#include <cstdlib>
#include <filesystem>
#include <memory>
#include <string>
#include <thread>
#include <vector>

#include "support/gateway_process.h"
#include "support/log_line.h"
#include "support/peers.h"
#include "support/temp_dir.h"

namespace bellwick::e2e {
namespace {

using namespace std::chrono_literals;
using ::testing::HasSubstr;
using ::testing::Not;

constexpr Millis kExitDeadline = 60s;

// Launches a gateway that is expected to end by itself and returns it ended.
std::unique_ptr<GatewayProcess> RunToExit(GatewayOptions options, ExitStatus* status) {
  auto gw = GatewayProcess::Launch(std::move(options));
  EXPECT_TRUE(gw.ok()) << gw.error().Message();
  if (!gw.ok()) return nullptr;
  std::optional<ExitStatus> st = (*gw)->process().WaitExit(kExitDeadline);
  EXPECT_TRUE(st.has_value()) << "gateway did not end; output:\n" << (*gw)->process().Stderr();
  if (st) *status = *st;
  return std::move(*gw);
}

// ---- Command line -------------------------------------------------------

TEST(GatewayCommandLine, MissingTokenPrintsUsageAndExits2) {
  for (std::string token_env : {"", "BELLWICK_GATEWAY_TOKEN=   "}) {
    SCOPED_TRACE("token env: '" + token_env + "'");
    GatewayOptions o{.token = ""};
    if (!token_env.empty()) o.env.push_back(token_env);
    ExitStatus st;
    auto gw = RunToExit(o, &st);
    ASSERT_TRUE(gw);
    EXPECT_TRUE(st.exited);
    EXPECT_EQ(st.code, 2);
    std::string err = gw->process().Stderr();
    size_t usage = err.find("Usage of ");
    size_t required = err.find("gateway token is required");
    ASSERT_NE(usage, std::string::npos) << err;
    ASSERT_NE(required, std::string::npos) << err;
    EXPECT_LT(usage, required) << "the usage text comes first";
    EXPECT_THAT(err, HasSubstr("-agent-db"));
    EXPECT_EQ(LogLineIndex(gw->process().StderrLines(), "HTTP listening"), -1);
  }
}

TEST(GatewayCommandLine, HelpExits0WithoutSecretDefaults) {
  const std::string secrets[] = {"tok-s3cret-value-1", "mesh-tok-s3cret-2", "mesh-pw-s3cret-3"};
  for (std::string flag : {"-h", "-help", "--help"}) {
    SCOPED_TRACE(flag);
    ExitStatus st;
    auto gw = RunToExit({.token = secrets[0],
                         .args = {flag},
                         .env = {"BELLWICK_GATEWAY_MESH_TOKEN=" + secrets[1],
                                 "BELLWICK_GATEWAY_MESH_PASSWORD=" + secrets[2]}},
                        &st);
    ASSERT_TRUE(gw);
    EXPECT_TRUE(st.exited);
    EXPECT_EQ(st.code, 0);
    std::string all = gw->process().Stderr() + gw->process().Stdout();
    EXPECT_THAT(all, HasSubstr("Usage of "));
    for (const char* opt : {"-token", "-mesh-token", "-mesh-password", "-http-addr"}) {
      EXPECT_THAT(all, HasSubstr(opt));
    }
    for (const std::string& s : secrets) EXPECT_THAT(all, Not(HasSubstr(s)));
  }
}

TEST(GatewayCommandLine, UnknownOptionOrBadValueExits2) {
  const std::vector<std::string> cases[] = {
      {"-no-such-option"},
      {"-max-agent-connections", "many"},
      {"-request-timeout=soon"},
  };
  for (const auto& args : cases) {
    SCOPED_TRACE(args[0]);
    ExitStatus st;
    auto gw = RunToExit({.args = args}, &st);
    ASSERT_TRUE(gw);
    EXPECT_TRUE(st.exited);
    EXPECT_EQ(st.code, 2);
    EXPECT_THAT(gw->process().Stderr(), HasSubstr("Usage of "));
  }
}

// ---- Failures after the settings ------------------------------------------

TEST(GatewayStartup, PortInUseLogsListeningThenServerErrorAndExits1) {
  PortBlocker busy;
  ExitStatus st;
  std::string addr = "127.0.0.1:" + std::to_string(busy.port());
  auto gw = RunToExit({.http_addr = addr}, &st);
  ASSERT_TRUE(gw);
  EXPECT_TRUE(st.exited);
  EXPECT_EQ(st.code, 1);
  std::vector<std::string> lines = gw->process().StderrLines();
  std::vector<LogLine> listening = FindLogLines(lines, "HTTP listening");
  std::vector<LogLine> failed = FindLogLines(lines, "server error");
  ASSERT_EQ(listening.size(), 1u) << gw->process().Stderr();
  ASSERT_EQ(failed.size(), 1u) << gw->process().Stderr();
  EXPECT_EQ(listening[0].Attr("addr"), addr);
  EXPECT_EQ(failed[0].level, "ERROR");
  EXPECT_THAT(failed[0].Attr("err").value_or(""), Not(::testing::IsEmpty()));
  EXPECT_LT(LogLineIndex(lines, "HTTP listening"), LogLineIndex(lines, "server error"));
  EXPECT_EQ(LogLineIndex(lines, "received signal, shutting down"), -1);
}

TEST(GatewayStartup, OnlyATLSCertificateMakesTheListenerFail) {
  TempDir tmp;
  auto cert = MakeTestCertificate(tmp.path());
  ASSERT_TRUE(cert.ok()) << cert.error().Message();
  ExitStatus st;
  auto gw = RunToExit({.tls_cert = cert->cert}, &st);
  ASSERT_TRUE(gw);
  EXPECT_TRUE(st.exited);
  EXPECT_EQ(st.code, 1);
  std::vector<std::string> lines = gw->process().StderrLines();
  EXPECT_NE(LogLineIndex(lines, "HTTP listening"), -1);
  EXPECT_EQ(FindLogLines(lines, "server error").size(), 1u) << gw->process().Stderr();
}

TEST(GatewayStartup, UnopenableDatabaseExits1BeforeListening) {
  TempDir tmp;
  ASSERT_TRUE(WriteFile(tmp.Join("plain-file"), "not a folder"));
  std::string path = tmp.Join("plain-file/gateway.db");
  ExitStatus st;
  auto gw = RunToExit({.agent_db = path}, &st);
  ASSERT_TRUE(gw);
  EXPECT_TRUE(st.exited);
  EXPECT_EQ(st.code, 1);
  std::vector<std::string> lines = gw->process().StderrLines();
  std::vector<LogLine> failed = FindLogLines(lines, "open gateway db failed");
  ASSERT_EQ(failed.size(), 1u) << gw->process().Stderr();
  EXPECT_EQ(failed[0].level, "ERROR");
  EXPECT_EQ(failed[0].Attr("path"), path);
  EXPECT_TRUE(failed[0].Attr("err").has_value());
  EXPECT_EQ(LogLineIndex(lines, "agent registry db ready"), -1);
  EXPECT_EQ(LogLineIndex(lines, "HTTP listening"), -1);
}

// A second gateway on the data folder of a running one ends at once with
// status 1 and names the folder; the first one goes on serving.
TEST(GatewayStartup, SecondGatewayOnTheSameDataFolderExits1) {
  auto first = GatewayProcess::Start({});
  ASSERT_TRUE(first.ok()) << first.error().Message();
  ExitStatus st;
  auto second = RunToExit({.agent_db = (*first)->db_path()}, &st);
  ASSERT_TRUE(second);
  EXPECT_TRUE(st.exited);
  EXPECT_EQ(st.code, 1);
  std::vector<LogLine> inUse = FindLogLines(second->process().StderrLines(),
                                            "gateway data folder is in use by another gateway");
  ASSERT_EQ(inUse.size(), 1u) << second->process().Stderr();
  EXPECT_EQ(inUse[0].level, "ERROR");
  EXPECT_EQ(inUse[0].Attr("path"), (*first)->data_dir());
  EXPECT_EQ(LogLineIndex(second->process().StderrLines(), "HTTP listening"), -1);

  rt::Result<HttpResponse> health = (*first)->Fetch({.target = "/healthz"});
  ASSERT_TRUE(health.ok()) << health.error().Message();
  EXPECT_EQ(health->status, 200);
  EXPECT_EQ(FileMode((*first)->data_dir() + "/gateway.lock"), 0600u);
}

// ---- Successful start-up ----------------------------------------------------

TEST(GatewayStartup, LogsTheStartupLinesInOrder) {
  auto gw = GatewayProcess::Start({});
  ASSERT_TRUE(gw.ok()) << gw.error().Message();
  std::vector<std::string> lines = (*gw)->process().StderrLines();
  int ready = LogLineIndex(lines, "agent registry db ready");
  int accepts =
      LogLineIndex(lines, "agent authentication accepts gateway token or per-agent token");
  int listening = LogLineIndex(lines, "HTTP listening");
  ASSERT_GE(ready, 0);
  EXPECT_EQ(ready + 1, accepts);
  EXPECT_LT(accepts, listening);
  EXPECT_EQ(FindLogLines(lines, "agent registry db ready")[0].Attr("path"), (*gw)->db_path());
  EXPECT_EQ(FindLogLines(lines, "HTTP listening")[0].Attr("addr"), "127.0.0.1:0");
  // The mesh is disabled by default and starts without complaint.
  EXPECT_EQ(LogLineIndex(lines, "mesh bridge failed to start"), -1);
  for (const std::string& line : lines) {
    EXPECT_THAT(line, Not(HasSubstr(kTestGatewayToken))) << "the token is never logged";
  }
}

TEST(GatewayStartup, DatabaseInMissingFolderIsCreatedOwnerOnly) {
  // A relative path: the fixture runs the gateway inside its data folder.
  auto gw = GatewayProcess::Start({.agent_db = "state/nested/gateway.db"});
  ASSERT_TRUE(gw.ok()) << gw.error().Message();
  std::vector<LogLine> ready =
      FindLogLines((*gw)->process().StderrLines(), "agent registry db ready");
  ASSERT_EQ(ready.size(), 1u);
  EXPECT_EQ(ready[0].Attr("path"), "state/nested/gateway.db");
  const std::string dir = (*gw)->data_dir();
  EXPECT_EQ(FileMode(dir + "/state"), 0700u);
  EXPECT_EQ(FileMode(dir + "/state/nested"), 0700u);
  EXPECT_EQ(FileMode(dir + "/state/nested/gateway.db"), 0600u);
}

TEST(GatewayStartup, DefaultDatabaseLivesUnderTheUserConfigFolder) {
  auto gw = GatewayProcess::Start({.agent_db = "-"});
  ASSERT_TRUE(gw.ok()) << gw.error().Message();
  const std::string want = (*gw)->data_dir() + "/config/bellwick/gateway.db";
  std::vector<LogLine> ready =
      FindLogLines((*gw)->process().StderrLines(), "agent registry db ready");
  ASSERT_EQ(ready.size(), 1u);
  EXPECT_EQ(ready[0].Attr("path"), want);
  EXPECT_EQ(FileMode(want), 0600u);
  EXPECT_EQ(FileMode((*gw)->data_dir() + "/config/bellwick"), 0700u);
}

TEST(GatewayStartup, InvalidEnabledMeshIsLoggedOnceAndHTTPStillServes) {
  // Enabled without a server URL: the mesh cannot start, the gateway can.
  auto gw = GatewayProcess::Start({.args = {"-mesh-enabled"}});
  ASSERT_TRUE(gw.ok()) << gw.error().Message();
  std::vector<LogLine> failed =
      FindLogLines((*gw)->process().StderrLines(), "mesh bridge failed to start");
  ASSERT_EQ(failed.size(), 1u);
  EXPECT_EQ(failed[0].level, "ERROR");
  EXPECT_TRUE(failed[0].Attr("err").has_value());
  auto r = (*gw)->Fetch({.target = "/healthz"});
  ASSERT_TRUE(r.ok()) << r.error().Message();
  EXPECT_EQ(r->status, 200);
}

TEST(GatewayStartup, TLSServesHealthOverHTTPS) {
  TempDir tmp;
  auto cert = MakeTestCertificate(tmp.path());
  ASSERT_TRUE(cert.ok()) << cert.error().Message();
  auto gw =
      GatewayProcess::Start({.tls_cert = cert->cert, .tls_key = cert->key, .ca_file = cert->cert});
  ASSERT_TRUE(gw.ok()) << gw.error().Message();
  auto r = (*gw)->Fetch({.target = "/healthz"});  // verified against the test certificate
  ASSERT_TRUE(r.ok()) << r.error().Message();
  EXPECT_EQ(r->status, 200);
  EXPECT_EQ(r->body, "{\"ok\":true}\n");
  // The same port does not speak plain HTTP.
  auto plain = Fetch((*gw)->port(), {.target = "/healthz"}, {.timeout = 3s});
  EXPECT_FALSE(plain.ok() && plain->status == 200);
}

// ---- Shutdown -----------------------------------------------------------------

TEST(GatewayShutdown, SignalEndsWithStatus0) {
  struct Case {
    int sig;
    const char* name;
  };
  for (Case c : {Case{SIGTERM, "terminated"}, Case{SIGINT, "interrupt"}}) {
    SCOPED_TRACE(c.name);
    auto gw = GatewayProcess::Start({});
    ASSERT_TRUE(gw.ok()) << gw.error().Message();
    // An idle kept-alive connection does not hold the shutdown up.
    auto idle = (*gw)->Dial();
    ASSERT_TRUE(idle.ok()) << idle.error().Message();
    ASSERT_TRUE((*idle)->RoundTrip({.target = "/healthz"}).ok());

    auto started = std::chrono::steady_clock::now();
    std::optional<ExitStatus> st = (*gw)->Stop(c.sig, kExitDeadline);
    ASSERT_TRUE(st.has_value()) << "no exit within 10 s; output:\n" << (*gw)->process().Stderr();
    EXPECT_LT(std::chrono::steady_clock::now() - started, kExitDeadline);
    EXPECT_TRUE(st->exited);
    EXPECT_EQ(st->code, 0);
    std::vector<std::string> lines = (*gw)->process().StderrLines();
    std::vector<LogLine> got = FindLogLines(lines, "received signal, shutting down");
    ASSERT_EQ(got.size(), 1u) << (*gw)->process().Stderr();
    EXPECT_EQ(got[0].level, "INFO");
    EXPECT_EQ(got[0].Attr("signal"), c.name);
    EXPECT_EQ(LogLineIndex(lines, "http shutdown error"), -1);
    EXPECT_EQ(LogLineIndex(lines, "server error"), -1);
    EXPECT_TRUE((*idle)->WaitClosed(10s)) << "the idle connection is closed";
  }
}

// A request that is being served when the signal comes. It asks to issue an
// agent token with "Expect: 100-continue", so the gateway's "100 Continue"
// tells that the handler runs and waits for the body.
struct InFlight {
  std::unique_ptr<HttpConnection> conn;
  std::string body = R"({"name":"Desk"})";

  static std::optional<InFlight> Begin(GatewayProcess& gw,
                                       std::string body = R"({"name":"Desk"})") {
    auto c = gw.Dial();
    EXPECT_TRUE(c.ok()) << c.error().Message();
    if (!c.ok()) return std::nullopt;
    InFlight f{std::move(*c), std::move(body)};
    const std::string head =
        "POST /api/agents/agent-0b1f6a9e-2c3d-4e5f-8a9b-0c1d2e3f4a5b/token HTTP/1.1\r\n"
        "Host: 127.0.0.1\r\nAuthorization: Bearer " +
        std::string(kTestGatewayToken) +
        "\r\nContent-Type: application/json\r\nExpect: 100-continue\r\n"
        "Content-Length: " +
        std::to_string(f.body.size()) + "\r\n\r\n";
    if (rt::Error err = f.conn->Write(head)) {
      ADD_FAILURE() << err.Message();
      return std::nullopt;
    }
    rt::Result<HttpResponse> cont = f.conn->ReadResponse();
    EXPECT_TRUE(cont.ok()) << cont.error().Message();
    if (!cont.ok()) return std::nullopt;
    EXPECT_EQ(cont->status, 100);
    if (cont->status != 100) return std::nullopt;
    return f;
  }
};

TEST(GatewayShutdown, RequestInFlightIsLetFinish) {
  auto gw = GatewayProcess::Start({});
  ASSERT_TRUE(gw.ok()) << gw.error().Message();
  std::optional<InFlight> req = InFlight::Begin(**gw);
  ASSERT_TRUE(req);
  ASSERT_TRUE((*gw)->process().Signal(SIGTERM));
  ASSERT_TRUE((*gw)->process().WaitForStderr("received signal, shutting down", kExitDeadline));

  // The request still gets its answer, and the program ends after it.
  ASSERT_FALSE(req->conn->Write(req->body));
  rt::Result<HttpResponse> r = req->conn->ReadResponse();
  ASSERT_TRUE(r.ok()) << r.error().Message();
  EXPECT_EQ(r->status, 200) << r->body;
  EXPECT_NE(r->body.find("\"token\""), std::string::npos) << r->body;
  std::optional<ExitStatus> st = (*gw)->process().WaitExit(kExitDeadline);
  ASSERT_TRUE(st.has_value()) << (*gw)->process().Stderr();
  EXPECT_TRUE(st->exited);
  EXPECT_EQ(st->code, 0);
  EXPECT_EQ(LogLineIndex((*gw)->process().StderrLines(), "http shutdown error"), -1);
  EXPECT_TRUE(req->conn->WaitClosed(10s)) << "closed after its answer";
}

TEST(GatewayShutdown, RequestStillRunningAfterTenSecondsIsLeftBehind) {
  auto gw = GatewayProcess::Start({});
  ASSERT_TRUE(gw.ok()) << gw.error().Message();
  // The body comes a byte a second: each read of it brings bytes within the
  // header time, so the request is still being served when the shutdown's
  // 10 s are over (a body that stopped coming would be cut at the header time).
  std::optional<InFlight> req = InFlight::Begin(**gw, std::string(40, ' ') + R"({"name":"Desk"})");
  ASSERT_TRUE(req);
  std::atomic<bool> done{false};
  std::thread trickle([&] {
    for (size_t i = 0; i < req->body.size() && !done.load(); ++i) {
      if (req->conn->Write(req->body.substr(i, 1))) break;
      std::this_thread::sleep_for(1s);
    }
  });
  const auto signalled = std::chrono::steady_clock::now();
  const bool signal_sent = (*gw)->process().Signal(SIGTERM);
  std::optional<ExitStatus> st = (*gw)->process().WaitExit(kExitDeadline);
  done.store(true);
  trickle.join();
  ASSERT_TRUE(signal_sent);
  ASSERT_TRUE(st.has_value()) << (*gw)->process().Stderr();
  EXPECT_GE(std::chrono::steady_clock::now() - signalled, 9s);
  EXPECT_TRUE(st->exited);
  EXPECT_EQ(st->code, 0);
  std::vector<std::string> lines = (*gw)->process().StderrLines();
  std::vector<LogLine> warn = FindLogLines(lines, "http shutdown error");
  ASSERT_EQ(warn.size(), 1u) << (*gw)->process().Stderr();
  EXPECT_EQ(warn[0].level, "WARN");
  EXPECT_FALSE(warn[0].Attr("err").value_or("").empty());
  // The clean-ups still ran after it: the database was closed.
  EXPECT_FALSE(std::filesystem::exists((*gw)->db_path() + "-wal"));
}

TEST(GatewayShutdown, OpenWebSocketsDoNotDelayIt) {
  auto gw = GatewayProcess::Start({});
  ASSERT_TRUE(gw.ok()) << gw.error().Message();
  auto agent =
      TestAgent::SignIn((*gw)->port(), {.id = "agent-0b1f6a9e-2c3d-4e5f-8a9b-0c1d2e3f4a5b"});
  auto browser = TestBrowser::SignIn((*gw)->port());
  ASSERT_TRUE(agent && browser);
  std::optional<ExitStatus> st = (*gw)->Stop(SIGTERM, kExitDeadline);
  ASSERT_TRUE(st.has_value()) << (*gw)->process().Stderr();
  EXPECT_TRUE(st->exited);
  EXPECT_EQ(st->code, 0);
  // Waiting for them would have run into the shutdown's deadline.
  EXPECT_EQ(LogLineIndex((*gw)->process().StderrLines(), "http shutdown error"), -1);
}

// How many times the shutdown under load is repeated: two by default, so
// that CI stays quick; BELLWICK_E2E_SHUTDOWN_ROUNDS asks for more (the race
// it guards against showed in about one run out of a few).
int ShutdownRounds() {
  const char* v = std::getenv("BELLWICK_E2E_SHUTDOWN_ROUNDS");
  const int n = v ? std::atoi(v) : 0;
  return n > 0 ? n : 2;
}

// Signs in without failing the test: under load a hello may take long, and
// what counts here is only that many connections are live.
std::unique_ptr<TestAgent> SignInAgent(uint16_t port, const std::string& id) {
  auto a = TestAgent::Connect(port, {.id = id});
  if (!a.ok()) return nullptr;
  gw::AgentClientFrame hello;
  *hello.mutable_hello() = (*a)->Hello();
  if (!(*a)->Send(hello)) return nullptr;
  rt::Result<gw::AgentServerFrame> in = (*a)->Recv(60s);
  if (!in.ok() || !in->has_hello() || !in->hello().ok()) return nullptr;
  (*a)->Start();
  return std::move(*a);
}
std::unique_ptr<TestBrowser> SignInBrowser(uint16_t port) {
  auto b = TestBrowser::Connect(port);
  if (!b.ok() || !(*b)->Send(BrowserHello())) return nullptr;
  auto h = (*b)->WaitFor([](const gw::WebServerFrame& f) { return f.has_hello(); }, 60s);
  if (!h || !h->hello().ok()) return nullptr;
  return std::move(*b);
}

// A signal while 150 agents and 150 browsers are connected. Their
// heartbeats are short (100 ms and 25 ms) so that every connection has a
// timed wait armed all the time, and the browsers' idle time-out long, so
// that they all stay connected: when the process ends, timers, channel waits
// and blocking calls of every connection are under way. It ends with status
// 0 and no sanitizer report.
TEST(GatewayShutdown, ManyBusyConnectionsEndCleanly) {
  constexpr int kAgents = 150;
  constexpr int kBrowsers = 150;
  constexpr int kSigners = 10;  // sign-ins in flight at once
  const int rounds = ShutdownRounds();
  for (int round = 0; round < rounds && !::testing::Test::HasFailure(); ++round) {
    SCOPED_TRACE("round " + std::to_string(round));
    auto gw = GatewayProcess::Start(
        {.args = {"-heartbeat-period=100ms", "-websocket-heartbeat-period=25ms",
                  "-websocket-heartbeat-grace=120s", "-max-browser-connections=512",
                  "-max-agent-connections=512"}});
    ASSERT_TRUE(gw.ok()) << gw.error().Message();
    const uint16_t port = (*gw)->port();
    std::vector<std::unique_ptr<TestAgent>> agents(kAgents);
    std::vector<std::unique_ptr<TestBrowser>> browsers(kBrowsers);
    std::vector<std::thread> signers;
    for (int t = 0; t < kSigners; ++t) {
      signers.emplace_back([&, t] {
        for (int i = t; i < kBrowsers; i += kSigners) browsers[i] = SignInBrowser(port);
        for (int i = t; i < kAgents; i += kSigners)
          agents[i] = SignInAgent(port, "agent-load-" + std::to_string(i));
      });
    }
    for (std::thread& th : signers) th.join();
    // Under a heavy load some sign-ins may not finish; most do.
    EXPECT_GT(agents.size() - std::count(agents.begin(), agents.end(), nullptr), 0u);
    EXPECT_GT(browsers.size() - std::count(browsers.begin(), browsers.end(), nullptr), 0u);

    std::optional<ExitStatus> st = (*gw)->Stop(SIGTERM, kExitDeadline);
    const std::string err = (*gw)->process().Stderr();
    ASSERT_TRUE(st.has_value()) << "no exit; output:\n" << err.substr(0, 20000);
    EXPECT_TRUE(st->exited) << "killed by signal " << st->signal;
    EXPECT_EQ(st->code, 0);
    for (const char* report : {"Sanitizer", "runtime error:"}) {
      const size_t at = err.find(report);
      EXPECT_EQ(at, std::string::npos) << err.substr(at == std::string::npos ? 0 : at, 20000);
    }
  }
}

TEST(GatewayShutdown, DatabaseIsClosedOnShutdownButNotOnFatal) {
  // SQLite removes the write-ahead log when the last connection closes, so
  // its presence tells whether the clean-up closed the database.
  auto gw = GatewayProcess::Start({});
  ASSERT_TRUE(gw.ok()) << gw.error().Message();
  const std::string wal = (*gw)->db_path() + "-wal";
  EXPECT_TRUE(std::filesystem::exists(wal)) << "open in write-ahead-log mode";
  std::optional<ExitStatus> st = (*gw)->Stop(SIGTERM, kExitDeadline);
  ASSERT_TRUE(st && st->exited && st->code == 0) << (*gw)->process().Stderr();
  EXPECT_TRUE(std::filesystem::exists((*gw)->db_path()));
  EXPECT_FALSE(std::filesystem::exists(wal)) << "closed by the shutdown";

  // A listener failure ends the process at once, without the clean-up.
  PortBlocker busy;
  ExitStatus failed;
  auto bad = RunToExit({.http_addr = "127.0.0.1:" + std::to_string(busy.port())}, &failed);
  ASSERT_TRUE(bad);
  EXPECT_EQ(failed.code, 1);
  EXPECT_TRUE(std::filesystem::exists(bad->db_path() + "-wal")) << "left open by fatal";
}

}  // namespace
}  // namespace bellwick::e2e
