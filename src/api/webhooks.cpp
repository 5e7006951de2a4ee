#include "api/webhooks.hpp"

#include <curl/curl.h>

#include <algorithm>
#include <cerrno>

#include "api/binding.hpp"
#include "api/events.hpp"
#include "api/respond.hpp"
#include "auth/crypto.hpp"
#include "common/files.hpp"
#include "common/log.hpp"
#include "json/codec.hpp"

namespace hallorn::api {

namespace {

using Clock = std::chrono::steady_clock;
constexpr const char* kFileName = "webhooks.json";
constexpr size_t kMaxUrl = 2048;
constexpr size_t kMaxSecret = 256;
constexpr size_t kMaxTypes = 64;

size_t Discard(char*, size_t size, size_t n, void*) { return size * n; }

std::string Hex(std::string_view bytes) {
  static constexpr char kHex[] = "0123456789abcdef";
  std::string out;
  out.reserve(bytes.size() * 2);
  for (unsigned char c : bytes) {
    out += kHex[c >> 4];
    out += kHex[c & 15];
  }
  return out;
}

void InitLibrary() {
  static const CURLcode once = curl_global_init(CURL_GLOBAL_DEFAULT);
  (void)once;
}

// The multi handle a producer wakes; shared with the wake callbacks, which
// may outlive the deliverer for a moment.
struct WakeState {
  std::mutex mu;
  CURLM* multi = nullptr;
  void Wake() {
    std::lock_guard lock(mu);
    if (multi != nullptr) curl_multi_wakeup(multi);
  }
};

}  // namespace

struct Webhooks::Target {
  WebhookTarget config;
  std::deque<events::EventPtr> queue;
  CURL* easy = nullptr;
  curl_slist* headers = nullptr;
  int attempts = 0;  // of the event at the head of the queue
  Clock::time_point next_try;
  WebhookTargetStatus status;  // copied out under the deliverer's lock

  bool Wants(std::string_view type) const {
    return config.types.empty() ||
           std::find(config.types.begin(), config.types.end(), type) !=
               config.types.end();
  }
  void EndTransfer(CURLM* multi) {
    if (easy == nullptr) return;
    curl_multi_remove_handle(multi, easy);
    curl_easy_cleanup(easy);
    curl_slist_free_all(headers);
    easy = nullptr;
    headers = nullptr;
  }
};

std::string Webhooks::Signature(std::string_view secret,
                                std::string_view body) {
  return "sha256=" + Hex(auth::Hmac(auth::HashAlg::kSha256, secret, body));
}

Webhooks::Webhooks(const ApiContext* ctx, std::string state_dir)
    : ctx_(ctx), path_(std::move(state_dir) + kFileName) {
  InitLibrary();
  if (Error e = RemoveStaleTemporaries(path_)) LogWarning("%v", e);
  int err = 0;
  Result<std::string> text = ReadWholeFile(path_, &err);
  if (text.ok()) {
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
    bool https = t.url.starts_with("https://");
    bool http = t.url.starts_with("http://");
    if (t.url.size() > kMaxUrl || (!https && !http) ||
        std::any_of(t.url.begin(), t.url.end(), [](char c) {
          return static_cast<unsigned char>(c) <= ' ' || c == 0x7f;
        })) {
      return Error("invalid url");
    }
    if (http && !t.allow_http) return Error("http not allowed");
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
  if (Error e = WritePrivateFile(path_, json::EncodeJson(s) + "\n")) return e;
  {
    std::lock_guard lock(mu_);
    settings_ = s;
    changed_ = true;
  }
  Wake();
  return Error();
}

std::vector<WebhookTargetStatus> Webhooks::status() const {
  std::lock_guard lock(mu_);
  std::vector<WebhookTargetStatus> out;
  for (const auto& t : targets_) out.push_back(t->status);
  return out;
}

void Webhooks::Run() {
  if (thread_.joinable()) return;
  auto wake = std::make_shared<WakeState>();
  wake->multi = curl_multi_init();
  multi_ = wake.get();
  if (ctx_->events != nullptr) {
    events_ = ctx_->events->Subscribe({}, kQueue * kMaxTargets,
                                      [wake] { wake->Wake(); });
  }
  thread_ = std::thread([this, wake] {
    Loop();
    std::lock_guard lock(wake->mu);
    curl_multi_cleanup(wake->multi);
    wake->multi = nullptr;
  });
}

void Webhooks::Wake() {
  std::lock_guard lock(mu_);
  if (multi_ != nullptr) static_cast<WakeState*>(multi_)->Wake();
}

void Webhooks::Stop() {
  {
    std::lock_guard lock(mu_);
    stopping_ = true;
  }
  Wake();
  if (thread_.joinable()) thread_.join();
  std::lock_guard lock(mu_);
  multi_ = nullptr;
  if (events_) events_->Close();
}

void Webhooks::Loop() {
  CURLM* multi = static_cast<WakeState*>(multi_)->multi;
  std::vector<std::shared_ptr<Target>> targets;
  std::chrono::seconds retry{30};
  for (;;) {
    {
      std::lock_guard lock(mu_);
      if (stopping_) break;
      if (changed_) {
        changed_ = false;
        for (auto& t : targets) t->EndTransfer(multi);
        targets.clear();
        for (const WebhookTarget& config : settings_.targets) {
          auto t = std::make_shared<Target>();
          t->config = config;
          t->status.url = config.url;
          targets.push_back(std::move(t));
        }
        targets_ = targets;
        retry = std::chrono::seconds(settings_.retry_seconds);
      }
    }
    if (events_) {
      events::Subscription::Batch batch = events_->Take();
      std::lock_guard lock(mu_);  // the counters are read by status()
      for (const events::EventPtr& e : batch.events) {
        for (auto& t : targets) {
          if (!t->Wants(e->type)) continue;
          if (t->queue.size() >= kQueue) {
            ++t->status.lost;
          } else {
            t->queue.push_back(e);
          }
        }
      }
    }
    Clock::time_point now = Clock::now();
    for (auto& t : targets) {
      if (t->easy != nullptr || t->queue.empty() || now < t->next_try) {
        continue;
      }
      const events::Event& e = *t->queue.front();
      t->easy = curl_easy_init();
      if (t->easy == nullptr) continue;
      t->headers =
          curl_slist_append(t->headers, "Content-Type: application/json");
      t->headers = curl_slist_append(
          t->headers,
          ("X-Hallorn-Signature: " + Signature(t->config.secret, e.json))
              .c_str());
      t->headers =
          curl_slist_append(t->headers, ("X-Hallorn-Event: " + e.type).c_str());
      t->headers = curl_slist_append(t->headers, "Expect:");
      curl_easy_setopt(t->easy, CURLOPT_URL, t->config.url.c_str());
      curl_easy_setopt(t->easy, CURLOPT_PROTOCOLS_STR,
                       t->config.allow_http ? "http,https" : "https");
      curl_easy_setopt(t->easy, CURLOPT_REDIR_PROTOCOLS_STR, "https");
      curl_easy_setopt(t->easy, CURLOPT_HTTPHEADER, t->headers);
      curl_easy_setopt(t->easy, CURLOPT_POSTFIELDSIZE,
                       static_cast<long>(e.json.size()));
      curl_easy_setopt(t->easy, CURLOPT_COPYPOSTFIELDS, e.json.c_str());
      curl_easy_setopt(t->easy, CURLOPT_USERAGENT, "hallorn");
      curl_easy_setopt(t->easy, CURLOPT_TIMEOUT_MS,
                       static_cast<long>(kTimeout.count() * 1000));
      curl_easy_setopt(t->easy, CURLOPT_NOSIGNAL, 1L);
      curl_easy_setopt(t->easy, CURLOPT_WRITEFUNCTION, Discard);
      curl_easy_setopt(t->easy, CURLOPT_PRIVATE, t.get());
      curl_multi_add_handle(multi, t->easy);
    }
    int running = 0;
    curl_multi_perform(multi, &running);
    int left = 0;
    while (CURLMsg* msg = curl_multi_info_read(multi, &left)) {
      if (msg->msg != CURLMSG_DONE) continue;
      Target* t = nullptr;
      curl_easy_getinfo(msg->easy_handle, CURLINFO_PRIVATE, &t);
      long code = 0;
      curl_easy_getinfo(msg->easy_handle, CURLINFO_RESPONSE_CODE, &code);
      CURLcode result = msg->data.result;
      t->EndTransfer(multi);
      std::lock_guard lock(mu_);
      t->status.last_status = code;
      if (result == CURLE_OK && code >= 200 && code < 300) {
        ++t->status.delivered;
        t->status.last_error.clear();
        t->queue.pop_front();
        t->attempts = 0;
        continue;
      }
      t->status.last_error = result != CURLE_OK
                                 ? curl_easy_strerror(result)
                                 : "HTTP " + std::to_string(code);
      if (++t->attempts > kRetries) {
        LogWarningLimited("webhook %s: event %d dropped after %d tries: %s",
                          t->config.url, t->queue.front()->id, kRetries + 1,
                          t->status.last_error);
        ++t->status.dropped;
        t->queue.pop_front();
        t->attempts = 0;
      } else {
        t->next_try = Clock::now() + retry;
      }
    }
    Clock::time_point next = Clock::now() + std::chrono::seconds(1);
    {
      std::lock_guard lock(mu_);
      for (auto& t : targets) {
        t->status.waiting = static_cast<int64_t>(t->queue.size());
        if (t->easy == nullptr && !t->queue.empty()) {
          next = std::min(next, t->next_try);
        }
      }
    }
    auto wait = std::chrono::duration_cast<std::chrono::milliseconds>(
        next - Clock::now());
    curl_multi_poll(multi, nullptr, 0,
                    static_cast<int>(std::max<int64_t>(wait.count(), 0)),
                    nullptr);
  }
  for (auto& t : targets) t->EndTransfer(multi);
}

void GetWebhooks(const ApiContext& ctx, http::Request& r,
                 http::ResponseWriter& w) {
  if (ctx.webhooks == nullptr) {
    InternalServerError(w, "no webhooks");
    return;
  }
  WebhookSettings s = ctx.webhooks->settings();
  if (r.caller.role < auth::Role::kAdmin) {
    for (WebhookTarget& t : s.targets) t.secret.clear();
  }
  RespondData(w, s);
}

void SetWebhooks(const ApiContext& ctx, http::Request& r,
                 http::ResponseWriter& w) {
  if (ctx.webhooks == nullptr) {
    InternalServerError(w, "no webhooks");
    return;
  }
  WebhookSettings s = ctx.webhooks->settings();
  if (!DecodeBody(r, w, "decode WebhookSettings failure", s)) return;
  if (Error e = Webhooks::Check(s)) {
    BadRequest(w, e.text());
    return;
  }
  if (Error e = ctx.webhooks->SetSettings(s)) {
    LogError("webhooks: %v", e);
    InternalServerError(w, kSaveConfigFailure);
    return;
  }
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
