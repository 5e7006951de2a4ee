// The reply shapes every API handler answers with, as HTTP status and body.
// A body is one JSON text followed by a line feed. The shapes are objects
// built from key-value maps, so their members come in byte order of the
// names ("data" before "message" before "status").
#pragma once

#include <string>
#include <string_view>

#include "json/codec.hpp"

namespace hallorn::json {

struct Reply {
  int http_status = 200;
  std::string body;

  bool operator==(const Reply&) const = default;
};

// {"status":N} with HTTP 200: the number is only in the body. The token
// check alone also sends it as HTTP status (`http_status` 401).
Reply StatusReply(int status, int http_status = 200);

// {"status":"success"}
Reply SuccessReply();

// {"data":<encoded data>,"status":"success"}, with `encoded_data` already
// JSON text.
Reply DataReplyFromJson(std::string_view encoded_data);

// {"data":<data>,"status":"success"} for anything the codec encodes.
template <class T>
Reply DataReply(const T& data) {
  return DataReplyFromJson(EncodeJson(data));
}

// A record (or any encodable value) as the whole body, HTTP 200.
template <class T>
Reply JsonReply(const T& value, int http_status = 200) {
  std::string body = EncodeJson(value);
  body += '\n';
  return Reply{http_status, std::move(body)};
}

// HTTP 400, {"message":"…","status":"bad request"}.
Reply BadRequestReply(std::string_view message);

// HTTP 500, {"message":"…","status":"internal error"}.
Reply InternalErrorReply(std::string_view message);

}  // namespace hallorn::json
