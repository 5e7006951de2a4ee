// The event hub for integrators: a Server-Sent Event stream, or one JSON page
// of the ring for clients that poll.
#pragma once

#include <boost/describe.hpp>
#include <cstdint>
#include <string>
#include <vector>

#include "api/context.hpp"
#include "http/message.hpp"

namespace hallorn::api {

// Adds an event to the hub, when the service has one; `data` is a JSON
// object's text. Never waits for a reader.
void Emit(const ApiContext& ctx, std::string_view type, std::string data);

// The data of the events of device actions: what was done, how it went and
// who asked ("" for the device's own processes).
struct ActionEvent {
  std::string action;
  bool ok = true;
  std::string user;
};
BOOST_DESCRIBE_STRUCT(ActionEvent, (), (action, ok, user))
void EmitAction(const ApiContext& ctx, std::string_view type,
                std::string action, bool ok, const http::Request& r);

// With "Accept: text/event-stream": a stream of the events (?types= a
// comma-separated filter; Last-Event-ID or ?after= resumes from the ring).
// Otherwise the page of the ring after ?after= (at most ?limit=, 100 by
// default, 1,000 at most), oldest first.
void GetEvents(const ApiContext& ctx, http::Request& r,
               http::ResponseWriter& w);

}  // namespace hallorn::api
