// IP camera and RTSP settings.
#pragma once

#include <boost/describe.hpp>
#include <cstdint>
#include <string>

#include "api/context.hpp"
#include "http/message.hpp"

namespace hallorn::api {

struct Video {
  bool external_ipc = false;
  // [ipc] url holds the external camera's address while external_ipc is
  // on, else the number of the device's own stream.
  std::string external_url;
  int64_t url = 0;
  int64_t payload = 0;
  int64_t mtu = 0;
  bool rtsp_access = false;
  std::string master_rtsp_url;  // reply only
  std::string slave_rtsp_url;   // reply only
};
BOOST_DESCRIBE_STRUCT(Video, (),
                      (external_ipc, external_url, url, payload, mtu,
                       rtsp_access, master_rtsp_url, slave_rtsp_url))

void GetVideo(const ApiContext& ctx, http::Request& r, http::ResponseWriter& w);
void SetVideo(const ApiContext& ctx, http::Request& r, http::ResponseWriter& w);

}  // namespace hallorn::api
