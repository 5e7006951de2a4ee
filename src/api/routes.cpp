#include "api/routes.hpp"

#include "api/accounts.hpp"
#include "api/announcements.hpp"
#include "api/audio.hpp"
#include "api/audit.hpp"
#include "api/certificates.hpp"
#include "api/control.hpp"
#include "api/cron_reboot.hpp"
#include "api/device_info.hpp"
#include "api/diagnostics.hpp"
#include "api/events.hpp"
#include "api/function_keys.hpp"
#include "api/intercom.hpp"
#include "api/login.hpp"
#include "api/middleware.hpp"
#include "api/mqtt.hpp"
#include "api/multicast.hpp"
#include "api/network.hpp"
#include "api/onvif_settings.hpp"
#include "api/ping.hpp"
#include "api/records.hpp"
#include "api/scheduler.hpp"
#include "api/screen.hpp"
#include "api/self_test.hpp"
#include "api/sip.hpp"
#include "api/upgrade.hpp"
#include "api/video.hpp"
#include "api/volume.hpp"
#include "api/webhooks.hpp"

namespace hallorn::api {

namespace {

using HandlerFn = void (*)(const ApiContext&, http::Request&,
                           http::ResponseWriter&);

// Route flags. Without kPublic or kControl a route needs a valid token; its
// session's role must be at least kView's viewer or kOperate's operator,
// and without either flag an administrator: a route added without thought
// stays closed to the lower roles.
enum Flag : unsigned {
  // Open to everyone when the target is exactly the path (no query).
  kPublic = 1u << 0,
  // Device control: open to the device's own processes (Host and peer
  // 127.0.0.1) and to everyone while [api] auth_enable is off.
  kControl = 1u << 1,
  // Only reads memory: runs on the connection's thread.
  kShort = 1u << 2,
  // The body reaches the handler as it arrives (uploads).
  kStreamed = 1u << 3,
  // Registered only on the screen model.
  kScreenModelOnly = 1u << 4,
  // Checked on the connection's thread (memory only) and answered when the
  // device bus has taken the command, without a handler thread.
  kDeferred = 1u << 5,
  // Reads state or settings: every role.
  kView = 1u << 6,
  // Runs a device command or test: operators and administrators.
  kOperate = 1u << 7,
  // Accounts, API keys and certificates: a login session, never an API key.
  kSessionOnly = 1u << 8,
  // A browser download: a one-time ticket from create-download-ticket may
  // stand in for the token.
  kTicket = 1u << 9,
};

// Handlers that hold their thread for seconds, by kind, and how many of a
// kind may run at once: enough for the web page and a script side by side,
// few enough that a flood of one kind leaves the handler pool to the rest.
struct Concurrency {
  const char* group = "";
  uint32_t at_once = 0;  // 0: no limit of its own
};
// An echo test streams for 4 to 8 s.
constexpr Concurrency kPings{"ping", 4};
// Stopping a capture waits for it to settle; there is one capture file.
constexpr Concurrency kCaptures{"capture", 2};
// Firmware, configuration and audio uploads (a body of up to tens of
// megabytes), and the upgrade from a firmware reference: scripts and pauses
// of seconds.
constexpr Concurrency kUploads{"upload", 2};
// Files sent whole (logs, ring tones, exported configuration): as slow as
// the client reads.
constexpr Concurrency kDownloads{"download", 4};

struct Row {
  const char* method;
  const char* path;
  HandlerFn handler;
  unsigned flags = 0;
  // Largest body taken; 0 for the default of JSON requests.
  uint64_t body_limit = 0;
  Concurrency concurrency = {};
};

// Every API route, in registration order.
constexpr Row kApiRoutes[] = {
    {"GET", "/api/sipphone", SIPPhone, kControl | kDeferred | kOperate},
    {"POST", "/api/sipphone", SIPPhone, kControl | kDeferred | kOperate},
    {"GET", "/api/relay", Relay, kControl | kDeferred | kOperate},
    {"POST", "/api/relay", Relay, kControl | kDeferred | kOperate},
    {"GET", "/api/flasher", Led, kControl | kDeferred | kOperate},
    {"POST", "/api/flasher", Led, kControl | kDeferred | kOperate},
    {"GET", "/api/player", Player, kControl | kDeferred | kOperate},
    {"POST", "/api/player", Player, kControl | kDeferred | kOperate},
    {"GET", "/api/urlplayer", UrlPlayer, kControl | kDeferred | kOperate},
    {"POST", "/api/urlplayer", UrlPlayer, kControl | kDeferred | kOperate},
    {"GET", "/api/screen", Screen, kControl | kOperate},
    {"POST", "/api/screen", Screen, kControl | kOperate},
    {"POST", "/api/login", Login, kPublic | kView},
    {"GET", "/api/get-device-info", GetDeviceInfo, kView},
    {"GET", "/api/get-system-info", GetSystemInfo, kView},
    {"GET", "/api/get-model-info", GetModelInfo, kPublic | kShort | kView},
    {"GET", "/api/get-real-model-info", GetRealModelInfo,
     kPublic | kShort | kView},
    {"GET", "/api/get-location-info", GetLocationInfo,
     kPublic | kShort | kView},
    {"POST", "/api/change-password", ChangePassword, kSessionOnly},
    {"POST", "/api/upgrade", Upgrade, kStreamed, kFirmwareBodyLimit, kUploads},
    {"GET", "/api/reboot", Reboot},
    {"GET", "/api/version", Version, kShort | kView},
    {"POST", "/api/ping", Ping, kOperate, 0, kPings},
    {"GET", "/api/reset", Reset},
    {"POST", "/api/set-sip-master-info", SetSipMasterInfo},
    {"GET", "/api/get-sip-master-info", GetSipMasterInfo, kShort | kView},
    {"POST", "/api/set-sip-slave1-info", SetSipSlave1Info},
    {"GET", "/api/get-sip-slave1-info", GetSipSlave1Info, kShort | kView},
    {"POST", "/api/set-sip-slave2-info", SetSipSlave2Info},
    {"GET", "/api/get-sip-slave2-info", GetSipSlave2Info, kShort | kView},
    {"POST", "/api/set-p2p-info", SetP2pInfo},
    {"GET", "/api/get-p2p-info", GetP2pInfo, kShort | kView},
    {"POST", "/api/set-audio-codec", SetCodec},
    {"GET", "/api/get-audio-codec", GetCodec, kShort | kView},
    {"POST", "/api/set-sip-advance-info", SetSipAdvanceInfo},
    {"GET", "/api/get-sip-advance-info", GetSipAdvanceInfo, kShort | kView},
    {"POST", "/api/set-intercom", SetIntercom},
    {"GET", "/api/get-intercom", GetIntercom, kShort | kView},
    {"POST", "/api/set-volume", SetVolume, kOperate},
    {"GET", "/api/get-volume", GetVolume, kShort | kView},
    {"POST", "/api/set-video", SetVideo},
    {"GET", "/api/get-video", GetVideo, kView},
    {"POST", "/api/set-multicast", SetMulticast},
    {"GET", "/api/get-multicast", GetMulticast, kShort | kView},
    {"POST", "/api/set-network-info", SetNetwork},
    {"GET", "/api/get-network-info", GetNetwork, kView},
    {"POST", "/api/set-system-time", SetTime},
    {"GET", "/api/get-system-time", GetTime, kShort | kView},
    {"GET", "/api/change-password", ChangePassword, kSessionOnly},
    {"POST", "/api/update-value", UpdateValue},
    {"POST", "/api/set-language", SetLanguage},
    {"GET", "/api/get-language", GetLanguage, kShort | kView},
    {"GET", "/api/tcpdump-download", TcpdumpDownload, kTicket, 0, kCaptures},
    {"GET", "/api/ring-download", RingDownload, kView, 0, kDownloads},
    {"GET", "/api/start-tcpdump", StartTcpdump, 0, 0, kCaptures},
    {"POST", "/api/check-tcpdump", CheckTcpdump},
    {"POST", "/api/set-collection", SetCollection},
    {"GET", "/api/get-collection", GetCollection, kShort | kView},
    {"POST", "/api/set-functionkeys", SetFunctionKeys},
    {"GET", "/api/get-functionkeys", GetFunctionKeys, kShort | kView},
    {"POST", "/api/conf-upload", ConfUpload, kStreamed, kConfBodyLimit,
     kUploads},
    {"GET", "/api/conf-download-yaml", ConfDownloadYaml, 0, 0, kDownloads},
    {"GET", "/api/conf-download-json", ConfDownloadJson, 0, 0, kDownloads},
    {"GET", "/api/get-privisioning", GetPrivisioning, kShort | kView},
    {"POST", "/api/set-privisioning", SetPrivisioning},
    {"POST", "/api/set-route-info", SetRoute},
    {"GET", "/api/get-route-info", GetRoute, kShort | kView},
    {"POST", "/api/set-sipapi", SetSipApi},
    {"GET", "/api/get-sipapi", GetSipApi, kShort | kView},
    {"POST", "/api/set-cronreboot", SetCronrebootInfo},
    {"GET", "/api/get-cronreboot", GetCronrebootInfo, kShort | kView},
    {"POST", "/api/system-upgrade", SetUpgrade, 0, 0, kUploads},
    {"GET", "/api/get-upgrade-status", GetUpgradeStatus, kView},
    {"POST", "/api/set-onvif-privisioning", SetOnvifPrivisioning},
    {"GET", "/api/mic-speaker-check", MicSpeakerCheck, kView},
    {"GET", "/api/start-speaker-check", StartSpeakerCheck, kOperate},
    {"GET", "/api/stop-speaker-check", StopSpeakerCheck, kOperate},
    {"GET", "/api/start-mic-check", StartMicCheck, kOperate},
    {"GET", "/api/stop-mic-check", StopMicCheck, kOperate},
    {"GET", "/api/relay-check", RelayCheck, kOperate},
    {"GET", "/api/flasher-check", FlasherCheck, kOperate},
    {"GET", "/api/get-audio-info", GetAudioInfo, kView},
    {"GET", "/api/get-audio-slots", GetAudioSlots, kView},
    {"POST", "/api/delete-audio", DeleteAudio},
    {"POST", "/api/upload-audio", UploadAudio, kStreamed, kAudioBodyLimit,
     kUploads},
    {"POST", "/api/play-audio", PlayAudio, kOperate},
    {"POST", "/api/set-onvif-info", SetOnvifInfo},
    {"GET", "/api/get-onvif-info", GetOnvifInfo, kShort | kView},
    {"GET", "/api/logo", GetLogo, kPublic | kShort | kView},
    {"GET", "/api/favicon", GetFavicon, kPublic | kShort | kView},
    {"POST", "/api/set-ssh", SetSshInfo},
    {"GET", "/api/get-ssh", GetSshInfo, kShort | kView},
    {"POST", "/api/set-ptp-info", SetPtpInfo},
    {"GET", "/api/get-ptp-info", GetPtpInfo, kShort | kView},
    {"GET", "/api/get-operation", GetOperation, kView},
    {"GET", "/api/log-download", LogDownload, kView, 0, kDownloads},
    {"GET", "/api/get-cdr", GetCdr, kView},
    {"GET", "/api/get-log-file-list", GetLogFileList, kView},
    {"GET", "/api/download-log-file", DownloadLogFile, kView, 0, kDownloads},
    {"POST", "/api/set-sip-function-info", SetSipFunctionInfo},
    {"GET", "/api/get-sip-function-info", GetSipFunctionInfo, kShort | kView},
    {"POST", "/api/set-volume-priority", SetVolumePriority},
    {"GET", "/api/get-volume-priority", GetVolumePriority, kShort | kView},
    {"POST", "/api/set-mac", SetMac},
    {"POST", "/api/set-scheduler-info", SetSchedulerInfo},
    {"GET", "/api/get-scheduler-info", GetSchedulerInfo, kShort | kView},
    {"POST", "/api/set-holidays", SetHolidaysInfo},
    {"GET", "/api/get-holidays", GetHolidaysInfo, kShort | kView},
    {"POST", "/api/set-text", SetText, kScreenModelOnly | kOperate},
    {"GET", "/api/cancel-text", CancelText, kScreenModelOnly | kOperate},
    {"GET", "/api/show-start", ShowStartPages,
     kPublic | kScreenModelOnly | kOperate},
    {"POST", "/api/set-screen-preset-info", SetScreenInfo, kScreenModelOnly},
    {"GET", "/api/get-screen-preset-info", GetScreenInfo,
     kShort | kScreenModelOnly | kView},
    {"POST", "/api/set-call-to-screen", SetCalltoScreen, kScreenModelOnly},
    {"GET", "/api/get-call-to-screen", GetCalltoScreen,
     kShort | kScreenModelOnly | kView},
    {"POST", "/api/set-ai-info", SetAiInfo},
    {"GET", "/api/get-ai-info", GetAiInfo, kShort | kView},
    {"GET", "/api/get-hard-version-info", GetHardVersionInfo, kShort | kView},
    {"POST", "/api/set-vc-multicast", SetVcMulticast},
    {"GET", "/api/get-vc-multicast", GetVcMulticast, kShort | kView},
    // Sessions and accounts.
    {"POST", "/api/logout", Logout, kView | kSessionOnly},
    {"GET", "/api/get-current-user", GetCurrentUser, kShort | kView},
    {"GET", "/api/get-session-settings", GetSessionSettings,
     kShort | kSessionOnly},
    {"POST", "/api/set-session-settings", SetSessionSettings, kSessionOnly},
    {"GET", "/api/get-users", GetUsers, kShort | kSessionOnly},
    {"POST", "/api/set-user", SetUser, kSessionOnly},
    {"POST", "/api/delete-user", DeleteUser, kSessionOnly},
    // API keys: made, listed without the key, revoked.
    {"POST", "/api/create-api-key", CreateApiKey, kSessionOnly},
    {"GET", "/api/get-api-keys", GetApiKeys, kSessionOnly},
    {"POST", "/api/delete-api-key", DeleteApiKey, kSessionOnly},
    // Who logged in and changed what, newest first.
    {"GET", "/api/get-audit-log", GetAuditLog},
    // A one-time ticket for a browser download of a route that takes one.
    {"POST", "/api/create-download-ticket", CreateDownloadTicket,
     kView | kSessionOnly},
    // Events: a stream (written by the streams' own thread, never holding
    // a handler) or a page of the ring.
    {"GET", "/api/get-events", GetEvents, kDeferred | kView},
    // The link to an MQTT broker.
    {"GET", "/api/get-mqtt", GetMqtt, kShort | kView},
    {"POST", "/api/set-mqtt", SetMqtt},
    {"GET", "/api/get-mqtt-status", GetMqttStatus, kShort | kView},
    // Event deliveries to web servers.
    {"GET", "/api/get-webhooks", GetWebhooks, kShort | kView},
    {"POST", "/api/set-webhooks", SetWebhooks},
    {"GET", "/api/get-webhooks-status", GetWebhooksStatus, kShort | kView},
    // An event of type "test" to every way out.
    {"POST", "/api/send-test-event", SendTestEvent, kShort | kOperate},
    // Spoken announcements, played one after another through the URL
    // player, which fetches each one's audio by its one-time name.
    {"POST", "/api/play-announcement", PlayAnnouncement, kOperate},
    {"POST", "/api/stop-announcement", StopAnnouncement, kShort | kOperate},
    {"POST", "/api/preview-announcement", PreviewAnnouncement, kOperate},
    {"GET", "/api/get-announcements", GetAnnouncements, kShort | kView},
    {"GET", "/api/get-announcement-audio", GetAnnouncementAudio, kControl},
    // HTTPS certificate management: the served certificate, installing one
    // (checked first; new handshakes use it at once), a request for a key
    // the device makes, and the default identity again. Administrators only.
    {"GET", "/api/get-certificate", GetCertificate, kSessionOnly},
    {"POST", "/api/set-certificate", SetCertificate, kSessionOnly},
    {"POST", "/api/create-csr", CreateCsr, kSessionOnly},
    {"POST", "/api/reset-certificate", ResetCertificate, kSessionOnly},
};

constexpr const char* kScreenModelName = "PW84-R";

http::RouteOptions OptionsOf(const Row& row) {
  http::RouteOptions options;
  if (row.flags & kStreamed) options.body = http::RouteOptions::Body::kStreamed;
  if (row.body_limit > 0) options.body_limit = row.body_limit;
  options.short_handler = (row.flags & kShort) != 0;
  options.running_group = row.concurrency.group;
  options.max_running = row.concurrency.at_once;
  options.deferred = (row.flags & kDeferred) != 0;
  return options;
}

auth::Role LeastRole(const Row& row) {
  if (row.flags & kView) return auth::Role::kViewer;
  if (row.flags & kOperate) return auth::Role::kOperator;
  return auth::Role::kAdmin;
}

TokenRule RuleOf(const Row& row) {
  if (row.flags & kPublic) return TokenRule::kPublic;
  if (row.flags & kControl) return TokenRule::kControl;
  return TokenRule::kToken;
}

AccessRule AccessOf(const Row& row) {
  return AccessRule{RuleOf(row), LeastRole(row),
                    (row.flags & kSessionOnly) != 0,
                    (row.flags & kTicket) != 0};
}

}  // namespace

std::vector<ApiRouteInfo> ApiRoutes() {
  std::vector<ApiRouteInfo> out;
  for (const Row& row : kApiRoutes) {
    AccessRule access = AccessOf(row);
    out.push_back({row.method, row.path, access.token, access.least,
                   access.sessions_only, access.ticket,
                   (row.flags & kScreenModelOnly) != 0});
  }
  return out;
}

std::unique_ptr<http::Router> InitRouter(const ApiContext& ctx,
                                         http::Handler onvif_proxy,
                                         http::Handler front_end) {
  bool screen_model =
      ctx.store->ParseSpeakerIni("system", "model") == kScreenModelName;
  http::RouterSpec spec;
  spec.middleware.push_back(Redirect(ctx));
  if (ctx.debug) spec.middleware.push_back(UpdateHeader());
  spec.api_middleware.push_back(CommonMiddleware());
  for (const Row& row : kApiRoutes) {
    if ((row.flags & kScreenModelOnly) && !screen_model) continue;
    HandlerFn fn = row.handler;
    const ApiContext* context = &ctx;
    spec.api_routes.push_back(
        {row.method,
         row.path,
         [fn, context](http::Request& r, http::ResponseWriter& w) {
           fn(*context, r, w);
         },
         OptionsOf(row),
         {CheckToken(ctx, row.path, AccessOf(row))}});
    AuditRoute(ctx, LeastRole(row), spec.api_routes.back());
  }
  spec.proxy_path = "/onvif";
  spec.proxy = std::move(onvif_proxy);
  spec.fallback = std::move(front_end);
  return std::make_unique<http::Router>(std::move(spec));
}

}  // namespace hallorn::api
