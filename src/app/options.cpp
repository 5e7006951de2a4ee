/*
 * Turns the command line into Options, following the rules of Go's flag package for syntax, number
 * forms, messages and help text. One table built by Flags ties each option name to a field of an
 * Options object, and both the parser and the usage text work from it. ParseOptions has no side
 * effects and returns either the filled options or a text with an exit status. ParseCommandLine
 * wraps it for main, printing that text and ending the process when a status is set.
 */
#include "app/options.hpp"

#include <algorithm>
#include <cstdio>
#include <cstdlib>
#include <variant>
#include <vector>

#include "common/format.hpp"

namespace hallorn {

namespace {

struct Flag {
  std::string_view name;
  // Points into the Options given to Flags, which has to outlive the table and stay in place. The
  // pointer type also decides how the value is parsed.
  std::variant<std::string*, int64_t*, bool*> target;
  std::string_view usage;
};

// The options in their registration order; the defaults are the initial
// values of Options.
std::vector<Flag> Flags(Options& o) {
  return {
      {"configPath", &o.config_path, "config file path"},
      {"httpPort", &o.server.http_port, "server port"},
      {"httpsPort", &o.server.https_port, "server port"},
      {"host", &o.server.host, "server host"},
      {"debug", &o.server.debug, "enable debug"},
      {"version", &o.server.show_version, "show version"},
      {"embedStatic", &o.server.embed_static, "embed static file"},
      {"uploadPath", &o.upload_path, "upload file path"},
      {"tlsPath", &o.tls_path, "cert file path"},
  };
}

enum class NumError { kNone, kSyntax, kRange };

// Sets the bit by which ASCII lower case differs from upper case. Other characters may change too,
// but none of them becomes a letter.
char Lower(char c) { return static_cast<char>(c | ('x' - 'X')); }

// Go's rule for "_" digit separators in literals with a base prefix.
bool UnderscoreOk(std::string_view s) {
  // Remembers the kind of the last character: '^' for the start, '0' for a digit or base prefix,
  // '_' for an underscore and '!' for anything else.
  char saw = '^';
  size_t i = 0;
  if (!s.empty() && (s[0] == '-' || s[0] == '+')) s.remove_prefix(1);
  bool hex = false;
  if (s.size() >= 2 && s[0] == '0' &&
      (Lower(s[1]) == 'b' || Lower(s[1]) == 'o' || Lower(s[1]) == 'x')) {
    i = 2;
    // A prefix counts as a digit, so "0x_1f" is accepted.
    saw = '0';
    hex = Lower(s[1]) == 'x';
  }
  for (; i < s.size(); ++i) {
    char c = s[i];
    if ((c >= '0' && c <= '9') || (hex && Lower(c) >= 'a' && Lower(c) <= 'f')) {
      saw = '0';
      continue;
    }
    if (c == '_') {
      if (saw != '0') return false;
      saw = '_';
      continue;
    }
    if (saw == '_') return false;
    saw = '!';
  }
  // A trailing underscore is refused. "1_000" passes, while "_1", "1__0" and "1_" do not.
  return saw != '_';
}

// strconv.ParseUint(s, 0, 64).
NumError ParseGoUint(std::string_view s, uint64_t& n) {
  n = 0;
  if (s.empty()) return NumError::kSyntax;
  // The prefix is cut off below, but UnderscoreOk needs to see it.
  std::string_view s0 = s;
  unsigned base = 10;
  if (s[0] == '0') {
    if (s.size() >= 3 && Lower(s[1]) == 'b') {
      base = 2;
      s.remove_prefix(2);
    } else if (s.size() >= 3 && Lower(s[1]) == 'o') {
      base = 8;
      s.remove_prefix(2);
    } else if (s.size() >= 3 && Lower(s[1]) == 'x') {
      base = 16;
      s.remove_prefix(2);
    } else {
      // Covers the old octal form: "010" is 8 and "08" is a syntax error. A lone "0" leaves no
      // digits and gives 0, and "0x" ends here and fails on its 'x'.
      base = 8;
      s.remove_prefix(1);
    }
  }
  // The smallest n for which n * base overflows. For base 10 it is 1844674407370955162, and ten
  // times that is just above the 64-bit maximum.
  const uint64_t cutoff = UINT64_MAX / base + 1;
  bool underscores = false;
  for (char c : s) {
    unsigned d;
    if (c == '_') {
      underscores = true;
      continue;
    } else if (c >= '0' && c <= '9') {
      d = c - '0';
    } else if (Lower(c) >= 'a' && Lower(c) <= 'z') {
      d = Lower(c) - 'a' + 10;
    } else {
      return NumError::kSyntax;
    }
    // A letter is worth 10 or more, so this also refuses letters in decimal numbers.
    if (d >= base) return NumError::kSyntax;
    if (n >= cutoff) return NumError::kRange;
    n *= base;
    uint64_t n1 = n + d;
    // The multiplication fitted but the addition may still wrap: 18446744073709551610 + 6 becomes
    // 0.
    if (n1 < n) return NumError::kRange;
    n = n1;
  }
  // Placement is checked only after the digits have been read, so a range error is reported first.
  if (underscores && !UnderscoreOk(s0)) return NumError::kSyntax;
  return NumError::kNone;
}

// strconv.ParseInt(s, 0, 64): decimal, 0x/0o/0b/0 prefixes, a sign and "_"
// separators.
NumError ParseGoInt(std::string_view s, int64_t& value) {
  if (s.empty()) return NumError::kSyntax;
  bool neg = false;
  if (s[0] == '+') {
    s.remove_prefix(1);
  } else if (s[0] == '-') {
    neg = true;
    s.remove_prefix(1);
  }
  uint64_t un;
  NumError e = ParseGoUint(s, un);
  if (e == NumError::kSyntax) return e;
  constexpr uint64_t kCutoff = uint64_t{1} << 63;
  // The negative side reaches one further: -9223372036854775808 is accepted and
  // +9223372036854775808 is out of range.
  if (e == NumError::kRange || (!neg && un >= kCutoff) ||
      (neg && un > kCutoff)) {
    return NumError::kRange;
  }
  // Negated while unsigned, because 2^63 has no positive int64_t form to negate. On any error
  // `value` is left untouched.
  value = neg ? static_cast<int64_t>(0 - un) : static_cast<int64_t>(un);
  return NumError::kNone;
}

// strconv.ParseBool.
std::optional<bool> ParseGoBool(std::string_view s) {
  if (s == "1" || s == "t" || s == "T" || s == "TRUE" || s == "true" ||
      s == "True") {
    return true;
  }
  if (s == "0" || s == "f" || s == "F" || s == "FALSE" || s == "false" ||
      s == "False") {
    return false;
  }
  return std::nullopt;
}

const char* NumErrorText(NumError e) {
  return e == NumError::kRange ? "value out of range" : "parse error";
}

// The value as Go's flag.Value.String() gives it.
std::string ValueText(const Flag& flag) {
  std::string out;
  std::visit([&](auto* p) { AppendValue(out, *p, 'v', false); }, flag.target);
  return out;
}

}  // namespace

void AppendValue(std::string& out, const ServerInfo& info, char verb,
                 bool plus) {
  auto field = [&](const char* name, const auto& value, bool first) {
    if (!first) out += ' ';
    if (plus) {
      out += name;
      out += ':';
    }
    // Picks the overload for the field's own type. With `plus` the result looks like {host:h
    // httpPort:80 ...}, otherwise like {h 80 ...}.
    AppendValue(out, value, verb, plus);
  };
  out += '{';
  field("host", std::string_view(info.host), true);
  field("httpPort", info.http_port, false);
  field("httpsPort", info.https_port, false);
  field("debug", info.debug, false);
  field("showVersion", info.show_version, false);
  field("embedStatic", info.embed_static, false);
  out += '}';
}

std::string OptionsUsage(std::string_view program) {
  // A fresh Options supplies the defaults, so the help does not show values already parsed.
  Options defaults;
  std::vector<Flag> flags = Flags(defaults);
  std::sort(flags.begin(), flags.end(),
            [](const Flag& a, const Flag& b) { return a.name < b.name; });
  std::string out = Sprintf("Usage of %s:\n", program);
  for (const Flag& flag : flags) {
    std::string line = Sprintf("  -%s", flag.name);
    if (std::holds_alternative<std::string*>(flag.target)) line += " string";
    if (std::holds_alternative<int64_t*>(flag.target)) line += " int";
    // One-letter booleans keep their help on the same line.
    line += line.size() <= 4 ? "\t" : "\n    \t";
    for (char c : flag.usage)
      line += c == '\n' ? "\n    \t" : std::string(1, c);
    std::string def = ValueText(flag);
    // Zero values are not shown as defaults.
    if (def != "" && def != "0" && def != "false") {
      if (std::holds_alternative<std::string*>(flag.target)) {
        line += " (default ";
        AppendQuoted(line, def);
        line += ')';
      } else {
        line += Sprintf(" (default %s)", def);
      }
    }
    out += line;
    out += '\n';
  }
  return out;
}

ParseOutcome ParseOptions(std::string_view program,
                          std::span<const std::string> args) {
  ParseOutcome outcome;
  // The table writes straight into outcome.options, so a failure may leave earlier options already
  // set.
  std::vector<Flag> flags = Flags(outcome.options);
  auto fail = [&](std::string message) {
    outcome.diagnostics = message + "\n" + OptionsUsage(program);
    outcome.exit_status = 2;
    return outcome;
  };
  size_t i = 0;
  while (i < args.size()) {
    std::string_view s = args[i];
    // The first word that is not an option ends the parsing, and so does a single "-".
    if (s.size() < 2 || s[0] != '-') break;
    size_t dashes = 1;
    if (s[1] == '-') {
      dashes = 2;
      if (s.size() == 2) {  // "--" ends the options and is consumed
        ++i;
        break;
      }
    }
    std::string_view name = s.substr(dashes);
    // Refuses forms such as "---debug" and "-=1".
    if (name.empty() || name[0] == '-' || name[0] == '=') {
      return fail(Sprintf("bad flag syntax: %s", s));
    }
    ++i;
    std::optional<std::string_view> value;
    // Splits at the first "=", so "-host=a=b" has the value "a=b". "-host=" has an empty value,
    // which is not the same as a missing one.
    if (size_t eq = name.find('='); eq != std::string_view::npos) {
      value = name.substr(eq + 1);
      name = name.substr(0, eq);
    }
    auto flag = std::find_if(flags.begin(), flags.end(),
                             [&](const Flag& f) { return f.name == name; });
    if (flag == flags.end()) {
      // Tested only after the table lookup, so an option registered under either name would take
      // precedence.
      if (name == "help" || name == "h") {
        outcome.diagnostics = OptionsUsage(program);
        outcome.exit_status = 0;
        return outcome;
      }
      return fail(Sprintf("flag provided but not defined: -%s", name));
    }
    // "-debug false" therefore sets debug to true, and "false" then ends the parsing as a plain
    // word. Only "-debug=false" turns it off.
    if (bool** target = std::get_if<bool*>(&flag->target)) {
      // A boolean takes its value only after "="; the next word is not its.
      std::optional<bool> b = value ? ParseGoBool(*value) : true;
      if (!b) {
        return fail(Sprintf("invalid boolean value %q for -%s: parse error",
                            *value, name));
      }
      **target = *b;
    } else {
      // Takes the next word even if it starts with a dash, so "-httpPort -debug" fails on the
      // number "-debug".
      if (!value && i < args.size()) value = args[i++];
      if (!value) return fail(Sprintf("flag needs an argument: -%s", name));
      if (std::string** target = std::get_if<std::string*>(&flag->target)) {
        **target = *value;
      } else {
        int64_t n = 0;
        NumError e = ParseGoInt(*value, n);
        if (e != NumError::kNone) {
          return fail(Sprintf("invalid value %q for flag -%s: %s", *value, name,
                              NumErrorText(e)));
        }
        *std::get<int64_t*>(flag->target) = n;
      }
    }
    // Recorded even when the value given equals the default. For an option given twice, the last
    // value stays.
    outcome.options.passed.emplace(name);
  }
  return outcome;
}

Options ParseCommandLine(int argc, char** argv) {
  std::vector<std::string> args;
  for (int i = 1; i < argc; ++i) args.emplace_back(argv[i]);
  ParseOutcome outcome = ParseOptions(argc > 0 ? argv[0] : "", args);
  // Tests whether a status is present, not its value: help has status 0 and still ends the process
  // here.
  if (outcome.exit_status) {
    std::fputs(outcome.diagnostics.c_str(), stderr);
    std::fflush(stderr);
    std::exit(*outcome.exit_status);
  }
  // A member of a local is not moved by itself on return, so the move is spelled out to avoid a
  // copy.
  return std::move(outcome.options);
}

}  // namespace hallorn
