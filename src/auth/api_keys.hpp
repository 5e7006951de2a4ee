// API keys for integrators' scripts: up to 32, each with a name and a role,
// sent as the whole Authorization value in place of a login token. A key is
// 32 random bytes behind a fixed prefix that tells it from a token; only its
// SHA-256 digest is kept, in "api-keys.json" of the service's state folder
// (0600, atomic writes), with when and from where it was last used.
//
// Thread-safe. Check, on every request, takes a shared lock and looks the
// digest up in memory; last uses reach the disk only through Flush.
#pragma once

#include <atomic>
#include <cstdint>
#include <functional>
#include <memory>
#include <mutex>
#include <shared_mutex>
#include <string>
#include <string_view>
#include <unordered_map>
#include <vector>

#include "auth/caller.hpp"
#include "common/error.hpp"

namespace hallorn::auth {

inline constexpr size_t kMaxApiKeys = 32;
// Every key starts so; a login token (a JWT) never does.
inline constexpr std::string_view kApiKeyPrefix = "hk_";

inline bool IsApiKey(std::string_view authorization) {
  return authorization.starts_with(kApiKeyPrefix);
}

// A key as listed: never the key itself. Times in seconds since the epoch,
// 0 for never.
struct ApiKeyInfo {
  std::string name;
  Role role = Role::kViewer;
  int64_t created = 0;
  int64_t last_used = 0;
  std::string last_address;
};

class ApiKeyStore {
 public:
  // Seconds since the epoch.
  using Clock = std::function<int64_t()>;
  static int64_t WallClock();

  // Reads "api-keys.json" of `state_dir`; a missing file is no keys, a
  // damaged one is logged and replaced by the next change.
  explicit ApiKeyStore(std::string state_dir, Clock clock = WallClock);
  ApiKeyStore(const ApiKeyStore&) = delete;
  ApiKeyStore& operator=(const ApiKeyStore&) = delete;

  // A new key named `name` (the rules of user names; unique); returns the
  // key, which is never available again. Refusals: "invalid key name",
  // "invalid role", "key name in use", "too many keys".
  Result<std::string> Create(const std::string& name, Role role,
                             ApiKeyInfo* info = nullptr);
  // Revokes; "no such key" when there is none of that name.
  Error Delete(const std::string& name);
  std::vector<ApiKeyInfo> List() const;

  // Admits a key sent by `address`: fills `caller` with its name and role
  // and counts the request as its last use.
  Error Check(std::string_view key, std::string_view address, Caller* caller);

  // Writes the last uses when one changed since the last write.
  void Flush();

 private:
  struct Entry {
    std::string name;
    Role role = Role::kViewer;
    std::string digest;  // base64url of the key's SHA-256
    int64_t created = 0;
    uint64_t order = 0;  // of creation: the list and the file keep it
    std::atomic<int64_t> last_used{0};
    std::mutex address_mu;
    std::string last_address;
  };

  // Writes the keys as they are now. Needs `write_mu_`.
  Error Store();

  const std::string dir_;
  const Clock clock_;
  std::atomic<bool> dirty_{false};
  std::mutex write_mu_;      // one writer of the file at a time
  uint64_t next_order_ = 0;  // needs `write_mu_`
  mutable std::shared_mutex mu_;
  // By digest; the entries stay where they are while the map changes.
  std::unordered_map<std::string, std::unique_ptr<Entry>> keys_;
};

}  // namespace hallorn::auth
