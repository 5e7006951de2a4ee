#!/usr/bin/env bash
# Installs what is needed, builds and runs every test:
#   1. the unit tests under ThreadSanitizer,
#   2. the fuzz targets (clang, libFuzzer),
#   3. every test (unit, black-box, short fuzz runs) under ASan+UBSan,
#   4. the device's build (armhf): its unit tests under the emulator, a
#      smoke run of its programs compared with step 3's, and its package.
# Each step prints its time; ctest's summaries end steps 1, 3 and 4.
set -euo pipefail
cd "$(dirname "$0")/.."
started=$SECONDS
step_started=$SECONDS
step() {  # the time of the step that ended, then the next one's title
  if ((SECONDS > started)); then
    echo "-- $((SECONDS - step_started)) s (total $((SECONDS - started)) s)"
  fi
  step_started=$SECONDS
  [[ -n ${1:-} ]] && echo "== $1"
  return 0
}
background=""
trap 'step; [[ -n $background ]] && kill -- -"$background" 2>/dev/null; true' EXIT
echo "== setup"
bash scripts/setup.sh --arch armhf
jobs=$(nproc)

# The web front end, the same in every build folder, first.
bash scripts/build_web.sh
# The device's build (step 4) needs nothing from steps 1-3: it runs from
# the start at the lowest priority, on the processor time they leave idle
# (installs, links, tests that wait), and step 4 waits for what is left.
set -m
nice -n 19 bash scripts/build.sh --arch armhf --all \
  -DHALLORN_REFERENCE_BIN="$PWD/build-asan/bin" > build-armhf.log 2>&1 &
background=$!
set +m
# The sanitizer builds only run tests: lighter optimisation and line tables
# build them in about two thirds of the time.
test_flags=(-DCMAKE_BUILD_TYPE=RelWithDebInfo
  "-DCMAKE_CXX_FLAGS_RELWITHDEBINFO=-O1 -g1 -DNDEBUG"
  "-DCMAKE_C_FLAGS_RELWITHDEBINFO=-O1 -g1 -DNDEBUG")

step "unit tests under ThreadSanitizer"
cmake -S . -B build-tsan -G Ninja "${test_flags[@]}" \
  -DHALLORN_SANITIZE=thread -DHALLORN_BENCH=OFF >/dev/null
cmake --build build-tsan
TSAN_OPTIONS="halt_on_error=1 second_deadlock_stack=1" \
  ctest --test-dir build-tsan -L unit --output-on-failure -j "$jobs"

step "fuzz targets"
CC=clang CXX=clang++ cmake -S . -B build-fuzz -G Ninja "${test_flags[@]}" \
  -DHALLORN_FUZZ=ON -DHALLORN_TESTS=OFF -DHALLORN_BENCH=OFF >/dev/null
cmake --build build-fuzz --target fuzzers

step "all tests under AddressSanitizer and UndefinedBehaviorSanitizer"
cmake -S . -B build-asan -G Ninja "${test_flags[@]}" \
  -DHALLORN_SANITIZE=address -DHALLORN_BENCH=OFF \
  -DHALLORN_FUZZ_BIN_DIR="$PWD/build-fuzz/bin" >/dev/null
cmake --build build-asan
ctest --test-dir build-asan --output-on-failure -j "$jobs"

step "the device's build (armhf) under the emulator, and its package"
if ! wait "$background"; then
  background=""
  tail -n 60 build-armhf.log
  echo "the armhf build failed (all of its output: build-armhf.log)" >&2
  exit 1
fi
background=""
ctest --test-dir build-armhf --output-on-failure -j "$jobs"
bash scripts/package.sh --arch armhf --no-build
