#include <arpa/inet.h>
#include <gtest/gtest.h>
#include <netinet/in.h>
#include <sys/socket.h>
#include <unistd.h>

#include <chrono>
#include <filesystem>
#include <fstream>
#include <memory>
#include <mutex>
#include <sstream>
#include <thread>
#include <variant>
#include <vector>

#include "broadcast/listener.hpp"
#include "common/format.hpp"
#include "config/store.hpp"
#include "support/emulation.hpp"

namespace hallorn::broadcast {
namespace {

namespace fs = std::filesystem;
using namespace std::chrono_literals;
using Clock = std::chrono::steady_clock;
using Argv = std::vector<std::string>;

// The listener of the development tree binds without joining the group, so a
// unicast datagram to 127.0.0.1 stands in for one to the group.
constexpr const char* kNoJoinDir = "../docs/etc/";

void WriteFile(const fs::path& p, const std::string& text) {
  std::ofstream(p) << text;
}

std::string ReadFile(const fs::path& p) {
  std::ifstream in(p);
  std::stringstream ss;
  ss << in.rdbuf();
  return ss.str();
}

// A free UDP port on 127.0.0.1 at the time of asking.
int FreeUdpPort() {
  int fd = socket(AF_INET, SOCK_DGRAM, 0);
  sockaddr_in a{};
  a.sin_family = AF_INET;
  a.sin_addr.s_addr = htonl(INADDR_LOOPBACK);
  bind(fd, reinterpret_cast<sockaddr*>(&a), sizeof a);
  socklen_t len = sizeof a;
  getsockname(fd, reinterpret_cast<sockaddr*>(&a), &len);
  close(fd);
  return ntohs(a.sin_port);
}

void SendTo(int port, const std::string& data) {
  int fd = socket(AF_INET, SOCK_DGRAM, 0);
  sockaddr_in a{};
  a.sin_family = AF_INET;
  a.sin_port = htons(static_cast<uint16_t>(port));
  a.sin_addr.s_addr = htonl(INADDR_LOOPBACK);
  sendto(fd, data.data(), data.size(), 0, reinterpret_cast<sockaddr*>(&a),
         sizeof a);
  close(fd);
}

template <class Pred>
bool WaitUntil(Pred pred, std::chrono::milliseconds limit = 3s) {
  auto end = Clock::now() + limit;
  while (Clock::now() < end) {
    if (pred()) return true;
    std::this_thread::sleep_for(5ms);
  }
  return pred();
}

// A configuration tree (development layout: "docs" in its name), a recording
// amixer, and the operation-log lines the listener pushes.
class ListenerTest : public testing::Test {
 protected:
  void SetUp() override {
    // A death test's child ends without TearDown: it works in the tree of
    // the test process that started it, which removes it.
    const bool death_test_child =
        !GTEST_FLAG_GET(internal_run_death_test).empty();
    dir_ = fs::temp_directory_path() /
           ("hallorn-docs-bc-" +
            std::to_string(death_test_child ? getppid() : getpid()) + "-" +
            testing::UnitTest::GetInstance()->current_test_info()->name());
    fs::remove_all(dir_);
    fs::create_directories(dir_);
    for (const char* f : {"schedule.conf", ".pppoe_status"}) {
      WriteFile(dir_ / f, "");
    }
    Configure("X1", "5", "");
    WriteFile(dir_ / "amixer",
              "#!/bin/sh\n" + std::string(delay_) +
                  "for a in \"$@\"; do printf '%s\\t' \"$a\"; done >> " +
                  (dir_ / "calls").string() + "\necho >> " +
                  (dir_ / "calls").string() + "\n");
    fs::permissions(dir_ / "amixer", fs::perms::owner_all);
  }
  void TearDown() override {
    listener_.reset();
    store_.reset();
    fs::remove_all(dir_);
  }

  void Configure(const std::string& model, const std::string& volume_out,
                 const std::string& broadcast) {
    WriteFile(dir_ / "speaker.conf", "[system]\nmodel=" + model +
                                         "\n[broadcast-channel]\n" + broadcast);
    WriteFile(dir_ / "volctrl.conf",
              "[volume]\nvolume_out=" + volume_out + "\n");
    store_.reset();
    store_ = std::make_unique<ConfigStore>(dir_.string() + "/");
    store_->LoadConf();
  }

  BroadcastListener& Make(ListenerOptions o = {},
                          std::string config_dir = kNoJoinDir) {
    o.amixer = (dir_ / "amixer").string();
    listener_ = std::make_unique<BroadcastListener>(
        store_.get(), std::move(config_dir),
        [this](const std::string& line) {
          std::lock_guard lock(mutex_);
          lines_.push_back(line);
        },
        o);
    return *listener_;
  }

  // Each amixer run's arguments.
  std::vector<Argv> Calls() {
    std::vector<Argv> calls;
    std::istringstream in(ReadFile(dir_ / "calls"));
    for (std::string line; std::getline(in, line);) {
      Argv argv;
      std::istringstream words(line);
      for (std::string w; std::getline(words, w, '\t');) argv.push_back(w);
      calls.push_back(argv);
    }
    return calls;
  }
  // The volume argument of each amixer run.
  std::vector<std::string> Volumes() {
    std::vector<std::string> v;
    for (const Argv& a : Calls()) v.push_back(a.size() == 4 ? a[3] : "?");
    return v;
  }
  std::vector<std::string> Lines() {
    std::lock_guard lock(mutex_);
    return lines_;
  }

  fs::path dir_;
  const char* delay_ = "";
  std::unique_ptr<ConfigStore> store_;
  std::unique_ptr<BroadcastListener> listener_;
  std::mutex mutex_;
  std::vector<std::string> lines_;
};

VolumeControlPacket Packet(uint8_t code, uint16_t value) {
  VolumeControlPacket p;
  p.command_type = code;
  p.value = value;
  return p;
}

TEST_F(ListenerTest, AmixerCommandLine) {
  for (auto [model, volume, arg] : {std::tuple{"X1", 60, "60"},
                                    {"TK36", 60, "60,55"},
                                    {"TK36", 0, "0,-5"},
                                    {"TK360", 60, "60"}}) {
    SCOPED_TRACE(model);
    fs::remove(dir_ / "calls");
    Configure(model, "5", "");
    BroadcastListener& l = Make();
    l.ResetGlobalVolume();  // learns the model
    l.SetMulticastVolume(Packet(kFixedVolume, volume));
    EXPECT_EQ(Calls(), (std::vector<Argv>{{"-q", "sset", "'Master',0", arg}}));
  }
}

// A step is a packet (code, value) or a ResumeVolume call.
struct Resume {};
using Step = std::variant<std::pair<int, int>, Resume>;

TEST_F(ListenerTest, VolumeCommands) {
  // Configured output: level 5 of a plain model, 82 %.
  struct Case {
    const char* name;
    std::vector<Step> steps;
    std::vector<std::string> amixer;
    std::vector<std::string> lines;
    int volume;
    bool muted;
    int permanent;
  } cases[] = {
      {"fixed is cut to 100",
       {std::pair{5, 250}},
       {"100"},
       {"VolumeControl,FixedVolume,Volume:100"},
       100,
       false,
       1},
      {"temporary raise clamps at 100",
       {std::pair{5, 90}, std::pair{1, 30}},
       {"90", "100"},
       {"VolumeControl,FixedVolume,Volume:90",
        "VolumeControl,TemporaryVolume,Volume:100"},
       100,
       false,
       0},
      {"temporary lower clamps at 0 and mutes",
       {std::pair{5, 20}, std::pair{2, 30}},
       {"20", "0"},
       {"VolumeControl,FixedVolume,Volume:20",
        "VolumeControl,TemporaryVolume,Volume:0"},
       0,
       true,
       0},
      {"step is cut to 100 before it applies",
       {std::pair{2, 1000}},
       {"0"},
       {"VolumeControl,TemporaryVolume,Volume:0"},
       0,
       true,
       0},
      {"mute keeps the volume",
       {std::pair{5, 40}, std::pair{3, 0}},
       {"40", "0"},
       {"VolumeControl,FixedVolume,Volume:40", "VolumeControl,Mute,Volume:0"},
       40,
       true,
       1},
      {"a step after mute starts from the kept volume",
       {std::pair{5, 40}, std::pair{3, 0}, std::pair{1, 10}},
       {"40", "0", "50"},
       {"VolumeControl,FixedVolume,Volume:40", "VolumeControl,Mute,Volume:0",
        "VolumeControl,TemporaryVolume,Volume:50"},
       50,
       false,
       0},
      {"unmute restores",
       {std::pair{5, 40}, std::pair{3, 0}, std::pair{4, 0}},
       {"40", "0", "40"},
       {"VolumeControl,FixedVolume,Volume:40", "VolumeControl,Mute,Volume:0",
        "VolumeControl,Unmute,Volume:40"},
       40,
       false,
       1},
      {"fixed 0 counts as muted",
       {std::pair{5, 0}},
       {"0"},
       {"VolumeControl,FixedVolume,Volume:0"},
       0,
       true,
       1},
      {"permanent raise and lower clamp",
       {std::pair{6, 50}, std::pair{7, 30}, std::pair{7, 200}},
       {"100", "70", "0"},
       {"VolumeControl,PermanentVolume,Volume:100",
        "VolumeControl,PermanentVolume,Volume:70",
        "VolumeControl,PermanentVolume,Volume:0"},
       0,
       true,
       1},
      {"unknown code changes nothing",
       {std::pair{8, 50}, std::pair{255, 1}},
       {},
       {},
       82,
       false,
       0},
      {"heartbeat sets no volume", {std::pair{0, 50}}, {}, {}, 82, false, 0},
      {"resume restores the configured volume",
       {std::pair{1, 10}, Resume{}},
       {"92", "82"},
       {"VolumeControl,TemporaryVolume,Volume:92",
        "VolumeControl,ResumeVolume,Volume:82"},
       82,
       false,
       0},
      {"resume leaves isMuted",
       {std::pair{2, 100}, Resume{}},
       {"0", "82"},
       {"VolumeControl,TemporaryVolume,Volume:0",
        "VolumeControl,ResumeVolume,Volume:82"},
       82,
       true,
       0},
      {"no resume after fixed",
       {std::pair{5, 30}, Resume{}},
       {"30"},
       {"VolumeControl,FixedVolume,Volume:30"},
       30,
       false,
       1},
      {"no resume after mute",
       {std::pair{3, 0}, Resume{}},
       {"0"},
       {"VolumeControl,Mute,Volume:0"},
       82,
       true,
       1},
      {"no resume after unmute",
       {std::pair{4, 0}, Resume{}},
       {"82"},
       {"VolumeControl,Unmute,Volume:82"},
       82,
       false,
       1},
      {"no resume after a permanent step",
       {std::pair{7, 2}, Resume{}},
       {"80"},
       {"VolumeControl,PermanentVolume,Volume:80"},
       80,
       false,
       1},
      {"a temporary step ends the permanent state",
       {std::pair{5, 30}, std::pair{1, 1}, Resume{}},
       {"30", "31", "82"},
       {"VolumeControl,FixedVolume,Volume:30",
        "VolumeControl,TemporaryVolume,Volume:31",
        "VolumeControl,ResumeVolume,Volume:82"},
       82,
       false,
       0},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    fs::remove(dir_ / "calls");
    lines_.clear();
    BroadcastListener& l = Make();
    l.ResetGlobalVolume();
    for (const Step& s : c.steps) {
      if (std::holds_alternative<Resume>(s)) {
        l.ResumeVolume();
      } else {
        auto [code, value] = std::get<0>(s);
        l.SetMulticastVolume(
            Packet(static_cast<uint8_t>(code), static_cast<uint16_t>(value)));
      }
    }
    EXPECT_EQ(Volumes(), c.amixer);
    EXPECT_EQ(Lines(), c.lines);
    ListenerState st = l.State();
    EXPECT_EQ(st.global_volume, c.volume);
    EXPECT_EQ(st.is_muted, c.muted);
    EXPECT_EQ(st.is_permanent, c.permanent);
  }
}

// After a volume save the next step starts from the level the save set,
// whatever the listener's own table says for that level.
TEST_F(ListenerTest, AStepAfterAVolumeSaveStartsFromTheSavedLevel) {
  BroadcastListener& l = Make();
  l.SetMulticastVolume(Packet(kMute, 0));
  bool applied = false;
  l.FollowOutputVolume(88, [&] { applied = true; });
  EXPECT_TRUE(applied);
  ListenerState st = l.State();
  EXPECT_EQ(st.global_volume, 88);
  EXPECT_FALSE(st.is_muted);
  EXPECT_EQ(st.is_permanent, 1);  // a save is no broadcast command
  l.SetMulticastVolume(Packet(kTemporaryRaise, 5));
  EXPECT_EQ(Volumes(), (std::vector<std::string>{"0", "93"}));
  l.FollowOutputVolume(0, nullptr);
  EXPECT_TRUE(l.State().is_muted);
}

TEST_F(ListenerTest, OutputLevelByModel) {
  struct Case {
    const char* model;
    const char* level;
    int volume;
  } cases[] = {
      {"QM58", "1", 71}, {"QT58", "9", 99}, {"DH62", "2", 35},
      {"DK62", "5", 67}, {"TK36", "1", 41}, {"TK36", "8", 95},
      {"X1", "1", 43},   {"X1", "2", 70},   {"QM58-B", "1", 43},
      {"qm58", "1", 43}, {"", "9", 99},     {"X1", "0", 0},
      {"QM58", "0", 0},  {"X1", "10", 50},  {"TK36", "-1", 50},
      {"X1", "abc", 50}, {"X1", "", 50},    {"DH62", "3x", 50},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(std::string(c.model) + " level " + c.level);
    Configure(c.model, c.level, "");
    EXPECT_EQ(Make().GetInitGlobalVolume(), c.volume);
  }
}

TEST_F(ListenerTest, ChannelTable) {
  struct Case {
    const char* keys;
    const char* address;
    int64_t port;
  } cases[] = {
      {"", "239.255.100.1", 8301},
      {"choose_channel=0\n", "239.255.100.1", 8301},
      {"choose_channel=1\n", "239.255.100.1", 8301},
      {"choose_channel=2\n", "239.255.100.2", 8301},
      {"choose_channel=10\n", "239.255.100.10", 8301},
      {"choose_channel=16\n", "239.255.100.1", 8301},
      {"choose_channel=abc\n", "239.255.100.1", 8301},
      {"choose_channel=12\nchannel_12=239.1.2.3\nchannel_12_port=5000\n",
       "239.1.2.3", 5000},
      {"choose_channel=12\nchannel_12=239.1.2.3\nchannel_12_port=abc\n",
       "239.1.2.3", 0},
      {"choose_channel=15\nchannel_15=239.9.9.9\nchannel_15_port=7000\n",
       "239.9.9.9", 7000},
      {"choose_channel=11\n", "", 0},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.keys);
    Configure("X1", "5", c.keys);
    ChannelAddress a = Make().GetAddress();
    EXPECT_EQ(a.address, c.address);
    EXPECT_EQ(a.port, c.port);
  }
}

TEST_F(ListenerTest, AppliesDatagramsInArrivalOrder) {
  delay_ = "sleep 0.05\n";  // amixer slower than the sender
  SetUp();
  ListenerOptions o;
  o.read_deadline = 100ms;
  BroadcastListener& l = Make(o);
  int port = FreeUdpPort();
  ASSERT_FALSE(l.StartListener("127.0.0.1", port));  // bound on return
  EXPECT_EQ(l.State().status, "offline");
  // 2 repeats the accepted number and is refused; 16 bytes are too short.
  for (auto [id, value] :
       {std::pair{1, 10}, {2, 20}, {2, 99}, {3, 30}, {4, 40}, {5, 50}}) {
    SendTo(port, EncodeVolumeControlPacket(id, kFixedVolume, value));
  }
  SendTo(port, EncodeVolumeControlPacket(6, kFixedVolume, 60).substr(0, 16));
  // The last datagram marks the end: whatever the ones before it did is
  // done once it is applied.
  SendTo(port, EncodeVolumeControlPacket(7, kFixedVolume, 70));
  // Its line is pushed after its amixer run.
  ASSERT_TRUE(WaitUntil([&] { return Lines().size() >= 6; }));
  EXPECT_EQ(Volumes(),
            (std::vector<std::string>{"10", "20", "30", "40", "50", "70"}));
  EXPECT_EQ(Lines().back(), "VolumeControl,FixedVolume,Volume:70");
  EXPECT_EQ(l.State().last_message_id, 7u);
  l.StopListener();
}

TEST_F(ListenerTest, HeartbeatWindow) {
  ListenerOptions o;
  o.heartbeat_window = 300ms;
  o.read_deadline = 100ms;
  BroadcastListener& l = Make(o);
  EXPECT_EQ(l.State().status, "");
  int port = FreeUdpPort();
  ASSERT_FALSE(l.StartListener("127.0.0.1", port));
  // A heartbeat passes the repeat check too: number 0 is refused at start.
  // The unknown command after it marks when the receive task is past it.
  SendTo(port, EncodeVolumeControlPacket(0, kHeartbeat, 0));
  SendTo(port, EncodeVolumeControlPacket(1, 8, 0));
  ASSERT_TRUE(WaitUntil([&] { return l.State().last_message_id == 1; }));
  EXPECT_EQ(l.State().status, "offline");
  SendTo(port, EncodeVolumeControlPacket(2, kHeartbeat, 0));
  ASSERT_TRUE(WaitUntil([&] { return l.State().status == "online"; }));
  // Further heartbeats inside the window keep it online.
  for (uint32_t id = 3; id < 7; ++id) {
    std::this_thread::sleep_for(150ms);  // half the window passes
    SendTo(port, EncodeVolumeControlPacket(id, kHeartbeat, 0));
    ASSERT_TRUE(WaitUntil([&] { return l.State().last_message_id == id; }));
    EXPECT_EQ(l.State().status, "online") << id;
  }
  auto last = Clock::now();
  ASSERT_TRUE(WaitUntil([&] { return l.State().status == "offline"; }, 1s));
  EXPECT_GE(Clock::now() - last, 250ms);
  EXPECT_TRUE(Calls().empty());
  l.StopListener();
  EXPECT_EQ(l.State().status, "offline");
}

TEST_F(ListenerTest, StopWaitsAtMostAboutTheReadDeadline) {
  ListenerOptions o;
  o.read_deadline = 200ms;
  BroadcastListener& l = Make(o);
  int port = FreeUdpPort();
  ASSERT_FALSE(l.StartListener("127.0.0.1", port));
  SendTo(port, EncodeVolumeControlPacket(1, kFixedVolume, 33));
  ASSERT_TRUE(WaitUntil([&] { return Calls().size() == 1; }));
  EXPECT_EQ(l.State().global_volume, 33);

  auto start = Clock::now();
  l.RestartListener("127.0.0.1", port);
  EXPECT_LT(Clock::now() - start, 600ms);
  // The new start reset the state from the configuration; the new socket
  // takes number 1 again.
  EXPECT_EQ(l.State().global_volume, 82);
  EXPECT_EQ(l.State().last_message_id, 0u);
  SendTo(port, EncodeVolumeControlPacket(1, kFixedVolume, 44));
  ASSERT_TRUE(WaitUntil([&] { return Calls().size() == 2; }));

  start = Clock::now();
  l.StopListener();
  EXPECT_LT(Clock::now() - start, 600ms);
  SendTo(port, EncodeVolumeControlPacket(2, kFixedVolume, 55));
  l.StopListener();  // a second stop is harmless
  // What came while stopped never reaches the next socket, whose first
  // datagram marks the end.
  ASSERT_FALSE(l.StartListener("127.0.0.1", port));
  SendTo(port, EncodeVolumeControlPacket(1, kFixedVolume, 66));
  ASSERT_TRUE(WaitUntil([&] { return Calls().size() == 3; }));
  EXPECT_EQ(Volumes(), (std::vector<std::string>{"33", "44", "66"}));
  l.StopListener();
}

// The stop's closing line comes with or without a listener to stop; the
// stopping line only with one.
TEST_F(ListenerTest, StopLogLines) {
  ListenerOptions o;
  o.read_deadline = 100ms;
  BroadcastListener& l = Make(o);
  const std::string stopping = "msg=\"Stopping old listener...\"";
  const std::string stopped = "msg=\"Stoped new listener...\"";
  testing::internal::CaptureStderr();
  l.StopListener();
  std::string log = testing::internal::GetCapturedStderr();
  EXPECT_EQ(log.find(stopping), std::string::npos) << log;
  EXPECT_NE(log.find(stopped), std::string::npos) << log;

  l.StartListener("127.0.0.1", FreeUdpPort());
  testing::internal::CaptureStderr();
  l.StopListener();
  log = testing::internal::GetCapturedStderr();
  size_t at = log.find(stopping);
  ASSERT_NE(at, std::string::npos) << log;
  EXPECT_NE(log.find(stopped, at), std::string::npos) << log;
}

TEST_F(ListenerTest, UnboundSocketLeavesTheHeartbeatTaskRunning) {
  ListenerOptions o;
  o.heartbeat_window = 100ms;
  BroadcastListener& l = Make(o);
  testing::internal::CaptureStderr();
  // Not an address of this machine: the start says so itself.
  Error e = l.StartListener("192.0.2.1", FreeUdpPort());
  std::string log = testing::internal::GetCapturedStderr();
  ASSERT_TRUE(e);
  EXPECT_NE(e.str().find("bind: "), std::string::npos) << e.str();
  EXPECT_EQ(l.State().status, "offline");
  testing::internal::CaptureStderr();
  l.StopListener();  // stops the heartbeat task the start left running
  log += testing::internal::GetCapturedStderr();
  EXPECT_NE(log.find("msg=\"Stopping old listener...\""), std::string::npos);
  EXPECT_NE(log.find("listen multicast error: listen udp4 192.0.2.1:"),
            std::string::npos)
      << log;
  EXPECT_EQ(l.State().status, "offline");
}

// A UDP port on 127.0.0.1 held without SO_REUSEADDR, so nobody else binds it.
class TakenUdpPort {
 public:
  TakenUdpPort() : fd_(socket(AF_INET, SOCK_DGRAM, 0)) {
    sockaddr_in a{};
    a.sin_family = AF_INET;
    a.sin_addr.s_addr = htonl(INADDR_LOOPBACK);
    bind(fd_, reinterpret_cast<sockaddr*>(&a), sizeof a);
    socklen_t len = sizeof a;
    getsockname(fd_, reinterpret_cast<sockaddr*>(&a), &len);
    port_ = ntohs(a.sin_port);
  }
  ~TakenUdpPort() { close(fd_); }
  int port() const { return port_; }

 private:
  int fd_;
  int port_ = 0;
};

bool CanBind(int port) {
  int fd = socket(AF_INET, SOCK_DGRAM, 0);
  sockaddr_in a{};
  a.sin_family = AF_INET;
  a.sin_port = htons(static_cast<uint16_t>(port));
  bool ok = bind(fd, reinterpret_cast<sockaddr*>(&a), sizeof a) == 0;
  close(fd);
  return ok;
}

TEST_F(ListenerTest, FailedRestartAskedOverTheApiLeavesItStopped) {
  ListenerOptions o;
  o.heartbeat_window = 100ms;
  o.read_deadline = 100ms;
  BroadcastListener& l = Make(o, dir_.string() + "/");  // joins its group
  TakenUdpPort taken;
  struct Case {
    std::string address;
    int port;
    std::string log;
  } cases[] = {
      {"127.0.0.1", FreeUdpPort(), "msg=\"JoinGroup error: setsockopt: "},
      {"", FreeUdpPort(), "msg=\"JoinGroup error: setsockopt: "},
      {"127.0.0.1", taken.port(),
       Sprintf("msg=\"listen multicast error: listen udp4 127.0.0.1:%d: "
               "bind: address already in use\"",
               taken.port())},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.address + ":" + std::to_string(c.port));
    testing::internal::CaptureStderr();
    Error e = l.RestartListener(c.address, c.port, SetupFailure::kStayStopped);
    std::string log = testing::internal::GetCapturedStderr();
    EXPECT_TRUE(e);
    EXPECT_NE(log.find("level=error " + c.log), std::string::npos) << log;
    EXPECT_EQ(log.find("level=fatal"), std::string::npos) << log;
    EXPECT_EQ(l.State().status, "offline");
    if (c.port != taken.port()) {
      EXPECT_TRUE(CanBind(c.port));  // closed
    }
  }
  l.StopListener();
}

TEST(CheckGroupTest, MulticastGroupAndPort) {
  struct Case {
    const char* address;
    int64_t port;
    const char* error;  // "" for a group the listener can follow
  } cases[] = {
      {"239.255.12.1", 8412, ""},
      {"224.0.0.1", 1, ""},
      {"239.255.255.255", 65535, ""},
      {"223.255.255.255", 8301,
       "address 223.255.255.255 is not a multicast group"},
      {"240.0.0.1", 8301, "address 240.0.0.1 is not a multicast group"},
      {"10.0.0.1", 8301, "address 10.0.0.1 is not a multicast group"},
      {"", 8301, "address  is not a multicast group"},
      {"239.1.2", 8301, "address 239.1.2 is not a multicast group"},
      {" 239.1.2.3", 8301, "address  239.1.2.3 is not a multicast group"},
      {"ff02::1", 8301, "address ff02::1 is not a multicast group"},
      {"239.1.2.3", 0, "port 0 out of range"},
      {"239.1.2.3", 65536, "port 65536 out of range"},
      {"239.1.2.3", -1, "port -1 out of range"},
  };
  for (const Case& c : cases) {
    Error e = CheckGroup({c.address, c.port});
    EXPECT_EQ(e.str(), c.error) << c.address << ":" << c.port;
  }
}

TEST_F(ListenerTest, GroupThatCannotBeJoinedEndsTheProcess) {
  GTEST_FLAG_SET(death_test_style,
                 testing_support::DeathTestStyleWithThreads());
  for (const char* address : {"", "127.0.0.1"}) {
    EXPECT_EXIT(
        {
          BroadcastListener& l = Make({}, dir_.string() + "/");
          l.StartListener(address, FreeUdpPort());  // exits here
        },
        testing::ExitedWithCode(1), "JoinGroup error")
        << address;
  }
}

}  // namespace
}  // namespace hallorn::broadcast
