/*
 * Keeps a short list of one-time tickets, each tied to a path and a session token. Create hands
 * out random text and stores only its digest; Redeem hashes what it is given, removes the match
 * and returns the session token. Both share the list under one mutex, and no timer runs: expired
 * entries stay until a later call removes them.
 */
#include "auth/download_tickets.hpp"

#include <algorithm>

#include "auth/crypto.hpp"

namespace hallorn::auth {

namespace {

constexpr size_t kTicketBytes = 32;

}  // namespace

DownloadTickets::DownloadTickets(Clock clock) : clock_(std::move(clock)) {}

Result<std::string> DownloadTickets::Create(std::string path,
                                            std::string session_token) {
  std::optional<std::string> random = RandomBytes(kTicketBytes);
  if (!random) return Error("random ticket unavailable");
  std::string ticket = Base64UrlEncode(*random);
  const auto now = clock_();
  std::lock_guard lock(mu_);
  std::erase_if(tickets_, [&](const Ticket& t) { return t.expires <= now; });
  // Only unexpired tickets are counted, since the others went just above; push_back keeps the
  // first entry the oldest.
  if (tickets_.size() >= kMaxTickets) tickets_.erase(tickets_.begin());
  tickets_.push_back(Ticket{Sha256(ticket), std::move(path),
                            std::move(session_token), now + kTicketLifetime});
  return ticket;
}

Result<std::string> DownloadTickets::Redeem(std::string_view ticket,
                                            std::string_view path) {
  // Looked up by digest: the time taken tells nothing of a waiting ticket.
  const std::string digest = Sha256(ticket);
  const auto now = clock_();
  std::lock_guard lock(mu_);
  auto it = std::find_if(tickets_.begin(), tickets_.end(),
                         [&](const Ticket& t) { return t.digest == digest; });
  if (it == tickets_.end()) return Error("unknown download ticket");
  Ticket t = std::move(*it);
  // Removed before the checks, so that a try with the wrong path uses the ticket up too.
  tickets_.erase(it);
  if (t.expires <= now) return Error("download ticket expired");
  if (t.path != path) return Error("download ticket for another path");
  return std::move(t.token);
}

}  // namespace hallorn::auth
