/*
 * Builds and parses RIFF/WAVE headers byte by byte in little-endian order, so neither direction
 * depends on the host's byte order or on struct padding. Parsing walks the chunks from offset 12,
 * remembers the format fields, and stops at the first data chunk, whose length gives the playing
 * time. The file variant passes on one read of the file's start together with its real size, so
 * the audio itself need not be loaded.
 */
#include "speech/wav.hpp"

#include <fcntl.h>
#include <sys/stat.h>
#include <unistd.h>

#include <algorithm>
#include <cerrno>
#include <cstring>

namespace hallorn::speech {

namespace {

// The caller must have checked that four bytes follow `at`. The casts through unsigned char
// prevent sign extension: a byte of 0x80 would otherwise widen to 0xFFFFFF80 and overwrite the
// higher bytes.
uint32_t Le32(std::string_view b, size_t at) {
  return static_cast<uint32_t>(static_cast<unsigned char>(b[at])) |
         static_cast<uint32_t>(static_cast<unsigned char>(b[at + 1])) << 8 |
         static_cast<uint32_t>(static_cast<unsigned char>(b[at + 2])) << 16 |
         static_cast<uint32_t>(static_cast<unsigned char>(b[at + 3])) << 24;
}

uint16_t Le16(std::string_view b, size_t at) {
  return static_cast<uint16_t>(static_cast<unsigned char>(b[at]) |
                               static_cast<unsigned char>(b[at + 1]) << 8);
}

void Put32(std::string& out, uint32_t v) {
  for (int i = 0; i < 4; ++i) out += static_cast<char>((v >> (8 * i)) & 0xFF);
}

void Put16(std::string& out, uint16_t v) {
  out += static_cast<char>(v & 0xFF);
  out += static_cast<char>(v >> 8);
}

constexpr uint16_t kPcm = 1;
constexpr uint16_t kExtensible = 0xFFFE;

}  // namespace

std::string WavHeader(int rate, size_t samples) {
  uint32_t data = static_cast<uint32_t>(samples * 2);
  std::string out;
  out += "RIFF";
  // The RIFF size leaves out its own first 8 bytes, hence 44 - 8 = 36 plus the data. For 22050
  // samples, data is 44100 and this field 44136.
  Put32(out, 36 + data);
  out += "WAVEfmt ";
  Put32(out, 16);
  Put16(out, kPcm);
  Put16(out, 1);  // channels
  Put32(out, static_cast<uint32_t>(rate));
  Put32(out, static_cast<uint32_t>(rate) * 2);
  Put16(out, 2);   // bytes per frame
  Put16(out, 16);  // bits
  out += "data";
  Put32(out, data);
  return out;
}

Result<WavInfo> ReadWavInfo(std::string_view b, int64_t file_size) {
  if (b.size() < 12 || b.substr(0, 4) != "RIFF" || b.substr(8, 4) != "WAVE") {
    return Error("not a WAV file");
  }
  uint16_t format = 0, channels = 0, bits = 0;
  uint32_t rate = 0;
  bool have_format = false;
  size_t at = 12;
  while (at + 8 <= b.size()) {
    std::string_view id = b.substr(at, 4);
    uint32_t size = Le32(b, at + 4);
    size_t body = at + 8;
    if (id == "fmt ") {
      if (size < 16 || body + 16 > b.size()) return Error("short fmt chunk");
      format = Le16(b, body);
      channels = Le16(b, body + 2);
      rate = Le32(b, body + 4);
      bits = Le16(b, body + 14);
      // When fewer than 26 bytes of the chunk are at hand, the format stays 0xFFFE and is refused
      // as not PCM at the data chunk.
      if (format == kExtensible && size >= 26 && body + 26 <= b.size()) {
        format = Le16(b, body + 24);  // the sub-format's first two bytes
      }
      have_format = true;
    } else if (id == "data") {
      if (!have_format) return Error("data before fmt");
      if (format != kPcm) {
        return Error("WAV format " + std::to_string(format) + " is not PCM");
      }
      if (channels < 1 || channels > 2 || rate < 1000 || rate > 192000 ||
          (bits != 8 && bits != 16 && bits != 24 && bits != 32)) {
        return Error("unsupported WAV: " + std::to_string(channels) +
                     " channels, " + std::to_string(rate) + " Hz, " +
                     std::to_string(bits) + " bits");
      }
      // With a stated size of 0xFFFFFFFF, a body at 44 and a file of 44144 bytes, the length is
      // 44100, one second of mono 16-bit sound at 22050 Hz.
      int64_t length = std::min<int64_t>(
          size, std::max<int64_t>(0, file_size - static_cast<int64_t>(body)));
      WavInfo info{static_cast<int>(rate), channels, bits, 0};
      info.seconds = static_cast<double>(length) /
                     (static_cast<double>(rate) * channels * (bits / 8));
      return info;
    }
    // Chunks are padded to an even length that their size field does not count: a size of 5 takes
    // up 6 bytes.
    at = body + size + (size & 1);
  }
  return Error("no data chunk");
}

Result<WavInfo> ReadWavFile(const std::string& path) {
  int fd = open(path.c_str(), O_RDONLY | O_CLOEXEC);
  if (fd < 0) return Error(path + ": " + strerror(errno));
  char head[4096];
  ssize_t n = read(fd, head, sizeof head);
  // Saved at once, because the calls below may overwrite errno before the message is built.
  int err = errno;
  struct stat st;
  bool sized = fstat(fd, &st) == 0;
  if (!sized) err = errno;
  close(fd);
  if (n < 0 || !sized) return Error(path + ": " + strerror(err));
  Result<WavInfo> info =
      ReadWavInfo(std::string_view(head, static_cast<size_t>(n)), st.st_size);
  if (!info.ok()) return Error(path + ": " + info.error().text());
  return info;
}

}  // namespace hallorn::speech
