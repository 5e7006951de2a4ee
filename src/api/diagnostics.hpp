// The device's diagnostic material as downloads: the operation log and the
// other log files of the data directory, a packet capture driven by the
// capture script, and the ring tones. A download is a regular file directly
// in its folder, sent whole with the length it had when it was opened.
#pragma once

#include <boost/describe.hpp>
#include <cstdint>
#include <string>
#include <string_view>
#include <vector>

#include "api/context.hpp"
#include "http/message.hpp"

namespace hallorn::api {

struct LogFileItem {
  std::string name;  // without the directory
  int64_t size = 0;
  std::string time;  // local time, "2024-03-05 14:07:09"
};
BOOST_DESCRIBE_STRUCT(LogFileItem, (), (name, size, time))

struct LogFileList {
  std::vector<LogFileItem> files;
};
BOOST_DESCRIBE_STRUCT(LogFileList, (), (files))

struct TcpdumpInfo {
  bool tcpdumping = false;
};
BOOST_DESCRIBE_STRUCT(TcpdumpInfo, (), (tcpdumping))

// The last element of a slash-separated path, trailing slashes ignored:
// "../etc/x.log" gives "x.log", "" gives "." and "//" gives "/".
std::string_view LastPathElement(std::string_view path);

// `name` fit for a header field: control characters become "_".
std::string HeaderSafe(std::string_view name);

void LogDownload(const ApiContext& ctx, http::Request& r,
                 http::ResponseWriter& w);
void GetLogFileList(const ApiContext& ctx, http::Request& r,
                    http::ResponseWriter& w);
void DownloadLogFile(const ApiContext& ctx, http::Request& r,
                     http::ResponseWriter& w);
void StartTcpdump(const ApiContext& ctx, http::Request& r,
                  http::ResponseWriter& w);
void CheckTcpdump(const ApiContext& ctx, http::Request& r,
                  http::ResponseWriter& w);
void TcpdumpDownload(const ApiContext& ctx, http::Request& r,
                     http::ResponseWriter& w);
void RingDownload(const ApiContext& ctx, http::Request& r,
                  http::ResponseWriter& w);

}  // namespace hallorn::api
