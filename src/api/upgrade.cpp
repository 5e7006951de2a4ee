/*
 * Carries out maintenance requests by putting files in place and running the device's scripts in a
 * set order. An uploaded firmware is installed and handed to the upgrade script while supervision
 * is stopped, and a guard restarts supervision unless that script succeeds. Firmware by reference,
 * reset and the reboot after an import go to the delayed_reboot task instead of running in the
 * handler. Configuration transfers share one file in /tmp and take turns under conf_file_mutex.
 */
#include "api/upgrade.hpp"

#include <malloc.h>
#include <unistd.h>

#include <cerrno>
#include <chrono>
#include <ctime>
#include <mutex>
#include <thread>

#include "api/binding.hpp"
#include "api/delayed_reboot.hpp"
#include "api/events.hpp"
#include "api/respond.hpp"
#include "api/upload.hpp"
#include "common/log.hpp"
#include "common/mode.hpp"
#include "device/exec.hpp"
#include "http/file_server.hpp"
#include "http/multipart.hpp"
#include "json/codec.hpp"

namespace hallorn::api {

namespace {

using namespace std::chrono_literals;

constexpr const char* kUpgradeScript = "/etc/scripts/upgrade.sh";
constexpr const char* kOnvifUpgrade = "/etc/scripts/onvif_upgrade.sh";
constexpr const char* kWebPid = "/etc/scripts/webpid.sh";
constexpr const char* kConfHandle = "/etc/scripts/conf_handle.sh";
constexpr const char* kShellAction = "/etc/scripts/shell_action.sh";
// The next three constants must agree: the download opens the file by directory and name, while
// the import and the removal use the full path.
constexpr const char* kConfPath = "/tmp/conf";
constexpr const char* kConfDir = "/tmp";
constexpr const char* kConfName = "conf";
// 2 << 20 is 2,097,152 bytes, or 2 MiB, far below the 256 MiB that kFirmwareBodyLimit allows for a
// firmware body.
constexpr size_t kUploadMemory = size_t{2} << 20;
constexpr auto kImportRebootDelay = 4s;

// "/tmp/conf" holds the whole configuration, secrets included: one export,
// download or import at a time, so that none reads another's file.
std::mutex conf_file_mutex;

struct PathErrorReply {
  PathError status;
};
BOOST_DESCRIBE_STRUCT(PathErrorReply, (), (status))

struct ImportRefused {
  // Default-constructed, this reports check "unknown" with an empty inner status, which is the
  // reply when the import command itself fails.
  Output data;
  std::string status = "error";
};
BOOST_DESCRIBE_STRUCT(ImportRefused, (), (data, status))

struct ImportAccepted {
  std::string status = "ok";
};
BOOST_DESCRIBE_STRUCT(ImportAccepted, (), (status))

std::string LocalDate() {
  std::time_t now = std::time(nullptr);
  std::tm local{};
  localtime_r(&now, &local);
  // A date such as 2031-04-09 takes 10 characters and the terminator, so 16 bytes leave room to
  // spare.
  char text[16];
  std::strftime(text, sizeof text, "%Y-%m-%d", &local);
  return text;
}

// Records the upgrade for the version page; a failure only loses that.
void RecordUpgrade(const ApiContext& ctx, const bool* reset_default) {
  auto edit = ctx.store->BeginEdit();
  Error e;
  // Null means the caller has no value to record, and the stored reset_default stays as it was.
  // Each later step runs only while no error is set, so a failed set also skips the save.
  if (reset_default != nullptr) {
    e = edit.SetSpeakerIni("upgrade", "reset_default",
                           *reset_default ? "yes" : "no");
  }
  if (!e) e = edit.SetSpeakerIni("upgrade", "date", LocalDate());
  if (!e) e = edit.SaveSpeakerIni();
  if (e) LogError("record upgrade: %v", e);
}

void RunLater(const ApiContext& ctx, std::chrono::milliseconds delay,
              std::function<void()> action) {
  // Without the background task the action is dropped with a log line; the caller gets no result
  // to test.
  if (ctx.delayed_reboot == nullptr) {
    LogError("no background task; the device action did not run");
    return;
  }
  ctx.delayed_reboot->ScheduleAction(delay, std::move(action));
}

// The upload after the device got ready for it: the file installed under
// its own name, the upgrade recorded, the upgrade script run. Sets
// `handed_over` once the upgrade script succeeded.
json::Reply InstallAndUpgrade(const ApiContext& ctx, http::Request& r,
                              bool& handed_over) {
  http::Form form;
  http::FormLimits limits{.file_field = "file",
                          .memory_budget = kUploadMemory,
                          .spool_dir = ctx.upload_dir,
                          .free_margin = kUploadFreeMargin,
                          .check_value = {}};
  // A FormStatus tests true on failure, so the body of this if is the error path, here and at the
  // Install call.
  if (http::FormStatus s = http::ReadMultipartForm(r, limits, form)) {
    LogError("Error ParseMultipartForm Retrieving the File %+v", s.detail);
    return json::InternalErrorReply("ParseMultipartForm error");
  }
  if (!form.file) {
    LogError("Error FormFile Retrieving the File %+v", "http: no such file");
    return json::InternalErrorReply("FormFile error");
  }
  Result<std::string> name = UploadFileName(form.file->filename());
  if (!name.ok()) {
    LogError("Error FormFile Retrieving the File %+v", name.error());
    return json::InternalErrorReply("FormFile error");
  }
  LogUploadedFile(*form.file);
  std::string path = ctx.upload_dir + "/" + *name;
  // The path will be an argument of the upgrade script, so it is checked as a whole, directory
  // included, and before the file is installed under it.
  if (!IsScriptArgument(path)) {
    LogError("Error rename the File %+v", "path refused: " + path);
    return json::InternalErrorReply("copy error");
  }
  if (http::FormStatus s = form.file->Install(path, 0644, kUploadFreeMargin)) {
    LogError("Error rename the File %+v", s.detail);
    return json::InternalErrorReply("copy error");
  }
  // The file now has its final name; dropping the upload object here releases what it holds before
  // the trim and the script.
  form.file.reset();

  // The query string wins over the form: with ?resetDefault=0 and a field of "true", the text is
  // "0", FormBool gives false and "no" is recorded.
  bool reset_default = FormBool(FormValue(r, form, "resetDefault"));
  RecordUpgrade(ctx, &reset_default);
  // Returns free heap memory to the system, so that less is tied up in this process while the
  // upgrade script runs.
  malloc_trim(0);
  std::this_thread::sleep_for(4s);
  CmdResult result = ExecCmdSync(kUpgradeScript, {path});
  // handed_over is still false here, as on each earlier return, so the caller's guard restarts the
  // supervision.
  if (result.error) return json::BadRequestReply(result.error.text());
  handed_over = true;
  return json::SuccessReply();
}

void ConfDownload(http::ResponseWriter& w, const char* export_arg,
                  const char* log_line) {
  // Held until the function returns, so export, sending and removal are one unit and no import can
  // replace the file in between.
  std::lock_guard lock(conf_file_mutex);
  ExecCmdSync(kConfHandle, {export_arg});
  std::this_thread::sleep_for(1s);
  LogDebug(log_line);
  w.header().Set("Content-Type", "application/octet-stream");
  w.header().Set("Content-Disposition", "attachment; filename= conf");
  // A regular file only; it goes once sent or found wanting.
  int err = 0;
  std::unique_ptr<http::File> file =
      http::OpenRegularFileIn(kConfDir, kConfName, &err);
  // Declared after the lock and the file, hence destroyed first: the path is unlinked while the
  // mutex is still held. The open file stays readable until its own handle closes.
  struct Remove {
    ~Remove() { unlink(kConfPath); }
  } cleanup;
  if (!file) {
    LogError("open file %s error %+v", kConfPath,
             "open " + std::string(kConfPath) + ": " + ErrnoText(err));
    Respond(w, json::JsonReply(PathErrorReply{{"open", kConfPath, err}}));
    return;
  }
  http::SendFile(w, *file);
}

}  // namespace

void Upgrade(const ApiContext& ctx, http::Request& r, http::ResponseWriter& w) {
  LogDebug("upgrade");
  EmitAction(ctx, "upgrade", "upload_started", true, r);
  ExecCmdSync(kUpgradeScript, {"pre"});
  StopSupervision();
  // Lives outside the block so that it can be sent after the guard's destructor has run.
  json::Reply reply;
  {
    // Any failure from here on brings the supervision back before the
    // reply; a successful upgrade script takes over the device.
    SupervisionRestart restart;
    ExecCmd(kWebPid, {"start", "&"});
    std::this_thread::sleep_for(2s);
    bool handed_over = false;
    reply = InstallAndUpgrade(ctx, r, handed_over);
    // Dismissing the guard keeps its destructor from restarting the supervision in the middle of
    // the installation.
    if (handed_over) restart.Dismiss();
    // Handed over: the upgrade script has the device from here on.
    EmitAction(ctx, "upgrade", "installing", handed_over, r);
  }
  Respond(w, reply);
}

void SetUpgrade(const ApiContext& ctx, http::Request& r,
                http::ResponseWriter& w) {
  ExecCmdSync(kUpgradeScript, {"pre"});
  std::this_thread::sleep_for(1s);
  UpgradeInfo info;
  if (Error e = json::DecodeJsonBody(r.body, info)) {
    LogError("%v", e);
    return;
  }
  // Checked before anything is recorded or scheduled, because the reference becomes an argument of
  // the upgrade script.
  if (!IsScriptArgument(info.firmware)) {
    LogError("firmware reference refused: %q", info.firmware);
    BadRequest(w, "invalid firmware");
    return;
  }
  // Null leaves the stored reset_default alone; the choice travels to the script as its third
  // argument, "yes" or "no".
  RecordUpgrade(ctx, nullptr);
  std::vector<std::string> args = {
      "upgrade",    info.firmware, info.reset_default ? "yes" : "no",
      ">/dev/null", "2>&1",        "&"};
  // The arguments are captured by value because the action runs on another task and may outlive
  // this handler's locals.
  RunLater(ctx, 0ms, [args] { ExecCmd(kOnvifUpgrade, args); });
  EmitAction(ctx, "upgrade", "download_started", true, r);
  std::this_thread::sleep_for(2s);
  RespondSuccess(w);
}

void GetUpgradeStatus(const ApiContext&, http::Request&,
                      http::ResponseWriter& w) {
  // The command string is built from constants alone, with nothing from the request, and its
  // output is passed on unparsed.
  CmdResult result = ExecCmdSyncCombined(
      "bash", {"-c", std::string(kShellAction) + " getStatus"});
  RespondData(w, UpgradeStatus{std::move(result.out)});
}

void Reboot(const ApiContext& ctx, http::Request& r, http::ResponseWriter& w) {
  LogDebug("reboot");
  if (ctx.delayed_reboot == nullptr) {
    LogError("no reboot task; the device was not rebooted");
  } else if (!ctx.delayed_reboot->Schedule()) {
    LogInfo("a reboot is already pending");
  } else {
    EmitAction(ctx, "reboot", "scheduled", true, r);
  }
  RespondSuccess(w);
}

void Reset(const ApiContext& ctx, http::Request& r, http::ResponseWriter& w) {
  LogDebug("reset");
  if (ctx.delayed_reboot == nullptr) {
    LogError("no background task; the device was not reset");
  } else {
    // The removal ends before the reboot starts, and a reboot already
    // pending gives way to this one. In debug mode the device is neither
    // reset nor rebooted.
    ctx.delayed_reboot->ScheduleInsteadOfReboot(kRebootDelay, [] {
      // This test covers only the removal; RebootIpcAndReboot is called in either mode.
      if (!DebugMode()) ExecCmdSync("/bin/rm", {"-rf", "/oem/.userdata"});
      RebootIpcAndReboot();
    });
    EmitAction(ctx, "reset", "scheduled", true, r);
  }
  RespondSuccess(w);
}

void ConfDownloadYaml(const ApiContext&, http::Request&,
                      http::ResponseWriter& w) {
  ConfDownload(w, "export_yaml", "start download yaml\n");
}

void ConfDownloadJson(const ApiContext&, http::Request&,
                      http::ResponseWriter& w) {
  ConfDownload(w, "export_json", "start download json\n");
}

void ConfUpload(const ApiContext& ctx, http::Request& r,
                http::ResponseWriter& w) {
  LogDebug("upgrade");
  http::Form form;
  http::FormLimits limits{.file_field = "file",
                          .memory_budget = kUploadMemory,
                          .spool_dir = kConfDir,
                          .free_margin = kUploadFreeMargin,
                          .check_value = {}};
  if (http::FormStatus s = http::ReadMultipartForm(r, limits, form)) {
    LogError("Error ParseMultipartForm Retrieving the File %+v", s.detail);
    InternalServerError(w, "ParseMultipartForm error");
    return;
  }
  if (!form.file) {
    LogError("Error FormFile Retrieving the File %+v", "http: no such file");
    InternalServerError(w, "FormFile error");
    return;
  }
  LogUploadedFile(*form.file);
  // Taken only after the whole body has been read, so a slow upload does not block other
  // transfers. A unique_lock allows the early release below, before the reply is sent.
  std::unique_lock lock(conf_file_mutex);
  // Private to root, complete before the script sees it, and a link in
  // /tmp is replaced, never followed.
  if (http::FormStatus s =
          form.file->Install(kConfPath, 0600, kUploadFreeMargin)) {
    LogError("Error FormFile Retrieving the File %+v", s.detail);
    InternalServerError(w, "FormFile error");
    return;
  }
  form.file.reset();
  CmdResult result = ExecCmdSync(kConfHandle, {"import"});
  lock.unlock();
  if (result.error) {
    Respond(w, json::JsonReply(ImportRefused{}));
    return;
  }
  // Success means no error and no output: a script that ends well but prints something has refused
  // the file.
  if (!result.out.empty()) {
    // Starts with empty fields instead of the default "unknown", which is kept for output that
    // cannot be decoded. Plain text such as "bad file" therefore gives check "unknown" and an
    // empty status.
    Output output{.check = "", .status = ""};
    if (json::DecodeJson(result.out, output)) output = Output{};
    Respond(w, json::JsonReply(ImportRefused{output}));
    return;
  }
  // The 4 second delay lets the reply go out first; the action then shows the reboot notice, waits
  // one more second and reboots.
  RunLater(ctx, kImportRebootDelay, [] {
    ExecCmd(kShellAction, {"showReboot"});
    std::this_thread::sleep_for(1s);
    ExecCmd("/sbin/reboot");
  });
  Respond(w, json::JsonReply(ImportAccepted{}));
}

}  // namespace hallorn::api
