/*
 * Turns the client-supplied parts of an upload into values the handlers can use: a bare file name,
 * a log line, a form value and a boolean. The functions keep no state and can be called in any
 * order.
 */
#include "api/upload.hpp"

#include <map>
#include <vector>

#include "common/log.hpp"
#include "common/query.hpp"

namespace hallorn::api {

namespace {

constexpr size_t kMaxFileName = 255;

bool HasControl(std::string_view text) {
  // The unsigned type matters: as signed char, UTF-8 bytes from 0x80 up would be negative and
  // count as control characters.
  for (unsigned char c : text) {
    if (c < 0x20 || c == 0x7F) return true;
  }
  return false;
}

// The header as the device's log has always shown it:
// map[Content-Disposition:[form-data; …] Content-Type:[…]], names sorted.
std::string HeaderText(const http::Header& header) {
  std::map<std::string, std::vector<std::string>> fields;
  // Repeated names collect their values in order of arrival, while the map sorts the names.
  for (const auto& [name, value] : header) fields[name].push_back(value);
  std::string out = "map[";
  bool first = true;
  for (const auto& [name, values] : fields) {
    if (!first) out += ' ';
    first = false;
    out += name + ":[";
    for (size_t i = 0; i < values.size(); ++i) {
      if (i > 0) out += ' ';
      out += values[i];
    }
    out += ']';
  }
  return out + "]";
}

}  // namespace

Result<std::string> UploadFileName(std::string_view client_name) {
  // Both separators count on any platform: "C:\fw\a.bin" gives "a.bin", and "fw/" gives an empty
  // name, refused below.
  size_t slash = client_name.find_last_of("/\\");
  std::string_view name = slash == std::string_view::npos
                              ? client_name
                              : client_name.substr(slash + 1);
  if (name.empty() || name[0] == '.') {
    return Error("file name refused: " + std::string(client_name));
  }
  if (name.size() > kMaxFileName) return Error("file name too long");
  if (HasControl(name)) return Error("control character in file name");
  return std::string(name);
}

void LogUploadedFile(const http::FormFile& file) {
  LogInfo("Uploaded File: %+v File Size: %+v MIME Header: %+v", file.filename(),
          file.size(), HeaderText(file.header()));
}

std::string FormValue(const http::Request& r, const http::Form& form,
                      std::string_view name) {
  QueryValues query(r.raw_query);
  // Presence decides, not content: "?name=" yields the empty text even if the form has a value.
  return query.Has(name) ? query.Get(name) : form.Value(name);
}

bool FormBool(std::string_view text) {
  return text == "1" || text == "t" || text == "T" || text == "TRUE" ||
         text == "true" || text == "True";
}

}  // namespace hallorn::api
