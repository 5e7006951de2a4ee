#include "audit/audit_log.hpp"

#include <fcntl.h>
#include <sys/stat.h>
#include <unistd.h>

#include <algorithm>
#include <array>
#include <cerrno>
#include <chrono>

#include "common/files.hpp"
#include "common/log.hpp"
#include "common/utc_time.hpp"

namespace hallorn::audit {

namespace {

// Appends `text` as one CSV field: quoted when it holds a comma, a quote or
// a blank at an end; control characters become "?" so that every record
// stays one line of the file.
void AppendField(std::string& out, std::string_view text) {
  bool quote = text.find_first_of(",\"") != std::string_view::npos ||
               (!text.empty() && (text.front() == ' ' || text.back() == ' '));
  if (quote) out += '"';
  for (char c : text) {
    unsigned char u = static_cast<unsigned char>(c);
    if (u < 0x20 || u == 0x7f) {
      out += '?';
    } else if (c == '"') {
      out += "\"\"";
    } else {
      out += c;
    }
  }
  if (quote) out += '"';
}

// At most `max` bytes of `text`, never ending inside a UTF-8 sequence.
std::string_view CutUtf8(std::string_view text, size_t max) {
  if (text.size() <= max) return text;
  size_t n = max;
  while (n > 0 && (static_cast<unsigned char>(text[n]) & 0xC0) == 0x80) --n;
  return text.substr(0, n);
}

Error WriteAll(int fd, std::string_view bytes) {
  while (!bytes.empty()) {
    ssize_t n = write(fd, bytes.data(), bytes.size());
    if (n < 0 && errno == EINTR) continue;
    if (n < 0) return Error(ErrnoText(errno));
    if (n == 0) return Error("short write");
    bytes.remove_prefix(static_cast<size_t>(n));
  }
  return Error();
}

// A file left by a writer that stopped midway may end inside a record: the
// unfinished record is cut off, so that the next one starts on a line of
// its own and the file stays readable as records.
Error CutUnfinishedRecord(int fd, int64_t* size) {
  if (*size == 0) return Error();
  constexpr int64_t kLookBack = 64 * 1024;
  int64_t from = std::max<int64_t>(0, *size - kLookBack);
  std::string tail(static_cast<size_t>(*size - from), '\0');
  ssize_t n = pread(fd, tail.data(), tail.size(), from);
  if (n != static_cast<ssize_t>(tail.size())) {
    return Error(n < 0 ? ErrnoText(errno) : "short read");
  }
  if (tail.back() == '\n') return Error();
  size_t nl = tail.rfind('\n');
  int64_t keep = nl == std::string::npos ? 0 : from + nl + 1;
  if (ftruncate(fd, keep) != 0) return Error(ErrnoText(errno));
  LogWarning("audit: unfinished record cut off at the end of the log");
  *size = keep;
  return Error();
}

}  // namespace

std::string FormatAuditLine(const AuditRecord& r) {
  std::string out;
  out.reserve(96 + r.user.size() + r.path.size());
  out += FormatUtcTime(r.time);
  out += ',';
  AppendField(out, r.event);
  out += ',';
  AppendField(out, CutUtf8(r.user, kMaxNameBytes));
  out += ',';
  AppendField(out, r.role);
  out += ',';
  AppendField(out, r.address);
  out += ',';
  AppendField(out, r.method);
  out += ',';
  AppendField(out, r.path);
  out += ',';
  out += std::to_string(r.status);
  out += '\n';
  return out;
}

AuditLog::AuditLog(AuditLogOptions options)
    : options_(std::move(options)),
      rotated_path_(options_.path + ".1"),
      anonymous_tokens_(options_.anonymous_burst),
      anonymous_at_(Clock::now()),
      current_index_(options_.path),
      rotated_index_(rotated_path_) {
  writer_ = std::thread([this] { Run(); });
}

AuditLog::~AuditLog() { Stop(); }

bool AuditLog::TakeAnonymous() {
  Clock::time_point now = Clock::now();
  double elapsed = std::chrono::duration<double>(now - anonymous_at_).count();
  anonymous_at_ = now;
  anonymous_tokens_ = std::min<double>(
      options_.anonymous_burst,
      anonymous_tokens_ + elapsed * options_.anonymous_per_second);
  if (anonymous_tokens_ < 1) return false;
  anonymous_tokens_ -= 1;
  return true;
}

void AuditLog::Add(AuditRecord record, bool anonymous) {
  // A name tried at a login can be as long as a request body: only what
  // is written is kept in the queue.
  if (record.user.size() > kMaxNameBytes) {
    record.user = std::string(CutUtf8(record.user, kMaxNameBytes));
  }
  record.time = std::chrono::duration_cast<std::chrono::seconds>(
                    std::chrono::system_clock::now().time_since_epoch())
                    .count();
  const char* dropped = nullptr;
  {
    std::lock_guard lock(mu_);
    if (stopping_) {
      dropped = "stopped";
    } else if (anonymous && !TakeAnonymous()) {
      dropped = "too many records of callers without an account";
    } else if (queue_.size() >= options_.max_queued) {
      dropped = "queue full";
    } else {
      bool was_empty = queue_.empty();
      queue_.push_back(std::move(record));
      ++queued_total_;
      // The writer sleeps only on an empty queue.
      if (was_empty) wake_.notify_one();
      return;
    }
  }
  lost_.fetch_add(1);
  LogWarningLimited("audit: record lost (%s)", dropped);
}

void AuditLog::Run() {
  std::vector<std::string> lines;
  for (;;) {
    std::deque<AuditRecord> batch;
    {
      std::unique_lock lock(mu_);
      wake_.wait(lock, [this] { return stopping_ || !queue_.empty(); });
      if (queue_.empty()) return;  // stopping, and everything written
      batch.swap(queue_);
    }
    lines.clear();
    for (const AuditRecord& r : batch) lines.push_back(FormatAuditLine(r));
    lost_.fetch_add(lines.size() - Write(lines));
    {
      std::lock_guard lock(mu_);
      handled_total_ += batch.size();
    }
    written_.notify_all();
  }
}

size_t AuditLog::Write(const std::vector<std::string>& lines) {
  size_t next = 0;
  size_t written = 0;
  while (next < lines.size()) {
    std::string dir = options_.path.substr(0, options_.path.rfind('/') + 1);
    if (!dir.empty()) {
      if (Error e = MakePrivateDir(dir)) {
        LogErrorLimited("audit: %v", e);
        return written;
      }
    }
    int fd = open(options_.path.c_str(),
                  O_RDWR | O_APPEND | O_CREAT | O_CLOEXEC | O_NOCTTY, 0600);
    if (fd < 0) {
      LogErrorLimited("audit: open %s: %s", options_.path, ErrnoText(errno));
      return written;
    }
    struct stat st;
    Error e;
    if (fstat(fd, &st) != 0) {
      e = Error(ErrnoText(errno));
    } else if (!S_ISREG(st.st_mode)) {
      e = Error("not a regular file");
    }
    int64_t size = e ? 0 : static_cast<int64_t>(st.st_size);
    if (!e) e = CutUnfinishedRecord(fd, &size);
    // The lines that fit before the file must be rotated; always one at
    // least into an empty file.
    std::string chunk;
    bool full = false;
    while (!e && next < lines.size()) {
      int64_t grown =
          size + static_cast<int64_t>(chunk.size() + lines[next].size());
      if (grown > options_.max_file_bytes && size + chunk.size() > 0) {
        full = true;
        break;
      }
      chunk += lines[next++];
    }
    if (!e && !chunk.empty()) {
      e = WriteAll(fd, chunk);
      // A record written in part would make the whole file unreadable.
      if (e && ftruncate(fd, size) != 0) {
        LogErrorLimited("audit: cut %s: %s", options_.path, ErrnoText(errno));
      }
    }
    close(fd);
    if (!e) written = next;
    if (!e && full) e = Rotate();
    if (e) {
      LogErrorLimited("audit: write %s: %v", options_.path, e);
      return written;
    }
  }
  return written;
}

Error AuditLog::Rotate() {
  std::lock_guard lock(rotate_mu_);
  if (rename(options_.path.c_str(), rotated_path_.c_str()) != 0) {
    return Error("rename to " + rotated_path_ + ": " + ErrnoText(errno));
  }
  return Error();
}

CsvChainCursor AuditLog::OpenNewestFirst(int64_t skip, int64_t count) {
  std::array<CsvIndex*, 2> files{&current_index_, &rotated_index_};
  std::lock_guard lock(rotate_mu_);
  return hallorn::OpenNewestFirst(files, skip, count);
}

void AuditLog::Drain() {
  std::unique_lock lock(mu_);
  uint64_t target = queued_total_;
  written_.wait(lock, [&] { return handled_total_ >= target; });
}

void AuditLog::Stop() {
  {
    std::lock_guard lock(mu_);
    stopping_ = true;
  }
  wake_.notify_all();
  if (writer_.joinable()) writer_.join();
}

}  // namespace hallorn::audit
