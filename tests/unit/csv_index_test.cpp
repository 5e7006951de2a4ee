/*
 * Writes small CSV files into a temporary directory and checks which records an index returns for
 * a window counted from the newest one, the last in the file. Windows are read whole, in batches
 * through a cursor, or across a chain of files. Many tests keep one index object while the file
 * below it is appended to, rewritten, cut or replaced, because what the index remembers between
 * reads is what they examine. Expected rows come from the same helpers that generate the file
 * text, so record i can be recomputed anywhere.
 */
#include "device/csv_index.hpp"

#include <fcntl.h>
#include <gtest/gtest.h>
#include <sys/stat.h>
#include <unistd.h>

#include <atomic>
#include <cstdio>
#include <filesystem>
#include <fstream>
#include <string>
#include <thread>
#include <vector>

namespace hallorn {
namespace {

namespace fs = std::filesystem;
using Rows = std::vector<std::vector<std::string>>;
using Status = CsvWindow::Status;

class CsvIndexTest : public testing::Test {
 protected:
  void SetUp() override {
    // The process id and the test name give each test its own directory, so tests may run in
    // parallel; remains of an earlier process with the same id are removed first.
    dir_ = fs::temp_directory_path() /
           ("csv_index_test." + std::to_string(getpid()) + "." +
            testing::UnitTest::GetInstance()->current_test_info()->name());
    fs::remove_all(dir_);
    fs::create_directories(dir_);
    path_ = (dir_ / "records.csv").string();
  }
  void TearDown() override { fs::remove_all(dir_); }

  // Without append the file is emptied and rewritten in place, so it stays the same file to the
  // system. The stream is closed on return, and a read that follows sees all of the text.
  void Write(const std::string& text, bool append = false) {
    std::ofstream out(path_, append ? std::ios::app : std::ios::trunc);
    out << text;
  }

  fs::path dir_;
  std::string path_;
};

// "a<i>,b<i>\n" for i in [from, to).
std::string Lines(int from, int to) {
  std::string s;
  for (int i = from; i < to; ++i) {
    s += "a" + std::to_string(i) + ",b" + std::to_string(i) + "\n";
  }
  return s;
}

// The fields expected for line i of Lines: Record(7) is {"a7", "b7"}.
std::vector<std::string> Record(int i) {
  return {"a" + std::to_string(i), "b" + std::to_string(i)};
}

TEST_F(CsvIndexTest, ReadsRecordsTheStrictWay) {
  struct Case {
    const char* name;
    std::string text;
    Status status;
    Rows newest_first;
  };
  // The accepted rows show that a CRLF inside quotes is read as a plain line break, that empty
  // lines yield no record, that blanks around a field are kept, and that a last line without a
  // line break still counts. The others break a rule of quoting or of equal field counts.
  const Case cases[] = {
      {"empty file", "", Status::kOk, {}},
      {"quoted comma, quote and line breaks",
       "x,\"a,b\"\n\"say \"\"hi\"\"\",\"two\r\nlines\nhere\"\n",
       Status::kOk,
       {{"say \"hi\"", "two\nlines\nhere"}, {"x", "a,b"}}},
      {"CRLF, empty lines and blanks kept",
       "\r\n a , b\t\r\n\n\n\"\",\r\nlast,\"\"",
       Status::kOk,
       {{"last", ""}, {"", ""}, {" a ", " b\t"}}},
      {"unequal field counts", "a,b\nc\nd,e\n", Status::kParseError, {}},
      {"unequal unfinished last line", "a,b\nc", Status::kParseError, {}},
      {"bare quote", "a,b\"c\n", Status::kParseError, {}},
      {"text after a closing quote", "\"a\"b,c\n", Status::kParseError, {}},
      {"blank before a quote", "a, \"b\"\n", Status::kParseError, {}},
      {"quote never closed", "a,\"b\n", Status::kParseError, {}},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    Write(c.text);
    CsvIndex index(path_);
    CsvWindow w = index.ReadNewestFirst(0, 100);
    EXPECT_EQ(w.status, c.status) << w.error;
    // For an unreadable file only the status is compared; the rows and the total are left open.
    if (c.status == Status::kOk) {
      EXPECT_EQ(w.total, static_cast<int64_t>(c.newest_first.size()));
      EXPECT_EQ(w.rows, c.newest_first);
    }
  }
}

TEST_F(CsvIndexTest, MissingFileIsAnOpenError) {
  CsvIndex index(path_);
  CsvWindow w = index.ReadNewestFirst(0, 10);
  EXPECT_EQ(w.status, Status::kOpenError);
  EXPECT_EQ(w.error, "open " + path_ + ": no such file or directory");
}

// A rotated log: the newest file first, then the one it was rotated to.
TEST_F(CsvIndexTest, ChainedFilesAreOneWindowNewestFirst) {
  std::string older = (dir_ / "records.csv.1").string();
  std::ofstream(older) << Lines(0, 100);
  Write(Lines(100, 103));
  CsvIndex newest(path_), rotated(older);
  CsvIndex* files[] = {&newest, &rotated};
  auto read = [&](int64_t skip, int64_t count) {
    // Next returns false both at the end and on a failure, so ok() has to be asked after the loop
    // to tell the two apart.
    CsvChainCursor cursor = OpenNewestFirst(files, skip, count);
    Rows rows, batch;
    while (cursor.Next(batch)) {
      for (auto& r : batch) rows.push_back(std::move(r));
    }
    EXPECT_TRUE(cursor.ok()) << cursor.window().error;
    EXPECT_EQ(cursor.window().total, 103);
    return rows;
  };
  EXPECT_EQ(read(0, 2), (Rows{Record(102), Record(101)}));
  // Skipping 102 and 101 leaves one record in the newest file, so this window starts there with
  // 100 and goes on into the older file with 99 and 98.
  EXPECT_EQ(read(2, 3), (Rows{Record(100), Record(99), Record(98)}));
  EXPECT_EQ(read(50, 1), (Rows{Record(52)}));
  EXPECT_EQ(read(102, 5), (Rows{Record(0)}));
  EXPECT_TRUE(read(103, 5).empty());
  EXPECT_TRUE(read(-1, 0).empty());
  EXPECT_EQ(read(0, 1000).size(), 103u);

  // A file that does not exist is empty; one that cannot be opened, or
  // that disagrees on the fields, makes the whole unreadable.
  fs::remove(path_);
  CsvChainCursor only_older = OpenNewestFirst(files, 0, 1);
  EXPECT_TRUE(only_older.ok());
  EXPECT_EQ(only_older.window().total, 100);
  // Three fields against the two of the older file: each file is valid by itself, and only the
  // chain is refused.
  Write("x,y,z\n");
  CsvChainCursor mixed = OpenNewestFirst(files, 0, 1);
  EXPECT_EQ(mixed.window().status, Status::kParseError);
  fs::remove(path_);
  // A directory in place of the file exists but cannot be read as one, which is an error, unlike
  // the missing file above.
  fs::create_directory(path_);
  EXPECT_EQ(OpenNewestFirst(files, 0, 1).window().status, Status::kOpenError);
}

TEST_F(CsvIndexTest, WindowsCountFromTheNewestRecord) {
  // 200 records: several checkpoints, windows across them.
  Write(Lines(0, 200));
  CsvIndex index(path_);
  struct Case {
    int64_t skip, count;
    int first, last;  // expected records, newest first; first < last: none
  };
  // With 200 records, skipping 60 starts at 199 - 60 = 139, and 70 records end at 70. A window
  // reaching past the oldest record is shortened, and one that starts beyond it, or has a negative
  // number, is empty without being an error. With the INT64_MAX rows, adding skip and count would
  // overflow.
  const Case cases[] = {
      {0, 10, 199, 190},
      {10, 10, 189, 180},
      {195, 10, 4, 0},
      {199, 1, 0, 0},
      {60, 70, 139, 70},
      {200, 5, 0, 1},
      {0, 0, 0, 1},
      {-1, 5, 0, 1},
      {5, -1, 0, 1},
      {0, INT64_MAX, 199, 0},
      {INT64_MAX, INT64_MAX, 0, 1},
      // Past 32 bits, which a 32-bit size_t would cut to 5 and 3.
      {(int64_t{1} << 32) + 5, 10, 0, 1},
      {0, (int64_t{1} << 32) + 3, 199, 0},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(testing::Message() << c.skip << " " << c.count);
    CsvWindow w = index.ReadNewestFirst(c.skip, c.count);
    ASSERT_EQ(w.status, Status::kOk) << w.error;
    EXPECT_EQ(w.total, 200);
    Rows want;
    for (int i = c.first; i >= c.last && c.first >= c.last; --i) {
      want.push_back(Record(i));
    }
    EXPECT_EQ(w.rows, want);
  }
}

TEST_F(CsvIndexTest, GrowthReadsOnlyTheAppendedBytesAndTheWindow) {
  Write(Lines(0, 5000));
  CsvIndex index(path_);
  // The first read has to index the whole file; the reads after it build on this same index
  // object.
  ASSERT_EQ(index.ReadNewestFirst(0, 10).total, 5000);
  int64_t file_size = static_cast<int64_t>(fs::file_size(path_));
  EXPECT_GE(index.last_bytes_read(), file_size);

  // Unchanged: only the window (from its checkpoint) is read.
  CsvWindow w = index.ReadNewestFirst(2500, 3);
  // The newest record is 4999, so skipping 2500 starts at 2499.
  EXPECT_EQ(w.rows, (Rows{Record(2499), Record(2498), Record(2497)}));
  EXPECT_LT(index.last_bytes_read(), 2 * 64 * 1024 + 2 * 4096);

  std::string more = Lines(5000, 5100);
  Write(more, /*append=*/true);
  w = index.ReadNewestFirst(0, 2);
  EXPECT_EQ(w.total, 5100);
  EXPECT_EQ(w.rows, (Rows{Record(5099), Record(5098)}));
  // The new bytes, the fingerprints of the old end and the window.
  EXPECT_LT(index.last_bytes_read(),
            static_cast<int64_t>(more.size()) + 2 * 64 * 1024 + 4 * 4096);
}

// Records of uneven length, some far longer than a cursor's batch:
// "a<i>,<payload>" with a payload of up to 9,000 bytes.
std::string Payload(int i) {
  // The operators apply from left to right. Multiples of 3 can get thousands of bytes, the others
  // stay below 40: i = 1 gives 7919 % 40 = 39 letters "b", and i = 3 gives 23757 % 9001 = 5755
  // letters "d". Record 0 has an empty payload.
  return std::string(static_cast<size_t>(i * 7919 % 9001 % (i % 3 ? 40 : 9000)),
                     static_cast<char>('a' + i % 26));
}

std::string UnevenLines(int from, int to) {
  std::string s;
  for (int i = from; i < to; ++i)
    s += "a" + std::to_string(i) + "," + Payload(i) + "\n";
  return s;
}

TEST_F(CsvIndexTest, CursorReadsAnyWindowInBoundedBatches) {
  constexpr int kRecords = 700;
  Write(UnevenLines(0, kRecords));
  CsvIndex index(path_);
  struct Case {
    int64_t skip, count;
  };
  // Skipping 640 of 700 with a count of 59 reads records 59 down to 1 and stops one short of the
  // oldest, while skipping 699 leaves record 0 alone however many are asked for.
  const Case cases[] = {{0, INT64_MAX}, {0, 1},   {3, 130}, {100, 64},
                        {640, 59},      {699, 5}, {7, 1}};
  for (const Case& c : cases) {
    SCOPED_TRACE(testing::Message() << c.skip << " " << c.count);
    CsvCursor cursor = index.OpenNewestFirst(c.skip, c.count);
    ASSERT_TRUE(cursor.ok()) << cursor.window().error;
    EXPECT_EQ(cursor.window().total, kRecords);
    EXPECT_EQ(cursor.window().fields, 2u);
    Rows got;
    CsvCursor::Rows batch;
    while (cursor.Next(batch)) {
      // When Next returns true there must be at least one row; an empty batch would leave a caller
      // unsure whether to go on.
      ASSERT_FALSE(batch.empty());
      // A batch holds at most a batch's bytes, or one longer record.
      size_t bytes = 0;
      // The 2 stands for the comma and the line break, so the sum is the size of the record in the
      // file.
      for (const auto& row : batch) bytes += row[0].size() + row[1].size() + 2;
      EXPECT_TRUE(batch.size() == 1 ||
                  bytes <= static_cast<size_t>(CsvIndex::kBatchBytes))
          << bytes;
      for (auto& row : batch) got.push_back(std::move(row));
    }
    EXPECT_TRUE(cursor.ok()) << cursor.window().error;
    Rows want;
    int64_t newest = kRecords - 1 - c.skip;
    // The count is compared with a difference, because adding INT64_MAX to a position would
    // overflow.
    for (int64_t i = newest; i >= 0 && newest - i < c.count; --i) {
      want.push_back({"a" + std::to_string(i), Payload(static_cast<int>(i))});
    }
    ASSERT_EQ(got.size(), want.size());
    EXPECT_TRUE(got == want);
    EXPECT_EQ(index.ReadNewestFirst(c.skip, c.count).rows, want);
  }
}

// An open cursor must not pass off bytes of a changed file as records. The file is long so that
// records are left to read after the first batch. Rows handed out before the change stay with the
// caller, who learns of the failure from the status once Next returns false.
TEST_F(CsvIndexTest, CursorFailsWhenTheFileIsRewrittenOrCutWhileRead) {
  Write(Lines(0, 20000));
  CsvIndex index(path_);
  CsvCursor::Rows batch;
  {
    CsvCursor cursor = index.OpenNewestFirst(0, INT64_MAX);
    ASSERT_TRUE(cursor.Next(batch));
    // Another reader finds the file rewritten and indexes it afresh.
    Write(Lines(0, 30));
    // This read goes through the index the cursor was opened from, so the index moves on to the
    // new content while the cursor still expects the old.
    EXPECT_EQ(index.ReadNewestFirst(0, 1).total, 30);
    while (cursor.Next(batch)) {
    }
    EXPECT_EQ(cursor.window().status, Status::kOpenError);
    EXPECT_EQ(cursor.window().error,
              "read " + path_ + ": file changed while read");
  }
  Write(Lines(0, 20000));
  {
    CsvCursor cursor = index.OpenNewestFirst(0, INT64_MAX);
    ASSERT_TRUE(cursor.Next(batch));
    // Here nothing reads through the index in between, so the cursor has to notice the missing
    // bytes by itself.
    ASSERT_EQ(truncate(path_.c_str(), 100), 0);
    while (cursor.Next(batch)) {
    }
    EXPECT_EQ(cursor.window().status, Status::kOpenError);
  }
  Write(Lines(0, 5));
  // A failed cursor does no lasting harm to the index, which goes on to serve the new file.
  EXPECT_EQ(index.ReadNewestFirst(0, 10).rows.size(), 5u);
}

TEST_F(CsvIndexTest, UnfinishedLastLineCountsUntilItIsCompleted) {
  Write("a,b\nc,");
  CsvIndex index(path_);
  CsvWindow w = index.ReadNewestFirst(0, 5);
  // The unfinished "c," is returned as a record with an empty second field; it is read again after
  // the append, when it has become "c,d".
  EXPECT_EQ(w.rows, (Rows{{"c", ""}, {"a", "b"}}));
  Write("d\ne,\"f", /*append=*/true);  // second line done, a quote open
  // The open quote is an error for now, but it lies in the unfinished last line, so closing it
  // with the next append makes the file readable again.
  EXPECT_EQ(index.ReadNewestFirst(0, 5).status, Status::kParseError);
  Write("\"\n", /*append=*/true);
  w = index.ReadNewestFirst(0, 5);
  EXPECT_EQ(w.status, Status::kOk) << w.error;
  EXPECT_EQ(w.rows, (Rows{{"e", "f"}, {"c", "d"}, {"a", "b"}}));
}

TEST_F(CsvIndexTest, RewriteTruncationAndReplacementAreIndexedAfresh) {
  Write(Lines(0, 300));
  CsvIndex index(path_);
  ASSERT_EQ(index.ReadNewestFirst(0, 1).total, 300);

  // Rewritten in place, longer: the same inode grew but its start changed.
  Write("x,y\n" + Lines(1, 400));
  CsvWindow w = index.ReadNewestFirst(399, 5);
  EXPECT_EQ(w.total, 400);
  EXPECT_EQ(w.rows, (Rows{{"x", "y"}}));

  // Cut shorter.
  Write(Lines(0, 3));
  w = index.ReadNewestFirst(0, 10);
  EXPECT_EQ(w.total, 3);
  EXPECT_EQ(w.rows, (Rows{Record(2), Record(1), Record(0)}));

  // Same size, other content, later time.
  std::this_thread::sleep_for(std::chrono::milliseconds(20));
  Write("q0,b0\na1,b1\na2,b2\n");
  EXPECT_EQ(index.ReadNewestFirst(2, 1).rows, (Rows{{"q0", "b0"}}));

  // Replaced by another file (a log rotation).
  std::string other = path_ + ".new";
  std::ofstream(other) << "r,s\n";
  // The rename puts a different file under the same path, so the index must not hold on to the one
  // it read before.
  fs::rename(other, path_);
  w = index.ReadNewestFirst(0, 10);
  EXPECT_EQ(w.total, 1);
  EXPECT_EQ(w.rows, (Rows{{"r", "s"}}));

  // An error in the indexed part stays until the file is rewritten.
  Write("a,b\nc\n");
  EXPECT_EQ(index.ReadNewestFirst(0, 1).status, Status::kParseError);
  Write(Lines(0, 2), /*append=*/true);
  EXPECT_EQ(index.ReadNewestFirst(0, 1).status, Status::kParseError);
  Write(Lines(0, 2));
  EXPECT_EQ(index.ReadNewestFirst(0, 1).total, 2);
}

// Records of 16 bytes: a write seen half done ends on a page boundary,
// which is a record boundary too.
std::string FixedLines(int from, int to) {
  std::string s;
  char line[17];
  for (int i = from; i < to; ++i) {
    // 1 + 4 + 1 + 1 + 8 + 1 = 16 bytes, and the buffer has one more for the closing NUL. A
    // 4096-byte page holds exactly 256 records; the width holds for numbers up to 9999.
    std::snprintf(line, sizeof line, "a%04d,b%08d\n", i, i);
    s += line;
  }
  return s;
}

// Two threads read through one index while this thread appends. No reader may see an error, a
// total that shrinks, or newest records that do not fit the total it was given.
TEST_F(CsvIndexTest, ReadersShareOneIndexWhileTheFileGrows) {
  Write(FixedLines(0, 100));
  CsvIndex index(path_);
  std::atomic<bool> done{false};
  auto reader = [&] {
    int64_t seen = 0;
    while (!done) {
      CsvWindow w = index.ReadNewestFirst(0, 2);
      // A failed ASSERT returns from the lambda and so ends just this reader's thread.
      ASSERT_EQ(w.status, Status::kOk) << w.error;
      ASSERT_GE(w.total, seen);
      seen = w.total;
      // Records are numbered from 0, so the newest is total - 1. The file starts with 100 records,
      // so a second row is there to compare.
      int newest = static_cast<int>(w.total) - 1;
      std::string want = FixedLines(newest - 1, newest + 1);
      ASSERT_EQ(w.rows[1][0] + "," + w.rows[1][1] + "\n" + w.rows[0][0] + "," +
                    w.rows[0][1] + "\n",
                want);
    }
  };
  std::thread a(reader), b(reader);
  int fd = open(path_.c_str(), O_WRONLY | O_APPEND);
  ASSERT_GE(fd, 0);
  for (int i = 100; i < 1000; i += 30) {
    std::string more = FixedLines(i, i + 30);
    // Each batch of 30 records goes out in a single write of 480 bytes; 30 batches take the file
    // from 100 to 1000 records.
    ASSERT_EQ(write(fd, more.data(), more.size()),
              static_cast<ssize_t>(more.size()));
  }
  close(fd);
  // Set after the last write, so the readers keep running for as long as the file grows; they must
  // be joined before the index they share goes away.
  done = true;
  a.join();
  b.join();
  EXPECT_EQ(index.ReadNewestFirst(0, 1).total, 1000);
}

TEST_F(CsvIndexTest, EndlessRecordMakesTheFileUnreadable) {
  // The quoted field alone is one byte over the limit, and with the quote still open no line break
  // could end the record.
  Write("a,\"" + std::string(CsvIndex::kMaxRecordBytes + 1, 'x'));
  CsvIndex index(path_);
  EXPECT_EQ(index.ReadNewestFirst(0, 1).status, Status::kParseError);
}

}  // namespace
}  // namespace hallorn
