// The service's router: the whole API in one table, in registration order.
#pragma once

#include <memory>
#include <string>
#include <vector>

#include "api/context.hpp"
#include "api/middleware.hpp"
#include "auth/caller.hpp"
#include "http/router.hpp"

namespace hallorn::api {

// Builds one router (each server has its own). Reads [system] model and the
// debug mode once: the screen routes and the cross-origin headers are fixed
// from then on. `onvif_proxy` and `front_end` serve "/onvif…" and every path
// the API does not take.
std::unique_ptr<http::Router> InitRouter(const ApiContext& ctx,
                                         http::Handler onvif_proxy,
                                         http::Handler front_end);

// One row of the route table, as the token check sees it.
struct ApiRouteInfo {
  std::string method;
  std::string path;
  TokenRule rule;
  auth::Role least_role;
  bool sessions_only;  // refused to API keys
  bool ticket;         // takes a one-time download ticket
  bool screen_model_only;
};
// Every row of the table, in order, also those of the screen model.
std::vector<ApiRouteInfo> ApiRoutes();

}  // namespace hallorn::api
