/*
 * Checks the tokenizer against tables of inputs and expected results. HTMLTokens() runs a whole
 * input through Next() and writes each token as a kind letter plus raw bytes, checking on the way
 * that the spans cover the input; the two tests of token boundaries rest on it. The attribute
 * tests read only the first token, and the last test calls AppendHTMLAttributeValue() directly,
 * without a tokenizer.
 */
#include "server/internal/html_tokenizer.h"

#include <gtest/gtest.h>

#include <string>
#include <vector>

namespace bellwick::server::internal {
namespace {

char KindLetter(HTMLTokenKind k) {
  switch (k) {
    case HTMLTokenKind::kText:
      return 'T';
    case HTMLTokenKind::kComment:
      return 'C';
    case HTMLTokenKind::kDoctype:
      return 'D';
    case HTMLTokenKind::kStartTag:
      return 'S';
    case HTMLTokenKind::kEndTag:
      return 'E';
    case HTMLTokenKind::kSelfClosingTag:
      return '/';
    case HTMLTokenKind::kDropped:
      return 'X';
  }
  // Reached only for a value that is none of the enumerators.
  return '?';
}

// Each token as its kind letter and raw bytes; fails the test when the
// spans do not tile the input.
std::vector<std::string> HTMLTokens(std::string_view in) {
  std::vector<std::string> out;
  HTMLTokenizer z(in);
  // Where the next token has to begin: 0 at first, then the end of the token before.
  size_t at = 0;
  while (z.Next()) {
    EXPECT_EQ(z.Begin(), at) << "gap or overlap in " << in;
    // A token without bytes would not move at, so the position check alone would miss it.
    EXPECT_GT(z.End(), z.Begin()) << "empty token in " << in;
    at = z.End();
    // With the letter in front, one string comparison covers both the kind and the exact span.
    out.push_back(std::string(1, KindLetter(z.Kind())) + std::string(z.Raw()));
  }
  // Catches a loop that stops early; for an empty input both sides are 0.
  EXPECT_EQ(at, in.size()) << "input not covered: " << in;
  return out;
}

using V = std::vector<std::string>;

TEST(HTMLTokenizer, CutsTheInputIntoTokensAsTheStandardDoes) {
  struct Case {
    std::string in;
    V want;
  };
  // The pairs worth knowing: "<br/>" is self-closing, but in "<a href=x/>" the slash belongs to
  // the value. The doctype ends at the first ">" even between quotes, whereas the quoted ">" in
  // "</p x=\">\">" does not end the tag.
  const Case cases[] = {
      {"a<b>c", {"Ta", "S<b>", "Tc"}},
      {"<a href=x/>", {"S<a href=x/>"}},
      {"<br/><br />", {"/<br/>", "/<br />"}},
      {"a < b <3 </", {"Ta < b <3 </"}},
      {"<!DOCTYPE html><p>", {"D<!DOCTYPE html>", "S<p>"}},
      {"<!doctype x \"a>b\">", {"D<!doctype x \"a>", "Tb\">"}},
      {"<!-- c -->x", {"C<!-- c -->", "Tx"}},
      {"<!-->x", {"C<!-->", "Tx"}},
      {"<!--->x", {"C<!--->", "Tx"}},
      {"<!-- a --!> b", {"C<!-- a --!>", "T b"}},
      {"<!--!>x-->y", {"C<!--!>x-->", "Ty"}},
      {"<!-- a <!-- b -- c --->d", {"C<!-- a <!-- b -- c --->", "Td"}},
      {"<!-- open", {"C<!-- open"}},
      {"<!x>y", {"C<!x>", "Ty"}},
      {"<!>y", {"C<!>", "Ty"}},
      {"<?php x ?>y", {"C<?php x ?>", "Ty"}},
      {"</ x>y", {"C</ x>", "Ty"}},
      {"<![CDATA[x]]>", {"C<![CDATA[x]]>"}},
      {"a</>b", {"Ta", "X</>", "Tb"}},
      {"<p>x<img src='a", {"S<p>", "Tx", "X<img src='a"}},
      {"<div", {"X<div"}},
      {"</p x=\">\">", {"E</p x=\">\">"}},
      {"</p/>", {"E</p/>"}},
      {"<a b='1'c=2>", {"S<a b='1'c=2>"}},
      {"<a / b>", {"S<a / b>"}},
  };
  for (const Case& c : cases) EXPECT_EQ(HTMLTokens(c.in), c.want) << c.in;
}

TEST(HTMLTokenizer, ReadsRawTextRCDATAAndPlaintextUpToTheirEndTags) {
  struct Case {
    std::string in;
    V want;
  };
  // Each element with special content appears with markup or a near miss inside it. "abc</script"
  // stays text because no byte follows the name, while "abc</script x" does leave script data and
  // then yields a cut-off tag.
  const Case cases[] = {
      {"<script>if (a<b) x='</div>';</script><p>",
       {"S<script>", "Tif (a<b) x='</div>';", "E</script>", "S<p>"}},
      {"<script></script>", {"S<script>", "E</script>"}},
      {"<SCRIPT type=module>a</Script >b", {"S<SCRIPT type=module>", "Ta", "E</Script >", "Tb"}},
      // Escaped: "<!--" … "-->" still ends at "</script>".
      {"<script><!-- x </script>y", {"S<script>", "T<!-- x ", "E</script>", "Ty"}},
      // Double-escaped: a "<script" inside the comment holds the end off.
      {"<script><!--<script>x</script>--></script>y",
       {"S<script>", "T<!--<script>x</script>-->", "E</script>", "Ty"}},
      {"<script><!--<script>x</script>y</script>z",
       {"S<script>", "T<!--<script>x</script>y", "E</script>", "Tz"}},
      {"<script><!--> </script>", {"S<script>", "T<!--> ", "E</script>"}},
      {"<script>a</scriptx></script>", {"S<script>", "Ta</scriptx>", "E</script>"}},
      {"<script>abc</script", {"S<script>", "Tabc</script"}},
      {"<script>abc</script x", {"S<script>", "Tabc", "X</script x"}},
      {"<script/>x</script>", {"/<script/>", "Tx", "E</script>"}},
      {"<style>a{b:url(/x)}</STYLE >b", {"S<style>", "Ta{b:url(/x)}", "E</STYLE >", "Tb"}},
      {"<style><!--</style>", {"S<style>", "T<!--", "E</style>"}},
      {"<xmp><a href=/x></xmp>", {"S<xmp>", "T<a href=/x>", "E</xmp>"}},
      {"<iframe><p></iframe>", {"S<iframe>", "T<p>", "E</iframe>"}},
      {"<noembed><p></noembed>", {"S<noembed>", "T<p>", "E</noembed>"}},
      {"<noframes><p></noframes>", {"S<noframes>", "T<p>", "E</noframes>"}},
      {"<noscript><img src=/x></noscript>", {"S<noscript>", "T<img src=/x>", "E</noscript>"}},
      {"<textarea><b>x</textarea>", {"S<textarea>", "T<b>x", "E</textarea>"}},
      {"<title>a</titlex></title>", {"S<title>", "Ta</titlex>", "E</title>"}},
      {"<plaintext></plaintext>x", {"S<plaintext>", "T</plaintext>x"}},
  };
  for (const Case& c : cases) EXPECT_EQ(HTMLTokens(c.in), c.want) << c.in;
}

TEST(HTMLTokenizer, GivesLowerCaseNamesAndAttributesInOrderWithoutDuplicates) {
  struct Attr {
    std::string name, value;
    // Tells "disabled" from "value=": both have an empty value, but only the second has an "=".
    bool has_value;
  };
  struct Case {
    std::string in;
    std::string tag;
    std::vector<Attr> attrs;
  };
  // The input with U+0000 is built with its length, 10, because a plain literal would stop at the
  // first zero byte. The expected name is split into two literals since the "b" would otherwise be
  // read as part of the hex escape.
  const Case cases[] = {
      {"<A HREF=X Class='y' DATA-Z=\"1\">",
       "a",
       {{"href", "X", true}, {"class", "y", true}, {"data-z", "1", true}}},
      {"<input disabled value=>", "input", {{"disabled", "", false}, {"value", "", true}}},
      {"<a href=x href=y HREF=z id=1>", "a", {{"href", "x", true}, {"id", "1", true}}},
      {"<a =x>", "a", {{"=x", "", false}}},
      {"<a x\"y=1 <z>", "a", {{"x\"y", "1", true}, {"<z", "", false}}},
      {"<a href=x/>", "a", {{"href", "x/", true}}},
      {std::string("<a\0b c\0=1>", 10),
       "a\xEF\xBF\xBD"
       "b",
       {{"c\xEF\xBF\xBD", "1", true}}},
      {"<img src = \"a b\" alt = c>", "img", {{"src", "a b", true}, {"alt", "c", true}}},
  };
  for (const Case& c : cases) {
    // The attributes are views into c.in, which outlives the tokenizer.
    HTMLTokenizer z(c.in);
    ASSERT_TRUE(z.Next()) << c.in;
    EXPECT_EQ(z.TagName(), c.tag) << c.in;
    // Has to stop the test on a mismatch, because the loop indexes Attributes() by the expected
    // count.
    ASSERT_EQ(z.Attributes().size(), c.attrs.size()) << c.in;
    for (size_t i = 0; i < c.attrs.size(); ++i) {
      EXPECT_EQ(z.Attributes()[i].Name(), c.attrs[i].name) << c.in;
      EXPECT_EQ(z.Attributes()[i].Value(), c.attrs[i].value) << c.in;
      EXPECT_EQ(z.Attributes()[i].has_value, c.attrs[i].has_value) << c.in;
    }
  }
}

TEST(HTMLTokenizer, ManyAttributesKeepTheFirstOfEachName) {
  std::string tag = "<a";
  // Writes a0 to a19 twice, with the values 0 to 19 and then 20 to 39. Forty attributes exceed the
  // limit of 16 for pairwise comparison, so this takes the path with the set.
  for (int i = 0; i < 40; ++i) tag += " a" + std::to_string(i % 20) + "=" + std::to_string(i);
  tag += ">";
  HTMLTokenizer z(tag);
  ASSERT_TRUE(z.Next());
  ASSERT_EQ(z.Attributes().size(), 20u);
  for (int i = 0; i < 20; ++i) {
    EXPECT_EQ(z.Attributes()[i].Name(), "a" + std::to_string(i));
    // The first a0 has the value 0 and the second 20; finding 0 shows that the earlier one was
    // kept.
    EXPECT_EQ(z.Attributes()[i].Value(), std::to_string(i));
  }
}

TEST(HTMLTokenizer, ResolvesCharacterReferencesByTheAttributeRules) {
  struct Case {
    std::string raw, want;
  };
  // "&notin;" matches as a whole, while "&notit;" finds only the legacy "not", which the following
  // "i" keeps as written. The fourteen nines check that a large number can't wrap into a valid
  // code point, and "&#x81;" stays U+0081, two bytes in UTF-8.
  const Case cases[] = {
      {"a&amp;b", "a&b"},
      {"&lt;&gt;&quot;&apos;&AMP;", "<>\"'&"},
      {"&amp", "&"},
      {"&copy;x &copy x", "\xC2\xA9x \xC2\xA9 x"},
      {"?a=1&copy=2&copyx", "?a=1&copy=2&copyx"},  // legacy names before "=" or an alphanumeric
      {"&notin; &notit;", "\xE2\x88\x89 &notit;"},
      {"&NotNestedGreaterGreater;", "\xE2\xAA\xA2\xCC\xB8"},
      {"&nosuch; & && &;", "&nosuch; & && &;"},
      {"&#38;&#x26;&#X26", "&&&"},
      {"&#47;x", "/x"},
      {"&#0;&#x110000;&#xD800;&#99999999999999;",
       "\xEF\xBF\xBD\xEF\xBF\xBD\xEF\xBF\xBD\xEF\xBF\xBD"},
      {"&#128;&#x9F;&#x81;", "\xE2\x82\xAC\xC5\xB8\xC2\x81"},
      {"&#; &#x; &#xg", "&#; &#x; &#xg"},
      {"&#13;", "\r"},
      {std::string("a\0b", 3),
       "a\xEF\xBF\xBD"
       "b"},
  };
  for (const Case& c : cases) {
    // Has to be new for each case, since the function appends.
    std::string out;
    AppendHTMLAttributeValue(c.raw, out);
    EXPECT_EQ(out, c.want) << c.raw;
  }
}

}  // namespace
}  // namespace bellwick::server::internal
