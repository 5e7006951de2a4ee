// The configuration store: the device's four INI documents in memory, read by
// every handler and background service, refreshed from disk once a minute,
// and written back whole.
//
// Refresh: once a 60-second window since the last reload is over, the first
// read reloads all four documents. With an executor the reload runs on a
// timed task of it, which after the window checks every second whether
// something read or one of the files changed, so reads only ever touch memory
// (the web servers read on their connection threads). Without one (tools,
// tests) the first read after the window reloads, on the reader's thread.
//
// Thread-safety: every operation may be called from any thread. Reads take a
// document's shared lock. Writes go through an Edit scope that holds the
// store's edit lock from construction to destruction, so that no reload and no
// other handler's edit can come between a handler's sets and its save.
//
// Other programs (inival, the device's scripts, an editor) write the same
// files. An edit therefore never writes back a copy older than the file: a
// document whose file changed since it was read is reloaded when the edit
// scope opens and again right before each save, and the scope's own sets and
// deletions are replayed on it. Reads outside edits see such changes only at
// the next reload after the 60-second window.
#pragma once

#include <atomic>
#include <chrono>
#include <condition_variable>
#include <cstdint>
#include <mutex>
#include <optional>
#include <shared_mutex>
#include <string>
#include <string_view>
#include <vector>

#include "common/error.hpp"
#include "config/ini.hpp"

namespace hallorn {

class Executor;

enum class ConfDoc { kSpeaker, kVolume, kPppoe, kScheduler };

// What a handler answers when a save failed; the store logs the cause.
inline constexpr std::string_view kSaveConfigFailure = "save config failure";

class ConfigStore {
 public:
  // `config_dir` is a plain prefix ("/etc/"); a directory whose name contains
  // "docs" selects the development layout, with all four files in it.
  explicit ConfigStore(std::string config_dir,
                       std::chrono::steady_clock::duration reload_window =
                           std::chrono::seconds(60),
                       Executor* executor = nullptr);
  ~ConfigStore();
  ConfigStore(const ConfigStore&) = delete;
  ConfigStore& operator=(const ConfigStore&) = delete;

  // Loads all four documents and, with an executor, starts the reload
  // timer; called once at start-up.
  void LoadConf();

  // Reloads done by the timer so far (one that finds no file changed keeps
  // the documents and starts a new window), and a wait for a number of them
  // (for tests); false when `timeout` passed first.
  uint64_t reload_count() const;
  bool WaitForReloads(uint64_t count, std::chrono::milliseconds timeout);

  // Reads never fail: a missing section or key reads "" and is created empty
  // in memory. Each read first reloads all documents when the window is over.
  std::string ParseSpeakerIni(std::string_view section, std::string_view key);
  std::string ParseVolumeIni(std::string_view section, std::string_view key);
  std::string ParseSchedulerIni(std::string_view section, std::string_view key);
  std::string ParsePppoeIni(std::string_view section, std::string_view key);
  // A read that leaves the document as it is: a missing section or key
  // reads "" and stays missing. For background readers, whose reads must
  // not add keys to the next save.
  std::string PeekSpeakerIni(std::string_view section, std::string_view key);

  class Edit;
  // Opens an edit scope; scopes nest on one thread.
  Edit BeginEdit();

  // The file behind a document in the current layout.
  std::string PathOf(ConfDoc doc) const;
  const std::string& config_dir() const { return config_dir_; }
  bool DevelopmentLayout() const;

 private:
  // One set or section deletion of the open edit scope, kept until it is
  // saved so that it can be replayed on a reloaded document.
  struct Change {
    std::string section;
    std::string key;  // empty: the section is deleted
    std::string value;
  };

  struct Slot {
    mutable std::shared_mutex mutex;
    ini::Document doc;
    bool load_failed = true;  // never written over the file while true
    // Guarded by the edit lock, not by `mutex`.
    std::optional<ini::FileStamp> stamp;  // the file as last read or written
    std::vector<Change> journal;
  };

  struct Loaded {
    std::optional<ini::FileStamp> stamp;
    Result<ini::Document> doc;
  };

  Slot& slot(ConfDoc doc) { return slots_[static_cast<int>(doc)]; }
  bool EditingOnThisThread() const;
  void ReloadCheck();
  void LoadAll();
  Loaded ReadDocument(ConfDoc doc);
  void Install(ConfDoc doc, Loaded loaded);
  bool FileChanged(ConfDoc doc);
  void ArmReloadTimer(std::chrono::steady_clock::duration after,
                      bool from_tick = false);
  void ReloadTick();
  std::string Read(ConfDoc doc, std::string_view section, std::string_view key,
                   bool create = true);
  Error Write(ConfDoc doc, std::string_view section, std::string_view key,
              std::string value);
  void DeleteSection(ConfDoc doc, std::string_view section);
  Error Save(ConfDoc doc);

  const std::string config_dir_;
  const std::chrono::steady_clock::duration reload_window_;
  Slot slots_[4];
  std::recursive_mutex edit_mutex_;
  Executor* const executor_;
  // Without an executor: the time of the next reload on read (steady clock
  // ticks; 0: the first read reloads).
  std::atomic<int64_t> next_reload_{0};
  // With one: whether anything read since the window ended, and whether it
  // has (the documents are then reloaded by the first check that finds a
  // read or a changed file, as a read after the window would reload them).
  std::atomic<bool> read_since_reload_{false};
  bool window_over_ = true;  // guarded by edit_mutex_; the first read reloads

  mutable std::mutex timer_mutex_;
  std::condition_variable reloaded_cv_;
  bool stopping_ = false;      // guarded by timer_mutex_
  uint64_t timer_id_ = 0;      // guarded by timer_mutex_
  uint64_t reload_count_ = 0;  // guarded by timer_mutex_
};

// Holds the store's documents for one handler's sequence of sets and saves.
class ConfigStore::Edit {
 public:
  ~Edit();
  Edit(const Edit&) = delete;
  Edit& operator=(const Edit&) = delete;

  // A section or key name that is blank or holds a line break is refused:
  // the file could no longer be read.
  Error SetSpeakerIni(std::string_view section, std::string_view key,
                      std::string value);
  Error SetVolumeIni(std::string_view section, std::string_view key,
                     std::string value);
  Error SetSchedulerIni(std::string_view section, std::string_view key,
                        std::string value);
  void DeleteSpeakerSection(std::string_view section);

  // Write the whole document to its file, then flush the file system
  // ("/bin/sync": always for the speaker file, in the device layout only for
  // the other two; never in debug mode). A file another program changed
  // since it was read is read again first and this scope's changes are
  // applied to it. Fails, after logging why, when the file cannot be
  // written or its document did not load; the change stays in memory.
  Error SaveSpeakerIni();
  Error SaveVolumeIni();
  Error SaveSchedulerIni();

  // Reads inside the scope (no reload).
  std::string ParseSpeakerIni(std::string_view section, std::string_view key);
  std::string ParseVolumeIni(std::string_view section, std::string_view key);
  std::string ParseSchedulerIni(std::string_view section, std::string_view key);

 private:
  friend class ConfigStore;
  explicit Edit(ConfigStore* store);

  ConfigStore* store_;
  std::unique_lock<std::recursive_mutex> lock_;
  bool outermost_;
};

// True when the path can be examined.
bool PathExists(const std::string& path);

}  // namespace hallorn
