// Volume arbitration: keeps the audio sources that play now, picks the winner
// by priority, publishes the volume each playing source is to use, and
// switches the amplifier with the first and the last source.
//
// Thread-safety: the event task and the web-set task share one instance;
// each message, with its publication, is handled as one step under one lock.
#pragma once

#include <atomic>
#include <boost/describe.hpp>
#include <cstdint>
#include <functional>
#include <memory>
#include <mutex>
#include <string>
#include <string_view>
#include <thread>
#include <vector>

#include "common/error.hpp"

namespace hallorn {
class ConfigStore;
namespace bus {
class RedisClient;
class Subscription;
}  // namespace bus
}  // namespace hallorn

namespace hallorn::volume {

// One row of the priority table; a smaller number is more important.
struct Meber {
  int32_t priority = 0;
  std::string name;
};
BOOST_DESCRIBE_STRUCT(Meber, (), (priority, name))

struct VolumeMebers {
  std::vector<Meber> mebers;
};
BOOST_DESCRIBE_STRUCT(VolumeMebers, (), (mebers))

// The configured volume of each source.
struct AppVolume {
  int32_t sip_volume = 0;
  int32_t onvif_volume = 0;
  int32_t broadcast_volume = 0;
  int32_t multicast_1_volume = 0;
  int32_t multicast_2_volume = 0;
  int32_t multicast_3_volume = 0;
  int32_t multicast_4_volume = 0;
  int32_t multicast_5_volume = 0;
  int32_t multicast_6_volume = 0;
  int32_t multicast_7_volume = 0;
  int32_t multicast_8_volume = 0;
  int32_t multicast_9_volume = 0;
};
BOOST_DESCRIBE_STRUCT(AppVolume, (),
                      (sip_volume, onvif_volume, broadcast_volume,
                       multicast_1_volume, multicast_2_volume,
                       multicast_3_volume, multicast_4_volume,
                       multicast_5_volume, multicast_6_volume,
                       multicast_7_volume, multicast_8_volume,
                       multicast_9_volume))

// A source starting ("on") or stopping ("off").
struct VolumeEvent {
  std::string Name;
  std::string Action;
};
BOOST_DESCRIBE_STRUCT(VolumeEvent, (), (Name, Action))

// A change from the volume settings: "volume", "priority" or "broadcast".
struct WebMessage {
  std::string type;
  AppVolume appVolume;
  VolumeMebers mebers;
};
BOOST_DESCRIBE_STRUCT(WebMessage, (), (type, appVolume, mebers))

struct VolumeControlDeps {
  ConfigStore* store = nullptr;
  bus::RedisClient* redis = nullptr;  // none: no subscriptions (tests)
  // The broadcast-channel listener's ResumeVolume.
  std::function<void()> resume_volume;
  // Runs the amplifier script with "0" (on) or "1" (off); by default
  // /etc/scripts/pa_mute.sh through the command runner.
  std::function<void(const std::string&)> amplifier;
  // Publishes on volume-value-channel; by default through `redis`.
  std::function<Error(std::string_view)> publish;
};

class VolumeControlImpl {
 public:
  explicit VolumeControlImpl(VolumeControlDeps deps);
  ~VolumeControlImpl();
  VolumeControlImpl(const VolumeControlImpl&) = delete;
  VolumeControlImpl& operator=(const VolumeControlImpl&) = delete;

  // Reads the volumes and the priority table, then subscribes to both
  // channels. An undecodable table is logged and returned before
  // subscribing: the service then stays inactive.
  Error Init();
  // Init, then the two tasks.
  void Run();

  // One message of each channel, as the tasks handle them.
  void HandleVolumeEvent(std::string_view payload);
  void HandleWebSet(std::string_view payload);

  // Queries over the state (each takes the lock).
  bool IsNameInMebers(std::string_view name);
  static bool IsNameLegal(std::string_view name);
  int32_t CurrentPriority();
  std::string CurrentPriorityName();
  std::vector<std::string> CurrentMebers();

 private:
  // Callers hold mutex_.
  bool FindPriorityByName(std::string_view name, int32_t* priority) const;
  int32_t GetHighestPriorityInCurrentMebers() const;
  void RecomputeWinner();
  void PublishVolumeMsg(std::string_view mode);
  void Loop(bus::Subscription* subscription,
            void (VolumeControlImpl::*handle)(std::string_view));

  VolumeControlDeps deps_;
  std::mutex mutex_;
  VolumeMebers mebers_;
  int32_t current_priority_ = 0;
  std::string current_priority_name_;
  std::vector<std::string> current_mebers_;
  AppVolume app_volume_;
  bool amplifier_switch_ = false;

  std::unique_ptr<bus::Subscription> events_;
  std::unique_ptr<bus::Subscription> web_sets_;
  std::atomic<bool> stopping_{false};
  std::vector<std::thread> tasks_;
};

}  // namespace hallorn::volume
