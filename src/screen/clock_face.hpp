// The clock page: the values last sent, and the ticks that send what
// changed.
//
// Thread-safety: Tick and Set24Hour may be called from any thread; each
// computes, sends and stores under one lock, so a switch of the clock mode
// is never undone by a tick in flight.
#pragma once

#include <cstdint>
#include <ctime>
#include <mutex>

#include "screen/protocol.hpp"

namespace hallorn::screen {

// Clock values; -1 in a field: nothing sent for it yet.
struct SerialTime {
  int8_t HalfDay = -1;
  int8_t Week = -1;   // Monday 0 to Sunday 6
  int8_t Month = -1;  // January 0
  int8_t Day = -1;
  int8_t Hour = -1;  // 0-23, or in 12-hour mode 13-23 as 1-11
  int8_t Minute = -1;
  int8_t Second = -1;

  bool operator==(const SerialTime&) const = default;
};

// The clock values of a local time.
SerialTime GetCurrentTime(const std::tm& local, bool is_24_hour);

class ClockFace {
 public:
  // `sink` may be null (no open link): sends then fail and values are
  // still stored.
  ClockFace(FrameSink* sink, bool is_24_hour)
      : sink_(sink), is_24_hour_(is_24_hour) {}

  // One tick at the local time `now`: sends each changed field, in the
  // screen's order, and stores it whether or not the send succeeded.
  void Tick(const std::tm& now);
  // Switches the clock mode; to 24-hour mode the AM/PM icon shows state 2.
  // Either way the next tick sends the whole clock again.
  void Set24Hour(bool on);

  bool Is24Hour();
  SerialTime Sent();

 private:
  std::mutex mutex_;
  FrameSink* sink_;
  SerialTime sent_;
  bool is_24_hour_;
};

}  // namespace hallorn::screen
