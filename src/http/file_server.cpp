/*
 * Turns a request path into a reply with a file, a directory listing, a redirect or an error text.
 * FileServer and ServeFile decode the path and pass it to ServeFromFs, which opens the name,
 * settles redirects and index pages, and hands a regular file to ServeContent. ServeContent fixes
 * all headers (type, conditions, ranges, length) before WriteHeader, because a failure up to that
 * point can still become an error reply. After it, CopyRange can only abort by throwing
 * ReplyAborted.
 */
#include "http/file_server.hpp"

#include <algorithm>
#include <utility>

#include "common/log.hpp"
#include "common/text.hpp"
#include "http/byte_ranges.hpp"
#include "http/conditional.hpp"
#include "http/proxy_client.hpp"
#include "http/router.hpp"

namespace hallorn::http {

namespace {

constexpr std::string_view kIndexPage = "/index.html";
constexpr size_t kSniffLen = 512;
constexpr size_t kCopyChunk = 64 * 1024;

// Appends to `out`, so that multipart bodies can grow in place. For a file held in memory
// `r.start` must not lie past its end, as substr throws there; a range longer than the file gives
// the bytes there are.
bool ReadRange(File& f, const ByteRange& r, std::string* out) {
  if (auto all = f.Contents()) {
    out->append(all->substr(static_cast<size_t>(r.start),
                            static_cast<size_t>(r.length)));
    return true;
  }
  FsError error;
  if (!f.ReadAt(r.start, static_cast<size_t>(r.length), out, &error)) {
    LogError("http: reading %s: %s", f.Stat().name, error.text);
    return false;
  }
  return true;
}

// Sends `r` of `f` in pieces so that big files never sit in memory. A
// piece that cannot be read ends the reply unfinished: the client must not
// take a short body for the file.
void CopyRange(File& f, const ByteRange& r, ResponseWriter& w) {
  if (auto all = f.Contents()) {
    w.Write(all->substr(static_cast<size_t>(r.start),
                        static_cast<size_t>(r.length)));
    return;
  }
  std::string chunk;
  // Advances by what was read, not by what was asked for, so a short read is simply continued. A
  // range of 150000 bytes goes out as 65536, 65536 and 18928.
  for (int64_t done = 0; done < r.length;) {
    chunk.clear();
    size_t n =
        static_cast<size_t>(std::min<int64_t>(kCopyChunk, r.length - done));
    FsError error;
    if (!f.ReadAt(r.start + done, n, &chunk, &error)) {
      throw ReplyAborted("http: reading " + f.Stat().name + ": " +
                         error.text);
    }
    // A successful read of nothing means the file ended before the announced length; without this
    // check the loop would never finish.
    if (chunk.empty()) {
      throw ReplyAborted("http: " + f.Stat().name + " shrank while sent");
    }
    // A refused write stops the copying quietly, since no more of the body can be delivered.
    if (!w.Write(chunk)) return;
    done += static_cast<int64_t>(chunk.size());
  }
}

// ---- Directories and redirects ----

void LocalRedirect(const Request& r, ResponseWriter& w,
                   std::string_view new_path) {
  // Escaped, unlike Go, so that no byte of a file name reaches the header
  // raw; "./" keeps a first segment with ":" from reading as a scheme.
  std::string location = EscapePath(new_path);
  // Only a colon before the first slash can be taken for a scheme; "a:b/" becomes "./a:b/", while
  // "a/b:c" stays as it is.
  std::string_view first =
      std::string_view(location).substr(0, location.find('/'));
  if (first.find(':') != std::string_view::npos) location = "./" + location;
  if (!r.raw_query.empty()) location += "?" + r.raw_query;
  w.header().Set("Location", location);
  w.WriteHeader(301);
}

void DirList(ResponseWriter& w, File& dir) {
  std::vector<FileInfo> entries;
  FsError error;
  if (!dir.ReadDir(&entries, &error)) {
    LogError("http: error reading directory: %s", error.text);
    TextError(w, "Error reading directory", 500);
    return;
  }
  // Sorted by bare name, before directories get their slash, so the order does not depend on what
  // the file system returns.
  std::sort(
      entries.begin(), entries.end(),
      [](const FileInfo& a, const FileInfo& b) { return a.name < b.name; });
  std::string body =
      "<!doctype html>\n"
      "<meta name=\"viewport\" content=\"width=device-width\">\n"
      "<pre>\n";
  for (const FileInfo& e : entries) {
    // The slash makes a link to a directory point at its canonical URL and saves the client a
    // redirect.
    std::string name = e.is_dir ? e.name + "/" : e.name;
    // As a relative URL: escaped, and "./" before a first segment with ":".
    std::string href = EscapePath(name);
    if (href.substr(0, href.find('/')).find(':') != std::string::npos) {
      href = "./" + href;
    }
    body += "<a href=\"" + href + "\">" + HtmlEscape(name) + "</a>\n";
  }
  body += "</pre>\n";
  w.header().Set("Content-Type", "text/html; charset=utf-8");
  w.Write(body);
}

// Clients get fixed texts; the detailed text, which can hold a disk path, goes to the log and only
// for kOther.
void ServeOpenError(ResponseWriter& w, const FsError& error) {
  switch (error.kind) {
    case FsError::kNotExist:
      TextError(w, "404 page not found", 404);
      return;
    case FsError::kPermission:
      TextError(w, "403 Forbidden", 403);
      return;
    case FsError::kOther:
      LogDebug("http: %s", error.text);
      TextError(w, "500 Internal Server Error", 500);
      return;
  }
}

// Go's serveFile. `url` is the percent-decoded request path; `redirect`
// asks for the canonical-path redirects of the file server.
void ServeFromFs(const Request& r, ResponseWriter& w, const FileSystem& fs,
                 const std::string& name, bool redirect,
                 const std::string& url) {
  // Relative, so that the redirect also works below a path prefix.
  if (url.ends_with(kIndexPage)) {
    // "/docs/index.html" leads to "/docs/", where the same page is served as the directory's
    // index. This comes before the open, so it applies to missing files too.
    LocalRedirect(r, w, "./");
    return;
  }
  FsError error;
  std::unique_ptr<File> f = fs.Open(name, &error);
  if (!f) {
    ServeOpenError(w, error);
    return;
  }
  if (redirect) {
    if (f->Stat().is_dir) {
      // A browser at "/docs" resolves "docs/" to "/docs/".
      if (url.empty() || url.back() != '/') {
        LocalRedirect(r, w, std::string(BaseName(url)) + "/");
        return;
      }
    } else if (!url.empty() && url.back() == '/') {
      // The reverse case: at "/a.txt/" the target "../a.txt" resolves to "/a.txt".
      std::string_view base = BaseName(url);
      if (base == "/" || base == ".") base = "";
      LocalRedirect(r, w, "../" + std::string(base));
      return;
    }
  }
  if (f->Stat().is_dir) {
    // Needed for ServeFile too, which skips the block above: the listing's links are relative, and
    // from "/docs" the link "a.txt" would lead to "/a.txt" instead of "/docs/a.txt".
    if (url.empty() || url.back() != '/') {
      LocalRedirect(r, w, std::string(BaseName(url)) + "/");
      return;
    }
    // One trailing slash is cut first, so "/" gives "/index.html" and not "//index.html".
    std::string index =
        (name.ends_with('/') ? name.substr(0, name.size() - 1) : name) +
        std::string(kIndexPage);
    FsError index_error;
    // The index takes the directory's place in `f`; when it cannot be opened, the directory stays
    // and is listed.
    if (std::unique_ptr<File> ff = fs.Open(index, &index_error)) {
      f = std::move(ff);
    }
  }
  // Taken only after the swap above, since replacing `f` destroys the old File and the FileInfo
  // inside it.
  const FileInfo& info = f->Stat();
  if (info.is_dir) {
    if (CheckIfModifiedSince(r, info.mod_time) == Condition::kFalse) {
      WriteNotModified(w);
      return;
    }
    SetLastModified(w, info.mod_time);
    DirList(w, *f);
    return;
  }
  ServeContent(r, w, info.name, info.mod_time, *f);
}

bool ContainsDotDot(std::string_view path) {
  // A quick test for the common case. The walk then compares whole segments: "/a/../b" is caught,
  // "/a..b" is not.
  if (path.find("..") == std::string_view::npos) return false;
  bool found = false;
  ForEachSegment(path, [&](std::string_view seg) {
    found = seg == "..";
    return !found;
  });
  return found;
}

}  // namespace

// ---- Serving ----

void TextError(ResponseWriter& w, std::string_view text, int status) {
  Header& h = w.header();
  // These fields were set for the file and would misdescribe the error text, so they must go
  // before WriteHeader.
  h.Del("Content-Length");
  h.Del("Content-Encoding");
  h.Del("Etag");
  h.Del("Last-Modified");
  h.Set("Content-Type", "text/plain; charset=utf-8");
  h.Set("X-Content-Type-Options", "nosniff");
  w.WriteHeader(status);
  std::string body(text);
  body += '\n';
  w.Write(body);
}

void ServeContent(const Request& r, ResponseWriter& w, std::string_view name,
                  int64_t mod_time, File& content) {
  // Set before the preconditions run, so that a 304 can carry it.
  SetLastModified(w, mod_time);
  std::string range;
  if (CheckPreconditions(r, w, mod_time, &range)) return;

  int code = 200;
  std::string ctype;
  // A type set by the caller beforehand wins over both the extension and sniffing.
  if (!w.header().Has("Content-Type")) {
    ctype = TypeByExtension(name);
    if (ctype.empty()) {
      std::string head;
      if (!ReadRange(content, {0, static_cast<int64_t>(kSniffLen)}, &head)) {
        TextError(w, "500 Internal Server Error", 500);
        return;
      }
      ctype = DetectContentType(head);
    }
    w.header().Set("Content-Type", ctype);
  } else {
    ctype = w.header().Get("Content-Type");
  }

  int64_t size = content.Stat().size;
  std::vector<ByteRange> ranges;
  switch (ParseRange(range, size, &ranges)) {
    case RangeError::kNone:
      break;
    case RangeError::kNoOverlap:
      // Clients that put a Range on every request get an empty file whole.
      if (size == 0) {
        ranges.clear();
        break;
      }
      w.header().Set("Content-Range", "bytes */" + std::to_string(size));
      TextError(w, "invalid range: failed to overlap", 416);
      return;
    case RangeError::kInvalid:
      TextError(w, "invalid range", 416);
      return;
  }
  int64_t total = 0;
  // For a file of 100 bytes, two ranges of 80 add up to 160; the list is then cleared and the
  // whole file goes out with 200.
  for (const ByteRange& ra : ranges) total += ra.length;
  // More bytes than the file has, or more ranges than any real client asks
  // for: an attack or a confused client.
  if (total > size || ranges.size() > kMaxRanges) ranges.clear();

  ByteRange send{0, size};
  std::string multipart;
  if (ranges.size() == 1) {
    send = ranges[0];
    code = 206;
    w.header().Set("Content-Range", send.ContentRange(size));
  } else if (ranges.size() > 1) {
    code = 206;
    // The parts are gathered in memory before any header is sent: their total length is needed for
    // Content-Length, and a read error can still become a 500. The check of `total` above keeps
    // the file data in them within the file's size.
    std::string boundary = RandomBoundary();
    for (size_t i = 0; i < ranges.size(); ++i) {
      multipart += (i == 0 ? "--" : "\r\n--") + boundary + "\r\n";
      multipart += "Content-Range: " + ranges[i].ContentRange(size) + "\r\n";
      if (!ctype.empty()) multipart += "Content-Type: " + ctype + "\r\n";
      multipart += "\r\n";
      if (!ReadRange(content, ranges[i], &multipart)) {
        TextError(w, "500 Internal Server Error", 500);
        return;
      }
    }
    multipart += "\r\n--" + boundary + "--\r\n";
    // The file's own type has moved into the parts; the outer type now names the boundary.
    w.header().Set("Content-Type",
                   "multipart/byteranges; boundary=" + boundary);
    // Here `send` measures the multipart text, not a piece of the file; it serves for
    // Content-Length alone.
    send = {0, static_cast<int64_t>(multipart.size())};
  }

  w.header().Set("Accept-Ranges", "bytes");
  if (w.header().Get("Content-Encoding").empty()) {
    w.header().Set("Content-Length", std::to_string(send.length));
  }
  w.WriteHeader(code);
  // HEAD gets the same status and headers as GET, including the length, but no body.
  if (r.method == "HEAD") return;
  if (ranges.size() > 1) {
    w.Write(multipart);
  } else {
    CopyRange(content, send, w);
  }
}

void SendFile(ResponseWriter& w, File& f) {
  // The same size serves for the header and the copy, which keeps the two in step.
  int64_t size = f.Stat().size;
  w.header().Set("Content-Length", std::to_string(size));
  w.WriteHeader(200);
  CopyRange(f, {0, size}, w);
}

Handler FileServer(std::shared_ptr<const FileSystem> fs) {
  // The handler shares ownership of the file system, which therefore lives at least as long as the
  // handler.
  return [fs = std::move(fs)](Request& r, ResponseWriter& w) {
    std::string url;
    if (!UnescapePath(r.path, &url)) {
      TextError(w, "400 Bad Request", 400);
      return;
    }
    if (!url.starts_with('/')) url.insert(0, "/");
    // The cleaned name is for opening; the uncleaned `url` goes along because the redirects depend
    // on its trailing slash.
    ServeFromFs(r, w, *fs, CleanFileName(url), true, url);
  };
}

void ServeFile(const Request& r, ResponseWriter& w, const std::string& name) {
  std::string url;
  if (!UnescapePath(r.path, &url)) {
    TextError(w, "400 Bad Request", 400);
    return;
  }
  // The caller may have built `name` from the URL; refuse rather than
  // guess whether ".." was meant.
  if (ContainsDotDot(url)) {
    TextError(w, "invalid URL path", 400);
    return;
  }
  // The directory part keeps its slash: "/a.txt" gives the root "/", where an empty string would
  // become "." in DirFileSystem. A bare "a.txt" is looked up in ".".
  size_t slash = name.rfind('/');
  std::string dir =
      slash == std::string::npos ? "." : name.substr(0, slash + 1);
  std::string file = slash == std::string::npos ? name : name.substr(slash + 1);
  ServeFromFs(r, w, DirFileSystem(dir), file, false, url);
}

}  // namespace hallorn::http
