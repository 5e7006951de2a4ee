// The screen triggers that the intercom and multicast settings hand to the
// screen driver.
#include "api/screen_triggers.hpp"

#include <gtest/gtest.h>
#include <unistd.h>

#include <chrono>
#include <condition_variable>
#include <filesystem>
#include <fstream>
#include <mutex>
#include <vector>

#include "api/intercom.hpp"
#include "api/multicast.hpp"
#include "common/mode.hpp"
#include "http/message.hpp"
#include "json/codec.hpp"

namespace hallorn::api {
namespace {

namespace fs = std::filesystem;

// Checks that empty fields in a trigger update leave the current values alone, and that a settings
// POST reaches the screen driver only when the stored model has a screen and a driver is set.
// Configure writes speaker.conf, loads a store from it and fills the context, so it must run
// before Post. Post calls a handler directly, and FakeScreen collects the updates that Calls waits
// for.
TEST(ScreenTriggerInfoTest, CopyKeepsFieldsTheSourceLeavesEmpty) {
  ScreenTriggerInfo current{"1", "2", "3", "4",  "5", "6",
                            "7", "8", "9", "10", "11"};
  ScreenTriggerInfo update;
  update.alarm = "Disabled";
  update.screen9 = "5";
  // alarm is the second field and screen9 the eleventh, so only "2" and "11" are replaced.
  CopyNonEmptyFields(current, update);
  EXPECT_EQ(current, (ScreenTriggerInfo{"1", "Disabled", "3", "4", "5", "6",
                                        "7", "8", "9", "10", "5"}));
}

// Records the updates, as the screen driver would take them.
class FakeScreen : public ScreenTriggers {
 public:
  void UpdateFields(const ScreenTriggerInfo& source) override {
    std::lock_guard lock(mutex_);
    calls_.push_back(source);
    cv_.notify_all();
  }
  // The updates once there are at least `count` (or after ten seconds).
  std::vector<ScreenTriggerInfo> Calls(size_t count) {
    std::unique_lock lock(mutex_);
    // A timeout is not reported here: the short list is returned, and the caller's comparison
    // fails instead of hanging.
    cv_.wait_for(lock, std::chrono::seconds(10),
                 [&] { return calls_.size() >= count; });
    return calls_;
  }

 private:
  std::mutex mutex_;
  std::condition_variable cv_;
  std::vector<ScreenTriggerInfo> calls_;
};

class ScreenTriggerUpdateTest : public testing::Test {
 protected:
  void SetUp() override {
    SetDebugMode(true);  // neither scripts nor "/bin/sync"
    // "docs" in the path makes the store look for its files in this one directory; the process id
    // keeps parallel runs apart.
    dir_ = fs::temp_directory_path() /
           ("screen_triggers_docs_" + std::to_string(getpid()));
    fs::create_directories(dir_);
    for (const char* f : {"volctrl.conf", "schedule.conf", ".pppoe_status"}) {
      std::ofstream(dir_ / f) << "";
    }
  }
  void TearDown() override {
    SetDebugMode(false);
    fs::remove_all(dir_);
  }

  void Configure(const std::string& speaker_conf) {
    // The temporary stream closes at the end of the statement, so the text is in the file before
    // LoadConf reads it.
    std::ofstream(dir_ / "speaker.conf") << speaker_conf;
    // The store appends file names to this prefix as it stands, hence the slash.
    store_ = std::make_unique<ConfigStore>(dir_.string() + "/");
    store_->LoadConf();
    ctx_.store = store_.get();
    ctx_.screen_triggers = screen_;
  }

  void Post(void (*handler)(const ApiContext&, http::Request&,
                            http::ResponseWriter&),
            const std::string& body) {
    http::Request r;
    r.method = "POST";
    r.body = body;
    http::ResponseRecorder w;
    handler(ctx_, r, w);
    w.Finish();
    ASSERT_EQ(w.body(), "{\"status\":\"success\"}\n") << body;
  }

  fs::path dir_;
  std::unique_ptr<ConfigStore> store_;
  std::shared_ptr<FakeScreen> screen_ = std::make_shared<FakeScreen>();
  ApiContext ctx_;
};

// The empty alarm and the led group's "9" must both stay out of the update, which leaves
// play_music alone.
constexpr const char* kIntercomBody =
    R"({"screen":{"play_music":"3","alarm":""},"led":{"alarm":"9"}})";
constexpr const char* kMulticastBody =
    R"({"tableData":[{"priority":2,"screen":"4"},{"priority":1}]})";

TEST_F(ScreenTriggerUpdateTest, ScreenModelGetsTheSavedTriggers) {
  Configure("[system]\nmodel=PW84-R\n[multicast_player]\nscreen5=7\n");
  Post(SetIntercom, kIntercomBody);
  ScreenTriggerInfo from_intercom;
  from_intercom.play_music = "3";
  // Waiting here, before the second POST, fixes the order of the two records.
  EXPECT_EQ(screen_->Calls(1), std::vector{from_intercom});

  Post(SetMulticast, kMulticastBody);
  // Groups the body leaves out keep their stored preset.
  ScreenTriggerInfo from_multicast;
  from_multicast.screen2 = "4";
  from_multicast.screen5 = "7";
  EXPECT_EQ(screen_->Calls(2), (std::vector{from_intercom, from_multicast}));
}

TEST_F(ScreenTriggerUpdateTest, OtherModelsNeverUpdateTheScreen) {
  Configure("[system]\nmodel=PW84-S\n[multicast_player]\nscreen5=7\n");
  Post(SetIntercom, kIntercomBody);
  Post(SetMulticast, kMulticastBody);
  // The only update is the one made once the model has a screen; one from
  // the saves above would have been started before it.
  {
    auto edit = store_->BeginEdit();
    ASSERT_FALSE(edit.SetSpeakerIni("system", "model", "PW84-R"));
  }
  Post(SetIntercom, R"({"screen":{"alarm":"6"}})");
  ScreenTriggerInfo want;
  want.alarm = "6";
  // An update from the first intercom save would show up as an extra record with play_music "3".
  EXPECT_EQ(screen_->Calls(1), std::vector{want});
}

TEST_F(ScreenTriggerUpdateTest, NoDriverNoUpdate) {
  Configure("[system]\nmodel=PW84-R\n");
  // Post still expects the success body, so both handlers must cope with a null driver.
  ctx_.screen_triggers = nullptr;
  Post(SetIntercom, kIntercomBody);
  Post(SetMulticast, kMulticastBody);
}

}  // namespace
}  // namespace hallorn::api
