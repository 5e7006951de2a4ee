/*
 * Counts failed logins per address in fixed windows that start at the first failure. Both public
 * methods lock, drop the ended windows and then look the address up, so a window they find is
 * still running. The map and the age list hold the same addresses and must change together.
 */
#include "auth/login_throttle.hpp"

#include <utility>

#include "common/log.hpp"

namespace hallorn::auth {

LoginThrottle::LoginThrottle() : LoginThrottle(LoginThrottleOptions()) {}

LoginThrottle::LoginThrottle(LoginThrottleOptions options, Clock clock)
    : options_(options), clock_(std::move(clock)) {}

void LoginThrottle::Expire(std::chrono::steady_clock::time_point now) {
  // Windows start in the order of `ages_`, so the ended ones lead.
  while (!ages_.empty()) {
    auto it = windows_.find(ages_.front());
    if (now - it->second.start < options_.window) break;
    windows_.erase(it);
    ages_.pop_front();
  }
}

int64_t LoginThrottle::RetryAfter(std::string_view address) {
  std::lock_guard lock(mu_);
  auto now = clock_();
  Expire(now);
  auto it = windows_.find(address);
  if (it == windows_.end() || it->second.failures < options_.max_failures) {
    return 0;
  }
  // Above zero, because Expire dropped the windows that are over. With a 60 s window and 20.4 s
  // gone, 39.6 s are left and 40 is returned.
  auto left = it->second.start + options_.window - now;
  // Rounded up: a client that waits this long is let in.
  return std::chrono::ceil<std::chrono::seconds>(left).count();
}

void LoginThrottle::RecordFailure(std::string_view address) {
  std::lock_guard lock(mu_);
  auto now = clock_();
  Expire(now);
  auto it = windows_.find(address);
  if (it == windows_.end()) {
    // Room is made only for a new address; one already tracked pushes no other out.
    if (windows_.size() >= options_.max_addresses && !ages_.empty()) {
      windows_.erase(ages_.front());
      ages_.pop_front();
    }
    ages_.emplace_back(address);
    it = windows_.emplace(std::string(address), Window{now, 0}).first;
  }
  // Equality, not >=, gives one warning per window: with a limit of 20, the 20th failure logs and
  // the 21st only counts.
  if (++it->second.failures == options_.max_failures) {
    // One per address, but addresses are plenty: limited.
    LogWarningLimited("login: %s refused for %d s after %d failed logins",
                      std::string(address),
                      std::chrono::ceil<std::chrono::seconds>(
                          it->second.start + options_.window - now)
                          .count(),
                      options_.max_failures);
  }
}

}  // namespace hallorn::auth
