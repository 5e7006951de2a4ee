#include "api/routes.hpp"

#include "api/control.hpp"
#include "api/device_info.hpp"
#include "api/volume.hpp"
#include "api/login.hpp"
#include "api/middleware.hpp"
#include "api/self_test.hpp"

namespace hallorn::api {

namespace {

using HandlerFn = void (*)(const ApiContext&, http::Request&,
                           http::ResponseWriter&);

struct Row {
  const char* method;
  const char* path;
  HandlerFn handler;
  bool screen_model_only = false;
};

// Every API route, in registration order.
constexpr Row kApiRoutes[] = {
    {"GET", "/api/sipphone", SIPPhone},
    {"POST", "/api/sipphone", SIPPhone},
    {"GET", "/api/relay", Relay},
    {"POST", "/api/relay", Relay},
    {"GET", "/api/flasher", Led},
    {"POST", "/api/flasher", Led},
    {"GET", "/api/player", Player},
    {"POST", "/api/player", Player},
    {"GET", "/api/urlplayer", UrlPlayer},
    {"POST", "/api/urlplayer", UrlPlayer},
    {"POST", "/api/login", Login},
    {"GET", "/api/get-device-info", GetDeviceInfo},
    {"GET", "/api/get-model-info", GetModelInfo},
    {"GET", "/api/get-real-model-info", GetRealModelInfo},
    {"GET", "/api/get-location-info", GetLocationInfo},
    {"POST", "/api/change-password", ChangePassword},
    {"GET", "/api/version", Version},
    {"POST", "/api/set-volume", SetVolume},
    {"GET", "/api/get-volume", GetVolume},
    {"GET", "/api/change-password", ChangePassword},
    {"POST", "/api/update-value", UpdateValue},
    {"POST", "/api/set-language", SetLanguage},
    {"GET", "/api/get-language", GetLanguage},
    {"GET", "/api/mic-speaker-check", MicSpeakerCheck},
    {"GET", "/api/start-speaker-check", StartSpeakerCheck},
    {"GET", "/api/stop-speaker-check", StopSpeakerCheck},
    {"GET", "/api/start-mic-check", StartMicCheck},
    {"GET", "/api/stop-mic-check", StopMicCheck},
    {"GET", "/api/relay-check", RelayCheck},
    {"GET", "/api/flasher-check", FlasherCheck},
    {"GET", "/api/logo", GetLogo},
    {"GET", "/api/favicon", GetFavicon},
    {"POST", "/api/set-volume-priority", SetVolumePriority},
    {"GET", "/api/get-volume-priority", GetVolumePriority},
    {"GET", "/api/get-hard-version-info", GetHardVersionInfo},
    {"POST", "/api/set-vc-multicast", SetVcMulticast},
    {"GET", "/api/get-vc-multicast", GetVcMulticast},
};

constexpr const char* kScreenModel = "PW84-R";

}  // namespace

std::unique_ptr<http::Router> InitRouter(const ApiContext& ctx,
                                         http::Handler onvif_proxy,
                                         http::Handler front_end) {
  bool screen_model =
      ctx.store->ParseSpeakerIni("system", "model") == kScreenModel;
  http::RouterSpec spec;
  spec.middleware.push_back(Redirect(ctx));
  if (ctx.debug) spec.middleware.push_back(UpdateHeader());
  spec.api_middleware.push_back(CommonMiddleware());
  spec.api_middleware.push_back(CheckToken(ctx));
  for (const Row& row : kApiRoutes) {
    if (row.screen_model_only && !screen_model) continue;
    HandlerFn fn = row.handler;
    const ApiContext* context = &ctx;
    spec.api_routes.push_back(
        {row.method, row.path,
         [fn, context](http::Request& r, http::ResponseWriter& w) {
           fn(*context, r, w);
         }});
  }
  spec.proxy_path = "/onvif";
  spec.proxy = std::move(onvif_proxy);
  spec.fallback = std::move(front_end);
  return std::make_unique<http::Router>(std::move(spec));
}

}  // namespace hallorn::api
