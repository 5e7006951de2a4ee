// The broadcast-channel listener: joins the multicast group of the configured
// channel, checks each volume-control packet and sets the amplifier output
// with amixer, writing an operation-log line for each change.
//
// Tasks per start: a receive task and a heartbeat task; both end on a stop,
// which waits for them. One applier task, living as long as the object,
// applies accepted packets one by one in arrival order, so the receive task
// never waits for amixer.
//
// Thread-safety: every public operation may be called from any thread.
// globalVolume, isMuted, isPermanent and lastMessageID change together under
// one lock (State() reads them under it); the status text has a lock of its
// own. Volume changes (packets, ResumeVolume) are serialised with their
// amixer call, so the output and globalVolume never disagree. Start, restart
// and stop are serialised among themselves.
#pragma once

#include <atomic>
#include <chrono>
#include <condition_variable>
#include <cstdint>
#include <deque>
#include <functional>
#include <mutex>
#include <string>
#include <thread>

#include <netinet/in.h>

#include "broadcast/packet.hpp"
#include "common/error.hpp"

namespace hallorn {
class ConfigStore;
}

namespace hallorn::broadcast {

struct ListenerOptions {
  // Without a heartbeat packet for this long the status turns "offline".
  std::chrono::milliseconds heartbeat_window{18000};
  // How long one read waits; bounds how long a stop waits for the receive
  // task.
  std::chrono::milliseconds read_deadline{2000};
  std::string amixer = "/usr/bin/amixer";
  // Accepted packets waiting for the applier; beyond this a flood is dropped
  // rather than held in memory.
  size_t apply_queue_capacity = 1024;
};

struct ChannelAddress {
  std::string address;  // group address text (channels 11-15: as configured)
  int64_t port = 0;
};

// Whether the listener can follow the channel: an IPv4 multicast group
// (224.0.0.0/4) and a port 1-65535. The error says which is wrong.
Error CheckGroup(const ChannelAddress& channel);

// What a start does when its socket cannot be set up.
enum class SetupFailure {
  // The start-up rule: a group that cannot be joined ends the process with a
  // fatal log line (a socket that cannot be bound is only logged, and the
  // heartbeat task runs on until the next stop).
  kFatal,
  // A change asked for over the API: any set-up error is logged at error
  // level and the listener stays stopped ("offline"); the service goes on.
  kStayStopped,
};

// What the device information and volume handlers read.
struct ListenerState {
  int global_volume = 0;
  bool is_muted = false;
  int is_permanent = 0;
  uint32_t last_message_id = 0;
  std::string status;  // "online", "offline", or "" before the first start
};

class BroadcastListener {
 public:
  // Receives each operation-log line ("VolumeControl,...") for
  // writelog-channel; called after the volume is set.
  using OperationLog = std::function<void(const std::string& line)>;

  // `config_dir` is the -configPath prefix: exactly "../docs/etc/" (the
  // development tree) listens without joining the group.
  BroadcastListener(ConfigStore* store, std::string config_dir,
                    OperationLog operation_log, ListenerOptions options = {});
  // Stops a running listener and the applier.
  ~BroadcastListener();
  BroadcastListener(const BroadcastListener&) = delete;
  BroadcastListener& operator=(const BroadcastListener&) = delete;

  // Group and port of [broadcast-channel] choose_channel.
  ChannelAddress GetAddress();

  // Resets the volume state, binds and joins the group's socket, and starts
  // the two tasks for it; returns once the socket receives (or why it could
  // not be set up, already logged). A listener still running is stopped
  // first.
  Error StartListener(const std::string& address, int64_t port,
                      SetupFailure on_failure = SetupFailure::kFatal);
  // Stop (if ever started), then start.
  Error RestartListener(const std::string& address, int64_t port,
                        SetupFailure on_failure = SetupFailure::kFatal);
  // Raises the stop request and waits until both tasks have ended. Packets
  // accepted but not yet applied are dropped; one being applied is waited
  // for.
  void StopListener();

  // Back to the configured output volume unless a permanent command is in
  // force.
  void ResumeVolume();
  // Applies one accepted packet (synchronously; the receive task goes through
  // the applier).
  void SetMulticastVolume(const VolumeControlPacket& packet);

  // The configured output level ([volume] volume_out) as a percentage for
  // the model; remembers the model for the amixer argument form.
  int GetInitGlobalVolume();
  // globalVolume = GetInitGlobalVolume(), after new output settings.
  void ResetGlobalVolume();
  // The volume settings put the amplifier at `volume` percent by their own
  // level table: globalVolume follows, so that the next step starts from the
  // level the amplifier has. `apply` sets the amplifier; packets are not
  // applied meanwhile, so the output and globalVolume never disagree.
  void FollowOutputVolume(int volume, const std::function<void()>& apply);

  ListenerState State() const;

 private:
  void SetOriginVolume(int volume);
  void SetStatus(const char* text);
  void Heartbeat();  // a heartbeat packet: online now, restart the window
  void StopLocked();
  Result<int> OpenSocket(const std::string& address, int64_t port,
                         SetupFailure on_failure, in_addr& group);
  void ReceiveLoop(int fd, in_addr group);
  void HeartbeatLoop();
  void ApplyLoop();
  void Push(const std::string& line);

  ConfigStore* const store_;
  const std::string config_dir_;
  const OperationLog operation_log_;
  const ListenerOptions options_;

  // Start, restart and stop, one at a time.
  std::mutex control_mutex_;
  bool ever_started_ = false;   // guarded by control_mutex_
  std::thread receive_task_;    // guarded by control_mutex_
  std::thread heartbeat_task_;  // guarded by control_mutex_
  std::atomic<bool> stop_requested_{false};

  // Held across a volume change and its amixer call; order: apply, state.
  std::mutex apply_mutex_;
  mutable std::mutex state_mutex_;
  int global_volume_ = 0;         // guarded by state_mutex_
  bool is_muted_ = false;         // guarded by state_mutex_
  int is_permanent_ = 0;          // guarded by state_mutex_
  uint32_t last_message_id_ = 0;  // guarded by state_mutex_
  std::string cached_model_;      // guarded by state_mutex_

  mutable std::mutex status_mutex_;
  std::string status_;  // guarded by status_mutex_

  // The heartbeat signal (capacity one) and the stop wake-up.
  std::mutex heartbeat_mutex_;
  std::condition_variable heartbeat_cv_;
  bool heartbeat_pending_ = false;  // guarded by heartbeat_mutex_

  std::mutex queue_mutex_;
  std::condition_variable queue_cv_;
  std::deque<VolumeControlPacket> queue_;  // guarded by queue_mutex_
  bool applying_ = false;  // a packet is being applied; guarded likewise
  bool closing_ = false;   // guarded by queue_mutex_
  std::thread apply_task_;
};

}  // namespace hallorn::broadcast
