#!/usr/bin/env bash
# Load test of hallorn against nginx serving the same reply body as a static
# file, on loopback, in one run. Reports req/s, latency and peak RSS.
#   bash bench/http_bench.sh        (builds, installs wrk, nginx-light, h2load)
set -euo pipefail
cd "$(dirname "$0")/.."
source bench/common.sh
bench_install wrk nginx-light nghttp2-client curl
bench_build

duration=${DURATION:-20}
path=/api/get-model-info
work=$(mktemp -d /tmp/hallorn-bench-docs-XXXXXX)
cp -a docs/etc/. "$work/"
# A model without the serial screen: the screen model wants the device's
# fonts, which a development machine does not have.
sed -i 's/^access_type=.*/access_type=0/; s/^model=.*/model=X1/; s/^ui_model=.*/ui_model=X1/' \
  "$work/speaker.conf"

"$HALLORN_BIN/hallorn" -configPath "$work/" -httpPort 18080 -httpsPort 18443 \
  -embedStatic 2>"$work/hallorn.log" &
hallorn_pid=$!
mkdir -p "$work/tls"
openssl req -x509 -newkey rsa:2048 -nodes -keyout "$work/tls/server.key" \
  -out "$work/tls/server.crt" -days 30 -subj /CN=bench 2>/dev/null
mkdir -p "$work/h2"
"$HALLORN_BIN/hallorn" -configPath "$work/h2/" -httpPort 18081 -httpsPort 18444 \
  -tlsPath "$work/tls/" 2>"$work/hallorn-h2.log" &
h2_pid=$!

mkdir -p "$work/www/api"
for i in $(seq 50); do
  curl -sf "http://127.0.0.1:18080$path" >"$work/www/api/get-model-info" && break
  sleep 0.2
done
cat >"$work/nginx.conf" <<NGINX
worker_processes auto;
pid $work/nginx.pid;
error_log $work/nginx.err;
events { worker_connections 1024; }
http {
  access_log off;
  default_type application/json;
  server { listen 127.0.0.1:18090; root $work/www; }
}
NGINX
nginx -c "$work/nginx.conf"
trap 'kill $hallorn_pid $h2_pid 2>/dev/null; nginx -c "$work/nginx.conf" -s stop 2>/dev/null || true' EXIT

rss_kb() { awk '/VmHWM/ {print $2}' "/proc/$1/status"; }
idle_rss() { awk '/VmRSS/ {print $2}' "/proc/$1/status"; }
echo "hallorn idle RSS: $(idle_rss $hallorn_pid) kB"

run_wrk() {  # name url [wrk options]
  echo "== $1"
  wrk -t2 -c64 -d"${duration}s" --latency "${@:3}" "$2" | \
    grep -E 'Requests/sec|50%|99%|Non-2xx|Socket errors'
}
run_wrk "nginx (static file, reference)" "http://127.0.0.1:18090$path"
run_wrk "hallorn HTTP/1.1" "http://127.0.0.1:18080$path"
# The same through the token check: a session's token, then an API key.
token=$(curl -s -d '{"username":"admin","password":"admin"}' \
  http://127.0.0.1:18080/api/login | sed 's/.*"token":"\([^"]*\)".*/\1/')
key=$(curl -s -H "Authorization: $token" -d '{"name":"bench","role":"viewer"}' \
  http://127.0.0.1:18080/api/create-api-key | sed 's/.*"key":"\([^"]*\)".*/\1/')
run_wrk "hallorn HTTP/1.1, /api/version with a session token" \
  "http://127.0.0.1:18080/api/version" -H "Authorization: $token"
run_wrk "hallorn HTTP/1.1, /api/version with an API key" \
  "http://127.0.0.1:18080/api/version" -H "Authorization: $key"
run_wrk "hallorn HTTPS (HTTP/1.1)" "https://127.0.0.1:18443$path"
echo "hallorn peak RSS: $(rss_kb $hallorn_pid) kB"
echo "== hallorn HTTP/2 (h2load, -tlsPath server)"
h2load -n 200000 -c 64 -m 10 -t 2 "https://127.0.0.1:18444$path" | \
  grep -E 'finished in|requests:|time for request'
echo "hallorn (h2) peak RSS: $(rss_kb $h2_pid) kB"

# A flood of failed logins on 1,000 connections: the handler threads stay
# under their cap, memory stays small and a normal request is still served.
flood=${FLOOD:-60}
ulimit -n "$(ulimit -Hn)"
cat >"$work/login.lua" <<'LUA'
wrk.method = "POST"
wrk.body = '{"username":"admin","password":"wrong"}'
wrk.headers["Content-Type"] = "application/json"
LUA
echo "== 1,000 connections of failed logins, ${flood}s"
echo 0 >"$work/threads"
(
  peak=0
  while kill -0 "$hallorn_pid" 2>/dev/null && [[ ! -e $work/flood.done ]]; do
    t=$(awk '/^Threads/ {print $2}' "/proc/$hallorn_pid/status")
    ((t > peak)) && peak=$t && echo "$peak" >"$work/threads"
    sleep 0.2
  done
) &
sampler=$!
wrk -t2 -c1000 -d"${flood}s" -s "$work/login.lua" \
  "http://127.0.0.1:18080/api/login" >"$work/flood.out" 2>&1 &
flood_pid=$!
sleep $((flood / 2))
# From another address: one address may hold only a share of the
# connections, so the flooding one is refused by design.
probe=$(curl -s --interface 127.0.0.2 -o /dev/null -w '%{http_code} %{time_total}' \
  "http://127.0.0.1:18080$path")
wait $flood_pid
touch "$work/flood.done"
wait $sampler
grep -E 'Requests/sec|Non-2xx|Socket errors' "$work/flood.out" || true
echo "GET $path from 127.0.0.2 during the flood: $probe (status, seconds)"
echo "hallorn peak threads: $(cat "$work/threads"); peak RSS: $(rss_kb $hallorn_pid) kB"
sleep 1
echo "hallorn RSS after the flood: $(idle_rss $hallorn_pid) kB"
