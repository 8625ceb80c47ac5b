/*
 * Checks the multipart/form-data parser by comparing what goes in with what comes out. FilePart
 * and ValuePart write parts under one fixed boundary, the tests join them and add the closing
 * delimiter, and Parse drives the parser through New, Feed, Finish and TakeForm and copies the
 * form into plain values that compare with ==. The tests about temporary files drive the parser
 * directly, because they look at the form while it is alive and at the process's open descriptors.
 * The body limit is tested one level up, through a served request, and the last test mixes random
 * cuts with random damage.
 */
#include "handler/multipart.h"

#include <gtest/gtest.h>

#include <cstdlib>
#include <cstring>
#include <filesystem>
#include <random>

#include "net/testing.h"

namespace bellwick::handler {
namespace {

// The boundary must stay the one that FilePart, ValuePart and the literal bodies write as "--XyZ".
constexpr const char* kFormType = "multipart/form-data; boundary=XyZ";

// The outcome of one parse in comparable form. When err is set, values and files are empty,
// because Parse copies them only after Finish and TakeForm.
struct Parsed {
  rt::Error err;
  std::vector<std::pair<std::string, std::string>> values;
  // field, file name, content type, bytes
  std::vector<std::tuple<std::string, std::string, std::string, std::string>> files;
};

// Cuts are absolute offsets into the body, in ascending order, not piece lengths. A body of 10
// bytes with cuts {3, 7} is fed as bytes 0-2, 3-6 and 7-9. The first error from New, Feed or
// Finish ends the run and is returned as it is.
Parsed Parse(std::string_view body, const std::vector<size_t>& cuts = {},
             MultipartLimits limits = {}, std::string_view type = kFormType) {
  Parsed out;
  rt::Result<MultipartParser> p = MultipartParser::New(type, limits);
  if (!p) {
    out.err = p.error();
    return out;
  }
  size_t at = 0;
  for (size_t cut : cuts) {
    // A zero, repeated, backward or too large cut is skipped, so random cuts need no tidying
    // beyond a sort. It also keeps cut - at from wrapping around.
    if (cut <= at || cut > body.size()) continue;
    if ((out.err = p->Feed(body.substr(at, cut - at)))) return out;
    at = cut;
  }
  // The rest after the last cut: the whole body when there are no cuts, and an empty piece when
  // the last cut is the body's end, so an empty Feed is exercised too.
  if ((out.err = p->Feed(body.substr(at)))) return out;
  if ((out.err = p->Finish())) return out;
  std::unique_ptr<MultipartForm> form = p->TakeForm();
  out.values = form->values;
  for (const auto& f : form->files) {
    rt::Result<std::string> data = f->ReadAll();
    EXPECT_TRUE(data.ok());
    // A failed read is already recorded as a test failure; empty bytes stand in so that the result
    // is not dereferenced.
    out.files.emplace_back(f->Field(), f->FileName(), f->ContentType(), data ? *data : "");
  }
  return out;
}

// Writes one file part without a closing delimiter. The final line break belongs to the delimiter
// that follows, so data "x" must parse back as "x" without it. Field and name are put between the
// quotes unescaped, and an empty type leaves the Content-Type header out.
std::string FilePart(std::string_view field, std::string_view name, std::string_view data,
                     std::string_view type = "") {
  std::string s = "--XyZ\r\nContent-Disposition: form-data; name=\"" + std::string(field) +
                  "\"; filename=\"" + std::string(name) + "\"\r\n";
  if (!type.empty()) s += "Content-Type: " + std::string(type) + "\r\n";
  return s + "\r\n" + std::string(data) + "\r\n";
}

// The same as FilePart but without a filename parameter, which is what makes the parser return a
// text value and not a file.
std::string ValuePart(std::string_view field, std::string_view value) {
  return "--XyZ\r\nContent-Disposition: form-data; name=\"" + std::string(field) + "\"\r\n\r\n" +
         std::string(value) + "\r\n";
}

TEST(MultipartBoundary, Table) {
  // A want of nullopt stands for a content type that gives no usable boundary.
  struct Case {
    const char* type;
    std::optional<std::string> want;
  } cases[] = {
      {"multipart/form-data; boundary=abc", "abc"},
      {"Multipart/Form-Data; BOUNDARY=\"a b:c\"", "a b:c"},
      {"multipart/form-data;boundary=\"q\\\"x\"", std::nullopt},  // '"' is not a boundary character
      {"multipart/form-data; charset=utf-8; boundary=zz", "zz"},
      {"multipart/form-data", std::nullopt},
      {"multipart/form-data; boundary=", std::nullopt},
      {"multipart/form-data; boundary=\"\"", std::nullopt},
      {"multipart/mixed; boundary=abc", std::nullopt},
      {"application/x-www-form-urlencoded", std::nullopt},
      {"", std::nullopt},
      {"multipart/form-data; boundary=\"unterminated", std::nullopt},
      {"multipart/form-data; boundary=a; boundary=b", std::nullopt},
      {"multipart/form-data; boundary=\"ends in blank \"", std::nullopt},
      {"multipart/form-data; "
       "boundary=\"0123456789012345678901234567890123456789012345678901234567890123456789x\"",
       std::nullopt},  // 71 characters
  };
  for (const Case& c : cases) EXPECT_EQ(MultipartBoundary(c.type), c.want) << c.type;
}

// The length 30 given for the first literal is needed: a plain conversion would stop at the NUL
// after "a". The literal has 29 written bytes, so the count also takes in its terminating NUL and
// the data holds two.
TEST(MultipartParser, PartsInOrderWithExactBytes) {
  // Near-delimiters: the boundary's prefix, a line break and dashes, NULs.
  const std::string nasty = std::string("a\0b\r\nc\r\n--XyY-not-quite\r\n-XyZ", 30) + "\r\n--Xy";
  // The first file's data ends in "\r\n--Xy", directly followed by the real "\r\n--XyZ". The
  // parser must give back the half-matched delimiter as data and still find the true one. Values
  // and files alternate here because each list must keep its own order, and the "--XyZ" in the
  // epilogue must not open another part.
  std::string body = "preamble to ignore\r\n" + ValuePart("workdir", "  /w  ") +
                     FilePart("files", "  odd name.bin", nasty, "application/octet-stream") +
                     FilePart("files", "empty.txt", "") + ValuePart("paths", "") +
                     "--XyZ--\r\nepilogue --XyZ\r\n";
  Parsed p = Parse(body);
  ASSERT_FALSE(p.err) << p.err.Message();
  ASSERT_EQ(p.values.size(), 2u);
  EXPECT_EQ(p.values[0], std::make_pair(std::string("workdir"), std::string("  /w  ")));
  EXPECT_EQ(p.values[1], std::make_pair(std::string("paths"), std::string()));
  ASSERT_EQ(p.files.size(), 2u);
  EXPECT_EQ(p.files[0], std::make_tuple(std::string("files"), std::string("  odd name.bin"),
                                        std::string("application/octet-stream"), nasty));
  EXPECT_EQ(p.files[1], std::make_tuple(std::string("files"), std::string("empty.txt"),
                                        std::string(), std::string()));
}

TEST(MultipartParser, HeaderFormsAndPadding) {
  // Delimiter padding, folded header lines, a part without a name (dropped),
  // an empty filename (a text value), parameters in any case and order.
  std::string body =
      "--XyZ  \r\ncontent-disposition: form-data;\r\n\tFILENAME=\"x\\\"y.txt\"; "
      "Name=f\r\n\r\nDATA\r\n"
      "--XyZ\r\nContent-Disposition: form-data\r\n\r\nlost\r\n"
      "--XyZ\r\nContent-Disposition: form-data; name=\"t\"; filename=\"\"\r\n\r\ntext\r\n"
      "--XyZ\r\n\r\nno headers\r\n"
      "--XyZ--";
  // Four parts go in and two come out. The part without a name and the one with an empty header
  // block are dropped without an error, and the closing delimiter needs no line break after it.
  Parsed p = Parse(body);
  ASSERT_FALSE(p.err) << p.err.Message();
  ASSERT_EQ(p.files.size(), 1u);
  EXPECT_EQ(std::get<0>(p.files[0]), "f");
  EXPECT_EQ(std::get<1>(p.files[0]), "x\"y.txt");
  EXPECT_EQ(std::get<3>(p.files[0]), "DATA");
  ASSERT_EQ(p.values.size(), 1u);
  EXPECT_EQ(p.values[0].second, "text");
}

// A file name keeps its backslashes: only a quote after one is escaped.
TEST(MultipartParser, FileNamesKeepTheirBackslashes) {
  // The raw strings hold the bytes as sent, so one backslash here is one backslash on the wire.
  struct Case {
    std::string sent;  // the quoted filename parameter's value, as on the wire
    std::string name;
  } cases[] = {
      {R"(C:\Users\me\report.pdf)", R"(C:\Users\me\report.pdf)"},
      {R"(\\server\share\a b.txt)", R"(\\server\share\a b.txt)"},
      {R"(say \"hi\".txt)", R"(say "hi".txt)"},
      {R"(a\b
.txt)",
       R"(a\b
.txt)"},
      {"plain.txt", "plain.txt"},
  };
  for (const Case& c : cases) {
    Parsed p = Parse("--XyZ\r\nContent-Disposition: form-data; name=\"files\"; filename=\"" +
                     c.sent + "\"\r\n\r\nx\r\n--XyZ--");
    ASSERT_FALSE(p.err) << c.sent << ": " << p.err.Message();
    ASSERT_EQ(p.files.size(), 1u) << c.sent;
    EXPECT_EQ(std::get<1>(p.files[0]), c.name) << c.sent;
  }
}

TEST(MultipartParser, Refusals) {
  // The limits are low enough for short bodies to cross them. max_value_bytes counts all text
  // values together: 6 + 6 = 12 bytes are refused although neither value passes 10 alone.
  MultipartLimits small;
  small.max_parts = 3;
  small.max_value_bytes = 10;
  small.max_header_bytes = 200;
  // The first two cases replace the default type and so fail in New, before any of the body is
  // fed; the others get as far as Feed or Finish.
  struct Case {
    const char* what;
    std::string body;
    std::string type = kFormType;
  } cases[] = {
      {"not multipart", ValuePart("a", "b") + "--XyZ--", "text/plain"},
      {"no boundary", ValuePart("a", "b") + "--XyZ--", "multipart/form-data"},
      {"no closing delimiter", ValuePart("a", "b")},
      {"empty body", ""},
      {"only a preamble", "hello"},
      {"garbage after delimiter", "--XyZx\r\n\r\nv\r\n--XyZ--"},
      {"header block too large", "--XyZ\r\nContent-Disposition: form-data; name=\"a\"\r\nX-Pad: " +
                                     std::string(300, 'p') + "\r\n\r\nv\r\n--XyZ--"},
      {"header block never ends", "--XyZ\r\nX-Pad: " + std::string(300, 'p')},
      {"malformed header", "--XyZ\r\nno colon here\r\n\r\nv\r\n--XyZ--"},
      {"too many parts", ValuePart("a", "1") + ValuePart("a", "2") + ValuePart("a", "3") +
                             ValuePart("a", "4") + "--XyZ--"},
      {"text values too large", ValuePart("a", "123456") + ValuePart("b", "123456") + "--XyZ--"},
      {"padding before the closing dashes", ValuePart("a", "b") + "--XyZ --\r\n"},
      {"padding before the closing dashes, first delimiter", "--XyZ --XyZ \n"},
  };
  for (const Case& c : cases) {
    // Whole, and fed one byte at a time: a refusal does not depend on the pieces.
    std::vector<size_t> bytewise(c.body.size());
    // Holds 1, 2, ... up to the body's size, which makes Parse feed single bytes. For the empty
    // body the list is empty too, and both runs are the same.
    for (size_t i = 0; i < bytewise.size(); ++i) bytewise[i] = i + 1;
    for (const std::vector<size_t>& cuts : {std::vector<size_t>{}, bytewise}) {
      Parsed p = Parse(c.body, cuts, small, c.type);
      ASSERT_TRUE(p.err) << c.what << (cuts.empty() ? "" : ", byte by byte");
      EXPECT_TRUE(rt::Is(p.err, ErrInvalidMultipart)) << c.what << ": " << p.err.Message();
    }
  }
  // At the limits themselves the form parses.
  Parsed ok = Parse(ValuePart("a", "12345") + ValuePart("b", "12345") +
                        FilePart("f", "n", "big file bytes") + "--XyZ--",
                    {}, small);
  // Three parts and 5 + 5 = 10 value bytes sit exactly on the limits. The 14 bytes of the file do
  // not count as value bytes.
  EXPECT_FALSE(ok.err) << ok.err.Message();
}

TEST(MultipartParser, FilesPastTheMemoryLimitGoToUnlinkedTemporaryFiles) {
  // The folder carries the process id, so test processes running at the same time do not see each
  // other's files in the checks for emptiness.
  std::filesystem::path dir =
      std::filesystem::temp_directory_path() / ("mp-test-" + std::to_string(::getpid()));
  std::filesystem::create_directories(dir);
  const char* old = std::getenv("TMPDIR");
  // Copied before setenv, which may invalidate the pointer from getenv. Afterwards old serves only
  // to tell whether the variable was set.
  std::string saved = old ? old : "";
  ::setenv("TMPDIR", dir.c_str(), 1);
  MultipartLimits limits;
  limits.max_memory = 100;
  // Under a limit of 100, the 80 bytes of a stay in memory and the 5000 of b go to disk.
  std::string a(80, 'a'), b(5000, 'b');
  b[17] = '\0';
  // Longer than one piece of TakeAll's reading.
  std::string c((1 << 20) + 3001, 'c');
  // A changing mark every 4099 bytes makes a lost, repeated or swapped piece visible; a run of one
  // letter would hide it.
  for (size_t i = 0; i < c.size(); i += 4099) c[i] = static_cast<char>(i % 251);
  const std::string small = FilePart("files", "a", a) + FilePart("files", "b", b);
  std::string body = small + FilePart("files", "c", c) + "--XyZ--";
  {
    rt::Result<MultipartParser> p = MultipartParser::New(kFormType, limits);
    ASSERT_TRUE(p.ok());
    // The two small files go in 7 bytes at a time, so headers and delimiters are cut in the
    // middle; the large one goes in 64 KiB pieces. The step and the piece length use the same
    // condition and must change together, or bytes would be skipped or fed twice.
    for (size_t i = 0; i < body.size(); i += i < small.size() ? 7 : 65536) {
      ASSERT_FALSE(p->Feed(std::string_view(body).substr(i, i < small.size() ? 7 : 65536)));
    }
    ASSERT_FALSE(p->Finish());
    std::unique_ptr<MultipartForm> form = p->TakeForm();
    ASSERT_EQ(form->files.size(), 3u);
    EXPECT_FALSE(form->files[0]->OnDisk());
    EXPECT_TRUE(form->files[1]->OnDisk());
    EXPECT_EQ(form->files[1]->Size(), 5000);
    EXPECT_EQ(*form->files[1]->ReadAll(), b);
    // TakeAll moves the bytes held in memory out and reads a file on disk whole.
    EXPECT_EQ(*form->files[0]->TakeAll(), a);
    EXPECT_EQ(form->files[0]->Size(), 0);
    EXPECT_EQ(*form->files[1]->TakeAll(), b);
    EXPECT_EQ(*form->files[2]->TakeAll(), c);
    EXPECT_EQ(*form->files[2]->ReadAll(), c) << "a file on disk stays readable";
    // Nothing of the file has a name in the folder, while it is open or after.
    EXPECT_TRUE(std::filesystem::is_empty(dir));
  }
  EXPECT_TRUE(std::filesystem::is_empty(dir));
  // A variable that was not set is removed again, since an empty TMPDIR is not the same as none.
  if (old)
    ::setenv("TMPDIR", saved.c_str(), 1);
  else
    ::unsetenv("TMPDIR");
  std::filesystem::remove_all(dir);
}

// Past the memory limit, every file part of a form spills into the form's
// one temporary file, each at its own range: a form that keeps adding parts
// while its body trickles in holds one descriptor, not one per part.
TEST(MultipartParser, FilesPastTheMemoryLimitShareOneTemporaryFile) {
  MultipartLimits limits;  // 32 MiB in memory, 10,000 parts
  rt::Result<MultipartParser> p = MultipartParser::New(kFormType, limits);
  ASSERT_TRUE(p.ok());
  // Counted after the parser exists and before it is fed, so the only descriptor the later checks
  // allow on top is the form's temporary file.
  const size_t before = net::testing::OpenDescriptors();
  // Fills the memory allowance to the last byte. This file still stays in memory, and each part
  // after it has to go to disk.
  ASSERT_FALSE(p->Feed(FilePart("files", "big", std::string(limits.max_memory, 'm'))));
  std::vector<std::string> small;
  // The big file, max_parts - 2 small ones and the last one come to exactly max_parts: 1 + 9,998 +
  // 1 = 10,000.
  for (size_t i = 0; i + 2 < limits.max_parts; ++i) {
    std::string data(4096, static_cast<char>('a' + i % 26));
    // The index in the first bytes makes each file unique, since the fill letter repeats every 26
    // parts and would not show one file's range read for another's.
    std::memcpy(data.data(), &i, sizeof i);
    ASSERT_FALSE(p->Feed(FilePart("files", "f" + std::to_string(i), data)));
    small.push_back(std::move(data));
    if (i % 1000 == 0) {
      ASSERT_LE(net::testing::OpenDescriptors(), before + 1) << "after part " << i;
    }
  }
  // The body stalls here, the form not yet closed: one file is open.
  EXPECT_LE(net::testing::OpenDescriptors(), before + 1);
  ASSERT_FALSE(p->Feed(FilePart("files", "last", "tail") + "--XyZ--"));
  ASSERT_FALSE(p->Finish());
  std::unique_ptr<MultipartForm> form = p->TakeForm();
  ASSERT_EQ(form->files.size(), small.size() + 2);
  EXPECT_FALSE(form->files[0]->OnDisk());
  EXPECT_EQ(form->files[0]->Size(), static_cast<int64_t>(limits.max_memory));
  // Every file reads back its own bytes, in any order, and twice.
  for (size_t i : {small.size() - 1, size_t{0}, size_t{4711}, small.size() - 1}) {
    // Shifted by one because files[0] is the big file held in memory.
    ASSERT_TRUE(form->files[i + 1]->OnDisk());
    EXPECT_EQ(*form->files[i + 1]->ReadAll(), small[i]) << i;
  }
  EXPECT_EQ(*form->files.back()->TakeAll(), "tail");
  EXPECT_LE(net::testing::OpenDescriptors(), before + 1);
  // The parser p is still alive here, so a count back at the start shows that after TakeForm the
  // form alone keeps the temporary file open.
  form.reset();
  EXPECT_EQ(net::testing::OpenDescriptors(), before);
}

TEST(ReadMultipartForm, BodyLimits) {
  std::string body =
      ValuePart("a", "b") + FilePart("files", "f", std::string(1000, 'x')) + "--XyZ--\r\n";
  // Serves one POST with the body and returns what the handler saw: "too large", another error's
  // text, or the number of files. An empty declared adds no Content-Length header. The result is
  // read as soon as Serve returns, so the handler must have finished by then.
  auto serve = [&](uint64_t limit, std::string declared) {
    net::testing::TestRequest r = net::testing::Req("POST", "/", {{"Content-Type", kFormType}});
    if (!declared.empty()) r.headers.emplace_back("Content-Length", declared);
    r.body = body;
    std::string got;
    net::testing::Serve(
        [&](net::Request& req, net::ResponseWriter&) -> net::Task {
          auto form = co_await ReadMultipartForm(req, limit, {});
          if (!form) {
            got = rt::Is(form.error(), net::ErrBodyTooLarge) ? "too large" : form.error().Message();
          } else {
            got = "files=" + std::to_string((*form)->files.size());
          }
        },
        r);
    return got;
  };
  // The limit covers the whole body, delimiters included, and is itself still allowed; one byte
  // less refuses the same body.
  EXPECT_EQ(serve(body.size(), ""), "files=1");
  EXPECT_EQ(serve(body.size() - 1, ""), "too large");
  EXPECT_EQ(serve(body.size() - 1, std::to_string(body.size())), "too large");
  // The bytes that come are counted, whatever length was declared.
  EXPECT_EQ(serve(body.size() - 1, "10"), "too large");
}

// Mutated bodies never crash the parser, and a valid body parses alike
// however it is split into reads.
TEST(MultipartParserRandom, MutationsAndSplits) {
  // The fixed seed gives the same sequence on each run; how far it gets depends on the clock, up
  // to 20000 rounds or three seconds.
  std::mt19937 rng(20240607);
  std::string base = "pre\r\n" + ValuePart("workdir", "/w") +
                     FilePart("files", "a.bin", std::string("\r\n--Xy\0Z", 8)) +
                     FilePart("files", "b", std::string(300, 'q'), "text/plain") +
                     ValuePart("paths", "p") + "--XyZ--\r\n";
  Parsed want = Parse(base);
  ASSERT_FALSE(want.err);
  const auto deadline = std::chrono::steady_clock::now() + std::chrono::seconds(3);
  int rounds = 0;
  while (std::chrono::steady_clock::now() < deadline && rounds < 20000) {
    ++rounds;
    std::vector<size_t> cuts;
    // Up to five cuts, both ends of the body included. They are sorted below because Parse would
    // skip those that go backwards.
    for (int k = rng() % 6; k > 0; --k) cuts.push_back(rng() % (base.size() + 1));
    std::sort(cuts.begin(), cuts.end());
    Parsed same = Parse(base, cuts);
    ASSERT_FALSE(same.err) << same.err.Message();
    ASSERT_EQ(same.values, want.values);
    ASSERT_EQ(same.files, want.files);

    std::string m = base;
    // One to four edits: a byte overwritten, up to 8 bytes removed, or a short run of one
    // delimiter character inserted.
    for (int k = 1 + rng() % 4; k > 0; --k) {
      size_t at = rng() % m.size();
      switch (rng() % 3) {
        case 0:
          m[at] = static_cast<char>(rng());
          break;
        case 1:
          m.erase(at, 1 + rng() % 8);
          break;
        default:
          m.insert(at, std::string(1 + rng() % 4, "\r\n-X"[rng() % 4]));
          break;
      }
      // The next edit takes a remainder by m.size(), which must not be zero.
      if (m.empty()) m = "x";
    }
    MultipartLimits small;
    // With 64 bytes in memory the 300-byte file goes to disk, so damaged bodies also run through
    // the temporary file.
    small.max_memory = 64;
    // The cuts were drawn for base. Where the edited body is shorter, Parse skips the ones past
    // its end.
    Parsed any = Parse(m, cuts, small);
    if (!any.err) {
      // The undamaged body has four parts, two values and two files; the bound leaves room for two
      // more.
      EXPECT_LE(any.files.size() + any.values.size(), 6u);
    }
  }
}

}  // namespace
}  // namespace bellwick::handler
