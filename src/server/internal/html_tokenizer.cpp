/*
 * Cuts HTML bytes into consecutive tokens and resolves the names and attribute values found in
 * them. HTMLTokenizer::Next() starts each token at pos_: in data mode StartsMarkup() chooses
 * between ScanMarkup() and a run of text, while in the other modes the element's content runs to
 * its end tag or to the end of the input. The scanners report through kind_, end_, tag_name_ and
 * attrs_, and Next() then moves pos_ to the end they found. After a start tag EnterContentMode()
 * leaves mode_ and raw_end_name_ for the following call. Stored names and values stay views into
 * the input; the lower-cased or resolved form is built on request.
 */
#include "server/internal/html_tokenizer.h"

#include <cstring>
#include <unordered_set>

#include "rt/utf8.h"
#include "server/internal/ascii.h"
#include "server/internal/html_entities.h"

namespace bellwick::server::internal {

namespace {

constexpr std::string_view kReplacement = "\xEF\xBF\xBD";  // U+FFFD

bool IsAlnum(char c) { return IsAlpha(c) || IsDigit(c); }

// `raw` lower-cased equals `lower`.
bool EqualsLower(std::string_view raw, std::string_view lower) {
  // The sizes must match before the loop, which indexes both views by the length of raw. Only raw
  // is folded, so lower has to be in lower case already.
  if (raw.size() != lower.size()) return false;
  for (size_t i = 0; i < raw.size(); ++i) {
    if (Lower(raw[i]) != lower[i]) return false;
  }
  return true;
}

// The name of a tag or attribute as the standard makes it.
std::string CanonicalName(std::string_view raw) {
  std::string out;
  // Exact unless the name holds U+0000, which takes three bytes in place of one.
  out.reserve(raw.size());
  for (char c : raw) {
    if (c == '\0') {
      out.append(kReplacement);
    } else {
      out.push_back(Lower(c));
    }
  }
  return out;
}

bool SameName(std::string_view a, std::string_view b) {
  // Without U+0000 the canonical form has one byte per raw byte, so the names can be compared in
  // place without allocating. With it the raw lengths may differ for equal names: "a" plus U+0000
  // is two bytes and equals "a" plus a written U+FFFD, which is four.
  if (a.find('\0') == std::string_view::npos && b.find('\0') == std::string_view::npos) {
    if (a.size() != b.size()) return false;
    for (size_t i = 0; i < a.size(); ++i) {
      if (Lower(a[i]) != Lower(b[i])) return false;
    }
    return true;
  }
  return CanonicalName(a) == CanonicalName(b);
}

// The code point a numeric character reference stands for, with the
// standard's replacements: U+FFFD for 0, surrogates and values past
// U+10FFFF, and the windows-1252 characters for 0x80..0x9F.
char32_t NumericReferenceValue(uint32_t n) {
  // Indexed by n - 0x80, so 0x80 gives U+20AC and 0x9F gives U+0178. Values without a windows-1252
  // character, such as 0x81, map to themselves.
  static constexpr char32_t kC1[32] = {
      0x20AC, 0x0081, 0x201A, 0x0192, 0x201E, 0x2026, 0x2020, 0x2021, 0x02C6, 0x2030, 0x0160,
      0x2039, 0x0152, 0x008D, 0x017D, 0x008F, 0x0090, 0x2018, 0x2019, 0x201C, 0x201D, 0x2022,
      0x2013, 0x2014, 0x02DC, 0x2122, 0x0161, 0x203A, 0x0153, 0x009D, 0x017E, 0x0178};
  // Surrogates have no valid UTF-8 form, so they must be replaced before the result is encoded.
  if (n == 0 || n > 0x10FFFF || (n >= 0xD800 && n <= 0xDFFF)) return 0xFFFD;
  if (n >= 0x80 && n <= 0x9F) return kC1[n - 0x80];
  return n;
}

// The raw text elements: the tokenizer state their content is read in.
enum class Content : uint8_t { kNormal, kRawText, kRCData, kScriptData, kPlaintext };

Content ContentOf(std::string_view raw_name) {
  // The length picks the few names worth comparing. A new element must go under the case of its
  // own length, or it will never match.
  switch (raw_name.size()) {
    case 3:
      if (EqualsLower(raw_name, "xmp")) return Content::kRawText;
      break;
    case 5:
      if (EqualsLower(raw_name, "style")) return Content::kRawText;
      if (EqualsLower(raw_name, "title")) return Content::kRCData;
      break;
    case 6:
      if (EqualsLower(raw_name, "script")) return Content::kScriptData;
      if (EqualsLower(raw_name, "iframe")) return Content::kRawText;
      break;
    case 7:
      if (EqualsLower(raw_name, "noembed")) return Content::kRawText;
      break;
    case 8:
      if (EqualsLower(raw_name, "noframes") || EqualsLower(raw_name, "noscript"))
        return Content::kRawText;
      if (EqualsLower(raw_name, "textarea")) return Content::kRCData;
      break;
    case 9:
      if (EqualsLower(raw_name, "plaintext")) return Content::kPlaintext;
      break;
    default:
      break;
  }
  return Content::kNormal;
}

}  // namespace

bool HTMLAttribute::NameIs(std::string_view lower) const { return EqualsLower(raw_name, lower); }

std::string HTMLAttribute::Name() const { return CanonicalName(raw_name); }

std::string HTMLAttribute::Value() const {
  std::string out;
  // Resolved anew on each call; keep the result when it is needed more than once.
  AppendHTMLAttributeValue(raw_value, out);
  return out;
}

void AppendHTMLAttributeValue(std::string_view raw, std::string& out) {
  const size_t n = raw.size();
  size_t i = 0;
  // Each pass copies one plain run and then handles one special byte. Text is added after what out
  // already holds.
  while (i < n) {
    // Copy the plain run up to the next "&" or U+0000 at once.
    size_t j = i;
    while (j < n && raw[j] != '&' && raw[j] != '\0') ++j;
    out.append(raw.data() + i, j - i);
    if (j == n) break;
    if (raw[j] == '\0') {
      out.append(kReplacement);
      i = j + 1;
      continue;
    }
    // raw[j] == '&'
    const size_t k = j + 1;
    if (k < n && raw[k] == '#') {
      size_t d = k + 1;
      const bool hex = d < n && (raw[d] == 'x' || raw[d] == 'X');
      if (hex) ++d;
      // Remembers where the digits begin, so that a reference without digits can be told from one
      // with the value 0.
      const size_t digits = d;
      uint32_t value = 0;
      while (d < n) {
        const int v = hex ? HexValue(raw[d]) : (IsDigit(raw[d]) ? raw[d] - '0' : -1);
        if (v < 0) break;
        value = value * (hex ? 16 : 10) + static_cast<uint32_t>(v);
        // The clamp also prevents wrap-around: 0x110000 * 16 + 15 is 0x1100000F, which still fits
        // in 32 bits, so a long number can't come back into the valid range.
        if (value > 0x10FFFF) value = 0x110000;  // stays out of range however many digits follow
        ++d;
      }
      if (d == digits) {  // "&#" or "&#x" without digits: as written
        out.push_back('&');
        // Only the "&" has been written; the scan resumes at "#", which the next pass copies as
        // plain text.
        i = k;
        continue;
      }
      // The ";" is optional for numeric references: "&#x26" and "&#x26;" both give "&".
      if (d < n && raw[d] == ';') ++d;
      rt::AppendUTF8(out, NumericReferenceValue(value));
      i = d;
      continue;
    }
    if (k < n && IsAlnum(raw[k])) {
      size_t run = k;
      while (run < n && run - k < kMaxHTMLEntityName && IsAlnum(raw[run])) ++run;
      const HTMLEntity* match = nullptr;
      // Table names include their ";", so the complete name with ";" is tried first. Otherwise the
      // loop below shortens the run until a legacy name fits: "&notit;" tries "notit;", "notit",
      // "noti" and then finds "not".
      if (run < n && raw[run] == ';') match = FindHTMLEntity(raw.substr(k, run + 1 - k));
      for (size_t len = run - k; match == nullptr && len > 0; --len) {
        match = FindHTMLEntity(raw.substr(k, len));
      }
      if (match != nullptr) {
        const size_t after = k + match->name.size();
        // A legacy name without ";" stays as written before "=" or an
        // alphanumeric, where it is most likely part of a URL query.
        const bool legacy = match->name.back() != ';';
        // "&copy=2" stays as written, while "&copy x" resolves. A refused match falls through to
        // the literal "&" below, and no shorter name is tried.
        if (!(legacy && after < n && (raw[after] == '=' || IsAlnum(raw[after])))) {
          out.append(match->value);
          i = after;
          continue;
        }
      }
    }
    // Not a reference: write the "&" alone and go on with the byte after it, so the loop moves
    // forward even for "&&".
    out.push_back('&');
    i = k;
  }
}

bool HTMLTokenizer::TagNameIs(std::string_view lower) const {
  return EqualsLower(tag_name_, lower);
}

std::string HTMLTokenizer::TagName() const { return CanonicalName(tag_name_); }

bool HTMLTokenizer::Next() {
  const size_t n = in_.size();
  // Returning here leaves the fields of the last token as they were.
  if (pos_ >= n) return false;
  begin_ = pos_;
  tag_name_ = {};
  // clear() keeps the vector's storage, so later tags can reuse it. It also ends the life of
  // references callers took from Attributes().
  attrs_.clear();

  if (mode_ != Mode::kData) {
    // The end of the input stands for "no end tag"; plaintext always keeps this value.
    size_t end = n;
    if (mode_ == Mode::kScriptData) {
      end = FindScriptEnd(pos_);
    } else if (mode_ != Mode::kPlaintext) {
      end = FindRawTextEnd(pos_);
    }
    // Since pos_ < n, both conditions give a token of at least one byte. For "<script></script>"
    // end equals pos_, and no empty text token comes out.
    if (end == n || end > pos_) {
      // The content as one text token; the end tag follows in data mode.
      if (end != n) mode_ = Mode::kData;
      kind_ = HTMLTokenKind::kText;
      end_ = pos_ = end;
      return true;
    }
    // Falls through, so this same call returns the end tag as markup.
    mode_ = Mode::kData;  // the end tag comes at once
  }

  if (in_[pos_] == '<' && StartsMarkup(pos_)) {
    ScanMarkup(pos_);
    // The scanners set end_ past at least the "<", so each call makes progress.
    pos_ = end_;
    // End tags and dropped tags don't change the mode: a stray "</script>" is followed by ordinary
    // markup.
    if (kind_ == HTMLTokenKind::kStartTag || kind_ == HTMLTokenKind::kSelfClosingTag)
      EnterContentMode();
    return true;
  }
  // Text up to the next "<" that opens markup.
  size_t p = pos_ + 1;
  // The byte at pos_ belongs to the text already, so the search begins one byte later. A "<" that
  // opens nothing is stepped over, which keeps "a < b <3 </" in one token.
  while (p < n) {
    const void* lt = std::memchr(in_.data() + p, '<', n - p);
    if (lt == nullptr) {
      p = n;
      break;
    }
    p = static_cast<size_t>(static_cast<const char*>(lt) - in_.data());
    if (StartsMarkup(p)) break;
    ++p;
  }
  kind_ = HTMLTokenKind::kText;
  end_ = pos_ = p;
  return true;
}

void HTMLTokenizer::EnterContentMode() {
  switch (ContentOf(tag_name_)) {
    case Content::kNormal:
      return;
    case Content::kRawText:
      mode_ = Mode::kRawText;
      break;
    case Content::kRCData:
      mode_ = Mode::kRCData;
      break;
    case Content::kScriptData:
      mode_ = Mode::kScriptData;
      break;
    case Content::kPlaintext:
      mode_ = Mode::kPlaintext;
      // Nothing closes plaintext, so no end name is recorded.
      return;
  }
  // Next() resets tag_name_ at its start, so the name is kept apart for the search. It is as
  // written, which is why FindRawTextEnd() compares it without regard to case.
  raw_end_name_ = tag_name_;
}

// "<" opens a token other than text when a letter, "!" or "?" follows, or
// "/" and at least one more byte ("</" at the very end is text).
bool HTMLTokenizer::StartsMarkup(size_t at) const {
  // These bounds are what lets ScanMarkup() read the byte after "<", and the one after "</",
  // without checks of its own.
  if (at + 1 >= in_.size()) return false;
  const char c = in_[at + 1];
  if (IsAlpha(c) || c == '!' || c == '?') return true;
  return c == '/' && at + 2 < in_.size();
}

// Requires StartsMarkup(at). Each branch sets kind_ and end_, itself or through the scanner it
// calls.
void HTMLTokenizer::ScanMarkup(size_t at) {
  const size_t n = in_.size();
  const char c = in_[at + 1];
  if (IsAlpha(c)) {
    ScanTag(at, /*start=*/true);
    return;
  }
  if (c == '/') {
    const char d = in_[at + 2];
    if (IsAlpha(d)) {
      ScanTag(at, /*start=*/false);
    } else if (d == '>') {
      kind_ = HTMLTokenKind::kDropped;  // "</>": the standard drops it
      end_ = at + 3;
    } else {
      // Starts at the non-letter itself, which can't be ">" here.
      ScanUntilGreater(at + 2, HTMLTokenKind::kComment);
    }
    return;
  }
  if (c == '!') {
    // All four bytes of "<!--" must be there; a "<!-" at the end of the input is a bogus comment.
    if (at + 3 < n && in_[at + 2] == '-' && in_[at + 3] == '-') {
      ScanComment(at);
    } else if (at + 9 <= n && EqualsLower(in_.substr(at + 2, 7), "doctype")) {
      ScanUntilGreater(at + 9, HTMLTokenKind::kDoctype);
    } else {
      // Starting right after "<!" lets "<!>" end at its own ">".
      ScanUntilGreater(at + 2, HTMLTokenKind::kComment);  // bogus, "<![CDATA[" included
    }
    return;
  }
  ScanUntilGreater(at + 1, HTMLTokenKind::kComment);  // "<?": bogus
}

// Doctypes and bogus comments end at the first ">", or with the input.
void HTMLTokenizer::ScanUntilGreater(size_t from, HTMLTokenKind kind) {
  const size_t n = in_.size();
  kind_ = kind;
  // from can equal n, as with "<!" at the end of the input; then there is nothing to search.
  const void* gt = from < n ? std::memchr(in_.data() + from, '>', n - from) : nullptr;
  end_ = gt == nullptr ? n : static_cast<size_t>(static_cast<const char*>(gt) - in_.data()) + 1;
}

void HTMLTokenizer::ScanComment(size_t at) {
  enum class State { kStart, kStartDash, kComment, kEndDash, kEnd, kEndBang };
  const size_t n = in_.size();
  kind_ = HTMLTokenKind::kComment;
  State s = State::kStart;
  // The dashes of "<!--" are skipped, and the two start states alone allow the short forms. In
  // "<!--!>x-->" the first ">" doesn't close, because no "--" inside the comment precedes the "!".
  size_t p = at + 4;
  // The "<" states of the standard only report nested comments; they never
  // move the end, so they are left out.
  while (p < n) {
    const char c = in_[p];
    switch (s) {
      case State::kStart:
        if (c == '-') {
          s = State::kStartDash;
        } else if (c == '>') {
          end_ = p + 1;  // "<!-->"
          return;
        } else {
          s = State::kComment;
          // Leaves p unchanged, so kComment reads this byte again. The other uses of continue in
          // this loop work the same way.
          continue;
        }
        break;
      case State::kStartDash:
        if (c == '-') {
          s = State::kEnd;
        } else if (c == '>') {
          end_ = p + 1;  // "<!--->"
          return;
        } else {
          s = State::kComment;
          continue;
        }
        break;
      case State::kComment: {
        const void* dash = std::memchr(in_.data() + p, '-', n - p);
        if (dash == nullptr) {
          end_ = n;
          return;
        }
        // p now stands on the dash, and the step at the bottom of the loop moves past it.
        p = static_cast<size_t>(static_cast<const char*>(dash) - in_.data());
        s = State::kEndDash;
        break;
      }
      case State::kEndDash:
        if (c == '-') {
          s = State::kEnd;
        } else {
          s = State::kComment;
          continue;
        }
        break;
      case State::kEnd:
        if (c == '>') {
          end_ = p + 1;
          return;
        }
        // A further "-" stays in this state, so any number of dashes may precede the ">": " c
        // --->" ends at its ">".
        if (c == '!') {
          s = State::kEndBang;
        } else if (c != '-') {
          s = State::kComment;
          continue;
        }
        break;
      case State::kEndBang:
        if (c == '-') {
          // This dash may open a new end: after "--!" the bytes "-->" still close the comment.
          s = State::kEndDash;
        } else if (c == '>') {
          end_ = p + 1;  // "--!>"
          return;
        } else {
          s = State::kComment;
          continue;
        }
        break;
    }
    ++p;
  }
  // An unclosed comment takes the rest of the input and remains a comment, unlike a cut-off tag.
  end_ = n;
}

void HTMLTokenizer::ScanTag(size_t at, bool start) {
  enum class State {
    kBeforeAttrName,
    kAttrName,
    kAfterAttrName,
    kBeforeAttrValue,
    kAttrValueQuoted,
    kAttrValueUnquoted,
    kAfterAttrValueQuoted,
    kSelfClosingStart,
  };
  const size_t n = in_.size();
  // Skips "<" or "</". The name then runs to white space, "/" or ">", so quotes, "=" and "<" can
  // be part of it.
  size_t p = at + (start ? 1 : 2);
  const size_t name_begin = p;
  while (p < n && !IsHTMLSpace(in_[p]) && in_[p] != '/' && in_[p] != '>') ++p;
  tag_name_ = in_.substr(name_begin, p - name_begin);

  // p stands on the byte that ended the name, and the first state handles it.
  State s = State::kBeforeAttrName;
  size_t mark = 0;  // where the current attribute's name or value began
  char quote = 0;   // the quote of a quoted value
  // An end tag goes through the same states, so a quoted ">" can't close it: "</p x=\">\">" is one
  // token. Its attributes are then discarded and a closing "/" has no effect, so "</p/>" is a
  // plain end tag.
  auto emit = [&](HTMLTokenKind kind, size_t end) {
    kind_ = start ? kind : HTMLTokenKind::kEndTag;
    end_ = end;
    if (start) {
      DropDuplicateAttributes();
    } else {
      attrs_.clear();
    }
  };
  auto begin_attr = [&](size_t from) {
    // The name and value are filled in when their ends are found; until then they are empty views.
    attrs_.push_back(HTMLAttribute{});
    mark = from;
  };

  while (p < n) {
    const char c = in_[p];
    switch (s) {
      case State::kBeforeAttrName:
        if (IsHTMLSpace(c)) break;
        if (c == '/') {
          s = State::kSelfClosingStart;
        } else if (c == '>') {
          emit(HTMLTokenKind::kStartTag, p + 1);
          return;
        } else {
          begin_attr(p);  // "=" here starts a name too
          s = State::kAttrName;
        }
        break;
      case State::kAttrName:
        if (IsHTMLSpace(c) || c == '/' || c == '>' || c == '=') {
          attrs_.back().raw_name = in_.substr(mark, p - mark);
          s = c == '=' ? State::kBeforeAttrValue : State::kAfterAttrName;
          if (c == '=') {
            attrs_.back().has_value = true;
          } else {
            // White space, "/" and ">" are read again by kAfterAttrName, which decides what they
            // mean.
            continue;
          }
        }
        break;
      case State::kAfterAttrName:
        // Blanks may stand between a name and its "=", so "src = x" is one attribute.
        if (IsHTMLSpace(c)) break;
        if (c == '/') {
          s = State::kSelfClosingStart;
        } else if (c == '=') {
          attrs_.back().has_value = true;
          s = State::kBeforeAttrValue;
        } else if (c == '>') {
          emit(HTMLTokenKind::kStartTag, p + 1);
          return;
        } else {
          begin_attr(p);
          s = State::kAttrName;
        }
        break;
      case State::kBeforeAttrValue:
        if (IsHTMLSpace(c)) break;
        if (c == '"' || c == '\'') {
          quote = c;
          mark = p + 1;
          s = State::kAttrValueQuoted;
        } else if (c == '>') {
          emit(HTMLTokenKind::kStartTag, p + 1);  // "a=>": an empty value
          return;
        } else {
          // A "/" also lands here and becomes part of the value, as in "href=/x".
          mark = p;
          s = State::kAttrValueUnquoted;
        }
        break;
      case State::kAttrValueQuoted: {
        const void* q = std::memchr(in_.data() + p, quote, n - p);
        if (q == nullptr) {
          // Without a closing quote the loop ends and the whole rest of the input becomes a
          // dropped token.
          p = n;
          continue;
        }
        p = static_cast<size_t>(static_cast<const char*>(q) - in_.data());
        attrs_.back().raw_value = in_.substr(mark, p - mark);
        s = State::kAfterAttrValueQuoted;
        break;
      }
      case State::kAttrValueUnquoted:
        // "/" doesn't end an unquoted value: "<a href=x/>" has the value "x/" and is a start tag.
        if (IsHTMLSpace(c) || c == '>') {
          attrs_.back().raw_value = in_.substr(mark, p - mark);
          if (c == '>') {
            emit(HTMLTokenKind::kStartTag, p + 1);
            return;
          }
          s = State::kBeforeAttrName;
        }
        break;
      case State::kAfterAttrValueQuoted:
        if (IsHTMLSpace(c)) {
          s = State::kBeforeAttrName;
        } else if (c == '/') {
          s = State::kSelfClosingStart;
        } else if (c == '>') {
          emit(HTMLTokenKind::kStartTag, p + 1);
          return;
        } else {
          s = State::kBeforeAttrName;  // a missing blank between attributes
          continue;
        }
        break;
      case State::kSelfClosingStart:
        if (c == '>') {
          emit(HTMLTokenKind::kSelfClosingTag, p + 1);
          return;
        }
        // A "/" without ">" right after it is ignored: "<a / b>" has the one attribute b. The byte
        // is read again because it may begin a name.
        s = State::kBeforeAttrName;
        continue;
    }
    ++p;
  }
  // The input ended inside the tag: the standard emits nothing for it.
  kind_ = HTMLTokenKind::kDropped;
  end_ = n;
  // Clears what was gathered, so a cut-off tag matches no tag name and shows no attributes.
  tag_name_ = {};
  attrs_.clear();
}

void HTMLTokenizer::DropDuplicateAttributes() {
  const size_t count = attrs_.size();
  if (count < 2) return;
  size_t kept = 0;
  // Short lists are compared pairwise, which rarely allocates; longer ones use a set to avoid
  // quadratic time. Both paths must agree on which names are equal, so the set holds the form
  // SameName() compares.
  if (count <= 16) {
    for (size_t i = 0; i < count; ++i) {
      bool dup = false;
      for (size_t j = 0; j < kept && !dup; ++j)
        dup = SameName(attrs_[j].raw_name, attrs_[i].raw_name);
      // Kept entries move forward in place. kept never exceeds i, so no unread attribute is
      // overwritten.
      if (!dup) attrs_[kept++] = attrs_[i];
    }
  } else {
    std::unordered_set<std::string> seen;
    for (size_t i = 0; i < count; ++i) {
      if (seen.insert(CanonicalName(attrs_[i].raw_name)).second) attrs_[kept++] = attrs_[i];
    }
  }
  attrs_.resize(kept);
}

// RAWTEXT and RCDATA end at "</" + the element's name + white space, "/" or ">".
size_t HTMLTokenizer::FindRawTextEnd(size_t from) const {
  const size_t n = in_.size();
  const size_t len = raw_end_name_.size();
  size_t p = from;
  while (p < n) {
    const void* lt = std::memchr(in_.data() + p, '<', n - p);
    if (lt == nullptr) return n;
    p = static_cast<size_t>(static_cast<const char*>(lt) - in_.data());
    // The strict bound keeps the byte after the name readable. A "</style" that ends the input is
    // therefore text.
    if (p + 2 + len < n && in_[p + 1] == '/' && SameName(in_.substr(p + 2, len), raw_end_name_)) {
      const char d = in_[p + 2 + len];
      if (IsHTMLSpace(d) || d == '/' || d == '>') return p;
    }
    ++p;
  }
  return n;
}

// Script data: the end is "</script" + white space, "/" or ">" in the plain
// or the escaped state ("<!--" … "-->"), not in the double-escaped state
// (a "<script" inside the escaped text, up to its "</script").
size_t HTMLTokenizer::FindScriptEnd(size_t from) const {
  enum class State {
    kData,
    kEscaped,
    kEscapedDash,
    kEscapedDashDash,
    kDoubleEscaped,
    kDoubleEscapedDash,
    kDoubleEscapedDashDash,
  };
  const size_t n = in_.size();
  // "script" (any case) at p followed by white space, "/" or ">".
  auto script_word = [&](size_t p) {
    // Likewise needs a byte after the word: "</script" at the very end closes nothing, nor does
    // "</scriptx>".
    if (p + 6 >= n || !EqualsLower(in_.substr(p, 6), "script")) return false;
    const char d = in_[p + 6];
    return IsHTMLSpace(d) || d == '/' || d == '>';
  };
  State s = State::kData;
  size_t p = from;
  while (p < n) {
    const char c = in_[p];
    switch (s) {
      case State::kData: {
        const void* lt = std::memchr(in_.data() + p, '<', n - p);
        if (lt == nullptr) return n;
        p = static_cast<size_t>(static_cast<const char*>(lt) - in_.data());
        if (p + 1 < n && in_[p + 1] == '/') {
          if (script_word(p + 2)) return p;
        } else if (p + 3 < n && in_[p + 1] == '!' && in_[p + 2] == '-' && in_[p + 3] == '-') {
          // The dashes of "<!--" count toward "-->", so "<!-->" goes straight back to plain script
          // data.
          s = State::kEscapedDashDash;
          p += 4;
          continue;
        }
        break;
      }
      case State::kEscaped:
      case State::kEscapedDash:
      case State::kEscapedDashDash:
        if (c == '-') {
          // Two or more dashes in a row stay in the DashDash state, where a ">" closes the escaped
          // text.
          s = s == State::kEscaped ? State::kEscapedDash : State::kEscapedDashDash;
        } else if (c == '<') {
          if (p + 1 < n && in_[p + 1] == '/') {
            // The escaped state doesn't hide the end tag: in "<!-- x </script>" the script ends.
            if (script_word(p + 2)) return p;
            s = State::kEscaped;
          } else if (script_word(p + 1)) {
            s = State::kDoubleEscaped;
            p += 8;  // "<script" and the byte after it
            continue;
          } else {
            s = State::kEscaped;
          }
        } else if (c == '>' && s == State::kEscapedDashDash) {
          s = State::kData;
        } else {
          s = State::kEscaped;
        }
        break;
      case State::kDoubleEscaped:
      case State::kDoubleEscapedDash:
      case State::kDoubleEscapedDashDash:
        if (c == '-') {
          s = s == State::kDoubleEscaped ? State::kDoubleEscapedDash
                                         : State::kDoubleEscapedDashDash;
        } else if (c == '<') {
          s = State::kDoubleEscaped;
          if (p + 1 < n && in_[p + 1] == '/' && script_word(p + 2)) {
            // Inside double-escaped text the end tag only steps back to escaped. In
            // "<!--<script>x</script>y</script>" the second end tag is the one returned.
            s = State::kEscaped;
            p += 9;  // "</script" and the byte after it
            continue;
          }
        } else if (c == '>' && s == State::kDoubleEscapedDashDash) {
          s = State::kData;
        } else {
          s = State::kDoubleEscaped;
        }
        break;
    }
    ++p;
  }
  // Without an end tag the rest of the input is script text.
  return n;
}

}  // namespace bellwick::server::internal
