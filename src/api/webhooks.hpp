// Webhooks: up to 8 targets, each given the events of its types as JSON
// POSTs (the event object as the body) signed with
// "X-Hallorn-Signature: sha256=<hex HMAC-SHA256 of the body under the
// target's secret>". A delivery has 5 s; a failed one is tried again up to
// 3 times, `retry_seconds` apart (30 by default), then dropped and
// counted. Each target keeps its order and a queue of at most 256 events
// (the rest are counted lost). HTTPS is checked against the system's CA
// store; plain HTTP only where a target allows it. Settings in
// "webhooks.json" of the service's state folder (0600: the secrets).
//
// One thread of its own drives every delivery at once through the service's
// POST client; producers only queue.
#pragma once

#include <boost/describe.hpp>
#include <chrono>
#include <cstdint>
#include <deque>
#include <memory>
#include <mutex>
#include <string>
#include <thread>
#include <vector>

#include "api/context.hpp"
#include "common/error.hpp"
#include "events/event_hub.hpp"
#include "http/message.hpp"

namespace hallorn::http {
class PostClient;
}

namespace hallorn::api {

struct WebhookTarget {
  std::string url;
  std::vector<std::string> types;  // none: every type
  std::string secret;
  bool allow_http = false;
};
BOOST_DESCRIBE_STRUCT(WebhookTarget, (), (url, types, secret, allow_http))

struct WebhookSettings {
  int64_t retry_seconds = 30;
  std::vector<WebhookTarget> targets;
};
BOOST_DESCRIBE_STRUCT(WebhookSettings, (), (retry_seconds, targets))

// What GET answers: the secret never, whether one is set.
struct WebhookTargetView {
  std::string url;
  std::vector<std::string> types;
  std::string secret;  // always ""
  bool allow_http = false;
  bool secret_set = false;
};
BOOST_DESCRIBE_STRUCT(WebhookTargetView, (),
                      (url, types, secret, allow_http, secret_set))

struct WebhookSettingsView {
  int64_t retry_seconds = 30;
  std::vector<WebhookTargetView> targets;
};
BOOST_DESCRIBE_STRUCT(WebhookSettingsView, (), (retry_seconds, targets))

struct WebhookTargetStatus {
  std::string url;
  int64_t delivered = 0;
  int64_t dropped = 0;  // given up after the retries
  int64_t lost = 0;     // the queue was full
  int64_t waiting = 0;
  int64_t last_status = 0;  // HTTP status of the last try; 0 for none
  std::string last_error;
};
BOOST_DESCRIBE_STRUCT(WebhookTargetStatus, (),
                      (url, delivered, dropped, lost, waiting, last_status,
                       last_error))

class Webhooks {
 public:
  static constexpr size_t kMaxTargets = 8;
  static constexpr size_t kQueue = 256;
  static constexpr int kRetries = 3;
  static constexpr std::chrono::seconds kTimeout{5};

  Webhooks(const ApiContext* ctx, std::string state_dir);
  ~Webhooks();
  Webhooks(const Webhooks&) = delete;
  Webhooks& operator=(const Webhooks&) = delete;

  void Run();
  void Stop();

  WebhookSettings settings() const;
  static Error Check(const WebhookSettings& s);
  // Stores (the file first) and applies: queues start anew.
  Error SetSettings(const WebhookSettings& s);
  std::vector<WebhookTargetStatus> status() const;

  // "sha256=<hex>" of `body` under `secret`.
  static std::string Signature(std::string_view secret, std::string_view body);

 private:
  struct Target;
  struct WakeState;
  // The deliverer's step, on its thread: applies new settings, queues new
  // events, starts the deliveries due and sets the next wake.
  void Pump();
  void Start(const std::shared_ptr<Target>& t);
  void Wake();

  const ApiContext* const ctx_;
  const std::string path_;
  mutable std::mutex mu_;
  WebhookSettings settings_;
  bool changed_ = true;
  bool stopping_ = false;
  std::chrono::seconds retry_{30};
  std::unique_ptr<http::PostClient> client_;
  std::shared_ptr<WakeState> wake_;
  std::vector<std::shared_ptr<Target>> targets_;  // under mu_
  std::shared_ptr<events::Subscription> events_;
  std::thread thread_;
};

void GetWebhooks(const ApiContext& ctx, http::Request& r,
                 http::ResponseWriter& w);
void SetWebhooks(const ApiContext& ctx, http::Request& r,
                 http::ResponseWriter& w);
void GetWebhooksStatus(const ApiContext& ctx, http::Request& r,
                       http::ResponseWriter& w);
// An event of type "test" to every way out (streams, MQTT, webhooks).
void SendTestEvent(const ApiContext& ctx, http::Request& r,
                   http::ResponseWriter& w);

}  // namespace hallorn::api
