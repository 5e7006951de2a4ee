#include "config/store.hpp"

#include <fcntl.h>
#include <sys/stat.h>
#include <unistd.h>

#include <algorithm>
#include <iterator>
#include <vector>

#include "common/executor.hpp"
#include "common/log.hpp"
#include "device/exec.hpp"

namespace hallorn {

namespace {

constexpr ConfDoc kLoadOrder[] = {ConfDoc::kSpeaker, ConfDoc::kVolume,
                                  ConfDoc::kPppoe, ConfDoc::kScheduler};
// The documents edits write; the PPPoE status is only read.
constexpr ConfDoc kSaved[] = {ConfDoc::kSpeaker, ConfDoc::kVolume,
                              ConfDoc::kScheduler};

const char* LoadErrorFormat(ConfDoc doc) {
  switch (doc) {
    case ConfDoc::kSpeaker:
      return "Fail to read file speaker.conf: %v";
    case ConfDoc::kVolume:
      return "Fail to read file volctrl.conf: %v";
    case ConfDoc::kPppoe:
      return "Fail to read file pppoe status: %v";
    case ConfDoc::kScheduler:
      return "Fail to read file schedule.conf: %v";
  }
  return "%v";
}

// The stores whose edit lock this thread holds, innermost last.
thread_local std::vector<const ConfigStore*> t_editing;

}  // namespace

bool PathExists(const std::string& path) {
  struct stat st;
  return stat(path.c_str(), &st) == 0;
}

ConfigStore::ConfigStore(std::string config_dir,
                         std::chrono::steady_clock::duration reload_window,
                         Executor* executor)
    : config_dir_(std::move(config_dir)),
      reload_window_(reload_window),
      executor_(executor) {}

ConfigStore::~ConfigStore() {
  if (executor_ == nullptr) return;
  uint64_t id;
  {
    std::lock_guard lock(timer_mutex_);
    stopping_ = true;
    id = timer_id_;
  }
  // A tick running now may have armed the next one before it saw the stop.
  for (;;) {
    executor_->Cancel(id);  // waits for it when it runs
    std::lock_guard lock(timer_mutex_);
    if (timer_id_ == id) break;
    id = timer_id_;
  }
}

bool ConfigStore::DevelopmentLayout() const {
  return config_dir_.find("docs") != std::string::npos;
}

std::string ConfigStore::PathOf(ConfDoc doc) const {
  bool dev = DevelopmentLayout();
  switch (doc) {
    case ConfDoc::kSpeaker:
      return config_dir_ + "speaker.conf";
    case ConfDoc::kVolume:
      return dev ? config_dir_ + "volctrl.conf" : "/oem/etc/volctrl.conf";
    case ConfDoc::kPppoe:
      return dev ? config_dir_ + ".pppoe_status" : "/userdata/.pppoe_status";
    case ConfDoc::kScheduler:
      return dev ? config_dir_ + "schedule.conf" : "/oem/etc/schedule.conf";
  }
  return {};
}

namespace {
// How often the files and reads are checked once a window is over.
constexpr std::chrono::steady_clock::duration kOverdueCheck =
    std::chrono::seconds(1);
}  // namespace

void ConfigStore::LoadConf() {
  LogInfo("load conf from %s", config_dir_);
  {
    std::lock_guard edit(edit_mutex_);
    LoadAll();
  }
  // The window starts over: as after start-up, the first read reloads.
  ArmReloadTimer(std::min(reload_window_, kOverdueCheck));
}

void ConfigStore::ArmReloadTimer(std::chrono::steady_clock::duration after,
                                 bool from_tick) {
  if (executor_ == nullptr) return;
  std::lock_guard lock(timer_mutex_);
  if (stopping_ || (!from_tick && timer_id_ != 0)) return;
  timer_id_ = executor_->PostAfter(
      std::chrono::duration_cast<std::chrono::milliseconds>(after),
      "configuration reload", [this] { ReloadTick(); });
}

void ConfigStore::ReloadTick() {
  bool reloaded = false;
  {
    // Waits for an edit in progress: its sets must reach the file first.
    std::lock_guard edit(edit_mutex_);
    if (!window_over_) {
      window_over_ = true;
      // Reads during the window do not count; the next one reloads.
      read_since_reload_.store(false);
      LogInfo("loadFlag set to true");
    }
    bool read = read_since_reload_.exchange(false);
    bool changed =
        std::any_of(std::begin(kLoadOrder), std::end(kLoadOrder),
                    [this](ConfDoc doc) { return FileChanged(doc); });
    if (changed) {
      LoadAll();
    }
    // Files that did not change would load as the documents are, and a
    // reload now, after the read, would drop the entries that read created
    // (which a reload before it would have kept): the window starts over.
    if (read || changed) {
      window_over_ = false;
      reloaded = true;
    }
  }
  if (reloaded) {
    std::lock_guard lock(timer_mutex_);
    ++reload_count_;
    reloaded_cv_.notify_all();
  }
  ArmReloadTimer(
      reloaded ? reload_window_ : std::min(reload_window_, kOverdueCheck),
      /*from_tick=*/true);
}

uint64_t ConfigStore::reload_count() const {
  std::lock_guard lock(timer_mutex_);
  return reload_count_;
}

bool ConfigStore::WaitForReloads(uint64_t count,
                                 std::chrono::milliseconds timeout) {
  std::unique_lock lock(timer_mutex_);
  return reloaded_cv_.wait_for(lock, timeout,
                               [&] { return reload_count_ >= count; });
}

// Callers hold the edit lock, so no edit scope has unsaved changes.
void ConfigStore::LoadAll() {
  for (ConfDoc doc : kLoadOrder) Install(doc, ReadDocument(doc));
}

// Parses outside the document's lock: readers keep the old document until
// Install replaces it in one step. Callers hold the edit lock.
ConfigStore::Loaded ConfigStore::ReadDocument(ConfDoc doc) {
  std::string path = PathOf(doc);
  if (doc == ConfDoc::kPppoe && !DevelopmentLayout() && !PathExists(path)) {
    int fd = open(path.c_str(), O_CREAT | O_WRONLY | O_CLOEXEC, 0666);
    if (fd >= 0) close(fd);
  }
  if (int removed = ini::RemoveAbandonedTempFiles(path)) {
    LogWarning("removed %d temporary file(s) an interrupted save of %s left",
               removed, path);
  }
  // Stamped before reading: a change during the read then shows as a change
  // at the next check instead of going unnoticed.
  std::optional<ini::FileStamp> stamp = ini::StampOf(path);
  Result<ini::Document> parsed = ini::LoadFile(path, ini::kServiceReadOptions);
  if (!parsed.ok()) LogError(LoadErrorFormat(doc), parsed.error());
  return Loaded{stamp, std::move(parsed)};
}

void ConfigStore::Install(ConfDoc doc, Loaded loaded) {
  Slot& s = slot(doc);
  s.stamp = loaded.stamp;
  std::unique_lock lock(s.mutex);
  s.load_failed = !loaded.doc.ok();
  s.doc = loaded.doc.ok() ? std::move(loaded.doc.value()) : ini::Document();
}

// Callers hold the edit lock.
bool ConfigStore::FileChanged(ConfDoc doc) {
  return ini::StampOf(PathOf(doc)) != slot(doc).stamp;
}

bool ConfigStore::EditingOnThisThread() const {
  return std::find(t_editing.begin(), t_editing.end(), this) != t_editing.end();
}

void ConfigStore::ReloadCheck() {
  if (executor_ != nullptr) {
    // The timer reloads; a plain load first keeps the common case free of a
    // contended write.
    if (!read_since_reload_.load(std::memory_order_relaxed)) {
      read_since_reload_.store(true, std::memory_order_relaxed);
    }
    return;
  }
  const int64_t now =
      std::chrono::steady_clock::now().time_since_epoch().count();
  int64_t due = next_reload_.load(std::memory_order_relaxed);
  // Only one reader per window reloads (the test and the claim are one step).
  if (now < due || !next_reload_.compare_exchange_strong(
                       due, now + reload_window_.count())) {
    return;
  }
  if (EditingOnThisThread()) {
    // Reloading now would drop this thread's unsaved sets; the next read
    // outside the scope reloads.
    next_reload_ = 0;
    return;
  }
  // A read never waits for an edit in progress (with its scripts and sync);
  // the next read reloads.
  std::unique_lock edit(edit_mutex_, std::try_to_lock);
  if (!edit.owns_lock()) {
    next_reload_ = 0;
    return;
  }
  LoadAll();
}

std::string ConfigStore::Read(ConfDoc doc, std::string_view section,
                              std::string_view key, bool create) {
  if (!ini::IsWritableName(section) || !ini::IsWritableKeyName(key)) return "";
  Slot& s = slot(doc);
  {
    std::shared_lock lock(s.mutex);
    if (const ini::Section* sec = s.doc.FindSection(section)) {
      if (const ini::Key* k = s.doc.FindKey(*sec, key)) {
        return s.doc.Expand(*sec, *k);
      }
    }
  }
  if (!create) return "";
  std::unique_lock lock(s.mutex);
  return s.doc.Get(section, key);
}

Error ConfigStore::Write(ConfDoc doc, std::string_view section,
                         std::string_view key, std::string value) {
  if (!ini::IsWritableName(section)) {
    return Error(Sprintf("invalid section name %q", section));
  }
  if (!ini::IsWritableKeyName(key)) {
    return Error(Sprintf("invalid key name %q", key));
  }
  if (!ini::IsWritableValue(value)) {
    return Error(Sprintf("invalid value %q", value));
  }
  Slot& s = slot(doc);
  s.journal.push_back(Change{std::string(section), std::string(key), value});
  std::unique_lock lock(s.mutex);
  s.doc.Set(section, key, std::move(value));
  return Error();
}

void ConfigStore::DeleteSection(ConfDoc doc, std::string_view section) {
  Slot& s = slot(doc);
  s.journal.push_back(Change{std::string(section), {}, {}});
  std::unique_lock lock(s.mutex);
  s.doc.DeleteSection(section);
}

Error ConfigStore::Save(ConfDoc doc) {
  std::string path = PathOf(doc);
  Slot& s = slot(doc);
  if (FileChanged(doc)) {
    // Another program wrote the file since it was read: write this scope's
    // changes over its content, not over the copy in memory.
    Loaded fresh = ReadDocument(doc);
    if (fresh.doc.ok()) {
      for (const Change& c : s.journal) {
        if (c.key.empty()) {
          fresh.doc->DeleteSection(c.section);
        } else {
          fresh.doc->Set(c.section, c.key, c.value);
        }
      }
    }
    Install(doc, std::move(fresh));
  }
  std::string content;
  {
    std::shared_lock lock(s.mutex);
    if (s.load_failed) {
      LogError(
          "not saving %s: its last load failed, the file keeps its settings",
          path);
      return Error(Sprintf("%s did not load", path));
    }
    content = s.doc.Render();
  }
  ini::FileStamp written;
  if (Error e = ini::WriteFileAtomic(path, content, &written)) {
    LogError("save %s failed: %v", path, e);
    return e;
  }
  // Our own write is not a foreign change, and its changes are on disk.
  s.stamp = written;
  s.journal.clear();
  if (doc == ConfDoc::kSpeaker || !DevelopmentLayout()) ExecCmd("/bin/sync");
  return Error();
}

std::string ConfigStore::ParseSpeakerIni(std::string_view section,
                                         std::string_view key) {
  ReloadCheck();
  return Read(ConfDoc::kSpeaker, section, key);
}
std::string ConfigStore::PeekSpeakerIni(std::string_view section,
                                        std::string_view key) {
  ReloadCheck();
  return Read(ConfDoc::kSpeaker, section, key, /*create=*/false);
}
std::string ConfigStore::ParseVolumeIni(std::string_view section,
                                        std::string_view key) {
  ReloadCheck();
  return Read(ConfDoc::kVolume, section, key);
}
std::string ConfigStore::ParseSchedulerIni(std::string_view section,
                                           std::string_view key) {
  ReloadCheck();
  return Read(ConfDoc::kScheduler, section, key);
}
std::string ConfigStore::ParsePppoeIni(std::string_view section,
                                       std::string_view key) {
  ReloadCheck();
  return Read(ConfDoc::kPppoe, section, key);
}

ConfigStore::Edit ConfigStore::BeginEdit() { return Edit(this); }

ConfigStore::Edit::Edit(ConfigStore* store)
    : store_(store),
      lock_(store->edit_mutex_),
      outermost_(!store->EditingOnThisThread()) {
  t_editing.push_back(store_);
  if (!outermost_) return;
  // Sets made from here on then apply to what the files hold now.
  for (ConfDoc doc : kSaved) {
    if (store_->FileChanged(doc)) {
      store_->Install(doc, store_->ReadDocument(doc));
    }
  }
}

ConfigStore::Edit::~Edit() {
  auto it = std::find(t_editing.rbegin(), t_editing.rend(), store_);
  if (it != t_editing.rend()) t_editing.erase(std::next(it).base());
  // Unsaved changes stay in memory, but a later scope does not replay them.
  if (outermost_) {
    for (ConfDoc doc : kSaved) store_->slot(doc).journal.clear();
  }
}

Error ConfigStore::Edit::SetSpeakerIni(std::string_view section,
                                       std::string_view key,
                                       std::string value) {
  return store_->Write(ConfDoc::kSpeaker, section, key, std::move(value));
}
Error ConfigStore::Edit::SetVolumeIni(std::string_view section,
                                      std::string_view key, std::string value) {
  return store_->Write(ConfDoc::kVolume, section, key, std::move(value));
}
Error ConfigStore::Edit::SetSchedulerIni(std::string_view section,
                                         std::string_view key,
                                         std::string value) {
  return store_->Write(ConfDoc::kScheduler, section, key, std::move(value));
}

void ConfigStore::Edit::DeleteSpeakerSection(std::string_view section) {
  store_->DeleteSection(ConfDoc::kSpeaker, section);
}

Error ConfigStore::Edit::SaveSpeakerIni() {
  return store_->Save(ConfDoc::kSpeaker);
}
Error ConfigStore::Edit::SaveVolumeIni() {
  return store_->Save(ConfDoc::kVolume);
}
Error ConfigStore::Edit::SaveSchedulerIni() {
  return store_->Save(ConfDoc::kScheduler);
}

std::string ConfigStore::Edit::ParseSpeakerIni(std::string_view section,
                                               std::string_view key) {
  return store_->Read(ConfDoc::kSpeaker, section, key);
}
std::string ConfigStore::Edit::ParseVolumeIni(std::string_view section,
                                              std::string_view key) {
  return store_->Read(ConfDoc::kVolume, section, key);
}
std::string ConfigStore::Edit::ParseSchedulerIni(std::string_view section,
                                                 std::string_view key) {
  return store_->Read(ConfDoc::kScheduler, section, key);
}

}  // namespace hallorn
