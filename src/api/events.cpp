/*
 * Publishes events to the hub and serves them back to clients. GetEvents parses the type filter
 * and the resume point once, then either hands both to the stream opener or builds one JSON page
 * from the hub. Without a hub, publishing does nothing and reading gets an error reply; when a
 * stream cannot be opened, the client is told when to retry.
 */
#include "api/events.hpp"

#include <optional>

#include "api/respond.hpp"
#include "common/log.hpp"
#include "common/query.hpp"
#include "common/text.hpp"
#include "events/event_hub.hpp"
#include "events/event_streams.hpp"
#include "json/codec.hpp"
#include "json/reply.hpp"

namespace hallorn::api {

namespace {

constexpr size_t kDefaultPage = 100;
constexpr size_t kMaxPage = 1000;
constexpr const char* kRetryAfterSeconds = "5";

// "text/event-stream" among the Accept header's media types.
bool WantsStream(std::string_view accept) {
  while (!accept.empty()) {
    size_t comma = accept.find(',');
    std::string_view one = accept.substr(0, comma);
    one = one.substr(0, one.find(';'));
    while (!one.empty() && one.front() == ' ') one.remove_prefix(1);
    while (!one.empty() && one.back() == ' ') one.remove_suffix(1);
    if (one == "text/event-stream") return true;
    if (comma == std::string_view::npos) break;
    accept.remove_prefix(comma + 1);
  }
  return false;
}

// An event id as a client gives it back: "<boot id>-<n>" (the streams' ids)
// or a plain number of this run. nullopt for anything else.
std::optional<events::EventStreams::Resume> ParseResume(
    std::string_view text, std::string_view boot_id) {
  if (text.empty()) return std::nullopt;
  events::EventStreams::Resume resume;
  // Split at the last dash, so a boot id with dashes of its own stays whole: "ab-cd-17" gives
  // "ab-cd" and 17.
  size_t dash = text.rfind('-');
  if (dash != std::string_view::npos) {
    resume.other_run = text.substr(0, dash) != boot_id;
    text = text.substr(dash + 1);
  }
  // Nineteen digits stay below 2^64, about 1.8e19, so stoull cannot overflow and throw.
  if (text.empty() || text.size() > 19) return std::nullopt;
  for (char c : text) {
    if (c < '0' || c > '9') return std::nullopt;
  }
  resume.after = std::stoull(std::string(text));
  // Another run's numbers say nothing about this one: all it has is new.
  if (resume.other_run) resume.after = 0;
  return resume;
}

}  // namespace

void Emit(const ApiContext& ctx, std::string_view type, std::string data) {
  if (ctx.events != nullptr) ctx.events->Publish(type, std::move(data));
}

void EmitAction(const ApiContext& ctx, std::string_view type,
                std::string action, bool ok, const http::Request& r) {
  // Emit makes the same check; this one saves encoding the JSON.
  if (ctx.events == nullptr) return;
  Emit(ctx, type,
       json::EncodeJson(ActionEvent{std::move(action), ok, r.caller.user}));
}

void GetEvents(const ApiContext& ctx, http::Request& r,
               http::ResponseWriter& w) {
  if (ctx.events == nullptr) {
    InternalServerError(w, "no events");
    return;
  }
  QueryValues query(r.raw_query);
  events::TypeFilter filter(query.Get("types"));
  // The header wins over the query: a browser that reconnects sends it while its URL still carries
  // the older ?after=.
  std::string after_text = r.header.Get("Last-Event-ID");
  if (after_text.empty()) after_text = query.Get("after");
  std::optional<events::EventStreams::Resume> resume =
      ParseResume(after_text, ctx.events->boot_id());
  if (!after_text.empty() && !resume) {
    BadRequest(w, "invalid event id");
    return;
  }
  if (WantsStream(r.header.Get("Accept"))) {
    if (ctx.event_streams == nullptr ||
        !ctx.event_streams->Open(w, std::move(filter), resume)) {
      LogWarningLimited("event streams: %d open, %s refused",
                        static_cast<int>(events::kMaxStreams), r.peer_address);
      w.header().Set("Retry-After", kRetryAfterSeconds);
      Respond(w, json::StatusReply(503, 503));
    }
    return;
  }
  int64_t limit = ParseInt(query.Get("limit"), kDefaultPage);
  // Zero or a negative limit falls back to 100, and 5000 is cut to 1000.
  if (limit < 1) limit = kDefaultPage;
  if (limit > static_cast<int64_t>(kMaxPage)) limit = kMaxPage;
  // Without a resume point the page starts after 0. An id from another run also starts there and
  // sets gap below, since what the client missed of that run is not in this one.
  events::EventHub::Page page = ctx.events->After(
      resume ? resume->after : 0, static_cast<size_t>(limit), filter);
  // Written by hand: the events are JSON texts already.
  std::string body =
      "{\"data\":{\"boot_id\":\"" + ctx.events->boot_id() +
      "\",\"last_id\":" + std::to_string(page.last_id) + ",\"gap\":" +
      ((page.gap || (resume && resume->other_run)) ? "true" : "false") +
      ",\"events\":[";
  for (size_t i = 0; i < page.events.size(); ++i) {
    if (i > 0) body += ',';
    body += page.events[i]->json;
  }
  body += "]},\"status\":\"success\"}\n";
  w.Write(body);
}

}  // namespace hallorn::api
