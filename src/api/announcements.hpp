// Spoken announcements: a text rendered by the synthesiser (one rendering at
// a time, at most kMaxWaiting waiting, each with a deadline), cached by text
// and voice in a bounded spool, then played one after another through the
// device's URL player: the command on the bus names a URL of this service
// with a one-time name, reachable by the device's own processes. An
// optional audio-library slot is played first and the speech up to three
// times, each part a command of its own once the one before has had its
// time, so that the spool never holds more than one copy of a rendering.
#pragma once

#include <boost/describe.hpp>
#include <chrono>
#include <condition_variable>
#include <cstdint>
#include <deque>
#include <memory>
#include <mutex>
#include <optional>
#include <string>
#include <thread>
#include <vector>

#include "api/context.hpp"
#include "common/error.hpp"
#include "http/message.hpp"
#include "speech/synthesizer.hpp"

namespace hallorn::api {

struct AnnouncementRequest {
  std::string text;
  std::string language;  // "" : the device's language
  int64_t chime = 0;     // audio-library slot played first; 0: none
  int64_t repeat = 1;
  int64_t volume = -1;  // 0–100; -1: the player's own
  int64_t rate = speech::kDefaultRate;
  int64_t pitch = speech::kDefaultPitch;
};
BOOST_DESCRIBE_STRUCT(AnnouncementRequest, (),
                      (text, language, chime, repeat, volume, rate, pitch))

struct AnnouncementView {
  int64_t id = 0;
  std::string state;  // "rendering", "waiting", "playing"
  std::string text;
  std::string language;
  int64_t chime = 0;
  int64_t repeat = 1;
  double seconds = 0;  // of the whole, once rendered
};
BOOST_DESCRIBE_STRUCT(AnnouncementView, (),
                      (id, state, text, language, chime, repeat, seconds))

struct AnnouncerOptions {
  std::string program = "/proc/self/exe";  // the synthesising program
  std::string spool_dir = "/tmp/hallorn-speech/";
  size_t spool_files = 32;
  size_t spool_bytes = size_t{32} << 20;
  std::chrono::milliseconds deadline = std::chrono::seconds(10);
  // After the announcement's own length, before the next may start.
  std::chrono::milliseconds gap = std::chrono::milliseconds(500);
};

class Announcer {
 public:
  static constexpr size_t kMaxWaiting = 8;
  static constexpr size_t kMaxText = 1000;  // characters

  Announcer(const ApiContext* ctx, AnnouncerOptions options = {});
  ~Announcer();
  Announcer(const Announcer&) = delete;
  Announcer& operator=(const Announcer&) = delete;

  void Run();
  void Stop();

  // The refusal of a request (the member and why); none when sound. Fills
  // the language from the device's setting when the request has none.
  Error Check(AnnouncementRequest& a) const;
  // Queues a checked request; its id, or none when kMaxWaiting wait for
  // the synthesiser already.
  std::optional<int64_t> Submit(const AnnouncementRequest& a);
  // Renders a checked request as it would play (chime and repeats) without
  // playing it: the WAV file's bytes. Waits for the synthesiser in turn;
  // std::nullopt when kMaxWaiting wait for it already.
  std::optional<Result<std::string>> Preview(const AnnouncementRequest& a);
  // Stops the one playing; false when none plays.
  bool StopCurrent();
  std::vector<AnnouncementView> List() const;
  // The file of a one-time name while its announcement is queued or
  // playing; "" for any other name.
  std::string FileOf(std::string_view name) const;

  // Renderings since start, for tests and figures.
  int64_t rendered() const;

 private:
  struct Item;
  void RenderLoop();
  void PlayLoop();
  std::string CachePath(const AnnouncementRequest& a) const;
  Error Render(Item& item);
  void Prune();

  const ApiContext* const ctx_;
  const AnnouncerOptions options_;
  mutable std::mutex mu_;
  std::condition_variable render_wake_;
  std::condition_variable play_wake_;
  std::deque<std::shared_ptr<Item>> queue_;     // in order; head may play
  std::deque<std::shared_ptr<Item>> previews_;  // rendered after queue_
  std::condition_variable previewed_;
  std::shared_ptr<Item> playing_;
  int64_t next_id_ = 1;
  int64_t rendered_ = 0;
  bool stopping_ = false;
  size_t WaitingLocked() const;
  std::thread render_thread_;
  std::thread play_thread_;
};

void PlayAnnouncement(const ApiContext& ctx, http::Request& r,
                      http::ResponseWriter& w);
// The audio an announcement would play, in the reply (audio/wav).
void PreviewAnnouncement(const ApiContext& ctx, http::Request& r,
                         http::ResponseWriter& w);
void StopAnnouncement(const ApiContext& ctx, http::Request& r,
                      http::ResponseWriter& w);
void GetAnnouncements(const ApiContext& ctx, http::Request& r,
                      http::ResponseWriter& w);
// The audio of an announcement, by its one-time name, for the device's
// player.
void GetAnnouncementAudio(const ApiContext& ctx, http::Request& r,
                          http::ResponseWriter& w);

}  // namespace hallorn::api
