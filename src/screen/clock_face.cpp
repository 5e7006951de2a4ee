/*
 * Turns a local time into the values the clock page shows and sends those that differ from the
 * last ones sent. Each tick builds a full set of values, compares it field by field with the
 * stored set and updates that set under the lock. A mode switch empties the stored set under the
 * same lock, so the next tick repaints the page.
 */
#include "screen/clock_face.hpp"

#include <cstdio>
#include <string>

namespace hallorn::screen {

namespace {

std::string Digits(int value, bool leading_zero) {
  char text[8];
  snprintf(text, sizeof text, leading_zero ? "%02d" : "%d", value);
  return text;
}

// The state travels as one raw byte, not as a digit: state 2 is the byte 0x02.
std::string IconState(int8_t value) {
  return std::string(1, static_cast<char>(value));
}

}  // namespace

SerialTime GetCurrentTime(const std::tm& local, bool is_24_hour) {
  SerialTime t;
  t.HalfDay = local.tm_hour >= 12 ? 1 : 0;
  // tm_wday counts from Sunday 0, so Sunday gives (0 + 6) % 7 = 6 and Monday 7 % 7 = 0.
  t.Week = static_cast<int8_t>((local.tm_wday + 6) % 7);
  t.Month = static_cast<int8_t>(local.tm_mon);
  t.Day = static_cast<int8_t>(local.tm_mday);
  int hour = local.tm_hour;
  if (!is_24_hour && hour > 12) hour -= 12;
  t.Hour = static_cast<int8_t>(hour);
  t.Minute = static_cast<int8_t>(local.tm_min);
  t.Second = static_cast<int8_t>(local.tm_sec);
  return t;
}

void ClockFace::Tick(const std::tm& now) {
  std::lock_guard lock(mutex_);
  SerialTime t = GetCurrentTime(now, is_24_hour_);
  // Send errors are ignored: a lost update is sent again when the value
  // next changes.
  if (!is_24_hour_ && t.HalfDay != sent_.HalfDay) {
    SendSerialCommand(sink_, kTypeUpdateIcon, kAddressHalfDay,
                      IconState(t.HalfDay));
    sent_.HalfDay = t.HalfDay;
  }
  if (t.Week != sent_.Week) {
    SendSerialCommand(sink_, kTypeUpdateIcon, kAddressWeek, IconState(t.Week));
    sent_.Week = t.Week;
  }
  if (t.Month != sent_.Month) {
    SendSerialCommand(sink_, kTypeUpdateIcon, kAddressMonth,
                      IconState(t.Month));
    sent_.Month = t.Month;
  }
  if (t.Day != sent_.Day) {
    SendSerialCommand(sink_, kTypeUpdateText, kAddressDay, Digits(t.Day, true));
    sent_.Day = t.Day;
  }
  if (t.Hour != sent_.Hour) {
    SendSerialCommand(sink_, kTypeUpdateText, kAddressHour,
                      Digits(t.Hour, is_24_hour_));
    sent_.Hour = t.Hour;
  }
  if (t.Minute != sent_.Minute) {
    SendSerialCommand(sink_, kTypeUpdateText, kAddressMinute,
                      Digits(t.Minute, true));
    sent_.Minute = t.Minute;
  }
  if (t.Second != sent_.Second) {
    SendSerialCommand(sink_, kTypeUpdateText, kAddressSecond,
                      Digits(t.Second, true));
    sent_.Second = t.Second;
  }
}

void ClockFace::Set24Hour(bool on) {
  std::lock_guard lock(mutex_);
  if (on == is_24_hour_) return;
  is_24_hour_ = on;
  if (on)
    SendSerialCommand(sink_, kTypeUpdateIcon, kAddressHalfDay, IconState(2));
  // No real value is -1, so every comparison the next tick makes finds a difference. At 8 in the
  // morning the hour is 8 in both modes, yet its text changes from "8" to "08"; without the reset
  // the old text would stay.
  sent_ = SerialTime{};
}

bool ClockFace::Is24Hour() {
  std::lock_guard lock(mutex_);
  return is_24_hour_;
}

SerialTime ClockFace::Sent() {
  std::lock_guard lock(mutex_);
  return sent_;
}

}  // namespace hallorn::screen
