// Content types of static files by file name extension.
#pragma once

#include <string>
#include <string_view>

namespace hallorn::http {

// Content type for a file name's extension from the built-in table ("" when
// unknown); text types carry "; charset=utf-8".
std::string TypeByExtension(std::string_view name);

}  // namespace hallorn::http
