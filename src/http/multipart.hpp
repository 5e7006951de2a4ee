// Multipart forms (multipart/form-data) read from a request body as it
// arrives, in bounded memory. The one file part a handler wants is kept in
// memory up to a budget and spooled beyond it into a directory the caller
// names, the destination's own, so that installing it is a rename on one
// file system. Values are kept in memory with a small bound; other file
// parts are read and dropped. Every spool file is removed unless it was
// installed. Not thread-safe: one request, one thread.
#pragma once

#include <sys/types.h>

#include <cstdint>
#include <functional>
#include <memory>
#include <string>
#include <string_view>
#include <utility>
#include <vector>

#include "http/message.hpp"

namespace hallorn::http {

enum class FormError {
  kNone,
  kNotMultipart,  // no multipart/form-data content type with a boundary
  kMalformed,     // the body breaks the multipart framing
  kTooLarge,      // over the route's limit, or a part head or values over
                  // their own bound
  kNoSpace,       // the file would leave less than the margin free, or the
                  // file system filled up
  kClientGone,    // the client went away before the end of the body
  kIo,            // the file could not be written for another reason
  kRefused,       // the caller's check refused a value (FormLimits)
};

// "not multipart", "malformed", "too large", "no space", "client gone",
// "i/o error", "refused"; "" for kNone.
std::string_view FormErrorName(FormError error);

// An error and what caused it, for the log.
struct FormStatus {
  FormError error = FormError::kNone;
  std::string detail;

  explicit operator bool() const { return error != FormError::kNone; }
};

struct FormLimits {
  // The file part kept: the first part of this name that has a file name.
  std::string file_field = "file";
  // File bytes held in memory; a bigger file goes to a spool file.
  size_t memory_budget = size_t{2} << 20;
  // Where spool files are made: the directory of the file's destination.
  std::string spool_dir;
  // Bytes that must stay free on the spool directory's file system.
  uint64_t free_margin = uint64_t{1} << 20;
  // Called with each value once it is whole; false stops the reading there
  // (kRefused), so that a form that names something the route refuses is
  // refused without reading or spooling the parts after it.
  std::function<bool(std::string_view name, std::string_view value)>
      check_value;
};

// The kept file part, in memory or in a spool file. Move-only; the spool
// file is removed when the object ends unless it was installed.
class FormFile {
 public:
  FormFile() = default;
  ~FormFile();
  FormFile(FormFile&& other) noexcept;
  FormFile& operator=(FormFile&& other) noexcept;
  FormFile(const FormFile&) = delete;
  FormFile& operator=(const FormFile&) = delete;

  // The part's filename parameter as the client sent it.
  const std::string& filename() const { return filename_; }
  // The part's header fields.
  const Header& header() const { return header_; }
  uint64_t size() const { return size_; }
  bool spooled() const { return fd_ >= 0; }

  // Puts the content at `path`, which must be on the spool directory's file
  // system: a temporary file beside it (the spool file itself when there is
  // one) with mode `mode`, fsync, rename over `path` (a link there is
  // replaced, never written through), fsync of the directory. On failure
  // `path` is unchanged and no temporary is left.
  FormStatus Install(const std::string& path, mode_t mode,
                     uint64_t free_margin);

 private:
  friend class FormBuilder;
  void Reset();

  std::string filename_;
  Header header_;
  uint64_t size_ = 0;
  std::string memory_;      // the content while it fits the budget
  std::string spool_path_;  // the spool file, once there is one
  int fd_ = -1;
};

struct Form {
  // Values in arrival order.
  std::vector<std::pair<std::string, std::string>> values;
  // The kept file part, when the form had one.
  std::unique_ptr<FormFile> file;

  bool HasValue(std::string_view name) const;
  // The first value of `name`; "" when missing.
  std::string Value(std::string_view name) const;
};

// Limits of the parts' own bytes, whatever the route allows.
inline constexpr size_t kMaxPartHead = 16 << 10;
inline constexpr size_t kMaxFormValues = 64 << 10;

// Reads the whole form from the request's streamed body (or its buffered
// body when it has no reader). On an error `form` holds no spool file.
FormStatus ReadMultipartForm(const Request& request, const FormLimits& limits,
                             Form& form);

// The boundary of a multipart/form-data Content-Type, or "" when the type
// is another or has no usable boundary.
std::string FormBoundary(std::string_view content_type);

// Removes the spool files an earlier run of the service left in `dir` (it
// ended while reading a form); returns how many. Call before any form is
// read.
int RemoveAbandonedSpoolFiles(const std::string& dir);

}  // namespace hallorn::http
