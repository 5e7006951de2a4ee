#include "api/multicast.hpp"

#include "api/binding.hpp"
#include "api/respond.hpp"
#include "api/screen_triggers.hpp"
#include "broadcast/listener.hpp"
#include "common/format.hpp"
#include "common/log.hpp"
#include "common/text.hpp"

namespace hallorn::api {

namespace {

constexpr std::string_view kDecodeFailure = "decode Multicast failure";
constexpr const char* kSection = "multicast_player";
constexpr size_t kGroups = 9;
// An entry the body leaves out is stored under this number.
constexpr int32_t kMissingPriority = 0;
constexpr std::string_view kAddressPrefix = "rtp://@";

constexpr Field<Multicast> kMulticastFields[] = {
    {&Multicast::enable, "enable"},
    {&Multicast::network_caching, "network_caching"},
};
constexpr Binding<Multicast> kMulticast{kSection, kMulticastFields};

std::string Key(const char* name, int32_t n) {
  return name + std::to_string(n);
}

std::string GroupAddress(const MulticastItem& item) {
  if (item.multicast_address.empty()) return "";
  return std::string(kAddressPrefix) + item.multicast_address + ":" +
         std::to_string(item.multicast_port);
}

// Address and port of a stored "scheme://@address:port": the text is split
// at every "@", the second piece at every ":", and the first two of those
// are the address and the port (0 unless decimal); whatever follows is
// ignored. A text without "@", or without ":" after it, gives "" and 0.
void SplitGroupAddress(std::string_view stored, MulticastItem& out) {
  size_t at = stored.find('@');
  if (at == std::string_view::npos) return;
  std::string_view second = stored.substr(at + 1);
  second = second.substr(0, second.find('@'));
  size_t colon = second.find(':');
  if (colon == std::string_view::npos) return;
  std::string_view port = second.substr(colon + 1);
  port = port.substr(0, port.find(':'));
  out.multicast_address = std::string(second.substr(0, colon));
  int64_t n = ParseInt(port);
  out.multicast_port =
      n < INT32_MIN || n > INT32_MAX ? 0 : static_cast<int32_t>(n);
}

// Entries are stored under their own priority, so a number outside the
// nine groups (and the 0 of missing entries) would create stray keys, and an
// address the players cannot join would be kept as if it were a group.
Error CheckItem(const MulticastItem& item) {
  if (item.priority < kMissingPriority ||
      item.priority > static_cast<int32_t>(kGroups)) {
    return Error(Sprintf("priority %d out of range", item.priority));
  }
  if (!item.multicast_address.empty()) {
    if (Error e = broadcast::CheckGroup(
            {item.multicast_address, item.multicast_port})) {
      return Error(Sprintf("group %d: %v", item.priority, e));
    }
  }
  return Error();
}

Error WriteMulticast(ConfigStore::Edit& edit, const Multicast& in,
                     bool screen_model) {
  if (Error e = WriteFields(edit, kMulticast, in)) return e;
  for (const MulticastItem& item : in.tableData) {
    int32_t n = item.priority;
    for (auto [name, value] :
         {std::pair{"name", &item.name}, std::pair{"gpio", &item.gpio},
          std::pair{"flash", &item.flash}}) {
      if (Error e = edit.SetSpeakerIni(kSection, Key(name, n), *value)) {
        return e;
      }
    }
    if (screen_model) {
      if (Error e =
              edit.SetSpeakerIni(kSection, Key("screen", n), item.screen)) {
        return e;
      }
    }
    if (Error e = edit.SetSpeakerIni(kSection, Key("address", n),
                                     GroupAddress(item))) {
      return e;
    }
  }
  return Error();
}

}  // namespace

void GetMulticast(const ApiContext& ctx, http::Request&,
                  http::ResponseWriter& w) {
  ConfigStore& store = *ctx.store;
  bool screen_model = store.ParseSpeakerIni("system", "model") == kScreenModel;
  Multicast out;
  ReadFields(store, kMulticast, out);
  out.tableData.resize(kGroups);
  for (size_t i = 0; i < kGroups; ++i) {
    MulticastItem& item = out.tableData[i];
    int32_t n = static_cast<int32_t>(i + 1);
    item.priority = n;
    SplitGroupAddress(store.ParseSpeakerIni(kSection, Key("address", n)), item);
    item.name = store.ParseSpeakerIni(kSection, Key("name", n));
    item.gpio = store.ParseSpeakerIni(kSection, Key("gpio", n));
    item.flash = store.ParseSpeakerIni(kSection, Key("flash", n));
    if (screen_model) {
      item.screen = store.ParseSpeakerIni(kSection, Key("screen", n));
    }
  }
  RespondData(w, out);
}

void SetMulticast(const ApiContext& ctx, http::Request& r,
                  http::ResponseWriter& w) {
  LogDebug("SetMulticast");
  LogInfo("SetMulticast");
  Multicast in;
  if (!TakeSettings(r, w, kDecodeFailure, in)) return;
  // Exactly nine groups: missing ones write the keys of priority 0.
  in.tableData.resize(kGroups);
  for (const MulticastItem& item : in.tableData) {
    if (Error e = CheckItem(item)) {
      LogError("SetMulticast: %v", e);
      BadRequest(w, kDecodeFailure);
      return;
    }
  }
  Error save_error = SaveWithRestart(*ctx.store, [&](ConfigStore::Edit& edit) {
    bool screen_model = edit.ParseSpeakerIni("system", "model") == kScreenModel;
    Error e = WriteMulticast(edit, in, screen_model);
    if (!e) e = edit.SaveSpeakerIni();
    if (!e && screen_model) {
      ScreenTriggerInfo triggers;
      std::string* screens[kGroups] = {
          &triggers.screen1, &triggers.screen2, &triggers.screen3,
          &triggers.screen4, &triggers.screen5, &triggers.screen6,
          &triggers.screen7, &triggers.screen8, &triggers.screen9};
      for (size_t i = 0; i < kGroups; ++i) {
        *screens[i] = edit.ParseSpeakerIni(
            kSection, Key("screen", static_cast<int32_t>(i + 1)));
      }
      UpdateFieldsInBackground(ctx.screen_triggers, std::move(triggers));
    }
    return e;
  });
  if (save_error) {
    InternalServerError(w, kSaveConfigFailure);
    return;
  }
  RespondSuccess(w);
}

}  // namespace hallorn::api
