#include "app/service.hpp"

#include <fcntl.h>
#include <malloc.h>
#include <unistd.h>

#include <chrono>
#include <cstdio>
#include <thread>

#include "api/context.hpp"
#include "api/front_end.hpp"
#include "api/onvif_proxy.hpp"
#include "api/routes.hpp"
#include "app/tls_identity.hpp"
#include "auth/device_secret.hpp"
#include "broadcast/listener.hpp"
#include "bus/redis.hpp"
#include "common/log.hpp"
#include "common/mode.hpp"
#include "common/text.hpp"
#include "config/store.hpp"
#include "http/server.hpp"
#include "volume/volume_control.hpp"

namespace hallorn {

extern const char kGitCommitCode[];
extern const char kBuildDateTime[];
extern const char kToolchain[];

namespace {

constexpr auto kMemoryReleasePeriod = std::chrono::seconds(60);

void Print(const std::string& text) {
  fwrite(text.data(), 1, text.size(), stdout);
  fflush(stdout);
}

// Returns what the heap no longer uses to the system, once a minute.
[[noreturn]] void ReleaseMemoryForever() {
  while (true) {
    std::this_thread::sleep_for(kMemoryReleasePeriod);
    malloc_trim(0);
  }
}

http::Handler MakeServerHandler(const api::ApiContext& ctx) {
  std::shared_ptr<http::Router> router = api::InitRouter(
      ctx, api::MakeOnvifProxy(), api::MakeFrontEnd(ctx.embed_static));
  return [router](http::Request& r, http::ResponseWriter& w) {
    router->Serve(r, w);
  };
}

void ServeHttp(const api::ApiContext& ctx, const std::string& host,
               int64_t port) {
  http::Server server(MakeServerHandler(ctx));
  Error err = server.ListenAndServe(host, static_cast<int>(port));
  LogError("start http error %v", err);
}

void ServeHttps(const api::ApiContext& ctx, const std::string& host,
                int64_t port, const std::string& tls_dir) {
  http::Server server(MakeServerHandler(ctx));
  Error err;
  if (!tls_dir.empty()) {
    err = server.ListenAndServeTls(host, static_cast<int>(port),
                                   Sprintf("%s%s", tls_dir, "server.crt"),
                                   Sprintf("%s%s", tls_dir, "server.key"));
  } else {
    Result<http::TlsKeyPair> identity =
        LoadOrCreateDefaultIdentity(ctx.config_dir + "hallorn/");
    err = identity.ok() ? server.ListenAndServeTlsX509KeyPair(
                              host, static_cast<int>(port), *identity)
                        : identity.error();
  }
  LogError("start https error %v", err);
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

  // Settings handed to the handlers; written here, read-only from now on.
  static api::ApiContext ctx;
  ctx.config_dir = o.config_path;
  ctx.upload_dir = o.upload_path;
  ctx.http_port = static_cast<int>(o.server.http_port);
  ctx.https_port = static_cast<int>(o.server.https_port);
  ctx.debug = DebugMode();
  ctx.embed_static = o.server.embed_static;
  // The one bus client of the process; it connects on first use.
  static bus::RedisClient redis;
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
  static ConfigStore store(o.config_path);
  store.LoadConf();
  ctx.store = &store;
  ctx.token_secret = auth::DeviceSecretForService(ctx.config_dir + "hallorn/");

  // The listener exists from here on, started or not, so that the volume
  // arbitration and the handlers can reach it. Never destroyed: a fatal exit
  // may come from its own task.
  static auto* listener = new broadcast::BroadcastListener(
      &store, o.config_path, [](const std::string& line) {
        if (ctx.redis) ctx.redis->LPush(bus::kWritelogChannel, line);
      });
  ctx.listener = listener;

  static volume::VolumeControlImpl arbitration(volume::VolumeControlDeps{
      .store = &store,
      .redis = &redis,
      .resume_volume = [] { ctx.listener->ResumeVolume(); },
      .amplifier = nullptr,
      .publish = nullptr});
  arbitration.Run();

  if (store.ParseSpeakerIni("broadcast-channel", "enable") == "yes") {
    broadcast::ChannelAddress channel = listener->GetAddress();
    listener->StartListener(channel.address, channel.port);
  }

  std::thread(ServeHttp, std::cref(ctx), o.server.host, o.server.http_port)
      .detach();
  std::thread(ServeHttps, std::cref(ctx), o.server.host, o.server.https_port,
              o.tls_path)
      .detach();
  ReleaseMemoryForever();
}

}  // namespace hallorn
