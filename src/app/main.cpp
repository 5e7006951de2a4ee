// hallorn: the management service of the SIP loudspeaker.
#include <csignal>

#include "app/options.hpp"
#include "app/service.hpp"

int main(int argc, char** argv) {
  // A peer that goes away mid-write (Redis restarted, a client hanging up)
  // must give a write error, not end the service.
  std::signal(SIGPIPE, SIG_IGN);
  return hallorn::RunService(hallorn::ParseCommandLine(argc, argv));
}
