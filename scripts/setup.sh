#!/usr/bin/env bash
# Installs every Debian package the build, the tests and the benchmarks need.
set -euo pipefail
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
  libcsv-dev
)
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
if ((${#missing[@]})); then
  export DEBIAN_FRONTEND=noninteractive
  apt-get update -qq
  apt-get install -y -qq --no-install-recommends "${missing[@]}"
fi
