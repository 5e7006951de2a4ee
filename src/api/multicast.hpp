// The nine multicast audio groups the device plays, by priority.
#pragma once

#include <boost/describe.hpp>
#include <cstdint>
#include <string>
#include <vector>

#include "api/context.hpp"
#include "http/message.hpp"
#include "json/record.hpp"

namespace hallorn::api {

// One group, stored under its priority n (9 the highest, 1 the lowest):
// name<n>, gpio<n>, flash<n>, screen<n> (screen model only) and
// address<n> = "rtp://@" address ":" port.
struct MulticastItem {
  int32_t priority = 0;
  std::string multicast_address;
  int32_t multicast_port = 0;
  std::string name;
  std::string gpio;
  std::string flash;
  std::string screen;
};
BOOST_DESCRIBE_STRUCT(MulticastItem, (),
                      (priority, multicast_address, multicast_port, name, gpio,
                       flash, screen))

struct Multicast {
  bool enable = false;
  int32_t network_caching = 0;
  json::FixedList<MulticastItem, 9> tableData;
};
BOOST_DESCRIBE_STRUCT(Multicast, (), (enable, network_caching, tableData))

void GetMulticast(const ApiContext& ctx, http::Request& r,
                  http::ResponseWriter& w);
void SetMulticast(const ApiContext& ctx, http::Request& r,
                  http::ResponseWriter& w);

}  // namespace hallorn::api
