/*
 * Reads whole files and replaces them through a temporary in the same directory, using POSIX calls
 * directly. Errors carry the operation, the path and the errno text. Writing and renaming share
 * the step that syncs the target's directory, and the clean-up recognises leftovers by the same
 * infix and length that the writer uses to build its names.
 */
#include "common/files.hpp"

#include <dirent.h>
#include <fcntl.h>
#include <sys/stat.h>
#include <unistd.h>

#include <cerrno>
#include <cstdlib>

#include "common/format.hpp"
#include "common/text.hpp"

namespace hallorn {

namespace {

constexpr char kTemporaryInfix[] = ".tmp-";
// RemoveStaleTemporaries matches on this length, so it must stay equal to the number of X's in the
// template.
constexpr size_t kUniqueChars = 6;  // the "XXXXXX" of mkostemp

// A write may take only part of the data, so the loop drops what was written and goes on; an
// interrupted call is repeated.
bool WriteAll(int fd, std::string_view data) {
  while (!data.empty()) {
    ssize_t n = write(fd, data.data(), data.size());
    if (n < 0 && errno == EINTR) continue;
    if (n <= 0) return false;
    data.remove_prefix(static_cast<size_t>(n));
  }
  return true;
}

// The directory part of a path; "." for a bare name.
std::string DirName(const std::string& path) {
  // "x" gives ".", "/x" gives "/" and "/etc/x" gives "/etc"; without the root case "/x" would give
  // an empty path.
  size_t slash = path.rfind('/');
  if (slash == std::string::npos) return ".";
  if (slash == 0) return "/";
  return path.substr(0, slash);
}

void SyncDirectoryOf(const std::string& path) {
  int dir = open(DirName(path).c_str(), O_RDONLY | O_DIRECTORY | O_CLOEXEC);
  if (dir >= 0) {
    fsync(dir);
    close(dir);
  }
}

}  // namespace

Result<std::string> ReadWholeFile(const std::string& path, int* err_no) {
  int fd = open(path.c_str(), O_RDONLY | O_CLOEXEC);
  if (fd < 0) {
    if (err_no) *err_no = errno;
    return Error(Sprintf("open %s: %s", path, ErrnoText(errno)));
  }
  std::string data;
  char buf[16384];
  while (true) {
    ssize_t n = read(fd, buf, sizeof buf);
    if (n > 0) {
      data.append(buf, static_cast<size_t>(n));
    } else if (n == 0) {
      break;
    } else if (errno != EINTR) {
      // Saved before close, which may change errno.
      int err = errno;
      close(fd);
      if (err_no) *err_no = err;
      return Error(Sprintf("read %s: %s", path, ErrnoText(err)));
    }
  }
  close(fd);
  return data;
}

Error WritePrivateFile(const std::string& path, std::string_view content) {
  // A unique name, so that two writers never share a temporary.
  std::string tmp = path + kTemporaryInfix + std::string(kUniqueChars, 'X');
  // mkostemp replaces the X's inside tmp itself, so the rename and unlink below use the real name.
  int fd = mkostemp(tmp.data(), O_CLOEXEC);
  if (fd < 0) return Error(Sprintf("open %s: %s", tmp, ErrnoText(errno)));
  // The order matters: the mode is set before any content goes in, and the data is synced before
  // the rename can make it visible under the final name.
  bool ok = fchmod(fd, 0600) == 0 && WriteAll(fd, content) && fsync(fd) == 0;
  // Taken before close can overwrite it; used only when a step has failed.
  int err = errno;
  close(fd);
  if (ok && rename(tmp.c_str(), path.c_str()) != 0) {
    ok = false;
    err = errno;
  }
  if (!ok) {
    unlink(tmp.c_str());
    return Error(Sprintf("write %s: %s", path, ErrnoText(err)));
  }
  // The rename itself must reach the disk before the file counts as kept.
  SyncDirectoryOf(path);
  return Error();
}

Error RenameFile(const std::string& from, const std::string& to) {
  if (rename(from.c_str(), to.c_str()) != 0) {
    return Error(Sprintf("rename %s %s: %s", from, to, ErrnoText(errno)));
  }
  SyncDirectoryOf(to);
  return Error();
}

Error RemoveStaleTemporaries(const std::string& path) {
  std::string dir_path = DirName(path);
  DIR* dir = opendir(dir_path.c_str());
  if (dir == nullptr) {
    // Without a directory there can be no leftovers, so this is success.
    if (errno == ENOENT) return Error();
    return Error(Sprintf("open %s: %s", dir_path, ErrnoText(errno)));
  }
  // For a bare name rfind gives npos, and npos + 1 wraps to 0, which keeps the whole name.
  std::string base = path.substr(path.rfind('/') + 1);
  // "<name>.tmp" is the fixed name earlier versions used.
  std::string fixed = base + ".tmp";
  std::string prefix = base + kTemporaryInfix;
  Error result;
  while (dirent* d = readdir(dir)) {
    std::string_view name = d->d_name;
    // For "a" this matches "a.tmp" and "a.tmp-" with exactly six more characters, but not
    // "a.tmp-1234567", nor the temporaries of a file named "ab".
    bool stale =
        name == fixed || (name.size() == prefix.size() + kUniqueChars &&
                          name.starts_with(prefix));
    if (!stale) continue;
    std::string stale_path = dir_path + "/" + std::string(name);
    // A file already gone is fine. The first error is kept and the loop goes on, so one stubborn
    // file does not protect the others.
    if (unlink(stale_path.c_str()) != 0 && errno != ENOENT && !result) {
      result = Error(Sprintf("remove %s: %s", stale_path, ErrnoText(errno)));
    }
  }
  closedir(dir);
  return result;
}

Error MakePrivateDir(const std::string& path) {
  // An existing entry counts as success and keeps its mode; missing parents are not created.
  if (mkdir(path.c_str(), 0700) != 0 && errno != EEXIST) {
    return Error(Sprintf("mkdir %s: %s", path, ErrnoText(errno)));
  }
  return Error();
}

}  // namespace hallorn
