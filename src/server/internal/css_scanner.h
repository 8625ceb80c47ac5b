// A CSS tokenizer that keeps every source byte: the tokens of CSS Syntax
// Level 3, each with its raw span, following one another without gaps.
//
//   internal::CSSScanner scan(sheet);
//   internal::CSSToken t;
//   while (scan.Next(t)) {
//     std::string_view raw = sheet.substr(t.begin, t.end - t.begin);
//     if (t.kind == internal::CSSTokenKind::kURL) rewrite(raw); else out.append(raw);
//   }
//
// It departs from the standard in two ways, both for rewriting:
//  - comments are tokens of their own, so their bytes keep a place;
//  - url( in any letter case (also spelt with escapes) with a quoted
//    argument is one kURL token as well, from the ident to the closing ")",
//    when only white space stands between the string and that ")". Any
//    other quoted form (`url("a" x)`) stays a function token followed by
//    its arguments, as the standard has it.
// A url( whose ident does not start there ("myurl(" is a function, "5url("
// a dimension and a parenthesis) is no URL token. The input is taken as
// bytes: every byte at or above 0x80 counts as a non-ASCII code point, which
// gives UTF-8 text the same tokens as its decoded form. The scanner never
// fails and never allocates.
#pragma once

#include <cstddef>
#include <cstdint>
#include <string_view>

namespace bellwick::server::internal {

enum class CSSTokenKind : uint8_t {
  kWhitespace,
  kComment,
  kString,
  kBadString,  // a string cut by a line break (not part of the token)
  kURL,
  kBadURL,  // url( with a stray quote, parenthesis or blank inside, up to its ")"
  kIdent,
  kFunction,  // an ident and its "("
  kAtKeyword,
  kHash,
  kNumber,
  kPercentage,
  kDimension,
  kDelim,
  kCDO,  // "<!--"
  kCDC,  // "-->"
  kColon,
  kSemicolon,
  kComma,
  kLeftSquare,
  kRightSquare,
  kLeftParen,
  kRightParen,
  kLeftCurly,
  kRightCurly,
};

struct CSSToken {
  CSSTokenKind kind = CSSTokenKind::kDelim;
  size_t begin = 0;
  size_t end = 0;
};

class CSSScanner {
 public:
  explicit CSSScanner(std::string_view input) : in_(input) {}

  // The next token; false at the end of the input.
  bool Next(CSSToken& token);

  // The next kURL token, the same one that Next() would come to, found
  // without walking every token in between: only comments, strings,
  // escapes, "<!--" and "(" are looked at, and the ident before a "(" is
  // read backwards. For rewriters, which leave every other token alone.
  // Do not mix with Next() on one scanner.
  bool NextURL(CSSToken& token);

 private:
  char At(size_t i) const { return i < in_.size() ? in_[i] : '\0'; }
  bool Has(size_t i) const { return i < in_.size(); }
  bool ValidEscape(size_t i) const;
  bool StartsIdent(size_t i) const;
  bool StartsNumber(size_t i) const;
  size_t ConsumeEscape(size_t i) const;  // i: just after the "\"
  size_t ConsumeIdentSequence(size_t i) const;
  size_t ConsumeNumber(size_t i) const;
  size_t ConsumeNewline(size_t i) const;
  CSSTokenKind ConsumeIdentLike(size_t i, size_t& end) const;
  CSSTokenKind ConsumeNumeric(size_t i, size_t& end) const;
  CSSTokenKind ConsumeString(size_t i, size_t& end) const;
  CSSTokenKind ConsumeURL(size_t i, size_t& end) const;
  bool IdentIsURL(size_t begin, size_t end) const;
  size_t CommentEnd(size_t i) const;  // i: at the "/" of "/*"
  size_t RunStart(size_t i) const;

  std::string_view in_;
  size_t pos_ = 0;
  // NextURL: where the last escape outside strings ended and where the run
  // of ident bytes holding it began, and where the last "<!--" ended.
  size_t escape_run_ = 0;
  size_t escape_end_ = 0;
  size_t cdo_end_ = 0;
};

}  // namespace bellwick::server::internal
