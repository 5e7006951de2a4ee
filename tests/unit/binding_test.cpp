// Records bound to INI keys: one field list reads and writes them.
#include "api/binding.hpp"

#include <gtest/gtest.h>
#include <unistd.h>

#include <filesystem>
#include <functional>
#include <map>
#include <optional>
#include <fstream>
#include <sstream>

#include "common/mode.hpp"

namespace hallorn::api {
namespace {

namespace fs = std::filesystem;

struct Sample {
  std::string name;
  bool on = false;
  int64_t count = 0;
  int32_t small = 0;
  float constant = 5;  // not stored
  std::string elsewhere;
};

constexpr Field<Sample> kSampleFields[] = {
    {&Sample::count, "count"}, {&Sample::on, "enable"},
    {&Sample::name, "name"},   {&Sample::elsewhere, "flag", "system"},
    {&Sample::small, "small"},
};
constexpr Binding<Sample> kSample{"sample", kSampleFields};

class BindingTest : public testing::Test {
 protected:
  void SetUp() override {
    SetDebugMode(true);  // no "/bin/sync" from saves
    dir_ = fs::temp_directory_path() /
           ("binding_test_" + std::to_string(getpid()));
    fs::create_directories(dir_);
  }
  void TearDown() override {
    SetDebugMode(false);
    fs::remove_all(dir_);
  }
  std::string Dir() const { return dir_.string() + "/docs-"; }

  fs::path dir_;
};

TEST_F(BindingTest, ReadsWithTheValueRulesAndWritesInListOrder) {
  struct Case {
    const char* stored;
    Sample want;
  };
  const Case cases[] = {
      {"[sample]\ncount=12\nenable=yes\nname=a b\nsmall=7\n"
       "[system]\nflag=x\n",
       {"a b", true, 12, 7, 5, "x"}},
      {"[sample]\ncount=12abc\nenable=true\nsmall=99999999999\n",
       {"", false, 0, 0, 5, ""}},
      {"[sample]\ncount=-3\nenable=1\n", {"", true, -3, 0, 5, ""}},
  };
  for (const Case& c : cases) {
    fs::remove_all(dir_);
    fs::create_directories(dir_);
    std::ofstream(dir_ / "docs-speaker.conf") << c.stored;
    ConfigStore store(Dir());
    store.LoadConf();
    Sample got;
    got.constant = 9;
    ReadFields(store, kSample, got);
    EXPECT_EQ(got.name, c.want.name) << c.stored;
    EXPECT_EQ(got.on, c.want.on) << c.stored;
    EXPECT_EQ(got.count, c.want.count) << c.stored;
    EXPECT_EQ(got.small, c.want.small) << c.stored;
    EXPECT_EQ(got.elsewhere, c.want.elsewhere) << c.stored;
    EXPECT_EQ(got.constant, 9);  // not stored: left alone
  }

  fs::remove_all(dir_);
  fs::create_directories(dir_);
  std::ofstream(dir_ / "docs-speaker.conf") << "";
  ConfigStore store(Dir());
  store.LoadConf();
  {
    auto edit = store.BeginEdit();
    ASSERT_FALSE(WriteFields(edit, kSample, Sample{"n", false, 4, -2, 1, "y"}));
    ASSERT_FALSE(edit.SaveSpeakerIni());
  }
  std::ifstream in(dir_ / "docs-speaker.conf");
  std::stringstream s;
  s << in.rdbuf();
  EXPECT_EQ(s.str(),
            "[sample]\ncount=4\nenable=no\nname=n\nsmall=-2\n\n"
            "[system]\nflag=y\n\n");
}

TEST_F(BindingTest, TextsWithControlCharactersAreRefused) {
  EXPECT_FALSE(CheckFields(kSample, Sample{"plain text ü", true, 1}));
  for (const std::string& bad :
       {std::string("a\nb"), std::string("a\rb"), std::string("tab\t"),
        std::string("nul\0x", 5), std::string("del\x7f")}) {
    Sample s;
    s.elsewhere = bad;
    Error e = CheckFields(kSample, s);
    EXPECT_TRUE(e) << bad;
    EXPECT_EQ(e.str(), "control character in flag");
  }
}

TEST(TextSettingTest, OneLineOfAtMostTheCap) {
  struct Case {
    std::string text;
    bool ok;
  };
  const Case cases[] = {
      {"", true},
      {"sip.example.com", true},
      {"Grüße \u00e9 #1; x=y", true},
      {std::string(kMaxTextSetting, 'a'), true},
      {std::string(kMaxTextSetting + 1, 'a'), false},
      {"a\nb", false},
      {"a\rb", false},
      {std::string("a\0b", 3), false},
      {"esc\x1b[2J", false},
      {"del\x7f", false},
      {"tab\t", false},
  };
  for (const Case& c : cases) {
    EXPECT_EQ(IsTextSetting(c.text), c.ok) << c.text.size();
  }
}

struct Inner {
  std::string label;
  int64_t n = 0;
};
BOOST_DESCRIBE_STRUCT(Inner, (), (label, n))

struct Outer {
  std::string name;
  std::vector<Inner> rows;
  std::map<std::string, bool> flags;
  std::optional<std::string> maybe;
  std::vector<bool> bits;
};
BOOST_DESCRIBE_STRUCT(Outer, (), (name, rows, flags, maybe, bits))

TEST(TextSettingTest, EveryTextOfARequestIsChecked) {
  Outer ok{"n", {{"a", 1}, {"b", 2}}, {{"k", true}}, "m", {true}};
  EXPECT_FALSE(CheckTexts(ok));

  struct Case {
    std::function<void(Outer&)> spoil;
    std::string error;
  };
  const Case cases[] = {
      {[](Outer& o) { o.name = "a\nb"; }, "control character in name"},
      {[](Outer& o) { o.rows[1].label = std::string(300, 'x'); },
       "text too long in label"},
      {[](Outer& o) { o.flags["k\r"] = false; }, "control character in flags"},
      {[](Outer& o) { o.maybe = std::string(1, '\0'); },
       "control character in maybe"},
  };
  for (const Case& c : cases) {
    Outer o = ok;
    c.spoil(o);
    Error e = CheckTexts(o);
    ASSERT_TRUE(e) << c.error;
    // The field is named, never the content.
    EXPECT_EQ(e.str(), c.error);
  }
  EXPECT_EQ(CheckTexts(std::string(256, 'x')).str(), "text too long in value");
}

TEST(TextSettingTest, JsonSettingsFitOneLineOfTheSimplestReader) {
  // "key=" + value + room for triple quotes must stay within the line.
  const size_t room = kMaxIniLine - std::string("value=").size() - 6;
  EXPECT_FALSE(CheckJsonSetting("value", std::string(room, 'x')));
  EXPECT_TRUE(CheckJsonSetting("value", std::string(room + 1, 'x')));
  EXPECT_FALSE(CheckScheduleTable("data", std::string(kMaxScheduleTable, 'x')));
  EXPECT_TRUE(
      CheckScheduleTable("data", std::string(kMaxScheduleTable + 1, 'x')));
}

TEST_F(BindingTest, ListedTextsAreCheckedAsSettings) {
  Sample s;
  s.name = std::string(kMaxTextSetting + 1, 'n');
  EXPECT_EQ(CheckFields(kSample, s).str(), "text too long in name");
}

}  // namespace
}  // namespace hallorn::api
