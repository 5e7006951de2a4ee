/*
 * Provides read-only files from a disk directory or from memory behind one File interface. Open
 * turns a name into a cleaned path, finds the disk file or tree node, and returns a File carrying
 * a FileInfo filled in at that moment; later reads go through the descriptor or node it holds, not
 * through the name. Failures on disk are sorted into the few FsError kinds that callers act on.
 * OpenRegularFileIn stands apart: it takes a single file name and insists that the file, links
 * resolved, lies inside the directory.
 */
#include "http/file_systems.hpp"

#include <dirent.h>
#include <fcntl.h>
#include <sys/stat.h>
#include <unistd.h>

#include <climits>
#include <cstdlib>
#include <map>
#include <utility>

#include "common/error.hpp"
#include "http/router.hpp"

namespace hallorn::http {

namespace {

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

// Owns `fd_` and closes it on destruction. `info_` is a snapshot from the opening, so its size can
// differ from the file's present one; `path_` serves for error texts.
class DiskFile final : public File {
 public:
  DiskFile(int fd, std::string path, FileInfo info)
      : fd_(fd), path_(std::move(path)), info_(std::move(info)) {}
  ~DiskFile() override { close(fd_); }

  const FileInfo& Stat() const override { return info_; }

  // Appends up to `length` bytes at `offset`, repeating pread until the piece is full. Reaching
  // the end of the file is a success with fewer bytes, or none, which is how CopyRange notices a
  // file that shrank. On an error the bytes read so far stay in `out`.
  bool ReadAt(int64_t offset, size_t length, std::string* out,
              FsError* error) override {
    size_t start = out->size();
    out->resize(start + length);
    size_t got = 0;
    while (got < length) {
      ssize_t n = pread(fd_, out->data() + start + got, length - got,
                        static_cast<off_t>(offset + got));
      // A signal arrived before any data was read; the same read is tried again.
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
    // closedir closes the descriptor given to fdopendir, so the listing uses one of its own and
    // `fd_` stays open. A fresh open also makes each call start at the first entry.
    int fd = openat(fd_, ".", O_RDONLY | O_DIRECTORY | O_CLOEXEC);
    DIR* dir = fd < 0 ? nullptr : fdopendir(fd);
    if (dir == nullptr) {
      *error = ErrnoError("readdirent", path_, errno);
      // When fdopendir fails, the descriptor still belongs to this function.
      if (fd >= 0) close(fd);
      return false;
    }
    while (dirent* d = readdir(dir)) {
      std::string_view name = d->d_name;
      if (name == "." || name == "..") continue;
      FileInfo info;
      info.name = std::string(name);
      // Some file systems do not report the type, which then takes a stat. Links are not followed
      // in either branch, so a link to a directory is listed as a non-directory. Size and time are
      // not filled in.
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
  // A view, not a copy: the bytes must outlive the node and all files opened on it.
  std::string_view data;
  // The transparent std::less<> lets `find` take a string_view without building a string.
  std::map<std::string, std::shared_ptr<MemoryNode>, std::less<>> children;
};

class MemoryFile final : public File {
 public:
  // Sharing the node keeps it alive for as long as the file is open, even if the file system goes
  // first.
  MemoryFile(std::shared_ptr<const MemoryNode> node, FileInfo info)
      : node_(std::move(node)), info_(std::move(info)) {}

  const FileInfo& Stat() const override { return info_; }

  bool ReadAt(int64_t offset, size_t length, std::string* out,
              FsError*) override {
    // At or past the end nothing is appended and the read still succeeds; the test also keeps
    // substr from throwing. A `length` beyond the end is cut by substr.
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
      // The entries of a memory file system share one modification time, so the directory's own is
      // right for its children.
      info.mod_time = info_.mod_time;
      entries->push_back(std::move(info));
    }
    return true;
  }

  // Gives callers the whole file without copying, which lets ReadRange and CopyRange skip ReadAt.
  // A directory has no contents, not empty ones.
  std::optional<std::string_view> Contents() const override {
    if (node_->is_dir) return std::nullopt;
    return node_->data;
  }

 private:
  std::shared_ptr<const MemoryNode> node_;
  FileInfo info_;
};

}  // namespace

std::string CleanFileName(std::string_view name) {
  std::string clean = CleanPath(name);
  // "/docs/" becomes "/docs", and "/" stays.
  if (clean.size() > 1 && clean.back() == '/') clean.pop_back();
  return clean;
}

// "/a/b/" gives "b", "///" gives "/" and "" gives ".".
std::string_view BaseName(std::string_view path) {
  if (path.empty()) return ".";
  while (path.size() > 1 && path.back() == '/') path.remove_suffix(1);
  if (path == "/") return "/";
  size_t slash = path.rfind('/');
  return slash == std::string_view::npos ? path : path.substr(slash + 1);
}

DirFileSystem::DirFileSystem(std::string root) : root_(std::move(root)) {
  // No trailing slash may remain, because Open appends names that begin with one; the root "/" is
  // the exception that Open handles itself.
  if (root_.empty()) root_ = ".";
  while (root_.size() > 1 && root_.back() == '/') root_.pop_back();
}

std::unique_ptr<File> DirFileSystem::Open(std::string_view name,
                                          FsError* error) const {
  // open() stops at the first NUL, so a name holding one would open a different, shorter path.
  if (name.find('\0') != std::string_view::npos) {
    *error = {FsError::kOther, "http: invalid or unsafe file path"};
    return nullptr;
  }
  std::string clean = CleanFileName("/" + std::string(name));
  // With the root "/srv", "/" gives "/srv" and "/a" gives "/srv/a"; with the root "/", "/a" stays
  // "/a" and does not become "//a".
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
  // Asks the descriptor, not the path, so the type checked is that of the file actually opened.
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
  // For "/" the name is that of the root directory itself: "www" for "/srv/www".
  info.name = std::string(BaseName(clean == "/" ? root_ : clean));
  info.is_dir = S_ISDIR(st.st_mode);
  info.size = static_cast<int64_t>(st.st_size);
  info.mod_time = static_cast<int64_t>(st.st_mtim.tv_sec);
  return std::make_unique<DiskFile>(fd, std::move(full), std::move(info));
}

std::unique_ptr<File> OpenRegularFileIn(const std::string& dir,
                                        std::string_view name, int* err_no) {
  // The name must be a single path component. The explicit length 2 keeps the NUL in the set of
  // refused characters.
  if (name.empty() || name == "." || name == ".." ||
      name.find_first_of(std::string_view("/\0", 2)) != std::string::npos) {
    *err_no = ENOENT;
    return nullptr;
  }
  std::string full = dir.ends_with('/') ? dir : dir + "/";
  full += name;
  // O_NONBLOCK keeps a FIFO from blocking the open, and O_NOCTTY keeps a terminal from becoming
  // the process's controlling one; both kinds are refused below, once fstat has shown the type.
  int fd = open(full.c_str(), O_RDONLY | O_CLOEXEC | O_NONBLOCK | O_NOCTTY);
  if (fd < 0) {
    *err_no = errno;
    return nullptr;
  }
  // Takes the error by value, so that close() cannot overwrite errno before it is reported.
  auto fail = [fd, err_no](int err) -> std::unique_ptr<File> {
    close(fd);
    *err_no = err;
    return nullptr;
  };
  struct stat st;
  if (fstat(fd, &st) != 0) return fail(errno);
  if (S_ISDIR(st.st_mode)) return fail(EISDIR);
  if (!S_ISREG(st.st_mode)) return fail(EINVAL);
  // The open file must be the one that the links resolve to inside `dir`;
  // comparing identities closes the gap between the open and the check.
  char real_dir[PATH_MAX];
  char real_file[PATH_MAX];
  struct stat real_st;
  if (realpath(dir.c_str(), real_dir) == nullptr ||
      realpath(full.c_str(), real_file) == nullptr ||
      stat(real_file, &real_st) != 0) {
    return fail(errno);
  }
  std::string prefix = real_dir;
  // The closing slash matters: without it "/srv/www2/a" would count as lying inside "/srv/www".
  // Links that end inside `dir` are accepted.
  if (!prefix.ends_with('/')) prefix += '/';
  if (!std::string_view(real_file).starts_with(prefix) ||
      real_st.st_dev != st.st_dev || real_st.st_ino != st.st_ino) {
    return fail(EACCES);
  }
  FileInfo info;
  info.name = std::string(name);
  info.size = static_cast<int64_t>(st.st_size);
  info.mod_time = static_cast<int64_t>(st.st_mtim.tv_sec);
  return std::make_unique<DiskFile>(fd, std::move(full), std::move(info));
}

// Adds nothing to MemoryNode; deriving from it lets `root_` convert to the node pointer that Open
// walks with.
struct MemoryFileSystem::Node : MemoryNode {};

MemoryFileSystem::MemoryFileSystem(const std::vector<Entry>& files,
                                   int64_t mod_time)
    : mod_time_(mod_time) {
  auto root = std::make_shared<Node>();
  root->is_dir = true;
  // Builds the tree one name at a time: "a/b.txt" creates or reuses the directory "a" and puts the
  // file "b.txt" in it.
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
        // Segments before the last become directories, and the last becomes the file.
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
  std::string clean = CleanFileName("/" + std::string(name));
  std::shared_ptr<const MemoryNode> node = root_;
  ForEachSegment(clean, [&](std::string_view seg) {
    // Another segment follows below a file, as in "/a.txt/x": that counts as not existing, just as
    // ENOTDIR does on disk.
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

// The view stays valid after `f` is destroyed, because it refers to the bytes behind the node and
// not to the File. Missing names and directories both give nullopt.
std::optional<std::string_view> MemoryFileSystem::Find(
    std::string_view name) const {
  FsError error;
  std::unique_ptr<File> f = Open(name, &error);
  if (!f) return std::nullopt;
  return f->Contents();
}

}  // namespace hallorn::http
