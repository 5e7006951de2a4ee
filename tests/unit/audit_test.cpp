// The audit log's records, its rotation, its bounds and its pages across
// the rotated file.
#include <gtest/gtest.h>
#include <sys/stat.h>
#include <unistd.h>

#include <filesystem>
#include <fstream>
#include <sstream>
#include <string>
#include <vector>

#include "audit/audit_log.hpp"
#include "common/utc_time.hpp"

namespace hallorn::audit {
namespace {

namespace fs = std::filesystem;

// Exercises the log on real files in a directory made anew for each test and removed after it.
// Tests pass records to Add and call Drain before looking, so that what was queued has reached the
// file; Users then reads the log back through its cursor, across the current and the rotated file.
// The line tests need no directory and check the text of a record directly.
class AuditLogTest : public ::testing::Test {
 protected:
  void SetUp() override {
    // Process id and test name keep tests running side by side in separate directories; SetUp also
    // clears what an earlier run with the same id left.
    dir_ = fs::temp_directory_path() /
           ("hallorn-audit-" + std::to_string(getpid()) + "-" +
            ::testing::UnitTest::GetInstance()->current_test_info()->name());
    fs::remove_all(dir_);
    fs::create_directories(dir_);
  }
  void TearDown() override { fs::remove_all(dir_); }

  AuditLogOptions Options(int64_t max_bytes = 1 << 20) {
    AuditLogOptions o;
    o.path = (dir_ / "audit.csv").string();
    o.max_file_bytes = max_bytes;
    return o;
  }

  static std::string Read(const fs::path& p) {
    std::ifstream in(p);
    std::stringstream s;
    s << in.rdbuf();
    return s.str();
  }

  static AuditRecord Request(std::string user, int status = 200) {
    return AuditRecord{
        0,      std::string(kRequest), std::move(user), "admin", "192.0.2.7",
        "POST", "/api/set-volume",     status};
  }

  // Users of the whole log, newest first.
  static std::vector<std::string> Users(AuditLog& log, int64_t skip = 0,
                                        int64_t count = 1000) {
    // Both numbers count from the newest record: skip 1, count 1 gives the second newest alone.
    CsvChainCursor cursor = log.OpenNewestFirst(skip, count);
    EXPECT_TRUE(cursor.ok()) << cursor.window().error;
    std::vector<std::string> users;
    CsvCursor::Rows rows;
    while (cursor.Next(rows)) {
      // Column 2 is the user, after the time and the event.
      for (auto& r : rows) users.push_back(r[2]);
    }
    // Next also stops on a read error, so the cursor is asked again; otherwise a cut-off list
    // could pass for the whole log.
    EXPECT_TRUE(cursor.ok()) << cursor.window().error;
    return users;
  }

  fs::path dir_;
};

TEST(AuditLineTest, FieldsAreQuotedAsCsv) {
  struct Case {
    std::string user;
    std::string want;  // the user field as written
  } cases[] = {
      {"boss", "boss"},
      {"", ""},
      {"a,b", "\"a,b\""},
      {"say \"hi\"", "\"say \"\"hi\"\"\""},
      {"two\nlines\r", "two?lines?"},
      {" padded ", "\" padded \""},
      {std::string(70, 'x'), std::string(kMaxNameBytes, 'x')},
      // Cut before a character, never inside one.
      {std::string(63, 'x') + "\xC3\xA9", std::string(63, 'x')},
  };
  // Commas, quotes and outer spaces force quoting, while line breaks become "?" so that a record
  // stays on one line. The last case is 65 bytes long; keeping only the first byte of its final
  // two-byte character would leave broken UTF-8.
  for (const Case& c : cases) {
    AuditRecord r{1797565506, "login_failed", c.user,       "",
                  "10.0.0.1", "POST",         "/api/login", 401};
    EXPECT_EQ(FormatAuditLine(r), "2026-12-18T03:45:06Z,login_failed," +
                                      c.want +
                                      ",,10.0.0.1,POST,/api/login,"
                                      "401\n")
        << c.user;
  }
}

TEST(AuditLineTest, TimesAreUtc) {
  EXPECT_EQ(FormatUtcTime(0), "1970-01-01T00:00:00Z");
  // 2000 is divisible by 400 and so a leap year, though it is a century year.
  EXPECT_EQ(FormatUtcTime(951782400), "2000-02-29T00:00:00Z");
  // Past 2038, where a 32-bit time_t ends.
  EXPECT_EQ(FormatUtcTime(4102444799), "2099-12-31T23:59:59Z");
  // Events carry milliseconds.
  EXPECT_EQ(FormatUtcTimeMilliseconds(4102444799007),
            "2099-12-31T23:59:59.007Z");
  EXPECT_EQ(FormatUtcTimeMilliseconds(1700000000123),
            "2023-11-14T22:13:20.123Z");
}

TEST_F(AuditLogTest, RecordsAreWrittenAndPagedNewestFirst) {
  AuditLog log(Options());
  for (const char* user : {"a", "b,c", "d"}) log.Add(Request(user), false);
  log.Drain();
  EXPECT_EQ(Users(log), (std::vector<std::string>{"d", "b,c", "a"}));
  EXPECT_EQ(Users(log, 1, 1), (std::vector<std::string>{"b,c"}));
  struct stat st;
  ASSERT_EQ(stat(log.path().c_str(), &st), 0);
  EXPECT_EQ(st.st_mode & 0777, 0600u);
  EXPECT_EQ(log.lost(), 0u);
}

TEST_F(AuditLogTest, RotatesBeforePassingTheBoundAndDropsTheOldest) {
  // Times have a fixed width and the names below are equally long, so this one length holds for
  // each record written.
  const std::string line = FormatAuditLine(Request("u00"));
  // Three records a file.
  AuditLog log(Options(static_cast<int64_t>(line.size()) * 3));
  // Drained one by one: u03 and u06 each find a full file and rotate it. The second rotation
  // replaces u00 to u02 with u03 to u05, leaving u06 and u07 in the current file.
  for (int i = 0; i < 8; ++i) {
    log.Add(Request("u0" + std::to_string(i)), false);
    log.Drain();
  }
  // u00..u02 dropped with the first rotated file.
  EXPECT_EQ(Users(log),
            (std::vector<std::string>{"u07", "u06", "u05", "u04", "u03"}));
  EXPECT_EQ(Read(dir_ / "audit.csv").size(), line.size() * 2);
  EXPECT_EQ(Read(dir_ / "audit.csv.1").size(), line.size() * 3);
  // Windows that start in one file and end in the other.
  EXPECT_EQ(Users(log, 1, 3), (std::vector<std::string>{"u06", "u05", "u04"}));
  // Asking for more than is left is no error: four of five are skipped and one comes back.
  EXPECT_EQ(Users(log, 4, 9), (std::vector<std::string>{"u03"}));
  EXPECT_TRUE(Users(log, 5, 9).empty());
  CsvChainCursor cursor = log.OpenNewestFirst(0, 1);
  // The total spans both files and ignores the count of 1 asked for.
  EXPECT_EQ(cursor.window().total, 5);
}

TEST_F(AuditLogTest, ABatchBiggerThanTheRoomLeftIsSplitAtTheRotation) {
  const std::string line = FormatAuditLine(Request("u00"));
  AuditLog log(Options(static_cast<int64_t>(line.size()) * 2));
  log.Add(Request("u00"), false);
  log.Drain();
  // The file holds two records and has one, so u01 still fits while u02 and u03 must go to a new
  // file, even when all three are written together.
  for (int i = 1; i < 4; ++i) log.Add(Request("u0" + std::to_string(i)), false);
  log.Drain();
  EXPECT_EQ(Users(log), (std::vector<std::string>{"u03", "u02", "u01", "u00"}));
}

TEST_F(AuditLogTest, AnUnfinishedRecordOfAnEarlierRunIsCutOff) {
  const std::string whole = FormatAuditLine(Request("old"));
  // The temporary stream closes at the end of this statement, so the bytes are on disk before the
  // log opens. Without the cut, the next record would continue the broken line.
  std::ofstream(dir_ / "audit.csv") << whole << "2026-01-01T00:00:00Z,req";
  AuditLog log(Options());
  log.Add(Request("new"), false);
  log.Drain();
  EXPECT_EQ(Users(log), (std::vector<std::string>{"new", "old"}));
}

TEST_F(AuditLogTest, AFailedWriteLosesTheRecordsAndGoesOn) {
  // A directory in the file's place makes opening it for writing fail even for root, whom
  // permission bits would not stop.
  fs::create_directory(dir_ / "audit.csv");
  AuditLog log(Options());
  log.Add(Request("a"), false);
  log.Drain();
  EXPECT_EQ(log.lost(), 1u);
  fs::remove(dir_ / "audit.csv");
  log.Add(Request("b"), false);
  log.Drain();
  EXPECT_EQ(Users(log), (std::vector<std::string>{"b"}));
}

TEST_F(AuditLogTest, CallersWithoutAnAccountAreLimitedInRate) {
  AuditLogOptions o = Options();
  o.anonymous_burst = 3;
  // No refill makes the result independent of timing: three of the five anonymous records pass,
  // two are lost, and the named user is not limited.
  o.anonymous_per_second = 0;
  AuditLog log(o);
  for (int i = 0; i < 5; ++i) log.Add(Request(""), true);
  log.Add(Request("boss"), false);
  log.Drain();
  EXPECT_EQ(Users(log), (std::vector<std::string>{"boss", "", "", ""}));
  EXPECT_EQ(log.lost(), 2u);
}

TEST_F(AuditLogTest, AnEmptyLogHasNoRecords) {
  AuditLog log(Options());
  // Nothing has been written yet; the cursor must take that as an empty log, not as an error.
  CsvChainCursor cursor = log.OpenNewestFirst(0, 10);
  EXPECT_TRUE(cursor.ok());
  EXPECT_EQ(cursor.window().total, 0);
}

TEST_F(AuditLogTest, StopWritesWhatIsQueued) {
  {
    AuditLog log(Options());
    for (int i = 0; i < 100; ++i) log.Add(Request("u"), false);
    log.Stop();
    log.Add(Request("late"), false);
    EXPECT_EQ(log.lost(), 1u);
  }
  // Opened after the first log is destroyed, so the count of 100 comes from the file and shows
  // that "late" never got there.
  AuditLog again(Options());
  EXPECT_EQ(Users(again).size(), 100u);
}

}  // namespace
}  // namespace hallorn::audit
