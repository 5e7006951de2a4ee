/*
 * Decides which of the playing audio sources gets its volume. Two threads pass JSON messages from
 * their subscriptions to the handlers, one for sources starting and stopping, one for changed
 * settings. Both handlers work under one mutex on the same state: the playing names, the priority
 * table, the configured volumes and the current winner. The winner is settled first and the
 * outgoing message is then built from it. Init must come before the threads, since it creates the
 * subscriptions they read.
 */
#include "volume/volume_control.hpp"

#include <algorithm>
#include <cstdio>
#include <map>

#include "bus/redis.hpp"
#include "common/log.hpp"
#include "common/text.hpp"
#include "config/store.hpp"
#include "device/exec.hpp"
#include "json/codec.hpp"
#include "json/record_format.hpp"

namespace hallorn::volume {

// Records of this namespace print through the record formatter.
using hallorn::AppendValue;

namespace {

constexpr std::string_view kSip = "SIP";
constexpr std::string_view kOnvif = "ONVIF";
constexpr std::string_view kBroadcast = "BROADCAST";
constexpr std::string_view kMulticast = "MULTICAST";
constexpr std::string_view kSchedulerAudio = "SCHEDULER-AUDIO";

// Highest priority number that can win: anything at or above it loses to
// the start value of the recomputation.
constexpr int32_t kNoWinner = 10;

// Maps an index of 0 to 8 to the fields numbered 1 to 9, so the array's order must follow the
// field numbers. The pointer refers into `v` and serves both reading and writing.
int32_t* MulticastVolume(AppVolume& v, int i) {
  int32_t* volumes[] = {&v.multicast_1_volume, &v.multicast_2_volume,
                        &v.multicast_3_volume, &v.multicast_4_volume,
                        &v.multicast_5_volume, &v.multicast_6_volume,
                        &v.multicast_7_volume, &v.multicast_8_volume,
                        &v.multicast_9_volume};
  return volumes[i];
}

// Writes by length, so percent signs or NUL bytes in the text are harmless, and flushes so that
// the line appears at once even when stdout is a pipe.
void PrintLine(const std::string& text) {
  std::string line = text + "\n";
  fwrite(line.data(), 1, line.size(), stdout);
  fflush(stdout);
}

}  // namespace

VolumeControlImpl::VolumeControlImpl(VolumeControlDeps deps)
    : deps_(std::move(deps)) {
  if (!deps_.amplifier) {
    deps_.amplifier = [](const std::string& arg) {
      ExecCmd("/etc/scripts/pa_mute.sh", {arg});
    };
  }
  // The default uses the client without checking it, so a caller that passes no `redis` has to
  // supply its own `publish`. The client must outlive this object.
  if (!deps_.publish) {
    bus::RedisClient* redis = deps_.redis;
    deps_.publish = [redis](std::string_view message) {
      return redis->Publish(bus::kVolumeValueChannel, message);
    };
  }
}

VolumeControlImpl::~VolumeControlImpl() {
  // The flag must be set before joining, or the loops would not end. The joins finish before the
  // members are destroyed, so no thread is left using a subscription that is gone.
  stopping_ = true;
  for (std::thread& t : tasks_) t.join();
}

Error VolumeControlImpl::Init() {
  std::lock_guard lock(mutex_);
  AppVolume v;
  auto read = [this](const char* key) {
    return static_cast<int32_t>(
        ParseInt(deps_.store->ParseVolumeIni("volume", key)));
  };
  v.sip_volume = read("sip_volume");
  v.onvif_volume = read("onvif_volume");
  v.broadcast_volume = read("broadcast_volume");
  for (int i = 0; i < 9; ++i) {
    std::string key = "multicast_" + std::to_string(i + 1) + "_volume";
    *MulticastVolume(v, i) = read(key.c_str());
  }
  app_volume_ = v;
  // Decoded into a local first, so a failure leaves the previous table in place; the volumes read
  // above have been taken over by then.
  VolumeMebers table;
  if (Error err = json::DecodeJson(
          deps_.store->ParseVolumeIni("priority", "value"), table)) {
    LogError("%+v", err);
    return err;
  }
  mebers_ = std::move(table);
  // Zero stands for nobody playing, which makes PublishVolumeMsg send the configured volumes as
  // they are.
  current_priority_ = 0;
  current_priority_name_.clear();
  amplifier_switch_ = false;
  if (deps_.redis) {
    events_ = deps_.redis->Subscribe(std::string(bus::kVolumeEventChannel));
    web_sets_ =
        deps_.redis->Subscribe(std::string(bus::kVolumeWebSetChannel));
  }
  return Error();
}

void VolumeControlImpl::Run() {
  Init();
  // Without subscriptions (an undecodable table) the tasks would never
  // receive anything; they are not started at all.
  if (events_) {
    tasks_.emplace_back(&VolumeControlImpl::Loop, this, events_.get(),
                        &VolumeControlImpl::HandleVolumeEvent);
  }
  if (web_sets_) {
    tasks_.emplace_back(&VolumeControlImpl::Loop, this, web_sets_.get(),
                        &VolumeControlImpl::HandleWebSet);
  }
}

void VolumeControlImpl::Loop(
    bus::Subscription* subscription,
    void (VolumeControlImpl::*handle)(std::string_view)) {
  while (!stopping_) {
    // The wait is bounded so that a quiet channel still lets the loop look at stopping_ about
    // every 200 ms.
    std::optional<std::string> message =
        subscription->Next(std::chrono::milliseconds(200));
    if (message) (this->*handle)(*message);
  }
}

bool VolumeControlImpl::IsNameLegal(std::string_view name) {
  return name == kSip || name == kOnvif || name == kBroadcast ||
         name == kMulticast || name == kSchedulerAudio;
}

bool VolumeControlImpl::IsNameInMebers(std::string_view name) {
  std::lock_guard lock(mutex_);
  return std::find(current_mebers_.begin(), current_mebers_.end(), name) !=
         current_mebers_.end();
}

int32_t VolumeControlImpl::CurrentPriority() {
  std::lock_guard lock(mutex_);
  return current_priority_;
}

std::string VolumeControlImpl::CurrentPriorityName() {
  std::lock_guard lock(mutex_);
  return current_priority_name_;
}

std::vector<std::string> VolumeControlImpl::CurrentMebers() {
  std::lock_guard lock(mutex_);
  return current_mebers_;
}

bool VolumeControlImpl::FindPriorityByName(std::string_view name,
                                           int32_t* priority) const {
  for (const Meber& m : mebers_.mebers) {
    if (m.name == name) {
      *priority = m.priority;
      return true;
    }
  }
  return false;
}

// Names without a row in the table are passed over; this can happen to a playing source when a new
// table arrives. With SIP at 1 and MULTICAST at 4 both playing, the result is 1; with no match it
// is kNoWinner.
int32_t VolumeControlImpl::GetHighestPriorityInCurrentMebers() const {
  int32_t best = kNoWinner;
  for (const std::string& name : current_mebers_) {
    int32_t priority;
    if (FindPriorityByName(name, &priority) && priority < best) {
      best = priority;
    }
  }
  return best;
}

// The name is found by the number alone, so this relies on each priority belonging to one row. If
// no row has the number, the previous name stays.
void VolumeControlImpl::RecomputeWinner() {
  current_priority_ = GetHighestPriorityInCurrentMebers();
  for (const Meber& m : mebers_.mebers) {
    if (m.priority == current_priority_) {
      current_priority_name_ = m.name;
      break;
    }
  }
}

// Suppose the table gives SIP 1 and BROADCAST 3, and BROADCAST is playing. SIP "on" wins because 1
// < 3, and the message holds SIP's volume and -1 for BROADCAST. SIP "off" recomputes the best as
// 3, and BROADCAST gets its volume back. The callbacks run with mutex_ held, so they must not call
// the locking queries of this object.
void VolumeControlImpl::HandleVolumeEvent(std::string_view payload) {
  VolumeEvent event;
  if (Error err = json::DecodeJson(payload, event)) {
    PrintLine("Error decoding JSON: " + err.text());
    return;
  }
  LogInfo("Received message:%+v", event);
  std::lock_guard lock(mutex_);
  if (event.Action == "on") {
    // Searched directly rather than through IsNameInMebers, which would lock mutex_ a second time
    // and deadlock.
    bool playing = std::find(current_mebers_.begin(), current_mebers_.end(),
                             event.Name) != current_mebers_.end();
    // Dropping a repeated "on" keeps each name in the list at most once, so a single "off" ends
    // the source however many "on" messages came before.
    if (playing || !IsNameLegal(event.Name)) return;
    if (!amplifier_switch_) {
      deps_.amplifier("0");
      amplifier_switch_ = true;
    }
    int32_t priority;
    if (!FindPriorityByName(event.Name, &priority)) {
      LogError("findPriorityByName no such name %+v", event.Name);
      return;
    }
    if (current_mebers_.empty()) {
      current_priority_ = priority;
      current_priority_name_ = event.Name;
      current_mebers_.push_back(event.Name);
      return;
    }
    current_mebers_.push_back(event.Name);
    // On equal priorities the source that already holds the win keeps it.
    if (priority < current_priority_) {
      current_priority_ = priority;
      current_priority_name_ = event.Name;
    }
    PublishVolumeMsg("control");
  } else if (event.Action == "off") {
    // Has to come before the winner is recomputed below, since it asks whether the source now
    // stopping was the winner.
    if (event.Name == current_priority_name_ &&
        IniBool(deps_.store->ParseSpeakerIni("broadcast-channel", "enable")) &&
        deps_.resume_volume) {
      deps_.resume_volume();
    }
    std::erase(current_mebers_, event.Name);
    if (!current_mebers_.empty()) {
      RecomputeWinner();
    } else {
      current_priority_ = 0;
      current_priority_name_.clear();
      if (amplifier_switch_) {
        deps_.amplifier("1");
        amplifier_switch_ = false;
      }
    }
    // After the last source has stopped, the priority is 0 and this sends all configured volumes.
    PublishVolumeMsg("control");
  }
}

void VolumeControlImpl::HandleWebSet(std::string_view payload) {
  WebMessage message;
  if (Error err = json::DecodeJson(payload, message)) {
    LogError("Error decoding redis JSON:%+v", err);
    return;
  }
  std::lock_guard lock(mutex_);
  if (message.type == "volume") {
    app_volume_ = message.appVolume;
    LogInfo("Received message:%+v", app_volume_);
    PublishVolumeMsg("control");
  } else if (message.type == "priority") {
    mebers_ = std::move(message.mebers);
    LogInfo("Received message:%+v", mebers_);
    // A new table can move the win between sources that are already playing, without any of them
    // starting or stopping.
    RecomputeWinner();
    PublishVolumeMsg("control");
  } else if (message.type == "broadcast") {
    int32_t volume = message.appVolume.broadcast_volume;
    // A value outside 0 to 100 leaves the old volume standing. This branch only stores the volume,
    // which goes out with a later message.
    if (volume >= 0 && volume <= 100) app_volume_.broadcast_volume = volume;
    LogInfo("Received broadcast volume:%+v", app_volume_.broadcast_volume);
  }
}

void VolumeControlImpl::PublishVolumeMsg(std::string_view mode) {
  if (mode != "control") return;
  LogDebug("s.CurrentMebers:%+v, s.CurrentPriority:%d, s.CurrentPriorityName:%s",
           current_mebers_, current_priority_, current_priority_name_);
  std::string message;
  if (current_priority_ <= 0) {
    message = json::EncodeJson(app_volume_);
  } else {
    // Holds keys for playing sources only; a source that is not playing is absent rather than set
    // to 0.
    std::map<std::string, int32_t> volumes;
    for (const std::string& name : current_mebers_) {
      bool wins = name == current_priority_name_;
      if (name == kSip) {
        volumes["sip_volume"] = wins ? app_volume_.sip_volume : 0;
      } else if (name == kOnvif) {
        volumes["onvif_volume"] = wins ? app_volume_.onvif_volume : 0;
      } else if (name == kBroadcast) {
        volumes["broadcast_volume"] = wins ? app_volume_.broadcast_volume : -1;
      } else if (name == kMulticast) {
        // The nine multicast volumes share one source name, so they win or lose together.
        for (int i = 0; i < 9; ++i) {
          volumes["multicast_" + std::to_string(i + 1) + "_volume"] =
              wins ? *MulticastVolume(app_volume_, i) : 0;
        }
      } else if (name == kSchedulerAudio) {
        // This source has no field in AppVolume and plays at a fixed 100 when it wins.
        volumes["audio_volume"] = wins ? 100 : 0;
      }
    }
    message = json::EncodeJson(volumes);
  }
  // A failed publication is logged and not repeated; the changed state stays, and the next message
  // is built from it.
  if (Error err = deps_.publish(message)) {
    LogError("Publish Volume error %+v", err);
  }
}

}  // namespace hallorn::volume
