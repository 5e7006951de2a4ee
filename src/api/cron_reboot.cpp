/*
 * Reads and writes the timer settings of the restart-timer section, with one field table serving
 * both directions. The getter fills the struct from the store and replies with it. The setter
 * decodes the request, checks the values, writes and saves them under one edit, and only then runs
 * the device script, so a value that fails the check never reaches the file.
 */
#include "api/cron_reboot.hpp"

#include "api/binding.hpp"
#include "api/respond.hpp"
#include "common/log.hpp"
#include "common/text.hpp"
#include "device/exec.hpp"
#include "json/codec.hpp"

namespace hallorn::api {

namespace {

constexpr Field<CronrebootInfo> kCronrebootFields[] = {
    {&CronrebootInfo::enable, "enable"}, {&CronrebootInfo::type, "type"},
    {&CronrebootInfo::day, "day"},       {&CronrebootInfo::week, "week"},
    {&CronrebootInfo::hour, "hour"},     {&CronrebootInfo::minutes, "minutes"},
};
constexpr Binding<CronrebootInfo> kCronreboot{"restart-timer",
                                              kCronrebootFields};

// "" or up to two decimal digits within [min, max].
bool IsNumberIn(const std::string& text, int min, int max) {
  if (text.empty()) return true;
  // The length and digit test comes before the parse, so signs and blanks are refused and the
  // number cannot exceed 99: "07" passes as 7, while "007" does not.
  if (text.size() > 2 ||
      text.find_first_not_of("0123456789") != std::string::npos) {
    return false;
  }
  int64_t value = ParseInt(text);
  return value >= min && value <= max;
}

}  // namespace

Error CheckCronreboot(const CronrebootInfo& info) {
  if (!info.type.empty() && info.type != "day" && info.type != "week" &&
      info.type != "month") {
    return Error("unknown type: " + info.type);
  }
  struct Range {
    const std::string& value;
    const char* name;
    int min;
    int max;
  };
  // The ranges apply whatever the type is: a weekly timer with day "32" is still refused, with
  // "day out of range: 32".
  for (const Range& r :
       {Range{info.day, "day", 1, 31}, Range{info.week, "week", 0, 6},
        Range{info.hour, "hour", 0, 23},
        Range{info.minutes, "minutes", 0, 59}}) {
    if (!IsNumberIn(r.value, r.min, r.max)) {
      return Error(std::string(r.name) + " out of range: " + r.value);
    }
  }
  return Error();
}

void GetCronrebootInfo(const ApiContext& ctx, http::Request&,
                       http::ResponseWriter& w) {
  CronrebootInfo info;
  ReadFields(*ctx.store, kCronreboot, info);
  RespondData(w, info);
}

void SetCronrebootInfo(const ApiContext& ctx, http::Request& r,
                       http::ResponseWriter& w) {
  CronrebootInfo info;
  if (!TakeSettings(r, w, Refusal::EmptyReply(), info)) return;
  if (Error e = CheckCronreboot(info)) {
    LogError("CronrebootInfo refused: %v", e);
    return;
  }
  // Declared outside the block so that the result outlives the edit, which ends before the reply
  // is written or the script runs.
  Error save_error;
  {
    auto edit = ctx.store->BeginEdit();
    save_error = WriteFields(edit, kCronreboot, info);
    if (!save_error) save_error = edit.SaveSpeakerIni();
  }
  if (save_error) {
    // The cron job would only read the old timer again.
    InternalServerError(w, kSaveConfigFailure);
    return;
  }
  ExecCmd("/etc/scripts/shell_action.sh", {"set_cronreboot"});
  RespondSuccess(w);
}

}  // namespace hallorn::api
