/*
 * Turns a multipart/form-data body into a form of text values and files, fed in pieces of whatever
 * size arrives. A boundary taken from the content type gives the delimiter the parser looks for;
 * Feed walks its states over a carry-over buffer, and each part passes from StartPart through
 * PartData to EndPart, which hands it to the form. File bytes start in memory and move to one
 * shared temporary file when the limit would be passed. ReadMultipartForm drives this for a
 * request: batches, Feed, then Finish, then TakeForm. Readers borrow the files, which the form
 * owns.
 */
#include "handler/multipart.h"

#include <fcntl.h>
#include <sys/stat.h>
#include <unistd.h>

#include <cerrno>
#include <cstdlib>
#include <cstring>

#include "net/http.h"
#include "rt/runtime.h"

namespace bellwick::handler {

namespace {

// ASCII only and independent of the locale; bytes from 0x80 up pass unchanged.
char Lower(char c) { return (c >= 'A' && c <= 'Z') ? static_cast<char>(c - 'A' + 'a') : c; }

std::string LowerCopy(std::string_view s) {
  std::string out(s);
  for (char& c : out) c = Lower(c);
  return out;
}

// The range test has to come first: it turns away NUL, which strchr would otherwise find as the
// terminator of its list. The casts keep bytes from 0x80 up out of the negative range where char
// is signed.
bool IsTokenChar(char c) {
  if (static_cast<unsigned char>(c) <= 0x20 || static_cast<unsigned char>(c) >= 0x7f) return false;
  return std::strchr("()<>@,;:\\\"/[]?=", c) == nullptr;
}

using Params = std::vector<std::pair<std::string, std::string>>;

// "type/subtype; a=b; c=\"d e\"" into the lower-case type and its
// parameters (names lower-cased, quoted values unescaped); none when
// malformed or a parameter repeats. With `literal_backslashes` a backslash
// in a quoted value is kept as sent unless a quote follows it (browsers send
// file names with their backslashes unescaped, "C:\Users\me\a.pdf").
std::optional<std::pair<std::string, Params>> ParseMediaType(std::string_view v,
                                                             bool literal_backslashes = false) {
  size_t semi = v.find(';');
  std::string type = LowerCopy(net::TrimOWS(v.substr(0, semi)));
  if (type.empty()) return std::nullopt;
  Params params;
  std::string_view rest = semi == std::string_view::npos ? std::string_view() : v.substr(semi);
  // Each round takes one "; name = value", with blanks allowed around each piece. Something left
  // over after a value, as in a="b"c, shows up here as a missing ";" and refuses the whole header.
  while (!rest.empty()) {
    rest = net::TrimOWS(rest);
    if (rest.empty()) break;
    if (rest.front() != ';') return std::nullopt;
    rest.remove_prefix(1);
    rest = net::TrimOWS(rest);
    if (rest.empty()) break;  // a trailing ";"
    size_t i = 0;
    while (i < rest.size() && IsTokenChar(rest[i])) ++i;
    if (i == 0) return std::nullopt;
    std::string name = LowerCopy(rest.substr(0, i));
    rest.remove_prefix(i);
    rest = net::TrimOWS(rest);
    if (rest.empty() || rest.front() != '=') return std::nullopt;
    rest.remove_prefix(1);
    rest = net::TrimOWS(rest);
    std::string value;
    if (!rest.empty() && rest.front() == '"') {
      size_t k = 1;
      bool closed = false;
      for (; k < rest.size(); ++k) {
        char c = rest[k];
        // An escape pushes the byte after the backslash and skips it, so an escaped quote does not
        // end the value: "a\"b" gives a"b in both modes, while "a\b" gives ab by default and a\b
        // with literal_backslashes.
        if (c == '\\' && k + 1 < rest.size() && (!literal_backslashes || rest[k + 1] == '"')) {
          value.push_back(rest[++k]);
        } else if (c == '"') {
          closed = true;
          ++k;
          break;
        } else {
          value.push_back(c);
        }
      }
      if (!closed) return std::nullopt;
      rest.remove_prefix(k);
    } else {
      size_t k = 0;
      while (k < rest.size() && IsTokenChar(rest[k])) ++k;
      // An unquoted value needs at least one character; a quoted one may be empty, as in
      // filename="".
      if (k == 0) return std::nullopt;
      value.assign(rest.substr(0, k));
      rest.remove_prefix(k);
    }
    // Names are already lower-case here, so "Name=a; name=b" counts as a repeat. Refusing it
    // leaves no question of which value holds.
    for (const auto& [n, _] : params)
      if (n == name) return std::nullopt;
    params.emplace_back(std::move(name), std::move(value));
  }
  return std::make_pair(std::move(type), std::move(params));
}

// The pointer leads into `params` and is good only while that vector lives unchanged. Null means
// absent, which differs from present but empty.
const std::string* Param(const Params& params, std::string_view name) {
  for (const auto& [n, v] : params)
    if (n == name) return &v;
  return nullptr;
}

// A temporary file readable by its owner only that has no name: O_TMPFILE
// where the file system offers it, else mkstemp and an unlink at once.
rt::Result<int> TempFile() {
  const char* env = std::getenv("TMPDIR");
  std::string dir = (env != nullptr && *env != '\0') ? env : "/tmp";
  // O_TMPFILE is given the directory, not a file name. Whatever the reason for a failure here, the
  // named way below is tried, and only its error is reported.
  int fd = ::open(dir.c_str(), O_TMPFILE | O_RDWR | O_CLOEXEC, 0600);
  if (fd >= 0) return fd;
  std::string path = dir + "/bellwick-upload-XXXXXX";
  // Replaces the X's in `path` with the name it made, so the unlink that follows must use the same
  // string.
  fd = ::mkostemp(path.data(), O_CLOEXEC);
  if (fd < 0) return rt::NewError(std::string("create temporary file: ") + std::strerror(errno));
  ::unlink(path.c_str());
  ::fchmod(fd, 0600);
  return fd;
}

// What a file on disk is read whole in: small enough to stay in cache
// between the read and the copy into the string.
constexpr size_t kTakePiece = 1 << 20;

}  // namespace

namespace internal {

// The one temporary file of a form: its files on disk are appended one
// after the other, and each reads its own range.
class SpillFile {
 public:
  // Takes ownership of the descriptor; the destructor closes it, hence no copies. Files share this
  // object through shared_ptr.
  explicit SpillFile(int fd) : fd_(fd) {}
  SpillFile(const SpillFile&) = delete;
  SpillFile& operator=(const SpillFile&) = delete;
  ~SpillFile() { ::close(fd_); }

  int fd() const { return fd_; }
  // Where the next bytes go.
  uint64_t end() const { return end_; }

  // Writes at end_ by position, so a short write simply goes on with the rest and readers using
  // pread do not disturb it. After an error end_ covers just the bytes that were written.
  rt::Error Append(std::string_view data) {
    while (!data.empty()) {
      ssize_t n = ::pwrite(fd_, data.data(), data.size(), static_cast<off_t>(end_));
      if (n < 0) {
        if (errno == EINTR) continue;
        return rt::NewError(std::string("write temporary file: ") + std::strerror(errno));
      }
      data.remove_prefix(static_cast<size_t>(n));
      end_ += static_cast<uint64_t>(n);
    }
    return {};
  }

 private:
  int fd_;
  uint64_t end_ = 0;
};

}  // namespace internal

// ---- Files and the form ----

FormFile::~FormFile() = default;

// The reader keeps a plain pointer to this file, so the file must outlive it. Each reader has its
// own position, and several can read the same file independently.
rt::Result<FormFileReader> FormFile::Open() const {
  FormFileReader r;
  r.file_ = this;
  return r;
}

rt::Result<std::string> FormFile::ReadAll() const {
  if (!spill_) return mem_;
  return ReadFromDisk();
}

// In pieces into a string sized once, so each byte is written to the
// string's memory once.
rt::Result<std::string> FormFile::ReadFromDisk() const {
  std::string out;
  out.reserve(size_);
  // Left uninitialised on purpose: only the bytes that Read filled are copied out.
  std::unique_ptr<char[]> piece = std::make_unique_for_overwrite<char[]>(kTakePiece);
  rt::Result<FormFileReader> r = Open();
  if (!r) return r.error();
  while (out.size() < size_) {
    rt::Result<size_t> n = r->Read(piece.get(), kTakePiece);
    if (!n) return n.error();
    // Zero bytes before size_ is reached means the temporary file is shorter than recorded;
    // without this check the loop would never end.
    if (*n == 0) return rt::NewError("read uploaded file: unexpected end");
    out.append(piece.get(), *n);
  }
  return out;
}

// A file on disk is read and stays as it was, so it can be taken again. One in memory gives up its
// string, and size_ goes to zero with it so that Size() agrees.
rt::Result<std::string> FormFile::TakeAll() {
  if (spill_) return ReadFromDisk();
  size_ = 0;
  return std::move(mem_);
}

rt::Result<size_t> FormFileReader::Read(char* buf, size_t n) {
  if (file_ == nullptr) return rt::NewError("read uploaded file: not open");
  uint64_t left = file_->size_ - pos_;
  // Capping at the bytes left matters on disk: the next file's bytes follow directly in the same
  // temporary file. Zero comes back at the end, and also when n is 0.
  size_t take = static_cast<size_t>(std::min<uint64_t>(left, n));
  if (take == 0) return size_t{0};
  if (!file_->spill_) {
    std::memcpy(buf, file_->mem_.data() + pos_, take);
    pos_ += take;
    return take;
  }
  for (;;) {
    // pos_ counts from the start of this file, offset_ from the start of the temporary one. With
    // files of 100 and 50 bytes on disk, the second has offset_ 100, and its reader at pos_ 10
    // reads from 110.
    ssize_t got =
        ::pread(file_->spill_->fd(), buf, take, static_cast<off_t>(file_->offset_ + pos_));
    if (got < 0 && errno == EINTR) continue;
    if (got < 0) return rt::NewError(std::string("read uploaded file: ") + std::strerror(errno));
    pos_ += static_cast<uint64_t>(got);
    return static_cast<size_t>(got);
  }
}

// Only forgets the file; the descriptor belongs to the SpillFile. A Read or a second Close
// afterwards gives an error.
rt::Error FormFileReader::Close() {
  if (file_ == nullptr) return rt::NewError("close uploaded file: not open");
  file_ = nullptr;
  return {};
}

// Returns a copy. A field sent empty gives "", a field not sent gives none.
std::optional<std::string> MultipartForm::Value(std::string_view name) const {
  for (const auto& [n, v] : values)
    if (n == name) return v;
  return std::nullopt;
}

std::vector<std::string> MultipartForm::Values(std::string_view name) const {
  std::vector<std::string> out;
  for (const auto& [n, v] : values)
    if (n == name) out.push_back(v);
  return out;
}

// The pointers stay owned by the form and are good as long as it keeps those files.
std::vector<const FormFile*> MultipartForm::Files(std::string_view name) const {
  std::vector<const FormFile*> out;
  for (const auto& f : files)
    if (f->Field() == name) out.push_back(f.get());
  return out;
}

std::vector<FormFile*> MultipartForm::Files(std::string_view name) {
  std::vector<FormFile*> out;
  for (const auto& f : files)
    if (f->Field() == name) out.push_back(f.get());
  return out;
}

// ---- The parser ----

std::optional<std::string> MultipartBoundary(std::string_view content_type) {
  auto mt = ParseMediaType(content_type);
  // The type was lower-cased by ParseMediaType, so its case does not matter; the boundary keeps
  // its case, since the delimiter is matched byte for byte.
  if (!mt || mt->first != "multipart/form-data") return std::nullopt;
  const std::string* b = Param(mt->second, "boundary");
  // RFC 2046 allows a boundary of 1 to 70 characters.
  if (b == nullptr || b->empty() || b->size() > 70) return std::nullopt;
  for (char c : *b) {
    // RFC 2046 bchars; a boundary may not end in a blank.
    if (!((c >= '0' && c <= '9') || (c >= 'a' && c <= 'z') || (c >= 'A' && c <= 'Z') ||
          std::strchr("'()+_,-./:=? ", c) != nullptr)) {
      return std::nullopt;
    }
  }
  if (b->back() == ' ') return std::nullopt;
  return *b;
}

rt::Result<MultipartParser> MultipartParser::New(std::string_view content_type,
                                                 MultipartLimits limits) {
  std::optional<std::string> boundary = MultipartBoundary(content_type);
  if (!boundary)
    return rt::WithCause("invalid multipart form: no valid boundary", ErrInvalidMultipart);
  MultipartParser p;
  p.limits_ = limits;
  // The line break before "--" is part of the delimiter, so it is never counted as content:
  // "hello\r\n--abc" yields a body of "hello".
  p.delim_ = "\r\n--" + *boundary;
  // The first delimiter may open the body without a line break before it.
  p.buf_ = "\r\n";
  p.form_ = std::make_unique<MultipartForm>();
  return p;
}

// Callers may hold views into buf_, which is emptied here, so they must not read them after a
// failure.
rt::Error MultipartParser::Fail(std::string_view why) {
  state_ = State::kFailed;
  buf_.clear();
  return rt::WithCause("invalid multipart form: " + std::string(why), ErrInvalidMultipart);
}

bool MultipartParser::MayWriteToDisk(size_t next) const {
  if (state_ != State::kBody && state_ != State::kHeaders && state_ != State::kAfterDelimiter)
    return false;
  // Once the current file is on disk, its further bytes go there too, however few they are.
  if (in_file_ && file_ && file_->spill_) return true;
  // An upper bound: it counts the undecided bytes and the coming ones as if all were file content.
  // It can therefore be true for a Feed that ends up writing nothing, which costs only a trip to
  // the blocking pool.
  return file_memory_ + buf_.size() + next > limits_.max_memory;
}

rt::Error MultipartParser::StartPart(std::string_view block) {
  // Parts without a name count as well, though they are dropped; exactly max_parts is still
  // allowed.
  if (++parts_ > limits_.max_parts) return Fail("too many parts");
  std::string disposition, content_type;
  // Header lines; a line that starts with a blank continues the one before.
  std::vector<std::pair<std::string, std::string>> fields;
  while (!block.empty()) {
    size_t eol = block.find("\r\n");
    std::string_view line = block.substr(0, eol);
    block = eol == std::string_view::npos ? std::string_view() : block.substr(eol + 2);
    if (line.empty()) continue;
    // A continuation is joined with a single blank. With no field before it, the line falls
    // through to the checks below and fails, since a blank is not allowed in a header name.
    if ((line.front() == ' ' || line.front() == '\t') && !fields.empty()) {
      fields.back().second.push_back(' ');
      fields.back().second.append(net::TrimOWS(line));
      continue;
    }
    size_t colon = line.find(':');
    if (colon == std::string_view::npos || colon == 0) return Fail("malformed part header");
    std::string_view name = line.substr(0, colon);
    for (char c : name)
      if (!IsTokenChar(c)) return Fail("malformed part header");
    fields.emplace_back(LowerCopy(name), std::string(net::TrimOWS(line.substr(colon + 1))));
  }
  bool have_disposition = false, have_type = false;
  // If a header repeats within a part, the first one holds.
  for (auto& [n, v] : fields) {
    if (n == "content-disposition" && !have_disposition) {
      disposition = v;
      have_disposition = true;
    } else if (n == "content-type" && !have_type) {
      content_type = v;
      have_type = true;
    }
  }
  std::string name, filename;
  if (have_disposition) {
    auto d = ParseMediaType(disposition, /*literal_backslashes=*/true);
    // A disposition that is malformed or of another type leaves `name` empty, so the part is
    // skipped below and the form as a whole is not refused.
    if (d && d->first == "form-data") {
      if (const std::string* n = Param(d->second, "name")) name = *n;
      if (const std::string* f = Param(d->second, "filename")) filename = *f;
    }
  }
  in_file_ = !filename.empty();
  value_name_.clear();
  value_.clear();
  file_.reset();
  if (name.empty()) {
    // A part without a form name belongs to no field; it is read and dropped.
    in_file_ = false;
    value_name_.clear();
    skip_part_ = true;
    return {};
  }
  skip_part_ = false;
  if (in_file_) {
    file_ = std::make_unique<FormFile>();
    file_->field_ = std::move(name);
    file_->filename_ = std::move(filename);
    file_->content_type_ = std::move(content_type);
  } else {
    value_name_ = std::move(name);
  }
  return {};
}

rt::Error MultipartParser::PartData(std::string_view data) {
  if (data.empty() || skip_part_) return {};
  if (!in_file_) {
    // The total runs over all text values of the form and is checked before the bytes are stored.
    // Reaching the limit exactly is allowed.
    value_bytes_ += data.size();
    if (value_bytes_ > limits_.max_value_bytes) return Fail("text values too large");
    value_.append(data);
    return {};
  }
  FormFile& f = *file_;
  // Tests the total with the new bytes before they are stored. With a limit of 100, file A holding
  // 60 and file B 30, another 20 for B makes 110: B's 30 bytes move to disk, file_memory_ falls
  // back to 60 and the 20 follow them. A stays in memory, and a later small file may do so too.
  if (!f.spill_ && file_memory_ + data.size() > limits_.max_memory) {
    if (!spill_) {
      rt::Result<int> fd = TempFile();
      if (!fd) return Fail(fd.error().Message());
      spill_ = std::make_shared<internal::SpillFile>(*fd);
    }
    // Parts are read one at a time, so this file's bytes are the last ones
    // of the form's file until the part ends.
    f.spill_ = spill_;
    // Must be read before the Append below, which moves the end forward.
    f.offset_ = spill_->end();
    file_memory_ -= f.mem_.size();
    if (rt::Error err = spill_->Append(f.mem_)) return Fail(err.Message());
    // Swapping with an empty string gives the memory back; clear() could keep the capacity.
    std::string().swap(f.mem_);
  }
  if (f.spill_) {
    if (rt::Error err = f.spill_->Append(data)) return Fail(err.Message());
  } else {
    f.mem_.append(data);
    file_memory_ += data.size();
  }
  f.size_ += data.size();
  return {};
}

// PartData returns early on empty data, yet the part still ends here, so an empty field or an
// empty file does appear in the form.
void MultipartParser::EndPart() {
  if (skip_part_) {
    skip_part_ = false;
    return;
  }
  if (in_file_) {
    form_->files.push_back(std::move(file_));
  } else {
    form_->values.emplace_back(std::move(value_name_), std::move(value_));
  }
  in_file_ = false;
  value_name_.clear();
  value_.clear();
}

// Appends to what was left over and runs the states until one needs more bytes or fails. After the
// closing delimiter further bytes are ignored; after a failure each call fails again.
rt::Error MultipartParser::Feed(std::string_view data) {
  if (state_ == State::kFailed) return Fail("parser failed before");
  if (state_ == State::kEpilogue) return {};
  buf_.append(data);
  size_t pos = 0;  // what is decided in buf_
  // The longest tail that could still be the start of a delimiter. For boundary "abc" the
  // delimiter has 7 bytes and `keep` is 6: from "hello\r\n--ab" the body releases "hello" and
  // holds back "\r\n--ab" until the next Feed decides it.
  const size_t keep = delim_.size() - 1;
  rt::Error err;
  for (bool more = true; more && !err;) {
    std::string_view rest(buf_.data() + pos, buf_.size() - pos);
    switch (state_) {
      case State::kPreamble: {
        size_t at = rest.find(delim_);
        if (at == std::string_view::npos) {
          if (rest.size() > keep) pos += rest.size() - keep;
          more = false;
          break;
        }
        pos += at + delim_.size();
        state_ = State::kAfterDelimiter;
        padding_ = 0;
        break;
      }
      case State::kAfterDelimiter: {
        if (rest.size() < 2) {
          more = false;
          break;
        }
        // "--" right after the delimiter closes the body; after transport
        // padding it is no closing delimiter but a malformed one. (The
        // padding may have been taken by an earlier Feed.)
        if (padding_ == 0 && rest[0] == '-' && rest[1] == '-') {
          pos = buf_.size();
          state_ = State::kEpilogue;
          more = false;
          break;
        }
        // Transport padding (blanks) may follow a delimiter before its line break.
        size_t i = 0;
        while (i < rest.size() && (rest[i] == ' ' || rest[i] == '\t')) ++i;
        // Added up across calls, so padding that arrives a byte at a time meets the same cap.
        padding_ += i;
        pos += i;
        if (padding_ > 1024) {
          err = Fail("malformed delimiter");
          break;
        }
        rest.remove_prefix(i);
        // A lone "\r" may be the first half of the line break, so wait for the next byte.
        if (rest.size() < 2) {
          more = false;
          break;
        }
        if (rest[0] != '\r' || rest[1] != '\n') {
          err = Fail("malformed delimiter");
          break;
        }
        pos += 2;
        state_ = State::kHeaders;
        break;
      }
      case State::kHeaders: {
        // A part with no headers has just its blank line here, which the search for "\r\n\r\n"
        // would miss. The empty block has no name, so the part is counted and dropped.
        if (rest.size() >= 2 && rest[0] == '\r' && rest[1] == '\n') {
          pos += 2;
          err = StartPart({});
          state_ = State::kBody;
          break;
        }
        size_t at = rest.find("\r\n\r\n");
        if (at == std::string_view::npos) {
          // Without this the buffer would grow for as long as no blank line came.
          if (rest.size() > limits_.max_header_bytes) err = Fail("part header too large");
          more = false;
          break;
        }
        // The 4 counts the last header's line break and the blank line. With the default of 16384,
        // a block found at 16380 passes and one at 16381 does not.
        if (at + 4 > limits_.max_header_bytes) {
          err = Fail("part header too large");
          break;
        }
        // The block keeps the last header's line break but not the blank line: for "A: b\r\n\r\n"
        // `at` is 4, StartPart gets 6 bytes and pos moves on by 8.
        err = StartPart(rest.substr(0, at + 2));
        pos += at + 4;
        state_ = State::kBody;
        break;
      }
      case State::kBody: {
        size_t at = rest.find(delim_);
        if (at == std::string_view::npos) {
          if (rest.size() > keep) {
            err = PartData(rest.substr(0, rest.size() - keep));
            pos += rest.size() - keep;
          }
          more = false;
          break;
        }
        err = PartData(rest.substr(0, at));
        // Leave before EndPart, so a part cut short by an error never enters the form.
        if (err) break;
        EndPart();
        pos += at + delim_.size();
        state_ = State::kAfterDelimiter;
        padding_ = 0;
        break;
      }
      case State::kEpilogue:
        pos = buf_.size();
        more = false;
        break;
      case State::kFailed:
        more = false;
        break;
    }
  }
  if (err) return err;
  // Dropped once per call and not per step: `rest` points into buf_ while the loop runs, and each
  // erase moves the remaining bytes down.
  buf_.erase(0, pos);
  return {};
}

// Call it after the last Feed and before TakeForm; it is what tells a body that was cut off from a
// complete one.
rt::Error MultipartParser::Finish() {
  if (state_ == State::kFailed) return Fail("parser failed before");
  if (state_ != State::kEpilogue) return Fail("no closing delimiter");
  return {};
}

boost::asio::awaitable<rt::Result<std::unique_ptr<MultipartForm>>> ReadMultipartForm(
    net::Request& req, uint64_t body_limit, MultipartLimits limits) {
  // The content type and the declared length are both checked before any of the body is read.
  rt::Result<MultipartParser> made = MultipartParser::New(req.Header("Content-Type"), limits);
  if (!made) co_return made.error();
  if (std::optional<uint64_t> declared = req.ContentLength(); declared && *declared > body_limit) {
    co_return net::ErrBodyTooLarge;
  }
  MultipartParser parser = std::move(*made);
  constexpr size_t kBatch = 1 << 20;
  std::string batch(kBatch, '\0');
  uint64_t total = 0;
  for (;;) {
    // Gather up to one batch, so that a feed that writes to disk moves to
    // the blocking pool once per batch and not once per socket read.
    size_t have = 0;
    bool end = false;
    while (have < kBatch) {
      rt::Result<size_t> n = co_await req.ReadSome(batch.data() + have, kBatch - have);
      if (!n) co_return n.error();
      if (*n == 0) {
        end = true;
        break;
      }
      have += *n;
      total += *n;
      // Checked before the bytes reach the parser, so nothing past the limit is parsed or stored.
      // It also covers a body that declares no length.
      if (total > body_limit) co_return net::ErrBodyTooLarge;
      // From 64 KiB on, a batch that will stay in memory is fed without waiting for more; one that
      // may go to disk keeps filling up to 1 MiB.
      if (have >= 64 << 10 && !parser.MayWriteToDisk(have)) break;
    }
    std::string_view piece(batch.data(), have);
    rt::Error err;
    if (parser.MayWriteToDisk(have)) {
      // Capturing by reference works because this coroutine stays suspended, with `parser` and
      // `piece` alive in its frame, until the feed is done.
      err = co_await rt::Offload([&] { return parser.Feed(piece); });
    } else {
      err = parser.Feed(piece);
    }
    if (err) co_return err;
    // The last batch may be partly filled, so it is fed before the loop ends.
    if (end) break;
  }
  if (rt::Error err = parser.Finish()) co_return err;
  co_return parser.TakeForm();
}

}  // namespace bellwick::handler
