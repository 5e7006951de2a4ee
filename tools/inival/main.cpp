// inival: gets or sets one key of an INI file in the device's dialect.
//   inival path get|set section key [value]
// The exit status is 0 in every case; diagnostics go to the log.
#include <signal.h>
#include <spawn.h>
#include <unistd.h>

#include <cstdio>
#include <cstring>
#include <string>

#include "common/log.hpp"
#include "config/ini.hpp"

extern char** environ;

namespace {

void Print(std::string_view text) {
  fwrite(text.data(), 1, text.size(), stdout);
  fflush(stdout);
}

// Flushes the file system in the background; the tool does not wait for it.
// Like the service's programs, sync gets only descriptors 0-2 of whoever ran
// the tool, default signal dispositions and an empty mask.
void StartSync() {
  char name[] = "sync";
  char* argv[] = {name, nullptr};
  posix_spawn_file_actions_t actions;
  posix_spawn_file_actions_init(&actions);
  posix_spawn_file_actions_addclosefrom_np(&actions, STDERR_FILENO + 1);
  posix_spawnattr_t attr;
  posix_spawnattr_init(&attr);
  sigset_t empty, all;
  sigemptyset(&empty);
  std::memset(&all, 0xff, sizeof all);  // sigfillset skips libc's own two
  posix_spawnattr_setsigmask(&attr, &empty);
  posix_spawnattr_setsigdefault(&attr, &all);
  posix_spawnattr_setflags(&attr,
                           POSIX_SPAWN_SETSIGMASK | POSIX_SPAWN_SETSIGDEF);
  pid_t pid;
  posix_spawnp(&pid, "sync", &actions, &attr, argv, environ);
  posix_spawn_file_actions_destroy(&actions);
  posix_spawnattr_destroy(&attr);
}

int Run(int argc, char** argv) {
  using namespace hallorn;
  SetLogLevel(LogLevel::kDebug);
  SetLogReportCaller(true);

  if (argc - 1 < 4) {
    LogError("usage: inival [filepath] [set/get] [section] [key] [value]");
    return 0;
  }
  const std::string path = argv[1];
  const std::string action = argv[2];
  const std::string section = argv[3];
  const std::string key = argv[4];
  const char* missing[] = {"need file path", "need action", "need section",
                           "need key"};
  for (int i = 0; i < 4; ++i) {
    if (argv[i + 1][0] == '\0') {
      Print(missing[i]);
      return 0;
    }
  }
  std::string value = (argc - 1 == 5) ? argv[5] : "";

  Result<ini::Document> doc = ini::LoadFile(path, ini::kToolReadOptions);
  if (!doc.ok()) {
    LogError("Fail to read file %s: %v", path, doc.error());
    return 0;
  }
  if (action == "get") {
    Print(doc->Get(section, key));
  } else if (action == "set") {
    // Such a name would be written as a line that no longer reads back.
    if (!ini::IsWritableName(section) || !ini::IsWritableKeyName(key) ||
        !ini::IsWritableValue(value)) {
      LogError("cannot write [%s] %s=%q", section, key, value);
      return 0;
    }
    doc->Set(section, key, value);
    // Logged only: the caller's exit status stays 0 either way.
    if (Error e = ini::WriteFileAtomic(path, doc->Render())) {
      LogError("write %s: %v", path, e);
    }
    StartSync();
  } else {
    LogError("error action %s", action);
  }
  return 0;
}

}  // namespace

int main(int argc, char** argv) { return Run(argc, argv); }
