#include "api/routes.hpp"

#include "api/control.hpp"
#include "api/device_info.hpp"
#include "api/middleware.hpp"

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
    {"GET", "/api/get-model-info", GetModelInfo},
    {"GET", "/api/get-real-model-info", GetRealModelInfo},
    {"GET", "/api/get-location-info", GetLocationInfo},
    {"GET", "/api/version", Version},
    {"POST", "/api/update-value", UpdateValue},
    {"POST", "/api/set-language", SetLanguage},
    {"GET", "/api/get-language", GetLanguage},
    {"GET", "/api/logo", GetLogo},
    {"GET", "/api/favicon", GetFavicon},
    {"GET", "/api/get-hard-version-info", GetHardVersionInfo},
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
