// Fuzz target of ServeContent through net::testing::Serve. Input: a mode
// byte (bit 0: the Range header is built from range items; bit 2: the
// response has an ETag), the content (a count byte and that many bytes),
// then either range items (a count, then per item a kind byte and two
// numbers: "a-b", "a-" or "-n") or the Range, If-Range, If-Match and
// If-None-Match headers as NUL-separated fields. Promises: the status is
// 200, 206, 304, 412 or 416; a HEAD answer has a GET's status and headers
// and no body; 200 carries the content, a 206 exactly the bytes its
// Content-Range names, in one part or as multipart/byteranges parts that
// each name theirs; a 416 names no range but "bytes */N"; an If-None-Match of
// the ETag gives 304; and for ranges written from items the answer is the
// one the range rules give (none overlapping: 416; more than the content
// together: 200; one: 206; several: multipart).
#include <optional>

#include "fuzz/fuzz_target.h"
#include "net/testing.h"
#include "server/static.h"

namespace server = bellwick::server;
namespace fuzz = bellwick::fuzz;
namespace net = bellwick::net;

namespace {

constexpr std::string_view kTag = "\"v1\"";

struct Range {
  uint64_t first, last;  // inclusive
  bool operator==(const Range&) const = default;
};

// "bytes a-b/N" into a range (and N).
std::optional<Range> ContentRange(std::string_view v, uint64_t size) {
  if (v.substr(0, 6) != "bytes ") return std::nullopt;
  v.remove_prefix(6);
  const size_t dash = v.find('-'), slash = v.find('/');
  if (dash == std::string_view::npos || slash == std::string_view::npos || slash < dash)
    return std::nullopt;
  auto num = [](std::string_view s) -> std::optional<uint64_t> {
    if (s.empty() || s.size() > 18) return std::nullopt;
    uint64_t n = 0;
    for (char c : s) {
      if (c < '0' || c > '9') return std::nullopt;
      n = n * 10 + static_cast<uint64_t>(c - '0');
    }
    return n;
  };
  auto a = num(v.substr(0, dash)), b = num(v.substr(dash + 1, slash - dash - 1)),
       n = num(v.substr(slash + 1));
  if (!a || !b || !n || *n != size || *a > *b || *b >= size) return std::nullopt;
  return Range{*a, *b};
}

// The parts of a multipart/byteranges body.
std::vector<std::pair<Range, std::string>> Parts(std::string_view body, std::string_view boundary,
                                                 uint64_t size) {
  std::vector<std::pair<Range, std::string>> out;
  const std::string delim = "--" + std::string(boundary);
  size_t at = body.find(delim);
  fuzz::Require(at != std::string_view::npos, "a multipart answer has its boundary");
  for (;;) {
    at += delim.size();
    if (body.substr(at, 2) == "--") break;
    fuzz::Require(body.substr(at, 2) == "\r\n", "a part starts on a new line");
    const size_t head_end = body.find("\r\n\r\n", at);
    fuzz::Require(head_end != std::string_view::npos, "a part has a header");
    std::optional<Range> r;
    for (std::string_view head = body.substr(at + 2, head_end - at - 2); !head.empty();) {
      const size_t eol = head.find("\r\n");
      const std::string_view line = head.substr(0, eol);
      if (line.substr(0, 15) == "Content-Range: ") r = ContentRange(line.substr(15), size);
      head = eol == std::string_view::npos ? std::string_view() : head.substr(eol + 2);
    }
    fuzz::Require(r.has_value(), "each part names its range");
    const size_t data = head_end + 4, next = body.find("\r\n" + delim, data);
    fuzz::Require(next != std::string_view::npos, "each part ends at the boundary");
    out.emplace_back(*r, std::string(body.substr(data, next - data)));
    at = next + 2;
  }
  return out;
}

net::testing::Recorded Get(std::string_view content, bool etag, std::string method,
                           std::vector<std::pair<std::string, std::string>> headers) {
  net::Handler h = [content, etag](net::Request& req, net::ResponseWriter& w) -> net::Task {
    if (etag) w.Header().Set("ETag", kTag);
    server::ServeContent(req, w, "file.txt", content);
    co_return;
  };
  net::testing::TestRequest r =
      net::testing::Req(std::move(method), "/file.txt", std::move(headers));
  return net::testing::Serve(h, r);
}

}  // namespace

extern "C" int LLVMFuzzerTestOneInput(const uint8_t* data, size_t size) {
  fuzz::Input in(data, size);
  const uint8_t mode = in.Byte();
  const bool etag = mode & 4;
  const std::string content(in.Bytes(255));
  const uint64_t n = content.size();
  std::vector<std::pair<std::string, std::string>> headers;

  // The answer the range rules give for items; none for raw headers.
  std::optional<std::vector<Range>> want;
  bool invalid = false;
  int items = 0;
  if (mode & 1) {
    std::string range = "bytes=";
    std::vector<Range> ranges;
    items = in.Byte() % 5;
    for (int k = items; k > 0; --k) {
      const uint8_t kind = in.Byte();
      const uint64_t a = in.Byte(), b = in.Byte();
      if (range.size() > 6) range += kind & 4 ? " , " : ",";
      switch (kind % 3) {
        case 0:
          range += std::to_string(a) + "-" + std::to_string(b);
          // An item that starts past the end overlaps nothing, whatever its end.
          if (a < n && a > b) invalid = true;
          if (a < n && a <= b) ranges.push_back({a, std::min(b, n - 1)});
          break;
        case 1:
          range += std::to_string(a) + "-";
          if (a < n) ranges.push_back({a, n - 1});
          break;
        default:
          range += "-" + std::to_string(b);
          if (b > 0 && n > 0) ranges.push_back({b >= n ? 0 : n - b, n - 1});
          break;
      }
    }
    headers.emplace_back("Range", range);
    want = ranges;
  } else {
    for (const char* name : {"Range", "If-Range", "If-Match", "If-None-Match"}) {
      const std::string_view v = in.Field();
      if (!v.empty()) headers.emplace_back(name, std::string(v));
    }
  }

  const net::testing::Recorded got = Get(content, etag, "GET", headers);
  const net::testing::Recorded head = Get(content, etag, "HEAD", headers);
  fuzz::Require(head.status == got.status && head.body.empty(),
                "HEAD answers as GET, without a body");
  auto withoutBoundary = [](std::string_view type) {
    return type.substr(0, type.find("boundary="));
  };
  fuzz::Require(head.header.Get("Content-Range") == got.header.Get("Content-Range") &&
                    withoutBoundary(head.header.Get("Content-Type")) ==
                        withoutBoundary(got.header.Get("Content-Type")),
                "HEAD has GET's headers");

  const std::string content_type(got.header.Get("Content-Type"));
  std::vector<Range> served;
  switch (got.status) {
    case 200:
      fuzz::Require(got.body == content, "200 carries the content");
      fuzz::Require(got.header.Get("Content-Length") == std::to_string(n),
                    "200 has the content's length");
      break;
    case 206:
      if (content_type.rfind("multipart/byteranges; boundary=", 0) == 0) {
        const auto parts = Parts(got.body, std::string_view(content_type).substr(31), n);
        fuzz::Require(parts.size() >= 2, "a multipart answer has several parts");
        uint64_t total = 0;
        for (const auto& [r, bytes] : parts) {
          fuzz::Require(bytes == content.substr(r.first, r.last - r.first + 1),
                        "a part holds the bytes it names");
          total += r.last - r.first + 1;
          served.push_back(r);
        }
        fuzz::Require(total <= n, "the parts add up to no more than the content");
      } else {
        const std::optional<Range> r = ContentRange(got.header.Get("Content-Range"), n);
        fuzz::Require(r.has_value(), "206 names its range");
        fuzz::Require(got.body == content.substr(r->first, r->last - r->first + 1),
                      "206 carries the bytes it names");
        served.push_back(*r);
      }
      fuzz::Require(got.header.Get("Content-Length") == std::to_string(got.body.size()),
                    "206 has its body's length");
      break;
    case 416: {
      const std::string cr(got.header.Get("Content-Range"));
      fuzz::Require(cr.empty() || cr == "bytes */" + std::to_string(n), "416 names no range");
      break;
    }
    case 304:
    case 412:
      break;
    default:
      fuzz::Require(false, "ServeContent answers 200, 206, 304, 412 or 416");
  }
  for (const auto& [name, value] : headers) {
    if (name == "If-None-Match" && etag && value == kTag) {
      bool match = false;
      for (const auto& [n2, v2] : headers) match |= n2 == "If-Match";
      if (!match) fuzz::Require(got.status == 304, "If-None-Match of the entity tag gives 304");
    }
  }

  if (want) {
    uint64_t total = 0;
    for (const Range& r : *want) total += r.last - r.first + 1;
    if (invalid) {
      fuzz::Require(got.status == 416, "a range that ends before it starts is 416");
    } else if (items == 0) {
      fuzz::Require(got.status == 200, "no ranges give it all");
    } else if (want->empty()) {
      fuzz::Require(got.status == 416, "ranges that overlap nothing are 416");
    } else if (total > n) {
      fuzz::Require(got.status == 200, "ranges that add up to more than the content give it all");
    } else {
      fuzz::Require(got.status == 206 && served == *want,
                    "the ranges served are the ones asked for");
    }
  }
  return 0;
}

std::vector<std::string> bellwick::fuzz::Seeds() {
  const std::string ten = std::string(1, '\x0a') + "0123456789";
  auto raw = [&](uint8_t mode, std::initializer_list<std::string_view> fields) {
    return std::string(1, static_cast<char>(mode)) + ten + fuzz::Fields(fields);
  };
  return {
      raw(0, {"bytes=0-3"}),
      raw(0, {"bytes=-2"}),
      raw(0, {"bytes=0-1,5-6"}),
      raw(0, {"bytes=10-"}),
      raw(0, {"bytes=3-1"}),
      raw(0, {"items=0-1"}),
      raw(0, {"bytes=0-9,0-9"}),
      raw(4, {"bytes=0-1", "\"v1\""}),
      raw(4, {"bytes=0-1", "\"old\""}),
      raw(4, {"", "", "\"nope\""}),
      raw(4, {"", "", "", "\"v1\""}),
      // Specs: "0-3", "7-", "-2" and the like.
      std::string(1, '\1') + ten +
          std::string{'\3', '\0', '\0', '\3', '\1', '\7', '\0', '\2', '\0', '\2'},
      std::string(1, '\1') + ten + std::string{'\2', '\0', '\5', '\1', '\4', '\0', '\0'},
  };
}
