/*
 * Serves a block of memory over HTTP with the conditional and range handling a browser expects.
 * ServeContent settles the content type first, then the entity tag preconditions, then the ranges,
 * and only then writes status and body; an earlier step can end the request. The caller must set
 * ETag, and any Content-Type of its own, on the response before the call, because they are read
 * from there. The helpers parse header text without throwing and report bad input through their
 * return value.
 */
#include "server/static.h"

#include <algorithm>
#include <boost/uuid/random_generator.hpp>
#include <boost/uuid/uuid_io.hpp>
#include <charconv>
#include <optional>
#include <string>
#include <vector>

#include "net/http.h"

namespace bellwick::server {

namespace {

struct ByteRange {
  uint64_t start = 0;
  uint64_t length = 0;
};

// Accepts digits only and the whole string: "", "+5", "10x" and a value above 64 bits all give
// none. Refusing a leading '-' also makes a range such as "--5" invalid.
std::optional<uint64_t> ParseUint(std::string_view s) {
  if (s.empty() || s.front() == '-' || s.front() == '+') return std::nullopt;
  uint64_t n = 0;
  auto [p, ec] = std::from_chars(s.data(), s.data() + s.size(), n);
  if (ec != std::errc() || p != s.data() + s.size()) return std::nullopt;
  return n;
}

enum class RangeError { kNone, kInvalid, kNoOverlap };

// "bytes=a-b, c-, -n" against a content of `size` bytes.
RangeError ParseRange(std::string_view s, uint64_t size, std::vector<ByteRange>& out) {
  static constexpr std::string_view kPrefix = "bytes=";
  if (s.substr(0, kPrefix.size()) != kPrefix) return RangeError::kInvalid;
  s.remove_prefix(kPrefix.size());
  bool no_overlap = false;
  while (true) {
    size_t comma = s.find(',');
    std::string_view ra = net::TrimOWS(s.substr(0, comma));
    if (!ra.empty()) {
      size_t dash = ra.find('-');
      if (dash == std::string_view::npos) return RangeError::kInvalid;
      std::string_view start = net::TrimOWS(ra.substr(0, dash));
      std::string_view end = net::TrimOWS(ra.substr(dash + 1));
      ByteRange r;
      if (start.empty()) {
        // "-n": the last n bytes.
        std::optional<uint64_t> n = ParseUint(end);
        if (!n) return RangeError::kInvalid;
        // Asking for more than there is means everything: "-500" of 100 bytes gives start 0 and
        // length 100, and the subtraction below cannot wrap.
        uint64_t len = std::min(*n, size);
        r.start = size - len;
        r.length = len;
        if (len == 0) no_overlap = true;  // an empty suffix selects nothing
      } else {
        std::optional<uint64_t> a = ParseUint(start);
        if (!a) return RangeError::kInvalid;
        // A start past the end is not a syntax error, only remembered, since another item may
        // still fit. With empty content each start ends up here, so size - 1 below is never
        // computed for size 0.
        if (*a >= size) {
          no_overlap = true;
        } else {
          r.start = *a;
          if (end.empty()) {
            r.length = size - r.start;
          } else {
            std::optional<uint64_t> b = ParseUint(end);
            if (!b || r.start > *b) return RangeError::kInvalid;
            // An end past the content is cut to the last byte: "95-200" of 100 bytes gives last 99
            // and length 5.
            uint64_t last = std::min(*b, size - 1);
            r.length = last - r.start + 1;
          }
          out.push_back(r);
        }
      }
      // The other branch has already added its range, so this adds only suffix ranges that select
      // something.
      if (start.empty() && r.length > 0) out.push_back(r);
    }
    if (comma == std::string_view::npos) break;
    s.remove_prefix(comma + 1);
  }
  // One usable range is enough: "0-9,200-" of 100 bytes succeeds with the first, while "200-"
  // alone does not overlap.
  if (no_overlap && out.empty()) return RangeError::kNoOverlap;
  return RangeError::kNone;
}

// One entity tag at the front of `s`: its text (quotes included) and whether
// it is weak; the rest of `s` after it. None for a malformed tag.
struct ETagScan {
  std::string_view tag;
  bool weak = false;
  std::string_view rest;
};

// The "W/" goes into the flag and not into the tag, so W/"a" gives the tag "a" with its quotes. A
// missing closing quote, a space or a control character makes the whole tag malformed.
std::optional<ETagScan> ScanETag(std::string_view s) {
  s = net::TrimOWS(s);
  ETagScan out;
  if (s.substr(0, 2) == "W/") {
    out.weak = true;
    s.remove_prefix(2);
  }
  if (s.size() < 2 || s.front() != '"') return std::nullopt;
  for (size_t i = 1; i < s.size(); ++i) {
    unsigned char c = static_cast<unsigned char>(s[i]);
    if (c == '"') {
      out.tag = s.substr(0, i + 1);
      out.rest = s.substr(i + 1);
      return out;
    }
    if (!(c == 0x21 || (c >= 0x23 && c <= 0x7e) || c >= 0x80)) return std::nullopt;
  }
  return std::nullopt;
}

std::string_view StripWeak(std::string_view tag) {
  return tag.substr(0, 2) == "W/" ? tag.substr(2) : tag;
}

// Whether the list `header` ("*" or tags separated by commas) names `etag`,
// strongly (both strong and equal) or weakly (equal apart from "W/").
bool ListMatches(std::string_view header, std::string_view etag, bool strong) {
  // Tags are tried from left to right until one matches. A malformed tag ends the search with no
  // match, as there is no telling where the next one starts.
  std::string_view s = net::TrimOWS(header);
  while (!s.empty()) {
    if (s.front() == ',') {
      s.remove_prefix(1);
      s = net::TrimOWS(s);
      continue;
    }
    // "*" matches even when the response has no entity tag of its own.
    if (s.front() == '*') return true;
    std::optional<ETagScan> t = ScanETag(s);
    if (!t) return false;
    // t->tag never carries "W/", so the strong form must check the weak flag separately, and the
    // weak form must strip the prefix from etag before comparing.
    bool ok = strong ? (!t->weak && etag.substr(0, 2) != "W/" && t->tag == etag)
                     : (t->tag == StripWeak(etag));
    if (ok && !etag.empty()) return true;
    s = net::TrimOWS(t->rest);
  }
  return false;
}

// A 304 has no body, so headers describing one are removed before the status goes out; ETag and
// Cache-Control stay for the client's cache.
void WriteNotModified(net::ResponseWriter& w) {
  w.Header().Del("Content-Type");
  w.Header().Del("Content-Length");
  w.Header().Del("Content-Encoding");
  w.WriteHeader(304);
}

// Looks at no more than the first 512 bytes. Bytes from 0x80 up are accepted, so UTF-8 text
// passes, and empty content counts as text.
bool LooksLikeText(std::string_view data) {
  std::string_view head = data.substr(0, 512);
  for (unsigned char c : head) {
    if (c < 0x20 && c != '\n' && c != '\r' && c != '\t' && c != '\f') return false;
    if (c == 0x7f) return false;
  }
  return true;
}

}  // namespace

// Uses the last dot of the last path part, ignoring case: "assets/App.min.JS" gives ".js". In
// "a.b/readme" the dot belongs to the directory, so the result is empty, as it is for an unknown
// extension.
std::string_view ContentTypeByExtension(std::string_view name) {
  size_t slash = name.rfind('/');
  std::string_view base = slash == std::string_view::npos ? name : name.substr(slash + 1);
  size_t dot = base.rfind('.');
  if (dot == std::string_view::npos) return {};
  std::string ext(base.substr(dot));
  for (char& c : ext) c = static_cast<char>(std::tolower(static_cast<unsigned char>(c)));
  static const std::pair<std::string_view, std::string_view> kTypes[] = {
      {".avif", "image/avif"},
      {".css", "text/css; charset=utf-8"},
      {".eot", "application/vnd.ms-fontobject"},
      {".gif", "image/gif"},
      {".htm", "text/html; charset=utf-8"},
      {".html", "text/html; charset=utf-8"},
      {".ico", "image/vnd.microsoft.icon"},
      {".jpeg", "image/jpeg"},
      {".jpg", "image/jpeg"},
      {".js", "text/javascript; charset=utf-8"},
      {".json", "application/json"},
      {".map", "application/json"},
      {".mjs", "text/javascript; charset=utf-8"},
      {".mp3", "audio/mpeg"},
      {".mp4", "video/mp4"},
      {".otf", "font/otf"},
      {".pdf", "application/pdf"},
      {".png", "image/png"},
      {".svg", "image/svg+xml"},
      {".ttf", "font/ttf"},
      {".txt", "text/plain; charset=utf-8"},
      {".wasm", "application/wasm"},
      {".webm", "video/webm"},
      {".webmanifest", "application/manifest+json"},
      {".webp", "image/webp"},
      {".woff", "font/woff"},
      {".woff2", "font/woff2"},
      {".xml", "text/xml; charset=utf-8"},
  };
  for (const auto& [e, type] : kTypes) {
    if (e == ext) return type;
  }
  return {};
}

void ServeContent(const net::Request& req, net::ResponseWriter& w, std::string_view name,
                  std::string_view content) {
  const uint64_t size = content.size();
  std::string ctype(w.Header().Get("Content-Type"));
  // Tests for presence, not for a value: a caller that set an empty type keeps it and no guess is
  // made.
  if (!w.Header().Has("Content-Type")) {
    ctype = std::string(ContentTypeByExtension(name));
    if (ctype.empty())
      ctype = LooksLikeText(content) ? "text/plain; charset=utf-8" : "application/octet-stream";
    w.Header().Set("Content-Type", ctype);
  }
  const std::string etag(w.Header().Get("ETag"));
  const bool get_or_head = req.Method() == "GET" || req.Method() == "HEAD";

  // Preconditions (entity tags only).
  if (!req.Header("If-Match").empty()) {
    // If-Match needs a strong match, so a weak tag on either side fails with 412, and so does a
    // response without a tag unless the client sent "*".
    if (!ListMatches(req.Header("If-Match"), etag, /*strong=*/true)) {
      w.WriteHeader(412);
      return;
    }
  }
  if (std::string_view inm = req.Header("If-None-Match"); !inm.empty()) {
    if (ListMatches(inm, etag, /*strong=*/false)) {
      // For GET and HEAD a match means the client's copy is current; for other methods it means
      // the condition failed.
      if (get_or_head) {
        WriteNotModified(w);
      } else {
        w.WriteHeader(412);
      }
      return;
    }
  }
  std::string_view range = req.Header("Range");
  if (!range.empty() && get_or_head) {
    std::string_view if_range = net::TrimOWS(req.Header("If-Range"));
    if (!if_range.empty()) {
      std::optional<ETagScan> t = ScanETag(if_range);
      // A date cannot match: there is no modification time.
      bool matches = t && !t->weak && !etag.empty() && etag.substr(0, 2) != "W/" && t->tag == etag;
      // If-Range asks for the part only if the content is unchanged; otherwise the range is
      // dropped and the full content goes out with 200.
      if (!matches) range = {};
    }
  }

  int status = 200;
  std::string_view body = content;
  std::string multipart;
  if (!range.empty()) {
    std::vector<ByteRange> ranges;
    RangeError err = ParseRange(range, size, ranges);
    if (err != RangeError::kNone) {
      if (err == RangeError::kNoOverlap) {
        w.Header().Set("Content-Range", "bytes */" + std::to_string(size));
      }
      // The tag belongs to the content, not to the error text sent in its place.
      w.Header().Del("ETag");
      net::WriteText(
          w, 416,
          err == RangeError::kNoOverlap ? "invalid range: failed to overlap" : "invalid range");
      return;
    }
    uint64_t total = 0;
    for (const ByteRange& r : ranges) total += r.length;
    // For 100 bytes, "0-79,40-99" asks for 80 + 60 = 140, so the ranges are dropped and the status
    // stays 200.
    if (total > size) ranges.clear();  // asks for more than there is: send it all
    if (ranges.size() == 1) {
      const ByteRange& r = ranges[0];
      w.Header().Set("Content-Range", "bytes " + std::to_string(r.start) + "-" +
                                          std::to_string(r.start + r.length - 1) + "/" +
                                          std::to_string(size));
      body = content.substr(static_cast<size_t>(r.start), static_cast<size_t>(r.length));
      status = 206;
    } else if (ranges.size() > 1) {
      // One generator per thread, so concurrent requests need no lock. Without its hyphens the
      // UUID leaves a boundary of 32 hex digits.
      thread_local boost::uuids::random_generator gen;
      std::string boundary = boost::uuids::to_string(gen());
      boundary.erase(std::remove(boundary.begin(), boundary.end(), '-'), boundary.end());
      for (size_t i = 0; i < ranges.size(); ++i) {
        const ByteRange& r = ranges[i];
        // The line break before a delimiter belongs to the delimiter, not to the part's data; the
        // first one has no data before it.
        multipart += i == 0 ? "--" : "\r\n--";
        multipart += boundary + "\r\n";
        multipart += "Content-Range: bytes " + std::to_string(r.start) + "-" +
                     std::to_string(r.start + r.length - 1) + "/" + std::to_string(size) + "\r\n";
        if (!ctype.empty()) multipart += "Content-Type: " + ctype + "\r\n";
        multipart += "\r\n";
        multipart.append(
            content.substr(static_cast<size_t>(r.start), static_cast<size_t>(r.length)));
      }
      multipart += "\r\n--" + boundary + "--\r\n";
      w.Header().Set("Content-Type", "multipart/byteranges; boundary=" + boundary);
      status = 206;
    }
  }
  w.Header().Set("Accept-Ranges", "bytes");
  // Only the case of several ranges fills multipart. Its length includes the delimiters and part
  // headers, so it is not the sum of the ranges.
  if (!multipart.empty()) {
    w.Header().Set("Content-Length", std::to_string(multipart.size()));
    w.WriteHeader(status);
    if (req.Method() != "HEAD") w.Write(multipart);
    return;
  }
  // HEAD reports the length GET would send but writes no body.
  w.Header().Set("Content-Length", std::to_string(body.size()));
  w.WriteHeader(status);
  if (req.Method() != "HEAD") w.WriteView(body);
}

}  // namespace bellwick::server
