/*
 * Maps a file name to a content type by looking up its extension, without regard to case, in a
 * fixed table; a name with no extension or an unlisted one gives an empty string, which leaves the
 * choice to the caller.
 */
#include "http/content_type.hpp"

#include "http/ascii.hpp"

namespace hallorn::http {

namespace {

struct TypeEntry {
  std::string_view ext;
  std::string_view type;
};

// Go's built-in table plus the web types Debian's mime.types adds.
constexpr TypeEntry kTypes[] = {
    {".avif", "image/avif"},
    {".css", "text/css; charset=utf-8"},
    {".eot", "application/vnd.ms-fontobject"},
    {".gif", "image/gif"},
    {".htm", "text/html; charset=utf-8"},
    {".html", "text/html; charset=utf-8"},
    {".ico", "image/vnd.microsoft.icon"},
    {".jpeg", "image/jpeg"},
    {".jpg", "image/jpeg"},
    {".js", "text/javascript; charset=utf-8"},
    {".json", "application/json"},
    {".map", "application/json"},
    {".mjs", "text/javascript; charset=utf-8"},
    {".mp3", "audio/mpeg"},
    {".otf", "font/otf"},
    {".pdf", "application/pdf"},
    {".png", "image/png"},
    {".svg", "image/svg+xml"},
    {".ttf", "font/ttf"},
    {".txt", "text/plain; charset=utf-8"},
    {".wasm", "application/wasm"},
    {".webp", "image/webp"},
    {".woff", "font/woff"},
    {".woff2", "font/woff2"},
    {".xml", "text/xml; charset=utf-8"},
};

}  // namespace

std::string TypeByExtension(std::string_view name) {
  // Searching for both characters at once ignores dots in directory names: "a.d/readme" stops at
  // the slash and has no extension, while "x.min.JS" yields ".JS".
  size_t dot = name.find_last_of("./");
  if (dot == std::string_view::npos || name[dot] != '.') return "";
  std::string ext(name.substr(dot));
  // The table holds lower-case extensions and is compared byte by byte.
  for (char& c : ext) c = AsciiLower(c);
  for (const TypeEntry& t : kTypes) {
    if (t.ext == ext) return std::string(t.type);
  }
  return "";
}

}  // namespace hallorn::http
