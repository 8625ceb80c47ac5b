/*
 * Checks the CSS tokenizer by turning each input into a list of readable strings and comparing it
 * with the expected list. One helper names the token kinds, another runs the scanner to the end
 * and also verifies that the spans cover the input without gaps. The first table deals with what
 * does and does not become a URL token, the second with the remaining kinds and their boundaries.
 */
#include "server/internal/css_scanner.h"

#include <gtest/gtest.h>

#include <string>
#include <vector>

namespace bellwick::server::internal {
namespace {

// Punctuation kinds are named by their own character, so a brace shows up as "{ {", first the kind
// and then the raw text. The switch has no default, which lets a compiler warn when a new kind is
// not named here.
const char* KindName(CSSTokenKind k) {
  switch (k) {
    case CSSTokenKind::kWhitespace:
      return "ws";
    case CSSTokenKind::kComment:
      return "comment";
    case CSSTokenKind::kString:
      return "string";
    case CSSTokenKind::kBadString:
      return "bad-string";
    case CSSTokenKind::kURL:
      return "url";
    case CSSTokenKind::kBadURL:
      return "bad-url";
    case CSSTokenKind::kIdent:
      return "ident";
    case CSSTokenKind::kFunction:
      return "function";
    case CSSTokenKind::kAtKeyword:
      return "at";
    case CSSTokenKind::kHash:
      return "hash";
    case CSSTokenKind::kNumber:
      return "number";
    case CSSTokenKind::kPercentage:
      return "percentage";
    case CSSTokenKind::kDimension:
      return "dimension";
    case CSSTokenKind::kDelim:
      return "delim";
    case CSSTokenKind::kCDO:
      return "cdo";
    case CSSTokenKind::kCDC:
      return "cdc";
    case CSSTokenKind::kColon:
      return ":";
    case CSSTokenKind::kSemicolon:
      return ";";
    case CSSTokenKind::kComma:
      return ",";
    case CSSTokenKind::kLeftSquare:
      return "[";
    case CSSTokenKind::kRightSquare:
      return "]";
    case CSSTokenKind::kLeftParen:
      return "(";
    case CSSTokenKind::kRightParen:
      return ")";
    case CSSTokenKind::kLeftCurly:
      return "{";
    case CSSTokenKind::kRightCurly:
      return "}";
  }
  return "?";
}

// Tokens as "kind raw", skipping white space; fails the test when the spans
// do not tile the input.
std::vector<std::string> Tokens(std::string_view in) {
  // White space is left out of the result, but only after its span has been checked, so a wrong
  // white space token still fails the test.
  std::vector<std::string> out;
  CSSScanner scan(in);
  CSSToken t;
  size_t at = 0;
  while (scan.Next(t)) {
    // `at` is the end of the previous token, and each token must begin exactly there.
    EXPECT_EQ(t.begin, at) << "gap or overlap in " << in;
    EXPECT_GT(t.end, t.begin) << "empty token in " << in;
    at = t.end;
    if (t.kind == CSSTokenKind::kWhitespace) continue;
    out.push_back(std::string(KindName(t.kind)) + " " +
                  std::string(in.substr(t.begin, t.end - t.begin)));
  }
  // Catches a scanner that stops early, which the checks inside the loop cannot see.
  EXPECT_EQ(at, in.size()) << "input not covered: " << in;
  return out;
}

using V = std::vector<std::string>;

TEST(CSSScanner, MakesOneURLTokenOfEachUrlCallWithItsArgument) {
  struct Case {
    std::string in;
    V want;
  };
  // Escapes decide several rows. In u\72l( the hex digits stop at "l" and 0x72 is "r", so the
  // ident still reads as url. In url(a\41 b) the blank belongs to the escape and does not spoil
  // the URL, whereas the bare blank in url(/a b) does. A backslash before a line break is no valid
  // escape, so that URL is bad, and in url(/a b\)) the escaped parenthesis does not end the bad
  // URL.
  const Case cases[] = {
      {"a{b:url(/x.png)}", {"ident a", "{ {", "ident b", ": :", "url url(/x.png)", "} }"}},
      {"URL( /a.png )", {"url URL( /a.png )"}},
      {"url('/a.png')", {"url url('/a.png')"}},
      {"uRl( \"/a\" \n)", {"url uRl( \"/a\" \n)"}},
      {"u\\72l(/x)", {"url u\\72l(/x)"}},
      {"u\\72 l(/x)", {"url u\\72 l(/x)"}},
      {"url()", {"url url()"}},
      {"url(a\\)b)", {"url url(a\\)b)"}},
      {"url(a\\41 b)", {"url url(a\\41 b)"}},
      {"url(/a", {"url url(/a"}},
      // Not a URL token.
      {"url(\"a\" x)", {"function url(", "string \"a\"", "ident x", ") )"}},
      {"url(\"a\"", {"function url(", "string \"a\""}},
      {"myurl(/x)", {"function myurl(", "delim /", "ident x", ") )"}},
      {"5url(/x)", {"dimension 5url", "( (", "delim /", "ident x", ") )"}},
      {"url (/x)", {"ident url", "( (", "delim /", "ident x", ") )"}},
      {"url(/a b)", {"bad-url url(/a b)"}},
      {"url(/a\"b)c", {"bad-url url(/a\"b)", "ident c"}},
      {"url(/a(b)", {"bad-url url(/a(b)"}},
      {"url(/a\\\nb)", {"bad-url url(/a\\\nb)"}},
      {"url(/a b\\))", {"bad-url url(/a b\\))"}},
  };
  for (const Case& c : cases) EXPECT_EQ(Tokens(c.in), c.want) << c.in;
}

TEST(CSSScanner, KeepsStringsCommentsAndTheOtherTokens) {
  struct Case {
    std::string in;
    V want;
  };
  // In 'a, line break, b' the bad string stops before the break, b is an ident, and the last quote
  // opens a new string that the end of input closes. After \41 the line break is part of the
  // escape, so that string is not cut. In 3e no digit follows the "e", which makes it a unit,
  // while 4E2 is one number. "#1" is a hash although no ident can start with a digit.
  const Case cases[] = {
      {"/* url(/x) */a", {"comment /* url(/x) */", "ident a"}},
      {"/* open", {"comment /* open"}},
      {"\"url(/x)\"", {"string \"url(/x)\""}},
      {"'a\\'b'", {"string 'a\\'b'"}},
      {"\"\\41\n\"", {"string \"\\41\n\""}},
      {"\"a\\\nb\"", {"string \"a\\\nb\""}},
      {"'a\nb'", {"bad-string 'a", "ident b", "string '"}},
      {"\"open", {"string \"open"}},
      {"@import \"/x.css\";", {"at @import", "string \"/x.css\"", "; ;"}},
      {"#id #1 # x", {"hash #id", "hash #1", "delim #", "ident x"}},
      {".5em -1.5e+3% +2 3e 4E2",
       {"dimension .5em", "percentage -1.5e+3%", "number +2", "dimension 3e", "number 4E2"}},
      {"--x -y -->", {"ident --x", "ident -y", "cdc -->"}},
      {"<!-- <", {"cdo <!--", "delim <"}},
      {"@ @-x", {"delim @", "at @-x"}},
      {"\\\n", {"delim \\"}},
      {"rgba(0,0,0,.5)",
       {"function rgba(", "number 0", ", ,", "number 0", ", ,", "number 0", ", ,", "number .5",
        ") )"}},
      {"[a]", {"[ [", "ident a", "] ]"}},
      {"\xC3\xA9t\xC3\xA9", {"ident \xC3\xA9t\xC3\xA9"}},
  };
  for (const Case& c : cases) EXPECT_EQ(Tokens(c.in), c.want) << c.in;
}

}  // namespace
}  // namespace bellwick::server::internal
