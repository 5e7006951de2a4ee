// The hallorn service: start-up in its fixed order, then the two web servers
// and the background tasks for the life of the process.
#pragma once

#include "app/options.hpp"

namespace hallorn {

// The version line ("gitCommitCode: …, buildDateTime: … …").
std::string VersionLine();

// Runs the service from its parsed command line until SIGTERM or SIGINT;
// returns the exit status (also for the start-up outcomes that end the
// process at once). A stop lets requests in progress finish for up to 10 s,
// then stops the background services and joins every thread.
int RunService(const Options& options);

}  // namespace hallorn
