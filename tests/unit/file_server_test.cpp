// The static file server against Go's http.FileServer behaviour, over the
// in-memory tree and over the same tree on disk.
#include "http/file_server.hpp"

#include <gtest/gtest.h>
#include <sys/time.h>
#include <unistd.h>

#include <filesystem>
#include <fstream>
#include <map>

#include "http/byte_ranges.hpp"

namespace hallorn::http {
namespace {

namespace fs = std::filesystem;

// The same instant as kModDate, in seconds since 1970; change both together.
constexpr int64_t kModTime = 1700000000;
constexpr char kModDate[] = "Tue, 14 Nov 2023 22:13:20 GMT";

// The one source for both the memory and the disk tree, so that the same expectations hold for
// both. Binary contents are given with their length, since a string built from the bare literal
// would end at its first NUL: data.bin would be empty.
const std::map<std::string, std::string>& Tree() {
  static const std::map<std::string, std::string> tree = {
      {"css/app.2066af5b.css", "body{margin:0}\n"},
      {"img/logo.png", std::string("\x89PNG\r\n\x1a\nrest", 12)},
      {"notes", "plain words\n"},
      {"data.bin", std::string("\x00\x01\x02\x03", 4)},
      {"range.txt", "0123456789"},
      {"letters.txt", "abcdefghijklmnopqrstuvwxyz"},
      {"app/index.html", "<!doctype html><p>app</p>"},
      {"docs/a b.txt", "a"},
      {"docs/<x>&.txt", "x"},
      {"docs/c:d", "c"},
      {"docs/readme.txt", "r"},
      {"docs/sub/x.css", "s"},
  };
  return tree;
}

struct Reply {
  int code = 0;
  Header header;
  std::string body;
};

// Calls the handler directly, without a connection, and returns what the recorder holds once the
// reply is finished.
Reply Serve(const Handler& h, const std::string& target,
            std::vector<Header::Field> headers = {},
            const std::string& method = "GET") {
  Request r;
  r.method = method;
  r.target = target;
  // Works on r.target, so it has to come after the target is set and before the handler sees the
  // request.
  SplitTarget(r);
  for (const auto& [k, v] : headers) r.header.Add(k, v);
  ResponseRecorder w;
  h(r, w);
  w.Finish();
  return {w.code(), w.result_header(), w.body()};
}

// The tree on disk under <tmp>/root, with a secret file beside the root
// that no request may reach.
class DiskTree {
 public:
  // Writes all files first and sets the times last, because creating an entry in a folder changes
  // that folder's modification time.
  DiskTree() {
    base_ =
        fs::temp_directory_path() / ("hallorn-fs-" + std::to_string(getpid()));
    fs::create_directories(base_ / "root");
    std::ofstream(base_ / "secret") << "secret";
    for (const auto& [name, data] : Tree()) {
      // Names such as docs/sub/x.css need their folders made first.
      fs::create_directories((root() / name).parent_path());
      std::ofstream(root() / name, std::ios::binary) << data;
    }
    // Files first, then directories, whose times the files changed.
    std::vector<fs::path> all;
    for (const auto& e : fs::recursive_directory_iterator(root())) {
      all.push_back(e.path());
    }
    // The iterator yields what is below the root but not the root itself.
    all.push_back(root());
    // Descending order puts each path before the folder that holds it: docs/sub/x.css, then
    // docs/sub, then docs.
    std::sort(all.begin(), all.end(),
              [](const fs::path& a, const fs::path& b) { return a > b; });
    for (const fs::path& p : all) {
      // Access and modification time, each as whole seconds and microseconds. The zero
      // microseconds make the disk times equal to those of the memory tree.
      timeval tv[2] = {{kModTime, 0}, {kModTime, 0}};
      utimes(p.c_str(), tv);
    }
  }
  ~DiskTree() { fs::remove_all(base_); }
  fs::path root() const { return base_ / "root"; }

 private:
  fs::path base_;
};

// Names and contents come from the static map, so their strings outlive the file system returned
// here. All entries share kModTime, as on disk.
std::shared_ptr<const FileSystem> MemoryTree() {
  std::vector<MemoryFileSystem::Entry> files;
  for (const auto& [name, data] : Tree()) files.push_back({name, data});
  return std::make_shared<MemoryFileSystem>(files, kModTime);
}

// The parameter picks the tree: true serves from disk, false from memory. Each TEST_P below runs
// once with either, so an expectation must hold for both.
class FileServerTest : public testing::TestWithParam<bool> {
 protected:
  void SetUp() override {
    if (GetParam()) {
      disk_ = std::make_unique<DiskTree>();
      handler_ = FileServer(std::make_shared<DirFileSystem>(disk_->root()));
    } else {
      handler_ = FileServer(MemoryTree());
    }
  }
  // Declared before handler_ and so destroyed after it: the files go away only when nothing serves
  // them any more. Stays null for the memory tree.
  std::unique_ptr<DiskTree> disk_;
  Handler handler_;
};

// One request and its expected reply. Only the headers listed in want are compared; others may be
// present without failing the case.
struct Case {
  std::string target;
  std::vector<Header::Field> headers;
  int code;
  std::string body;
  std::vector<Header::Field> want;  // "" as value: header absent
};

// Entries are sorted by byte, so "<" comes before the letters. Links are percent-encoded while the
// visible text is HTML-escaped. The name c:d gets "./" in front, since a browser would otherwise
// read "c:" as a URL scheme. Folders end in a slash.
const std::string kListing =
    "<!doctype html>\n"
    "<meta name=\"viewport\" content=\"width=device-width\">\n"
    "<pre>\n"
    "<a href=\"%3Cx%3E&.txt\">&lt;x&gt;&amp;.txt</a>\n"
    "<a href=\"a%20b.txt\">a b.txt</a>\n"
    "<a href=\"./c:d\">c:d</a>\n"
    "<a href=\"readme.txt\">readme.txt</a>\n"
    "<a href=\"sub/\">sub/</a>\n"
    "</pre>\n";

// Redirects are relative to the requested path and keep the query: /docs?x=1&y leads to
// docs/?x=1&y. The one for index.html goes by the decoded name alone: /index.html is redirected
// although the tree has no such file at its root. For dates, one second decides: 22:13:19 is older
// than the file, so If-Modified-Since gets the whole file and If-Unmodified-Since gets 412; a date
// that can't be parsed is ignored.
TEST_P(FileServerTest, Replies) {
  const std::string k404 = "404 page not found\n";
  // The ranges count on the ten bytes of range.txt. "bytes=-3" means the last three, so 10 - 3 = 7
  // and the reply is 7-9. "8-100" is cut to 8-9. "10-12" starts at the size, overlaps nothing and
  // gets 416 with the size in Content-Range, while "5-2" and the unit "lines" are malformed. An
  // If-Range date other than the file's own drops the range and sends the whole file.
  const Case cases[] = {
      // Content types: by extension, else sniffed.
      {"/css/app.2066af5b.css",
       {},
       200,
       "body{margin:0}\n",
       {{"Content-Type", "text/css; charset=utf-8"},
        {"Content-Length", "15"},
        {"Last-Modified", kModDate},
        {"Accept-Ranges", "bytes"}}},
      {"/img/logo.png",
       {},
       200,
       Tree().at("img/logo.png"),
       {{"Content-Type", "image/png"}}},
      {"/notes",
       {},
       200,
       "plain words\n",
       {{"Content-Type", "text/plain; charset=utf-8"}}},
      {"/data.bin",
       {},
       200,
       Tree().at("data.bin"),
       {{"Content-Type", "application/octet-stream"}}},
      {"/docs/a%20b.txt", {}, 200, "a", {}},
      // Conditional requests by modification time.
      {"/notes",
       {{"If-Modified-Since", kModDate}},
       304,
       "",
       {{"Content-Type", ""}, {"Last-Modified", kModDate}}},
      {"/notes",
       {{"If-Modified-Since", "Tuesday, 14-Nov-23 22:13:20 GMT"}},
       304,
       "",
       {}},
      {"/notes",
       {{"If-Modified-Since", "Tue Nov 14 22:13:20 2023"}},
       304,
       "",
       {}},
      {"/notes",
       {{"If-Modified-Since", "Tue, 14 Nov 2023 22:13:19 GMT"}},
       200,
       "plain words\n",
       {}},
      {"/notes",
       {{"If-Modified-Since", "yesterday"}},
       200,
       "plain words\n",
       {}},
      {"/notes",
       {{"If-Unmodified-Since", "Tue, 14 Nov 2023 22:13:19 GMT"}},
       412,
       "",
       {}},
      {"/notes", {{"If-None-Match", "*"}}, 304, "", {}},
      {"/docs/", {{"If-Modified-Since", kModDate}}, 304, "", {}},
      // Ranges.
      {"/range.txt",
       {{"Range", "bytes=2-5"}},
       206,
       "2345",
       {{"Content-Range", "bytes 2-5/10"}, {"Content-Length", "4"}}},
      {"/range.txt",
       {{"Range", "bytes=-3"}},
       206,
       "789",
       {{"Content-Range", "bytes 7-9/10"}}},
      {"/range.txt", {{"Range", "bytes=7-"}}, 206, "789", {}},
      {"/range.txt",
       {{"Range", "bytes=8-100"}},
       206,
       "89",
       {{"Content-Range", "bytes 8-9/10"}}},
      {"/range.txt",
       {{"Range", "bytes=10-12"}},
       416,
       "invalid range: failed to overlap\n",
       {{"Content-Range", "bytes */10"}}},
      {"/range.txt", {{"Range", "bytes=5-2"}}, 416, "invalid range\n", {}},
      {"/range.txt", {{"Range", "lines=1-2"}}, 416, "invalid range\n", {}},
      {"/range.txt",
       {{"Range", "bytes=2-5"}, {"If-Range", "Mon, 13 Nov 2023 00:00:00 GMT"}},
       200,
       "0123456789",
       {}},
      {"/range.txt",
       {{"Range", "bytes=2-5"}, {"If-Range", kModDate}},
       206,
       "2345",
       {}},
      // Directories: index page, listing, canonical slashes.
      {"/app/",
       {},
       200,
       "<!doctype html><p>app</p>",
       {{"Content-Type", "text/html; charset=utf-8"}}},
      {"/docs/",
       {},
       200,
       kListing,
       {{"Content-Type", "text/html; charset=utf-8"},
        {"Last-Modified", kModDate}}},
      {"/docs?x=1&y", {}, 301, "", {{"Location", "docs/?x=1&y"}}},
      {"/docs/sub", {}, 301, "", {{"Location", "sub/"}}},
      {"/app/index.html", {}, 301, "", {{"Location", "./"}}},
      {"/index.html?lang=en", {}, 301, "", {{"Location", "./?lang=en"}}},
      {"/app/index%2ehtml", {}, 301, "", {{"Location", "./"}}},
      {"/css/app.2066af5b.css/",
       {},
       301,
       "",
       {{"Location", "../app.2066af5b.css"}}},
      // Missing files.
      {"/missing.js",
       {},
       404,
       k404,
       {{"Content-Type", "text/plain; charset=utf-8"},
        {"X-Content-Type-Options", "nosniff"},
        {"Last-Modified", ""}}},
      {"/notes/inner", {}, 404, k404, {}},
      // Nothing above the root, however the dots are written.
      {"/../secret", {}, 404, k404, {}},
      {"/%2e%2e/secret", {}, 404, k404, {}},
      {"/..%2fsecret", {}, 404, k404, {}},
      {"/%2E%2E%2Fsecret", {}, 404, k404, {}},
      {"/docs/sub/..%2f..%2f..%2fsecret", {}, 404, k404, {}},
      {"/docs/../../secret", {}, 404, k404, {}},
  };
  for (const Case& c : cases) {
    // Names the target in a failure message, since all cases share the same checks.
    SCOPED_TRACE(c.target);
    Reply r = Serve(handler_, c.target, c.headers);
    EXPECT_EQ(r.code, c.code);
    EXPECT_EQ(r.body, c.body);
    for (const auto& [name, value] : c.want) {
      // An empty value stands for an absent header here, so this check can't tell absent from
      // present but empty.
      EXPECT_EQ(r.header.Get(name), value) << name;
    }
  }
}

TEST_P(FileServerTest, HeadSendsLengthWithoutBody) {
  Reply r = Serve(handler_, "/range.txt", {}, "HEAD");
  EXPECT_EQ(r.code, 200);
  // The length a GET would have sent, although no body follows.
  EXPECT_EQ(r.header.Get("Content-Length"), "10");
  EXPECT_EQ(r.body, "");
}

TEST_P(FileServerTest, SeveralRangesAsMultipart) {
  Reply r = Serve(handler_, "/range.txt", {{"Range", "bytes=0-1,4-5"}});
  ASSERT_EQ(r.code, 206);
  std::string type = r.header.Get("Content-Type");
  ASSERT_TRUE(type.starts_with("multipart/byteranges; boundary=")) << type;
  // The test can't know the boundary beforehand, so it takes it from the reply. The first "=" in
  // the header is the one after "boundary".
  std::string boundary = type.substr(type.find('=') + 1);
  // Each part repeats the file's content type and names its own range out of 10 bytes. A line
  // break precedes each delimiter but the first, and the last one ends in two extra dashes.
  EXPECT_EQ(r.body, "--" + boundary +
                        "\r\nContent-Range: bytes 0-1/10\r\n"
                        "Content-Type: text/plain; charset=utf-8\r\n\r\n01"
                        "\r\n--" +
                        boundary +
                        "\r\nContent-Range: bytes 4-5/10\r\n"
                        "Content-Type: text/plain; charset=utf-8\r\n\r\n45"
                        "\r\n--" +
                        boundary + "--\r\n");
  // The length covers delimiters and part headers too, not just the four bytes of data.
  EXPECT_EQ(r.header.Get("Content-Length"), std::to_string(r.body.size()));
}

// One-byte ranges, few enough bytes in all: only their number decides.
TEST_P(FileServerTest, TooManyRangesGetTheWholeFile) {
  const std::string letters = Tree().at("letters.txt");
  // The last count still served as parts, and the first one past it. The ranges must lie inside
  // the 26 letters, so a kMaxRanges above 25 would need a longer file.
  for (size_t count : {kMaxRanges, kMaxRanges + 1}) {
    std::string spec = "bytes=";
    for (size_t i = 0; i < count; ++i) {
      // A count of 3 gives "bytes=0-0,1-1,2-2".
      spec += (i ? "," : "") + std::to_string(i) + "-" + std::to_string(i);
    }
    SCOPED_TRACE(spec);
    Reply r = Serve(handler_, "/letters.txt", {{"Range", spec}});
    if (count <= kMaxRanges) {
      EXPECT_EQ(r.code, 206);
      EXPECT_TRUE(r.header.Get("Content-Type").starts_with("multipart/"));
      for (size_t i = 0; i < count; ++i) {
        // Looks for each part's own range, so a missing or merged part fails under its index.
        EXPECT_NE(r.body.find("Content-Range: bytes " + std::to_string(i) +
                              "-" + std::to_string(i) + "/26\r\n"),
                  std::string::npos)
            << i;
      }
    } else {
      // Past the limit the header is ignored rather than refused: a plain 200 with no trace of a
      // range.
      EXPECT_EQ(r.code, 200);
      EXPECT_EQ(r.body, letters);
      EXPECT_EQ(r.header.Get("Content-Range"), "");
      EXPECT_EQ(r.header.Get("Content-Type"), "text/plain; charset=utf-8");
    }
  }
}

// The directory itself keeps names inside the root, whoever calls it.
TEST(DirFileSystem, NamesStayInsideTheRoot) {
  DiskTree tree;
  DirFileSystem dir(tree.root());
  // The last two names go down into real folders first and then climb one level further than they
  // went down.
  for (const char* name : {"../secret", "/../secret", "docs/../../secret",
                           "/docs/sub/../../../secret"}) {
    FsError error;
    // The secret file does exist beside the root, so a null result comes from keeping to the root
    // and not from a missing file.
    EXPECT_EQ(dir.Open(name, &error), nullptr) << name;
    EXPECT_EQ(error.kind, FsError::kNotExist) << name;
  }
  FsError error;
  // Dots that stay inside are fine: this name resolves to docs/readme.txt.
  ASSERT_NE(dir.Open("docs/sub/../readme.txt", &error), nullptr);
}

// Sizes and offsets past 4 GiB (a long capture or log), also where off_t
// and size_t are 32 bits wide: a sparse file with a few bytes at its end.
TEST(DirFileSystem, FilesPastFourGiB) {
  DiskTree tree;
  // 5368709127 bytes. Cut to 32 bits this would be 1073741831, so a narrow size or offset shows up
  // as a wrong number and not just as a failure.
  constexpr int64_t kEnd = (int64_t{5} << 30) + 7;
  {
    // The inner block closes the stream, which writes out its buffer before the file is opened for
    // reading.
    std::ofstream big(tree.root() / "big.pcap", std::ios::binary);
    // Seeking past the end leaves a hole that reads as zeros. The four bytes of "tail" then end
    // exactly at kEnd.
    big.seekp(kEnd - 4);
    big << "tail";
    ASSERT_TRUE(big.good());
  }
  for (bool in_dir : {false, true}) {
    SCOPED_TRACE(in_dir ? "OpenRegularFileIn" : "DirFileSystem");
    FsError error;
    int err_no = 0;
    // The temporary DirFileSystem is gone after this statement, so the open file has to work
    // without it. The two ways report failure differently: one through err_no, the other through
    // error.
    std::unique_ptr<File> file =
        in_dir ? OpenRegularFileIn(tree.root().string(), "big.pcap", &err_no)
               : DirFileSystem(tree.root()).Open("big.pcap", &error);
    ASSERT_NE(file, nullptr) << error.text << " " << err_no;
    EXPECT_EQ(file->Stat().size, kEnd);
    std::string got;
    // Starts two bytes before "tail" and asks for 64, of which only 6 are left: a short read at
    // the end is a success.
    ASSERT_TRUE(file->ReadAt(kEnd - 6, 64, &got, &error)) << error.text;
    // The length is given because the expected text begins with NUL bytes.
    EXPECT_EQ(got, std::string("\0\0tail", 6));
  }
}

// Names the two runs after their tree instead of by index.
INSTANTIATE_TEST_SUITE_P(MemoryAndDisk, FileServerTest, testing::Bool(),
                         [](const auto& info) {
                           return info.param ? "Disk" : "Memory";
                         });

// A tree whose every open fails the same way.
class FailingFs final : public FileSystem {
 public:
  explicit FailingFs(FsError::Kind kind) : kind_(kind) {}
  // Ignores the name, so the reply can depend on nothing but the kind of error.
  std::unique_ptr<File> Open(std::string_view, FsError* error) const override {
    *error = {kind_, "open: failed"};
    return nullptr;
  }

 private:
  FsError::Kind kind_;
};

TEST(FileServerErrors, StatusFromErrorKind) {
  const struct {
    FsError::Kind kind;
    int code;
    std::string body;
  } cases[] = {
      {FsError::kNotExist, 404, "404 page not found\n"},
      {FsError::kPermission, 403, "403 Forbidden\n"},
      {FsError::kOther, 500, "500 Internal Server Error\n"},
  };
  for (const auto& c : cases) {
    Reply r = Serve(FileServer(std::make_shared<FailingFs>(c.kind)), "/x");
    EXPECT_EQ(r.code, c.code);
    // The file system's own text, "open: failed", must not appear in the reply.
    EXPECT_EQ(r.body, c.body);
    EXPECT_EQ(r.header.Get("Content-Type"), "text/plain; charset=utf-8");
  }
}

TEST(FileServerErrors, NulInNameIsRefusedOnDisk) {
  // %00 decodes to a NUL, where a C string ends: passed on to the system as it is, the name would
  // be cut to "passwd", which exists. The request must fail instead.
  Reply r = Serve(FileServer(std::make_shared<DirFileSystem>("/etc")),
                  "/passwd%00.html");
  EXPECT_EQ(r.code, 500);
}

TEST(TypeByExtension, Table) {
  // The last extension counts, in either case: x.js.map goes by "map". A dot in a folder name, as
  // in dir.d/readme, is not an extension. An unknown or missing one gives an empty type.
  const std::pair<std::string, std::string> cases[] = {
      {"app.js", "text/javascript; charset=utf-8"},
      {"a.mjs", "text/javascript; charset=utf-8"},
      {"INDEX.HTM", "text/html; charset=utf-8"},
      {"x.json", "application/json"},
      {"x.js.map", "application/json"},
      {"i.svg", "image/svg+xml"},
      {"f.woff2", "font/woff2"},
      {"f.woff", "font/woff"},
      {"f.ttf", "font/ttf"},
      {"f.eot", "application/vnd.ms-fontobject"},
      {"favicon.ico", "image/vnd.microsoft.icon"},
      {"a.wasm", "application/wasm"},
      {"readme", ""},
      {"dir.d/readme", ""},
      {"archive.tar.xz", ""},
  };
  for (const auto& [name, type] : cases) {
    EXPECT_EQ(TypeByExtension(name), type) << name;
  }
}

// The large values need 64 bits: 2147483648 is one past the largest signed 32-bit number, and
// 4294967296 would wrap to 0. Times before 1970 are negative, and 2000 was a leap year although
// divisible by 100.
TEST(HttpTime, RoundTripAndRejects) {
  EXPECT_EQ(FormatHttpTime(kModTime), kModDate);
  EXPECT_EQ(FormatHttpTime(0), "Thu, 01 Jan 1970 00:00:00 GMT");
  // Past a 32-bit time_t, which the device's processor has.
  for (auto [t, text] : std::initializer_list<std::pair<int64_t, const char*>>{
           {2147483648, "Tue, 19 Jan 2038 03:14:08 GMT"},
           {4102444800, "Fri, 01 Jan 2100 00:00:00 GMT"},
           {4294967296, "Sun, 07 Feb 2106 06:28:16 GMT"},
           {-1, "Wed, 31 Dec 1969 23:59:59 GMT"},
           {951782400, "Tue, 29 Feb 2000 00:00:00 GMT"}}) {
    EXPECT_EQ(FormatHttpTime(t), text);
    EXPECT_EQ(ParseHttpTime(text), t) << text;
  }
  EXPECT_EQ(ParseHttpTime(kModDate), kModTime);
  // That day was a Thursday, so the weekday is not checked against the date.
  EXPECT_EQ(ParseHttpTime("Sun, 29 Feb 2024 00:00:00 GMT"), 1709164800);
  // In turn: empty, a zone other than GMT, a 31st in a month of 30 days, hour 24, text after the
  // end, and a day without its leading zero.
  for (const char* bad :
       {"", "Tue, 14 Nov 2023 22:13:20 UTC", "Tue, 31 Nov 2023 22:13:20 GMT",
        "Tue, 14 Nov 2023 24:00:00 GMT", "Tue, 14 Nov 2023 22:13:20 GMT x",
        "Tue, 4 Nov 2023 22:13:20 GMT"}) {
    EXPECT_FALSE(ParseHttpTime(bad)) << bad;
  }
}

}  // namespace
}  // namespace hallorn::http
