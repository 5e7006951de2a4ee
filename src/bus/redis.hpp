// The service's side of the device bus: one Redis client shared by every
// handler and background service.
//
// Thread-safety: RedisClient is safe for concurrent use from any thread:
// commands share one connection, those that arrive together are written
// together, in order of arrival, and each caller gets its own reply. A
// Subscription is read by one consumer thread.
#pragma once

#include <chrono>
#include <functional>
#include <memory>
#include <optional>
#include <string>
#include <string_view>

#include "common/error.hpp"

namespace hallorn::bus {

struct RedisOptions {
  std::string host = "127.0.0.1";
  int port = 6379;
  int db = 0;
  // A dead Redis must never hang a request: a command waits in the queue
  // for at most one connect and one command timeout, and its own batch
  // takes about as long again at most.
  std::chrono::milliseconds connect_timeout{1000};
  std::chrono::milliseconds command_timeout{2000};
  // Commands waiting while a batch is on the connection; beyond that a
  // command fails at once. Every handler thread may push at once.
  size_t max_waiting = 1024;
  // Capacity of a subscription's queue; further messages wait in Redis'
  // output buffer (or are dropped by it).
  size_t queue_capacity = 100;
  // Pause before a dropped subscription connects again.
  std::chrono::milliseconds resubscribe_delay{500};
};

// Messages of one channel, delivered into a bounded queue by a connection
// and thread of their own that re-subscribe after a dropped connection.
class Subscription {
 public:
  virtual ~Subscription() = default;
  // The next message; waits at most `timeout`. Empty when none came.
  virtual std::optional<std::string> Next(
      std::chrono::milliseconds timeout) = 0;
  // The next message; waits as long as it takes.
  virtual std::string Receive() = 0;
};

class RedisClient {
 public:
  explicit RedisClient(RedisOptions options = {});
  ~RedisClient();
  RedisClient(const RedisClient&) = delete;
  RedisClient& operator=(const RedisClient&) = delete;

  // LPUSH of one element; the error describes a failed connection or reply.
  Error LPush(std::string_view list, std::string_view value);
  // The same without waiting, for callers that must not block: the command
  // joins the pipeline with the timeouts of a waiting one, and `done` gets
  // its outcome once: on the client's own thread (started at the first such
  // command), on the thread of a caller whose batch carried it, or at once
  // on this thread when it is refused (queue full). `done` must not block:
  // the next batch waits for it.
  void LPushAsync(std::string_view list, std::string_view value,
                  std::function<void(Error)> done);
  Error Publish(std::string_view channel, std::string_view message);
  // GET: the value, nullopt for a missing key, or the error.
  Result<std::optional<std::string>> Get(std::string_view key);
  // SUBSCRIBE on a dedicated connection and thread; connects lazily and keeps
  // trying while Redis is down.
  std::unique_ptr<Subscription> Subscribe(std::string channel);

  class Impl;

 private:
  std::unique_ptr<Impl> impl_;
};

// Names on the bus.
inline constexpr std::string_view kApiChannel = "api-channel";
inline constexpr std::string_view kWritelogChannel = "writelog-channel";
inline constexpr std::string_view kVolumeEventChannel = "volume-event-channel";
inline constexpr std::string_view kVolumeWebSetChannel =
    "volume-web-set-channel";
inline constexpr std::string_view kVolumeValueChannel = "volume-value-channel";
inline constexpr std::string_view kSessionChannel = "session-channel";
inline constexpr std::string_view kScreenChannel = "screen-channel";

// LPUSH of a command envelope onto api-channel; a failure is logged
// ("publish error %+v") and returned, so that the caller does not report a
// command the device never got as done.
Error PublishEvent(RedisClient& redis, std::string_view command);
// PublishEvent without waiting (RedisClient::LPushAsync): `done` gets the
// error, already logged, or none.
void PublishEventAsync(RedisClient& redis, std::string_view command,
                       std::function<void(Error)> done);

// The "status" text of the JSON object under
// "baresip-call-status-<user>-<realm>", or "idle".
std::string GetCallStatus(RedisClient& redis, std::string_view user,
                          std::string_view realm);

// An operation-log line for writelog-channel: "category,operation,detail".
std::string OperationLogLine(std::string_view category,
                             std::string_view operation,
                             std::string_view detail);

}  // namespace hallorn::bus
