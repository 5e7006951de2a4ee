/*
 * Runs the text and information pages from one thread that takes both requests and timers. Callers
 * queue requests; the loop picks the next due timer or request, releases the lock and lets the
 * state machine send its frames, with pauses between them. Timers stay queued when a text ends
 * early, and compare their number with the present state as they fire. A lower priority value is
 * the more important one, and a text that is accepted first cancels what is on show.
 */
#include "screen/display.hpp"

#include <algorithm>

#include "common/log.hpp"

namespace hallorn::screen {

namespace {

// The screen needs this long to take each command.
constexpr milliseconds kFrameGap{50};
constexpr milliseconds kCancelPoll{10};
constexpr milliseconds kFlashHalfPeriod{500};
constexpr milliseconds kScrollDelay{1000};
constexpr milliseconds kInfoDelay{500};
constexpr milliseconds kInfoDuration{5000};
// Longer durations wait this long: a timer must not overflow the clock.
constexpr int64_t kLongestDurationSeconds = int64_t{10} * 365 * 24 * 3600;

// The cap is 315,360,000 seconds, about 3.2e17 nanoseconds and well inside 64 bits, so adding it
// to the present time can't overflow. Callers rule out zero and negative durations first.
milliseconds DurationOf(int64_t seconds) {
  return std::chrono::seconds(std::min(seconds, kLongestDurationSeconds));
}

class SteadyClock final : public DisplayClock {
 public:
  TimePoint Now() override { return std::chrono::steady_clock::now(); }
  void SleepUntil(TimePoint t) override { std::this_thread::sleep_until(t); }
};

}  // namespace

DisplayClock& SteadyDisplayClock() {
  static SteadyClock clock;
  return clock;
}

DisplayLogic::DisplayLogic(DisplayDeps deps) : deps_(std::move(deps)) {
  if (!deps_.clock) deps_.clock = &SteadyDisplayClock();
}

// Pushes a timer; none is taken out before it is due. The rank settles ties in time, and the
// growing sequence number keeps timers of equal time and rank in the order they were scheduled.
void DisplayLogic::Schedule(TimePoint at, TimerKind kind, uint64_t number) {
  int rank = kind == TimerKind::kFlashBlack || kind == TimerKind::kFlashColour
                 ? 0
             : kind == TimerKind::kTimeUp ? 1
                                          : 2;
  timers_.push(Timer{at, rank, ++seq_, kind, number});
}

void DisplayLogic::Send(std::string_view type, std::string_view address,
                        std::string_view payload) {
  // Send errors are ignored: the remaining steps still run.
  SendSerialCommand(deps_.sink, type, address, payload);
}

void DisplayLogic::SendText(std::string_view text) {
  // The number grows even when the send fails, so a scroll-on still pending for an earlier text
  // goes stale either way. A wide text starts rolling a second later through a timer, while a
  // narrow one turns rolling off at once.
  uint64_t number = ++text_sends_;
  if (SendSerialCommand(deps_.sink, kTypeUpdateText, kAddressText,
                        Ucs2Payload(text))) {
    return;
  }
  bool wide = deps_.char_width && CheckStringWidth(text, deps_.char_width);
  if (wide) {
    Schedule(deps_.clock->Now() + kScrollDelay, TimerKind::kScrollOn, number);
  } else {
    RollOff();
  }
}

void DisplayLogic::RollOff() { Send(kTypeRollText, kAddressText, kRollOff); }

void DisplayLogic::ShowText(const ScreenItem& item) {
  // An equal priority replaces the text on show: with 3 on show, an item of 5 is refused, while
  // one of 3 or 2 goes on.
  if (priority_ < item.priority) {
    LogInfo("Priority can't break");
    return;
  }
  priority_ = item.priority;
  CancelShowText(false, false, item);
  // From here the time-up and flash timers of earlier texts are stale, and a pending information
  // page no longer takes the screen.
  uint64_t display = ++display_;
  Send(kTypeUpdateBgColor, kAddressTextBackground, RgbToRgb565(item.bgColor));
  Pause(kFrameGap);
  SendText(item.content);
  Pause(kFrameGap);
  Send(kTypeChangePage, kPageText, "");
  Pause(kFrameGap);
  // Read after the sends and pauses, so the duration counts from when the page is up. Flash and
  // time-up share this start, which makes their last timers fall on the same moment.
  TimePoint start = deps_.clock->Now();
  if (item.isFlash) {
    LogInfo("Start Flash background");
    flash_ = Flash{display, RgbToRgb565(item.bgColor), std::nullopt,
                   TimerKind::kFlashBlack, start + kFlashHalfPeriod};
    if (item.duration > 0) flash_->until = start + DurationOf(item.duration);
    Schedule(flash_->next_at, TimerKind::kFlashBlack, display);
  }
  if (item.duration <= 0) return;  // until cancelled or replaced
  waiting_ = true;
  Schedule(start + DurationOf(item.duration), TimerKind::kTimeUp, display);
}

// Only a text with a duration is cleared here; a flash then blocks until its round is complete.
// With the black tick due in 200 ms, that takes 200 ms to the black and 500 ms more to the colour.
// Clearing waiting_ and flash_ also makes their queued timers stale.
void DisplayLogic::StopDisplay() {
  if (waiting_) {
    waiting_ = false;
    RollOff();
    SendText("");
    LogDebug("Text show cancel");
  }
  if (flash_) {
    // The round in progress ends on the text's own colour.
    if (flash_->next == TimerKind::kFlashBlack) {
      deps_.clock->SleepUntil(flash_->next_at);
      Send(kTypeUpdateBgColor, kAddressTextBackground, kColorBlack);
      flash_->next_at += kFlashHalfPeriod;
    }
    deps_.clock->SleepUntil(flash_->next_at);
    Send(kTypeUpdateBgColor, kAddressTextBackground, flash_->colour);
    EndFlash("flash show cancel");
  }
}

void DisplayLogic::EndFlash(const char* why) {
  flash_.reset();
  LogInfo("%s", why);
}

void DisplayLogic::CancelShowText(bool to_clock, bool reset_priority,
                                  const ScreenItem& item) {
  LogInfo("GlobalPriority:%+v", priority_);
  if (priority_ < item.priority) {
    LogInfo("Priority can't cancel");
    return;
  }
  StopDisplay();
  Pause(kCancelPoll);
  // Without the reset the old priority stays and goes on refusing less important texts, although
  // the text is gone.
  if (reset_priority) priority_ = kIdlePriority;
  if (to_clock) Send(kTypeChangePage, kPageClock, "");
  Pause(kFrameGap);
  RollOff();
  Pause(kFrameGap);
  SendText("");
}

void DisplayLogic::StartInfoPage(const InfoPage& page) {
  info_ = page;
  Schedule(deps_.clock->Now() + kInfoDelay, TimerKind::kInfoShow, display_);
}

std::optional<TimePoint> DisplayLogic::NextDeadline() const {
  if (timers_.empty()) return std::nullopt;
  return timers_.top().at;
}

void DisplayLogic::RunDueTimers() {
  while (!timers_.empty() && timers_.top().at <= deps_.clock->Now()) {
    Timer timer = timers_.top();
    timers_.pop();
    Fire(timer);
  }
}

void DisplayLogic::Fire(const Timer& timer) {
  switch (timer.kind) {
    case TimerKind::kTimeUp:
      // A cancel clears waiting_ but leaves the number alone, and a newer text changes the number
      // but may be waiting itself, so both are checked.
      if (!waiting_ || timer.number != display_) return;  // stale
      waiting_ = false;
      RollOff();
      SendText("");
      Send(kTypeChangePage, kPageClock, "");
      priority_ = kIdlePriority;
      LogDebug("Text show timeup");
      return;
    case TimerKind::kFlashBlack:
    case TimerKind::kFlashColour: {
      if (!flash_ || flash_->display != timer.number ||
          flash_->next != timer.kind || flash_->next_at != timer.at) {
        return;  // stale
      }
      if (timer.kind == TimerKind::kFlashBlack) {
        Send(kTypeUpdateBgColor, kAddressTextBackground, kColorBlack);
        flash_->next = TimerKind::kFlashColour;
      } else {
        Send(kTypeUpdateBgColor, kAddressTextBackground, flash_->colour);
        // With a duration of 2 seconds the ticks are black at 0.5, colour at 1, black at 1.5 and
        // colour at 2, where the flash ends. The time-up of the same moment ranks after it and
        // then clears the text.
        if (flash_->until && timer.at >= *flash_->until) {
          EndFlash("flash show timeup");
          return;
        }
        flash_->next = TimerKind::kFlashBlack;
      }
      // Counted from the tick's planned time, not the present, so a late tick doesn't shift the
      // rhythm or the end.
      flash_->next_at = timer.at + kFlashHalfPeriod;
      Schedule(flash_->next_at, flash_->next, timer.number);
      return;
    }
    case TimerKind::kScrollOn:
      if (timer.number != text_sends_) return;  // a newer text was sent
      Send(kTypeRollText, kAddressText, kRollOn);
      return;
    case TimerKind::kInfoShow: {
      if (!info_) return;
      Send(kTypeUpdateText, kAddressModel, Ucs2Payload(info_->model));
      Pause(kFrameGap);
      Send(kTypeUpdateText, kAddressIP, Ucs2Payload(info_->ip));
      Pause(kFrameGap);
      Send(kTypeUpdateText, kAddressMac, Ucs2Payload(info_->mac));
      Pause(kFrameGap);
      Send(kTypeUpdateText, kAddressVersion, Ucs2Payload(info_->version));
      Pause(kFrameGap);
      // A text shown meanwhile keeps the screen.
      if (timer.number == display_) Send(kTypeChangePage, kPageInfo, "");
      Schedule(deps_.clock->Now() + kInfoDuration, TimerKind::kInfoEnd,
               timer.number);
      return;
    }
    case TimerKind::kInfoEnd:
      info_.reset();
      if (timer.number == display_) Send(kTypeChangePage, kPageClock, "");
      Send(kTypeUpdateFontColor, kAddressText, kColorWhite);
      return;
  }
}

// Members are built in their declared order: the clock is read from deps before deps is moved
// away, and the thread starts last, when all it uses exists.
Display::Display(DisplayDeps deps)
    : clock_(deps.clock ? deps.clock : &SteadyDisplayClock()),
      logic_(std::move(deps)),
      thread_([this] { Loop(); }) {}

Display::~Display() {
  {
    std::lock_guard lock(mutex_);
    stopping_ = true;
  }
  wake_.notify_all();
  thread_.join();
}

void Display::Enqueue(Request request) {
  request.arrived = clock_->Now();
  {
    std::lock_guard lock(mutex_);
    if (!stopping_ && queue_.size() < kQueueCapacity) {
      queue_.push_back(std::move(request));
      wake_.notify_all();
      return;
    }
  }
  LogError("screen request dropped: the display is busy");
  // The request is moved only when it is queued, so done is still held here; it runs on the
  // caller's thread, outside the lock.
  if (request.done) request.done();
}

void Display::ShowText(ScreenItem item) {
  Request request;
  request.kind = Request::Kind::kShow;
  request.item = std::move(item);
  Enqueue(std::move(request));
}

void Display::CancelShowText(bool to_clock, bool reset_priority,
                             ScreenItem item, std::function<void()> done) {
  Request request;
  request.kind = Request::Kind::kCancel;
  request.item = std::move(item);
  request.to_clock = to_clock;
  request.reset_priority = reset_priority;
  request.done = std::move(done);
  Enqueue(std::move(request));
}

void Display::CancelShowTextAndWait(bool to_clock, bool reset_priority,
                                    ScreenItem item, milliseconds limit) {
  struct Signal {
    std::mutex mutex;
    std::condition_variable cv;
    bool done = false;
  };
  // Shared with the callback, which may run after the wait has reached its limit and this call has
  // returned.
  auto signal = std::make_shared<Signal>();
  CancelShowText(to_clock, reset_priority, std::move(item), [signal] {
    std::lock_guard lock(signal->mutex);
    signal->done = true;
    signal->cv.notify_all();
  });
  // Locked only now: a dropped request runs the callback on this very thread, inside the call
  // above, which would lock the same mutex twice.
  std::unique_lock lock(signal->mutex);
  signal->cv.wait_for(lock, limit, [&] { return signal->done; });
}

void Display::StartInfoPage(InfoPage page) {
  Request request;
  request.kind = Request::Kind::kInfo;
  request.info = std::move(page);
  Enqueue(std::move(request));
}

void Display::Execute(Request& request) {
  switch (request.kind) {
    case Request::Kind::kShow:
      logic_.ShowText(request.item);
      break;
    case Request::Kind::kCancel:
      logic_.CancelShowText(request.to_clock, request.reset_priority,
                            request.item);
      break;
    case Request::Kind::kInfo:
      logic_.StartInfoPage(request.info);
      break;
  }
  if (request.done) request.done();
}

void Display::Loop() {
  std::unique_lock lock(mutex_);
  while (!stopping_) {
    std::optional<TimePoint> deadline = logic_.NextDeadline();
    // Requests and timers in order of time: a timer due before a request
    // arrived runs first.
    bool timer_first = deadline && *deadline <= clock_->Now() &&
                       (queue_.empty() || *deadline <= queue_.front().arrived);
    if (timer_first) {
      lock.unlock();
      logic_.RunDueTimers();
      lock.lock();
    } else if (!queue_.empty()) {
      Request request = std::move(queue_.front());
      queue_.pop_front();
      lock.unlock();
      Execute(request);
      lock.lock();
    } else if (deadline) {
      wake_.wait_until(lock, *deadline);
    } else {
      wake_.wait(lock);
    }
  }
  // With stopping_ set nothing can join the queue any more. The callbacks run without the lock and
  // release callers waiting on a cancel.
  std::deque<Request> dropped = std::move(queue_);
  lock.unlock();
  for (Request& request : dropped) {
    if (request.done) request.done();
  }
}

}  // namespace hallorn::screen
