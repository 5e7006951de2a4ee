#include "device/echo.hpp"

#include <netdb.h>
#include <netinet/icmp6.h>
#include <sys/socket.h>

#include <algorithm>
#include <array>
#include <atomic>
#include <boost/asio/executor_work_guard.hpp>
#include <boost/asio/io_context.hpp>
#include <boost/asio/ip/address.hpp>
#include <boost/asio/ip/icmp.hpp>
#include <boost/asio/post.hpp>
#include <cctype>
#include <condition_variable>
#include <cstring>
#include <deque>
#include <memory>
#include <mutex>
#include <optional>
#include <random>
#include <thread>

#include "common/format.hpp"
#include "device/icmp.hpp"

namespace hallorn {

namespace {

namespace asio = boost::asio;
using Clock = std::chrono::steady_clock;

// ICMP_FILTER of <linux/icmp.h> (which clashes with the C library's
// <net/if.h>): a SOL_RAW option of IPv4 raw ICMP sockets whose value is a
// 32-bit mask of the message types to drop.
constexpr int kIcmpFilter = 1;

// Identifiers of runs at the same time differ (up to 65536 of them); the
// random start keeps them apart from a service restarted a moment ago.
std::atomic<uint32_t> next_identifier{std::random_device{}()};

std::string ErrorText(const boost::system::error_code& ec) {
  if (ec.category() == boost::system::system_category()) {
    return ErrnoText(ec.value());
  }
  return ec.message();
}

struct Event {
  enum class Kind { kSent, kReply, kFailed };
  Kind kind = Kind::kFailed;
  int seq = 0;
  Clock::time_point at;
  size_t bytes = 0;
  std::string from;
  std::string error;
};

// Hands events from the socket's thread to the run's thread. Replies beyond
// the bound are dropped: only forged copies of this run's replies could fill
// it.
class EventQueue {
 public:
  void Push(Event event) {
    {
      std::lock_guard lock(mutex_);
      if (event.kind == Event::Kind::kReply && events_.size() >= kMaxQueued) {
        return;
      }
      events_.push_back(std::move(event));
    }
    ready_.notify_one();
  }

  // What has arrived, waiting until `until` when nothing has.
  std::deque<Event> TakeUntil(Clock::time_point until) {
    std::unique_lock lock(mutex_);
    ready_.wait_until(lock, until, [this] { return !events_.empty(); });
    return std::exchange(events_, {});
  }

 private:
  static constexpr size_t kMaxQueued = 64;
  std::mutex mutex_;
  std::condition_variable ready_;
  std::deque<Event> events_;
};

// The raw socket and the thread that serves it: it reads every datagram,
// passes this run's echo replies to the queue, and sends the requests the
// run asks for, so the socket is only ever used on that thread.
class EchoSocket {
 public:
  EchoSocket(const asio::ip::address& target, uint16_t id, std::string payload,
             EventQueue& queue)
      : family_(target.is_v4() ? IpFamily::kV4 : IpFamily::kV6),
        target_(target, 0),
        id_(id),
        payload_(std::move(payload)),
        queue_(queue),
        socket_(io_),
        work_(io_.get_executor()) {}

  ~EchoSocket() {
    io_.stop();
    if (thread_.joinable()) thread_.join();
  }

  Error Open() {
    boost::system::error_code ec;
    socket_.open(
        family_ == IpFamily::kV4 ? asio::ip::icmp::v4() : asio::ip::icmp::v6(),
        ec);
    if (ec) return Error("socket: " + ErrorText(ec));
    // Only echo replies reach the socket: the requests the device sends and
    // answers on loopback, and every other ICMP message, stay out.
    int fd = socket_.native_handle();
    int rc;
    if (family_ == IpFamily::kV4) {
      uint32_t drop = ~(uint32_t{1} << kIcmpEchoReply);
      rc = setsockopt(fd, SOL_RAW, kIcmpFilter, &drop, sizeof drop);
    } else {
      icmp6_filter filter;
      ICMP6_FILTER_SETBLOCKALL(&filter);
      ICMP6_FILTER_SETPASS(kIcmpV6EchoReply, &filter);
      rc = setsockopt(fd, IPPROTO_ICMPV6, ICMP6_FILTER, &filter, sizeof filter);
    }
    if (rc != 0) return Error("setsockopt: " + ErrnoText(errno));
    buffer_ = std::make_unique<std::array<char, kMaxDatagram>>();
    Receive();
    thread_ = std::thread([this] { io_.run(); });
    return Error();
  }

  void Send(int seq) {
    asio::post(io_, [this, seq] {
      std::string message =
          BuildEchoRequest(family_, id_, static_cast<uint16_t>(seq), payload_);
      Event event;
      event.kind = Event::Kind::kSent;
      event.seq = seq;
      event.at = Clock::now();
      boost::system::error_code ec;
      socket_.send_to(asio::buffer(message), target_, 0, ec);
      if (ec) {
        event.kind = Event::Kind::kFailed;
        event.error = "sendto: " + ErrorText(ec);
      }
      queue_.Push(std::move(event));
    });
  }

 private:
  static constexpr size_t kMaxDatagram = 65536;

  void Receive() {
    socket_.async_receive_from(
        asio::buffer(*buffer_), from_,
        [this](const boost::system::error_code& ec, size_t n) {
          Clock::time_point at = Clock::now();
          if (ec == asio::error::operation_aborted) return;
          if (ec) {
            Event event;
            event.error = "recvfrom: " + ErrorText(ec);
            queue_.Push(std::move(event));
            return;
          }
          auto reply =
              ParseEchoReply(family_, std::string_view(buffer_->data(), n));
          if (reply && reply->id == id_ && reply->payload == payload_) {
            Event event;
            event.kind = Event::Kind::kReply;
            event.seq = reply->seq;
            event.at = at;
            event.bytes = reply->length;
            event.from = from_.address().to_string();
            queue_.Push(std::move(event));
          }
          Receive();
        });
  }

  const IpFamily family_;
  const asio::ip::icmp::endpoint target_;
  const uint16_t id_;
  const std::string payload_;
  EventQueue& queue_;
  asio::io_context io_;
  asio::ip::icmp::socket socket_;
  asio::executor_work_guard<asio::io_context::executor_type> work_;
  asio::ip::icmp::endpoint from_;
  std::unique_ptr<std::array<char, kMaxDatagram>> buffer_;
  std::thread thread_;
};

std::string RandomPayload(size_t size) {
  thread_local std::mt19937_64 random{std::random_device{}()};
  std::string payload(size, '\0');
  for (char& c : payload) c = static_cast<char>(random());
  return payload;
}

// An IPv4-mapped IPv6 address is the IPv4 address it carries, reached over
// an IPv4 socket.
std::string TargetText(const asio::ip::address& address) {
  if (address.is_v6() && address.to_v6().is_v4_mapped()) {
    return asio::ip::make_address_v4(asio::ip::v4_mapped, address.to_v6())
        .to_string();
  }
  return address.to_string();
}

}  // namespace

Result<std::string> ResolveEchoTarget(const std::string& host) {
  boost::system::error_code ec;
  asio::ip::address literal = asio::ip::make_address(host, ec);
  if (!ec) return TargetText(literal);
  addrinfo hints{};
  hints.ai_family = AF_UNSPEC;
  hints.ai_socktype = SOCK_DGRAM;  // one entry per address
  addrinfo* list = nullptr;
  int rc = getaddrinfo(host.c_str(), nullptr, &hints, &list);
  if (rc != 0) {
    if (rc == EAI_NONAME || rc == EAI_NODATA) {
      return Error(Sprintf("lookup %s: no such host", host));
    }
    if (rc == EAI_SYSTEM) {
      return Error(Sprintf("lookup %s: %s", host, ErrnoText(errno)));
    }
    std::string text = gai_strerror(rc);
    if (!text.empty())
      text[0] =
          static_cast<char>(std::tolower(static_cast<unsigned char>(text[0])));
    return Error(Sprintf("lookup %s: %s", host, text));
  }
  std::unique_ptr<addrinfo, decltype(&freeaddrinfo)> owner(list, freeaddrinfo);
  const addrinfo* pick = nullptr;
  for (const addrinfo* a = list; a; a = a->ai_next) {
    if (a->ai_family == AF_INET) {
      pick = a;
      break;
    }
    if (a->ai_family == AF_INET6 && !pick) pick = a;
  }
  if (!pick) return Error(Sprintf("lookup %s: no such host", host));
  asio::ip::icmp::endpoint endpoint;
  endpoint.resize(pick->ai_addrlen);
  std::memcpy(endpoint.data(), pick->ai_addr, pick->ai_addrlen);
  return TargetText(endpoint.address());
}

Result<EchoStatistics> RunEcho(const std::string& address,
                               const EchoSettings& settings,
                               const EchoReplyFn& on_reply) {
  boost::system::error_code ec;
  asio::ip::address target = asio::ip::make_address(address, ec);
  if (ec) return Error(Sprintf("%s: not an IP address", address));
  const int count = std::clamp(settings.count, 0, 65536);
  EventQueue queue;
  EchoSocket socket(target, static_cast<uint16_t>(next_identifier++),
                    RandomPayload(settings.payload_size), queue);
  if (Error e = socket.Open()) return e;

  EchoStatistics stats;
  std::vector<std::optional<Clock::time_point>> sent_at(count);
  std::vector<bool> answered(count);
  const Clock::time_point start = Clock::now();
  const Clock::time_point deadline = start + settings.limit;
  Clock::time_point next_send = start;
  int requested = 0;
  while (stats.received < count) {
    Clock::time_point now = Clock::now();
    if (now >= deadline) break;
    if (requested < count && now >= next_send) {
      socket.Send(requested++);
      next_send += settings.interval;
    }
    Clock::time_point wake =
        requested < count ? std::min(deadline, next_send) : deadline;
    for (Event& event : queue.TakeUntil(wake)) {
      switch (event.kind) {
        case Event::Kind::kFailed:
          return Error(std::move(event.error));
        case Event::Kind::kSent:
          sent_at[event.seq] = event.at;
          ++stats.sent;
          break;
        case Event::Kind::kReply: {
          // The request goes out before its reply can be read, on the
          // socket's one thread, so its kSent is already here.
          if (event.seq >= count || !sent_at[event.seq] ||
              answered[event.seq] || stats.received == count) {
            break;
          }
          answered[event.seq] = true;
          EchoResult result;
          result.bytes = event.bytes;
          result.from = std::move(event.from);
          result.seq = event.seq;
          result.rtt = event.at - *sent_at[event.seq];
          ++stats.received;
          stats.rtts.push_back(result.rtt);
          if (!on_reply(result)) return Error("reader gone");
          break;
        }
      }
    }
  }
  return stats;
}

}  // namespace hallorn
