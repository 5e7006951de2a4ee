// Conditional requests on a file's entity tag and modification time
// (RFC 7232 section 6, evaluated in the order Go's http.ServeContent uses).
#pragma once

#include <cstdint>
#include <string>

#include "http/message.hpp"

namespace hallorn::http {

// One conditional header's verdict; kNone when it is absent or does not
// apply.
enum class Condition { kNone, kTrue, kFalse };

// If-Modified-Since of a GET or HEAD against `mod_time` (0: unknown).
Condition CheckIfModifiedSince(const Request& request, int64_t mod_time);

void SetLastModified(ResponseWriter& writer, int64_t mod_time);

// 304 without the headers that describe a body.
void WriteNotModified(ResponseWriter& writer);

// Evaluates If-Match, If-Unmodified-Since, If-None-Match, If-Modified-Since
// and If-Range. True when the reply (304 or 412) is already written;
// otherwise `range` is the Range header still to honour ("" for none).
bool CheckPreconditions(const Request& request, ResponseWriter& writer,
                        int64_t mod_time, std::string* range);

}  // namespace hallorn::http
