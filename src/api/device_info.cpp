#include "api/device_info.hpp"

#include <charconv>

#include "api/respond.hpp"
#include "broadcast/listener.hpp"
#include "bus/redis.hpp"
#include "common/files.hpp"
#include "common/log.hpp"
#include "common/text.hpp"
#include "json/codec.hpp"

namespace hallorn::api {

namespace {

constexpr const char* kDecodeFailure = "decode loginInfo failure";

// Serves an image of the device image, replacing the JSON content type.
void ServeImage(http::ResponseWriter& w, const char* path,
                const char* content_type) {
  Result<std::string> bytes = ReadWholeFile(path);
  if (!bytes.ok()) {
    PlainError(w, "Failed to read logo file", 500);
    return;
  }
  const std::string& data = *bytes;
  w.header().Set("Content-Type", content_type);
  w.header().Set("Content-Length", std::to_string(data.size()));
  w.WriteHeader(200);
  if (!w.Write(data)) {
    PlainError(w, "Failed to write logo data", 500);
  }
}

SipStatus AccountStatus(const ApiContext& ctx, const char* section) {
  auto get = [&](const char* key) {
    return ctx.store->ParseSpeakerIni(section, key);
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
  int64_t port = port_text.empty() ? 5060 : ParseInt(port_text);
  s.sip_address = Sprintf("%s@%s:%d", username, server, port);
  const std::string& realm = domain.empty() ? server : domain;

  Status reg;
  Result<std::optional<std::string>> value =
      ctx.redis ? ctx.redis->Get(Sprintf("baresip-reg-status-%s-%s", username,
                                         realm))
                : Result<std::optional<std::string>>(Error("no bus"));
  if (!value.ok() || !value.value() ||
      json::DecodeJson(*value.value(), reg)) {
    s.status = "unregister";
    return s;
  }
  if (reg.status == "ok") {
    s.status = "ok";
    s.call_status = bus::GetCallStatus(*ctx.redis, username, realm);
  } else if (reg.status == "fail") {
    s.status = "fail";
    s.call_status = reg.Cause == "init query" ? "" : reg.Cause;
  } else {
    s.status = "unknown";
    s.call_status = reg.Cause;
  }
  return s;
}

}  // namespace

void GetDeviceInfo(const ApiContext& ctx, http::Request&,
                   http::ResponseWriter& w) {
  LogDebug("getDeviceInfo");
  DeviceInfo info;
  info.sip_master_status = AccountStatus(ctx, "account_info_1");
  info.sip_slave_1_status = AccountStatus(ctx, "account_info_2");
  info.sip_slave_2_status = AccountStatus(ctx, "account_info_3");
  ChannelStatus& c = info.channel_status;
  c.channel_status = "offline";
  if (IniBool(ctx.store->ParseSpeakerIni("broadcast-channel", "enable"))) {
    c.active = true;
    c.channel = static_cast<int32_t>(ParseInt(
        ctx.store->ParseSpeakerIni("broadcast-channel", "choose_channel")));
    if (ctx.listener) {
      broadcast::ListenerState state = ctx.listener->State();
      c.tempVolume = state.is_muted ? 0 : state.global_volume;
      c.channel_status = state.status;
    }
  }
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
  if (json::DecodeJson(r.body, info)) {
    BadRequest(w, kDecodeFailure);
    return;
  }
  auto edit = ctx.store->BeginEdit();
  edit.SetSpeakerIni("system", "language", info.language);
  if (edit.SaveSpeakerIni()) {
    InternalServerError(w, kSaveConfigFailure);
    return;
  }
  RespondSuccess(w);
}

void UpdateValue(const ApiContext& ctx, http::Request& r,
                 http::ResponseWriter& w) {
  UpdateInfo info;
  if (json::DecodeJson(r.body, info)) {
    BadRequest(w, kDecodeFailure);
    return;
  }
  auto edit = ctx.store->BeginEdit();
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

bool ParseHardVersion(std::string_view text, float* version) {
  if (text.size() > 2 && text.starts_with("Ver")) text.remove_prefix(3);
  // from_chars takes a "-" but not a "+" sign.
  if (text.starts_with("+")) {
    text.remove_prefix(1);
    if (text.starts_with("-")) return false;
  }
  auto [end, ec] = std::from_chars(text.data(), text.data() + text.size(),
                                   *version);
  return !text.empty() && ec == std::errc() &&
         end == text.data() + text.size();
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

}  // namespace hallorn::api
