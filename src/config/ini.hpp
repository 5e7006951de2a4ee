// The device's INI dialect: reading (with the two option sets of the service
// and of the command-line tool), lookups with parent sections and %(name)s
// references, and rendering. Not thread-safe; the store guards documents.
#pragma once

#include <cstdint>
#include <functional>
#include <optional>
#include <string>
#include <string_view>
#include <unordered_map>
#include <vector>

#include "common/error.hpp"

namespace hallorn::ini {

inline constexpr std::string_view kDefaultSection = "DEFAULT";

struct Key {
  std::string name;
  std::string value;
  std::string comment;
  bool auto_increment = false;  // written back as "-"

  bool operator==(const Key&) const = default;
};

struct Section {
  std::string name;
  std::string comment;
  std::vector<Key> keys;

  Key* FindKey(std::string_view key_name);
  const Key* FindKey(std::string_view key_name) const;
  Key& AddKey(std::string_view key_name, std::string value);

  bool operator==(const Section&) const = default;
};

struct ReadOptions {
  // The service skips a line without a key-value delimiter; `inival` fails
  // the load on it.
  bool skip_unrecognizable_lines = true;
};
inline constexpr ReadOptions kServiceReadOptions{true};
inline constexpr ReadOptions kToolReadOptions{false};

// A name the dialect can write and read back: not blank, no line break.
bool IsWritableName(std::string_view name);
// The same for key names, which also cannot hold a backquote together with a
// final double quote or a triple double quote (no quoting form fits them).
bool IsWritableKeyName(std::string_view name);
// A multi-line value whose lines hold both quoting marks before its last
// line cannot be written either.
bool IsWritableValue(std::string_view value);

class Document {
 public:
  Document();  // holds the empty "DEFAULT" section

  static Result<Document> Parse(std::string_view data,
                                const ReadOptions& options);

  const std::vector<Section>& sections() const { return sections_; }
  const Section* FindSection(std::string_view name) const;
  Section& GetOrAddSection(std::string_view name);
  // Removes a section with its keys; "DEFAULT" is only emptied.
  void DeleteSection(std::string_view name);

  // The key of `section`, or of the nearest existing parent section named
  // by cutting the name at its last "." (repeatedly); null when absent.
  const Key* FindKey(const Section& section, std::string_view key) const;
  Key* FindKey(Section& section, std::string_view key);

  // The value with its %(name)s references expanded. `key` is one FindKey
  // gave for `section`; references resolve in the section that holds it.
  std::string Expand(const Section& section, const Key& key) const;

  // Read: creates the section and key (empty) when missing, then expands.
  std::string Get(std::string_view section, std::string_view key);
  // Write: finds or creates the key as Get does and replaces its value.
  void Set(std::string_view section, std::string_view key, std::string value);

  std::string Render() const;

  bool operator==(const Document& other) const {
    return sections_ == other.sections_;
  }

 private:
  struct NameHash {
    using is_transparent = void;
    size_t operator()(std::string_view s) const {
      return std::hash<std::string_view>{}(s);
    }
  };

  Section* FindSectionMutable(std::string_view name);
  // `section`, or the parent section FindKey found `key` in.
  const Section& Holder(const Section& section, const Key& key) const;
  void RebuildIndex();

  std::vector<Section> sections_;
  std::unordered_map<std::string, size_t, NameHash, std::equal_to<>> index_;
};

// Reads and parses a file; the error names the file the way the device's
// tools do ("open /etc/x.conf: no such file or directory").
Result<Document> LoadFile(const std::string& path, const ReadOptions& options);

// What tells one version of a file from another without reading it. Every
// writer here replaces the file (new inode) and in-place writers change the
// size or the modification time.
struct FileStamp {
  uint64_t dev = 0;
  uint64_t ino = 0;
  int64_t size = 0;
  int64_t mtime_ns = 0;

  bool operator==(const FileStamp&) const = default;
};

// The stamp of the file a path names (links followed); none when the path
// cannot be examined.
std::optional<FileStamp> StampOf(const std::string& path);

// Replaces the file's content so that a crash at any moment leaves either the
// old or the new content: temporary file beside it, fsync, rename. Keeps the
// mode of an existing file (a new one gets 0666 less the umask); a symbolic
// link is followed and its target replaced. The temporary file
// ("<name>.tmp-XXXXXX") is flock()ed by its writer until the rename, so that
// RemoveAbandonedTempFiles can tell a live writer's file from a dead one's.
// `written`, when given, receives the stamp of the new file.
Error WriteFileAtomic(const std::string& path, std::string_view content,
                      FileStamp* written = nullptr);

// Removes the temporary files that writers of `path` left behind when they
// were killed before their rename; files still locked by a writer stay.
// Returns how many it removed.
int RemoveAbandonedTempFiles(const std::string& path);

}  // namespace hallorn::ini
