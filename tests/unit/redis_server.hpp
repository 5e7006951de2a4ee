// A private redis-server for tests: its own free port, no persistence,
// stopped and started at will. Also a direct hiredis connection to look at
// what the code under test left there.
#pragma once

#include <hiredis/hiredis.h>
#include <netinet/in.h>
#include <signal.h>
#include <spawn.h>
#include <sys/socket.h>
#include <sys/wait.h>
#include <unistd.h>

#include <chrono>
#include <stdexcept>
#include <string>
#include <thread>
#include <vector>

// POSIX leaves this declaration to the program. Start passes it on, so the server inherits the
// test's environment.
extern char** environ;

namespace hallorn::testing_redis {

// Port 0 in the zeroed address lets the kernel choose, and getsockname reads the choice. The
// socket is closed before returning so that redis-server can bind the port.
inline int FreePort() {
  int fd = socket(AF_INET, SOCK_STREAM, 0);
  sockaddr_in addr{};
  addr.sin_family = AF_INET;
  addr.sin_addr.s_addr = htonl(INADDR_LOOPBACK);
  socklen_t len = sizeof addr;
  if (bind(fd, reinterpret_cast<sockaddr*>(&addr), sizeof addr) != 0 ||
      getsockname(fd, reinterpret_cast<sockaddr*>(&addr), &len) != 0) {
    close(fd);
    throw std::runtime_error("no free port");
  }
  close(fd);
  return ntohs(addr.sin_port);
}

// Owns one child process. The port stays the same for the object's life, so a server started again
// after Stop has the same address but no data. Copies are forbidden because two owners would stop
// the same process.
class RedisServer {
 public:
  RedisServer() : port_(FreePort()) { Start(); }
  ~RedisServer() { Stop(); }
  RedisServer(const RedisServer&) = delete;
  RedisServer& operator=(const RedisServer&) = delete;

  int port() const { return port_; }

  // Returns only once the server answers, so callers can connect at once. Call Stop first if one
  // is running, as pid_ remembers a single process.
  void Start() {
    std::string port = std::to_string(port_);
    std::vector<std::string> args = {
        "redis-server", "--port",      port,       "--bind",
        "127.0.0.1",    "--save",      "",         "--appendonly",
        "no",           "--daemonize", "no",       "--loglevel",
        "warning",      "--logfile",   "/dev/null"};
    std::vector<char*> argv;
    // The pointers lead into `args`, which must stay unchanged until the spawn.
    for (auto& a : args) argv.push_back(a.data());
    argv.push_back(nullptr);
    if (posix_spawnp(&pid_, "redis-server", nullptr, nullptr, argv.data(),
                     environ) != 0) {
      throw std::runtime_error("cannot start redis-server");
    }
    auto deadline = std::chrono::steady_clock::now() + std::chrono::seconds(5);
    while (std::chrono::steady_clock::now() < deadline) {
      if (Ping()) return;
      std::this_thread::sleep_for(std::chrono::milliseconds(20));
    }
    throw std::runtime_error("redis-server did not come up");
  }

  void Stop() {
    // Makes a second Stop harmless. It also keeps -1 from kill, which would signal every process
    // it may reach.
    if (pid_ <= 0) return;
    kill(pid_, SIGTERM);
    // Waits until the process has ended, so that Start can bind the port again.
    waitpid(pid_, nullptr, 0);
    pid_ = -1;
  }

  // One command on a fresh connection; the reply's strings (an array's
  // elements, or the single value; "(nil)" for a missing one).
  std::vector<std::string> Command(std::vector<std::string> args) const {
    redisContext* c = redisConnect("127.0.0.1", port_);
    std::vector<std::string> out;
    if (c == nullptr || c->err) {
      if (c) redisFree(c);
      throw std::runtime_error("cannot reach the test redis-server");
    }
    std::vector<const char*> argv;
    std::vector<size_t> lens;
    // Lengths go along, so arguments may hold blanks or zero bytes.
    for (auto& a : args) {
      argv.push_back(a.data());
      lens.push_back(a.size());
    }
    auto* r = static_cast<redisReply*>(redisCommandArgv(
        c, static_cast<int>(args.size()), argv.data(), lens.data()));
    // Without a reply the result stays empty.
    if (r != nullptr) {
      auto text = [](const redisReply* e) -> std::string {
        if (e->type == REDIS_REPLY_INTEGER) return std::to_string(e->integer);
        if (e->type == REDIS_REPLY_NIL) return "(nil)";
        return std::string(e->str, e->len);
      };
      if (r->type == REDIS_REPLY_ARRAY) {
        for (size_t i = 0; i < r->elements; ++i)
          out.push_back(text(r->element[i]));
      } else {
        out.push_back(text(r));
      }
      freeReplyObject(r);
    }
    redisFree(c);
    return out;
  }

 private:
  bool Ping() const {
    // 200000 microseconds, 0.2 s per attempt.
    timeval tv{0, 200000};
    redisContext* c = redisConnectWithTimeout("127.0.0.1", port_, tv);
    bool ok = c != nullptr && !c->err;
    if (ok) {
      auto* r = static_cast<redisReply*>(redisCommand(c, "PING"));
      // Only a status reply counts; an error reply means not ready yet.
      ok = r != nullptr && r->type == REDIS_REPLY_STATUS;
      if (r) freeReplyObject(r);
    }
    if (c) redisFree(c);
    return ok;
  }

  int port_;
  // -1 while no server runs.
  pid_t pid_ = -1;
};

}  // namespace hallorn::testing_redis
