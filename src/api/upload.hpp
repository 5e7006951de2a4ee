// What the upload handlers (firmware, configuration restore, audio slots)
// share: the client's file name, the log line of a received file and form
// booleans.
#pragma once

#include <string>
#include <string_view>

#include "common/error.hpp"
#include "http/multipart.hpp"

namespace hallorn::api {

// Room left free on the file system of an upload's destination.
inline constexpr uint64_t kUploadFreeMargin = uint64_t{1} << 20;

// The client's file name as a name in a directory: its last path element
// ("/" or "\" separated). "", ".", "..", a leading ".", control characters
// and names over 255 bytes are refused.
Result<std::string> UploadFileName(std::string_view client_name);

// Logs "Uploaded File: … File Size: … MIME Header: …" at info level.
void LogUploadedFile(const http::FormFile& file);

// The form value `name` as the device has always read it: a value in the
// query string comes before the multipart field of that name.
std::string FormValue(const http::Request& r, const http::Form& form,
                      std::string_view name);

// A form value as a boolean: true for "1", "t", "T", "TRUE", "true" and
// "True", false for anything else.
bool FormBool(std::string_view text);

}  // namespace hallorn::api
