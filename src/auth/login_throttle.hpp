// Refuses logins from a client address after a flood of failures, so that
// one client can neither guess passwords quickly nor keep the password
// hashing busy. Thread-safe.
#pragma once

#include <chrono>
#include <cstdint>
#include <functional>
#include <list>
#include <map>
#include <mutex>
#include <string>
#include <string_view>

namespace hallorn::auth {

struct LoginThrottleOptions {
  // This many failures within `window` of the first one refuse the address
  // until the window ends.
  int max_failures = 20;
  std::chrono::seconds window{60};
  // Addresses tracked at once; past it the oldest window is dropped, so
  // that a flood of source addresses cannot grow the table.
  size_t max_addresses = 4096;
};

class LoginThrottle {
 public:
  using Clock = std::function<std::chrono::steady_clock::time_point()>;

  LoginThrottle();
  explicit LoginThrottle(LoginThrottleOptions options,
                         Clock clock = std::chrono::steady_clock::now);

  // Seconds until `address` may try to log in again; 0 when it may now.
  int64_t RetryAfter(std::string_view address);

  // A failed login from `address`. Logs one warning when this failure
  // makes the address refused.
  void RecordFailure(std::string_view address);

 private:
  struct Window {
    std::chrono::steady_clock::time_point start;
    int failures = 0;
  };

  // Drops the windows that have ended. Needs `mu_`.
  void Expire(std::chrono::steady_clock::time_point now);

  const LoginThrottleOptions options_;
  const Clock clock_;
  std::mutex mu_;
  std::map<std::string, Window, std::less<>> windows_;
  // The addresses of `windows_`, oldest window first: a window is never
  // renewed in place, only dropped when it ends.
  std::list<std::string> ages_;
};

}  // namespace hallorn::auth
