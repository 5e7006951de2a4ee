// Writing the reply shapes to a response.
#pragma once

#include <string_view>

#include "http/message.hpp"
#include "json/reply.hpp"

namespace hallorn::api {

void Respond(http::ResponseWriter& w, const json::Reply& reply);

template <class T>
void RespondData(http::ResponseWriter& w, const T& data) {
  Respond(w, json::DataReply(data));
}
inline void RespondSuccess(http::ResponseWriter& w) {
  Respond(w, json::SuccessReply());
}
// Status reply N: the number in the body, HTTP 200.
inline void RespondStatus(http::ResponseWriter& w, int status) {
  Respond(w, json::StatusReply(status));
}
// Writes the status first, so a content type set earlier stays.
inline void BadRequest(http::ResponseWriter& w, std::string_view message) {
  Respond(w, json::BadRequestReply(message));
}
inline void InternalServerError(http::ResponseWriter& w,
                                std::string_view message) {
  Respond(w, json::InternalErrorReply(message));
}
// A plain-text error: the message and a line feed.
void PlainError(http::ResponseWriter& w, std::string_view message,
                int status);

}  // namespace hallorn::api
