#!/usr/bin/env bash
# Builds the programs.
#   scripts/build.sh                  build/bin: this machine, optimised, with
#                                     debug information (development).
#   scripts/build.sh --arch ARCH      build-ARCH/bin: the device's build for
#                                     ARCH (armhf, arm64 or amd64): Release,
#                                     sized down, stripped, each program's
#                                     debug information in bin/<program>.debug.
#   scripts/build.sh --arch ARCH --all  also the unit tests (run under the
#                                     emulator for a foreign ARCH).
# Arguments from -D on are handed to cmake (-DHALLORN_REFERENCE_BIN=… names
# a build for this machine, which the smoke run of a foreign build compares
# against).
set -euo pipefail
cd "$(dirname "$0")/.."
arch=""
all=0
cmake_args=()
while (($#)); do
  case $1 in
    --arch) arch=${2:?--arch needs armhf, arm64 or amd64}; shift 2 ;;
    --all) all=1; shift ;;
    -D*) cmake_args+=("$1"); shift ;;
    *) echo "usage: $0 [--arch armhf|arm64|amd64 [--all]]" >&2; exit 2 ;;
  esac
done

if [[ -z $arch ]]; then
  cmake -S . -B build -G Ninja -DCMAKE_BUILD_TYPE=RelWithDebInfo >/dev/null
  cmake --build build
  exit 0
fi

bash scripts/setup.sh --arch "$arch"
native=$(dpkg --print-architecture)
toolchain=()
case $arch in
  "$native") ;;
  armhf|arm64) toolchain=(-DCMAKE_TOOLCHAIN_FILE="$PWD/cmake/toolchain-$arch.cmake") ;;
  *) echo "build: unknown architecture $arch" >&2; exit 2 ;;
esac
cmake -S . -B "build-$arch" -G Ninja "${toolchain[@]}" \
  -DCMAKE_BUILD_TYPE=Release -DHALLORN_SPLIT_DEBUG=ON -DHALLORN_BENCH=OFF \
  "${cmake_args[@]}" >/dev/null
if ((all)); then
  cmake --build "build-$arch"
else
  cmake --build "build-$arch" --target hallorn inival ipannounce
fi
