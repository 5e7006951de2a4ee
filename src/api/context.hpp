// What handlers need from the service, handed to each route when the router
// is built. The settings are written at start-up and read-only afterwards.
#pragma once

#include <functional>
#include <memory>
#include <string>

#include "config/store.hpp"

namespace hallorn {
class Executor;
}
namespace hallorn::bus {
class RedisClient;
}
namespace hallorn::broadcast {
class BroadcastListener;
}
namespace hallorn::audit {
class AuditLog;
}
namespace hallorn::auth {
class ApiKeyStore;
class DownloadTickets;
class LoginThrottle;
class SessionStore;
class UserStore;
}  // namespace hallorn::auth
namespace hallorn::events {
class EventHub;
class EventStreams;
}  // namespace hallorn::events
namespace hallorn::screen {
class SerialScreenImpl;
}
namespace hallorn::http {
class TlsIdentityStore;
}

namespace hallorn::api {

class ScreenTriggers;
class DelayedReboot;
class MqttBridge;
class Announcer;
class Webhooks;

struct ApiContext {
  ConfigStore* store = nullptr;
  bus::RedisClient* redis = nullptr;
  broadcast::BroadcastListener* listener = nullptr;
  std::string config_dir;  // the -configPath prefix
  // The device's random secret behind the login tokens' keys.
  std::string token_secret;
  // Refuses logins from an address after a flood of failures; none when
  // null.
  auth::LoginThrottle* login_throttle = nullptr;
  // The login sessions (without them no token is accepted) and the named
  // users beside the built-in administrator (none when null).
  auth::SessionStore* sessions = nullptr;
  auth::UserStore* users = nullptr;
  // Integrators' API keys (none accepted when null) and the one-time
  // tickets of browser downloads (none made when null).
  auth::ApiKeyStore* api_keys = nullptr;
  auth::DownloadTickets* download_tickets = nullptr;
  // Logins, ended sessions and changes are recorded here; none when null.
  audit::AuditLog* audit = nullptr;
  // Runs what outlives a request (the clock hook, screen trigger updates,
  // delayed device actions); owned by the service, which stops it last.
  Executor* executor = nullptr;
  // The reboot after a change of the provisioning server; owned by the
  // service, which joins it at stop. None: no reboot.
  DelayedReboot* delayed_reboot = nullptr;
  // The HTTPS server's certificate and key; none when the service has no
  // HTTPS server (the certificate routes then answer 500).
  http::TlsIdentityStore* tls_identity = nullptr;
  // What happened on the device, for integrators, and the open event
  // streams (none when null).
  events::EventHub* events = nullptr;
  events::EventStreams* event_streams = nullptr;
  // The link to an MQTT broker (none when null).
  MqttBridge* mqtt = nullptr;
  // Event deliveries to web servers (none when null).
  Webhooks* webhooks = nullptr;
  // Spoken announcements (none when null).
  Announcer* announcer = nullptr;
  // The screen driver's trigger table, on the screen model only.
  std::shared_ptr<ScreenTriggers> screen_triggers;
  // The serial screen driver, on the screen model only (running or not).
  std::shared_ptr<screen::SerialScreenImpl> screen;
  // The screen driver's Set24Hour (12- or 24-hour clock), called on the
  // executor after each time save on every model; none while no driver runs.
  // Copies of it outlive the request: it must own what it calls.
  std::function<void(bool)> set_24_hour;
  std::string upload_dir = "/tmp";
  int http_port = 80;
  int https_port = 443;
  bool debug = false;
  bool embed_static = false;
};

}  // namespace hallorn::api
