#!/usr/bin/env bash
# Throughput of a device-control command through hallorn (GET
# /api/relay?action=on: HTTP, handler, LPUSH onto api-channel) against the
# reference of the same LPUSH sent straight to Redis by redis-benchmark, at
# the same concurrency, in one run. Reports req/s, p99 and their ratio; it
# never fails on the figures.
#   bash bench/control_bench.sh     (CONNECTIONS=64 DURATION=20 HALLORN_BIN=…)
# Runs in a private network namespace, so that its Redis on 127.0.0.1:6379
# (the address hallorn uses) meets nothing of the machine's.
set -euo pipefail
cd "$(dirname "$0")/.."

source bench/common.sh
if [[ -z ${BENCH_INSIDE:-} ]]; then
  bench_install wrk redis-server redis-tools curl util-linux iproute2
  bench_build
fi
bench_in_netns "$0" "$@"
connections=${CONNECTIONS:-64}
duration=${DURATION:-20}
command='{"type":"relay","action":"on","data":{"duration":0}}'
work=$(mktemp -d /tmp/hallorn-bench-docs-XXXXXX)
cp -a docs/etc/. "$work/"
# A model without the screen: the screen driver would need the device's
# fonts and serial port, and has no part in a relay command.
sed -i -e 's/^access_type=.*/access_type=0/' -e 's/^auth_enable=.*/auth_enable=no/' \
  -e 's/^relay_enable=.*/relay_enable=yes/' -e 's/^model=.*/model=X1/' \
  "$work/speaker.conf"

redis-server --bind 127.0.0.1 --port 6379 --save '' --appendonly no \
  --dir "$work" --daemonize no --logfile "$work/redis.log" &
redis_pid=$!
"$HALLORN_BIN/hallorn" -configPath "$work/" -httpPort 18080 -httpsPort 18443 \
  2>"$work/hallorn.log" &
hallorn_pid=$!
trap 'kill $hallorn_pid $redis_pid 2>/dev/null; wait 2>/dev/null; rm -rf "$work"' EXIT

url="http://127.0.0.1:18080/api/relay?action=on"
for i in $(seq 100); do
  [[ $(curl -s "$url" 2>/dev/null) == '{"status":200}' ]] && break
  sleep 0.1
done
pushed=$(redis-cli LINDEX api-channel 0)
[[ $pushed == "$command" ]] || { echo "hallorn does not push: $pushed"; exit 1; }

echo "load before: $(uptime)"
echo "== reference: redis-benchmark LPUSH api-channel, $connections connections"
ref=$(redis-benchmark -q --csv -c "$connections" -n $((duration * 40000)) \
  LPUSH api-channel "$command" | tail -1)
# "test",…,"rps","avg","min","p50","p95","p99","max" (ms); the test name is
# the command and holds commas itself.
ref_rps=$(echo "$ref" | awk -F, '{gsub(/"/, "", $(NF-6)); print $(NF-6)}')
ref_p99=$(echo "$ref" | awk -F, '{gsub(/"/, "", $(NF-1)); print $(NF-1)}')
echo "req/s $ref_rps  p99 ${ref_p99}ms"
redis-cli DEL api-channel >/dev/null

echo "== hallorn: wrk GET /api/relay?action=on, $connections connections, ${duration}s"
out=$(wrk -t2 -c"$connections" -d"${duration}s" --latency "$url")
echo "$out" | grep -E 'Requests/sec|99%|Non-2xx|Socket errors' || true
rps=$(echo "$out" | awk '/Requests\/sec/ {print $2}')
p99=$(echo "$out" | awk '$1 == "99%" {print $2}')
landed=$(redis-cli LLEN api-channel)
if [[ -n ${BASELINE:-} ]]; then
  echo "== hallorn without the bus: wrk GET /api/get-model-info"
  wrk -t2 -c"$connections" -d"${duration}s" --latency \
    "http://127.0.0.1:18080/api/get-model-info" | grep -E 'Requests/sec|99%' || true
fi
echo "commands on api-channel: $landed"
echo "load after: $(uptime)"
awk -v a="$rps" -v b="$ref_rps" -v p="$p99" -v q="$ref_p99" 'BEGIN {
  printf "ratio hallorn/redis-benchmark: %.2f (target >= 0.5); p99 %s vs %sms\n", a / b, p, q }'
echo "hallorn peak RSS: $(awk '/VmHWM/ {print $2}' /proc/$hallorn_pid/status) kB"
