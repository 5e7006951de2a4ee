// Device commands of the announcer. Each runs through /bin/sh in a process
// group of its own with a deadline: at the deadline the whole group is
// stopped, so a hung player or script cannot keep the program, and with it
// the amplifier, on. Not thread-safe: the program is single-threaded.
#pragma once

#include <chrono>
#include <cstddef>
#include <optional>
#include <string>

namespace ipannounce {

// Call once before the first command: children are waited for through
// SIGCHLD, which this blocks for the calling thread.
void PrepareChildWaits();

// Runs the command line and waits for its end or its deadline. True when it
// ended by itself in time (whatever its exit status).
bool RunShell(const char* command, std::chrono::milliseconds deadline);

// Runs the command line and keeps the start of its standard output: the
// bytes up to and including the first line feed, at most max_bytes of them
// (what fgets reads with a buffer of max_bytes + 1). Nothing when the
// command wrote nothing before its end or deadline.
std::optional<std::string> RunShellFirstLine(
    const char* command, size_t max_bytes, std::chrono::milliseconds deadline);

}  // namespace ipannounce
