// Random inputs, from a fixed seed, through the tokenizers and the rewriters:
// the spans tile the input, nothing fails (the sanitizers watch the rest),
// and a page that holds no "/" comes back with the shim tag as its only change.
#include <gtest/gtest.h>

#include <random>
#include <string>
#include <utility>
#include <vector>

#include "server/internal/css_scanner.h"
#include "server/internal/html_tokenizer.h"
#include "server/internal/tunnel_test_support.h"
#include "server/tunnel_rewrite.h"

namespace bellwick::server {
namespace {

using tunnel_fixture::kSlug;
using tunnel_fixture::kTarget;

// Pieces that reach the tokenizer states: markup openers and closers,
// raw-text elements, quotes, references, url( forms, escapes, odd bytes.
const std::vector<std::string>& Pieces() {
  static const std::vector<std::string> pieces = {
      "<",
      ">",
      "/",
      "!",
      "-",
      "--",
      "<!--",
      "-->",
      "--!>",
      "<!DOCTYPE html>",
      "<!doctype",
      "<?",
      "</",
      "<!",
      "<![CDATA[",
      "]]>",
      "</>",
      "<script>",
      "</script>",
      "<script",
      "</script",
      "<SCRIPT ",
      "<style>",
      "</style>",
      "<textarea>",
      "</textarea>",
      "<title>",
      "</title>",
      "<xmp>",
      "<iframe>",
      "<noscript>",
      "<plaintext>",
      "<head>",
      "<head/>",
      "<html>",
      "<p>",
      "<a ",
      "<img ",
      "<div ",
      "href=",
      "src=",
      "style=",
      "srcset=",
      "xlink:href=",
      "HREF=",
      "\"",
      "'",
      "=",
      " ",
      "\n",
      "\r",
      "\t",
      "\f",
      "&amp;",
      "&",
      "&#",
      "&#x",
      "47",
      "2f",
      ";",
      "&lt",
      "&notin;",
      "&copy=",
      "url(",
      "URL(",
      "u\\72l(",
      ")",
      "(",
      "\\",
      "\\\n",
      "/x",
      "//",
      "/*",
      "*/",
      "/app/a.png",
      "/t/s1/",
      "http://127.0.0.1:3000/app/",
      "#",
      "?",
      "@import ",
      "{",
      "}",
      ":",
      "5",
      ".5e3",
      "a",
      "B",
      "x",
      std::string("\0", 1),
      "\xC3\xA9",
      "\xE2\x82\xAC",
      "\xFF",
      "\xC3",
  };
  return pieces;
}

// Pieces without "/" that cannot make one with their neighbours either
// ("&#" + "47" would): the references among them are complete.
const std::vector<std::string>& SlashFreePieces() {
  static const std::vector<std::string> pieces = [] {
    std::vector<std::string> out;
    for (const std::string& p : Pieces()) {
      if (p.find('/') != std::string::npos || p.find('&') != std::string::npos) continue;
      out.push_back(p);
    }
    for (const char* ref : {"&amp;", "&lt;", "&quot;", "&#34;", "&#x3C;", "&notin;"})
      out.emplace_back(ref);
    return out;
  }();
  return pieces;
}

std::string RandomText(std::mt19937_64& rng, const std::vector<std::string>& pieces) {
  std::uniform_int_distribution<int> count(0, 80);
  std::uniform_int_distribution<size_t> pick(0, pieces.size() - 1);
  std::uniform_int_distribution<int> byte(0, 255);
  std::uniform_int_distribution<int> coin(0, 15);
  std::string out;
  for (int i = count(rng); i > 0; --i) {
    if (coin(rng) == 0) {
      const char c = static_cast<char>(byte(rng));
      if (&pieces == &SlashFreePieces() && (c == '/' || c == '&')) continue;
      out.push_back(c);
    } else {
      out.append(pieces[pick(rng)]);
    }
  }
  return out;
}

std::string Printable(std::string_view s) {
  std::string out;
  for (char c : s) {
    const auto b = static_cast<unsigned char>(c);
    if (b >= 0x20 && b < 0x7F && c != '\\') {
      out.push_back(c);
    } else {
      char buf[8];
      std::snprintf(buf, sizeof buf, "\\x%02X", b);
      out.append(buf);
    }
  }
  return out;
}

// True when the HTML tokens tile `in`; every name and value is also read.
bool HTMLTiles(std::string_view in) {
  internal::HTMLTokenizer z(in);
  size_t at = 0;
  while (z.Next()) {
    if (z.Begin() != at || z.End() <= z.Begin()) return false;
    at = z.End();
    for (const internal::HTMLAttribute& a : z.Attributes()) {
      if (a.Name().empty() && !a.raw_name.empty()) return false;
      (void)a.Value();
    }
  }
  return at == in.size();
}

bool CSSTiles(std::string_view in) {
  internal::CSSScanner scan(in);
  internal::CSSToken t;
  size_t at = 0;
  while (scan.Next(t)) {
    if (t.begin != at || t.end <= t.begin) return false;
    at = t.end;
  }
  return at == in.size();
}

// The URL tokens as Next() finds them, and as NextURL() does.
std::vector<std::pair<size_t, size_t>> URLTokens(std::string_view in, bool skim) {
  std::vector<std::pair<size_t, size_t>> out;
  internal::CSSScanner scan(in);
  internal::CSSToken t;
  while (skim ? scan.NextURL(t) : scan.Next(t)) {
    if (t.kind == internal::CSSTokenKind::kURL) out.emplace_back(t.begin, t.end);
  }
  return out;
}

// Pieces for the CSS scanner: idents that spell url in pieces and through
// escapes, numbers and signs in front of them, hashes, at-keywords,
// "<!--", "-->", strings, comments and stray parentheses.
const std::vector<std::string>& CSSPieces() {
  static const std::vector<std::string> pieces = {
      "url(",   "URL(", "u",        "r",  "l",   "url",    "(",   ")",        "\\75",
      "\\72 ",  "\\6c", "\\6C\r\n", "\\", "\\)", "\\\n",   "\\(", "#",        "@",
      "5",      ".",    "+",        "-",  "--",  "e",      "E3",  "%",        "_",
      "<!--",   "-->",  "<",        "!",  "/*",  "*/",     "/",   "\"",       "'",
      "\"/a\"", "'b'",  " ",        "\n", "\t",  "\f",     "\r",  ":",        ";",
      ",",      "{",    "}",        "[",  "]",   "/x.png", "a b", "\xC3\xA9", std::string("\0", 1),
      "\x7F",   "\x01", "x",
  };
  return pieces;
}

TEST(TunnelRewriteRandom, TheSkimmingScannerFindsTheSameURLTokens) {
  std::mt19937_64 rng(0xc55'5c4a);
  for (int i = 0; i < 20000; ++i) {
    const std::string in = RandomText(rng, i % 2 == 0 ? CSSPieces() : Pieces());
    ASSERT_EQ(URLTokens(in, true), URLTokens(in, false)) << Printable(in);
  }
}

TEST(TunnelRewriteRandom, SpansTileTheInputAndRewritingNeverFails) {
  std::mt19937_64 rng(0x7e11'5eed);
  for (int i = 0; i < 4000; ++i) {
    const std::string in = RandomText(rng, Pieces());
    ASSERT_TRUE(HTMLTiles(in)) << "html: " << Printable(in);
    ASSERT_TRUE(CSSTiles(in)) << "css: " << Printable(in);
    const std::string html = rewriteTunnelHTMLBody(in, kSlug, kTarget);
    ASSERT_FALSE(html.empty());
    const std::string css = rewriteTunnelCSSBody(in, kSlug, kTarget);
    ASSERT_TRUE(CSSTiles(css));
    for (TunnelRewriteKind kind : {TunnelRewriteKind::kHTML, TunnelRewriteKind::kCSS}) {
      TunnelRewriteResult r = rewriteTunnelResponseBody(in, kSlug, kTarget, kind);
      ASSERT_EQ(r.changed, r.text != in) << Printable(in);
    }
  }
}

TEST(TunnelRewriteRandom, APageWithoutASlashGainsOnlyTheShimTag) {
  const std::string shim =
      "<script data-bellwick-tunnel-shim>" + tunnelShimScriptBody(kSlug, kTarget) + "</script>";
  std::mt19937_64 rng(0x51a5'4f7e);
  for (int i = 0; i < 4000; ++i) {
    const std::string in = RandomText(rng, SlashFreePieces());
    ASSERT_EQ(in.find('/'), std::string::npos);
    const std::string out = rewriteTunnelHTMLBody(in, kSlug, kTarget);
    const size_t at = out.find(shim);
    ASSERT_NE(at, std::string::npos) << Printable(in);
    ASSERT_EQ(out.find(shim, at + 1), std::string::npos) << Printable(in);
    ASSERT_EQ(out.substr(0, at) + out.substr(at + shim.size()), in) << Printable(in);
    ASSERT_EQ(rewriteTunnelCSSBody(in, kSlug, kTarget), in) << Printable(in);
  }
}

}  // namespace
}  // namespace bellwick::server
