// Fuzz target of the tunnel page tokenizers: any input is cut by the
// HTML tokenizer and by the CSS scanner into tokens whose spans tile it
// exactly, every tag and attribute name and value can be read, and the
// skimming NextURL() finds exactly the URL tokens that Next() does. A
// broken invariant aborts; the sanitizers catch the rest.
#include "fuzz/fuzz_target.h"
#include "server/internal/css_scanner.h"
#include "server/internal/html_tokenizer.h"

namespace internal = bellwick::server::internal;

extern "C" int LLVMFuzzerTestOneInput(const uint8_t* data, size_t size) {
  const std::string_view in(reinterpret_cast<const char*>(data), size);

  internal::HTMLTokenizer z(in);
  size_t at = 0;
  while (z.Next()) {
    if (z.Begin() != at || z.End() <= z.Begin() || z.End() > in.size()) std::abort();
    at = z.End();
    const bool tag = z.Kind() == internal::HTMLTokenKind::kStartTag ||
                     z.Kind() == internal::HTMLTokenKind::kSelfClosingTag ||
                     z.Kind() == internal::HTMLTokenKind::kEndTag;
    if (tag && z.TagName().empty()) std::abort();
    for (const internal::HTMLAttribute& a : z.Attributes()) {
      if (a.Name().size() < a.raw_name.size()) std::abort();
      (void)a.Value();
    }
  }
  if (at != in.size()) std::abort();

  internal::CSSScanner scan(in);
  internal::CSSScanner skim(in);
  internal::CSSToken t;
  internal::CSSToken u;
  at = 0;
  while (scan.Next(t)) {
    if (t.begin != at || t.end <= t.begin || t.end > in.size()) std::abort();
    at = t.end;
    if (t.kind != internal::CSSTokenKind::kURL) continue;
    if (!skim.NextURL(u) || u.begin != t.begin || u.end != t.end) std::abort();
  }
  if (at != in.size() || skim.NextURL(u)) std::abort();
  return 0;
}

std::vector<std::string> bellwick::fuzz::Seeds() {
  return {
      "<!doctype html><html><head><link rel=stylesheet href=\"/a.css\"></head>"
      "<body><a href='/x?y=1&amp;z'>x</a><img src=/i.png srcset=\"/a.png 1x, /b.png "
      "2x\"></body></html>",
      "<script>var s = \"</scr\" + \"ipt>\";</script><style>a{background:url(/bg.png)}</style>",
      "<!-- comment --><textarea><b></textarea><svg/onload=x><p a=b c d='e'/>",
      "@import url(\"/base.css\"); a { background: url( '/img.png' ) } /* url(/no) */ "
      "b{c:url(x\\)y)}",
      "<a href=\"&#x2F;&#47;evil&colon;x\">&notit; &amp</a><base href=/b/>",
  };
}
