/*
 * Reads INI text into an ordered document of sections and keys, looks values up with inheritance
 * and reference expansion, and writes the document back to text and to disk. Parser fills the
 * Document in one pass; the Render functions choose quoting to suit how Parser reads, so changes
 * to one side usually need the other. Sections lie in a vector with an index from name to
 * position, and the default section stays at position 0. WriteFileAtomic and
 * RemoveAbandonedTempFiles cooperate through a file lock on the temporary file, which tells a live
 * writer from a dead one.
 */
#include "config/ini.hpp"

#include <dirent.h>
#include <fcntl.h>
#include <limits.h>
#include <stdlib.h>
#include <sys/file.h>
#include <sys/stat.h>
#include <unistd.h>

#include <algorithm>
#include <cstring>

#include "common/files.hpp"
#include "common/format.hpp"
#include "common/text.hpp"

namespace hallorn::ini {

namespace {

constexpr std::string_view kDelimiters = "=:";
// Bounds Expand when keys refer to each other in a circle, such as a=%(b)s with b=%(a)s.
constexpr int kMaxExpansionRounds = 99;

std::string_view WithoutLineBreak(std::string_view line) {
  if (!line.empty() && line.back() == '\n') line.remove_suffix(1);
  if (!line.empty() && line.back() == '\r') line.remove_suffix(1);
  return line;
}

// True when the closing quote is the first one after the opening quote: 'a' qualifies, 'a'b' does
// not.
bool HasSurroundedQuote(std::string_view s, char quote) {
  return s.size() >= 2 && s.front() == quote && s.back() == quote &&
         s.substr(1).find(quote) == s.size() - 2;
}

// The text from the first "#" or ";" on, if any.
bool CleanComment(std::string_view in, std::string_view* comment) {
  size_t i = in.find_first_of("#;");
  if (i == std::string_view::npos) return false;
  *comment = in.substr(i);
  return true;
}

// Walks the data once with pos_ as the shared cursor; ReadMultiline and ReadContinuation move it
// on past the lines they take in. comment_ gathers comment text until the next section or key
// takes it. The parser only views the data, which must outlive it.
class Parser {
 public:
  Parser(std::string_view data, const ReadOptions& options)
      : data_(data), options_(options) {}

  Result<Document> Run() {
    SkipByteOrderMark();
    Document doc;
    Section* section = &doc.GetOrAddSection(kDefaultSection);
    while (!Eof()) {
      // Trimming turns a blank line into an empty one, line feed included, while other lines keep
      // their line feed.
      std::string_view line = TrimLeftSpace(ReadLine());
      if (line.empty()) continue;

      if (line[0] == '#' || line[0] == ';') {
        // The line feed is still attached, so successive comment lines stay apart in comment_.
        comment_ += line;
        continue;
      }

      if (line[0] == '[') {
        // The last bracket ends the name, so "[a]b]" names the section "a]b".
        size_t close = line.rfind(']');
        if (close == std::string_view::npos) {
          return Error("unclosed section: " +
                       std::string(WithoutLineBreak(line)));
        }
        std::string_view name = line.substr(1, close - 1);
        if (name.empty()) {
          return Error("error creating new section: empty section name");
        }
        // A repeated header continues the section that is already there. Adding a section may move
        // the others in memory, so the old pointer must not be used after this.
        section = &doc.GetOrAddSection(name);
        std::string_view inline_comment;
        if (CleanComment(line.substr(close + 1), &inline_comment)) {
          comment_ += inline_comment;
        }
        section->comment = std::string(TrimSpace(comment_));
        comment_.clear();
        continue;
      }

      std::string key_name;
      size_t offset = 0;
      KeyNameStatus status = ReadKeyName(line, &key_name, &offset);
      if (status == KeyNameStatus::kNoDelimiter) {
        if (options_.skip_unrecognizable_lines) continue;
        return Error("key-value delimiter not found: " +
                     std::string(WithoutLineBreak(line)));
      }
      if (status == KeyNameStatus::kUnclosedQuote) {
        return Error("missing closing key quote: " +
                     std::string(WithoutLineBreak(line)));
      }
      bool auto_increment = false;
      // Keys named "-" become "#1", "#2" and so on, counted through the whole document and not per
      // section. RenderKeyName turns them back into "-".
      if (key_name == "-") {
        auto_increment = true;
        key_name = "#" + std::to_string(auto_count_++);
      }
      Result<std::string> value = ReadValue(line.substr(offset));
      if (!value.ok()) return value.error();
      if (key_name.empty()) {
        return Error("error creating new key: empty key name");
      }
      Key* key = section->FindKey(key_name);
      // A repeated key keeps its first position but takes the later value and comment.
      if (key) {
        key->value = std::move(value.value());
      } else {
        key = &section->AddKey(key_name, std::move(value.value()));
      }
      key->auto_increment = auto_increment;
      key->comment = std::string(TrimSpace(comment_));
      comment_.clear();
    }
    return doc;
  }

 private:
  enum class KeyNameStatus { kOk, kNoDelimiter, kUnclosedQuote };

  bool Eof() const { return pos_ >= data_.size(); }

  // The next line including its line feed; "" at the end.
  std::string_view ReadLine() {
    size_t nl = data_.find('\n', pos_);
    size_t end = nl == std::string_view::npos ? data_.size() : nl + 1;
    std::string_view line = data_.substr(pos_, end - pos_);
    pos_ = end;
    return line;
  }

  void SkipByteOrderMark() {
    // Reads 0 past the end, so data shorter than a mark matches none of them.
    auto byte = [&](size_t i) {
      return i < data_.size() ? static_cast<unsigned char>(data_[i]) : 0u;
    };
    if ((byte(0) == 0xFE && byte(1) == 0xFF) ||
        (byte(0) == 0xFF && byte(1) == 0xFE)) {
      pos_ = 2;
    } else if (byte(0) == 0xEF && byte(1) == 0xBB && byte(2) == 0xBF) {
      pos_ = 3;
    }
  }

  // Needs a line that is not empty. On kOk, `offset` is the position just after the delimiter,
  // where the value starts.
  KeyNameStatus ReadKeyName(std::string_view line, std::string* name,
                            size_t* offset) {
    std::string_view quote;
    if (line[0] == '"') {
      // Three quotes count as one mark only if the line has room for an opening mark, a closing
      // mark and something more.
      quote = line.size() > 6 && line.substr(0, 3) == R"(""")" ? R"(""")"
                                                                 : R"(")";
    } else if (line[0] == '`') {
      quote = "`";
    }
    if (!quote.empty()) {
      size_t start = quote.size();
      size_t close = line.find(quote, start);
      if (close == std::string_view::npos) return KeyNameStatus::kUnclosedQuote;
      // `start` equals the length of the mark, so the search begins after the closing one and
      // ignores delimiters inside the name. In `a=b`=c the closing mark is at 4 and the delimiter
      // at 5.
      size_t delim = line.find_first_of(kDelimiters, close + start);
      if (delim == std::string_view::npos) return KeyNameStatus::kNoDelimiter;
      *name = std::string(TrimSpace(line.substr(start, close - start)));
      *offset = delim + 1;
      return KeyNameStatus::kOk;
    }
    // Whichever delimiter comes first ends the name: "a:b=c" is the key "a" with the value "b=c".
    size_t delim = line.find_first_of(kDelimiters);
    if (delim == std::string_view::npos) return KeyNameStatus::kNoDelimiter;
    *name = std::string(TrimSpace(line.substr(0, delim)));
    *offset = delim + 1;
    return KeyNameStatus::kOk;
  }

  Result<std::string> ReadValue(std::string_view in) {
    std::string_view line = TrimLeftSpace(in);
    // Trimming also removes the line feed, so "key=" at the end of a line stops here. Past this
    // point the line has a character that is not white space, which line[0] and line.back() below
    // rely on.
    if (line.empty()) return std::string();

    std::string_view quote;
    // The line feed still counts in the size, so an opening mark followed directly by a line break
    // is recognised.
    if (line.size() > 3 && line.substr(0, 3) == R"(""")") {
      quote = R"(""")";
    } else if (line[0] == '`') {
      quote = "`";
    }
    if (!quote.empty()) {
      std::string_view rest = line.substr(quote.size());
      // The last mark on the line closes the value, so marks inside it are kept. RenderValue
      // relies on this when it encloses a value that holds the mark.
      size_t close = rest.rfind(quote);
      if (close == std::string_view::npos) {
        return ReadMultiline(line, rest, quote);
      }
      return std::string(rest.substr(0, close));
    }

    line = TrimSpace(line);
    if (line.back() == '\\') {
      return ReadContinuation(line.substr(0, line.size() - 1));
    }
    // Quotes are kept when the same quote also occurs inside, so "a" "b" is read unchanged.
    if (HasSurroundedQuote(line, '\'') || HasSurroundedQuote(line, '"')) {
      line = line.substr(1, line.size() - 2);
    }
    return std::string(line);
  }

  // A quoted value that runs on to the first following line holding the
  // closing mark; what stands after the mark there may be a comment.
  Result<std::string> ReadMultiline(std::string_view first,
                                    std::string_view value,
                                    std::string_view quote) {
    // `value` still ends with its line feed, so the line breaks of the value are preserved.
    std::string result(value);
    while (true) {
      std::string_view next = ReadLine();
      size_t close = next.rfind(quote);
      if (close != std::string_view::npos) {
        result += next.substr(0, close);
        std::string_view comment;
        if (CleanComment(next.substr(close), &comment)) {
          comment_ += TrimSpace(comment);
        }
        return result;
      }
      result += next;
      // At the end of the data ReadLine gives an empty line, so a mark opened on the last line
      // also ends here and not in an endless loop.
      if (Eof()) {
        return Error(Sprintf("missing closing key quote from %q to %q", first,
                             next));
      }
    }
  }

  // Joins lines while each ends in a backslash. Following lines are trimmed first, but blanks
  // before the first backslash stay: "a \", "  b\" and "c" give "a bc".
  std::string ReadContinuation(std::string_view first) {
    std::string value(first);
    while (true) {
      std::string_view next = TrimSpace(ReadLine());
      // Reached on a blank line and at the end of the data, even if the line before asked for
      // more.
      if (next.empty()) break;
      value += next;
      if (value.back() != '\\') break;
      value.pop_back();
    }
    return value;
  }

  std::string_view data_;
  ReadOptions options_;
  size_t pos_ = 0;
  std::string comment_;
  int auto_count_ = 1;
};

// Finds the first %(name)s and returns it whole, or an empty view if there is none. In "x%(home)s"
// the reference starts at 1 and the bracket closes at 7, so the name has 7 - 1 - 2 = 4 characters.
// Forms such as "%()s" or "%(a)d" are passed over. Both results point into `value`.
std::string_view FirstMatchingReference(std::string_view value,
                                        std::string_view* name) {
  for (size_t i = value.find("%("); i != std::string_view::npos;
       i = value.find("%(", i + 1)) {
    size_t close = value.find(')', i + 2);
    if (close == std::string_view::npos) return {};
    if (close > i + 2 && close + 1 < value.size() && value[close + 1] == 's') {
      *name = value.substr(i + 2, close - i - 2);
      return value.substr(i, close + 2 - i);
    }
  }
  return {};
}

// `from` must not be empty, or the search would not advance. Inserted text is not searched again,
// so the loop ends even when `to` contains `from`.
void ReplaceAll(std::string& text, std::string_view from, std::string_view to) {
  std::string out;
  size_t start = 0;
  for (size_t i = text.find(from); i != std::string::npos;
       i = text.find(from, start)) {
    out.append(text, start, i - start);
    out += to;
    start = i + from.size();
  }
  out.append(text, start, std::string::npos);
  text = std::move(out);
}

// Gives each line a comment mark, since text without one would be read back as a key. A mark
// already there is kept and followed by one blank: "#x" becomes "# x".
void RenderComment(std::string& out, std::string_view comment,
                   bool trim_plain_lines) {
  while (!comment.empty()) {
    size_t nl = comment.find('\n');
    std::string_view line = comment.substr(0, nl);
    comment = nl == std::string_view::npos ? "" : comment.substr(nl + 1);
    if (!line.empty() && (line[0] == '#' || line[0] == ';')) {
      out += line[0];
      out += ' ';
      out += TrimSpace(line.substr(1));
    } else {
      out += "; ";
      out += trim_plain_lines ? TrimSpace(line) : line;
    }
    out += '\n';
  }
}

void RenderKeyName(std::string& out, const Key& key) {
  const std::string& name = key.name;
  // The generated "#1" is not written; reading the "-" back numbers the key afresh.
  if (key.auto_increment) {
    out += '-';
    return;
  }
  bool has_backquote = name.find('`') != std::string::npos;
  // Besides delimiters and quotes, a first character that would make the
  // line a comment, a section header, or (first in the file) a byte-order
  // mark.
  std::string_view start(name.data(), std::min<size_t>(name.size(), 3));
  bool needs_quotes = name.find_first_of("\"=:") != std::string::npos ||
                      name[0] == '#' || name[0] == ';' || name[0] == '[' ||
                      start == "\xEF\xBB\xBF" || start.substr(0, 2) == "\xFF\xFE" ||
                      start.substr(0, 2) == "\xFE\xFF";
  if (has_backquote) {
    // Backquotes around a name holding one would end it early.
    out += R"(""")";
    out += name;
    out += R"(""")";
  } else if (needs_quotes) {
    out += '`';
    out += name;
    out += '`';
  } else {
    out += name;
  }
}

// Values that would read back differently when written bare: surrounding
// white space (trimmed on reading), a final backslash (continuation), an
// opening quote mark, or enclosing quotes (removed on reading).
bool ValueNeedsProtection(std::string_view v) {
  if (v.empty()) return false;
  return TrimSpace(v).size() != v.size() || v.back() == '\\' ||
         v.substr(0, 3) == R"(""")" || HasSurroundedQuote(v, '\'') ||
         HasSurroundedQuote(v, '"');
}

// A multi-line value quoted with `quote` reads back when no line but the
// last holds the quote: the reader stops at the first line that does.
bool FitsMultiline(std::string_view v, std::string_view quote) {
  // A mark in the last line does no harm, because the reader takes the last mark there, which is
  // the one Enclose adds.
  size_t last_line = v.rfind('\n');
  return last_line == std::string_view::npos ||
         v.substr(0, last_line).find(quote) == std::string_view::npos;
}

void Enclose(std::string& out, std::string_view v, std::string_view quote) {
  out += quote;
  out += v;
  out += quote;
}

void RenderValue(std::string& out, std::string_view v) {
  constexpr std::string_view kTriple = R"(""")";
  if (v.find('\n') != std::string_view::npos) {
    // Backquotes are used only when three double quotes do not fit and backquotes do. If neither
    // fits, the value would not read back; IsWritableValue lets a caller find that out first.
    Enclose(out, v, FitsMultiline(v, kTriple) || !FitsMultiline(v, "`")
                        ? kTriple
                        : "`");
  } else if (v.find('`') != std::string_view::npos) {
    // On a single line the reader closes at the last mark, so this holds even if the value
    // contains three double quotes itself.
    Enclose(out, v, kTriple);
  } else if (ValueNeedsProtection(v)) {
    Enclose(out, v, "`");
  } else {
    out += v;
  }
}

}  // namespace

// Names are trimmed on reading and empty ones refused, so a name of blanks alone cannot be
// written. A line break would end the line inside the name.
bool IsWritableName(std::string_view name) {
  return !TrimSpace(name).empty() &&
         name.find_first_of("\r\n") == std::string_view::npos;
}

bool IsWritableValue(std::string_view value) {
  return FitsMultiline(value, R"(""")") || FitsMultiline(value, "`");
}

bool IsWritableKeyName(std::string_view name) {
  // A name with a backquote is written between three double quotes, and the reader closes at the
  // first such mark. A quote at the end of the name would join the mark and close it one character
  // early. Finding the backquote first also guarantees that back() has a character.
  bool unquotable = name.find('`') != std::string_view::npos &&
                    (name.back() == '"' ||
                     name.find(R"(""")") != std::string_view::npos);
  return IsWritableName(name) && !unquotable;
}

Key* Section::FindKey(std::string_view key_name) {
  for (Key& k : keys) {
    if (k.name == key_name) return &k;
  }
  return nullptr;
}

const Key* Section::FindKey(std::string_view key_name) const {
  return const_cast<Section*>(this)->FindKey(key_name);
}

// Does not look for an existing key of that name. The vector may grow, so earlier pointers to this
// section's keys can become invalid.
Key& Section::AddKey(std::string_view key_name, std::string value) {
  keys.push_back(Key{std::string(key_name), std::move(value), {}, false});
  return keys.back();
}

// Puts the default section at position 0, which Render relies on to leave out its header.
Document::Document() { GetOrAddSection(kDefaultSection); }

Result<Document> Document::Parse(std::string_view data,
                                 const ReadOptions& options) {
  return Parser(data, options).Run();
}

// The pointer leads into sections_ and holds only until a section is added or deleted.
const Section* Document::FindSection(std::string_view name) const {
  auto it = index_.find(name);
  return it == index_.end() ? nullptr : &sections_[it->second];
}

Section* Document::FindSectionMutable(std::string_view name) {
  return const_cast<Section*>(FindSection(name));
}

Section& Document::GetOrAddSection(std::string_view name) {
  if (Section* s = FindSectionMutable(name)) return *s;
  sections_.push_back(Section{std::string(name), {}, {}});
  index_.emplace(std::string(name), sections_.size() - 1);
  return sections_.back();
}

void Document::DeleteSection(std::string_view name) {
  auto it = index_.find(name);
  if (it == index_.end()) return;
  // The default section is emptied but not removed, so that it keeps position 0.
  if (name == kDefaultSection) {
    sections_[it->second].keys.clear();
    return;
  }
  sections_.erase(sections_.begin() + static_cast<ptrdiff_t>(it->second));
  // Erasing shifts the later sections down by one, which makes their stored positions wrong.
  RebuildIndex();
}

void Document::RebuildIndex() {
  index_.clear();
  for (size_t i = 0; i < sections_.size(); ++i) {
    index_.emplace(sections_[i].name, i);
  }
}

// Looks in the section itself, then in its parents by cutting the name at the last dot: "a.b.c",
// "a.b", "a". A parent that does not exist is skipped and the search goes on upwards.
const Key* Document::FindKey(const Section& section,
                             std::string_view key) const {
  if (const Key* k = section.FindKey(key)) return k;
  std::string_view name = section.name;
  for (size_t dot = name.rfind('.'); dot != std::string_view::npos;
       dot = name.rfind('.')) {
    name = name.substr(0, dot);
    if (const Section* parent = FindSection(name)) {
      if (const Key* k = parent->FindKey(key)) return k;
    }
  }
  return nullptr;
}

Key* Document::FindKey(Section& section, std::string_view key) {
  // as_const selects the const overload; without it this function would call itself. The key found
  // may belong to a parent section.
  return const_cast<Key*>(std::as_const(*this).FindKey(section, key));
}

// Tells by address which section in the chain owns the key, so `key` must be the document's own
// element and not a copy. std::less orders pointers into different vectors, which the plain
// operator does not guarantee.
const Section& Document::Holder(const Section& section, const Key& key) const {
  auto holds = [&key](const Section& s) {
    std::less<const Key*> before;
    return !s.keys.empty() && !before(&key, s.keys.data()) &&
           before(&key, s.keys.data() + s.keys.size());
  };
  std::string_view name = section.name;
  for (const Section* s = &section;;) {
    // `s` is null when a parent named by the dots does not exist.
    if (s && holds(*s)) return *s;
    size_t dot = name.rfind('.');
    if (dot == std::string_view::npos) return section;
    name = name.substr(0, dot);
    s = FindSection(name);
  }
}

// Replaces references round by round, so that inserted values may hold references themselves. With
// root=/data, "%(root)s/x" becomes "/data/x".
std::string Document::Expand(const Section& section, const Key& key) const {
  std::string value = key.value;
  if (value.find('%') == std::string::npos) return value;
  const Section* defaults = FindSection(kDefaultSection);
  // A key inherited from a parent section refers to that section's keys.
  const Section& holder = Holder(section, key);
  for (int round = 0; round < kMaxExpansionRounds; ++round) {
    std::string_view name;
    // Copied because ReplaceAll rewrites `value`. `name` still points into `value` and must be
    // used before that.
    std::string reference(FirstMatchingReference(value, &name));
    if (reference.empty()) break;
    const Key* target = FindKey(holder, name);
    // A key that refers to itself takes the default section's key of the same name, so
    // path=%(path)s/bin can extend a default.
    if (!target || target == &key) {
      target = defaults ? FindKey(*defaults, name) : nullptr;
      // An unknown name ends the expansion; its reference stays in the text as written.
      if (!target) break;
    }
    ReplaceAll(value, reference, target->value);
  }
  return value;
}

// Reading also writes: a missing section or key is added with an empty value and will show up in
// Render.
std::string Document::Get(std::string_view section, std::string_view key) {
  Section& s = GetOrAddSection(section);
  Key* k = FindKey(s, key);
  if (!k) k = &s.AddKey(key, "");
  return Expand(s, *k);
}

void Document::Set(std::string_view section, std::string_view key,
                   std::string value) {
  Section& s = GetOrAddSection(section);
  // This may find an inherited key. Setting "k" in "a.b" when only "a" holds it changes the value
  // in "a", for its other children as well.
  Key* k = FindKey(s, key);
  if (!k) k = &s.AddKey(key, "");
  k->value = std::move(value);
}

std::string Document::Render() const {
  std::string out;
  for (size_t i = 0; i < sections_.size(); ++i) {
    const Section& s = sections_[i];
    // "DEFAULT" is written without a header, and only when it has keys.
    if (i == 0 && s.keys.empty()) continue;
    if (!s.comment.empty()) RenderComment(out, s.comment, false);
    if (i != 0) {
      out += '[';
      out += s.name;
      out += "]\n";
    }
    for (const Key& k : s.keys) {
      if (!k.comment.empty()) RenderComment(out, k.comment, true);
      RenderKeyName(out, k);
      out += '=';
      RenderValue(out, k.value);
      out += '\n';
    }
    out += '\n';
  }
  return out;
}

Result<Document> LoadFile(const std::string& path,
                          const ReadOptions& options) {
  Result<std::string> data = ReadWholeFile(path);
  if (!data.ok()) return data.error();
  return Document::Parse(*data, options);
}

namespace {

constexpr std::string_view kTempMark = ".tmp-";
// Must match the number of X in WriteFileAtomic's template, or abandoned files are no longer
// recognised by length.
constexpr size_t kTempRandomChars = 6;  // mkostemp's "XXXXXX"
constexpr int kTempAttempts = 5;

FileStamp StampFromStat(const struct stat& st) {
  return FileStamp{static_cast<uint64_t>(st.st_dev),
                   static_cast<uint64_t>(st.st_ino),
                   static_cast<int64_t>(st.st_size),
                   static_cast<int64_t>(st.st_mtim.tv_sec) * 1000000000 +
                       st.st_mtim.tv_nsec};
}

bool SameFile(const struct stat& a, const struct stat& b) {
  return a.st_dev == b.st_dev && a.st_ino == b.st_ino;
}

// The file a writer replaces: a symbolic link's target.
std::string ReplacedPath(const std::string& path) {
  char resolved[PATH_MAX];
  // A path that cannot be resolved, such as one that does not exist, is used as given.
  return realpath(path.c_str(), resolved) ? std::string(resolved) : path;
}

int LockExclusive(int fd) {
  int rc;
  // A signal may interrupt the wait for the lock; that is not a failure, so it is tried again.
  do {
    rc = flock(fd, LOCK_EX);
  } while (rc != 0 && errno == EINTR);
  return rc;
}

}  // namespace

std::optional<FileStamp> StampOf(const std::string& path) {
  struct stat st;
  if (stat(path.c_str(), &st) != 0) return std::nullopt;
  return StampFromStat(st);
}

// Writes the content to a temporary file beside the target and renames it over the target, so a
// reader finds either the old content or the new. A failure before the rename removes the
// temporary file and leaves the target as it was. `written` may be null.
Error WriteFileAtomic(const std::string& path, std::string_view content,
                      FileStamp* written) {
  struct stat st;
  bool exists = stat(path.c_str(), &st) == 0;
  std::string target = exists ? ReplacedPath(path) : path;

  // Created and locked in two steps: a cleaner that locks the file in
  // between takes it for abandoned and removes it, so start again.
  std::string tmp;
  int fd = -1;
  for (int attempt = 0; attempt < kTempAttempts && fd < 0; ++attempt) {
    // mkostemp writes the chosen name over the X characters, so each attempt needs a fresh
    // template.
    tmp = target + std::string(kTempMark) + "XXXXXX";
    fd = mkostemp(tmp.data(), O_CLOEXEC);
    if (fd < 0) return Error(Sprintf("create %s: %s", tmp, ErrnoText(errno)));
    if (LockExclusive(fd) != 0) {
      // The message is built first, because close and unlink may change errno.
      Error e(Sprintf("lock %s: %s", tmp, ErrnoText(errno)));
      close(fd);
      unlink(tmp.c_str());
      return e;
    }
    struct stat mine, named;
    // The open file and the name must still be the same inode. If a cleaner has unlinked the name,
    // the data would go to a file that can no longer be renamed.
    if (fstat(fd, &mine) != 0 || stat(tmp.c_str(), &named) != 0 ||
        !SameFile(mine, named)) {
      close(fd);
      fd = -1;
    }
  }
  if (fd < 0) {
    return Error(Sprintf("create %s: removed by another process", tmp));
  }
  auto fail = [&](const char* op) {
    Error e(Sprintf("%s %s: %s", op, tmp, ErrnoText(errno)));
    close(fd);
    unlink(tmp.c_str());
    return e;
  };
  mode_t mode;
  if (exists) {
    // mkostemp creates the file for its owner only, so the permissions of the file being replaced
    // are carried over.
    mode = st.st_mode & 07777;
  } else {
    // The mask can only be read by setting it, so it is put back at once. With a mask of 022 a new
    // file gets 0644.
    mode_t mask = umask(0);
    umask(mask);
    mode = 0666 & ~mask;
  }
  if (fchmod(fd, mode) != 0) return fail("chmod");
  const char* p = content.data();
  size_t left = content.size();
  while (left > 0) {
    ssize_t n = write(fd, p, left);
    if (n < 0 && errno == EINTR) continue;
    if (n <= 0) return fail("write");
    p += n;
    left -= static_cast<size_t>(n);
  }
  // Must come before the rename, or after a crash the target's name could lead to content that
  // never reached the disk.
  if (fsync(fd) != 0) return fail("fsync");
  struct stat new_st;
  // Taken from the descriptor after the last write, so the stamp describes this file even if
  // another writer replaces the path right after the rename.
  if (written && fstat(fd, &new_st) != 0) return fail("stat");
  // Renamed while still locked; closing releases the lock.
  if (rename(tmp.c_str(), target.c_str()) != 0) {
    Error e(Sprintf("rename %s: %s", target, ErrnoText(errno)));
    close(fd);
    unlink(tmp.c_str());
    return e;
  }
  close(fd);  // the data is on disk already (fsync)
  if (written) *written = StampFromStat(new_st);
  // Make the rename itself durable.
  std::string dir = target.substr(0, target.rfind('/') + 1);
  int dfd = open(dir.empty() ? "." : dir.c_str(), O_RDONLY | O_DIRECTORY |
                                                     O_CLOEXEC);
  // A failure here is not reported, since the new content is already in place under its name.
  if (dfd >= 0) {
    fsync(dfd);
    close(dfd);
  }
  return Error();
}

// Removes temporary files whose writer ended before its rename, and returns how many; 0 if the
// directory cannot be opened.
int RemoveAbandonedTempFiles(const std::string& path) {
  std::string target = ReplacedPath(path);
  size_t slash = target.rfind('/');
  std::string dir =
      slash == std::string::npos ? "./" : target.substr(0, slash + 1);
  // Without a slash, npos + 1 wraps to 0 and the whole target is the file name.
  std::string prefix = target.substr(slash + 1) + std::string(kTempMark);
  DIR* d = opendir(dir.c_str());
  if (!d) return 0;
  int removed = 0;
  while (const dirent* entry = readdir(d)) {
    std::string_view name = entry->d_name;
    // For "app.ini" the prefix "app.ini.tmp-" has 12 characters, so only names of exactly 18 are
    // considered.
    if (name.size() != prefix.size() + kTempRandomChars ||
        !name.starts_with(prefix)) {
      continue;
    }
    std::string file = dir + std::string(name);
    // O_NOFOLLOW refuses symbolic links, and O_NONBLOCK keeps the open from waiting on a named
    // pipe.
    int fd = open(file.c_str(), O_RDONLY | O_CLOEXEC | O_NOFOLLOW | O_NONBLOCK);
    if (fd < 0) continue;
    struct stat opened, named;
    // Our lock on the file we opened proves its writer is gone, as long as
    // the name still leads to that file.
    if (fstat(fd, &opened) == 0 && S_ISREG(opened.st_mode) &&
        flock(fd, LOCK_EX | LOCK_NB) == 0 && lstat(file.c_str(), &named) == 0 &&
        SameFile(opened, named) && unlink(file.c_str()) == 0) {
      ++removed;
    }
    // Releases the lock only after the unlink. A writer waiting for it in WriteFileAtomic then
    // finds its name gone and starts again.
    close(fd);
  }
  closedir(d);
  return removed;
}

}  // namespace hallorn::ini
