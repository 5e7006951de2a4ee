/*
 * Translates the schedule table and the holiday list between the JSON of the web API and the
 * scheduler's ini sections. A new table is converted and checked item by item, written in one edit
 * and saved once, and then the switched-off ids go to a shell script; reading walks the numbered
 * sections and converts each back. Dates and times are single strings in the JSON but separate
 * digit strings in the store, so a change to one converter needs its counterpart in the other.
 * Holidays take a shorter way, as one JSON text in a single ini value.
 */
#include "api/scheduler.hpp"

#include <array>
#include <charconv>

#include "api/binding.hpp"
#include "api/respond.hpp"
#include "common/log.hpp"
#include "device/exec.hpp"
#include "json/codec.hpp"

namespace hallorn::api {

namespace {

constexpr const char* kShellAction = "/etc/scripts/shell_action.sh";
constexpr std::string_view kPlaylistSuffix = ".m3u";

// In the order the device's scheduler expects them written.
constexpr Field<StoredSchedule> kScheduleFields[] = {
    {&StoredSchedule::enable, "enable"},
    {&StoredSchedule::name, "name"},
    {&StoredSchedule::description, "description"},
    {&StoredSchedule::interval, "interval"},
    {&StoredSchedule::s_year, "s_year"},
    {&StoredSchedule::s_month, "s_month"},
    {&StoredSchedule::s_day, "s_day"},
    {&StoredSchedule::e_year, "e_year"},
    {&StoredSchedule::e_month, "e_month"},
    {&StoredSchedule::e_day, "e_day"},
    {&StoredSchedule::s_hour, "s_hour"},
    {&StoredSchedule::s_min, "s_min"},
    {&StoredSchedule::e_hour, "e_hour"},
    {&StoredSchedule::e_min, "e_min"},
    {&StoredSchedule::weeks, "weeks"},
    {&StoredSchedule::source, "source"},
    {&StoredSchedule::audio_file, "audio_file"},
    {&StoredSchedule::play_times, "play_times"},
    {&StoredSchedule::enholiday, "enholiday"},
    {&StoredSchedule::playlist, "playlist"},
    {&StoredSchedule::priority, "priority"},
    {&StoredSchedule::volume, "volume"},
    {&StoredSchedule::trigger_screen, "trigger_screen"},
};

// Built from section.c_str(), so each caller keeps the string alive until the call that takes the
// binding has returned.
Binding<StoredSchedule> ScheduleBinding(const std::string& section) {
  return {section.c_str(), kScheduleFields, ConfDoc::kScheduler};
}

std::string SectionOf(int64_t id) { return "schedule_" + std::to_string(id); }

// One decimal part of a date or time: its most digits and its range.
struct Part {
  // Counts characters, not value: "007" fails a two-digit part although 7 is in range, while "7"
  // passes.
  size_t max_digits;
  int min;
  int max;
};
constexpr Part kDateParts[] = {{4, 0, 9999}, {2, 1, 12}, {2, 1, 31}};
constexpr Part kTimeParts[] = {{2, 0, 23}, {2, 0, 59}};
// The seconds browsers and scripts add to a time; not stored.
constexpr Part kSecondsPart = {2, 0, 59};

// True when `piece` is all digits, at most `part.max_digits` of them, and
// in the part's range.
bool IsPart(std::string_view piece, const Part& part) {
  // Below every minimum in the tables, so a piece without a number cannot pass by its start value.
  int value = -1;
  auto [ptr, ec] =
      std::from_chars(piece.data(), piece.data() + piece.size(), value);
  // from_chars accepts a minus sign, so "-0" would parse as 0 and pass as an hour; the search for
  // non-digits turns it down.
  return !piece.empty() && piece.size() <= part.max_digits &&
         ec == std::errc() && ptr == piece.data() + piece.size() &&
         piece.find_first_not_of("0123456789") == std::string_view::npos &&
         value >= part.min && value <= part.max;
}

// Splits `text` at `separator` into exactly as many parts as `parts` names,
// each all digits and in its range; "" gives empty parts. With `extra`, one
// more part of that form may follow, which is checked and dropped.
template <size_t N>
Error SplitParts(std::string_view text, char separator, const Part (&parts)[N],
                 std::array<std::string*, N> out, const char* what,
                 const Part* extra = nullptr) {
  if (text.empty()) {
    for (std::string* o : out) o->clear();
    return Error();
  }
  std::string_view rest = text;
  for (size_t i = 0; i < N; ++i) {
    bool last = i + 1 == N;
    size_t end = rest.find(separator);
    if (end == std::string_view::npos) {
      // Too few parts: "2024-05" runs out of separators at the month, while a day is still due.
      if (!last) break;
      end = rest.size();
    } else if (last && extra == nullptr) {
      // Too many parts: a separator after the last one is accepted only when `extra` allows one
      // more.
      break;
    }
    std::string_view piece = rest.substr(0, end);
    if (!IsPart(piece, parts[i])) break;
    *out[i] = std::string(piece);
    if (last) {
      // For "08:30:15" the rest is "30:15" here, so "15" is checked against `extra` and dropped.
      // "08:30:" fails, since an empty piece is no part. Without `extra` the first test already
      // holds, so the null pointer is not read.
      if (end == rest.size() || IsPart(rest.substr(end + 1), *extra)) {
        return Error();
      }
      break;
    }
    rest.remove_prefix(end + 1);
  }
  // Parts accepted before the failure stay written in `out`; ToStored returns at once and drops
  // its half-filled record.
  return Error(std::string(what) + " is not in its form: " + std::string(text));
}

std::string JoinParts(std::initializer_list<const std::string*> parts,
                      char separator) {
  std::string out;
  for (const std::string* p : parts) {
    // One missing part makes the whole date or time empty, so no fragment such as "2024--01" is
    // returned.
    if (p->empty()) return "";
    if (!out.empty()) out += separator;
    out += *p;
  }
  return out;
}

}  // namespace

Result<StoredSchedule> ToStored(const SchedulerItem& item) {
  // Id 0 is allowed because the items that fill up a short table carry it.
  if (item.id < 0 || item.id > kScheduleItems) {
    return Error("schedule id out of range: " + std::to_string(item.id));
  }
  StoredSchedule s;
  s.enable = item.enable;
  s.name = item.name;
  s.description = item.description;
  s.interval = item.interval;
  // Digits are kept as sent, without padding: "2024-5-1" is stored as "2024", "5" and "1", and
  // FromStored joins them to the same text.
  if (Error e = SplitParts(item.startDate, '-', kDateParts,
                           {&s.s_year, &s.s_month, &s.s_day}, "startDate")) {
    return e;
  }
  if (Error e = SplitParts(item.endDate, '-', kDateParts,
                           {&s.e_year, &s.e_month, &s.e_day}, "endDate")) {
    return e;
  }
  if (Error e = SplitParts(item.startTime, ':', kTimeParts,
                           {&s.s_hour, &s.s_min}, "startTime", &kSecondsPart)) {
    return e;
  }
  if (Error e = SplitParts(item.endTime, ':', kTimeParts, {&s.e_hour, &s.e_min},
                           "endTime", &kSecondsPart)) {
    return e;
  }
  // Collects the chosen days as digits in rising order: "1" and "3" true with "5" false gives
  // "13". A missing key counts as false.
  for (char day = '0'; day <= '6'; ++day) {
    auto it = item.weekdays.find(std::string(1, day));
    if (it != item.weekdays.end() && it->second) s.weeks += day;
  }
  s.source = item.source;
  s.audio_file = item.audio_file;
  s.play_times = item.play_times;
  s.enholiday = item.enholiday;
  // An empty name stays empty; otherwise the suffix alone would be stored and look like a chosen
  // playlist.
  if (!item.playlist.empty()) {
    s.playlist = item.playlist + std::string(kPlaylistSuffix);
  }
  s.priority = item.priority;
  s.volume = item.volume;
  s.trigger_screen = item.trigger_screen;
  return s;
}

SchedulerItem FromStored(int64_t id, const StoredSchedule& s) {
  SchedulerItem item;
  item.id = id;
  item.enable = s.enable;
  item.name = s.name;
  item.description = s.description;
  item.startDate = JoinParts({&s.s_year, &s.s_month, &s.s_day}, '-');
  item.endDate = JoinParts({&s.e_year, &s.e_month, &s.e_day}, '-');
  item.startTime = JoinParts({&s.s_hour, &s.s_min}, ':');
  item.endTime = JoinParts({&s.e_hour, &s.e_min}, ':');
  for (char day = '0'; day <= '6'; ++day) {
    // All seven keys are filled in, so the caller sees an explicit false for a day not chosen.
    item.weekdays[std::string(1, day)] = s.weeks.find(day) != std::string::npos;
  }
  item.interval = s.interval;
  item.source = s.source;
  item.audio_file = s.audio_file;
  item.playlist = s.playlist;
  // Undoes the suffix added by ToStored; a stored name without it passes unchanged.
  if (item.playlist.ends_with(kPlaylistSuffix)) {
    item.playlist.resize(item.playlist.size() - kPlaylistSuffix.size());
  }
  item.play_times = s.play_times;
  item.enholiday = s.enholiday;
  item.priority = s.priority;
  item.volume = s.volume;
  item.trigger_screen = s.trigger_screen;
  return item;
}

void GetSchedulerInfo(const ApiContext& ctx, http::Request&,
                      http::ResponseWriter& w) {
  SchedulerInfo info;
  // Sections count from 1, and the item's id comes from the section number, not from a stored
  // field.
  for (int n = 1; n <= kScheduleItems; ++n) {
    StoredSchedule stored;
    ReadFieldsInRecordOrder(*ctx.store, ScheduleBinding(SectionOf(n)), stored);
    info.schedulerItems.push_back(FromStored(n, stored));
  }
  RespondData(w, info);
}

void SetSchedulerInfo(const ApiContext& ctx, http::Request& r,
                      http::ResponseWriter& w) {
  SchedulerInfo info;
  if (!TakeSettings(r, w, Refusal::EmptyReply(), info)) return;
  // Always the whole table: omitted items are empty ones with id 0.
  info.schedulerItems.resize(kScheduleItems);
  // Every item is checked before the first is set, so a refused table
  // leaves nothing behind, in memory or on disk.
  std::vector<StoredSchedule> table;
  std::string inactive;
  for (const SchedulerItem& item : info.schedulerItems) {
    Result<StoredSchedule> stored = ToStored(item);
    // The section name is empty because this only checks the values; *stored is read only when the
    // conversion succeeded.
    Error e = stored.ok() ? CheckFields(ScheduleBinding(""), *stored)
                          : stored.error();
    if (e) {
      // Ends the request with nothing written to the response; the reason goes to the log alone.
      LogError("schedule %d refused: %v", item.id, e);
      return;
    }
    table.push_back(std::move(*stored));
    // Ids 2 and 5 switched off give ",2,5"; the leading comma is cut off when the script is
    // called.
    if (!item.enable) inactive += "," + std::to_string(item.id);
  }
  Error save_error;
  {
    // The edit lives only in this block, so it has ended before the reply is written or the script
    // runs.
    auto edit = ctx.store->BeginEdit();
    for (size_t i = 0; i < table.size(); ++i) {
      // The section follows the item's own id, not its place in the table; of two items with the
      // same id the later is written last.
      std::string section = SectionOf(info.schedulerItems[i].id);
      if (Error e = WriteFields(edit, ScheduleBinding(section), table[i])) {
        save_error = e;
        break;
      }
    }
    // One save for the whole table, skipped once a write has failed.
    if (!save_error) save_error = edit.SaveSchedulerIni();
  }
  if (save_error) {
    // The scheduler keeps the stored table; no switch-off to announce.
    InternalServerError(w, kSaveConfigFailure);
    return;
  }
  // Reached only after a successful save, so the script hears of schedules whose switched-off
  // state is already stored.
  if (!inactive.empty()) {
    ExecCmd(kShellAction, {"disableSchedule", inactive.substr(1), "&"});
  }
  RespondSuccess(w);
}

void GetHolidaysInfo(const ApiContext& ctx, http::Request&,
                     http::ResponseWriter& w) {
  std::string data = ctx.store->ParseSchedulerIni("holidays", "data");
  Holidays holidays;
  // With nothing stored yet the reply is a default Holidays, not a parse error.
  if (!data.empty()) {
    if (Error e = json::DecodeJson(data, holidays)) {
      LogError("stored holidays do not parse: %v", e);
      RespondStatus(w, 400);
      return;
    }
  }
  RespondData(w, holidays);
}

void SetHolidaysInfo(const ApiContext& ctx, http::Request& r,
                     http::ResponseWriter& w) {
  Holidays holidays;
  // The body holds only the inner `holidays` value; the text stored and later returned is the
  // whole object around it.
  if (!DecodeBody(r, w, Refusal::EmptyReply(), holidays.holidays)) return;
  std::string text = json::EncodeJson(holidays);
  Error save_error;
  {
    auto edit = ctx.store->BeginEdit();
    // Checked before it is set, so a refused text does not reach the store.
    Error refused = CheckScheduleTable("holidays", text);
    if (!refused) refused = edit.SetSchedulerIni("holidays", "data", text);
    if (refused) {
      Refuse(w, Refusal::EmptyReply(), refused);
      return;
    }
    save_error = edit.SaveSchedulerIni();
  }
  if (save_error) {
    InternalServerError(w, kSaveConfigFailure);
    return;
  }
  RespondSuccess(w);
}

}  // namespace hallorn::api
