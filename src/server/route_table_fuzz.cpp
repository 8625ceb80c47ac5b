// Fuzz target of the route table's matching, through Mux::ServeHTTP and
// net::testing::Serve. The patterns are the gateway's own (the public table
// and the authenticated API table, the API's taken from its registration
// functions) and a table of every pattern form. Input: a byte whose low bits
// pick the table, a method byte, then the path, each byte either a
// character or (from 0x80) a word of the table's patterns. Promises: a
// clean path is served by a pattern that matches it (its method, or GET for
// HEAD, or none; its segments as the pattern forms say) and no pattern that
// also matches is more specific (segment by segment a literal over a
// wildcard over a subtree, then an exact method over GET over none); 405
// only when patterns match the path but none the method, with exactly their
// methods in "Allow"; 404 only when nothing matches; 301 to the cleaned path,
// or to the path with a final "/" that a pattern takes exactly (nothing
// left for a subtree or a rest wildcard).
#include <algorithm>
#include <cctype>
#include <set>

#include "fuzz/fuzz_target.h"
#include "handler/agents.h"
#include "handler/files.h"
#include "handler/mesh_api.h"
#include "net/testing.h"
#include "server/mux.h"

namespace server = bellwick::server;
namespace handler = bellwick::handler;
namespace fuzz = bellwick::fuzz;
namespace net = bellwick::net;

namespace {

constexpr const char* kMethods[] = {"GET", "HEAD", "POST", "PUT", "PATCH", "DELETE", "OPTIONS"};

// A pattern the reference reads by itself.
struct Pattern {
  std::string text, method;
  enum Kind { kLiteral, kWildcard, kMulti, kEnd };
  std::vector<std::pair<Kind, std::string>> segs;

  explicit Pattern(std::string p) : text(p) {
    const size_t sp = p.find(' ');
    if (sp != std::string::npos) {
      method = p.substr(0, sp);
      p = p.substr(sp + 1);
    }
    std::string_view rest = std::string_view(p).substr(1);
    for (;;) {
      const size_t slash = rest.find('/');
      const std::string_view s = rest.substr(0, slash);
      if (slash == std::string_view::npos && s.empty()) {
        segs.emplace_back(kMulti, "");  // a final "/": the subtree
        break;
      }
      if (s == "{$}") {
        segs.emplace_back(kEnd, "");
      } else if (s.size() > 5 && s.front() == '{' && s.substr(s.size() - 4) == "...}") {
        segs.emplace_back(kMulti, std::string(s));
      } else if (s.size() > 2 && s.front() == '{' && s.back() == '}') {
        segs.emplace_back(kWildcard, std::string(s));
      } else {
        segs.emplace_back(kLiteral, std::string(s));
      }
      if (slash == std::string_view::npos) break;
      rest.remove_prefix(slash + 1);
    }
  }

  bool MatchesPath(const std::vector<std::string>& path) const {
    size_t i = 0;
    for (const auto& [kind, text] : segs) {
      switch (kind) {
        case kLiteral:
          if (i >= path.size() || path[i] != text) return false;
          ++i;
          break;
        case kWildcard:
          if (i >= path.size() || path[i].empty()) return false;
          ++i;
          break;
        case kMulti:
          return i < path.size();
        case kEnd:
          return i + 1 == path.size() && path[i].empty();
      }
    }
    return i == path.size();
  }
  bool MatchesMethod(std::string_view m) const {
    return method.empty() || method == m || (method == "GET" && m == "HEAD");
  }
  int MethodRank(std::string_view m) const { return method == m ? 2 : method.empty() ? 0 : 1; }
};

// Segment by segment: literal 3, wildcard 2, a subtree or the rest 1, the
// path's end 0 (a pattern that has ended ranks 0 from there on).
std::vector<int> Ranks(const Pattern& p, size_t n) {
  std::vector<int> out;
  for (const auto& [kind, text] : p.segs) {
    out.push_back(kind == Pattern::kLiteral    ? 3
                  : kind == Pattern::kWildcard ? 2
                  : kind == Pattern::kMulti    ? 1
                                               : 0);
    if (kind == Pattern::kMulti) break;
  }
  while (out.size() < n) out.push_back(out.empty() || out.back() != 1 ? 0 : 1);
  return out;
}

std::vector<std::string> Split(std::string_view path) {
  std::vector<std::string> out;
  path.remove_prefix(1);
  for (;;) {
    const size_t slash = path.find('/');
    out.emplace_back(path.substr(0, slash));
    if (slash == std::string_view::npos) return out;
    path.remove_prefix(slash + 1);
  }
}

// A Location's path with its %XX escapes decoded.
std::string Unescape(std::string_view s) {
  std::string out;
  for (size_t i = 0; i < s.size(); ++i) {
    if (s[i] == '%' && i + 2 < s.size() && std::isxdigit(static_cast<unsigned char>(s[i + 1])) &&
        std::isxdigit(static_cast<unsigned char>(s[i + 2]))) {
      out.push_back(static_cast<char>(std::stoi(std::string(s.substr(i + 1, 2)), nullptr, 16)));
      i += 2;
    } else {
      out.push_back(s[i]);
    }
  }
  return out;
}

// A Mux whose handlers answer with their pattern, and the same patterns
// for the reference.
struct Table {
  std::vector<Pattern> patterns;
  std::shared_ptr<server::Mux> mux = std::make_shared<server::Mux>();
  std::vector<std::string> words;  // the literal segments, for the input's word bytes

  bellwick::rt::Error Add(std::string_view pattern) {
    const std::string text(pattern);
    bellwick::rt::Error err =
        mux->Handle(pattern, [text](net::Request&, net::ResponseWriter& w) -> net::Task {
          w.Header().Set("X-Pattern", text);
          w.Write(text);
          co_return;
        });
    fuzz::Require(!err, "every pattern of the table registers");
    patterns.emplace_back(text);
    for (const auto& [kind, seg] : patterns.back().segs) {
      if (kind == Pattern::kLiteral && !seg.empty() &&
          std::find(words.begin(), words.end(), seg) == words.end()) {
        words.push_back(seg);
      }
    }
    return err;
  }
};

std::vector<Table>& Tables() {
  static std::vector<Table>* tables = [] {
    auto* t = new std::vector<Table>(3);
    // The public table: the route table's own routes and the gateway's.
    for (const char* p : {"GET /healthz", "/api/", "/", "/ws/v2", "/ws/v2/agent", "/ws/v2/terminal",
                          "/t/", "GET /api/public/history-shares/{token}"}) {
      (*t)[0].Add(p);
    }
    // The authenticated API, as its registration functions give it.
    Table& api = (*t)[1];
    auto add = [&api](std::string_view p, net::Handler) { return api.Add(p); };
    api.Add("GET /api/status");
    api.Add("GET /api/image-proxy");
    fuzz::Require(!handler::RegisterFileRoutes(add, handler::FilesAPI{}),
                  "the file routes register");
    fuzz::Require(!handler::RegisterAgentRoutes(add, handler::AgentsAPI{}),
                  "the agent routes register");
    fuzz::Require(!handler::RegisterMeshRoutes(nullptr, add), "the mesh routes register");
    // Every pattern form.
    for (const char* p : {"/", "GET /a/", "/a/b", "POST /a/b", "GET /a/{x}", "DELETE /a/{x}/c",
                          "/a/{x}/{rest...}", "GET /b/{$}", "/b/{x}", "PUT /b/c/", "HEAD /h",
                          "GET /h/{id}/{more...}", "/c/d/{$}", "GET /c/{x}/e"}) {
      (*t)[2].Add(p);
    }
    return t;
  }();
  return *tables;
}

}  // namespace

extern "C" int LLVMFuzzerTestOneInput(const uint8_t* data, size_t size) {
  fuzz::Input in(data, size);
  const Table& table = Tables()[in.Byte() % 3];
  const std::string method = kMethods[in.Byte() % std::size(kMethods)];
  constexpr std::string_view kChars = "/abcdefghijklmnopqrstuvwxyz0123456789-_.{}$";
  std::string path;
  for (char c : in.Rest()) {
    const auto u = static_cast<unsigned char>(c);
    path +=
        u >= 0x80 ? table.words[u % table.words.size()] : std::string(1, kChars[u % kChars.size()]);
  }
  if (path.empty() || path.front() != '/') path.insert(0, "/");

  const net::testing::Recorded got =
      net::testing::Serve(server::MuxHandler(table.mux), net::testing::Req(method, path));
  const std::vector<std::string> segs = Split(path);
  std::vector<const Pattern*> by_path, by_both;
  for (const Pattern& p : table.patterns) {
    if (!p.MatchesPath(segs)) continue;
    by_path.push_back(&p);
    if (p.MatchesMethod(method)) by_both.push_back(&p);
  }
  const bool clean = server::CleanRequestPath(path) == path;

  switch (got.status) {
    case 301: {
      const std::string location = Unescape(got.header.Get("Location"));
      // To the clean path, or to it with a final "/" (in one step).
      const std::string to = server::CleanRequestPath(path);
      if (location == to) {
        fuzz::Require(!clean, "a clean path is not redirected to itself");
        break;
      }
      fuzz::Require(location == to + "/",
                    "a path goes to its clean form, or that with a final \"/\"");
      bool exact = false;
      for (const Pattern& p : table.patterns) {
        // Exactly: with nothing left for a subtree or a rest wildcard.
        exact |=
            p.MatchesMethod(method) && p.MatchesPath(Split(location)) &&
            (p.segs.back().first != Pattern::kMulti || p.segs.size() == Split(location).size());
      }
      fuzz::Require(exact, "the path with a final \"/\" is one a pattern takes exactly");
      break;
    }
    case 404:
      fuzz::Require(clean && by_path.empty(), "404 only when no pattern takes the path");
      break;
    case 405: {
      fuzz::Require(clean && by_both.empty() && !by_path.empty(),
                    "405 only when the path matches with other methods");
      std::set<std::string> allow;
      for (const Pattern* p : by_path) {
        allow.insert(p->method);
        if (p->method == "GET") allow.insert("HEAD");
      }
      std::string want;
      for (const std::string& m : allow) want += (want.empty() ? "" : ", ") + m;
      fuzz::Require(std::string(got.header.Get("Allow")) == want,
                    "Allow lists the methods that would match");
      break;
    }
    case 200: {
      fuzz::Require(clean, "only a clean path is served");
      const std::string chosen(got.header.Get("X-Pattern"));
      auto it = std::find_if(by_both.begin(), by_both.end(),
                             [&](const Pattern* p) { return p->text == chosen; });
      fuzz::Require(it != by_both.end(), "the pattern that serves a path matches it");
      const std::vector<int> mine = Ranks(**it, segs.size());
      for (const Pattern* other : by_both) {
        const std::vector<int> theirs = Ranks(*other, segs.size());
        const bool more = theirs > mine ||
                          (theirs == mine && other->MethodRank(method) > (*it)->MethodRank(method));
        fuzz::Require(!more, "no pattern that also matches is more specific");
      }
      break;
    }
    case 400:
      break;
    default:
      fuzz::Require(false, "the route table answers 200, 301, 404 or 405");
  }
  return 0;
}

std::vector<std::string> bellwick::fuzz::Seeds() {
  auto in = [](char table, char method, std::string_view path) {
    return std::string{table, method} + std::string(path);
  };
  return {
      in(0, 0, "/healthz"),
      in(0, 2, "/healthz"),
      in(0, 0, "/api/public/history-shares/abc"),
      in(0, 0, "/ws/v2"),
      in(0, 0, "/t"),
      in(0, 0, "/a//b/../c"),
      in(1, 0, "/api/agents"),
      in(1, 2, "/api/agents/x/token"),
      in(1, 4, "/api/agents/x"),
      in(1, 6, "/api/agents/x"),
      in(1, 0, "/api/nothing"),
      in(2, 0, "/a"),
      in(2, 2, "/a/b"),
      in(2, 1, "/a/q"),
      in(2, 5, "/a/q/c"),
      in(2, 0, "/a/q/r/s"),
      in(2, 0, "/b/"),
      in(2, 0, "/b/c"),
      in(2, 3, "/b/c/d"),
      in(2, 1, "/h/1/2"),
      in(2, 0, "/c/d/"),
      in(2, 0, "/c/d"),
  };
}
