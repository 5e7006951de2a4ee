// Volume arbitration scenarios, driven message by message with the
// publication, the amplifier script and the listener's resume recorded.
#include "volume/volume_control.hpp"

#include <gtest/gtest.h>
#include <unistd.h>

#include <filesystem>
#include <fstream>

#include "config/store.hpp"

namespace hallorn::volume {
namespace {

namespace fs = std::filesystem;

// Drives the volume arbitration with JSON messages and compares the exact sequence of effects it
// causes. The fixture writes the configuration files, loads them into a store and builds the
// service with callbacks that append to one shared log, so the order between amplifier, resume and
// publication is tested too. A test normally calls Start first, then sends events or web settings,
// and reads the log with Take, which also empties it. Nearly every volume below has a value of its
// own, so a published number can be traced to its key.
constexpr const char* kFullVolumes =
    "[volume]\nsip_volume=50\nonvif_volume=40\nbroadcast_volume=30\n"
    "multicast_1_volume=11\nmulticast_2_volume=12\nmulticast_3_volume=13\n"
    "multicast_4_volume=14\nmulticast_5_volume=15\nmulticast_6_volume=16\n"
    "multicast_7_volume=17\nmulticast_8_volume=18\nmulticast_9_volume=19\n";

class Arbitration : public testing::Test {
 protected:
  void SetUp() override {
    dir_ = fs::temp_directory_path() /
           ("hallorn-volume-docs-" + std::to_string(getpid()));
    fs::create_directories(dir_);
  }
  // Runs after a failed assertion as well, so the directory does not outlive the test.
  void TearDown() override { fs::remove_all(dir_); }

  // Builds the service over a volctrl.conf with the given priority table.
  void Start(const std::string& table, bool broadcast_enabled = true) {
    // The temporary stream closes the file at the end of the statement, before LoadConf reads it.
    std::ofstream(dir_ / "volctrl.conf")
        << kFullVolumes << "[priority]\nvalue=" << table << "\n";
    std::ofstream(dir_ / "speaker.conf")
        << "[broadcast-channel]\nenable=" << (broadcast_enabled ? "yes" : "no")
        << "\n";
    std::ofstream(dir_ / "schedule.conf") << "";
    std::ofstream(dir_ / ".pppoe_status") << "";
    store_ = std::make_unique<ConfigStore>(dir_.string() + "/");
    store_->LoadConf();
    VolumeControlDeps deps;
    deps.store = store_.get();
    // Argument 0 switches the amplifier on and 1 switches it off.
    deps.amplifier = [this](const std::string& arg) { log_.push_back("pa_mute " + arg); };
    deps.resume_volume = [this] { log_.push_back("resume"); };
    deps.publish = [this](std::string_view m) {
      log_.push_back("publish " + std::string(m));
      return Error();
    };
    service_ = std::make_unique<VolumeControlImpl>(std::move(deps));
    // Init without Redis: read the configuration as Init does, then skip
    // the subscriptions by feeding messages directly.
    ASSERT_FALSE(InitWithoutBus());
  }

  // Entries recorded during Init are dropped, so a test's first Take shows the effects of its own
  // messages alone.
  Error InitWithoutBus() {
    Error err = service_->Init();
    log_.clear();
    return err;
  }

  // The name is pasted in unescaped, so On("SIP") sends {"name":"SIP","action":"on"}; a quote in
  // the name would break the JSON.
  void On(const std::string& name) {
    service_->HandleVolumeEvent(R"({"name":")" + name + R"(","action":"on"})");
  }
  void Off(const std::string& name) {
    service_->HandleVolumeEvent(R"({"name":")" + name + R"(","action":"off"})");
  }
  // Hands over the log and leaves it empty, so each call covers just the events since the last
  // one.
  std::vector<std::string> Take() { return std::exchange(log_, {}); }

  fs::path dir_;
  // Declared before service_ and therefore destroyed after it, because the service is given a raw
  // pointer to the store.
  std::unique_ptr<ConfigStore> store_;
  std::unique_ptr<VolumeControlImpl> service_;
  std::vector<std::string> log_;
};

// The smaller number wins: SIP with 1 outranks MULTICAST with 2. The key is spelled "mebers" in
// the messages, and the tests must keep that spelling.
constexpr const char* kSipMulticast =
    R"({"mebers":[{"priority":1,"name":"SIP"},{"priority":2,"name":"MULTICAST"}]})";

// The file has volumes but no [priority] section. Start cannot be used here, as it asserts that
// Init succeeds.
TEST_F(Arbitration, UndecodableTableLeavesTheServiceInactive) {
  std::ofstream(dir_ / "volctrl.conf") << kFullVolumes;
  store_ = std::make_unique<ConfigStore>(dir_.string() + "/");
  VolumeControlDeps deps;
  deps.store = store_.get();
  service_ = std::make_unique<VolumeControlImpl>(std::move(deps));
  EXPECT_TRUE(service_->Init());
}

TEST_F(Arbitration, SipThenMulticast) {
  Start(kSipMulticast);
  On("SIP");
  EXPECT_EQ(Take(), (std::vector<std::string>{"pa_mute 0"}));
  EXPECT_EQ(service_->CurrentPriorityName(), "SIP");
  On("MULTICAST");
  // The loser's nine channels go to 0 while the winner is sent its configured 50. Messages are
  // compared as text, so the order of the keys counts.
  EXPECT_EQ(Take(), (std::vector<std::string>{
                        "publish {\"multicast_1_volume\":0,\"multicast_2_volume\":0,"
                        "\"multicast_3_volume\":0,\"multicast_4_volume\":0,"
                        "\"multicast_5_volume\":0,\"multicast_6_volume\":0,"
                        "\"multicast_7_volume\":0,\"multicast_8_volume\":0,"
                        "\"multicast_9_volume\":0,\"sip_volume\":50}"}));
  Off("SIP");
  // With the winner gone, the remaining source gets its configured volumes 11 to 19 back, after
  // the resume.
  EXPECT_EQ(Take(), (std::vector<std::string>{
                        "resume",
                        "publish {\"multicast_1_volume\":11,\"multicast_2_volume\":12,"
                        "\"multicast_3_volume\":13,\"multicast_4_volume\":14,"
                        "\"multicast_5_volume\":15,\"multicast_6_volume\":16,"
                        "\"multicast_7_volume\":17,\"multicast_8_volume\":18,"
                        "\"multicast_9_volume\":19}"}));
  Off("MULTICAST");  // the winner again: resume first
  // Nothing plays any more, so the amplifier goes off and the full form with all twelve volumes is
  // published.
  EXPECT_EQ(Take(), (std::vector<std::string>{
                        "resume", "pa_mute 1",
                        "publish {\"sip_volume\":50,\"onvif_volume\":40,"
                        "\"broadcast_volume\":30,\"multicast_1_volume\":11,"
                        "\"multicast_2_volume\":12,\"multicast_3_volume\":13,"
                        "\"multicast_4_volume\":14,\"multicast_5_volume\":15,"
                        "\"multicast_6_volume\":16,\"multicast_7_volume\":17,"
                        "\"multicast_8_volume\":18,\"multicast_9_volume\":19}"}));
  EXPECT_EQ(service_->CurrentPriority(), 0);
}

TEST_F(Arbitration, IgnoredEvents) {
  Start(kSipMulticast, /*broadcast_enabled=*/false);
  On("SIP");
  // Discards the "pa_mute 0" of the first start, so that the check below sees the ignored events
  // alone.
  Take();
  On("SIP");        // already playing
  On("sip");        // not a source name
  On("NOBODY");
  service_->HandleVolumeEvent(R"({"name":"ONVIF","action":"pause"})");
  service_->HandleVolumeEvent("not json");
  EXPECT_EQ(Take(), std::vector<std::string>{});
  // The repeated start must not enter SIP a second time.
  EXPECT_EQ(service_->CurrentMebers(), std::vector<std::string>{"SIP"});
  Off("SIP");  // winner stops, broadcast channel disabled: no resume
  EXPECT_EQ(Take()[0], "pa_mute 1");
}

TEST_F(Arbitration, LegalSourceMissingFromTheTable) {
  Start(kSipMulticast);
  // ONVIF is a known source name without a row in this table: it switches the amplifier on but
  // does not join the list of playing sources.
  On("ONVIF");
  EXPECT_EQ(Take(), std::vector<std::string>{"pa_mute 0"});
  EXPECT_TRUE(service_->CurrentMebers().empty());
  Off("ONVIF");  // the list is empty: the amplifier goes off again
  auto log = Take();
  // Two entries with "pa_mute 1" in front leave no room for a resume before it, unlike when a
  // winning source stops.
  ASSERT_EQ(log.size(), 2u);
  EXPECT_EQ(log[0], "pa_mute 1");
  Off("ONVIF");  // idle: publishes again, the amplifier stays off
  log = Take();
  ASSERT_EQ(log.size(), 1u);
  EXPECT_TRUE(log[0].starts_with("publish {\"sip_volume\":50"));
}

TEST_F(Arbitration, LosingBroadcastAndScheduledAudio) {
  Start(R"({"mebers":[{"priority":1,"name":"SIP"},{"priority":3,"name":"BROADCAST"},)"
        R"({"priority":4,"name":"SCHEDULER-AUDIO"}]})");
  On("BROADCAST");
  On("SCHEDULER-AUDIO");
  On("SIP");
  auto log = Take();
  // A losing broadcast is sent -1, whereas losing scheduled audio is sent 0 like the multicast
  // channels.
  EXPECT_EQ(log.back(),
            "publish {\"audio_volume\":0,\"broadcast_volume\":-1,\"sip_volume\":50}");
  Off("SIP");
  Off("BROADCAST");
  log = Take();
  // Scheduled audio, alone at last, gets 100, although the configuration written by Start has no
  // audio volume.
  EXPECT_EQ(log.back(), "publish {\"audio_volume\":100}");
}

TEST_F(Arbitration, EqualPrioritiesNameTheFirstTableRow) {
  Start(R"({"mebers":[{"priority":1,"name":"SIP"},{"priority":1,"name":"ONVIF"},)"
        R"({"priority":2,"name":"MULTICAST"}]})");
  On("MULTICAST");
  On("ONVIF");
  Off("MULTICAST");
  // SIP never started, but ONVIF plays at priority 1 and SIP is the first row with that number, so
  // SIP is the name reported. The publication accordingly gives ONVIF 0.
  EXPECT_EQ(service_->CurrentPriorityName(), "SIP");
  EXPECT_EQ(Take().back(), "publish {\"onvif_volume\":0}");
}

TEST_F(Arbitration, WebSetMessages) {
  Start(kSipMulticast);
  // The new table takes effect while nothing plays: its single row sets the current priority and
  // name, and the publication has no volumes to carry.
  service_->HandleWebSet(R"({"type":"priority","mebers":{"mebers":[{"priority":10,"name":"ONVIF"}]}})");
  EXPECT_EQ(Take(), std::vector<std::string>{"publish {}"});
  EXPECT_EQ(service_->CurrentPriority(), 10);
  EXPECT_EQ(service_->CurrentPriorityName(), "ONVIF");

  service_->HandleWebSet(R"({"type":"volume","appVolume":{"sip_volume":70}})");
  EXPECT_EQ(Take(), std::vector<std::string>{"publish {}"});
  // A broadcast volume of 150, an unknown type and broken JSON each publish nothing.
  service_->HandleWebSet(R"({"type":"broadcast","appVolume":{"broadcast_volume":150}})");
  service_->HandleWebSet(R"({"type":"other"})");
  service_->HandleWebSet("{");
  EXPECT_EQ(Take(), std::vector<std::string>{});

  // Back to idle through an event: the full form shows the new volumes.
  service_->HandleWebSet(R"({"type":"priority","mebers":{"mebers":[{"priority":1,"name":"SIP"}]}})");
  Take();
  On("SIP");
  service_->HandleWebSet(R"({"type":"broadcast","appVolume":{"broadcast_volume":60}})");
  Off("SIP");
  // SIP has 70 from the "volume" message, which replaced the whole set: the keys it left out read
  // 0, not their configured 40 or 11 to 19. The later "broadcast" message changed its own key to
  // 60 and left the 70 alone.
  EXPECT_EQ(Take().back(),
            "publish {\"sip_volume\":70,\"onvif_volume\":0,\"broadcast_volume\":60,"
            "\"multicast_1_volume\":0,\"multicast_2_volume\":0,\"multicast_3_volume\":0,"
            "\"multicast_4_volume\":0,\"multicast_5_volume\":0,\"multicast_6_volume\":0,"
            "\"multicast_7_volume\":0,\"multicast_8_volume\":0,\"multicast_9_volume\":0}");
}

}  // namespace
}  // namespace hallorn::volume
