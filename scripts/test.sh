#!/usr/bin/env bash
# Installs what is needed, builds and runs every test:
#   1. the unit tests under ThreadSanitizer,
#   2. the fuzz targets (clang, libFuzzer),
#   3. every test (unit, black-box, short fuzz runs) under ASan+UBSan.
# The last lines are ctest's summary of step 3.
set -euo pipefail
cd "$(dirname "$0")/.."
bash scripts/setup.sh
jobs=$(nproc)
# The sanitizer builds only run tests: lighter optimisation and line tables
# build them in about two thirds of the time.
test_flags=(-DCMAKE_BUILD_TYPE=RelWithDebInfo
  "-DCMAKE_CXX_FLAGS_RELWITHDEBINFO=-O1 -g1 -DNDEBUG"
  "-DCMAKE_C_FLAGS_RELWITHDEBINFO=-O1 -g1 -DNDEBUG")

echo "== unit tests under ThreadSanitizer"
cmake -S . -B build-tsan -G Ninja "${test_flags[@]}" \
  -DHALLORN_SANITIZE=thread -DHALLORN_BENCH=OFF >/dev/null
cmake --build build-tsan
TSAN_OPTIONS="halt_on_error=1 second_deadlock_stack=1" \
  ctest --test-dir build-tsan -L unit --output-on-failure -j "$jobs"

echo "== fuzz targets"
CC=clang CXX=clang++ cmake -S . -B build-fuzz -G Ninja "${test_flags[@]}" \
  -DHALLORN_FUZZ=ON -DHALLORN_TESTS=OFF -DHALLORN_BENCH=OFF >/dev/null
cmake --build build-fuzz --target fuzzers

echo "== all tests under AddressSanitizer and UndefinedBehaviorSanitizer"
cmake -S . -B build-asan -G Ninja "${test_flags[@]}" \
  -DHALLORN_SANITIZE=address -DHALLORN_BENCH=OFF \
  -DHALLORN_FUZZ_BIN_DIR="$PWD/build-fuzz/bin" >/dev/null
cmake --build build-asan
ctest --test-dir build-asan --output-on-failure -j "$jobs"
