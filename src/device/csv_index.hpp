// Record files that other processes of the device append to (call detail
// records, the operation log), read a window at a time without ever
// loading them whole.
//
// The reader is strict RFC 4180 (libcsv in strict mode): fields separated
// by ",", double quotes around a field allow "," and line breaks in it and
// "" inside stands for one quote, records end in LF or CRLF, empty lines
// are skipped, blanks stay part of the field, a quote inside an unquoted
// field or text after a closing quote is an error, and every record must
// have as many fields as the first one (otherwise the whole file is
// unreadable).
//
// Between calls the index keeps, per file identity (device, inode, size,
// modification time), the number of records and the offset of every
// kCheckpointEvery-th record. A file that only grew is read from the end of
// its last complete record on; a file that was replaced, rewritten or cut
// is indexed afresh. A window then costs the bytes from the nearest
// checkpoint to its last record.
//
// A window is read through a cursor, a batch of records at a time, newest
// first, so that a window of any size takes the memory of one batch.
//
// Thread-safe: calls on one index are serialized; a cursor holds the index
// only while it picks its next batch.
#pragma once

#include <sys/types.h>

#include <cstdint>
#include <mutex>
#include <span>
#include <string>
#include <vector>

namespace hallorn {

struct CsvWindow {
  enum class Status {
    kOk,
    kOpenError,   // the file cannot be opened or examined
    kParseError,  // the file is not readable as records
  };
  Status status = Status::kOk;
  std::string error;     // "open /userdata/cdr.csv: no such file or directory"
  bool missing = false;  // kOpenError because the file does not exist
  int64_t total = 0;     // records in the whole file
  size_t fields = 0;     // fields per record; 0 without records
  // The window, newest (last in the file) first.
  std::vector<std::vector<std::string>> rows;
};

class CsvIndex;

// One window of a record file, newest first, read a batch at a time. Keeps
// the file open while it lives. Used by one thread; the index must outlive
// it.
class CsvCursor {
 public:
  using Rows = std::vector<std::vector<std::string>>;

  CsvCursor(CsvCursor&& other) noexcept;
  CsvCursor& operator=(CsvCursor&&) = delete;
  ~CsvCursor();

  // Known before any record is read: the status, the total and the fields
  // per record (`rows` stays empty). A failing Next changes the status and
  // the error.
  const CsvWindow& window() const { return window_; }
  bool ok() const { return window_.status == CsvWindow::Status::kOk; }

  // Replaces `rows` with the next records of the window, newest first.
  // False (and `rows` empty) once the window is done or on a failure: the
  // file was rewritten or cut while read.
  bool Next(Rows& rows);

  int64_t bytes_read() const { return bytes_read_; }

 private:
  friend class CsvIndex;
  explicit CsvCursor(CsvIndex* index) : index_(index) {}

  bool Fail(CsvWindow::Status status, std::string error);
  // Fails: the file no longer holds what the index found.
  bool Changed();
  bool ReadAt(int64_t offset, int64_t length);
  // Parses `buffer_` (which starts at record `record`) and keeps the
  // records [lo, hi) in `rows`, newest first.
  bool TakeRecords(int64_t record, int64_t lo, int64_t hi, Rows& rows);
  // The end offsets of the records [segment_record, next_) of one segment
  // too big to read at once.
  bool FindRecordEnds(int64_t from, int64_t to, int64_t segment_record);

  CsvIndex* index_;
  int fd_ = -1;
  CsvWindow window_;
  uint64_t generation_ = 0;
  // The index as it was at the start: records and bytes indexed.
  int64_t indexed_records_ = 0;
  int64_t indexed_end_ = 0;
  // The window's records in file order are [first_, next_), read from the
  // end; the unfinished last line, when in the window, comes first.
  int64_t first_ = 0;
  int64_t next_ = 0;
  bool has_last_ = false;
  std::vector<std::string> last_;
  // Record ends within the big segment starting at record ends_record_.
  int64_t ends_record_ = -1;
  int64_t ends_from_ = 0;
  std::vector<int64_t> ends_;
  std::string buffer_;
  int64_t bytes_read_ = 0;
};

class CsvIndex {
 public:
  static constexpr int64_t kCheckpointEvery = 64;
  // A record (or the unfinished end of the file) longer than this makes
  // the file unreadable, so that one endless field cannot take the memory.
  static constexpr int64_t kMaxRecordBytes = 1 << 20;

  explicit CsvIndex(std::string path);

  // A batch of a cursor reads at most this many bytes, unless one record is
  // longer.
  static constexpr int64_t kBatchBytes = 64 * 1024;

  // The records newest first, skipping `skip` of them and taking at most
  // `count`; a window beyond the records is empty.
  CsvCursor OpenNewestFirst(int64_t skip, int64_t count);

  // The same window read whole into `rows`.
  CsvWindow ReadNewestFirst(int64_t skip, int64_t count);

  // Bytes of the file read by the last call, for tests and measurements.
  int64_t last_bytes_read() const;

 private:
  struct Identity {
    dev_t dev = 0;
    ino_t ino = 0;
    int64_t size = -1;
    int64_t mtime_ns = 0;
    bool operator==(const Identity&) const = default;
  };

  friend class CsvCursor;

  void Reset();
  // Brings the index up to the file's `id`; false with window.error set
  // when the file could not be read as it was examined.
  bool Update(int fd, const Identity& id, CsvWindow& window);
  bool OnlyGrew(int fd, const Identity& id);
  bool Extend(int fd, int64_t size, CsvWindow& window);
  bool ReadAt(int fd, int64_t offset, int64_t length, std::string* out);

  const std::string path_;
  mutable std::mutex mutex_;
  bool valid_ = false;
  // Changes whenever the offsets below stop holding for the file a cursor
  // has open.
  uint64_t generation_ = 0;
  Identity id_;
  // Offset just past the last complete record (and the empty lines after
  // it): parsing may resume there.
  int64_t indexed_end_ = 0;
  int64_t indexed_records_ = 0;
  int64_t indexed_lines_ = 0;
  size_t fields_ = 0;  // fields per record; 0 before the first record
  // checkpoints_[k]: where parsing yields record k * kCheckpointEvery first.
  std::vector<int64_t> checkpoints_;
  // Set when the indexed part is unreadable; growth cannot mend that.
  std::string parse_error_;
  // The first and the last bytes before indexed_end_, to tell growth from
  // a rewrite.
  std::string head_;
  std::string tail_;
  int64_t bytes_read_ = 0;
};

// Several record files read as one window, newest first: a log that is
// rotated, then the files it was rotated to. A file that does not exist
// counts as empty; files with records must agree on the number of fields.
// Each file is opened at the start and read from its descriptor, so a
// rotation after the opening changes nothing in the window. Used by one
// thread; the indexes must outlive it.
class CsvChainCursor {
 public:
  const CsvWindow& window() const { return window_; }
  bool ok() const { return window_.status == CsvWindow::Status::kOk; }
  // As CsvCursor::Next, across the files.
  bool Next(CsvCursor::Rows& rows);

 private:
  friend CsvChainCursor OpenNewestFirst(std::span<CsvIndex* const> files,
                                        int64_t skip, int64_t count);
  CsvChainCursor() = default;

  std::vector<CsvCursor> parts_;
  size_t at_ = 0;
  CsvWindow window_;
};

// The records of `files` (newest file first) newest first, skipping `skip`
// of them and taking at most `count`, as CsvIndex::OpenNewestFirst does for
// one file.
CsvChainCursor OpenNewestFirst(std::span<CsvIndex* const> files, int64_t skip,
                               int64_t count);

}  // namespace hallorn
