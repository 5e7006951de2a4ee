// SIP accounts and codecs: the three registration accounts, the
// peer-to-peer account, the audio codecs, the advanced and call-function
// settings of the user agent, and the action URLs with the switches of the
// device-control API. Every field is one key of speaker.conf.
#pragma once

#include <boost/describe.hpp>
#include <cstdint>
#include <string>

#include "api/context.hpp"
#include "config/store.hpp"
#include "http/message.hpp"

namespace hallorn::api {

// Declares plain data types for the SIP settings and the pairs of request handlers that read and
// write them. Each struct is followed by a BOOST_DESCRIBE_STRUCT, which records its member names
// and pointers at compile time so that generic code can walk the fields by name. The handlers
// return void and take the same three arguments, so their outcome leaves through the response
// writer. Legitimate stands outside those pairs and takes the store, since one account's struct
// knows nothing of the other slots.
struct SipMasterInfo {
  std::string server;
  int64_t port = 0;
  std::string transport;
  std::string username;
  std::string authuser;
  std::string domain;
  std::string passwd;
  int64_t reg_expires = 0;
  std::string autoanswer;
  std::string ringfile;
  // The one member the slave layout lacks; the rest match it in name, type and default. The two
  // structs share no base, so a field meant for all three accounts has to be added to both.
  bool enable_pa = false;
  bool active = false;
  // Exception to the rule that a field is a key of the configuration file. It is still in the
  // description below, so code that maps described members to keys has to leave it out. A new
  // object starts at 5.
  float autoanswerDelaySeconds = 5;  // not stored
  std::string nat_mode;
  std::string stun_server;
  int64_t stun_port = 0;
  std::string nat_username;
  std::string nat_password;
  // Separate from autoanswer above, which is text; neither member is derived from the other here.
  bool sip_autoanswer = false;
  bool keepalive = false;
  int64_t keepalive_interval = 0;
};
// Reflective code sees just the members named here: a field added to the struct but left out of
// this list still compiles and is silently passed over. The recorded name is the member's own
// spelling, so renaming a field also changes the name that such code works with.
BOOST_DESCRIBE_STRUCT(SipMasterInfo, (),
                      (server, port, transport, username, authuser, domain,
                       passwd, reg_expires, autoanswer, ringfile, enable_pa,
                       active, autoanswerDelaySeconds, nat_mode, stun_server,
                       stun_port, nat_username, nat_password, sip_autoanswer,
                       keepalive, keepalive_interval))

// The layout of both slave accounts.
struct SipSlaveInfo {
  std::string server;
  int64_t port = 0;
  std::string transport;
  std::string username;
  std::string authuser;
  std::string domain;
  std::string passwd;
  int64_t reg_expires = 0;
  std::string autoanswer;
  std::string ringfile;
  bool active = false;
  float autoanswerDelaySeconds = 5;  // not stored
  std::string nat_mode;
  std::string stun_server;
  int64_t stun_port = 0;
  std::string nat_username;
  std::string nat_password;
  bool sip_autoanswer = false;
  bool keepalive = false;
  int64_t keepalive_interval = 0;
};
BOOST_DESCRIBE_STRUCT(SipSlaveInfo, (),
                      (server, port, transport, username, authuser, domain,
                       passwd, reg_expires, autoanswer, ringfile, active,
                       autoanswerDelaySeconds, nat_mode, stun_server, stun_port,
                       nat_username, nat_password, sip_autoanswer, keepalive,
                       keepalive_interval))

struct SipSlave1Info : SipSlaveInfo {};
// Lists the base and no members of its own. Code that walks this type has to ask for inherited
// members or visit the bases; its own member list is empty.
BOOST_DESCRIBE_STRUCT(SipSlave1Info, (SipSlaveInfo), ())

struct SipSlave2Info : SipSlaveInfo {};
// Same layout as the first slave but a distinct type, so templates and overloads can tell the two
// apart. Both convert to SipSlaveInfo, and a field added there appears in both.
BOOST_DESCRIBE_STRUCT(SipSlave2Info, (SipSlaveInfo), ())

struct P2pInfo {
  // This account has no server, port, transport or password members, unlike the registration
  // accounts, so code written for their layout does not fit it.
  std::string username;
  bool active = false;
  std::string autoanswer;
  std::string ringfile;
  float autoanswerDelaySeconds = 5;  // not stored
  bool sip_autoanswer = false;
  bool auth = false;
};
BOOST_DESCRIBE_STRUCT(P2pInfo, (),
                      (username, active, autoanswer, ringfile,
                       autoanswerDelaySeconds, sip_autoanswer, auth))

struct Codec {
  // Four independent switches: each mix can be represented, all false included, and the struct
  // carries no order of preference.
  bool opus = false;
  bool g711u = false;
  bool g711a = false;
  bool g722 = false;
};
BOOST_DESCRIBE_STRUCT(Codec, (), (opus, g711u, g711a, g722))

struct SipAdvanceInfo {
  int64_t localport = 0;
  int64_t ringtimeout = 0;
  // The two ends of the RTP port range are plain 64-bit numbers. The type itself enforces neither
  // start before end nor the 65535 limit of a port.
  int64_t rtpstartport = 0;
  int64_t rtpendport = 0;
  int64_t rtptimeout = 0;
  std::string jbufftype;
  bool echocancel = false;
  bool anr = false;
  bool agc = false;
  bool cng = false;
  int64_t agc_max_gain = 0;
  int64_t agc_gate_threshold = 0;
};
BOOST_DESCRIBE_STRUCT(SipAdvanceInfo, (),
                      (localport, ringtimeout, rtpstartport, rtpendport,
                       rtptimeout, jbufftype, echocancel, anr, agc, cng,
                       agc_max_gain, agc_gate_threshold))

struct SipFunctionInfo {
  // Three groups follow one pattern: a switch, a sound file and a volume, for the local answer,
  // the remote answer and the hangup.
  bool answer_local_beep = false;
  std::string answer_local_beep_file;
  int64_t answer_local_beep_volume = 0;
  bool answer_remote_beep = false;
  std::string answer_remote_beep_file;
  int64_t answer_remote_beep_volume = 0;
  bool hangup_beep = false;
  std::string hangup_beep_file;
  int64_t hangup_beep_volume = 0;
  std::string second_call;
};
BOOST_DESCRIBE_STRUCT(SipFunctionInfo, (),
                      (answer_local_beep, answer_local_beep_file,
                       answer_local_beep_volume, answer_remote_beep,
                       answer_remote_beep_file, answer_remote_beep_volume,
                       hangup_beep, hangup_beep_file, hangup_beep_volume,
                       second_call))

struct SipApi {
  bool incoming_enable = false;
  bool outgoing_enable = false;
  bool answered_enable = false;
  bool hangup_enable = false;
  bool on_enable = false;
  bool off_enable = false;
  // From here to screen_enable the switches have no URL member beside them, unlike the event
  // switches such as incoming_enable and incoming_url.
  bool call_enable = false;
  bool relay_enable = false;
  bool flasher_enable = false;
  bool player_enable = false;
  bool screen_enable = false;
  bool unregistered_enable = false;
  std::string incoming_url;
  std::string outgoing_url;
  std::string answered_url;
  std::string hangup_url;
  std::string on_url;
  std::string off_url;
  // The rising and falling switches come after the first URLs, so switches and URLs do not form
  // two parallel blocks. Pair them by name prefix, never by position.
  bool rising_enable = false;
  bool falling_enable = false;
  std::string rising_url;
  std::string falling_url;
  std::string unregistered_url;
  bool auth_enable = false;
};
BOOST_DESCRIBE_STRUCT(SipApi, (),
                      (incoming_enable, outgoing_enable, answered_enable,
                       hangup_enable, on_enable, off_enable, call_enable,
                       relay_enable, flasher_enable, player_enable,
                       screen_enable, unregistered_enable, incoming_url,
                       outgoing_url, answered_url, hangup_url, on_url, off_url,
                       rising_enable, falling_enable, rising_url, falling_url,
                       unregistered_url, auth_enable))

// Whether an account saved into registration slot `slot` (1 master, 2 and
// 3 the slaves) may be saved: an active account may not repeat the server,
// port and user of another enabled slot.
bool Legitimate(ConfigStore& store, int slot, const std::string& server,
                int64_t port, const std::string& username, bool active);

// The context is const, yet it reaches the store through a pointer, so a Set handler can still
// change settings through it.
void GetSipMasterInfo(const ApiContext& ctx, http::Request& r,
                      http::ResponseWriter& w);
void SetSipMasterInfo(const ApiContext& ctx, http::Request& r,
                      http::ResponseWriter& w);
// The signature carries no slot number: which slave is meant is fixed by the function that is
// called.
void GetSipSlave1Info(const ApiContext& ctx, http::Request& r,
                      http::ResponseWriter& w);
void SetSipSlave1Info(const ApiContext& ctx, http::Request& r,
                      http::ResponseWriter& w);
void GetSipSlave2Info(const ApiContext& ctx, http::Request& r,
                      http::ResponseWriter& w);
void SetSipSlave2Info(const ApiContext& ctx, http::Request& r,
                      http::ResponseWriter& w);
void GetP2pInfo(const ApiContext& ctx, http::Request& r,
                http::ResponseWriter& w);
void SetP2pInfo(const ApiContext& ctx, http::Request& r,
                http::ResponseWriter& w);
void GetCodec(const ApiContext& ctx, http::Request& r, http::ResponseWriter& w);
void SetCodec(const ApiContext& ctx, http::Request& r, http::ResponseWriter& w);
void GetSipAdvanceInfo(const ApiContext& ctx, http::Request& r,
                       http::ResponseWriter& w);
void SetSipAdvanceInfo(const ApiContext& ctx, http::Request& r,
                       http::ResponseWriter& w);
void GetSipFunctionInfo(const ApiContext& ctx, http::Request& r,
                        http::ResponseWriter& w);
void SetSipFunctionInfo(const ApiContext& ctx, http::Request& r,
                        http::ResponseWriter& w);
void GetSipApi(const ApiContext& ctx, http::Request& r,
               http::ResponseWriter& w);
void SetSipApi(const ApiContext& ctx, http::Request& r,
               http::ResponseWriter& w);

}  // namespace hallorn::api
