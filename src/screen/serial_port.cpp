#include "screen/serial_port.hpp"

#include <fcntl.h>
#include <poll.h>
#include <termios.h>
#include <unistd.h>

#include <cerrno>

namespace hallorn::screen {

namespace {

// A write the line cannot take within this time has failed: a stuck port
// must not hold the display and the clock for ever.
constexpr int kWriteTimeoutMs = 5000;

Error SetRaw(int fd) {
  termios tio{};
  if (tcgetattr(fd, &tio) != 0) return Error(ErrnoText(errno));
  cfmakeraw(&tio);
  tio.c_cflag &= ~(CSTOPB | PARENB | CRTSCTS | CSIZE);
  tio.c_cflag |= CS8 | CLOCAL | CREAD;
  tio.c_iflag &= ~(IXON | IXOFF | IXANY);
  tio.c_oflag &= ~OPOST;
  tio.c_cc[VMIN] = 0;
  tio.c_cc[VTIME] = 50;  // the link's read time-out, 5 s
  if (cfsetispeed(&tio, B115200) != 0 || cfsetospeed(&tio, B115200) != 0) {
    return Error(ErrnoText(errno));
  }
  if (tcsetattr(fd, TCSANOW, &tio) != 0) return Error(ErrnoText(errno));
  tcflush(fd, TCIOFLUSH);
  return Error();
}

}  // namespace

Result<std::unique_ptr<SerialPort>> SerialPort::Open(const std::string& path) {
  int fd = open(path.c_str(), O_RDWR | O_NOCTTY | O_NONBLOCK | O_CLOEXEC);
  if (fd < 0) return Error("open " + path + ": " + ErrnoText(errno));
  if (Error err = SetRaw(fd)) {
    close(fd);
    return Error("set " + path + ": " + err.text());
  }
  return std::unique_ptr<SerialPort>(new SerialPort(fd));
}

SerialPort::~SerialPort() { close(fd_); }

Error SerialPort::WriteFrame(std::string_view frame) {
  std::lock_guard lock(mutex_);
  size_t done = 0;
  while (done < frame.size()) {
    ssize_t n = write(fd_, frame.data() + done, frame.size() - done);
    if (n > 0) {
      done += static_cast<size_t>(n);
      continue;
    }
    if (n < 0 && errno == EINTR) continue;
    if (n < 0 && errno != EAGAIN) return Error(ErrnoText(errno));
    // The output buffer is full: wait until the line drains.
    pollfd p{fd_, POLLOUT, 0};
    int ready = poll(&p, 1, kWriteTimeoutMs);
    if (ready < 0 && errno == EINTR) continue;
    if (ready < 0) return Error(ErrnoText(errno));
    if (ready == 0) return Error("write timed out");
  }
  // Nothing is read from the screen; its bytes must not pile up.
  tcflush(fd_, TCIFLUSH);
  return Error();
}

}  // namespace hallorn::screen
