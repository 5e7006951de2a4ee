#include "common/files.hpp"

#include <fcntl.h>
#include <sys/stat.h>
#include <unistd.h>

#include "common/format.hpp"
#include "common/text.hpp"

namespace hallorn {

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
  std::string tmp = path + ".tmp";
  int fd = open(tmp.c_str(), O_WRONLY | O_CREAT | O_TRUNC | O_CLOEXEC, 0600);
  if (fd < 0) return Error(Sprintf("open %s: %s", tmp, ErrnoText(errno)));
  bool ok = fchmod(fd, 0600) == 0 &&
            write(fd, content.data(), content.size()) ==
                static_cast<ssize_t>(content.size()) &&
            fsync(fd) == 0;
  int err = errno;
  close(fd);
  if (!ok || rename(tmp.c_str(), path.c_str()) != 0) {
    if (ok) err = errno;
    unlink(tmp.c_str());
    return Error(Sprintf("write %s: %s", path, ErrnoText(err)));
  }
  return Error();
}

Error MakePrivateDir(const std::string& path) {
  if (mkdir(path.c_str(), 0700) != 0 && errno != EEXIST) {
    return Error(Sprintf("mkdir %s: %s", path, ErrnoText(errno)));
  }
  return Error();
}

}  // namespace hallorn
