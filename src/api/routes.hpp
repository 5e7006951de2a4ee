// The service's router: the whole API in one table, in registration order.
#pragma once

#include <memory>

#include "api/context.hpp"
#include "http/router.hpp"

namespace hallorn::api {

// Builds one router (each server has its own). Reads [system] model and the
// debug mode once: the screen routes and the cross-origin headers are fixed
// from then on. `onvif_proxy` and `front_end` serve "/onvif…" and every path
// the API does not take.
std::unique_ptr<http::Router> InitRouter(const ApiContext& ctx,
                                         http::Handler onvif_proxy,
                                         http::Handler front_end);

}  // namespace hallorn::api
