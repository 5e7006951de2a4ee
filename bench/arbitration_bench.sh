#!/usr/bin/env bash
# Events per second through the volume arbitration (volume-event-channel in,
# volume-value-channel out, one publication per event) against
# redis-benchmark's PUBLISH rate on one connection, in one run. Figures only.
#   bash bench/arbitration_bench.sh      (EVENTS=20000 HALLORN_BIN=…)
# Runs in a private network namespace so that its Redis on 127.0.0.1:6379
# meets nothing of the machine's.
set -euo pipefail
cd "$(dirname "$0")/.."

source bench/common.sh
if [[ -z ${BENCH_INSIDE:-} ]]; then
  bench_install redis-server redis-tools python3 util-linux iproute2
  bench_build
fi
bench_in_netns "$0" "$@"
events=${EVENTS:-20000}
work=$(mktemp -d /tmp/hallorn-bench-docs-XXXXXX)
cp -a docs/etc/. "$work/"
cat >"$work/volctrl.conf" <<'CONF'
[volume]
sip_volume=50
multicast_1_volume=20
[priority]
value={"mebers":[{"priority":1,"name":"SIP"},{"priority":2,"name":"MULTICAST"}]}
CONF
redis-server --bind 127.0.0.1 --port 6379 --save '' --appendonly no \
  --dir "$work" --daemonize no --logfile "$work/redis.log" &
redis_pid=$!
sleep 0.3
"$HALLORN_BIN/hallorn" -configPath "$work/" -httpPort 18080 -httpsPort 18443 \
  2>"$work/hallorn.log" &
hallorn_pid=$!
trap 'kill $hallorn_pid $redis_pid 2>/dev/null; wait 2>/dev/null; rm -rf "$work"' EXIT
for i in $(seq 100); do
  [[ $(redis-cli PUBSUB NUMSUB volume-event-channel | tail -1) == 1 ]] && break
  sleep 0.1
done

echo "== reference: redis-benchmark PUBLISH, 1 connection"
redis-benchmark -q -c 1 -n $((events * 2)) PUBLISH volume-event-channel-ref x | tr "\r" "\n" | tail -1

echo "== arbitration: $events events, each answered by one publication"
/usr/bin/python3 - "$events" <<'PY'
import socket, sys, time
n = int(sys.argv[1])

def resp(*args):
    out = b"*%d\r\n" % len(args)
    for a in args:
        a = a.encode()
        out += b"$%d\r\n%s\r\n" % (len(a), a)
    return out

sub = socket.create_connection(("127.0.0.1", 6379))
sub.sendall(resp("SUBSCRIBE", "volume-value-channel"))
sub.recv(4096)
pub = socket.create_connection(("127.0.0.1", 6379))
# SIP plays throughout; MULTICAST toggles, so every event publishes.
pub.sendall(resp("PUBLISH", "volume-event-channel", '{"name":"SIP","action":"on"}'))
pub.recv(4096)
time.sleep(0.2)
batch = b"".join(
    resp("PUBLISH", "volume-event-channel",
         '{"name":"MULTICAST","action":"%s"}' % ("on" if i % 2 == 0 else "off"))
    for i in range(n))
start = time.monotonic()
pub.sendall(batch)
seen, buf = 0, b""
sub.settimeout(30)
while seen < n:
    data = sub.recv(1 << 16)
    if not data:
        break
    buf += data
    seen = buf.count(b"volume-value-channel")
elapsed = time.monotonic() - start
print(f"{seen} publications in {elapsed:.2f} s: {seen / elapsed:.0f} events/s")
PY
