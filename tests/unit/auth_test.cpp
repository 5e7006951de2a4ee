// Password hashes, tokens and their encoding, against independent vectors
// and hand-made bad inputs; sessions and users on a hand-driven clock.
#include <gtest/gtest.h>
#include <sys/stat.h>
#include <unistd.h>

#include <algorithm>
#include <atomic>
#include <filesystem>
#include <fstream>
#include <thread>
#include <vector>

#include "auth/api_keys.hpp"
#include "auth/crypto.hpp"
#include "auth/device_secret.hpp"
#include "auth/download_tickets.hpp"
#include "auth/login_throttle.hpp"
#include "auth/password.hpp"
#include "auth/sessions.hpp"
#include "auth/token.hpp"
#include "auth/users.hpp"

namespace hallorn::auth {
namespace {

// Checks the authentication parts one by one, from encoding, password hashes and tokens up to the
// stores for sessions, users, API keys and download tickets. Fixed vectors made by other programs
// pin the formats, so that an encoder and decoder wrong in the same way cannot pass. The stores
// are given a clock the test moves by hand, which makes time limits exact, and are reopened on the
// same directory to play a restart. Functions returning an Error give a true value when they
// refuse, so EXPECT_FALSE on them means success.
TEST(Base64Url, RoundTripsAndRefusesOtherEncodings) {
  struct Case {
    std::string bytes, text;
  } cases[] = {
      {"", ""},        {"f", "Zg"},        {"fo", "Zm8"},
      {"foo", "Zm9v"}, {"foob", "Zm9vYg"}, {"\xfb\xff\xbf", "-_-_"},
  };
  for (const Case& c : cases) {
    EXPECT_EQ(Base64UrlEncode(c.bytes), c.text);
    EXPECT_EQ(Base64UrlDecode(c.text), c.bytes) << c.text;
  }
  // Padding, white space, impossible lengths and the "+/" alphabet are refused, and so are spare
  // bits that are not zero. "Zg" is the byte "f" plus four zero bits; "Zh" sets the last of them,
  // and accepting it would give one value two spellings.
  for (const char* bad : {"Zg==", "Zg=", "Zm9v\n", " Zm9v", "Z", "Zm9vY", "Zh",
                          "Zm9", "+/8", "Zm9v."}) {
    EXPECT_FALSE(Base64UrlDecode(bad).has_value()) << bad;
  }
  // The explicit length keeps the zero byte inside the text; a plain literal would end before it.
  EXPECT_FALSE(Base64UrlDecode(std::string_view("Zm\0v", 4)).has_value());
}

TEST(ConstantTimeEquals, ComparesWholeTexts) {
  struct Case {
    std::string a, b;
    bool equal;
  } cases[] = {
      {"", "", true},
      {"admin", "admin", true},
      {"admin", "Admin", false},
      {"admin", "admin ", false},
      {"", "x", false},
      {std::string("a\0b", 3), "a", false},
  };
  // The pair with an embedded zero byte differs only after it, so a comparison that stops there
  // would wrongly call them equal.
  for (const Case& c : cases) {
    EXPECT_EQ(ConstantTimeEquals(c.a, c.b), c.equal) << c.a << "|" << c.b;
  }
}

TEST(PasswordHash, NewHashIsSaltedAndSelfDescribing) {
  Result<std::string> a = HashPassword("s3cret");
  Result<std::string> b = HashPassword("s3cret");
  ASSERT_TRUE(a.ok() && b.ok());
  // Equal passwords must not show as equal in storage.
  EXPECT_NE(*a, *b);  // fresh salt each time
  EXPECT_TRUE(a->starts_with("pbkdf2-sha256$100000$")) << *a;
  std::optional<PasswordHash> parsed = ParsePasswordHash(*a);
  ASSERT_TRUE(parsed);
  EXPECT_GE(parsed->iterations, 100000);
  EXPECT_EQ(parsed->hash.size(), 32u);
  EXPECT_EQ(a->find("s3cret"), std::string::npos);
}

TEST(PasswordHash, MatchesAnIndependentPbkdf2) {
  // python3: hashlib.pbkdf2_hmac("sha256", b"password", b"saltsalt", 1000)
  const std::string stored =
      "pbkdf2-sha256$1000$c2FsdHNhbHQ$"
      "E196ZhRPzw-wA84EjzHwJO1cv_MFJdO6C_sxmUeTYqY";
  // Makes sure the text is taken as a hash; otherwise it would count as a clear password and the
  // checks below would test something else.
  ASSERT_TRUE(ParsePasswordHash(stored));
  EXPECT_TRUE(VerifyPassword(stored, "password"));
  EXPECT_FALSE(VerifyPassword(stored, "Password"));
  EXPECT_FALSE(VerifyPassword(stored, ""));
  // Knowing the stored text must not be enough to log in.
  EXPECT_FALSE(VerifyPassword(stored, stored));
}

// A burst of logins must leave cores to the rest of the service.
TEST(PasswordHash, AtMostTwoComputationsAtOnce) {
  Result<std::string> stored = HashPassword("pw");
  ASSERT_TRUE(stored.ok());
  // More callers than kMaxConcurrentHashes, so that some have to wait.
  constexpr int kCallers = 6;
  std::atomic<int> finished{0};
  std::vector<std::thread> callers;
  for (int i = 0; i < kCallers; ++i) {
    callers.emplace_back([&] {
      EXPECT_TRUE(VerifyPassword(*stored, "pw"));
      finished.fetch_add(1);
    });
  }
  int most = 0;
  // Samples the count while callers work. It can miss a short peak, so it can catch a broken limit
  // but does not prove the limit on each run.
  while (finished.load() < kCallers) {
    most = std::max(most, PasswordHashesRunning());
    std::this_thread::yield();
  }
  // A caller counts itself finished only after its check has returned, so the count of running
  // hashes must be zero after this.
  for (std::thread& t : callers) t.join();
  EXPECT_GE(most, 1);
  EXPECT_LE(most, kMaxConcurrentHashes);
  EXPECT_EQ(PasswordHashesRunning(), 0);
}

TEST(PasswordHash, TextsNotInTheFormAreClearPasswords) {
  const std::string hash = "E196ZhRPzw-wA84EjzHwJO1cv_MFJdO6C_sxmUeTYqY";
  // Each "pbkdf2" text breaks the form in one place: the name, the iteration count, the salt, the
  // hash length, or an extra field. The count 99999999999 does not fit in 32 bits, and "c2FsdA" is
  // a salt of only four bytes.
  for (std::string stored : {
           std::string("admin"),
           std::string("pbkdf2-sha256"),
           "pbkdf2-sha1$1000$c2FsdHNhbHQ$" + hash,
           "pbkdf2-sha256$0$c2FsdHNhbHQ$" + hash,
           "pbkdf2-sha256$-5$c2FsdHNhbHQ$" + hash,
           "pbkdf2-sha256$+5$c2FsdHNhbHQ$" + hash,
           "pbkdf2-sha256$99999999999$c2FsdHNhbHQ$" + hash,
           "pbkdf2-sha256$$c2FsdHNhbHQ$" + hash,
           "pbkdf2-sha256$1000$c2FsdA$" + hash,  // salt under 8 bytes
           "pbkdf2-sha256$1000$c2FsdHNhbHQ$" + hash.substr(1),
           "pbkdf2-sha256$1000$c2FsdHNhbHQ=$" + hash,
           "pbkdf2-sha256$1000$c2FsdHNhbHQ$" + hash + "$",
       }) {
    EXPECT_FALSE(ParsePasswordHash(stored)) << stored;
    // Outside the form, the whole text is the password: it matches itself, and "password", which
    // the intact hash would accept, does not.
    EXPECT_TRUE(VerifyPassword(stored, stored)) << stored;
    EXPECT_FALSE(VerifyPassword(stored, "password")) << stored;
  }
}

// A token with any header, payload and alg, signed with `key`.
std::string Sign(const std::string& header, const std::string& payload,
                 HashAlg alg, const std::string& key) {
  // The signature covers the encoded text, not the raw JSON. The header is not derived from alg,
  // which lets a test claim one algorithm and sign with another.
  std::string input = Base64UrlEncode(header) + "." + Base64UrlEncode(payload);
  return input + "." + Base64UrlEncode(Hmac(alg, key, input));
}

KeyFunc HmacOnly(const std::string& key, std::string* seen_alg = nullptr) {
  // Captures by copy, so the key lives on in the returned function. The seen_alg pointer is copied
  // too, and its target must outlive the calls.
  return [=](std::string_view alg) -> Result<std::string> {
    // Noted before the refusal, so a test also sees names that are turned down.
    if (seen_alg) *seen_alg = alg;
    if (!IsHmacAlg(alg)) {
      return Error("unexpected signing method: " + std::string(alg));
    }
    return key;
  };
}

TEST(Token, FormMatchesAnIndependentSigner) {
  // python3 hmac over the same signing input with the key "key".
  EXPECT_EQ(MakeToken("key"),
            "eyJhbGciOiJIUzI1NiIsInR5cCI6IkpXVCJ9.e30."
            "9EmJDfAi6fqc_FoO3yD77spdi7QZX-s9VzN89vOaOp0");
  // The token depends on the key alone, with no time or random part; its payload "e30" is just
  // "{}".
  EXPECT_EQ(MakeToken("key"), MakeToken("key"));
  EXPECT_NE(MakeToken("key"), MakeToken("key2"));
}

TEST(Token, Verification) {
  const std::string key = "k";
  // The time cases sit close around this value: exp 1700000000 is still accepted and 1699999999 is
  // expired, while nbf 1700000001 is too early.
  const int64_t now = 1'700'000'000;
  const std::string hs256 = R"({"alg":"HS256","typ":"JWT"})";
  const std::string good = MakeToken(key);
  std::string tampered = good;
  // Picks a letter that surely differs from the present one, as writing 'A' over an 'A' would
  // leave the token good.
  tampered.back() = tampered.back() == 'A' ? 'B' : 'A';
  struct Case {
    std::string name, token, error;  // error "" when accepted
  } cases[] = {
      {"issued", good, ""},
      {"HS384", Sign(R"({"alg":"HS384"})", "{}", HashAlg::kSha384, key), ""},
      {"HS512", Sign(R"({"alg":"HS512"})", "{}", HashAlg::kSha512, key), ""},
      {"other key", MakeToken("K"), "signature is invalid"},
      {"tampered signature", tampered, "signature is invalid"},
      {"tampered payload",
       Base64UrlEncode(hs256) + "." + Base64UrlEncode(R"({"a":1})") + "." +
           good.substr(good.rfind('.') + 1),
       "signature is invalid"},
      {"alg mismatch", Sign(hs256, "{}", HashAlg::kSha512, key),
       "signature is invalid"},
      {"no signature", good.substr(0, good.rfind('.') + 1),
       "signature is invalid"},
      {"none", Base64UrlEncode(R"({"alg":"none"})") + ".e30.",
       "unexpected signing method: none"},
      {"RS256", Sign(R"({"alg":"RS256"})", "{}", HashAlg::kSha256, key),
       "unexpected signing method: RS256"},
      {"lower-case alg",
       Sign(R"({"alg":"hs256"})", "{}", HashAlg::kSha256, key),
       "unexpected signing method: hs256"},
      {"Bearer prefix", "Bearer " + good, "token has a malformed header"},
      {"empty", "", "token contains an invalid number of segments"},
      {"two segments", good.substr(0, good.rfind('.')),
       "token contains an invalid number of segments"},
      {"four segments", good + ".x",
       "token contains an invalid number of segments"},
      {"padded",
       Base64UrlEncode(hs256) + ".e30=." + good.substr(good.rfind('.') + 1),
       "token has malformed claims"},
      {"header not an object", Sign("[]", "{}", HashAlg::kSha256, key),
       "token has a malformed header"},
      {"alg not text", Sign(R"({"alg":256})", "{}", HashAlg::kSha256, key),
       "token header names no signing method"},
      {"no alg", Sign(R"({"typ":"JWT"})", "{}", HashAlg::kSha256, key),
       "token header names no signing method"},
      {"payload not an object", Sign(hs256, "1", HashAlg::kSha256, key),
       "token has malformed claims"},
      {"exp ahead", Sign(hs256, R"({"exp":1700000001})", HashAlg::kSha256, key),
       ""},
      {"exp now", Sign(hs256, R"({"exp":1700000000})", HashAlg::kSha256, key),
       ""},
      {"exp past", Sign(hs256, R"({"exp":1699999999})", HashAlg::kSha256, key),
       "token is expired"},
      {"exp text",
       Sign(hs256, R"({"exp":"9999999999"})", HashAlg::kSha256, key),
       "token has an invalid exp claim"},
      {"nbf past", Sign(hs256, R"({"nbf":1.6e9})", HashAlg::kSha256, key), ""},
      {"nbf ahead", Sign(hs256, R"({"nbf":1700000001})", HashAlg::kSha256, key),
       "token is not valid yet"},
      {"iat past", Sign(hs256, R"({"iat":1699999999})", HashAlg::kSha256, key),
       ""},
      {"iat ahead", Sign(hs256, R"({"iat":1700000060})", HashAlg::kSha256, key),
       "token used before issued"},
      {"iat null", Sign(hs256, R"({"iat":null})", HashAlg::kSha256, key),
       "token has an invalid iat claim"},
  };
  for (const Case& c : cases) {
    // The empty text stands for success, so one comparison covers accepted and refused tokens,
    // including which check refused them.
    Error e = VerifyToken(c.token, HmacOnly(key), now);
    EXPECT_EQ(e.str(), c.error) << c.name;
  }
}

TEST(Token, KeyIsAskedForTheHeadersAlg) {
  std::string seen;
  // The signature "x" is worthless and the result is ignored: only the name handed to the key
  // function matters here.
  VerifyToken(Base64UrlEncode(R"({"alg":"ES256"})") + ".e30.x",
              HmacOnly("k", &seen), 0);
  EXPECT_EQ(seen, "ES256");
}

// Three addresses at most, refused after two failures within a minute.
TEST(LoginThrottle, WindowsAndTheBoundedTable) {
  using namespace std::chrono_literals;
  // Moves only when the test moves it, and the throttle reads it by reference, so the waits below
  // are exact.
  auto now = std::chrono::steady_clock::time_point();
  LoginThrottle throttle({.max_failures = 2, .window = 60s, .max_addresses = 3},
                         [&] { return now; });
  throttle.RecordFailure("a");
  // One failure is below the limit of two.
  EXPECT_EQ(throttle.RetryAfter("a"), 0);
  // The window runs from the first failure, not the latest: 10.5 s are gone, so 49.5 s remain.
  now += 10500ms;
  throttle.RecordFailure("a");
  EXPECT_EQ(throttle.RetryAfter("a"), 50);  // 49.5 s rounded up
  EXPECT_EQ(throttle.RetryAfter("b"), 0);
  now += 49s;
  // Half a second is left. Rounding up keeps the answer from being 0 while the address is still
  // refused.
  EXPECT_EQ(throttle.RetryAfter("a"), 1);
  now += 500ms;  // 60 s after the first failure
  EXPECT_EQ(throttle.RetryAfter("a"), 0);
  throttle.RecordFailure("a");
  EXPECT_EQ(throttle.RetryAfter("a"), 0);  // a new window, one failure

  // A full table drops the oldest window: "a" gets a fresh start.
  throttle.RecordFailure("a");
  ASSERT_EQ(throttle.RetryAfter("a"), 60);
  now += 1s;
  // "b" and "c" fill the three places; "d" needs one and takes that of "a", whose window began a
  // second earlier.
  for (const char* other : {"b", "c", "d"}) throttle.RecordFailure(other);
  EXPECT_EQ(throttle.RetryAfter("a"), 0);
  // A second failure blocks "b" at once, which shows that its first one was still in the table.
  throttle.RecordFailure("b");
  EXPECT_EQ(throttle.RetryAfter("b"), 60);
}

TEST(DeviceSecret, MadeOncePrivateAndKept) {
  namespace fs = std::filesystem;
  fs::path dir = fs::temp_directory_path() /
                 ("hallorn-secret-" + std::to_string(getpid()));
  fs::remove_all(dir);
  fs::create_directories(dir);
  // This directory does not exist yet, so its mode below is the one the code under test gave it.
  std::string state = (dir / "hallorn").string() + "/";

  Result<std::string> first = LoadOrCreateDeviceSecret(state);
  ASSERT_TRUE(first.ok()) << first.error().text();
  EXPECT_EQ(first->size(), kDeviceSecretBytes);
  struct stat st;
  ASSERT_EQ(stat((state + "token.key").c_str(), &st), 0);
  EXPECT_EQ(st.st_mode & 0777, 0600u);
  ASSERT_EQ(stat(state.c_str(), &st), 0);
  EXPECT_EQ(st.st_mode & 0777, 0700u);
  // A second call must read the stored key, since a new one would make tokens signed with the old
  // key fail.
  EXPECT_EQ(*LoadOrCreateDeviceSecret(state), *first);

  // A damaged file is replaced, never used as a short key.
  std::ofstream(state + "token.key") << "short";
  Result<std::string> replaced = LoadOrCreateDeviceSecret(state);
  ASSERT_TRUE(replaced.ok());
  EXPECT_EQ(replaced->size(), kDeviceSecretBytes);
  EXPECT_NE(*replaced, *first);
  fs::remove_all(dir);
}

// Stores opened by one test share state_ and the clock now_, so a second Open sees what the first
// one saved, as after a restart.
class SessionStoreTest : public testing::Test {
 protected:
  void SetUp() override {
    dir_ = std::filesystem::temp_directory_path() /
           ("hallorn-sessions-" + std::to_string(getpid()));
    std::filesystem::remove_all(dir_);
    std::filesystem::create_directories(dir_);
    state_ = (dir_ / "hallorn").string() + "/";
  }
  void TearDown() override { std::filesystem::remove_all(dir_); }

  std::unique_ptr<SessionStore> Open() {
    // The signing secret is the same for each store, so tokens made before a reopening still
    // verify. The clock reads now_ through the fixture, which must outlive the store.
    return std::make_unique<SessionStore>(state_, "secret",
                                          [this] { return now_; });
  }
  // The caller a token is admitted as; its user "" when refused.
  Caller As(SessionStore& s, const std::string& token,
            const std::string& builtin_stamp = "") {
    Caller c;
    // A successful check counts as a use and restarts the idle time, so calling this helper
    // changes what later steps see. A refusal returns a fresh Caller, dropping whatever Check may
    // have filled in.
    if (s.Check(
            token, [&] { return builtin_stamp; }, &c))
      return Caller();
    return c;
  }

  std::filesystem::path dir_;
  std::string state_;
  int64_t now_ = 1700000000000;  // milliseconds
};

TEST_F(SessionStoreTest, IdleTimeAndLifetimeEndSessions) {
  auto s = Open();
  ASSERT_FALSE(s->SetSettings({.idle_timeout = 60, .max_lifetime = 300}));
  std::string t = *s->Create("eve", Role::kOperator, false, "st");
  Caller c = As(*s, t);
  EXPECT_EQ(c.user, "eve");
  EXPECT_EQ(c.role, Role::kOperator);
  EXPECT_FALSE(c.session_id.empty());
  // Each request starts the idle time anew; the lifetime counts from login.
  for (int i = 0; i < 4; ++i) {
    // Exactly 60 s of idle time is still allowed. Four rounds bring the session to 240 s, which it
    // survives only because each check renews it.
    now_ += (60) * 1000;
    EXPECT_EQ(As(*s, t).user, "eve") << i;
  }
  now_ += (59) * 1000;  // 299 s after the login
  EXPECT_EQ(As(*s, t).user, "eve");
  // Now 300 s after the login: the lifetime ends the session on the second, although it was used
  // one second ago.
  now_ += (1) * 1000;
  EXPECT_EQ(As(*s, t).user, "");
  // The refused session is gone from the store, not merely turned down.
  EXPECT_EQ(s->size(), 0u);

  std::string idle = *s->Create("eve", Role::kOperator, false, "st");
  // One second past the idle limit, and far from the lifetime.
  now_ += (61) * 1000;
  EXPECT_EQ(As(*s, idle).user, "");
  // Out of bounds: refused, nothing changes.
  for (SessionSettings bad : {SessionSettings{4, 300}, SessionSettings{60, 0},
                              SessionSettings{60, kMaxSessionSeconds + 1}}) {
    // Each pair has one value out of bounds: 4 s of idle time, no lifetime, or a lifetime one
    // second too long.
    EXPECT_TRUE(s->SetSettings(bad));
  }
  // A new store reads the settings from disk, so this shows that the good pair was saved and the
  // refused ones were not.
  EXPECT_EQ(Open()->settings().idle_timeout, 60);
  EXPECT_EQ(Open()->settings().max_lifetime, 300);
}

// Every session that ends by its idle time or lifetime is told once,
// whoever finds it: a request, a login's sweep, the periodic flush or the
// load at a start; logouts, password changes and the 64-session bound are
// not expiries.
TEST_F(SessionStoreTest, ExpiredSessionsAreToldOnce) {
  std::vector<std::string> told;
  auto hook = [&told](const std::string& user, Role role) {
    told.push_back(user + "/" + std::string(RoleName(role)));
  };
  {
    auto s = Open();
    s->set_on_expired(hook);
    ASSERT_FALSE(s->SetSettings({.idle_timeout = 60, .max_lifetime = 300}));
    std::string eve = *s->Create("eve", Role::kOperator, false, "");
    std::string bob = *s->Create("bob", Role::kViewer, false, "");
    std::string out = *s->Create("out", Role::kViewer, false, "");
    // Ended by logout before the clock moves, so "out" must never appear in the list.
    s->End(As(*s, out).session_id);
    now_ += 61 * 1000;
    EXPECT_EQ(As(*s, eve).user, "");
    // The first check removed the session; the second finds none and must not report it again.
    EXPECT_EQ(As(*s, eve).user, "");
    EXPECT_EQ(told, (std::vector<std::string>{"eve/operator"}));
    // Making a session clears out the expired ones, which is how bob's end is noticed without a
    // request from him.
    std::string ann = *s->Create("ann", Role::kAdmin, false, "");  // sweeps
    EXPECT_EQ(told, (std::vector<std::string>{"eve/operator", "bob/viewer"}));
    std::string cid = *s->Create("cid", Role::kViewer, false, "");
    now_ += 30 * 1000;
    // This use restarts cid's idle time, so the next step expires ann alone.
    EXPECT_EQ(As(*s, cid).user, "cid");
    now_ += 40 * 1000;  // ann idle for 70 s, cid for 40 s
    s->Flush();
    EXPECT_EQ(told.back(), "ann/admin");
    EXPECT_EQ(told.size(), 3u);
    // Ends cid's one session on purpose, so the list must stay at three.
    EXPECT_EQ(s->EndUser("cid", false), 1u);
    std::string dan = *s->Create("dan", Role::kViewer, false, "");
    // Nothing has expired here; dan's session stays in the file for the load below.
    s->Flush();
  }
  EXPECT_EQ(told.size(), 3u);
  // dan's session ends while the service is down.
  now_ += 301 * 1000;
  auto s = Open();
  // Set before Load, as the load itself finds dan's expired session and reports it.
  s->set_on_expired(hook);
  // Vouches for any account, so only the elapsed time can end the session.
  s->Load([](const std::string&, bool, const std::string&) {
    return std::optional<Role>(Role::kViewer);
  });
  EXPECT_EQ(s->size(), 0u);
  EXPECT_EQ(told.back(), "dan/viewer");
  EXPECT_EQ(told.size(), 4u);
}

TEST_F(SessionStoreTest, OnlyTheTokenMadeForTheSessionIsAdmitted) {
  auto s = Open();
  std::string t = *s->Create("eve", Role::kViewer, false, "");
  size_t dot = t.rfind('.');
  // Cuts out the part between the two dots, so that the unsigned forgery carries the real claims.
  std::string payload = t.substr(t.find('.') + 1, dot - t.find('.') - 1);
  std::string forged[] = {
      t.substr(0, t.size() - 1) + (t.back() == 'A' ? "B" : "A"),
      t + "A",
      // The same claims, unsigned or signed with another key.
      Base64UrlEncode(R"({"alg":"none","typ":"JWT"})") + "." + payload + ".",
      MakeSessionToken("other key", As(*s, t).session_id, now_ / 1000,
                       now_ / 1000 + 86400),
  };
  // The last forgery names the real session id, which shows that knowing an id does not help
  // without the key.
  for (const std::string& f : forged) EXPECT_EQ(As(*s, f).user, "") << f;
  // Refused forgeries must not end the session they imitate.
  EXPECT_EQ(As(*s, t).user, "eve");
}

TEST_F(SessionStoreTest, AtMost64TheIdlestEndsFirst) {
  auto s = Open();
  std::vector<std::string> tokens;
  for (size_t i = 0; i < kMaxSessions; ++i) {
    tokens.push_back(
        *s->Create("u" + std::to_string(i), Role::kViewer, false, ""));
    // Different times give the sessions a definite order of idleness; with equal times the one to
    // go would be left open.
    now_ += 10;
  }
  // The first one is used now: the second is the idlest.
  EXPECT_EQ(As(*s, tokens[0]).user, "u0");
  // One more than the limit: u1 has been idle longest, since u0 was just used.
  std::string extra = *s->Create("x", Role::kViewer, false, "");
  EXPECT_EQ(s->size(), kMaxSessions);
  EXPECT_EQ(As(*s, tokens[1]).user, "");
  EXPECT_EQ(As(*s, tokens[0]).user, "u0");
  EXPECT_EQ(As(*s, tokens[2]).user, "u2");
  EXPECT_EQ(As(*s, extra).user, "x");
}

TEST_F(SessionStoreTest, KeptAcrossARestartWhileTheAccountIsUnchanged) {
  std::string builtin, eve, bob, logged_out;
  {
    auto s = Open();
    // The last two arguments mark the built-in account and stamp the state of its password, which
    // later checks compare.
    builtin = *s->Create("admin", Role::kAdmin, true, "b1");
    eve = *s->Create("eve", Role::kViewer, false, "e1");
    bob = *s->Create("bob", Role::kOperator, false, "o1");
    logged_out = *s->Create("eve", Role::kViewer, false, "e1");
    // Ends one of eve's two sessions, so the reload must keep the other and not bring this one
    // back.
    s->End(As(*s, logged_out).session_id);
    now_ += (100) * 1000;
    EXPECT_EQ(As(*s, eve, "b1").user, "eve");
    s->Flush();  // the last use reaches the file here
  }
  struct stat st;
  ASSERT_EQ(stat((state_ + "sessions.json").c_str(), &st), 0);
  EXPECT_EQ(st.st_mode & 0777, 0600u);
  auto s = Open();
  // eve was made an operator meanwhile; bob's password changed.
  s->Load([](const std::string& user, bool builtin,
             const std::string& stamp) -> std::optional<Role> {
    // The answer decides each stored session's fate: a role keeps it and replaces the stored one,
    // an empty optional drops it.
    if (builtin)
      return stamp == "b1" ? std::optional(Role::kAdmin) : std::nullopt;
    if (user == "eve") return Role::kOperator;
    return std::nullopt;
  });
  // The built-in account's session and eve's remaining one.
  EXPECT_EQ(s->size(), 2u);
  EXPECT_EQ(As(*s, builtin, "b1").role, Role::kAdmin);
  EXPECT_EQ(As(*s, eve).role, Role::kOperator);
  EXPECT_EQ(As(*s, bob).user, "");
  EXPECT_EQ(As(*s, logged_out).user, "");
  // A changed built-in password ends the built-in account's sessions.
  EXPECT_EQ(As(*s, builtin, "b2").user, "");
  // The right stamp no longer helps: the mismatch above ended the session rather than refusing one
  // request.
  EXPECT_EQ(As(*s, builtin, "b1").user, "");
  // eve's last use was stored: her idle time counts from then.
  now_ += (30 * 60 - 1) * 1000;
  // This is 1799 s after her last use but 1899 s after her login.
  EXPECT_EQ(As(*s, eve).user, "eve");
}

TEST_F(SessionStoreTest, ChecksRunBesideLoginsEndsAndWrites) {
  // An atomic clock of its own, because the checkers advance it while the store reads it; the
  // plain now_ would be a data race.
  std::atomic<int64_t> now{now_};
  SessionStore s(state_, "secret", [&] { return now.load(); });
  std::string kept = *s.Create("admin", Role::kAdmin, true, "b");
  std::atomic<bool> stop{false};
  std::atomic<int> admitted{0};
  std::vector<std::thread> checkers;
  for (int i = 0; i < 3; ++i) {
    checkers.emplace_back([&] {
      while (!stop) {
        Caller c;
        // The session under test must stay valid whatever the main thread does to eve's sessions.
        if (!s.Check(
                kept, [] { return std::string("b"); }, &c))
          ++admitted;
        now += 1;
      }
    });
  }
  for (int i = 0; i < 200; ++i) {
    std::string t = *s.Create("eve", Role::kViewer, false, "");
    // Ending eve's sessions every third round keeps their number far below the limit, so the
    // checked session is not pushed out.
    if (i % 3 == 0) s.EndUser("eve", false);
    if (i % 5 == 0) s.SetUserRole("eve", Role::kOperator);
    if (i % 7 == 0) s.Flush();
  }
  stop = true;
  // Joined before the final checks, so those see a store at rest.
  for (std::thread& t : checkers) t.join();
  EXPECT_GT(admitted.load(), 0);
  Caller c;
  EXPECT_FALSE(s.Check(
      kept, [] { return std::string("b"); }, &c));
  EXPECT_LE(s.size(), kMaxSessions);
}

TEST(Users, NamesRolesAndTheFile) {
  namespace fs = std::filesystem;
  fs::path dir =
      fs::temp_directory_path() / ("hallorn-users-" + std::to_string(getpid()));
  fs::remove_all(dir);
  fs::create_directories(dir);
  std::string state = (dir / "hallorn").string() + "/";
  for (const char* good :
       {"a", "Op.1_x-Y", "abcdefghijklmnopqrstuvwxyz012345"}) {
    // The longest of these names has 32 characters.
    EXPECT_TRUE(IsValidUserName(good)) << good;
  }
  for (const char* bad :
       {"", "a b", "ä", "a/b", "a:b", "abcdefghijklmnopqrstuvwxyz0123456"}) {
    // The last name has 33 characters, one too many; the others are empty or hold a space, a
    // non-ASCII letter, a slash or a colon.
    EXPECT_FALSE(IsValidUserName(bad)) << bad;
  }
  {
    UserStore users(state);
    // True means a new user; false, as on the next line, means an existing one was changed.
    EXPECT_TRUE(*users.Set("eve", Role::kViewer, "h1"));
    EXPECT_FALSE(*users.Set("eve", Role::kAdmin, ""));  // keeps the hash
    EXPECT_EQ(users.Set("bob", Role::kViewer, "").error().text(),
              "password required");
    // A caller's condition that always says no: both Set and Delete must then leave eve as she
    // was.
    auto refuse = [](const std::vector<User>&) { return false; };
    EXPECT_EQ(users.Set("eve", Role::kViewer, "", refuse).error().text(),
              "last administrator");
    EXPECT_EQ(users.Delete("eve", refuse).text(), "last administrator");
    EXPECT_EQ(users.Delete("nobody").text(), "no such user");
    // Starts at 1 because eve already takes one place; bob was refused and takes none.
    for (size_t i = 1; i < kMaxUsers; ++i) {
      ASSERT_TRUE(users.Set("u" + std::to_string(i), Role::kViewer, "h").ok());
    }
    EXPECT_EQ(users.Set("one-more", Role::kViewer, "h").error().text(),
              "too many users");
  }
  UserStore again(state);
  ASSERT_EQ(again.List().size(), kMaxUsers);
  std::optional<User> eve = again.Find("eve");
  ASSERT_TRUE(eve);
  // Still an administrator with her first hash: the refused change to viewer left no trace, and
  // the empty password replaced nothing.
  EXPECT_EQ(eve->role, Role::kAdmin);
  EXPECT_EQ(eve->password, "h1");
  struct stat st;
  ASSERT_EQ(stat((state + "users.json").c_str(), &st), 0);
  EXPECT_EQ(st.st_mode & 0777, 0600u);
  fs::remove_all(dir);
}

TEST(ApiKeys, LifeCycleDigestsOnlyAndTheFile) {
  namespace fs = std::filesystem;
  fs::path dir =
      fs::temp_directory_path() / ("hallorn-keys-" + std::to_string(getpid()));
  fs::remove_all(dir);
  fs::create_directories(dir);
  std::string state = (dir / "hallorn").string() + "/";
  int64_t now = 1700000000;
  // Reads now by reference, so moving the variable moves the time for each store below.
  auto clock = [&now] { return now; };
  std::string key;
  {
    ApiKeyStore keys(state, clock);
    ApiKeyInfo info;
    Result<std::string> made = keys.Create("nightly", Role::kOperator, &info);
    ASSERT_TRUE(made.ok());
    key = *made;
    EXPECT_TRUE(IsApiKey(key));
    // 32 random bytes behind the prefix, as base64url.
    EXPECT_EQ(key.size(), 3u + 43u);
    EXPECT_EQ(info.created, now);
    // This second key also takes a place, which is why the filling loop further down starts at 2.
    EXPECT_NE(*keys.Create("other", Role::kViewer), key);
    struct Refusal {
      std::string name;
      Role role;
      std::string why;
    } refusals[] = {{"", Role::kViewer, "invalid key name"},
                    {"a b", Role::kViewer, "invalid key name"},
                    {"x", Role::kNone, "invalid role"},
                    {"nightly", Role::kAdmin, "key name in use"}};
    for (const Refusal& r : refusals) {
      EXPECT_EQ(keys.Create(r.name, r.role).error().text(), r.why) << r.name;
    }
    Caller c;
    // Sets the time of use apart from the time of creation, so the two cannot be mixed up
    // unnoticed.
    now += 5;
    ASSERT_FALSE(keys.Check(key, "10.0.0.7", &c));
    EXPECT_EQ(c.user, "nightly");
    EXPECT_EQ(c.role, Role::kOperator);
    EXPECT_TRUE(c.api_key);
    EXPECT_TRUE(c.session_id.empty());
    std::string wrong = key;
    wrong.back() = wrong.back() == 'A' ? 'B' : 'A';
    EXPECT_TRUE(keys.Check(wrong, "10.0.0.7", &c));
    // The random part alone is no key; the three-character prefix belongs to it.
    EXPECT_TRUE(keys.Check(key.substr(3), "10.0.0.7", &c));
    keys.Flush();
    for (size_t i = 2; i < kMaxApiKeys; ++i) {
      ASSERT_TRUE(keys.Create("k" + std::to_string(i), Role::kViewer).ok());
    }
    EXPECT_EQ(keys.Create("one-more", Role::kViewer).error().text(),
              "too many keys");
  }
  // Only digests on disk; last use kept; 0600.
  std::ifstream in(state + "api-keys.json");
  std::string text((std::istreambuf_iterator<char>(in)),
                   std::istreambuf_iterator<char>());
  // Searched without the prefix, so that the secret part would be found even if stored by itself.
  EXPECT_EQ(text.find(key.substr(3)), std::string::npos);
  struct stat st;
  ASSERT_EQ(stat((state + "api-keys.json").c_str(), &st), 0);
  EXPECT_EQ(st.st_mode & 0777, 0600u);
  ApiKeyStore again(state, clock);
  std::vector<ApiKeyInfo> listed = again.List();
  ASSERT_EQ(listed.size(), kMaxApiKeys);
  EXPECT_EQ(listed[0].name, "nightly");
  // Equals the time of the one good check: the two refused tries did not count as uses.
  EXPECT_EQ(listed[0].last_used, now);
  EXPECT_EQ(listed[0].last_address, "10.0.0.7");
  Caller c;
  // A store that read only digests still recognizes the full key.
  EXPECT_FALSE(again.Check(key, "10.0.0.8", &c));
  EXPECT_EQ(again.Delete("nope").text(), "no such key");
  EXPECT_FALSE(again.Delete("nightly"));
  EXPECT_TRUE(again.Check(key, "10.0.0.8", &c));
  // Another store on the same file refuses the key as well, so the deletion reached the disk
  // without a call to Flush.
  EXPECT_TRUE(ApiKeyStore(state, clock).Check(key, "10.0.0.8", &c));
  fs::remove_all(dir);
}

TEST(DownloadTickets, OnceForOnePathWithinAMinute) {
  auto now = std::chrono::steady_clock::time_point(std::chrono::hours(1));
  DownloadTickets tickets([&now] { return now; });
  std::string a = *tickets.Create("/api/x", "token-a");
  EXPECT_EQ(*tickets.Redeem(a, "/api/x"), "token-a");
  // The first redemption used the ticket up, so the right path no longer helps.
  EXPECT_EQ(tickets.Redeem(a, "/api/x").error().text(),
            "unknown download ticket");
  std::string b = *tickets.Create("/api/x", "token-b");
  // A try at another path uses the ticket up.
  EXPECT_EQ(tickets.Redeem(b, "/api/y").error().text(),
            "download ticket for another path");
  EXPECT_FALSE(tickets.Redeem(b, "/api/x").ok());
  std::string c = *tickets.Create("/api/x", "token-c");
  // A ticket is already expired when exactly kTicketLifetime has passed.
  now += kTicketLifetime;
  EXPECT_EQ(tickets.Redeem(c, "/api/x").error().text(),
            "download ticket expired");
  // Bounded: the oldest waiting ticket makes room.
  std::string first = *tickets.Create("/api/x", "first");
  // Together with "first" these make kMaxTickets, so the next ticket is one too many and pushes
  // out the oldest.
  for (size_t i = 1; i < kMaxTickets; ++i) tickets.Create("/api/x", "t");
  std::string last = *tickets.Create("/api/x", "last");
  EXPECT_FALSE(tickets.Redeem(first, "/api/x").ok());
  EXPECT_EQ(*tickets.Redeem(last, "/api/x"), "last");
}

}  // namespace
}  // namespace hallorn::auth
