// One forwarded request with Beast: the calling thread drives a private
// io_context through asynchronous operations, because only those honour the
// stream's deadlines.
#include "http/proxy_client.hpp"

#include <boost/asio/connect.hpp>
#include <boost/asio/io_context.hpp>
#include <boost/asio/ip/address.hpp>
#include <boost/asio/ip/tcp.hpp>
#include <boost/beast/core/flat_buffer.hpp>
#include <boost/beast/core/tcp_stream.hpp>
#include <boost/beast/http/buffer_body.hpp>
#include <boost/beast/http/error.hpp>
#include <boost/beast/http/parser.hpp>
#include <boost/beast/http/read.hpp>
#include <boost/beast/http/string_body.hpp>
#include <boost/beast/http/write.hpp>
#include <optional>
#include <string_view>

#include "common/log.hpp"
#include "http/server_core.hpp"

namespace hallorn::http {

namespace {

namespace net = boost::asio;
namespace beast = boost::beast;
namespace bhttp = boost::beast::http;
using tcp = net::ip::tcp;

constexpr std::string_view kHopByHop[] = {
    "Connection",         "Keep-Alive", "Proxy-Connection",
    "Proxy-Authenticate", "Te",         "Trailer",
    "Transfer-Encoding",  "Upgrade",    "Proxy-Authorization"};

// Comma-separated tokens of a header's values, blanks trimmed.
std::vector<std::string> Tokens(const std::vector<std::string>& values) {
  std::vector<std::string> out;
  for (std::string_view v : values) {
    while (!v.empty()) {
      size_t comma = v.find(',');
      std::string_view token = v.substr(0, comma);
      size_t b = token.find_first_not_of(" \t");
      size_t e = token.find_last_not_of(" \t");
      if (b != std::string_view::npos) {
        out.emplace_back(token.substr(b, e - b + 1));
      }
      if (comma == std::string_view::npos) break;
      v.remove_prefix(comma + 1);
    }
  }
  return out;
}

bool HasToken(const Header& header, std::string_view name,
              std::string_view token) {
  for (const std::string& t : Tokens(header.Values(name))) {
    if (beast::iequals(t, token)) return true;
  }
  return false;
}

// Go's texts: "connection refused", "i/o timeout".
std::string ErrorText(const beast::error_code& ec) {
  if (ec == beast::error::timeout) return "i/o timeout";
  if (ec == net::error::eof || ec == bhttp::error::end_of_stream ||
      ec == bhttp::error::partial_message) {
    return "EOF";
  }
  if (ec.category() == boost::system::system_category()) {
    return SystemErrorText(ec.value(), ec.message());
  }
  return ec.message();
}

// Runs the operations started on `ioc` to completion.
void Run(net::io_context& ioc) {
  ioc.restart();
  ioc.run();
}

bhttp::request<bhttp::string_body> OutgoingRequest(const Request& in,
                                                   const ProxyTarget& target) {
  Header header = in.header;
  bool te_trailers = HasToken(header, "Te", "trailers");
  RemoveHopByHopHeaders(header);
  // The whole body is already here and the client has had its 100 Continue.
  header.Del("Expect");
  header.Del("Host");
  header.Del("Content-Length");
  if (te_trailers) header.Set("Te", "trailers");
  if (!in.peer_address.empty()) {
    std::vector<std::string> prior = header.Values("X-Forwarded-For");
    std::string forwarded;
    for (const std::string& p : prior) forwarded += p + ", ";
    header.Set("X-Forwarded-For", forwarded + in.peer_address);
  }

  bhttp::request<bhttp::string_body> out;
  out.version(11);
  out.method_string(in.method);
  // Path and query exactly as the client wrote them.
  if (!in.target.empty() && in.target[0] == '/') {
    out.target(in.target);
  } else {
    out.target(in.path + (in.raw_query.empty() ? "" : "?" + in.raw_query));
  }
  out.set(bhttp::field::host, target.host);
  for (const auto& [name, value] : header) out.insert(name, value);
  // Go sends a length for any body, and a zero one for the methods that
  // normally carry a body.
  if (!in.body.empty() || in.method == "POST" || in.method == "PUT" ||
      in.method == "PATCH") {
    out.set(bhttp::field::content_length, std::to_string(in.body.size()));
  }
  out.body() = in.body;
  return out;
}

}  // namespace

void RemoveHopByHopHeaders(Header& header) {
  for (const std::string& name : Tokens(header.Values("Connection"))) {
    header.Del(name);
  }
  for (std::string_view name : kHopByHop) header.Del(name);
}

Error ForwardRequest(const Request& request, const ProxyTarget& target,
                     ResponseWriter& writer, const ProxyOptions& options) {
  net::io_context ioc;
  beast::tcp_stream stream(ioc);
  beast::error_code ec = net::error::host_not_found;
  std::string peer;
  for (const std::string& address : target.addresses) {
    std::string port = std::to_string(target.port);
    peer = address.find(':') == std::string::npos ? address + ":" + port
                                                  : "[" + address + "]:" + port;
    tcp::endpoint endpoint(net::ip::make_address(address, ec), target.port);
    if (ec) continue;
    stream.expires_after(options.connect_timeout);
    stream.async_connect(endpoint, [&](beast::error_code e) { ec = e; });
    Run(ioc);
    if (!ec) break;
    stream.close();
  }
  if (ec) {
    return Error("dial tcp " + peer + ": " +
                 (ec == beast::error::timeout ? "" : "connect: ") +
                 ErrorText(ec));
  }

  auto out = OutgoingRequest(request, target);
  stream.expires_after(options.response_timeout);
  bhttp::async_write(stream, out, [&](beast::error_code e, size_t) { ec = e; });
  Run(ioc);
  if (ec) return Error("write tcp " + peer + ": " + ErrorText(ec));

  // Informational answers (100 Continue and the like) are not passed on;
  // the final answer follows them on the same connection.
  beast::flat_buffer buffer;
  std::optional<bhttp::response_parser<bhttp::buffer_body>> parser;
  do {
    parser.emplace();
    parser->body_limit(boost::none);
    if (request.method == "HEAD") parser->skip(true);
    bhttp::async_read_header(stream, buffer, *parser,
                             [&](beast::error_code e, size_t) { ec = e; });
    Run(ioc);
    if (ec) return Error("read tcp " + peer + ": " + ErrorText(ec));
    // Upgrade is never forwarded, so a switch of protocols is a fault.
    if (parser->get().result_int() == 101) {
      return Error("proxy: unexpected 101 Switching Protocols");
    }
  } while (parser->get().result_int() / 100 == 1);

  const auto& head = parser->get();
  Header& reply = writer.header();
  Header upstream;
  for (const auto& field : head) {
    upstream.Add(field.name_string(), field.value());
  }
  RemoveHopByHopHeaders(upstream);
  for (const auto& [name, value] : upstream) reply.Add(name, value);
  writer.WriteHeader(static_cast<int>(head.result_int()));
  // The header goes out at once: a streamed answer may be slow to start.
  if (!writer.Flush()) return {};

  char piece[16 * 1024];
  while (!parser->is_done()) {
    parser->get().body().data = piece;
    parser->get().body().size = sizeof piece;
    stream.expires_after(options.body_idle_timeout);
    // read_some: hand on whatever has arrived instead of filling `piece`.
    bhttp::async_read_some(stream, buffer, *parser,
                           [&](beast::error_code e, size_t) { ec = e; });
    Run(ioc);
    if (ec == bhttp::error::need_buffer) ec = {};
    size_t n = sizeof piece - parser->get().body().size;
    if (n > 0 &&
        !(writer.Write(std::string_view(piece, n)) && writer.Flush())) {
      return {};  // the client is gone
    }
    if (ec) {
      LogError("httputil: ReverseProxy read error during body copy: %v",
               ErrorText(ec));
      throw ReplyAborted("proxy: upstream body: " + ErrorText(ec));
    }
  }
  beast::error_code ignored;
  stream.socket().shutdown(tcp::socket::shutdown_both, ignored);
  return {};
}

}  // namespace hallorn::http
