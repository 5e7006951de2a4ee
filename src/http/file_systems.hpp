// The read-only file trees behind the static file server: a directory on
// disk and a tree held in memory, plus the name rules they share.
#pragma once

#include <cstdint>
#include <memory>
#include <optional>
#include <string>
#include <string_view>
#include <vector>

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

// The regular file `name` directly in the directory `dir`, opened for a
// download. `name` is one path element other than "." and ".."; symbolic
// links are followed but must end inside `dir`; directories, FIFOs and
// devices never open, and opening one never blocks. On failure returns null
// and sets `*err_no`: the open's errno, ENOENT for a name that is no entry
// of `dir`, EISDIR for a directory, EINVAL for another file that is not
// regular, EACCES for a link leading out of `dir`.
std::unique_ptr<File> OpenRegularFileIn(const std::string& dir,
                                        std::string_view name, int* err_no);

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

// Go's path.Clean for a rooted name: no final slash except for the root.
std::string CleanFileName(std::string_view name);

// Go's path.Base.
std::string_view BaseName(std::string_view path);

// Calls `fn` with every non-empty segment of a slash-separated path until
// it returns false.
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

}  // namespace hallorn::http
