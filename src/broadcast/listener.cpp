/*
 * Receives volume commands sent to a multicast group and applies them through amixer. The receive
 * thread filters and parses datagrams and queues the commands; the apply thread, which lives as
 * long as the object, takes them off and runs the slow mixer call. Heartbeats skip the queue and
 * feed a third thread that tracks online or offline. control_mutex_ orders starts and stops, and
 * apply_mutex_ keeps a volume change and its mixer call together. state_mutex_ guards just the
 * stored values and is released before amixer runs.
 */
#include "broadcast/listener.hpp"

#include <arpa/inet.h>
#include <netinet/in.h>
#include <sys/socket.h>
#include <unistd.h>

#include <algorithm>
#include <cerrno>
#include <vector>

#include "common/log.hpp"
#include "common/text.hpp"
#include "config/store.hpp"
#include "device/exec.hpp"

namespace hallorn::broadcast {

namespace {

constexpr const char* kDefaultGroup = "239.255.100.1";
constexpr int64_t kDefaultPort = 8301;
// The development tree has no multicast route; its listener binds only.
constexpr const char* kDevelopmentConfigDir = "../docs/etc/";
// recvmsg cuts a longer datagram to this size.
constexpr size_t kReceiveBufferSize = 1024;

// amixer percentages of output levels 0 to 9, per model.
constexpr int kLevelsQm58[10] = {0, 71, 75, 78, 82, 86, 90, 93, 96, 99};
constexpr int kLevelsDh62[10] = {0, 19, 35, 47, 58, 67, 73, 79, 86, 91};
constexpr int kLevelsTk36[10] = {0, 41, 53, 62, 68, 76, 83, 89, 95, 98};
constexpr int kLevelsOther[10] = {0, 43, 70, 74, 78, 82, 86, 90, 95, 99};
constexpr int kUnknownLevelVolume = 50;

// The result is indexed by level, which the caller must first check to be 0 to 9. Level 3 gives 47
// for "DK62" and 74 for a model not listed.
const int* LevelTable(const std::string& model) {
  if (model == "QM58" || model == "QT58") return kLevelsQm58;
  if (model == "DH62" || model == "DK62") return kLevelsDh62;
  if (model == "TK36") return kLevelsTk36;
  return kLevelsOther;
}

int Clamp(int v) { return std::clamp(v, 0, 100); }

// Builds the operation log text, for example "VolumeControl,Mute,Volume:0".
std::string VolumeLine(const char* operation, int volume) {
  return Sprintf("VolumeControl,%s,Volume:%d", operation, volume);
}

Error SocketError(const char* op, int err) {
  return Error(Sprintf("%s: %s", op, ErrnoText(err)));
}

}  // namespace

Error CheckGroup(const ChannelAddress& channel) {
  in_addr group{};
  if (inet_pton(AF_INET, channel.address.c_str(), &group) != 1 ||
      !IN_MULTICAST(ntohl(group.s_addr))) {
    return Error(
        Sprintf("address %s is not a multicast group", channel.address));
  }
  if (channel.port < 1 || channel.port > 65535) {
    return Error(Sprintf("port %d out of range", channel.port));
  }
  return {};
}

BroadcastListener::BroadcastListener(ConfigStore* store, std::string config_dir,
                                     OperationLog operation_log,
                                     ListenerOptions options)
    : store_(store),
      config_dir_(std::move(config_dir)),
      operation_log_(std::move(operation_log)),
      options_(std::move(options)) {
  // Started in the body, when all members are built; the loop uses the queue, its mutex and its
  // condition variable at once.
  apply_task_ = std::thread(&BroadcastListener::ApplyLoop, this);
}

// Stops the receive thread first, so nothing can be queued any more, then ends the apply thread.
// The join is required, because destroying a joinable std::thread terminates the process.
BroadcastListener::~BroadcastListener() {
  {
    std::lock_guard control(control_mutex_);
    StopLocked();
  }
  {
    std::lock_guard lock(queue_mutex_);
    closing_ = true;
  }
  queue_cv_.notify_all();
  apply_task_.join();
}

ChannelAddress BroadcastListener::GetAddress() {
  int64_t channel =
      ParseInt(store_->ParseSpeakerIni("broadcast-channel", "choose_channel"));
  if (channel >= 2 && channel <= 10) {
    return {Sprintf("239.255.100.%d", channel), kDefaultPort};
  }
  if (channel >= 11 && channel <= 15) {
    std::string key = Sprintf("channel_%d", channel);
    return {
        store_->ParseSpeakerIni("broadcast-channel", key),
        ParseInt(store_->ParseSpeakerIni("broadcast-channel", key + "_port"))};
  }
  return {kDefaultGroup, kDefaultPort};
}

// Turns the configured output level into an amixer percentage and, as a side effect, caches the
// model that SetOriginVolume needs. It locks state_mutex_ itself, so callers call it before taking
// that lock.
int BroadcastListener::GetInitGlobalVolume() {
  std::string model = store_->ParseSpeakerIni("system", "model");
  // The fallback -1 lies outside 0 to 9 and so leads to kUnknownLevelVolume.
  int64_t level = ParseInt(store_->ParseVolumeIni("volume", "volume_out"), -1);
  int volume = (level >= 0 && level <= 9) ? LevelTable(model)[level]
                                          : kUnknownLevelVolume;
  {
    std::lock_guard lock(state_mutex_);
    cached_model_ = std::move(model);
  }
  LogInfo("originVolume: %d", volume);
  return volume;
}

// Changes the stored volume alone: amixer is not run, and the mute and permanent flags stay as
// they are.
void BroadcastListener::ResetGlobalVolume() {
  int volume = GetInitGlobalVolume();
  std::lock_guard lock(state_mutex_);
  global_volume_ = volume;
}

void BroadcastListener::FollowOutputVolume(int volume,
                                           const std::function<void()>& apply) {
  std::lock_guard apply_lock(apply_mutex_);
  GetInitGlobalVolume();  // refreshes the model the amixer argument needs
  {
    std::lock_guard lock(state_mutex_);
    global_volume_ = volume;
    is_muted_ = volume == 0;
  }
  // Runs with apply_mutex_ still held, so no packet's volume change can come between the stored
  // value and the caller's action.
  if (apply) apply();
}

// The two locks are taken one after the other, not nested. The volume fields belong to one moment,
// while the status may be slightly newer.
ListenerState BroadcastListener::State() const {
  ListenerState s;
  {
    std::lock_guard lock(state_mutex_);
    s.global_volume = global_volume_;
    s.is_muted = is_muted_;
    s.is_permanent = is_permanent_;
    s.last_message_id = last_message_id_;
  }
  std::lock_guard lock(status_mutex_);
  s.status = status_;
  return s;
}

void BroadcastListener::SetOriginVolume(int volume) {
  std::string model;
  {
    std::lock_guard lock(state_mutex_);
    // Copied so that the lock is not held while the external command runs.
    model = cached_model_;
  }
  // TK36's right channel sits five below its left one.
  std::string arg = model == "TK36" ? Sprintf("%d,%d", volume, volume - 5)
                                    : Sprintf("%d", volume);
  ExecCmd(options_.amixer, {"-q", "sset", "'Master',0", arg});
}

void BroadcastListener::SetStatus(const char* text) {
  std::lock_guard lock(status_mutex_);
  status_ = text;
}

void BroadcastListener::Push(const std::string& line) {
  // The log callback is optional, and calling an empty std::function would throw.
  if (operation_log_) operation_log_(line);
}

// Shows "online" at once and leaves a flag by which HeartbeatLoop moves its deadline. The flag is
// set under the mutex that loop waits with, so the wake-up cannot be lost.
void BroadcastListener::Heartbeat() {
  SetStatus("online");
  {
    std::lock_guard lock(heartbeat_mutex_);
    heartbeat_pending_ = true;  // a pending signal absorbs further ones
  }
  heartbeat_cv_.notify_all();
}

// Works out the new state under state_mutex_, then runs amixer and writes the log line after
// releasing it. An unknown command type leaves operation null and changes nothing.
void BroadcastListener::SetMulticastVolume(const VolumeControlPacket& p) {
  if (p.command_type == kHeartbeat) {
    Heartbeat();
    return;
  }
  // Covers both the state change and the mixer call, so the mixer ends up at the volume stored
  // last.
  std::lock_guard apply(apply_mutex_);
  const int value = std::min<int>(p.value, 100);
  const char* operation = nullptr;
  int output = 0;
  {
    std::lock_guard lock(state_mutex_);
    switch (p.command_type) {
      case kTemporaryRaise:
      case kTemporaryLower:
        // Steps stop at the ends: 95 raised by 10 gives 100, and 5 lowered by 10 gives 0.
        global_volume_ =
            Clamp(p.command_type == kTemporaryRaise ? global_volume_ + value
                                                    : global_volume_ - value);
        // Zero lets a later ResumeVolume go back to the configured level; the permanent commands
        // set 1 to prevent that.
        is_permanent_ = 0;
        operation = "TemporaryVolume";
        break;
      case kMute:
        is_permanent_ = 1;
        operation = "Mute";
        break;
      case kUnmute:
        is_permanent_ = 1;
        operation = "Unmute";
        break;
      case kFixedVolume:
        is_permanent_ = 1;
        global_volume_ = value;
        operation = "FixedVolume";
        break;
      case kPermanentRaise:
      case kPermanentLower:
        global_volume_ =
            Clamp(p.command_type == kPermanentRaise ? global_volume_ + value
                                                    : global_volume_ - value);
        is_permanent_ = 1;
        operation = "PermanentVolume";
        break;
      default:
        break;
    }
    if (operation != nullptr) {
      // Mute keeps globalVolume for a later Unmute or step.
      is_muted_ = p.command_type == kMute || global_volume_ == 0;
      // With a stored volume of 60, Mute sends 0 and a following Unmute sends 60. A raise by 10
      // while muted sends 70 and ends the mute.
      output = p.command_type == kMute ? 0 : global_volume_;
    }
  }
  if (operation == nullptr) {
    LogInfo("Not surpport CommandType");
  } else {
    SetOriginVolume(output);
    Push(VolumeLine(operation, output));
  }
  LogInfo("globalVolume: %d", State().global_volume);
}

// Returns to the configured level after temporary changes; after a permanent one it does nothing.
// apply_mutex_ is held from the test to the mixer call, so no packet can make the volume permanent
// in between.
void BroadcastListener::ResumeVolume() {
  std::lock_guard apply(apply_mutex_);
  {
    std::lock_guard lock(state_mutex_);
    if (is_permanent_ == 1) return;
  }
  int volume = GetInitGlobalVolume();
  {
    std::lock_guard lock(state_mutex_);
    global_volume_ = volume;
  }
  SetOriginVolume(volume);
  Push(VolumeLine("ResumeVolume", volume));
}

// Replaces any running listener. It resets the stored volume state from the configuration without
// running amixer, opens the socket and then starts the two tasks.
Error BroadcastListener::StartListener(const std::string& address,
                                       int64_t port, SetupFailure on_failure) {
  std::lock_guard control(control_mutex_);
  StopLocked();  // never two sockets or stray tasks
  ever_started_ = true;
  // Cleared after StopLocked has joined the old threads; earlier, one of them could miss the
  // request and keep running.
  stop_requested_ = false;
  int volume = GetInitGlobalVolume();
  {
    std::lock_guard lock(state_mutex_);
    // The parser is given this as the last seen id, so ids from an earlier run have no effect on
    // the new one.
    last_message_id_ = 0;
    global_volume_ = volume;
    is_muted_ = false;
    is_permanent_ = 0;
  }
  SetStatus("offline");
  in_addr group{};
  Result<int> fd = OpenSocket(address, port, on_failure, group);
  if (!fd.ok()) {
    // At start-up the heartbeat task still runs until the next stop, as
    // after any start; a change over the API leaves nothing running.
    if (on_failure == SetupFailure::kFatal) {
      heartbeat_task_ = std::thread(&BroadcastListener::HeartbeatLoop, this);
    }
    return fd.error();
  }
  heartbeat_task_ = std::thread(&BroadcastListener::HeartbeatLoop, this);
  // The receive thread takes over the descriptor and closes it when it ends. `group` was filled in
  // by OpenSocket.
  receive_task_ =
      std::thread(&BroadcastListener::ReceiveLoop, this, *fd, group);
  return {};
}

// The lock is released before StartListener, which takes it again. That call also repeats the
// stop, which normally finds nothing left to join; stopping here puts the log lines in order.
Error BroadcastListener::RestartListener(const std::string& address,
                                         int64_t port,
                                         SetupFailure on_failure) {
  {
    std::lock_guard control(control_mutex_);
    if (ever_started_) {
      LogInfo("Stopping old listener...");
      StopLocked();
    }
    LogInfo("Starting new listener...");
  }
  return StartListener(address, port, on_failure);
}

void BroadcastListener::StopListener() {
  std::lock_guard control(control_mutex_);
  if (ever_started_) {
    LogInfo("Stopping old listener...");
    StopLocked();
  }
  // Like "Starting new listener..." of a restart, also without an old one.
  LogInfo("Stoped new listener...");
}

// Needs control_mutex_, and may be called when nothing is running. On return both listener threads
// have ended, the queue is empty and no packet is being applied.
void BroadcastListener::StopLocked() {
  {
    std::lock_guard lock(heartbeat_mutex_);
    // Set under the mutex HeartbeatLoop waits with; otherwise the notification could fall between
    // its test and its wait and be lost.
    stop_requested_ = true;
  }
  heartbeat_cv_.notify_all();
  // Can take up to the socket's read deadline, after which the loop sees the request. It must come
  // before the queue is cleared, or the thread could add another packet.
  if (receive_task_.joinable()) receive_task_.join();
  if (heartbeat_task_.joinable()) heartbeat_task_.join();
  // What the stopped listener accepted must not change the volume after the
  // stop has returned.
  std::unique_lock lock(queue_mutex_);
  queue_.clear();
  // ApplyLoop clears applying_ after the packet's log callback has returned, so a callback on that
  // thread must not stop or restart the listener: this wait would not end.
  queue_cv_.wait(lock, [this] { return !applying_; });
}

// Reports offline when a whole window passes without a heartbeat. With a window of 30 seconds, a
// heartbeat at second 20 moves the deadline to second 50. The deadline is absolute, so a spurious
// wake-up does not extend it.
void BroadcastListener::HeartbeatLoop() {
  std::unique_lock lock(heartbeat_mutex_);
  auto deadline = std::chrono::steady_clock::now() + options_.heartbeat_window;
  while (!stop_requested_) {
    if (heartbeat_pending_) {
      heartbeat_pending_ = false;
      deadline = std::chrono::steady_clock::now() + options_.heartbeat_window;
      continue;
    }
    // The flags are tested again because a heartbeat or a stop can arrive just as the wait times
    // out; the next turn then handles it.
    if (heartbeat_cv_.wait_until(lock, deadline) == std::cv_status::timeout &&
        !stop_requested_ && !heartbeat_pending_) {
      SetStatus("offline");
      // Without a new deadline the next wait would return at once and the loop would spin.
      deadline = std::chrono::steady_clock::now() + options_.heartbeat_window;
    }
  }
  SetStatus("offline");
}

// Returns a bound socket that the caller must close, and writes the parsed address to `group`,
// which has to be zero on entry.
Result<int> BroadcastListener::OpenSocket(const std::string& address,
                                          int64_t port,
                                          SetupFailure on_failure,
                                          in_addr& group) {
  // Shared failure exit: logs, closes the descriptor if there is one (-1 means none yet) and
  // returns the error. Callers build the error from errno before this body runs, so close cannot
  // overwrite it.
  auto fail = [](int fd, const char* format, Error e) -> Result<int> {
    LogError(format, e);
    if (fd >= 0) close(fd);
    return e;
  };
  in6_addr ignored;
  bool is_ipv4 = inet_pton(AF_INET, address.c_str(), &group) == 1;
  // Refuses text that is a valid IPv6 address. Other text that is not IPv4 passes and leaves
  // `group` at zero.
  if (!is_ipv4 && inet_pton(AF_INET6, address.c_str(), &ignored) == 1) {
    return fail(-1, "listen multicast error: %v",
                Error(Sprintf("address %s: non-IPv4 address", address)));
  }
  // Port 0 passes, and bind then lets the kernel choose a free port.
  if (port < 0 || port > 65535) {
    return fail(
        -1, "listen multicast error: %v",
        Error(Sprintf("listen udp4 %s:%d: invalid port", address, port)));
  }
  int fd = socket(AF_INET, SOCK_DGRAM | SOCK_CLOEXEC, 0);
  if (fd < 0) {
    return fail(-1, "listen multicast error: %v", SocketError("socket", errno));
  }
  sockaddr_in local{};
  local.sin_family = AF_INET;
  local.sin_port = htons(static_cast<uint16_t>(port));
  local.sin_addr = group;  // 0.0.0.0 for a text that is not an address
  if (bind(fd, reinterpret_cast<sockaddr*>(&local), sizeof local) != 0) {
    return fail(fd, "listen multicast error: %v",
                Error(Sprintf("listen udp4 %s:%d: bind: %s", address, port,
                              ErrnoText(errno))));
  }
  const bool fatal = on_failure == SetupFailure::kFatal;
  if (config_dir_ != kDevelopmentConfigDir) {
    ip_mreqn join{};
    join.imr_multiaddr = group;  // interface left to the routing table
    if (setsockopt(fd, IPPROTO_IP, IP_ADD_MEMBERSHIP, &join, sizeof join) !=
        0) {
      Error e = SocketError("setsockopt", errno);
      if (fatal) LogFatal("JoinGroup error: %v", e);
      return fail(fd, "JoinGroup error: %v", e);
    }
  }
  // Makes the kernel attach each datagram's destination address, which ReceiveLoop compares with
  // the group.
  int on = 1;
  if (setsockopt(fd, IPPROTO_IP, IP_PKTINFO, &on, sizeof on) != 0) {
    Error e = SocketError("setsockopt", errno);
    if (fatal) LogFatal("SetControlMessage error: %v", e);
    return fail(fd, "SetControlMessage error: %v", e);
  }
  timeval deadline{};
  auto us = std::chrono::duration_cast<std::chrono::microseconds>(
                options_.read_deadline)
                .count();
  // Splits the deadline into whole seconds and the rest: 2500 ms becomes 2 s and 500000 us.
  deadline.tv_sec = us / 1000000;
  deadline.tv_usec = us % 1000000;
  // This timeout lets ReceiveLoop notice a stop while no data arrives. A zero value would mean
  // waiting without limit, so read_deadline must be at least one microsecond.
  setsockopt(fd, SOL_SOCKET, SO_RCVTIMEO, &deadline, sizeof deadline);
  LogInfo("Listening on %s:%d ...", address, port);
  return fd;
}

void BroadcastListener::ReceiveLoop(int fd, in_addr group) {
  uint8_t buffer[kReceiveBufferSize];
  alignas(cmsghdr) char control[CMSG_SPACE(sizeof(in_pktinfo))];
  while (!stop_requested_) {
    iovec iov{buffer, sizeof buffer};
    // Rebuilt on each turn, because recvmsg overwrites msg_controllen with the length it received.
    msghdr msg{};
    msg.msg_iov = &iov;
    msg.msg_iovlen = 1;
    msg.msg_control = control;
    msg.msg_controllen = sizeof control;
    ssize_t n = recvmsg(fd, &msg, 0);
    if (n < 0) {
      int err = errno;
      // An expired read deadline arrives here as EAGAIN and leads back to the stop test.
      if (err == EAGAIN || err == EWOULDBLOCK || err == EINTR) continue;
      LogInfo("read error: +%v", SocketError("recvmsg", err));
      continue;
    }
    const in_addr* destination = nullptr;
    for (cmsghdr* c = CMSG_FIRSTHDR(&msg); c; c = CMSG_NXTHDR(&msg, c)) {
      if (c->cmsg_level == IPPROTO_IP && c->cmsg_type == IP_PKTINFO) {
        destination =
            &reinterpret_cast<const in_pktinfo*>(CMSG_DATA(c))->ipi_addr;
      }
    }
    std::string shown = "<nil>";
    if (destination != nullptr) {
      // Drops datagrams sent to another address. Both values are in network byte order and need no
      // conversion. A datagram without destination data is let through and shown as "<nil>".
      if (destination->s_addr != group.s_addr) continue;
      char text[INET_ADDRSTRLEN];
      shown = inet_ntop(AF_INET, destination, text, sizeof text);
    }
    std::span<const uint8_t> data(buffer, static_cast<size_t>(n));
    LogInfo(
        "Received %d bytes from %v, data: %X", n, shown,
        std::string_view(reinterpret_cast<const char*>(buffer), data.size()));
    uint32_t last;
    {
      std::lock_guard lock(state_mutex_);
      last = last_message_id_;
    }
    Result<VolumeControlPacket> packet = ParseVolumeControlPacket(data, last);
    if (!packet.ok()) {
      LogInfo("parse error: %v", packet.error());
      continue;
    }
    {
      std::lock_guard lock(state_mutex_);
      // Recorded before queueing, so heartbeats and packets dropped from a full queue also count
      // as the last seen id.
      last_message_id_ = packet->message_id;
    }
    LogInfo("Parsed Packet: %+v", *packet);
    if (packet->command_type == kHeartbeat) {
      Heartbeat();  // touches no volume, so it need not queue behind amixer
      continue;
    }
    std::unique_lock lock(queue_mutex_);
    // The newest packet is dropped rather than waiting, so a slow amixer does not hold up reading
    // or heartbeats.
    if (queue_.size() >= options_.apply_queue_capacity) {
      lock.unlock();
      LogInfo("apply queue full, dropped MessageID %d", packet->message_id);
      continue;
    }
    queue_.push_back(*packet);
    lock.unlock();
    queue_cv_.notify_all();
  }
  LogInfo("Listener shutdown");
  close(fd);
}

void BroadcastListener::ApplyLoop() {
  std::unique_lock lock(queue_mutex_);
  while (true) {
    queue_cv_.wait(lock, [this] { return closing_ || !queue_.empty(); });
    // Closing wins over queued packets, which are then left unapplied.
    if (closing_) return;
    VolumeControlPacket packet = queue_.front();
    queue_.pop_front();
    // Set under the same lock as the removal, so StopLocked cannot find an empty queue and take a
    // packet in progress for idle.
    applying_ = true;
    // Released during the mixer call so that ReceiveLoop can go on queueing.
    lock.unlock();
    SetMulticastVolume(packet);
    lock.lock();
    applying_ = false;
    // Wakes StopLocked, which waits on this condition variable for applying_ to clear.
    queue_cv_.notify_all();
  }
}

}  // namespace hallorn::broadcast
