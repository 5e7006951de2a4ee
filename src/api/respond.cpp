/*
 * Sends a finished reply or a plain-text error; headers are settled before WriteHeader, and the
 * body goes last.
 */
#include "api/respond.hpp"

namespace hallorn::api {

void Respond(http::ResponseWriter& w, const json::Reply& reply) {
  w.WriteHeader(reply.http_status);
  w.Write(reply.body);
}

void PlainError(http::ResponseWriter& w, std::string_view message,
                int status) {
  // A length set earlier for another body would not match this one.
  w.header().Del("Content-Length");
  w.header().Set("Content-Type", "text/plain; charset=utf-8");
  w.header().Set("X-Content-Type-Options", "nosniff");
  w.WriteHeader(status);
  std::string body(message);
  body += '\n';
  w.Write(body);
}

}  // namespace hallorn::api
