#include "config/store.hpp"

#include <fcntl.h>
#include <sys/stat.h>
#include <unistd.h>

#include <algorithm>
#include <vector>

#include "common/log.hpp"
#include "device/exec.hpp"

namespace hallorn {

namespace {

constexpr ConfDoc kLoadOrder[] = {ConfDoc::kSpeaker, ConfDoc::kVolume,
                                  ConfDoc::kPppoe, ConfDoc::kScheduler};

const char* LoadErrorFormat(ConfDoc doc) {
  switch (doc) {
    case ConfDoc::kSpeaker: return "Fail to read file speaker.conf: %v";
    case ConfDoc::kVolume: return "Fail to read file volctrl.conf: %v";
    case ConfDoc::kPppoe: return "Fail to read file pppoe status: %v";
    case ConfDoc::kScheduler: return "Fail to read file schedule.conf: %v";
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
                         std::chrono::steady_clock::duration reload_window)
    : config_dir_(std::move(config_dir)), reload_window_(reload_window) {}

ConfigStore::~ConfigStore() {
  {
    std::lock_guard lock(timer_mutex_);
    stopping_ = true;
  }
  timer_cv_.notify_all();
  if (timer_.joinable()) timer_.join();
}

bool ConfigStore::DevelopmentLayout() const {
  return config_dir_.find("docs") != std::string::npos;
}

std::string ConfigStore::PathOf(ConfDoc doc) const {
  bool dev = DevelopmentLayout();
  switch (doc) {
    case ConfDoc::kSpeaker: return config_dir_ + "speaker.conf";
    case ConfDoc::kVolume:
      return dev ? config_dir_ + "volctrl.conf" : "/oem/etc/volctrl.conf";
    case ConfDoc::kPppoe:
      return dev ? config_dir_ + ".pppoe_status" : "/userdata/.pppoe_status";
    case ConfDoc::kScheduler:
      return dev ? config_dir_ + "schedule.conf" : "/oem/etc/schedule.conf";
  }
  return {};
}

void ConfigStore::LoadConf() {
  LogInfo("load conf from %s", config_dir_);
  std::lock_guard edit(edit_mutex_);
  LoadAll();
}

// Callers hold the edit lock, so no edit scope has unsaved changes.
void ConfigStore::LoadAll() {
  for (ConfDoc doc : kLoadOrder) {
    std::string path = PathOf(doc);
    if (doc == ConfDoc::kPppoe && !DevelopmentLayout() && !PathExists(path)) {
      int fd = open(path.c_str(), O_CREAT | O_WRONLY | O_CLOEXEC, 0666);
      if (fd >= 0) close(fd);
    }
    // Parse outside the document's lock: readers keep the old document until
    // the new one replaces it in one step.
    Result<ini::Document> loaded = ini::LoadFile(path, ini::kServiceReadOptions);
    Slot& s = slot(doc);
    if (!loaded.ok()) LogError(LoadErrorFormat(doc), loaded.error());
    std::unique_lock lock(s.mutex);
    s.load_failed = !loaded.ok();
    s.doc = loaded.ok() ? std::move(loaded.value()) : ini::Document();
  }
}

bool ConfigStore::EditingOnThisThread() const {
  return std::find(t_editing.begin(), t_editing.end(), this) != t_editing.end();
}

void ConfigStore::ReloadCheck() {
  // A plain load first keeps the common case free of a contended write.
  if (!reload_flag_.load(std::memory_order_relaxed) ||
      !reload_flag_.exchange(false)) {
    return;
  }
  if (EditingOnThisThread()) {
    // Reloading now would drop this thread's unsaved sets; the next read
    // outside the scope reloads.
    reload_flag_ = true;
    return;
  }
  {
    std::lock_guard edit(edit_mutex_);
    LoadAll();
  }
  StartReloadTimer();
}

void ConfigStore::StartReloadTimer() {
  std::lock_guard lock(timer_mutex_);
  if (stopping_) return;
  // The previous timer has set the flag already (that is how this reload
  // came about), so joining it does not wait.
  if (timer_.joinable()) timer_.join();
  timer_ = std::thread([this] {
    std::unique_lock lock(timer_mutex_);
    if (timer_cv_.wait_for(lock, reload_window_, [this] { return stopping_; })) {
      return;
    }
    reload_flag_ = true;
    lock.unlock();
    LogInfo("loadFlag set to true");
  });
}

std::string ConfigStore::Read(ConfDoc doc, std::string_view section,
                              std::string_view key) {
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
  std::unique_lock lock(s.mutex);
  s.doc.Set(section, key, std::move(value));
  return Error();
}

void ConfigStore::Save(ConfDoc doc) {
  std::string path = PathOf(doc);
  Slot& s = slot(doc);
  std::string content;
  {
    std::shared_lock lock(s.mutex);
    if (s.load_failed) {
      LogError("not saving %s: its last load failed, the file keeps its settings",
               path);
      return;
    }
    content = s.doc.Render();
  }
  if (Error e = ini::WriteFileAtomic(path, content)) {
    LogError("save %s failed: %v", path, e);
    return;
  }
  if (doc == ConfDoc::kSpeaker || !DevelopmentLayout()) ExecCmd("/bin/sync");
}

std::string ConfigStore::ParseSpeakerIni(std::string_view section,
                                         std::string_view key) {
  ReloadCheck();
  return Read(ConfDoc::kSpeaker, section, key);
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
    : store_(store), lock_(store->edit_mutex_) {
  t_editing.push_back(store_);
}

ConfigStore::Edit::~Edit() {
  auto it = std::find(t_editing.rbegin(), t_editing.rend(), store_);
  if (it != t_editing.rend()) t_editing.erase(std::next(it).base());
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
  Slot& s = store_->slot(ConfDoc::kSpeaker);
  std::unique_lock lock(s.mutex);
  s.doc.DeleteSection(section);
}

void ConfigStore::Edit::SaveSpeakerIni() { store_->Save(ConfDoc::kSpeaker); }
void ConfigStore::Edit::SaveVolumeIni() { store_->Save(ConfDoc::kVolume); }
void ConfigStore::Edit::SaveSchedulerIni() {
  store_->Save(ConfDoc::kScheduler);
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
