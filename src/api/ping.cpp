#include "api/ping.hpp"

#include <algorithm>
#include <bit>
#include <cmath>
#include <numeric>

#include "api/binding.hpp"
#include "common/duration.hpp"
#include "common/format.hpp"
#include "common/log.hpp"
#include "json/encode.hpp"

namespace hallorn::api {

namespace {

using std::chrono::nanoseconds;

constexpr std::string_view kDecodePingFailure = "decode ping failure";

struct RoundTrips {
  nanoseconds min{0};
  nanoseconds avg{0};
  nanoseconds max{0};
  nanoseconds stddev{0};
};

// An unsigned 128-bit sum, in plain 64-bit arithmetic so that every
// processor (32-bit ARM has no 128-bit integer type) gives the same digits.
class WideSum {
 public:
  void Add(uint64_t v) {
    lo_ += v;
    if (lo_ < v) ++hi_;
  }
  // Adds a * b, the full 128-bit product.
  void AddProduct(uint64_t a, uint64_t b) {
    const uint64_t a_lo = a & 0xffffffffu, a_hi = a >> 32;
    const uint64_t b_lo = b & 0xffffffffu, b_hi = b >> 32;
    const uint64_t ll = a_lo * b_lo, lh = a_lo * b_hi, hl = a_hi * b_lo;
    const uint64_t mid = (ll >> 32) + (lh & 0xffffffffu) + (hl & 0xffffffffu);
    const uint64_t lo = (mid << 32) | (ll & 0xffffffffu);
    const uint64_t hi = a_hi * b_hi + (lh >> 32) + (hl >> 32) + (mid >> 32);
    lo_ += lo;
    hi_ += hi + (lo_ < lo ? 1 : 0);
  }
  // The quotient truncated, by long division (n is the number of replies).
  WideSum DividedBy(uint64_t n) const {
    WideSum q;
    uint64_t rem = 0;
    for (int bit = 127; bit >= 0; --bit) {
      const uint64_t carry = rem >> 63;
      const uint64_t word = bit >= 64 ? hi_ : lo_;
      rem = (rem << 1) | ((word >> (bit % 64)) & 1);
      if (carry != 0 || rem >= n) {
        rem -= n;
        (bit >= 64 ? q.hi_ : q.lo_) |= uint64_t{1} << (bit % 64);
      }
    }
    return q;
  }
  uint64_t Low() const { return lo_; }
  // Rounded once to the nearest double: the bits below the top 64 are
  // folded into one sticky bit, which keeps ties and halves apart.
  double ToDouble() const {
    if (hi_ == 0) return static_cast<double>(lo_);
    const int shift = 64 - std::countl_zero(hi_);
    uint64_t top = (hi_ << (64 - shift)) | (shift == 64 ? 0 : lo_ >> shift);
    if ((lo_ << (64 - shift)) != 0) top |= 1;
    return std::ldexp(static_cast<double>(top), shift);
  }

 private:
  uint64_t hi_ = 0;
  uint64_t lo_ = 0;
};

// Whole nanoseconds throughout, the mean and the deviation truncated; the
// sums are kept wide so that long round trips cannot overflow them.
RoundTrips Summarize(const std::vector<nanoseconds>& rtts) {
  RoundTrips s;
  if (rtts.empty()) return s;
  auto [min, max] = std::minmax_element(rtts.begin(), rtts.end());
  s.min = *min;
  s.max = *max;
  const uint64_t n = rtts.size();
  // Round trips are never negative.
  WideSum total;
  for (nanoseconds rtt : rtts) total.Add(static_cast<uint64_t>(rtt.count()));
  s.avg = nanoseconds(static_cast<int64_t>(total.DividedBy(n).Low()));
  WideSum squares;
  for (nanoseconds rtt : rtts) {
    const int64_t d = rtt.count() - s.avg.count();
    const uint64_t magnitude =
        d < 0 ? uint64_t{0} - static_cast<uint64_t>(d) : static_cast<uint64_t>(d);
    squares.AddProduct(magnitude, magnitude);
  }
  s.stddev = nanoseconds(
      static_cast<int64_t>(std::sqrt(squares.DividedBy(n).ToDouble())));
  return s;
}

// Each line goes out as one JSON string and a line feed, sent at once.
class LineStream {
 public:
  explicit LineStream(http::ResponseWriter& w) : w_(w) {}

  bool open() const { return open_; }

  bool Write(std::string_view line) {
    std::string out;
    json::AppendJsonString(out, line);
    out += '\n';
    open_ = open_ && w_.Write(out);
    return open_;
  }

  bool Flush() {
    open_ = open_ && w_.Flush();
    return open_;
  }

  bool Send(std::string_view line) { return Write(line) && Flush(); }

 private:
  http::ResponseWriter& w_;
  bool open_ = true;
};

}  // namespace

std::string PingFirstLine(const std::string& host, const std::string& address) {
  return Sprintf("PING %s (%s):", host, address);
}

std::string PingReplyLine(const EchoResult& reply) {
  return Sprintf("%d bytes from %s: icmp_seq=%d time=%v", reply.bytes,
                 reply.from, reply.seq, DurationText(reply.rtt));
}

std::vector<std::string> PingStatisticsLines(const std::string& host,
                                             const EchoStatistics& stats) {
  // A run always sends its first request, so `sent` is 0 only in a run
  // that failed; it must not print NaN all the same.
  double loss =
      stats.sent > 0 ? 100.0 * (stats.sent - stats.received) / stats.sent : 0.0;
  RoundTrips rt = Summarize(stats.rtts);
  return {
      Sprintf("--- %s ping statistics ---", host),
      Sprintf("%d packets transmitted, %d packets received, %v%% packet loss",
              stats.sent, stats.received, loss),
      Sprintf("round-trip min/avg/max/stddev = %v/%v/%v/%v",
              DurationText(rt.min), DurationText(rt.avg), DurationText(rt.max),
              DurationText(rt.stddev)),
  };
}

void Ping(const ApiContext& /*ctx*/, http::Request& r,
          http::ResponseWriter& w) {
  LogDebug("Ping");
  PingParms in;
  if (!DecodeBody(r, w, kDecodePingFailure, in)) return;
  // The client sees the head at once, before the first reply is in.
  w.header().Set("Transfer-Encoding", "chunked");
  w.WriteHeader(200);
  w.Flush();
  LineStream out(w);

  Result<std::string> address = ResolveEchoTarget(in.Host);
  if (!address.ok()) {
    LogWarning("ping %s: %v", in.Host, address.error());
    out.Send("PING error " + address.error().text());
    return;
  }
  if (!out.Send(PingFirstLine(in.Host, *address))) return;
  Result<EchoStatistics> stats =
      RunEcho(*address, EchoSettings{}, [&out](const EchoResult& reply) {
        return out.Send(PingReplyLine(reply));
      });
  if (!out.open()) return;  // the client went away
  if (!stats.ok()) {
    LogWarning("ping %s: %v", in.Host, stats.error());
    out.Send("PING error " + stats.error().text());
    return;
  }
  for (const std::string& line : PingStatisticsLines(in.Host, *stats)) {
    out.Write(line);
  }
  out.Flush();
}

}  // namespace hallorn::api
