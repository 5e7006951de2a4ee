/*
 * Serves the settings of the function keys and of audio collection, with a read and a save handler
 * for each. Field tables tie the struct members to keys of the store, so one table serves both
 * directions. A read fills a fresh struct from the store and sends it. A save decodes the body,
 * writes the fields inside one store edit, saves the file and only then reports success.
 */
#include "api/function_keys.hpp"

#include <chrono>

#include "api/binding.hpp"
#include "api/respond.hpp"
#include "common/log.hpp"
#include "json/codec.hpp"

namespace hallorn::api {

namespace {

// Handed to TakeSettings as the refusal of an audio collection body that cannot be taken.
constexpr std::string_view kCollectionDecodeFailure =
    "decode SetCollection failure";

constexpr Field<FunctionKeys> kFunctionKeyFields[] = {
    {&FunctionKeys::line, "line", "keyboard"},
    {&FunctionKeys::onekey_num_a, "onekey_num_a"},
    {&FunctionKeys::onekey_line_a, "onekey_line_a"},
    {&FunctionKeys::onekey_num_b, "onekey_num_b"},
    {&FunctionKeys::onekey_line_b, "onekey_line_b"},
    {&FunctionKeys::onekey_num_c, "onekey_num_c"},
    {&FunctionKeys::onekey_line_c, "onekey_line_c"},
    {&FunctionKeys::onekey_num_d, "onekey_num_d"},
    {&FunctionKeys::onekey_line_d, "onekey_line_d"},
};
// The table in intercom.cpp is bound to the same "intercom" name but to other keys: onekey_num_a
// here, onekey_1_num there.
constexpr Binding<FunctionKeys> kFunctionKeys{"intercom", kFunctionKeyFields};

constexpr Field<AudioCollection> kCollectionFields[] = {
    {&AudioCollection::enable, "enable"},
    {&AudioCollection::server, "server"},
    {&AudioCollection::username, "username"},
    {&AudioCollection::password, "password"},
    {&AudioCollection::name, "name"},
};
constexpr Binding<AudioCollection> kCollection{"audio_collection",
                                               kCollectionFields};

}  // namespace

void GetFunctionKeys(const ApiContext& ctx, http::Request&,
                     http::ResponseWriter& w) {
  FunctionKeys out;
  ReadFields(*ctx.store, kFunctionKeys, out);
  RespondData(w, out);
}

// A body that cannot be taken gets an empty reply, as the front end expects.
void SetFunctionKeys(const ApiContext& ctx, http::Request& r,
                     http::ResponseWriter& w) {
  FunctionKeys in;
  if (!TakeSettings(r, w, Refusal::EmptyReply(), in)) return;
  Error save_error;
  {
    // The inner block ends the edit before the reply is written. The file is saved only when every
    // field was taken.
    auto edit = ctx.store->BeginEdit();
    save_error = WriteFields(edit, kFunctionKeys, in);
    if (!save_error) save_error = edit.SaveSpeakerIni();
  }
  if (save_error) {
    InternalServerError(w, kSaveConfigFailure);
    return;
  }
  RespondSuccess(w);
}

void GetCollection(const ApiContext& ctx, http::Request& r,
                   http::ResponseWriter& w) {
  AudioCollection out;
  ReadFields(*ctx.store, kCollection, out);
  // Must run before RespondData, which sends `out` as it then stands.
  HideSecret(r, out.password);
  RespondData(w, out);
}

void SetCollection(const ApiContext& ctx, http::Request& r,
                   http::ResponseWriter& w) {
  LogDebug("SetCollection");
  LogInfo("SetCollection");
  AudioCollection in;
  if (!TakeSettings(r, w, kCollectionDecodeFailure, in)) return;
  // The collector restarts at once: no pause after the stop.
  Error save_error = SaveWithRestart(
      *ctx.store,
      [&](ConfigStore::Edit& edit) {
        // A field error is returned before the save, so the file is not written with half of the
        // settings.
        Error e = WriteFields(edit, kCollection, in);
        return e ? e : edit.SaveSpeakerIni();
      },
      std::chrono::milliseconds(0));
  if (save_error) {
    InternalServerError(w, kSaveConfigFailure);
    return;
  }
  RespondSuccess(w);
}

}  // namespace hallorn::api
