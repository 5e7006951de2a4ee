// The PPPoE age text, the names an AI item may take, and the screen's clock
// mode handed over by the time save.
#include "api/device_info.hpp"

#include <gtest/gtest.h>
#include <unistd.h>

#include <chrono>
#include <condition_variable>
#include <cstdint>
#include <filesystem>
#include <fstream>
#include <limits>
#include <mutex>
#include <vector>

#include "api/network.hpp"
#include "common/mode.hpp"
#include "http/message.hpp"

namespace hallorn::api {
namespace {

namespace fs = std::filesystem;

// Each part is divided toward zero and carries its own sign: -3900 is -1 h with -300 s left, which
// gives -5 m and 0 s.
TEST(DurationTextTest, TruncatesTowardZero) {
  // The smallest value has no positive counterpart in int64_t, so text built by negating the input
  // first would overflow. Its last digit is one further from zero than the largest value's, hence
  // -8s against 7s.
  constexpr int64_t kMin = std::numeric_limits<int64_t>::min();
  constexpr int64_t kMax = std::numeric_limits<int64_t>::max();
  const struct {
    int64_t seconds;
    const char* text;
  } kCases[] = {
      {0, "0h 0m 0s"},
      {3725, "1h 2m 5s"},
      {59, "0h 0m 59s"},
      {86399, "23h 59m 59s"},
      {360000, "100h 0m 0s"},
      {-1, "0h 0m -1s"},
      {-3900, "-1h -5m 0s"},
      {-3661, "-1h -1m -1s"},
      {kMax, "2562047788015215h 30m 7s"},
      {kMin, "-2562047788015215h -30m -8s"},
  };
  for (const auto& c : kCases) {
    EXPECT_EQ(DurationText(c.seconds), c.text) << c.seconds;
  }
}

TEST(AiItemNameTest, OnlyNamesTheFileReadsBackAsTheyAre) {
  for (const char* name :
       {"ai_01", "ai_25", "enable", "a b", "x=y", "k:v", "#1", ";x", "[s]",
        "q\"", "back`quote", "名字", "%(x)s"}) {
    EXPECT_TRUE(IsAiItemName(name)) << name;
  }
  // An inner space passes above, but spaces at either end and control characters are refused. A
  // backquote or a double quote alone also passes; a name holding both does not.
  for (const char* name : {"", " ", " ai_01", "ai_01 ", "ai\t01", "ai\n01",
                           "ai\r", "a\x7f", "-", "a`b\"", "a`\"\"\"b"}) {
    EXPECT_FALSE(IsAiItemName(name)) << name;
  }
}

// Records the clock modes, as the screen driver would take them.
class ClockModes {
 public:
  void Set(bool is24) {
    std::lock_guard lock(mutex_);
    modes_.push_back(is24);
    cv_.notify_all();
  }
  // The modes once there are at least `count` (or after ten seconds).
  std::vector<bool> Wait(size_t count) {
    std::unique_lock lock(mutex_);
    // The predicate is tested before sleeping, so modes recorded earlier return at once. On a
    // timeout the shorter list is returned, and the caller's comparison fails instead of hanging.
    cv_.wait_for(lock, std::chrono::seconds(10),
                 [&] { return modes_.size() >= count; });
    return modes_;
  }

 private:
  std::mutex mutex_;
  std::condition_variable cv_;
  std::vector<bool> modes_;
};

class SetTimeTest : public testing::Test {
 protected:
  void SetUp() override {
    SetDebugMode(true);  // neither scripts nor "/bin/sync"
    // The process id keeps test processes running side by side out of each other's files; TearDown
    // removes the directory, so each test starts from fresh ones.
    dir_ = fs::temp_directory_path() /
           ("set_time_docs_" + std::to_string(getpid()));
    fs::create_directories(dir_);
    for (const char* f : {"volctrl.conf", "schedule.conf", ".pppoe_status"}) {
      std::ofstream(dir_ / f) << "";
    }
    std::ofstream(dir_ / "speaker.conf") << "[system]\nmodel=X1\n";
    store_ = std::make_unique<ConfigStore>(dir_.string() + "/");
    store_->LoadConf();
    // Only borrowed: store_ is declared before ctx_ and so is destroyed after it.
    ctx_.store = store_.get();
  }
  void TearDown() override {
    SetDebugMode(false);
    fs::remove_all(dir_);
  }
  // Calls the handler directly, without a server, and returns just the body; the status is not
  // looked at.
  std::string Post(const std::string& body) {
    http::Request r;
    r.method = "POST";
    r.body = body;
    http::ResponseRecorder w;
    SetTime(ctx_, r, w);
    w.Finish();
    return w.body();
  }

  fs::path dir_;
  std::unique_ptr<ConfigStore> store_;
  ApiContext ctx_;
};

constexpr const char* kSuccess = "{\"status\":\"success\"}\n";

TEST_F(SetTimeTest, EverySaveHandsTheClockModeToTheScreen) {
  auto modes = std::make_shared<ClockModes>();
  // Captured by value because ctx_ is a fixture member and keeps the callback after the test body,
  // and its locals, are gone.
  ctx_.set_24_hour = [modes](bool is24) { modes->Set(is24); };
  EXPECT_EQ(Post(R"({"is24hourclock":true,"enable_ntp":true})"), kSuccess);
  EXPECT_EQ(modes->Wait(1), std::vector{true});
  EXPECT_EQ(Post(R"({"is24hourclock":false,"enable_ntp":true})"), kSuccess);
  EXPECT_EQ(modes->Wait(2), (std::vector{true, false}));
  // A refused request hands nothing over.
  EXPECT_NE(Post(R"({"enable_manual_time":"-1"})"), kSuccess);
  EXPECT_NE(Post("{"), kSuccess);
  // Without "is24hourclock" the mode handed over is false. As it arrives third, it also shows that
  // the two refused requests added nothing.
  EXPECT_EQ(Post(R"({"enable_ntp":true})"), kSuccess);
  EXPECT_EQ(modes->Wait(3), (std::vector{true, false, false}));
}

TEST_F(SetTimeTest, WithoutAScreenDriverTheSaveStillSucceeds) {
  // set_24_hour is left unset here. The JSON true is stored as "yes" in the ini file.
  EXPECT_EQ(Post(R"({"is24hourclock":true,"enable_ntp":true})"), kSuccess);
  EXPECT_EQ(store_->ParseSpeakerIni("system", "is24hourclock"), "yes");
}

}  // namespace
}  // namespace hallorn::api
