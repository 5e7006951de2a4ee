// The device on an MQTT broker (libmosquitto): every event on
// "<prefix>/event/<type>", the latest state retained on
// "<prefix>/state/<name>", "online"/"offline" retained on
// "<prefix>/availability" (offline also as the last will, so that a dead
// device shows offline), commands on "<prefix>/command/<name>" run through
// the API's own handlers with a reply on ".../result", and optionally Home
// Assistant discovery. Settings in "mqtt.json" of the service's state
// folder (0600: it holds the broker password).
//
// One thread of its own carries the events and the commands; libmosquitto's
// network thread reconnects with a back-off of 1 s doubling to 60 s. While
// the broker is away at most 1,000 events wait; the rest are counted lost.
#pragma once

#include <boost/describe.hpp>
#include <condition_variable>
#include <cstdint>
#include <deque>
#include <map>
#include <memory>
#include <mutex>
#include <string>
#include <thread>

#include "api/context.hpp"
#include "common/error.hpp"
#include "events/event_hub.hpp"
#include "http/message.hpp"

struct mosquitto;
struct mosquitto_message;

namespace hallorn::api {

struct MqttSettings {
  bool enable = false;
  std::string host;
  int64_t port = 1883;
  bool tls = false;
  std::string ca_file;  // "" with tls: the system's CA store
  std::string cert_file;
  std::string key_file;
  bool verify = true;  // the broker's certificate and name
  std::string username;
  std::string password;
  std::string client_id;     // "" for "hallorn-<MAC without colons>"
  std::string topic_prefix;  // "" for "hallorn/<MAC without colons>"
  int64_t qos = 0;           // 0 or 1
  int64_t keepalive = 60;    // seconds
  bool commands_enable = false;
  bool discovery_enable = false;
};
BOOST_DESCRIBE_STRUCT(MqttSettings, (),
                      (enable, host, port, tls, ca_file, cert_file, key_file,
                       verify, username, password, client_id, topic_prefix, qos,
                       keepalive, commands_enable, discovery_enable))

struct MqttStatus {
  bool enable = false;
  bool connected = false;
  std::string topic_prefix;  // in effect
  std::string last_error;
  int64_t published = 0;  // events
  int64_t lost = 0;       // events that could not wait for the broker
  int64_t commands = 0;
  int64_t connects = 0;
};
BOOST_DESCRIBE_STRUCT(MqttStatus, (),
                      (enable, connected, topic_prefix, last_error, published,
                       lost, commands, connects))

class MqttBridge {
 public:
  static constexpr size_t kMaxWaiting = 1000;

  // Reads the settings from `state_dir`; Run starts the link.
  MqttBridge(const ApiContext* ctx, std::string state_dir);
  ~MqttBridge();
  MqttBridge(const MqttBridge&) = delete;
  MqttBridge& operator=(const MqttBridge&) = delete;

  void Run();
  // Says "offline" to the broker and ends the link and the thread.
  void Stop();

  MqttSettings settings() const;
  // The refusal of settings, naming the member; none when they are sound.
  static Error Check(const MqttSettings& s);
  // Checks, stores (the file first) and applies the settings: the link
  // starts anew with them.
  Error SetSettings(const MqttSettings& s);
  MqttStatus status() const;

  // The defaults of the MAC-based names.
  static std::string DefaultPrefix(std::string_view mac);

 private:
  struct Command {
    std::string name;
    std::string payload;
  };
  void Loop();
  void Connect(const MqttSettings& s);
  void Disconnect(bool say_offline);
  void OnConnected();
  void Publish(const std::string& topic, std::string_view payload, bool retain);
  // Keeps the state an event tells and, while `connected`, publishes it
  // (retained). Events wait for the broker elsewhere.
  void PublishEvent(const events::Event& e, bool connected);
  void RunCommand(const Command& c);
  void PublishDiscovery();
  std::string Prefix(const MqttSettings& s) const;

  static void OnConnect(mosquitto*, void* self, int rc);
  static void OnDisconnect(mosquitto*, void* self, int rc);
  static void OnMessage(mosquitto*, void* self, const mosquitto_message* m);
  static void OnLog(mosquitto*, void* self, int level, const char* text);

  const ApiContext* const ctx_;
  const std::string path_;
  std::string mac_;  // without colons

  mutable std::mutex mu_;
  std::condition_variable wake_;
  MqttSettings settings_;
  MqttStatus status_;
  bool restart_ = true;  // the link must start anew with the settings
  bool stopping_ = false;
  bool just_connected_ = false;
  bool woken_ = false;  // something came while the loop was busy
  std::deque<Command> commands_;

  // The loop thread's own.
  mosquitto* mosq_ = nullptr;
  MqttSettings active_;
  std::string prefix_;
  std::shared_ptr<events::Subscription> events_;
  std::deque<std::shared_ptr<const events::Event>> waiting_;
  std::map<std::string, std::string> state_;  // name → retained payload
  std::thread thread_;
};

void GetMqtt(const ApiContext& ctx, http::Request& r, http::ResponseWriter& w);
void SetMqtt(const ApiContext& ctx, http::Request& r, http::ResponseWriter& w);
void GetMqttStatus(const ApiContext& ctx, http::Request& r,
                   http::ResponseWriter& w);

}  // namespace hallorn::api
