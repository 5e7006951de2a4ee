// One-time download tickets: a logged-in page asks for one and hands it to
// a plain browser navigation, which cannot send the Authorization header.
// A ticket is good once, for one path, for 60 seconds, and only while the
// session that asked for it lives (it is admitted as that session's token
// would be). Kept in memory only.
#pragma once

#include <chrono>
#include <cstdint>
#include <functional>
#include <mutex>
#include <string>
#include <string_view>
#include <vector>

#include "common/error.hpp"

namespace hallorn::auth {

inline constexpr std::chrono::seconds kTicketLifetime{60};
// Tickets waiting at once; a new one past that replaces the oldest.
inline constexpr size_t kMaxTickets = 32;

class DownloadTickets {
 public:
  using Clock = std::function<std::chrono::steady_clock::time_point()>;
  explicit DownloadTickets(Clock clock = std::chrono::steady_clock::now);

  // A new ticket for `path`, standing for the session whose token is
  // `session_token`.
  Result<std::string> Create(std::string path, std::string session_token);
  // Takes the ticket (good or not, it is never good again) and returns the
  // session token it stands for when it is unexpired and made for `path`.
  Result<std::string> Redeem(std::string_view ticket, std::string_view path);

 private:
  struct Ticket {
    std::string digest;  // of the ticket
    std::string path;
    std::string token;
    std::chrono::steady_clock::time_point expires;
  };
  const Clock clock_;
  std::mutex mu_;
  std::vector<Ticket> tickets_;  // oldest first
};

}  // namespace hallorn::auth
