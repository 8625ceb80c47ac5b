// A real Chromium for process-level tests: Debian's `chromium`, headless,
// with a fresh profile, driven over the DevTools protocol through the
// project's own WebSocket client (net::Dial).
//
//   auto c = e2e::Chromium::Launch({.host_rules = {"bellwick.test"}});
//   if (!c.ok()) GTEST_SKIP() << c.error().Message();   // says why it cannot run here
//   e2e::DevTools& dt = (*c)->devtools();
//   rt::Result<std::string> page = dt.OpenPage();          // a session on a new tab
//   dt.Navigate(*page, "http://127.0.0.1:8080/");           // waits for the load event
//   rt::Result<nlohmann::json> v = dt.Evaluate(*page, "document.title");
//   rt::Result<std::string> png = dt.Screenshot(*page);     // the PNG's bytes
//
// The browser listens for DevTools on an ephemeral port (it writes the port
// to "DevToolsActivePort" in its profile) and resolves the names in
// `host_rules` to 127.0.0.1; every other name fails to resolve, so a test
// never reaches beyond the loopback interface.
#pragma once

#include <chrono>
#include <condition_variable>
#include <deque>
#include <functional>
#include <map>
#include <memory>
#include <mutex>
#include <nlohmann/json.hpp>
#include <optional>
#include <string>
#include <vector>

#include "net/websocket.h"
#include "rt/error.h"
#include "rt/runtime.h"
#include "support/process.h"
#include "support/temp_dir.h"

namespace bellwick::e2e {

// One DevTools connection: commands answered by id, events kept in order.
class DevTools {
 public:
  // Connects to "ws://127.0.0.1:<port><path>".
  static rt::Result<std::unique_ptr<DevTools>> Connect(uint16_t port, const std::string& path);
  ~DevTools();
  DevTools(const DevTools&) = delete;
  DevTools& operator=(const DevTools&) = delete;

  // Sends a command (to a page session when `session` is set) and waits for
  // its answer: the "result" object, or the answer's error.
  rt::Result<nlohmann::json> Call(const std::string& method,
                                  nlohmann::json params = nlohmann::json::object(),
                                  const std::string& session = "", Millis timeout = Millis(30000));
  // The first event `method` of `session` that `match` accepts, kept or
  // arriving within `timeout`; events passed over stay kept.
  std::optional<nlohmann::json> WaitEvent(const std::string& method, const std::string& session,
                                          const std::function<bool(const nlohmann::json&)>& match,
                                          Millis timeout = Millis(30000));

  // A new tab of 1280x800 CSS pixels; returns its session id.
  rt::Result<std::string> OpenPage();
  // Loads `url` in the page and waits for its load event.
  rt::Error Navigate(const std::string& session, const std::string& url);
  // Evaluates `expression` in the page (a promise is awaited) and returns its value.
  rt::Result<nlohmann::json> Evaluate(const std::string& session, const std::string& expression,
                                      Millis timeout = Millis(30000));
  // A PNG of the page's viewport.
  rt::Result<std::string> Screenshot(const std::string& session);

 private:
  DevTools() = default;
  boost::asio::awaitable<void> ReadLoop();

  rt::IoPool pool_{1};
  net::WebSocketPtr ws_;
  std::mutex mu_;
  std::condition_variable cv_;
  std::map<int64_t, nlohmann::json> answers_;
  std::deque<nlohmann::json> events_;
  bool closed_ = false;
  bool reading_ = false;
  int64_t next_id_ = 0;
};

struct ChromiumOptions {
  // Host names resolved to 127.0.0.1.
  std::vector<std::string> host_rules;
};

class Chromium {
 public:
  // The program: $CHROMIUM, else "chromium" on $PATH; empty when neither exists.
  static std::string ProgramPath();
  // Starts the browser and connects to it. Fails with a text that says why
  // Chromium cannot run here (missing, ended at start, no DevTools port).
  static rt::Result<std::unique_ptr<Chromium>> Launch(ChromiumOptions options = {});
  // Closes the browser (Browser.close, then a kill of its process group).
  ~Chromium();

  DevTools& devtools() { return *devtools_; }
  Process& process() { return *process_; }

 private:
  Chromium() = default;

  TempDir profile_;
  std::unique_ptr<Process> process_;
  std::unique_ptr<DevTools> devtools_;
};

}  // namespace bellwick::e2e
