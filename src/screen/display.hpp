// The text page: one text at a time with a display priority, a duration,
// an optional flashing background and scrolling for wide texts; and the
// information page at start-up.
//
// DisplayLogic is the state machine, driven by one thread at a time against
// an injected clock (tests run it on virtual time). Display owns that
// thread: show, cancel and information-page requests go through one ordered
// queue, and the machine's timers (time-up, flash ticks, scroll-on, end of
// the information page) carry the number of the text they belong to, so a
// timer of an older text never touches a newer one.
#pragma once

#include <chrono>
#include <condition_variable>
#include <cstdint>
#include <deque>
#include <functional>
#include <mutex>
#include <optional>
#include <queue>
#include <string>
#include <thread>
#include <vector>

#include "screen/fonts.hpp"
#include "screen/protocol.hpp"
#include "screen/records.hpp"

namespace hallorn::screen {

using TimePoint = std::chrono::steady_clock::time_point;
using std::chrono::milliseconds;

class DisplayClock {
 public:
  virtual ~DisplayClock() = default;
  virtual TimePoint Now() = 0;
  virtual void SleepUntil(TimePoint t) = 0;
  void SleepFor(milliseconds d) { SleepUntil(Now() + d); }
};

// The steady clock and real sleeps.
DisplayClock& SteadyDisplayClock();

// The four lines of the information page.
struct InfoPage {
  std::string model;    // "Model: …"
  std::string ip;       // "IP: …"
  std::string mac;      // "Mac: …"
  std::string version;  // "Version: …"
};

struct DisplayDeps {
  FrameSink* sink = nullptr;  // none: every send fails
  DisplayClock* clock = nullptr;
  CharWidthFn char_width;  // none: every character counts 0
};

// Not thread-safe: one thread drives an instance.
class DisplayLogic {
 public:
  explicit DisplayLogic(DisplayDeps deps);

  // Shows `item` unless a more important text is on show.
  void ShowText(const ScreenItem& item);
  // Ends the text on show unless it is more important than `item`;
  // `reset_priority` makes the screen idle, `to_clock` shows the clock.
  void CancelShowText(bool to_clock, bool reset_priority,
                      const ScreenItem& item);
  // The information page, 500 ms from now, for 5 seconds.
  void StartInfoPage(const InfoPage& page);

  // The earliest pending timer.
  std::optional<TimePoint> NextDeadline() const;
  // Runs every timer due at the clock's present time, in order.
  void RunDueTimers();

  int64_t priority() const { return priority_; }
  bool flashing() const { return flash_.has_value(); }

 private:
  // Among timers due at the same moment: a flash tick before the time-up,
  // so that a flashing text ends on its own colour before the clear.
  enum class TimerKind {
    kFlashBlack,
    kFlashColour,
    kTimeUp,
    kScrollOn,
    kInfoShow,
    kInfoEnd
  };
  struct Timer {
    TimePoint at;
    int rank;
    uint64_t seq;
    TimerKind kind;
    uint64_t number;  // the text (or text send) it belongs to
    bool operator>(const Timer& o) const {
      if (at != o.at) return at > o.at;
      if (rank != o.rank) return rank > o.rank;
      return seq > o.seq;
    }
  };
  struct Flash {
    uint64_t display;  // the text it belongs to
    std::string colour;
    std::optional<TimePoint> until;
    TimerKind next;  // the tick pending
    TimePoint next_at;
  };

  void Schedule(TimePoint at, TimerKind kind, uint64_t number);
  void Fire(const Timer& timer);
  void Send(std::string_view type, std::string_view address,
            std::string_view payload);
  // The main text, then the scrolling rule for it.
  void SendText(std::string_view text);
  void RollOff();
  void Pause(milliseconds d) { deps_.clock->SleepFor(d); }
  // Raises the stop of the text on show: a timed text clears itself, a
  // flashing background finishes its round on the text's own colour.
  void StopDisplay();
  void EndFlash(const char* why);

  DisplayDeps deps_;
  int64_t priority_ = kIdlePriority;
  uint64_t display_ = 0;     // number of the latest text shown
  bool waiting_ = false;     // the latest text waits for its time-up
  uint64_t text_sends_ = 0;  // number of the latest main-text send
  std::optional<Flash> flash_;
  std::optional<InfoPage> info_;
  uint64_t seq_ = 0;
  std::priority_queue<Timer, std::vector<Timer>, std::greater<>> timers_;
};

// Runs a DisplayLogic on a thread of its own. Thread-safe.
class Display {
 public:
  // Requests waiting beyond this are dropped with a log line.
  static constexpr size_t kQueueCapacity = 64;

  explicit Display(DisplayDeps deps);
  // Stops the thread; requests still queued are dropped (a waiting cancel
  // is released).
  ~Display();
  Display(const Display&) = delete;
  Display& operator=(const Display&) = delete;

  void ShowText(ScreenItem item);
  // `done` runs once the cancel has run, or was dropped.
  void CancelShowText(bool to_clock, bool reset_priority, ScreenItem item,
                      std::function<void()> done = {});
  // Queues the cancel and waits until it has run (at most `limit`).
  void CancelShowTextAndWait(bool to_clock, bool reset_priority,
                             ScreenItem item, milliseconds limit);
  void StartInfoPage(InfoPage page);

 private:
  struct Request {
    enum class Kind { kShow, kCancel, kInfo } kind = Kind::kShow;
    ScreenItem item;
    bool to_clock = false;
    bool reset_priority = false;
    InfoPage info;
    std::function<void()> done;
    TimePoint arrived;
  };
  void Enqueue(Request request);
  void Loop();
  void Execute(Request& request);

  DisplayClock* clock_;
  DisplayLogic logic_;  // used by thread_ only
  std::mutex mutex_;
  std::condition_variable wake_;
  std::deque<Request> queue_;
  bool stopping_ = false;
  std::thread thread_;
};

}  // namespace hallorn::screen
