// How a request runs: each request holds one libcurl easy handle together
// with a multi handle of its own, and the calling thread drives that pair
// itself (curl_multi_perform, then curl_multi_poll for at most 1 s) until
// the header has arrived (Do) or body bytes are there (Read). Body bytes that
// libcurl hands over are kept in the exchange until Read takes them. The
// context's OnDone callback wakes the poll (curl_multi_wakeup is safe from
// any thread), and every turn of the loop, like libcurl's progress callback,
// looks at the context, so a cancelled call stops at once.
//
// The pool keeps such pairs rather than bare connections: a multi handle owns
// its connection cache, so a pair whose transfer ended cleanly with its
// connection still open (CURLINFO_ACTIVESOCKET) goes back to the pool under
// its scheme, host and port, and the next request there reuses the pair and
// with it the connection. A pair whose transfer failed or was abandoned is
// closed instead. The reaper thread closes pairs idle past the time-out; no
// lock is held while a pair is closed.
#include "tervald/http_client.h"

#include <curl/curl.h>

#include <algorithm>
#include <chrono>
#include <condition_variable>
#include <cstring>
#include <map>
#include <mutex>
#include <optional>
#include <thread>

#include "net/http.h"

namespace bellwick::tervald {

namespace internal {

namespace {

void GlobalInit() {
  static std::once_flag once;
  std::call_once(once, [] { curl_global_init(CURL_GLOBAL_DEFAULT); });
}

}  // namespace

// One libcurl transfer handle with the multi handle that drives it. The
// multi handle owns the connection cache, so a connection kept alive after a
// transfer stays with its pair and is reused when the pair serves the next
// request to the same place.
struct Handle {
  Handle() : multi(curl_multi_init()), easy(curl_easy_init()) {
    curl_multi_setopt(multi, CURLMOPT_MAXCONNECTS, 1L);
  }
  ~Handle() {
    if (multi) curl_multi_cleanup(multi);  // closes the cached connection
    if (easy) curl_easy_cleanup(easy);
  }
  Handle(const Handle&) = delete;
  Handle& operator=(const Handle&) = delete;

  CURLM* multi;
  CURL* easy;
  std::string key;  // scheme://host:port
  rt::TimePoint idle_since;
};

// Idle handles by scheme, host and port, newest last. A reaper thread, started
// with the first idle handle, closes those idle longer than the time-out.
class ConnectionPool {
 public:
  explicit ConnectionPool(HttpClient::Options opt) : opt_(opt) {}
  ~ConnectionPool() {
    {
      std::lock_guard<std::mutex> lock(mu_);
      stopping_ = true;
    }
    cv_.notify_all();
    if (reaper_.joinable()) reaper_.join();
  }

  // A handle for `key`: the newest idle one, or a fresh one.
  std::unique_ptr<Handle> Acquire(const std::string& key) {
    std::unique_ptr<Handle> h;
    {
      std::lock_guard<std::mutex> lock(mu_);
      auto it = idle_.find(key);
      if (it != idle_.end() && !it->second.empty()) {
        h = std::move(it->second.back());
        it->second.pop_back();
        if (it->second.empty()) idle_.erase(it);
        --total_;
      }
    }
    if (!h) {
      h = std::make_unique<Handle>();
      h->key = key;
    }
    return h;
  }

  // Takes back a handle whose connection is alive and idle.
  void Release(std::unique_ptr<Handle> h) {
    std::unique_ptr<Handle> evicted;  // closed outside the lock
    {
      std::lock_guard<std::mutex> lock(mu_);
      if (stopping_ || opt_.max_idle == 0) return;
      if (idle_[h->key].size() >= opt_.max_idle_per_host) return;
      if (total_ >= opt_.max_idle) evicted = TakeOldestLocked();
      h->idle_since = rt::Clock::now();
      idle_[h->key].push_back(std::move(h));
      ++total_;
      if (!reaper_.joinable()) reaper_ = std::thread([this] { Reap(); });
    }
    cv_.notify_all();
  }

  size_t Idle() const {
    std::lock_guard<std::mutex> lock(mu_);
    return total_;
  }

 private:
  std::unique_ptr<Handle> TakeOldestLocked() {
    auto oldest = idle_.end();
    for (auto it = idle_.begin(); it != idle_.end(); ++it) {
      if (it->second.empty()) continue;
      if (oldest == idle_.end() ||
          it->second.front()->idle_since < oldest->second.front()->idle_since) {
        oldest = it;
      }
    }
    if (oldest == idle_.end()) return nullptr;
    std::unique_ptr<Handle> h = std::move(oldest->second.front());
    oldest->second.erase(oldest->second.begin());
    if (oldest->second.empty()) idle_.erase(oldest);
    --total_;
    return h;
  }

  void Reap() {
    std::unique_lock<std::mutex> lock(mu_);
    while (!stopping_) {
      rt::TimePoint now = rt::Clock::now();
      rt::TimePoint next = rt::TimePoint::max();
      std::vector<std::unique_ptr<Handle>> expired;
      for (auto it = idle_.begin(); it != idle_.end();) {
        auto& list = it->second;
        while (!list.empty() && now - list.front()->idle_since >= opt_.idle_timeout) {
          expired.push_back(std::move(list.front()));
          list.erase(list.begin());
          --total_;
        }
        if (!list.empty()) next = std::min(next, list.front()->idle_since + opt_.idle_timeout);
        it = list.empty() ? idle_.erase(it) : std::next(it);
      }
      if (!expired.empty()) {
        lock.unlock();
        expired.clear();
        lock.lock();
        continue;
      }
      if (next == rt::TimePoint::max()) {
        cv_.wait(lock);
      } else {
        cv_.wait_until(lock, next);
      }
    }
  }

  const HttpClient::Options opt_;
  mutable std::mutex mu_;
  std::condition_variable cv_;
  std::map<std::string, std::vector<std::unique_ptr<Handle>>> idle_;
  size_t total_ = 0;
  bool stopping_ = false;
  std::thread reaper_;
};

// One request and its response.
struct Exchange {
  ~Exchange() { Finish(/*reuse=*/false); }

  // Runs the transfer until `ready()` holds, the transfer ends or the
  // context ends.
  template <class Ready>
  rt::Error Drive(Ready ready) {
    for (;;) {
      if (ready() || done) return {};
      if (ctx->Done()) return ctx->Err();
      int running = 0;
      CURLMcode mc = curl_multi_perform(h->multi, &running);
      if (mc != CURLM_OK) return rt::NewError(curl_multi_strerror(mc));
      CollectDone();
      if (ready() || done) return {};
      if (ctx->Done()) return ctx->Err();
      mc = curl_multi_poll(h->multi, nullptr, 0, 1000, nullptr);
      if (mc != CURLM_OK) return rt::NewError(curl_multi_strerror(mc));
    }
  }

  void CollectDone() {
    int left = 0;
    while (CURLMsg* msg = curl_multi_info_read(h->multi, &left)) {
      if (msg->msg == CURLMSG_DONE && msg->easy_handle == h->easy) {
        done = true;
        result = msg->data.result;
      }
    }
  }

  // The transfer's failure as an error value.
  rt::Error TransferError() const {
    if (ctx->Done()) return ctx->Err();
    if (result == CURLE_ABORTED_BY_CALLBACK) return rt::ErrCanceled;
    std::string text =
        errbuf[0] != '\0' ? std::string(errbuf) : std::string(curl_easy_strerror(result));
    while (!text.empty() && (text.back() == '\n' || text.back() == '\r')) text.pop_back();
    return rt::NewError(std::move(text));
  }

  // Detaches the transfer. With `reuse`, a handle whose connection is still
  // alive goes back to the pool; anything else is closed.
  void Finish(bool reuse) {
    registration.reset();  // no wake-up into a handle that is going away
    if (!h) return;
    bool alive = false;
    if (reuse && attached && done && result == CURLE_OK) {
      curl_socket_t sock = CURL_SOCKET_BAD;
      alive = curl_easy_getinfo(h->easy, CURLINFO_ACTIVESOCKET, &sock) == CURLE_OK &&
              sock != CURL_SOCKET_BAD;
    }
    if (attached) curl_multi_remove_handle(h->multi, h->easy);
    attached = false;
    if (header_list) {
      curl_slist_free_all(header_list);
      header_list = nullptr;
    }
    if (alive) {
      pool->Release(std::move(h));
    } else {
      h.reset();
    }
  }

  static size_t OnHeader(char* data, size_t size, size_t count, void* arg) {
    auto* ex = static_cast<Exchange*>(arg);
    std::string_view line(data, size * count);
    while (!line.empty() && (line.back() == '\n' || line.back() == '\r')) line.remove_suffix(1);
    if (line.substr(0, 5) == "HTTP/") {
      // A new header block (after 1xx answers, the final one).
      ex->header_done = false;
      ex->headers.clear();
      std::string_view rest = line.substr(std::min(line.find(' '), line.size()));
      while (!rest.empty() && rest.front() == ' ') rest.remove_prefix(1);
      size_t sp = rest.find(' ');
      std::string_view code = rest.substr(0, sp);
      std::string_view reason =
          sp == std::string_view::npos ? std::string_view() : rest.substr(sp + 1);
      int status = 0;
      for (char c : code) {
        if (c < '0' || c > '9') break;
        status = status * 10 + (c - '0');
      }
      ex->status = status;
      if (reason.empty()) reason = net::StatusText(status);
      ex->status_line = std::string(code);
      if (!reason.empty()) ex->status_line.append(" ").append(reason);
    } else if (line.empty()) {
      // A redirect that libcurl follows is not the response.
      const bool followed =
          ex->follow && ex->status >= 300 && ex->status < 400 && ex->status != 304 &&
          std::any_of(ex->headers.begin(), ex->headers.end(),
                      [](const auto& h) { return net::EqualFold(h.first, "Location"); });
      if (ex->status >= 200 && !followed) ex->header_done = true;
    } else if (size_t colon = line.find(':'); colon != std::string_view::npos) {
      const std::string_view value = net::TrimOWS(line.substr(colon + 1));
      ex->headers.emplace_back(std::string(line.substr(0, colon)), std::string(value));
    }
    return size * count;
  }

  static size_t OnData(char* data, size_t size, size_t count, void* arg) {
    auto* ex = static_cast<Exchange*>(arg);
    ex->header_done = true;  // body bytes follow the final header
    ex->data.append(data, size * count);
    return size * count;
  }

  static int OnProgress(void* arg, curl_off_t, curl_off_t, curl_off_t, curl_off_t) {
    auto* ex = static_cast<Exchange*>(arg);
    return ex->ctx->Done() ? 1 : 0;  // aborts the transfer
  }

  std::shared_ptr<ConnectionPool> pool;
  std::unique_ptr<Handle> h;
  rt::ContextPtr ctx;
  // Held in an optional: a Registration is only made by OnDone.
  std::optional<rt::Context::Registration> registration;
  bool attached = false;
  bool follow = false;  // redirects are followed
  curl_slist* header_list = nullptr;
  std::string body;
  char errbuf[CURL_ERROR_SIZE] = {};

  int status = 0;
  std::string status_line;
  std::vector<std::pair<std::string, std::string>> headers;
  bool header_done = false;
  std::string data;  // body bytes received and not yet read
  size_t pos = 0;
  bool done = false;
  bool eof = false;  // the whole body has been read
  CURLcode result = CURLE_OK;
};

}  // namespace internal

namespace {

// "scheme://host:port" of an http:// or https:// URL.
rt::Result<std::string> PoolKey(const std::string& url) {
  CURLU* u = curl_url();
  if (!u) return rt::NewError("out of memory");
  std::string key;
  rt::Error err;
  if (CURLUcode rc = curl_url_set(u, CURLUPART_URL, url.c_str(), 0); rc != CURLUE_OK) {
    // The URL itself stays out of the text: it may hold credentials.
    err = rt::WithCause(std::string("invalid URL: ") + curl_url_strerror(rc), ErrUnusableURL);
  } else {
    char* scheme = nullptr;
    char* host = nullptr;
    char* port = nullptr;
    curl_url_get(u, CURLUPART_SCHEME, &scheme, 0);
    curl_url_get(u, CURLUPART_HOST, &host, 0);
    curl_url_get(u, CURLUPART_PORT, &port, CURLU_DEFAULT_PORT);
    std::string s = scheme ? scheme : "";
    if (s != "http" && s != "https") {
      err = rt::WithCause("unsupported URL scheme \"" + s + "\"", ErrUnusableURL);
    } else {
      key = s + "://" + (host ? host : "") + ":" + (port ? port : "");
    }
    curl_free(scheme);
    curl_free(host);
    curl_free(port);
  }
  curl_url_cleanup(u);
  if (err) return err;
  return key;
}

}  // namespace

// ---- HttpResponse ----

HttpResponse::HttpResponse(std::unique_ptr<internal::Exchange> ex) : ex_(std::move(ex)) {}

HttpResponse::~HttpResponse() { Close(); }

int HttpResponse::Status() const { return ex_->status; }

const std::string& HttpResponse::StatusLine() const { return ex_->status_line; }

std::string_view HttpResponse::Header(std::string_view name) const {
  for (const auto& [k, v] : ex_->headers) {
    if (net::EqualFold(k, name)) return v;
  }
  return {};
}

rt::Result<size_t> HttpResponse::Read(char* buf, size_t n) {
  internal::Exchange& ex = *ex_;
  if (n == 0) return size_t{0};
  if (ex.pos == ex.data.size() && ex.h && !ex.done) {
    ex.data.clear();
    ex.pos = 0;
    if (rt::Error err = ex.Drive([&] { return !ex.data.empty(); })) {
      ex.Finish(false);
      return err;
    }
  }
  if (ex.pos < ex.data.size()) {
    size_t take = std::min(n, ex.data.size() - ex.pos);
    std::memcpy(buf, ex.data.data() + ex.pos, take);
    ex.pos += take;
    return take;
  }
  if (ex.eof) return size_t{0};
  if (!ex.h) return rt::NewError("read on a closed response");
  if (ex.result != CURLE_OK) {
    rt::Error err = ex.TransferError();
    ex.Finish(false);
    return err;
  }
  ex.eof = true;
  ex.Finish(/*reuse=*/true);
  return size_t{0};
}

namespace {
// How long Close waits for the end of a body read up to its last byte.
constexpr std::chrono::milliseconds kBodyEndWait{100};
}  // namespace

void HttpResponse::Close() {
  if (!ex_ || !ex_->h) return;
  internal::Exchange& ex = *ex_;
  // A reply read up to its last event usually has its end already on the
  // way: waiting a moment for it (and for nothing more) lets the connection
  // go back to the pool. Bytes that come instead, a cancel or the moment
  // passing close it.
  const auto until = std::chrono::steady_clock::now() + kBodyEndWait;
  while (!ex.done && !ex.ctx->Done() && ex.pos == ex.data.size()) {
    int running = 0;
    if (curl_multi_perform(ex.h->multi, &running) != CURLM_OK) break;
    ex.CollectDone();
    const auto left = std::chrono::duration_cast<std::chrono::milliseconds>(
        until - std::chrono::steady_clock::now());
    if (ex.done || left.count() <= 0) break;
    if (curl_multi_poll(ex.h->multi, nullptr, 0, static_cast<int>(left.count()), nullptr) !=
        CURLM_OK)
      break;
  }
  ex.Finish(/*reuse=*/ex.done && ex.pos == ex.data.size());
}

// ---- HttpClient ----

HttpClient::HttpClient() : HttpClient(Options{}) {}

HttpClient::HttpClient(Options options) : options_(options) {
  internal::GlobalInit();
  pool_ = std::make_shared<internal::ConnectionPool>(options);
}

HttpClient::~HttpClient() = default;

size_t HttpClient::IdleConnections() const { return pool_->Idle(); }

rt::Result<std::unique_ptr<HttpResponse>> HttpClient::Do(const rt::ContextPtr& ctx,
                                                         const HttpRequest& request) {
  rt::Result<std::string> key = PoolKey(request.url);
  if (!key) return key.error();

  auto ex = std::make_unique<internal::Exchange>();
  ex->pool = pool_;
  ex->ctx = ctx ? ctx : rt::Background();
  ex->h = pool_->Acquire(*key);
  ex->body = request.body;
  CURL* e = ex->h->easy;
  curl_easy_reset(e);
  curl_easy_setopt(e, CURLOPT_URL, request.url.c_str());
  curl_easy_setopt(e, CURLOPT_NOSIGNAL, 1L);
  curl_easy_setopt(e, CURLOPT_PROTOCOLS_STR, "http,https");
  curl_easy_setopt(e, CURLOPT_REDIR_PROTOCOLS_STR, "http,https");
  ex->follow = request.max_redirects > 0;
  curl_easy_setopt(e, CURLOPT_FOLLOWLOCATION, ex->follow ? 1L : 0L);
  if (ex->follow) curl_easy_setopt(e, CURLOPT_MAXREDIRS, static_cast<long>(request.max_redirects));
  curl_easy_setopt(
      e, CURLOPT_CONNECTTIMEOUT_MS,
      static_cast<long>(
          std::chrono::duration_cast<std::chrono::milliseconds>(options_.connect_timeout).count()));
  curl_easy_setopt(e, CURLOPT_TCP_KEEPALIVE, 1L);
  curl_easy_setopt(
      e, CURLOPT_MAXAGE_CONN,
      static_cast<long>(std::max<int64_t>(
          1, std::chrono::duration_cast<std::chrono::seconds>(options_.idle_timeout).count())));
  curl_easy_setopt(e, CURLOPT_ERRORBUFFER, ex->errbuf);
  curl_easy_setopt(e, CURLOPT_HEADERFUNCTION, &internal::Exchange::OnHeader);
  curl_easy_setopt(e, CURLOPT_HEADERDATA, ex.get());
  curl_easy_setopt(e, CURLOPT_WRITEFUNCTION, &internal::Exchange::OnData);
  curl_easy_setopt(e, CURLOPT_WRITEDATA, ex.get());
  curl_easy_setopt(e, CURLOPT_NOPROGRESS, 0L);
  curl_easy_setopt(e, CURLOPT_XFERINFOFUNCTION, &internal::Exchange::OnProgress);
  curl_easy_setopt(e, CURLOPT_XFERINFODATA, ex.get());

  if (request.method == "GET") {
    curl_easy_setopt(e, CURLOPT_HTTPGET, 1L);
  } else if (request.method == "HEAD") {
    curl_easy_setopt(e, CURLOPT_NOBODY, 1L);
  } else {
    if (request.method != "POST")
      curl_easy_setopt(e, CURLOPT_CUSTOMREQUEST, request.method.c_str());
    curl_easy_setopt(e, CURLOPT_POST, 1L);
    curl_easy_setopt(e, CURLOPT_POSTFIELDS, ex->body.data());
    curl_easy_setopt(e, CURLOPT_POSTFIELDSIZE_LARGE, static_cast<curl_off_t>(ex->body.size()));
  }
  for (const auto& [name, value] : request.headers) {
    // "Name;" is libcurl's way to send a field with an empty value.
    std::string line = value.empty() ? name + ";" : name + ": " + value;
    ex->header_list = curl_slist_append(ex->header_list, line.c_str());
  }
  ex->header_list = curl_slist_append(ex->header_list, "Expect:");
  curl_easy_setopt(e, CURLOPT_HTTPHEADER, ex->header_list);

  if (CURLMcode mc = curl_multi_add_handle(ex->h->multi, e); mc != CURLM_OK) {
    return rt::NewError(curl_multi_strerror(mc));
  }
  ex->attached = true;
  CURLM* multi = ex->h->multi;
  ex->registration.emplace(ex->ctx->OnDone([multi] { curl_multi_wakeup(multi); }));

  internal::Exchange& x = *ex;
  if (rt::Error err = x.Drive([&] { return x.header_done; })) return err;
  if (!x.header_done && x.done && x.result == CURLE_OK && x.status >= 200) {
    // A 3xx with a Location that was not followed after all.
    x.header_done = true;
  }
  if (!x.header_done) {
    // The transfer ended before a final header arrived.
    if (x.result != CURLE_OK) return x.TransferError();
    return rt::NewError("the server sent no response header");
  }
  return std::unique_ptr<HttpResponse>(new HttpResponse(std::move(ex)));
}

}  // namespace bellwick::tervald
