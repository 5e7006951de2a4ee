// Writing the reply shapes to a response.
#pragma once

#include <boost/describe/class.hpp>
#include <string>
#include <string_view>

#include "http/message.hpp"
#include "json/reply.hpp"

namespace hallorn::api {

void Respond(http::ResponseWriter& w, const json::Reply& reply);

// A download's failed open or stat as the front end shows it: the
// operation, the path and the system error number.
struct PathError {
  std::string Op;
  std::string Path;
  int Err = 0;
};
BOOST_DESCRIBE_STRUCT(PathError, (), (Op, Path, Err))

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
// Stored passwords (SIP, ONVIF, collection) go out to administrators only;
// every other caller gets "", which the front end shows as unchanged.
inline void HideSecret(const http::Request& r, std::string& secret) {
  if (r.caller.role != auth::Role::kAdmin) secret.clear();
}

// A plain-text error: the message and a line feed.
void PlainError(http::ResponseWriter& w, std::string_view message, int status);

}  // namespace hallorn::api
