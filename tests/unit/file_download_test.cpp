// Downloads: which names open (regular files inside their folder only) and
// how a file is sent (its length at the open, exactly, or no reply that
// looks complete).
#include <gtest/gtest.h>
#include <sys/stat.h>
#include <unistd.h>

#include <cerrno>
#include <filesystem>
#include <fstream>

#include "http/file_server.hpp"
#include "http/file_systems.hpp"
#include "http/proxy_client.hpp"

namespace hallorn::http {
namespace {

namespace fs = std::filesystem;

class FileDownloadTest : public testing::Test {
 protected:
  void SetUp() override {
    // The process id keeps test programs running at the same time apart; remove_all clears what an
    // earlier run with the same id may have left.
    root_ = fs::temp_directory_path() /
            ("file_download_test." + std::to_string(getpid()));
    fs::remove_all(root_);
    dir_ = root_ / "logs";
    // A directory named like a log file, so that only its type can tell it from one.
    fs::create_directories(dir_ / "sub.log");
    std::ofstream(dir_ / "a.log") << "alpha\n";
    std::ofstream(root_ / "secret") << "outside\n";
    // A plain open of a pipe for reading blocks until a writer comes, and none does here, so the
    // open must not wait.
    ASSERT_EQ(mkfifo((dir_ / "pipe.log").c_str(), 0600), 0);
    // A relative link target is resolved from the folder that holds the link, so this one stays
    // inside.
    fs::create_symlink("a.log", dir_ / "inner.log");
    fs::create_symlink(dir_ / "a.log", dir_ / "absolute.log");
    fs::create_symlink("../secret", dir_ / "outer.log");
    fs::create_symlink("/dev/null", dir_ / "device.log");
    fs::create_symlink("sub.log", dir_ / "dirlink.log");
  }
  void TearDown() override { fs::remove_all(root_); }

  fs::path root_;
  fs::path dir_;
};

TEST_F(FileDownloadTest, OnlyRegularFilesInsideTheFolderOpen) {
  struct Case {
    const char* name;
    int err;  // 0: opens
  };
  // Names with a path in them, and the dot names, are answered as missing, even where the target
  // exists. A wrong file type gives EISDIR or EINVAL, and a link to a regular file outside the
  // folder gives EACCES.
  const Case cases[] = {
      {"a.log", 0},
      {"inner.log", 0},
      {"absolute.log", 0},
      {"missing.log", ENOENT},
      {"", ENOENT},
      {".", ENOENT},
      {"..", ENOENT},
      {"sub.log/x", ENOENT},
      {"../secret", ENOENT},
      {"sub.log", EISDIR},
      {"dirlink.log", EISDIR},
      {"pipe.log", EINVAL},
      {"device.log", EINVAL},
      {"outer.log", EACCES},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    // No errno is negative, so an error left unset shows up as -1.
    int err = -1;
    std::unique_ptr<File> f = OpenRegularFileIn(dir_.string(), c.name, &err);
    if (c.err == 0) {
      ASSERT_NE(f, nullptr) << err;
      // The six bytes of "alpha\n"; for the two links it shows that the size is the target's and
      // not the link's own.
      EXPECT_EQ(f->Stat().size, 6);
    } else {
      EXPECT_EQ(f, nullptr);
      EXPECT_EQ(err, c.err);
    }
  }
}

// A file whose reads can fail or come up short, as a disk or a file cut by
// another process does.
class FlakyFile final : public File {
 public:
  // size is what Stat() promises, readable is how many bytes can really be read.
  FlakyFile(int64_t size, int64_t readable, bool error)
      : readable_(readable), error_(error) {
    info_.name = "flaky";
    info_.size = size;
  }
  const FileInfo& Stat() const override { return info_; }
  bool ReadAt(int64_t offset, size_t length, std::string* out,
              FsError* error) override {
    // With 100 readable bytes, a read of 20 at offset 90 ends at 100 and yields ten. From offset
    // 100 on it yields an error or, without one, success with no bytes, like an end of file.
    int64_t end = std::min<int64_t>(offset + length, readable_);
    if (end <= offset && error_) {
      *error = {FsError::kOther, "read flaky: input/output error"};
      return false;
    }
    if (end > offset) out->append(static_cast<size_t>(end - offset), 'x');
    return true;
  }
  bool ReadDir(std::vector<FileInfo>*, FsError*) override { return false; }

 private:
  FileInfo info_;
  int64_t readable_;
  bool error_;
};

TEST_F(FileDownloadTest, SendsTheLengthAtTheOpenExactly) {
  int err = 0;
  std::unique_ptr<File> f = OpenRegularFileIn(dir_.string(), "a.log", &err);
  ASSERT_NE(f, nullptr);
  // The file now has 22 bytes, but the reply must keep to the 6 it had when opened.
  std::ofstream(dir_ / "a.log", std::ios::app) << "grown meanwhile\n";
  ResponseRecorder w;
  w.header().Set("Content-Type", "application/octet-stream");
  SendFile(w, *f);
  w.Finish();
  EXPECT_EQ(w.code(), 200);
  EXPECT_EQ(w.result_header().Get("Content-Length"), "6");
  EXPECT_EQ(w.body(), "alpha\n");
}

TEST_F(FileDownloadTest, AReadErrorOrACutFileNeverEndsTheReply) {
  constexpr int64_t kSize = 3 << 20;  // past the writer's buffer
  for (bool error : {true, false}) {
    SCOPED_TRACE(error ? "read error" : "file cut");
    FlakyFile f(kSize, kSize / 2, error);
    ResponseRecorder w;
    // The header has promised kSize bytes and only half can be read, so returning normally would
    // pass off a short body as complete.
    EXPECT_THROW(SendFile(w, f), ReplyAborted);
    EXPECT_LT(static_cast<int64_t>(w.body().size()), kSize);
  }
}

}  // namespace
}  // namespace hallorn::http
