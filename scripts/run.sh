#!/usr/bin/env bash
# Installs what is needed, builds hallorn and inival (no tests, no
# benchmarks) and runs the simulated device in the foreground: its own Redis,
# the device simulator (device/) and hallorn with the web front end on
# HTTP_PORT / HTTPS_PORT (8080 / 8443), in a private mount and pid namespace
# with the host's network. Ctrl-C stops everything; the device's files live
# in a throw-away folder under /tmp, removed at the end.
#   HALLORN_RUN_BIN=dir  run the programs in dir instead (no set-up, no build)
set -euo pipefail
cd "$(dirname "$0")/.."
if [[ $(id -u) -ne 0 ]]; then
  echo "scripts/run.sh needs root (apt-get, and mount namespaces for the device's folders): sudo bash scripts/run.sh" >&2
  exit 1
fi
bin=${HALLORN_RUN_BIN:-}
if [[ -z $bin ]]; then
  bash scripts/setup.sh
  cmake -S . -B build-run -G Ninja -DCMAKE_BUILD_TYPE=RelWithDebInfo \
    -DHALLORN_TESTS=OFF -DHALLORN_BENCH=OFF >/dev/null
  cmake --build build-run --target hallorn inival
  bin=build-run/bin
fi
home=$(mktemp -d /tmp/hallorn-device-XXXXXX)
# A configuration folder named "docs" would select the development layout.
while [[ $home == *docs* ]]; do rmdir "$home"; home=$(mktemp -d /tmp/hallorn-device-XXXXXX); done
trap 'rm -rf "$home"' EXIT
status=0
unshare --mount --pid --fork --kill-child --mount-proc -- /usr/bin/python3 -I \
  device/launch.py --bin "$bin" --home "$home" \
  --http-port "${HTTP_PORT:-8080}" --https-port "${HTTPS_PORT:-8443}" || status=$?
exit "$status"
