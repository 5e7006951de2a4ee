// The audit log's cost on the request path: queueing one record (while the
// log's thread appends to its file), and one request through a route that
// the audit wraps against the same route unwrapped.
#include <benchmark/benchmark.h>
#include <unistd.h>

#include <filesystem>
#include <memory>

#include "api/audit.hpp"
#include "audit/audit_log.hpp"
#include "http/router.hpp"

namespace {

using namespace hallorn;

std::filesystem::path BenchDir() {
  auto dir = std::filesystem::temp_directory_path() /
             ("hallorn-bench-audit-" + std::to_string(getpid()));
  std::filesystem::create_directories(dir);
  return dir;
}

audit::AuditLogOptions Options(const std::filesystem::path& dir) {
  audit::AuditLogOptions o;
  o.path = (dir / "audit.csv").string();
  // Every record queued: the cost measured is the queue's, not a drop's.
  o.max_queued = size_t{1} << 22;
  return o;
}

void BM_AddRecord(benchmark::State& state) {
  auto dir = BenchDir();
  {
    audit::AuditLog log(Options(dir));
    audit::AuditRecord record{0,
                              "request",
                              "boss",
                              "admin",
                              "192.168.1.9",
                              "POST",
                              "/api/set-sip-master-info",
                              200};
    for (auto _ : state) {
      log.Add(record, false);
    }
    log.Drain();
    state.counters["lost"] = static_cast<double>(log.lost());
  }
  std::filesystem::remove_all(dir);
}
BENCHMARK(BM_AddRecord);

// One admitted POST through the router; `audited` wraps it as the service
// wraps its changing routes.
void BM_Request(benchmark::State& state) {
  bool audited = state.range(0) != 0;
  auto dir = BenchDir();
  {
    audit::AuditLog log(Options(dir));
    api::ApiContext ctx;
    ctx.audit = &log;
    http::RouterSpec spec;
    http::Route route{"POST",
                      "/api/set-sip-master-info",
                      [](http::Request&, http::ResponseWriter& w) {
                        w.Write("{\"status\":\"success\"}\n");
                      },
                      {},
                      // What the token check leaves for the handler.
                      {[](http::Request& r, http::ResponseWriter& w,
                          const http::Handler& next) {
                        r.caller.user = "boss";
                        r.caller.role = auth::Role::kAdmin;
                        next(r, w);
                      }}};
    if (audited) api::AuditRoute(ctx, auth::Role::kAdmin, route);
    spec.api_routes.push_back(std::move(route));
    spec.fallback = [](http::Request&, http::ResponseWriter&) {};
    http::Router router(std::move(spec));
    http::Request head;
    head.method = "POST";
    head.target = head.path = "/api/set-sip-master-info";
    head.proto = "HTTP/1.1";
    head.peer_address = "192.168.1.9";
    head.body = "{}";
    for (auto _ : state) {
      http::Request r = head;
      http::ResponseRecorder w;
      router.Serve(r, w);
      w.Finish();
      benchmark::DoNotOptimize(w.code());
    }
    log.Drain();
  }
  std::filesystem::remove_all(dir);
}
BENCHMARK(BM_Request)->Arg(0)->Arg(1)->ArgName("audited");

}  // namespace

BENCHMARK_MAIN();
