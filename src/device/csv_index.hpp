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
// Thread-safe: calls on one index are serialized.
#pragma once

#include <sys/types.h>

#include <cstdint>
#include <mutex>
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
  std::string error;  // "open /userdata/cdr.csv: no such file or directory"
  int64_t total = 0;  // records in the whole file
  size_t fields = 0;  // fields per record; 0 without records
  // The window, newest (last in the file) first.
  std::vector<std::vector<std::string>> rows;
};

class CsvIndex {
 public:
  static constexpr int64_t kCheckpointEvery = 64;
  // A record (or the unfinished end of the file) longer than this makes
  // the file unreadable, so that one endless field cannot take the memory.
  static constexpr int64_t kMaxRecordBytes = 1 << 20;

  explicit CsvIndex(std::string path);

  // The records newest first, skipping `skip` of them and taking at most
  // `count`; a window beyond the records is empty.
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

}  // namespace hallorn
