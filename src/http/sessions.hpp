// Entry points of the connection types, for the listener. Internal to
// src/http: this header pulls in Asio and Beast.
#pragma once

#include <boost/asio/ip/tcp.hpp>
#include <boost/beast/core/tcp_stream.hpp>
#include <boost/beast/ssl/ssl_stream.hpp>
#include <cstdint>
#include <memory>
#include <string>

#include "http/server_core.hpp"

namespace hallorn::http {

using TcpStream = boost::beast::tcp_stream;
using TlsStream = boost::beast::ssl_stream<boost::beast::tcp_stream>;

// Addresses of both ends, taken once at accept.
struct Endpoints {
  std::string peer_address;
  uint16_t peer_port = 0;
  std::string local_address;
  uint16_t local_port = 0;
  // The connection's place under the server's cap, held for its life.
  std::shared_ptr<void> slot;
};

Endpoints EndpointsOf(const boost::asio::ip::tcp::socket& socket);

// Each serves the connection until it closes; the session keeps itself
// alive. The TLS handshake is already done.
void StartHttp1(TcpStream stream, std::shared_ptr<ServerCore> core,
                Endpoints endpoints);
void StartHttp1(TlsStream stream, std::shared_ptr<ServerCore> core,
                Endpoints endpoints);
void StartHttp2(TlsStream stream, std::shared_ptr<ServerCore> core,
                Endpoints endpoints);

}  // namespace hallorn::http
