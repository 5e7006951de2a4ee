/*
 * Answers the HTTP calls that read and save the volume levels, the source priorities and the
 * broadcast channel settings, and applies a save to the running device. The getters build their
 * reply from the speaker and volume ini values in the shared ConfigStore. The setters decode the
 * body, put the values into one store edit, give up at the first refused value, and save. Only
 * after that edit has ended do they publish to Redis, run amixer or restart the listener. A failed
 * save does not stop those steps: it is remembered and answered as a server error at the end.
 */
#include "api/volume.hpp"

#include <fcntl.h>
#include <unistd.h>

#include <algorithm>

#include "api/binding.hpp"
#include "api/respond.hpp"
#include "broadcast/listener.hpp"
#include "bus/redis.hpp"
#include "common/log.hpp"
#include "common/text.hpp"
#include "device/exec.hpp"
#include "json/codec.hpp"
#include "json/record_format.hpp"

namespace hallorn::api {

using hallorn::AppendValue;

namespace {

constexpr const char* kAmixer = "/usr/bin/amixer";
// The volume and priority saves answer a body they cannot take with an
// empty reply, as the front end expects; the broadcast channel's save with
// the bad-request reply.
constexpr Refusal kVolumeRefused = Refusal::EmptyReply();
constexpr Refusal kVcMulticastRefused =
    Refusal::BadRequestReply("decode Multicast failure");
constexpr const char* kGpio133 = "/sys/class/gpio/gpio133/value";
// SetVcMulticast forces the table to this length, and the header declares its FixedList with the
// same 5, so the two change together.
constexpr size_t kUserChannels = 5;  // channels 11 to 15

// Message sent after a volume save. It shares its Redis channel with PriorityWebSet, and the type
// text, "volume" or "priority", tells the two apart.
struct VolumeWebSet {
  volume::AppVolume appVolume;
  std::string type;
};
BOOST_DESCRIBE_STRUCT(VolumeWebSet, (), (appVolume, type))

struct PriorityWebSet {
  // This is the whole VolumePriority record, not its list, so the message nests one "mebers"
  // inside another.
  VolumePriority mebers;
  std::string type;
};
BOOST_DESCRIBE_STRUCT(PriorityWebSet, (), (mebers, type))

// The twelve per-source volumes by key, in record order.
template <class F>
void ForEachSourceVolume(volume::AppVolume& v, F f) {
  // GetVolumeFromFile and SetVolume both walk this list, so a key is read and written under the
  // same name. The callback gets a reference and may therefore fill the field in.
  f("sip_volume", v.sip_volume);
  f("onvif_volume", v.onvif_volume);
  f("broadcast_volume", v.broadcast_volume);
  int32_t* multicast[] = {&v.multicast_1_volume, &v.multicast_2_volume,
                          &v.multicast_3_volume, &v.multicast_4_volume,
                          &v.multicast_5_volume, &v.multicast_6_volume,
                          &v.multicast_7_volume, &v.multicast_8_volume,
                          &v.multicast_9_volume};
  // The keys count from 1 and the array from 0: index 0 is "multicast_1_volume", index 8 is
  // "multicast_9_volume".
  for (int i = 0; i < 9; ++i) {
    f("multicast_" + std::to_string(i + 1) + "_volume", *multicast[i]);
  }
}

int32_t ReadInt(const std::string& text) {
  return static_cast<int32_t>(ParseInt(text));
}

// Creates (with `permission`) or truncates the file and writes all of `data`.
Error WriteFile(const char* path, std::string_view data, mode_t permission) {
  int fd = open(path, O_WRONLY | O_CREAT | O_TRUNC | O_CLOEXEC, permission);
  if (fd < 0) return Error(ErrnoText(errno));
  // One write call, with no loop for the rest: a count below data.size() is reported as an error.
  ssize_t n = write(fd, data.data(), data.size());
  Error err;
  if (n < 0) {
    err = Error(ErrnoText(errno));
  } else if (static_cast<size_t>(n) < data.size()) {
    err = Error("short write");
  }
  // The file is closed on the failure paths too, but an earlier error wins. Its errno text was
  // taken before close could change errno.
  if (close(fd) != 0 && !err) err = Error(ErrnoText(errno));
  return err;
}

// Without a Redis client the message is skipped silently, and the save goes on as usual.
void PublishWebSet(const ApiContext& ctx, const std::string& message) {
  if (ctx.redis) ctx.redis->Publish(bus::kVolumeWebSetChannel, message);
}

}  // namespace

// The steps are uneven: level 1 gives 19, level 5 gives 88 and level 9 gives 99. A level outside 0
// to 9 gives 0.
int OutputLevelPercentage(int64_t level) {
  static constexpr int kPercent[] = {0, 19, 47, 66, 81, 88, 90, 92, 95, 99};
  return level >= 0 && level <= 9 ? kPercent[level] : 0;
}

// A negative level means that SetVolume leaves the microphone control alone, while a level above 9
// still yields a value, 0. For example, 5 gives 27, 12 gives 0 and -1 gives nullopt.
std::optional<int> MicrophoneControlValue(int64_t level) {
  static constexpr int kValue[] = {0, 21, 23, 24, 26, 27, 28, 29, 30, 31};
  if (level < 0) return std::nullopt;
  return level <= 9 ? kValue[level] : 0;
}

// Serves GetVolume as the reply and SetVolume as the starting point of a save.
Volume GetVolumeFromFile(const ApiContext& ctx) {
  ConfigStore& s = *ctx.store;
  auto vol = [&s](const char* key) { return s.ParseVolumeIni("volume", key); };
  Volume v;
  MasterVolume& m = v.masterVolume;
  m.volume_in = ReadInt(vol("volume_in"));
  m.volume_out = ReadInt(vol("volume_out"));
  m.key_beep = IniBool(vol("key_beep"));
  m.incoming_audio_output = vol("incoming_audio_output");
  m.outgoing_audio_output = vol("outgoing_audio_output");
  // This one setting lives in the speaker ini under "system", not in the volume ini with the
  // others, which is why SetVolume has to save two files.
  m.music_auto_resume = IniBool(s.ParseSpeakerIni("system", "music_auto_resume"));
  m.always_play_ip = IniBool(vol("always_play_ip"));
  m.enable_threshold = IniBool(vol("enable_threshold"));
  m.volume_threshold = ReadInt(vol("volume_threshold"));
  ForEachSourceVolume(v.appVolume, [&](const std::string& key, int32_t& out) {
    out = ReadInt(vol(key.c_str()));
  });
  return v;
}

void GetVolume(const ApiContext& ctx, http::Request&, http::ResponseWriter& w) {
  RespondData(w, GetVolumeFromFile(ctx));
}

void SetVolume(const ApiContext& ctx, http::Request& r,
               http::ResponseWriter& w) {
  // Loaded from the store before the body is applied, so a field that TakeSettings leaves
  // untouched is saved back with its stored value.
  Volume v = GetVolumeFromFile(ctx);
  if (!TakeSettings(r, w, kVolumeRefused, v)) return;
  const MasterVolume& m = v.masterVolume;
  Error save_error;
  {
    auto edit = ctx.store->BeginEdit();
    Error refused;
    // Once one value is refused, the later calls do nothing, so `refused` keeps the first error.
    auto set = [&edit, &refused](const char* key, const std::string& value) {
      if (!refused) refused = edit.SetVolumeIni("volume", key, value);
    };
    set("volume_in", std::to_string(m.volume_in));
    set("volume_out", std::to_string(m.volume_out));
    set("key_beep", IniBoolText(m.key_beep));
    set("incoming_audio_output", m.incoming_audio_output);
    set("outgoing_audio_output", m.outgoing_audio_output);
    // `set` writes only to the volume ini, so this speaker value needs the same guard of its own;
    // without it, a success here would overwrite an earlier refusal.
    if (!refused) {
      refused = edit.SetSpeakerIni("system", "music_auto_resume",
                                   IniBoolText(m.music_auto_resume));
    }
    set("always_play_ip", IniBoolText(m.always_play_ip));
    set("enable_threshold", IniBoolText(m.enable_threshold));
    set("volume_threshold", std::to_string(m.volume_threshold));
    ForEachSourceVolume(v.appVolume, [&](const std::string& key, int32_t& x) {
      set(key.c_str(), std::to_string(x));
    });
    // The return comes before both Save calls and before the publish and the mixer commands.
    if (refused) {
      Refuse(w, kVolumeRefused, refused);
      return;
    }
    save_error = edit.SaveSpeakerIni();
    // Both files are tried even if the first fails. When both fail, the volume ini's error is the
    // one kept.
    if (Error e = edit.SaveVolumeIni()) save_error = e;
  }
  // Carries the per-source volumes only; the master levels are not part of the message.
  PublishWebSet(ctx, json::EncodeJson(VolumeWebSet{v.appVolume, "volume"}));
  const int master = OutputLevelPercentage(m.volume_out);
  // Captures the percentage by value, so the callable does not depend on this call's locals when
  // it is handed to the listener.
  auto set_master = [master] {
    ExecCmd(kAmixer, {"-q", "sset", "'Master',0", std::to_string(master)});
  };
  // The broadcast listener's next step starts from the level set here.
  if (ctx.listener) {
    ctx.listener->FollowOutputVolume(master, set_master);
  } else {
    set_master();
  }
  if (std::optional<int> mic = MicrophoneControlValue(m.volume_in)) {
    ExecCmd(kAmixer,
            {"-q", "sset", "'ADC ALC Group 3 Right'", std::to_string(*mic)});
  }
  // Only models whose name starts with "Ry" have this pin driven: "speaker" writes 1 and "lineout"
  // writes 0. Any other output text leaves the pin as it is.
  if (ctx.store->ParseSpeakerIni("system", "model").starts_with("Ry")) {
    if (m.incoming_audio_output == "speaker") {
      WriteFile(kGpio133, "1", 0666);
    } else if (m.incoming_audio_output == "lineout") {
      WriteFile(kGpio133, "0", 0666);
    }
  }
  if (save_error) {
    InternalServerError(w, kSaveConfigFailure);
    return;
  }
  RespondSuccess(w);
}

void GetVolumePriority(const ApiContext& ctx, http::Request&,
                       http::ResponseWriter& w) {
  VolumePriority table;
  if (Error err = json::DecodeJson(
          ctx.store->ParseVolumeIni("priority", "value"), table)) {
    LogError("Error decoding JSON:%+v", err);
    return;
  }
  // A stored null list is answered as an empty one.
  std::vector<volume::Meber> rows = table.mebers.value_or(
      std::vector<volume::Meber>{});
  // The sort is stable, so sources of equal priority stay in their stored order.
  std::stable_sort(rows.begin(), rows.end(),
                   [](const volume::Meber& a, const volume::Meber& b) {
                     return a.priority < b.priority;
                   });
  constexpr std::string_view kScheduler = "SCHEDULER-AUDIO";
  std::string model = ctx.store->ParseSpeakerIni("system", "model");
  if (model.size() >= 5 && model.starts_with("PW84-")) {
    bool present = std::any_of(rows.begin(), rows.end(), [&](const auto& m) {
      return m.name == kScheduler;
    });
    // Added after the sort, so the new row stands last even behind a row of priority 9. A row
    // already stored keeps its own priority and its sorted place.
    if (!present) rows.push_back({5, std::string(kScheduler)});
  } else {
    // Drops the row from this reply only; the stored table is not changed.
    std::erase_if(rows, [&](const auto& m) { return m.name == kScheduler; });
  }
  RespondData(w, VolumePriority{std::move(rows)});
}

void SetVolumePriority(const ApiContext& ctx, http::Request& r,
                       http::ResponseWriter& w) {
  VolumePriority table;
  // The body is the bare list. It is decoded into the record's member, so the text stored below
  // has the wrapped form that GetVolumePriority decodes.
  if (!DecodeBody(r, w, kVolumeRefused, table.mebers)) return;
  std::string text = json::EncodeJson(table);
  Error save_error;
  {
    auto edit = ctx.store->BeginEdit();
    // The whole table goes into one ini value as JSON text, so that text is checked before it is
    // set.
    Error refused = CheckJsonSetting("value", text);
    if (!refused) refused = edit.SetVolumeIni("priority", "value", text);
    if (refused) {
      Refuse(w, kVolumeRefused, refused);
      return;
    }
    save_error = edit.SaveVolumeIni();
  }
  PublishWebSet(ctx, json::EncodeJson(PriorityWebSet{table, "priority"}));
  if (save_error) {
    InternalServerError(w, kSaveConfigFailure);
    return;
  }
  RespondSuccess(w);
}

void GetVcMulticast(const ApiContext& ctx, http::Request&,
                    http::ResponseWriter& w) {
  ConfigStore& s = *ctx.store;
  auto bc = [&s](const std::string& key) {
    return s.ParseSpeakerIni("broadcast-channel", key);
  };
  VcMulticast reply;
  reply.enable = IniBool(bc("enable"));
  reply.choose_channel = ReadInt(bc("choose_channel"));
  // The reply has a row for each of channels 11 to 15, stored or not. Channel 12, for example, is
  // read from "channel_12" and "channel_12_port".
  for (int channel = 11; channel < 11 + static_cast<int>(kUserChannels);
       ++channel) {
    VcMulticastItem item;
    item.channel = channel;
    std::string key = "channel_" + std::to_string(channel);
    std::string address = bc(key);
    // Without an address the port is not read either: the row keeps an empty address and port 0.
    if (!address.empty()) {
      item.multicast_address = address;
      item.multicast_port = ReadInt(bc(key + "_port"));
    }
    reply.tableData.push_back(std::move(item));
  }
  RespondData(w, reply);
}

namespace {

// The group an enabled listener would follow after the save: for one of the
// user channels, the body's entry for it (the last one wins, as when
// writing) or else the stored one. The fixed channels are always valid.
Error CheckChosenChannel(const ApiContext& ctx, const VcMulticast& v) {
  constexpr int kFirstUserChannel = 11;
  const int chosen = v.choose_channel;
  // A disabled listener, or a choice outside 11 to 15, passes without a look at any address.
  if (!v.enable || chosen < kFirstUserChannel ||
      chosen >= kFirstUserChannel + static_cast<int>(kUserChannels)) {
    return {};
  }
  std::string key = "channel_" + std::to_string(chosen);
  broadcast::ChannelAddress channel{
      ctx.store->ParseSpeakerIni("broadcast-channel", key),
      ParseInt(ctx.store->ParseSpeakerIni("broadcast-channel", key + "_port"))};
  // There is no break, so with two entries for channel 12 the later one is checked, and the later
  // one is also what the save leaves stored.
  for (const VcMulticastItem& item : v.tableData) {
    if (item.channel == chosen) {
      channel = {item.multicast_address, item.multicast_port};
    }
  }
  Error e = broadcast::CheckGroup(channel);
  return e ? Error(key + ": " + e.text()) : Error();
}

}  // namespace

void SetVcMulticast(const ApiContext& ctx, http::Request& r,
                    http::ResponseWriter& w) {
  LogDebug("SetVcMulticast");
  LogInfo("SetVcMulticast");
  VcMulticast v;
  if (!TakeSettings(r, w, kVcMulticastRefused, v)) return;
  // Done before the check, so that CheckChosenChannel sees exactly the rows that will be written.
  // A longer list is cut to five and a shorter one is filled with default rows.
  v.tableData.resize(kUserChannels);
  // A group the listener cannot join would stop it (or, at the next start,
  // the service): refuse it before anything is stored.
  if (Error err = CheckChosenChannel(ctx, v)) {
    LogError("%v", err);
    BadRequest(w, err.text());
    return;
  }
  Error save_error;
  {
    auto edit = ctx.store->BeginEdit();
    Error refused;
    auto set = [&edit, &refused](const std::string& key,
                                 const std::string& value) {
      if (!refused)
        refused = edit.SetSpeakerIni("broadcast-channel", key, value);
    };
    set("enable", IniBoolText(v.enable));
    set("choose_channel", std::to_string(v.choose_channel));
    for (const VcMulticastItem& item : v.tableData) {
      std::string key = "channel_" + std::to_string(item.channel);
      set(key, item.multicast_address);
      set(key + "_port", std::to_string(item.multicast_port));
    }
    if (refused) {
      Refuse(w, kVcMulticastRefused, refused);
      return;
    }
    save_error = edit.SaveSpeakerIni();
  }
  if (ctx.listener) {
    // The flag is read back from the store and the address is asked of the listener, so the
    // restart does not take them from the request body. This runs even when saving the file
    // failed.
    if (ctx.store->ParseSpeakerIni("broadcast-channel", "enable") == "yes") {
      broadcast::ChannelAddress channel = ctx.listener->GetAddress();
      // Should the join or bind still fail, the listener stays stopped and
      // the service answers on.
      ctx.listener->RestartListener(channel.address, channel.port,
                                    broadcast::SetupFailure::kStayStopped);
    } else {
      ctx.listener->StopListener();
    }
  }
  if (save_error) {
    InternalServerError(w, kSaveConfigFailure);
    return;
  }
  RespondSuccess(w);
}

}  // namespace hallorn::api
