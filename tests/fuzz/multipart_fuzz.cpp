// Feeds arbitrary bodies to the multipart form reader, in pieces of a size
// taken from the first byte, with a small memory budget so that files are
// spooled. Checks: the same form whatever the piece size; the kept file's
// bytes are the ones installed; no spool file is left behind, on success or
// on failure.
#include <dirent.h>
#include <sys/stat.h>
#include <unistd.h>

#include <cstdint>
#include <cstdlib>
#include <fstream>
#include <iterator>
#include <memory>
#include <string>
#include <string_view>

#include "http/multipart.hpp"

namespace {

using hallorn::http::BodyReader;
using hallorn::http::Form;
using hallorn::http::FormLimits;
using hallorn::http::ReadMultipartForm;
using hallorn::http::Request;

// Each input is parsed twice, once in small pieces and once in pieces larger than the body, and
// the two outcomes must agree. Parse builds a request around a PieceReader, installs a kept file
// to read its bytes back, then insists that the spool directory is empty. A broken rule ends in
// abort, which the fuzzer reports as a crash.
void Check(bool ok) {
  if (!ok) abort();
}

// Holds only a view, so the fuzzer's bytes must outlive it.
class PieceReader final : public BodyReader {
 public:
  PieceReader(std::string_view body, size_t piece)
      : body_(body), piece_(piece) {}
  Status Read(std::string& out, size_t max) override {
    out.clear();
    if (body_.empty()) return Status::kEnd;
    // With pieces of 5 and 12 bytes left, a large max gives reads of 5, 5 and 2, then kEnd.
    size_t n = std::min({max, piece_, body_.size()});
    out.assign(body_.substr(0, n));
    body_.remove_prefix(n);
    return Status::kData;
  }

 private:
  std::string_view body_;
  size_t piece_;
};

const std::string& SpoolDir() {
  // Runs once per process; the process id keeps parallel fuzzers out of each other's counts.
  static const std::string dir = [] {
    std::string d = "/tmp/multipart_fuzz_" + std::to_string(getpid());
    mkdir(d.c_str(), 0700);
    return d;
  }();
  return dir;
}

int CountEntries(const std::string& dir) {
  DIR* d = opendir(dir.c_str());
  int n = 0;
  while (dirent* e = readdir(d)) {
    if (std::string_view(e->d_name) != "." &&
        std::string_view(e->d_name) != "..") {
      ++n;
    }
  }
  closedir(d);
  return n;
}

struct Outcome {
  hallorn::http::FormError error;
  std::string values;
  std::string file;
};

Outcome Parse(std::string_view body, size_t piece, const FormLimits& limits) {
  Request r;
  r.header.Set("Content-Type", "multipart/form-data; boundary=b0");
  r.content_length = static_cast<int64_t>(body.size());
  r.body_reader = std::make_shared<PieceReader>(body, piece);
  Form form;
  auto status = ReadMultipartForm(r, limits, form);
  Outcome out{status.error, {}, {}};
  for (const auto& [k, v] : form.values) out.values += k + "=" + v + ";";
  if (form.file) {
    // A file may be handed over only by a parse that succeeded.
    Check(!status);
    std::string target = SpoolDir() + "/installed";
    Check(!form.file->Install(target, 0600, 0));
    std::ifstream in(target, std::ios::binary);
    out.file.assign(std::istreambuf_iterator<char>(in), {});
    Check(out.file.size() == form.file->size());
    // The installed copy lies in the spool directory too and would be counted below.
    unlink(target.c_str());
  }
  // Released before counting, since the form may still own a file on disk.
  form.file.reset();
  Check(CountEntries(SpoolDir()) == 0);
  return out;
}

}  // namespace

extern "C" int LLVMFuzzerTestOneInput(const uint8_t* data, size_t size) {
  if (size == 0) return 0;
  // Gives 1 to 32, never 0, which would make reads that never advance: 69 % 32 + 1 is 6.
  size_t piece = data[0] % 32 + 1;
  std::string_view body(reinterpret_cast<const char*>(data) + 1, size - 1);
  FormLimits limits;
  limits.spool_dir = SpoolDir();
  limits.memory_budget = 64;
  limits.free_margin = 0;
  Outcome a = Parse(body, piece, limits);
  // The added 1 keeps the piece size above zero for an empty body.
  Outcome b = Parse(body, body.size() + 1, limits);
  Check(a.error == b.error);
  if (a.error != hallorn::http::FormError::kNone) return 0;
  Check(a.values == b.values && a.file == b.file);
  return 0;
}
