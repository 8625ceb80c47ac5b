// Test support for webhooks: a receiver on 127.0.0.1 that records every
// request and answers each path with the statuses it is given, in turn (204
// once they run out), and the check of a delivery's signature.
//
//   mesh::internal::testReceiver hooks;
//   cfg.TaskWebhook = hooks.URL("/hook");
//   hooks.Answer("/hook", {500});                       // the first POST fails
//   std::vector<mesh::internal::receivedRequest> got = hooks.At("/hook", 2);
//   EXPECT_TRUE(mesh::internal::signatureVerifies(
//       mesh::internal::base64Decode(got[0].Header("X-Ostrivo-Public-Key")),
//       got[0].Header("X-Ostrivo-Signature"), got[0].body));
#pragma once

#include <openssl/evp.h>

#include <boost/asio/co_spawn.hpp>
#include <boost/asio/use_future.hpp>
#include <chrono>
#include <condition_variable>
#include <deque>
#include <future>
#include <map>
#include <memory>
#include <mutex>
#include <string>
#include <utility>
#include <vector>

#include "mesh/identity.h"
#include "net/http.h"
#include "net/server.h"
#include "rt/runtime.h"

namespace bellwick::mesh::internal {

struct receivedRequest {
  std::string method;
  std::string path;
  std::vector<std::pair<std::string, std::string>> headers;
  std::string body;
  std::chrono::steady_clock::time_point at;

  // The value of header `name` (any letter case); "<absent>" without one.
  std::string Header(std::string_view name) const {
    for (const auto& [k, v] : headers) {
      if (net::EqualFold(k, name)) return v;
    }
    return "<absent>";
  }
};

class testReceiver {
 public:
  testReceiver() {
    net::ServerOptions opt;
    opt.addr = "127.0.0.1:0";
    opt.handler = [this](net::Request& req, net::ResponseWriter& w) -> net::Task {
      receivedRequest r{
          std::string(req.Method()), req.Path(), {}, {}, std::chrono::steady_clock::now()};
      req.ForEachHeader(
          [&](std::string_view k, std::string_view v) { r.headers.emplace_back(k, v); });
      rt::Result<std::string> body = co_await req.ReadBody(1 << 20);
      if (body) r.body = *body;
      int status = 204;
      {
        std::lock_guard lock(mu_);
        auto& queue = statuses_[r.path];
        if (!queue.empty()) {
          status = queue.front();
          queue.pop_front();
        }
        got_.push_back(std::move(r));
      }
      cv_.notify_all();
      if (status == 302) w.Header().Set("Location", "/elsewhere");
      w.WriteHeader(status);
    };
    server_ = std::make_shared<net::Server>(pool_.Executor(), std::move(opt));
    listenErr_ = server_->Listen();
    if (!listenErr_)
      served_ = boost::asio::co_spawn(pool_.Executor(), server_->Serve(), boost::asio::use_future);
  }
  ~testReceiver() {
    server_->Close();
    if (served_.valid()) served_.wait_for(std::chrono::seconds(60));
    pool_.Stop();
    pool_.Join();
  }
  testReceiver(const testReceiver&) = delete;
  testReceiver& operator=(const testReceiver&) = delete;

  bool ok() const { return !listenErr_; }
  std::string URL(const std::string& path) const {
    return "http://127.0.0.1:" + std::to_string(server_->Port()) + path;
  }
  void Answer(const std::string& path, std::deque<int> statuses) {
    std::lock_guard lock(mu_);
    statuses_[path] = std::move(statuses);
  }
  // What reached `path`, once there are `n` (fewer when `limit` passes first).
  std::vector<receivedRequest> At(const std::string& path, size_t n,
                                  std::chrono::milliseconds limit = std::chrono::seconds(40)) {
    std::unique_lock lock(mu_);
    auto matching = [&] {
      std::vector<receivedRequest> out;
      for (const auto& r : got_) {
        if (r.path == path) out.push_back(r);
      }
      return out;
    };
    cv_.wait_for(lock, limit, [&] { return matching().size() >= n; });
    return matching();
  }

 private:
  rt::IoPool pool_{1};
  std::shared_ptr<net::Server> server_;
  rt::Error listenErr_;
  std::future<rt::Error> served_;
  std::mutex mu_;
  std::condition_variable cv_;
  std::vector<receivedRequest> got_;
  std::map<std::string, std::deque<int>> statuses_;
};

// Standard base64 (with padding) decoded; "<not base64>" when it is not.
inline std::string base64Decode(const std::string& text) {
  std::string out(text.size() / 4 * 3, '\0');
  int n = EVP_DecodeBlock(reinterpret_cast<unsigned char*>(out.data()),
                          reinterpret_cast<const unsigned char*>(text.data()),
                          static_cast<int>(text.size()));
  if (n < 0) return "<not base64>";
  size_t pad = 0;
  for (size_t i = text.size(); i > 0 && text[i - 1] == '='; --i) ++pad;
  out.resize(static_cast<size_t>(n) - pad);
  return out;
}

// Whether `hexSig` is the Ed25519 signature of `body` by the key in `publicPEM`.
inline bool signatureVerifies(const std::string& publicPEM, const std::string& hexSig,
                              const std::string& body) {
  auto key = parsePublicKey(publicPEM);
  auto sig = hexDecode(hexSig);
  if (!key || !sig) return false;
  EVP_MD_CTX* ctx = EVP_MD_CTX_new();
  bool ok = EVP_DigestVerifyInit(ctx, nullptr, nullptr, nullptr, key->pkey.get()) == 1 &&
            EVP_DigestVerify(ctx, reinterpret_cast<const unsigned char*>(sig->data()), sig->size(),
                             reinterpret_cast<const unsigned char*>(body.data()), body.size()) == 1;
  EVP_MD_CTX_free(ctx);
  return ok;
}

}  // namespace bellwick::mesh::internal
