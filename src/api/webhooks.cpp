/*
 * Delivers events from the hub to the configured web targets, and serves the calls that read and
 * change those targets. Run subscribes to the hub and starts a thread that drives the POST client.
 * New events and new settings merely wake that thread, where Pump sorts the events into one queue
 * per target and Start sends the head of a queue. The result callback settles the event and calls
 * Pump again. Settings, queues and counters are shared with the HTTP handlers under mu_. Stop
 * detaches the wake callbacks before it ends the thread.
 */
#include "api/webhooks.hpp"

#include <algorithm>
#include <cerrno>

#include "api/binding.hpp"
#include "api/events.hpp"
#include "api/respond.hpp"
#include "auth/crypto.hpp"
#include "common/files.hpp"
#include "common/log.hpp"
#include "common/text.hpp"
#include "http/post_client.hpp"
#include "json/codec.hpp"

namespace hallorn::api {

namespace {

using Clock = std::chrono::steady_clock;
constexpr const char* kFileName = "webhooks.json";
// The limits are inclusive: a URL of 2048 bytes passes Check and one of 2049 is refused.
constexpr size_t kMaxUrl = 2048;
constexpr size_t kMaxSecret = 256;
constexpr size_t kMaxTypes = 64;

}  // namespace

// The client a producer wakes; shared with the wake callbacks, which may
// outlive the deliverer for a moment.
struct Webhooks::WakeState {
  // Held during the whole of Wake, so once Stop has cleared `owner` under it, no producer is still
  // using the client.
  std::mutex mu;
  Webhooks* owner = nullptr;
  void Wake() {
    std::lock_guard lock(mu);
    if (owner != nullptr) {
      owner->client_->Dispatch([o = owner] { o->Pump(); });
    }
  }
};

struct Webhooks::Target {
  WebhookTarget config;
  // The head stays here while it is being sent and is removed only on success or when given up,
  // which keeps the order.
  std::deque<events::EventPtr> queue;
  std::shared_ptr<http::PostCall> call;  // the delivery under way
  int attempts = 0;  // of the event at the head of the queue
  // Starts at the clock's epoch, so a new target's first event is due at once.
  Clock::time_point next_try;
  WebhookTargetStatus status;

  bool Wants(std::string_view type) const {
    return config.types.empty() ||
           std::find(config.types.begin(), config.types.end(), type) !=
               config.types.end();
  }
};

std::string Webhooks::Signature(std::string_view secret,
                                std::string_view body) {
  return "sha256=" +
         HexEncode(auth::Hmac(auth::HashAlg::kSha256, secret, body));
}

// The file name is appended directly, so state_dir has to end in a slash.
Webhooks::Webhooks(const ApiContext* ctx, std::string state_dir)
    : ctx_(ctx), path_(std::move(state_dir) + kFileName) {
  if (Error e = RemoveStaleTemporaries(path_)) LogWarning("%v", e);
  int err = 0;
  Result<std::string> text = ReadWholeFile(path_, &err);
  if (text.ok()) {
    // Text that does not decode or does not pass Check leaves the default settings, which have no
    // targets, rather than a half-filled record.
    if (Error e = json::DecodeJson(*text, settings_)) {
      LogError("%s: %v; no webhooks until the next change", path_, e);
      settings_ = WebhookSettings();
    } else if (Error e = Check(settings_)) {
      LogError("%s: %v; no webhooks until the next change", path_, e);
      settings_ = WebhookSettings();
    }
  } else if (err != ENOENT) {
    LogError("webhooks: %v", text.error());
  }
}

Webhooks::~Webhooks() { Stop(); }

Error Webhooks::Check(const WebhookSettings& s) {
  if (s.retry_seconds < 1 || s.retry_seconds > 3600) {
    return Error("invalid retry_seconds");
  }
  if (s.targets.size() > kMaxTargets) return Error("too many targets");
  for (const WebhookTarget& t : s.targets) {
    http::UrlParts url;
    if (t.url.size() > kMaxUrl || !http::SplitHttpUrl(t.url, &url)) {
      return Error("invalid url");
    }
    if (!url.tls && !t.allow_http) return Error("http not allowed");
    if (t.secret.size() > kMaxSecret) return Error("secret too long");
    if (t.types.size() > kMaxTypes) return Error("too many types");
  }
  return Error();
}

WebhookSettings Webhooks::settings() const {
  std::lock_guard lock(mu_);
  return settings_;
}

Error Webhooks::SetSettings(const WebhookSettings& s) {
  if (Error e = Check(s)) return e;
  std::string dir = path_.substr(0, path_.rfind('/') + 1);
  if (Error e = MakePrivateDir(dir)) return e;
  // The file comes before the memory copy: if the write fails, the running settings stay as they
  // were. The lock is not held here, so deliveries do not wait for the disk.
  if (Error e = WritePrivateFile(path_, json::EncodeJson(s) + "\n")) return e;
  {
    std::lock_guard lock(mu_);
    settings_ = s;
    changed_ = true;
  }
  // Called after mu_ is released, because the Pump it asks for takes that lock.
  Wake();
  return Error();
}

std::vector<WebhookTargetStatus> Webhooks::status() const {
  std::lock_guard lock(mu_);
  std::vector<WebhookTargetStatus> out;
  for (const auto& t : targets_) {
    out.push_back(t->status);
    // Filled in on the copy at the time of asking; it counts the event now being sent as well.
    out.back().waiting = static_cast<int64_t>(t->queue.size());
  }
  return out;
}

void Webhooks::Run() {
  if (thread_.joinable()) return;
  client_ = std::make_unique<http::PostClient>();
  wake_ = std::make_shared<WakeState>();
  // The client and the owner are in place before the subscription, since a producer may call the
  // wake callback as soon as it exists.
  wake_->owner = this;
  if (ctx_->events != nullptr) {
    // One subscription serves all targets, with room for 256 * 8 = 2048 events.
    events_ = ctx_->events->Subscribe({}, kQueue * kMaxTargets,
                                      [wake = wake_] { wake->Wake(); });
  }
  // changed_ starts out true, so this first step builds the targets from the settings loaded by
  // the constructor.
  Wake();
  thread_ = std::thread([this] { client_->Run(); });
}

void Webhooks::Wake() {
  if (wake_) wake_->Wake();
}

void Webhooks::Stop() {
  if (!thread_.joinable()) return;
  {
    // The order matters: first cut off the producers, then make Pump a no-op, then stop the client
    // and join. Only after the join are the calls released. stopping_ is never set back, so Stop
    // is final.
    std::lock_guard lock(wake_->mu);
    wake_->owner = nullptr;
  }
  {
    std::lock_guard lock(mu_);
    stopping_ = true;
  }
  client_->Stop();
  thread_.join();
  if (events_) events_->Close();
  std::lock_guard lock(mu_);
  for (auto& t : targets_) t->call.reset();
}

void Webhooks::Pump() {
  std::lock_guard lock(mu_);
  if (stopping_) return;
  if (changed_) {
    changed_ = false;
    // New settings replace all targets: sends under way are cancelled, and queued events, try
    // counts and status counters are discarded.
    for (auto& t : targets_) {
      if (t->call) t->call->Cancel();
    }
    targets_.clear();
    for (const WebhookTarget& config : settings_.targets) {
      auto t = std::make_shared<Target>();
      t->config = config;
      t->status.url = config.url;
      targets_.push_back(std::move(t));
    }
    retry_ = std::chrono::seconds(settings_.retry_seconds);
  }
  if (events_) {
    events::Subscription::Batch batch = events_->Take();
    for (const events::EventPtr& e : batch.events) {
      for (auto& t : targets_) {
        if (!t->Wants(e->type)) continue;
        // When the queue is full, the arriving event is the one given up; those already waiting,
        // including the head that may be in flight, stay.
        if (t->queue.size() >= kQueue) {
          ++t->status.lost;
        } else {
          t->queue.push_back(e);
        }
      }
    }
  }
  Clock::time_point now = Clock::now();
  std::optional<Clock::time_point> next;
  for (auto& t : targets_) {
    // At most one delivery per target is under way, while different targets run side by side.
    if (t->call || t->queue.empty()) continue;
    if (now < t->next_try) {
      // Keeps the earliest retry time. With 30 s between tries, targets that failed at 0 s and 10
      // s are due at 30 s and 40 s, so the wake is set for 30 s.
      next = next ? std::min(*next, t->next_try) : t->next_try;
      continue;
    }
    Start(t);
  }
  if (next) client_->WakeAt(*next, [this] { Pump(); });
}

void Webhooks::Start(const std::shared_ptr<Target>& t) {
  const events::Event& e = *t->queue.front();
  http::PostRequest request;
  request.url = t->config.url;
  request.allow_http = t->config.allow_http;
  request.timeout = kTimeout;
  // The signature covers the same bytes that are sent as the body, so a receiver has to compute it
  // over the raw body.
  request.headers = {
      {"Content-Type", "application/json"},
      {"X-Hallorn-Signature", Signature(t->config.secret, e.json)},
      {"X-Hallorn-Event", e.type}};
  request.body = e.json;
  // Held weakly so that a late result for a target replaced by new settings finds nothing and is
  // ignored.
  std::weak_ptr<Target> weak = t;
  // Pump holds mu_ here and the callback locks it too, so the result has to arrive after Send has
  // returned, not from inside it.
  t->call = client_->Send(std::move(request), [this, weak](
                                                  const http::PostResult& r) {
    std::shared_ptr<Target> t = weak.lock();
    if (!t) return;
    {
      std::lock_guard lock(mu_);
      t->call.reset();
      t->status.last_status = r.status;
      if (r.error.empty() && r.status >= 200 && r.status < 300) {
        ++t->status.delivered;
        t->status.last_error.clear();
        t->queue.pop_front();
        t->attempts = 0;
      } else {
        t->status.last_error =
            r.error.empty() ? "HTTP " + std::to_string(r.status) : r.error;
        // Failures 1 to 3 set a new time, and the fourth drops the event. next_try is not moved on
        // a drop, so the following event can go out at once.
        if (++t->attempts > kRetries) {
          LogWarningLimited("webhook %s: event %d dropped after %d tries: %s",
                            t->config.url, t->queue.front()->id, kRetries + 1,
                            t->status.last_error);
          ++t->status.dropped;
          t->queue.pop_front();
          t->attempts = 0;
        } else {
          t->next_try = Clock::now() + retry_;
        }
      }
    }
    // Outside the block above because Pump locks mu_, which is not recursive.
    Pump();
  });
}

void GetWebhooks(const ApiContext& ctx, http::Request& r,
                 http::ResponseWriter& w) {
  if (ctx.webhooks == nullptr) {
    InternalServerError(w, "no webhooks");
    return;
  }
  // Secrets stay on the device: whether one is set, never its value.
  WebhookSettings s = ctx.webhooks->settings();
  WebhookSettingsView view{s.retry_seconds, {}};
  for (const WebhookTarget& t : s.targets) {
    // Filled by position, so the order has to match the members of WebhookTargetView.
    view.targets.push_back(
        {t.url, t.types, "", t.allow_http, !t.secret.empty()});
  }
  RespondData(w, view);
}

void SetWebhooks(const ApiContext& ctx, http::Request& r,
                 http::ResponseWriter& w) {
  WebhookSettings s;
  // A target sent without a secret keeps the one stored for its URL.
  auto keep_secrets = [](const WebhookSettings& stored, WebhookSettings& s) {
    for (WebhookTarget& t : s.targets) {
      if (!t.secret.empty()) continue;
      for (const WebhookTarget& old : stored.targets) {
        // The URLs are compared as exact text, so a target with an edited URL starts without its
        // old secret. If the URL is stored twice, the later secret wins.
        if (old.url == t.url) t.secret = old.secret;
      }
    }
  };
  if (!UpdateOwnSettings(ctx.webhooks, "webhooks",
                         "decode WebhookSettings failure", r, w, s,
                         keep_secrets)) {
    return;
  }
  // Logs the user and the number of targets, not the URLs or secrets.
  LogInfo("webhooks set by %s: %d target(s)", r.caller.user,
          static_cast<int>(s.targets.size()));
  RespondSuccess(w);
}

void GetWebhooksStatus(const ApiContext& ctx, http::Request&,
                       http::ResponseWriter& w) {
  if (ctx.webhooks == nullptr) {
    InternalServerError(w, "no webhooks");
    return;
  }
  RespondData(w, ctx.webhooks->status());
}

// Body of the test event: the name of the caller who asked for it.
struct TestEvent {
  std::string user;
};
BOOST_DESCRIBE_STRUCT(TestEvent, (), (user))

void SendTestEvent(const ApiContext& ctx, http::Request& r,
                   http::ResponseWriter& w) {
  Emit(ctx, "test", json::EncodeJson(TestEvent{r.caller.user}));
  RespondSuccess(w);
}

}  // namespace hallorn::api
