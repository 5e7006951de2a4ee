/*
 * Turns display commands, given as a query string or a JSON body, into requests to the serial
 * screen driver, and keeps the presets and the call display in schedule.conf. A command starts
 * from the driver's default request, is checked for length and duration, is announced as a
 * screen_text event and then goes to the driver. The settings handlers decode, save and then
 * update the running driver, in that order, so a refused or failed save leaves the display as it
 * was. An empty ctx.screen skips the driver's part, while settings are still saved and the usual
 * reply is sent.
 */
#include "api/screen.hpp"

#include <boost/mp11/algorithm.hpp>

#include "api/binding.hpp"
#include "api/events.hpp"
#include "api/respond.hpp"
#include "common/log.hpp"
#include "common/query.hpp"
#include "common/text.hpp"
#include "json/codec.hpp"
#include "screen/protocol.hpp"
#include "screen/serial_screen.hpp"

namespace hallorn::api {

namespace {

using screen::ScreenItem;

// Compared with the result of CountCodePoints, not with the byte length: 64 characters of three
// UTF-8 bytes each take 192 bytes and still pass.
constexpr size_t kMaxContentCharacters = 64;

// {"status":"<text>"}: the replies of the screen command that are no
// status number.
struct StatusText {
  std::string status;
};
BOOST_DESCRIBE_STRUCT(StatusText, (), (status))

void RespondStatusText(http::ResponseWriter& w, std::string text) {
  Respond(w, json::JsonReply(StatusText{std::move(text)}));
}

void ParametersNotAllowed(http::ResponseWriter& w) {
  RespondStatusText(w, "Parameters Not Allowed");
}

// Content of 1 to 64 characters passes, so an empty text and one of 65 are refused. A duration of
// 0 is valid, which the query form relies on when the parameter is missing.
bool DisplayAllowed(const ScreenItem& item) {
  size_t characters = screen::CountCodePoints(item.content);
  return characters >= 1 && characters <= kMaxContentCharacters &&
         item.duration >= 0;
}

// Filled by position in ShowText and CancelShowText: swapping two of the integer members here
// would still compile and send wrong values.
struct ScreenTextEvent {
  std::string action;  // "shown", "cleared"
  std::string content;
  int64_t id = 0;  // preset number; -1 for a text that is no preset
  int64_t priority = 0;
  int64_t duration = 0;
};
BOOST_DESCRIBE_STRUCT(ScreenTextEvent, (),
                      (action, content, id, priority, duration))

bool IsLoopbackPeer(std::string_view address) {
  // The second spelling is how an IPv4 loopback client appears on an IPv6 socket that also takes
  // IPv4. The IPv6 loopback ::1 does not match.
  return address == "127.0.0.1" || address == "::ffff:127.0.0.1";
}

// The driver's requests return at once: each is queued on the display.
// Without a running driver (another model, or no serial link) they do
// nothing, as its sends would fail.
void ShowText(const ApiContext& ctx, ScreenItem item) {
  if (!ctx.screen) return;
  // Encoded before the item is moved to the driver, since the move may leave its content empty.
  Emit(ctx, "screen_text",
       json::EncodeJson(ScreenTextEvent{"shown", item.content, item.id,
                                        item.priority, item.duration}));
  ctx.screen->ShowText(std::move(item));
}

// The event carries the item the caller passed. For a cancel by query or by CancelText that is the
// default request, not the text that was on the display.
void CancelShowText(const ApiContext& ctx, bool to_clock, ScreenItem item) {
  if (!ctx.screen) return;
  Emit(ctx, "screen_text",
       json::EncodeJson(ScreenTextEvent{"cleared", item.content, item.id,
                                        item.priority, item.duration}));
  ctx.screen->CancelShowText(to_clock, true, std::move(item));
}

void ScreenQuery(const ApiContext& ctx, http::Request& r,
                 http::ResponseWriter& w) {
  QueryValues query(r.raw_query);
  if (!query.Has("action")) {
    ParametersNotAllowed(w);
    return;
  }
  std::string action = query.Get("action");
  if (action == "cancel") {
    CancelShowText(ctx, true, screen::DefaultDisplayRequest());
  } else if (action == "display") {
    ScreenItem item = screen::DefaultDisplayRequest();
    item.content = query.Get("content");
    item.bgColor = query.Get("bgColor");
    std::string flash = query.Get("isFlash");
    // Two spellings count as true; "TRUE" or "1" leaves the text steady.
    item.isFlash = flash == "true" || flash == "True";
    // Without the parameter the duration becomes 0, replacing whatever the default request holds.
    item.duration = query.Has("duration") ? ParseInt(query.Get("duration")) : 0;
    if (!DisplayAllowed(item)) {
      ParametersNotAllowed(w);
      return;
    }
    // The text on show ends (priority permitting) before the new one is
    // queued, without a detour to the clock page.
    if (ctx.screen) ctx.screen->CancelShowTextAndWait(false, true, item);
    // The item may be moved only now, as the cancel above still needs it.
    ShowText(ctx, std::move(item));
  }
  RespondStatusText(w, "success");
}

// The body is decoded over the default request. Unlike the query form, a display goes to the
// driver without first waiting for the current text to end, and an unknown action is refused.
void ScreenBody(const ApiContext& ctx, http::Request& r,
                http::ResponseWriter& w) {
  LogInfo("Set roll text");
  ScreenItem item = screen::DefaultDisplayRequest();
  if (Error e = json::DecodeJson(r.body, item)) {
    LogError("%v", e);
    ParametersNotAllowed(w);
    return;
  }
  if (item.action == "cancel") {
    // No DisplayAllowed here: a cancel needs no content.
    CancelShowText(ctx, true, std::move(item));
  } else if (item.action == "display") {
    if (!DisplayAllowed(item)) {
      ParametersNotAllowed(w);
      return;
    }
    ShowText(ctx, std::move(item));
  } else {
    ParametersNotAllowed(w);
    return;
  }
  RespondStatusText(w, "success");
}

// Stores `record` as JSON under [<section>] data of schedule.conf. False,
// after answering, when the table is refused (the empty reply of a body
// that cannot be taken) or the save failed (the internal-error reply).
template <class T>
bool StoreScheduleData(const ApiContext& ctx, http::ResponseWriter& w,
                       const char* section, const T& record) {
  // The decoded record is encoded again, so the file holds this text and not the client's own
  // bytes.
  std::string text = json::EncodeJson(record);
  auto edit = ctx.store->BeginEdit();
  Error refused = CheckScheduleTable(section, text);
  // Skipped when the table check has already refused, so the first error is the one reported.
  if (!refused) refused = edit.SetSchedulerIni(section, "data", text);
  if (refused) return Refuse(w, Refusal::EmptyReply(), refused);
  if (edit.SaveSchedulerIni()) {
    InternalServerError(w, kSaveConfigFailure);
    return false;
  }
  return true;
}

// Adapts the settings record to the driver's table, which is addressed by position. Sharing
// ownership keeps the driver alive for an update still waiting on the executor.
class DriverTriggers final : public ScreenTriggers {
 public:
  explicit DriverTriggers(std::shared_ptr<screen::SerialScreenImpl> screen)
      : screen_(std::move(screen)) {}

  void UpdateFields(const ScreenTriggerInfo& source) override {
    // Slots follow the describe list of ScreenTriggerInfo: play_music goes to 0, alarm to 1,
    // screen1 to 2 and screen9 to 10. Reordering that list would move triggers to other slots.
    // Empty texts are passed along as empty, meaning "keep the current one".
    screen::TriggerTable table;
    size_t i = 0;
    // The settings record lists the triggers in the driver's order.
    boost::mp11::mp_for_each<boost::describe::describe_members<
        ScreenTriggerInfo, boost::describe::mod_public>>(
        [&](auto field) { table[i++] = source.*field.pointer; });
    screen_->UpdateFields(table);
  }

 private:
  std::shared_ptr<screen::SerialScreenImpl> screen_;
};

}  // namespace

void Screen(const ApiContext& ctx, http::Request& r, http::ResponseWriter& w) {
  LogDebug("Access Screen Api");
  // The same [api] switch that SetSipApi stores. It is checked on each request, and ahead of the
  // method, so it covers both forms of the command.
  if (!IniBool(ctx.store->ParseSpeakerIni("api", "screen_enable"))) {
    RespondStatus(w, 403);
    return;
  }
  if (r.method == "GET") {
    ScreenQuery(ctx, r, w);
  } else {
    ScreenBody(ctx, r, w);
  }
}

void GetScreenInfo(const ApiContext& ctx, http::Request&,
                   http::ResponseWriter& w) {
  std::string data = ctx.store->ParseSchedulerIni("screen_preset", "data");
  screen::ScreenInfo info;
  // Nothing stored yet is no error: the reply is then a default record. Stored text that cannot be
  // decoded gives 400.
  if (!data.empty()) {
    if (json::DecodeJson(data, info)) {
      RespondStatus(w, 400);
      return;
    }
  }
  RespondData(w, info);
}

void SetScreenInfo(const ApiContext& ctx, http::Request& r,
                   http::ResponseWriter& w) {
  screen::ScreenInfo info;
  if (!DecodeBody(r, w, Refusal::EmptyReply(), info)) return;
  if (!StoreScheduleData(ctx, w, "screen_preset", info)) return;
  // Moving the items out is fine at this point, as the record has already been encoded and saved.
  if (ctx.screen) ctx.screen->UpdateScreenInfo(std::move(info.screenItems));
  RespondSuccess(w);
}

void GetCalltoScreen(const ApiContext& ctx, http::Request&,
                     http::ResponseWriter& w) {
  screen::CalltoScreen call;
  // Set before decoding, so it is the priority reported while nothing is stored.
  call.priority = 2;
  std::string data = ctx.store->ParseSchedulerIni("call_screen", "data");
  if (!data.empty()) {
    if (Error e = json::DecodeJson(data, call)) {
      LogError("calltoScreen Unmarshal error: %v", e);
      RespondStatus(w, 400);
      return;
    }
  }
  RespondData(w, call);
}

void SetCalltoScreen(const ApiContext& ctx, http::Request& r,
                     http::ResponseWriter& w) {
  screen::CalltoScreen call;
  if (!DecodeBody(r, w, Refusal::EmptyReply(), call)) return;
  if (!StoreScheduleData(ctx, w, "call_screen", call)) return;
  // Reached after a successful save, so the running display does not get ahead of the file.
  if (ctx.screen) {
    ctx.screen->UpdateCalltoScreen(call.mode, call.bg_color, call.priority,
                                   call.customCallPresetItems);
  }
  RespondSuccess(w);
}

// Shows the text whatever action the body names. Refusals use the status text of the display
// command, while success uses the ordinary settings reply.
void SetText(const ApiContext& ctx, http::Request& r, http::ResponseWriter& w) {
  LogInfo("Set Text");
  ScreenItem item = screen::DefaultDisplayRequest();
  if (Error e = json::DecodeJson(r.body, item)) {
    LogError("%v", e);
    ParametersNotAllowed(w);
    return;
  }
  if (!DisplayAllowed(item)) {
    ParametersNotAllowed(w);
    return;
  }
  ShowText(ctx, std::move(item));
  RespondSuccess(w);
}

void CancelText(const ApiContext& ctx, http::Request&,
                http::ResponseWriter& w) {
  // The request is not read; the display is sent back to the clock page.
  CancelShowText(ctx, true, screen::DefaultDisplayRequest());
  RespondSuccess(w);
}

void ShowStartPages(const ApiContext& ctx, http::Request& r,
                    http::ResponseWriter& w) {
  // Both the host named by the request and the peer address must be loopback, so "localhost" as
  // host is refused even from the device itself. The refusal carries "403" as a status text in the
  // JSON body.
  if (r.host != "127.0.0.1" || !IsLoopbackPeer(r.peer_address)) {
    RespondStatusText(w, "403");
    return;
  }
  if (ctx.screen) ctx.screen->ShowStart();
  RespondSuccess(w);
}

// `screen` must not be empty, because UpdateFields uses it without a check. On a model without a
// screen, leave ApiContext::screen_triggers empty instead of calling this.
std::shared_ptr<ScreenTriggers> MakeScreenTriggers(
    std::shared_ptr<screen::SerialScreenImpl> screen) {
  return std::make_shared<DriverTriggers>(std::move(screen));
}

}  // namespace hallorn::api
