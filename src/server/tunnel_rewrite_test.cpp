#include "server/tunnel_rewrite.h"

#include <gtest/gtest.h>

#include <string>
#include <utility>
#include <vector>

#include "server/internal/tunnel_test_support.h"

namespace bellwick::server {
namespace {

using tunnel_fixture::kSlug;
using tunnel_fixture::kTarget;

std::string ShimTag() {
  return "<script data-bellwick-tunnel-shim>" + tunnelShimScriptBody(kSlug, kTarget) + "</script>";
}

// `text` with every "{SHIM}" replaced by the shim tag.
std::string WithShim(std::string text) {
  const std::string shim = ShimTag();
  for (size_t at = text.find("{SHIM}"); at != std::string::npos;
       at = text.find("{SHIM}", at + shim.size())) {
    text.replace(at, 6, shim);
  }
  return text;
}

TunnelHeaderSet HeaderSetOf(const std::vector<std::pair<std::string, std::string>>& fields) {
  TunnelHeaderSet h;
  for (const auto& [k, v] : fields) h[k].push_back(v);
  return h;
}

TEST(TunnelRewriteKind, DecidesFromMethodStatusAndHeaders) {
  using K = TunnelRewriteKind;
  struct Case {
    std::string method;
    int status;
    std::vector<std::pair<std::string, std::string>> headers;
    K want;
  };
  const Case cases[] = {
      {"GET", 200, {{"Content-Type", "text/html; charset=utf-8"}}, K::kHTML},
      {"POST", 404, {{"Content-Type", " TEXT/HTML "}}, K::kHTML},
      {"GET", 200, {{"Content-Type", "application/xhtml+xml"}}, K::kHTML},
      {"GET", 200, {{"Content-Type", "text/css;charset=UTF-8"}}, K::kCSS},
      {"HEAD", 200, {{"Content-Type", "text/html; charset=utf-8"}}, K::kNone},
      {" head ", 200, {{"Content-Type", "text/html"}}, K::kNone},
      {"GET", 101, {{"Content-Type", "text/html"}}, K::kNone},
      {"GET", 199, {{"Content-Type", "text/html"}}, K::kNone},
      {"GET", 204, {{"Content-Type", "text/html"}}, K::kNone},
      {"GET", 304, {{"Content-Type", "text/css"}}, K::kNone},
      // A range is never rewritten: its offsets would no longer fit.
      {"GET", 206, {{"Content-Type", "text/css"}}, K::kNone},
      {"GET", 200, {{"Content-Type", "text/html"}, {"Content-Range", "bytes 0-9/10"}}, K::kNone},
      {"GET", 200, {{"Content-Type", "text/html"}, {"Content-Encoding", "gzip"}}, K::kNone},
      {"GET", 200, {{"Content-Type", "text/html"}, {"Content-Encoding", "identity"}}, K::kNone},
      {"GET", 200, {{"Content-Type", "text/html"}, {"Content-Encoding", " "}}, K::kHTML},
      {"GET", 200, {{"Content-Type", "application/javascript"}}, K::kNone},
      {"GET", 200, {{"Content-Type", "image/svg+xml"}}, K::kNone},
      {"GET", 200, {{"Content-Type", "text/html charset=utf-8"}}, K::kNone},
      {"GET", 200, {}, K::kNone},
  };
  for (const Case& c : cases) {
    EXPECT_EQ(tunnelResponseRewriteKindFor(c.method, c.status, HeaderSetOf(c.headers)), c.want)
        << c.method << " " << c.status << " " << (c.headers.empty() ? "" : c.headers[0].second);
  }
}

TEST(TunnelRewriteURL, MovesTargetAndRootPathsIntoTheTunnel) {
  struct Case {
    std::string in, want;
  };
  const Case cases[] = {
      {"/app.js", "/t/s1/app.js"},
      {"/app/app.js", "/t/s1/app.js"},
      {"/app/", "/t/s1/"},
      {"/app", "/t/s1/app"},
      {"http://127.0.0.1:3000/app/docs?x=1#top", "/t/s1/docs?x=1#top"},
      {"HTTP://127.0.0.1:3000/other", "/t/s1/other"},
      {"http://127.0.0.1:3000", "/t/s1/"},
      {"http://user@127.0.0.1:3000/app/x", "/t/s1/x"},
      {"  /a.png\n", "/t/s1/a.png"},
      {"/a b/\xC3\xA9.png", "/t/s1/a%20b/%C3%A9.png"},
      {"/x?q=a b#f g", "/t/s1/x?q=a b#f%20g"},
      {"/t/s10/x", "/t/s1/t/s10/x"},
      {"/t/s1x", "/t/s1/t/s1x"},
      // Unchanged, white space and all.
      {" #top ", " #top "},
      {"docs/a.html", "docs/a.html"},
      {"../x", "../x"},
      {"?page=2", "?page=2"},
      {"//cdn/a.css", "//cdn/a.css"},
      {"mailto:a@b.c", "mailto:a@b.c"},
      {"data:image/png;base64,AAAA", "data:image/png;base64,AAAA"},
      {"javascript:alert(1)", "javascript:alert(1)"},
      {"https://127.0.0.1:3000/x", "https://127.0.0.1:3000/x"},
      {"http://localhost:3000/x", "http://localhost:3000/x"},
      {"http://127.0.0.1:3001/x", "http://127.0.0.1:3001/x"},
      {"http://127.0.0.1:3000@evil.example/x", "http://127.0.0.1:3000@evil.example/x"},
      {"http://127.0.0.1:3000:x/", "http://127.0.0.1:3000:x/"},
      {"/t/s1", "/t/s1"},
      {"/t/s1/x", "/t/s1/x"},
      {"/a\tb", "/a\tb"},
      {"", ""},
      {"  ", "  "},
  };
  for (const Case& c : cases) EXPECT_EQ(rewriteTunnelBodyURL(c.in, kSlug, kTarget), c.want) << c.in;
}

TEST(TunnelRewriteURL, DependsOnSlugAndTarget) {
  EXPECT_EQ(rewriteTunnelBodyURL("/x", "", kTarget), "/x");
  EXPECT_EQ(rewriteTunnelBodyURL("/x", "  ", kTarget), "/x");
  EXPECT_EQ(rewriteTunnelBodyURL("/x", " s1 ", kTarget), "/t/s1/x");
  // Without a target host nothing absolute matches and no base path is taken off.
  EXPECT_EQ(rewriteTunnelBodyURL("/app/x", kSlug, "not a url"), "/t/s1/app/x");
  EXPECT_EQ(rewriteTunnelBodyURL("http://127.0.0.1:3000/x", kSlug, "/app/"),
            "http://127.0.0.1:3000/x");
  // A target at the root keeps every path.
  EXPECT_EQ(rewriteTunnelBodyURL("/app/x", kSlug, "http://127.0.0.1:3000"), "/t/s1/app/x");
  EXPECT_EQ(
      rewriteTunnelBodyURL("https://Example.COM:8443/a", kSlug, " https://example.com:8443/ "),
      "/t/s1/a");
}

TEST(TunnelRewriteHTML, RewritesURLAttributesAndPlacesTheShimOnce) {
  struct Case {
    std::string in, want;
  };
  const Case cases[] = {
      // Shim placement.
      {"<!DOCTYPE html><html><head><title>x</title></head></html>",
       "<!DOCTYPE html><html><head>{SHIM}<title>x</title></head></html>"},
      {"<p>hi</p>", "{SHIM}<p>hi</p>"},
      {"<html><script>a()</script><head><script></script>",
       "<html>{SHIM}<script>a()</script><head><script></script>"},
      {"<head/><head>", "<head/>{SHIM}<head>"},
      {"<HEAD lang=en>", "<HEAD lang=en>{SHIM}"},
      // A doctype that opens the page stays first, so the page keeps its mode.
      {"<!DOCTYPE html><p>x", "<!DOCTYPE html>{SHIM}<p>x"},
      {"\xEF\xBB\xBF<!-- c -->\n<!doctype html>\n<p>",
       "\xEF\xBB\xBF<!-- c -->\n<!doctype html>{SHIM}\n<p>"},
      {"x<!DOCTYPE html><p>", "{SHIM}x<!DOCTYPE html><p>"},
      {"", "{SHIM}"},
      // Attributes.
      {"<head><img src=/app.js>", "<head>{SHIM}<img src=\"/t/s1/app.js\">"},
      {"<head><img src=/app/x.png>", "<head>{SHIM}<img src=\"/t/s1/x.png\">"},
      {"<head><a href='http://127.0.0.1:3000/app/docs?x=1#top'>",
       "<head>{SHIM}<a href=\"/t/s1/docs?x=1#top\">"},
      {"<head><IMG SRC=/x.png ALT='a \"b\" &amp; c&#39;' data-x=1 hidden>",
       "<head>{SHIM}<img src=\"/t/s1/x.png\" alt=\"a &#34;b&#34; &amp; c&#39;\" data-x=\"1\" "
       "hidden=\"\">"},
      {"<head><a href=\"/x?a=1&amp;b=2\" title='<&#13;>'>",
       "<head>{SHIM}<a href=\"/t/s1/x?a=1&amp;b=2\" title=\"&lt;&#13;&gt;\">"},
      {"<head><a href=\"&#47;x\">", "<head>{SHIM}<a href=\"/t/s1/x\">"},
      {"<head><a href=/x HREF=/y>", "<head>{SHIM}<a href=\"/t/s1/x\">"},
      {"<head><a href=/x/>", "<head>{SHIM}<a href=\"/t/s1/x/\">"},
      {"<head><img src=/x />", "<head>{SHIM}<img src=\"/t/s1/x\"/>"},
      {"<head><form action=/f><button formaction=/g><video poster=/p><object data=/d><use "
       "xlink:href=/u>",
       "<head>{SHIM}<form action=\"/t/s1/f\"><button formaction=\"/t/s1/g\"><video "
       "poster=\"/t/s1/p\">"
       "<object data=\"/t/s1/d\"><use xlink:href=\"/t/s1/u\">"},
      {"<head><div style=\"background:url(/bg.png)\">",
       "<head>{SHIM}<div style=\"background:url(/t/s1/bg.png)\">"},
      {"<head><div style='background:url(\"/bg.png\")'>",
       "<head>{SHIM}<div style=\"background:url(&#34;/t/s1/bg.png&#34;)\">"},
      // Unchanged tags keep their bytes, quotes and letter case.
      {"<head><A HREF='docs/a.html' Class=x><a href=#top><link href=//cdn/a.css><a href=mailto:a@b>"
       "<img src='data:image/png;base64,AA'><img srcset=\"/a.png 2x\"><a href=/t/s1/x>",
       "<head>{SHIM}<A HREF='docs/a.html' Class=x><a href=#top><link href=//cdn/a.css><a "
       "href=mailto:a@b>"
       "<img src='data:image/png;base64,AA'><img srcset=\"/a.png 2x\"><a href=/t/s1/x>"},
      // Contents of raw text, RCDATA and comments are not rewritten.
      {"<head><style>a{background:url(/x)}</style><textarea><img src=/x></textarea><!-- <img "
       "src=/x> -->"
       "<noscript><img src=/x></noscript>",
       "<head>{SHIM}<style>a{background:url(/x)}</style><textarea><img src=/x></textarea><!-- <img "
       "src=/x> -->"
       "<noscript><img src=/x></noscript>"},
      {"<head><script src=/a.js>fetch(\"/api\")</script>",
       "<head>{SHIM}<script src=\"/t/s1/a.js\">fetch(\"/api\")</script>"},
      // Bytes the tokenizer did not take, and a last tag cut off, pass as they are.
      {"<p>a</>b<img src=/a.png", "{SHIM}<p>a</>b<img src=/a.png"},
  };
  for (const Case& c : cases)
    EXPECT_EQ(rewriteTunnelHTMLBody(c.in, kSlug, kTarget), WithShim(c.want)) << c.in;
}

TEST(TunnelRewriteHTML, LeavesEverythingButURLsByteIdentical) {
  const std::string page =
      "<!DOCTYPE html>\r\n<html lang=\"en\"><head>\n<meta charset=utf-8>\n"
      "<script>if (a < b && c > d) { document.write('<img src=/x>'); }</script>\n"
      "<script><!-- <script> x </script> y --></script>\n"
      "<style>/* </style */ body{background:url(/x.png)}</style>\n"
      "<title>&amp; <b>not bold</b></title>\n</head>\n<body>\n"
      "<!-- <a href=/x> --><!--><!--->< p><p <q>text & more</p>\n"
      "<div class=\"a\"id=b data-='1'>x</div>\n<?pi x?><!bogus><![CDATA[ <a href=/y> ]]>\n"
      "<textarea></textarea ><a href=docs/ title=\"x\"/>\n<plaintext><a href=/z>";
  const std::string out = rewriteTunnelHTMLBody(page, kSlug, kTarget);
  const std::string shim = ShimTag();
  const size_t at = out.find(shim);
  ASSERT_NE(at, std::string::npos);
  EXPECT_EQ(out.find(shim, at + 1), std::string::npos);
  EXPECT_EQ(out.substr(0, at) + out.substr(at + shim.size()), page);
  EXPECT_EQ(out.substr(0, at), page.substr(0, page.find("<head>") + 6));
}

TEST(TunnelRewriteHTML, BlankSlugLeavesThePage) {
  EXPECT_EQ(rewriteTunnelHTMLBody("<img src=/a>", "", kTarget), "<img src=/a>");
}

TEST(TunnelRewriteCSS, RewritesURLTokensOnly) {
  struct Case {
    std::string in, want;
  };
  const Case cases[] = {
      {"a{background:url(/img/a.png)}", "a{background:url(/t/s1/img/a.png)}"},
      {"a{b:url( '/app/a.png' )}", "a{b:url( '/t/s1/a.png' )}"},
      {"a{b:URL(\t\"/x\"\n)}", "a{b:URL(\t\"/t/s1/x\"\n)}"},
      {"@import url(/x.css);@import \"/y.css\";", "@import url(/t/s1/x.css);@import \"/y.css\";"},
      {"@font-face{src:url(http://127.0.0.1:3000/app/f.woff2?v=1#x) format(\"woff2\")}",
       "@font-face{src:url(/t/s1/f.woff2?v=1#x) format(\"woff2\")}"},
      // A new value that no longer fits without quotes gets double quotes.
      {"a{b:url(/a\\(b.png)}", "a{b:url(\"/t/s1/a\\(b.png\")}"},
      // Unchanged.
      {"a{b:url(img/a.png)}", "a{b:url(img/a.png)}"},
      {"a{content:\"url(/x)\"}/* url(/x) */", "a{content:\"url(/x)\"}/* url(/x) */"},
      {"a{b:url(/a b)}", "a{b:url(/a b)}"},
      {"a{b:url(\"/x\" y)}", "a{b:url(\"/x\" y)}"},
      {"a{b:myurl(/x)}", "a{b:myurl(/x)}"},
      {"a{b:url(//cdn/x) url(#f) url(data:x)}", "a{b:url(//cdn/x) url(#f) url(data:x)}"},
      {"a{b:url(/x)", "a{b:url(/t/s1/x)"},
      {"a{b:url(/x", "a{b:url(/x"},
  };
  for (const Case& c : cases) EXPECT_EQ(rewriteTunnelCSSBody(c.in, kSlug, kTarget), c.want) << c.in;
}

TEST(TunnelRewriteCSS, URLTokenKeepsItsBlanksAndQuotes) {
  struct Case {
    std::string in, want;  // want == in: unchanged
  };
  const Case cases[] = {
      {"url(/x)", "url(/t/s1/x)"},
      {"url( '/app/a.png' )", "url( '/t/s1/a.png' )"},
      {"url(\t\"/x\"\f)", "url(\t\"/t/s1/x\"\f)"},
      {"url(/x?a=b c)", "url(\"/t/s1/x?a=b c\")"},
      {"url('/x)", "url('/x)"},
      {"url()", "url()"},
      {"url(  )", "url(  )"},
      {"url('')", "url('')"},
      {"url", "url"},
      {"url)(", "url)("},
  };
  for (const Case& c : cases) {
    TunnelRewriteResult r = rewriteTunnelCSSURLToken(c.in, kSlug, kTarget);
    EXPECT_EQ(r.text, c.want) << c.in;
    EXPECT_EQ(r.changed, c.want != c.in) << c.in;
  }
}

TEST(TunnelRewriteBody, PassesWhatItCannotOrNeedNotRewrite) {
  using K = TunnelRewriteKind;
  const std::string latin1 = "<p>caf\xE9</p><img src=/x.png>";
  TunnelRewriteResult r = rewriteTunnelResponseBody(latin1, kSlug, kTarget, K::kHTML);
  EXPECT_FALSE(r.changed);
  EXPECT_EQ(r.text, latin1);
  for (const std::string& bad : {std::string("\xC0\xAF"), std::string("\xED\xA0\x80"),
                                 std::string("\xF4\x90\x80\x80"), std::string("\xE2\x82")}) {
    EXPECT_FALSE(rewriteTunnelResponseBody("a{b:url(/x)}" + bad, kSlug, kTarget, K::kCSS).changed);
  }
  EXPECT_FALSE(rewriteTunnelResponseBody("", kSlug, kTarget, K::kHTML).changed);
  EXPECT_FALSE(rewriteTunnelResponseBody("<img src=/x>", kSlug, kTarget, K::kNone).changed);
  EXPECT_FALSE(rewriteTunnelResponseBody("<img src=/x>", " ", kTarget, K::kHTML).changed);

  r = rewriteTunnelResponseBody("<p>caf\xC3\xA9 \xF0\x9F\x98\x80</p>", kSlug, kTarget, K::kHTML);
  EXPECT_TRUE(r.changed);
  EXPECT_EQ(r.text, WithShim("{SHIM}<p>caf\xC3\xA9 \xF0\x9F\x98\x80</p>"));
  r = rewriteTunnelResponseBody("a{b:url(/x)}", kSlug, kTarget, K::kCSS);
  EXPECT_TRUE(r.changed);
  EXPECT_EQ(r.text, "a{b:url(/t/s1/x)}");
}

TEST(TunnelRewriteBody, AStyleSheetWithNothingToChangeComesBackWithoutACopy) {
  std::string sheet;
  for (int i = 0; i < 2000; ++i)
    sheet += ".c" + std::to_string(i) + "{background:url(img/" + std::to_string(i) + ".png)}\n";
  const char* data = sheet.data();
  TunnelRewriteResult r =
      rewriteTunnelResponseBody(std::move(sheet), kSlug, kTarget, TunnelRewriteKind::kCSS);
  EXPECT_FALSE(r.changed);
  EXPECT_EQ(r.text.data(), data);
}

TEST(TunnelShim, ScriptTextCarriesTheEscapedBasePath) {
  const std::string script = tunnelShimScriptBody(kSlug, kTarget);
  EXPECT_EQ(script.substr(0, 11), "(function (");
  const std::string tail = "({\"basePath\":\"/t/s1\"});";
  ASSERT_GE(script.size(), tail.size());
  EXPECT_EQ(script.substr(script.size() - tail.size()), tail);
  EXPECT_EQ(tunnelShimScriptBody(kSlug, "other"), script);
  EXPECT_EQ(tunnelShimScriptBody(" s1\t", kTarget), script);
  EXPECT_EQ(tunnelShimScriptBody("", kTarget), "");
  EXPECT_EQ(tunnelShimScriptBody("  ", kTarget), "");

  const std::string odd = tunnelShimScriptBody("a</script>&\"", kTarget);
  EXPECT_EQ(odd.find("</"), std::string::npos);
  const std::string odd_tail = "({\"basePath\":\"/t/a\\u003c/script\\u003e\\u0026\\\"\"});";
  EXPECT_EQ(odd.substr(odd.size() - odd_tail.size()), odd_tail);
}

TEST(TunnelShim, HashSourceIsTheBase64SHA256) {
  EXPECT_EQ(tunnelScriptHashSource(""), "'sha256-47DEQpj8HBSa+/TImW+5JCeuQeRkm5NMpJWZG3hSuFU='");
  EXPECT_EQ(tunnelScriptHashSource("abc"), "'sha256-ungWv48Bz+pBQUDeXa4iI7ADYaOWF3qctBD/YfIAFa0='");
}

TEST(TunnelCSP, AmendsEachPolicyByItsScriptDirectives) {
  const std::string h = "'sha256-X='";
  struct Case {
    std::string in, want;
  };
  const Case cases[] = {
      {"script-src 'self'", "script-src 'self' " + h},
      {"default-src 'self'; img-src *", "default-src 'self' " + h + "; img-src *"},
      {"script-src 'self' 'unsafe-inline'", "script-src 'self' 'unsafe-inline'"},
      {"script-src 'unsafe-inline' 'sha256-abc='", "script-src 'unsafe-inline' 'sha256-abc=' " + h},
      {"script-src 'unsafe-inline' 'nonce-r4nd'", "script-src 'unsafe-inline' 'nonce-r4nd' " + h},
      {"script-src 'nonce-r4nd' 'strict-dynamic'", "script-src 'nonce-r4nd' 'strict-dynamic' " + h},
      {"img-src *", "img-src *"},
      {"default-src 'none'; script-src-elem 'self'; script-src-attr 'none'",
       "default-src 'none'; script-src-elem 'self' " + h + "; script-src-attr 'none'"},
      {"script-src 'self'; script-src-elem https:",
       "script-src 'self' " + h + "; script-src-elem https: " + h},
      {"default-src a; default-src b", "default-src a; default-src b " + h},
      {"  Script-Src 'self'  ; default-src x", "  Script-Src 'self' " + h + "; default-src x"},
      {"script-src", "script-src " + h},
      {"", ""},
  };
  for (const Case& c : cases) EXPECT_EQ(amendTunnelCSPPolicy(c.in, h), c.want) << c.in;
}

TEST(TunnelCSP, AddsTheShimHashToEveryEnforcedPolicy) {
  const std::string script = tunnelShimScriptBody(kSlug, kTarget);
  const std::string hash = tunnelScriptHashSource(script);
  TunnelHeaderSet h =
      HeaderSetOf({{"Content-Security-Policy", "script-src 'self'"},
                   {"Content-Security-Policy", "default-src 'nonce-a' 'strict-dynamic'"},
                   {"Content-Security-Policy-Report-Only", "script-src 'none'"},
                   {"X-Other", "1"}});
  amendTunnelCSP(h, script);
  EXPECT_EQ(
      h, HeaderSetOf({{"Content-Security-Policy", "script-src 'self' " + hash},
                      {"Content-Security-Policy", "default-src 'nonce-a' 'strict-dynamic' " + hash},
                      {"Content-Security-Policy-Report-Only", "script-src 'none'"},
                      {"X-Other", "1"}}));

  const TunnelHeaderSet report_only =
      HeaderSetOf({{"Content-Security-Policy-Report-Only", "script-src 'none'"}});
  TunnelHeaderSet none = report_only;
  amendTunnelCSP(none, script);
  EXPECT_EQ(none, report_only);

  const TunnelHeaderSet policy = HeaderSetOf({{"Content-Security-Policy", "script-src 'self'"}});
  TunnelHeaderSet blank = policy;
  amendTunnelCSP(blank, " ");
  EXPECT_EQ(blank, policy);
}

}  // namespace
}  // namespace bellwick::server
