/*
 * Reads and writes the [ipc] section that describes the camera and its RTSP streams. One stored
 * key, url, serves two fields of the reply: a number goes to url, other text to external_url.
 * Saving goes through SaveWithRestart, which receives the edit and the script call as two separate
 * steps.
 */
#include "api/video.hpp"

#include <optional>

#include "api/binding.hpp"
#include "api/respond.hpp"
#include "common/format.hpp"
#include "common/log.hpp"
#include "common/text.hpp"
#include "device/exec.hpp"
#include "json/codec.hpp"

namespace hallorn::api {

namespace {

constexpr const char* kSection = "ipc";
constexpr const char* kGetSubmask = "/etc/scripts/getsubmask.sh";
constexpr const char* kAction = "/etc/scripts/action.sh";

// The number when the whole text is one, else none.
std::optional<int64_t> WholeNumber(std::string_view text) {
  // Parsing twice with different fallbacks exposes a failure: "7" gives 7 both times, while "abc"
  // gives 0 and then 1 and so counts as no number.
  int64_t n = ParseInt(text, 0);
  // Text that is no number gives the fallback, whichever it is.
  if (n != ParseInt(text, 1)) return std::nullopt;
  return n;
}

}  // namespace

void GetVideo(const ApiContext& ctx, http::Request&, http::ResponseWriter& w) {
  ConfigStore& s = *ctx.store;
  Video v;
  v.external_ipc = IniBool(s.ParseSpeakerIni(kSection, "external_ipc"));
  std::string url = s.ParseSpeakerIni(kSection, "url");
  // The stored text decides which field is filled, not external_ipc; the other field keeps its
  // default.
  if (std::optional<int64_t> n = WholeNumber(url)) {
    v.url = *n;
  } else {
    v.external_url = std::move(url);
  }
  v.payload = ParseInt(s.ParseSpeakerIni(kSection, "payload"));
  v.mtu = ParseInt(s.ParseSpeakerIni(kSection, "mtu"));
  v.rtsp_access = IniBool(s.ParseSpeakerIni(kSection, "rtsp_access"));
  // The address as the script prints it.
  std::string address = ExecCmd(kGetSubmask, {"get_ip"}).out;
  v.master_rtsp_url = Sprintf("rtsp://%s:8554/stream1", address);
  v.slave_rtsp_url = Sprintf("rtsp://%s:8554/stream2", address);
  RespondData(w, v);
}

void SetVideo(const ApiContext& ctx, http::Request& r,
              http::ResponseWriter& w) {
  Video v;
  // Refused before the supervision is stopped.
  if (!TakeSettings(r, w, Refusal::EmptyReply(), v)) return;
  Error save_error = SaveWithRestart(
      *ctx.store,
      [&](ConfigStore::Edit& edit) -> Error {
        auto set = [&edit](const char* key, std::string value) {
          return edit.SetSpeakerIni(kSection, key, std::move(value));
        };
        Error e = set("external_ipc", IniBoolText(v.external_ipc));
        // Each step runs only while no error is set, so the file is saved only after all keys were
        // accepted.
        if (!e) e = set("payload", std::to_string(v.payload));
        if (!e) {
          // Only the field that matches external_ipc is written; the other one in the request is
          // dropped, as both share this key.
          e = set("url",
                  v.external_ipc ? v.external_url : std::to_string(v.url));
        }
        if (!e) e = set("mtu", std::to_string(v.mtu));
        if (!e) e = set("rtsp_access", IniBoolText(v.rtsp_access));
        if (!e) e = edit.SaveSpeakerIni();
        return e;
      },
      [] { ExecCmd(kAction, {"set_rtsp"}); });
  if (save_error) {
    InternalServerError(w, kSaveConfigFailure);
    return;
  }
  RespondSuccess(w);
}

}  // namespace hallorn::api
