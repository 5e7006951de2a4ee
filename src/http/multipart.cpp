/*
 * Reads a multipart body piece by piece into a Form, keeping one file part in memory or in a spool
 * file that can later be renamed into place. ReadMultipartForm pulls pieces from the request and
 * feeds them to PartParser, which finds the delimiters and reports parts to a PartSink as Begin,
 * Data and End. FormBuilder is that sink and decides at Begin whether a part is a value, the file
 * or skipped. The count of consumed bytes must be set on the builder before a piece is fed, since
 * the choice between memory and disk uses it. A FormStatus that tests true is an error.
 */
#include "http/multipart.hpp"

#include <dirent.h>
#include <fcntl.h>
#include <sys/stat.h>
#include <sys/statvfs.h>
#include <unistd.h>

#include <boost/beast/http/rfc7230.hpp>
#include <cerrno>
#include <cstdlib>
#include <optional>

#include "common/error.hpp"
#include "http/ascii.hpp"

namespace hallorn::http {

namespace {

constexpr size_t kReadPiece = 64 << 10;
// Free space is looked at again after this many spooled bytes, so that an
// upload of unknown length stops before it fills the file system.
constexpr uint64_t kSpaceCheckEvery = 1 << 20;
// Blanks allowed after a boundary before its line end.
constexpr size_t kMaxPadding = 256;
// A longer boundary is treated as no boundary at all. This also bounds what PartParser holds back
// while it looks for a delimiter.
constexpr size_t kMaxBoundary = 200;
// Starts with the slash that joins it to the directory; RemoveAbandonedSpoolFiles drops that slash
// to compare bare names.
constexpr const char* kSpoolPrefix = "/.multipart-";

FormStatus Fail(FormError error, std::string detail) {
  return FormStatus{error, std::move(detail)};
}

// An exhausted quota counts as a full disk, so that both reach the caller as kNoSpace.
FormStatus WriteFailure(const std::string& path, int err) {
  FormError kind =
      err == ENOSPC || err == EDQUOT ? FormError::kNoSpace : FormError::kIo;
  return Fail(kind, "write " + path + ": " + ErrnoText(err));
}

// Free bytes of the file system holding `dir` for an unprivileged writer.
Result<uint64_t> FreeBytes(const std::string& dir) {
  struct statvfs st;
  if (statvfs(dir.c_str(), &st) != 0) {
    return Error("statfs " + dir + ": " + ErrnoText(errno));
  }
  // Blocks are counted in units of f_frsize, and f_bavail leaves out those reserved for root. The
  // cast makes the product 64 bits wide.
  return static_cast<uint64_t>(st.f_bavail) * st.f_frsize;
}

FormStatus CheckRoom(const std::string& dir, uint64_t need, uint64_t margin) {
  Result<uint64_t> free = FreeBytes(dir);
  if (!free.ok()) return Fail(FormError::kIo, free.error().text());
  // The margin is compared first so that the unsigned subtraction can't wrap. With 3 MiB free and
  // a margin of 1 MiB, a need of 2 MiB still passes and one byte more is refused.
  if (*free < margin || *free - margin < need) {
    return Fail(FormError::kNoSpace, "no room in " + dir + " for " +
                                         std::to_string(need) + " bytes (" +
                                         std::to_string(*free) + " free)");
  }
  return {};
}

FormStatus WriteAll(int fd, const std::string& path, std::string_view data) {
  while (!data.empty()) {
    // A write may take only part of the data; the loop goes on with what is left, and starts again
    // when a signal interrupted it before any byte was written.
    ssize_t n = write(fd, data.data(), data.size());
    if (n < 0) {
      if (errno == EINTR) continue;
      return WriteFailure(path, errno);
    }
    data.remove_prefix(static_cast<size_t>(n));
  }
  return {};
}

// A new file "<dir>/.multipart-XXXXXX", mode 0600; -1 and `status` on
// failure.
int MakeTemporary(const std::string& dir, std::string& path,
                  FormStatus& status) {
  // mkostemp replaces the six X in place, so `path` ends up holding the real name.
  path = dir + kSpoolPrefix + "XXXXXX";
  int fd = mkostemp(path.data(), O_CLOEXEC);
  if (fd < 0) {
    status = WriteFailure(dir, errno);
    path.clear();
  }
  return fd;
}

// "a.bin" gives ".", "/a.bin" gives "/", and "/srv/a.bin" gives "/srv".
std::string DirectoryOf(const std::string& path) {
  size_t slash = path.rfind('/');
  if (slash == std::string::npos) return ".";
  if (slash == 0) return "/";
  return path.substr(0, slash);
}

// Best effort: the rename has already taken place when this runs, so a failure here isn't
// reported.
void SyncDirectory(const std::string& dir) {
  int fd = open(dir.c_str(), O_RDONLY | O_DIRECTORY | O_CLOEXEC);
  if (fd < 0) return;
  fsync(fd);
  close(fd);
}

// Splits "type; a=1; b=\"x y\"" into the lower-case type and its
// parameters, through Beast's parameter parser.
std::string MediaType(std::string_view value, std::string_view& params) {
  // `params` keeps its leading semicolon, which Beast's parameter list expects, and stays a view
  // into `value`: the caller's string must outlive it. Without a semicolon the whole value is the
  // type.
  size_t semi = value.find(';');
  std::string_view type = TrimHttpSpace(value.substr(0, semi));
  params =
      semi == std::string_view::npos ? std::string_view() : value.substr(semi);
  std::string lower(type);
  for (char& c : lower) c = AsciiLower(c);
  return lower;
}

// The value of parameter `name` (without regard to case), or nullopt.
std::optional<std::string> Param(std::string_view params,
                                 std::string_view name) {
  namespace bhttp = boost::beast::http;
  for (const auto& p : bhttp::param_list(params)) {
    // Copied out because the value of a quoted parameter, once unquoted, lives in the list's
    // iterator. The first match wins.
    if (AsciiEqualFold(p.first, name)) return std::string(p.second);
  }
  return std::nullopt;
}

// What a part's data is for.
enum class PartUse { kSkip, kValue, kFile };

// Receives the parts found by the framing parser.
class PartSink {
 public:
  virtual ~PartSink() = default;
  // For each part the parser calls Begin once, then Data as often as bytes arrive, then End. Data
  // never gets an empty piece, so an empty part goes straight from Begin to End, and a part cut
  // off by the end of the body gets no End.
  virtual FormStatus Begin(Header header) = 0;
  virtual FormStatus Data(std::string_view bytes) = 0;
  virtual FormStatus End() = 0;
};

// The multipart framing, fed in pieces of any size.
class PartParser {
 public:
  // The line end before a boundary belongs to the delimiter, not to the part's data: boundary
  // "abc" gives the 7 bytes "\r\n--abc". The sink is held by reference and must outlive the
  // parser.
  PartParser(std::string_view boundary, PartSink& sink)
      : delimiter_("\r\n--" + std::string(boundary)), sink_(sink) {
    // A boundary at the very start has no line end before it.
    buffer_ = "\r\n";
  }

  FormStatus Feed(std::string_view data) {
    // Whatever follows the closing boundary is ignored.
    if (state_ == State::kEpilogue) return {};
    // Inside a part, with no more kept than a delimiter's beginning, the
    // bytes are scanned where they are instead of being copied in first.
    while (state_ == State::kBody && buffer_.size() < delimiter_.size() &&
           data.size() >= delimiter_.size()) {
      if (FormStatus s = BodyInPlace(data)) return s;
    }
    buffer_.append(data);
    for (;;) {
      bool more = false;
      // One piece can hold several small parts, so steps repeat until one needs more bytes or
      // fails. After an error the caller must not feed the parser again.
      FormStatus status = Step(more);
      if (status || !more) return status;
    }
  }

  FormStatus Finish() {
    // Only the closing "--" leads to the epilogue; a body that ends in any other state was cut
    // short or never had a boundary.
    if (state_ != State::kEpilogue) {
      return Fail(FormError::kMalformed, "multipart: unexpected end of body");
    }
    return {};
  }

  bool done() const { return state_ == State::kEpilogue; }

 private:
  enum class State { kPreamble, kAfterDelimiter, kHead, kBody, kEpilogue };

  // One step; `more` says whether another may follow on the same bytes.
  FormStatus Step(bool& more) {
    switch (state_) {
      case State::kPreamble: {
        size_t at = buffer_.find(delimiter_);
        if (at == std::string::npos) {
          KeepTail();
          return {};
        }
        buffer_.erase(0, at + delimiter_.size());
        state_ = State::kAfterDelimiter;
        more = true;
        return {};
      }
      case State::kAfterDelimiter: {
        // Two bytes are needed to tell the closing "--" from a line end.
        if (buffer_.size() < 2) return {};
        if (buffer_.compare(0, 2, "--") == 0) {
          state_ = State::kEpilogue;
          buffer_.clear();
          return {};
        }
        // Blanks may stand between boundary and line end: for "  \r\n" `end` is 2 and four bytes
        // are erased. Any other text means the boundary was only the beginning of a longer word,
        // which is refused.
        size_t end = buffer_.find_first_not_of(" \t");
        if (end == std::string::npos) {
          if (buffer_.size() > kMaxPadding) {
            return Fail(FormError::kMalformed, "multipart: bad boundary line");
          }
          return {};
        }
        // The piece may have stopped between CR and LF, so judgement waits for both.
        if (buffer_.size() < end + 2) return {};
        if (buffer_.compare(end, 2, "\r\n") != 0) {
          return Fail(FormError::kMalformed, "multipart: bad boundary line");
        }
        buffer_.erase(0, end + 2);
        state_ = State::kHead;
        more = true;
        return {};
      }
      case State::kHead: {
        // A part without header fields starts with the blank line itself, where there is no
        // "\r\n\r\n" to find; `end` is then 0 and only two bytes are erased below.
        size_t end =
            buffer_.compare(0, 2, "\r\n") == 0 ? 0 : buffer_.find("\r\n\r\n");
        if (end == std::string::npos) {
          if (buffer_.size() > kMaxPartHead) {
            return Fail(FormError::kTooLarge, "multipart: part head too long");
          }
          return {};
        }
        // The limit is tested again here because a whole overlong head, end included, can arrive
        // in one piece and never pass through the branch above.
        if (end > kMaxPartHead) {
          return Fail(FormError::kTooLarge, "multipart: part head too long");
        }
        Header header;
        if (FormStatus s =
                ParseHead(std::string_view(buffer_).substr(0, end), header)) {
          return s;
        }
        buffer_.erase(0, end == 0 ? 2 : end + 4);
        // The state moves on before the sink is called, so the parser is already in the part's
        // body when Begin returns.
        state_ = State::kBody;
        more = true;
        return sink_.Begin(std::move(header));
      }
      case State::kBody: {
        size_t at = buffer_.find(delimiter_);
        if (at == std::string::npos) {
          // The last bytes may be the beginning of a delimiter, so one byte less than a delimiter
          // is held back. With a 7-byte delimiter and 10 bytes buffered, 4 go to the sink and 6
          // stay.
          size_t keep = delimiter_.size() - 1;
          if (buffer_.size() > keep) {
            size_t n = buffer_.size() - keep;
            FormStatus s = sink_.Data(std::string_view(buffer_).substr(0, n));
            buffer_.erase(0, n);
            return s;
          }
          return {};
        }
        if (at > 0) {
          if (FormStatus s =
                  sink_.Data(std::string_view(buffer_).substr(0, at))) {
            return s;
          }
        }
        buffer_.erase(0, at + delimiter_.size());
        state_ = State::kAfterDelimiter;
        more = true;
        return sink_.End();
      }
      case State::kEpilogue:
        buffer_.clear();
        return {};
    }
    return {};
  }

  // One step of a part's data read from `data` in place, with buffer_
  // holding less than a delimiter (and `data` at least one): hands on what
  // cannot begin a delimiter and consumes `data`, up to and including the
  // delimiter when one is found; what may begin one is kept in buffer_.
  FormStatus BodyInPlace(std::string_view& data) {
    const std::string_view delimiter = delimiter_;
    const size_t kept = buffer_.size();
    // A delimiter that begins in what was kept and ends in `data`.
    for (size_t i = 0; i < kept; ++i) {
      std::string_view head = std::string_view(buffer_).substr(i);
      if (!delimiter.starts_with(head) ||
          !data.starts_with(delimiter.substr(head.size()))) {
        continue;
      }
      data.remove_prefix(delimiter.size() - head.size());
      if (i > 0) {
        if (FormStatus s = sink_.Data(std::string_view(buffer_).substr(0, i)))
          return s;
      }
      buffer_.clear();
      state_ = State::kAfterDelimiter;
      return sink_.End();
    }
    // No delimiter starts in the kept bytes: `data` is at least a delimiter long, so one that did
    // would have been completed above. They are plain data and go first, to keep the byte order.
    if (kept > 0) {
      if (FormStatus s = sink_.Data(buffer_)) return s;
      buffer_.clear();
    }
    size_t at = data.find(delimiter);
    if (at != std::string_view::npos) {
      if (at > 0) {
        if (FormStatus s = sink_.Data(data.substr(0, at))) return s;
      }
      data.remove_prefix(at + delimiter.size());
      state_ = State::kAfterDelimiter;
      return sink_.End();
    }
    // `data` has at least a delimiter's length, so `n` is at least 1. The tail is copied to
    // buffer_ because `data` is gone once Feed returns.
    size_t keep = delimiter.size() - 1;
    size_t n = data.size() - keep;
    buffer_.assign(data.substr(n));
    FormStatus s = sink_.Data(data.substr(0, n));
    data = {};
    return s;
  }

  // Before the first boundary only its possible beginning is kept.
  void KeepTail() {
    size_t keep = delimiter_.size() - 1;
    if (buffer_.size() > keep) buffer_.erase(0, buffer_.size() - keep);
  }

  // Parses the head without its closing blank line. A field is held in `name` and `value` until
  // the next one starts, because folded lines may still extend it: "A: x" followed by "  y"
  // becomes A with the value "x y".
  static FormStatus ParseHead(std::string_view text, Header& header) {
    std::string name, value;
    auto flush = [&] {
      if (!name.empty()) header.Add(name, TrimHttpSpace(value));
      name.clear();
      value.clear();
    };
    while (!text.empty()) {
      size_t eol = text.find("\r\n");
      std::string_view line = text.substr(0, eol);
      text.remove_prefix(eol == std::string_view::npos ? text.size() : eol + 2);
      if (!line.empty() && (line[0] == ' ' || line[0] == '\t')) {
        // A continuation line needs a field before it.
        if (name.empty()) {
          return Fail(FormError::kMalformed, "multipart: bad part head");
        }
        value += ' ';
        value += TrimHttpSpace(line);
        continue;
      }
      flush();
      size_t colon = line.find(':');
      std::string_view key =
          colon == std::string_view::npos ? "" : line.substr(0, colon);
      // A line without a colon leaves the key empty and is refused here too, as is a blank before
      // the colon ("Name : x").
      if (key.empty() || key.find_first_of(" \t") != std::string_view::npos) {
        return Fail(FormError::kMalformed, "multipart: bad part head");
      }
      name = std::string(key);
      value = std::string(line.substr(colon + 1));
    }
    flush();
    return {};
  }

  std::string delimiter_;
  PartSink& sink_;
  std::string buffer_;
  State state_ = State::kPreamble;
};

}  // namespace

// Fills a form from the parts: values, the kept file, its spooling.
class FormBuilder final : public PartSink {
 public:
  FormBuilder(const FormLimits& limits, int64_t content_length, Form& form)
      : limits_(limits), content_length_(content_length), form_(form) {}

  // Body bytes read so far, for the size still to come.
  void set_consumed(uint64_t n) { consumed_ = n; }

  FormStatus Begin(Header header) override {
    // Skipping is the default, so the early returns below drop the part's data.
    use_ = PartUse::kSkip;
    std::string_view params;
    std::string disposition = header.Get("Content-Disposition");
    if (MediaType(disposition, params) != "form-data") return {};
    std::string name = Param(params, "name").value_or("");
    if (name.empty()) return {};
    std::optional<std::string> filename = Param(params, "filename");
    // An empty file name doesn't make a file part: the part goes on as an ordinary value. A named
    // file under another field, or a second one under the wanted field, is skipped.
    if (filename && !filename->empty()) {
      if (name == limits_.file_field && !form_.file) {
        form_.file = std::make_unique<FormFile>();
        form_.file->filename_ = std::move(*filename);
        form_.file->header_ = std::move(header);
        use_ = PartUse::kFile;
      }
      return {};
    }
    // Names count towards the bound as well, so that many empty values can't grow the form without
    // limit.
    value_bytes_ += name.size();
    if (value_bytes_ > kMaxFormValues) {
      return Fail(FormError::kTooLarge, "multipart: values too large");
    }
    form_.values.emplace_back(std::move(name), std::string());
    use_ = PartUse::kValue;
    return {};
  }

  FormStatus Data(std::string_view bytes) override {
    switch (use_) {
      case PartUse::kSkip:
        return {};
      case PartUse::kValue:
        value_bytes_ += bytes.size();
        if (value_bytes_ > kMaxFormValues) {
          return Fail(FormError::kTooLarge, "multipart: values too large");
        }
        // Begin added this entry, and no other is added before the part's End.
        form_.values.back().second.append(bytes);
        return {};
      case PartUse::kFile:
        return FileData(bytes);
    }
    return {};
  }

  FormStatus End() override {
    // use_ is reset first, but the check needs to know what the part was. Only here is the value
    // whole; Data may have delivered it in several pieces.
    bool value = use_ == PartUse::kValue;
    use_ = PartUse::kSkip;
    if (value && limits_.check_value) {
      const auto& [name, text] = form_.values.back();
      if (!limits_.check_value(name, text)) {
        return Fail(FormError::kRefused, "multipart: value of " + name +
                                             " refused");
      }
    }
    return {};
  }

 private:
  FormStatus FileData(std::string_view bytes) {
    FormFile& file = *form_.file;
    file.size_ += bytes.size();
    // A file that the rest of an announced body may take past the budget
    // goes to disk from its first byte: a large upload costs no memory.
    uint64_t unread = content_length_ >= 0 &&
                              static_cast<uint64_t>(content_length_) > consumed_
                          ? static_cast<uint64_t>(content_length_) - consumed_
                          : 0;
    // An unannounced length counts as nothing unread, so such a file stays in memory until it
    // really passes the budget. With a budget of 2 MiB and an announced body of 3 MiB, the first
    // 64 KiB already go to disk. Once fd_ is set the file never returns to memory.
    if (file.fd_ < 0 &&
        file.memory_.size() + bytes.size() + unread <= limits_.memory_budget) {
      file.memory_.append(bytes);
      return {};
    }
    if (file.fd_ < 0) {
      if (FormStatus s = StartSpool(file, bytes.size())) return s;
    }
    if (FormStatus s = WriteAll(file.fd_, file.spool_path_, bytes)) return s;
    // Counts spooled bytes between checks. The check asks for no further room, only that the
    // margin is still free, since other writers may have used the space meanwhile.
    since_check_ += bytes.size();
    if (since_check_ >= kSpaceCheckEvery) {
      since_check_ = 0;
      return CheckRoom(limits_.spool_dir, 0, limits_.free_margin);
    }
    return {};
  }

  FormStatus StartSpool(FormFile& file, size_t incoming) {
    // What the file may still grow by: the rest of an announced body.
    uint64_t need = file.memory_.size() + incoming;
    if (content_length_ >= 0 &&
        static_cast<uint64_t>(content_length_) > consumed_) {
      need += static_cast<uint64_t>(content_length_) - consumed_;
    }
    if (FormStatus s =
            CheckRoom(limits_.spool_dir, need, limits_.free_margin)) {
      return s;
    }
    FormStatus status;
    file.fd_ = MakeTemporary(limits_.spool_dir, file.spool_path_, status);
    if (file.fd_ < 0) return status;
    // The bytes held so far must reach the file before the piece that caused the spooling, which
    // FileData writes next.
    FormStatus s = WriteAll(file.fd_, file.spool_path_, file.memory_);
    // Swapping with an empty string gives the memory back; clear() would keep the capacity.
    std::string().swap(file.memory_);
    return s;
  }

  // Limits and form are references: both must outlive the builder.
  const FormLimits& limits_;
  // Negative when the body's length wasn't announced.
  const int64_t content_length_;
  Form& form_;
  PartUse use_ = PartUse::kSkip;
  // Names and values of the whole form together, not of one part.
  size_t value_bytes_ = 0;
  uint64_t consumed_ = 0;
  uint64_t since_check_ = 0;
};

std::string_view FormErrorName(FormError error) {
  switch (error) {
    case FormError::kNone:
      return "";
    case FormError::kNotMultipart:
      return "not multipart";
    case FormError::kMalformed:
      return "malformed";
    case FormError::kTooLarge:
      return "too large";
    case FormError::kNoSpace:
      return "no space";
    case FormError::kClientGone:
      return "client gone";
    case FormError::kIo:
      return "i/o error";
    case FormError::kRefused:
      return "refused";
  }
  // Reached only by a value outside the enumeration; without a default label the compiler can warn
  // about an enumerator left out above.
  return "";
}

FormFile::~FormFile() { Reset(); }

// The member initialisers have already set fd_ to -1 and left the path empty, so the Reset inside
// the assignment has nothing to remove.
FormFile::FormFile(FormFile&& other) noexcept { *this = std::move(other); }

FormFile& FormFile::operator=(FormFile&& other) noexcept {
  if (this != &other) {
    Reset();
    filename_ = std::move(other.filename_);
    header_ = std::move(other.header_);
    size_ = other.size_;
    memory_ = std::move(other.memory_);
    spool_path_ = std::move(other.spool_path_);
    fd_ = other.fd_;
    // A moved-from string has no guaranteed content and an int isn't changed by a move, so both
    // are reset by hand. Otherwise `other` would close and unlink the file this object now owns.
    other.spool_path_.clear();
    other.fd_ = -1;
  }
  return *this;
}

// Gives up the spool file only; name, header, size and content in memory stay as they are.
void FormFile::Reset() {
  if (fd_ >= 0) close(fd_);
  fd_ = -1;
  if (!spool_path_.empty()) unlink(spool_path_.c_str());
  spool_path_.clear();
}

FormStatus FormFile::Install(const std::string& path, mode_t mode,
                             uint64_t free_margin) {
  std::string dir = DirectoryOf(path);
  // Two cases share the code below: fd equal to fd_ means the spool file itself is installed,
  // anything else means a temporary made here from memory_.
  std::string temp = spool_path_;
  int fd = fd_;
  if (fd < 0) {
    // Only content in memory needs new room; a spool file already occupies its blocks.
    if (FormStatus s = CheckRoom(dir, memory_.size(), free_margin)) return s;
    FormStatus status;
    fd = MakeTemporary(dir, temp, status);
    if (fd < 0) return status;
  }
  // Temporaries made here go on failure; a spool file goes with the object.
  auto drop = [&](FormStatus s) {
    if (fd != fd_) {
      close(fd);
      unlink(temp.c_str());
    }
    return s;
  };
  if (fd != fd_) {
    if (FormStatus s = WriteAll(fd, temp, memory_)) return drop(s);
  }
  // The temporary was made with mode 0600, and fchmod sets the wanted mode regardless of the
  // umask. The fsync must come before the rename, or a crash could leave `path` naming a file
  // whose content never reached the disk.
  if (fchmod(fd, mode) != 0 || fsync(fd) != 0) {
    return drop(WriteFailure(temp, errno));
  }
  if (fd != fd_) {
    int rc = close(fd);
    // Marks the descriptor as closed whatever close returned, so that it isn't closed twice; the
    // rename branch also tells by it that the temporary was made here.
    fd = -1;
    if (rc != 0) {
      unlink(temp.c_str());
      return WriteFailure(temp, errno);
    }
  }
  if (rename(temp.c_str(), path.c_str()) != 0) {
    // The status is built before unlink can change errno. `drop` doesn't fit here, as the
    // temporary's descriptor is already closed. A spool file stays with the object.
    FormStatus s =
        Fail(errno == ENOSPC ? FormError::kNoSpace : FormError::kIo,
             "rename " + temp + " " + path + ": " + ErrnoText(errno));
    if (fd < 0 && temp != spool_path_) unlink(temp.c_str());
    return s;
  }
  // The spool name no longer exists after the rename. Forgetting it keeps the destructor from
  // unlinking a name this object doesn't own any more.
  if (fd_ >= 0) {
    close(fd_);
    fd_ = -1;
    spool_path_.clear();
  }
  SyncDirectory(dir);
  return {};
}

bool Form::HasValue(std::string_view name) const {
  for (const auto& [key, value] : values) {
    if (key == name) return true;
  }
  return false;
}

std::string Form::Value(std::string_view name) const {
  for (const auto& [key, value] : values) {
    if (key == name) return value;
  }
  return "";
}

std::string FormBoundary(std::string_view content_type) {
  std::string_view params;
  if (MediaType(content_type, params) != "multipart/form-data") return "";
  std::string boundary = Param(params, "boundary").value_or("");
  // A line end inside the boundary would clash with the line framing that PartParser relies on.
  if (boundary.size() > kMaxBoundary ||
      boundary.find_first_of("\r\n") != std::string::npos) {
    return "";
  }
  return boundary;
}

FormStatus ReadMultipartForm(const Request& request, const FormLimits& limits,
                             Form& form) {
  std::string boundary = FormBoundary(request.header.Get("Content-Type"));
  if (boundary.empty()) {
    return Fail(FormError::kNotMultipart,
                "request Content-Type isn't multipart/form-data");
  }
  FormBuilder builder(limits, request.content_length, form);
  PartParser parser(boundary, builder);
  FormStatus status;
  if (!request.body_reader) {
    // The whole body is at hand, so nothing counts as unread and the file's own size alone decides
    // between memory and disk.
    builder.set_consumed(request.body.size());
    status = parser.Feed(request.body);
    if (!status) status = parser.Finish();
  } else {
    std::string piece;
    uint64_t consumed = 0;
    for (;;) {
      BodyReader::Status got = request.body_reader->Read(piece, kReadPiece);
      if (got == BodyReader::Status::kData) {
        consumed += piece.size();
        builder.set_consumed(consumed);
        // Past the last boundary the rest is read and dropped, so that the
        // connection stays in step.
        status = parser.Feed(piece);
        // An error ends the reading at once; what is left of the body isn't read here.
        if (status) break;
        continue;
      }
      if (got == BodyReader::Status::kEnd) {
        status = parser.Finish();
      } else if (got == BodyReader::Status::kTooLarge) {
        status = Fail(FormError::kTooLarge, "request body too large");
      } else {
        status = Fail(FormError::kClientGone, "client went away");
      }
      break;
    }
  }
  // Destroying the file closes and unlinks its spool file. Values read before the error stay in
  // the form.
  if (status) form.file.reset();
  return status;
}

int RemoveAbandonedSpoolFiles(const std::string& dir) {
  DIR* d = opendir(dir.c_str());
  if (d == nullptr) return 0;
  // The name MakeTemporary gives: the prefix and six random characters.
  std::string_view prefix = std::string_view(kSpoolPrefix).substr(1);
  int removed = 0;
  while (const dirent* entry = readdir(d)) {
    std::string_view name = entry->d_name;
    // The prefix without its slash has 11 characters, so only names of 17 match, such as
    // ".multipart-a1B2c3". The name is the only sign used, so the spool file of a form being read
    // would match as well.
    if (name.size() != prefix.size() + 6 || !name.starts_with(prefix)) continue;
    std::string path = dir + "/" + std::string(name);
    struct stat st;
    // lstat doesn't follow links, so a link or directory with a matching name is left alone. Only
    // files really removed are counted.
    if (lstat(path.c_str(), &st) == 0 && S_ISREG(st.st_mode) &&
        unlink(path.c_str()) == 0) {
      ++removed;
    }
  }
  closedir(d);
  return removed;
}

}  // namespace hallorn::http
