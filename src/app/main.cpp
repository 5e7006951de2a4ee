// hallorn: the management service of the SIP loudspeaker.
#include <malloc.h>
#include <pthread.h>

#include <csignal>
#include <cstddef>
#include <string_view>

#include "app/options.hpp"
#include "app/service.hpp"
#include "speech/synthesizer.hpp"

namespace {

#if defined(__SANITIZE_ADDRESS__) || defined(__SANITIZE_THREAD__)
#define HALLORN_SANITIZED 1
#elif defined(__has_feature)
#if __has_feature(address_sanitizer) || __has_feature(thread_sanitizer)
#define HALLORN_SANITIZED 1
#endif
#endif

// The service's threads wait on sockets, timers and queues with shallow
// stacks: half a megabyte of address space each instead of the default
// 8 MB. (Sanitizers need their deeper stacks.)
constexpr size_t kThreadStack = size_t{512} << 10;
// One malloc arena per core of the device: each arena keeps its own free
// memory, and the default allows eight per core.
constexpr int kMallocArenas = 2;

// Memory settings of the process, made before any thread starts.
void SetMemoryDefaults() {
  mallopt(M_ARENA_MAX, kMallocArenas);
#ifndef HALLORN_SANITIZED
  pthread_attr_t attr;
  if (pthread_attr_init(&attr) == 0) {
    if (pthread_attr_setstacksize(&attr, kThreadStack) == 0) {
      pthread_setattr_default_np(&attr);
    }
    pthread_attr_destroy(&attr);
  }
#endif
}

}  // namespace

int main(int argc, char** argv) {
  // The service starts itself this way to render speech (see
  // speech/synthesizer.hpp).
  if (argc > 1 &&
      std::string_view(argv[1]) == hallorn::speech::kSynthesizeFlag) {
    return hallorn::speech::SynthesizerMain(argc, argv);
  }
  SetMemoryDefaults();
  // A peer that goes away mid-write (Redis restarted, a client hanging up)
  // must give a write error, not end the service.
  std::signal(SIGPIPE, SIG_IGN);
  return hallorn::RunService(hallorn::ParseCommandLine(argc, argv));
}
