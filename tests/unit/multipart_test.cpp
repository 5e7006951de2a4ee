/*
 * Checks that ReadMultipartForm builds the same form however the body is cut into reads, that a
 * failed read leaves no file on disk, and that Install replaces its target. The part helpers
 * compose a body, MakeRequest puts it behind a PieceReader, and ReadMultipartForm pulls from that
 * reader under the fixture's limits. Spool files and installed files share one directory per test,
 * so a test drops the form's file before it expects only installed ones.
 */
#include "http/multipart.hpp"

#include <gtest/gtest.h>
#include <unistd.h>

#include <filesystem>
#include <fstream>
#include <memory>
#include <random>
#include <string>
#include <vector>

namespace hallorn::http {
namespace {

namespace fs = std::filesystem;

// A body that arrives in pieces of `piece` bytes and then ends with `last`.
class PieceReader final : public BodyReader {
 public:
  // `piece` must be at least 1. With 0, Read would keep returning kData with nothing in `out` and
  // never reach `last`.
  PieceReader(std::string body, size_t piece, Status last)
      : body_(std::move(body)), piece_(piece), last_(last) {}
  Status Read(std::string& out, size_t max) override {
    out.clear();
    // The end is reported in a call of its own, after the last data, and again on each later call.
    // An empty body gives `last_` at once.
    if (offset_ == body_.size()) return last_;
    // A body of 10 bytes with pieces of 7 and a larger `max` comes as 7 bytes, then 3, then
    // `last_`.
    size_t n = std::min({max, piece_, body_.size() - offset_});
    out = body_.substr(offset_, n);
    offset_ += n;
    return Status::kData;
  }

 private:
  std::string body_;
  size_t piece_;
  size_t offset_ = 0;
  Status last_;
};

constexpr const char* kBoundary = "----x7Yz";

// The closing CRLF belongs to the delimiter that follows, not to the content, so a part needs
// another part or Closing() after it to be complete.
std::string FilePart(std::string_view name, std::string_view filename,
                     std::string_view content) {
  return std::string("--") + kBoundary +
         "\r\nContent-Disposition: form-data; name=\"" + std::string(name) +
         "\"; filename=\"" + std::string(filename) +
         "\"\r\nContent-Type: application/octet-stream\r\n\r\n" +
         std::string(content) + "\r\n";
}

std::string ValuePart(std::string_view name, std::string_view value) {
  return std::string("--") + kBoundary +
         "\r\nContent-Disposition: form-data; name=\"" + std::string(name) +
         "\"\r\n\r\n" + std::string(value) + "\r\n";
}

std::string Closing() { return std::string("--") + kBoundary + "--\r\n"; }

std::string RandomBytes(size_t n) {
  // The fixed seed makes the bytes the same in every run, and a short result is the beginning of a
  // longer one.
  std::mt19937 gen(7);
  std::string s(n, '\0');
  for (char& c : s) c = static_cast<char>(gen());
  return s;
}

class MultipartTest : public ::testing::Test {
 protected:
  void SetUp() override {
    dir_ = fs::temp_directory_path() /
           ("multipart_test_" + std::to_string(getpid()) + "_" +
            ::testing::UnitTest::GetInstance()->current_test_info()->name());
    fs::remove_all(dir_);
    fs::create_directories(dir_);
    limits_.spool_dir = dir_.string();
    limits_.memory_budget = 1000;
    limits_.free_margin = 0;
  }
  void TearDown() override { fs::remove_all(dir_); }

  Request MakeRequest(std::string body, size_t piece = 1 << 20,
                      BodyReader::Status last = BodyReader::Status::kEnd,
                      std::string content_type = "") {
    Request r;
    r.header.Set("Content-Type",
                 content_type.empty()
                     ? std::string("multipart/form-data; boundary=") + kBoundary
                     : content_type);
    // Has to come before the std::move below, which may leave `body` empty.
    r.content_length = static_cast<int64_t>(body.size());
    r.body_reader = std::make_shared<PieceReader>(std::move(body), piece, last);
    return r;
  }

  // Files in the spool directory.
  std::vector<std::string> Entries() const {
    std::vector<std::string> names;
    for (const auto& e : fs::directory_iterator(dir_)) {
      names.push_back(e.path().filename().string());
    }
    std::sort(names.begin(), names.end());
    return names;
  }

  static std::string Slurp(const fs::path& p) {
    std::ifstream in(p, std::ios::binary);
    return std::string(std::istreambuf_iterator<char>(in), {});
  }

  fs::path dir_;
  FormLimits limits_;
};

TEST_F(MultipartTest, PartsInAnyOrderAndPiecesOfAnySize) {
  // Holds a CRLF and two dashes that do not start the boundary, and ends in a CRLF of its own, so
  // only the one CRLF before the delimiter may be cut off.
  const std::string small = "firmware\r\n--not-the-boundary\r\n";
  const std::string big = RandomBytes(5000);
  struct Case {
    std::string body;
    std::string content;
  };
  const Case cases[] = {
      {ValuePart("index", "3") + FilePart("file", "a.bin", small) + Closing(),
       small},
      {"preamble\r\n" + FilePart("file", "a.bin", big) +
           ValuePart("index", "3") + Closing() + "epilogue",
       big},
      // A second file of the same name and other file parts are dropped.
      {FilePart("other", "o.bin", "zzz") + FilePart("file", "a.bin", small) +
           FilePart("file", "b.bin", "second") + ValuePart("index", "3") +
           Closing(),
       small},
  };
  for (const Case& c : cases) {
    for (size_t piece : {size_t{1}, size_t{7}, size_t{4096}, c.body.size()}) {
      SCOPED_TRACE(::testing::Message()
                   << c.body.substr(0, 40) << " piece " << piece);
      Form form;
      Request r = MakeRequest(c.body, piece);
      FormStatus s = ReadMultipartForm(r, limits_, form);
      // A FormStatus tests true when it holds an error.
      ASSERT_FALSE(s) << s.detail;
      EXPECT_EQ(form.Value("index"), "3");
      ASSERT_TRUE(form.file);
      EXPECT_EQ(form.file->filename(), "a.bin");
      EXPECT_EQ(form.file->size(), c.content.size());
      EXPECT_EQ(form.file->header().Get("Content-Type"),
                "application/octet-stream");
      // With the budget of 1000, the 30 bytes of `small` stay in memory and the 5000 of `big` are
      // spooled.
      EXPECT_EQ(form.file->spooled(), c.content.size() > limits_.memory_budget);
      EXPECT_EQ(Entries().size(), form.file->spooled() ? 1u : 0u);
      fs::path target = dir_ / "installed";
      ASSERT_FALSE(form.file->Install(target.string(), 0644, 0));
      EXPECT_EQ(Slurp(target), c.content);
      EXPECT_EQ(fs::status(target).permissions() & fs::perms::all,
                fs::perms(0644));
      // Dropping the file must remove what is left of the spool but not the installed copy.
      form.file.reset();
      EXPECT_EQ(Entries(), std::vector<std::string>{"installed"});
      fs::remove(target);
    }
  }
}

TEST_F(MultipartTest, DelimiterBeginningsAcrossEveryPieceBoundary) {
  // Content full of near-delimiters ("\r\n--" and ever longer beginnings
  // of the boundary), read in pieces around the delimiter's length, so that
  // a delimiter and its false starts fall across piece ends at every
  // offset.
  const std::string delimiter = std::string("\r\n--") + kBoundary;
  // The delimiter has 12 characters, so the loop adds its beginnings of 1 to 11 characters, each
  // broken off by an x: first CR and x, then CR LF and x, and so on.
  std::string content = "\r";
  for (size_t n = 1; n < delimiter.size(); ++n) {
    content += delimiter.substr(0, n) + "x";
  }
  // Ends with 11 of the 12 delimiter characters right before the real delimiter, so the search
  // must give up the false start without missing the true one behind it.
  content += "\r\n\r\n-" + delimiter.substr(0, delimiter.size() - 1);
  const std::string body = ValuePart("index", "2") +
                           FilePart("file", "a.bin", content) +
                           ValuePart("after", "\r\n--") + Closing();
  for (size_t piece = 1; piece <= 2 * delimiter.size() + 2; ++piece) {
    SCOPED_TRACE(::testing::Message() << "piece " << piece);
    Form form;
    Request r = MakeRequest(body, piece);
    FormStatus s = ReadMultipartForm(r, limits_, form);
    ASSERT_FALSE(s) << s.detail;
    EXPECT_EQ(form.Value("index"), "2");
    EXPECT_EQ(form.Value("after"), "\r\n--");
    ASSERT_TRUE(form.file);
    fs::path target = dir_ / "installed";
    ASSERT_FALSE(form.file->Install(target.string(), 0644, 0));
    EXPECT_EQ(Slurp(target), content);
    fs::remove(target);
  }
}

TEST_F(MultipartTest, EveryFailureLeavesNoSpoolFile) {
  // Far above the budget of 1000, so the bodies cut at 6000 bytes break off in the middle of a
  // file that is already too big for memory.
  const std::string big = RandomBytes(8000);
  const std::string whole =
      FilePart("file", "a.bin", big) + ValuePart("index", "1") + Closing();
  struct Case {
    const char* what;
    std::string body;
    BodyReader::Status last;
    std::string content_type;
    uint64_t margin;
    FormError want;
  };
  // kTooLarge has two sources here: a head or a value that is too long for the parser, and a
  // reader that itself ends with kTooLarge. A reader that ends with kEnd inside a part makes the
  // form malformed, while kClientGone is passed on as it is.
  const Case cases[] = {
      {"json body", "{}", BodyReader::Status::kEnd, "application/json", 0,
       FormError::kNotMultipart},
      {"no boundary", whole, BodyReader::Status::kEnd, "multipart/form-data", 0,
       FormError::kNotMultipart},
      {"cut short", whole.substr(0, 6000), BodyReader::Status::kEnd, "", 0,
       FormError::kMalformed},
      {"no closing boundary", FilePart("file", "a.bin", big),
       BodyReader::Status::kEnd, "", 0, FormError::kMalformed},
      {"junk after boundary",
       std::string("--") + kBoundary + "junk\r\n\r\nx\r\n" + Closing(),
       BodyReader::Status::kEnd, "", 0, FormError::kMalformed},
      {"head without colon",
       std::string("--") + kBoundary + "\r\nnonsense\r\n\r\nx\r\n" + Closing(),
       BodyReader::Status::kEnd, "", 0, FormError::kMalformed},
      {"endless head",
       std::string("--") + kBoundary + "\r\nX: " + std::string(20000, 'h'),
       BodyReader::Status::kEnd, "", 0, FormError::kTooLarge},
      {"huge value", ValuePart("index", std::string(70000, '1')) + Closing(),
       BodyReader::Status::kEnd, "", 0, FormError::kTooLarge},
      {"over the route limit", whole.substr(0, 6000),
       BodyReader::Status::kTooLarge, "", 0, FormError::kTooLarge},
      {"client gone", whole.substr(0, 6000), BodyReader::Status::kClientGone,
       "", 0, FormError::kClientGone},
      {"no room for the file", whole, BodyReader::Status::kEnd, "",
       uint64_t{1} << 62, FormError::kNoSpace},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.what);
    // Set in every round because `limits_` lives on through the loop. The last case asks for 2^62
    // free bytes, more than a disk has.
    limits_.free_margin = c.margin;
    Form form;
    Request r = MakeRequest(c.body, 1000, c.last, c.content_type);
    FormStatus s = ReadMultipartForm(r, limits_, form);
    EXPECT_EQ(s.error, c.want) << s.detail;
    EXPECT_FALSE(form.file);
    EXPECT_EQ(Entries(), std::vector<std::string>{});
  }
}

TEST_F(MultipartTest, InstallReplacesALinkAndNeverWritesThroughIt) {
  fs::path shared = dir_ / "default.wav";
  std::ofstream(shared) << "default tone";
  fs::path slot = dir_ / "1.wav";
  fs::create_symlink(shared, slot);
  // 10 bytes are installed from memory and 5000 from a spool file. The first round finds the link,
  // the second the regular file that the first put there.
  for (size_t size : {size_t{10}, size_t{5000}}) {
    std::string content = RandomBytes(size);
    Form form;
    Request r = MakeRequest(FilePart("file", "x.wav", content) + Closing());
    ASSERT_FALSE(ReadMultipartForm(r, limits_, form));
    ASSERT_FALSE(form.file->Install(slot.string(), 0644, 0));
    EXPECT_FALSE(fs::is_symlink(slot));
    EXPECT_EQ(Slurp(slot), content);
    EXPECT_EQ(Slurp(shared), "default tone");
  }
  // A destination that cannot take it keeps what it had.
  Form form;
  Request r = MakeRequest(FilePart("file", "x.wav", "new") + Closing());
  ASSERT_FALSE(ReadMultipartForm(r, limits_, form));
  FormStatus s =
      form.file->Install((dir_ / "missing" / "1.wav").string(), 0644, 0);
  EXPECT_EQ(s.error, FormError::kIo);
  // The third argument is a demand for free space, here more than a disk has. The same file is
  // offered to Install again after the first failure.
  EXPECT_EQ(form.file->Install(slot.string(), 0644, uint64_t{1} << 62).error,
            FormError::kNoSpace);
  form.file.reset();
  EXPECT_EQ(Entries(), (std::vector<std::string>{"1.wav", "default.wav"}));
}

// An empty result means that there is no usable boundary. The type and the parameter name match in
// either case, quotes are taken off, and other types are refused even when they carry a boundary.
TEST(MultipartBoundary, FromTheContentType) {
  EXPECT_EQ(FormBoundary("multipart/form-data; boundary=abc"), "abc");
  EXPECT_EQ(FormBoundary("Multipart/Form-Data;BOUNDARY=\"a b\""), "a b");
  EXPECT_EQ(FormBoundary("multipart/mixed; boundary=abc"), "");
  EXPECT_EQ(FormBoundary("multipart/form-data"), "");
  EXPECT_EQ(FormBoundary("multipart/form-data; boundary="), "");
  EXPECT_EQ(FormBoundary("text/plain; boundary=abc"), "");
}

}  // namespace
}  // namespace hallorn::http
