// The service's router with its middleware and small handlers, driven
// without sockets.
#include "http/router.hpp"

#include <gtest/gtest.h>
#include <unistd.h>

#include <filesystem>
#include <fstream>

#include "api/routes.hpp"
#include "auth/account.hpp"
#include "auth/sessions.hpp"

namespace hallorn::api {
namespace {

namespace fs = std::filesystem;

struct Reply {
  int code;
  std::string body;
  http::Header header;
};

// Configure builds the store, the session store, a token and the router from one speaker.conf, and
// Do sends a single request through that router. A test that needs other settings calls Configure
// again and gets a fresh set.
class RouterTest : public testing::Test {
 protected:
  void SetUp() override {
    // The process id keeps test processes that run at the same time apart. Tests within one
    // process share the path, which works because TearDown removes the directory before the next
    // SetUp.
    dir_ = fs::temp_directory_path() /
           ("hallorn-router-docs-" + std::to_string(getpid()));
    fs::create_directories(dir_);
    // These three files exist but stay empty, so the entries the handlers read come from
    // speaker.conf.
    for (const char* f : {"volctrl.conf", "schedule.conf", ".pppoe_status"}) {
      std::ofstream(dir_ / f) << "";
    }
    // model and ui_model differ so that a reply shows which of the two a handler took. The angle
    // brackets in the location exercise the JSON escaping.
    Configure("[system]\nmodel=X1\nui_model=Shown\nlocation=Hall <b>\n"
              "hard_version=Ver1.2\nfirmware=2.0.1\nlanguage=en\n"
              "[upgrade]\ndate=2026-01-02\nreset_default=yes\n");
  }
  void TearDown() override { fs::remove_all(dir_); }

  // The order matters: ctx_ holds plain pointers to the store and the sessions, so both are
  // rebuilt and stored there before InitRouter. On a repeated call the old router outlives the old
  // store until the last statement, so nothing may be served in between.
  void Configure(const std::string& speaker_conf, bool debug = false) {
    // The stream is a temporary that closes at the end of this statement, so the text is on disk
    // before LoadConf reads it.
    std::ofstream(dir_ / "speaker.conf") << speaker_conf;
    store_ = std::make_unique<ConfigStore>(dir_.string() + "/");
    store_->LoadConf();
    ctx_.store = store_.get();
    ctx_.token_secret = "router test secret";
    sessions_ = std::make_unique<auth::SessionStore>(
        dir_.string() + "/hallorn/", ctx_.token_secret);
    ctx_.sessions = sessions_.get();
    // The stamp is taken from the account in effect in the store just loaded, so the token belongs
    // to this configuration. A token from before a second Configure is replaced here as well.
    token_ = *sessions_->Create(
        "admin", auth::Role::kAdmin, true,
        sessions_->BuiltinStamp(auth::AccountInEffect(*store_)));
    ctx_.debug = debug;
    // Both ports reappear in the Location values that AccessTypeRedirects expects.
    ctx_.http_port = 80;
    ctx_.https_port = 443;
    router_ = InitRouter(
        ctx_,
        [](http::Request&, http::ResponseWriter& w) { w.Write("proxy"); },
        [](http::Request&, http::ResponseWriter& w) { w.Write("front end"); });
  }

  // Runs one request through the router in the calling thread and copies the result out of the
  // recorder, which ends with this call. The token goes along with each request, so replies depend
  // on routing and handlers and not on a login.
  Reply Do(const std::string& method, const std::string& target,
           const std::string& body = "", bool tls = false,
           const std::string& host = "10.0.0.5") {
    http::Request r;
    r.method = method;
    r.target = target;
    r.body = body;
    r.tls = tls;
    r.host = host;
    r.header.Set("Authorization", token_);
    // Splitting needs the target set above and must come before Serve, since the router works on
    // the request's parsed parts.
    http::SplitTarget(r);
    http::ResponseRecorder w;
    router_->Serve(r, w);
    w.Finish();
    return {w.code(), w.body(), w.result_header()};
  }

  fs::path dir_;
  std::unique_ptr<ConfigStore> store_;
  std::unique_ptr<auth::SessionStore> sessions_;
  std::string token_;
  ApiContext ctx_;
  // Declared last and therefore destroyed first, before the sessions and the store that ctx_
  // points to.
  std::unique_ptr<http::Router> router_;
};

TEST_F(RouterTest, SmallHandlersAnswerTheReplyShapes) {
  struct Case {
    std::string target, body;
  } cases[] = {
      {"/api/get-model-info", "{\"data\":{\"model\":\"Shown\"},\"status\":\"success\"}\n"},
      {"/api/get-real-model-info", "{\"data\":{\"model\":\"X1\"},\"status\":\"success\"}\n"},
      {"/api/get-location-info",
       "{\"data\":{\"location\":\"Hall \\u003cb\\u003e\"},\"status\":\"success\"}\n"},
      {"/api/version",
       "{\"data\":{\"date\":\"2026-01-02\",\"reset_default\":true,\"version\":"
       "\"2.0.1\"},\"status\":\"success\"}\n"},
      {"/api/get-language", "{\"data\":{\"language\":\"en\"},\"status\":\"success\"}\n"},
      {"/api/get-hard-version-info",
       "{\"data\":{\"hardVersion\":1.2},\"status\":\"success\"}\n"},
  };
  for (const Case& c : cases) {
    Reply reply = Do("GET", c.target);
    EXPECT_EQ(reply.code, 200) << c.target;
    EXPECT_EQ(reply.body, c.body) << c.target;
    EXPECT_EQ(reply.header.Get("Content-Type"), "application/json");
  }
}

// The failure shows in the body alone: the HTTP code stays 200 while the JSON status is the number
// 500. "V1.2" and "1.2x" leave a letter beside the number, "" and "Ver" leave no number.
TEST_F(RouterTest, HardVersionThatIsNotANumber) {
  for (const char* value : {"V1.2", "", "Ver", "1.2x"}) {
    Configure(std::string("[system]\nhard_version=") + value + "\n");
    Reply reply = Do("GET", "/api/get-hard-version-info");
    EXPECT_EQ(reply.code, 200);
    EXPECT_EQ(reply.body, "{\"status\":500}\n") << value;
  }
}

TEST_F(RouterTest, UpdateValueWritesAnyEntryAndRefusesBadNames) {
  // Key names match regardless of case, and a section that speaker.conf lacks is created.
  Reply ok = Do("POST", "/api/update-value",
                R"({"Section":"new","KEY":"k","value":"v 1"})");
  EXPECT_EQ(ok.body, "{\"status\":\"success\"}\n");
  EXPECT_EQ(store_->ParseSpeakerIni("new", "k"), "v 1");

  // Inside the raw string \n is a JSON escape, so the decoded section name holds a line feed,
  // which would start a new line and a second section header in the file.
  for (const char* body : {R"({"section":"","key":"k","value":"v"})",
                           R"({"section":"s\n[x]","key":"k","value":"v"})",
                           R"({"section":"s","key":"","value":"v"})"}) {
    Reply bad = Do("POST", "/api/update-value", body);
    EXPECT_EQ(bad.code, 400) << body;
    EXPECT_NE(bad.body.find("\"status\":\"bad request\""), std::string::npos);
  }
  Reply garbage = Do("POST", "/api/update-value", "not json");
  EXPECT_EQ(garbage.code, 400);
  EXPECT_EQ(garbage.body,
            "{\"message\":\"decode loginInfo failure\",\"status\":\"bad "
            "request\"}\n");
  EXPECT_EQ(garbage.header.Get("Content-Type"), "application/json");
}

// The file is read back from disk and not through the store, so the handler must have written it
// by the time it replies.
TEST_F(RouterTest, SetLanguageSaves) {
  EXPECT_EQ(Do("POST", "/api/set-language", R"({"language":"zh"})").body,
            "{\"status\":\"success\"}\n");
  std::ifstream in(dir_ / "speaker.conf");
  std::string text((std::istreambuf_iterator<char>(in)), {});
  EXPECT_NE(text.find("language=zh\n"), std::string::npos) << text;
}

// A known path with the wrong method gets no 405 but goes to the front end, just like an unknown
// path. OPTIONS does the same while debug is off, and no cross-origin header is added.
TEST_F(RouterTest, UnmatchedRequestsFallThroughToTheFrontEnd) {
  for (auto [method, target] :
       std::vector<std::pair<std::string, std::string>>{
           {"PUT", "/api/get-model-info"},
           {"GET", "/api/no-such-route"},
           {"POST", "/api/get-model-info"},
           {"GET", "/settings/network"},
           {"OPTIONS", "/api/version"}}) {
    Reply reply = Do(method, target);
    EXPECT_EQ(reply.body, "front end") << method << " " << target;
    EXPECT_FALSE(reply.header.Has("Access-Control-Allow-Origin"));
    EXPECT_NE(reply.header.Get("Content-Type"), "application/json");
  }
  // The proxy takes /onvif itself and what lies below it. The match ends at a path segment, so
  // /onvifx is not part of it.
  EXPECT_EQ(Do("GET", "/onvif").body, "proxy");
  EXPECT_EQ(Do("POST", "/onvif/device_service").body, "proxy");
  EXPECT_EQ(Do("GET", "/onvifx").body, "front end");
}

// The path is unescaped before it is cleaned, so %2e%2e counts as "..": /api/%2e%2e/version
// becomes /version. The query and a trailing slash survive the redirect.
TEST_F(RouterTest, UncleanPathsAreRedirected) {
  struct Case {
    std::string target, location;
  } cases[] = {
      {"/api//relay", "/api/relay"},
      {"/api/./version?x=1", "/api/version?x=1"},
      {"/a/b/../c/", "/a/c/"},
      {"/api/%2e%2e/version", "/version"},
      {"//", "/"},
  };
  for (const Case& c : cases) {
    Reply reply = Do("GET", c.target);
    EXPECT_EQ(reply.code, 301) << c.target;
    EXPECT_EQ(reply.header.Get("Location"), c.location) << c.target;
  }
  // An escape by itself causes no redirect: %2D decodes to "-", the decoded path is already clean,
  // and the route matches.
  EXPECT_EQ(Do("GET", "/api/get%2Dmodel-info").code, 200);
}

// Type 2 sends plain requests to https and type 1 sends TLS requests to http; other values, even
// "12", redirect nothing. The port in the Host header is replaced by the configured one, and an
// IPv6 address keeps its brackets.
TEST_F(RouterTest, AccessTypeRedirects) {
  struct Case {
    std::string access;
    bool tls;
    std::string host, target, location;  // "" when served
  } cases[] = {
      {"2", false, "10.0.0.5", "/api/get-device-info?x=1",
       "https://10.0.0.5:443/api/get-device-info?x=1"},
      {"2", false, "10.0.0.5:8080", "/", "https://10.0.0.5:443/"},
      {"2", false, "[fe80::1]:80", "/x", "https://[fe80::1]:443/x"},
      {"2", true, "10.0.0.5", "/api/version", ""},
      {"1", true, "dev.local:443", "/a?b=c", "http://dev.local:80/a?b=c"},
      {"1", false, "10.0.0.5", "/api/version", ""},
      {"12", false, "10.0.0.5", "/api/version", ""},
      {"", true, "10.0.0.5", "/api/version", ""},
      {"0", false, "10.0.0.5", "/api/version", ""},
  };
  for (const Case& c : cases) {
    Configure("[system]\naccess_type=" + c.access + "\n");
    Reply reply = Do("GET", c.target, "", c.tls, c.host);
    if (c.location.empty()) {
      EXPECT_NE(reply.code, 301) << c.access << " " << c.target;
    } else {
      EXPECT_EQ(reply.code, 301) << c.access << " " << c.target;
      EXPECT_EQ(reply.header.Get("Location"), c.location);
    }
  }
}

// With debug on, OPTIONS is answered with 200 and the headers instead of falling through to the
// front end.
TEST_F(RouterTest, DebugModeAddsCrossOriginHeadersEverywhere) {
  Configure("[system]\nmodel=X\n", /*debug=*/true);
  for (auto [method, target] :
       std::vector<std::pair<std::string, std::string>>{
           {"GET", "/api/get-model-info"}, {"OPTIONS", "/api/version"}}) {
    Reply reply = Do(method, target);
    EXPECT_EQ(reply.code, 200);
    EXPECT_EQ(reply.header.Get("Access-Control-Allow-Headers"),
              "content-type, authorization");
    EXPECT_EQ(reply.header.Get("Access-Control-Allow-Origin"), "*");
    EXPECT_EQ(reply.header.Get("Access-Control-Max-Age"), "86400");
  }
}

TEST(Paths, CleanAndEscape) {
  // An empty path becomes the root, a relative one gains a leading slash, and ".." at the root is
  // dropped. In EscapePath slashes stay, while ü turns into its two UTF-8 bytes C3 BC.
  EXPECT_EQ(http::CleanPath(""), "/");
  EXPECT_EQ(http::CleanPath("a/b"), "/a/b");
  EXPECT_EQ(http::CleanPath("/../a"), "/a");
  EXPECT_EQ(http::CleanPath("/a/./b/"), "/a/b/");
  EXPECT_EQ(http::EscapePath("/a b/ü?"), "/a%20b/%C3%BC%3F");
  std::string out;
  // An escape cut short or with digits that are not hexadecimal is refused. 41 is hexadecimal for
  // "A", so the last call gives "/aA".
  EXPECT_FALSE(http::UnescapePath("/a%2", &out));
  EXPECT_FALSE(http::UnescapePath("/a%zz", &out));
  EXPECT_TRUE(http::UnescapePath("/a%41", &out));
  EXPECT_EQ(out, "/aA");
}

}  // namespace
}  // namespace hallorn::api
