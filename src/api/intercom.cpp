/*
 * Reads and saves the intercom settings as one record made of five parts: keys, input contact,
 * relay, flasher and screen. Each part has its own binding to a section of the store, and the
 * relay has a second one for the option that only some models have. A save writes all parts within
 * a single edit, so they reach the file together or not at all. On the screen model the saved
 * screen triggers are then passed on in the background.
 */
#include "api/intercom.hpp"

#include "api/binding.hpp"
#include "api/respond.hpp"
#include "api/screen_triggers.hpp"
#include "common/log.hpp"

namespace hallorn::api {

namespace {

constexpr std::string_view kDecodeFailure = "decode loginInfo failure";

// A member of IntercomKeys without a row here is neither read nor written. The rows do not follow
// the order of the struct: onekey_1_num comes first here, key_1_action there.
constexpr Field<IntercomKeys> kIntercomFields[] = {
    {&IntercomKeys::onekey_1_num, "onekey_1_num"},
    {&IntercomKeys::onekey_1_line, "onekey_1_line"},
    {&IntercomKeys::onekey_2_num, "onekey_2_num"},
    {&IntercomKeys::onekey_2_line, "onekey_2_line"},
    {&IntercomKeys::key_1_action, "key_1_action"},
    {&IntercomKeys::key_2_action, "key_2_action"},
    {&IntercomKeys::http_1_url, "http_1_url"},
    {&IntercomKeys::http_2_url, "http_2_url"},
    {&IntercomKeys::audio_1_file, "audio_1_file"},
    {&IntercomKeys::audio_2_file, "audio_2_file"},
    {&IntercomKeys::audio_1_repeat, "audio_1_repeat"},
    {&IntercomKeys::audio_2_repeat, "audio_2_repeat"},
    {&IntercomKeys::repress_1_cancel, "repress_1_cancel"},
    {&IntercomKeys::repress_2_cancel, "repress_2_cancel"},
    {&IntercomKeys::trigger_1_screen, "trigger_1_screen"},
    {&IntercomKeys::trigger_1_id, "trigger_1_id"},
    {&IntercomKeys::screen_1_duration, "screen_1_duration"},
    {&IntercomKeys::trigger_2_screen, "trigger_2_screen"},
    {&IntercomKeys::trigger_2_id, "trigger_2_id"},
    {&IntercomKeys::screen_2_duration, "screen_2_duration"},
    {&IntercomKeys::long_press_1_trigger, "long_press_1_trigger"},
    {&IntercomKeys::trigger_1_duration, "trigger_1_duration"},
    {&IntercomKeys::long_press_2_trigger, "long_press_2_trigger"},
    {&IntercomKeys::trigger_2_duration, "trigger_2_duration"},
};
constexpr Binding<IntercomKeys> kIntercom{"intercom", kIntercomFields};

// The enable flags are stored apart from the values they switch, so a number or a file stays
// stored while its flag is off.
constexpr Field<InputDetect> kInputDetectFields[] = {
    {&InputDetect::enable, "enable"},
    {&InputDetect::level, "level"},
    {&InputDetect::trigger_dial_enable, "trigger_dial_enable"},
    {&InputDetect::trigger_num, "trigger_num"},
    {&InputDetect::trigger_line, "trigger_line"},
    {&InputDetect::trigger_audio_enable, "trigger_audio_enable"},
    {&InputDetect::trigger_audio, "trigger_audio"},
    {&InputDetect::audio_repeat, "audio_repeat"},
};
constexpr Binding<InputDetect> kInputDetect{"input_detect", kInputDetectFields};

// The keys the relay, the flasher and the screen share, for either record.
template <class R>
constexpr Field<R> kTriggerFields[] = {
    {&R::dtmf, "dtmf"},
    {&R::dtmf_code, "dtmf_code"},
    {&R::play_music, "play_music"},
    {&R::alarm, "alarm"},
    {&R::call_state, "call_state"},
    {&R::state_info, "state_info"},
    {&R::type, "type"},
    {&R::mode, "mode"},
    {&R::duration, "duration"},
};
constexpr Binding<RelayTrigger> kRelay{"relay_ctrl",
                                       kTriggerFields<RelayTrigger>};
// Kept out of kTriggerFields so that this one key can be skipped on models without the option,
// while the rest of the relay section is still handled.
constexpr Field<RelayTrigger> kRelayInputField[] = {
    {&RelayTrigger::input, "input"}};
constexpr Binding<RelayTrigger> kRelayInput{"relay_ctrl", kRelayInputField};
constexpr Binding<OutputTrigger> kLed{"led_ctrl",
                                      kTriggerFields<OutputTrigger>};
// The flasher and the screen use the same record type and the same keys; only the section name
// tells them apart.
constexpr Binding<OutputTrigger> kScreen{"screen_ctrl",
                                         kTriggerFields<OutputTrigger>};

// Only these models have the relay input option.
bool HasRelayInput(std::string_view model) { return model.starts_with("Ry-"); }

// Stops at the first error and returns it. Fields written before that are in the edit only, and
// SetIntercom then does not save.
Error WriteIntercom(ConfigStore::Edit& edit, const IntercomInfo& in,
                    bool relay_input) {
  Error e = WriteFields(edit, kIntercom, in.intercom);
  if (!e) e = WriteFields(edit, kInputDetect, in.input_detect);
  // Without the option, the `input` value of the request is dropped and the stored key stays
  // untouched.
  if (!e && relay_input) e = WriteFields(edit, kRelayInput, in.relay);
  if (!e) e = WriteFields(edit, kRelay, in.relay);
  if (!e) e = WriteFields(edit, kLed, in.led);
  if (!e) e = WriteFields(edit, kScreen, in.screen);
  return e;
}

}  // namespace

void GetIntercom(const ApiContext& ctx, http::Request&,
                 http::ResponseWriter& w) {
  ConfigStore& store = *ctx.store;
  IntercomInfo out;
  ReadFieldsInRecordOrder(store, kIntercom, out.intercom);
  ReadFields(store, kInputDetect, out.input_detect);
  // A prefix test that minds the case: "Ry-10" has the option, "ry-10" does not. Without it,
  // `input` stays false in the reply.
  if (HasRelayInput(store.ParseSpeakerIni("system", "model"))) {
    ReadFields(store, kRelayInput, out.relay);
  }
  ReadFields(store, kRelay, out.relay);
  ReadFields(store, kLed, out.led);
  ReadFields(store, kScreen, out.screen);
  RespondData(w, out);
}

void SetIntercom(const ApiContext& ctx, http::Request& r,
                 http::ResponseWriter& w) {
  LogDebug("SetIntercom");
  LogInfo("SetIntercom");
  IntercomInfo in;
  if (!TakeSettings(r, w, kDecodeFailure, in)) return;
  bool screen_model = false;
  Error save_error;
  {
    // The model is read through the same edit that writes the fields, so the choice of fields and
    // the writing see one state of the store.
    auto edit = ctx.store->BeginEdit();
    std::string model = edit.ParseSpeakerIni("system", "model");
    // Remembered outside the block because the screen is updated after the edit has ended.
    screen_model = model == kScreenModel;
    save_error = WriteIntercom(edit, in, HasRelayInput(model));
    if (!save_error) save_error = edit.SaveSpeakerIni();
  }
  if (save_error) {
    InternalServerError(w, kSaveConfigFailure);
    return;
  }
  // Reached only after a successful save, so the screen is not told of settings that were refused.
  // Only play_music and alarm are passed on.
  if (screen_model) {
    ScreenTriggerInfo triggers;
    triggers.play_music = in.screen.play_music;
    triggers.alarm = in.screen.alarm;
    UpdateFieldsInBackground(ctx.screen_triggers, std::move(triggers));
  }
  RespondSuccess(w);
}

}  // namespace hallorn::api
