/*
 * Connects the device to an MQTT broker: events and states go out, commands come in and run
 * through the handlers of the HTTP API. One thread, Loop, makes and drops the connection,
 * publishes and runs commands. The callbacks of the library only note what happened under `mu_`
 * and wake that thread. SetSettings stores new settings and sets `restart_`, upon which the loop
 * reconnects. `state_` keeps the latest payload of each state, so that it can be published whole
 * after every connect. Calls into the library are made without `mu_`, because the callbacks take
 * it.
 */
#include "api/mqtt.hpp"

#include <mosquitto.h>
#include <unistd.h>

#include <boost/json/serialize.hpp>
#include <cerrno>

#include "api/announcements.hpp"
#include "api/audit.hpp"
#include "api/binding.hpp"
#include "api/control.hpp"
#include "api/respond.hpp"
#include "api/screen.hpp"
#include "api/volume.hpp"
#include "common/files.hpp"
#include "common/log.hpp"
#include "common/query.hpp"
#include "config/store.hpp"
#include "device/net.hpp"
#include "json/codec.hpp"

namespace hallorn::api {

namespace {

constexpr const char* kFileName = "mqtt.json";
// The wait between two tries grows from the first value up to the last.
constexpr int kReconnectFirst = 1;   // seconds
constexpr int kReconnectLast = 60;   // seconds
constexpr int kSettingsWake = 1000;  // ms: the loop looks at least this often

using Handler = void (*)(const ApiContext&, http::Request&,
                         http::ResponseWriter&);
// `name` is the last part of the command topic. `method` decides how the payload reaches the
// handler: as a query string for GET, else as the body.
struct CommandRoute {
  const char* name;
  const char* method;
  const char* path;
  Handler handler;
};
// What a broker may ask, each through the handler of its API route.
constexpr CommandRoute kCommands[] = {
    {"relay", "GET", "/api/relay", Relay},
    {"flasher", "GET", "/api/flasher", Led},
    {"player", "GET", "/api/player", Player},
    {"urlplayer", "GET", "/api/urlplayer", UrlPlayer},
    {"volume", "POST", "/api/set-volume", SetVolume},
    {"screen_text", "POST", "/api/set-text", SetText},
    {"announce", "POST", "/api/play-announcement", PlayAnnouncement},
};

void InitLibrary() {
  // A local static is initialised once even when several threads arrive together, and the library
  // must be initialised before any other call to it.
  static const int once = [] { return mosquitto_lib_init(); }();
  (void)once;
}

std::string ErrorText(int rc) {
  // For this code the cause is in errno, so this has to be called before another call changes
  // errno.
  if (rc == MOSQ_ERR_ERRNO) return std::string("system: ") + strerror(errno);
  return mosquitto_strerror(rc);
}

// A value of a JSON object as a query string's value.
std::string QueryValue(const boost::json::value& v) {
  std::string text;
  // A string loses its JSON quotes, other values keep their JSON form: "on" becomes on, 5 becomes
  // 5, true becomes true.
  if (v.is_string()) {
    text = std::string(v.as_string());
  } else {
    text = boost::json::serialize(v);
  }
  return QueryEscape(text);
}

// "#" and "+" are wildcards in MQTT and not allowed in a topic that is published to. A slash at
// either end would make an empty level.
bool ValidTopicPart(std::string_view t) {
  if (t.empty() || t.size() > 128 || t.front() == '/' || t.back() == '/') {
    return false;
  }
  for (char c : t) {
    // Without the cast, bytes of UTF-8 text would be negative where char is signed, and would be
    // refused as control characters.
    if (c == '#' || c == '+' || static_cast<unsigned char>(c) < 0x20) {
      return false;
    }
  }
  return true;
}

// Takes the first usable address, that of eth0 if it has any: "AA:BB:CC:00:11:22" gives
// "aabbcc001122". The result is never empty, since it becomes part of topics and of the client id.
std::string MacWithoutColons() {
  std::vector<std::string> macs = GetMacAddrs("eth0");
  if (macs.empty()) macs = GetMacAddrs();
  std::string out;
  for (const std::string& mac : macs) {
    if (mac.empty() || mac == "00:00:00:00:00:00") continue;
    for (char c : mac) {
      if (c != ':') out += static_cast<char>(std::tolower(c));
    }
    break;
  }
  return out.empty() ? "device" : out;
}

}  // namespace

std::string MqttBridge::DefaultPrefix(std::string_view mac) {
  return "hallorn/" + std::string(mac);
}

// The file name is appended as it is, so `state_dir` has to end with a slash.
MqttBridge::MqttBridge(const ApiContext* ctx, std::string state_dir)
    : ctx_(ctx), path_(std::move(state_dir) + kFileName) {
  InitLibrary();
  if (Error e = RemoveStaleTemporaries(path_)) LogWarning("%v", e);
  int err = 0;
  Result<std::string> text = ReadWholeFile(path_, &err);
  if (text.ok()) {
    if (Error e = json::DecodeJson(*text, settings_)) {
      LogError("%s: %v; MQTT off until the next change", path_, e);
      // Decoding may have filled some members before it failed, so all are set back to their
      // defaults.
      settings_ = MqttSettings();
    }
  } else if (err != ENOENT) {
    LogError("mqtt: %v", text.error());
  }
}

MqttBridge::~MqttBridge() { Stop(); }

void MqttBridge::Run() {
  // A second call while the thread exists does nothing.
  if (thread_.joinable()) return;
  // Set before the thread starts, because the topic prefix and the client id are built from it.
  mac_ = MacWithoutColons();
  if (ctx_->events != nullptr) {
    // The state so far, from the ring; then every new event.
    events::EventHub::Page backlog;
    events_ = ctx_->events->Subscribe(
        {}, kMaxWaiting,
        [this] {
          // The flag is set under the lock, so an event that arrives while the loop is busy is
          // noticed before it goes to sleep.
          std::lock_guard lock(mu_);
          woken_ = true;
          wake_.notify_one();
        },
        0, &backlog);
    // Old events only fill `state_`; they are not sent to the event topics.
    for (const events::EventPtr& e : backlog.events) {
      PublishEvent(*e, false);  // not connected: only the state is kept
    }
  }
  waiting_.clear();
  thread_ = std::thread([this] { Loop(); });
}

void MqttBridge::Stop() {
  {
    std::lock_guard lock(mu_);
    stopping_ = true;
    wake_.notify_one();
  }
  // The subscription is closed after the join, as the loop takes events from it until it ends.
  if (thread_.joinable()) thread_.join();
  if (events_) events_->Close();
}

MqttSettings MqttBridge::settings() const {
  std::lock_guard lock(mu_);
  return settings_;
}

MqttStatus MqttBridge::status() const {
  std::lock_guard lock(mu_);
  MqttStatus s = status_;
  // Whether MQTT is on comes from the settings in force; the rest of the status is kept by the
  // loop and the callbacks.
  s.enable = settings_.enable;
  return s;
}

std::string MqttBridge::Prefix(const MqttSettings& s) const {
  return s.topic_prefix.empty() ? DefaultPrefix(mac_) : s.topic_prefix;
}

// Returns the first rule that is broken. An empty host is accepted while MQTT is off, but the
// other rules hold even then.
Error MqttBridge::Check(const MqttSettings& s) {
  if (s.enable && s.host.empty()) return Error("host required");
  if (s.host.size() > 255) return Error("invalid host");
  if (s.port < 1 || s.port > 65535) return Error("invalid port");
  if (s.qos != 0 && s.qos != 1) return Error("invalid qos");
  if (s.keepalive < 5 || s.keepalive > 3600) return Error("invalid keepalive");
  if (!s.topic_prefix.empty() && !ValidTopicPart(s.topic_prefix)) {
    return Error("invalid topic_prefix");
  }
  if (s.client_id.size() > 64) return Error("invalid client_id");
  for (const std::string* f : {&s.ca_file, &s.cert_file, &s.key_file}) {
    // Tested for this process, so a wrong path or missing read permission is reported on save and
    // not only at the next connect.
    if (!f->empty() && access(f->c_str(), R_OK) != 0) {
      return Error(f == &s.ca_file     ? "ca_file not readable"
                   : f == &s.cert_file ? "cert_file not readable"
                                       : "key_file not readable");
    }
  }
  // A client certificate is of no use without its key, nor a key without its certificate: both or
  // neither.
  if (s.cert_file.empty() != s.key_file.empty()) {
    return Error("cert_file and key_file go together");
  }
  return Error();
}

// Memory changes last, so after any error the old settings stay in force. Success means stored;
// the connection itself is made later by the loop.
Error MqttBridge::SetSettings(const MqttSettings& s) {
  if (Error e = Check(s)) return e;
  // Keeps the slash: "/a/b/mqtt.json" gives "/a/b/".
  std::string dir = path_.substr(0, path_.rfind('/') + 1);
  if (Error e = MakePrivateDir(dir)) return e;
  if (Error e = WritePrivateFile(path_, json::EncodeJson(s) + "\n")) return e;
  std::lock_guard lock(mu_);
  settings_ = s;
  restart_ = true;
  wake_.notify_one();
  return Error();
}

// Runs for each connect, also those the library makes by itself after a loss. `self` is the
// pointer given to mosquitto_new.
void MqttBridge::OnConnect(mosquitto*, void* self, int rc) {
  auto* b = static_cast<MqttBridge*>(self);
  std::lock_guard lock(b->mu_);
  if (rc == 0) {
    b->status_.connected = true;
    b->status_.last_error.clear();
    ++b->status_.connects;
    // Tells the loop to publish the states and to subscribe again; this is not done inside the
    // callback.
    b->just_connected_ = true;
  } else {
    b->status_.last_error = mosquitto_connack_string(rc);
  }
  b->wake_.notify_one();
}

void MqttBridge::OnDisconnect(mosquitto*, void* self, int rc) {
  auto* b = static_cast<MqttBridge*>(self);
  std::lock_guard lock(b->mu_);
  b->status_.connected = false;
  // Zero means that this side asked for the disconnect, which is no error.
  if (rc != 0) b->status_.last_error = "connection lost";
  b->wake_.notify_one();
}

void MqttBridge::OnMessage(mosquitto*, void* self, const mosquitto_message* m) {
  auto* b = static_cast<MqttBridge*>(self);
  std::string topic = m->topic ? m->topic : "";
  // The payload has a length and no terminating zero. It is copied because the message belongs to
  // the library and is gone after the callback.
  std::string payload(static_cast<const char*>(m->payload),
                      static_cast<size_t>(m->payloadlen));
  std::lock_guard lock(b->mu_);
  const std::string head = b->prefix_ + "/command/";
  // At most 64 commands wait; further ones are dropped, so a flood cannot fill the memory.
  if (!topic.starts_with(head) || b->commands_.size() >= 64) return;
  // With the prefix "hallorn/aabbcc001122", the topic "hallorn/aabbcc001122/command/relay" leaves
  // "relay".
  b->commands_.push_back({topic.substr(head.size()), std::move(payload)});
  b->wake_.notify_one();
}

void MqttBridge::OnLog(mosquitto*, void* self, int level, const char* text) {
  // The library's own account of a failure it does not report otherwise
  // (a refused TLS handshake, a name that does not resolve).
  if ((level & MOSQ_LOG_ERR) == 0 || text == nullptr) return;
  auto* b = static_cast<MqttBridge*>(self);
  std::lock_guard lock(b->mu_);
  b->status_.last_error = text;
}

void MqttBridge::Connect(const MqttSettings& s) {
  // The settings of this connection, apart from `settings_`, which a save may change at any time.
  // Only the loop's thread uses this copy, so it needs no lock.
  active_ = s;
  // A broker drops the older of two clients with the same id, so the default id contains the
  // hardware address.
  std::string client_id = s.client_id.empty() ? "hallorn-" + mac_ : s.client_id;
  // `true` asks for a clean session: the broker keeps no subscriptions, and OnConnected has to
  // subscribe after each connect.
  mosq_ = mosquitto_new(client_id.c_str(), true, this);
  if (mosq_ == nullptr) {
    std::lock_guard lock(mu_);
    status_.last_error = "out of memory";
    return;
  }
  {
    // OnMessage reads the prefix on the library's thread, hence the lock for writing it.
    std::lock_guard lock(mu_);
    prefix_ = Prefix(s);
    status_.topic_prefix = prefix_;
  }
  mosquitto_int_option(mosq_, MOSQ_OPT_PROTOCOL_VERSION, MQTT_PROTOCOL_V311);
  mosquitto_connect_callback_set(mosq_, OnConnect);
  mosquitto_disconnect_callback_set(mosq_, OnDisconnect);
  mosquitto_message_callback_set(mosq_, OnMessage);
  mosquitto_log_callback_set(mosq_, OnLog);
  mosquitto_reconnect_delay_set(mosq_, kReconnectFirst, kReconnectLast, true);
  // What reaches the broker unsent stays bounded as well.
  mosquitto_max_inflight_messages_set(mosq_, 100);
  std::string will = prefix_ + "/availability";
  // The broker sends this itself when the connection breaks, so it must be set before connecting.
  // 7 is the length of "offline".
  mosquitto_will_set(mosq_, will.c_str(), 7, "offline", 1, true);
  if (!s.username.empty()) {
    mosquitto_username_pw_set(
        mosq_, s.username.c_str(),
        s.password.empty() ? nullptr : s.password.c_str());
  }
  int rc = MOSQ_ERR_SUCCESS;
  if (s.tls) {
    // The library needs a file or a directory of authorities; without a file of its own the
    // connection uses the system's directory.
    rc = mosquitto_tls_set(
        mosq_, s.ca_file.empty() ? nullptr : s.ca_file.c_str(),
        s.ca_file.empty() ? "/etc/ssl/certs" : nullptr,
        s.cert_file.empty() ? nullptr : s.cert_file.c_str(),
        s.key_file.empty() ? nullptr : s.key_file.c_str(), nullptr);
    if (rc == MOSQ_ERR_SUCCESS) {
      // `verify` governs both checks, that of the certificate chain here and that of the host name
      // below.
      rc = mosquitto_tls_opts_set(mosq_, s.verify ? 1 : 0, nullptr, nullptr);
    }
    if (rc == MOSQ_ERR_SUCCESS)
      rc = mosquitto_tls_insecure_set(mosq_, !s.verify);
  }
  if (rc == MOSQ_ERR_SUCCESS) {
    // A refused first try is tried again by the network thread.
    int first =
        mosquitto_connect_async(mosq_, s.host.c_str(), static_cast<int>(s.port),
                                static_cast<int>(s.keepalive));
    // Noted in the status only; the network thread is started all the same, because it does the
    // retrying.
    if (first != MOSQ_ERR_SUCCESS) {
      std::lock_guard lock(mu_);
      status_.last_error = ErrorText(first);
    }
    rc = mosquitto_loop_start(mosq_);
  }
  // After a failure `mosq_` stays set. The next Disconnect frees it.
  if (rc != MOSQ_ERR_SUCCESS) {
    std::lock_guard lock(mu_);
    status_.last_error = ErrorText(rc);
    LogErrorLimited("mqtt: %s", status_.last_error);
  } else {
    LogInfo("mqtt: connecting to %s:%d as %s", s.host, s.port, client_id);
  }
}

void MqttBridge::Disconnect(bool say_offline) {
  if (mosq_ == nullptr) return;
  bool connected;
  {
    std::lock_guard lock(mu_);
    // Read before the disconnect below, which resets it.
    connected = status_.connected;
  }
  if (say_offline && connected) {
    // After an orderly disconnect the broker discards the will, so "offline" has to be published
    // here.
    Publish(prefix_ + "/availability", "offline", true);
  }
  mosquitto_disconnect(mosq_);
  // The network thread must have ended before the client is destroyed. Waiting for it with `mu_`
  // held could block for ever, as a callback may be waiting for that lock.
  mosquitto_loop_stop(mosq_, true);
  mosquitto_destroy(mosq_);
  mosq_ = nullptr;
  std::lock_guard lock(mu_);
  status_.connected = false;
}

// Called on the loop's thread and without `mu_`, which it takes itself on an error. A failed
// message is noted in the status and not sent again.
void MqttBridge::Publish(const std::string& topic, std::string_view payload,
                         bool retain) {
  if (mosq_ == nullptr) return;
  int rc = mosquitto_publish(mosq_, nullptr, topic.c_str(),
                             static_cast<int>(payload.size()), payload.data(),
                             static_cast<int>(active_.qos), retain);
  if (rc != MOSQ_ERR_SUCCESS) {
    std::lock_guard lock(mu_);
    status_.last_error = ErrorText(rc);
  }
}

void MqttBridge::PublishEvent(const events::Event& e, bool connected) {
  // The latest state of what integrators follow, retained.
  std::string name;
  if (e.type == "registration") {
    Result<boost::json::value> v = json::ParseJson(e.data);
    if (v.ok() && v->is_object() && v->as_object().contains("account")) {
      // The account number becomes part of the name: account 1 gives "registration_1", the state
      // that the discovery entry reads.
      name = "registration_" +
             boost::json::serialize(v->as_object().at("account"));
    }
  } else if (e.type == "call" || e.type == "volume" ||
             e.type == "broadcast_channel") {
    name = e.type;
  } else if (e.type == "command") {
    Result<boost::json::value> v = json::ParseJson(e.data);
    if (v.ok() && v->is_object()) {
      const boost::json::value* type = v->as_object().if_contains("type");
      // Only relay and flasher commands have a state of their own; other command events change
      // none.
      if (type && type->is_string() &&
          (type->as_string() == "relay" || type->as_string() == "flasher")) {
        name = std::string(type->as_string());
      }
    }
  }
  if (!name.empty()) {
    // Stored whether connected or not, since OnConnected publishes from here.
    state_[name] = e.data;
    // Away from the broker the library would keep each one: the state is
    // published whole once connected.
    if (connected) Publish(prefix_ + "/state/" + name, e.data, true);
  }
}

void MqttBridge::OnConnected() {
  Publish(prefix_ + "/availability", "online", true);
  // Read at each connect, so the state shows the version stored at that time.
  state_["firmware"] = json::EncodeJson(std::map<std::string, std::string>{
      {"version", ctx_->store->PeekSpeakerIni("system", "firmware")}});
  for (const auto& [name, payload] : state_) {
    Publish(prefix_ + "/state/" + name, payload, true);
  }
  if (active_.commands_enable) {
    // "+" stands for exactly one level. The answers, one level deeper under "/result", therefore
    // do not come back as commands.
    std::string topic = prefix_ + "/command/+";
    mosquitto_subscribe(mosq_, nullptr, topic.c_str(),
                        static_cast<int>(active_.qos));
  }
  if (active_.discovery_enable) PublishDiscovery();
}

// Announces the device to Home Assistant by its MQTT discovery. Each entity is one retained
// message, for example on "homeassistant/sensor/hallorn_aabbcc001122/call/config".
void MqttBridge::PublishDiscovery() {
  const std::string node = "hallorn_" + mac_;
  boost::json::object device{
      {"identifiers", boost::json::array{node}},
      {"name", "hallorn " + mac_},
      {"manufacturer", "hallorn"},
      {"model", ctx_->store->PeekSpeakerIni("system", "model")},
      {"sw_version", ctx_->store->PeekSpeakerIni("system", "firmware")}};
  auto entity = [&](const char* component, const char* id, const char* name,
                    const std::string& state, const char* value_template,
                    boost::json::object extra) {
    boost::json::object config{
        {"name", name},
        {"unique_id", node + "_" + id},
        {"object_id", node + "_" + id},
        {"availability_topic", prefix_ + "/availability"},
        {"device", device}};
    // An entity without a state, such as the announcement text, can only be written to.
    if (!state.empty()) {
      config["state_topic"] = prefix_ + "/state/" + state;
      config["value_template"] = value_template;
    }
    // Copied last, so an entry of `extra` would replace a common one of the same name.
    for (auto& [k, v] : extra) config[k] = v;
    Publish(std::string("homeassistant/") + component + "/" + node + "/" + id +
                "/config",
            boost::json::serialize(config), true);
  };
  entity("sensor", "registration", "SIP registration", "registration_1",
         "{{ value_json.status }}", {});
  entity("sensor", "call", "Call", "call", "{{ value_json.type }}", {});
  entity("sensor", "volume", "SIP volume", "volume",
         "{{ value_json.sip_volume }}", {});
  const std::string commands = prefix_ + "/command/";
  entity("switch", "relay", "Relay", "relay", "{{ value_json.action }}",
         {{"command_topic", commands + "relay"},
          {"payload_on", R"({"action":"on"})"},
          {"payload_off", R"({"action":"off"})"},
          {"state_on", "on"},
          {"state_off", "off"}});
  entity("switch", "flasher", "Flasher", "flasher",
         "{{ 'off' if value_json.action == 'off' else 'on' }}",
         {{"command_topic", commands + "flasher"},
          {"payload_on", R"({"action":"on"})"},
          {"payload_off", R"({"action":"off"})"},
          {"state_on", "on"},
          {"state_off", "off"}});
  // What is typed is spoken (Home Assistant sends the text as it is).
  entity("text", "announce", "Announcement", "", "",
         {{"command_topic", commands + "announce"},
          {"command_template", R"({"text": {{ value | tojson }}})"},
          {"min", 1},
          {"max", 255}});
}

// Builds a request as if it had come over HTTP and calls the handler directly. The token check is
// not part of that path, so caller and role are filled in here.
void MqttBridge::RunCommand(const Command& c) {
  const CommandRoute* route = nullptr;
  for (const CommandRoute& r : kCommands) {
    if (c.name == r.name) route = &r;
  }
  std::string reply;
  if (!active_.commands_enable) {
    return;  // a message left over from before the settings changed
  } else if (route == nullptr) {
    reply = json::BadRequestReply("unknown command").body;
    while (!reply.empty() && reply.back() == '\n') reply.pop_back();
  } else {
    Result<boost::json::value> payload = json::ParseJson(c.payload);
    http::Request r;
    r.method = route->method;
    r.host = "127.0.0.1";
    r.peer_address = "mqtt";
    r.caller.user = "mqtt";
    r.caller.role = auth::Role::kOperator;
    std::string target = route->path;
    // Such a command does not run, but the sender still gets a result.
    if (!payload.ok() || !payload->is_object()) {
      reply =
          R"({"message":"payload is not a JSON object","status":"bad request"})";
    } else {
      if (std::string_view(route->method) == "GET") {
        // The members become the query in their order: {"action":"on","time":5} for the relay
        // gives "/api/relay?action=on&time=5".
        char sep = '?';
        for (const auto& [k, v] : payload->as_object()) {
          target += sep;
          target += QueryValue(boost::json::string(k));
          target += '=';
          target += QueryValue(v);
          sep = '&';
        }
      } else {
        r.body = c.payload;
      }
      r.target = target;
      // Has to follow the complete target, which it takes apart.
      http::SplitTarget(r);
      http::ResponseRecorder w;
      RunAuditedCommand(
          *ctx_,
          [this, route](http::Request& r, http::ResponseWriter& w) {
            route->handler(*ctx_, r, w);
          },
          r, w);
      w.Finish();
      reply = w.body();
      while (!reply.empty() && reply.back() == '\n') reply.pop_back();
    }
  }
  {
    std::lock_guard lock(mu_);
    // Counts every command that gets an answer, also unknown or malformed ones, but not those
    // dropped while commands are off.
    ++status_.commands;
  }
  // Not retained, so a client that subscribes later does not get an old answer.
  Publish(prefix_ + "/command/" + c.name + "/result", reply, false);
}

// Holds `mu_` only to look at the shared flags and gives it up for all work that calls the library
// or a handler.
void MqttBridge::Loop() {
  std::unique_lock lock(mu_);
  while (!stopping_) {
    if (restart_) {
      restart_ = false;
      MqttSettings s = settings_;
      lock.unlock();
      Disconnect(true);
      if (s.enable) Connect(s);
      lock.lock();
      // Looks at the flags again first, since a stop or yet another change may have come in
      // meanwhile.
      continue;
    }
    bool connected = status_.connected && mosq_ != nullptr;
    bool fresh = just_connected_;
    // Cleared before the events are taken, so one that arrives afterwards sets it again and is not
    // missed.
    woken_ = false;
    std::deque<Command> commands;
    // Empties the shared queue in one step, so OnMessage can add more while these run.
    commands.swap(commands_);
    lock.unlock();
    if (connected && fresh) {
      // Comes before the events, so that availability and states are published ahead of anything
      // that waited.
      OnConnected();
      std::lock_guard l(mu_);
      just_connected_ = false;
    }
    if (events_) {
      events::Subscription::Batch batch = events_->Take();
      int64_t lost = static_cast<int64_t>(batch.lost);
      for (events::EventPtr& e : batch.events) {
        PublishEvent(*e, connected);
        // The event has still updated `state_`, which is ready when MQTT is switched on.
        if (mosq_ == nullptr) continue;  // MQTT off: nothing waits
        waiting_.push_back(std::move(e));
        // While the broker is away the newest events are kept; each older one pushed out counts as
        // lost.
        if (waiting_.size() > kMaxWaiting) {
          waiting_.pop_front();
          ++lost;
        }
      }
      int64_t published = 0;
      while (connected && !waiting_.empty()) {
        const events::Event& e = *waiting_.front();
        Publish(prefix_ + "/event/" + e.type, e.json, false);
        waiting_.pop_front();
        ++published;
      }
      std::lock_guard l(mu_);
      status_.lost += lost;
      status_.published += published;
    }
    for (const Command& c : commands) RunCommand(c);
    lock.lock();
    // Tested under the lock, because a wake-up sent while it was released is not remembered by the
    // condition variable. After OnConnected the two flags differ, which brings one more round
    // without waiting.
    if (!restart_ && !stopping_ && commands_.empty() &&
        just_connected_ == fresh && !woken_) {
      wake_.wait_for(lock, std::chrono::milliseconds(kSettingsWake));
    }
  }
  lock.unlock();
  Disconnect(true);
}

void GetMqtt(const ApiContext& ctx, http::Request&, http::ResponseWriter& w) {
  if (ctx.mqtt == nullptr) {
    InternalServerError(w, "no mqtt");
    return;
  }
  // The password stays on the device: whether one is set, never its value.
  MqttSettings s = ctx.mqtt->settings();
  bool password_set = !s.password.empty();
  s.password.clear();
  std::string data = json::EncodeJson(s);
  // Takes off the closing brace so that one more member fits in: {"enable":true} becomes
  // {"enable":true,"password_set":true}.
  data.pop_back();
  data +=
      password_set ? R"(,"password_set":true})" : R"(,"password_set":false})";
  Respond(w, json::DataReplyFromJson(data));
}

void SetMqtt(const ApiContext& ctx, http::Request& r, http::ResponseWriter& w) {
  MqttSettings s;
  if (!UpdateOwnSettings(ctx.mqtt, "mqtt", "decode MqttSettings failure", r, w,
                         s))
    return;
  // Logs who made the change and the host, but neither user name nor password for the broker.
  LogInfo("mqtt settings set by %s: %s", r.caller.user,
          s.enable ? s.host : std::string("off"));
  RespondSuccess(w);
}

void GetMqttStatus(const ApiContext& ctx, http::Request&,
                   http::ResponseWriter& w) {
  if (ctx.mqtt == nullptr) {
    InternalServerError(w, "no mqtt");
    return;
  }
  RespondData(w, ctx.mqtt->status());
}

}  // namespace hallorn::api
