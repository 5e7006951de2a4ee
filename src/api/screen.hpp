// The screen API: the display command on every model, and on the screen
// model the presets, the call display, a free text, its cancel and the
// start page.
#pragma once

#include <memory>

#include "api/context.hpp"
#include "api/screen_triggers.hpp"
#include "http/message.hpp"

namespace hallorn::screen {
class SerialScreenImpl;
}

namespace hallorn::api {

void Screen(const ApiContext& ctx, http::Request& r, http::ResponseWriter& w);
void GetScreenInfo(const ApiContext& ctx, http::Request& r,
                   http::ResponseWriter& w);
void SetScreenInfo(const ApiContext& ctx, http::Request& r,
                   http::ResponseWriter& w);
void GetCalltoScreen(const ApiContext& ctx, http::Request& r,
                     http::ResponseWriter& w);
void SetCalltoScreen(const ApiContext& ctx, http::Request& r,
                     http::ResponseWriter& w);
void SetText(const ApiContext& ctx, http::Request& r, http::ResponseWriter& w);
void CancelText(const ApiContext& ctx, http::Request& r,
                http::ResponseWriter& w);
void ShowStartPages(const ApiContext& ctx, http::Request& r,
                    http::ResponseWriter& w);

// The driver's trigger table as the settings handlers reach it.
std::shared_ptr<ScreenTriggers> MakeScreenTriggers(
    std::shared_ptr<screen::SerialScreenImpl> screen);

}  // namespace hallorn::api
