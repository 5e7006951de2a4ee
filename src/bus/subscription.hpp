// Internal to the bus module: the subscription behind RedisClient::Subscribe.
#pragma once

#include <memory>
#include <string>

#include "bus/redis.hpp"

namespace hallorn::bus::detail {

// Starts the subscription's thread, which connects, subscribes and keeps
// doing so after every dropped connection until the Subscription is
// destroyed. Independent of the RedisClient it came from.
std::unique_ptr<Subscription> StartSubscription(const RedisOptions& options,
                                                std::string channel);

}  // namespace hallorn::bus::detail
