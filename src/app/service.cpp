#include "app/service.hpp"

#include <fcntl.h>
#include <malloc.h>
#include <pthread.h>
#include <sys/resource.h>
#include <unistd.h>

#include <algorithm>
#include <atomic>
#include <cerrno>
#include <chrono>
#include <csignal>
#include <cstdio>
#include <cstring>
#include <ctime>
#include <thread>

#include "api/announcements.hpp"
#include "api/context.hpp"
#include "api/delayed_reboot.hpp"
#include "api/event_sources.hpp"
#include "api/events.hpp"
#include "api/front_end.hpp"
#include "api/mqtt.hpp"
#include "api/onvif_proxy.hpp"
#include "api/routes.hpp"
#include "api/screen.hpp"
#include "api/webhooks.hpp"
#include "app/tls_identity.hpp"
#include "audit/audit_log.hpp"
#include "auth/api_keys.hpp"
#include "auth/device_secret.hpp"
#include "auth/download_tickets.hpp"
#include "auth/login_throttle.hpp"
#include "auth/sessions.hpp"
#include "auth/users.hpp"
#include "broadcast/listener.hpp"
#include "bus/redis.hpp"
#include "common/executor.hpp"
#include "common/log.hpp"
#include "common/mode.hpp"
#include "common/text.hpp"
#include "config/store.hpp"
#include "device/exec.hpp"
#include "events/event_hub.hpp"
#include "events/event_streams.hpp"
#include "http/handler_pool.hpp"
#include "http/multipart.hpp"
#include "http/server.hpp"
#include "http/tls_identity_store.hpp"
#include "screen/serial_screen.hpp"
#include "volume/volume_control.hpp"

namespace hallorn {

extern const char kGitCommitCode[];
extern const char kBuildDateTime[];
extern const char kToolchain[];

namespace {

constexpr auto kMemoryReleasePeriod = std::chrono::seconds(60);
constexpr auto kConfigReloadWindow = std::chrono::seconds(60);
// The first release comes this long after start-up, for what start-up
// left behind.
constexpr auto kStartUpRelease = std::chrono::seconds(5);
// Requests in progress at a stop may finish within this time.
constexpr auto kStopGrace = std::chrono::seconds(10);
// Connections per server, at most; fewer when descriptors are scarce.
constexpr size_t kMaxConnections = 1024;

void Print(const std::string& text) {
  fwrite(text.data(), 1, text.size(), stdout);
  fflush(stdout);
}

// The descriptor limit as high as the system allows: every connection,
// script pipe and configuration file takes one. Returns the limit in force.
size_t RaiseDescriptorLimit() {
  struct rlimit limit;
  if (getrlimit(RLIMIT_NOFILE, &limit) != 0) return 1024;
  if (limit.rlim_cur < limit.rlim_max) {
    rlim_t wanted = limit.rlim_max;
    limit.rlim_cur = wanted;
    if (setrlimit(RLIMIT_NOFILE, &limit) != 0) getrlimit(RLIMIT_NOFILE, &limit);
  }
  return limit.rlim_cur == RLIM_INFINITY ? SIZE_MAX
                                         : static_cast<size_t>(limit.rlim_cur);
}

// Each server's share of the descriptors, leaving room for the work of its
// requests (proxied connections, scripts, files) and the other server.
size_t ConnectionCap(size_t descriptor_limit) {
  size_t usable = descriptor_limit > 64 ? descriptor_limit - 64 : 0;
  return std::clamp<size_t>(usable / 3, 8, kMaxConnections);
}

std::shared_ptr<const http::RequestRouter> MakeServerRouter(
    const api::ApiContext& ctx) {
  return api::InitRouter(ctx, api::MakeOnvifProxy(),
                         api::MakeFrontEnd(ctx.embed_static));
}

}  // namespace

std::string VersionLine() {
  return Sprintf("gitCommitCode: %s, buildDateTime: %s %s", kGitCommitCode,
                 kBuildDateTime, kToolchain);
}

int RunService(const Options& o) {
  if (o.server.show_version) {
    Print(VersionLine());
    return 0;
  }
  if (!o.IsFlagPassed("configPath")) {
    Print("lack config path, -h view more");
    return 0;
  }
  if (o.IsFlagPassed("debug")) {
    SetDebugMode(true);
    SetLogLevel(LogLevel::kDebug);
    SetLogReportCaller(true);
  }
  // SIGTERM and SIGINT stop the service through sigwait below. Blocked
  // before any thread starts, so that no other thread takes them.
  sigset_t stop_signals;
  sigemptyset(&stop_signals);
  sigaddset(&stop_signals, SIGTERM);
  sigaddset(&stop_signals, SIGINT);
  pthread_sigmask(SIG_BLOCK, &stop_signals, nullptr);
  size_t descriptor_limit = RaiseDescriptorLimit();

  // Settings handed to the handlers; written here, read-only from now on.
  api::ApiContext ctx;
  ctx.config_dir = o.config_path;
  ctx.upload_dir = o.upload_path;
  ctx.http_port = static_cast<int>(o.server.http_port);
  ctx.https_port = static_cast<int>(o.server.https_port);
  ctx.debug = DebugMode();
  ctx.embed_static = o.server.embed_static;
  // The one bus client of the process; it connects on first use.
  bus::RedisClient redis;
  ctx.redis = &redis;

  const std::string speaker_conf = o.config_path + "speaker.conf";
  if (!PathExists(speaker_conf)) {
    int fd = open(speaker_conf.c_str(), O_RDWR | O_CREAT | O_CLOEXEC, 0666);
    if (fd < 0) {
      Print(Sprintf("Error creating file: open %s: %s\n", speaker_conf,
                    ErrnoText(errno)));
      return 0;
    }
    close(fd);
  }

  LogDebug("usage params %+v upload: %s conf: %s", o.server, o.upload_path,
           o.config_path);
  // HTTPS key material is read and checked while the process has one
  // thread (the check runs in a child process); its errors are logged when
  // the servers start, as ever.
  const std::string state_dir = ctx.config_dir + "hallorn/";
  Result<HttpsKeyMaterial> https_keys =
      LoadHttpsKeyMaterial(o.tls_path, state_dir);
  // The certificate routes' view of the HTTPS key material; the HTTPS
  // server is attached below, before it serves.
  http::TlsIdentityStore tls_identity({
      .tls_path = o.tls_path,
      .state_dir = state_dir,
      .flavour = o.tls_path.empty() ? http::TlsFlavour::kKeyPair
                                    : http::TlsFlavour::kFiles,
      .in_use = https_keys.ok() ? https_keys->pem : http::TlsKeyPair{},
      .default_identity =
          [state_dir] {
            // Threads run by now: the pair is checked in this process.
            return LoadOrCreateDefaultIdentity(state_dir, /*in_child=*/false);
          },
  });
  ctx.tls_identity = &tls_identity;
  // Owns every task that outlives a request; stopped last, after everything
  // that posts to it.
  Executor executor;
  ctx.executor = &executor;
  // Watches the programs that run past ExecCmd's wait.
  CommandRunner runner(&executor);
  SetCommandRunner(&runner);
  // Spool files of uploads a crash interrupted, in the folders forms spool
  // to (the firmware's, the configuration import's, the audio library's).
  for (const std::string& dir :
       {o.upload_path, std::string("/tmp"), std::string("/oem/audio")}) {
    if (int removed = http::RemoveAbandonedSpoolFiles(dir)) {
      LogInfo("removed %d abandoned upload spool file(s) in %s", removed, dir);
    }
  }
  ConfigStore store(o.config_path, kConfigReloadWindow, &executor);
  store.LoadConf();
  ctx.store = &store;
  ctx.token_secret = auth::DeviceSecretForService(state_dir);
  auth::LoginThrottle login_throttle;
  ctx.login_throttle = &login_throttle;
  auth::UserStore users(state_dir);
  ctx.users = &users;
  // Written by its own thread; stopped after the servers and the sessions'
  // last flush, whose ended sessions it records.
  audit::AuditLog audit_log;
  ctx.audit = &audit_log;
  auth::SessionStore sessions(state_dir, ctx.token_secret);
  sessions.set_on_expired(
      [&audit_log](const std::string& user, auth::Role role) {
        audit::AuditRecord record;
        record.event = audit::kSessionExpired;
        record.user = user;
        record.role = auth::RoleName(role);
        audit_log.Add(std::move(record), false);
      });
  // Sessions of the last run live on while their account and its password
  // are as they were.
  sessions.Load([&](const std::string& user, bool builtin,
                    const std::string& stamp) -> std::optional<auth::Role> {
    if (builtin) {
      if (stamp != sessions.BuiltinStamp(auth::AccountInEffect(store))) {
        return std::nullopt;
      }
      return auth::Role::kAdmin;
    }
    std::optional<auth::User> u = users.Find(user);
    if (!u || stamp != sessions.Stamp(u->name, u->password)) {
      return std::nullopt;
    }
    return u->role;
  });
  ctx.sessions = &sessions;
  auth::ApiKeyStore api_keys(state_dir);
  ctx.api_keys = &api_keys;
  auth::DownloadTickets download_tickets;
  ctx.download_tickets = &download_tickets;
  events::EventHub event_hub;
  ctx.events = &event_hub;
  events::EventStreams event_streams(&event_hub);
  ctx.event_streams = &event_streams;
  // Outlives the servers: a pending reboot still runs at its time at a stop.
  auto delayed_reboot = std::make_unique<api::DelayedReboot>(&executor);
  ctx.delayed_reboot = delayed_reboot.get();

  // The listener exists from here on, started or not, so that the volume
  // arbitration and the handlers can reach it.
  broadcast::BroadcastListener listener(
      &store, o.config_path, [&redis, &ctx](const std::string& line) {
        redis.LPush(bus::kWritelogChannel, line);
        api::Emit(ctx, "broadcast_command", api::BroadcastCommandEvent(line));
      });
  ctx.listener = &listener;

  auto arbitration =
      std::make_unique<volume::VolumeControlImpl>(volume::VolumeControlDeps{
          .store = &store,
          .redis = &redis,
          .resume_volume = [&listener] { listener.ResumeVolume(); },
          .amplifier = nullptr,
          // The volumes each source is to use, as the players get them,
          // are also an event.
          .publish =
              [&redis, &ctx](std::string_view message) {
                Error e = redis.Publish(bus::kVolumeValueChannel, message);
                if (!e) api::Emit(ctx, "volume", std::string(message));
                return e;
              }});
  arbitration->Run();

  if (store.ParseSpeakerIni("broadcast-channel", "enable") == "yes") {
    broadcast::ChannelAddress channel = listener.GetAddress();
    // The socket is bound here, before any server serves. A group that
    // cannot be joined has ended the process already (fatal); a socket that
    // cannot be bound is logged and leaves the listener offline while the
    // service goes on.
    if (listener.StartListener(channel.address, channel.port)) {
      // Logged by the listener; the service goes on without the channel.
    }
  }

  // The screen driver, on the screen model only. Handlers reach it even
  // when it could not start: their requests then do nothing.
  if (store.ParseSpeakerIni("system", "model") == api::kScreenModel) {
    screen::SerialScreenDeps deps;
    deps.store = &store;
    deps.redis = &redis;
    ctx.screen = std::make_shared<screen::SerialScreenImpl>(std::move(deps));
    ctx.screen->Run();
    ctx.screen_triggers = api::MakeScreenTriggers(ctx.screen);
    ctx.screen_triggers->set_executor(&executor);
    ctx.set_24_hour = [driver = ctx.screen](bool on) { driver->Set24Hour(on); };
  }

  // Calls, registration and the broadcast channel's state as events.
  api::EventSources event_sources(&ctx);
  event_sources.Run();
  api::MqttBridge mqtt(&ctx, state_dir);
  ctx.mqtt = &mqtt;
  mqtt.Run();
  api::Webhooks webhooks(&ctx, state_dir);
  ctx.webhooks = &webhooks;
  webhooks.Run();
  api::Announcer announcer(&ctx);
  ctx.announcer = &announcer;
  announcer.Run();

  http::ServerOptions server_options;
  server_options.max_connections = ConnectionCap(descriptor_limit);
  // One pool for both servers: the cap holds for the process.
  server_options.handler_pool = std::make_shared<http::HandlerPool>(
      server_options.max_handlers, server_options.max_queued_handlers);
  http::Server http_server(MakeServerRouter(ctx), server_options);
  http::Server https_server(MakeServerRouter(ctx), server_options);
  std::atomic<bool> stopping{false};

  // Both ports are bound here, one right after the other and before
  // either server serves: a client that reaches one server finds the other
  // listening. HTTPS without usable key material does not listen; failures
  // are logged in server order. The TLS context is made by the first HTTPS
  // connection.
  tls_identity.set_server(&https_server);
  Error https_error;
  if (https_keys.ok()) {
    https_server.UseCheckedTlsKeyPair(std::move(https_keys->pem),
                                      https_keys->flavour);
  } else {
    https_error = https_keys.error();
  }
  Error http_error = http_server.Listen(o.server.host, o.server.http_port);
  if (!https_error) {
    https_error = https_server.Listen(o.server.host, o.server.https_port);
  }
  if (http_error) LogError("start http error %v", http_error);
  if (https_error) LogError("start https error %v", https_error);

  std::thread http_task;
  if (!http_error) {
    http_task = std::thread([&] {
      Error err = http_server.Serve();
      if (!stopping) LogError("start http error %v", err);
    });
  }
  std::thread https_task;
  if (!https_error) {
    https_task = std::thread([&] {
      Error err = https_server.Serve();
      if (!stopping) LogError("start https error %v", err);
    });
  }

  // The main flow waits for a stop signal and meanwhile returns what the
  // heap no longer uses to the system once a minute, and writes the counts
  // of left-out log lines that no later line brought out (a task of its
  // own would only wait).
  int signal_number = 0;
  for (auto period = kStartUpRelease; signal_number <= 0;) {
    timespec timeout{static_cast<time_t>(period.count()), 0};
    signal_number = sigtimedwait(&stop_signals, nullptr, &timeout);
    if (signal_number < 0 && errno == EAGAIN) {
      malloc_trim(0);
      FlushLogSummaries();
      // Last-use times reach the disk here, never on a request.
      sessions.Flush();
      api_keys.Flush();
      period = kMemoryReleasePeriod;
    }
  }
  LogInfo("received %s, stopping", strsignal(signal_number));
  stopping = true;
  // Event streams never end by themselves: ended first, they do not hold
  // the servers' stop.
  event_streams.Stop();
  // Both servers stop accepting at once; requests in progress finish.
  std::thread http_stop([&] { http_server.Shutdown(kStopGrace); });
  https_server.Shutdown(kStopGrace);
  http_stop.join();
  if (http_task.joinable()) http_task.join();
  if (https_task.joinable()) https_task.join();
  sessions.Flush();
  api_keys.Flush();
  event_sources.Stop();
  mqtt.Stop();
  webhooks.Stop();
  announcer.Stop();
  audit_log.Stop();
  listener.StopListener();
  arbitration.reset();
  // Stops the driver's tasks unless a handler's task still holds it.
  ctx.screen_triggers.reset();
  ctx.set_24_hour = nullptr;
  ctx.screen.reset();
  // Pending device actions run at their time; then the reaper lets go of
  // programs still running (they run on) and the executor's threads end.
  delayed_reboot.reset();
  executor.Stop();
  SetCommandRunner(nullptr);
  FlushLogSummaries(/*all=*/true);
  LogInfo("stopped");
  return 0;
}

}  // namespace hallorn
