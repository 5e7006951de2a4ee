// ICMP echo runs ("ping") over raw sockets, IPv4 or IPv6, with the codec of
// icmp.hpp. Thread-safe: every run has its own socket, identifier, payload
// and receiving thread, so runs at the same time never count each other's
// replies.
#pragma once

#include <chrono>
#include <cstddef>
#include <functional>
#include <string>
#include <vector>

#include "common/error.hpp"

namespace hallorn {

struct EchoSettings {
  int count = 4;  // requests sent, at most 65536
  std::chrono::nanoseconds interval = std::chrono::seconds(1);
  // The whole run ends then, whatever has arrived.
  std::chrono::nanoseconds limit = std::chrono::seconds(8);
  size_t payload_size = 8;
};

// One reply that counts: this run's identifier and payload, and a sequence
// number the run sent and that was not answered before.
struct EchoResult {
  size_t bytes = 0;  // the ICMP message
  std::string from;  // the replying address
  int seq = 0;
  std::chrono::nanoseconds rtt{0};
};

struct EchoStatistics {
  int sent = 0;
  int received = 0;
  std::vector<std::chrono::nanoseconds> rtts;  // in arrival order
};

// The address to send to: an address literal as it stands, else the
// name's first IPv4 address, else its first IPv6 one. Blocks while the
// system's resolver works.
Result<std::string> ResolveEchoTarget(const std::string& host);

// Told of each counted reply on the run's thread; returns false to end the
// run at once (whoever reads the replies went away).
using EchoReplyFn = std::function<bool(const EchoResult&)>;

// Sends `count` echo requests to `address` (as ResolveEchoTarget gives it),
// the first at once, then one per interval, and returns when `count`
// replies counted or `limit` passed since the start. A separate thread
// reads the socket and hands replies over; `on_reply` runs on the calling
// thread. An error when the raw socket cannot be opened (it needs
// CAP_NET_RAW), a request cannot be sent, the socket fails, or `on_reply`
// ended the run.
Result<EchoStatistics> RunEcho(const std::string& address,
                               const EchoSettings& settings,
                               const EchoReplyFn& on_reply);

}  // namespace hallorn
