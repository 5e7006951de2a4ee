#include "api/ping.hpp"

#include <algorithm>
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

// Whole nanoseconds throughout, the mean and the deviation truncated; the
// sums are kept wide so that long round trips cannot overflow them.
RoundTrips Summarize(const std::vector<nanoseconds>& rtts) {
  RoundTrips s;
  if (rtts.empty()) return s;
  auto [min, max] = std::minmax_element(rtts.begin(), rtts.end());
  s.min = *min;
  s.max = *max;
  const auto n = static_cast<__int128>(rtts.size());
  __int128 total = 0;
  for (nanoseconds rtt : rtts) total += rtt.count();
  s.avg = nanoseconds(static_cast<int64_t>(total / n));
  __int128 squares = 0;
  for (nanoseconds rtt : rtts) {
    __int128 d = rtt.count() - s.avg.count();
    squares += d * d;
  }
  s.stddev = nanoseconds(
      static_cast<int64_t>(std::sqrt(static_cast<double>(squares / n))));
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
