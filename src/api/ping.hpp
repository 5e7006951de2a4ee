// The echo test from the device to a host, streamed to the client line by
// line as it runs.
#pragma once

#include <boost/describe.hpp>
#include <string>
#include <vector>

#include "api/context.hpp"
#include "device/echo.hpp"
#include "http/message.hpp"

namespace hallorn::api {

// The member is matched without regard to case, so "host" works too.
struct PingParms {
  std::string Host;
};
BOOST_DESCRIBE_STRUCT(PingParms, (), (Host))

// The lines of a run, without their JSON quoting.
std::string PingFirstLine(const std::string& host, const std::string& address);
std::string PingReplyLine(const EchoResult& reply);
// The three closing lines: counts, loss and round-trip summary.
std::vector<std::string> PingStatisticsLines(const std::string& host,
                                             const EchoStatistics& stats);

// POST /api/ping: {"Host": name or address}. Four echo requests a second
// apart; ends at the fourth reply or after 8 seconds.
void Ping(const ApiContext& ctx, http::Request& r, http::ResponseWriter& w);

}  // namespace hallorn::api
