// Static files over a read-only file system, served the way Go's
// http.FileServer and http.ServeContent serve them: content type by
// extension or by sniffing, Last-Modified with conditional requests, byte
// ranges, directory index pages and listings, canonical-path redirects.
#pragma once

#include <cstdint>
#include <memory>
#include <string>
#include <string_view>

#include "http/content_type.hpp"
#include "http/file_systems.hpp"
#include "http/http_date.hpp"
#include "http/message.hpp"

namespace hallorn::http {

// Go's http.FileServer over `fs`: serves the file named by the request's
// percent-decoded path.
Handler FileServer(std::shared_ptr<const FileSystem> fs);

// Go's http.ServeFile: serves the disk file `name` (relative to the working
// directory or absolute) whatever the request path is, except that a
// request path ending in "/index.html" is still redirected to "./" and a
// path holding ".." is refused.
void ServeFile(const Request& request, ResponseWriter& writer,
               const std::string& name);

// Go's http.ServeContent for one open file: content type from `name`'s
// extension or sniffed, conditional requests, ranges, HEAD.
void ServeContent(const Request& request, ResponseWriter& writer,
                  std::string_view name, int64_t mod_time, File& content);

// Sends the open file whole with HTTP 200 and the header fields set so
// far. Content-Length is the size the file had when it was opened, and
// exactly that many bytes follow even if the file grows meanwhile. A read
// error, or a file cut shorter while it is sent, throws ReplyAborted: the
// connection is dropped (or, before anything was sent, the reply becomes
// 500), so that a truncated copy never looks complete.
void SendFile(ResponseWriter& writer, File& file);

// Go's http.Error: `text` and a line feed as plain text.
void TextError(ResponseWriter& writer, std::string_view text, int status);

}  // namespace hallorn::http
