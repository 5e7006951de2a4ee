/*
 * Reads and writes the SIP accounts, codecs, call functions and action URLs in the speaker
 * settings. Constant tables pair each record member with its key, and the same table serves both
 * directions: GetRecord fills a record, masks its passwords and replies, while SetAndRestart
 * decodes a body, checks accounts for duplicates and writes with the user agent stopped. The
 * public handlers mostly just choose a record, a table and an account slot. SetSipApi is the
 * exception and saves without a restart.
 */
#include "api/sip.hpp"

#include "api/binding.hpp"
#include "api/respond.hpp"
#include "common/log.hpp"
#include "common/text.hpp"
#include "json/reply.hpp"

namespace hallorn::api {

namespace {

// Clients match on these bad-request messages.
constexpr std::string_view kDecodeFailure = "decode loginInfo failure";
// Used by SetSipApi; the handlers that go through SetAndRestart share the message above, whatever
// record they take.
constexpr std::string_view kDecodeSipApiFailure = "decode SetSipApi failure";

// Fields in the order they are written. `enable_pa` goes after
// `nat_password`, ahead of `enable`, as the user agent's tools expect.
constexpr Field<SipMasterInfo> kMasterFields[] = {
    {&SipMasterInfo::server, "server"},
    {&SipMasterInfo::port, "port"},
    {&SipMasterInfo::transport, "transport"},
    {&SipMasterInfo::username, "username"},
    {&SipMasterInfo::authuser, "authuser"},
    {&SipMasterInfo::domain, "domain"},
    {&SipMasterInfo::passwd, "passwd"},
    {&SipMasterInfo::reg_expires, "reg_expires"},
    {&SipMasterInfo::autoanswer, "autoanswer"},
    {&SipMasterInfo::ringfile, "ringfile"},
    {&SipMasterInfo::nat_mode, "nat_mode"},
    {&SipMasterInfo::stun_server, "stun_server"},
    {&SipMasterInfo::stun_port, "stun_port"},
    {&SipMasterInfo::nat_username, "nat_username"},
    {&SipMasterInfo::nat_password, "nat_password"},
    {&SipMasterInfo::enable_pa, "broadcast_service", "system"},
    {&SipMasterInfo::active, "enable"},
    {&SipMasterInfo::sip_autoanswer, "sip_autoanswer"},
    {&SipMasterInfo::keepalive, "keepalive"},
    {&SipMasterInfo::keepalive_interval, "keepalive_interval"},
};
// Section account_info_1 is slot 1. The number at the end of the section and the slot given to
// SetAndRestart must agree, since Legitimate builds the section name from the slot.
constexpr Binding<SipMasterInfo> kMaster{"account_info_1", kMasterFields};

// Serves both slave accounts. It differs from the master's table in two ways: there is no
// enable_pa, and `enable` comes right after `ringfile`. As the table sets the writing order,
// moving a row changes the order of the writes.
constexpr Field<SipSlaveInfo> kSlaveFields[] = {
    {&SipSlaveInfo::server, "server"},
    {&SipSlaveInfo::port, "port"},
    {&SipSlaveInfo::transport, "transport"},
    {&SipSlaveInfo::username, "username"},
    {&SipSlaveInfo::authuser, "authuser"},
    {&SipSlaveInfo::domain, "domain"},
    {&SipSlaveInfo::passwd, "passwd"},
    {&SipSlaveInfo::reg_expires, "reg_expires"},
    {&SipSlaveInfo::autoanswer, "autoanswer"},
    {&SipSlaveInfo::ringfile, "ringfile"},
    {&SipSlaveInfo::active, "enable"},
    {&SipSlaveInfo::nat_mode, "nat_mode"},
    {&SipSlaveInfo::stun_server, "stun_server"},
    {&SipSlaveInfo::stun_port, "stun_port"},
    {&SipSlaveInfo::nat_username, "nat_username"},
    {&SipSlaveInfo::nat_password, "nat_password"},
    {&SipSlaveInfo::sip_autoanswer, "sip_autoanswer"},
    {&SipSlaveInfo::keepalive, "keepalive"},
    {&SipSlaveInfo::keepalive_interval, "keepalive_interval"},
};
// The slave numbers run one behind the slots: slave 1 is slot 2 in account_info_2, slave 2 is slot
// 3 in account_info_3.
constexpr Binding<SipSlaveInfo> kSlave1{"account_info_2", kSlaveFields};
constexpr Binding<SipSlaveInfo> kSlave2{"account_info_3", kSlaveFields};

// This table has no server or port, so there is nothing to compare with the registration accounts.
constexpr Field<P2pInfo> kP2pFields[] = {
    {&P2pInfo::username, "username"},
    {&P2pInfo::active, "enable"},
    {&P2pInfo::autoanswer, "autoanswer"},
    {&P2pInfo::ringfile, "ringfile"},
    {&P2pInfo::sip_autoanswer, "sip_autoanswer"},
    {&P2pInfo::auth, "auth"},
};
constexpr Binding<P2pInfo> kP2p{"account_info_p2p", kP2pFields};

// The two G.711 variants are stored under the names of their companding laws, so the keys differ
// from the member names.
constexpr Field<Codec> kCodecFields[] = {
    {&Codec::g722, "g722"},
    {&Codec::g711a, "alaw"},
    {&Codec::g711u, "ulaw"},
    {&Codec::opus, "opus"},
};
constexpr Binding<Codec> kCodec{"codec", kCodecFields};

// Member names and keys are the same here, and every row belongs to the section of the binding
// below.
constexpr Field<SipAdvanceInfo> kAdvanceFields[] = {
    {&SipAdvanceInfo::localport, "localport"},
    {&SipAdvanceInfo::ringtimeout, "ringtimeout"},
    {&SipAdvanceInfo::rtpstartport, "rtpstartport"},
    {&SipAdvanceInfo::rtpendport, "rtpendport"},
    {&SipAdvanceInfo::rtptimeout, "rtptimeout"},
    {&SipAdvanceInfo::jbufftype, "jbufftype"},
    {&SipAdvanceInfo::echocancel, "echocancel"},
    {&SipAdvanceInfo::anr, "anr"},
    {&SipAdvanceInfo::agc, "agc"},
    {&SipAdvanceInfo::agc_max_gain, "agc_max_gain"},
    {&SipAdvanceInfo::agc_gate_threshold, "agc_gate_threshold"},
    {&SipAdvanceInfo::cng, "cng"},
};
constexpr Binding<SipAdvanceInfo> kAdvance{"sip_advance", kAdvanceFields};

// Each of the three beeps has a switch, a file and a volume, stored as separate keys.
constexpr Field<SipFunctionInfo> kFunctionFields[] = {
    {&SipFunctionInfo::answer_local_beep, "answer_local_beep"},
    {&SipFunctionInfo::answer_local_beep_file, "answer_local_beep_file"},
    {&SipFunctionInfo::answer_local_beep_volume, "answer_local_beep_volume"},
    {&SipFunctionInfo::answer_remote_beep, "answer_remote_beep"},
    {&SipFunctionInfo::answer_remote_beep_file, "answer_remote_beep_file"},
    {&SipFunctionInfo::answer_remote_beep_volume, "answer_remote_beep_volume"},
    {&SipFunctionInfo::hangup_beep, "hangup_beep"},
    {&SipFunctionInfo::hangup_beep_file, "hangup_beep_file"},
    {&SipFunctionInfo::hangup_beep_volume, "hangup_beep_volume"},
    {&SipFunctionInfo::second_call, "second_call"},
};
constexpr Binding<SipFunctionInfo> kFunction{"sip_function", kFunctionFields};

constexpr const char* kRelayUrl = "relay_action_url";
constexpr const char* kApi = "api";
constexpr const char* kSensorUrl = "sensor_action_url";
// One record spread over four sections. A row with a third value goes to that section, the others
// to the binding's call_action_url: `on_url` lands in [relay_action_url], `call_enable` in [api],
// `incoming_url` in [call_action_url]. Leaving out the third value would store a setting where its
// reader does not look, as with `screen_enable`, which the Screen handler reads from [api].
constexpr Field<SipApi> kSipApiFields[] = {
    {&SipApi::incoming_enable, "incoming_enable"},
    {&SipApi::outgoing_enable, "outgoing_enable"},
    {&SipApi::answered_enable, "answered_enable"},
    {&SipApi::hangup_enable, "hangup_enable"},
    {&SipApi::on_enable, "on_enable", kRelayUrl},
    {&SipApi::off_enable, "off_enable", kRelayUrl},
    {&SipApi::call_enable, "call_enable", kApi},
    {&SipApi::relay_enable, "relay_enable", kApi},
    {&SipApi::flasher_enable, "flasher_enable", kApi},
    {&SipApi::player_enable, "player_enable", kApi},
    {&SipApi::screen_enable, "screen_enable", kApi},
    {&SipApi::unregistered_enable, "unregistered_enable"},
    {&SipApi::incoming_url, "incoming_url"},
    {&SipApi::outgoing_url, "outgoing_url"},
    {&SipApi::answered_url, "answered_url"},
    {&SipApi::hangup_url, "hangup_url"},
    {&SipApi::on_url, "on_url", kRelayUrl},
    {&SipApi::off_url, "off_url", kRelayUrl},
    {&SipApi::unregistered_url, "unregistered_url"},
    {&SipApi::rising_enable, "rising_enable", kSensorUrl},
    {&SipApi::falling_enable, "falling_enable", kSensorUrl},
    {&SipApi::rising_url, "rising_url", kSensorUrl},
    {&SipApi::falling_url, "falling_url", kSensorUrl},
    {&SipApi::auth_enable, "auth_enable", kApi},
};
constexpr Binding<SipApi> kSipApi{"call_action_url", kSipApiFields};

// The refusal of a duplicate account: HTTP 200 with an error status.
struct IllegalReply {
  // Sent as the body {"data":"illegal","status":"error"}, so a client has to look at the status in
  // the body to notice the refusal.
  std::string data = "illegal";
  std::string status = "error";
};
BOOST_DESCRIBE_STRUCT(IllegalReply, (), (data, status))

// `Stored` is the part of `R` the binding describes (the slave records
// share one layout).
template <class R, class Stored = R>
void GetRecord(const ApiContext& ctx, const Binding<Stored>& binding,
               const http::Request& r, http::ResponseWriter& w) {
  R out;
  // The cast is to a reference, so the values land in the shared base part of `out` itself and not
  // in a copy.
  ReadFieldsInRecordOrder(*ctx.store, binding, static_cast<Stored&>(out));
  // Resolved at compile time: a record without such a member is built without the call. Both masks
  // must come before the reply, and a new secret under another member name would need its own line
  // here.
  if constexpr (requires { out.passwd; }) HideSecret(r, out.passwd);
  if constexpr (requires { out.nat_password; }) HideSecret(r, out.nat_password);
  RespondData(w, out);
}

// Stores the record with the user agent stopped. A registration account is
// first held against the other slots (`slot` is its own, 1 to 3).
template <class R, class Stored = R>
void SetAndRestart(const ApiContext& ctx, http::Request& r,
                   http::ResponseWriter& w, const Binding<Stored>& binding,
                   int slot) {
  R in;
  // On false the reply has already been sent, so nothing more may be written to `w`.
  if (!TakeSettings(r, w, kDecodeFailure, in)) return;
  // Having a `server` member is what marks a record as a registration account. The other records
  // skip the check, and the slot of 0 they pass is not used.
  if constexpr (requires { in.server; }) {  // registration accounts
    // Done before the restart, so a refused duplicate neither interrupts the user agent nor
    // changes the settings.
    if (!Legitimate(*ctx.store, slot, in.server, in.port, in.username,
                    in.active)) {
      Respond(w, json::JsonReply(IllegalReply{}));
      return;
    }
  }
  Error err = SaveWithRestart(*ctx.store, [&](ConfigStore::Edit& edit) {
    // A failed write returns ahead of the save, which keeps a partly written record from being
    // saved by this edit.
    if (Error e = WriteFields(edit, binding, static_cast<const Stored&>(in))) {
      return e;
    }
    return edit.SaveSpeakerIni();
  });
  if (err) {
    InternalServerError(w, kSaveConfigFailure);
    return;
  }
  RespondSuccess(w);
}

}  // namespace

// Refuses an account when another enabled slot has the same server, port and username and the new
// one is active too. Suppose slot 1 is enabled with server "pbx", port 5060 and user "101": the
// same three values sent for slot 2 are refused, but pass with port 5061 or with `active` false.
// Transport and domain play no part in the comparison.
bool Legitimate(ConfigStore& store, int slot, const std::string& server,
                int64_t port, const std::string& username, bool active) {
  // The bounds match the three account_info sections; a further account would need the upper one
  // raised.
  for (int other = 1; other <= 3; ++other) {
    // Without this, saving an enabled account again unchanged would match its own stored copy and
    // be refused.
    if (other == slot) continue;
    // Each slot is read whole, also for an inactive account: reads create
    // missing keys, which the save then writes.
    std::string section = "account_info_" + std::to_string(other);
    std::string other_server = store.ParseSpeakerIni(section, "server");
    int64_t other_port = ParseInt(store.ParseSpeakerIni(section, "port"));
    std::string other_username = store.ParseSpeakerIni(section, "username");
    bool other_enabled = IniBool(store.ParseSpeakerIni(section, "enable"));
    // Texts are compared exactly, so a server name in different letter case counts as another
    // server.
    if (other_server == server && other_port == port &&
        other_username == username && other_enabled && active) {
      return false;
    }
  }
  return true;
}

void GetSipMasterInfo(const ApiContext& ctx, http::Request& r,
                      http::ResponseWriter& w) {
  LogDebug("GetSipMasterInfo");
  GetRecord<SipMasterInfo>(ctx, kMaster, r, w);
}

void SetSipMasterInfo(const ApiContext& ctx, http::Request& r,
                      http::ResponseWriter& w) {
  LogDebug("SetSipMasterInfo");
  // Slot 1 belongs to kMaster's section account_info_1.
  SetAndRestart<SipMasterInfo>(ctx, r, w, kMaster, 1);
}

void GetSipSlave1Info(const ApiContext& ctx, http::Request& r,
                      http::ResponseWriter& w) {
  LogDebug("GetSipSlave1Info");
  // Only the reply type is named; `Stored` is deduced from kSlave1 as SipSlaveInfo, the layout
  // both slaves share.
  GetRecord<SipSlave1Info>(ctx, kSlave1, r, w);
}

void SetSipSlave1Info(const ApiContext& ctx, http::Request& r,
                      http::ResponseWriter& w) {
  LogDebug("SetSipSlave1Info");
  // With a wrong slot the account would be held against its own saved copy, and the slot really
  // skipped would go unchecked.
  SetAndRestart<SipSlave1Info>(ctx, r, w, kSlave1, 2);
}

void GetSipSlave2Info(const ApiContext& ctx, http::Request& r,
                      http::ResponseWriter& w) {
  LogDebug("GetSipSlave2Info");
  GetRecord<SipSlave2Info>(ctx, kSlave2, r, w);
}

void SetSipSlave2Info(const ApiContext& ctx, http::Request& r,
                      http::ResponseWriter& w) {
  LogDebug("SetSipSlave2Info");
  // Slot 3, so the account is compared with the master and slave 1.
  SetAndRestart<SipSlave2Info>(ctx, r, w, kSlave2, 3);
}

void GetP2pInfo(const ApiContext& ctx, http::Request& r,
                http::ResponseWriter& w) {
  LogDebug("GetP2pInfo");
  GetRecord<P2pInfo>(ctx, kP2p, r, w);
}

void SetP2pInfo(const ApiContext& ctx, http::Request& r,
                http::ResponseWriter& w) {
  LogDebug("SetP2pInfo");
  // Slot 0 stands for "no registration account" here and in the handlers below.
  SetAndRestart<P2pInfo>(ctx, r, w, kP2p, 0);
}

void GetCodec(const ApiContext& ctx, http::Request& r,
              http::ResponseWriter& w) {
  GetRecord<Codec>(ctx, kCodec, r, w);
}

void SetCodec(const ApiContext& ctx, http::Request& r,
              http::ResponseWriter& w) {
  LogDebug("SetCodec");
  // Codecs take effect through the restart, so changing them stops the user agent just as an
  // account change does.
  SetAndRestart<Codec>(ctx, r, w, kCodec, 0);
}

void GetSipAdvanceInfo(const ApiContext& ctx, http::Request& r,
                       http::ResponseWriter& w) {
  LogDebug("GetSipAdvanceInfo");
  GetRecord<SipAdvanceInfo>(ctx, kAdvance, r, w);
}

void SetSipAdvanceInfo(const ApiContext& ctx, http::Request& r,
                       http::ResponseWriter& w) {
  LogDebug("SetSipAdvanceInfo");
  // A body that cannot be decoded gets the same "decode loginInfo failure" text as an account,
  // which clients match on.
  SetAndRestart<SipAdvanceInfo>(ctx, r, w, kAdvance, 0);
}

void GetSipFunctionInfo(const ApiContext& ctx, http::Request& r,
                        http::ResponseWriter& w) {
  LogDebug("GetSipFunctionInfo");
  GetRecord<SipFunctionInfo>(ctx, kFunction, r, w);
}

void SetSipFunctionInfo(const ApiContext& ctx, http::Request& r,
                        http::ResponseWriter& w) {
  LogDebug("SetSipFunctionInfo");
  SetAndRestart<SipFunctionInfo>(ctx, r, w, kFunction, 0);
}

void GetSipApi(const ApiContext& ctx, http::Request& r,
               http::ResponseWriter& w) {
  // Gathers the rows of all four sections into one record, so a client sees no trace of how they
  // are divided.
  GetRecord<SipApi>(ctx, kSipApi, r, w);
}

// The action URLs and API switches are read when used, not at the user
// agent's start: no restart.
void SetSipApi(const ApiContext& ctx, http::Request& r,
               http::ResponseWriter& w) {
  LogDebug("SetSipApi");
  LogInfo("SetSipApi");
  SipApi in;
  if (!TakeSettings(r, w, kDecodeSipApiFailure, in)) return;
  // Declared outside the block so that the result outlives the edit.
  Error err;
  {
    // The inner block ends the edit before any reply is written, so a slow client cannot prolong
    // it.
    auto edit = ctx.store->BeginEdit();
    err = WriteFields(edit, kSipApi, in);
    // Saves only after every field was written; otherwise the write error is kept and reported
    // below.
    if (!err) err = edit.SaveSpeakerIni();
  }
  if (err) {
    InternalServerError(w, kSaveConfigFailure);
    return;
  }
  RespondSuccess(w);
}

}  // namespace hallorn::api
