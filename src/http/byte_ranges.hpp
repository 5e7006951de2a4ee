// Byte ranges of the Range header (RFC 7233) and the boundary of their
// multipart reply.
#pragma once

#include <cstdint>
#include <string>
#include <string_view>
#include <vector>

namespace hallorn::http {

// More ranges than this in one request are answered with the whole file:
// each one costs a part header and a read, and no real client needs more.
inline constexpr size_t kMaxRanges = 16;

// `length` bytes from `start`.
struct ByteRange {
  int64_t start;
  int64_t length;
  // "bytes 2-5/10"
  std::string ContentRange(int64_t size) const {
    return "bytes " + std::to_string(start) + "-" +
           std::to_string(start + length - 1) + "/" + std::to_string(size);
  }
};

// kInvalid and kNoOverlap are answered 416.
enum class RangeError { kNone, kInvalid, kNoOverlap };

// Go's parseRange: a Range header against a content of `size` bytes. The
// ranges that overlap the content are appended to `ranges`, clipped to it.
RangeError ParseRange(std::string_view s, int64_t size,
                      std::vector<ByteRange>* ranges);

// A fresh random boundary for a multipart/byteranges reply.
std::string RandomBoundary();

}  // namespace hallorn::http
