// Login, sessions, password change, the token check and the role of every
// route, through the service's router without sockets.
#include <gtest/gtest.h>
#include <unistd.h>

#include <filesystem>
#include <fstream>
#include <map>

#include "api/routes.hpp"
#include "auth/account.hpp"
#include "auth/api_keys.hpp"
#include "auth/crypto.hpp"
#include "auth/login_throttle.hpp"
#include "auth/password.hpp"
#include "auth/sessions.hpp"
#include "auth/token.hpp"
#include "auth/users.hpp"
#include "http/router.hpp"
#include "json/codec.hpp"

namespace hallorn::api {
namespace {

namespace fs = std::filesystem;

// The whole body of a refusal for want of a valid token, newline included. A failed login also
// answers 401, but with an empty body.
const std::string kUnauthorized = "{\"status\":401}\n";

struct Reply {
  int code;
  std::string body;
};

// The host is what the client asked for, the peer is the address it connects from. By default both
// are LAN addresses, so a request does not count as coming from the device itself.
struct Caller {
  std::string host = "192.168.1.20";
  std::string peer = "192.168.1.9";
};

// Runs the real router and stores on a temporary directory. Configure builds them from a
// configuration text, Do sends one request through the router, and Login wraps Do to obtain a
// token. The router reads ctx_ at request time, so a test can swap a pointer in it after Configure
// and the next request uses the new object.
class LoginTest : public testing::Test {
 protected:
  void SetUp() override {
    // The process id keeps test processes that run at the same time out of each other's directory.
    dir_ = fs::temp_directory_path() /
           ("hallorn-login-docs-" + std::to_string(getpid()));
    fs::create_directories(dir_);
    // These exist before Configure runs, because Configure loads the configuration at once.
    for (const char* f : {"volctrl.conf", "schedule.conf", ".pppoe_status"}) {
      std::ofstream(dir_ / f) << "";
    }
    Configure("[system]\nmodel=X1\nui_model=Shown\n");
  }
  void TearDown() override { fs::remove_all(dir_); }

  // May be called repeatedly within a test. It replaces speaker.conf and builds new stores and a
  // new router, but does not clear the hallorn directory beneath, so files written there remain
  // until TearDown.
  void Configure(const std::string& speaker_conf) {
    // The stream is a temporary, closed at the end of this statement, so the text is on disk
    // before LoadConf reads it.
    std::ofstream(dir_ / "speaker.conf") << speaker_conf;
    store_ = std::make_unique<ConfigStore>(dir_.string() + "/");
    store_->LoadConf();
    ctx_.store = store_.get();
    // Set before the session store is built, which takes its own secret from here. The value is
    // fixed so that a test can make a token with the same one.
    ctx_.token_secret = std::string(32, 'S');
    users_ = std::make_unique<auth::UserStore>(dir_.string() + "/hallorn/");
    ctx_.users = users_.get();
    sessions_ = std::make_unique<auth::SessionStore>(
        dir_.string() + "/hallorn/", ctx_.token_secret);
    ctx_.sessions = sessions_.get();
    api_keys_ =
        std::make_unique<auth::ApiKeyStore>(dir_.string() + "/hallorn/");
    ctx_.api_keys = api_keys_.get();
    // The two handlers are stubs for what the API routes do not cover; the tests here look only at
    // API paths.
    router_ = InitRouter(
        ctx_, [](http::Request&, http::ResponseWriter&) {},
        [](http::Request&, http::ResponseWriter& w) { w.Write("front end"); });
  }

  Reply Do(const std::string& method, const std::string& target,
           const std::string& body = "",
           const std::optional<std::string>& token = std::nullopt,
           const Caller& caller = {}) {
    http::Request r;
    r.method = method;
    r.target = target;
    r.body = body;
    r.host = caller.host;
    r.peer_address = caller.peer;
    // With no token the header is absent altogether, while an empty string sends an empty header.
    // The token is the whole value, with no scheme in front.
    if (token) r.header.Set("Authorization", *token);
    // No server has prepared the request, so the target is split here, after it is set and before
    // the router sees it.
    http::SplitTarget(r);
    http::ResponseRecorder w;
    router_->Serve(r, w);
    w.Finish();
    return {w.code(), w.body()};
  }

  // The token of a login, or "" when refused.
  std::string Login(const std::string& user, const std::string& password) {
    // The body is joined from plain strings, so names and passwords must not contain quotes or
    // backslashes.
    Reply reply = Do(
        "POST", "/api/login",
        R"({"username":")" + user + R"(","password":")" + password + R"("})");
    if (reply.code != 200) return "";
    auto value = json::ParseJson(reply.body);
    return std::string(value->at("data").at("token").as_string());
  }

  // Reads the file and not the store, so it shows what was really saved. A missing key and an
  // empty one both give an empty string.
  std::string StoredPassword() {
    std::ifstream in(dir_ / "speaker.conf");
    std::string line;
    while (std::getline(in, line)) {
      // The prefix ui_password= is 12 characters long, so what follows is the value. Sections are
      // ignored and the first match counts.
      if (line.starts_with("ui_password=")) return line.substr(12);
    }
    return "";
  }

  fs::path dir_;
  std::unique_ptr<ConfigStore> store_;
  std::unique_ptr<auth::UserStore> users_;
  std::unique_ptr<auth::SessionStore> sessions_;
  std::unique_ptr<auth::ApiKeyStore> api_keys_;
  ApiContext ctx_;
  // Declared last and therefore destroyed first, before ctx_ and the stores that ctx_ points to.
  std::unique_ptr<http::Router> router_;
};

// The comparison is with the target as sent: a query, a lone question mark or an escaped hyphen is
// enough to make a public path ask for a token.
TEST_F(LoginTest, PublicPathsMatchTheRawTargetExactly) {
  struct Case {
    std::string target;
    bool open;
  } cases[] = {
      {"/api/get-model-info", true},
      {"/api/get-model-info?x=1", false},
      {"/api/logo", true},
      {"/api/logo?v=2", false},
      {"/api/get-real-model-info", true},
      {"/api/version", false},
      {"/api/get-model-info?", false},
      {"/api/get%2Dmodel-info", false},
  };
  for (const Case& c : cases) {
    Reply reply = Do("GET", c.target);
    if (c.open) {
      // Only the absence of 401 is checked, since the handler may answer with another status on
      // this nearly empty configuration.
      EXPECT_NE(reply.code, 401) << c.target;
    } else {
      EXPECT_EQ(reply.code, 401) << c.target;
      EXPECT_EQ(reply.body, kUnauthorized) << c.target;
    }
  }
}

TEST_F(LoginTest, ControlPathsOpenToTheDeviceItselfOrWithAuthOff) {
  struct Case {
    // The values yes and 1 keep the check on. Others tried here turn it off, among them the empty
    // value and Yes, so the comparison is case-sensitive.
    std::string auth_enable, target;
    Caller caller;
    bool open;
  } cases[] = {
      {"yes", "/api/relay?action=on", {"127.0.0.1", "127.0.0.1"}, true},
      {"yes", "/api/relay?action=on", {"127.0.0.1", "::ffff:127.0.0.1"}, true},
      {"yes", "/api/re%6cay?action=on", {"127.0.0.1", "127.0.0.1"}, true},
      {"yes", "/api/relay?action=on", {"127.0.0.1", "10.99.0.2"}, false},
      {"yes", "/api/relay?action=on", {"127.0.0.1:80", "127.0.0.1"}, false},
      {"yes", "/api/relay?action=on", {"localhost", "127.0.0.1"}, false},
      {"yes", "/api/relay?action=on", {"127.0.0.2", "127.0.0.2"}, false},
      {"yes", "/api/version", {"127.0.0.1", "127.0.0.1"}, false},
      {"1", "/api/relay?action=on", {}, false},
      {"no", "/api/relay?action=on", {}, true},
      {"", "/api/sipphone?action=hangup", {}, true},
      {"Yes", "/api/flasher", {}, true},
      {"0", "/api/player?id=2", {}, true},
      {"no", "/api/urlplayer", {}, true},
      {"no", "/api/version", {}, false},
      {"no", "/api/start-speaker-check", {}, false},
  };
  for (const Case& c : cases) {
    Configure("[api]\nauth_enable=" + c.auth_enable + "\n");
    Reply reply = Do("GET", c.target, "", std::nullopt, c.caller);
    // Compares both ways: an open path must not answer 401 and a closed one must.
    EXPECT_EQ(reply.code == 401, !c.open)
        << c.auth_enable << " " << c.target << " " << c.caller.host << " "
        << c.caller.peer;
  }
}

// One missing or empty key of the two is enough to bring the default account back, and the half
// that is set then counts for nothing: neither boss nor the password pw gets in.
TEST_F(LoginTest, DefaultAccountWhileAKeyIsEmpty) {
  const std::string password(auth::DefaultPassword());
  for (const char* secret :
       {"", "[secret]\nui_username=boss\n", "[secret]\nui_password=pw\n",
        "[secret]\nui_username=\nui_password=pw\n"}) {
    Configure(secret);
    std::string token = Login("admin", password);
    EXPECT_FALSE(token.empty()) << secret;
    EXPECT_EQ(Do("GET", "/api/version", "", token).code, 200) << secret;
    EXPECT_EQ(Login("boss", "pw"), "") << secret;
    EXPECT_EQ(Login("admin", "pw"), "") << secret;
  }
}

// With both keys set the default account is gone, and name and password must match in case.
TEST_F(LoginTest, StoredPairOnly) {
  Configure("[secret]\nui_username=boss\nui_password=pw\n");
  EXPECT_EQ(Login("admin", std::string(auth::DefaultPassword())), "");
  EXPECT_EQ(Login("Boss", "pw"), "");
  EXPECT_EQ(Login("boss", "PW"), "");
  EXPECT_NE(Login("boss", "pw"), "");
}

TEST_F(LoginTest, LoginReplies) {
  Configure("[secret]\nui_username=boss\nui_password=pw\n");
  // The capitals are deliberate input: member names of the body match without regard to case, as
  // in other decoded records.
  Reply ok = Do("POST", "/api/login", R"({"USERNAME":"boss","password":"pw"})");
  EXPECT_EQ(ok.code, 200);
  auto reply = json::ParseJson(ok.body);
  std::string token(reply->at("data").at("token").as_string());
  // The token differs from login to login, so it is cut from the reply and put back into the
  // expected text to check the rest of the body exactly.
  EXPECT_EQ(ok.body, "{\"data\":{\"token\":\"" + token +
                         "\",\"username\":\"boss\"},\"status\":\"success\"}\n");
  // A JWT naming its session, issued now, ending with the longest life.
  std::string claims = *auth::Base64UrlDecode(token.substr(
      token.find('.') + 1, token.rfind('.') - token.find('.') - 1));
  auto parsed = json::ParseJson(claims);
  ASSERT_TRUE(parsed.ok()) << claims;
  EXPECT_EQ(parsed->at("sid").as_string().size(), 22u) << claims;
  // Both claims are in seconds, so the difference is 86400, one day.
  EXPECT_EQ(parsed->at("exp").as_int64() - parsed->at("iat").as_int64(),
            24 * 3600);
  EXPECT_EQ(Do("GET", "/api/version", "", token).code, 200);

  // A missing password is a well-formed request with an empty password, hence 401 and not the 400
  // of a body that cannot be decoded.
  Reply wrong = Do("POST", "/api/login", R"({"username":"boss"})");
  EXPECT_EQ(wrong.code, 401);
  EXPECT_EQ(wrong.body, "");

  // Covers an empty body, a truncated one, a wrong member type and a wrong top-level kind, which
  // share one answer.
  for (const char* body : {"", "{", R"({"username":1})", "[]"}) {
    Reply bad = Do("POST", "/api/login", body);
    EXPECT_EQ(bad.code, 400) << body;
    EXPECT_EQ(bad.body,
              "{\"message\":\"decode loginInfo failure\",\"status\":\"bad "
              "request\"}\n");
  }
}

TEST_F(LoginTest, EachLoginASessionUntilThePasswordChanges) {
  Configure("[secret]\nui_username=boss\nui_password=pw\n");
  std::string first = Login("boss", "pw");
  ASSERT_NE(first, "");
  std::string other = Login("boss", "pw");
  EXPECT_NE(other, first);
  EXPECT_EQ(Do("GET", "/api/version", "", other).code, 200);

  Reply changed = Do("POST", "/api/change-password",
                     R"({"old_password":"pw","new_password":"n3w"})", first);
  EXPECT_EQ(changed.body, "{\"status\":\"success\"}\n");
  // The change ends the session that asked for it as well as the other one, so the client has to
  // log in again.
  EXPECT_EQ(Do("GET", "/api/version", "", first).code, 401);
  EXPECT_EQ(Do("GET", "/api/version", "", other).code, 401);

  // Kept as a hash, never in clear.
  std::string stored = StoredPassword();
  EXPECT_TRUE(auth::ParsePasswordHash(stored).has_value()) << stored;
  EXPECT_EQ(stored.find("n3w"), std::string::npos);

  EXPECT_EQ(Login("boss", "pw"), "");
  std::string second = Login("boss", "n3w");
  ASSERT_NE(second, "");
  EXPECT_EQ(Do("GET", "/api/version", "", second).code, 200);

  // The hashed password is the old one of the next change.
  EXPECT_EQ(Do("POST", "/api/change-password",
               R"({"old_password":"n3w","new_password":"x"})", second)
                .body,
            "{\"status\":\"success\"}\n");
}

// The limit is 20 failures per peer address in a window of 60 seconds that starts with the first
// failure. Once it is reached, even the right password is answered 429 until the window ends.
TEST_F(LoginTest, FloodOfFailuresFromOneAddressIsRefusedForAMinute) {
  Configure("[secret]\nui_username=boss\nui_password=pw\n");
  // A clock the test moves by hand. The throttle's function captures it by reference, so each
  // assignment in the loop is the time the throttle sees next.
  auto now = std::chrono::steady_clock::time_point();
  auth::LoginThrottle throttle({}, [&] { return now; });
  ctx_.login_throttle = &throttle;
  const std::string kTooMany = "{\"status\":429}\n";
  struct Step {
    int at;  // seconds after the first failure
    std::string peer;
    bool right_password;
    int code;
  };
  // Nineteen failures at second 0, one short of the limit, so the success at 10 and the failure at
  // 20 show whether a success resets the count. It does not: the next failure is refused.
  std::vector<Step> steps(19, {0, "10.0.0.5", false, 401});
  std::vector<Step> rest = {
      {10, "10.0.0.5", true, 200},   // a success counts for nothing
      {20, "10.0.0.5", false, 401},  // the 20th failure is still answered
      {20, "10.0.0.5", false, 429},
      {30, "10.0.0.5", true, 429},   // not even checked
      {30, "10.0.0.6", false, 401},  // other addresses are unaffected
      {30, "10.0.0.6", true, 200},
      {59, "10.0.0.5", true, 429},
      {60, "10.0.0.5", false, 401},  // the window has ended
      {60, "10.0.0.5", true, 200},
  };
  steps.insert(steps.end(), rest.begin(), rest.end());
  for (size_t i = 0; i < steps.size(); ++i) {
    const Step& s = steps[i];
    // Set before the request, as the throttle asks for the time while the login is handled.
    now = std::chrono::steady_clock::time_point(std::chrono::seconds(s.at));
    Reply reply = Do("POST", "/api/login",
                     s.right_password ? R"({"username":"boss","password":"pw"})"
                                      : R"({"username":"boss","password":"x"})",
                     std::nullopt, {"192.168.1.20", s.peer});
    EXPECT_EQ(reply.code, s.code) << "step " << i + 1;
    if (s.code == 429) EXPECT_EQ(reply.body, kTooMany) << "step " << i + 1;
  }
}

TEST_F(LoginTest, TokensOfAnotherDeviceOrWithoutSessionAreRefused) {
  std::string token = Login("admin", std::string(auth::DefaultPassword()));
  // The payload-free token of earlier versions names no session.
  EXPECT_EQ(
      Do("GET", "/api/version", "", auth::MakeToken(std::string(32, 'S'))).code,
      401);
  // A different directory and a different secret, as on another device, so this store neither
  // holds the session nor shares the key.
  auth::SessionStore other((dir_ / "other/").string(), std::string(32, 'T'));
  // Takes effect without a new router; the token that was good for the first store is now refused.
  ctx_.sessions = &other;
  EXPECT_EQ(Do("GET", "/api/version", "", token).code, 401);
}

TEST_F(LoginTest, PasswordChangedBehindTheServiceEndsBuiltInSessions) {
  Configure("[secret]\nui_username=boss\nui_password=pw\n");
  std::string token = Login("boss", "pw");
  EXPECT_EQ(Do("GET", "/api/version", "", token).code, 200);
  // A configuration import or a hand edit: the store sees a new password.
  auto edit = store_->BeginEdit();
  // Goes through the store and not through the change-password route, so nothing tells the session
  // store directly. The session must end because the password now in the configuration is no
  // longer the one it was opened with.
  ASSERT_FALSE(edit.SetSpeakerIni("secret", "ui_password", "other"));
  ASSERT_FALSE(edit.SaveSpeakerIni());
  EXPECT_EQ(Do("GET", "/api/version", "", token).code, 401);
}

// The one walk over the whole route table: a session and an API key of
// each role are admitted (Admit only, no handler runs) exactly from the
// row's least role up, keys never where only sessions may, and are answered
// 403 {"status":403} otherwise.
TEST_F(LoginTest, EveryRouteAdmitsItsLeastRoleAndUp) {
  Configure("[system]\nmodel=PW84-R\n[api]\nauth_enable=yes\n");
  // The value goes into the Authorization header as it is, whether it is a session token or an API
  // key.
  struct Credential {
    auth::Role role;
    bool key;
    std::string value;
  };
  std::vector<Credential> credentials;
  for (auth::Role role :
       {auth::Role::kViewer, auth::Role::kOperator, auth::Role::kAdmin}) {
    std::string name = std::string(auth::RoleName(role)) + "1";
    credentials.push_back(
        {role, false, *sessions_->Create(name, role, false, "")});
    credentials.push_back({role, true, *api_keys_->Create(name, role)});
  }
  std::vector<ApiRouteInfo> routes = ApiRoutes();
  // Guards against a table that comes back empty or cut short, over which the loop would pass
  // without checking much.
  ASSERT_GT(routes.size(), 120u);
  int checked = 0;
  int sessions_only = 0;
  for (const ApiRouteInfo& route : routes) {
    // A route left without a role would otherwise admit anyone in the comparison below, so the
    // walk stops there.
    ASSERT_NE(route.least_role, auth::Role::kNone) << route.path;
    sessions_only += route.sessions_only;
    for (const Credential& c : credentials) {
      http::Request r;
      r.method = route.method;
      // With a query string even a public route asks for a token.
      r.target = route.path + "?walk=1";
      r.host = "192.168.1.20";
      r.peer_address = "192.168.1.9";
      r.header.Set("Authorization", c.value);
      http::SplitTarget(r);
      http::ResponseRecorder w;
      // Returns null for a refusal, having written the answer into the recorder; otherwise it
      // returns the route and fills in the caller of the request.
      const http::RouteTarget* target = router_->Admit(r, w);
      std::string where = route.method + " " + route.path + " as " +
                          std::string(auth::RoleName(c.role)) +
                          (c.key ? " key" : "");
      // Relies on the order of the role values, viewer below operator below admin. A key is
      // refused on a sessions-only route whatever its role, even admin.
      if (c.role < route.least_role || (c.key && route.sessions_only)) {
        EXPECT_EQ(target, nullptr) << where;
        w.Finish();
        EXPECT_EQ(w.code(), 403) << where;
        EXPECT_EQ(w.body(), "{\"status\":403}\n") << where;
      } else {
        EXPECT_NE(target, nullptr) << where;
        // Handlers take the role from the request, so it must be that of the credential and not
        // the least role of the route.
        EXPECT_EQ(r.caller.role, c.role) << where;
        EXPECT_EQ(r.caller.api_key, c.key) << where;
      }
      ++checked;
    }
  }
  // Three roles, each with a session and a key, make six checks per route.
  EXPECT_EQ(checked, 6 * static_cast<int>(routes.size()));
  // Accounts, keys, certificates, logout and tickets.
  EXPECT_EQ(sessions_only, 16);
}

TEST_F(LoginTest, NamedUsersLogInWithTheirRole) {
  Configure("[secret]\nui_username=boss\nui_password=pw\n");
  std::string admin = Login("boss", "pw");
  // Sends each request with the token of the built-in account and returns only the body, which is
  // enough to tell success from an error message.
  auto set_user = [&](const std::string& body) {
    return Do("POST", "/api/set-user", body, admin).body;
  };
  const std::string ok = "{\"status\":\"success\"}\n";
  EXPECT_EQ(set_user(R"({"name":"eve","role":"viewer","password":"e1"})"), ok);
  std::string eve = Login("eve", "e1");
  ASSERT_NE(eve, "");
  EXPECT_EQ(Login("eve", "e2"), "");
  // The two requests mark the limits of a viewer: reading information is allowed, starting a check
  // is not.
  EXPECT_EQ(Do("GET", "/api/get-sip-master-info", "", eve).code, 200);
  EXPECT_EQ(Do("GET", "/api/start-mic-check", "", eve).code, 403);
  // Promoted: the live session has the new role at once.
  EXPECT_EQ(set_user(R"({"name":"eve","role":"operator"})"), ok);
  EXPECT_EQ(Do("GET", "/api/get-users", "", eve).code, 403);
  // The token from before the change still works, so a new role without a new password leaves the
  // session open.
  EXPECT_EQ(Do("GET", "/api/version", "", eve).code, 200);
  // A new password ends her sessions.
  EXPECT_EQ(set_user(R"({"name":"eve","role":"operator","password":"e2"})"),
            ok);
  // Unlike the change of role, the new password makes the old token useless, although the role
  // sent is the one she already had.
  EXPECT_EQ(Do("GET", "/api/version", "", eve).code, 401);
  EXPECT_NE(Login("eve", "e2"), "");
}

TEST_F(LoginTest, ChangePasswordComparesTheStoredValue) {
  struct Case {
    std::string stored, body, reply;
  } cases[] = {
      // Empty stored value: only an empty old password matches, the
      // default password does not.
      {"", R"({"old_password":"","new_password":"a"})",
       "{\"status\":\"success\"}\n"},
      {"", R"({"old_password":"admin","new_password":"a"})",
       "{\"message\":\"old password not match\",\"status\":\"bad request\"}\n"},
      {"clear", R"({"old_password":"clear","new_password":"a"})",
       "{\"status\":\"success\"}\n"},
      {"clear", R"({"old_password":"","new_password":"a"})",
       "{\"message\":\"old password not match\",\"status\":\"bad request\"}\n"},
      {"clear", R"({"old_password":"Clear","new_password":"a"})",
       "{\"message\":\"old password not match\",\"status\":\"bad request\"}\n"},
  };
  for (const Case& c : cases) {
    // ui_username stays empty: the default account signs the token.
    Configure("[secret]\nui_password=" + c.stored + "\n");
    // Works even when the stored password is clear, because the empty user name alone keeps the
    // default account valid. The old password in the body is nevertheless compared with the stored
    // value, not with the default one.
    std::string token = Login("admin", std::string(auth::DefaultPassword()));
    Reply reply = Do("POST", "/api/change-password", c.body, token);
    EXPECT_EQ(reply.body, c.reply) << c.stored << " " << c.body;
  }

  Configure("[secret]\nui_username=boss\nui_password=clear\n");
  std::string token = Login("boss", "clear");
  // An empty new password empties the key: the default account is back.
  EXPECT_EQ(Do("POST", "/api/change-password",
               R"({"old_password":"clear","new_password":""})", token)
                .body,
            "{\"status\":\"success\"}\n");
  EXPECT_EQ(StoredPassword(), "");
  EXPECT_NE(Login("admin", std::string(auth::DefaultPassword())), "");

  // A fresh login, since the password change ended the session of the earlier token.
  token = Login("admin", std::string(auth::DefaultPassword()));
  // The route accepts the method and the token, so the request gets as far as decoding its empty
  // body and fails there with 400.
  Reply no_body = Do("GET", "/api/change-password", "", token);
  EXPECT_EQ(no_body.code, 400);
  EXPECT_EQ(no_body.body,
            "{\"message\":\"decode loginInfo failure\",\"status\":\"bad "
            "request\"}\n");
  // Without a token the same kind of request stops at the token check, before its body matters.
  EXPECT_EQ(Do("POST", "/api/change-password",
               R"({"old_password":"","new_password":"a"})")
                .code,
            401);
}

}  // namespace
}  // namespace hallorn::api
