#include "config/store.hpp"

#include <fcntl.h>
#include <gtest/gtest.h>
#include <signal.h>
#include <sys/file.h>
#include <sys/resource.h>
#include <sys/wait.h>
#include <unistd.h>
#include <algorithm>

#include <atomic>
#include <filesystem>
#include <fstream>
#include <random>
#include <sstream>
#include <thread>
#include <vector>

#include "common/executor.hpp"
#include "common/mode.hpp"
#include "config/ini.hpp"

namespace hallorn {
namespace {

namespace fs = std::filesystem;
using namespace std::chrono_literals;

std::string ReadFile(const fs::path& p) {
  std::ifstream in(p);
  std::stringstream ss;
  ss << in.rdbuf();
  return ss.str();
}

void WriteFile(const fs::path& p, const std::string& text) {
  std::ofstream(p) << text;
}

// A development configuration directory ("docs" in its path) per test.
class StoreTest : public testing::Test {
 protected:
  void SetUp() override {
    // A parameterized test's name holds a "/": one folder, not two.
    std::string name =
        testing::UnitTest::GetInstance()->current_test_info()->name();
    std::replace(name.begin(), name.end(), '/', '-');
    dir_ = fs::temp_directory_path() /
           ("hallorn-docs-" + std::to_string(getpid()) + "-" + name);
    fs::remove_all(dir_);
    fs::create_directories(dir_);
    for (const char* f :
         {"speaker.conf", "volctrl.conf", "schedule.conf", ".pppoe_status"}) {
      WriteFile(dir_ / f, "");
    }
  }
  void TearDown() override { fs::remove_all(dir_); }

  std::string Dir() const { return dir_.string() + "/"; }

  fs::path dir_;
};

TEST(StoreLayout, DevicePathsUnlessTheDirectoryNamesDocs) {
  ConfigStore device("/etc/");
  EXPECT_FALSE(device.DevelopmentLayout());
  EXPECT_EQ(device.PathOf(ConfDoc::kSpeaker), "/etc/speaker.conf");
  EXPECT_EQ(device.PathOf(ConfDoc::kVolume), "/oem/etc/volctrl.conf");
  EXPECT_EQ(device.PathOf(ConfDoc::kScheduler), "/oem/etc/schedule.conf");
  EXPECT_EQ(device.PathOf(ConfDoc::kPppoe), "/userdata/.pppoe_status");

  ConfigStore plain_prefix("/oem/etc");
  EXPECT_EQ(plain_prefix.PathOf(ConfDoc::kSpeaker), "/oem/etcspeaker.conf");

  ConfigStore dev("/home/dev/docs/etc/");
  EXPECT_TRUE(dev.DevelopmentLayout());
  EXPECT_EQ(dev.PathOf(ConfDoc::kVolume), "/home/dev/docs/etc/volctrl.conf");
  EXPECT_EQ(dev.PathOf(ConfDoc::kScheduler), "/home/dev/docs/etc/schedule.conf");
  EXPECT_EQ(dev.PathOf(ConfDoc::kPppoe), "/home/dev/docs/etc/.pppoe_status");
}

TEST_F(StoreTest, MissingEntriesReadEmptyAndAreSaved) {
  WriteFile(dir_ / "speaker.conf", "[system]\nmodel=PW84-R\n");
  ConfigStore store(Dir());
  store.LoadConf();
  EXPECT_EQ(store.ParseSpeakerIni("system", "model"), "PW84-R");
  EXPECT_EQ(store.ParseSpeakerIni("nosuch", "key"), "");
  // A peek reads the same and leaves the document as it is.
  EXPECT_EQ(store.PeekSpeakerIni("system", "model"), "PW84-R");
  EXPECT_EQ(store.PeekSpeakerIni("system", "firmware"), "");
  EXPECT_EQ(store.PeekSpeakerIni("other", "key"), "");
  store.BeginEdit().SaveSpeakerIni();
  EXPECT_EQ(ReadFile(dir_ / "speaker.conf"),
            "[system]\nmodel=PW84-R\n\n[nosuch]\nkey=\n\n");
}

TEST_F(StoreTest, EditsReachOnlyTheirDocument) {
  ConfigStore store(Dir());
  store.LoadConf();
  {
    auto edit = store.BeginEdit();
    EXPECT_FALSE(edit.SetVolumeIni("volume", "output", "7"));
    EXPECT_FALSE(edit.SetSchedulerIni("task_1", "enable", "yes"));
    EXPECT_FALSE(edit.SetSpeakerIni("gone", "k", "v"));
    edit.DeleteSpeakerSection("gone");
    edit.SaveVolumeIni();
    edit.SaveSchedulerIni();
    edit.SaveSpeakerIni();
  }
  EXPECT_EQ(ReadFile(dir_ / "volctrl.conf"), "[volume]\noutput=7\n\n");
  EXPECT_EQ(ReadFile(dir_ / "schedule.conf"), "[task_1]\nenable=yes\n\n");
  EXPECT_EQ(ReadFile(dir_ / "speaker.conf"), "");
  EXPECT_EQ(store.ParseVolumeIni("volume", "output"), "7");
}

TEST_F(StoreTest, RefusesNamesThatWouldCorruptTheFile) {
  ConfigStore store(Dir());
  store.LoadConf();
  auto edit = store.BeginEdit();
  EXPECT_TRUE(edit.SetSpeakerIni("", "k", "v"));
  EXPECT_TRUE(edit.SetSpeakerIni("s", "", "v"));
  EXPECT_TRUE(edit.SetSpeakerIni("s\n[x]", "k", "v"));
  EXPECT_TRUE(edit.SetSpeakerIni("s", "k\nx", "v"));
  EXPECT_FALSE(edit.SetSpeakerIni("s", "k", "multi\nline value"));
  edit.SaveSpeakerIni();
  Result<ini::Document> back =
      ini::LoadFile(Dir() + "speaker.conf", ini::kToolReadOptions);
  ASSERT_TRUE(back.ok());
  EXPECT_EQ(back->Get("s", "k"), "multi\nline value");
  EXPECT_EQ(back->sections().size(), 2u);
}

TEST_F(StoreTest, WithoutAnExecutorTheFirstReadAfterTheWindowReloads) {
  WriteFile(dir_ / "speaker.conf", "[s]\nk=old\n");
  ConfigStore store(Dir(), 1h);
  store.LoadConf();
  EXPECT_EQ(store.ParseSpeakerIni("s", "k"), "old");  // first read reloads
  WriteFile(dir_ / "speaker.conf", "[s]\nk=new\n");
  EXPECT_EQ(store.ParseSpeakerIni("s", "k"), "old");  // within the window
  ConfigStore no_window(Dir(), 0s);
  no_window.LoadConf();
  WriteFile(dir_ / "speaker.conf", "[s]\nk=newer\n");
  EXPECT_EQ(no_window.ParseSpeakerIni("s", "k"), "newer");
}

TEST_F(StoreTest, ReadsOnlyTouchMemoryWhileTheTimerReloads) {
  WriteFile(dir_ / "speaker.conf", "[s]\nk=old\n");
  Executor executor;
  ConfigStore store(Dir(), 1h, &executor);
  store.LoadConf();
  WriteFile(dir_ / "speaker.conf", "[s]\nk=new\n");
  for (int i = 0; i < 3; ++i) {
    EXPECT_EQ(store.ParseSpeakerIni("s", "k"), "old");
  }
  EXPECT_EQ(store.reload_count(), 0u);
  EXPECT_EQ(executor.stats().timers, 1u);  // one timer, whatever reads
}

// The end of a window reloads when something read during it or a file
// changed; what was read then comes from the new documents.
TEST_F(StoreTest, TheTimerReloadsAfterReadsOrChanges) {
  struct Case {
    const char* name;
    bool read;
    bool change;
  } cases[] = {{"read", true, false}, {"change", false, true},
               {"both", true, true}};
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    WriteFile(dir_ / "speaker.conf", "[s]\nk=old\n");
    Executor executor;
    ConfigStore store(Dir(), 20ms, &executor);
    store.LoadConf();
    if (c.change) WriteFile(dir_ / "speaker.conf", "[s]\nk=changed\n");
    if (c.read) store.ParseSpeakerIni("s", "k");
    ASSERT_TRUE(store.WaitForReloads(1, 10s));
    EXPECT_EQ(store.ParseSpeakerIni("s", "k"), c.change ? "changed" : "old");
  }
}

// Reads until the store has reloaded `count` times: a read reloads once the
// window is over, reads within it do not.
bool ReadUntilReloaded(ConfigStore& store, uint64_t count) {
  for (int i = 0; i < 1000; ++i) {
    store.ParseSpeakerIni("s", "k");
    if (store.WaitForReloads(count, 10ms)) return true;
  }
  return false;
}

// Reads during a window do not bring the next reload forward: a file changed
// after the window is over shows at the first read after the change.
TEST_F(StoreTest, AChangeAfterTheWindowShowsAtTheNextRead) {
  WriteFile(dir_ / "speaker.conf", "[s]\nk=old\n");
  Executor executor;
  ConfigStore store(Dir(), 1s, &executor);
  store.LoadConf();
  store.ParseSpeakerIni("s", "k");
  ASSERT_TRUE(store.WaitForReloads(1, 10s));
  EXPECT_EQ(store.ParseSpeakerIni("s", "k"), "old");  // within the window
  std::this_thread::sleep_for(1500ms);  // the window is over
  WriteFile(dir_ / "speaker.conf", "[s]\nk=changed\n");
  store.ParseSpeakerIni("s", "k");
  ASSERT_TRUE(store.WaitForReloads(2, 10s));
  EXPECT_EQ(store.ParseSpeakerIni("s", "k"), "changed");
}

TEST_F(StoreTest, ReloadLogsWhenTheWindowEnds) {
  Executor executor;
  ConfigStore store(Dir(), 20ms, &executor);
  store.LoadConf();
  // The first read after start-up reloads; the flag is set again when the
  // window after that reload is over.
  testing::internal::CaptureStderr();
  ASSERT_TRUE(ReadUntilReloaded(store, 2));
  std::string log = testing::internal::GetCapturedStderr();
  EXPECT_NE(log.find("level=info msg=\"loadFlag set to true\""),
            std::string::npos)
      << log;
}

TEST_F(StoreTest, ATimerReloadWaitsForAnEditInProgress) {
  WriteFile(dir_ / "speaker.conf", "[s]\nk=disk\n");
  Executor executor;
  ConfigStore store(Dir(), 1ms, &executor);
  store.LoadConf();
  {
    auto edit = store.BeginEdit();
    edit.SetSpeakerIni("s", "k", "edited");
    store.ParseSpeakerIni("s", "k");  // asks for a reload
    // The timer is held off by the scope: what it set is still there.
    EXPECT_EQ(edit.ParseSpeakerIni("s", "k"), "edited");
    edit.SaveSpeakerIni();
  }
  ASSERT_TRUE(ReadUntilReloaded(store, store.reload_count() + 1));
  EXPECT_EQ(store.ParseSpeakerIni("s", "k"), "edited");
}

TEST_F(StoreTest, AStoreGoesWhileItsTimerRuns) {
  Executor executor;
  for (int i = 0; i < 50; ++i) {
    ConfigStore store(Dir(), 0s, &executor);
    store.LoadConf();
    store.ParseSpeakerIni("s", "k");
  }
  executor.WaitIdle();
  EXPECT_EQ(executor.stats().timers, 0u);
}

TEST_F(StoreTest, AnEditIsNotLostToAReload) {
  WriteFile(dir_ / "speaker.conf", "[s]\nk=disk\n");
  ConfigStore store(Dir(), 1ms);
  store.LoadConf();
  store.ParseSpeakerIni("s", "k");
  std::atomic<bool> set_done{false};
  std::thread editor([&] {
    auto edit = store.BeginEdit();
    edit.SetSpeakerIni("s", "k", "edited");
    set_done = true;
    std::this_thread::sleep_for(500ms);  // a handler pausing before its save
    edit.SaveSpeakerIni();
  });
  while (!set_done) std::this_thread::yield();
  std::this_thread::sleep_for(5ms);
  // The window is over, but a read never waits for an edit in progress (web
  // servers read on their connection threads): it sees the document as the
  // edit has it, and a later read reloads.
  auto start = std::chrono::steady_clock::now();
  EXPECT_EQ(store.ParseSpeakerIni("s", "k"), "edited");
  EXPECT_LT(std::chrono::steady_clock::now() - start, 250ms);
  editor.join();
  EXPECT_EQ(store.ParseSpeakerIni("s", "k"), "edited");
  EXPECT_EQ(ReadFile(dir_ / "speaker.conf"), "[s]\nk=edited\n\n");
}

TEST_F(StoreTest, ConcurrentEditsAndReloadsLoseNothing) {
  ConfigStore store(Dir(), 1ms);
  store.LoadConf();
  constexpr int kThreads = 8, kKeys = 40;
  std::vector<std::thread> threads;
  for (int t = 0; t < kThreads; ++t) {
    threads.emplace_back([&, t] {
      for (int k = 0; k < kKeys; ++k) {
        std::string key = "t" + std::to_string(t) + "k" + std::to_string(k);
        auto edit = store.BeginEdit();
        edit.SetSpeakerIni("shared", key, std::to_string(k));
        edit.SaveSpeakerIni();
      }
    });
  }
  threads.emplace_back([&] {
    for (int i = 0; i < 300; ++i) {
      store.ParseSpeakerIni("shared", "t0k0");
      ASSERT_TRUE(ini::LoadFile(Dir() + "speaker.conf",
                                ini::kToolReadOptions)
                      .ok());
    }
  });
  for (auto& th : threads) th.join();
  Result<ini::Document> disk =
      ini::LoadFile(Dir() + "speaker.conf", ini::kToolReadOptions);
  ASSERT_TRUE(disk.ok());
  for (int t = 0; t < kThreads; ++t) {
    for (int k = 0; k < kKeys; ++k) {
      std::string key = "t" + std::to_string(t) + "k" + std::to_string(k);
      EXPECT_EQ(disk->Get("shared", key), std::to_string(k)) << key;
    }
  }
}

TEST_F(StoreTest, AFileThatFailedToLoadIsNeverWrittenOver) {
  const std::string broken = "[system\nmodel=PW84-R\n";
  WriteFile(dir_ / "speaker.conf", broken);
  Executor executor;
  ConfigStore store(Dir(), 20ms, &executor);
  testing::internal::CaptureStderr();
  store.LoadConf();
  EXPECT_EQ(store.ParseSpeakerIni("system", "model"), "");
  {
    auto edit = store.BeginEdit();
    edit.SetSpeakerIni("system", "model", "X");
    EXPECT_TRUE(edit.SaveSpeakerIni());
  }
  std::string log = testing::internal::GetCapturedStderr();
  EXPECT_EQ(ReadFile(dir_ / "speaker.conf"), broken);
  EXPECT_NE(log.find("Fail to read file speaker.conf: unclosed section: "
                     "[system"),
            std::string::npos)
      << log;
  EXPECT_NE(log.find("level=error msg=\"not saving"), std::string::npos);

  // Once the file reads again, the next reload takes over.
  WriteFile(dir_ / "speaker.conf", "[system]\nmodel=PW84-R\n");
  // Each read asks the next window's end for a reload.
  for (int i = 0;
       i < 100 && store.ParseSpeakerIni("system", "model") != "PW84-R";
       ++i) {
    ASSERT_TRUE(store.WaitForReloads(store.reload_count() + 1, 10s));
  }
  EXPECT_EQ(store.ParseSpeakerIni("system", "model"), "PW84-R");
  {
    auto edit = store.BeginEdit();
    edit.SetSpeakerIni("system", "name", "hall");
    edit.SaveSpeakerIni();
  }
  EXPECT_EQ(ReadFile(dir_ / "speaker.conf"),
            "[system]\nmodel=PW84-R\nname=hall\n\n");
}

TEST_F(StoreTest, SyncRunsForTheSpeakerFileOnlyInThisLayout) {
  ConfigStore store(Dir());
  store.LoadConf();
  testing::internal::CaptureStderr();
  store.BeginEdit().SaveVolumeIni();
  store.BeginEdit().SaveSchedulerIni();
  std::string other_log = testing::internal::GetCapturedStderr();
  testing::internal::CaptureStderr();
  store.BeginEdit().SaveSpeakerIni();
  std::string speaker_log = testing::internal::GetCapturedStderr();
  EXPECT_EQ(other_log.find("/bin/sync"), std::string::npos) << other_log;
  EXPECT_NE(speaker_log.find("cmd.Wait(/bin/sync)"), std::string::npos)
      << speaker_log;

  SetDebugMode(true);
  testing::internal::CaptureStderr();
  store.BeginEdit().SaveSpeakerIni();
  std::string debug_log = testing::internal::GetCapturedStderr();
  SetDebugMode(false);
  EXPECT_EQ(debug_log.find("/bin/sync"), std::string::npos) << debug_log;
}

TEST_F(StoreTest, SaveKeepsTheFileModeAndFollowsLinks) {
  WriteFile(dir_ / "real.conf", "[s]\nk=1\n");
  fs::permissions(dir_ / "real.conf", fs::perms(0640));
  fs::remove(dir_ / "speaker.conf");
  fs::create_symlink("real.conf", dir_ / "speaker.conf");
  ConfigStore store(Dir());
  store.LoadConf();
  {
    auto edit = store.BeginEdit();
    edit.SetSpeakerIni("s", "k", "2");
    edit.SaveSpeakerIni();
  }
  EXPECT_TRUE(fs::is_symlink(dir_ / "speaker.conf"));
  EXPECT_EQ(ReadFile(dir_ / "real.conf"), "[s]\nk=2\n\n");
  EXPECT_EQ(fs::status(dir_ / "real.conf").permissions(), fs::perms(0640));
}

// A writer killed at any moment leaves the old or the new file, never a
// partial one.
TEST_F(StoreTest, KilledWriterNeverLeavesAPartialFile) {
  ini::Document big;
  for (int s = 0; s < 40; ++s) {
    for (int k = 0; k < 15; ++k) {
      big.Set("section" + std::to_string(s), "key" + std::to_string(k),
              std::string(40, 'v'));
    }
  }
  big.Set("last", "marker", "end");
  const std::string path = Dir() + "speaker.conf";
  ASSERT_FALSE(ini::WriteFileAtomic(path, big.Render()));
  std::mt19937 rng(42);
  for (int round = 0; round < 30; ++round) {
    pid_t pid = fork();
    ASSERT_GE(pid, 0);
    if (pid == 0) {
      for (int i = 0;; ++i) {
        big.Set("section0", "key0", std::to_string(i));
        ini::WriteFileAtomic(path, big.Render());
      }
    }
    std::this_thread::sleep_for(std::chrono::microseconds(rng() % 20000));
    kill(pid, SIGKILL);
    waitpid(pid, nullptr, 0);
    Result<ini::Document> doc = ini::LoadFile(path, ini::kToolReadOptions);
    ASSERT_TRUE(doc.ok()) << doc.error().text();
    EXPECT_EQ(doc->Get("last", "marker"), "end") << "round " << round;
  }
}

// Other programs write the files too; an edit must not write back a copy
// older than the file. `during_edit`: the other program writes between the
// edit's sets and its save instead of before the edit.
struct ForeignWrite {
  const char* name;
  bool during_edit;
  bool replace_file;  // as inival does (new inode); else rewritten in place
};

class ForeignWriteTest : public StoreTest,
                         public testing::WithParamInterface<ForeignWrite> {};

TEST_P(ForeignWriteTest, BothChangesReachTheFile) {
  const ForeignWrite& c = GetParam();
  const fs::path file = dir_ / "speaker.conf";
  WriteFile(file, "[system]\nlanguage=zh\n\n[old]\nk=v\n");
  ConfigStore store(Dir());
  store.LoadConf();
  EXPECT_EQ(store.ParseSpeakerIni("system", "language"), "zh");
  auto write_other = [&] {
    const std::string text =
        "[system]\nlanguage=zh\n\n[old]\nk=v\n\n[sip]\nport=5070\n";
    if (c.replace_file) {
      ASSERT_FALSE(ini::WriteFileAtomic(file.string(), text));
    } else {
      WriteFile(file, text);
    }
  };
  if (!c.during_edit) write_other();
  {
    auto edit = store.BeginEdit();
    EXPECT_FALSE(edit.SetSpeakerIni("system", "language", "en"));
    edit.DeleteSpeakerSection("old");
    if (c.during_edit) write_other();
    EXPECT_FALSE(edit.SaveSpeakerIni());
  }
  EXPECT_EQ(ReadFile(file), "[system]\nlanguage=en\n\n[sip]\nport=5070\n\n");
  EXPECT_EQ(store.ParseSpeakerIni("sip", "port"), "5070");
}

INSTANTIATE_TEST_SUITE_P(
    Writers, ForeignWriteTest,
    testing::Values(ForeignWrite{"ReplacedBeforeTheEdit", false, true},
                    ForeignWrite{"RewrittenBeforeTheEdit", false, false},
                    ForeignWrite{"ReplacedDuringTheEdit", true, true},
                    ForeignWrite{"RewrittenDuringTheEdit", true, false}),
    [](const auto& info) { return std::string(info.param.name); });

// A reload would drop what exists only in memory (here an entry a read
// created), so the store's own save must not look like a foreign one.
TEST_F(StoreTest, OwnSaveIsNotTakenForAnotherProgramsChange) {
  ConfigStore store(Dir());
  store.LoadConf();
  store.ParseSpeakerIni("s", "k");  // the first read's reload
  {
    auto edit = store.BeginEdit();
    edit.SetSpeakerIni("s", "k", "1");
    EXPECT_FALSE(edit.SaveSpeakerIni());
  }
  store.ParseSpeakerIni("made", "by_read");
  EXPECT_FALSE(store.BeginEdit().SaveSpeakerIni());
  EXPECT_EQ(ReadFile(dir_ / "speaker.conf"),
            "[s]\nk=1\n\n[made]\nby_read=\n\n");
}

TEST_F(StoreTest, LoadRemovesTempFilesOfKilledWritersOnly) {
  const fs::path stray = dir_ / "speaker.conf.tmp-a1B2c3";
  const fs::path live = dir_ / "speaker.conf.tmp-x9Y8z7";
  const std::vector<fs::path> unrelated = {dir_ / "speaker.conf.tmp-1234567",
                                           dir_ / "speaker.conf.bak",
                                           dir_ / "other.conf.tmp-a1B2c3"};
  for (const fs::path& p : unrelated) WriteFile(p, "x");
  WriteFile(stray, "[half");
  WriteFile(live, "[system]\n");
  // A writer still at work holds its lock until the rename.
  int live_fd = open(live.c_str(), O_RDWR | O_CLOEXEC);
  ASSERT_GE(live_fd, 0);
  ASSERT_EQ(flock(live_fd, LOCK_EX), 0);

  ConfigStore store(Dir());
  store.LoadConf();
  EXPECT_FALSE(fs::exists(stray));
  EXPECT_TRUE(fs::exists(live));
  for (const fs::path& p : unrelated) EXPECT_TRUE(fs::exists(p)) << p;

  close(live_fd);  // the writer died without renaming
  store.BeginEdit();
  EXPECT_TRUE(fs::exists(live));  // the file did not change: no load
  WriteFile(dir_ / "speaker.conf", "[s]\n");
  store.BeginEdit();
  EXPECT_FALSE(fs::exists(live));
}

// The cleaner may lock a writer's temporary file in the moment between its
// creation and its writer's lock; the writer must notice and start again.
TEST_F(StoreTest, CleaningNeverBreaksALiveWriter) {
  const std::string path = Dir() + "speaker.conf";
  std::atomic<bool> done{false};
  std::thread cleaner([&] {
    while (!done) ini::RemoveAbandonedTempFiles(path);
  });
  for (int i = 0; i < 300; ++i) {
    ASSERT_FALSE(ini::WriteFileAtomic(path, "[s]\nk=" + std::to_string(i)))
        << i;
  }
  done = true;
  cleaner.join();
  EXPECT_EQ(ReadFile(dir_ / "speaker.conf"), "[s]\nk=299");
}

// Limits the size of files this process writes, as a full disk would.
class FileSizeLimit {
 public:
  explicit FileSizeLimit(rlim_t bytes) {
    old_handler_ = signal(SIGXFSZ, SIG_IGN);
    getrlimit(RLIMIT_FSIZE, &old_);
    rlimit limit = old_;
    limit.rlim_cur = bytes;
    setrlimit(RLIMIT_FSIZE, &limit);
  }
  ~FileSizeLimit() {
    setrlimit(RLIMIT_FSIZE, &old_);
    signal(SIGXFSZ, old_handler_);
  }

 private:
  rlimit old_;
  sighandler_t old_handler_;
};

TEST_F(StoreTest, FailedSaveIsReportedAndLeavesTheFile) {
  const fs::path file = dir_ / "speaker.conf";
  const std::string before = "[system]\nlanguage=zh\n";
  WriteFile(file, before);
  ConfigStore store(Dir());
  store.LoadConf();
  const std::string big(1 << 20, 'v');
  testing::internal::CaptureStderr();
  {
    auto edit = store.BeginEdit();
    edit.SetSpeakerIni("system", "language", big);
    FileSizeLimit limit(64 << 10);
    EXPECT_TRUE(edit.SaveSpeakerIni());
  }
  // Another program leaves the file unreadable: not written over either.
  const std::string broken = "[system\n";
  {
    auto edit = store.BeginEdit();
    edit.SetSpeakerIni("system", "language", "en");
    WriteFile(file, broken);
    EXPECT_TRUE(edit.SaveSpeakerIni());
  }
  std::string log = testing::internal::GetCapturedStderr();
  EXPECT_EQ(ReadFile(file), broken);
  EXPECT_NE(
      log.find("level=error msg=\"save " + file.string() + " failed: write "),
      std::string::npos)
      << log.substr(0, 2000);
  EXPECT_NE(log.find("level=error msg=\"not saving"), std::string::npos);
  std::vector<fs::path> left;
  for (const auto& e : fs::directory_iterator(dir_)) left.push_back(e.path());
  EXPECT_EQ(left.size(), 4u);  // no temporary file stays behind
}

}  // namespace
}  // namespace hallorn
