// Static files over a read-only file system, served the way Go's
// http.FileServer and http.ServeContent serve them: content type by
// extension or by sniffing, Last-Modified with conditional requests, byte
// ranges, directory index pages and listings, canonical-path redirects.
#pragma once

#include <cstdint>
#include <memory>
#include <optional>
#include <string>
#include <string_view>
#include <vector>

#include "http/message.hpp"

namespace hallorn::http {

// Why an open or read failed; decides the status (404, 403, 500).
struct FsError {
  enum Kind { kNotExist, kPermission, kOther };
  Kind kind = kOther;
  std::string text;  // "open www/x: permission denied"
};

struct FileInfo {
  std::string name;  // base name
  bool is_dir = false;
  int64_t size = 0;
  int64_t mod_time = 0;  // seconds since the Unix epoch; 0 for unknown
};

// An open file or directory. Used by one thread at a time.
class File {
 public:
  virtual ~File() = default;
  virtual const FileInfo& Stat() const = 0;
  // Appends up to `length` bytes from `offset` to `out`; fewer only at the
  // end of the file.
  virtual bool ReadAt(int64_t offset, size_t length, std::string* out,
                      FsError* error) = 0;
  // The entries of a directory, in no particular order.
  virtual bool ReadDir(std::vector<FileInfo>* entries, FsError* error) = 0;
  // The whole content when the file lives in memory (no copy needed).
  virtual std::optional<std::string_view> Contents() const {
    return std::nullopt;
  }
};

// A read-only tree of files. Open may be called from any thread.
class FileSystem {
 public:
  virtual ~FileSystem() = default;
  // `name` is slash-separated and rooted ("/css/app.css"); ".." segments
  // never lead above the root. Null with `error` set on failure.
  virtual std::unique_ptr<File> Open(std::string_view name,
                                     FsError* error) const = 0;
};

// A directory on disk, like Go's http.Dir: the cleaned name is joined to
// the root; symbolic links inside the tree are followed.
class DirFileSystem final : public FileSystem {
 public:
  explicit DirFileSystem(std::string root);
  std::unique_ptr<File> Open(std::string_view name,
                             FsError* error) const override;

 private:
  std::string root_;
};

// Files held in memory, all with one modification time; directories are
// implied by the file names. The bytes are not copied: they must outlive
// the file system (static data of an embedded tree).
class MemoryFileSystem final : public FileSystem {
 public:
  struct Entry {
    std::string name;  // "css/app.css" or "/css/app.css"
    std::string_view data;
  };
  MemoryFileSystem(const std::vector<Entry>& files, int64_t mod_time);
  std::unique_ptr<File> Open(std::string_view name,
                             FsError* error) const override;
  // The bytes of a file, for callers that need them directly.
  std::optional<std::string_view> Find(std::string_view name) const;

 private:
  struct Node;
  std::shared_ptr<const Node> root_;
  int64_t mod_time_;
};

// Go's http.FileServer over `fs`: serves the file named by the request's
// percent-decoded path.
Handler FileServer(std::shared_ptr<const FileSystem> fs);

// Go's http.ServeFile: serves the disk file `name` (relative to the working
// directory or absolute) whatever the request path is, except that a
// request path ending in "/index.html" is still redirected to "./" and a
// path holding ".." is refused.
void ServeFile(const Request& request, ResponseWriter& writer,
               const std::string& name);

// Go's http.ServeContent for one open file: content type from `name`'s
// extension or sniffed, conditional requests, ranges, HEAD.
void ServeContent(const Request& request, ResponseWriter& writer,
                  std::string_view name, int64_t mod_time, File& content);

// Go's http.Error: `text` and a line feed as plain text.
void TextError(ResponseWriter& writer, std::string_view text, int status);

// Content type for a file name's extension from the built-in table ("" when
// unknown); text types carry "; charset=utf-8".
std::string TypeByExtension(std::string_view name);

// HTTP dates ("Mon, 02 Jan 2006 15:04:05 GMT"); ParseHttpTime also takes
// the RFC 850 and asctime forms, as Go's http.ParseTime does.
std::string FormatHttpTime(int64_t unix_seconds);
std::optional<int64_t> ParseHttpTime(std::string_view text);

}  // namespace hallorn::http
