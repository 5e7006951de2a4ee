#include "json/reply.hpp"

namespace hallorn::json {

namespace {

Reply MessageReply(int http_status, std::string_view message,
                   std::string_view status) {
  std::string body = "{\"message\":";
  AppendJsonString(body, message);
  body += ",\"status\":";
  AppendJsonString(body, status);
  body += "}\n";
  return Reply{http_status, std::move(body)};
}

}  // namespace

Reply StatusReply(int status, int http_status) {
  std::string body = "{\"status\":";
  AppendJsonNumber(body, static_cast<int64_t>(status));
  body += "}\n";
  return Reply{http_status, std::move(body)};
}

Reply SuccessReply() { return Reply{200, "{\"status\":\"success\"}\n"}; }

Reply DataReplyFromJson(std::string_view encoded_data) {
  std::string body = "{\"data\":";
  body += encoded_data;
  body += ",\"status\":\"success\"}\n";
  return Reply{200, std::move(body)};
}

Reply BadRequestReply(std::string_view message) {
  return MessageReply(400, message, "bad request");
}

Reply InternalErrorReply(std::string_view message) {
  return MessageReply(500, message, "internal error");
}

}  // namespace hallorn::json
