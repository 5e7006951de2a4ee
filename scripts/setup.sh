#!/usr/bin/env bash
# Installs every Debian package the build, the tests and the benchmarks need.
#   scripts/setup.sh [--arch armhf|arm64|amd64]...
# Each --arch adds what a build for that processor needs: Debian's cross tool
# chain, the libraries of that architecture beside this machine's
# (multiarch) and the user-mode emulator that runs its programs and tests.
set -euo pipefail
arches=()
while (($#)); do
  case $1 in
    --arch) arches+=("${2:?--arch needs armhf, arm64 or amd64}"); shift 2 ;;
    *) echo "usage: $0 [--arch armhf|arm64|amd64]..." >&2; exit 2 ;;
  esac
done
native=$(dpkg --print-architecture)
update=0
packages=(
  build-essential cmake ninja-build pkg-config git ccache
  clang libclang-rt-14-dev
  libgtest-dev libgmock-dev libbenchmark-dev
  python3 python3-pytest
  python3-redis python3-pil python3-yaml python3-jsonschema
  util-linux iproute2 curl
  redis-server redis-tools
  libboost1.81-dev libboost-json1.81-dev libboost-url1.81-dev
  libssl-dev libnghttp2-dev nghttp2-client openssl
  libhiredis-dev libiniparser-dev
  libfreetype-dev fonts-wqy-microhei
  libcsv-dev libmosquitto-dev mosquitto mosquitto-clients
  libespeak-ng-dev espeak-ng-data
  dpkg-dev lintian
)
# The target's libraries (and the unit tests' framework) for each foreign
# architecture, with its compiler and emulator.
target_libraries=(
  libboost1.81-dev libboost-json1.81-dev libboost-url1.81-dev
  libssl-dev libnghttp2-dev libhiredis-dev libiniparser-dev
  libfreetype-dev libcsv-dev libmosquitto-dev
  libgtest-dev libgmock-dev
)
for arch in "${arches[@]}"; do
  case $arch in
    armhf|arm64) ;;
    amd64) [[ $native == amd64 ]] && continue
           echo "setup: amd64 builds are made on an amd64 machine" >&2; exit 2 ;;
    *) echo "setup: unknown architecture $arch (armhf, arm64, amd64)" >&2; exit 2 ;;
  esac
  [[ $arch == "$native" ]] && continue
  if ! dpkg --print-foreign-architectures | grep -qx "$arch"; then
    dpkg --add-architecture "$arch"
    update=1
  fi
  packages+=("crossbuild-essential-$arch" qemu-user-static)
  packages+=("${target_libraries[@]/%/:$arch}")
done
# Node and npm build the web front end (a Node installed from elsewhere brings
# its own npm, which Debian's npm package would conflict with); Chromium runs
# its browser tests.
command -v node >/dev/null || packages+=(nodejs)
command -v npm >/dev/null || packages+=(npm)
packages+=(chromium)
missing=()
for p in "${packages[@]}"; do
  dpkg-query -W -f='${Status}' "$p" 2>/dev/null | grep -q "install ok installed" || missing+=("$p")
done
((${#missing[@]})) && update=1
if ((update)); then
  export DEBIAN_FRONTEND=noninteractive
  apt-get update -qq
fi
if ((${#missing[@]})); then
  apt-get install -y -qq --no-install-recommends "${missing[@]}"
fi
