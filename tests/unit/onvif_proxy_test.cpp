// The ONVIF proxy between real servers: curl talks to a proxy server, which
// forwards to a fake ONVIF server on an ephemeral port.
#include "api/onvif_proxy.hpp"

#include <arpa/inet.h>
#include <gtest/gtest.h>

#include "support/run_command.hpp"
#include "support/stream_probe.hpp"
#include <netinet/in.h>
#include <sys/socket.h>
#include <unistd.h>

#include <atomic>
#include <cctype>
#include <chrono>
#include <cstdio>
#include <filesystem>
#include <fstream>
#include <functional>
#include <future>
#include <memory>
#include <mutex>
#include <string>
#include <thread>
#include <vector>

#include "http/identity.hpp"
#include "http/proxy_client.hpp"
#include "http/server.hpp"

namespace hallorn::api {
namespace {

using namespace std::chrono_literals;

using hallorn::testing_support::Curl;
using hallorn::testing_support::RunCommand;

// Status, header block and body of curl -i output.
struct Reply {
  std::string head;
  std::string body;
};
// A head of two lines, a blank line and "hi" gives both lines, each with its CRLF, and the body
// "hi". HasLine needs that last CRLF to find the final field. Without a blank line everything is
// head.
Reply SplitReply(const std::string& out) {
  size_t end = out.find("\r\n\r\n");
  if (end == std::string::npos) return {out, ""};
  return {out.substr(0, end + 2), out.substr(end + 4)};
}

bool HasLine(const std::string& head, const std::string& line) {
  return head.find("\r\n" + line + "\r\n") != std::string::npos;
}

// A server on its own thread until the test ends.
class TestServer {
 public:
  TestServer(http::Handler handler, std::string host = "127.0.0.1",
             bool tls = false)
      : server_(std::make_unique<http::Server>(std::move(handler))) {
    // Listening starts here and not on the thread, so port() is known and clients can connect as
    // soon as the constructor returns. Port 0 lets the system choose a free one.
    Error err = server_->Listen(host, 0);
    EXPECT_FALSE(err) << err.str();
    std::string cert_file, key_file;
    if (tls) {
      auto identity = http::CreateSelfSignedIdentity("onvif-proxy-test");
      EXPECT_TRUE(identity.ok());
      // The name holds only the process id, so two TLS servers must not live at the same time in
      // one test process: the first to go would delete the files of the other.
      dir_ = std::filesystem::temp_directory_path() /
             ("onvif_proxy_test_" + std::to_string(getpid()));
      std::filesystem::create_directories(dir_);
      cert_file = (dir_ / "server.crt").string();
      key_file = (dir_ / "server.key").string();
      // The temporary stream is closed at the end of the statement, so both files are complete
      // before the thread starts and reads them.
      std::ofstream(cert_file) << identity->certificate_pem;
      std::ofstream(key_file) << identity->key_pem;
    }
    // The file names are captured by value because the thread outlives the constructor. `this`
    // stays valid, as a TestServer can be neither copied nor moved and joins the thread before it
    // goes.
    thread_ = std::thread([this, tls, cert_file, key_file] {
      if (tls) {
        server_->ServeTlsFiles(cert_file, key_file);
      } else {
        server_->Serve();
      }
    });
  }
  ~TestServer() {
    // Shutdown makes the serving call return. Without it join would wait for ever, and without
    // join the thread would use a destroyed server.
    server_->Shutdown();
    thread_.join();
    if (!dir_.empty()) std::filesystem::remove_all(dir_);
  }
  uint16_t port() const { return static_cast<uint16_t>(server_->port()); }

 private:
  std::unique_ptr<http::Server> server_;
  std::thread thread_;
  std::filesystem::path dir_;
};

// The fake ONVIF server: records what arrives, answers with `reply`.
struct FakeOnvif {
  // Guards `seen`, which server threads fill while the test reads it. `reply` has no guard and
  // must be set before the server starts.
  std::mutex mutex;
  std::vector<http::Request> seen;
  http::Handler reply = [](http::Request&, http::ResponseWriter& w) {
    w.Write("<ok/>");
  };

  http::Handler Handler() {
    // The handler keeps a pointer to this object, so a FakeOnvif has to be declared before the
    // TestServer that uses it. The lock is released before `reply` runs, so a reply that streams
    // for a while does not block Seen().
    return [this](http::Request& r, http::ResponseWriter& w) {
      {
        std::lock_guard lock(mutex);
        // Recorded before the answer is written, so a client that has its answer can rely on the
        // entry being there.
        seen.push_back(r);
      }
      reply(r, w);
    };
  }
  std::vector<http::Request> Seen() {
    std::lock_guard lock(mutex);
    return seen;
  }
};

// A non-loopback IPv4 address of this machine, or "".
std::string SomeDeviceAddress() {
  auto addrs = ListInterfaceAddrs();
  if (!addrs.ok()) return "";
  for (const NetAddr& a : *addrs) {
    if (a.ip.size() == 4 && a.ip[0] != 127) {
      char text[INET_ADDRSTRLEN];
      inet_ntop(AF_INET, a.ip.data(), text, sizeof text);
      return text;
    }
  }
  return "";
}

NetAddr Addr(std::vector<uint8_t> ip) { return NetAddr{2, std::move(ip)}; }

TEST(OnvifUpstreamAddresses, OnlyTheDeviceAndLoopback) {
  std::vector<NetAddr> device = {
      Addr({192, 168, 1, 20}),
      Addr({0xfe, 0x80, 0, 0, 0, 0, 0, 0, 0, 0, 0, 0, 0, 0, 0, 0x20})};
  using V = std::vector<std::string>;
  struct Case {
    const char* name;
    V want;
  } cases[] = {
      {"192.168.1.20", V{"192.168.1.20"}},
      {"::ffff:192.168.1.20", V{"::ffff:192.168.1.20"}},
      {"fe80::20", V{"fe80::20"}},
      {"127.0.0.1", V{"127.0.0.1"}},
      {"127.9.8.7", V{"127.9.8.7"}},
      {"::1", V{"::1"}},
      {"localhost", V{"127.0.0.1", "::1"}},
      {"LocalHost", V{"127.0.0.1", "::1"}},
      {"192.168.1.21", V{}},
      {"203.0.113.9", V{}},
      {"fe80::21", V{}},
      {"0.0.0.0", V{}},
      {"::", V{}},
      {"example.com", V{}},
      {"127.0.0.1.example.com", V{}},
      {"localhost.example.com", V{}},
      {"192.168.1.20 ", V{}},
      {"", V{}},
  };
  for (const Case& c : cases) {
    EXPECT_EQ(OnvifUpstreamAddresses(c.name, device), c.want) << c.name;
  }
  // Lets the proxy read the interface list only when the host is an address that the list can
  // decide. Loopback is accepted and a foreign name refused without it.
  EXPECT_TRUE(NeedsDeviceAddrs("192.168.1.20"));
  EXPECT_FALSE(NeedsDeviceAddrs("127.0.0.1"));
  EXPECT_FALSE(NeedsDeviceAddrs("example.com"));
}

TEST(RemoveHopByHopHeaders, DropsStandardAndNamedFields) {
  http::Header h;
  for (const char* name : {"Connection", "Keep-Alive", "Proxy-Connection",
                           "Proxy-Authenticate", "Proxy-Authorization", "Te",
                           "Trailer", "Transfer-Encoding", "Upgrade"}) {
    h.Add(name, "x");
  }
  // A second Connection field, in another case and with a space before the comma. The names it
  // lists are matched without regard to case, so `x-two` removes X-Two.
  h.Add("connection", "X-One , x-two");
  h.Add("X-One", "1");
  h.Add("X-Two", "2");
  h.Add("X-Three", "3");
  h.Add("Content-Length", "3");
  http::RemoveHopByHopHeaders(h);
  std::vector<std::string> left;
  for (const auto& [name, value] : h) left.push_back(name);
  EXPECT_EQ(left, (std::vector<std::string>{"X-Three", "Content-Length"}));
}

// Proxy server in front of `onvif`, with the device addresses from `addrs`
// (the machine's own when empty).
std::unique_ptr<TestServer> StartProxy(
    uint16_t onvif_port,
    std::function<Result<std::vector<NetAddr>>()> addrs = nullptr,
    bool tls = false) {
  OnvifProxyOptions options;
  options.port = onvif_port;
  // An empty `addrs` leaves the option unset, and the proxy then reads the real interface list.
  options.device_addrs = std::move(addrs);
  options.client.connect_timeout = 500ms;
  return std::make_unique<TestServer>(MakeOnvifProxy(options), "127.0.0.1",
                                      tls);
}

// The single quotes are part of the result, as the command goes through a shell, where & and ?
// have a meaning.
std::string ProxyUrl(const TestServer& proxy, const std::string& path) {
  return "'http://127.0.0.1:" + std::to_string(proxy.port()) + path + "'";
}

TEST(OnvifProxy, ForwardsToOwnAddressWithHostRewrittenAndHopByHopDropped) {
  std::string ip = SomeDeviceAddress();
  if (ip.empty()) GTEST_SKIP() << "no non-loopback IPv4 address here";
  FakeOnvif onvif;
  onvif.reply = [](http::Request&, http::ResponseWriter& w) {
    w.header().Set("Content-Type", "application/soap+xml");
    w.header().Set("Content-Length", "7");
    w.header().Set("X-Reply", "r");
    w.WriteHeader(201);
    w.Write("<resp/>");
  };
  // Listens on `ip` alone, so an answer proves that the proxy connected to the address from the
  // Host field and not to loopback.
  TestServer upstream(onvif.Handler(), ip);
  auto proxy = StartProxy(upstream.port());  // the real interface list

  // Host names port 80 while the server listens elsewhere: the proxy takes the address from Host
  // and the port from its options.
  auto result = RunCommand(Curl(
      "-i -H 'Host: " + ip +
      ":80' -H 'X-Forwarded-For: 9.9.9.9' -H 'Connection: X-Drop' "
      "-H 'X-Drop: 1' -H 'Keep-Alive: 5' -H 'Proxy-Authorization: Basic x' "
      "-H 'Te: trailers, deflate' -H 'X-Keep: k' "
      "-H 'Content-Type: application/soap+xml' --data-binary '<soap/>' " +
      ProxyUrl(*proxy, "/onvif/device_service?a=1&b=%20+x")));
  ASSERT_EQ(result.status, 0) << result.output;
  Reply reply = SplitReply(result.output);
  EXPECT_EQ(reply.head.substr(0, 13), "HTTP/1.1 201 ") << reply.head;
  EXPECT_TRUE(HasLine(reply.head, "X-Reply: r")) << reply.head;
  EXPECT_TRUE(HasLine(reply.head, "Content-Length: 7")) << reply.head;
  EXPECT_TRUE(HasLine(reply.head, "Content-Type: application/soap+xml"));
  EXPECT_EQ(reply.head.find("Transfer-Encoding"), std::string::npos);
  EXPECT_EQ(reply.body, "<resp/>");

  auto seen = onvif.Seen();
  ASSERT_EQ(seen.size(), 1u);
  const http::Request& r = seen[0];
  EXPECT_EQ(r.method, "POST");
  // The query arrives byte for byte, with %20 and + as the client sent them.
  EXPECT_EQ(r.target, "/onvif/device_service?a=1&b=%20+x");
  EXPECT_EQ(r.host, ip + ":" + std::to_string(upstream.port()));
  EXPECT_EQ(r.header.Values("Host"), std::vector<std::string>{r.host});
  EXPECT_EQ(r.header.Get("X-Forwarded-For"), "9.9.9.9, 127.0.0.1");
  EXPECT_EQ(r.header.Get("X-Keep"), "k");
  // Te is hop-by-hop, but `trailers` is passed on while `deflate` is dropped.
  EXPECT_EQ(r.header.Get("Te"), "trailers");
  EXPECT_EQ(r.header.Get("Content-Type"), "application/soap+xml");
  // X-Drop goes because the client's Connection field names it, the others because they are
  // hop-by-hop by themselves.
  for (const char* gone :
       {"X-Drop", "Keep-Alive", "Proxy-Authorization", "Connection"}) {
    EXPECT_FALSE(r.header.Has(gone)) << gone;
  }
  EXPECT_EQ(r.body, "<soap/>");
}

TEST(OnvifProxy, ReadsTheDeviceAddressesForEveryRequest) {
  std::string ip = SomeDeviceAddress();
  if (ip.empty()) GTEST_SKIP() << "no non-loopback IPv4 address here";
  FakeOnvif onvif;
  TestServer upstream(onvif.Handler(), ip);
  std::atomic<int> calls = 0;
  auto proxy =
      StartProxy(upstream.port(), [&]() -> Result<std::vector<NetAddr>> {
        // The address goes away after the first request.
        if (calls++ > 0) return std::vector<NetAddr>{};
        auto all = ListInterfaceAddrs();
        return all;
      });
  std::string get = Curl("-o /dev/null -w '%{http_code}' -H 'Host: " + ip +
                         "' " + ProxyUrl(*proxy, "/onvif"));
  EXPECT_EQ(RunCommand(get).output, "200");
  // The callback now returns an empty list, so the same host is refused. A list kept from the
  // first request would still give 200.
  EXPECT_EQ(RunCommand(get).output, "403");
  EXPECT_EQ(calls, 2);
  EXPECT_EQ(onvif.Seen().size(), 1u);
}

TEST(OnvifProxy, ForwardsToLoopbackNames) {
  FakeOnvif onvif;
  onvif.reply = [](http::Request& r, http::ResponseWriter& w) {
    w.Write(r.host);
  };
  TestServer upstream(onvif.Handler());
  // Fails the test if the proxy asks for the interface list at all.
  auto proxy = StartProxy(upstream.port(), [] {
    ADD_FAILURE() << "loopback needs no interface list";
    return Result<std::vector<NetAddr>>(std::vector<NetAddr>{});
  });
  std::string port = std::to_string(upstream.port());
  // The host name stays as the client wrote it and only the port changes, so `localhost:8080`
  // becomes `localhost:` with the port of the upstream server.
  struct Case {
    std::string host;
    std::string forwarded_host;
  } cases[] = {
      {"127.0.0.1", "127.0.0.1:" + port},
      {"localhost:8080", "localhost:" + port},
  };
  for (const Case& c : cases) {
    auto result = RunCommand(Curl("-H 'Host: " + c.host + "' " +
                                  ProxyUrl(*proxy, "/onvif/media?x")));
    EXPECT_EQ(result.output, c.forwarded_host) << c.host;
  }
  auto seen = onvif.Seen();
  ASSERT_EQ(seen.size(), 2u);
  EXPECT_EQ(seen[0].method, "GET");
  EXPECT_EQ(seen[0].target, "/onvif/media?x");
  EXPECT_EQ(seen[0].header.Get("X-Forwarded-For"), "127.0.0.1");
  EXPECT_FALSE(seen[0].header.Has("Content-Length"));
}

TEST(OnvifProxy, RefusesForeignHostsWithEmpty403) {
  FakeOnvif onvif;
  TestServer upstream(onvif.Handler());
  auto proxy = StartProxy(upstream.port(), [] {
    return Result<std::vector<NetAddr>>(
        std::vector<NetAddr>{Addr({192, 168, 1, 20})});
  });
  for (const char* host :
       {"203.0.113.9", "203.0.113.9:80", "example.com", "[2001:db8::1]:80",
        "127.0.0.1.example.com", "192.168.1.21"}) {
    auto result = RunCommand(Curl("-i -H 'Host: " + std::string(host) + "' " +
                                  ProxyUrl(*proxy, "/onvif/device_service")));
    Reply reply = SplitReply(result.output);
    EXPECT_EQ(reply.head.substr(0, 13), "HTTP/1.1 403 ") << host;
    EXPECT_TRUE(HasLine(reply.head, "Content-Length: 0")) << reply.head;
    EXPECT_EQ(reply.body, "") << host;
  }
  EXPECT_TRUE(onvif.Seen().empty());
}

TEST(OnvifProxy, UnreachableServerGivesEmpty502) {
  uint16_t closed_port;
  {
    // A port that was free a moment ago: nothing listens there now.
    TestServer gone([](http::Request&, http::ResponseWriter&) {});
    // The port is free again once `gone` is destroyed at the end of this block.
    closed_port = gone.port();
  }
  struct Case {
    const char* what;
    uint16_t port;
    const char* host;
    std::vector<NetAddr> addrs;
  } cases[] = {
      {"refused", closed_port, "127.0.0.1", {}},
      // Wherever nothing answers (a timeout) or no route leads.
      {"no answer", 8000, "192.0.2.1", {Addr({192, 0, 2, 1})}},
  };
  for (const Case& c : cases) {
    auto addrs = c.addrs;
    auto proxy = StartProxy(
        c.port, [addrs] { return Result<std::vector<NetAddr>>(addrs); });
    auto start = std::chrono::steady_clock::now();
    auto result = RunCommand(Curl("-i -H 'Host: " + std::string(c.host) + "' " +
                                  ProxyUrl(*proxy, "/onvif")));
    auto took = std::chrono::steady_clock::now() - start;
    Reply reply = SplitReply(result.output);
    EXPECT_EQ(reply.head.substr(0, 13), "HTTP/1.1 502 ") << c.what;
    EXPECT_TRUE(HasLine(reply.head, "Content-Length: 0")) << reply.head;
    EXPECT_EQ(reply.body, "") << c.what;
    // Well above the 500 ms of StartProxy and far below the time the system itself would go on
    // trying.
    EXPECT_LT(took, 3s) << c.what;
  }
}

TEST(ForwardRequest, ConnectTimesOut) {
  // A listener whose queue is full leaves further handshakes unanswered.
  int listener = socket(AF_INET, SOCK_STREAM, 0);
  sockaddr_in address{};
  address.sin_family = AF_INET;
  address.sin_addr.s_addr = htonl(INADDR_LOOPBACK);
  ASSERT_EQ(
      bind(listener, reinterpret_cast<sockaddr*>(&address), sizeof address), 0);
  // With a backlog of 0 Linux still queues one finished connection, so the three fillers below
  // take that place and leave some to spare.
  ASSERT_EQ(listen(listener, 0), 0);
  socklen_t length = sizeof address;
  getsockname(listener, reinterpret_cast<sockaddr*>(&address), &length);
  std::vector<int> fillers;
  for (int i = 0; i < 3; ++i) {
    int fd = socket(AF_INET, SOCK_STREAM | SOCK_NONBLOCK, 0);
    connect(fd, reinterpret_cast<sockaddr*>(&address), sizeof address);
    fillers.push_back(fd);
  }
  std::this_thread::sleep_for(100ms);

  http::Request request;
  request.method = "GET";
  request.target = "/onvif";
  http::ProxyTarget target{{"127.0.0.1"}, ntohs(address.sin_port), "x"};
  http::ProxyOptions options;
  options.connect_timeout = 300ms;
  http::ResponseRecorder recorder;
  auto start = std::chrono::steady_clock::now();
  Error err = http::ForwardRequest(request, target, recorder, options);
  auto took = std::chrono::steady_clock::now() - start;
  EXPECT_EQ(err.str(), "dial tcp 127.0.0.1:" + std::to_string(target.port) +
                           ": i/o timeout");
  // The lower limit shows that the timeout ran out and the connection was not refused at once. It
  // lies a little below 300 ms to allow for clock differences.
  EXPECT_GE(took, 250ms);
  EXPECT_LT(took, 2s);
  EXPECT_EQ(recorder.status(), 0);  // nothing written: the caller answers
  for (int fd : fillers) close(fd);
  close(listener);
}

using hallorn::testing_support::StreamProbe;

TEST(OnvifProxy, StreamsChunkedAnswerAsItComes) {
  StreamProbe probe("piece");
  TestServer upstream(probe.MakeHandler());
  auto proxy = StartProxy(upstream.port());
  std::string out = probe.ReadStream(
      Curl("-N -i -H 'Host: localhost' " + ProxyUrl(*proxy, "/onvif/events")));
  Reply reply = SplitReply(out);
  EXPECT_TRUE(HasLine(reply.head, "Transfer-Encoding: chunked")) << out;
  EXPECT_EQ(reply.head.find("Content-Length"), std::string::npos);
  EXPECT_EQ(reply.body, "piece 1\npiece 2\n");
  EXPECT_FALSE(probe.handler_waited_in_vain);
}

// One-connection upstream that answers with fixed bytes, so that the answer
// may carry fields a real server would not let a handler send.
class RawUpstream {
 public:
  explicit RawUpstream(std::string answer) {
    listener_ = socket(AF_INET, SOCK_STREAM, 0);
    sockaddr_in address{};
    address.sin_family = AF_INET;
    address.sin_addr.s_addr = htonl(INADDR_LOOPBACK);
    bind(listener_, reinterpret_cast<sockaddr*>(&address), sizeof address);
    // Connections queue from here on, so the proxy may connect before the thread reaches accept.
    listen(listener_, 4);
    socklen_t length = sizeof address;
    getsockname(listener_, reinterpret_cast<sockaddr*>(&address), &length);
    port_ = ntohs(address.sin_port);
    thread_ = std::thread([this, answer = std::move(answer)] {
      int fd = accept(listener_, nullptr, nullptr);
      if (fd < 0) return;
      char buffer[4096];
      std::string got;
      ssize_t n;
      // Reads to the end of the request head and no further, which is enough for the GET requests
      // of these tests.
      while (got.find("\r\n\r\n") == std::string::npos &&
             (n = read(fd, buffer, sizeof buffer)) > 0) {
        got.append(buffer, static_cast<size_t>(n));
      }
      (void)!write(fd, answer.data(), answer.size());
      std::this_thread::sleep_for(100ms);
      close(fd);
    });
  }
  ~RawUpstream() {
    // On Linux shutdown wakes a thread that is blocked in accept, which close would not do. The
    // descriptor is closed only after the join, so its number cannot be reused while the thread
    // still uses it.
    shutdown(listener_, SHUT_RDWR);
    thread_.join();
    close(listener_);
  }
  uint16_t port() const { return port_; }

 private:
  int listener_;
  uint16_t port_ = 0;
  std::thread thread_;
};

// X-Secret is hop-by-hop only because Connection names it. X-Reply, Content-Type and
// Content-Length are fields that may get through, and the length matches `hello`.
constexpr const char* kHopByHopAnswer =
    "HTTP/1.1 200 OK\r\n"
    "Connection: X-Secret, close\r\n"
    "X-Secret: s\r\n"
    "Keep-Alive: timeout=5\r\n"
    "Proxy-Authenticate: Basic\r\n"
    "Upgrade: h2c\r\n"
    "Trailer: X-Sum\r\n"
    "X-Reply: r\r\n"
    "Content-Type: text/plain\r\n"
    "Content-Length: 5\r\n"
    "\r\n"
    "hello";

TEST(OnvifProxy, AnswerLosesHopByHopFieldsOverHttp1AndHttp2) {
  for (bool h2 : {false, true}) {
    RawUpstream upstream(kHopByHopAnswer);
    auto proxy = StartProxy(upstream.port(), nullptr, h2);
    // The opening quote stands before the scheme and the closing one after the path. HTTP/2 is
    // negotiated over TLS, and -k accepts the self-signed certificate.
    std::string url = (h2 ? "-k --http2 'https" : "'http") +
                      std::string("://127.0.0.1:") +
                      std::to_string(proxy->port()) + "/onvif'";
    auto result = RunCommand(Curl("-i -H 'Host: localhost' " + url));
    Reply reply = SplitReply(result.output);
    // HTTP/2 has no reason phrase and sends field names in lower case, hence the two spellings
    // below.
    std::string status = h2 ? "HTTP/2 200" : "HTTP/1.1 200";
    EXPECT_EQ(reply.head.substr(0, status.size()), status) << result.output;
    EXPECT_TRUE(HasLine(reply.head, h2 ? "x-reply: r" : "X-Reply: r"))
        << reply.head;
    EXPECT_TRUE(
        HasLine(reply.head, h2 ? "content-length: 5" : "Content-Length: 5"))
        << reply.head;
    for (const char* gone : {"x-secret", "keep-alive", "proxy-authenticate",
                             "upgrade", "trailer", "transfer-encoding"}) {
      std::string lower = reply.head;
      for (char& c : lower) c = static_cast<char>(std::tolower(c));
      EXPECT_EQ(lower.find(gone), std::string::npos) << gone << " h2=" << h2;
    }
    EXPECT_EQ(reply.body, "hello") << h2;
  }
}

TEST(OnvifProxy, Http2ClientGetsStreamedAnswer) {
  StreamProbe probe("piece");
  FakeOnvif onvif;
  onvif.reply = probe.MakeHandler();
  TestServer upstream(onvif.Handler());
  auto proxy = StartProxy(upstream.port(), nullptr, /*tls=*/true);
  std::string out = probe.ReadStream(
      Curl("-k --http2 -N -i -H 'Host: 127.0.0.1' 'https://127.0.0.1:" +
           std::to_string(proxy->port()) + "/onvif/events'"));
  Reply reply = SplitReply(out);
  EXPECT_EQ(reply.head.substr(0, 10), "HTTP/2 200") << out;
  EXPECT_EQ(reply.body, "piece 1\npiece 2\n");
  EXPECT_FALSE(probe.handler_waited_in_vain);
  auto seen = onvif.Seen();
  ASSERT_EQ(seen.size(), 1u);
  // The proxy speaks HTTP/1.1 to the server behind it even when the client uses HTTP/2.
  EXPECT_EQ(seen[0].proto, "HTTP/1.1");
  EXPECT_EQ(seen[0].host, "127.0.0.1:" + std::to_string(upstream.port()));
}

TEST(OnvifProxy, TruncatedUpstreamBodyDropsTheClientConnection) {
  // One complete chunk of 5 bytes but no closing chunk of size 0, after which the upstream closes
  // the connection.
  RawUpstream upstream(
      "HTTP/1.1 200 OK\r\nContent-Type: text/plain\r\n"
      "Transfer-Encoding: chunked\r\n\r\n5\r\nhello\r\n");
  auto proxy = StartProxy(upstream.port());
  auto result =
      RunCommand(Curl("-H 'Host: localhost' " + ProxyUrl(*proxy, "/onvif/x")));
  // curl 18: the transfer closed with data outstanding.
  EXPECT_EQ(result.status, 18) << result.output;
  EXPECT_EQ(result.output, "hello");
}

}  // namespace
}  // namespace hallorn::api
