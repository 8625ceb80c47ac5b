/*
 * Parses route patterns into segment lists at registration, then finds the most specific matching
 * route for a request and runs its handler, or answers with a redirect, 405, 404 or 400. The
 * request path is checked for cleanness, split into decoded segments and compared with the routes
 * one after another; the winner is walked a second time to collect its wildcard values. The
 * final-slash redirect is tried before the clean-path redirect, so one redirect reaches the final
 * form. Registration and serving share the route list without a lock, so registration has to
 * finish first.
 */
#include "server/mux.h"

#include <algorithm>
#include <boost/container/small_vector.hpp>
#include <forward_list>
#include <optional>
#include <set>

#include "server/internal/ascii.h"

namespace bellwick::server {

namespace {

using internal::IsToken;

using Kind = Mux::Segment::Kind;

bool IsIdentifier(std::string_view s) {
  if (s.empty()) return false;
  for (size_t i = 0; i < s.size(); ++i) {
    char c = s[i];
    bool ok = (c >= 'A' && c <= 'Z') || (c >= 'a' && c <= 'z') || c == '_' ||
              (i > 0 && c >= '0' && c <= '9');
    if (!ok) return false;
  }
  return true;
}

// The request path's segments: "/" → [""], "/a" → ["a"], "/a/" → ["a", ""].
// Each segment is decoded on its own, so an escaped "/" stays inside it.
// Segments without escapes point into the path; decoded ones live in
// `storage`. Short paths need no heap.
struct Segments {
  boost::container::small_vector<std::string_view, 12> views;
  // A list because its nodes stay put: push_front leaves earlier strings where they are, so views
  // into them remain valid. A growing vector could move them.
  std::forward_list<std::string> storage;  // no allocation until used
  bool ok = true;
};

void SplitRequestPath(std::string_view raw, Segments& out) {
  if (!raw.empty() && raw.front() == '/') raw.remove_prefix(1);
  for (;;) {
    size_t slash = raw.find('/');
    std::string_view seg = raw.substr(0, slash);
    if (seg.find('%') == std::string_view::npos) {
      out.views.push_back(seg);
    } else {
      std::optional<std::string> d = net::PercentDecode(seg);
      if (!d) {
        out.ok = false;
        return;
      }
      out.storage.push_front(std::move(*d));
      out.views.push_back(out.storage.front());
    }
    if (slash == std::string_view::npos) break;
    raw.remove_prefix(slash + 1);
  }
}

// `i` is the next unread path segment. With null `values` this is a pure test; otherwise names and
// texts are appended along the way, and a failed walk would leave a partial list, so Match passes
// `values` just for a route known to match.
template <class Segs>
bool MatchPath(const Mux::Route& r, const Segs& segs,
               std::vector<std::pair<std::string, std::string>>* values) {
  size_t i = 0;
  for (const Mux::Segment& p : r.segments) {
    switch (p.kind) {
      case Kind::kLiteral:
        if (i >= segs.size() || segs[i] != p.text) return false;
        ++i;
        break;
      case Kind::kWildcard:
        if (i >= segs.size() || segs[i].empty()) return false;
        if (values) values->emplace_back(p.text, std::string(segs[i]));
        ++i;
        break;
      case Kind::kMulti: {
        // Needs the "/" before it: "/api/" takes "/api/" and below, not "/api".
        if (i >= segs.size()) return false;
        // An anonymous subtree has no name to store a value under. For "/files/{rest...}" and
        // "/files/a/b" the walk arrives with i = 1 and joins "a/b"; "/files/" gives an empty
        // value.
        if (values && !p.text.empty()) {
          std::string rest;
          for (size_t j = i; j < segs.size(); ++j) {
            if (j > i) rest.push_back('/');
            rest.append(segs[j]);
          }
          values->emplace_back(p.text, std::move(rest));
        }
        return true;
      }
      case Kind::kEnd:
        return i + 1 == segs.size() && segs[i].empty();
    }
  }
  return i == segs.size();
}

// True when cleaning would not change the path (the common case), so no
// copy is made.
bool IsCleanRequestPath(std::string_view p) {
  if (p.empty() || p.front() != '/') return false;
  for (size_t i = 0; i < p.size(); ++i) {
    if (p[i] != '/') continue;
    // The tests below need a whole "." or ".." element, so names that merely begin with dots, such
    // as "/.env" or "/...", count as clean.
    std::string_view next = p.substr(i + 1);
    if (next.empty()) return true;  // a final "/" is kept
    if (next.front() == '/') return false;
    if (next == "." || next.substr(0, 2) == "./") return false;
    if (next == ".." || next.substr(0, 3) == "../") return false;
  }
  return true;
}

bool MethodMatches(const Mux::Route& r, std::string_view method) {
  return r.method.empty() || r.method == method || (r.method == "GET" && method == "HEAD");
}

// Assumes MethodMatches has accepted the pair: a method that is neither absent nor equal is then
// GET answering HEAD, rank 1.
int MethodRank(const Mux::Route& r, std::string_view method) {
  if (r.method.empty()) return 0;
  return r.method == method ? 2 : 1;
}

int SegmentRank(Kind k) {
  switch (k) {
    case Kind::kLiteral:
    case Kind::kEnd:
      return 0;
    case Kind::kWildcard:
      return 1;
    case Kind::kMulti:
      return 2;
  }
  return 2;
}

// Negative when `a` is more specific than `b` for a request both match.
int Compare(const Mux::Route& a, const Mux::Route& b, std::string_view method) {
  size_t n = std::max(a.segments.size(), b.segments.size());
  for (size_t i = 0; i < n; ++i) {
    // Past its end a pattern without a subtree matches only the end.
    int ra = i < a.segments.size() ? SegmentRank(a.segments[i].kind) : 0;
    int rb = i < b.segments.size() ? SegmentRank(b.segments[i].kind) : 0;
    // The first differing segment decides. For "/api/x", "/api/" ranks 0, 2 and "/" ranks 2, so
    // the first position gives 0 - 2 = -2 and "/api/" wins.
    if (ra != rb) return ra - rb;
    if (ra == 2) break;  // both take the rest
  }
  // Operands are swapped because a higher method rank is better: for HEAD, "HEAD /x" against "GET
  // /x" gives 1 - 2 = -1.
  return MethodRank(b, method) - MethodRank(a, method);
}

// Whether a match by `r` for `path` uses its subtree for nothing more than
// the path's own end.
bool ExactMatch(const Mux::Route* r, std::string_view path) {
  if (r == nullptr) return false;
  if (r->segments.empty() || r->segments.back().kind != Kind::kMulti) return true;
  if (path.empty() || path.back() != '/') return false;
  // A split path has as many segments as "/" characters, so equal counts leave the subtree just
  // the empty last segment. The pattern "/api/" has two segments: the path "/api/" has two slashes
  // and fits, "/api/x/" has three and does not.
  return r->segments.size() == static_cast<size_t>(std::count(path.begin(), path.end(), '/'));
}

std::string HTMLEscape(std::string_view s) {
  std::string out;
  for (char c : s) {
    switch (c) {
      case '&':
        out += "&amp;";
        break;
      case '<':
        out += "&lt;";
        break;
      case '>':
        out += "&gt;";
        break;
      case '"':
        out += "&#34;";
        break;
      case '\'':
        out += "&#39;";
        break;
      default:
        out.push_back(c);
    }
  }
  return out;
}

}  // namespace

// Parses into a local Route and appends it at the very end, so a refused pattern leaves the table
// as it was.
rt::Error Mux::Handle(std::string_view pattern, net::Handler handler) {
  auto bad = [&](std::string_view why) {
    return rt::NewError("route pattern \"" + std::string(pattern) + "\": " + std::string(why));
  };
  if (!handler) return bad("no handler");
  Route r;
  std::string_view rest = pattern;
  size_t blank = rest.find_first_of(" \t");
  if (blank != std::string_view::npos) {
    r.method = std::string(rest.substr(0, blank));
    if (!IsToken(r.method)) return bad("bad method");
    rest.remove_prefix(blank);
    while (!rest.empty() && (rest.front() == ' ' || rest.front() == '\t')) rest.remove_prefix(1);
  }
  if (rest.empty() || rest.front() != '/') return bad("path must begin with \"/\"");
  std::string_view path = rest.substr(1);
  for (;;) {
    size_t slash = path.find('/');
    std::string_view seg = path.substr(0, slash);
    bool last = slash == std::string_view::npos;
    Segment s;
    // An empty segment is legal just at the end: "/api/" gives "api" and a subtree, "/" a lone
    // subtree, and "/a//b" is refused.
    if (seg.empty()) {
      if (!last) return bad("empty segment");
      s.kind = Kind::kMulti;  // trailing "/": the subtree
    } else if (seg.front() == '{') {
      if (seg.back() != '}') return bad("bad wildcard");
      std::string_view name = seg.substr(1, seg.size() - 2);
      if (name == "$") {
        if (!last) return bad("{$} must be last");
        s.kind = Kind::kEnd;
      } else if (name.size() > 3 && name.substr(name.size() - 3) == "...") {
        if (!last) return bad("{name...} must be last");
        s.kind = Kind::kMulti;
        s.text = std::string(name.substr(0, name.size() - 3));
        if (!IsIdentifier(s.text)) return bad("bad wildcard name");
      } else {
        s.kind = Kind::kWildcard;
        s.text = std::string(name);
        if (!IsIdentifier(s.text)) return bad("bad wildcard name");
      }
    } else {
      if (seg.find_first_of("{}") != std::string_view::npos) return bad("bad wildcard");
      // Stored decoded, because MatchPath compares it with decoded request segments.
      std::optional<std::string> lit = net::PercentDecode(seg);
      if (!lit) return bad("bad escape");
      s.kind = Kind::kLiteral;
      s.text = std::move(*lit);
    }
    r.segments.push_back(std::move(s));
    if (last) break;
    path.remove_prefix(slash + 1);
  }
  // The root pattern "/" is one subtree segment.
  if (r.segments.size() == 1 && r.segments[0].kind == Kind::kLiteral &&
      r.segments[0].text.empty()) {
    r.segments[0].kind = Kind::kMulti;
  }
  // Wildcard names do not count, so "/a/{id}" clashes with "/a/{other}", and "/a/" with
  // "/a/{rest...}". The same path under another method, or under none, is a separate route that
  // MethodRank tells apart.
  for (const Route& other : routes_) {
    if (other.method != r.method || other.segments.size() != r.segments.size()) continue;
    bool same = true;
    for (size_t i = 0; i < r.segments.size() && same; ++i) {
      const Segment& a = r.segments[i];
      const Segment& b = other.segments[i];
      same = a.kind == b.kind && (a.kind != Kind::kLiteral || a.text == b.text);
    }
    if (same) return bad("conflicts with \"" + other.pattern + "\"");
  }
  r.pattern = std::string(pattern);
  r.handler = std::move(handler);
  routes_.push_back(std::move(r));
  return {};
}

// Returns a pointer into routes_, or null. `allowed` receives the methods of routes that fit the
// path but not the method, duplicates included and even when another route wins, so it is
// meaningful just when the result is null.
const Mux::Route* Mux::Match(std::string_view method, std::string_view path,
                             std::vector<std::pair<std::string, std::string>>* values,
                             std::vector<std::string>* allowed) const {
  Segments segs;
  SplitRequestPath(path, segs);
  if (!segs.ok) return nullptr;
  const Route* best = nullptr;
  for (const Route& r : routes_) {
    if (!MatchPath(r, segs.views, nullptr)) continue;
    if (!MethodMatches(r, method)) {
      if (allowed) allowed->push_back(r.method);
      continue;
    }
    // Handle's conflict check rules out ties between two matching routes, so registration order
    // does not decide.
    if (best == nullptr || Compare(r, *best, method) < 0) best = &r;
  }
  if (best && values) MatchPath(*best, segs.views, values);
  return best;
}

net::Task Mux::ServeHTTP(net::Request& req, net::ResponseWriter& w) const {
  std::string_view method = req.Method();
  if (method == "CONNECT" || req.Path() == "*") {
    net::WriteText(w, 400, "400 Bad Request");
    co_return;
  }
  // Cleaning works on the decoded path, matching on the path as sent (each
  // segment decoded by itself).
  const bool clean = IsCleanRequestPath(req.Path());
  std::string cleaned = clean ? std::string() : CleanRequestPath(req.Path());
  std::string_view match_path = clean ? req.RawPath() : std::string_view(cleaned);

  std::vector<std::pair<std::string, std::string>> values;
  std::vector<std::string> allowed;
  const Route* route = Match(method, match_path, &values, &allowed);
  // Skipped when a route names the path outright. The probe uses the request's own method: "/api"
  // becomes "/api/", an exact hit on that subtree, and is redirected. With "/" as the sole
  // subtree, "/healthz/" has two slashes against one segment, so no redirect follows and the root
  // serves "/healthz".
  if (!ExactMatch(route, match_path) && (match_path.empty() || match_path.back() != '/')) {
    std::string with_slash = std::string(match_path) + "/";
    if (ExactMatch(Match(method, with_slash, nullptr, nullptr), with_slash)) {
      std::string loc = net::EscapePath((clean ? req.Path() : cleaned) + "/");
      if (!req.RawQuery().empty()) loc += "?" + std::string(req.RawQuery());
      Redirect(req, w, loc, 301);
      co_return;
    }
  }
  if (!clean) {
    std::string loc = net::EscapePath(cleaned);
    if (!req.RawQuery().empty()) loc += "?" + std::string(req.RawQuery());
    Redirect(req, w, loc, 301);
    co_return;
  }
  if (route == nullptr) {
    if (!allowed.empty()) {
      // The set drops duplicates and sorts, so PATCH and DELETE come out as "DELETE, PATCH". HEAD
      // is added because MethodMatches lets a GET route answer it.
      std::set<std::string> methods(allowed.begin(), allowed.end());
      if (methods.count("GET")) methods.insert("HEAD");
      std::string allow;
      for (const std::string& m : methods) {
        if (!allow.empty()) allow += ", ";
        allow += m;
      }
      w.Header().Set("Allow", allow);
      net::WriteText(w, 405, "Method Not Allowed");
      co_return;
    }
    net::WriteText(w, 404, kNotFoundText);
    co_return;
  }
  for (const auto& [k, v] : values) req.SetPathValue(k, v);
  // `route` points into routes_ and is in use while the handler runs; a registration meanwhile
  // could reallocate the vector and leave it dangling.
  co_await route->handler(req, w);
}

net::Handler MuxHandler(std::shared_ptr<const Mux> mux) {
  // The returned task refers to the Mux without owning it. The shared pointer lives in the
  // handler, so the handler must outlive its tasks.
  return [mux = std::move(mux)](net::Request& req, net::ResponseWriter& w) -> net::Task {
    return mux->ServeHTTP(req, w);
  };
}

std::string CleanPath(std::string_view path) {
  if (path.empty()) return ".";
  bool rooted = path.front() == '/';
  std::vector<std::string_view> parts;
  size_t i = 0;
  while (i < path.size()) {
    size_t j = path.find('/', i);
    if (j == std::string_view::npos) j = path.size();
    std::string_view el = path.substr(i, j - i);
    i = j + 1;
    if (el.empty() || el == ".") continue;
    if (el == "..") {
      // A ".." removes the element before it unless that is itself a kept "..", so "../../x" stays
      // whole. Nothing lies above the root, so "/../x" becomes "/x".
      if (!parts.empty() && parts.back() != "..") {
        parts.pop_back();
      } else if (!rooted) {
        parts.push_back(el);
      }
      continue;
    }
    parts.push_back(el);
  }
  std::string out = rooted ? "/" : "";
  for (size_t k = 0; k < parts.size(); ++k) {
    if (k > 0) out.push_back('/');
    out.append(parts[k]);
  }
  if (out.empty()) return ".";
  return out;
}

std::string CleanRequestPath(std::string_view path) {
  if (path.empty()) return "/";
  // Rooting comes before cleaning so that leading ".." elements drop out: "../../x" becomes
  // "/../../x", then "/x".
  std::string p = path.front() == '/' ? std::string(path) : "/" + std::string(path);
  std::string np = CleanPath(p);
  // CleanPath strips the final "/", which separates a subtree request from a plain one, so it is
  // put back; "/" already has it.
  if (p.back() == '/' && np != "/") np.push_back('/');
  return np;
}

void Redirect(const net::Request& req, net::ResponseWriter& w, std::string_view location,
              int status) {
  w.Header().Set("Location", location);
  // HEAD shares this branch so that its headers agree with GET's. The location can carry the
  // request's query, hence the escaping: a bare quote would end the href.
  if (req.Method() == "GET" || req.Method() == "HEAD") {
    w.Header().Set("Content-Type", "text/html; charset=utf-8");
    w.WriteHeader(status);
    w.Write("<a href=\"" + HTMLEscape(location) + "\">" + std::string(net::StatusText(status)) +
            "</a>.\n\n");
    return;
  }
  w.WriteHeader(status);
}

}  // namespace bellwick::server
