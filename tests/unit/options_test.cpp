/*
 * Pins down how a command line becomes an options record, down to the exact error and usage texts.
 * Tables pair arguments with expected results and go through one helper that fixes the program
 * name, so the texts can be compared whole. A parse that goes through leaves exit_status testing
 * false and fills the record. A mistake gives status 2 and help gives 0, both with their text in
 * diagnostics. The last test runs the entry point that really ends the process.
 */
#include "app/options.hpp"

#include <gtest/gtest.h>

#include <cstdlib>
#include <string>
#include <vector>

#include "common/format.hpp"

namespace hallorn {
namespace {

// Compared as a whole, so order, tabs and defaults all matter. Options stand in alphabetical
// order. Booleans show no type word, and a default appears only where there is one to show: "/tmp"
// for uploadPath, nothing for the empty configPath.
const char kUsage[] =
    "Usage of ./hallorn:\n"
    "  -configPath string\n"
    "    \tconfig file path\n"
    "  -debug\n"
    "    \tenable debug\n"
    "  -embedStatic\n"
    "    \tembed static file\n"
    "  -host string\n"
    "    \tserver host (default \"0.0.0.0\")\n"
    "  -httpPort int\n"
    "    \tserver port (default 80)\n"
    "  -httpsPort int\n"
    "    \tserver port (default 443)\n"
    "  -tlsPath string\n"
    "    \tcert file path\n"
    "  -uploadPath string\n"
    "    \tupload file path (default \"/tmp\")\n"
    "  -version\n"
    "    \tshow version\n";

// The program name is passed apart from the arguments, so args[0] is already the first option. The
// name must stay the one in the first line of kUsage, or the comparisons of diagnostics fail.
ParseOutcome Parse(std::vector<std::string> args) {
  return ParseOptions("./hallorn", args);
}

TEST(Options, DefaultsWithoutArguments) {
  ParseOutcome r = Parse({});
  ASSERT_FALSE(r.exit_status);
  EXPECT_EQ(r.diagnostics, "");
  // Printing the record checks all six server fields, their names and their order in one
  // comparison. "%+v" prints the names, "%v" below the values alone.
  EXPECT_EQ(Sprintf("%+v", r.options.server),
            "{host:0.0.0.0 httpPort:80 httpsPort:443 debug:false "
            "showVersion:false embedStatic:false}");
  EXPECT_EQ(Sprintf("%v", r.options.server),
            "{0.0.0.0 80 443 false false false}");
  EXPECT_EQ(r.options.config_path, "");
  EXPECT_EQ(r.options.upload_path, "/tmp");
  EXPECT_EQ(r.options.tls_path, "");
  // Defaults fill the record without counting as passed.
  EXPECT_TRUE(r.options.passed.empty());
}

TEST(Options, AcceptedForms) {
  struct Case {
    std::vector<std::string> args;
    std::string server;  // %+v of the record
    std::string config_path, upload_path, tls_path;
    // Names without dashes, in byte order and once each, whatever the order or number of uses:
    // -httpPort given twice is listed once, and "httpPort" comes before "httpsPort" because "P"
    // sorts before "s".
    std::vector<std::string> passed;
  } cases[] = {
      {{"-configPath", "/oem/etc/", "-httpPort=8080", "--httpsPort", "8443",
        "--host=127.0.0.1"},
       "{host:127.0.0.1 httpPort:8080 httpsPort:8443 debug:false "
       "showVersion:false embedStatic:false}",
       "/oem/etc/",
       "/tmp",
       "",
       {"configPath", "host", "httpPort", "httpsPort"}},
      // Presence counts, not the value.
      {{"-configPath", "", "-debug=false"},
       "{host:0.0.0.0 httpPort:80 httpsPort:443 debug:false "
       "showVersion:false embedStatic:false}",
       "",
       "/tmp",
       "",
       {"configPath", "debug"}},
      {{"-debug", "-version", "--embedStatic", "-uploadPath=/data/up",
        "-tlsPath", "/etc/tls/"},
       "{host:0.0.0.0 httpPort:80 httpsPort:443 debug:true "
       "showVersion:true embedStatic:true}",
       "",
       "/data/up",
       "/etc/tls/",
       {"debug", "embedStatic", "tlsPath", "uploadPath", "version"}},
      // A boolean never takes the next word: "false" ends the options.
      {{"-debug", "false", "-httpPort", "1"},
       "{host:0.0.0.0 httpPort:80 httpsPort:443 debug:true "
       "showVersion:false embedStatic:false}",
       "",
       "/tmp",
       "",
       {"debug"}},
      {{"-debug=t", "-version=0", "-embedStatic=TRUE", "-embedStatic=False"},
       "{host:0.0.0.0 httpPort:80 httpsPort:443 debug:true "
       "showVersion:false embedStatic:false}",
       "",
       "/tmp",
       "",
       {"debug", "embedStatic", "version"}},
      // Values that look like options or hold "=" are taken as they are.
      {{"-host", "-debug", "-configPath=a=b"},
       "{host:-debug httpPort:80 httpsPort:443 debug:false "
       "showVersion:false embedStatic:false}",
       "a=b",
       "/tmp",
       "",
       {"configPath", "host"}},
      // "--" ends the options, so do "-" and any other word.
      {{"-httpPort", "81", "--", "-httpsPort", "1"},
       "{host:0.0.0.0 httpPort:81 httpsPort:443 debug:false "
       "showVersion:false embedStatic:false}",
       "",
       "/tmp",
       "",
       {"httpPort"}},
      {{"-", "-debug"},
       "{host:0.0.0.0 httpPort:80 httpsPort:443 debug:false "
       "showVersion:false embedStatic:false}",
       "",
       "/tmp",
       "",
       {}},
      {{"run", "-nosuch"},
       "{host:0.0.0.0 httpPort:80 httpsPort:443 debug:false "
       "showVersion:false embedStatic:false}",
       "",
       "/tmp",
       "",
       {}},
      // Integers as Go reads them; the last occurrence wins.
      {{"-httpPort", "0x1F", "-httpsPort=-0o17", "-httpPort", "0b101"},
       "{host:0.0.0.0 httpPort:5 httpsPort:-15 debug:false "
       "showVersion:false embedStatic:false}",
       "",
       "/tmp",
       "",
       {"httpPort", "httpsPort"}},
      {{"-httpPort", "010", "-httpsPort", "+1_000"},
       "{host:0.0.0.0 httpPort:8 httpsPort:1000 debug:false "
       "showVersion:false embedStatic:false}",
       "",
       "/tmp",
       "",
       {"httpPort", "httpsPort"}},
      {{"-httpPort=0", "-httpsPort=9223372036854775807"},
       "{host:0.0.0.0 httpPort:0 httpsPort:9223372036854775807 debug:false "
       "showVersion:false embedStatic:false}",
       "",
       "/tmp",
       "",
       {"httpPort", "httpsPort"}},
  };
  // The integer cases, worked out: "0x1F" (31) is replaced by the later "0b101" (5), "-0o17" is
  // -(1*8 + 7) = -15, the leading zero makes "010" octal 8, and "+1_000" is 1000. The largest
  // signed 64-bit value still fits.
  for (const Case& c : cases) {
    // All cases share the same check lines, so the label tells which arguments failed.
    std::string label = testing::PrintToString(c.args);
    ParseOutcome r = Parse(c.args);
    // A rejected case ends the test here, with the parser's own message shown, as its record would
    // not be worth comparing.
    ASSERT_FALSE(r.exit_status) << label << r.diagnostics;
    EXPECT_EQ(Sprintf("%+v", r.options.server), c.server) << label;
    EXPECT_EQ(r.options.config_path, c.config_path) << label;
    EXPECT_EQ(r.options.upload_path, c.upload_path) << label;
    EXPECT_EQ(r.options.tls_path, c.tls_path) << label;
    // Copied into a vector so that the container's own iteration order is part of the check.
    EXPECT_EQ(std::vector<std::string>(r.options.passed.begin(),
                                       r.options.passed.end()),
              c.passed)
        << label;
    for (const std::string& name : c.passed) {
      EXPECT_TRUE(r.options.IsFlagPassed(name)) << label << name;
    }
  }
  // The opposite answer: an option that was left out is not reported, even when another one was
  // given.
  EXPECT_FALSE(Parse({"-debug"}).options.IsFlagPassed("configPath"));
}

// Parsing stops at the first mistake, and the message names the option with a single dash even if
// it was typed with two. "08" fails because 8 is no octal digit, and underscores may only stand
// singly between digits. 9223372036854775808 is one past the largest value accepted above, so it
// gets the range message and not "parse error".
TEST(Options, ErrorsEndWithStatusTwoAndTheUsage) {
  struct Case {
    std::vector<std::string> args;
    // The first line only; the loop adds the newline and the usage.
    std::string message;
  } cases[] = {
      {{"-nosuch"}, "flag provided but not defined: -nosuch"},
      {{"--nosuch=1", "-debug"}, "flag provided but not defined: -nosuch"},
      {{"-debug", "-Debug"}, "flag provided but not defined: -Debug"},
      {{"-configPath"}, "flag needs an argument: -configPath"},
      {{"-httpPort", "abc"},
       "invalid value \"abc\" for flag -httpPort: parse error"},
      {{"-httpPort="}, "invalid value \"\" for flag -httpPort: parse error"},
      {{"-httpPort", " 80"},
       "invalid value \" 80\" for flag -httpPort: parse error"},
      {{"-httpPort", "80abc"},
       "invalid value \"80abc\" for flag -httpPort: parse error"},
      {{"-httpPort", "08"},
       "invalid value \"08\" for flag -httpPort: parse error"},
      {{"-httpPort", "1__0"},
       "invalid value \"1__0\" for flag -httpPort: parse error"},
      {{"-httpPort", "_1"},
       "invalid value \"_1\" for flag -httpPort: parse error"},
      {{"-httpPort", "0x"},
       "invalid value \"0x\" for flag -httpPort: parse error"},
      {{"-httpsPort", "9223372036854775808"},
       "invalid value \"9223372036854775808\" for flag -httpsPort: value out "
       "of range"},
      {{"-debug=yes"}, "invalid boolean value \"yes\" for -debug: parse error"},
      {{"-version="}, "invalid boolean value \"\" for -version: parse error"},
      {{"---debug"}, "bad flag syntax: ---debug"},
      {{"-=x"}, "bad flag syntax: -=x"},
  };
  for (const Case& c : cases) {
    std::string label = testing::PrintToString(c.args);
    ParseOutcome r = Parse(c.args);
    EXPECT_EQ(r.exit_status, 2) << label;
    EXPECT_EQ(r.diagnostics, c.message + "\n" + kUsage) << label;
  }
}

// Help counts as asked for, not as a mistake, although the usage does not list it. In the last
// case it comes before "-nosuch", so the unknown option is never reached and the status stays 0.
TEST(Options, HelpPrintsTheUsageAndEndsWithStatusZero) {
  for (auto args :
       std::vector<std::vector<std::string>>{{"-h"},
                                             {"-help"},
                                             {"--help"},
                                             {"--h"},
                                             {"-debug", "-h", "-nosuch"}}) {
    ParseOutcome r = Parse(args);
    EXPECT_EQ(r.exit_status, 0) << testing::PrintToString(args);
    // The usage stands alone here, with no message line before it.
    EXPECT_EQ(r.diagnostics, kUsage);
  }
  EXPECT_EQ(OptionsUsage("./hallorn"), kUsage);
}

// EXPECT_EXIT runs the call in a child process, so ending that process does not end the tests, and
// matches the pattern against its stderr. The name in the usage comes from argv[0], here without
// "./".
TEST(Options, ParseCommandLineExitsWithTheStatus) {
  // Writable arrays, because argv holds char* and string literals are const.
  char program[] = "hallorn";
  char help[] = "-h";
  char unknown[] = "-x";
  // The count passed below is 2: it leaves out the closing null pointer, as for main.
  char* help_argv[] = {program, help, nullptr};
  char* unknown_argv[] = {program, unknown, nullptr};
  EXPECT_EXIT(ParseCommandLine(2, help_argv), testing::ExitedWithCode(0),
              "^Usage of hallorn:\n  -configPath string\n");
  EXPECT_EXIT(ParseCommandLine(2, unknown_argv), testing::ExitedWithCode(2),
              "^flag provided but not defined: -x\nUsage of hallorn:\n");
}

}  // namespace
}  // namespace hallorn
