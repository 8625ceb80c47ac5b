// Fuzz target of the multipart/form-data parser. The first byte picks the
// mode and the feeding: bit 0 set, the rest is a raw body under the boundary
// "b"; clear, the rest describes a form (PartSpec below) that is written out
// here, with the boundary bits 1-2 pick. Bit 3 keeps files in memory only up
// to 16 bytes (the rest goes to disk); bits 4-7 give the size of the pieces
// the body is fed in (0: all at once). Promises: a body written from a form
// parses back to that form (values and files in order, names, file names,
// content types and bytes exactly); any body gives the same answer however
// it is cut into pieces; every refusal is ErrInvalidMultipart.
#include <memory>
#include <string>
#include <vector>

#include "fuzz/fuzz_target.h"
#include "handler/multipart.h"

namespace handler = bellwick::handler;
namespace fuzz = bellwick::fuzz;
namespace rt = bellwick::rt;

namespace {

constexpr const char* kBoundaries[] = {"b", "----WebKitFormBoundary7MA4YWxkTrZu0gW",
                                       "x'()+_,-./:=? z", "--"};

struct Part {
  std::string name;
  std::optional<std::string> filename;
  std::optional<std::string> content_type;
  std::string content;
};

// A name the form can carry in a quoted parameter: no quote, backslash or
// control character.
std::string Name(std::string_view raw) {
  std::string out;
  for (char c : raw) {
    const auto u = static_cast<unsigned char>(c);
    if (u >= 0x20 && u != 0x7f && c != '"' && c != '\\') out.push_back(c);
  }
  return out;
}

// The parse of `body`, fed in pieces of `piece` bytes (0: at once): the form,
// or null after a refusal.
std::unique_ptr<handler::MultipartForm> Parse(std::string_view content_type, std::string_view body,
                                              size_t piece,
                                              const handler::MultipartLimits& limits) {
  rt::Result<handler::MultipartParser> p = handler::MultipartParser::New(content_type, limits);
  fuzz::Require(p.ok(), "the content type is accepted");
  rt::Error err;
  if (piece == 0) {
    err = p->Feed(body);
  } else {
    for (size_t at = 0; at < body.size() && !err; at += piece)
      err = p->Feed(body.substr(at, piece));
  }
  if (!err) err = p->Finish();
  if (err) {
    fuzz::Require(rt::Is(err, handler::ErrInvalidMultipart), "a refusal is ErrInvalidMultipart");
    return nullptr;
  }
  std::unique_ptr<handler::MultipartForm> form = p->TakeForm();
  fuzz::Require(form != nullptr, "a parsed body gives a form");
  return form;
}

struct FileView {
  std::string field, filename, content_type, bytes;
  bool operator==(const FileView&) const = default;
};
std::vector<FileView> Files(const handler::MultipartForm& form) {
  std::vector<FileView> out;
  for (const auto& f : form.files) {
    rt::Result<std::string> bytes = f->ReadAll();
    fuzz::Require(bytes.ok(), "a parsed file reads back");
    fuzz::Require(static_cast<int64_t>(bytes->size()) == f->Size(), "a file has its size");
    out.push_back({f->Field(), f->FileName(), f->ContentType(), std::move(*bytes)});
  }
  return out;
}

void Same(const handler::MultipartForm* a, const handler::MultipartForm* b) {
  fuzz::Require((a == nullptr) == (b == nullptr), "the pieces do not change whether a body parses");
  if (!a) return;
  fuzz::Require(a->values == b->values, "the pieces do not change the values");
  fuzz::Require(Files(*a) == Files(*b), "the pieces do not change the files");
}

}  // namespace

extern "C" int LLVMFuzzerTestOneInput(const uint8_t* data, size_t size) {
  fuzz::Input in(data, size);
  const uint8_t mode = in.Byte();
  handler::MultipartLimits limits;
  if (mode & 8) limits.max_memory = 16;
  const size_t piece = mode >> 4;

  if (mode & 1) {
    const std::string_view body = in.Rest();
    auto whole = Parse("multipart/form-data; boundary=b", body, 0, limits);
    auto cut = Parse("multipart/form-data; boundary=b", body, piece == 0 ? 1 : piece, limits);
    Same(whole.get(), cut.get());
    return 0;
  }

  // PartSpec: a flag byte (bit 0: a file; bit 1: a content type), the name,
  // the file name and the content type (NUL-ended fields), then the content
  // (a count byte and that many bytes).
  const std::string boundary = kBoundaries[(mode >> 1) & 3];
  const std::string delimiter = "\r\n--" + boundary;
  std::vector<Part> parts;
  while (!in.empty() && parts.size() < 16) {
    const uint8_t flags = in.Byte();
    Part p;
    p.name = Name(in.Field());
    const std::string filename = Name(in.Field());
    const std::string type(
        fuzz::TrimSpace(Name(in.Field())));  // a header value's blanks are not its own
    p.content = std::string(in.Bytes(255));
    if (p.name.empty()) p.name = "f";
    if (flags & 1) p.filename = filename.empty() ? "a.txt" : filename;
    if (flags & 2) p.content_type = type.empty() ? "text/plain" : type;
    if (("\r\n" + p.content + "\r\n").find(delimiter.substr(2)) != std::string::npos)
      return 0;  // not writable
    parts.push_back(std::move(p));
  }
  std::string body;
  for (const Part& p : parts) {
    body += "--" + boundary + "\r\nContent-Disposition: form-data; name=\"" + p.name + "\"";
    if (p.filename) body += "; filename=\"" + *p.filename + "\"";
    body += "\r\n";
    if (p.content_type) body += "Content-Type: " + *p.content_type + "\r\n";
    body += "\r\n" + p.content + "\r\n";
  }
  body += "--" + boundary + "--\r\n";

  const std::string type = "multipart/form-data; boundary=\"" + boundary + "\"";
  auto whole = Parse(type, body, 0, limits);
  fuzz::Require(whole != nullptr, "a written form parses");
  std::vector<std::pair<std::string, std::string>> values;
  std::vector<FileView> files;
  for (const Part& p : parts) {
    if (p.filename) {
      files.push_back({p.name, *p.filename, p.content_type.value_or(""), p.content});
    } else {
      values.emplace_back(p.name, p.content);
    }
  }
  fuzz::Require(whole->values == values, "a written form's values parse back");
  fuzz::Require(Files(*whole) == files, "a written form's files parse back");
  if (piece != 0) {
    auto cut = Parse(type, body, piece, limits);
    Same(whole.get(), cut.get());
  }
  return 0;
}

std::vector<std::string> bellwick::fuzz::Seeds() {
  return {
      // Forms: a value and a file; a file with a content type, in pieces of 3.
      fuzz::Fields({std::string{'\0', '\0'} + "workdir", "",
                    std::string{'\0', '\4'} + "/tmp" + '\1' + "files", "notes.txt",
                    std::string{'\0', '\5'} + "hello"}),
      fuzz::Fields({std::string{'\x32', '\3'} + "up load", "r\xc3\xa9sum\xc3\xa9.pdf",
                    std::string("application/pdf") + '\0' + '\x0a' + "%PDF-\r\n--x"}),
      std::string{'\x28', '\1'} + "big" + '\0' + "big.bin" + '\0' + '\0' + '\x40' +
          std::string(64, 'B'),
      // Raw bodies under the boundary "b".
      std::string{'\1'} + "--b\r\nContent-Disposition: form-data; name=\"a\"\r\n\r\nx\r\n--b--\r\n",
      std::string{'\x11'} +
          "preamble\r\n--b\r\nContent-Disposition: form-data; name=\"f\"; filename=\"c\"\r\n"
          "Content-Type: text/plain\r\n\r\n\r\n--b-\r\n--b--\r\nepilogue",
      std::string{'\x21'} + "--b\r\nContent-Disposition: form-data\r\n\r\nno name\r\n--b--",
      std::string{'\1'} + "--b\r\nX\r\n\r\n--b--\r\n",
  };
}
