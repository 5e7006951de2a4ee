#include "bus/connection.hpp"

#include <sys/socket.h>
#include <sys/time.h>

#include <cerrno>
#include <string>

#include "common/format.hpp"

namespace hallorn::bus::detail {

namespace {

timeval ToTimeval(std::chrono::milliseconds d) {
  timeval tv{};
  tv.tv_sec = static_cast<time_t>(d.count() / 1000);
  tv.tv_usec = static_cast<suseconds_t>((d.count() % 1000) * 1000);
  return tv;
}

}  // namespace

void SetTimeout(redisContext* c, std::chrono::milliseconds timeout) {
  redisSetTimeout(c, ToTimeval(timeout));
}

Result<ContextPtr> Connect(const RedisOptions& options,
                           std::chrono::milliseconds command_timeout) {
  ContextPtr c(redisConnectWithTimeout(options.host.c_str(), options.port,
                                       ToTimeval(options.connect_timeout)));
  std::string address = Sprintf("%s:%d", options.host, options.port);
  if (!c) return Error(Sprintf("dial tcp %s: out of memory", address));
  if (c->err) return Error(Sprintf("dial tcp %s: %s", address, c->errstr));
  SetTimeout(c.get(), command_timeout);
  redisEnableKeepAlive(c.get());
  if (options.db != 0) {
    ReplyPtr r = Command(c.get(), {"SELECT", std::to_string(options.db)});
    if (!r) return ConnectionError(c.get());
    if (Error e = ReplyError(r.get())) return e;
  }
  return c;
}

ReplyPtr Command(redisContext* c, const std::vector<std::string_view>& args) {
  std::vector<const char*> argv;
  std::vector<size_t> lens;
  argv.reserve(args.size());
  lens.reserve(args.size());
  for (std::string_view a : args) {
    argv.push_back(a.data());
    lens.push_back(a.size());
  }
  return ReplyPtr(static_cast<redisReply*>(redisCommandArgv(
      c, static_cast<int>(args.size()), argv.data(), lens.data())));
}

Error ConnectionError(const redisContext* c) {
  if (c->err == REDIS_ERR_EOF) return Error("EOF");
  return Error(c->errstr[0] ? c->errstr : "connection broken");
}

Error ReplyError(const redisReply* r) {
  if (r->type != REDIS_REPLY_ERROR) return Error();
  return Error(std::string(r->str, r->len));
}

bool ClosedByPeer(const redisContext* c) {
  char byte;
  ssize_t n = recv(c->fd, &byte, 1, MSG_PEEK | MSG_DONTWAIT);
  if (n < 0) return errno != EAGAIN && errno != EWOULDBLOCK && errno != EINTR;
  // EOF, or bytes nobody asked for: either way the stream is out of step.
  return true;
}

}  // namespace hallorn::bus::detail
