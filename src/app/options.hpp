// hallorn's command line. The options follow the rules of Go's flag package,
// which the device's start scripts and users already rely on: one or two
// leading dashes, "-name value" or "-name=value", booleans switched on by
// "-name" alone, parsing ends at the first non-option word or after "--",
// and the usage text of flag.PrintDefaults.
#pragma once

#include <cstdint>
#include <optional>
#include <set>
#include <span>
#include <string>
#include <string_view>

namespace hallorn {

// The server settings record, filled from the command line.
struct ServerInfo {
  std::string host = "0.0.0.0";
  int64_t http_port = 80;
  int64_t https_port = 443;
  bool debug = false;  // only logged; debug mode follows IsFlagPassed("debug")
  bool show_version = false;
  bool embed_static = false;
};

// %v gives "{0.0.0.0 80 443 false false false}", %+v the same with the
// record's field names: "{host:0.0.0.0 httpPort:80 ...}".
void AppendValue(std::string& out, const ServerInfo& info, char verb,
                 bool plus);

struct Options {
  ServerInfo server;
  std::string config_path;  // a plain prefix: file names are appended to it
  std::string upload_path = "/tmp";
  std::string tls_path;  // a plain prefix for server.crt and server.key
  // Names (without dashes) of the options the command line set.
  std::set<std::string, std::less<>> passed;

  // True when the command line set the option, whatever its value.
  bool IsFlagPassed(std::string_view name) const {
    return passed.contains(name);
  }
};

struct ParseOutcome {
  Options options;
  // Set when the process must end at once: 0 after -h/-help, 2 after an
  // unknown option or a value that does not parse.
  std::optional<int> exit_status;
  // What goes to standard error: the error line (if any) and the usage.
  std::string diagnostics;
};

// Parses the arguments after the program name; `program` names the program
// in the usage's first line. Prints nothing and never exits.
ParseOutcome ParseOptions(std::string_view program,
                          std::span<const std::string> args);

// The option list as printed for -h and after errors, first line included.
std::string OptionsUsage(std::string_view program);

// For main: parses argv; on help or error writes the diagnostics to standard
// error and ends the process with the outcome's status.
Options ParseCommandLine(int argc, char** argv);

}  // namespace hallorn
