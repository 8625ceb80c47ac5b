// The image proxy, "GET /api/image-proxy?url=...": fetches a remote image
// through the guarded outbound client and answers it from the gateway's own
// origin, typed only by its bytes.
//
//   api->HandleAPI("GET /api/image-proxy", handler::ImageProxy(cfg.RequestTimeout));
//   // tests: handler::imageProxyWithClient(client_with_seams)
//
// Only images whose signature is known are answered (ICO/CUR, BMP, GIF, WebP,
// PNG, JPEG); whatever the remote server declares plays no part. SVG has no
// signature and can carry script, so it is never served. Failures are plain
// text with "nosniff".
#pragma once

#include <boost/url/url.hpp>
#include <chrono>
#include <memory>
#include <string>
#include <string_view>
#include <utility>

#include "net/http.h"
#include "outbound/outbound.h"
#include "rt/error.h"
#include "rt/share_budget.h"

namespace bellwick::handler {

inline constexpr uint64_t kImageProxyMaxBytes = 26214400;  // 25 MiB
// Image bytes buffered by all fetches at once (a fetch takes room as its
// buffer grows), and fetches under way, in all and per caller (the
// request's source). Past any of them: 503 "image proxy is busy".
inline constexpr uint64_t kImageProxyBytesInFlight = 134217728;  // 128 MiB
inline constexpr size_t kMaxImageProxyFetches = 32;
inline constexpr size_t kImageProxyFetchesPerCaller = 4;
inline constexpr std::string_view kImageProxyBusy = "image proxy is busy";

struct ImageProxyLimits {
  std::shared_ptr<rt::ShareBudget> bytes =
      std::make_shared<rt::ShareBudget>(kImageProxyBytesInFlight, 0);
  std::shared_ptr<rt::ShareBudget> fetches =
      std::make_shared<rt::ShareBudget>(kMaxImageProxyFetches, kImageProxyFetchesPerCaller);
};

net::Handler ImageProxy(std::chrono::nanoseconds timeout);
net::Handler imageProxyWithClient(std::shared_ptr<outbound::outboundHTTPClient> client,
                                  ImageProxyLimits limits = {});

// "image URL is not allowed: " + the URL rule's message on refusal.
rt::Result<boost::urls::url> validateImageProxyURL(std::string_view text);
void applyImageProxyRequestHeaders(outbound::Request& request, const boost::urls::url_view& url);
// scheme "://" host[:port] "/"; "" without a scheme or a host.
std::string imageProxyReferer(const boost::urls::url_view& url);
// The answered type for a detected one; false when not supported.
std::pair<std::string, bool> normalizeImageProxyMime(std::string_view type);
// Sniffs the body's signature; the declared type is not used.
std::pair<std::string, bool> resolveImageProxyMime(std::string_view declared,
                                                   std::string_view body);
// The media type of a known image signature; "" for none.
std::string sniffImageType(std::string_view body);

}  // namespace bellwick::handler
