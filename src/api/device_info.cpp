/*
 * Gathers device state for the dashboard and stores a few settings. The read handlers fill a reply
 * struct from the config store, device scripts, network queries and the bus; several sources that
 * fail just leave their field empty or at a fallback, so one of them does not cost the whole
 * reply. The write handlers decode the body, open one edit, set the values and save, stopping at
 * the first step that fails. The helpers at the end turn raw text or seconds into display values
 * and check item names.
 */
#include "api/device_info.hpp"

#include <charconv>
#include <cstdio>

#include "api/binding.hpp"
#include "api/respond.hpp"
#include "broadcast/listener.hpp"
#include "bus/redis.hpp"
#include "common/files.hpp"
#include "common/log.hpp"
#include "common/text.hpp"
#include "config/ini.hpp"
#include "device/exec.hpp"
#include "device/net.hpp"
#include "json/codec.hpp"

namespace hallorn::api {

namespace {

// Also the reply when the store refuses a language value, not only when the body cannot be
// decoded.
constexpr const char* kDecodeFailure = "decode loginInfo failure";
constexpr const char* kGetSubmask = "/etc/scripts/getsubmask.sh";
constexpr const char* kShellAction = "/etc/scripts/shell_action.sh";
constexpr const char* kAiSection = "ai_settings";
// Items are numbered from 1 and named in two-digit upper-case hex, so 36 of them run from ai_01 to
// ai_24.
constexpr int kAiItems = 36;

// Standard output of a device script, as printed.
std::string ScriptOutput(const char* script,
                         const std::vector<std::string>& args = {}) {
  return ExecCmd(script, args).out;
}

ProductInfo ReadProductInfo(const ApiContext& ctx) {
  ConfigStore& s = *ctx.store;
  ProductInfo p;
  p.device_name = s.ParseSpeakerIni("system", "model");
  p.hard_version = s.ParseSpeakerIni("system", "hard_version");
  p.software_version = s.ParseSpeakerIni("system", "firmware");
  p.speaker_volume = s.ParseVolumeIni("volume", "volume_out");
  // With automatic gain on there is no fixed input level to show, so the text "AGC" takes the
  // place of the number.
  p.mic_volume = s.ParseVolumeIni("volume", "agc") == "yes"
                     ? "AGC"
                     : s.ParseVolumeIni("volume", "volume_in");
  p.location = s.ParseSpeakerIni("system", "location");
  CmdResult uptime = ExecCmdSync("uptime");
  // The dashboard goes on without the uptime rather than the service
  // stopping over it.
  if (!uptime.error) p.uptime = UptimeText(uptime.out);
  return p;
}

// The assignment mode comes from the settings; the other values are asked of the running system.
// An empty list or a failed gateway lookup leaves its field empty, and the checks before front()
// are needed because either list may have no entry.
NetworkInfo ReadLiveNetworkInfo(const ApiContext& ctx) {
  NetworkInfo n;  // access_type stays empty
  std::vector<std::string> macs = GetMacAddrs("eth0");
  if (!macs.empty()) n.mac_address = macs.front();
  n.ip_assignment = ctx.store->ParseSpeakerIni("system", "ip_assign");
  std::vector<std::string> ips = GetIPs();
  if (!ips.empty()) n.ip_address = ips.front();
  n.subnet_mask = ScriptOutput(kGetSubmask);
  Result<std::string> gateway = GetDefaultGateway();
  if (gateway.ok()) n.default_gateway = *gateway;
  n.primary_dns = ScriptOutput(kGetSubmask, {"primarydns"});
  n.alternative_dns = ScriptOutput(kGetSubmask, {"alternativedns"});
  return n;
}

// How long the PPPoE link has been up, from its start in the status file
// and the seconds since boot that the device script prints.
std::string ConnectTime(const ApiContext& ctx) {
  int64_t connected =
      ParseInt(ctx.store->ParsePppoeIni("pppoe_status", "connect_time"));
  int64_t now = 0;
  // The script runs only when a start time is recorded. With a start of 100 and a clock of 3825
  // the link has been up 3725 seconds, shown as "1h 2m 5s"; a zero on either side gives "0h 0m
  // 0s".
  if (connected != 0) now = ParseInt(ScriptOutput(kGetSubmask, {"uptime"}));
  if (connected == 0 || now == 0) return DurationText(0);
  // Wraps around like the device's other tools instead of overflowing.
  return DurationText(static_cast<int64_t>(static_cast<uint64_t>(now) -
                                           static_cast<uint64_t>(connected)));
}

PppoeInfo ReadPppoeInfo(const ApiContext& ctx) {
  ConfigStore& s = *ctx.store;
  PppoeInfo p;
  p.ip_address = s.ParsePppoeIni("pppoe_status", "ip_address");
  p.subnet_mask = s.ParsePppoeIni("pppoe_status", "subnet_mask");
  p.default_gateway = s.ParsePppoeIni("pppoe_status", "default_gateway");
  p.online_status = s.ParsePppoeIni("pppoe_status", "online_status");
  p.primary_dns = ScriptOutput(kGetSubmask, {"primarydns"});
  p.alternative_dns = ScriptOutput(kGetSubmask, {"alternativedns"});
  p.connect_time = ConnectTime(ctx);
  // A missing or different route setting counts as "no".
  p.route = s.ParseSpeakerIni("system", "route") == "pppoe" ? "yes" : "no";
  return p;
}

// Printed to standard output, as the device's tools expect.
void PrintLine(const std::string& text) {
  // The newline is joined on first so that the line goes out in a single write, and the flush
  // makes it appear at once even when standard output is a pipe or a file.
  std::string line = text + "\n";
  std::fwrite(line.data(), 1, line.size(), stdout);
  std::fflush(stdout);
}

// Serves an image of the device image, replacing the JSON content type.
void ServeImage(http::ResponseWriter& w, const char* path,
                const char* content_type) {
  // The whole file is read before any header is set, so a failed read can still be answered with a
  // plain 500, and the exact length is known for Content-Length.
  Result<std::string> bytes = ReadWholeFile(path);
  if (!bytes.ok()) {
    PlainError(w, "Failed to read logo file", 500);
    return;
  }
  const std::string& data = *bytes;
  // Headers have to be in place before WriteHeader sends them with the status.
  w.header().Set("Content-Type", content_type);
  w.header().Set("Content-Length", std::to_string(data.size()));
  w.WriteHeader(200);
  if (!w.Write(data)) {
    PlainError(w, "Failed to write logo data", 500);
  }
}

}  // namespace

// Works out one account's state in two stages: the settings decide whether it is in use at all,
// then the registration record on the bus decides how it is doing. `peek` selects which of the
// store's two read calls serves all four settings.
SipStatus AccountStatus(const ApiContext& ctx, const char* section, bool peek) {
  auto get = [&](const char* key) {
    return peek ? ctx.store->PeekSpeakerIni(section, key)
                : ctx.store->ParseSpeakerIni(section, key);
  };
  std::string username = get("username");
  std::string server = get("server");
  std::string domain = get("domain");
  std::string port_text = get("port");
  SipStatus s;
  if (username.empty() || server.empty()) {
    s.status = "disable";
    return s;
  }
  // 5060 is the standard SIP port and is used only when the setting is empty. User 1001 on server
  // pbx then shows as "1001@pbx:5060".
  int64_t port = port_text.empty() ? 5060 : ParseInt(port_text);
  s.sip_address = Sprintf("%s@%s:%d", username, server, port);
  // The registration record is filed under the domain, or under the server when no domain is set:
  // with user 1001 and server pbx the key is "baresip-reg-status-1001-pbx". The call status lookup
  // below must use the same pair.
  const std::string& realm = domain.empty() ? server : domain;

  Status reg;
  // Without a bus connection an error stands in for the reply, so that case takes the same path as
  // a failed read.
  Result<std::optional<std::string>> value =
      ctx.redis
          ? ctx.redis->Get(Sprintf("baresip-reg-status-%s-%s", username, realm))
          : Result<std::optional<std::string>>(Error("no bus"));
  // The order matters: the result must be good before its value is read, and the value present
  // before it is decoded. A bus error, a missing key and an undecodable record all end as
  // "unregister".
  if (!value.ok() || !value.value() || json::DecodeJson(*value.value(), reg)) {
    s.status = "unregister";
    return s;
  }
  if (reg.status == "ok") {
    s.status = "ok";
    // The bus pointer can be dereferenced here because a null one has already returned as
    // "unregister".
    s.call_status = bus::GetCallStatus(*ctx.redis, username, realm);
  } else if (reg.status == "fail") {
    // A failure whose cause is "init query" is reported without a cause; other causes are passed
    // on as they stand.
    s.status = "fail";
    s.call_status = reg.Cause == "init query" ? "" : reg.Cause;
  } else {
    s.status = "unknown";
    s.call_status = reg.Cause;
  }
  return s;
}

// Starts from "offline" and changes that only when the channel is enabled and a listener exists.
// Enabled without a listener still reports active and the chosen channel, but stays offline.
ChannelStatus ReadChannelStatus(const ApiContext& ctx, bool peek) {
  auto get = [&](const char* key) {
    return peek ? ctx.store->PeekSpeakerIni("broadcast-channel", key)
                : ctx.store->ParseSpeakerIni("broadcast-channel", key);
  };
  ChannelStatus c;
  c.channel_status = "offline";
  if (IniBool(get("enable"))) {
    c.active = true;
    c.channel = static_cast<int32_t>(ParseInt(get("choose_channel")));
    if (ctx.listener) {
      // One snapshot supplies the volume and the status, so both describe the same moment. While
      // muted the volume shows as 0, whatever level is set.
      broadcast::ListenerState state = ctx.listener->State();
      c.tempVolume = state.is_muted ? 0 : state.global_volume;
      c.channel_status = state.status;
    }
  }
  return c;
}

void GetSystemInfo(const ApiContext& ctx, http::Request&,
                   http::ResponseWriter& w) {
  SystemInfo info;
  info.product_info = ReadProductInfo(ctx);
  info.network_info = ReadLiveNetworkInfo(ctx);
  info.pppoe_info = ReadPppoeInfo(ctx);
  RespondData(w, info);
}

void GetDeviceInfo(const ApiContext& ctx, http::Request&,
                   http::ResponseWriter& w) {
  LogDebug("getDeviceInfo");
  DeviceInfo info;
  info.sip_master_status = AccountStatus(ctx, "account_info_1");
  info.sip_slave_1_status = AccountStatus(ctx, "account_info_2");
  info.sip_slave_2_status = AccountStatus(ctx, "account_info_3");
  info.channel_status = ReadChannelStatus(ctx);
  RespondData(w, info);
}

void GetModelInfo(const ApiContext& ctx, http::Request&,
                  http::ResponseWriter& w) {
  LogDebug("getModelInfo");
  RespondData(w, ModelInfo{ctx.store->ParseSpeakerIni("system", "ui_model")});
}

void GetRealModelInfo(const ApiContext& ctx, http::Request&,
                      http::ResponseWriter& w) {
  LogDebug("GetRealModelInfo");
  RespondData(w, ModelInfo{ctx.store->ParseSpeakerIni("system", "model")});
}

void GetLocationInfo(const ApiContext& ctx, http::Request&,
                     http::ResponseWriter& w) {
  LogDebug("GetLocationInfo");
  RespondData(w,
              LocationInfo{ctx.store->ParseSpeakerIni("system", "location")});
}

void Version(const ApiContext& ctx, http::Request&, http::ResponseWriter& w) {
  LogDebug("Version");
  VersionInfo info;
  info.date = ctx.store->ParseSpeakerIni("upgrade", "date");
  info.reset_default =
      IniBool(ctx.store->ParseSpeakerIni("upgrade", "reset_default"));
  info.version = ctx.store->ParseSpeakerIni("system", "firmware");
  RespondData(w, info);
}

void GetLanguage(const ApiContext& ctx, http::Request&,
                 http::ResponseWriter& w) {
  RespondData(w,
              LanguageInfo{ctx.store->ParseSpeakerIni("system", "language")});
}

void SetLanguage(const ApiContext& ctx, http::Request& r,
                 http::ResponseWriter& w) {
  LanguageInfo info;
  if (!TakeSettings(r, w, kDecodeFailure, info)) return;
  auto edit = ctx.store->BeginEdit();
  // A refused value returns before the save below, so the file is not written with it.
  if (Error e = edit.SetSpeakerIni("system", "language", info.language)) {
    Refuse(w, Refusal::BadRequestReply(kDecodeFailure), e);
    return;
  }
  if (edit.SaveSpeakerIni()) {
    InternalServerError(w, kSaveConfigFailure);
    return;
  }
  RespondSuccess(w);
}

void UpdateValue(const ApiContext& ctx, http::Request& r,
                 http::ResponseWriter& w) {
  UpdateInfo info;
  if (!TakeSettings(r, w, kDecodeFailure, info)) return;
  auto edit = ctx.store->BeginEdit();
  // Section and key come from the request as well, so a refusal is answered as a bad request
  // carrying the store's own reason.
  if (Error e = edit.SetSpeakerIni(info.section, info.key, info.value)) {
    BadRequest(w, e.text());
    return;
  }
  if (edit.SaveSpeakerIni()) {
    InternalServerError(w, kSaveConfigFailure);
    return;
  }
  RespondSuccess(w);
}

void GetLogo(const ApiContext&, http::Request&, http::ResponseWriter& w) {
  ServeImage(w, "/etc/logo/logo.png", "image/png");
}

void GetFavicon(const ApiContext&, http::Request&, http::ResponseWriter& w) {
  ServeImage(w, "/etc/logo/favicon.ico", "image/x-icon");
}

void GetAiInfo(const ApiContext& ctx, http::Request&, http::ResponseWriter& w) {
  AiItemInfo info;
  // The first pass only collects the names that have a value, so unused numbers do not show up as
  // empty items. The longest name takes six bytes with its terminator and fits the buffer.
  for (int i = 1; i <= kAiItems; ++i) {
    char name[8];
    std::snprintf(name, sizeof name, "ai_%02X", i);
    std::string text = ctx.store->ParseSpeakerIni(kAiSection, name);
    if (!text.empty()) info.aiItem.push_back(AiItem{name, {}});
  }
  info.enable = IniBool(ctx.store->ParseSpeakerIni(kAiSection, "enable"));
  // The second pass reads each collected name again and decodes its stored JSON into the item,
  // which the first pass left blank.
  for (AiItem& item : info.aiItem) {
    std::string text = ctx.store->ParseSpeakerIni(kAiSection, item.name);
    if (Error e = json::DecodeJson(text, item.value)) {
      PrintLine("JSON 反序列化失败：" + e.text());
      return;
    }
  }
  RespondData(w, info);
}

void SetAiInfo(const ApiContext& ctx, http::Request& r,
               http::ResponseWriter& w) {
  AiItemInfo info;
  if (!DecodeBody(r, w, Refusal::EmptyReply(), info)) return;
  // Every item is checked before the table is replaced, so a refused
  // request changes nothing.
  for (const AiItem& item : info.aiItem) {
    if (!IsAiItemName(item.name)) {
      std::string why = Sprintf("invalid ai item name %q", item.name);
      LogError("%s", why);
      BadRequest(w, why);
      return;
    }
    // The value is checked in its encoded form, the same text that is written to the file further
    // down.
    if (Error e = CheckJsonSetting(item.name, json::EncodeJson(item.value))) {
      LogError("%v", e);
      BadRequest(w, e.text());
      return;
    }
  }
  {
    auto edit = ctx.store->BeginEdit();
    // Items left out of the request disappear with the section.
    edit.DeleteSpeakerSection(kAiSection);
    Error e =
        edit.SetSpeakerIni(kAiSection, "enable", IniBoolText(info.enable));
    // The loop stops at the first error, including one from setting "enable" above, so the error
    // that is reported is the first and a later success cannot overwrite it.
    for (const AiItem& item : info.aiItem) {
      if (e) break;
      e = edit.SetSpeakerIni(kAiSection, item.name,
                             json::EncodeJson(item.value));
    }
    if (e) {
      LogError("%v", e);
      BadRequest(w, e.text());
      return;
    }
    if (edit.SaveSpeakerIni()) {
      InternalServerError(w, kSaveConfigFailure);
      return;
    }
  }
  // Runs after the save and outside the edit's block, so the restart comes only once the new table
  // is stored.
  ExecCmd(kShellAction, {"ai", "restart"});
  RespondSuccess(w);
}

// Accepts an optional "Ver" and one optional sign before the number: "Ver1.2" and "+1.2" both give
// 1.2, while "+-1.2" is refused. On false, `version` must not be used: "1.2b" stores 1.2 before
// the leftover "b" makes the call fail.
bool ParseHardVersion(std::string_view text, float* version) {
  if (text.size() > 2 && text.starts_with("Ver")) text.remove_prefix(3);
  // from_chars takes a "-" but not a "+" sign.
  if (text.starts_with("+")) {
    text.remove_prefix(1);
    if (text.starts_with("-")) return false;
  }
  auto [end, ec] =
      std::from_chars(text.data(), text.data() + text.size(), *version);
  // The parse has to consume the whole text; stopping early means something other than a number
  // follows.
  return !text.empty() && ec == std::errc() && end == text.data() + text.size();
}

void GetHardVersionInfo(const ApiContext& ctx, http::Request&,
                        http::ResponseWriter& w) {
  LogDebug("HardVersionInfo");
  HardVersionInfo info;
  if (!ParseHardVersion(ctx.store->ParseSpeakerIni("system", "hard_version"),
                        &info.hardVersion)) {
    RespondStatus(w, 500);
    return;
  }
  RespondData(w, info);
}

// Cuts the running time out of the line that uptime prints. From "10:14:32 up 5 days, 2:03,  1
// user, load average" it returns "5 days, 2:03". Output without both markers in the expected
// distance gives an empty string.
std::string UptimeText(std::string_view output) {
  size_t up = output.find("up ");
  size_t user = output.find("user");
  // The cut needs "user" at least five characters after "up ".
  if (up == std::string_view::npos || user == std::string_view::npos ||
      user < up + 8) {
    return "";
  }
  size_t begin = up + 3;
  // The five characters dropped before "user" are the comma, the padding and the user count, as in
  // ",  1 ". The distance check above keeps this unsigned length from wrapping below zero.
  return std::string(TrimSpace(output.substr(begin, user - 5 - begin)));
}

// Hours are not folded into days, so long times just show more hours. For 3725: h is 1, m is 62 -
// 60 = 2 and s is 3725 - 120 - 3600 = 5. Division truncates toward zero, so a negative time gives
// negative parts: -3725 becomes "-1h -2m -5s".
std::string DurationText(int64_t seconds) {
  int64_t h = seconds / 3600;
  int64_t m = seconds / 60 - 60 * h;
  int64_t s = seconds - 60 * m - 3600 * h;
  return Sprintf("%dh %dm %ds", h, m, s);
}

// Accepts only names that come back from the settings file unchanged, since the item name is used
// directly as the key there.
bool IsAiItemName(std::string_view name) {
  // Surrounding blanks are trimmed when the file is read, and "-" reads
  // back as an automatic name.
  return !name.empty() && IsOneLineText(name) && ini::IsWritableKeyName(name) &&
         TrimSpace(name).size() == name.size() && name != "-";
}

}  // namespace hallorn::api
