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

// Call once before anything else. Children are waited for through SIGCHLD.
// Commands run in process groups of their own, so a SIGTERM, SIGINT or
// SIGHUP meant for this program's group would not reach them: such a signal
// stops the running command instead and is kept for ExitStatus.
void PrepareChildWaits();

// The stop signal received so far, or 0.
int StopSignal();

// Waits the given time; false as soon as a stop signal comes.
bool Pause(std::chrono::milliseconds time);

// After a stop signal: ends the program by that signal. Otherwise returns
// status.
int ExitStatus(int status);

// Runs the command line and waits for its end or its deadline. True when it
// ended by itself in time (whatever its exit status). After a stop signal
// only commands marked even_when_stopped run.
bool RunShell(const char* command, std::chrono::milliseconds deadline,
              bool even_when_stopped = false);

// Runs the command line and keeps the start of its standard output: the
// bytes up to and including the first line feed, at most max_bytes of them
// (what fgets reads with a buffer of max_bytes + 1). Nothing when the
// command wrote nothing before its end, deadline or a stop signal.
std::optional<std::string> RunShellFirstLine(
    const char* command, size_t max_bytes, std::chrono::milliseconds deadline);

}  // namespace ipannounce
