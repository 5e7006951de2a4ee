/*
 * Opens a hiredis connection and moves commands and replies over it. Command does a full round
 * trip through hiredis; SendCommands only formats with hiredis and writes to the socket itself, so
 * it can tell how many commands left whole, and their replies must then be taken with ReadReply. A
 * broken connection shows as a null reply, with the reason left in the context for
 * ConnectionError.
 */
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
  // The remainder becomes microseconds: 2500 ms gives 2 s and 500000 us.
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
  // Set before SELECT, so that round trip runs under the command timeout too.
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
    // Lengths go along because a string_view need not end in a null byte and may contain one.
    lens.push_back(a.size());
  }
  return ReplyPtr(static_cast<redisReply*>(redisCommandArgv(
      c, static_cast<int>(args.size()), argv.data(), lens.data())));
}

Sent SendCommands(redisContext* c, std::span<const Args* const> commands,
                  std::string& buffer) {
  buffer.clear();
  // These offsets turn a byte count into a command count: with commands of 30 and 40 bytes the
  // ends are 30 and 70, so 50 bytes written means one whole command and the second cut short.
  std::vector<size_t> ends;  // offset just past each command
  ends.reserve(commands.size());
  std::vector<const char*> argv;
  std::vector<size_t> lens;
  for (const Args* args : commands) {
    argv.clear();
    lens.clear();
    for (std::string_view a : *args) {
      argv.push_back(a.data());
      lens.push_back(a.size());
    }
    char* cmd = nullptr;
    int len = redisFormatCommandArgv(&cmd, static_cast<int>(args->size()),
                                     argv.data(), lens.data());
    if (len < 0) return {0, Error("redis: out of memory"), false};
    buffer.append(cmd, static_cast<size_t>(len));
    redisFreeCommand(cmd);
    ends.push_back(buffer.size());
  }
  size_t written = 0;
  Sent sent;
  while (written < buffer.size()) {
    // MSG_NOSIGNAL: a peer gone is an error here, never SIGPIPE.
    ssize_t n = send(c->fd, buffer.data() + written, buffer.size() - written,
                     MSG_NOSIGNAL);
    if (n >= 0) {
      written += static_cast<size_t>(n);
      continue;
    }
    int err = errno;
    if (err == EINTR) continue;
    // On a blocking socket EAGAIN means the write timeout ran out, so it is reported as a timeout.
    sent.error =
        Error(err == EAGAIN || err == EWOULDBLOCK ? std::string("i/o timeout")
                                                  : ErrnoText(err));
    sent.reset = err == EPIPE || err == ECONNRESET;
    break;
  }
  while (sent.whole < ends.size() && ends[sent.whole] <= written) ++sent.whole;
  return sent;
}

ReplyPtr ReadReply(redisContext* c) {
  void* reply = nullptr;
  // SendCommands leaves nothing in hiredis's own output buffer, so after it this call only reads.
  if (redisGetReply(c, &reply) != REDIS_OK) return nullptr;
  return ReplyPtr(static_cast<redisReply*>(reply));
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
  // Peeking leaves a waiting byte in place, and an open connection with nothing to read gives
  // EAGAIN, which counts as not closed.
  ssize_t n = recv(c->fd, &byte, 1, MSG_PEEK | MSG_DONTWAIT);
  if (n < 0) return errno != EAGAIN && errno != EWOULDBLOCK && errno != EINTR;
  // EOF, or bytes nobody asked for: either way the stream is out of step.
  return true;
}

}  // namespace hallorn::bus::detail
