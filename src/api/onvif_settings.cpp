/*
 * Reads and stores the ONVIF and provisioning settings, with one field table per struct tying its
 * members to keys. A read fills a struct through its table and replies with it. A write decodes
 * and checks the body, writes the fields into an edit and then saves that edit. The combined
 * provisioning request takes the same saving path and goes on to schedule a reboot.
 */
#include "api/onvif_settings.hpp"

#include "api/binding.hpp"
#include "api/delayed_reboot.hpp"
#include "api/respond.hpp"
#include "common/log.hpp"
#include "json/codec.hpp"

namespace hallorn::api {

namespace {

// Reading and writing share this table, so a value is read back under the key it was stored with;
// a member left out would be neither loaded nor saved.
constexpr Field<OnvifInfo> kOnvifFields[] = {
    {&OnvifInfo::enable, "enable"},
    {&OnvifInfo::username, "username"},
    {&OnvifInfo::password, "password"},
    {&OnvifInfo::relay_mode, "relay_mode"},
    {&OnvifInfo::relay_delaytime, "relay_delaytime"},
    {&OnvifInfo::relay_type, "relay_type"},
    {&OnvifInfo::enable_mic, "enable_mic"},
    {&OnvifInfo::mode, "mode"},
    {&OnvifInfo::audio_codec, "audio_codec"},
};
constexpr Binding<OnvifInfo> kOnvif{"onvif", kOnvifFields};

constexpr Field<Privisioning> kPrivisioningFields[] = {
    {&Privisioning::address, "address"},
    {&Privisioning::mode, "mode"},
    {&Privisioning::format, "format"},
};
constexpr Binding<Privisioning> kPrivisioning{"auto_privisioning",
                                              kPrivisioningFields};

// Decodes and checks a body; a refused one is logged (never its content: it
// may hold a password) and answered like an undecodable one, with an empty
// reply.
template <class R>
bool TakeBody(http::Request& r, const char* name, R& out) {
  if (Error e = json::DecodeJsonBody(r.body, out)) {
    // A decode error may quote a number from the body.
    LogError("decode %s failure", name);
    return false;
  }
  if (Error e = CheckTexts(out)) {
    LogError("%s refused: %v", name, e);
    return false;
  }
  return true;
}

void RespondSaved(http::ResponseWriter& w, const Error& save_error) {
  if (save_error) {
    InternalServerError(w, kSaveConfigFailure);
  } else {
    RespondSuccess(w);
  }
}

}  // namespace

void GetOnvifInfo(const ApiContext& ctx, http::Request& r,
                  http::ResponseWriter& w) {
  OnvifInfo info;
  ReadFields(*ctx.store, kOnvif, info);
  // Must come between the read, which fills in the stored password, and the reply.
  HideSecret(r, info.password);
  RespondData(w, info);
}

void SetOnvifInfo(const ApiContext& ctx, http::Request& r,
                  http::ResponseWriter& w) {
  // Starts from the struct's defaults, not from the stored settings: nothing here merges the body
  // with what was saved before.
  OnvifInfo info;
  if (!TakeBody(r, "OnvifInfo", info)) return;
  Error save_error =
      SaveWithRestart(*ctx.store, [&](ConfigStore::Edit& edit) -> Error {
        // A field that cannot be written ends the edit before the file is saved.
        if (Error e = WriteFields(edit, kOnvif, info)) return e;
        return edit.SaveSpeakerIni();
      });
  RespondSaved(w, save_error);
}

void GetPrivisioning(const ApiContext& ctx, http::Request&,
                     http::ResponseWriter& w) {
  Privisioning p;
  ReadFields(*ctx.store, kPrivisioning, p);
  RespondData(w, p);
}

namespace {

Error SavePrivisioning(const ApiContext& ctx, const Privisioning& p) {
  auto edit = ctx.store->BeginEdit();
  if (Error e = WriteFields(edit, kPrivisioning, p)) return e;
  return edit.SaveSpeakerIni();
}

}  // namespace

void SetPrivisioning(const ApiContext& ctx, http::Request& r,
                     http::ResponseWriter& w) {
  Privisioning p;
  if (!TakeBody(r, "Privisioning", p)) return;
  RespondSaved(w, SavePrivisioning(ctx, p));
}

void SetOnvifPrivisioning(const ApiContext& ctx, http::Request& r,
                          http::ResponseWriter& w) {
  OnvifPrivisioning request;
  if (!TakeBody(r, "OnvifPrivisioning", request)) return;
  // The device fetches its configuration over http as json.
  Privisioning p{request.address, "http", "json"};
  // TakeBody checked the request struct, not the fields bound for the store. Checking them here
  // gives a refused address the empty reply of a bad body; left to WriteFields, it would be
  // answered as a failed save.
  if (Error e = CheckFields(kPrivisioning, p)) {
    LogError("OnvifPrivisioning refused: %v", e);
    return;
  }
  if (Error e = SavePrivisioning(ctx, p)) {
    // Rebooting would fetch from the old server.
    InternalServerError(w, kSaveConfigFailure);
    return;
  }
  LogDebug("reboot");
  // The address is already stored, so a missing reboot task or a reboot already pending is logged
  // and still answered with success. Success therefore tells the client that the setting was
  // saved, not that a new reboot was scheduled.
  if (ctx.delayed_reboot == nullptr) {
    LogError("no reboot task; the device was not rebooted");
  } else if (!ctx.delayed_reboot->Schedule()) {
    LogInfo("a reboot is already pending");
  }
  RespondSuccess(w);
}

}  // namespace hallorn::api
