#include "api/audio.hpp"

#include <sys/stat.h>
#include <sys/vfs.h>
#include <unistd.h>

#include <optional>
#include <string>
#include <vector>

#include "api/control.hpp"
#include "api/respond.hpp"
#include "api/upload.hpp"
#include "common/log.hpp"
#include "common/query.hpp"
#include "common/text.hpp"
#include "device/exec.hpp"
#include "http/multipart.hpp"
#include "json/codec.hpp"
#include "speech/wav.hpp"

namespace hallorn::api {

namespace {

constexpr const char* kSlotDir = "/oem/audio";
constexpr const char* kDefaultTone = "/usr/share/baresip/bells_music_tone.wav";
// The failure reply for an upload to no slot: the slot file is not made.
constexpr std::string_view kNoSlot = "FormFile error";
constexpr size_t kUploadMemory = size_t{1} << 20;
// The room the front end keeps free beside an uploaded tone.
constexpr uint64_t kAudioFreeMargin = 307200;

struct UploadDone {
  std::string status = "ok";
};
BOOST_DESCRIBE_STRUCT(UploadDone, (), (status))

// The link itself is examined; a missing slot holds no default.
bool CheckAudioIsDefault(int n) {
  struct stat st;
  return lstat(AudioSlotPath(n).c_str(), &st) == 0 && S_ISLNK(st.st_mode);
}

// Free blocks of /oem, those kept for the superuser included; 0 when the
// file system cannot be asked.
uint64_t GetOemDiskSize() {
  struct statfs st;
  if (statfs("/oem", &st) != 0) return 0;
  return static_cast<uint64_t>(st.f_bfree) * static_cast<uint64_t>(st.f_bsize);
}

void ResetAudio(int64_t n) {
  ExecCmd("/bin/rm", {"-rf", AudioSlotPath(n)});
  if (n >= 1 && n <= kAudioSlots) {
    ExecCmd("/bin/ln", {"-snf", kDefaultTone, AudioSlotPath(n)});
  }
}

}  // namespace

std::string AudioSlotPath(int64_t n) {
  return std::string(kSlotDir) + "/" + std::to_string(n) + ".wav";
}

void GetAudioInfo(const ApiContext&, http::Request&, http::ResponseWriter& w) {
  Audio audio;
  bool* slots[kAudioSlots] = {&audio.audio1, &audio.audio2, &audio.audio3,
                              &audio.audio4, &audio.audio5};
  for (int n = 1; n <= kAudioSlots; ++n) *slots[n - 1] = CheckAudioIsDefault(n);
  audio.diskFree = GetOemDiskSize();
  RespondData(w, audio);
}

void GetAudioSlots(const ApiContext&, http::Request&, http::ResponseWriter& w) {
  std::vector<AudioSlot> out;
  for (int n = 1; n <= kAudioSlots; ++n) {
    AudioSlot slot;
    slot.index = n;
    slot.file = std::to_string(n) + ".wav";
    std::string path = AudioSlotPath(n);
    char target[512];
    ssize_t link = readlink(path.c_str(), target, sizeof target - 1);
    if (link > 0) {
      slot.is_default = true;
      std::string_view to(target, static_cast<size_t>(link));
      slot.file = std::string(to.substr(to.rfind('/') + 1));
    }
    struct stat st;
    if (stat(path.c_str(), &st) == 0) {
      slot.present = true;
      slot.size = st.st_size;
      Result<speech::WavInfo> info = speech::ReadWavFile(path);
      if (info.ok()) {
        slot.seconds = info->seconds;
      } else {
        slot.error = info.error().text().substr(path.size() + 2);
      }
    }
    out.push_back(std::move(slot));
  }
  RespondData(w, out);
}

namespace {

// The slot an upload names: 1 to kAudioSlots, in decimal; 0 for anything else.
int64_t UploadSlot(std::string_view index) {
  int64_t n = ParseInt(index);
  return n >= 1 && n <= kAudioSlots ? n : 0;
}

void RefuseSlot(http::ResponseWriter& w, std::string_view index) {
  LogError("upload audio: no slot %q", index);
  InternalServerError(w, kNoSlot);
}

}  // namespace

void UploadAudio(const ApiContext&, http::Request& r, http::ResponseWriter& w) {
  LogDebug("upload audio");
  // An index in the query string is refused before the body is read; one
  // in the form (when the query has none) as soon as its part is read, so a
  // file sent after it is never spooled.
  QueryValues query(r.raw_query);
  if (query.Has("index") && UploadSlot(query.Get("index")) == 0) {
    RefuseSlot(w, query.Get("index"));
    return;
  }
  std::optional<std::string> refused_index;
  bool form_index_seen = query.Has("index");
  // The file is spooled beside the slots and renamed over its slot once
  // whole and on disk: a failed or cut upload keeps the slot as it was, and
  // a default link is replaced, never written through.
  http::Form form;
  auto check_index = [&](std::string_view name, std::string_view value) {
    if (name != "index" || form_index_seen) return true;
    form_index_seen = true;  // the first one counts
    if (UploadSlot(value) != 0) return true;
    refused_index = std::string(value);
    return false;
  };
  http::FormLimits limits{.file_field = "file",
                          .memory_budget = kUploadMemory,
                          .spool_dir = kSlotDir,
                          .free_margin = kAudioFreeMargin,
                          .check_value = check_index};
  http::FormStatus read = http::ReadMultipartForm(r, limits, form);
  if (refused_index) {
    RefuseSlot(w, *refused_index);
    return;
  }
  if (http::FormStatus s = read) {
    LogError("No memory enough!");
    LogError("upload audio: %s: %s", http::FormErrorName(s.error), s.detail);
    InternalServerError(w, "No memory enough!");
    return;
  }
  if (!form.file) {
    LogError("Error FormFile Retrieving the File %+v", "http: no such file");
    InternalServerError(w, "FormFile error");
    return;
  }
  LogUploadedFile(*form.file);
  std::string index = FormValue(r, form, "index");
  int64_t n = UploadSlot(index);
  if (n == 0) {
    RefuseSlot(w, index);
    return;
  }
  if (http::FormStatus s =
          form.file->Install(AudioSlotPath(n), 0644, kAudioFreeMargin)) {
    LogError("Error FormFile Retrieving the File %+v", s.detail);
    InternalServerError(w, "FormFile error");
    return;
  }
  Respond(w, json::JsonReply(UploadDone{}));
}

void DeleteAudio(const ApiContext&, http::Request& r, http::ResponseWriter& w) {
  AudioIndex index;
  if (Error e = json::DecodeJson(r.body, index)) {
    LogError("%v", e);
    return;
  }
  ResetAudio(index.index);
  RespondSuccess(w);
}

void PlayAudio(const ApiContext& ctx, http::Request& r,
               http::ResponseWriter& w) {
  LogDebug("PlayAudio");
  AudioIndex index;
  if (Error e = json::DecodeJson(r.body, index)) {
    LogError("%v", e);
    return;
  }
  PushCommand(ctx, Command<PlayerInfo>{
                       "player", "start",
                       PlayerInfo{std::to_string(index.index) + ".wav", 0, 5}});
  RespondSuccess(w);
}

}  // namespace hallorn::api
