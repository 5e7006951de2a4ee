// The token check's cost per request: a session token verified and looked
// up among 64 live sessions, and an API key among 32, alone and as the
// router's admission of a request (against a public route's admission,
// which checks no token).
#include <benchmark/benchmark.h>
#include <unistd.h>

#include <filesystem>
#include <fstream>
#include <memory>

#include "api/routes.hpp"
#include "auth/account.hpp"
#include "auth/api_keys.hpp"
#include "auth/sessions.hpp"
#include "http/router.hpp"

namespace {

using namespace hallorn;

struct Device {
  Device() {
    dir = std::filesystem::temp_directory_path() /
          ("hallorn-bench-sessions-" + std::to_string(getpid()));
    std::filesystem::create_directories(dir);
    for (const char* f : {"volctrl.conf", "schedule.conf", ".pppoe_status"}) {
      std::ofstream(dir / f) << "";
    }
    std::ofstream(dir / "speaker.conf")
        << "[system]\nmodel=X1\n[secret]\nui_username=boss\nui_password="
           "pbkdf2-sha256$100000$c2FsdHNhbHQ$"
           "AAAAAAAAAAAAAAAAAAAAAAAAAAAAAAAAAAAAAAAAAAA\n";
    store = std::make_unique<ConfigStore>(dir.string() + "/");
    store->LoadConf();
    sessions = std::make_unique<auth::SessionStore>(dir.string() + "/hallorn/",
                                                    std::string(32, 'S'));
    ctx.store = store.get();
    ctx.token_secret = std::string(32, 'S');
    ctx.sessions = sessions.get();
    api_keys = std::make_unique<auth::ApiKeyStore>(dir.string() + "/hallorn/");
    ctx.api_keys = api_keys.get();
    for (int i = 0; i < 31; ++i) {
      (void)api_keys->Create("key" + std::to_string(i), auth::Role::kViewer);
    }
    key = *api_keys->Create("script", auth::Role::kOperator);
    account = auth::AccountInEffect(*store);
    // 64 sessions: 62 others, a named user's and the built-in account's.
    for (int i = 0; i < 62; ++i) {
      (void)sessions->Create("user" + std::to_string(i), auth::Role::kViewer,
                             false, "");
    }
    user_token = *sessions->Create("eve", auth::Role::kOperator, false, "");
    token = *sessions->Create("boss", auth::Role::kAdmin, true,
                              sessions->BuiltinStamp(account));
    router = api::InitRouter(
        ctx, [](http::Request&, http::ResponseWriter&) {},
        [](http::Request&, http::ResponseWriter&) {});
  }
  ~Device() { std::filesystem::remove_all(dir); }

  std::filesystem::path dir;
  std::unique_ptr<ConfigStore> store;
  std::unique_ptr<auth::SessionStore> sessions;
  std::unique_ptr<auth::ApiKeyStore> api_keys;
  api::ApiContext ctx;
  auth::Account account;
  std::string token;       // the built-in administrator's
  std::string user_token;  // a named user's
  std::string key;         // an operator's API key
  std::unique_ptr<http::Router> router;
};

Device& TheDevice() {
  static Device device;
  return device;
}

// The built-in administrator's session: the token compared with the one
// made at login, the lookup, the last-use update and the comparison with
// the stamp of the account in effect (from its cache; the store reads of
// the middleware are in BM_AdmitWithSession).
void BM_SessionCheck(benchmark::State& state) {
  Device& d = TheDevice();
  for (auto _ : state) {
    auth::Caller caller;
    Error e = d.sessions->Check(
        d.token, [&] { return d.sessions->BuiltinStamp(d.account); }, &caller);
    benchmark::DoNotOptimize(e);
  }
}
BENCHMARK(BM_SessionCheck)->ThreadRange(1, 2);

// A named user's session: no look at the configuration store.
void BM_SessionCheckNamedUser(benchmark::State& state) {
  Device& d = TheDevice();
  for (auto _ : state) {
    auth::Caller caller;
    Error e = d.sessions->Check(
        d.user_token, [] { return std::string(); }, &caller);
    benchmark::DoNotOptimize(e);
  }
}
BENCHMARK(BM_SessionCheckNamedUser);

// An API key: its digest, the lookup among 32 and the last use.
void BM_ApiKeyCheck(benchmark::State& state) {
  Device& d = TheDevice();
  for (auto _ : state) {
    auth::Caller caller;
    Error e = d.api_keys->Check(d.key, "192.168.1.9", &caller);
    benchmark::DoNotOptimize(e);
  }
}
BENCHMARK(BM_ApiKeyCheck)->ThreadRange(1, 2);

void Admit(benchmark::State& state, const char* target,
           const std::string& authorization) {
  Device& d = TheDevice();
  http::Request head;
  head.method = "GET";
  head.target = target;
  head.host = "192.168.1.20";
  head.peer_address = "192.168.1.9";
  if (!authorization.empty()) head.header.Set("Authorization", authorization);
  http::SplitTarget(head);
  for (auto _ : state) {
    http::Request r = head;
    http::ResponseRecorder w;
    const http::RouteTarget* target_found = d.router->Admit(r, w);
    if (target_found == nullptr) state.SkipWithError("not admitted");
    benchmark::DoNotOptimize(target_found);
  }
}

// A request head through the whole admission, with its token and role
// check (the built-in account read afresh from the store).
void BM_AdmitWithSession(benchmark::State& state) {
  Admit(state, "/api/version", TheDevice().token);
}
BENCHMARK(BM_AdmitWithSession);

void BM_AdmitWithApiKey(benchmark::State& state) {
  Admit(state, "/api/version", TheDevice().key);
}
BENCHMARK(BM_AdmitWithApiKey);

// The same for a public route: no token check at all.
void BM_AdmitPublic(benchmark::State& state) {
  Admit(state, "/api/get-model-info", "");
}
BENCHMARK(BM_AdmitPublic);

}  // namespace

BENCHMARK_MAIN();
