// Rewriting of tunnelled pages on their way through the gateway:
//   - a link-heavy 4 MiB HTML page (the largest body the proxy rewrites) and
//     a 64 KiB one: head with style sheets and scripts, then cards full of
//     root-relative, target-absolute, relative and foreign links, images,
//     style attributes, inline scripts and comments;
//   - a 1 MiB style sheet with url() values of every kind;
//   - the same sheet with only relative url() values, which is handed back
//     without a copy;
// each against memcpy of the same number of bytes. The pages come from a
// fixed generator, so every run rewrites the same bytes. Reports bytes per
// second; no pass/fail.
#include <benchmark/benchmark.h>

#include <cstring>
#include <string>

#include "server/tunnel_rewrite.h"

namespace {

using bellwick::server::rewriteTunnelResponseBody;
using bellwick::server::TunnelRewriteKind;
using bellwick::server::TunnelRewriteResult;

constexpr std::string_view kSlug = "k3v9q2m7x1p4w8z5";
constexpr std::string_view kTarget = "http://127.0.0.1:3000/app/";

std::string Page(size_t size) {
  std::string p =
      "<!DOCTYPE html>\n<html lang=\"en\">\n<head>\n<meta charset=\"utf-8\">\n"
      "<meta name=\"viewport\" content=\"width=device-width, initial-scale=1\">\n"
      "<title>Docs &amp; guides</title>\n"
      "<link rel=\"stylesheet\" href=\"/app/assets/main.4f3a9c1e.css\">\n"
      "<link rel=\"icon\" href=\"/favicon.ico\">\n"
      "<script src=\"/app/assets/vendor.8d2b7e0f.js\" defer></script>\n"
      "<script>window.__config = {api: \"/api/v1\", ws: \"/ws\"}; if (a < b && c) { run(); "
      "}</script>\n"
      "<style>body{margin:0;font-family:system-ui} "
      ".hero{background:url(/app/img/hero.jpg)}</style>\n"
      "</head>\n<body>\n<nav class=\"top\"><a href=\"/\">Home</a> <a href=\"/app/docs/\">Docs</a> "
      "<a href=\"https://github.example/org/repo\" rel=\"noopener\">Source</a></nav>\n<main>\n";
  for (int i = 0; p.size() < size; ++i) {
    const std::string n = std::to_string(i);
    p += "<!-- card " + n + " -->\n<article class=\"card\" id=\"card-" + n + "\" data-index=\"" +
         n + "\">\n";
    p += "  <h2><a href=\"/app/docs/section-" + n + ".html#intro\" class=\"card-link\">Section " +
         n + "</a></h2>\n";
    p += "  <img src=\"/app/img/thumbs/" + n + ".webp\" alt=\"Thumbnail for section " + n +
         "\" width=\"320\" height=\"180\" loading=\"lazy\" srcset=\"/app/img/thumbs/" + n +
         "@2x.webp 2x\">\n";
    p += "  <p>Read the <a href=\"docs/section-" + n + "/details.html\">details</a>, the " +
         "<a href=\"http://127.0.0.1:3000/app/api/items?id=" + n +
         "&amp;view=full\">raw data</a> or " + "<a href=\"https://cdn.example.net/lib/" + n +
         ".html\">the upstream notes</a>. Text &lt;b&gt; with " +
         "characters like caf\xC3\xA9 and more words to make the card as long as a real one "
         "is.</p>\n";
    p += "  <div class=\"meta\" style=\"background:url(/app/img/badges/" + n +
         ".svg) no-repeat\">" + "<a href=\"#card-" + n +
         "\">#</a> <a href=\"mailto:docs@example.org\">mail</a></div>\n";
    p += "  <form action=\"/app/search\" method=\"get\"><input name=\"q\" value=\"section " + n +
         "\"><button type=\"submit\">Go</button></form>\n</article>\n";
  }
  p += "</main>\n<script>document.querySelectorAll('a').forEach(function (a) { a.rel = 'x'; "
       "});</script>\n"
       "</body>\n</html>\n";
  return p;
}

std::string Sheet(size_t size, bool with_root_urls) {
  std::string s =
      "@charset \"utf-8\";\n@import url(\"/app/assets/base.css\");\n"
      "@font-face{font-family:Inter;src:url(/app/fonts/inter.woff2) format(\"woff2\"),"
      "url('/app/fonts/inter.woff') format(\"woff\")}\n";
  if (!with_root_urls) s = "@charset \"utf-8\";\n@import \"base.css\";\n";
  for (int i = 0; s.size() < size; ++i) {
    const std::string n = std::to_string(i);
    s += "/* block " + n + " */\n.c" + n + ", .c" + n +
         ":hover > .x{color:#1a2b3c;margin:0 auto;padding:4px 8px;" +
         "border:1px solid rgba(0,0,0,.12);transition:opacity .2s ease-in-out}\n";
    if (with_root_urls) {
      s += ".i" + n + "{background:url(/app/img/icons/" + n + ".png) no-repeat 0 0/16px}\n";
      s += ".j" + n + "{background-image:url( \"http://127.0.0.1:3000/app/img/bg/" + n +
           ".jpg\" )}\n";
    }
    s += ".k" + n + "{background:url(img/local-" + n +
         ".png),url(data:image/gif;base64,R0lGODlhAQABAAAAACw=)}\n";
    s += "@media (max-width:600px){.c" + n + "{display:none}}\n";
  }
  return s;
}

void Memcpy(benchmark::State& state, size_t size) {
  std::string src(size, 'x');
  std::string dst(size, '\0');
  for (auto _ : state) {
    std::memcpy(dst.data(), src.data(), size);
    benchmark::DoNotOptimize(dst.data());
    benchmark::ClobberMemory();
  }
  state.SetBytesProcessed(static_cast<int64_t>(state.iterations() * size));
}

// The body is copied in for every run, as the proxy hands over its buffer;
// that copy is part of the figure (about a hundredth of it).
void Rewrite(benchmark::State& state, const std::string& body, TunnelRewriteKind kind) {
  for (auto _ : state) {
    TunnelRewriteResult r = rewriteTunnelResponseBody(body, kSlug, kTarget, kind);
    if (!r.changed) state.SkipWithError("nothing was rewritten");
    benchmark::DoNotOptimize(r.text.data());
  }
  state.SetBytesProcessed(static_cast<int64_t>(state.iterations() * body.size()));
}

void BM_MemcpyHTML4MiB(benchmark::State& state) { Memcpy(state, 4 << 20); }
void BM_RewriteHTML4MiB(benchmark::State& state) {
  static const std::string page = Page(4 << 20);
  Rewrite(state, page, TunnelRewriteKind::kHTML);
}
void BM_MemcpyHTML64KiB(benchmark::State& state) { Memcpy(state, 64 << 10); }
void BM_RewriteHTML64KiB(benchmark::State& state) {
  static const std::string page = Page(64 << 10);
  Rewrite(state, page, TunnelRewriteKind::kHTML);
}
void BM_MemcpyCSS1MiB(benchmark::State& state) { Memcpy(state, 1 << 20); }
void BM_RewriteCSS1MiB(benchmark::State& state) {
  static const std::string sheet = Sheet(1 << 20, true);
  Rewrite(state, sheet, TunnelRewriteKind::kCSS);
}
// Nothing to change: the body goes in and comes back out by move.
void BM_RewriteCSS1MiBUnchanged(benchmark::State& state) {
  std::string sheet = Sheet(1 << 20, false);
  const size_t size = sheet.size();
  const char* data = sheet.data();
  for (auto _ : state) {
    TunnelRewriteResult r =
        rewriteTunnelResponseBody(std::move(sheet), kSlug, kTarget, TunnelRewriteKind::kCSS);
    if (r.changed || r.text.data() != data) state.SkipWithError("the sheet was copied");
    sheet = std::move(r.text);
  }
  state.SetBytesProcessed(static_cast<int64_t>(state.iterations() * size));
}

BENCHMARK(BM_MemcpyHTML4MiB);
BENCHMARK(BM_RewriteHTML4MiB)->Unit(benchmark::kMillisecond);
BENCHMARK(BM_MemcpyHTML64KiB);
BENCHMARK(BM_RewriteHTML64KiB)->Unit(benchmark::kMicrosecond);
BENCHMARK(BM_MemcpyCSS1MiB);
BENCHMARK(BM_RewriteCSS1MiB)->Unit(benchmark::kMillisecond);
BENCHMARK(BM_RewriteCSS1MiBUnchanged)->Unit(benchmark::kMillisecond);

}  // namespace

BENCHMARK_MAIN();
