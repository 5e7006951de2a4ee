/*
 * Pages through the records of a CSV file from the last one back, and through a list of such files
 * as one sequence. An indexing pass parses the file line by line with libcsv and keeps byte
 * offsets at regular record intervals; when the file only grew, the pass continues from its last
 * finished record. Opening a cursor updates the index under its mutex and fixes the range of
 * records to deliver. The cursor then reads through its own descriptor, taking the mutex to look
 * up offsets or report a failure. A generation number makes cursors fail once the index is reset.
 * An index must outlive its cursors.
 */
#include "device/csv_index.hpp"

#include <csv.h>
#include <fcntl.h>
#include <sys/stat.h>
#include <unistd.h>

#include <algorithm>
#include <cerrno>
#include <cstring>
#include <limits>
#include <string_view>
#include <utility>

#include "common/error.hpp"

namespace hallorn {

namespace {

constexpr int64_t kChunk = 64 * 1024;
constexpr size_t kFingerprint = 4096;
constexpr size_t kFieldBufferStep = 64 * 1024;

// Where the line starting at `i` ends: past its line feed, or at the end of
// `bytes` when the line is not finished there.
size_t LineEnd(std::string_view bytes, size_t i) {
  // The result is an index into the whole of `bytes`, not a length: for "ab\ncd", `i` 0 gives 3
  // and `i` 3 gives 5, the unfinished case.
  const char* nl = static_cast<const char*>(
      std::memchr(bytes.data() + i, '\n', bytes.size() - i));
  return nl ? static_cast<size_t>(nl - bytes.data()) + 1 : bytes.size();
}

// Only a line feed ends a record; a carriage return before it is dropped as
// the one "blank" libcsv may trim, so that blanks and tabs stay in fields.
int IsTerm(unsigned char c) { return c == '\n'; }
int IsSpace(unsigned char c) { return c == '\r'; }

// libcsv in strict mode, fed one line (up to and including its line feed)
// at a time so that a record's end is known to fall on that line feed.
class RecordParser {
 public:
  // The indexing pass needs only field counts and passes false, which spares a string copy for
  // each field; passes that deliver rows use true.
  explicit RecordParser(bool keep_fields) : keep_fields_(keep_fields) {
    csv_init(&parser_, CSV_STRICT | CSV_STRICT_FINI);
    csv_set_term_func(&parser_, IsTerm);
    csv_set_space_func(&parser_, IsSpace);
    // libcsv grows a field's buffer by this step: a small one makes a long
    // field cost quadratic copying.
    csv_set_blk_size(&parser_, kFieldBufferStep);
  }
  ~RecordParser() { csv_free(&parser_); }
  RecordParser(const RecordParser&) = delete;
  RecordParser& operator=(const RecordParser&) = delete;

  // False on a parse error (or when memory ran out).
  bool Feed(std::string_view bytes) {
    // csv_parse returns how many bytes it consumed, so a count short of the input is how an error
    // shows.
    return csv_parse(&parser_, bytes.data(), bytes.size(), OnField, OnRecord,
                     this) == bytes.size();
  }
  // Ends the input: an unfinished last record counts, an open quote fails.
  bool Finish() {
    return csv_fini(&parser_, OnField, OnRecord, this) == CSV_SUCCESS;
  }
  // No record begun: parsing could start afresh here.
  bool AtRecordStart() const { return parser_.pstate == 0; }

  // Records completed since the last TakeRecords, with their field counts
  // (and fields when kept).
  std::vector<size_t>& field_counts() { return field_counts_; }
  std::vector<std::vector<std::string>>& records() { return records_; }
  void Clear() {
    field_counts_.clear();
    records_.clear();
  }

 private:
  static void OnField(void* data, size_t len, void* self_ptr) {
    auto* self = static_cast<RecordParser*>(self_ptr);
    ++self->fields_;
    if (!self->keep_fields_) return;
    std::string field(static_cast<const char*>(data), len);
    // Inside quotes a CRLF line break reads as LF, like the line ends.
    for (size_t i = field.find("\r\n"); i != std::string::npos;
         i = field.find("\r\n", i)) {
      // Erasing at `i` leaves the line feed there and the search goes on from it, so one carriage
      // return goes per line break: "a\r\r\nb" becomes "a\r\nb".
      field.erase(i, 1);
    }
    self->current_.push_back(std::move(field));
  }
  static void OnRecord(int, void* self_ptr) {
    auto* self = static_cast<RecordParser*>(self_ptr);
    self->field_counts_.push_back(self->fields_);
    self->fields_ = 0;
    if (self->keep_fields_) self->records_.push_back(std::move(self->current_));
    // Also needed after the move above, which leaves the vector in an unspecified state; the next
    // record must start with no fields.
    self->current_.clear();
  }

  csv_parser parser_;
  bool keep_fields_;
  size_t fields_ = 0;
  std::vector<std::string> current_;
  std::vector<size_t> field_counts_;
  std::vector<std::vector<std::string>> records_;
};

std::string ParseErrorText(int64_t line) {
  return "parse error on line " + std::to_string(line) +
         ": bare or extraneous \" in field";
}

std::string FieldCountText(int64_t line) {
  return "record on line " + std::to_string(line) + ": wrong number of fields";
}

// Keeps a very large count from wrapping: 5 plus the int64_t maximum stays at the maximum, which
// callers then read as "up to the end".
int64_t SaturatingAdd(int64_t a, int64_t b) {
  return a > std::numeric_limits<int64_t>::max() - b
             ? std::numeric_limits<int64_t>::max()
             : a + b;
}

}  // namespace

CsvIndex::CsvIndex(std::string path) : path_(std::move(path)) {}

int64_t CsvIndex::last_bytes_read() const {
  std::lock_guard lock(mutex_);
  return bytes_read_;
}

// Callers hold the mutex. The new generation number turns away cursors opened on the old offsets.
// The single checkpoint 0 is the start of record 0, so checkpoint k is where record k *
// kCheckpointEvery begins.
void CsvIndex::Reset() {
  valid_ = false;
  ++generation_;
  id_ = {};
  indexed_end_ = 0;
  indexed_records_ = 0;
  indexed_lines_ = 0;
  fields_ = 0;
  checkpoints_.assign(1, 0);
  parse_error_.clear();
  head_.clear();
  tail_.clear();
}

// Loops because pread may return fewer bytes than asked. On false `out` still has the full length
// but only its first part was filled, so it must not be used. Bytes read before a failure are
// counted too.
bool CsvIndex::ReadAt(int fd, int64_t offset, int64_t length,
                      std::string* out) {
  out->resize(static_cast<size_t>(length));
  int64_t got = 0;
  while (got < length) {
    ssize_t n = pread(fd, out->data() + got, static_cast<size_t>(length - got),
                      static_cast<off_t>(offset + got));
    if (n < 0 && errno == EINTR) continue;
    if (n <= 0) break;  // an error, or the file was cut meanwhile
    got += n;
  }
  bytes_read_ += got;
  return got == length;
}

// Decides whether the old offsets still hold: same inode, larger size, and unchanged bytes at the
// file's head and just before indexed_end_. A file of equal size with a new modification time does
// not pass and is indexed afresh.
bool CsvIndex::OnlyGrew(int fd, const Identity& id) {
  if (!valid_ || id.dev != id_.dev || id.ino != id_.ino ||
      id.size <= id_.size) {
    return false;
  }
  std::string bytes;
  if (!ReadAt(fd, 0, static_cast<int64_t>(head_.size()), &bytes) ||
      bytes != head_) {
    return false;
  }
  int64_t tail_at = indexed_end_ - static_cast<int64_t>(tail_.size());
  return ReadAt(fd, tail_at, static_cast<int64_t>(tail_.size()), &bytes) &&
         bytes == tail_;
}

// Parses from indexed_end_, which is a record's first byte, so a new parser can start there.
// Returns false only when reading fails; bad CSV returns true with parse_error_ set. That error
// outlasts later growth, since appended bytes cannot mend an earlier record, and the loop is then
// skipped.
bool CsvIndex::Extend(int fd, int64_t size, CsvWindow& window) {
  RecordParser parser(false);
  int64_t pos = indexed_end_;
  int64_t lines = indexed_lines_;
  std::string chunk;
  while (pos < size && parse_error_.empty()) {
    if (!ReadAt(fd, pos, std::min(kChunk, size - pos), &chunk)) {
      window.error = "read " + path_ + ": file changed while read";
      return false;
    }
    for (size_t i = 0; i < chunk.size() && parse_error_.empty();) {
      size_t end = LineEnd(chunk, i);
      const bool line_ended = chunk[end - 1] == '\n';
      if (!parser.Feed(std::string_view(chunk).substr(i, end - i))) {
        parse_error_ = ParseErrorText(lines + 1);
        break;
      }
      if (line_ended) ++lines;
      for (size_t n : parser.field_counts()) {
        if (fields_ == 0) fields_ = n;
        if (n != fields_) {
          parse_error_ = FieldCountText(lines);
          break;
        }
        // The offset stored is the end of the record just counted, hence the start of the next.
        // With an interval of 1000, finishing record 999 makes the count 1000 and stores where
        // record 1000 starts, as checkpoint 1.
        if (++indexed_records_ % kCheckpointEvery == 0) {
          checkpoints_.push_back(pos + static_cast<int64_t>(end));
        }
      }
      parser.Clear();
      if (!parse_error_.empty()) break;
      int64_t at = pos + static_cast<int64_t>(end);
      // A line feed inside quotes leaves the parser within a record, so the resume point stays at
      // that record's first byte. Blank lines complete no record but do move it.
      if (line_ended && parser.AtRecordStart()) {
        indexed_end_ = at;
        indexed_lines_ = lines;
      } else if (at - indexed_end_ > kMaxRecordBytes) {
        // Checked while a record is still unfinished, so an open quote cannot make the pass run on
        // through a huge file. It also bounds the unfinished end that OpenNewestFirst reads in one
        // piece.
        parse_error_ = "record on line " + std::to_string(indexed_lines_ + 1) +
                       ": longer than " + std::to_string(kMaxRecordBytes) +
                       " bytes";
      }
      i = end;
    }
    pos += static_cast<int64_t>(chunk.size());
  }
  // The fingerprints OnlyGrew compares, taken up to indexed_end_ because the unfinished end may
  // still change. With 10000 bytes indexed they cover 0 to 4096 and 5904 to 10000; with 100 both
  // cover the same 100 bytes.
  size_t keep =
      static_cast<size_t>(std::min<int64_t>(kFingerprint, indexed_end_));
  if (!ReadAt(fd, 0, static_cast<int64_t>(keep), &head_) ||
      !ReadAt(fd, indexed_end_ - static_cast<int64_t>(keep),
              static_cast<int64_t>(keep), &tail_)) {
    window.error = "read " + path_ + ": file changed while read";
    return false;
  }
  return true;
}

bool CsvIndex::Update(int fd, const Identity& id, CsvWindow& window) {
  if (valid_ && id == id_) return true;
  if (!OnlyGrew(fd, id)) Reset();
  // Set even if Extend then finds bad CSV, so that an unchanged file reports the stored error
  // without being read again. Only a failed read discards the index.
  valid_ = true;
  id_ = id;
  if (!Extend(fd, id.size, window)) {
    Reset();
    return false;
  }
  return true;
}

CsvCursor CsvIndex::OpenNewestFirst(int64_t skip, int64_t count) {
  CsvCursor cursor(this);
  CsvWindow& window = cursor.window_;
  std::lock_guard lock(mutex_);
  bytes_read_ = 0;
  // O_NONBLOCK keeps the open from waiting for a writer if the path is a FIFO; the regular file
  // check below then refuses it.
  int fd = open(path_.c_str(), O_RDONLY | O_CLOEXEC | O_NONBLOCK | O_NOCTTY);
  if (fd < 0) {
    window.status = CsvWindow::Status::kOpenError;
    window.missing = errno == ENOENT;
    window.error = "open " + path_ + ": " + ErrnoText(errno);
    return cursor;
  }
  cursor.fd_ = fd;
  struct stat st;
  // Examines the descriptor, not the path, so the identity belongs to the file being read even if
  // the path is replaced meanwhile.
  if (fstat(fd, &st) != 0) {
    window.status = CsvWindow::Status::kOpenError;
    window.error = "stat " + path_ + ": " + ErrnoText(errno);
    return cursor;
  }
  if (!S_ISREG(st.st_mode)) {
    window.status = CsvWindow::Status::kOpenError;
    window.error = "open " + path_ + ": not a regular file";
    return cursor;
  }
  Identity id{st.st_dev, st.st_ino, static_cast<int64_t>(st.st_size),
              static_cast<int64_t>(st.st_mtim.tv_sec) * 1000000000 +
                  st.st_mtim.tv_nsec};
  if (!Update(fd, id, window)) {
    window.status = CsvWindow::Status::kOpenError;
    return cursor;
  }
  if (!parse_error_.empty()) {
    window.status = CsvWindow::Status::kParseError;
    window.error = parse_error_;
    return cursor;
  }

  // The unfinished end of the file (no line feed yet) is the last record.
  std::vector<std::string> last;
  bool has_last = false;
  if (indexed_end_ < id.size) {
    std::string rest;
    RecordParser parser(true);
    if (!ReadAt(fd, indexed_end_, id.size - indexed_end_, &rest)) {
      window.status = CsvWindow::Status::kOpenError;
      window.error = "read " + path_ + ": file changed while read";
      Reset();
      return cursor;
    }
    if (!parser.Feed(rest) || !parser.Finish()) {
      window.status = CsvWindow::Status::kParseError;
      window.error = ParseErrorText(indexed_lines_ + 1);
      return cursor;
    }
    // There is at most one record here, because any finished one would have moved indexed_end_.
    // There may be none: a lone carriage return is trimmed and begins no record.
    if (!parser.records().empty()) {
      last = std::move(parser.records().front());
      if (fields_ != 0 && last.size() != fields_) {
        window.status = CsvWindow::Status::kParseError;
        window.error = FieldCountText(indexed_lines_ + 1);
        return cursor;
      }
      has_last = true;
    }
  }
  window.total = indexed_records_ + (has_last ? 1 : 0);
  window.fields = fields_ != 0 ? fields_ : last.size();
  cursor.generation_ = generation_;
  cursor.indexed_records_ = indexed_records_;
  cursor.indexed_end_ = indexed_end_;
  if (skip < 0 || count <= 0 || skip >= window.total) return cursor;

  // Records [first, end) of the file, in file order.
  cursor.first_ =
      window.total - std::min(SaturatingAdd(skip, count), window.total);
  int64_t end = window.total - skip;
  // Example: 9 indexed records and an unfinished one make a total of 10. Skip 0 and count 3 give
  // first_ 7, end 10 and next_ 9, so last_ holds record 9 and records 8 and 7 come from the
  // indexed part.
  cursor.next_ = std::min(end, indexed_records_);
  if (has_last && end > indexed_records_) {
    cursor.has_last_ = true;
    cursor.last_ = std::move(last);
  }
  return cursor;
}

CsvWindow CsvIndex::ReadNewestFirst(int64_t skip, int64_t count) {
  CsvCursor cursor = OpenNewestFirst(skip, count);
  CsvWindow window;
  CsvCursor::Rows batch;
  while (cursor.Next(batch)) {
    for (auto& row : batch) window.rows.push_back(std::move(row));
  }
  {
    std::lock_guard lock(mutex_);
    // The cursor counts its own reads, apart from those of the index, so they are added here for
    // last_bytes_read.
    bytes_read_ += cursor.bytes_read();
  }
  // A failure midway drops the batches already gathered: the caller gets the whole range or no
  // rows.
  if (!cursor.ok()) window.rows.clear();
  window.status = cursor.window().status;
  window.error = cursor.window().error;
  window.total = cursor.window().total;
  window.fields = cursor.window().fields;
  return window;
}

// The source gives up its descriptor, so it is closed once, and its next_ and has_last_, so it has
// nothing left to deliver.
CsvCursor::CsvCursor(CsvCursor&& other) noexcept
    : index_(other.index_),
      fd_(std::exchange(other.fd_, -1)),
      window_(std::move(other.window_)),
      generation_(other.generation_),
      indexed_records_(other.indexed_records_),
      indexed_end_(other.indexed_end_),
      first_(other.first_),
      next_(std::exchange(other.next_, 0)),
      has_last_(std::exchange(other.has_last_, false)),
      last_(std::move(other.last_)),
      ends_record_(other.ends_record_),
      ends_from_(other.ends_from_),
      ends_(std::move(other.ends_)),
      buffer_(std::move(other.buffer_)),
      bytes_read_(other.bytes_read_) {}

CsvCursor::~CsvCursor() {
  if (fd_ >= 0) close(fd_);
}

bool CsvCursor::Fail(CsvWindow::Status status, std::string error) {
  window_.status = status;
  window_.error = std::move(error);
  next_ = first_;
  has_last_ = false;
  buffer_.clear();
  buffer_.shrink_to_fit();
  // The offsets no longer hold for the file: the next reader indexes it
  // afresh.
  std::lock_guard lock(index_->mutex_);
  // If the generation differs, another reader has already reset the index, and its newer offsets
  // must not be thrown away.
  if (index_->generation_ == generation_) index_->Reset();
  return false;
}

bool CsvCursor::Changed() {
  return Fail(CsvWindow::Status::kOpenError,
              "read " + index_->path_ + ": file changed while read");
}

bool CsvCursor::ReadAt(int64_t offset, int64_t length) {
  buffer_.resize(static_cast<size_t>(length));
  int64_t got = 0;
  while (got < length) {
    ssize_t n =
        pread(fd_, buffer_.data() + got, static_cast<size_t>(length - got),
              static_cast<off_t>(offset + got));
    if (n < 0 && errno == EINTR) continue;
    if (n <= 0) break;  // an error, or the file was cut meanwhile
    got += n;
  }
  bytes_read_ += got;
  return got == length;
}

// `record` is the number of the first record in buffer_; those outside [lo, hi) are parsed only to
// keep count. Rows are reversed at the end, since parsing runs forward and batches are delivered
// newest first.
bool CsvCursor::TakeRecords(int64_t record, int64_t lo, int64_t hi,
                            Rows& rows) {
  RecordParser parser(true);
  std::string_view bytes(buffer_);
  for (size_t i = 0; i < bytes.size() && record < hi;) {
    size_t stop = LineEnd(bytes, i);
    // Indexed bytes parsed before; a failure now means they changed.
    if (!parser.Feed(bytes.substr(i, stop - i))) {
      rows.clear();
      return Fail(CsvWindow::Status::kParseError, ParseErrorText(0));
    }
    for (auto& fields : parser.records()) {
      if (record >= lo && record < hi) {
        if (fields.size() != window_.fields) {
          rows.clear();
          return Fail(CsvWindow::Status::kParseError, FieldCountText(0));
        }
        rows.push_back(std::move(fields));
      }
      ++record;
    }
    parser.Clear();
    i = stop;
  }
  // The index promised more records than these bytes hold, so the file is no longer the one
  // indexed.
  if (record < hi) {
    rows.clear();
    return Changed();
  }
  std::reverse(rows.begin(), rows.end());
  return true;
}

// Fills ends_ so that ends_[k] is the offset just past record segment_record + k. It works in
// chunks to keep memory small, and stops at next_ because newer records were already delivered.
bool CsvCursor::FindRecordEnds(int64_t from, int64_t to,
                               int64_t segment_record) {
  ends_.clear();
  ends_record_ = segment_record;
  ends_from_ = from;
  RecordParser parser(false);
  int64_t record = segment_record;
  for (int64_t pos = from; pos < to && record < next_;) {
    if (!ReadAt(pos, std::min(kChunk, to - pos))) return Changed();
    std::string_view bytes(buffer_);
    for (size_t i = 0; i < bytes.size() && record < next_;) {
      size_t stop = LineEnd(bytes, i);
      if (!parser.Feed(bytes.substr(i, stop - i))) {
        return Fail(CsvWindow::Status::kParseError, ParseErrorText(0));
      }
      for (size_t n = parser.field_counts().size(); n > 0; --n) {
        ends_.push_back(pos + static_cast<int64_t>(stop));
        ++record;
      }
      parser.Clear();
      i = stop;
    }
    pos += static_cast<int64_t>(bytes.size());
  }
  if (record < next_) return Changed();
  return true;
}

// Delivers the unfinished last record alone first, then batches that lower next_ until it meets
// first_. False means either the end or a failure; ok() tells which.
bool CsvCursor::Next(Rows& rows) {
  rows.clear();
  if (!ok()) return false;
  if (has_last_) {
    has_last_ = false;
    rows.push_back(std::move(last_));
    return true;
  }
  if (next_ <= first_) {
    buffer_.clear();
    buffer_.shrink_to_fit();
    return false;
  }
  constexpr int64_t kEvery = CsvIndex::kCheckpointEvery;
  const int64_t last_segment = (next_ - 1) / kEvery;
  const int64_t first_segment = first_ / kEvery;
  // The bytes of whole segments, from the one holding the newest record
  // still to read down, as many as fit a batch.
  int64_t segment = last_segment;
  int64_t from = 0;
  int64_t to = 0;
  bool changed = false;
  {
    std::lock_guard lock(index_->mutex_);
    const std::vector<int64_t>& checkpoints = index_->checkpoints_;
    if (index_->generation_ != generation_) {
      // Only noted here: Changed goes through Fail, which locks the same mutex, so it must wait
      // until this scope ends.
      changed = true;
    } else {
      auto at = [&](int64_t k) { return checkpoints[static_cast<size_t>(k)]; };
      // indexed_end_ is the cursor's own copy, so records appended since it was opened stay out.
      // With an interval of 1000 and 2500 records, next_ 2500 gives segment 2, which has no
      // closing checkpoint and ends at indexed_end_; next_ 2000 gives segment 1, ending at
      // checkpoint 2.
      to = (last_segment + 1) * kEvery <= indexed_records_
               ? at(last_segment + 1)
               : indexed_end_;
      from = at(segment);
      while (segment > first_segment &&
             to - at(segment - 1) <= CsvIndex::kBatchBytes) {
        from = at(--segment);
      }
    }
  }
  if (changed) return Changed();
  // The newest segment is taken whatever its size and older ones only while they fit, so going
  // over the limit means `from` to `to` is a single segment.
  if (to - from <= CsvIndex::kBatchBytes) {
    const int64_t lo = std::max(first_, segment * kEvery);
    if (!ReadAt(from, to - from)) return Changed();
    if (!TakeRecords(segment * kEvery, lo, next_, rows)) return false;
    next_ = lo;
    return true;
  }
  // One segment bigger than a batch: where its records end is found first,
  // then they are read from the newest down, a batch at a time.
  const int64_t segment_record = last_segment * kEvery;
  // The ends are found once per segment. Later batches reuse them, as next_ only falls and stays
  // within the range covered.
  if (ends_record_ != segment_record &&
      !FindRecordEnds(from, to, segment_record)) {
    return false;
  }
  auto start_of = [&](int64_t record) {
    return record == segment_record
               ? ends_from_
               : ends_[static_cast<size_t>(record - segment_record - 1)];
  };
  const int64_t lo = std::max(first_, segment_record);
  const int64_t stop = ends_[static_cast<size_t>(next_ - 1 - segment_record)];
  // Starts with the newest record already included, so one larger than kBatchBytes still makes a
  // batch and next_ always moves down.
  int64_t record = next_ - 1;
  while (record > lo && stop - start_of(record - 1) <= CsvIndex::kBatchBytes) {
    --record;
  }
  if (!ReadAt(start_of(record), stop - start_of(record))) return Changed();
  if (!TakeRecords(record, record, next_, rows)) return false;
  next_ = record;
  return true;
}

// `files` run from newest to oldest. Files past the requested range are opened too, with a count
// of 0, because their totals and field counts are needed.
CsvChainCursor OpenNewestFirst(std::span<CsvIndex* const> files, int64_t skip,
                               int64_t count) {
  CsvChainCursor chain;
  CsvWindow& window = chain.window_;
  const int64_t end = skip < 0 ? 0 : SaturatingAdd(skip, count);
  int64_t before = 0;  // records of the newer files
  for (CsvIndex* file : files) {
    // Example: files of 5 and 10 records, skip 3 and count 4, so `end` is 7. The first is asked
    // for skip 3 and count 4 and has 2 to give; the second gets skip 0 and count 7 - 5 = 2. A
    // negative skip is passed on as -1 to get totals only.
    int64_t own_skip = skip < 0 ? -1 : std::max<int64_t>(skip - before, 0);
    int64_t own_count =
        skip < 0 ? 0 : std::max<int64_t>(end - before - own_skip, 0);
    CsvCursor cursor = file->OpenNewestFirst(own_skip, own_count);
    const CsvWindow& own = cursor.window();
    if (own.missing) continue;
    if (!cursor.ok()) {
      window.status = own.status;
      window.error = own.error;
      // Destroying the parts closes the files opened so far; one bad file fails the whole chain.
      chain.parts_.clear();
      return chain;
    }
    if (own.total > 0) {
      if (window.fields != 0 && own.fields != window.fields) {
        window.status = CsvWindow::Status::kParseError;
        window.error = FieldCountText(1);
        chain.parts_.clear();
        return chain;
      }
      window.fields = own.fields;
    }
    before = SaturatingAdd(before, own.total);
    chain.parts_.push_back(std::move(cursor));
  }
  window.total = before;
  return chain;
}

bool CsvChainCursor::Next(CsvCursor::Rows& rows) {
  rows.clear();
  while (ok() && at_ < parts_.size()) {
    CsvCursor& part = parts_[at_];
    if (part.Next(rows)) return true;
    // A part returns false both when drained and when it failed. Without this check a failure
    // would pass for its end and the chain would go on to older records, leaving a silent gap.
    if (!part.ok()) {
      window_.status = part.window().status;
      window_.error = part.window().error;
      return false;
    }
    ++at_;
  }
  return false;
}

}  // namespace hallorn
