#include "http/file_server.hpp"

#include <dirent.h>
#include <fcntl.h>
#include <sys/stat.h>
#include <unistd.h>

#include <algorithm>
#include <charconv>
#include <cstring>
#include <ctime>
#include <map>
#include <random>
#include <utility>

#include "common/error.hpp"
#include "common/log.hpp"
#include "http/router.hpp"

namespace hallorn::http {

namespace {

constexpr std::string_view kIndexPage = "/index.html";
constexpr size_t kSniffLen = 512;
constexpr size_t kCopyChunk = 64 * 1024;

// Go's path.Clean for a rooted path: no final slash except for the root.
std::string CleanName(std::string_view name) {
  std::string clean = CleanPath(name);
  if (clean.size() > 1 && clean.back() == '/') clean.pop_back();
  return clean;
}

// Go's path.Base.
std::string_view BaseName(std::string_view path) {
  if (path.empty()) return ".";
  while (path.size() > 1 && path.back() == '/') path.remove_suffix(1);
  if (path == "/") return "/";
  size_t slash = path.rfind('/');
  return slash == std::string_view::npos ? path : path.substr(slash + 1);
}

std::string_view TrimSpace(std::string_view s) {
  constexpr std::string_view kSpace = " \t\r\n";
  size_t b = s.find_first_not_of(kSpace);
  if (b == std::string_view::npos) return {};
  size_t e = s.find_last_not_of(kSpace);
  return s.substr(b, e - b + 1);
}

char Lower(char c) { return c >= 'A' && c <= 'Z' ? c + ('a' - 'A') : c; }

bool EqualFold(std::string_view a, std::string_view b) {
  return std::equal(a.begin(), a.end(), b.begin(), b.end(),
                    [](char x, char y) { return Lower(x) == Lower(y); });
}

// Go's strconv.ParseInt(s, 10, 64): optional sign, digits only.
std::optional<int64_t> ParseInt(std::string_view s) {
  if (!s.empty() && s[0] == '+') s.remove_prefix(1);
  int64_t n = 0;
  auto [end, ec] = std::from_chars(s.data(), s.data() + s.size(), n);
  if (s.empty() || ec != std::errc() || end != s.data() + s.size()) {
    return std::nullopt;
  }
  return n;
}

// ---- Dates ----

constexpr const char* kShortDays[] = {"Sun", "Mon", "Tue", "Wed",
                                      "Thu", "Fri", "Sat"};
constexpr const char* kLongDays[] = {"Sunday",    "Monday",   "Tuesday",
                                     "Wednesday", "Thursday", "Friday",
                                     "Saturday"};
constexpr const char* kMonths[] = {"Jan", "Feb", "Mar", "Apr", "May", "Jun",
                                   "Jul", "Aug", "Sep", "Oct", "Nov", "Dec"};

int64_t DaysFromCivil(int64_t y, int m, int d) {
  y -= m <= 2;
  int64_t era = (y >= 0 ? y : y - 399) / 400;
  int64_t yoe = y - era * 400;
  int64_t doy = (153 * (m + (m > 2 ? -3 : 9)) + 2) / 5 + d - 1;
  int64_t doe = yoe * 365 + yoe / 4 - yoe / 100 + doy;
  return era * 146097 + doe - 719468;
}

int DaysIn(int month, int64_t year) {
  static constexpr int kDays[] = {31, 28, 31, 30, 31, 30,
                                  31, 31, 30, 31, 30, 31};
  bool leap = (year % 4 == 0 && year % 100 != 0) || year % 400 == 0;
  return month == 2 && leap ? 29 : kDays[month - 1];
}

// A cursor over a date text; each step fails once anything does not fit.
class DateScanner {
 public:
  explicit DateScanner(std::string_view s) : s_(s) {}
  bool ok() const { return ok_; }
  bool done() const { return ok_ && s_.empty(); }

  void Literal(std::string_view lit) {
    if (ok_ && s_.starts_with(lit)) {
      s_.remove_prefix(lit.size());
    } else {
      ok_ = false;
    }
  }
  // One name of `names` (without regard to case); its index.
  template <size_t N>
  int Name(const char* const (&names)[N]) {
    for (size_t i = 0; ok_ && i < N; ++i) {
      std::string_view name = names[i];
      if (s_.size() >= name.size() &&
          EqualFold(s_.substr(0, name.size()), name)) {
        s_.remove_prefix(name.size());
        return static_cast<int>(i);
      }
    }
    ok_ = false;
    return 0;
  }
  // Between `min_digits` and `max_digits` digits.
  int Number(size_t min_digits, size_t max_digits) {
    size_t n = 0;
    int value = 0;
    while (ok_ && n < max_digits && n < s_.size() && s_[n] >= '0' &&
           s_[n] <= '9') {
      value = value * 10 + (s_[n] - '0');
      ++n;
    }
    if (n < min_digits) ok_ = false;
    if (ok_) s_.remove_prefix(n);
    return value;
  }
  // A time-zone abbreviation such as "GMT" or "UTC".
  void Zone() {
    size_t n = 0;
    while (n < s_.size() && s_[n] >= 'A' && s_[n] <= 'Z') ++n;
    if (n < 3) ok_ = false;
    if (ok_) s_.remove_prefix(n);
  }

 private:
  std::string_view s_;
  bool ok_ = true;
};

std::optional<int64_t> ToUnix(int64_t year, int month, int day, int hour,
                              int minute, int second) {
  if (month < 1 || month > 12 || day < 1 || day > DaysIn(month, year) ||
      hour > 23 || minute > 59 || second > 59) {
    return std::nullopt;
  }
  return DaysFromCivil(year, month, day) * 86400 + hour * 3600 + minute * 60 +
         second;
}

// ---- Content types ----

struct TypeEntry {
  std::string_view ext;
  std::string_view type;
};

// Go's built-in table plus the web types Debian's mime.types adds.
constexpr TypeEntry kTypes[] = {
    {".avif", "image/avif"},
    {".css", "text/css; charset=utf-8"},
    {".eot", "application/vnd.ms-fontobject"},
    {".gif", "image/gif"},
    {".htm", "text/html; charset=utf-8"},
    {".html", "text/html; charset=utf-8"},
    {".ico", "image/vnd.microsoft.icon"},
    {".jpeg", "image/jpeg"},
    {".jpg", "image/jpeg"},
    {".js", "text/javascript; charset=utf-8"},
    {".json", "application/json"},
    {".map", "application/json"},
    {".mjs", "text/javascript; charset=utf-8"},
    {".mp3", "audio/mpeg"},
    {".otf", "font/otf"},
    {".pdf", "application/pdf"},
    {".png", "image/png"},
    {".svg", "image/svg+xml"},
    {".ttf", "font/ttf"},
    {".txt", "text/plain; charset=utf-8"},
    {".wasm", "application/wasm"},
    {".webp", "image/webp"},
    {".woff", "font/woff"},
    {".woff2", "font/woff2"},
    {".xml", "text/xml; charset=utf-8"},
};

// ---- Disk files ----

FsError ErrnoError(std::string_view op, const std::string& path, int err) {
  FsError e;
  // A file where a directory was expected: nothing exists there, as Go's
  // http.Dir reports it.
  if (err == ENOENT || err == ENOTDIR) {
    e.kind = FsError::kNotExist;
  } else if (err == EACCES || err == EPERM) {
    e.kind = FsError::kPermission;
  } else {
    e.kind = FsError::kOther;
  }
  e.text = std::string(op) + " " + path + ": " + ErrnoText(err);
  return e;
}

class DiskFile final : public File {
 public:
  DiskFile(int fd, std::string path, FileInfo info)
      : fd_(fd), path_(std::move(path)), info_(std::move(info)) {}
  ~DiskFile() override { close(fd_); }

  const FileInfo& Stat() const override { return info_; }

  bool ReadAt(int64_t offset, size_t length, std::string* out,
              FsError* error) override {
    size_t start = out->size();
    out->resize(start + length);
    size_t got = 0;
    while (got < length) {
      ssize_t n = pread(fd_, out->data() + start + got, length - got,
                        static_cast<off_t>(offset + got));
      if (n < 0 && errno == EINTR) continue;
      if (n < 0) {
        out->resize(start + got);
        *error = ErrnoError("read", path_, errno);
        return false;
      }
      if (n == 0) break;
      got += static_cast<size_t>(n);
    }
    out->resize(start + got);
    return true;
  }

  bool ReadDir(std::vector<FileInfo>* entries, FsError* error) override {
    int fd = openat(fd_, ".", O_RDONLY | O_DIRECTORY | O_CLOEXEC);
    DIR* dir = fd < 0 ? nullptr : fdopendir(fd);
    if (dir == nullptr) {
      *error = ErrnoError("readdirent", path_, errno);
      if (fd >= 0) close(fd);
      return false;
    }
    while (dirent* d = readdir(dir)) {
      std::string_view name = d->d_name;
      if (name == "." || name == "..") continue;
      FileInfo info;
      info.name = std::string(name);
      if (d->d_type == DT_UNKNOWN) {
        struct stat st;
        info.is_dir =
            fstatat(dirfd(dir), d->d_name, &st, AT_SYMLINK_NOFOLLOW) == 0 &&
            S_ISDIR(st.st_mode);
      } else {
        info.is_dir = d->d_type == DT_DIR;
      }
      entries->push_back(std::move(info));
    }
    closedir(dir);
    return true;
  }

 private:
  int fd_;
  std::string path_;
  FileInfo info_;
};

// ---- Memory files ----

struct MemoryNode {
  bool is_dir = false;
  std::string_view data;
  std::map<std::string, std::shared_ptr<MemoryNode>, std::less<>> children;
};

class MemoryFile final : public File {
 public:
  MemoryFile(std::shared_ptr<const MemoryNode> node, FileInfo info)
      : node_(std::move(node)), info_(std::move(info)) {}

  const FileInfo& Stat() const override { return info_; }

  bool ReadAt(int64_t offset, size_t length, std::string* out,
              FsError*) override {
    if (offset < static_cast<int64_t>(node_->data.size())) {
      out->append(node_->data.substr(static_cast<size_t>(offset), length));
    }
    return true;
  }

  bool ReadDir(std::vector<FileInfo>* entries, FsError*) override {
    for (const auto& [name, child] : node_->children) {
      FileInfo info;
      info.name = name;
      info.is_dir = child->is_dir;
      info.size = static_cast<int64_t>(child->data.size());
      info.mod_time = info_.mod_time;
      entries->push_back(std::move(info));
    }
    return true;
  }

  std::optional<std::string_view> Contents() const override {
    if (node_->is_dir) return std::nullopt;
    return node_->data;
  }

 private:
  std::shared_ptr<const MemoryNode> node_;
  FileInfo info_;
};

// Calls `fn` with every non-empty segment of a slash-separated path.
template <class F>
void ForEachSegment(std::string_view path, F fn) {
  size_t i = 0;
  while (i <= path.size()) {
    size_t slash = path.find('/', i);
    if (slash == std::string_view::npos) slash = path.size();
    if (slash > i && !fn(path.substr(i, slash - i))) return;
    i = slash + 1;
  }
}

// ---- Conditional requests (RFC 7232 section 6, as Go orders them) ----

enum class Cond { kNone, kTrue, kFalse };

// An entity tag at the start of `s` and what follows it; "" when malformed.
std::pair<std::string_view, std::string_view> ScanETag(std::string_view s) {
  s = TrimSpace(s);
  size_t start = s.starts_with("W/") ? 2 : 0;
  if (s.size() - start < 2 || s[start] != '"') return {};
  for (size_t i = start + 1; i < s.size(); ++i) {
    unsigned char c = s[i];
    if (c == '"') return {s.substr(0, i + 1), s.substr(i + 1)};
    if (!(c == 0x21 || (c >= 0x23 && c <= 0x7E) || c >= 0x80)) return {};
  }
  return {};
}

bool ETagStrongMatch(std::string_view a, std::string_view b) {
  return a == b && !a.empty() && a[0] == '"';
}

bool ETagWeakMatch(std::string_view a, std::string_view b) {
  if (a.starts_with("W/")) a.remove_prefix(2);
  if (b.starts_with("W/")) b.remove_prefix(2);
  return a == b;
}

// Walks a list of entity tags; `match` decides per tag. A "*" gives
// `star`; no matching tag gives the opposite of `on_match`.
template <class Match>
Cond ScanETagList(std::string list, Cond star, Cond on_match, Match match) {
  std::string_view buf = list;
  while (true) {
    buf = TrimSpace(buf);
    if (buf.empty()) break;
    if (buf[0] == ',') {
      buf.remove_prefix(1);
      continue;
    }
    if (buf[0] == '*') return star;
    auto [etag, remain] = ScanETag(buf);
    if (etag.empty()) break;
    if (match(etag)) return on_match;
    buf = remain;
  }
  return on_match == Cond::kTrue ? Cond::kFalse : Cond::kTrue;
}

Cond CheckIfMatch(const Request& r, ResponseWriter& w) {
  std::string im = r.header.Get("If-Match");
  if (im.empty()) return Cond::kNone;
  std::string etag = w.header().Get("Etag");
  return ScanETagList(im, Cond::kTrue, Cond::kTrue, [&](std::string_view t) {
    return ETagStrongMatch(t, etag);
  });
}

Cond CheckIfNoneMatch(const Request& r, ResponseWriter& w) {
  std::string inm = r.header.Get("If-None-Match");
  if (inm.empty()) return Cond::kNone;
  std::string etag = w.header().Get("Etag");
  return ScanETagList(inm, Cond::kFalse, Cond::kFalse, [&](std::string_view t) {
    return ETagWeakMatch(t, etag);
  });
}

bool GetOrHead(const Request& r) {
  return r.method == "GET" || r.method == "HEAD";
}

// Compares a date header with the modification time: kTrue when the file
// is not newer than the date.
Cond NotNewerThan(const std::string& date, int64_t mod_time) {
  if (date.empty() || mod_time == 0) return Cond::kNone;
  std::optional<int64_t> t = ParseHttpTime(date);
  if (!t) return Cond::kNone;
  return mod_time <= *t ? Cond::kTrue : Cond::kFalse;
}

Cond CheckIfModifiedSince(const Request& r, int64_t mod_time) {
  if (!GetOrHead(r)) return Cond::kNone;
  Cond c = NotNewerThan(r.header.Get("If-Modified-Since"), mod_time);
  if (c == Cond::kNone) return c;
  return c == Cond::kTrue ? Cond::kFalse : Cond::kTrue;
}

Cond CheckIfRange(const Request& r, ResponseWriter& w, int64_t mod_time) {
  if (!GetOrHead(r)) return Cond::kNone;
  std::string ir = r.header.Get("If-Range");
  if (ir.empty()) return Cond::kNone;
  auto [etag, remain] = ScanETag(ir);
  if (!etag.empty()) {
    return ETagStrongMatch(etag, w.header().Get("Etag")) ? Cond::kTrue
                                                         : Cond::kFalse;
  }
  if (mod_time == 0) return Cond::kFalse;
  std::optional<int64_t> t = ParseHttpTime(ir);
  return t && *t == mod_time ? Cond::kTrue : Cond::kFalse;
}

void SetLastModified(ResponseWriter& w, int64_t mod_time) {
  if (mod_time != 0) w.header().Set("Last-Modified", FormatHttpTime(mod_time));
}

void WriteNotModified(ResponseWriter& w) {
  Header& h = w.header();
  h.Del("Content-Type");
  h.Del("Content-Length");
  h.Del("Content-Encoding");
  if (!h.Get("Etag").empty()) h.Del("Last-Modified");
  w.WriteHeader(304);
}

// True when the reply is already written; `range` is the Range header
// still to honour.
bool CheckPreconditions(const Request& r, ResponseWriter& w, int64_t mod_time,
                        std::string* range) {
  Cond c = CheckIfMatch(r, w);
  if (c == Cond::kNone) {
    c = NotNewerThan(r.header.Get("If-Unmodified-Since"), mod_time);
  }
  if (c == Cond::kFalse) {
    w.WriteHeader(412);
    return true;
  }
  switch (CheckIfNoneMatch(r, w)) {
    case Cond::kFalse:
      if (GetOrHead(r)) {
        WriteNotModified(w);
      } else {
        w.WriteHeader(412);
      }
      return true;
    case Cond::kNone:
      if (CheckIfModifiedSince(r, mod_time) == Cond::kFalse) {
        WriteNotModified(w);
        return true;
      }
      break;
    case Cond::kTrue:
      break;
  }
  *range = r.header.Get("Range");
  if (!range->empty() && CheckIfRange(r, w, mod_time) == Cond::kFalse) {
    range->clear();
  }
  return false;
}

// ---- Ranges ----

struct ByteRange {
  int64_t start;
  int64_t length;
  std::string ContentRange(int64_t size) const {
    return "bytes " + std::to_string(start) + "-" +
           std::to_string(start + length - 1) + "/" + std::to_string(size);
  }
};

enum class RangeError { kNone, kInvalid, kNoOverlap };

// Go's parseRange: a Range header against a content of `size` bytes.
RangeError ParseRange(std::string_view s, int64_t size,
                      std::vector<ByteRange>* ranges) {
  if (s.empty()) return RangeError::kNone;
  constexpr std::string_view kPrefix = "bytes=";
  if (!s.starts_with(kPrefix)) return RangeError::kInvalid;
  s.remove_prefix(kPrefix.size());
  bool no_overlap = false;
  while (true) {
    size_t comma = s.find(',');
    std::string_view ra = TrimSpace(s.substr(0, comma));
    if (!ra.empty()) {
      size_t dash = ra.find('-');
      if (dash == std::string_view::npos) return RangeError::kInvalid;
      std::string_view start = TrimSpace(ra.substr(0, dash));
      std::string_view end = TrimSpace(ra.substr(dash + 1));
      ByteRange r{};
      if (start.empty()) {
        // A suffix: the last `end` bytes.
        if (end.empty() || end[0] == '-') return RangeError::kInvalid;
        std::optional<int64_t> n = ParseInt(end);
        if (!n || *n < 0) return RangeError::kInvalid;
        if (*n == 0) {
          // A zero-length suffix selects nothing (RFC 7233 section 2.1).
          no_overlap = true;
        } else {
          r.start = size - std::min(*n, size);
          r.length = size - r.start;
          ranges->push_back(r);
        }
      } else {
        std::optional<int64_t> first = ParseInt(start);
        if (!first || *first < 0) return RangeError::kInvalid;
        if (*first >= size) {
          no_overlap = true;
        } else {
          r.start = *first;
          if (end.empty()) {
            r.length = size - r.start;
          } else {
            std::optional<int64_t> last = ParseInt(end);
            if (!last || r.start > *last) return RangeError::kInvalid;
            r.length = std::min(*last, size - 1) - r.start + 1;
          }
          ranges->push_back(r);
        }
      }
    }
    if (comma == std::string_view::npos) break;
    s.remove_prefix(comma + 1);
  }
  if (no_overlap && ranges->empty()) return RangeError::kNoOverlap;
  return RangeError::kNone;
}

std::string RandomBoundary() {
  static constexpr char kHex[] = "0123456789abcdef";
  std::random_device rd;
  std::string b;
  for (int i = 0; i < 30; ++i) {
    unsigned v = rd() & 0xFF;
    b += kHex[v >> 4];
    b += kHex[v & 15];
  }
  return b;
}

bool ReadRange(File& f, const ByteRange& r, std::string* out) {
  if (auto all = f.Contents()) {
    out->append(all->substr(static_cast<size_t>(r.start),
                            static_cast<size_t>(r.length)));
    return true;
  }
  FsError error;
  if (!f.ReadAt(r.start, static_cast<size_t>(r.length), out, &error)) {
    LogError("http: reading %s: %s", f.Stat().name, error.text);
    return false;
  }
  return true;
}

// Sends `r` of `f` in pieces so that big files never sit in memory.
void CopyRange(File& f, const ByteRange& r, ResponseWriter& w) {
  if (auto all = f.Contents()) {
    w.Write(all->substr(static_cast<size_t>(r.start),
                        static_cast<size_t>(r.length)));
    return;
  }
  std::string chunk;
  for (int64_t done = 0; done < r.length;) {
    chunk.clear();
    size_t n =
        static_cast<size_t>(std::min<int64_t>(kCopyChunk, r.length - done));
    FsError error;
    if (!f.ReadAt(r.start + done, n, &chunk, &error)) {
      LogError("http: reading %s: %s", f.Stat().name, error.text);
      return;
    }
    if (chunk.empty() || !w.Write(chunk)) return;
    done += static_cast<int64_t>(chunk.size());
  }
}

// ---- Directories and redirects ----

void LocalRedirect(const Request& r, ResponseWriter& w,
                   std::string_view new_path) {
  // Escaped, unlike Go, so that no byte of a file name reaches the header
  // raw; "./" keeps a first segment with ":" from reading as a scheme.
  std::string location = EscapePath(new_path);
  std::string_view first =
      std::string_view(location).substr(0, location.find('/'));
  if (first.find(':') != std::string_view::npos) location = "./" + location;
  if (!r.raw_query.empty()) location += "?" + r.raw_query;
  w.header().Set("Location", location);
  w.WriteHeader(301);
}

std::string HtmlEscape(std::string_view s) {
  std::string out;
  for (char c : s) {
    switch (c) {
      case '&':
        out += "&amp;";
        break;
      case '<':
        out += "&lt;";
        break;
      case '>':
        out += "&gt;";
        break;
      case '"':
        out += "&#34;";
        break;
      case '\'':
        out += "&#39;";
        break;
      default:
        out += c;
    }
  }
  return out;
}

void DirList(ResponseWriter& w, File& dir) {
  std::vector<FileInfo> entries;
  FsError error;
  if (!dir.ReadDir(&entries, &error)) {
    LogError("http: error reading directory: %s", error.text);
    TextError(w, "Error reading directory", 500);
    return;
  }
  std::sort(
      entries.begin(), entries.end(),
      [](const FileInfo& a, const FileInfo& b) { return a.name < b.name; });
  std::string body =
      "<!doctype html>\n"
      "<meta name=\"viewport\" content=\"width=device-width\">\n"
      "<pre>\n";
  for (const FileInfo& e : entries) {
    std::string name = e.is_dir ? e.name + "/" : e.name;
    // As a relative URL: escaped, and "./" before a first segment with ":".
    std::string href = EscapePath(name);
    if (href.substr(0, href.find('/')).find(':') != std::string::npos) {
      href = "./" + href;
    }
    body += "<a href=\"" + href + "\">" + HtmlEscape(name) + "</a>\n";
  }
  body += "</pre>\n";
  w.header().Set("Content-Type", "text/html; charset=utf-8");
  w.Write(body);
}

void ServeOpenError(ResponseWriter& w, const FsError& error) {
  switch (error.kind) {
    case FsError::kNotExist:
      TextError(w, "404 page not found", 404);
      return;
    case FsError::kPermission:
      TextError(w, "403 Forbidden", 403);
      return;
    case FsError::kOther:
      LogDebug("http: %s", error.text);
      TextError(w, "500 Internal Server Error", 500);
      return;
  }
}

// Go's serveFile. `url` is the percent-decoded request path; `redirect`
// asks for the canonical-path redirects of the file server.
void ServeFromFs(const Request& r, ResponseWriter& w, const FileSystem& fs,
                 const std::string& name, bool redirect,
                 const std::string& url) {
  // Relative, so that the redirect also works below a path prefix.
  if (url.ends_with(kIndexPage)) {
    LocalRedirect(r, w, "./");
    return;
  }
  FsError error;
  std::unique_ptr<File> f = fs.Open(name, &error);
  if (!f) {
    ServeOpenError(w, error);
    return;
  }
  if (redirect) {
    if (f->Stat().is_dir) {
      if (url.empty() || url.back() != '/') {
        LocalRedirect(r, w, std::string(BaseName(url)) + "/");
        return;
      }
    } else if (!url.empty() && url.back() == '/') {
      std::string_view base = BaseName(url);
      if (base == "/" || base == ".") base = "";
      LocalRedirect(r, w, "../" + std::string(base));
      return;
    }
  }
  if (f->Stat().is_dir) {
    if (url.empty() || url.back() != '/') {
      LocalRedirect(r, w, std::string(BaseName(url)) + "/");
      return;
    }
    std::string index =
        (name.ends_with('/') ? name.substr(0, name.size() - 1) : name) +
        std::string(kIndexPage);
    FsError index_error;
    if (std::unique_ptr<File> ff = fs.Open(index, &index_error)) {
      f = std::move(ff);
    }
  }
  const FileInfo& info = f->Stat();
  if (info.is_dir) {
    if (CheckIfModifiedSince(r, info.mod_time) == Cond::kFalse) {
      WriteNotModified(w);
      return;
    }
    SetLastModified(w, info.mod_time);
    DirList(w, *f);
    return;
  }
  ServeContent(r, w, info.name, info.mod_time, *f);
}

bool ContainsDotDot(std::string_view path) {
  if (path.find("..") == std::string_view::npos) return false;
  bool found = false;
  ForEachSegment(path, [&](std::string_view seg) {
    found = seg == "..";
    return !found;
  });
  return found;
}

}  // namespace

// ---- File systems ----

DirFileSystem::DirFileSystem(std::string root) : root_(std::move(root)) {
  if (root_.empty()) root_ = ".";
  while (root_.size() > 1 && root_.back() == '/') root_.pop_back();
}

std::unique_ptr<File> DirFileSystem::Open(std::string_view name,
                                          FsError* error) const {
  if (name.find('\0') != std::string_view::npos) {
    *error = {FsError::kOther, "http: invalid or unsafe file path"};
    return nullptr;
  }
  std::string clean = CleanName("/" + std::string(name));
  std::string full = clean == "/"   ? root_
                     : root_ == "/" ? clean
                                    : root_ + clean;
  // Non-blocking, so that a FIFO in the tree cannot hold the handler.
  int fd = open(full.c_str(), O_RDONLY | O_CLOEXEC | O_NONBLOCK);
  if (fd < 0) {
    *error = ErrnoError("open", full, errno);
    return nullptr;
  }
  struct stat st;
  if (fstat(fd, &st) != 0) {
    *error = ErrnoError("stat", full, errno);
    close(fd);
    return nullptr;
  }
  if (!S_ISREG(st.st_mode) && !S_ISDIR(st.st_mode)) {
    *error = {FsError::kPermission, "open " + full + ": not a regular file"};
    close(fd);
    return nullptr;
  }
  FileInfo info;
  info.name = std::string(BaseName(clean == "/" ? root_ : clean));
  info.is_dir = S_ISDIR(st.st_mode);
  info.size = static_cast<int64_t>(st.st_size);
  info.mod_time = static_cast<int64_t>(st.st_mtim.tv_sec);
  return std::make_unique<DiskFile>(fd, std::move(full), std::move(info));
}

struct MemoryFileSystem::Node : MemoryNode {};

MemoryFileSystem::MemoryFileSystem(const std::vector<Entry>& files,
                                   int64_t mod_time)
    : mod_time_(mod_time) {
  auto root = std::make_shared<Node>();
  root->is_dir = true;
  for (const Entry& file : files) {
    std::vector<std::string_view> segments;
    ForEachSegment(file.name, [&](std::string_view seg) {
      segments.push_back(seg);
      return true;
    });
    if (segments.empty()) continue;
    MemoryNode* dir = root.get();
    for (size_t i = 0; dir != nullptr && i < segments.size(); ++i) {
      bool last = i + 1 == segments.size();
      auto it = dir->children.find(segments[i]);
      if (it == dir->children.end()) {
        auto node = std::make_shared<MemoryNode>();
        node->is_dir = !last;
        if (last) node->data = file.data;
        it = dir->children.emplace(std::string(segments[i]), node).first;
      } else if (last || !it->second->is_dir) {
        // A name given twice, or a file where a directory is needed: the
        // first entry stays.
        break;
      }
      dir = it->second.get();
    }
  }
  root_ = std::move(root);
}

std::unique_ptr<File> MemoryFileSystem::Open(std::string_view name,
                                             FsError* error) const {
  std::string clean = CleanName("/" + std::string(name));
  std::shared_ptr<const MemoryNode> node = root_;
  ForEachSegment(clean, [&](std::string_view seg) {
    if (!node->is_dir) {
      node = nullptr;
      return false;
    }
    auto it = node->children.find(seg);
    node = it == node->children.end() ? nullptr : it->second;
    return node != nullptr;
  });
  if (!node) {
    *error = {FsError::kNotExist, "open " + clean + ": file does not exist"};
    return nullptr;
  }
  FileInfo info;
  info.name = std::string(BaseName(clean));
  info.is_dir = node->is_dir;
  info.size = static_cast<int64_t>(node->data.size());
  info.mod_time = mod_time_;
  return std::make_unique<MemoryFile>(std::move(node), std::move(info));
}

std::optional<std::string_view> MemoryFileSystem::Find(
    std::string_view name) const {
  FsError error;
  std::unique_ptr<File> f = Open(name, &error);
  if (!f) return std::nullopt;
  return f->Contents();
}

// ---- Serving ----

void TextError(ResponseWriter& w, std::string_view text, int status) {
  Header& h = w.header();
  h.Del("Content-Length");
  h.Del("Content-Encoding");
  h.Del("Etag");
  h.Del("Last-Modified");
  h.Set("Content-Type", "text/plain; charset=utf-8");
  h.Set("X-Content-Type-Options", "nosniff");
  w.WriteHeader(status);
  std::string body(text);
  body += '\n';
  w.Write(body);
}

void ServeContent(const Request& r, ResponseWriter& w, std::string_view name,
                  int64_t mod_time, File& content) {
  SetLastModified(w, mod_time);
  std::string range;
  if (CheckPreconditions(r, w, mod_time, &range)) return;

  int code = 200;
  std::string ctype;
  if (!w.header().Has("Content-Type")) {
    ctype = TypeByExtension(name);
    if (ctype.empty()) {
      std::string head;
      if (!ReadRange(content, {0, static_cast<int64_t>(kSniffLen)}, &head)) {
        TextError(w, "500 Internal Server Error", 500);
        return;
      }
      ctype = DetectContentType(head);
    }
    w.header().Set("Content-Type", ctype);
  } else {
    ctype = w.header().Get("Content-Type");
  }

  int64_t size = content.Stat().size;
  std::vector<ByteRange> ranges;
  switch (ParseRange(range, size, &ranges)) {
    case RangeError::kNone:
      break;
    case RangeError::kNoOverlap:
      // Clients that put a Range on every request get an empty file whole.
      if (size == 0) {
        ranges.clear();
        break;
      }
      w.header().Set("Content-Range", "bytes */" + std::to_string(size));
      TextError(w, "invalid range: failed to overlap", 416);
      return;
    case RangeError::kInvalid:
      TextError(w, "invalid range", 416);
      return;
  }
  int64_t total = 0;
  for (const ByteRange& ra : ranges) total += ra.length;
  // More bytes than the file has: an attack or a confused client.
  if (total > size) ranges.clear();

  ByteRange send{0, size};
  std::string multipart;
  if (ranges.size() == 1) {
    send = ranges[0];
    code = 206;
    w.header().Set("Content-Range", send.ContentRange(size));
  } else if (ranges.size() > 1) {
    code = 206;
    std::string boundary = RandomBoundary();
    for (size_t i = 0; i < ranges.size(); ++i) {
      multipart += (i == 0 ? "--" : "\r\n--") + boundary + "\r\n";
      multipart += "Content-Range: " + ranges[i].ContentRange(size) + "\r\n";
      if (!ctype.empty()) multipart += "Content-Type: " + ctype + "\r\n";
      multipart += "\r\n";
      if (!ReadRange(content, ranges[i], &multipart)) {
        TextError(w, "500 Internal Server Error", 500);
        return;
      }
    }
    multipart += "\r\n--" + boundary + "--\r\n";
    w.header().Set("Content-Type",
                   "multipart/byteranges; boundary=" + boundary);
    send = {0, static_cast<int64_t>(multipart.size())};
  }

  w.header().Set("Accept-Ranges", "bytes");
  if (w.header().Get("Content-Encoding").empty()) {
    w.header().Set("Content-Length", std::to_string(send.length));
  }
  w.WriteHeader(code);
  if (r.method == "HEAD") return;
  if (ranges.size() > 1) {
    w.Write(multipart);
  } else {
    CopyRange(content, send, w);
  }
}

Handler FileServer(std::shared_ptr<const FileSystem> fs) {
  return [fs = std::move(fs)](Request& r, ResponseWriter& w) {
    std::string url;
    if (!UnescapePath(r.path, &url)) {
      TextError(w, "400 Bad Request", 400);
      return;
    }
    if (!url.starts_with('/')) url.insert(0, "/");
    ServeFromFs(r, w, *fs, CleanName(url), true, url);
  };
}

void ServeFile(const Request& r, ResponseWriter& w, const std::string& name) {
  std::string url;
  if (!UnescapePath(r.path, &url)) {
    TextError(w, "400 Bad Request", 400);
    return;
  }
  // The caller may have built `name` from the URL; refuse rather than
  // guess whether ".." was meant.
  if (ContainsDotDot(url)) {
    TextError(w, "invalid URL path", 400);
    return;
  }
  size_t slash = name.rfind('/');
  std::string dir =
      slash == std::string::npos ? "." : name.substr(0, slash + 1);
  std::string file = slash == std::string::npos ? name : name.substr(slash + 1);
  ServeFromFs(r, w, DirFileSystem(dir), file, false, url);
}

std::string TypeByExtension(std::string_view name) {
  size_t dot = name.find_last_of("./");
  if (dot == std::string_view::npos || name[dot] != '.') return "";
  std::string ext(name.substr(dot));
  for (char& c : ext) c = Lower(c);
  for (const TypeEntry& t : kTypes) {
    if (t.ext == ext) return std::string(t.type);
  }
  return "";
}

std::string FormatHttpTime(int64_t unix_seconds) {
  time_t t = static_cast<time_t>(unix_seconds);
  struct tm tm;
  gmtime_r(&t, &tm);
  char buf[40];
  snprintf(buf, sizeof buf, "%s, %02d %s %04d %02d:%02d:%02d GMT",
           kShortDays[tm.tm_wday], tm.tm_mday, kMonths[tm.tm_mon],
           tm.tm_year + 1900, tm.tm_hour, tm.tm_min, tm.tm_sec);
  return buf;
}

std::optional<int64_t> ParseHttpTime(std::string_view text) {
  {  // "Mon, 02 Jan 2006 15:04:05 GMT"
    DateScanner s(text);
    s.Name(kShortDays);
    s.Literal(", ");
    int day = s.Number(2, 2);
    s.Literal(" ");
    int month = s.Name(kMonths) + 1;
    s.Literal(" ");
    int year = s.Number(4, 4);
    s.Literal(" ");
    int hour = s.Number(1, 2);
    s.Literal(":");
    int minute = s.Number(2, 2);
    s.Literal(":");
    int second = s.Number(2, 2);
    s.Literal(" GMT");
    if (s.done()) return ToUnix(year, month, day, hour, minute, second);
  }
  {  // "Monday, 02-Jan-06 15:04:05 MST"
    DateScanner s(text);
    s.Name(kLongDays);
    s.Literal(", ");
    int day = s.Number(2, 2);
    s.Literal("-");
    int month = s.Name(kMonths) + 1;
    s.Literal("-");
    int year = s.Number(2, 2);
    year += year >= 69 ? 1900 : 2000;
    s.Literal(" ");
    int hour = s.Number(1, 2);
    s.Literal(":");
    int minute = s.Number(2, 2);
    s.Literal(":");
    int second = s.Number(2, 2);
    s.Literal(" ");
    s.Zone();
    if (s.done()) return ToUnix(year, month, day, hour, minute, second);
  }
  {  // "Mon Jan _2 15:04:05 2006"
    DateScanner s(text);
    s.Name(kShortDays);
    s.Literal(" ");
    int month = s.Name(kMonths) + 1;
    s.Literal(" ");
    if (text.size() > 8 && text[8] == ' ') s.Literal(" ");
    int day = s.Number(1, 2);
    s.Literal(" ");
    int hour = s.Number(1, 2);
    s.Literal(":");
    int minute = s.Number(2, 2);
    s.Literal(":");
    int second = s.Number(2, 2);
    s.Literal(" ");
    int year = s.Number(4, 4);
    if (s.done()) return ToUnix(year, month, day, hour, minute, second);
  }
  return std::nullopt;
}

}  // namespace hallorn::http
