/*
 * Keeps the API keys in a map by digest and mirrors that map to a JSON file. The constructor loads
 * the file; Create and Delete change the map first, let Store write all of it, and undo the change
 * when that fails. Check touches only memory: it notes the use in the entry and sets dirty_, which
 * the next Flush turns into a write. Where locks nest, write_mu_ comes before mu_, and mu_ before
 * an entry's address_mu.
 */
#include "auth/api_keys.hpp"

#include <algorithm>
#include <boost/describe.hpp>
#include <cerrno>
#include <chrono>

#include "auth/crypto.hpp"
#include "auth/users.hpp"
#include "common/files.hpp"
#include "common/log.hpp"
#include "json/codec.hpp"

namespace hallorn::auth {

namespace {

constexpr const char* kFileName = "api-keys.json";
constexpr size_t kKeyBytes = 32;

struct KeyRecord {
  std::string name;
  std::string role;
  std::string sha256;
  int64_t created = 0;
  int64_t last_used = 0;
  std::string last_address;
};
BOOST_DESCRIBE_STRUCT(KeyRecord, (),
                      (name, role, sha256, created, last_used, last_address))

struct KeysFile {
  std::vector<KeyRecord> keys;
};
BOOST_DESCRIBE_STRUCT(KeysFile, (), (keys))

std::string DigestOf(std::string_view key) {
  // The 43 characters made here from 32 digest bytes serve both as the map key and as the sha256
  // field of the file.
  return Base64UrlEncode(Sha256(key));
}

}  // namespace

int64_t ApiKeyStore::WallClock() {
  return std::chrono::duration_cast<std::chrono::seconds>(
             std::chrono::system_clock::now().time_since_epoch())
      .count();
}

ApiKeyStore::ApiKeyStore(std::string state_dir, Clock clock)
    : dir_(std::move(state_dir)), clock_(std::move(clock)) {
  // Joined without a separator, so state_dir has to end with a slash.
  const std::string path = dir_ + kFileName;
  if (Error e = RemoveStaleTemporaries(path)) LogWarning("%v", e);
  int err = 0;
  Result<std::string> text = ReadWholeFile(path, &err);
  if (!text.ok()) {
    if (err != ENOENT) LogError("api keys: %v", text.error());
    return;
  }
  KeysFile file;
  if (Error e = json::DecodeJson(*text, file)) {
    LogError("%s: %v; no API keys until the next change", path, e);
    return;
  }
  for (KeyRecord& r : file.keys) {
    std::optional<Role> role = ParseRole(r.role);
    // Decoded only to check the form and the length. The decoder accepts one spelling per byte
    // string, so comparing the texts is enough to find a repeated digest.
    std::optional<std::string> digest = Base64UrlDecode(r.sha256);
    bool duplicate = keys_.count(r.sha256) > 0;
    // Names must be unique as well; of two entries with the same name or digest, the first in the
    // file is kept.
    for (const auto& [d, e] : keys_) duplicate = duplicate || e->name == r.name;
    // A hand edit can never open a key the routes could not have made.
    if (!IsValidUserName(r.name) || !role || !digest || digest->size() != 32 ||
        duplicate || keys_.size() >= kMaxApiKeys) {
      LogError("%s: key entry %q left out", path, r.name);
      continue;
    }
    auto entry = std::make_unique<Entry>();
    entry->name = std::move(r.name);
    entry->role = *role;
    // Copied, because r.sha256 is still needed as the map key below.
    entry->digest = r.sha256;
    entry->created = r.created;
    // The file holds no order field: its sequence gives the order, and Store writes the entries
    // back in that sequence.
    entry->order = next_order_++;
    entry->last_used = r.last_used;
    entry->last_address = std::move(r.last_address);
    keys_.emplace(std::move(r.sha256), std::move(entry));
  }
}

Result<std::string> ApiKeyStore::Create(const std::string& name, Role role,
                                        ApiKeyInfo* info) {
  if (!IsValidUserName(name)) return Error("invalid key name");
  // RoleName gives "" for kNone, which ParseRole refuses, so such a key would be left out at the
  // next load.
  if (role == Role::kNone) return Error("invalid role");
  std::optional<std::string> random = RandomBytes(kKeyBytes);
  if (!random) return Error("random key unavailable");
  std::string key = std::string(kApiKeyPrefix) + Base64UrlEncode(*random);
  auto entry = std::make_unique<Entry>();
  entry->name = name;
  entry->role = role;
  // The digest covers the prefix too, as Check hashes the whole text it is sent.
  entry->digest = DigestOf(key);
  entry->created = clock_();
  // Held until the return, so the name and the count checked below still hold at the insertion,
  // although mu_ is released in between.
  std::lock_guard write(write_mu_);
  // A refusal further down leaves a gap in the numbers, which does no harm: they are only compared
  // for sorting.
  entry->order = next_order_++;
  {
    std::shared_lock lock(mu_);
    for (const auto& [d, e] : keys_) {
      if (e->name == name) return Error("key name in use");
    }
    if (keys_.size() >= kMaxApiKeys) return Error("too many keys");
  }
  if (info) *info = ApiKeyInfo{name, role, entry->created, 0, ""};
  std::string digest = entry->digest;
  {
    // Released before Store, which locks mu_ itself; holding it across that call would deadlock.
    std::unique_lock lock(mu_);
    keys_.emplace(digest, std::move(entry));
  }
  // Stored before the key is handed out: a key that could not be kept is
  // taken back.
  if (Error e = Store()) {
    std::unique_lock lock(mu_);
    keys_.erase(digest);
    return e;
  }
  return key;
}

Error ApiKeyStore::Delete(const std::string& name) {
  std::lock_guard write(write_mu_);
  std::unique_ptr<Entry> removed;
  {
    std::unique_lock lock(mu_);
    for (auto it = keys_.begin(); it != keys_.end(); ++it) {
      if (it->second->name == name) {
        // Taken out of the map but kept alive, so that the same entry, with its order and last
        // use, can be put back if Store fails.
        removed = std::move(it->second);
        keys_.erase(it);
        break;
      }
    }
  }
  if (!removed) return Error("no such key");
  if (Error e = Store()) {
    // Still on disk, so still valid: a revocation that could not be
    // stored must not look done until the next restart undoes it.
    std::unique_lock lock(mu_);
    // Copied first, since the call below moves from the entry that holds it.
    std::string digest = removed->digest;
    keys_.emplace(std::move(digest), std::move(removed));
    return e;
  }
  return Error();
}

std::vector<ApiKeyInfo> ApiKeyStore::List() const {
  std::vector<std::pair<uint64_t, ApiKeyInfo>> sorted;
  {
    std::shared_lock lock(mu_);
    for (const auto& [d, e] : keys_) {
      // Check changes last_address while holding mu_ only shared, so a shared lock alone would not
      // keep this read from racing with it.
      std::lock_guard address(e->address_mu);
      sorted.emplace_back(e->order,
                          ApiKeyInfo{e->name, e->role, e->created,
                                     e->last_used.load(), e->last_address});
    }
  }
  // The map has no useful order; sorting by creation number happens on the copies, after the lock
  // is released.
  std::sort(sorted.begin(), sorted.end(),
            [](const auto& a, const auto& b) { return a.first < b.first; });
  std::vector<ApiKeyInfo> out;
  for (auto& [order, info] : sorted) out.push_back(std::move(info));
  return out;
}

Error ApiKeyStore::Check(std::string_view key, std::string_view address,
                         Caller* caller) {
  if (!IsApiKey(key)) return Error("not an API key");
  // The digest of a random 256-bit key is what is looked up: how long the
  // lookup takes tells nothing about any stored key.
  const std::string digest = DigestOf(key);
  // Held to the end of the function, so Delete cannot take the entry out while it is in use here.
  std::shared_lock lock(mu_);
  auto it = keys_.find(digest);
  if (it == keys_.end()) return Error("unknown API key");
  Entry& e = *it->second;
  const int64_t now = clock_();
  // Times are whole seconds, so only a changed second marks the store: with last_used at 990, the
  // first of five requests at 1000 sets dirty_ and the other four find 1000 already there.
  if (e.last_used.exchange(now, std::memory_order_relaxed) != now) {
    dirty_.store(true, std::memory_order_relaxed);
  }
  {
    std::lock_guard guard(e.address_mu);
    if (e.last_address != address) {
      e.last_address = address;
      dirty_.store(true, std::memory_order_relaxed);
    }
  }
  caller->user = e.name;
  caller->role = e.role;
  caller->session_id.clear();
  caller->api_key = true;
  return Error();
}

void ApiKeyStore::Flush() {
  // Lets a periodic caller skip the file write when no use was noted.
  if (!dirty_.load()) return;
  std::lock_guard write(write_mu_);
  if (Error e = Store()) LogErrorLimited("api keys: %v", e);
}

Error ApiKeyStore::Store() {
  // Cleared first: a use that lands while the file is written marks it
  // again.
  dirty_ = false;
  std::vector<std::pair<uint64_t, KeyRecord>> sorted;
  {
    std::shared_lock lock(mu_);
    for (const auto& [digest, e] : keys_) {
      std::lock_guard address(e->address_mu);
      sorted.emplace_back(
          e->order,
          KeyRecord{e->name, std::string(RoleName(e->role)), digest, e->created,
                    e->last_used.load(), e->last_address});
    }
  }
  std::sort(sorted.begin(), sorted.end(),
            [](const auto& a, const auto& b) { return a.first < b.first; });
  KeysFile file;
  for (auto& [order, record] : sorted) file.keys.push_back(std::move(record));
  Error e = MakePrivateDir(dir_);
  if (!e) e = WritePrivateFile(dir_ + kFileName, json::EncodeJson(file) + "\n");
  // Leaves the work pending, so the next Flush tries again even if no key is used in the meantime.
  if (e) dirty_ = true;
  return e;
}

}  // namespace hallorn::auth
