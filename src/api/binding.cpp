/*
 * Backs the templates that bind records to INI keys: checks a setting's text and size, picks the
 * store call for a document, and converts between stored text and a member's type. A read goes
 * through ReadKey and then ReadValue; a write goes through WriteValue and then WriteKey, inside an
 * edit the caller holds open. SaveWithRestart puts such an edit between stopping and starting the
 * supervision, and relies on scope ends for the order.
 */
#include "api/binding.hpp"

#include <chrono>
#include <thread>

#include "common/format.hpp"
#include "common/text.hpp"
#include "device/exec.hpp"

namespace hallorn::api {

namespace {

constexpr const char* kWatch = "/etc/scripts/watch.sh";

}  // namespace

bool IsScriptArgument(std::string_view text) {
  // Empty text passes both tests, so a caller that needs a word must check for that itself.
  return !text.starts_with('-') && IsOneLineText(text);
}

bool IsOneLineText(std::string_view text) {
  // The bytes must be unsigned: where char is signed, UTF-8 bytes from 0x80 up would be negative
  // and count as below 0x20.
  for (unsigned char c : text) {
    if (c < 0x20 || c == 0x7F) return false;
  }
  return true;
}

std::string_view TextSettingFault(std::string_view text) {
  if (!IsOneLineText(text)) return "control character";
  if (text.size() > kMaxTextSetting) return "text too long";
  return "";
}

bool IsTextSetting(std::string_view text) {
  return TextSettingFault(text).empty();
}

Error CheckJsonSetting(std::string_view key, std::string_view json) {
  // Room for the triple quotes the file gives a value holding a backquote.
  constexpr size_t kQuoting = 6;
  // The 1 is the "=". With a key of 10 bytes, 1005 bytes of JSON just fit (10 + 1 + 1005 + 6 =
  // 1022) and 1006 are refused.
  if (key.size() + 1 + json.size() + kQuoting > kMaxIniLine) {
    return Error(Sprintf("%s: %d bytes, longer than a line of the file", key,
                         json.size()));
  }
  return Error();
}

Error CheckScheduleTable(std::string_view name, std::string_view json) {
  if (json.size() > kMaxScheduleTable) {
    return Error(
        Sprintf("%s: %d bytes, more than the file keeps", name, json.size()));
  }
  return Error();
}

void Refusal::Answer(http::ResponseWriter& w) const {
  if (bad_request_) BadRequest(w, message_);
}

bool Refuse(http::ResponseWriter& w, const Refusal& refusal, const Error& why) {
  LogError("%v", why);
  refusal.Answer(w);
  return false;
}

namespace detail {

std::string ReadKey(ConfigStore& store, ConfDoc doc, std::string_view section,
                    std::string_view key) {
  switch (doc) {
    case ConfDoc::kVolume:
      return store.ParseVolumeIni(section, key);
    case ConfDoc::kScheduler:
      return store.ParseSchedulerIni(section, key);
    case ConfDoc::kPppoe:
      return store.ParsePppoeIni(section, key);
    case ConfDoc::kSpeaker:
      break;
  }
  return store.ParseSpeakerIni(section, key);
}

Error WriteKey(ConfigStore::Edit& edit, ConfDoc doc, std::string_view section,
               std::string_view key, std::string value) {
  switch (doc) {
    case ConfDoc::kVolume:
      return edit.SetVolumeIni(section, key, std::move(value));
    case ConfDoc::kScheduler:
      return edit.SetSchedulerIni(section, key, std::move(value));
    case ConfDoc::kPppoe:
      // WriteFields stops at its first error, so a binding on this document fails at its first
      // field.
      return Error("the PPPoE status is read only");
    case ConfDoc::kSpeaker:
      break;
  }
  return edit.SetSpeakerIni(section, key, std::move(value));
}

void ReadValue(const std::string& text, std::string& out) { out = text; }
void ReadValue(const std::string& text, bool& out) { out = IniBool(text); }
void ReadValue(const std::string& text, int64_t& out) { out = ParseInt(text); }
void ReadValue(const std::string& text, int32_t& out) {
  int64_t n = ParseInt(text);
  // Out of range reads as 0, like text that is no number; a bare cast would turn 4294967297 into
  // 1.
  out = n < INT32_MIN || n > INT32_MAX ? 0 : static_cast<int32_t>(n);
}
std::string WriteValue(const std::string& value) { return value; }
std::string WriteValue(bool value) { return IniBoolText(value); }
std::string WriteValue(int64_t value) { return std::to_string(value); }
std::string WriteValue(int32_t value) { return std::to_string(value); }

}  // namespace detail

SupervisionRestart::~SupervisionRestart() {
  if (armed_) ExecCmd(kWatch, {"start", "&"});
}

void StopSupervision() { ExecCmdSync(kWatch, {"stop"}); }

Error SaveWithRestart(ConfigStore& store,
                      const std::function<Error(ConfigStore::Edit&)>& apply,
                      std::chrono::milliseconds pause) {
  return SaveWithRestart(store, apply, {}, pause);
}

Error SaveWithRestart(ConfigStore& store,
                      const std::function<Error(ConfigStore::Edit&)>& apply,
                      const std::function<void()>& after_save,
                      std::chrono::milliseconds pause) {
  ExecCmd(kWatch, {"stop"});
  if (pause.count() > 0) std::this_thread::sleep_for(pause);
  // The supervision comes back whatever happens to the save.
  SupervisionRestart restart;
  Error e;
  {
    // The block ends the edit before after_save runs and before the destructor of `restart` starts
    // the supervision.
    auto edit = store.BeginEdit();
    e = apply(edit);
  }
  // An Error tests true when it holds a failure. The overload without a hook passes an empty
  // function, which must not be called.
  if (!e && after_save) after_save();
  return e;
}

}  // namespace hallorn::api
