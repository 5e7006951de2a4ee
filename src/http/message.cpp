#include "http/message.hpp"

#include <algorithm>
#include <charconv>

namespace hallorn::http {

namespace {

char AsciiLower(unsigned char c) {
  return static_cast<char>(c >= 'A' && c <= 'Z' ? c + ('a' - 'A') : c);
}

bool EqualFold(std::string_view a, std::string_view b) {
  return std::equal(a.begin(), a.end(), b.begin(), b.end(), [](char x, char y) {
    return AsciiLower(x) == AsciiLower(y);
  });
}

bool StartsWithFold(std::string_view text, std::string_view prefix) {
  return text.size() >= prefix.size() &&
         EqualFold(text.substr(0, prefix.size()), prefix);
}

// Parses a Content-Length value; -1 when it is not a plain decimal number.
int64_t ParseLength(std::string_view text) {
  int64_t n = -1;
  if (text.empty()) return -1;
  auto [end, ec] = std::from_chars(text.data(), text.data() + text.size(), n);
  if (ec != std::errc() || end != text.data() + text.size() || n < 0) return -1;
  return n;
}

}  // namespace

std::string Header::Get(std::string_view name) const {
  for (const auto& [k, v] : fields_) {
    if (EqualFold(k, name)) return v;
  }
  return "";
}

std::vector<std::string> Header::Values(std::string_view name) const {
  std::vector<std::string> out;
  for (const auto& [k, v] : fields_) {
    if (EqualFold(k, name)) out.push_back(v);
  }
  return out;
}

bool Header::Has(std::string_view name) const {
  return std::any_of(fields_.begin(), fields_.end(),
                     [&](const Field& f) { return EqualFold(f.first, name); });
}

void Header::Set(std::string_view name, std::string_view value) {
  Del(name);
  Add(name, value);
}

void Header::Add(std::string_view name, std::string_view value) {
  fields_.emplace_back(std::string(name), std::string(value));
}

void Header::Del(std::string_view name) {
  std::erase_if(fields_,
                [&](const Field& f) { return EqualFold(f.first, name); });
}

std::string Request::RemoteAddr() const {
  std::string port = std::to_string(peer_port);
  if (peer_address.find(':') != std::string::npos) {
    return "[" + peer_address + "]:" + port;
  }
  return peer_address + ":" + port;
}

void SplitTarget(Request& request) {
  std::string_view target = request.target;
  // Absolute form ("http://host/x?y"): keep the path and query only.
  if (!target.empty() && target[0] != '/') {
    size_t scheme = target.find("://");
    if (scheme != std::string_view::npos) {
      size_t slash = target.find_first_of("/?", scheme + 3);
      target = slash == std::string_view::npos ? std::string_view()
                                               : target.substr(slash);
    }
  }
  size_t q = target.find('?');
  std::string_view path = target.substr(0, q);
  if (path.empty() && !target.empty()) path = "/";  // "http://host?x"
  request.path = std::string(path);
  request.raw_query =
      q == std::string_view::npos ? "" : std::string(target.substr(q + 1));
}

StreamResponseWriter::StreamResponseWriter(ResponseSink& sink,
                                           bool head_request)
    : sink_(sink), head_request_(head_request) {}

void StreamResponseWriter::WriteHeader(int status) {
  // Informational codes and repeated calls are ignored, as Go ignores
  // superfluous calls.
  if (status_ != 0 || status < 200 || status > 999) return;
  status_ = status;
  sent_header_ = header_;
}

bool StreamResponseWriter::Write(std::string_view data) {
  if (status_ == 0) WriteHeader(200);
  if (!BodyAllowed(status_) || finished_) return false;
  if (!ok_) return false;
  if (data.empty()) return true;
  if (!begun_) {
    buffer_.append(data);
    if (buffer_.size() > kMaxBuffered) return Flush();
    return true;
  }
  if (!body_follows_) return true;  // HEAD: the body is not sent
  ok_ = sink_.Data(data);
  return ok_;
}

bool StreamResponseWriter::Flush() {
  if (status_ == 0) WriteHeader(200);
  if (finished_) return false;
  if (!begun_) Begin(false);
  return ok_;
}

int64_t StreamResponseWriter::PrepareHead(bool final) {
  begun_ = true;
  Header& h = sent_header_;
  bool allowed = BodyAllowed(status_);
  int64_t length = -1;
  if (!allowed) {
    h.Del("Transfer-Encoding");
    if (status_ != 304) h.Del("Content-Length");
    if (status_ != 304) h.Del("Content-Type");
    length = 0;
  } else {
    h.Del("Transfer-Encoding");  // framing is the connection's business
    if (h.Has("Content-Length")) {
      length = ParseLength(h.Get("Content-Length"));
      if (length < 0) h.Del("Content-Length");
    }
    if (!h.Has("Content-Type") && !buffer_.empty()) {
      h.Set("Content-Type", DetectContentType(std::string_view(buffer_).substr(
                                0, std::min<size_t>(buffer_.size(), 512))));
    }
    // A HEAD handler that wrote nothing leaves the length unknown.
    if (length < 0 && final && !(head_request_ && buffer_.empty())) {
      length = static_cast<int64_t>(buffer_.size());
      h.Set("Content-Length", std::to_string(length));
    }
  }
  body_follows_ = allowed && !head_request_ && length != 0;
  return length;
}

void StreamResponseWriter::Begin(bool final) {
  int64_t length = PrepareHead(final);
  sink_.Begin(status_, sent_header_, length, body_follows_);
  if (body_follows_ && !buffer_.empty()) ok_ = sink_.Data(buffer_);
  buffer_.clear();
  buffer_.shrink_to_fit();
}

void StreamResponseWriter::Finish() {
  if (finished_) return;
  if (status_ == 0) WriteHeader(200);
  finished_ = true;
  if (!begun_) {
    int64_t length = PrepareHead(true);
    sink_.Complete(
        status_, sent_header_, length, body_follows_,
        body_follows_ ? std::string_view(buffer_) : std::string_view());
    buffer_.clear();
    buffer_.shrink_to_fit();
    return;
  }
  sink_.End();
}

void StreamResponseWriter::Fail() {
  if (finished_) return;
  if (!begun_) {
    status_ = 0;
    header_ = Header();
    buffer_.clear();
    WriteHeader(500);
    Finish();
    return;
  }
  finished_ = true;
  sink_.Abort();
}

bool ResponseRecorder::Flush() {
  ++flushes_;
  return writer_.Flush();
}

void ResponseRecorder::Begin(int status, const Header& header, int64_t, bool) {
  code_ = status;
  result_header_ = header;
}

bool ResponseRecorder::Data(std::string_view bytes) {
  body_.append(bytes);
  return true;
}

std::string DetectContentType(std::string_view data) {
  static constexpr std::string_view kHtmlTags[] = {"<!DOCTYPE HTML",
                                                   "<HTML",
                                                   "<HEAD",
                                                   "<SCRIPT",
                                                   "<IFRAME",
                                                   "<H1",
                                                   "<DIV",
                                                   "<FONT",
                                                   "<TABLE",
                                                   "<A",
                                                   "<STYLE",
                                                   "<TITLE",
                                                   "<B",
                                                   "<BODY",
                                                   "<BR",
                                                   "<P",
                                                   "<!--"};
  struct Magic {
    std::string_view prefix;
    const char* type;
  };
  static constexpr Magic kMagic[] = {
      {"%PDF-", "application/pdf"},
      {"\x89PNG\r\n\x1a\n", "image/png"},
      {"\xFF\xD8\xFF", "image/jpeg"},
      {"GIF87a", "image/gif"},
      {"GIF89a", "image/gif"},
      {"PK\x03\x04", "application/zip"},
      {std::string_view("\x1F\x8B\x08", 3), "application/x-gzip"},
      {"ID3", "audio/mpeg"},
      {std::string_view("\x00\x00\x01\x00", 4), "image/x-icon"},
  };

  size_t i = data.find_first_not_of("\t\n\x0c\r ");
  std::string_view trimmed =
      i == std::string_view::npos ? std::string_view() : data.substr(i);
  for (std::string_view tag : kHtmlTags) {
    if (StartsWithFold(trimmed, tag) && trimmed.size() > tag.size() &&
        (trimmed[tag.size()] == ' ' || trimmed[tag.size()] == '>')) {
      return "text/html; charset=utf-8";
    }
  }
  if (trimmed.starts_with("<?xml")) return "text/xml; charset=utf-8";
  for (const Magic& m : kMagic) {
    if (data.starts_with(m.prefix)) return m.type;
  }
  if (data.size() >= 12 && data.starts_with("RIFF") &&
      data.substr(8, 4) == "WAVE") {
    return "audio/wave";
  }
  for (unsigned char c : data) {
    if (c <= 0x08 || c == 0x0B || (c >= 0x0E && c <= 0x1A) ||
        (c >= 0x1C && c <= 0x1F)) {
      return "application/octet-stream";
    }
  }
  return "text/plain; charset=utf-8";
}

std::string_view StatusText(int status) {
  switch (status) {
    case 100:
      return "Continue";
    case 101:
      return "Switching Protocols";
    case 200:
      return "OK";
    case 201:
      return "Created";
    case 202:
      return "Accepted";
    case 204:
      return "No Content";
    case 206:
      return "Partial Content";
    case 301:
      return "Moved Permanently";
    case 302:
      return "Found";
    case 303:
      return "See Other";
    case 304:
      return "Not Modified";
    case 307:
      return "Temporary Redirect";
    case 308:
      return "Permanent Redirect";
    case 400:
      return "Bad Request";
    case 401:
      return "Unauthorized";
    case 403:
      return "Forbidden";
    case 404:
      return "Not Found";
    case 405:
      return "Method Not Allowed";
    case 408:
      return "Request Timeout";
    case 409:
      return "Conflict";
    case 411:
      return "Length Required";
    case 413:
      return "Request Entity Too Large";
    case 415:
      return "Unsupported Media Type";
    case 416:
      return "Requested Range Not Satisfiable";
    case 417:
      return "Expectation Failed";
    case 429:
      return "Too Many Requests";
    case 431:
      return "Request Header Fields Too Large";
    case 500:
      return "Internal Server Error";
    case 501:
      return "Not Implemented";
    case 502:
      return "Bad Gateway";
    case 503:
      return "Service Unavailable";
    case 504:
      return "Gateway Timeout";
    case 505:
      return "HTTP Version Not Supported";
    default:
      return "";
  }
}

bool BodyAllowed(int status) {
  return !(status < 200 || status == 204 || status == 304);
}

}  // namespace hallorn::http
