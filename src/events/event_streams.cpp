/*
 * Carries hub events to clients over held-open HTTP replies, all written by one thread. Open
 * subscribes and then lists the stream; Run copies the list, has Serve write each stream's
 * opening, backlog and live queue in that order, and sleeps until a wake or the nearest deadline.
 * mu_ guards the list and the thread handle, while Signal's mutex guards the wake and stop flags.
 * Stop joins the writer before it ends the remaining replies.
 */
#include "events/event_streams.hpp"

#include <algorithm>

#include "common/log.hpp"

namespace hallorn::events {

namespace {

using Clock = std::chrono::steady_clock;
// A stream whose client does not read is looked at again this often.
constexpr std::chrono::milliseconds kCongestedRetry{200};
// Bytes one stream writes before the others get their turn.
constexpr size_t kSlice = 64 << 10;

}  // namespace

struct EventStreams::Stream {
  std::shared_ptr<http::DeferredReply> reply;
  std::shared_ptr<Subscription> subscription;
  // From the ring, before the live events; `next` is the next to write.
  std::vector<EventPtr> backlog;
  size_t next = 0;
  std::string opening;  // a gap event, written first
  Clock::time_point quiet_until;
};

// Setting the flag under the mutex keeps a wake that comes while Run is busy writing: its next
// wait sees the flag and returns at once.
void EventStreams::Signal::Wake() {
  std::lock_guard lock(mu);
  woken = true;
  cv.notify_one();
}

EventStreams::EventStreams(EventHub* hub) : hub_(hub) {}

EventStreams::~EventStreams() { Stop(); }

std::string EventStreams::Format(const Event& e, std::string_view boot_id) {
  std::string out;
  out.reserve(e.json.size() + e.type.size() + 64);
  out += "id: ";
  out += boot_id;
  out += '-';
  out += std::to_string(e.id);
  out += "\nevent: ";
  out += e.type;
  out += "\ndata: ";
  out += e.json;
  out += "\n\n";
  return out;
}

bool EventStreams::Open(http::ResponseWriter& w, TypeFilter filter,
                        std::optional<Resume> resume) {
  std::unique_lock lock(mu_);
  if (stopping_ || streams_.size() >= kMaxStreams) return false;
  auto stream = std::make_shared<Stream>();
  stream->reply = w.Defer();
  if (!stream->reply) return false;
  EventHub::Page backlog;
  auto wake = [signal = signal_] { signal->Wake(); };
  if (resume) {
    stream->subscription = hub_->Subscribe(std::move(filter), kStreamQueue,
                                           wake, resume->after, &backlog);
    stream->backlog = std::move(backlog.events);
    if (backlog.gap || resume->other_run) {
      stream->opening =
          "event: gap\ndata: {\"after\":" + std::to_string(resume->after) +
          ",\"boot_id\":\"" + hub_->boot_id() + "\"}\n\n";
    }
  } else {
    stream->subscription =
        hub_->Subscribe(std::move(filter), kStreamQueue, wake);
  }
  http::ResponseWriter& out = stream->reply->writer();
  out.header().Set("Content-Type", "text/event-stream");
  out.header().Set("Cache-Control", "no-cache");
  out.header().Set("X-Accel-Buffering", "no");
  out.WriteHeader(200);
  // The reconnection delay a browser uses after the stream breaks.
  stream->opening = "retry: 3000\n\n" + stream->opening;
  stream->quiet_until = Clock::now();
  streams_.push_back(std::move(stream));
  if (!thread_.joinable()) {
    thread_ = std::thread([this] { Run(); });
  }
  // A sleeping writer copied the list before this stream joined it; without the wake the opening
  // could wait up to 15 s.
  signal_->Wake();
  return true;
}

size_t EventStreams::open() const {
  std::lock_guard lock(mu_);
  return streams_.size();
}

void EventStreams::Stop() {
  // The handle is moved out so that the join runs without mu_, which Run needs in each round. A
  // second Stop, such as the destructor's, finds no thread and no streams.
  std::thread thread;
  {
    std::lock_guard lock(mu_);
    stopping_ = true;
    thread.swap(thread_);
  }
  {
    std::lock_guard lock(signal_->mu);
    signal_->stopping = true;
    signal_->cv.notify_one();
  }
  if (thread.joinable()) thread.join();
  std::vector<std::shared_ptr<Stream>> ending;
  {
    std::lock_guard lock(mu_);
    ending.swap(streams_);
  }
  for (auto& s : ending) {
    s->subscription->Close();
    s->reply->Finish();
  }
}

bool EventStreams::Serve(Stream& s, Clock::time_point now, bool* congested) {
  http::ResponseWriter& w = s.reply->writer();
  std::string out = std::move(s.opening);
  s.opening.clear();
  while (s.next < s.backlog.size() && out.size() < kSlice) {
    out += Format(*s.backlog[s.next++], hub_->boot_id());
  }
  // Live events wait until the backlog is used up, which keeps ids ascending. If the last backlog
  // event fills the slice, the backlog stays non-empty and the queue is taken a round later.
  if (s.next == s.backlog.size() && out.size() < kSlice) {
    s.backlog.clear();
    s.next = 0;
    Subscription::Batch batch = s.subscription->Take();
    if (batch.lost > 0) {
      out += "event: lost\ndata: {\"count\":" + std::to_string(batch.lost) +
             "}\n\n";
    }
    for (const EventPtr& e : batch.events) out += Format(*e, hub_->boot_id());
  }
  if (out.empty() && now >= s.quiet_until) out = ": keep-alive\n\n";
  if (out.empty()) return true;
  // Any write restarts the 15 s, so a busy stream gets no keep-alive.
  s.quiet_until = now + kKeepAlive;
  if (!w.Write(out) || !w.Flush()) return false;
  *congested = !s.backlog.empty();
  return true;
}

void EventStreams::Run() {
  for (;;) {
    std::vector<std::shared_ptr<Stream>> streams;
    {
      std::lock_guard lock(mu_);
      streams = streams_;
    }
    const Clock::time_point now = Clock::now();
    Clock::time_point next = now + kKeepAlive;
    std::vector<std::shared_ptr<Stream>> gone;
    for (const auto& s : streams) {
      bool retry = false;
      if (s->reply->writer().Congested()) {
        // Its queue fills meanwhile; what overflows is reported as lost.
        retry = true;
      } else if (!Serve(*s, now, &retry)) {
        gone.push_back(s);
        continue;
      }
      // The nearest need sets the sleep: with one stream quiet for another 9 s and one congested,
      // the wait is 200 ms.
      next = std::min(next, retry ? now + kCongestedRetry : s->quiet_until);
    }
    if (!gone.empty()) {
      for (const auto& s : gone) {
        s->subscription->Close();
        s->reply->Finish();
      }
      std::lock_guard lock(mu_);
      // Matched by pointer, since Open may have added streams after the copy was made.
      std::erase_if(streams_, [&](const std::shared_ptr<Stream>& s) {
        return std::find(gone.begin(), gone.end(), s) != gone.end();
      });
    }
    std::unique_lock lock(signal_->mu);
    signal_->cv.wait_until(
        lock, next, [this] { return signal_->stopping || signal_->woken; });
    if (signal_->stopping) return;
    // Cleared before the next round takes the queues, so an event that comes during that round
    // sets it again.
    signal_->woken = false;
  }
}

}  // namespace hallorn::events
