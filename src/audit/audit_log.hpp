// The audit trail: logins, logouts, ended sessions and the requests that
// change something, one CSV record each, in a bounded file that is rotated
// once (audit.csv, then audit.csv.1; the older one is dropped).
//
// A record is queued by the request that makes it and written by the log's
// own thread, so that a request never waits for the disk: the queue is
// bounded, and records beyond it are counted as lost. Records of callers
// without an account (failed and refused logins, refused tokens, control
// requests without a token) are limited in rate as well, so that nobody
// without an account can push the others out of the file.
//
// Thread-safe; Stop (or the destructor) writes what is queued and joins the
// writer.
#pragma once

#include <atomic>
#include <chrono>
#include <condition_variable>
#include <cstdint>
#include <deque>
#include <mutex>
#include <string>
#include <string_view>
#include <thread>
#include <vector>

#include "common/error.hpp"
#include "device/csv_index.hpp"

namespace hallorn::audit {

// What happened.
inline constexpr std::string_view kLogin = "login";
inline constexpr std::string_view kLoginFailed = "login_failed";
inline constexpr std::string_view kLoginThrottled = "login_throttled";
inline constexpr std::string_view kLogout = "logout";
inline constexpr std::string_view kSessionExpired = "session_expired";
inline constexpr std::string_view kRequest = "request";

// One record. Never a password, token, key, query string or body.
struct AuditRecord {
  int64_t time = 0;  // seconds since the epoch
  std::string event;
  std::string user;     // account or key name; the name tried at a login
  std::string role;     // "admin", "operator", "viewer" or ""
  std::string address;  // the client's address, without its port
  std::string method;
  std::string path;  // without the query
  int status = 0;    // the reply's; 0 for a session that ended by itself
};

// Fields per line of the file.
inline constexpr size_t kAuditFields = 8;

// The record as one CSV line, with its line feed: fields quoted where
// needed, control characters replaced by "?", the user name cut to
// kMaxNameBytes (a name tried at a login can be anything).
std::string FormatAuditLine(const AuditRecord& record);
inline constexpr size_t kMaxNameBytes = 64;

struct AuditLogOptions {
  // A folder of its own (0700, made when missing): the device's log files
  // in /userdata are listed and downloaded by every role.
  std::string path = "/userdata/hallorn/audit.csv";
  // The file is rotated to `path` + ".1" before a record would take it past
  // this size.
  int64_t max_file_bytes = int64_t{1} << 20;
  // Records waiting for the writer.
  size_t max_queued = 1024;
  // Records of callers without an account: this many at once, then this
  // many per second.
  int anonymous_burst = 60;
  int anonymous_per_second = 1;
};

class AuditLog {
 public:
  explicit AuditLog(AuditLogOptions options = {});
  AuditLog(const AuditLog&) = delete;
  AuditLog& operator=(const AuditLog&) = delete;
  ~AuditLog();

  // Queues a record; its time is set here. Never blocks on the disk.
  // `anonymous`: the caller has no account (rate-limited).
  void Add(AuditRecord record, bool anonymous);

  // The records, newest first, across the file and the rotated one.
  CsvChainCursor OpenNewestFirst(int64_t skip, int64_t count);

  // Waits until every record queued before the call is written or lost.
  void Drain();
  // Writes what is queued and ends the writer; later records are lost.
  void Stop();

  // Records dropped: a full queue, the rate limit, a failed write.
  uint64_t lost() const { return lost_.load(); }
  const std::string& path() const { return options_.path; }

 private:
  using Clock = std::chrono::steady_clock;

  void Run();
  // Appends the lines, rotating the file as it fills; returns how many
  // were written (a failure is logged).
  size_t Write(const std::vector<std::string>& lines);
  Error Rotate();
  bool TakeAnonymous();  // needs mu_

  const AuditLogOptions options_;
  const std::string rotated_path_;

  std::mutex mu_;
  std::condition_variable wake_;
  std::condition_variable written_;
  std::deque<AuditRecord> queue_;
  uint64_t queued_total_ = 0;   // records ever queued
  uint64_t handled_total_ = 0;  // of those, written or lost
  bool stopping_ = false;
  // The anonymous records' bucket.
  double anonymous_tokens_;
  Clock::time_point anonymous_at_;
  std::atomic<uint64_t> lost_{0};

  // Held while the file is renamed, and while a reader opens both files:
  // a reader never sees one file under both names.
  std::mutex rotate_mu_;
  CsvIndex current_index_;
  CsvIndex rotated_index_;

  std::thread writer_;
};

}  // namespace hallorn::audit
