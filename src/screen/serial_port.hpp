// The serial link to the screen: 115200 baud 8N1, raw, written only.
//
// Thread-safety: WriteFrame may be called from any thread; one frame is
// written whole before the next begins.
#pragma once

#include <memory>
#include <mutex>
#include <string>

#include "screen/protocol.hpp"

namespace hallorn::screen {

inline constexpr const char* kSerialDevice = "/dev/ttyS0";

class SerialPort final : public FrameSink {
 public:
  // Opens `path` without becoming its controlling terminal and sets it raw:
  // no line-ending translation (a character's 0x0A byte must reach the
  // screen as it is), no flow control, modem lines ignored.
  static Result<std::unique_ptr<SerialPort>> Open(const std::string& path);
  ~SerialPort() override;
  SerialPort(const SerialPort&) = delete;
  SerialPort& operator=(const SerialPort&) = delete;

  // Writes all of `frame`, retrying short writes and interrupted calls;
  // whatever the screen sent meanwhile is dropped.
  Error WriteFrame(std::string_view frame) override;

 private:
  explicit SerialPort(int fd) : fd_(fd) {}

  std::mutex mutex_;
  int fd_;
};

}  // namespace hallorn::screen
