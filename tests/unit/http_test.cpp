// Real servers on 127.0.0.1, driven by the curl program.
#include <arpa/inet.h>
#include <gtest/gtest.h>
#include <netinet/in.h>
#include <openssl/ssl.h>
#include <poll.h>
#include <sys/socket.h>
#include <unistd.h>

#include <atomic>
#include <chrono>
#include <condition_variable>
#include <cstdio>
#include <filesystem>
#include <fstream>
#include <future>
#include <memory>
#include <mutex>
#include <random>
#include <string>
#include <thread>
#include <utility>
#include <vector>

#include "http/handler_pool.hpp"
#include "http/identity.hpp"
#include "http/post_client.hpp"
#include "http/router.hpp"
#include "http/server.hpp"
#include "http/server_core.hpp"
#include "support/run_command.hpp"
#include "support/stream_probe.hpp"

namespace hallorn::http {
namespace {

using Clock = std::chrono::steady_clock;
using namespace std::chrono_literals;

// Built on the steady clock, so a change of the system time cannot disturb the bounds that the
// timeout tests put on the result.
double SecondsSince(Clock::time_point start) {
  return std::chrono::duration<double>(Clock::now() - start).count();
}

// Waits for `done` to hold, checking it every few milliseconds; false when
// it still does not after `limit`.
template <class Predicate>
bool WaitFor(Predicate done, std::chrono::milliseconds limit = 3s) {
  // The condition is checked before the clock, so one that already holds returns true without a
  // sleep. The limit is looked at only between checks: a check that itself blocks, such as a curl
  // run or a recv, can carry the wait past it.
  auto end = Clock::now() + limit;
  while (!done()) {
    if (Clock::now() > end) return false;
    std::this_thread::sleep_for(10ms);
  }
  return true;
}

using testing_support::Curl;
using testing_support::RunCommand;

// The identity is made on the first call and shared by all later ones, so each server in the
// process that uses it presents the same certificate. If making it fails, the failure is recorded
// and an empty identity is returned, which spares the callers from dereferencing an error.
const Identity& TestIdentity() {
  static const Identity identity = [] {
    auto made = CreateSelfSignedIdentity("hallorn-test");
    EXPECT_TRUE(made.ok()) << made.error().str();
    return made.ok() ? *made : Identity{};
  }();
  return identity;
}

enum class Mode { kPlain, kTlsKeyPair, kTlsFiles };

// Room for the multi-megabyte bodies of the transfer tests.
ServerOptions BigBodies() {
  ServerOptions options;
  // 64 << 20 is 67,108,864 bytes, well above the 3 MiB and 5 MiB bodies that are sent to servers
  // with these options.
  options.max_body_bytes = 64 << 20;
  return options;
}

// A server serving on a thread of its own until the test ends.
class TestServer {
 public:
  // This constructor and the next only build the Server, from a plain handler or from a router,
  // and delegate to the one below, which does the listening and starts the thread.
  TestServer(Handler handler, Mode mode, ServerOptions options = {})
      : TestServer(std::make_unique<Server>(std::move(handler), options),
                   mode) {}
  TestServer(std::shared_ptr<const RequestRouter> router, Mode mode,
             ServerOptions options = {})
      : TestServer(std::make_unique<Server>(std::move(router), options), mode) {
  }

  TestServer(std::unique_ptr<Server> server, Mode mode)
      : server_(std::move(server)) {
    // Listening happens on the caller's thread, before the serving thread exists. Once the
    // constructor returns the port is known and a client can connect, even if Serve has not run
    // yet. Port 0 lets the kernel choose a free one, so servers of parallel test runs do not
    // collide.
    Error err = server_->Listen("127.0.0.1", 0);
    EXPECT_FALSE(err) << err.str();
    std::string cert_file, key_file;
    if (mode == Mode::kTlsFiles) {
      // The process id and the port together keep the directory apart from those of other test
      // processes and of other servers alive in this one.
      dir_ = std::filesystem::temp_directory_path() /
             ("http_test_" + std::to_string(getpid()) + "_" +
              std::to_string(server_->port()));
      std::filesystem::create_directories(dir_);
      cert_file = (dir_ / "server.crt").string();
      key_file = (dir_ / "server.key").string();
      // Each temporary stream is destroyed at the end of its statement, which flushes and closes
      // the file. Both files are therefore complete before the thread below opens them.
      std::ofstream(cert_file) << TestIdentity().certificate_pem;
      std::ofstream(key_file) << TestIdentity().key_pem;
    }
    // The mode and the paths are captured by value because the constructor's locals may be gone
    // when the thread reads them. Starting the thread here and not in the initializer list matters
    // too: result_ and dir_ are declared after thread_ and must be constructed before the thread
    // writes to result_.
    thread_ = std::thread([this, mode, cert_file, key_file] {
      switch (mode) {
        case Mode::kPlain:
          result_ = server_->Serve();
          break;
        case Mode::kTlsKeyPair:
          // The certificate's textual dump may precede its PEM block.
          result_ = server_->ServeTlsKeyPair(
              {"Certificate:\n    Data:\n        Version: 3 (0x2)\n" +
                   TestIdentity().certificate_pem,
               TestIdentity().key_pem});
          break;
        case Mode::kTlsFiles:
          result_ = server_->ServeTlsFiles(cert_file, key_file);
          break;
      }
    });
  }

  // The order counts: Shutdown makes the Serve call return, the join makes result_ readable
  // without a lock, and only then do the key files go. Tests declare the state their handlers
  // capture before the server, so that it is still alive while this destructor waits for the
  // serving thread.
  ~TestServer() {
    server_->Shutdown();
    thread_.join();
    EXPECT_EQ(result_.str(), "http: Server closed");
    if (!dir_.empty()) std::filesystem::remove_all(dir_);
  }

  int port() const { return server_->port(); }
  std::string Url(const std::string& path, bool tls = false) const {
    return std::string(tls ? "https" : "http") +
           "://127.0.0.1:" + std::to_string(port()) + path;
  }

 private:
  std::unique_ptr<Server> server_;
  std::thread thread_;
  Error result_;
  std::filesystem::path dir_;
};

// What a handler saw, for checks after the reply.
struct Seen {
  // Handlers run on threads of the server while the test reads from its own, so both sides take
  // the lock. Get returns a copy, which the test can index after the lock is released.
  std::mutex mutex;
  std::vector<Request> requests;

  void Add(const Request& r) {
    std::lock_guard lock(mutex);
    requests.push_back(r);
  }
  std::vector<Request> Get() {
    std::lock_guard lock(mutex);
    return requests;
  }
};

std::string RandomBytes(size_t n) {
  // The fixed seed gives the same bytes on every run. Each character keeps the low 8 bits of one
  // generator output, so zero bytes and line breaks occur too, and a shorter result is a prefix of
  // a longer one.
  std::mt19937 gen(42);
  std::string out(n, '\0');
  for (char& c : out) c = static_cast<char>(gen());
  return out;
}

std::string WriteTempFile(const std::string& name, const std::string& data) {
  // The process id keeps parallel test processes apart, but within one process the name alone
  // tells files apart, so two files needed at the same time must have different names. The caller
  // removes the file.
  auto path = std::filesystem::temp_directory_path() /
              (name + "_" + std::to_string(getpid()));
  std::ofstream(path, std::ios::binary) << data;
  return path.string();
}

// A connection to the server on 127.0.0.1, from `source` (another address
// of 127/8) when given.
int ConnectLoopback(int port, const char* source = nullptr) {
  // Returns a connected descriptor that the caller must close, or -1 when the bind or the connect
  // fails; in those cases the socket has already been closed here.
  int fd = socket(AF_INET, SOCK_STREAM, 0);
  if (source) {
    // The local port stays zero, so the kernel picks one and only the address is fixed. This is
    // how one test process can appear to the server as several clients.
    sockaddr_in local{};
    local.sin_family = AF_INET;
    inet_pton(AF_INET, source, &local.sin_addr);
    if (bind(fd, reinterpret_cast<sockaddr*>(&local), sizeof local) != 0) {
      close(fd);
      return -1;
    }
  }
  sockaddr_in address{};
  address.sin_family = AF_INET;
  address.sin_port = htons(static_cast<uint16_t>(port));
  address.sin_addr.s_addr = htonl(INADDR_LOOPBACK);
  if (connect(fd, reinterpret_cast<sockaddr*>(&address), sizeof address) != 0) {
    close(fd);
    return -1;
  }
  // Without this limit a recv on a silent server would block the test for good. After three
  // seconds it returns -1 instead, and the OpenSSL reads over the same descriptor fail in the same
  // way.
  timeval timeout{3, 0};
  setsockopt(fd, SOL_SOCKET, SO_RCVTIMEO, &timeout, sizeof timeout);
  return fd;
}

// A handler that answers with the body's size and hash.
void EchoBodySummary(Request& r, ResponseWriter& w) {
  // The size and hash stand in for the body, so that megabytes of random bytes need not come back
  // through curl's output. std::hash is only required to agree with itself within one run of a
  // program, which is enough because server and test share the process.
  w.Write(std::to_string(r.body.size()) + " " +
          std::to_string(std::hash<std::string>()(r.body)));
}

TEST(HttpServer, PlainGetCarriesRequestAndReplyHeaders) {
  Seen seen;
  TestServer server(
      [&](Request& r, ResponseWriter& w) {
        seen.Add(r);
        if (r.path == "/page") {
          // No Content-Type is set here, so the server has to derive it from the body. The leading
          // blanks check that they do not hide the markup: this reply is expected as text/html,
          // while "hello world" below is expected as text/plain.
          w.Write("  <html><body>hi</body></html>");
          return;
        }
        w.header().Set("X-Reply", "one");
        w.header().Add("X-Multi", "a");
        w.header().Add("x-multi", "b");
        w.WriteHeader(202);
        w.WriteHeader(500);  // the first call wins
        // Two writes make one reply: 6 bytes and 5 bytes, hence the Content-Length of 11 expected
        // below. That length can only be sent if the server holds the body back until the handler
        // is done.
        w.Write("hello ");
        w.Write("world");
      },
      Mode::kPlain);

  // Two URLs in one curl call share one kept-alive connection.
  auto result = RunCommand(Curl("-i -H 'X-Thing: 1' -H 'X-Thing: 2' '" +
                                server.Url("/a/b?v=2&w") + "' '" +
                                server.Url("/page") + "'"));
  ASSERT_EQ(result.status, 0);
  const std::string& out = result.output;
  EXPECT_NE(out.find("HTTP/1.1 202 Accepted\r\n"), std::string::npos) << out;
  EXPECT_NE(out.find("X-Reply: one\r\n"), std::string::npos);
  EXPECT_NE(out.find("X-Multi: a\r\nx-multi: b\r\n"), std::string::npos);
  EXPECT_NE(out.find("Content-Length: 11\r\n"), std::string::npos);
  EXPECT_NE(out.find("Content-Type: text/plain; charset=utf-8\r\n"),
            std::string::npos);
  EXPECT_NE(out.find("\r\n\r\nhello world"), std::string::npos);
  EXPECT_NE(out.find("Content-Type: text/html; charset=utf-8\r\n"),
            std::string::npos);

  auto requests = seen.Get();
  ASSERT_EQ(requests.size(), 2u);
  const Request& r = requests[0];
  EXPECT_EQ(r.method, "GET");
  EXPECT_EQ(r.target, "/a/b?v=2&w");
  EXPECT_EQ(r.path, "/a/b");
  EXPECT_EQ(r.raw_query, "v=2&w");
  EXPECT_EQ(r.proto, "HTTP/1.1");
  EXPECT_EQ(r.host, "127.0.0.1:" + std::to_string(server.port()));
  EXPECT_FALSE(r.tls);
  EXPECT_EQ(r.peer_address, "127.0.0.1");
  EXPECT_EQ(r.local_address, "127.0.0.1");
  EXPECT_EQ(r.local_port, server.port());
  // The name is looked up in another case than curl sent it, and the repeated field must give both
  // values in the order they arrived.
  EXPECT_EQ(r.header.Values("x-thing"), (std::vector<std::string>{"1", "2"}));
  EXPECT_EQ(r.header.Get("USER-AGENT").substr(0, 5), "curl/");
  EXPECT_EQ(requests[1].peer_port, r.peer_port);  // same connection
}

TEST(HttpServer, PostBodyReachesHandlerAfterContinue) {
  TestServer server(EchoBodySummary, Mode::kPlain, BigBodies());
  // Above 1 MiB curl asks "Expect: 100-continue" and waits for the answer
  // (a second at most) before it sends the body.
  std::string body = RandomBytes(3 << 20);
  std::string file = WriteTempFile("http_test_body", body);
  // curl's -v log goes to standard error, so 2>&1 is needed to get the interim "100 Continue" line
  // into the captured output together with the body.
  auto result = RunCommand(Curl("-v --data-binary @" + file + " " +
                                server.Url("/upload") + " 2>&1"));
  std::filesystem::remove(file);
  EXPECT_NE(result.output.find("< HTTP/1.1 100 Continue"), std::string::npos);
  // 3 << 20 bytes, so the line looked for starts with "3145728 " followed by the hash of what was
  // sent.
  EXPECT_NE(result.output.find("\n" + std::to_string(body.size()) + " " +
                               std::to_string(std::hash<std::string>()(body))),
            std::string::npos);
}

TEST(HttpServer, BodyOverLimitIsRefused) {
  std::atomic<int> calls = 0;
  ServerOptions options;
  options.max_body_bytes = 1000;
  TestServer server([&](Request&, ResponseWriter&) { ++calls; }, Mode::kPlain,
                    options);
  // The body of 2000 bytes is twice the limit of 1000. The reply's body is thrown away, so the
  // output is the bare status code, and the counter shows that the handler was not called for the
  // refused request.
  auto result =
      RunCommand(Curl("-o /dev/null -w '%{http_code}' --data-binary '" +
                      std::string(2000, 'x') + "' " + server.Url("/")));
  EXPECT_EQ(result.output, "413");
  EXPECT_EQ(calls, 0);
}

TEST(HttpServer, SlowHandlersRunInParallelAndStallNothing) {
  std::atomic<int> running = 0;
  std::promise<void> go;
  // A shared_future lets several handler threads wait for the same signal; a plain future can be
  // waited on through one owner only. One set_value then releases them all.
  std::shared_future<void> go_signal = go.get_future().share();
  TestServer server(
      [&](Request& r, ResponseWriter& w) {
        if (r.path == "/slow") {
          // Counted before the wait, and no slow handler gets past the wait until the test gives
          // the signal. A count of 2 therefore proves that both are inside at the same moment, not
          // one after the other.
          ++running;
          go_signal.wait();
        }
        w.Write("done");
      },
      Mode::kPlain);

  auto slow1 = std::async(std::launch::async, [&] {
    return RunCommand(Curl(server.Url("/slow")));
  });
  auto slow2 = std::async(std::launch::async, [&] {
    return RunCommand(Curl(server.Url("/slow")));
  });
  // Both slow handlers hold their threads at once, and another request is
  // answered meanwhile.
  ASSERT_TRUE(WaitFor([&] { return running == 2; }, 10s));
  EXPECT_EQ(RunCommand(Curl(server.Url("/fast"))).output, "done");
  go.set_value();
  EXPECT_EQ(slow1.get().output, "done");
  EXPECT_EQ(slow2.get().output, "done");
}

using testing_support::StreamProbe;

TEST(HttpServer, StreamedReplyArrivesInPiecesOverHttp1) {
  StreamProbe probe;
  TestServer server(probe.MakeHandler(), Mode::kPlain);
  // -N switches off curl's own output buffering, so pieces become visible as they arrive and not
  // in one lump at the end.
  std::string out = probe.ReadStream(Curl("-N -i " + server.Url("/ping")));
  EXPECT_NE(out.find("Transfer-Encoding: chunked\r\n"), std::string::npos)
      << out;
  // The first piece leaves before the handler has finished, when the total length is not yet
  // known. Over HTTP/1.1 the body is then marked off by chunks, and a Content-Length must not
  // appear beside them.
  EXPECT_EQ(out.find("Content-Length"), std::string::npos);
  EXPECT_NE(out.find("\r\n\r\nping 1\nping 2\n"), std::string::npos);
  EXPECT_FALSE(probe.handler_waited_in_vain);
}

TEST(HttpServer, StreamedReplyArrivesInPiecesOverHttp2) {
  StreamProbe probe;
  // The key files mode is used because it is the one that negotiates HTTP/2. That protocol has no
  // chunked encoding, its own frames mark the end of the body, so only the status and the pieces
  // are checked here.
  TestServer server(probe.MakeHandler(), Mode::kTlsFiles);
  std::string out =
      probe.ReadStream(Curl("-k --http2 -N -i " + server.Url("/ping", true)));
  EXPECT_NE(out.find("HTTP/2 200"), std::string::npos) << out;
  EXPECT_NE(out.find("\r\n\r\nping 1\nping 2\n"), std::string::npos);
  EXPECT_FALSE(probe.handler_waited_in_vain);
}

TEST(HttpServer, DefaultIdentityNeedsTls13AndNeverSpeaksHttp2) {
  Seen seen;
  TestServer server(
      [&](Request& r, ResponseWriter& w) {
        seen.Add(r);
        w.Write(r.proto);
      },
      Mode::kTlsKeyPair);
  // A client that stops at TLS 1.2 must fail in the handshake. curl then exits with an error and
  // the handler sees nothing, which is why a single request is counted at the end.
  auto old_client =
      RunCommand(Curl("-k --tlsv1.2 --tls-max 1.2 " + server.Url("/", true)));
  EXPECT_NE(old_client.status, 0);
  auto result = RunCommand(
      Curl("-k --http2 -w ' %{http_version}' " + server.Url("/x", true)));
  // The handler answers with the protocol it saw and curl appends the one it used: "HTTP/1.1" and
  // " 1.1". Both ends must agree although curl offered HTTP/2.
  EXPECT_EQ(result.output, "HTTP/1.1 1.1");
  auto requests = seen.Get();
  ASSERT_EQ(requests.size(), 1u);
  EXPECT_TRUE(requests[0].tls);
}

TEST(HttpServer, FilesIdentityNegotiatesHttp2) {
  Seen seen;
  TestServer server(
      [&](Request& r, ResponseWriter& w) {
        seen.Add(r);
        if (r.path == "/upload") return EchoBodySummary(r, w);
        // Connection-specific fields must not reach an HTTP/2 client.
        w.header().Set("Connection", "keep-alive");
        // Set with capitals on purpose: HTTP/2 field names travel in lower case, so the client
        // must see "x-reply".
        w.header().Set("X-Reply", "yes");
        w.WriteHeader(201);
        w.Write("body of " + r.method);
      },
      Mode::kTlsFiles, BigBodies());

  auto result =
      RunCommand(Curl("-k --http2 -i -H 'X-Thing: 7' -d 'a=1' "
                      "-w '\n%{http_version}' '" +
                      server.Url("/h2/x?q=1", true) + "'"));
  ASSERT_EQ(result.status, 0) << result.output;
  const std::string& out = result.output;
  // An HTTP/2 status line has no reason phrase, so curl prints just these 11 characters before the
  // line break.
  EXPECT_EQ(out.substr(0, 11), "HTTP/2 201 ") << out;
  EXPECT_NE(out.find("x-reply: yes\r\n"), std::string::npos);
  // "body of " is 8 characters and "POST" is 4, which makes 12. The method is POST because of
  // curl's -d option.
  EXPECT_NE(out.find("content-length: 12\r\n"), std::string::npos);
  EXPECT_EQ(out.find("connection:"), std::string::npos);
  EXPECT_NE(out.find("\r\n\r\nbody of POST\n2"), std::string::npos);

  auto requests = seen.Get();
  ASSERT_EQ(requests.size(), 1u);
  const Request& r = requests[0];
  EXPECT_EQ(r.proto, "HTTP/2.0");
  EXPECT_EQ(r.method, "POST");
  EXPECT_EQ(r.target, "/h2/x?q=1");
  EXPECT_EQ(r.path, "/h2/x");
  EXPECT_EQ(r.raw_query, "q=1");
  // Over HTTP/2 curl names the host in the :authority pseudo-header instead of a Host field, and
  // the handler must still find it in r.host.
  EXPECT_EQ(r.host, "127.0.0.1:" + std::to_string(server.port()));
  EXPECT_EQ(r.header.Get("X-Thing"), "7");
  EXPECT_EQ(r.body, "a=1");
  EXPECT_TRUE(r.tls);

  // TLS 1.2 is enough here, and a body larger than the flow-control windows
  // arrives whole.
  std::string body = RandomBytes(5 << 20);
  std::string file = WriteTempFile("http_test_h2body", body);
  auto upload =
      RunCommand(Curl("-k --http2 --tlsv1.2 --tls-max 1.2 "
                      "-w ' %{http_version}' --data-binary @" +
                      file + " " + server.Url("/upload", true)));
  std::filesystem::remove(file);
  // Expected is "5242880 ", the hash and then " 2", the HTTP version curl reports. A body that
  // lost or repeated bytes at a window boundary would change the size or the hash.
  EXPECT_EQ(upload.output, std::to_string(body.size()) + " " +
                               std::to_string(std::hash<std::string>()(body)) +
                               " 2");
}

TEST(HttpServer, Http2StreamsOfOneConnectionRunInParallel) {
  Seen seen;
  std::atomic<int> arrived = 0;
  TestServer server(
      [&](Request& r, ResponseWriter& w) {
        seen.Add(r);
        // The counter only goes up. The second handler finds it at 2 straight away, and the first
        // sees it at its next check, so neither can miss the other.
        ++arrived;
        // Each handler waits for the other: they meet only when both run
        // at once.
        bool met = WaitFor([&] { return arrived == 2; }, 10s);
        w.Write(r.path + (met ? " together\n" : " alone\n"));
      },
      Mode::kTlsFiles);
  // -Z makes curl run the two transfers in parallel. The equal peer ports checked below prove that
  // they shared one connection, so the parallelism is between streams and not between connections.
  auto result = RunCommand(Curl("-k --http2 -Z " + server.Url("/one", true) +
                                " " + server.Url("/two", true)));
  EXPECT_NE(result.output.find("/one together\n"), std::string::npos)
      << result.output;
  EXPECT_NE(result.output.find("/two together\n"), std::string::npos);
  auto requests = seen.Get();
  ASSERT_EQ(requests.size(), 2u);
  EXPECT_EQ(requests[0].peer_port, requests[1].peer_port);
}

TEST(HttpServer, ReadTimeoutClosesStalledRequest) {
  std::atomic<int> calls = 0;
  ServerOptions options;
  options.read_timeout = 300ms;
  TestServer server([&](Request&, ResponseWriter&) { ++calls; }, Mode::kPlain,
                    options);

  int fd = ConnectLoopback(server.port());
  ASSERT_GE(fd, 0);
  // The head announces 100 bytes but only "abc" follows. The request stays incomplete, and only
  // the read timeout can end it.
  std::string partial =
      "POST / HTTP/1.1\r\nHost: x\r\nContent-Length: 100\r\n\r\nabc";
  ASSERT_EQ(send(fd, partial.data(), partial.size(), 0),
            static_cast<ssize_t>(partial.size()));
  // The clock starts after the send, possibly a little later than the server's own timer. That is
  // why the lower bound below is 0.2 s and not the full 0.3 s; the upper one of 1.5 s leaves room
  // for a busy machine.
  auto start = Clock::now();
  pollfd p{fd, POLLIN, 0};
  ASSERT_EQ(poll(&p, 1, 3000), 1);
  char buffer[256];
  // Zero is an orderly close and -1 a reset; both count as closed. A positive result would mean
  // that the server had sent some answer.
  EXPECT_LE(recv(fd, buffer, sizeof buffer, 0), 0);  // closed, no reply
  double seconds = SecondsSince(start);
  close(fd);
  EXPECT_GT(seconds, 0.2);
  EXPECT_LT(seconds, 1.5);
  EXPECT_EQ(calls, 0);
}

TEST(HttpServer, Http2StreamThatNeverEndsIsReset) {
  std::atomic<int> calls = 0;
  ServerOptions options;
  options.read_timeout = 300ms;
  TestServer server([&](Request&, ResponseWriter&) { ++calls; },
                    Mode::kTlsFiles, options);
  int fd = ConnectLoopback(server.port());
  ASSERT_GE(fd, 0);
  // An OpenSSL client context does not verify the peer unless told to, so the self-signed test
  // certificate is accepted.
  SSL_CTX* ctx = SSL_CTX_new(TLS_client_method());
  static const unsigned char kAlpn[] = "\x02h2";
  // ALPN lists each protocol as a length byte followed by its name: 2, 'h', '2'. That is 3 bytes,
  // so the literal's closing zero is left out of the count.
  SSL_CTX_set_alpn_protos(ctx, kAlpn, 3);
  SSL* ssl = SSL_new(ctx);
  SSL_set_fd(ssl, fd);
  ASSERT_EQ(SSL_connect(ssl), 1);
  // Preface, empty SETTINGS, then the HEADERS of a POST whose body never
  // comes (":method POST", ":path /", ":scheme https", ":authority x").
  std::string out = "PRI * HTTP/2.0\r\n\r\nSM\r\n\r\n";
  // The length is given explicitly because a frame header contains zero bytes, at which a plain C
  // string would end.
  out += std::string("\0\0\0\x04\0\0\0\0\0", 9);
  // Payload length 6, type 1 (HEADERS), flags 4 and stream 1. Flag 4 says that the header block is
  // complete, while the flag for the end of the stream (1) is left out, so the server has to go on
  // waiting for a body.
  out += std::string("\0\0\x06\x01\x04\0\0\0\x01", 9);
  out += "\x83\x84\x87\x41\x01x";
  ASSERT_EQ(SSL_write(ssl, out.data(), static_cast<int>(out.size())),
            static_cast<int>(out.size()));
  auto start = Clock::now();
  bool reset = false;
  std::string in;
  char buffer[4096];
  while (!reset) {
    int n = SSL_read(ssl, buffer, sizeof buffer);
    // A closed connection or the three-second receive timeout ends the loop with reset still
    // false, so the test fails instead of hanging.
    if (n <= 0) break;
    in.append(buffer, static_cast<size_t>(n));
    // Walk the frames received so far: 24-bit length, type, flags, stream.
    for (size_t at = 0; at + 9 <= in.size();) {
      // The casts keep a byte above 0x7f from being extended as a negative number, which would
      // spoil the length. The walk starts again at the first frame after each read, because a
      // frame can be split between reads; an incomplete one ends the walk until more has arrived.
      size_t length = (static_cast<unsigned char>(in[at]) << 16) |
                      (static_cast<unsigned char>(in[at + 1]) << 8) |
                      static_cast<unsigned char>(in[at + 2]);
      if (at + 9 + length > in.size()) break;
      // Type 3 is RST_STREAM, and the last byte of the stream number picks out stream 1, the one
      // opened above. Other frames, such as the server's own SETTINGS, are stepped over.
      if (in[at + 3] == 0x03 && in[at + 8] == 0x01) reset = true;
      at += 9 + length;
    }
  }
  double seconds = SecondsSince(start);
  SSL_free(ssl);
  SSL_CTX_free(ctx);
  close(fd);
  EXPECT_TRUE(reset);
  EXPECT_GT(seconds, 0.2);
  EXPECT_LT(seconds, 1.5);
  EXPECT_EQ(calls, 0);
}

TEST(HttpServer, ListenOnTakenPortFails) {
  TestServer first([](Request&, ResponseWriter&) {}, Mode::kPlain);
  Server second([](Request&, ResponseWriter&) {});
  // The first server keeps its port for the whole test, so the second must get the system's bind
  // error, worded with the address it asked for.
  Error err = second.Listen("127.0.0.1", first.port());
  EXPECT_EQ(err.str(), "listen tcp 127.0.0.1:" + std::to_string(first.port()) +
                           ": bind: address already in use");
}

// A port from the command line is never cut to a smaller type: 2^32 + 80
// is refused, not taken for port 80.
TEST(HttpServer, ListenOnPortOutOfRangeFails) {
  // Cut to 16 bits, 65536 would become 0, which asks for any free port, and 4294967376 (2^32 + 80)
  // would become 80. Passing the full 64-bit value to Listen lets it refuse both, along with the
  // negative one.
  for (int64_t port : {int64_t{-1}, int64_t{65536}, (int64_t{1} << 32) + 80}) {
    Server server([](Request&, ResponseWriter&) {});
    EXPECT_EQ(server.Listen("127.0.0.1", port).str(),
              "listen tcp: address " + std::to_string(port) + ": invalid port");
  }
}

TEST(HttpServer, BadKeyMaterialIsReportedWithoutListening) {
  Server server([](Request&, ResponseWriter&) {});
  Error err = server.ListenAndServeTls(
      "127.0.0.1", 0, "/nonexistent/server.crt", "/nonexistent/server.key");
  EXPECT_EQ(err.str(),
            "open /nonexistent/server.crt: no such file or directory");
  // Both halves are bad here and the certificate is the one reported, so it is examined first. The
  // following calls each repair one part to reach the next check: a good certificate with a bad
  // key, then two good halves that do not belong together.
  err = server.ListenAndServeTlsX509KeyPair("127.0.0.1", 0,
                                            {"not a certificate", "nor a key"});
  EXPECT_EQ(err.str(), "tls: failed to find any PEM data in certificate input");
  err = server.ListenAndServeTlsX509KeyPair(
      "127.0.0.1", 0, {TestIdentity().certificate_pem, "junk"});
  EXPECT_EQ(err.str(), "tls: failed to find any PEM data in key input");
  // A second, independent identity supplies a well-formed key that does not match the test
  // certificate. Only such a pair gets as far as the comparison of the keys.
  auto other = CreateSelfSignedIdentity();
  ASSERT_TRUE(other.ok());
  err = server.ListenAndServeTlsX509KeyPair(
      "127.0.0.1", 0, {TestIdentity().certificate_pem, other->key_pem});
  EXPECT_EQ(err.str(), "tls: private key does not match public key");
  EXPECT_EQ(server.port(), 0);  // never listened
}

TEST(HttpServer, CheckedKeyMaterialIsCheckedLikeTheUseCalls) {
  auto other = CreateSelfSignedIdentity();
  ASSERT_TRUE(other.ok());
  struct Case {
    TlsKeyPair pem;
    std::string error;
  };
  // An empty text stands for no error, so the last entry is the pair that must be accepted.
  const Case cases[] = {
      {{"not a certificate", "nor a key"},
       "tls: failed to find any PEM data in certificate input"},
      {{TestIdentity().certificate_pem, "junk"},
       "tls: failed to find any PEM data in key input"},
      {{TestIdentity().certificate_pem, other->key_pem},
       "tls: private key does not match public key"},
      {{TestIdentity().certificate_pem, TestIdentity().key_pem}, ""},
  };
  // The separate check must give the same verdict, in the same words, as UseTlsKeyPair on a
  // server, and for both flavours. Otherwise a pair that passed the check could still be turned
  // down when it is put to use.
  for (const Case& c : cases) {
    for (TlsFlavour flavour : {TlsFlavour::kKeyPair, TlsFlavour::kFiles}) {
      EXPECT_EQ(CheckTlsKeyPair(c.pem, flavour).str(), c.error);
    }
    Server server([](Request&, ResponseWriter&) {});
    EXPECT_EQ(server.UseTlsKeyPair(c.pem).str(), c.error);
  }
}

// Checked key material gives a server whose first connection makes the
// context of the flavour: TLS 1.3 and HTTP/1.1 only, or TLS 1.2 and h2.
TEST(HttpServer, CheckedKeyMaterialServesFromTheFirstConnection) {
  for (TlsFlavour flavour : {TlsFlavour::kKeyPair, TlsFlavour::kFiles}) {
    SCOPED_TRACE(flavour == TlsFlavour::kFiles ? "files" : "key pair");
    auto server = std::make_unique<Server>(
        [](Request& r, ResponseWriter& w) { w.Write(r.proto); });
    ASSERT_FALSE(server->Listen("127.0.0.1", 0));
    // The material is handed over before the serving thread starts, so the first handshake already
    // finds it.
    server->UseCheckedTlsKeyPair(
        {TestIdentity().certificate_pem, TestIdentity().key_pem}, flavour);
    Error result;
    std::thread serving([&] { result = server->Serve(); });
    std::string url =
        "https://127.0.0.1:" + std::to_string(server->port()) + "/";
    // --tlsv1.2 only sets the lowest version, so this client can still agree on TLS 1.3 and gets
    // through with both flavours. The second client is also capped at 1.2, which the key pair
    // flavour must refuse.
    auto first =
        RunCommand(Curl("-k --http2 --tlsv1.2 -w ' %{http_version}' " + url));
    auto tls12 = RunCommand(Curl(
        "-k --http2 --tlsv1.2 --tls-max 1.2 -w ' %{http_version}' " + url));
    if (flavour == TlsFlavour::kFiles) {
      EXPECT_EQ(first.output, "HTTP/2.0 2");
      EXPECT_EQ(tls12.output, "HTTP/2.0 2");
    } else {
      EXPECT_EQ(first.output, "HTTP/1.1 1.1");
      EXPECT_NE(tls12.status, 0);
    }
    // Shutdown first, so that Serve returns and the join can finish. result is written by the
    // serving thread and may be read only after that join.
    server->Shutdown();
    serving.join();
    EXPECT_EQ(result.str(), "http: Server closed");
  }
}

// An HTTP/1.1 client over OpenSSL on one kept connection.
class TlsClient {
 public:
  explicit TlsClient(int port)
      : fd_(ConnectLoopback(port)), ctx_(SSL_CTX_new(TLS_client_method())) {
    // If the connect failed, fd_ is -1 and the handshake is skipped. The OpenSSL objects still
    // exist then, so the destructor can free them in either case.
    ssl_ = SSL_new(ctx_);
    SSL_set_fd(ssl_, fd_);
    connected_ = fd_ >= 0 && SSL_connect(ssl_) == 1;
  }
  ~TlsClient() {
    // SSL_set_fd leaves the descriptor in the caller's hands and SSL_free does not close it, so it
    // is closed separately here, after the objects that use it.
    SSL_free(ssl_);
    SSL_CTX_free(ctx_);
    if (fd_ >= 0) close(fd_);
  }
  bool connected() const { return connected_; }
  // The common name of the certificate the server presented.
  std::string PeerName() const {
    X509* cert = SSL_get1_peer_certificate(ssl_);
    // There is no certificate if the handshake did not get that far; the name is then empty.
    // Otherwise the call returns a reference of its own, which X509_free gives back.
    if (!cert) return "";
    char name[256] = "";
    X509_NAME_get_text_by_NID(X509_get_subject_name(cert), NID_commonName, name,
                              sizeof name);
    X509_free(cert);
    return name;
  }
  // The body of a GET of `path` on this connection ("" on failure).
  std::string Get(const std::string& path) {
    // HTTP/1.1 keeps the connection open unless one side says otherwise, so the same client can
    // call Get again, as the test of replaced keys does.
    std::string out = "GET " + path + " HTTP/1.1\r\nHost: x\r\n\r\n";
    if (SSL_write(ssl_, out.data(), static_cast<int>(out.size())) <= 0) {
      return "";
    }
    std::string in;
    char buffer[4096];
    // Each turn first checks whether the bytes so far hold a whole reply and reads more only if
    // they do not. For the body "/one" the length is 4, so the reply is complete 8 bytes after the
    // start of the blank line: 4 for the line ends and 4 for the body.
    while (true) {
      size_t head_end = in.find("\r\n\r\n");
      if (head_end != std::string::npos) {
        size_t at = in.find("Content-Length: ");
        if (at != std::string::npos) {
          // "Content-Length: " is 16 characters long, and stoul stops at the carriage return
          // behind the digits. A reply without this field is not recognised as complete, so Get
          // reads on until the connection fails and returns an empty string.
          size_t length = std::stoul(in.substr(at + 16));
          if (in.size() >= head_end + 4 + length) {
            return in.substr(head_end + 4, length);
          }
        }
      }
      int n = SSL_read(ssl_, buffer, sizeof buffer);
      if (n <= 0) return "";
      in.append(buffer, static_cast<size_t>(n));
    }
  }

 private:
  int fd_;
  SSL_CTX* ctx_;
  SSL* ssl_ = nullptr;
  bool connected_ = false;
};

// New key material reaches the handshakes of later connections without a
// restart, whether a context was made already or not; a connection made
// before keeps its certificate and goes on working.
TEST(HttpServer, ReplacedKeyMaterialServesNewConnections) {
  // The two common names are what PeerName reads back, and so tell which pair the server used for
  // a handshake.
  static const Identity a = *CreateSelfSignedIdentity("a");
  static const Identity b = *CreateSelfSignedIdentity("b");
  // With a connection made first, the server already has a TLS context when the pair is replaced;
  // without one, the replacement comes before any context exists. New clients must see the new
  // pair either way.
  for (bool connected_before : {true, false}) {
    SCOPED_TRACE(connected_before ? "context made" : "no connection yet");
    auto server = std::make_unique<Server>(
        [](Request& r, ResponseWriter& w) { w.Write(r.target); });
    ASSERT_FALSE(server->Listen("127.0.0.1", 0));
    server->UseCheckedTlsKeyPair({a.certificate_pem, a.key_pem},
                                 TlsFlavour::kKeyPair);
    Error result;
    std::thread serving([&] { result = server->Serve(); });
    std::unique_ptr<TlsClient> kept;
    if (connected_before) {
      kept = std::make_unique<TlsClient>(server->port());
      ASSERT_TRUE(kept->connected());
      EXPECT_EQ(kept->PeerName(), "a");
      EXPECT_EQ(kept->Get("/one"), "/one");
    }
    // Handshakes run on the server's threads while the pair is replaced
    // from this one.
    std::atomic<bool> stop = false;
    // The loop body is only a declaration: each turn connects, does a handshake and closes again
    // when the object goes out of scope. These clients may be given either certificate, so nothing
    // is checked on them; they are there to keep handshakes running during the replacement.
    std::thread churn([&] {
      while (!stop) TlsClient client(server->port());
    });
    server->ReplaceTlsKeyPair({b.certificate_pem, b.key_pem},
                              TlsFlavour::kKeyPair);
    // Connected after ReplaceTlsKeyPair has returned, so this handshake must use the new pair; the
    // old one would be an error here.
    TlsClient fresh(server->port());
    ASSERT_TRUE(fresh.connected());
    EXPECT_EQ(fresh.PeerName(), "b");
    EXPECT_EQ(fresh.Get("/two"), "/two");
    // The flag has to be set before the join, because the churn thread looks at nothing else to
    // decide when to end.
    stop = true;
    churn.join();
    if (kept) {
      // The request goes over the session from before the replacement. It must still be answered,
      // and the certificate seen in its handshake stays "a".
      EXPECT_EQ(kept->Get("/three"), "/three");
      EXPECT_EQ(kept->PeerName(), "a");
    }
    kept.reset();
    server->Shutdown();
    serving.join();
    EXPECT_EQ(result.str(), "http: Server closed");
  }
}

// Routes for the tests of admission, streamed bodies and bounds: a
// streamed upload, a short route, a slow route and a buffered fallback.
struct TestRoutes {
  // Tests that send nothing to the upload route leave this empty. The other two fields have usable
  // defaults, so MakeTestRouter({}) gives a router that answers on its short, slow and fallback
  // paths.
  Handler upload;
  uint64_t upload_limit = 64 << 20;
  Handler slow = [](Request&, ResponseWriter& w) { w.Write("slow"); };
};

std::shared_ptr<const RequestRouter> MakeTestRouter(TestRoutes routes) {
  RouterSpec spec;
  // The body limit is set on the route, so a test can choose it without touching the server's
  // options. It applies to the streamed upload only.
  RouteOptions streamed{.body = RouteOptions::Body::kStreamed,
                        .body_limit = routes.upload_limit};
  spec.api_routes.push_back(
      {"POST", "/api/upload", std::move(routes.upload), streamed, {}});
  // The short_handler mark is what lets this route answer while all handler threads are taken; the
  // test of the thread cap relies on it.
  spec.api_routes.push_back(
      {"GET",
       "/api/short",
       [](Request&, ResponseWriter& w) { w.Write("short"); },
       RouteOptions{.short_handler = true},
       {}});
  spec.api_routes.push_back(
      {"GET", "/api/slow", std::move(routes.slow), RouteOptions{}, {}});
  spec.fallback = [](Request&, ResponseWriter& w) { w.Write("fallback"); };
  return std::make_shared<Router>(std::move(spec));
}

// Reads a streamed body to its end or first error, returning the bytes and
// the status that ended it.
std::pair<std::string, BodyReader::Status> ReadAll(Request& r,
                                                   int* reads = nullptr) {
  std::string all, piece;
  BodyReader::Status status;
  // Any status but kData ends the loop, be it the regular end, a body over the limit or a client
  // that left. The bytes collected until then are returned in each case, so a caller must look at
  // the status before it treats them as the whole body.
  while ((status = r.body_reader->Read(piece, 64 << 10)) ==
         BodyReader::Status::kData) {
    all += piece;
    if (reads) ++*reads;
  }
  return {all, status};
}

std::string Summary(const std::string& body) {
  // The format must stay the same as that of EchoBodySummary, since tests with either handler
  // compare against a size, a blank and the hash. For a 6 MiB body it starts with "6291456 ".
  return std::to_string(body.size()) + " " +
         std::to_string(std::hash<std::string>()(body));
}

// Answers the body's summary once it has all arrived; on an error answers
// nothing, so the server decides (413 for a body over the limit).
void SummarizeStreamedBody(Request& r, ResponseWriter& w) {
  auto [body, status] = ReadAll(r);
  if (status == BodyReader::Status::kEnd) w.Write(Summary(body));
}

bool SendAll(int fd, std::string_view data) {
  // send may take only part of the data, so the part taken is cut off the front and the rest is
  // tried again. MSG_NOSIGNAL makes writing to a closed connection return an error; without it the
  // SIGPIPE signal would end the whole test process.
  while (!data.empty()) {
    ssize_t n = send(fd, data.data(), data.size(), MSG_NOSIGNAL);
    if (n <= 0) return false;
    data.remove_prefix(static_cast<size_t>(n));
  }
  return true;
}

// Reads until the peer closes, `want` shows up or the receive timeout.
std::string ReceiveUntil(int fd, std::string_view want) {
  // The search covers everything received so far, so a match split between two reads is found.
  // Whatever arrived along with the match is returned too, and after a timeout or close the caller
  // gets what there was and fails on its own checks.
  std::string got;
  char buffer[4096];
  while (got.find(want) == std::string::npos) {
    ssize_t n = recv(fd, buffer, sizeof buffer, 0);
    if (n <= 0) break;
    got.append(buffer, static_cast<size_t>(n));
  }
  return got;
}

TEST(HttpServer, StreamedBodyPushesBackOnAClientTheHandlerDoesNotRead) {
  std::atomic<bool> started = false;
  std::promise<void> go;
  std::shared_future<void> go_signal = go.get_future().share();
  TestServer server(MakeTestRouter({.upload =
                                        [&](Request& r, ResponseWriter& w) {
                                          started = true;
                                          go_signal.wait();
                                          SummarizeStreamedBody(r, w);
                                        }}),
                    Mode::kPlain);
  // 33,554,432 bytes: below the route's limit of 64 MiB, so the upload is allowed, but more than
  // the kernel's socket buffers are expected to hold for an idle reader.
  const size_t total = 32 << 20;
  std::string body = RandomBytes(total);
  int fd = ConnectLoopback(server.port());
  ASSERT_GE(fd, 0);
  ASSERT_TRUE(SendAll(fd,
                      "POST /api/upload HTTP/1.1\r\nHost: x\r\n"
                      "Content-Length: " +
                          std::to_string(total) + "\r\n\r\n"));
  // The handler starts before any of the body has arrived.
  ASSERT_TRUE(WaitFor([&] { return started.load(); }));

  // While it does not read, the server takes what the socket buffers hold
  // and no more.
  size_t sent = 0;
  auto stop = Clock::now() + 1s;
  while (Clock::now() < stop && sent < total) {
    // MSG_DONTWAIT makes send fail at once when the buffers are full, where a blocking call would
    // hang for as long as the handler is paused. The short sleep then gives the server time to
    // take more, if it is going to.
    ssize_t n =
        send(fd, body.data() + sent, std::min<size_t>(64 << 10, total - sent),
             MSG_DONTWAIT | MSG_NOSIGNAL);
    if (n > 0) {
      sent += static_cast<size_t>(n);
    } else {
      std::this_thread::sleep_for(5ms);
    }
  }
  // A server that went on reading without its handler could swallow all 32 MiB. The bound of 20
  // MiB lies between that and what the buffers at both ends may take on their own.
  EXPECT_LT(sent, size_t{20} << 20);

  go.set_value();
  // Sending goes on exactly where the loop stopped, so no byte is repeated or lost and the hash
  // must match. Blocking calls are fine now, because the released handler drains the body.
  ASSERT_TRUE(SendAll(fd, std::string_view(body).substr(sent)));
  std::string reply = ReceiveUntil(fd, Summary(body));
  close(fd);
  EXPECT_EQ(reply.substr(0, 15), "HTTP/1.1 200 OK");
  EXPECT_NE(reply.find("\r\n\r\n" + Summary(body)), std::string::npos);
}

TEST(HttpServer, StreamedBodyReachesTheHandlerPieceByPiece) {
  std::atomic<int> reads = 0;
  std::atomic<size_t> taken = 0;
  TestServer server(
      MakeTestRouter({.upload =
                          [&](Request& r, ResponseWriter& w) {
                            std::string all, piece;
                            while (r.body_reader->Read(piece, 64 << 10) ==
                                   BodyReader::Status::kData) {
                              all += piece;
                              ++reads;
                              // Set after the piece has been appended, so the test can use this
                              // number as proof that the handler holds every byte up to there.
                              taken = all.size();
                            }
                            w.Write(all);
                          }}),
      Mode::kPlain);
  int fd = ConnectLoopback(server.port());
  ASSERT_GE(fd, 0);
  ASSERT_TRUE(SendAll(fd,
                      "POST /api/upload HTTP/1.1\r\nHost: x\r\n"
                      "Content-Length: 12\r\n\r\n"));
  // Each piece reaches the handler before the next is sent.
  size_t sent = 0;
  // The count must reach 3, 6, 9 and then 12, the announced length. A server that collected the
  // whole body first would leave it at 0, and the wait would fail on the first piece.
  for (std::string_view piece : {"abc", "def", "ghi", "jkl"}) {
    ASSERT_TRUE(SendAll(fd, piece));
    sent += piece.size();
    ASSERT_TRUE(WaitFor([&] { return taken == sent; })) << sent;
  }
  std::string reply = ReceiveUntil(fd, "abcdefghijkl");
  close(fd);
  EXPECT_NE(reply.find("\r\n\r\nabcdefghijkl"), std::string::npos) << reply;
  // At least one read per piece, as each was taken before the next was sent. More are allowed,
  // since TCP may split a piece.
  EXPECT_GE(reads, 4);
}

TEST(HttpServer, StreamedBodyOverTheLimitOrCutShortIsRefused) {
  std::mutex mutex;
  std::vector<BodyReader::Status> endings;
  std::atomic<size_t> taken = 0;  // bytes read by the handlers, live
  TestRoutes routes{
      .upload =
          [&](Request& r, ResponseWriter& w) {
            std::string body, piece;
            BodyReader::Status status;
            while ((status = r.body_reader->Read(piece, 64 << 10)) ==
                   BodyReader::Status::kData) {
              body += piece;
              taken += piece.size();
            }
            {
              std::lock_guard lock(mutex);
              endings.push_back(status);
            }
            // Only a complete body is answered. For the other endings the handler writes nothing
            // and leaves the reply to the server, which is where the 413 for the chunked upload
            // comes from.
            if (status == BodyReader::Status::kEnd) {
              w.Write(Summary(body));
            }
          },
      .upload_limit = 100000};
  TestServer server(MakeTestRouter(routes), Mode::kPlain);
  auto ended = [&] {
    std::lock_guard lock(mutex);
    return endings;
  };

  // Announced too large: refused before the handler runs.
  std::string big = WriteTempFile("http_test_big", RandomBytes(200000));
  // curl announces 200,000 bytes in its Content-Length against a limit of 100,000. The server can
  // refuse on the head alone, so no ending is recorded.
  auto announced =
      RunCommand(Curl("-o /dev/null -w '%{http_code}' "
                      "--data-binary @" +
                      big + " " + server.Url("/api/upload")));
  EXPECT_EQ(announced.output, "413");
  EXPECT_TRUE(ended().empty());

  // Chunked: the handler learns it is too large; the server answers 413.
  auto chunked =
      RunCommand(Curl("-o /dev/null -w '%{http_code}' "
                      "-H 'Transfer-Encoding: chunked' "
                      "--data-binary @" +
                      big + " " + server.Url("/api/upload")));
  std::filesystem::remove(big);
  EXPECT_EQ(chunked.output, "413");
  // Polled because curl's exit says nothing certain about how far the handler's thread has got
  // with recording its ending.
  ASSERT_TRUE(WaitFor([&] { return ended().size() == 1; }));
  EXPECT_EQ(ended()[0], BodyReader::Status::kTooLarge);

  // The client goes away mid-body.
  size_t taken_before = taken;
  int fd = ConnectLoopback(server.port());
  ASSERT_GE(fd, 0);
  // Only 5,000 of the announced 50,000 bytes are sent. The counter still holds the bytes of the
  // chunked upload, so the wait below compares with the value saved beforehand.
  ASSERT_TRUE(SendAll(fd,
                      "POST /api/upload HTTP/1.1\r\nHost: x\r\n"
                      "Content-Length: 50000\r\n\r\n" +
                          std::string(5000, 'x')));
  // Gone once the handler has read what was sent.
  ASSERT_TRUE(WaitFor([&] { return taken >= taken_before + 5000; }));
  close(fd);
  ASSERT_TRUE(WaitFor([&] { return ended().size() == 2; }));
  EXPECT_EQ(ended()[1], BodyReader::Status::kClientGone);
}

TEST(HttpServer, StreamedBodyOverHttp2) {
  TestServer server(MakeTestRouter({.upload = SummarizeStreamedBody,
                                    .upload_limit = 8 << 20}),
                    Mode::kTlsFiles);
  // Larger than the stream and connection windows together.
  std::string body = RandomBytes(6 << 20);
  std::string file = WriteTempFile("http_test_h2stream", body);
  // The 6 MiB upload is below the route's 8 MiB and must come back as its summary followed by " 2"
  // for HTTP/2. The second file has 9 MiB, that is 9,437,184 bytes against 8,388,608, and must end
  // in a 413.
  auto upload =
      RunCommand(Curl("-k --http2 -w ' %{http_version}' "
                      "--data-binary @" +
                      file + " " + server.Url("/api/upload", true)));
  EXPECT_EQ(upload.output, Summary(body) + " 2");
  std::string big = WriteTempFile("http_test_h2big", RandomBytes(9 << 20));
  auto refused =
      RunCommand(Curl("-k --http2 -o /dev/null -w '%{http_code}' "
                      "--data-binary @" +
                      big + " " + server.Url("/api/upload", true)));
  std::filesystem::remove(file);
  std::filesystem::remove(big);
  EXPECT_EQ(refused.output, "413");
}

TEST(HttpServer, SlowRequestHeadIsClosedAndHugeHeadRefused) {
  ServerOptions options;
  options.header_timeout = 300ms;
  TestServer server(MakeTestRouter({}), Mode::kPlain, options);

  int slow = ConnectLoopback(server.port());
  ASSERT_GE(slow, 0);
  // The text stops in the middle of a header line. Without the blank line that ends a head the
  // request cannot start, and the header timeout of 300 ms has to close the connection.
  ASSERT_TRUE(SendAll(slow, "GET /api/short HTTP/1.1\r\nHost: x\r\nX-A: "));
  auto start = Clock::now();
  // Others are served meanwhile.
  EXPECT_EQ(RunCommand(Curl(server.Url("/api/short"))).output, "short");
  pollfd p{slow, POLLIN, 0};
  ASSERT_EQ(poll(&p, 1, 3000), 1);
  char buffer[64];
  EXPECT_LE(recv(slow, buffer, sizeof buffer, 0), 0);
  close(slow);
  EXPECT_LT(SecondsSince(start), 1.5);

  int fd = ConnectLoopback(server.port());
  ASSERT_GE(fd, 0);
  // A single field of 102,400 bytes makes the head too large. Unlike the slow client, which is
  // just cut off, this one is told why with a 431 status.
  ASSERT_TRUE(SendAll(fd, "GET /api/short HTTP/1.1\r\nHost: x\r\nX-Big: " +
                              std::string(100 << 10, 'a') + "\r\n\r\n"));
  std::string reply = ReceiveUntil(fd, "\r\n\r\n");
  close(fd);
  EXPECT_EQ(reply.substr(0, 12), "HTTP/1.1 431") << reply.substr(0, 100);
}

TEST(HttpServer, ConnectionsPastTheCapAreClosedAtAccept) {
  ServerOptions options;
  // With a cap of 3 each address may hold only one connection, as the table in
  // ShareOfLargeAndSmallServers shows. The three held ones therefore need different source
  // addresses to fill the server.
  options.max_connections = 3;
  TestServer server(MakeTestRouter({}), Mode::kPlain, options);
  // From addresses of their own: one address holds only its share.
  std::vector<int> held;
  for (const char* source : {"127.0.0.2", "127.0.0.3", "127.0.0.4"}) {
    held.push_back(ConnectLoopback(server.port(), source));
    ASSERT_GE(held.back(), 0);
  }
  // The connect itself still succeeds, because the kernel completes it before the server accepts.
  // The refusal shows only afterwards, as an end of stream on the first read.
  int extra = ConnectLoopback(server.port(), "127.0.0.5");
  ASSERT_GE(extra, 0);
  char buffer[64];
  EXPECT_EQ(recv(extra, buffer, sizeof buffer, 0), 0);  // closed at once
  close(extra);
  // Giving up one connection must free its place for another client. The server notices the close
  // in its own time, so the request is repeated until it gets through.
  close(held.back());
  held.pop_back();
  std::string got;
  ASSERT_TRUE(WaitFor([&] {
    got = RunCommand(Curl(server.Url("/api/short"))).output;
    return got == "short";
  }));
  for (int fd : held) close(fd);
}

TEST(HttpServer, OneAddressHoldsOnlyItsShareOfTheConnections) {
  ServerOptions options;
  options.max_connections = 8;  // a share of 2
  TestServer server(MakeTestRouter({}), Mode::kPlain, options);
  std::vector<int> held;
  for (int i = 0; i < 2; ++i) {
    held.push_back(ConnectLoopback(server.port()));
    ASSERT_GE(held.back(), 0);
  }
  // Only 2 of the 8 places are in use here, so it is the share of the address that refuses the
  // third connection and not the cap of the server.
  int extra = ConnectLoopback(server.port());
  ASSERT_GE(extra, 0);
  char buffer[64];
  EXPECT_EQ(recv(extra, buffer, sizeof buffer, 0), 0);  // closed at once
  close(extra);
  // Another address is served meanwhile.
  EXPECT_EQ(
      RunCommand(Curl("--interface 127.0.0.2 " + server.Url("/api/short")))
          .output,
      "short");
  for (int fd : held) close(fd);
}

// Connection slots of a server with room for 64: a share of 16 per client,
// the last 4 kept for loopback.
TEST(ConnectionSlots, ShareAndLocalReserveByClient) {
  using Refusal = ConnectionSlots::Refusal;
  struct Holder {
    std::string address;  // "{}" stands for 1, 2, ... count
    int count;
  };
  struct Case {
    const char* name;
    std::vector<Holder> held;  // each taken first, all granted
    std::string next;
    Refusal expected;
  };
  // 64 places divided by 4 give the share of 16, so this address has used up its own while 48
  // places remain open.
  const std::vector<Holder> one_v4_full = {{"192.0.2.7", 16}};
  // The placeholder makes sixteen different addresses, 2001:db8:1:2::1 to 2001:db8:1:2::16, all in
  // one /64. They must count as a single client, or one network could take many shares.
  const std::vector<Holder> one_v6_full = {{"2001:db8:1:2::{}", 16}};
  // 60 connections from four addresses: every slot but the reserve.
  const std::vector<Holder> all_but_reserve = {{"198.51.100.1", 15},
                                               {"198.51.100.2", 15},
                                               {"198.51.100.3", 15},
                                               {"2001:db8::1", 15}};
  std::vector<Holder> full = all_but_reserve;
  full.push_back({"127.0.0.{}", 4});
  const std::vector<Case> cases = {
      {"IPv4 address within its share",
       {{"192.0.2.7", 15}},
       "192.0.2.7",
       Refusal::kNone},
      {"IPv4 address past its share", one_v4_full, "192.0.2.7",
       Refusal::kShare},
      {"another IPv4 address", one_v4_full, "192.0.2.8", Refusal::kNone},
      {"IPv4-mapped form of a full address", one_v4_full, "::ffff:192.0.2.7",
       Refusal::kShare},
      {"IPv4-mapped in hexadecimal", one_v4_full, "::ffff:c000:207",
       Refusal::kShare},
      {"mapped connections count for the IPv4 address",
       {{"::ffff:192.0.2.7", 16}},
       "192.0.2.7",
       Refusal::kShare},
      {"IPv6 address of the same /64", one_v6_full, "2001:db8:1:2:ffff::9",
       Refusal::kShare},
      {"IPv6 same /64 with a zone", one_v6_full, "2001:db8:1:2::99%eth0",
       Refusal::kShare},
      {"IPv6 address of another /64", one_v6_full, "2001:db8:1:3::1",
       Refusal::kNone},
      {"a remote address when only the reserve is left", all_but_reserve,
       "203.0.113.1", Refusal::kCap},
      {"loopback in the reserve", all_but_reserve, "127.0.0.1", Refusal::kNone},
      {"IPv6 loopback in the reserve", all_but_reserve, "::1", Refusal::kNone},
      {"loopback once the reserve is used", full, "127.0.0.9", Refusal::kCap},
      {"loopback past its share",
       {{"127.0.0.1", 16}},
       "127.0.0.1",
       Refusal::kShare},
      {"another loopback address beside a full one",
       {{"127.0.0.1", 16}},
       "127.0.0.2",
       Refusal::kNone},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    ConnectionSlots slots(64);
    ASSERT_EQ(slots.share(), 16u);
    ASSERT_EQ(slots.local_reserve(), 4u);
    // A place is held for as long as its pointer lives. The vector keeps them all until the case
    // is decided, and clearing it gives them back.
    std::vector<std::shared_ptr<void>> places;
    for (const Holder& h : c.held) {
      for (int i = 1; i <= h.count; ++i) {
        std::string address = h.address;
        // An address without the placeholder is used as it is, so its count means that many
        // connections from the very same address.
        if (size_t at = address.find("{}"); at != std::string::npos) {
          address.replace(at, 2, std::to_string(i));
        }
        auto peer = PeerGroupOf(address);
        ASSERT_TRUE(peer) << address;
        places.push_back(slots.Take(*peer));
        ASSERT_TRUE(places.back()) << address;
      }
    }
    auto peer = PeerGroupOf(c.next);
    ASSERT_TRUE(peer) << c.next;
    Refusal why = Refusal::kNone;
    std::shared_ptr<void> place = slots.Take(*peer, &why);
    // The reason and the returned pointer must agree: a granted place leaves the reason at kNone,
    // and a refusal returns null.
    EXPECT_EQ(why, c.expected);
    EXPECT_EQ(place != nullptr, c.expected == Refusal::kNone);
    // Every place given back frees its slot.
    place.reset();
    places.clear();
    EXPECT_EQ(slots.open(), 0u);
    EXPECT_EQ(slots.open_from(*peer), 0u);
    EXPECT_TRUE(slots.Take(*peer));
  }
}

TEST(ConnectionSlots, ShareOfLargeAndSmallServers) {
  struct Case {
    size_t cap, share, reserve;
  };
  // The figures fit a share of a quarter of the cap, at least 1 and at most 256, and a reserve of
  // a sixteenth, at most 16. For 45 that gives 11 and 2; for 2048 a quarter would be 512 and is
  // held at 256; for 3 it would be 0 and is raised to 1.
  for (Case c : {Case{1024, 256, 16}, Case{2048, 256, 16}, Case{320, 80, 16},
                 Case{45, 11, 2}, Case{8, 2, 0}, Case{3, 1, 0}}) {
    ConnectionSlots slots(c.cap);
    EXPECT_EQ(slots.share(), c.share) << c.cap;
    EXPECT_EQ(slots.local_reserve(), c.reserve) << c.cap;
  }
  // Only text that is an IP address belongs to a peer group. An empty string, a host name and an
  // octet above 255 give none.
  EXPECT_FALSE(PeerGroupOf(""));
  EXPECT_FALSE(PeerGroupOf("example.org"));
  EXPECT_FALSE(PeerGroupOf("300.1.1.1"));
}

TEST(HttpServer, LimitedRouteAnswers503FromItsHeadWhileOthersAreServed) {
  std::atomic<int> running = 0;
  std::atomic<int> calls = 0;
  // One release signal per round; a round begins once the handlers of the
  // one before have ended.
  std::promise<void> go[2];
  std::shared_future<void> go_signal[2] = {go[0].get_future().share(),
                                           go[1].get_future().share()};
  std::atomic<int> round = 0;
  RouterSpec spec;
  // Both limited routes carry the same group name, so they draw on one allowance of two running
  // requests and not on two each.
  RouteOptions limited{.running_group = "slow", .max_running = 2};
  Handler wait = [&](Request&, ResponseWriter& w) {
    ++calls;
    ++running;
    go_signal[round].wait();
    // Lowered before the reply is written. By the time the clients of a round have their answers
    // the count is back at zero, and the waits of the next round can start from there.
    --running;
    w.Write("slow");
  };
  spec.api_routes.push_back({"GET", "/api/slow", wait, limited, {}});
  RouteOptions limited_upload = limited;
  limited_upload.body = RouteOptions::Body::kStreamed;
  spec.api_routes.push_back({"POST", "/api/upload", wait, limited_upload, {}});
  spec.api_routes.push_back(
      {"GET",
       "/api/other",
       [](Request&, ResponseWriter& w) { w.Write("other"); },
       RouteOptions{},
       {}});
  spec.fallback = [](Request&, ResponseWriter& w) { w.Write("fallback"); };
  auto router = std::make_shared<Router>(std::move(spec));
  TestServer server(router, Mode::kTlsFiles);
  for (bool h2 : {false, true}) {
    SCOPED_TRACE(h2 ? "HTTP/2" : "HTTP/1.1");
    // Changed only between rounds, when no handler is waiting. Each round needs a promise of its
    // own because one can be fulfilled only once.
    round = h2 ? 1 : 0;
    std::string curl = h2 ? "-k --http2 " : "-k --http1.1 ";
    std::vector<std::future<testing_support::CommandResult>> slow;
    for (int i = 0; i < 2; ++i) {
      slow.push_back(std::async(std::launch::async, [&] {
        return RunCommand(Curl(curl + server.Url("/api/slow", true)));
      }));
      // Waits for each request to take its place before going on. After the loop both places are
      // surely taken, so the next request must be the one refused.
      ASSERT_TRUE(WaitFor([&] { return running == i + 1; }, 10s));
    }
    int calls_before = calls;
    auto refused =
        RunCommand(Curl(curl + "-i " + server.Url("/api/slow", true)));
    std::string head = refused.output;
    // HTTP/1.1 replies carry "Retry-After" and HTTP/2 ones "retry-after"; lowering the whole head
    // lets the same checks serve both rounds.
    for (char& c : head) c = static_cast<char>(tolower(c));
    EXPECT_NE(head.find(" 503"), std::string::npos) << head;
    EXPECT_NE(head.find("\nretry-after: 1\r\n"), std::string::npos);
    // The routes of the group share the limit; a body is never read.
    std::string big = WriteTempFile("http_test_limited", RandomBytes(4 << 20));
    auto upload = RunCommand(Curl(curl + "-o /dev/null -w '%{http_code}' " +
                                  "--data-binary @" + big + " " +
                                  server.Url("/api/upload", true)));
    std::filesystem::remove(big);
    EXPECT_EQ(upload.output, "503");
    // Neither the refused GET nor the refused upload may have reached the shared handler, which
    // counts every call before it waits.
    EXPECT_EQ(calls, calls_before);
    EXPECT_EQ(RunCommand(Curl(curl + server.Url("/api/other", true))).output,
              "other");
    // The signal stays set from here on, so the last request of the round passes the wait without
    // stopping and shows that a place has become free.
    go[round].set_value();
    for (auto& f : slow) EXPECT_EQ(f.get().output, "slow");
    // Once they have answered, their places are free.
    EXPECT_EQ(RunCommand(Curl(curl + server.Url("/api/slow", true))).output,
              "slow");
  }
}

TEST(HttpServer, HandlerThreadsPastTheCapAnswer503) {
  std::atomic<int> running = 0;
  std::promise<void> go;
  std::shared_future<void> go_signal = go.get_future().share();
  ServerOptions options;
  // Two handlers may run and one more may wait. The pool is shared with the server through the
  // options, which lets the test watch its queue from outside.
  options.handler_pool = std::make_shared<HandlerPool>(2, 1);
  TestServer server(MakeTestRouter({.slow =
                                        [&](Request&, ResponseWriter& w) {
                                          ++running;
                                          go_signal.wait();
                                          w.Write("slow");
                                        }}),
                    Mode::kPlain, options);
  std::vector<std::future<testing_support::CommandResult>> slow;
  for (int i = 0; i < 3; ++i) {
    slow.push_back(std::async(std::launch::async, [&] {
      return RunCommand(Curl(server.Url("/api/slow")));
    }));
    // The third request gets no thread, so the running count would not show it. The check of the
    // queue length below confirms that it has arrived before the fourth is sent.
    if (i < 2) ASSERT_TRUE(WaitFor([&] { return running == i + 1; }));
  }
  ASSERT_TRUE(WaitFor([&] { return options.handler_pool->queued() == 1; }));
  auto refused = RunCommand(Curl("-i " + server.Url("/api/slow")));
  EXPECT_EQ(refused.output.substr(0, 12), "HTTP/1.1 503") << refused.output;
  EXPECT_NE(refused.output.find("Retry-After: 1\r\n"), std::string::npos);
  // Short handlers need no thread.
  EXPECT_EQ(RunCommand(Curl(server.Url("/api/short"))).output, "short");
  // Releasing the two running handlers frees their threads for the queued request. Its own wait
  // returns at once, as the signal is already set, so all three are answered.
  go.set_value();
  for (auto& f : slow) EXPECT_EQ(f.get().output, "slow");
}

TEST(HttpServer, ShutdownLetsRunningRequestsFinish) {
  std::atomic<bool> started = false;
  std::promise<void> go;
  std::shared_future<void> go_signal = go.get_future().share();
  auto server = std::make_unique<Server>(
      MakeTestRouter({.slow = [&](Request&, ResponseWriter& w) {
        started = true;
        go_signal.wait();
        w.Write("finished");
      }}));
  ASSERT_FALSE(server->Listen("127.0.0.1", 0));
  std::thread serving([&] { server->Serve(); });
  // Plain sockets, no client program: a child started while the server's
  // sockets are open would hold them open past their close.
  int idle = ConnectLoopback(server->port());
  ASSERT_GE(idle, 0);
  int busy = ConnectLoopback(server->port());
  ASSERT_GE(busy, 0);
  ASSERT_TRUE(SendAll(busy, "GET /api/slow HTTP/1.1\r\nHost: x\r\n\r\n"));
  ASSERT_TRUE(WaitFor([&] { return started.load(); }));
  // The handler ends only once the stop has begun, which closes the idle
  // connection at once.
  std::atomic<bool> idle_closed = false;
  // A separate thread is needed because the main one is about to block in Shutdown. The signal is
  // given even if the idle connection does not close within the limit, so a failure shows up in
  // the check of idle_closed and does not leave the handler waiting.
  std::thread finisher([&] {
    char buffer[16];
    idle_closed =
        WaitFor([&] { return recv(idle, buffer, sizeof buffer, 0) == 0; }, 10s);
    go.set_value();
  });
  server->Shutdown(5s);
  finisher.join();
  EXPECT_TRUE(idle_closed);
  // Read only after Shutdown has returned: the reply is already on its way or in the socket's
  // buffer by then, and must not have been cut off by the stop.
  std::string reply = ReceiveUntil(busy, "finished");
  EXPECT_EQ(reply.substr(0, 15), "HTTP/1.1 200 OK") << reply;
  EXPECT_NE(reply.find("\r\n\r\nfinished"), std::string::npos) << reply;
  close(idle);
  close(busy);
  serving.join();
  EXPECT_LT(ConnectLoopback(server->port()), 0);  // no longer listening
}

// Replies that handlers of a deferred route keep open, for the test to
// finish from its own thread.
class OpenReplies {
 public:
  // A deferred route: "?now" is answered at once, anything else waits.
  RouteTarget Route() {
    // The handler captures this object, so it has to outlive the server. Both tests declare it
    // before the server for that reason.
    return {[this](Request& r, ResponseWriter& w) {
              // Set before the reply is deferred. The test later looks for this field in replies
              // finished on another thread, to see that the early headers are kept.
              w.header().Set("X-Seen", "head");
              if (r.raw_query == "now") {
                w.WriteHeader(403);
                w.Write("now");
                return;
              }
              std::shared_ptr<DeferredReply> later = w.Defer();
              ASSERT_NE(later, nullptr);
              EXPECT_EQ(w.Defer(), nullptr);  // once only
              std::lock_guard lock(mutex_);
              // The query is stored with the reply, so the test can tell which request it is
              // finishing. Moving the pointer leaves the handler without a reference of its own.
              open_.emplace_back(r.raw_query, std::move(later));
              changed_.notify_all();
            },
            RouteOptions{.deferred = true}};
  }
  // Waits for `n` open replies, at most 5 s, and takes what is open.
  std::vector<std::pair<std::string, std::shared_ptr<DeferredReply>>> Take(
      size_t n) {
    std::unique_lock lock(mutex_);
    // The condition is tested before waiting, so replies opened before this call count as well.
    // After the time limit the caller may get fewer than it asked for and has to check the size.
    changed_.wait_for(lock, 5s, [&] { return open_.size() >= n; });
    // The list is left empty, so the caller becomes the owner of all the replies and decides when
    // they are finished or dropped.
    return std::exchange(open_, {});
  }

 private:
  std::mutex mutex_;
  std::condition_variable changed_;
  std::vector<std::pair<std::string, std::shared_ptr<DeferredReply>>> open_;
};

std::shared_ptr<const RequestRouter> DeferredRouter(OpenReplies& replies) {
  RouterSpec spec;
  RouteTarget target = replies.Route();
  spec.api_routes.push_back(
      {"GET", "/api/later", std::move(target.handler), target.options, {}});
  spec.fallback = [](Request&, ResponseWriter& w) { w.Write("fallback"); };
  return std::make_shared<Router>(std::move(spec));
}

TEST(HttpServer, DeferredRepliesAreFinishedFromAnotherThread) {
  for (Mode mode : {Mode::kPlain, Mode::kTlsFiles}) {
    bool tls = mode != Mode::kPlain;
    SCOPED_TRACE(tls ? "HTTP/2" : "HTTP/1.1");
    OpenReplies replies;
    TestServer server(DeferredRouter(replies), mode);
    std::string curl = tls ? "-k --http2 " : "";

    // Refused on the spot: no reply waits.
    auto now = RunCommand(
        Curl(curl + "-i '" + server.Url("/api/later?now", tls) + "'"));
    EXPECT_NE(now.output.find(" 403"), std::string::npos) << now.output;
    EXPECT_NE(now.output.find("\r\n\r\nnow"), std::string::npos);

    // Two requests at once (two streams of one connection on HTTP/2),
    // finished in the other order, with what the head's writer set kept.
    auto both = std::async(std::launch::async, [&] {
      return RunCommand(Curl(curl +
                             "-Z --parallel-immediate -i "
                             "-w '|%{http_version}|' '" +
                             server.Url("/api/later?a", tls) + "' '" +
                             server.Url("/api/later?b", tls) + "'"));
    });
    auto open = replies.Take(2);
    ASSERT_EQ(open.size(), 2u);
    // Walking backwards finishes the later arrival first, so a reply must not depend on the ones
    // opened before it.
    for (auto it = open.rbegin(); it != open.rend(); ++it) {
      ResponseWriter& w = it->second->writer();
      w.header().Set("Content-Type", "text/plain");
      w.Write("later " + it->first);
      it->second->Finish();
    }
    // Drops the pointers after Finish. The check for " 500" below makes sure that a finished reply
    // is not treated as one that was abandoned.
    open.clear();
    // curl prints parallel transfers' heads and bodies in no fixed order.
    std::string out = both.get().output;
    EXPECT_NE(out.find("later a"), std::string::npos) << out;
    EXPECT_NE(out.find("later b"), std::string::npos) << out;
    EXPECT_EQ(out.find(" 500"), std::string::npos) << out;
    EXPECT_NE(out.find(tls ? "x-seen: head" : "X-Seen: head"),
              std::string::npos);
    EXPECT_NE(out.find(tls ? "|2|" : "|1.1|"), std::string::npos) << out;

    // A reply dropped unfinished fails as a failed handler's does.
    auto dropped = std::async(std::launch::async, [&] {
      return RunCommand(Curl(curl + "-o /dev/null -w '%{http_code}' '" +
                             server.Url("/api/later?x", tls) + "'"));
    });
    // The returned vector is a temporary, destroyed at the end of this statement. With it goes the
    // reference to the unfinished reply, and the client must get a 500 instead of waiting on.
    ASSERT_EQ(replies.Take(1).size(), 1u);
    EXPECT_EQ(dropped.get().output, "500");
  }
}

TEST(HttpServer, ShutdownWaitsForDeferredReplies) {
  OpenReplies replies;
  auto server = std::make_unique<Server>(DeferredRouter(replies));
  ASSERT_FALSE(server->Listen("127.0.0.1", 0));
  std::string url =
      "http://127.0.0.1:" + std::to_string(server->port()) + "/api/later?w";
  std::atomic<bool> served = false;
  std::thread serving([&] {
    server->Serve();
    served = true;
  });
  auto request =
      std::async(std::launch::async, [&] { return RunCommand(Curl(url)); });
  auto open = replies.Take(1);
  ASSERT_EQ(open.size(), 1u);
  std::atomic<bool> shut = false;
  // Shutdown blocks until the reply is finished, and finishing it is the test's own job, so the
  // call has to run on another thread.
  std::thread stopping([&] {
    server->Shutdown(5s);
    shut = true;
  });
  // Shutdown has begun (Serve returns once the listener is closed) and
  // waits for the open reply.
  EXPECT_TRUE(WaitFor([&] { return served.load(); }));
  // Serve has returned by now but Shutdown has not. Only the Write and Finish below may let it go
  // on, which the check after the join confirms.
  EXPECT_FALSE(shut);
  open[0].second->writer().Write("finished");
  open[0].second->Finish();
  open.clear();
  EXPECT_EQ(request.get().output, "finished");
  stopping.join();
  EXPECT_TRUE(shut);
  serving.join();
}

TEST(ResponseRecorder, HeaderIsFixedAtWriteHeader) {
  ResponseRecorder w;
  w.header().Set("X-Before", "1");
  w.WriteHeader(404);
  // Comes after the header was fixed by WriteHeader, so this field must be missing from the
  // result. The second status is ignored in the same way.
  w.header().Set("X-After", "1");
  w.WriteHeader(200);
  // The eight-byte PNG signature and four dots make the 12 bytes of the expected Content-Length.
  // The type image/png has to come from the signature, since no Content-Type was set.
  w.Write("\x89PNG\r\n\x1a\n....");
  w.Finish();
  EXPECT_EQ(w.code(), 404);
  EXPECT_TRUE(w.result_header().Has("x-before"));
  EXPECT_FALSE(w.result_header().Has("X-After"));
  EXPECT_EQ(w.result_header().Get("Content-Type"), "image/png");
  EXPECT_EQ(w.result_header().Get("Content-Length"), "12");

  // A 204 reply must not have a body. The write is refused with false, and Finish adds neither a
  // length nor a type.
  ResponseRecorder empty;
  empty.WriteHeader(204);
  EXPECT_FALSE(empty.Write("x"));
  empty.Finish();
  EXPECT_FALSE(empty.result_header().Has("Content-Length"));
  EXPECT_FALSE(empty.result_header().Has("Content-Type"));
}

TEST(PostClient, SplitsOnlyHttpUrls) {
  struct Case {
    const char* url;
    bool ok;
    bool tls;
    const char* host;
    const char* port;
    const char* target;
  };
  for (const Case& c : std::initializer_list<Case>{
           {"https://hooks.example/in?x=1#top", true, true, "hooks.example",
            "443", "/in?x=1"},
           {"http://10.0.0.2:8080", true, false, "10.0.0.2", "8080", "/"},
           {"https://[fd00::1]:9443/a", true, true, "fd00::1", "9443", "/a"},
           {"https://h?q", true, true, "h", "443", "/?q"},
           {"https://user:pw@h/", false, false, "", "", ""},
           {"ftp://h/", false, false, "", "", ""},
           {"https://h:0/", false, false, "", "", ""},
           {"https://h:65536/", false, false, "", "", ""},
           {"https://h:8x/", false, false, "", "", ""},
           {"https:///x", false, false, "", "", ""},
           {"https://h/a b", false, false, "", "", ""},
           {"https://[fd00::1/", false, false, "", "", ""},
           {"https://fd00::1/", false, false, "", "", ""},
       }) {
    UrlParts p;
    ASSERT_EQ(SplitHttpUrl(c.url, &p), c.ok) << c.url;
    // For a refused URL only the result counts; the empty columns in those entries are fillers and
    // are not compared.
    if (!c.ok) continue;
    EXPECT_EQ(p.tls, c.tls) << c.url;
    EXPECT_EQ(p.host, c.host) << c.url;
    EXPECT_EQ(p.port, c.port) << c.url;
    EXPECT_EQ(p.target, c.target) << c.url;
  }
}

// The client's loop on a thread of its own; Post waits for one answer.
class PostLoop {
 public:
  // client_ is declared before thread_, so it is ready when the thread enters Run, and it is
  // destroyed only after the thread has been joined.
  PostLoop() : thread_([this] { client_.Run(); }) {}
  ~PostLoop() {
    // Stop has to come first: it makes Run return, and without that the join would wait for ever.
    client_.Stop();
    thread_.join();
  }
  PostResult Post(PostRequest request) {
    std::promise<PostResult> answer;
    // Sending is handed to the loop's thread. The captures by reference hold because this function
    // blocks on the future, so the request and the promise stay alive until the answer comes.
    client_.Dispatch([&] {
      client_.Send(std::move(request),
                   [&](const PostResult& r) { answer.set_value(r); });
    });
    return answer.get_future().get();
  }
  PostClient& client() { return client_; }

 private:
  PostClient client_;
  std::thread thread_;
};

TEST(PostClient, PostsAndRefuses) {
  TestServer plain(EchoBodySummary, Mode::kPlain);
  TestServer tls(EchoBodySummary, Mode::kTlsKeyPair);
  PostLoop loop;
  PostRequest r;
  r.url = plain.Url("/upload");
  r.body = "hello";
  r.headers = {{"Content-Type", "text/plain"}};
  // Plain http is refused unless the request allows it. The same request goes through below once
  // allow_http is set.
  EXPECT_EQ(loop.Post(r).error, "http not allowed");
  r.allow_http = true;
  PostResult ok = loop.Post(r);
  EXPECT_EQ(ok.status, 200);
  EXPECT_EQ(ok.error, "");
  // The test server's certificate is its own: not in the system's store.
  r.url = tls.Url("/upload", true);
  PostResult refused = loop.Post(r);
  // The status stays 0 when no HTTP reply was received; the reason is then in the error text.
  EXPECT_EQ(refused.status, 0);
  EXPECT_TRUE(refused.error.starts_with("tls: certificate not trusted: "))
      << refused.error;
  // Nobody listens on the closed server's port.
  int port = 0;
  {
    // This server lives just long enough to be given a port. After the block nobody listens there,
    // so the connection attempt must fail and be reported with the "connect: " prefix.
    TestServer gone(EchoBodySummary, Mode::kPlain);
    port = gone.port();
  }
  r.url = "http://127.0.0.1:" + std::to_string(port) + "/";
  EXPECT_TRUE(loop.Post(r).error.starts_with("connect: "))
      << loop.Post(r).error;
}

TEST(PostClient, CancelledCallsStayQuiet) {
  // A handler slower than the calls: they end by cancel or deadline.
  TestServer slow(
      [](Request&, ResponseWriter&) { std::this_thread::sleep_for(500ms); },
      Mode::kPlain);
  PostLoop loop;
  std::atomic<int> answers = 0;
  std::promise<void> started;
  loop.client().Dispatch([&] {
    PostRequest r;
    r.url = slow.Url("/");
    r.allow_http = true;
    // Everything here runs on the client's own thread, so the cancel comes right after the send,
    // long before the handler's 500 ms are over. The callback of a cancelled call must not run,
    // not even with an error.
    auto call = loop.client().Send(r, [&](const PostResult&) { ++answers; });
    call->Cancel();
    PostRequest timed = r;
    // 200 ms is shorter than the handler's 500 ms, so this call ends by its deadline and not with
    // a reply. Its callback releases the test, which gives the cancelled call that much time to
    // show a stray answer.
    timed.timeout = 200ms;
    loop.client().Send(timed, [&](const PostResult& res) {
      EXPECT_EQ(res.error, "timeout");
      started.set_value();
    });
  });
  started.get_future().get();
  EXPECT_EQ(answers, 0);
}

}  // namespace
}  // namespace hallorn::http
