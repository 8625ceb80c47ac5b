/*
 * Fetches an image from a URL given by the caller and answers with its bytes, under limits on
 * size, on fetches at once and on bytes held in memory. A request passes through URL validation, a
 * fetch slot, the outbound call, a bounded read into a growing buffer, and a check of the leading
 * bytes that decides the content type. The whole body is read before anything is answered, so each
 * failure up to that point can still get its own status. The limits are charged to the caller's
 * source address and shared by the requests of one handler.
 */
#include "handler/image_proxy.h"

#include <cctype>
#include <cstring>
#include <memory>
#include <optional>

#include "net/source.h"
#include "rt/text.h"

namespace bellwick::handler {

namespace {

bool StartsWith(std::string_view s, std::string_view prefix) {
  return s.size() >= prefix.size() && s.substr(0, prefix.size()) == prefix;
}

boost::asio::awaitable<void> ServeImage(std::shared_ptr<outbound::outboundHTTPClient> client,
                                        ImageProxyLimits limits, net::Request& req,
                                        net::ResponseWriter& w) {
  rt::Result<boost::urls::url> url = validateImageProxyURL(req.QueryValue("url").value_or(""));
  if (!url) co_return net::WriteText(w, 400, url.error().Message());
  const std::string caller = net::SourceOf(req.RemoteAddr());
  // The slot is taken before anything is sent out, and the hold lives in this frame until the
  // answer has been flushed, so a slow reader of the image still occupies it.
  std::optional<rt::ShareBudget::Hold> fetch = limits.fetches->TryTake(caller, 1);
  if (!fetch) co_return net::WriteText(w, 503, std::string(kImageProxyBusy));
  outbound::Request out;
  out.method = "GET";
  out.url = *url;
  out.ctx = req.Context();
  out.caller = "image-proxy " + caller;
  applyImageProxyRequestHeaders(out, *url);
  rt::Result<std::unique_ptr<outbound::Response>> resp = co_await client->Do(std::move(out));
  if (!resp) {
    // A target that the client refuses by its own rules is the caller's mistake and gets 400; any
    // other failure to fetch is the upstream's and gets 502.
    if (outbound::isSafeOutboundBlockedError(resp.error()))
      co_return net::WriteText(w, 400, "image proxy URL is not allowed");
    co_return net::WriteText(w, 502,
                             "failed to load image through proxy: " + resp.error().Message());
  }
  outbound::Response& r = **resp;
  if (r.status < 200 || r.status > 299) {
    co_return net::WriteText(
        w, 502, "image proxy upstream returned HTTP status " + std::to_string(r.status));
  }
  // Refuses by the declared length before any buffer is reserved. A body without a length is
  // caught by the count in the read loop.
  if (r.content_length && *r.content_length > kImageProxyMaxBytes) {
    co_return net::WriteText(w, 413, "image proxy response is too large");
  }
  // At most one byte past the limit is read, which tells a body that is too
  // long. The buffer is not zeroed first: only bytes read into it are answered.
  constexpr size_t kCap = kImageProxyMaxBytes + 1;
  // Every buffer counts among the bytes in flight while it lives (the old
  // one and its successor both, while one is copied into the other).
  size_t size = r.content_length ? static_cast<size_t>(*r.content_length) + 1 : 64 << 10;
  // A declared length of 1000 reserves 1001 bytes: the spare byte leaves room for the read that
  // reports the end, so the buffer need not grow. Without a length the start is 65536 bytes.
  std::optional<rt::ShareBudget::Hold> room = limits.bytes->TryTake(caller, size);
  if (!room) co_return net::WriteText(w, 503, std::string(kImageProxyBusy));
  std::unique_ptr<char[]> body = std::make_unique_for_overwrite<char[]>(size);
  size_t have = 0;
  for (;;) {
    if (have == size) {
      if (size >= kCap) break;
      // Doubles from 65536 to 131072 and so on, but never past kCap, the limit plus the one byte
      // that reveals a longer body.
      const size_t bigger = std::min(size * 2, kCap);
      std::optional<rt::ShareBudget::Hold> more = limits.bytes->TryTake(caller, bigger);
      if (!more) co_return net::WriteText(w, 503, std::string(kImageProxyBusy));
      std::unique_ptr<char[]> grown = std::make_unique_for_overwrite<char[]>(bigger);
      std::memcpy(grown.get(), body.get(), have);
      body = std::move(grown);
      // The old hold is replaced only after the old buffer has been freed by the move above, so
      // the budget never counts less than is allocated.
      room = std::move(more);
      size = bigger;
    }
    // The growth step above guarantees that size - have is above 0 here. An empty read would
    // return 0 and look like the end of the body.
    rt::Result<size_t> n = co_await r.ReadBody(body.get() + have, size - have);
    if (!n)
      co_return net::WriteText(w, 502,
                               "failed to read image proxy response: " + n.error().Message());
    if (*n == 0) break;
    have += *n;
    if (have > kImageProxyMaxBytes) break;
  }
  if (have > kImageProxyMaxBytes)
    co_return net::WriteText(w, 413, "image proxy response is too large");
  // Copied into a string of its own, because r refers to the response that is released next and
  // must not be used after that.
  const std::string declared = r.Header("Content-Type");
  // The body has been read to its end: the connection may go back to the
  // client's pool before the answer is written.
  resp->reset();
  const std::string_view bytes(body.get(), have);
  auto [type, ok] = resolveImageProxyMime(declared, bytes);
  if (!ok)
    co_return net::WriteText(w, 502, "image proxy upstream response is not a supported image");
  w.Header().Set("Content-Type", type);
  w.Header().Set("Content-Length", std::to_string(have));
  w.Header().Set("Cache-Control", "private, max-age=300");
  // The type below was found from the bytes themselves; this header tells the browser to keep to
  // it and not guess again.
  w.Header().Set("X-Content-Type-Options", "nosniff");
  w.Header().Set("Referrer-Policy", "no-referrer");
  w.WriteHeader(200);
  // The image is sent from this frame's buffer in one piece, before the
  // buffer goes; a failed write has nobody left to answer.
  w.WriteView(bytes);
  (void)co_await w.Flush();
}

}  // namespace

rt::Result<boost::urls::url> validateImageProxyURL(std::string_view text) {
  rt::Result<boost::urls::url> u = outbound::validateOutboundHTTPURL(text);
  // Puts the proxy's wording in front and keeps the first error as the cause, so callers can still
  // test for it.
  if (!u) return rt::WithCause("image URL is not allowed: " + u.error().Message(), u.error());
  return u;
}

// Keeps only the scheme, host and port. For host h, port 8443 and path /a.png the result ends in
// h:8443/, with user info, path and query left out. A URL without a scheme or host gives an empty
// text.
std::string imageProxyReferer(const boost::urls::url_view& url) {
  if (url.scheme().empty() || !url.has_authority() || url.encoded_host().empty()) return "";
  return std::string(url.scheme()) + "://" + std::string(url.encoded_host_and_port()) + "/";
}

void applyImageProxyRequestHeaders(outbound::Request& request, const boost::urls::url_view& url) {
  // Replaces the first header of exactly this name, case included, or appends a new one, so
  // applying the headers twice adds no duplicates.
  auto set = [&](std::string name, std::string value) {
    for (auto& [k, v] : request.headers) {
      if (k == name) {
        v = std::move(value);
        return;
      }
    }
    request.headers.emplace_back(std::move(name), std::move(value));
  };
  set("Accept", "image/avif,image/webp,image/apng,image/svg+xml,image/*,*/*;q=0.8");
  set("Accept-Language", "en-US,en;q=0.9");
  set("User-Agent",
      "Mozilla/5.0 (Macintosh; Intel Mac OS X 10_15_7) AppleWebKit/537.36 (KHTML, like Gecko) "
      "Chrome/124.0.0.0 Safari/537.36");
  set("Referer", imageProxyReferer(url));
}

std::pair<std::string, bool> normalizeImageProxyMime(std::string_view type) {
  // Parameters are cut off before trimming, so " IMAGE/JPG ; q=1" becomes image/jpg after lowering
  // and is returned as image/jpeg. Without a semicolon find gives npos and the whole text is kept.
  type = rt::TrimASCIISpace(type.substr(0, type.find(';')));
  std::string t(type);
  // The cast to unsigned char is needed because tolower is undefined for negative values, which
  // bytes above 0x7F can be.
  for (char& c : t) c = static_cast<char>(std::tolower(static_cast<unsigned char>(c)));
  if (t == "image/jpeg" || t == "image/jpg") return {"image/jpeg", true};
  if (t == "image/png" || t == "image/gif" || t == "image/webp" || t == "image/bmp" ||
      t == "image/svg+xml") {
    return {t, true};
  }
  if (t == "image/x-icon" || t == "image/vnd.microsoft.icon") return {"image/x-icon", true};
  return {"", false};
}

std::string sniffImageType(std::string_view b) {
  using namespace std::string_view_literals;
  // The sv suffix keeps the zero bytes. As plain C strings these prefixes would end at their first
  // byte, be empty, and match every body.
  if (StartsWith(b, "\x00\x00\x01\x00"sv) || StartsWith(b, "\x00\x00\x02\x00"sv))
    return "image/x-icon";
  if (StartsWith(b, "BM")) return "image/bmp";
  if (StartsWith(b, "GIF87a") || StartsWith(b, "GIF89a")) return "image/gif";
  // RIFF is a container for other formats too, so the tag at offset 8 must match as well; 14 is
  // that offset plus the six bytes compared.
  if (b.size() >= 14 && StartsWith(b, "RIFF") && b.substr(8, 6) == "WEBPVP") return "image/webp";
  if (StartsWith(b, "\x89PNG\x0D\x0A\x1A\x0A")) return "image/png";
  if (StartsWith(b, "\xFF\xD8\xFF")) return "image/jpeg";
  return "";
}

// The declared type is left unnamed and has no say: a PNG sent as text/plain is accepted, and an
// HTML page sent as image/png is refused.
std::pair<std::string, bool> resolveImageProxyMime(std::string_view, std::string_view body) {
  std::string sniffed = sniffImageType(body);
  if (sniffed.empty()) return {"", false};
  return normalizeImageProxyMime(sniffed);
}

net::Handler imageProxyWithClient(std::shared_ptr<outbound::outboundHTTPClient> client,
                                  ImageProxyLimits limits) {
  // The lambda is not a coroutine itself. ServeImage takes the client and limits by value, so its
  // frame owns copies, while req and w must outlive the task.
  return [client, limits](net::Request& req, net::ResponseWriter& w) -> net::Task {
    return ServeImage(client, limits, req, w);
  };
}

net::Handler ImageProxy(std::chrono::nanoseconds timeout) {
  // One client is built here and shared by all requests of the returned handler; the limits come
  // from the default argument.
  return imageProxyWithClient(outbound::newSafeOutboundHTTPClient(timeout));
}

}  // namespace bellwick::handler
