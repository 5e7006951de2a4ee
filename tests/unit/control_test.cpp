/*
 * Runs the control handlers directly, without an HTTP server, and checks both the JSON reply and
 * the command pushed to the api-channel list of a Redis test server. Call builds a request, runs
 * the handler against the switched-on or switched-off configuration, waits for the reply and then
 * reads the list. The same requests go through a plain recorder and through one that lets the
 * handler finish its reply later, possibly on another thread. Server, client and configurations
 * are shared by the whole suite, so a test that stops the server has to start it again.
 */
#include "api/control.hpp"

#include <gtest/gtest.h>
#include <unistd.h>

#include <filesystem>
#include <fstream>
#include <future>

#include "bus/redis.hpp"
#include "redis_server.hpp"

namespace hallorn::api {
namespace {

namespace fs = std::filesystem;
using namespace std::chrono_literals;
using HandlerFn = void (*)(const ApiContext&, http::Request&,
                           http::ResponseWriter&);

// A development configuration directory ("docs" in its path) holding one
// [api] section.
class ConfigDir {
 public:
  // The process id keeps parallel runs apart, and the name keeps the two directories of one run
  // apart.
  ConfigDir(const std::string& name, const std::string& api_section) {
    dir_ = fs::temp_directory_path() /
           ("hallorn-docs-control-" + std::to_string(getpid()) + "-" + name);
    fs::create_directories(dir_);
    for (const char* f : {"volctrl.conf", "schedule.conf", ".pppoe_status"}) {
      std::ofstream(dir_ / f);
    }
    // The temporary stream is closed at the end of the statement, so the file is complete before a
    // ConfigStore loads it.
    std::ofstream(dir_ / "speaker.conf") << "[api]\n" << api_section;
  }
  ~ConfigDir() { fs::remove_all(dir_); }
  // Ends in a slash, which dir_ itself does not have.
  std::string path() const { return dir_.string() + "/"; }

 private:
  fs::path dir_;
};

struct Reply {
  std::string body;
  std::vector<std::string> pushed;  // api-channel, newest first
  bool deferred = false;            // the reply waited for the bus
};

// A writer that lets the handler keep its reply open, as on a route whose
// replies wait for the bus without a thread; the reply may then be
// finished on the bus's thread.
class DeferringRecorder final : public http::ResponseWriter {
 public:
  http::Header& header() override { return recorder_.header(); }
  void WriteHeader(int status) override { recorder_.WriteHeader(status); }
  bool Write(std::string_view data) override { return recorder_.Write(data); }
  bool Flush() override { return recorder_.Flush(); }
  int status() const override { return recorder_.status(); }

  // Hands out the reply once; a second call gets nullptr. The future is taken before the reply
  // leaves this method, because the other side may call Finish from its own thread at any moment
  // after that.
  std::shared_ptr<http::DeferredReply> Defer() override {
    if (later_) return nullptr;
    later_ = std::make_shared<Later>(recorder_);
    finished_ = later_->done.get_future();
    return later_;
  }

  // Has to be asked before Await, which clears later_ and would turn the answer into false.
  bool deferred() const { return later_ != nullptr; }

  // Called once the handler has returned: the reply as the client sees it.
  const http::ResponseRecorder& Await() {
    if (!later_) {
      recorder_.Finish();
    } else {
      // Gives up this side's share, so that the reply lives just as long as the handler's side
      // holds it. The future stays usable without the promise object, and waiting on it also makes
      // what the other thread wrote to the recorder visible here.
      later_.reset();
      EXPECT_EQ(finished_.wait_for(5s), std::future_status::ready);
    }
    return recorder_;
  }

 private:
  struct Later final : http::DeferredReply {
    explicit Later(http::ResponseRecorder& r) : recorder(r) {}
    http::ResponseWriter& writer() override { return recorder; }
    // The order matters: set_value wakes the thread in Await, which reads the recorder at once, so
    // the recorder must be finished first. A second call would throw, as a promise can be
    // fulfilled once.
    void Finish() override {
      recorder.Finish();
      done.set_value();
    }
    // Refers to the recorder inside the DeferringRecorder, which therefore has to outlive the
    // pending reply; Await is what holds the test back until Finish has run.
    http::ResponseRecorder& recorder;
    std::promise<void> done;
  };

  http::ResponseRecorder recorder_;
  std::shared_ptr<Later> later_;
  std::future<void> finished_;
};

class ControlTest : public testing::Test {
 protected:
  // Runs once for the suite. The server comes first because the client needs its port, and each
  // directory is written before its store loads it.
  static void SetUpTestSuite() {
    server_ = new testing_redis::RedisServer();
    bus::RedisOptions o;
    o.port = server_->port();
    // Short limits keep the test with the stopped server from waiting long on each command.
    o.connect_timeout = 300ms;
    o.command_timeout = 300ms;
    redis_ = new bus::RedisClient(o);
    on_dir_ = new ConfigDir("on",
                            "call_enable = 1\nrelay_enable = yes\n"
                            "flasher_enable = yes\nplayer_enable = 1\n");
    // Only exactly "1" and "yes" switch a function on.
    off_dir_ = new ConfigDir("off",
                             "call_enable = true\nrelay_enable = no\n"
                             "player_enable = YES\n");
    on_store_ = new ConfigStore(on_dir_->path());
    on_store_->LoadConf();
    off_store_ = new ConfigStore(off_dir_->path());
    off_store_->LoadConf();
  }
  // The stores go before the directories they were loaded from, and the client before the server
  // it talks to.
  static void TearDownTestSuite() {
    delete on_store_;
    delete off_store_;
    delete on_dir_;
    delete off_dir_;
    delete redis_;
    delete server_;
  }

  // Runs a handler as a handler thread does, or with `deferring` as the
  // connection's thread does on a route whose reply may wait.
  Reply Call(HandlerFn fn, const std::string& target, bool enabled = true,
             const std::string& method = "GET", const std::string& body = "",
             bool deferring = false) {
    // Clears the list left by the call before, so that whatever is read at the end was pushed by
    // this request. This needs a running server.
    server_->Command({"DEL", "api-channel"});
    ApiContext ctx;
    ctx.store = enabled ? on_store_ : off_store_;
    ctx.redis = redis_;
    http::Request r;
    r.method = method;
    r.target = target;
    r.body = body;
    // Works on the target, so it has to follow the assignment above and precede the handler, which
    // reads the query parameters.
    http::SplitTarget(r);
    if (deferring) {
      DeferringRecorder w;
      fn(ctx, r, w);
      // Read before Await drops the deferred reply.
      bool deferred = w.deferred();
      const http::ResponseRecorder& reply = w.Await();
      EXPECT_EQ(reply.code(), 200);
      // The members of a braced list are evaluated from left to right, and the reply is already
      // finished here, so the list is read after the command has had its chance to land.
      return {reply.body(),
              server_->Command({"LRANGE", "api-channel", "0", "-1"}),
              deferred};
    }
    http::ResponseRecorder w;
    fn(ctx, r, w);
    w.Finish();
    EXPECT_EQ(w.code(), 200);
    // Leaves out the last member, which then keeps its default of false: a plain recorder gives no
    // way to defer.
    return {w.body(), server_->Command({"LRANGE", "api-channel", "0", "-1"})};
  }

  // These are static because googletest builds a new fixture object for each test, while the
  // server and the stores must last from the first test to the last.
  static testing_redis::RedisServer* server_;
  static bus::RedisClient* redis_;
  static ConfigDir* on_dir_;
  static ConfigDir* off_dir_;
  static ConfigStore* on_store_;
  static ConfigStore* off_store_;
};

testing_redis::RedisServer* ControlTest::server_;
bus::RedisClient* ControlTest::redis_;
ConfigDir* ControlTest::on_dir_;
ConfigDir* ControlTest::off_dir_;
ConfigStore* ControlTest::on_store_;
ConfigStore* ControlTest::off_store_;

// The outcome travels in the JSON body, line break included; the HTTP status is 200 even for
// refused and failed commands.
constexpr const char* kOk = "{\"status\":200}\n";
constexpr const char* kMissing = "{\"status\":400}\n";
constexpr const char* kRefused = "{\"status\":403}\n";
constexpr const char* kUnknown = "{\"status\":404}\n";

TEST_F(ControlTest, Commands) {
  struct Case {
    HandlerFn fn;
    const char* target;
    const char* reply;
    const char* pushed;  // nullptr: nothing
  };
  // Some rules the rows pin down: a SIP call needs both number and line, while hangup and answer
  // blank them. Of a repeated parameter the first one counts. A duration of "5s" becomes 0, "%2B7"
  // decodes to "+7" and gives 7, but a bare "+7" decodes to " 7" and gives 0. A player volume of
  // 150 is cut to 100 and -5 is raised to 0; a missing or empty one is -1, and "loud" is 0.
  // Stopping the stream player skips the check of the URL and clears the data.
  const Case cases[] = {
      // SIP phone
      {SIPPhone, "/api/sipphone?action=call&number=1001", kMissing, nullptr},
      {SIPPhone, "/api/sipphone?action=call&line=1", kMissing, nullptr},
      {SIPPhone, "/api/sipphone?action=call&number=1001&line=1", kOk,
       R"({"type":"sipphone","action":"call","data":{"number":"1001","line":"1"}})"},
      {SIPPhone, "/api/sipphone?action=call&number=%3Cb%3E%26x+y&line=2", kOk,
       R"({"type":"sipphone","action":"call","data":{"number":"\u003cb\u003e\u0026x y","line":"2"}})"},
      {SIPPhone, "/api/sipphone?action=hangup&number=1001&line=1", kOk,
       R"({"type":"sipphone","action":"hangup","data":{"number":"","line":""}})"},
      {SIPPhone, "/api/sipphone?action=answer", kOk,
       R"({"type":"sipphone","action":"answer","data":{"number":"","line":""}})"},
      {SIPPhone, "/api/sipphone?action=dial&number=1&line=1", kUnknown,
       nullptr},
      {SIPPhone, "/api/sipphone?action=Hangup", kUnknown, nullptr},
      {SIPPhone, "/api/sipphone", kUnknown, nullptr},
      // Relay
      {Relay, "/api/relay?action=on&duration=5", kOk,
       R"({"type":"relay","action":"on","data":{"duration":5}})"},
      {Relay, "/api/relay?action=on", kOk,
       R"({"type":"relay","action":"on","data":{"duration":0}})"},
      {Relay, "/api/relay?action=on&duration=5s", kOk,
       R"({"type":"relay","action":"on","data":{"duration":0}})"},
      {Relay, "/api/relay?action=on&duration=-3", kOk,
       R"({"type":"relay","action":"on","data":{"duration":-3}})"},
      {Relay, "/api/relay?action=on&duration=%2B7", kOk,
       R"({"type":"relay","action":"on","data":{"duration":7}})"},
      {Relay, "/api/relay?action=on&duration=+7", kOk,  // "+" is a blank
       R"({"type":"relay","action":"on","data":{"duration":0}})"},
      {Relay, "/api/relay?action=off&duration=9", kOk,
       R"({"type":"relay","action":"off","data":{"duration":0}})"},
      {Relay, "/api/relay?action=%6Fn&action=off&duration=2&duration=3", kOk,
       R"({"type":"relay","action":"on","data":{"duration":2}})"},
      {Relay, "/api/relay?action=toggle", kUnknown, nullptr},
      {Relay, "/api/relay?duration=5", kUnknown, nullptr},
      // Flasher
      {Led, "/api/flasher?action=on&duration=3", kOk,
       R"({"type":"flasher","action":"on","data":{"duration":3}})"},
      {Led, "/api/flasher?action=alternately&duration=4", kOk,
       R"({"type":"flasher","action":"alternately","data":{"duration":4}})"},
      {Led, "/api/flasher?action=simultaneously", kOk,
       R"({"type":"flasher","action":"simultaneously","data":{"duration":0}})"},
      {Led, "/api/flasher?action=off&duration=9", kOk,
       R"({"type":"flasher","action":"off","data":{"duration":0}})"},
      {Led, "/api/flasher?action=blink", kUnknown, nullptr},
      // Tone player: the action passes unchecked
      {Player, "/api/player?id=5&volume=150", kOk,
       R"({"type":"player","action":"","data":{"file":"alarm_tone0.wav","repeat":-1,"volume":100}})"},
      {Player, "/api/player?action=play&id=2&repeat=3&volume=40", kOk,
       R"({"type":"player","action":"play","data":{"file":"bigben.wav","repeat":3,"volume":40}})"},
      {Player, "/api/player?action=x&id=19&repeat=0&volume=-5", kOk,
       R"({"type":"player","action":"x","data":{"file":"5.wav","repeat":0,"volume":0}})"},
      {Player, "/api/player?action=stop&id=20&repeat=two&volume=loud", kOk,
       R"({"type":"player","action":"stop","data":{"file":"ring.wav","repeat":0,"volume":0}})"},
      {Player, "/api/player?id=1", kOk,
       R"({"type":"player","action":"","data":{"file":"ring.wav","repeat":-1,"volume":-1}})"},
      {Player, "/api/player?id=seven&volume=", kOk,
       R"({"type":"player","action":"","data":{"file":"ring.wav","repeat":-1,"volume":-1}})"},
      {Player, "/api/player?id=14&volume=100", kOk,
       R"({"type":"player","action":"","data":{"file":"toy.wav","repeat":-1,"volume":100}})"},
      // Stream player
      {UrlPlayer, "/api/urlplayer?action=play&url=http%3A%2F%2Fx", kOk,
       R"({"type":"urlplayer","action":"play","data":{"duration":-1,"volume":-1,"url":"http://x"}})"},
      {UrlPlayer, "/api/urlplayer?action=play&url=rtp%3A%2F%2Fx", kRefused,
       nullptr},
      {UrlPlayer, "/api/urlplayer?action=play&url=HTTP%3A%2F%2Fx", kRefused,
       nullptr},
      {UrlPlayer, "/api/urlplayer?action=play&url=x+http%3A%2F%2Fx", kRefused,
       nullptr},
      {UrlPlayer, "/api/urlplayer?action=play", kRefused, nullptr},
      {UrlPlayer,
       "/api/urlplayer?action=play&duration=30&volume=101"
       "&url=https%253A%252F%252Fh%252Fa%253Fb%253D1%2526c%253D%253Cx%253E",
       kOk,
       R"({"type":"urlplayer","action":"play","data":{"duration":30,"volume":100,"url":"https://h/a?b=1\u0026c=\u003cx\u003e"}})"},
      {UrlPlayer, "/api/urlplayer?url=rtsp://cam/s%2Bt&volume=7", kOk,
       R"({"type":"urlplayer","action":"","data":{"duration":-1,"volume":7,"url":"rtsp://cam/s t"}})"},
      {UrlPlayer, "/api/urlplayer?action=go&url=ftp://f/a.mp3&duration=x", kOk,
       R"({"type":"urlplayer","action":"go","data":{"duration":0,"volume":-1,"url":"ftp://f/a.mp3"}})"},
      // A percent sign left over after the first decoding.
      {UrlPlayer, "/api/urlplayer?action=play&url=http://x/%25zz", kRefused,
       nullptr},
      {UrlPlayer, "/api/urlplayer?action=stop&url=rtp://x&duration=5&volume=9",
       kOk,
       R"({"type":"urlplayer","action":"stop","data":{"duration":0,"volume":0,"url":""}})"},
  };
  // The same replies and commands whether a thread waits for the bus or
  // the reply does; only a command that goes to the bus waits.
  for (bool deferring : {false, true}) {
    for (const Case& c : cases) {
      SCOPED_TRACE(std::string(c.target) + (deferring ? " (deferring)" : ""));
      Reply got = Call(c.fn, c.target, true, "GET", "", deferring);
      EXPECT_EQ(got.body, c.reply);
      // A reply without a command is given at once even when the writer could defer it, so the two
      // conditions must hold together.
      EXPECT_EQ(got.deferred, deferring && c.pushed != nullptr);
      if (c.pushed) {
        // Comparing the whole list also proves that the command was pushed exactly once.
        EXPECT_EQ(got.pushed, std::vector<std::string>{c.pushed});
      } else {
        EXPECT_TRUE(got.pushed.empty());
      }
    }
  }
}

// Query and body contradict each other on purpose: had the body been used, the pushed command
// would say "off".
TEST_F(ControlTest, PostTakesTheQueryAndIgnoresTheBody) {
  Reply got = Call(Relay, "/api/relay?action=on&duration=2", true, "POST",
                   "action=off&duration=7");
  EXPECT_EQ(got.body, kOk);
  EXPECT_EQ(got.pushed,
            std::vector<std::string>{
                R"({"type":"relay","action":"on","data":{"duration":2}})"});
}

// The url parameter is decoded twice. The first pass turns "%3A%2F%2F" into "://" and "%25zz" into
// "%zz"; the second finds that "%zz" is no valid escape, so the request is refused and the reason
// logged.
TEST_F(ControlTest, UndecodableUrlIsLogged) {
  testing::internal::CaptureStderr();
  Reply got =
      Call(UrlPlayer, "/api/urlplayer?action=play&url=http%3A%2F%2Fx%25zz");
  std::string log = testing::internal::GetCapturedStderr();
  EXPECT_EQ(got.body, kRefused);
  EXPECT_TRUE(got.pushed.empty());
  EXPECT_NE(log.find("level=info"), std::string::npos) << log;
  // The raw string keeps its backslashes, since the quotes inside a quoted log message are written
  // escaped.
  EXPECT_NE(log.find(R"(Error: invalid URL escape \"%zz\")"), std::string::npos)
      << log;
}

// The switched-off configuration holds "true", "no" and "YES", and has no flasher line, so the
// flasher request shows that a missing key counts as off. The bogus action gets 403 rather than
// 404, because the switch is looked at before the action.
TEST_F(ControlTest, SwitchedOffPushesNothing) {
  const std::pair<HandlerFn, const char*> requests[] = {
      {SIPPhone, "/api/sipphone?action=call&number=1&line=1"},
      {SIPPhone, "/api/sipphone?action=bogus"},  // the switch comes first
      {Relay, "/api/relay?action=on&duration=5"},
      {Led, "/api/flasher?action=on"},
      {Player, "/api/player?id=5"},
      {UrlPlayer, "/api/urlplayer?action=play&url=http%3A%2F%2Fx"},
      {UrlPlayer, "/api/urlplayer?action=stop"},
  };
  for (const auto& [fn, target] : requests) {
    SCOPED_TRACE(target);
    Reply got = Call(fn, target, /*enabled=*/false);
    EXPECT_EQ(got.body, kRefused);
    EXPECT_TRUE(got.pushed.empty());
  }
}

TEST_F(ControlTest, CommandsThatMissTheBusAnswer500) {
  constexpr const char* kNotDelivered = "{\"status\":500}\n";
  const std::pair<HandlerFn, const char*> commands[] = {
      {SIPPhone, "/api/sipphone?action=hangup"},
      {Relay, "/api/relay?action=on"},
      {Led, "/api/flasher?action=on"},
      {Player, "/api/player?id=5"},
      {UrlPlayer, "/api/urlplayer?action=play&url=http%3A%2F%2Fx"},
      {UrlPlayer, "/api/urlplayer?action=stop"},
  };
  // Stops the server for the whole loop, which is why the requests are built here: Call itself
  // sends commands to the server and could not be used.
  server_->Stop();
  for (bool deferring : {false, true}) {
    for (const auto& [fn, target] : commands) {
      SCOPED_TRACE(std::string(target) + (deferring ? " (deferring)" : ""));
      http::Request r;
      r.method = "GET";
      r.target = target;
      http::SplitTarget(r);
      DeferringRecorder deferring_writer;
      http::ResponseRecorder plain_writer;
      ApiContext ctx;
      ctx.store = on_store_;
      ctx.redis = redis_;
      testing::internal::CaptureStderr();
      // Points at the recorder of whichever writer was used; both live until the end of the round,
      // so the checks below can be shared.
      const http::ResponseRecorder* w;
      if (deferring) {
        fn(ctx, r, deferring_writer);
        // The handler defers before it knows that the bus is gone, so the failure arrives through
        // the deferred reply.
        EXPECT_TRUE(deferring_writer.deferred());
        w = &deferring_writer.Await();
      } else {
        fn(ctx, r, plain_writer);
        plain_writer.Finish();
        w = &plain_writer;
      }
      // Capturing ends after the reply is finished, because in the deferring round the error may
      // be logged after the handler has returned.
      std::string log = testing::internal::GetCapturedStderr();
      EXPECT_EQ(w->code(), 200);
      EXPECT_EQ(w->body(), kNotDelivered);
      EXPECT_NE(log.find("level=error msg=\"publish error "),
                std::string::npos)
          << log;
    }
  }
  // The server belongs to the suite, and the call below already needs it.
  server_->Start();

  // Back up: the next command lands and is answered as done.
  Reply got = Call(Relay, "/api/relay?action=off");
  // The client is the one that failed above, so this also shows that it recovers without being
  // created anew.
  EXPECT_EQ(got.body, kOk);
  EXPECT_EQ(got.pushed,
            std::vector<std::string>{
                R"({"type":"relay","action":"off","data":{"duration":0}})"});
}

// Ids 2 to 19 have a file of their own; 1, numbers outside the table and text that is no whole
// number give ring.wav. The id is compared as a number, so "+5" and "05" equal "5", while "5 "
// with its blank does not parse.
TEST(ToneTest, Table) {
  const std::pair<const char*, const char*> tones[] = {
      {"2", "bigben.wav"},
      {"3", "oldphone.wav"},
      {"4", "sweet.wav"},
      {"5", "alarm_tone0.wav"},
      {"6", "alarm_tone1.wav"},
      {"7", "alarm_tone2.wav"},
      {"8", "bell_burglar_ring.wav"},
      {"9", "bells_music_tone.wav"},
      {"10", "digital_telephone.wav"},
      {"11", "emergency_alarm_tone.wav"},
      {"12", "emergency_beep_tone.wav"},
      {"13", "special_music_tone.wav"},
      {"14", "toy.wav"},
      {"15", "1.wav"},
      {"16", "2.wav"},
      {"17", "3.wav"},
      {"18", "4.wav"},
      {"19", "5.wav"},
      {"1", "ring.wav"},
      {"0", "ring.wav"},
      {"20", "ring.wav"},
      {"-5", "ring.wav"},
      {"", "ring.wav"},
      {"5 ", "ring.wav"},
      {"+5", "alarm_tone0.wav"},
      {"05", "alarm_tone0.wav"},
  };
  for (const auto& [id, file] : tones) {
    // Compares the characters; a plain comparison of the two C strings would compare their
    // addresses.
    EXPECT_STREQ(ToneFile(id), file) << "id " << id;
  }
}

}  // namespace
}  // namespace hallorn::api
