// A streaming multipart/form-data parser and the form it builds.
//
//   rt::Result<std::unique_ptr<handler::MultipartForm>> form =
//       co_await handler::ReadMultipartForm(req, 100 << 20, {});
//   if (!form && rt::Is(form.error(), net::ErrBodyTooLarge)) -> 413
//   if (!form) -> 400 "invalid multipart form"
//   std::optional<std::string> workdir = (*form)->Value("workdir");
//   for (const handler::FormFile* f : (*form)->Files("files")) {
//     rt::Result<handler::FormFileReader> r = f->Open();
//     rt::Result<size_t> n = r->Read(buf, sizeof buf);      // 0 at the end
//   }
//
//   // Without a request: feed bytes as they come, in pieces of any size.
//   rt::Result<handler::MultipartParser> p = handler::MultipartParser::New(content_type, {});
//   rt::Error err = p->Feed(bytes);  ...  err = p->Finish();
//   std::unique_ptr<handler::MultipartForm> form = p->TakeForm();
//
// The parser is a state machine over the body (preamble, delimiter, part
// headers, part body, epilogue) that keeps only what it cannot decide yet:
// less than one delimiter of body bytes, or a part's header block. A part
// whose Content-Disposition has a non-empty "filename" is a file (its name
// kept exactly as sent); any other part is a text value. File bytes are held
// in memory up to the limit for all files together; a file that would pass
// it goes to the form's temporary file (0600 in $TMPDIR, unlinked as soon as
// it is made, so none outlives the process). A form has at most one such
// file, whatever its number of parts: the files on disk lie one after the
// other in it, each at its own offset, and it closes when the last of them
// goes. Writing it is blocking I/O: ReadMultipartForm feeds the parser on
// the blocking pool while it does.
// Every refusal wraps ErrInvalidMultipart.
#pragma once

#include <boost/asio/awaitable.hpp>
#include <cstddef>
#include <cstdint>
#include <memory>
#include <optional>
#include <string>
#include <string_view>
#include <utility>
#include <vector>

#include "net/http.h"
#include "rt/error.h"

namespace bellwick::handler {

inline const rt::Error ErrInvalidMultipart = rt::NewError("invalid multipart form");

struct MultipartLimits {
  // File bytes held in memory, all files together; the rest goes to disk.
  size_t max_memory = 32 << 20;
  // Text values, all together.
  size_t max_value_bytes = 10 << 20;
  // One part's header block, its blank line included.
  size_t max_header_bytes = 16 << 10;
  size_t max_parts = 10000;
};

class FormFile;
namespace internal {
class SpillFile;
}

// Reads one file of the form from its start; blocking for a file on disk.
class FormFileReader {
 public:
  FormFileReader() = default;
  // Up to n bytes; 0 at the end.
  rt::Result<size_t> Read(char* buf, size_t n);
  rt::Error Close();

 private:
  friend class FormFile;
  const FormFile* file_ = nullptr;
  uint64_t pos_ = 0;
};

class FormFile {
 public:
  FormFile() = default;
  FormFile(const FormFile&) = delete;
  FormFile& operator=(const FormFile&) = delete;
  ~FormFile();

  const std::string& Field() const { return field_; }
  // As sent in the part's Content-Disposition.
  const std::string& FileName() const { return filename_; }
  // The part's "Content-Type" as sent ("" when absent).
  const std::string& ContentType() const { return content_type_; }
  int64_t Size() const { return static_cast<int64_t>(size_); }
  bool OnDisk() const { return spill_ != nullptr; }

  rt::Result<FormFileReader> Open() const;
  // The whole file (blocking for a file on disk).
  rt::Result<std::string> ReadAll() const;
  // The same, moving the bytes out when they are held in memory (the file
  // is empty afterwards).
  rt::Result<std::string> TakeAll();

 private:
  friend class MultipartParser;
  friend class FormFileReader;
  rt::Result<std::string> ReadFromDisk() const;
  std::string field_, filename_, content_type_;
  std::string mem_;
  // On disk: the form's temporary file, from `offset_` on.
  std::shared_ptr<internal::SpillFile> spill_;
  uint64_t offset_ = 0;
  uint64_t size_ = 0;
};

struct MultipartForm {
  // Text values and files, each in the order of their parts.
  std::vector<std::pair<std::string, std::string>> values;
  std::vector<std::unique_ptr<FormFile>> files;

  // The first value of that name.
  std::optional<std::string> Value(std::string_view name) const;
  std::vector<std::string> Values(std::string_view name) const;
  std::vector<const FormFile*> Files(std::string_view name) const;
  std::vector<FormFile*> Files(std::string_view name);
};

class MultipartParser {
 public:
  // `content_type` must be multipart/form-data with a boundary (quoted or not).
  static rt::Result<MultipartParser> New(std::string_view content_type, MultipartLimits limits);

  MultipartParser(MultipartParser&&) = default;
  MultipartParser& operator=(MultipartParser&&) = default;

  // The next body bytes, in pieces of any size.
  rt::Error Feed(std::string_view data);
  // The end of the body: the closing delimiter must have been seen.
  rt::Error Finish();
  // True when the next Feed may write to disk (a file part is on disk or
  // file memory is near its limit).
  bool MayWriteToDisk(size_t next) const;
  // The form; its files on disk keep the temporary file open, the parser
  // no longer does.
  std::unique_ptr<MultipartForm> TakeForm() {
    spill_.reset();
    return std::move(form_);
  }

 private:
  enum class State { kPreamble, kAfterDelimiter, kHeaders, kBody, kEpilogue, kFailed };
  MultipartParser() = default;
  rt::Error Fail(std::string_view why);
  rt::Error StartPart(std::string_view block);
  rt::Error PartData(std::string_view data);
  void EndPart();

  MultipartLimits limits_;
  std::string delim_;  // "\r\n--" + boundary
  State state_ = State::kPreamble;
  std::string buf_;  // bytes not yet decided
  size_t parts_ = 0;
  size_t value_bytes_ = 0;
  size_t file_memory_ = 0;
  size_t padding_ = 0;
  // The form's temporary file, made for its first file on disk.
  std::shared_ptr<internal::SpillFile> spill_;
  // The part being read: a text value or a file.
  bool in_file_ = false;
  bool skip_part_ = false;
  std::string value_name_, value_;
  std::unique_ptr<FormFile> file_;
  std::unique_ptr<MultipartForm> form_;
};

// The boundary of a multipart/form-data content type; none when the type is
// another or the boundary is missing or malformed.
std::optional<std::string> MultipartBoundary(std::string_view content_type);

// Reads the request's body through the parser. A declared length over
// `body_limit` is refused unread; the decoded bytes of a chunked body are
// counted. Errors: net::ErrBodyTooLarge, ErrInvalidMultipart (wrapped), the
// body read's error.
boost::asio::awaitable<rt::Result<std::unique_ptr<MultipartForm>>> ReadMultipartForm(
    net::Request& req, uint64_t body_limit, MultipartLimits limits);

}  // namespace bellwick::handler
