// Feeds arbitrary record files to the record index and checks it against
// itself read the simple way: a file read in two steps (a part, then the
// rest appended) pages exactly like the whole file read afresh, and every
// window is the matching slice of the whole list, newest first.
//
// Input: one byte for where the file is split, two for a window, then the
// file's bytes.
#include <fcntl.h>
#include <unistd.h>

#include <cstdint>
#include <cstdlib>
#include <string>
#include <string_view>

#include "device/csv_index.hpp"

namespace {

void Check(bool ok) {
  if (!ok) abort();
}

// One scratch file per fuzzing process, removed at its exit.
struct ScratchFile {
  ScratchFile() {
    char name[] = "/tmp/csv_paging_fuzz.XXXXXX";
    int fd = mkstemp(name);
    Check(fd >= 0);
    close(fd);
    path = name;
  }
  ~ScratchFile() { unlink(path.c_str()); }
  std::string path;
};

const std::string& FilePath() {
  static const ScratchFile file;
  return file.path;
}

void WriteAll(int fd, std::string_view bytes) {
  while (!bytes.empty()) {
    ssize_t n = write(fd, bytes.data(), bytes.size());
    Check(n > 0);
    bytes.remove_prefix(static_cast<size_t>(n));
  }
}

void Replace(std::string_view bytes) {
  // A new file each time, so that no index can take it for the old one.
  std::string tmp = FilePath() + ".new";
  int fd = open(tmp.c_str(), O_WRONLY | O_CREAT | O_TRUNC | O_CLOEXEC, 0600);
  Check(fd >= 0);
  WriteAll(fd, bytes);
  close(fd);
  Check(rename(tmp.c_str(), FilePath().c_str()) == 0);
}

void Append(std::string_view bytes) {
  int fd = open(FilePath().c_str(), O_WRONLY | O_APPEND | O_CLOEXEC);
  Check(fd >= 0);
  WriteAll(fd, bytes);
  close(fd);
}

}  // namespace

extern "C" int LLVMFuzzerTestOneInput(const uint8_t* data, size_t size) {
  using hallorn::CsvIndex;
  using hallorn::CsvWindow;
  if (size < 3) return 0;
  std::string_view text(reinterpret_cast<const char*>(data) + 3, size - 3);
  size_t split = text.size() * data[0] / 255;
  int64_t skip = data[1] % 80;
  int64_t count = data[2] % 80;

  Replace(text);
  CsvIndex fresh(FilePath());
  CsvWindow all = fresh.ReadNewestFirst(0, INT64_MAX);
  CsvWindow window = fresh.ReadNewestFirst(skip, count);
  Check(window.status == all.status);
  if (all.status == CsvWindow::Status::kOk) {
    Check(static_cast<int64_t>(all.rows.size()) == all.total);
    Check(window.total == all.total);
    int64_t expected =
        skip >= all.total ? 0 : std::min(count, all.total - skip);
    Check(static_cast<int64_t>(window.rows.size()) == expected);
    for (int64_t i = 0; i < expected; ++i) {
      Check(window.rows[i] == all.rows[skip + i]);
    }
    for (const auto& row : all.rows) Check(row.size() == all.fields);
  }

  Replace(text.substr(0, split));
  CsvIndex grown(FilePath());
  grown.ReadNewestFirst(skip, count);
  Append(text.substr(split));
  CsvWindow again = grown.ReadNewestFirst(0, INT64_MAX);
  Check(again.status == all.status);
  if (all.status == CsvWindow::Status::kOk) {
    Check(again.total == all.total && again.rows == all.rows);
    Check(grown.ReadNewestFirst(skip, count).rows == window.rows);
  }
  return 0;
}
