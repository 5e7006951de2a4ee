/*
 * Sends log files, ring tones and packet captures as attachments, lists the log files and drives
 * the capture script. A name taken from a query goes through LastPathElement and NamesNoFile
 * before it is used, so it can only pick an entry of the handler's fixed folder. The download
 * handlers set their headers first and finish in SendDownload, which sends the body or an error
 * object. Nothing is remembered between requests: the file system and the script's marker file
 * hold the whole state.
 */
#include "api/diagnostics.hpp"

#include <dirent.h>
#include <fcntl.h>
#include <sys/stat.h>
#include <unistd.h>

#include <algorithm>
#include <cerrno>
#include <chrono>
#include <ctime>
#include <optional>
#include <thread>

#include "api/respond.hpp"
#include "common/error.hpp"
#include "common/format.hpp"
#include "common/log.hpp"
#include "common/query.hpp"
#include "config/store.hpp"
#include "device/exec.hpp"
#include "http/file_server.hpp"
#include "json/codec.hpp"

namespace hallorn::api {

namespace {

constexpr const char* kDataDir = "/userdata";
constexpr const char* kOperationLog = "system.csv";
constexpr const char* kRingDir = "/usr/share/baresip";
constexpr const char* kCaptureDir = "/tmp";
constexpr const char* kCaptureFile = "tcpdump.pcap";
constexpr const char* kCaptureMarker = "/tmp/.tcpdump";
constexpr const char* kCaptureScript = "/etc/scripts/tcpdump.sh";
// The capture script needs a moment to write out the capture after "stop".
constexpr auto kCaptureSettle = std::chrono::seconds(1);

// The body of a download that failed; null for a ring tone that does not
// exist.
struct DownloadError {
  std::optional<PathError> status;
};
BOOST_DESCRIBE_STRUCT(DownloadError, (), (status))

struct FailedReply {
  std::string status = "failed";
};
BOOST_DESCRIBE_STRUCT(FailedReply, (), (status))

void RespondFailed(http::ResponseWriter& w) {
  Respond(w, json::JsonReply(FailedReply{}));
}

std::string Join(const char* dir, std::string_view name) {
  std::string path = dir;
  path += '/';
  path += name;
  return path;
}

// The headers of every download, before its body or its error object.
void SetDownloadHeaders(http::ResponseWriter& w, std::string_view filename) {
  w.header().Set("Content-Type", "application/octet-stream");
  w.header().Set("Content-Disposition",
                 "attachment; filename=" + HeaderSafe(filename));
}

// Sends dir/name, or the open error object when it cannot be opened.
void SendDownload(http::ResponseWriter& w, const char* dir,
                  std::string_view name) {
  int err = 0;
  std::unique_ptr<http::File> file = http::OpenRegularFileIn(dir, name, &err);
  if (!file) {
    std::string path = Join(dir, name);
    // The capture's download needs no token: limited.
    LogErrorLimited("open file %s error %+v", path,
                    "open " + path + ": " + ErrnoText(err));
    Respond(w, json::JsonReply(DownloadError{PathError{"open", path, err}}));
    return;
  }
  http::SendFile(w, *file);
}

// A name that reduces to no file of a folder.
bool NamesNoFile(std::string_view base) {
  // LastPathElement gives "." for an empty path and "/" for one of slashes alone, and passes ".."
  // through. Joined to a folder these name directories that exist, so an existence check would not
  // stop them.
  return base == "." || base == ".." || base == "/";
}

std::string LocalTimeText(time_t t) {
  tm local;
  localtime_r(&t, &local);
  char text[32];
  std::strftime(text, sizeof text, "%Y-%m-%d %H:%M:%S", &local);
  return text;
}

bool IsLogFileName(std::string_view name) {
  // Only the text from the last dot on counts: "boot.LOG" passes and "boot.log.gz" does not.
  // Letters are lowered as plain ASCII, so the locale plays no part.
  size_t dot = name.rfind('.');
  if (dot == std::string_view::npos) return false;
  std::string ext(name.substr(dot));
  std::transform(ext.begin(), ext.end(), ext.begin(), [](unsigned char c) {
    return static_cast<char>(c >= 'A' && c <= 'Z' ? c + ('a' - 'A') : c);
  });
  return ext == ".log" || ext == ".csv";
}

}  // namespace

// The result is a view into the argument, or the literal ".", so the caller's string must outlive
// it. The loop stops at one character to leave "/" for a path of slashes alone.
std::string_view LastPathElement(std::string_view path) {
  while (path.size() > 1 && path.back() == '/') path.remove_suffix(1);
  if (path.empty()) return ".";
  if (path == "/") return path;
  size_t slash = path.rfind('/');
  return slash == std::string_view::npos ? path : path.substr(slash + 1);
}

std::string HeaderSafe(std::string_view name) {
  std::string safe(name);
  for (char& c : safe) {
    // Without the cast, bytes from 0x80 up would be negative where char is signed and would turn
    // into "_", which would spoil UTF-8 names. A line break inside a name becomes "_" too, so the
    // name stays within one header line.
    if (static_cast<unsigned char>(c) < 0x20 || c == 0x7f) c = '_';
  }
  return safe;
}

void LogDownload(const ApiContext&, http::Request&, http::ResponseWriter& w) {
  LogDebug("start download log\n");
  w.header().Set("Content-Type", "application/octet-stream");
  w.header().Set("Content-Disposition", "attachment; filename= system.csv");
  SendDownload(w, kDataDir, kOperationLog);
}

void GetLogFileList(const ApiContext&, http::Request&,
                    http::ResponseWriter& w) {
  LogFileList list;
  DIR* dir = opendir(kDataDir);
  if (dir == nullptr) {
    LogError("read dir %s error %+v", kDataDir,
             std::string("open ") + kDataDir + ": " + ErrnoText(errno));
    // A directory that cannot be opened gives the same reply as one without log files; only the
    // log tells them apart.
    RespondData(w, list);
    return;
  }
  while (dirent* entry = readdir(dir)) {
    std::string_view name = entry->d_name;
    if (name == "." || name == "..") continue;
    struct stat st;
    bool have_stat = false;
    bool is_dir = entry->d_type == DT_DIR;
    // Some file systems leave d_type unknown, and only then is a stat needed to tell a directory.
    // Links are not followed, so a link is listed with its own size and time.
    if (entry->d_type == DT_UNKNOWN) {
      have_stat =
          fstatat(dirfd(dir), entry->d_name, &st, AT_SYMLINK_NOFOLLOW) == 0;
      is_dir = have_stat && S_ISDIR(st.st_mode);
    }
    if (is_dir || !IsLogFileName(name)) continue;
    // Also reached when the stat above failed: a file deleted since readdir is logged and left
    // out, and the rest of the list still goes out.
    if (!have_stat &&
        fstatat(dirfd(dir), entry->d_name, &st, AT_SYMLINK_NOFOLLOW) != 0) {
      std::string path = Join(kDataDir, name);
      LogError("get file info %s error %+v", path,
               "lstat " + path + ": " + ErrnoText(errno));
      continue;
    }
    list.files.push_back(LogFileItem{std::string(name),
                                     static_cast<int64_t>(st.st_size),
                                     LocalTimeText(st.st_mtim.tv_sec)});
  }
  closedir(dir);
  std::sort(list.files.begin(), list.files.end(),
            [](const LogFileItem& a, const LogFileItem& b) {
              return a.name < b.name;
            });
  RespondData(w, list);
}

void DownloadLogFile(const ApiContext&, http::Request& r,
                     http::ResponseWriter& w) {
  LogDebug("start download log file\n");
  std::string name = QueryValues(r.raw_query).Get("name");
  if (name.empty()) {
    RespondFailed(w);
    return;
  }
  // Only files directly in the data directory can be reached.
  std::string_view base = LastPathElement(name);
  std::string path = Join(kDataDir, base);
  if (NamesNoFile(base) || !PathExists(path)) {
    LogError("File not exist %s", path);
    RespondFailed(w);
    return;
  }
  SetDownloadHeaders(w, base);
  SendDownload(w, kDataDir, base);
}

void StartTcpdump(const ApiContext&, http::Request&, http::ResponseWriter& w) {
  LogDebug("StartTcpdump");
  ExecCmd(kCaptureScript, {"start", "&"});
  RespondSuccess(w);
}

void CheckTcpdump(const ApiContext&, http::Request&, http::ResponseWriter& w) {
  RespondData(w, TcpdumpInfo{PathExists(kCaptureMarker)});
}

void TcpdumpDownload(const ApiContext&, http::Request&,
                     http::ResponseWriter& w) {
  // The stop comes before the pause and the open, so the file is read only after the script has
  // been told to finish it. The pause holds this request for a second even when no capture was
  // running.
  ExecCmd(kCaptureScript, {"stop"});
  std::this_thread::sleep_for(kCaptureSettle);
  LogDebug("start download \n");
  // Sent or not, the capture is gone afterwards (also when the client
  // drops the connection midway).
  struct RemoveCapture {
    ~RemoveCapture() { unlink(Join(kCaptureDir, kCaptureFile).c_str()); }
  } remove_capture;
  time_t now = time(nullptr);
  tm local;
  localtime_r(&now, &local);
  // tm counts years from 1900 and months from 0. Nothing is padded: 5 March 2024 at 14:07:09 is
  // held as 124 and 2, and gives the name "2024-3-5-14-7-9.pcap".
  SetDownloadHeaders(w, Sprintf("%d-%d-%d-%d-%d-%d.pcap", local.tm_year + 1900,
                                local.tm_mon + 1, local.tm_mday, local.tm_hour,
                                local.tm_min, local.tm_sec));
  SendDownload(w, kCaptureDir, kCaptureFile);
}

void RingDownload(const ApiContext&, http::Request& r,
                  http::ResponseWriter& w) {
  LogDebug("start download \n");
  std::string name = QueryValues(r.raw_query).Get("name");
  if (name.empty()) {
    RespondFailed(w);
    return;
  }
  std::string_view base = LastPathElement(name);
  SetDownloadHeaders(w, base);
  std::string path = Join(kRingDir, base);
  struct stat st;
  // Starting at ENOENT skips the stat, so a name such as ".." gets the same answer as a ring tone
  // that is missing.
  int err = NamesNoFile(base) ? ENOENT : 0;
  if (err == 0 && stat(path.c_str(), &st) != 0) err = errno;
  if (err != 0) {
    LogError("File not exist %s error %+v", path,
             "stat " + path + ": " + ErrnoText(err));
    DownloadError body;
    if (err != ENOENT) body.status = PathError{"stat", path, err};
    Respond(w, json::JsonReply(body));
    return;
  }
  SendDownload(w, kRingDir, base);
}

}  // namespace hallorn::api
