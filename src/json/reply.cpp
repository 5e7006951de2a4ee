/*
 * Builds whole replies, each body a JSON object followed by a newline. Messages and numbers go
 * through the append helpers, while data that is already encoded is pasted in as it stands.
 * ListDataReply::Start cuts such a body inside its empty list.
 */
#include "json/reply.hpp"

#include <cstdlib>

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
  // The cast selects one overload; a plain int would be ambiguous between them.
  AppendJsonNumber(body, static_cast<int64_t>(status));
  body += "}\n";
  return Reply{http_status, std::move(body)};
}

Reply SuccessReply() { return Reply{200, "{\"status\":\"success\"}\n"}; }

// The argument must already be one complete JSON value, as nothing here checks or escapes it.
Reply DataReplyFromJson(std::string_view encoded_data) {
  std::string body = "{\"data\":";
  body += encoded_data;
  body += ",\"status\":\"success\"}\n";
  return Reply{200, std::move(body)};
}

void ListDataReply::Start(std::string encoded_record, bool list_empty) {
  // The record ends in its empty list and the record's own brace: "[]}".
  std::string body = DataReplyFromJson(encoded_record).body;
  size_t at = body.find(encoded_record);
  if (!list_empty || at == std::string::npos || encoded_record.size() < 3 ||
      encoded_record.compare(encoded_record.size() - 3, 3, "[]}") != 0) {
    std::abort();  // a caller's mistake, never data
  }
  // Points at the "]". For {"items":[]} at is 8 and the size 12, so list_end is 18: text_ ends in
  // "[" and tail_ starts with "]}".
  size_t list_end = at + encoded_record.size() - 2;
  // The tail must be copied before resize cuts it off.
  tail_ = body.substr(list_end);
  body.resize(list_end);
  text_ = std::move(body);
}

Reply BadRequestReply(std::string_view message) {
  return MessageReply(400, message, "bad request");
}

Reply InternalErrorReply(std::string_view message) {
  return MessageReply(500, message, "internal error");
}

}  // namespace hallorn::json
