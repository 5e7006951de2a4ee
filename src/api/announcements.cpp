/*
 * Turns text into speech files and plays them one after another through the device's URL player. A
 * request is checked, which also fills in its language, and then queued; one thread renders items
 * into the spool, a second takes rendered ones from the front of the queue and pushes play
 * commands. Their URLs lead back to the audio handler here, which finds the file by a one-time
 * name. Previews share the renderer but have a list of their own, and their audio goes straight
 * back to the waiting request. The mutex mu_ guards the lists, the playing item and the progress
 * of each item.
 */
#include "api/announcements.hpp"

#include <dirent.h>
#include <fcntl.h>
#include <sys/stat.h>
#include <unistd.h>

#include <algorithm>
#include <cerrno>
#include <cstdio>

#include "api/audio.hpp"
#include "api/binding.hpp"
#include "api/control.hpp"
#include "api/events.hpp"
#include "api/respond.hpp"
#include "auth/crypto.hpp"
#include "common/files.hpp"
#include "common/log.hpp"
#include "common/query.hpp"
#include "common/text.hpp"
#include "http/file_server.hpp"
#include "json/codec.hpp"
#include "speech/wav.hpp"

namespace hallorn::api {

namespace {

using Clock = std::chrono::steady_clock;
constexpr int64_t kMaxRepeat = 3;
// A rendering longer than this fails instead of filling the spool (about
// 9.5 minutes of speech; 1,000 Chinese characters take 7.3 at the default
// rate).
constexpr int64_t kMaxSpeechBytes = int64_t{24} << 20;

// Characters of valid UTF-8 text, or -1 for invalid text or a control
// character other than a line break.
int64_t SpokenLength(std::string_view s) {
  // Counts sequences, not bytes: one Chinese character and a line break take 4 bytes and count as
  // 2.
  int64_t count = 0;
  for (size_t i = 0; i < s.size();) {
    auto c = static_cast<unsigned char>(s[i]);
    // The first byte gives the length. 0x80 to 0xBF only continue a character, 0xC0 and 0xC1 would
    // be overlong forms, and 0xF5 upwards lies beyond Unicode, so all of these give 0.
    size_t n = c < 0x80   ? 1
               : c < 0xC2 ? 0
               : c < 0xE0 ? 2
               : c < 0xF0 ? 3
               : c < 0xF5 ? 4
                          : 0;
    // Also keeps the loop below from reading past the end when the text stops inside a character.
    if (n == 0 || i + n > s.size()) return -1;
    for (size_t k = 1; k < n; ++k) {
      if ((static_cast<unsigned char>(s[i + k]) & 0xC0) != 0x80) return -1;
    }
    // A tab is refused as well; only the two line break characters pass.
    if (n == 1 && ((c < 0x20 && c != '\n' && c != '\r') || c == 0x7F)) {
      return -1;
    }
    // U+0080 to U+009F are encoded as C2 80 to C2 9F; C2 A0, the no-break space, is the first one
    // allowed.
    if (n == 2 && c == 0xC2 && static_cast<unsigned char>(s[i + 1]) < 0xA0) {
      return -1;  // C1 controls
    }
    i += n;
    ++count;
  }
  return count;
}

struct AnnouncementId {
  int64_t id = 0;
};
BOOST_DESCRIBE_STRUCT(AnnouncementId, (), (id))

struct AnnouncementEvent {
  int64_t id = 0;
  std::string text;
  std::string language;
  // The length of the whole announcement, with chime and repeats.
  double seconds = 0;
};
BOOST_DESCRIBE_STRUCT(AnnouncementEvent, (), (id, text, language, seconds))

struct AnnouncementEnd {
  int64_t id = 0;
  std::string how;  // "played", "stopped"
};
BOOST_DESCRIBE_STRUCT(AnnouncementEnd, (), (id, how))

struct AnnouncementFailure {
  int64_t id = 0;
  std::string error;
};
BOOST_DESCRIBE_STRUCT(AnnouncementFailure, (), (id, error))

// The spool's folder ends in "/" once here, so that paths are joined
// without a check.
AnnouncerOptions WithSlash(AnnouncerOptions o) {
  // The test for empty comes first because back() on an empty string is undefined.
  if (!o.spool_dir.empty() && o.spool_dir.back() != '/') o.spool_dir += '/';
  return o;
}

}  // namespace

// One announcement or preview, shared by pointer between the lists and the threads, so that it
// outlives its removal from a list while a thread still works on it. The request, paths and names
// are set before it is listed; what changes later is written under mu_.
struct Announcer::Item {
  int64_t id = 0;
  AnnouncementRequest request;
  // Requests with the same text and voice share this path, while each queued item has its own
  // one-time name for it.
  std::string speech;  // the rendering in the spool
  std::string name;    // the speech's one-time name
  double speech_seconds = 0;
  std::string chime;  // the slot's file, when one plays first
  std::string chime_name;
  double chime_seconds = 0;
  // While neither this nor failed is set, the item counts as waiting for the renderer.
  bool rendered = false;
  bool failed = false;
  std::string error;  // why a preview failed

  // The whole: the chime, then the speech `repeat` times.
  double seconds() const {
    // A chime of 2 s and a speech of 5 s with repeat 3 give 17 s; the gaps between parts are not
    // included.
    return chime_seconds + speech_seconds * static_cast<double>(request.repeat);
  }
};

namespace {

// A new one-time name: 24 random bytes as hex.
std::optional<std::string> NewName() {
  // 24 bytes give 48 hex characters, the length FileOf insists on.
  std::optional<std::string> bytes = auth::RandomBytes(24);
  if (!bytes) return std::nullopt;
  return HexEncode(*bytes);
}

}  // namespace

Announcer::Announcer(const ApiContext* ctx, AnnouncerOptions options)
    : ctx_(ctx), options_(WithSlash(std::move(options))) {
  // Nothing of a previous run is trusted or kept.
  std::string dir = options_.spool_dir;
  // No lock is needed, as the threads do not exist yet. A missing folder is simply skipped; Run
  // creates it.
  if (DIR* d = opendir(dir.c_str())) {
    while (dirent* e = readdir(d)) {
      std::string name = e->d_name;
      if (name != "." && name != "..") unlink((dir + name).c_str());
    }
    closedir(d);
  }
}

// Destroying a std::thread that is still joinable would end the program, so both are joined first.
Announcer::~Announcer() { Stop(); }

void Announcer::Run() {
  // A second call while the threads exist does nothing.
  if (render_thread_.joinable()) return;
  if (Error e = MakePrivateDir(options_.spool_dir)) {
    LogError("announcements: %v", e);
  }
  render_thread_ = std::thread([this] { RenderLoop(); });
  play_thread_ = std::thread([this] { PlayLoop(); });
}

void Announcer::Stop() {
  {
    // Set under the lock so that a thread between its test of the flag and its wait cannot miss
    // the wake-up.
    std::lock_guard lock(mu_);
    stopping_ = true;
  }
  render_wake_.notify_all();
  play_wake_.notify_all();
  previewed_.notify_all();
  // Joined without the lock, which the threads need to finish. A rendering in progress is not cut
  // short, so this can take up to its deadline.
  if (render_thread_.joinable()) render_thread_.join();
  if (play_thread_.joinable()) play_thread_.join();
}

// Returns the first problem found, or an empty Error. It writes the chosen language into the
// request, so it must run before Submit or Preview, which build the cache path from it.
Error Announcer::Check(AnnouncementRequest& a) const {
  int64_t length = SpokenLength(a.text);
  // Tested first: the -1 of an invalid text would slip through the upper limit below.
  if (length < 0) return Error("invalid text");
  if (TrimSpace(a.text).empty()) return Error("empty text");
  if (length > static_cast<int64_t>(kMaxText)) return Error("text too long");
  if (a.language.empty()) {
    // The device's prompts: English for "en", Chinese for anything else.
    a.language = ctx_->store != nullptr && ctx_->store->PeekSpeakerIni(
                                               "system", "language") == "en"
                     ? "en"
                     : "zh";
  }
  if (!speech::VoiceName(a.language)) return Error("no voice for language");
  // 0 means no chime; slots count from 1.
  if (a.chime < 0 || a.chime > kAudioSlots) return Error("invalid chime");
  if (a.chime > 0) {
    struct stat st;
    std::string slot = AudioSlotPath(a.chime);
    if (stat(slot.c_str(), &st) != 0) return Error("empty chime slot");
  }
  if (a.repeat < 1 || a.repeat > kMaxRepeat) return Error("invalid repeat");
  // -1 is accepted beside 0 to 100 and handed to the player unchanged.
  if (a.volume < -1 || a.volume > 100) return Error("invalid volume");
  if (a.rate < speech::kMinRate || a.rate > speech::kMaxRate) {
    return Error("invalid rate");
  }
  if (a.pitch < 0 || a.pitch > speech::kMaxPitch) {
    return Error("invalid pitch");
  }
  return Error();
}

std::string Announcer::CachePath(const AnnouncementRequest& a) const {
  // The key holds only what shapes the rendering. The same text with repeat 1 and repeat 3 shares
  // a file, while another rate gets its own. The text comes last because it may contain line
  // breaks, the separator used here.
  std::string key = a.language + '\n' + std::to_string(a.rate) + '\n' +
                    std::to_string(a.pitch) + '\n' + a.text;
  return options_.spool_dir + HexEncode(auth::Sha256(key)).substr(0, 32) +
         ".wav";
}

// Returns nothing both when no random name could be made and when too many items wait; the caller
// answers both with a request to retry.
std::optional<int64_t> Announcer::Submit(const AnnouncementRequest& a) {
  auto item = std::make_shared<Item>();
  item->request = a;
  item->speech = CachePath(a);
  std::optional<std::string> name = NewName(), chime_name = NewName();
  if (!name || !chime_name) return std::nullopt;
  item->name = *name;
  item->chime_name = *chime_name;
  if (a.chime > 0) {
    item->chime = AudioSlotPath(a.chime);
  }
  std::lock_guard lock(mu_);
  // Counted and added under one lock, so two requests cannot both take the last place.
  if (WaitingLocked() >= kMaxWaiting) return std::nullopt;
  item->id = next_id_++;
  queue_.push_back(item);
  render_wake_.notify_all();
  return item->id;
}

// The caller must hold mu_. The item being rendered still counts, but one that is rendered and
// waits only for its turn to play does not.
size_t Announcer::WaitingLocked() const {
  auto waiting = [](const auto& i) { return !i->rendered && !i->failed; };
  return static_cast<size_t>(
      std::count_if(queue_.begin(), queue_.end(), waiting) +
      std::count_if(previews_.begin(), previews_.end(), waiting));
}

// Blocks the calling thread until the audio exists. An empty optional means too many are waiting;
// an Error inside means the rendering failed, ran out of time or was cut off by Stop.
std::optional<Result<std::string>> Announcer::Preview(
    const AnnouncementRequest& a) {
  auto item = std::make_shared<Item>();
  item->request = a;
  item->speech = CachePath(a);
  std::unique_lock lock(mu_);
  if (WaitingLocked() >= kMaxWaiting) return std::nullopt;
  previews_.push_back(item);
  render_wake_.notify_all();
  // Each rendering waiting before it has its deadline, and so has this one.
  auto limit = Clock::now() + options_.deadline * (kMaxWaiting + 1);
  previewed_.wait_until(
      lock, limit, [&] { return item->rendered || item->failed || stopping_; });
  if (!item->rendered) {
    // The renderer may still be working on the item and keeps it alive through its own pointer.
    previews_.erase(std::find(previews_.begin(), previews_.end(), item));
    return Result<std::string>(
        Error(item->error.empty() ? "no audio in time" : item->error));
  }
  // Read while listed, so that the spool keeps the file meanwhile.
  lock.unlock();
  Result<std::string> bytes = ReadWholeFile(item->speech);
  lock.lock();
  // Searched for again, because other previews may have come and gone while the lock was released.
  previews_.erase(std::find(previews_.begin(), previews_.end(), item));
  return bytes;
}

bool Announcer::StopCurrent() {
  std::lock_guard lock(mu_);
  if (!playing_) return false;
  // Taking the item out of playing_ is the signal to the player loop: it ends its wait, pushes no
  // further part and leaves the finished event to this function. The queue is untouched, so the
  // next announcement follows.
  std::shared_ptr<Item> item = std::move(playing_);
  playing_.reset();
  // Under the lock: the player loop cannot start the next part in between.
  Command<UrlPlayerInfo> stop{"urlplayer", "stop", UrlPlayerInfo{0, 0, ""}};
  if (Error e = PushCommand(*ctx_, stop)) {
    LogError("announcement %d: %v", item->id, e);
  }
  Emit(*ctx_, "announcement_finished",
       json::EncodeJson(AnnouncementEnd{item->id, "stopped"}));
  play_wake_.notify_all();
  return true;
}

std::vector<AnnouncementView> Announcer::List() const {
  std::lock_guard lock(mu_);
  std::vector<AnnouncementView> out;
  auto view = [](const Item& i, const char* state) {
    // The length is known only after rendering; until then it is reported as 0.
    return AnnouncementView{i.id,
                            state,
                            i.request.text,
                            i.request.language,
                            i.request.chime,
                            i.request.repeat,
                            i.rendered ? i.seconds() : 0};
  };
  if (playing_) out.push_back(view(*playing_, "playing"));
  for (const auto& i : queue_) {
    if (!i->failed)
      out.push_back(view(*i, i->rendered ? "waiting" : "rendering"));
  }
  return out;
}

// Maps a one-time name to its file, or to an empty string. A name works from the moment its item
// is rendered until the item has finished playing or is stopped. Previews are not searched, as
// they get no name.
std::string Announcer::FileOf(std::string_view name) const {
  if (name.size() != 48) return "";
  std::lock_guard lock(mu_);
  auto file = [&](const Item& i) -> std::string {
    if (!i.rendered) return "";
    if (i.name == name) return i.speech;
    if (!i.chime.empty() && i.chime_name == name) return i.chime;
    return "";
  };
  if (playing_) {
    if (std::string f = file(*playing_); !f.empty()) return f;
  }
  for (const auto& i : queue_) {
    if (std::string f = file(*i); !f.empty()) return f;
  }
  return "";
}

// Counts speech actually synthesized; a rendering found in the spool does not add to it.
int64_t Announcer::rendered() const {
  std::lock_guard lock(mu_);
  return rendered_;
}

void Announcer::RenderLoop() {
  std::unique_lock lock(mu_);
  for (;;) {
    std::shared_ptr<Item> next;
    // Queued announcements come before previews, so a preview waits until nothing in the queue
    // needs rendering.
    for (const auto* list : {&queue_, &previews_}) {
      for (const auto& i : *list) {
        if (!i->rendered && !i->failed) {
          next = i;
          break;
        }
      }
      if (next) break;
    }
    // Decided before rendering: a preview that runs out of time leaves its list meanwhile, and
    // would afterwards be taken for a queued item and searched for in the wrong list.
    const bool preview = next && std::find(previews_.begin(), previews_.end(),
                                           next) != previews_.end();
    if (stopping_) return;
    if (!next) {
      // No predicate is needed, since the loop searches again after every wake-up. The lock is
      // held from the search to the wait, so no new item is missed.
      render_wake_.wait(lock);
      continue;
    }
    // Released so that requests and the player go on during a synthesis, which can take seconds.
    lock.unlock();
    Error e = Render(*next);
    lock.lock();
    if (e && preview) {
      // The waiting request reports this error, so no event is sent.
      next->failed = true;
      next->error = e.text();
    } else if (e) {
      next->failed = true;
      LogError("announcement %d: %v", next->id, e);
      Emit(*ctx_, "announcement_failed",
           json::EncodeJson(AnnouncementFailure{next->id, e.text()}));
      // Left in place, a failed item at the front would block the queue, as the player waits for
      // the front one to be rendered.
      queue_.erase(std::find(queue_.begin(), queue_.end(), next));
    } else {
      next->rendered = true;
    }
    play_wake_.notify_all();
    previewed_.notify_all();
  }
}

// Finds or makes the speech file and measures its length. Must be called without mu_, which it
// takes itself. The speech is written under a temporary name and renamed when complete, so a file
// ending in .wav is never half written.
Error Announcer::Render(Item& item) {
  struct stat st;
  if (stat(item.speech.c_str(), &st) == 0) {
    // Null times set the file's times to now, and Prune sorts by the modification time.
    utimensat(AT_FDCWD, item.speech.c_str(), nullptr, 0);  // recently used
  } else {
    std::string text_file = item.speech + ".txt";
    std::string temporary = item.speech + ".part";
    unlink(temporary.c_str());
    if (Error e = WritePrivateFile(text_file, item.request.text)) return e;
    speech::Voice voice{item.request.language,
                        static_cast<int>(item.request.rate),
                        static_cast<int>(item.request.pitch)};
    Error e = speech::Synthesize(options_.program, voice, text_file, temporary,
                                 options_.deadline);
    unlink(text_file.c_str());
    // From here each step runs only if those before succeeded, and one place below removes the
    // temporary file.
    if (!e && stat(temporary.c_str(), &st) == 0 &&
        st.st_size > kMaxSpeechBytes) {
      e = Error("the speech is too long");
    }
    if (!e && rename(temporary.c_str(), item.speech.c_str()) != 0) {
      e = Error("rename " + temporary + ": " + strerror(errno));
    }
    if (e) {
      unlink(temporary.c_str());
      return e;
    }
    {
      std::lock_guard lock(mu_);
      ++rendered_;
    }
    // Prune locks mu_ itself, so the block above has to have released it.
    Prune();
  }
  // Read for a cached file too, because the player needs the length to time its parts.
  Result<speech::WavInfo> spoken = speech::ReadWavFile(item.speech);
  if (!spoken.ok()) return spoken.error();
  double chime_seconds = 0;
  if (!item.chime.empty()) {
    Result<speech::WavInfo> chime = speech::ReadWavFile(item.chime);
    // The slot was checked at the request, but its file may have changed or gone since.
    if (!chime.ok()) return Error("chime: " + chime.error().text());
    chime_seconds = chime->seconds;
  }
  std::lock_guard lock(mu_);
  item.speech_seconds = spoken->seconds;
  item.chime_seconds = chime_seconds;
  return Error();
}

// Renderings beyond the spool's limits go, least recently used first; the
// files of queued announcements stay.
void Announcer::Prune() {
  std::string dir = options_.spool_dir;
  struct Entry {
    std::string path;
    int64_t size;
    timespec used;
  };
  std::vector<Entry> cached;
  size_t total = 0;
  if (DIR* d = opendir(dir.c_str())) {
    while (dirent* e = readdir(d)) {
      std::string name = e->d_name;
      struct stat st;
      // Leaves out the text and temporary files of a rendering in progress.
      if (!name.ends_with(".wav") || stat((dir + name).c_str(), &st) != 0) {
        continue;
      }
      cached.push_back({dir + name, st.st_size, st.st_mtim});
      total += static_cast<size_t>(st.st_size);
    }
    closedir(d);
  }
  // Oldest use first; the nanoseconds decide between files used within the same second.
  std::sort(cached.begin(), cached.end(), [](const Entry& a, const Entry& b) {
    return a.used.tv_sec != b.used.tv_sec ? a.used.tv_sec < b.used.tv_sec
                                          : a.used.tv_nsec < b.used.tv_nsec;
  });
  size_t count = cached.size();
  // Held through the deletions, so that no item can be queued between the test for use and the
  // unlink.
  std::lock_guard lock(mu_);
  for (const Entry& e : cached) {
    // Both limits have to be met. With room for 3 files and 5 in the spool, the two oldest that
    // are not in use go, or more if the bytes are still too many.
    if (count <= options_.spool_files && total <= options_.spool_bytes) break;
    auto uses = [&](const auto& i) { return i->speech == e.path; };
    bool queued = std::any_of(queue_.begin(), queue_.end(), uses) ||
                  std::any_of(previews_.begin(), previews_.end(), uses) ||
                  (playing_ && uses(playing_));
    // A file in use still counts, so a more recent one may go in its stead.
    if (queued) continue;
    unlink(e.path.c_str());
    --count;
    total -= static_cast<size_t>(e.size);
  }
}

void Announcer::PlayLoop() {
  std::unique_lock lock(mu_);
  for (;;) {
    if (stopping_) return;
    // Order is strict: a later item that is already rendered waits for the one in front.
    if (queue_.empty() || !queue_.front()->rendered) {
      play_wake_.wait(lock);
      continue;
    }
    std::shared_ptr<Item> item = queue_.front();
    queue_.pop_front();
    // Moved from the queue to playing_ under one lock, so FileOf and Prune see the item in one
    // place or the other.
    playing_ = item;
    Emit(*ctx_, "announcement_started",
         json::EncodeJson(AnnouncementEvent{item->id, item->request.text,
                                            item->request.language,
                                            item->seconds()}));
    // The chime, then the speech `repeat` times, each part after the one
    // before has had its time; the lock is held while a part's command is
    // pushed, so that a stop cannot come between the check and the push.
    struct Part {
      std::string name;
      double seconds;
    };
    std::vector<Part> parts;
    if (!item->chime.empty()) {
      parts.push_back({item->chime_name, item->chime_seconds});
    }
    // With a chime and repeat 2 the parts are chime, speech, speech; both speech parts use the
    // same name.
    for (int64_t i = 0; i < item->request.repeat; ++i) {
      parts.push_back({item->name, item->speech_seconds});
    }
    for (const Part& part : parts) {
      // The lock is released only during the wait below, so this sees a stop that came in then.
      if (stopping_ || playing_ != item) break;
      // The device's own processes are let in by the Host "127.0.0.1"
      // exactly: no port in the URL when it is the default one.
      std::string url =
          "http://127.0.0.1" +
          (ctx_->http_port == 80 ? std::string()
                                 : ":" + std::to_string(ctx_->http_port)) +
          "/api/get-announcement-audio?name=" + part.name;
      Command<UrlPlayerInfo> play{
          "urlplayer", "play",
          UrlPlayerInfo{-1, item->request.volume, std::move(url)}};
      if (Error e = PushCommand(*ctx_, play)) {
        LogError("announcement %d: %v", item->id, e);
      }
      // The end is reckoned from the file's length, not reported by the player: a part of 2.4 s is
      // followed by the next one 2.4 s plus the gap after its push.
      auto ends = Clock::now() +
                  std::chrono::duration_cast<Clock::duration>(
                      std::chrono::duration<double>(part.seconds)) +
                  options_.gap;
      // The renderer signals play_wake_ too, so the predicate keeps its wake-ups from cutting a
      // part short.
      play_wake_.wait_until(lock, ends,
                            [&] { return stopping_ || playing_ != item; });
    }
    // If StopCurrent took the item, it has already sent the finished event, and a second one here
    // would be wrong.
    if (playing_ == item) {
      playing_.reset();
      Emit(*ctx_, "announcement_finished",
           json::EncodeJson(AnnouncementEnd{item->id, "played"}));
    }
  }
}

void PlayAnnouncement(const ApiContext& ctx, http::Request& r,
                      http::ResponseWriter& w) {
  if (ctx.announcer == nullptr) {
    InternalServerError(w, "no announcements");
    return;
  }
  // The configuration can forbid playing altogether. The preview below does not ask, since it
  // makes no sound on the device.
  if (!IniBool(ctx.store->ParseSpeakerIni("api", "player_enable"))) {
    RespondStatus(w, 403);
    return;
  }
  AnnouncementRequest a;
  if (!DecodeBody(r, w, "decode AnnouncementRequest failure", a)) return;
  if (Error e = ctx.announcer->Check(a)) {
    BadRequest(w, e.text());
    return;
  }
  std::optional<int64_t> id = ctx.announcer->Submit(a);
  if (!id) {
    w.header().Set("Retry-After", "5");
    Respond(w, json::StatusReply(503, 503));
    return;
  }
  LogInfo("announcement %d by %s: %d characters", *id, r.caller.user,
          static_cast<int>(a.text.size()));
  // Sent once the item is queued, not when it has played; what follows is told by events carrying
  // this id.
  RespondData(w, AnnouncementId{*id});
}

void PreviewAnnouncement(const ApiContext& ctx, http::Request& r,
                         http::ResponseWriter& w) {
  if (ctx.announcer == nullptr) {
    InternalServerError(w, "no announcements");
    return;
  }
  AnnouncementRequest a;
  if (!DecodeBody(r, w, "decode AnnouncementRequest failure", a)) return;
  if (Error e = ctx.announcer->Check(a)) {
    BadRequest(w, e.text());
    return;
  }
  std::optional<Result<std::string>> audio = ctx.announcer->Preview(a);
  if (!audio) {
    w.header().Set("Retry-After", "5");
    Respond(w, json::StatusReply(503, 503));
    return;
  }
  if (!audio->ok()) {
    // The cause goes to the log, while the client gets a general message.
    LogError("announcement preview: %v", audio->error());
    InternalServerError(w, "synthesis failed");
    return;
  }
  w.header().Set("Content-Type", "audio/wav");
  w.header().Set("Cache-Control", "no-store");
  w.WriteHeader(200);
  // The first star opens the optional, the second the Result; both were checked above.
  w.Write(**audio);
}

void StopAnnouncement(const ApiContext& ctx, http::Request&,
                      http::ResponseWriter& w) {
  if (ctx.announcer == nullptr) {
    InternalServerError(w, "no announcements");
    return;
  }
  if (!ctx.announcer->StopCurrent()) {
    BadRequest(w, "no announcement playing");
    return;
  }
  RespondSuccess(w);
}

void GetAnnouncements(const ApiContext& ctx, http::Request&,
                      http::ResponseWriter& w) {
  if (ctx.announcer == nullptr) {
    InternalServerError(w, "no announcements");
    return;
  }
  RespondData(w, ctx.announcer->List());
}

void GetAnnouncementAudio(const ApiContext& ctx, http::Request& r,
                          http::ResponseWriter& w) {
  // A missing announcer and an unknown or expired name get the same 404.
  std::string file =
      ctx.announcer == nullptr
          ? ""
          : ctx.announcer->FileOf(QueryValues(r.raw_query).Get("name"));
  if (file.empty()) {
    PlainError(w, "404 page not found", 404);
    return;
  }
  http::ServeFile(r, w, file);
}

}  // namespace hallorn::api
