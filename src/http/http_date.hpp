// HTTP dates: "Mon, 02 Jan 2006 15:04:05 GMT" written, and that form, the
// RFC 850 form and the asctime form read, as Go's http.ParseTime reads them.
#pragma once

#include <cstdint>
#include <optional>
#include <string>
#include <string_view>

namespace hallorn::http {

std::string FormatHttpTime(int64_t unix_seconds);

// Seconds since the Unix epoch; nullopt for anything else, including a
// date that does not exist (31 Nov) or trailing text.
std::optional<int64_t> ParseHttpTime(std::string_view text);

}  // namespace hallorn::http
