// A context-free HTML tokenizer that keeps every source byte: the input is
// cut into tokens that follow one another without gaps or overlaps, and each
// token carries its raw span, so a rewriter can copy untouched tokens as
// they were written and rebuild only the tags it changes.
//
//   internal::HTMLTokenizer z(page);
//   while (z.Next()) {
//     if (z.Kind() == internal::HTMLTokenKind::kStartTag && z.TagNameIs("img")) {
//       for (const internal::HTMLAttribute& a : z.Attributes()) {
//         if (a.NameIs("src")) use(a.Value());   // character references resolved
//       }
//     }
//     out.append(z.Raw());                       // the token as written
//   }
//
// The tokenizer follows the HTML standard's tokenization states without a
// tree builder and without a context element: tag and attribute names are
// lower-cased (ASCII letters; U+0000 becomes U+FFFD), attribute values have
// their character references resolved by the attribute rules, and of two
// attributes with the same name the first is kept (as the standard does;
// the later one is not in Attributes()). After a start tag (or a
// self-closing one: HTML ignores that flag on these elements) of script,
// style, xmp, iframe, noembed, noframes or noscript the text up to the
// matching end tag is raw text (script with its escaped and double-escaped
// states), after textarea and title it is RCDATA, and after plaintext the
// rest of the input is text.
//
// Comments include the bogus ones ("<!…>", "<?…>", "</" + a non-letter) and
// end where the standard ends them. The constructs the standard drops
// without a token, "</>" and a tag cut off by the end of the input, come
// out as kDropped so that their bytes still have a place.
//
// The tokenizer never fails: any byte string is cut into tokens. It neither
// allocates per token nor copies the input; views it hands out point into
// the input and stay valid while the input does (attribute views only until
// the next call of Next()).
#pragma once

#include <cstddef>
#include <cstdint>
#include <string>
#include <string_view>
#include <vector>

namespace bellwick::server::internal {

enum class HTMLTokenKind : uint8_t {
  kText,
  kComment,
  kDoctype,
  kStartTag,
  kEndTag,
  kSelfClosingTag,  // a start tag closed by "/>" (`<a href=x/>` is not one)
  kDropped,         // "</>", or a tag that the end of the input cut off
};

struct HTMLAttribute {
  std::string_view raw_name;   // as written
  std::string_view raw_value;  // as written, without its quotes
  bool has_value = false;      // an "=" followed the name

  // True when the lower-cased name equals `lower` (which is lower case).
  bool NameIs(std::string_view lower) const;
  // The name lower-cased, U+0000 as U+FFFD.
  std::string Name() const;
  // The value with its character references resolved.
  std::string Value() const;
};

class HTMLTokenizer {
 public:
  explicit HTMLTokenizer(std::string_view input) : in_(input) {}

  // Moves to the next token; false at the end of the input.
  bool Next();

  HTMLTokenKind Kind() const { return kind_; }
  // The token's bytes as written, and where they are in the input.
  std::string_view Raw() const { return in_.substr(begin_, end_ - begin_); }
  size_t Begin() const { return begin_; }
  size_t End() const { return end_; }

  // Tags: the name as written, and tests on its lower-cased form.
  std::string_view RawTagName() const { return tag_name_; }
  bool TagNameIs(std::string_view lower) const;
  std::string TagName() const;
  // Start and self-closing tags: the attributes in order, duplicates left out.
  const std::vector<HTMLAttribute>& Attributes() const { return attrs_; }

 private:
  enum class Mode : uint8_t { kData, kRawText, kRCData, kScriptData, kPlaintext };

  void ScanMarkup(size_t at);
  void ScanTag(size_t at, bool start);
  void ScanComment(size_t at);
  void ScanUntilGreater(size_t from, HTMLTokenKind kind);
  size_t FindRawTextEnd(size_t from) const;
  size_t FindScriptEnd(size_t from) const;
  bool StartsMarkup(size_t at) const;
  void DropDuplicateAttributes();
  void EnterContentMode();

  std::string_view in_;
  size_t pos_ = 0;
  Mode mode_ = Mode::kData;
  std::string_view raw_end_name_;  // the end tag that closes raw text or RCDATA

  HTMLTokenKind kind_ = HTMLTokenKind::kText;
  size_t begin_ = 0;
  size_t end_ = 0;
  std::string_view tag_name_;
  std::vector<HTMLAttribute> attrs_;
};

// Appends `raw` with the character references of an attribute value
// resolved: named references of the standard's table (a legacy name without
// ";" is left as written before "=" or a letter or digit), numeric ones with
// the standard's replacements; U+0000 becomes U+FFFD.
void AppendHTMLAttributeValue(std::string_view raw, std::string& out);

// True for the bytes the tokenizer treats as white space (tab, LF, FF, CR, space).
inline bool IsHTMLSpace(char c) {
  return c == ' ' || c == '\n' || c == '\t' || c == '\f' || c == '\r';
}

}  // namespace bellwick::server::internal
