// The small bus operations the handlers share.
#include <boost/json/value.hpp>

#include "bus/redis.hpp"
#include "common/log.hpp"
#include "json/codec.hpp"

namespace hallorn::bus {

Error PublishEvent(RedisClient& redis, std::string_view command) {
  // A failed push is logged here and still returned, so the caller can react without logging it
  // again.
  Error e = redis.LPush(kApiChannel, command);
  if (e) LogError("publish error %+v", e);
  return e;
}

void PublishEventAsync(RedisClient& redis, std::string_view command,
                       std::function<void(Error)> done) {
  // The command text is copied, so the caller's buffer may go away on return. When the queue
  // refuses the command, done runs on the calling thread before this returns, so the caller must
  // not hold a lock that done takes.
  redis.LPushAsync(kApiChannel, command, [done = std::move(done)](Error e) {
    if (e) LogError("publish error %+v", e);
    done(std::move(e));
  });
}

std::string GetCallStatus(RedisClient& redis, std::string_view user,
                          std::string_view realm) {
  constexpr const char* kIdle = "idle";
  std::string key = Sprintf("baresip-call-status-%s-%s", user, realm);
  auto value = redis.Get(key);
  // Redis down reads like a missing key: no call.
  if (!value.ok() || !value->has_value() || (*value)->empty()) return kIdle;
  // From here on a bad value also ends as idle, so the caller gets a status string either way;
  // only an unparsable or non-object value is logged.
  auto parsed = json::ParseJson(**value);
  if (!parsed.ok() || !parsed->is_object()) {
    LogError(
        "get %s call status error %+v", key,
        parsed.ok() ? Error("value is not a JSON object") : parsed.error());
    return kIdle;
  }
  const boost::json::value* status = parsed->get_object().if_contains("status");
  if (status == nullptr || !status->is_string()) return kIdle;
  return std::string(status->get_string());
}

std::string OperationLogLine(std::string_view category,
                             std::string_view operation,
                             std::string_view detail) {
  return Sprintf("%s,%s,%s", category, operation, detail);
}

}  // namespace hallorn::bus
