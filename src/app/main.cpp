// hallorn: the management service of the SIP loudspeaker.
#include "app/options.hpp"
#include "app/service.hpp"

int main(int argc, char** argv) {
  return hallorn::RunService(hallorn::ParseCommandLine(argc, argv));
}
