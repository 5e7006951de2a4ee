// Factory self-tests of the loudspeaker, microphone, relay and flasher: each
// is one command for the device control process. The two tests that run
// until stopped keep a marker file in /tmp while they run, so the
// maintenance page can ask which are running.
#pragma once

#include <boost/describe.hpp>

#include "api/context.hpp"
#include "api/control.hpp"
#include "http/message.hpp"

namespace hallorn::api {

struct MicSpeakerCheckInfo {
  bool speaker_status = false;
  bool mic_status = false;
};
BOOST_DESCRIBE_STRUCT(MicSpeakerCheckInfo, (), (speaker_status, mic_status))

// The self-tests' names for the control commands' records.
using SpeakerInfo = PlayerInfo;
using MicInfo = CallInfo;

void MicSpeakerCheck(const ApiContext& ctx, http::Request& r,
                     http::ResponseWriter& w);
void StartSpeakerCheck(const ApiContext& ctx, http::Request& r,
                       http::ResponseWriter& w);
void StopSpeakerCheck(const ApiContext& ctx, http::Request& r,
                      http::ResponseWriter& w);
void StartMicCheck(const ApiContext& ctx, http::Request& r,
                   http::ResponseWriter& w);
void StopMicCheck(const ApiContext& ctx, http::Request& r,
                  http::ResponseWriter& w);
void RelayCheck(const ApiContext& ctx, http::Request& r,
                http::ResponseWriter& w);
void FlasherCheck(const ApiContext& ctx, http::Request& r,
                  http::ResponseWriter& w);

}  // namespace hallorn::api
