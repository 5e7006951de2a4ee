/*
 * Reads and changes the device's network, route, clock, SSH, PTP and hardware-address settings for
 * the API. A getter fills a record from the config store, plus live values where the record has
 * them, and answers with it. Most setters run in a fixed order: decode the body, save through
 * Store, run a script, answer success; a step that fails sends its own reply and ends the handler.
 * PTP saves through SaveWithRestart instead, and the hardware address goes to its script without
 * being stored. The handlers keep no state of their own; what they share is the store and the
 * callbacks in the context.
 */
#include "api/network.hpp"

#include <ctime>

#include "api/binding.hpp"
#include "api/respond.hpp"
#include "common/executor.hpp"
#include "common/log.hpp"
#include "common/text.hpp"
#include "device/exec.hpp"
#include "device/net.hpp"

namespace hallorn::api {

namespace {

// Clients match on these bad-request messages; most setters here share the
// first one.
constexpr std::string_view kDecodeFailure = "decode loginInfo failure";
constexpr std::string_view kDecodeSshFailure = "decode SshInfo failure";

// In the handlers that save, these run after the save has succeeded, so a script that reads
// speaker.conf finds the new values.
constexpr const char* kConfigStore = "/etc/scripts/config_store.sh";
constexpr const char* kSetTime = "/etc/scripts/settime.sh";
constexpr const char* kShellAction = "/etc/scripts/shell_action.sh";
constexpr const char* kSetMac = "/etc/scripts/set_mac.sh";

// In the order the keys are written; reads take them in the record's order.
constexpr Field<NetworkInfo> kNetworkFields[] = {
    {&NetworkInfo::ip_assignment, "ip_assign"},
    {&NetworkInfo::access_type, "access_type"},
    {&NetworkInfo::ip_address, "ipaddr"},
    {&NetworkInfo::subnet_mask, "netmask"},
    {&NetworkInfo::default_gateway, "gateway"},
    {&NetworkInfo::primary_dns, "dns1"},
    {&NetworkInfo::alternative_dns, "dns2"},
};
// Network, route, time and SSH share the section "system", so a key added to one of these tables
// must not occur in another, or two setters would overwrite each other's value.
constexpr Binding<NetworkInfo> kNetwork{"system", kNetworkFields};

constexpr Field<RouteInfo> kRouteFields[] = {{&RouteInfo::route, "route"}};
constexpr Binding<RouteInfo> kRoute{"system", kRouteFields};

// The record's other members, current_time, enable_manual_time and reboot, have no key here: they
// live for one request and are never written to the store.
constexpr Field<TimeInfo> kTimeFields[] = {
    {&TimeInfo::ntp_server, "ntpserver"},
    {&TimeInfo::tz_name, "tzname"},
    {&TimeInfo::enable_ntp, "enable_ntp"},
    {&TimeInfo::is24hourclock, "is24hourclock"},
};
constexpr Binding<TimeInfo> kTime{"system", kTimeFields};

constexpr Field<SshInfo> kSshFields[] = {{&SshInfo::sshd, "sshd"}};
constexpr Binding<SshInfo> kSsh{"system", kSshFields};

constexpr Field<PtpInfo> kPtpFields[] = {
    {&PtpInfo::enable, "enable"},
    {&PtpInfo::server, "server"},
};
constexpr Binding<PtpInfo> kPtp{"ptp", kPtpFields};

// Writes the record and saves speaker.conf in one edit, which ends before
// the caller runs any script. False, after answering, when the store
// refused a value (the bad-request reply `message`) or the save failed (the
// internal-error reply).
template <class R>
bool Store(const ApiContext& ctx, http::ResponseWriter& w,
           std::string_view message, const Binding<R>& binding, const R& in) {
  // The edit is a local of this function, so each return ends it, and a caller that goes on to a
  // script no longer holds it.
  auto edit = ctx.store->BeginEdit();
  if (Error e = WriteFields(edit, binding, in)) {
    LogError("%v", e);
    BadRequest(w, message);
    return false;
  }
  if (edit.SaveSpeakerIni()) {
    InternalServerError(w, kSaveConfigFailure);
    return false;
  }
  return true;
}

// localtime_r fills a buffer of the caller, so handlers on several threads cannot overwrite each
// other's result. The text, such as "2024-03-05 07:08:09", takes 19 characters plus the terminator
// and fits easily; strftime would return 0, and so give an empty string, if it did not.
std::string LocalTimeNow() {
  std::time_t now = std::time(nullptr);
  std::tm local{};
  localtime_r(&now, &local);
  char text[64];
  size_t n = std::strftime(text, sizeof text, "%Y-%m-%d %H:%M:%S", &local);
  return std::string(text, n);
}

}  // namespace

// Without a callback this does nothing. Without an executor the callback runs on the calling
// thread, which waits for it. Otherwise the task takes its own copy of the callback, because the
// reference may be gone by the time the task runs.
void Set24HourInBackground(Executor* executor,
                           const std::function<void(bool)>& set_24_hour,
                           bool is24) {
  if (!set_24_hour) return;
  if (executor == nullptr) {
    set_24_hour(is24);
    return;
  }
  // Refused (logged) when the executor is full or stopping: the setting is
  // saved, and the screen takes it at its next start.
  executor->Post("screen clock mode",
                 [set_24_hour, is24] { set_24_hour(is24); });
}

void GetNetwork(const ApiContext& ctx, http::Request&,
                http::ResponseWriter& w) {
  // The hardware address is the first one the device reports, not a stored setting, which is why
  // kNetworkFields has no key for it.
  NetworkInfo info;
  std::vector<std::string> macs = GetMacAddrs();
  // With no hardware address at all the member stays empty.
  if (!macs.empty()) info.mac_address = macs.front();
  ReadFieldsInRecordOrder(*ctx.store, kNetwork, info);
  RespondData(w, info);
}

void SetNetwork(const ApiContext& ctx, http::Request& r,
                http::ResponseWriter& w) {
  LogInfo("SetNetwork");
  NetworkInfo info;
  if (!TakeSettings(r, w, kDecodeFailure, info)) return;
  // Store has already answered when it returns false, so the handler must return without writing a
  // second reply.
  if (!Store(ctx, w, kDecodeFailure, kNetwork, info)) return;
  ExecCmd(kConfigStore);
  RespondSuccess(w);
}

void GetRoute(const ApiContext& ctx, http::Request&, http::ResponseWriter& w) {
  RouteInfo info;
  ReadFields(*ctx.store, kRoute, info);
  RespondData(w, info);
}

void SetRoute(const ApiContext& ctx, http::Request& r,
              http::ResponseWriter& w) {
  LogInfo("SetRoute");
  RouteInfo info;
  if (!TakeSettings(r, w, kDecodeFailure, info)) return;
  if (!Store(ctx, w, kDecodeFailure, kRoute, info)) return;
  ExecCmd(kConfigStore);
  RespondSuccess(w);
}

void GetTime(const ApiContext& ctx, http::Request&, http::ResponseWriter& w) {
  TimeInfo info;
  // The device's clock at the time of the request, in local time.
  info.current_time = LocalTimeNow();
  ReadFieldsInRecordOrder(*ctx.store, kTime, info);
  RespondData(w, info);
}

// The manual time is checked before anything is stored, so a refused one leaves the settings as
// they were. With enable_ntp set, it is neither checked nor passed on.
void SetTime(const ApiContext& ctx, http::Request& r, http::ResponseWriter& w) {
  TimeInfo info;
  if (!TakeSettings(r, w, kDecodeFailure, info)) return;
  // The manual time reaches the script as an argument of its own.
  if (!info.enable_ntp && !IsScriptArgument(info.enable_manual_time)) {
    LogError("manual time refused: %q", info.enable_manual_time);
    BadRequest(w, kDecodeFailure);
    return;
  }
  if (!Store(ctx, w, kDecodeFailure, kTime, info)) return;
  // Placed after the save, so the screen is not given a mode the store refused.
  Set24HourInBackground(ctx.executor, ctx.set_24_hour, info.is24hourclock);
  // The script takes the flag as text in its first argument and the mode in its second; only
  // "set_manual" is followed by a third.
  const char* reboot = info.reboot ? "true" : "false";
  if (info.enable_ntp) {
    ExecCmd(kSetTime, {reboot, "set_ntp"});
  } else {
    ExecCmd(kSetTime, {reboot, "set_manual", info.enable_manual_time});
  }
  RespondSuccess(w);
}

void GetSshInfo(const ApiContext& ctx, http::Request&,
                http::ResponseWriter& w) {
  LogDebug("GetSshInfo");
  SshInfo info;
  ReadFields(*ctx.store, kSsh, info);
  RespondData(w, info);
}

// A body that does not decode and a value the store refuses both answer with the SSH message, not
// the one the other setters use.
void SetSshInfo(const ApiContext& ctx, http::Request& r,
                http::ResponseWriter& w) {
  SshInfo info;
  if (!TakeSettings(r, w, kDecodeSshFailure, info)) return;
  if (!Store(ctx, w, kDecodeSshFailure, kSsh, info)) return;
  ExecCmd(kShellAction, {"set_sshd", "&"});
  RespondSuccess(w);
}

void GetPtpInfo(const ApiContext& ctx, http::Request&,
                http::ResponseWriter& w) {
  LogDebug("GetPtpInfo");
  PtpInfo info;
  ReadFields(*ctx.store, kPtp, info);
  RespondData(w, info);
}

// Runs no script itself. A refused value and a failed save leave the lambda as the same kind of
// error, so both give the internal-error reply, where Store would answer a refused value with a
// bad request.
void SetPtpInfo(const ApiContext& ctx, http::Request& r,
                http::ResponseWriter& w) {
  LogDebug("SetPtpInfo");
  PtpInfo info;
  if (!TakeSettings(r, w, kDecodeFailure, info)) return;
  Error save_error =
      SaveWithRestart(*ctx.store, [&](ConfigStore::Edit& edit) -> Error {
        if (Error e = WriteFields(edit, kPtp, info)) return e;
        return edit.SaveSpeakerIni();
      });
  if (save_error) {
    InternalServerError(w, kSaveConfigFailure);
    return;
  }
  RespondSuccess(w);
}

// The context is unused because nothing is saved here: the address reaches the device through the
// script alone.
void SetMac(const ApiContext&, http::Request& r, http::ResponseWriter& w) {
  LogDebug("SetMac");
  MacInfo info;
  if (!TakeSettings(r, w, kDecodeFailure, info)) return;
  // The script owns the address's format; only what would change how it
  // reads its argument is refused.
  if (!IsScriptArgument(info.address)) {
    LogError("hardware address refused: %q", info.address);
    BadRequest(w, kDecodeFailure);
    return;
  }
  LogInfo("mac:%+v", info.address);
  ExecCmd(kSetMac, {info.address});
  RespondSuccess(w);
}

}  // namespace hallorn::api
