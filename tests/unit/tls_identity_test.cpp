// The default TLS identity kept on disk: what a start finds after an earlier
// start was killed while writing it, or after someone changed one file.
#include "app/tls_identity.hpp"

#include <gtest/gtest.h>
#include <sys/stat.h>
#include <unistd.h>

#include <filesystem>
#include <fstream>
#include <map>
#include <set>
#include <sstream>

#include "http/identity.hpp"
#include "http/key_pair_check.hpp"

namespace hallorn {
namespace {

namespace fs = std::filesystem;

// Writes chosen certificate and key files into a scratch directory, runs the identity loaders over
// them, and checks both the pair returned and the files left behind. Both self-signed pairs are
// created on the first call of Made and then shared by the tests, so PEM texts can be compared as
// plain strings and a returned reference stays valid across cases. Pair 0 is what a directory held
// first; pair 1 supplies a key that does not fit or a newer installation. The index is not
// checked, so it must be 0 or 1.
const http::Identity& Made(int which) {
  static const http::Identity pairs[2] = {*http::CreateSelfSignedIdentity("a"),
                                          *http::CreateSelfSignedIdentity("b")};
  return pairs[which];
}

// A file that cannot be opened gives an empty string, not an error, so comparing the result with a
// real certificate also proves that the file exists.
std::string Slurp(const fs::path& path) {
  std::ifstream in(path, std::ios::binary);
  std::stringstream out;
  out << in.rdbuf();
  return out.str();
}

// A stored pair is used only when both halves are present and match. In "killed before the
// certificate's rename" the right certificate does exist, but under a temporary name, so a new
// pair is still expected.
TEST(DefaultIdentity, StrayTemporariesAndHalfPairs) {
  const std::string a_cert = Made(0).certificate_pem;
  const std::string a_key = Made(0).key_pem;
  // An unrelated file with a similar name stays.
  const std::string kOther = "notes.tmp-123456";
  struct Case {
    std::string name;
    std::map<std::string, std::string> files;
    bool kept;  // the stored pair is used, not replaced
  } cases[] = {
      {"nothing yet", {}, false},
      {"pair with strays",
       {{"default.crt", a_cert},
        {"default.key", a_key},
        {"default.key.tmp", "-----BEGIN RSA"},
        {"default.key.tmp-Ab12Cd", ""},
        {"default.crt.tmp-zz99ZZ", a_cert}},
       true},
      {"key only", {{"default.key", a_key}}, false},
      {"certificate only", {{"default.crt", a_cert}}, false},
      {"killed before the certificate's rename",
       {{"default.key", a_key}, {"default.crt.tmp-Ab12Cd", a_cert}},
       false},
      {"pair that does not match",
       {{"default.crt", a_cert}, {"default.key", Made(1).key_pem}},
       false},
      {"empty certificate",
       {{"default.crt", ""}, {"default.key", a_key}},
       false},
  };
  // The process id keeps test programs that run at the same time out of each other's directory.
  fs::path dir = fs::temp_directory_path() /
                 ("hallorn-identity-" + std::to_string(getpid()));
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    // Each case starts from an empty directory; files left by the case before would otherwise
    // change which pair is found and break the exact listing below.
    fs::remove_all(dir);
    fs::create_directories(dir);
    // The unnamed stream is destroyed at the end of the statement, which flushes and closes the
    // file before the loader looks at it.
    std::ofstream(dir / kOther) << "keep";
    for (const auto& [name, data] : c.files) {
      std::ofstream(dir / name, std::ios::binary) << data;
    }

    Result<http::TlsKeyPair> got =
        LoadOrCreateDefaultIdentity(dir.string() + "/");
    ASSERT_TRUE(got.ok()) << got.error().text();
    EXPECT_FALSE(http::CheckKeyPair(*got));
    // Comparing with c.kept tests both directions: a kept pair must be returned unchanged, a
    // replaced one must differ in both halves. For "key only" this means that the surviving key is
    // not reused for a new certificate.
    EXPECT_EQ(got->certificate == a_cert, c.kept);
    EXPECT_EQ(got->private_key == a_key, c.kept);

    std::set<std::string> names;
    for (const auto& e : fs::directory_iterator(dir)) {
      names.insert(e.path().filename());
    }
    // The listing must be exact: strays such as default.key.tmp-Ab12Cd are gone, while
    // notes.tmp-123456, which merely looks like one, survives.
    EXPECT_EQ(names,
              (std::set<std::string>{"default.crt", "default.key", kOther}));
    // What the caller serves must also be what the next start will read, so the returned pair is
    // compared with the disk.
    EXPECT_EQ(Slurp(dir / "default.crt"), got->certificate);
    EXPECT_EQ(Slurp(dir / "default.key"), got->private_key);
    // Modes are checked just for files the loader made; a kept pair was written by this test and
    // has whatever mode the umask gave it.
    if (!c.kept) {
      for (const char* name : {"default.crt", "default.key"}) {
        struct stat st;
        ASSERT_EQ(stat((dir / name).c_str(), &st), 0);
        EXPECT_EQ(st.st_mode & 0777, 0600u) << name;
      }
    }
    // The next start keeps what this one made.
    Result<http::TlsKeyPair> again =
        LoadOrCreateDefaultIdentity(dir.string() + "/");
    ASSERT_TRUE(again.ok());
    EXPECT_EQ(again->certificate, got->certificate);
  }
  fs::remove_all(dir);
}

// Key material from a TLS directory is checked (in a child process) with the
// server's own error texts; without one, the default identity is used.
TEST(HttpsKeyMaterial, FromTheTlsDirectoryOrTheDefaultIdentity) {
  // The two folders are siblings, and the loop creates only the first, so the second can appear
  // only if the loader makes it.
  fs::path root = fs::temp_directory_path() /
                  ("hallorn-https-keys-" + std::to_string(getpid()));
  // The trailing slash matters: file names are appended to this string directly, here and in the
  // expected error texts.
  const std::string tls = (root / "tls").string() + "/";
  const std::string state = (root / "state").string() + "/";
  struct Case {
    std::string name;
    std::map<std::string, std::string> files;
    std::string error;  // "" when usable
  } cases[] = {
      {"no certificate",
       {},
       "open " + tls + "server.crt: no such file or directory"},
      {"no key",
       {{"server.crt", Made(0).certificate_pem}},
       "open " + tls + "server.key: no such file or directory"},
      {"key of another pair",
       {{"server.crt", Made(0).certificate_pem},
        {"server.key", Made(1).key_pem}},
       "tls: private key does not match public key"},
      {"not PEM",
       {{"server.crt", "junk"}, {"server.key", Made(0).key_pem}},
       "tls: failed to find any PEM data in certificate input"},
      {"usable pair",
       {{"server.crt", Made(0).certificate_pem},
        {"server.key", Made(0).key_pem}},
       ""},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    fs::remove_all(root);
    fs::create_directories(tls);
    for (const auto& [name, data] : c.files) {
      std::ofstream(tls + name, std::ios::binary) << data;
    }
    Result<HttpsKeyMaterial> got = LoadHttpsKeyMaterial(tls, state);
    // One comparison serves both outcomes, as success is mapped to the empty text that the usable
    // case expects; an unexpected failure shows its message.
    EXPECT_EQ(got.ok() ? "" : got.error().text(), c.error);
    if (got.ok()) {
      EXPECT_EQ(got->flavour, http::TlsFlavour::kFiles);
      EXPECT_EQ(got->pem.certificate, Made(0).certificate_pem);
      EXPECT_EQ(got->pem.private_key, Made(0).key_pem);
    }
    EXPECT_FALSE(fs::exists(state));  // the default identity is not made
  }

  // An empty directory name selects the default identity. The state folder does not exist yet at
  // this point, so the loader has to create it as well.
  Result<HttpsKeyMaterial> fallback = LoadHttpsKeyMaterial("", state);
  ASSERT_TRUE(fallback.ok()) << fallback.error().text();
  EXPECT_EQ(fallback->flavour, http::TlsFlavour::kKeyPair);
  EXPECT_EQ(fallback->pem.certificate, Slurp(state + "default.crt"));
  EXPECT_FALSE(http::CheckKeyPair(fallback->pem));
  fs::remove_all(root);
}

// An installation into a TLS directory or the state folder that a crash
// cut short: the next start serves a pair that was installed whole, and
// leaves no ".new" file or temporary behind.
TEST(HttpsKeyMaterial, InterruptedInstallationsAreCompletedOrDropped) {
  const http::Identity& a = Made(0);
  const http::Identity& b = Made(1);
  // The cases follow one installation step by step: new key written, new certificate written, key
  // renamed, certificate renamed. A complete server.crt.new decides the outcome: with it the new
  // pair b is served, even if the key was already renamed; without it the old pair a stays and the
  // new key is dropped.
  struct Case {
    std::string name;
    std::map<std::string, std::string> files;
    // Points at the pairs held by Made, which outlive the table.
    const http::Identity* served;
  } cases[] = {
      {"both written, none renamed",
       {{"server.crt", a.certificate_pem},
        {"server.key", a.key_pem},
        {"server.key.new", b.key_pem},
        {"server.crt.new", b.certificate_pem}},
       &b},
      {"key renamed, certificate not",
       {{"server.crt", a.certificate_pem},
        {"server.key", b.key_pem},
        {"server.crt.new", b.certificate_pem}},
       &b},
      {"only the new key written",
       {{"server.crt", a.certificate_pem},
        {"server.key", a.key_pem},
        {"server.key.new", b.key_pem}},
       &a},
      {"new certificate's temporary cut short",
       {{"server.crt", a.certificate_pem},
        {"server.key", a.key_pem},
        {"server.key.new", b.key_pem},
        {"server.crt.new.tmp-Ab12Cd", "-----BEGIN CERT"}},
       &a},
  };
  fs::path root = fs::temp_directory_path() /
                  ("hallorn-interrupted-" + std::to_string(getpid()));
  // The same four interruptions are played in both places, eight runs in all, since an
  // installation can go to either folder.
  for (bool in_tls_directory : {true, false}) {
    const std::string tls = (root / "tls").string() + "/";
    const std::string state = (root / "state").string() + "/";
    const std::string& dir = in_tls_directory ? tls : state;
    for (const Case& c : cases) {
      SCOPED_TRACE(c.name +
                   (in_tls_directory ? " (TLS directory)" : " (state folder)"));
      fs::remove_all(root);
      fs::create_directories(dir);
      for (const auto& [name, data] : c.files) {
        std::ofstream(dir + name, std::ios::binary) << data;
      }
      // With an empty first argument the loader has to find the installed pair in the state
      // folder.
      Result<HttpsKeyMaterial> got =
          LoadHttpsKeyMaterial(in_tls_directory ? tls : "", state);
      ASSERT_TRUE(got.ok()) << got.error().text();
      EXPECT_EQ(got->pem.certificate, c.served->certificate_pem);
      EXPECT_EQ(got->pem.private_key, c.served->key_pem);
      std::set<std::string> names;
      for (const auto& e : fs::directory_iterator(dir)) {
        names.insert(e.path().filename());
      }
      // For the state folder this also shows that no default.crt or default.key was made beside
      // the installed pair.
      EXPECT_EQ(names, (std::set<std::string>{"server.crt", "server.key"}));
    }
  }
  // An installed pair that no longer matches gives way to the default
  // identity rather than leaving HTTPS without one.
  const std::string state = (root / "state").string() + "/";
  // Certificate a with key b, and no ".new" file to complete either pair. In a TLS directory the
  // same mismatch is reported as an error; here it must not be.
  fs::remove_all(root);
  fs::create_directories(state);
  std::ofstream(state + "server.crt") << a.certificate_pem;
  std::ofstream(state + "server.key") << b.key_pem;
  Result<HttpsKeyMaterial> fallback = LoadHttpsKeyMaterial("", state);
  ASSERT_TRUE(fallback.ok()) << fallback.error().text();
  EXPECT_EQ(fallback->pem.certificate, Slurp(state + "default.crt"));
  fs::remove_all(root);
}

}  // namespace
}  // namespace hallorn
