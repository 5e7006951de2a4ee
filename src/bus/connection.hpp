// One hiredis connection, as the command pipeline and the subscriptions open
// it. Internal to the bus module. Not thread-safe: one user per connection.
#pragma once

#include <hiredis/hiredis.h>

#include <chrono>
#include <memory>
#include <span>
#include <string>
#include <string_view>
#include <vector>

#include "bus/redis.hpp"
#include "common/error.hpp"

namespace hallorn::bus::detail {

struct ContextFree {
  void operator()(redisContext* c) const { redisFree(c); }
};
using ContextPtr = std::unique_ptr<redisContext, ContextFree>;

struct ReplyFree {
  void operator()(redisReply* r) const { freeReplyObject(r); }
};
using ReplyPtr = std::unique_ptr<redisReply, ReplyFree>;

// Connects with the connect timeout, sets the command timeout (zero: reads
// wait without limit) and keep-alive, and selects the database.
Result<ContextPtr> Connect(const RedisOptions& options,
                           std::chrono::milliseconds command_timeout);

// Sets the read and write timeout of the socket; zero means none.
void SetTimeout(redisContext* c, std::chrono::milliseconds timeout);

// Sends one command with binary-safe arguments and reads its reply. A null
// reply means the connection is broken (c->err says why); an error reply
// leaves it usable.
ReplyPtr Command(redisContext* c, const std::vector<std::string_view>& args);

using Args = std::vector<std::string_view>;

// How far a pipelined write got.
struct Sent {
  size_t whole = 0;  // commands whose every byte was written
  Error error;       // why the write stopped short
  // The connection was reset or closed before the write: the commands not
  // sent whole never ran and may be sent again on a new connection.
  bool reset = false;
};

// Writes the commands in one send (more only when the socket takes part of
// it), within the connection's write timeout; `buffer` is reused scratch.
// Their replies are then read one by one with ReadReply, in order.
Sent SendCommands(redisContext* c, std::span<const Args* const> commands,
                  std::string& buffer);

// The reply of the next command sent; null when the connection broke
// (c->err says why).
ReplyPtr ReadReply(redisContext* c);

// The error of a broken connection, or of an error reply.
Error ConnectionError(const redisContext* c);
Error ReplyError(const redisReply* r);

// Whether an idle connection was closed by the server (Redis restarted or
// dropped it); checked without blocking before a pooled connection is reused.
bool ClosedByPeer(const redisContext* c);

}  // namespace hallorn::bus::detail
