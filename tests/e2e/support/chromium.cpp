/*
 * Launches a headless browser and drives it over one WebSocket, turning an asynchronous protocol
 * into blocking calls. A read-loop coroutine sorts each incoming JSON object under mu_: those with
 * an integer id go to answers_, the others to events_, and cv_ wakes the waiting callers. The page
 * helpers are sequences of such calls, so an event that arrives before anyone waits for it is
 * still found later. The browser must be up and have written its port before the connection is
 * made, and on shutdown the connection is used to close the browser before it is dropped.
 */
#include "support/chromium.h"

#include <openssl/evp.h>
#include <unistd.h>

#include <boost/asio/co_spawn.hpp>
#include <boost/asio/detached.hpp>
#include <cstdlib>
#include <fstream>
#include <sstream>

#include "support/peers.h"

namespace bellwick::e2e {
namespace {

using nlohmann::json;
using namespace std::chrono_literals;

// Every 4 input characters give 3 bytes. "TWE=" decodes to n = 3, the single '=' takes one off,
// and the 2 bytes "Ma" remain. Malformed input gives an empty string, which Screenshot treats as
// missing data.
std::string Base64Decode(const std::string& in) {
  std::string out(in.size() / 4 * 3 + 3, '\0');
  const int n = EVP_DecodeBlock(reinterpret_cast<unsigned char*>(out.data()),
                                reinterpret_cast<const unsigned char*>(in.data()),
                                static_cast<int>(in.size()));
  if (n < 0) return {};
  size_t len = static_cast<size_t>(n);
  // EVP_DecodeBlock counts the padding as zero bytes.
  for (size_t i = in.size(); i > 0 && in[i - 1] == '=' && len > 0; --i) --len;
  out.resize(len);
  return out;
}

// The end is kept because a program's last output usually tells why it stopped. A text of 4001
// bytes comes back as "..." plus its last 4000.
std::string Tail(const std::string& text, size_t n = 4000) {
  return text.size() <= n ? text : "..." + text.substr(text.size() - n);
}

}  // namespace

// ---- DevTools ---------------------------------------------------------------------------

rt::Result<std::unique_ptr<DevTools>> DevTools::Connect(uint16_t port, const std::string& path) {
  std::unique_ptr<DevTools> d(new DevTools());
  net::DialOptions o;
  o.url = "ws://127.0.0.1:" + std::to_string(port) + path;
  o.timeout = 30s;
  rt::Result<net::WebSocketPtr> ws = RunOn(d->pool_, net::Dial(std::move(o)));
  if (!ws) return rt::NewError("devtools: " + ws.error().Message());
  d->ws_ = std::move(*ws);
  d->ws_->SetReadLimit(256u << 20);  // screenshots come as one message
  // Set before the loop is spawned: the destructor waits on this flag, and if the loop set it
  // itself, an early destructor could free ws_ under a loop about to start. A failed dial never
  // gets here, and the destructor then returns at once on the null ws_.
  d->reading_ = true;
  boost::asio::co_spawn(d->pool_.Executor(), d->ReadLoop(), boost::asio::detached);
  return d;
}

DevTools::~DevTools() {
  if (!ws_) return;
  // Aborting makes the pending read fail, which is how the loop ends and clears reading_. ws_ may
  // be released only after that, since the loop reads through it.
  ws_->Abort();
  std::unique_lock lock(mu_);
  cv_.wait(lock, [&] { return !reading_; });
  lock.unlock();
  ws_.reset();
}

boost::asio::awaitable<void> DevTools::ReadLoop() {
  for (;;) {
    rt::Result<net::Message> m = co_await ws_->ReadMessage();
    // Taken after the co_await, so the mutex is never held while the coroutine is suspended and
    // callers can reach the maps between messages.
    std::lock_guard lock(mu_);
    if (!m) {
      closed_ = true;
      reading_ = false;
      cv_.notify_all();
      co_return;
    }
    // Exceptions are off, so bad JSON yields a discarded value. That is not an object, and the
    // message is skipped without ending the loop.
    json j = json::parse(m->data, nullptr, false);
    if (!j.is_object()) continue;
    // value() returns a copy, and the reference keeps it alive, so moving j below does not disturb
    // id.
    if (const json& id = j.value("id", json()); id.is_number_integer()) {
      const int64_t n = id.get<int64_t>();
      answers_[n] = std::move(j);
    } else {
      events_.push_back(std::move(j));
    }
    // One condition variable serves waiters for different ids and events, so all of them must wake
    // and recheck their own condition.
    cv_.notify_all();
  }
}

// Concurrent callers get distinct ids under mu_, so each picks out its own answer whatever order
// they arrive in. An answer that comes before the wait starts is not lost, because the wait checks
// the map first. The timeout covers only the wait for the answer; the write has its own 10
// seconds.
rt::Result<json> DevTools::Call(const std::string& method, json params, const std::string& session,
                                Millis timeout) {
  int64_t id;
  {
    std::lock_guard lock(mu_);
    id = ++next_id_;
  }
  json msg{{"id", id}, {"method", method}, {"params", std::move(params)}};
  if (!session.empty()) msg["sessionId"] = session;
  rt::Error err = RunOn(pool_, ws_->WriteText(msg.dump(), std::chrono::seconds(10)));
  if (err) return rt::NewError(method + ": " + err.Message());
  std::unique_lock lock(mu_);
  if (!cv_.wait_for(lock, timeout, [&] { return answers_.count(id) || closed_; }))
    return rt::NewError(method + ": no answer");
  // Looked up even after the connection closed: an answer that arrived just before the end still
  // counts.
  auto it = answers_.find(id);
  if (it == answers_.end()) return rt::NewError(method + ": the DevTools connection ended");
  json answer = std::move(it->second);
  answers_.erase(it);
  if (answer.contains("error")) return rt::NewError(method + ": " + answer["error"].dump());
  return answer.value("result", json::object());
}

std::optional<json> DevTools::WaitEvent(const std::string& method, const std::string& session,
                                        const std::function<bool(const json&)>& match,
                                        Millis timeout) {
  std::unique_lock lock(mu_);
  std::optional<json> found;
  // Every wake-up scans the kept events from the oldest. The match callback runs with mu_ held, so
  // it must not use this connection. The scan comes before the closed_ check, so events received
  // before a disconnect can still be found; an empty result means a timeout or a closed
  // connection.
  cv_.wait_for(lock, timeout, [&] {
    for (auto it = events_.begin(); it != events_.end(); ++it) {
      if (it->value("method", "") != method || it->value("sessionId", "") != session) continue;
      const json params = it->value("params", json::object());
      if (!match(params)) continue;
      found = params;
      events_.erase(it);
      return true;
    }
    return closed_;
  });
  return found;
}

rt::Result<std::string> DevTools::OpenPage() {
  rt::Result<json> target = Call("Target.createTarget", {{"url", "about:blank"}});
  if (!target) return target.error();
  // With flatten, the page's messages share this WebSocket and carry a top-level sessionId, the
  // field that Call writes and WaitEvent compares.
  rt::Result<json> attached =
      Call("Target.attachToTarget", {{"targetId", (*target)["targetId"]}, {"flatten", true}});
  if (!attached) return attached.error();
  const std::string session = (*attached).value("sessionId", "");
  // These settings belong to the session, so they are sent with its id. Navigate depends on the
  // lifecycle events switched on here.
  for (const auto& [method, params] : std::vector<std::pair<std::string, json>>{
           {"Page.enable", json::object()},
           {"Page.setLifecycleEventsEnabled", {{"enabled", true}}},
           {"Network.enable", json::object()},
           {"Emulation.setDeviceMetricsOverride",
            {{"width", 1280}, {"height", 800}, {"deviceScaleFactor", 1}, {"mobile", false}}}}) {
    rt::Result<json> r = Call(method, params, session);
    if (!r) return r.error();
  }
  return session;
}

rt::Error DevTools::Navigate(const std::string& session, const std::string& url) {
  rt::Result<json> nav = Call("Page.navigate", {{"url", url}}, session);
  if (!nav) return nav.error();
  // A failed navigation, such as a refused connection, comes as a normal answer with errorText, so
  // Call reports no error for it.
  if (!nav->value("errorText", "").empty())
    return rt::NewError("navigate " + url + ": " + (*nav)["errorText"].dump());
  const std::string loader = nav->value("loaderId", "");
  // The loader id ties the event to this navigation. Without it, a kept load event of an earlier
  // document would end the wait too soon.
  auto load = WaitEvent("Page.lifecycleEvent", session, [&](const json& p) {
    return p.value("name", "") == "load" && p.value("loaderId", "") == loader;
  });
  if (!load) return rt::NewError("navigate " + url + ": no load event");
  return {};
}

rt::Result<json> DevTools::Evaluate(const std::string& session, const std::string& expression,
                                    Millis timeout) {
  rt::Result<json> r =
      Call("Runtime.evaluate",
           {{"expression", expression}, {"awaitPromise", true}, {"returnByValue", true}}, session,
           timeout);
  if (!r) return r.error();
  // A script that throws still gets a successful protocol answer, with the exception inside. A
  // result without a value, such as undefined, becomes JSON null below.
  if (r->contains("exceptionDetails"))
    return rt::NewError("evaluate: " + (*r)["exceptionDetails"].dump());
  return (*r)["result"].value("value", json());
}

rt::Result<std::string> DevTools::Screenshot(const std::string& session) {
  rt::Result<json> r = Call("Page.captureScreenshot", {{"format", "png"}}, session);
  if (!r) return r.error();
  std::string png = Base64Decode(r->value("data", ""));
  if (png.empty()) return rt::NewError("screenshot: no image data");
  return png;
}

// ---- Chromium ---------------------------------------------------------------------------

std::string Chromium::ProgramPath() {
  // An empty variable counts as unset. A set one is taken as it stands, without the executable
  // check made for PATH entries.
  if (const char* p = std::getenv("CHROMIUM"); p && *p) return p;
  const char* path = std::getenv("PATH");
  std::stringstream dirs(path ? path : "/usr/bin:/bin");
  std::string dir;
  while (std::getline(dirs, dir, ':')) {
    const std::string candidate = dir + "/chromium";
    if (::access(candidate.c_str(), X_OK) == 0) return candidate;
  }
  return {};
}

rt::Result<std::unique_ptr<Chromium>> Chromium::Launch(ChromiumOptions options) {
  const std::string program = ProgramPath();
  if (program.empty())
    return rt::NewError(
        "chromium is not installed (scripts/install-deps installs Debian's chromium)");
  std::unique_ptr<Chromium> c(new Chromium());
  const std::string data = c->profile_.Join("profile");
  std::string rules;
  for (const std::string& h : options.host_rules) rules += "MAP " + h + " 127.0.0.1, ";
  rules += "MAP * ~NOTFOUND, EXCLUDE 127.0.0.1";
  Process::Options po;
  po.path = program;
  po.args = {"--headless", "--no-sandbox", "--user-data-dir=" + data, "--remote-debugging-port=0",
             "--host-resolver-rules=" + rules,
             // Nothing of its own on the network, no first-run pages, no GPU.
             "--no-first-run", "--no-default-browser-check", "--disable-gpu",
             "--disable-extensions", "--disable-background-networking",
             "--disable-component-update", "--disable-sync", "--disable-default-apps",
             "--disable-breakpad", "--mute-audio", "--password-store=basic",
             "--disable-dev-shm-usage",  // containers give /dev/shm 64 MiB
             "--window-size=1280,800", "about:blank"};
  po.env = TestEnv({"HOME=" + c->profile_.path(), "XDG_CONFIG_HOME=" + c->profile_.Join("config"),
                    "XDG_CACHE_HOME=" + c->profile_.Join("cache")});
  po.own_group = true;
  auto p = Process::Start(po);
  if (!p) return rt::NewError("chromium: " + p.error().Message());
  c->process_ = std::move(*p);

  // The browser writes its DevTools port and path once it listens.
  std::string port, path;
  // An ended browser also stops the polling, so a crash is not waited out for the full minute.
  // Each try reopens the file and needs both lines, the port and then the path; with only the
  // first one there it tries again.
  const bool listening = Eventually(
      [&] {
        if (c->process_->Exited()) return true;
        std::ifstream f(data + "/DevToolsActivePort");
        return static_cast<bool>(std::getline(f, port) && std::getline(f, path));
      },
      Millis(60000));
  // Tested before the listening flag, which is also true when the browser has exited.
  if (std::optional<ExitStatus> st = c->process_->Exited()) {
    return rt::NewError(
        "chromium ended at start (" +
        (st->exited ? "exit " + std::to_string(st->code) : "signal " + std::to_string(st->signal)) +
        "): " + Tail(c->process_->Stderr()));
  }
  if (!listening)
    return rt::NewError("chromium wrote no DevToolsActivePort within 60 s: " +
                        Tail(c->process_->Stderr()));
  auto d = DevTools::Connect(static_cast<uint16_t>(std::atoi(port.c_str())), path);
  if (!d)
    return rt::NewError(d.error().Message() + "; chromium said: " + Tail(c->process_->Stderr()));
  c->devtools_ = std::move(*d);
  return c;
}

Chromium::~Chromium() {
  // Launch can fail before there is a connection or even a process, so both are checked. The close
  // request needs the live connection, so it goes first; its result is ignored because the browser
  // may hang up before answering.
  if (devtools_) {
    (void)devtools_->Call("Browser.close", json::object(), "", Millis(5000));
    devtools_.reset();
  }
  if (process_) process_->WaitExit(Millis(10000));
  // The process's destructor kills the group: renderers and helpers too.
}

}  // namespace bellwick::e2e
