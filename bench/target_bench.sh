#!/usr/bin/env bash
# The device's build under the emulator: for each bin folder given (builds
# of one processor with different flags, say), the programs' stripped sizes,
# the time from start to the first answered request, the idle RSS of the
# emulated process, and requests per second of a small API reply and of the
# embedded front end's page (wrk, 4 connections, DURATION s each). The
# emulator's speed is not the device's: compare the folders with each other.
#   bash bench/target_bench.sh build-armhf/bin build-armhf-o2/bin ...
set -euo pipefail
cd "$(dirname "$0")/.."
source bench/common.sh
bench_install wrk curl qemu-user-static bc file
duration=${DURATION:-10}
port=18090

for bin in "$@"; do
  case $(file -b "$bin/hallorn") in
    *ARM\ aarch64*) run=(qemu-aarch64-static) ;;
    *ARM*) run=(qemu-arm-static) ;;
    *) run=() ;;
  esac
  work=$(mktemp -d /tmp/hallorn-bench-docs-XXXXXX)
  cp -a docs/etc/. "$work/"
  sed -i 's/^access_type=.*/access_type=0/; s/^model=.*/model=X1/; s/^ui_model=.*/ui_model=X1/' \
    "$work/speaker.conf"
  t0=$(date +%s.%N)
  "${run[@]}" "$bin/hallorn" -configPath "$work/" -httpPort $port -httpsPort $((port + 1)) \
    2>"$work/hallorn.log" &
  pid=$!
  until curl -sf -o /dev/null "http://127.0.0.1:$port/api/get-model-info"; do
    kill -0 $pid 2>/dev/null || { cat "$work/hallorn.log"; exit 1; }
    sleep 0.05
  done
  t1=$(date +%s.%N)
  sleep 2
  rss=$(awk '/^VmRSS/{print $2}' /proc/$pid/status)
  # Requests per second, and the service's processor time per request
  # (user + system, from /proc), which a busy machine disturbs less.
  load() {  # URL [wrk options]: "<req/s> <CPU µs per request>"
    local url=$1 before after out
    shift
    before=$(awk '{print $14 + $15}' /proc/$pid/stat)
    out=$(wrk -t1 -c4 -d"${duration}s" "$@" "$url")
    after=$(awk '{print $14 + $15}' /proc/$pid/stat)
    echo "$out" | awk -v ticks=$((after - before)) -v hz="$(getconf CLK_TCK)" '
      / requests in /{n = $1} /Requests\/sec/{rps = $2}
      END {printf "%s req/s, %.0f CPU-us/req", rps, ticks / hz * 1e6 / n}'
  }
  api=$(load "http://127.0.0.1:$port/api/get-model-info")
  page=$(load "http://127.0.0.1:$port/" -H 'Accept-Encoding: gzip')
  kill $pid; wait $pid 2>/dev/null || true
  sizes=$(stat -c '%n=%s' "$bin/hallorn" "$bin/inival" "$bin/ipannounce" | sed 's,.*/,,' | tr '\n' ' ')
  printf '%s: %sstart %.2f s, idle RSS %s KiB, get-model-info %s, / %s (load %s)\n' \
    "$bin" "$sizes" "$(echo "$t1 - $t0" | bc)" "$rss" "$api" "$page" "$(cut -d' ' -f1-3 /proc/loadavg)"
  rm -rf "$work"
  port=$((port + 10))
done
