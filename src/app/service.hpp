// The hallorn service: start-up in its fixed order, then the two web servers
// and the background tasks for the life of the process.
#pragma once

#include "app/options.hpp"

namespace hallorn {

// The version line ("gitCommitCode: …, buildDateTime: … …").
std::string VersionLine();

// Runs the service from its parsed command line. Returns only for the
// start-up outcomes that end the process (its exit status); otherwise it
// serves until the process is killed.
int RunService(const Options& options);

}  // namespace hallorn
