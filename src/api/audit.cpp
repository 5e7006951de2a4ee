#include "api/audit.hpp"

#include <boost/describe.hpp>
#include <memory>
#include <utility>

#include "api/events.hpp"
#include "api/login.hpp"
#include "audit/audit_log.hpp"
#include "json/codec.hpp"

namespace hallorn::api {

namespace {

// Routes of administrators that only read, although not named "get-":
// the capture page asks every few seconds whether a capture runs.
constexpr std::string_view kReads[] = {
    "/api/check-tcpdump",
};

// Routes that hand out secrets, recorded although they change nothing.
constexpr std::string_view kSecretExports[] = {
    "/api/conf-download-yaml",
    "/api/conf-download-json",
    "/api/tcpdump-download",
};

// The client's address as people write it (an IPv4 client of a
// dual-stack server without its IPv6 wrapping).
std::string_view ClientAddress(std::string_view peer) {
  constexpr std::string_view kMapped = "::ffff:";
  if (peer.starts_with(kMapped) && peer.find('.') != std::string_view::npos) {
    peer.remove_prefix(kMapped.size());
  }
  return peer;
}

audit::AuditRecord RecordOf(const http::Request& r, std::string_view event) {
  audit::AuditRecord record;
  record.event = event;
  record.user = r.caller.user;
  record.role = auth::RoleName(r.caller.role);
  record.address = ClientAddress(r.peer_address);
  record.method = r.method;
  record.path = r.path;
  return record;
}

struct SettingsSavedEvent {
  std::string area;  // the route without "/api/": "set-sip-master-info"
  std::string user;
};
BOOST_DESCRIBE_STRUCT(SettingsSavedEvent, (), (area, user))

struct LoginEvent {
  std::string user;  // the name tried
  std::string address;
};
BOOST_DESCRIBE_STRUCT(LoginEvent, (), (user, address))

// Requests whose success means stored settings changed.
bool SavesSettings(const audit::AuditRecord& r) {
  return r.method == "POST" &&
         (r.path.starts_with("/api/set-") || r.path == "/api/update-value" ||
          r.path == "/api/conf-upload" || r.path == "/api/change-password");
}

// A record waiting for its reply's status; added once. A saved setting is
// also an event.
class PendingRecord {
 public:
  PendingRecord(const ApiContext* ctx, audit::AuditRecord record,
                bool anonymous)
      : ctx_(ctx),
        log_(ctx->audit),
        record_(std::move(record)),
        anonymous_(anonymous) {}

  void Done(int status) {
    if (done_) return;
    done_ = true;
    record_.status = status;
    if (status == 200 && SavesSettings(record_)) {
      Emit(*ctx_, "settings_saved",
           json::EncodeJson(
               SettingsSavedEvent{record_.path.substr(5), record_.user}));
    }
    log_->Add(std::move(record_), anonymous_);
  }

 private:
  const ApiContext* const ctx_;
  audit::AuditLog* const log_;
  audit::AuditRecord record_;
  const bool anonymous_;
  bool done_ = false;
};

// A reply finished after its handler returned: its status is known at
// Finish, or it fails (500) when dropped unfinished.
class AuditedReply final : public http::DeferredReply {
 public:
  AuditedReply(std::shared_ptr<http::DeferredReply> inner,
               std::shared_ptr<PendingRecord> record)
      : inner_(std::move(inner)), record_(std::move(record)) {}
  ~AuditedReply() override { record_->Done(500); }

  http::ResponseWriter& writer() override { return inner_->writer(); }
  // Recorded before the client can see the reply, so that records keep
  // the order of the replies a client waits for.
  void Finish() override {
    int status = inner_->writer().status();
    record_->Done(status != 0 ? status : 200);
    inner_->Finish();
  }

 private:
  std::shared_ptr<http::DeferredReply> inner_;
  std::shared_ptr<PendingRecord> record_;
};

// The handler's writer, passed through; a deferred reply is wrapped.
class AuditingWriter final : public http::ResponseWriter {
 public:
  AuditingWriter(http::ResponseWriter& inner,
                 std::shared_ptr<PendingRecord> record)
      : inner_(inner), record_(std::move(record)) {}

  http::Header& header() override { return inner_.header(); }
  void WriteHeader(int status) override { inner_.WriteHeader(status); }
  bool Write(std::string_view data) override { return inner_.Write(data); }
  bool Flush() override { return inner_.Flush(); }
  int status() const override { return inner_.status(); }
  std::shared_ptr<http::DeferredReply> Defer() override {
    std::shared_ptr<http::DeferredReply> later = inner_.Defer();
    if (!later) return nullptr;
    deferred_ = true;
    return std::make_shared<AuditedReply>(std::move(later), record_);
  }

  // The reply as the handler left it: a reply not begun is sent as 200,
  // a failed handler's as 500 (unless begun).
  void HandlerEnded(bool failed) {
    if (deferred_) return;
    int status = inner_.status();
    record_->Done(status != 0 ? status : failed ? 500 : 200);
  }

 private:
  http::ResponseWriter& inner_;
  std::shared_ptr<PendingRecord> record_;
  bool deferred_ = false;
};

// Runs `handler` and records its request once the reply's status is known.
void RunAudited(const ApiContext* ctx, const http::Handler& handler,
                http::Request& r, http::ResponseWriter& w,
                audit::AuditRecord record, bool anonymous) {
  AuditingWriter writer(
      w, std::make_shared<PendingRecord>(ctx, std::move(record), anonymous));
  try {
    handler(r, writer);
  } catch (...) {
    writer.HandlerEnded(true);
    throw;
  }
  writer.HandlerEnded(false);
}

// The login's outcome by its reply; the user is the name tried, never the
// password.
void RecordLogin(const ApiContext* ctx, const http::Request& r, int status) {
  audit::AuditLog* log = ctx->audit;
  bool ok = status == 200;
  audit::AuditRecord record =
      RecordOf(r, ok              ? audit::kLogin
                  : status == 429 ? audit::kLoginThrottled
                                  : audit::kLoginFailed);
  record.status = status;
  if (record.user.empty()) {
    loginInfo tried;
    if (!json::DecodeJson(r.body, tried)) {
      record.user = std::move(tried.username);
    }
  }
  if (!ok) {
    Emit(*ctx, status == 429 ? "login_throttled" : "login_failed",
         json::EncodeJson(LoginEvent{record.user, record.address}));
  }
  log->Add(std::move(record), !ok);
}

void AuditLogin(const ApiContext* ctx, const http::Handler& handler,
                http::Request& r, http::ResponseWriter& w) {
  try {
    handler(r, w);
  } catch (...) {
    RecordLogin(ctx, r, w.status() != 0 ? w.status() : 500);
    throw;
  }
  RecordLogin(ctx, r, w.status() != 0 ? w.status() : 200);
}

}  // namespace

AuditKind AuditKindOf(std::string_view method, std::string_view path,
                      auth::Role least) {
  if (path == "/api/login") return AuditKind::kLogin;
  if (path == "/api/logout") return AuditKind::kLogout;
  for (std::string_view secret : kSecretExports) {
    if (path == secret) return AuditKind::kRequest;
  }
  if (least < auth::Role::kOperator) return AuditKind::kNone;
  for (std::string_view read : kReads) {
    if (path == read) return AuditKind::kNone;
  }
  if (least == auth::Role::kAdmin && method == "GET" &&
      path.starts_with("/api/get-")) {
    return AuditKind::kNone;
  }
  return AuditKind::kRequest;
}

void RunAuditedCommand(const ApiContext& ctx, const http::Handler& handler,
                       http::Request& r, http::ResponseWriter& w) {
  if (ctx.audit == nullptr) return handler(r, w);
  RunAudited(&ctx, handler, r, w, RecordOf(r, audit::kRequest), false);
}

void AuditRoute(const ApiContext& ctx, auth::Role least, http::Route& route) {
  audit::AuditLog* log = ctx.audit;
  if (log == nullptr) return;
  const ApiContext* context = &ctx;
  AuditKind kind = AuditKindOf(route.method, route.path, least);
  if (kind == AuditKind::kNone) return;
  http::Handler inner = std::move(route.handler);
  switch (kind) {
    case AuditKind::kLogin:
      route.handler = [context, inner](http::Request& r,
                                       http::ResponseWriter& w) {
        AuditLogin(context, inner, r, w);
      };
      return;
    case AuditKind::kLogout:
      route.handler = [context, inner](http::Request& r,
                                       http::ResponseWriter& w) {
        RunAudited(context, inner, r, w, RecordOf(r, audit::kLogout), false);
      };
      return;
    case AuditKind::kRequest:
      route.handler = [context, inner](http::Request& r,
                                       http::ResponseWriter& w) {
        RunAudited(context, inner, r, w, RecordOf(r, audit::kRequest),
                   r.caller.user.empty());
      };
      // Outside the token check: what it refused is answered by then.
      route.middleware.insert(
          route.middleware.begin(),
          [log](http::Request& r, http::ResponseWriter& w,
                const http::Handler& next) {
            next(r, w);
            if (w.status() != 0) {
              audit::AuditRecord record = RecordOf(r, audit::kRequest);
              record.status = w.status();
              log->Add(std::move(record), r.caller.user.empty());
            }
          });
      return;
    case AuditKind::kNone:
      return;
  }
}

}  // namespace hallorn::api
