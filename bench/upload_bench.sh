#!/usr/bin/env bash
# Uploads of a 64 MB file with curl: hallorn's audio upload (spooled beside
# the slot, then renamed over it) against nginx receiving the same upload
# into a file (client_body_in_file_only), both on one tmpfs, in one run; then
# a firmware upload. Reports throughput, and hallorn's idle and peak RSS.
# Runs as root in a private mount namespace, so that /oem/audio, the upload
# folder and stub device scripts exist for the run only.
#   bash bench/upload_bench.sh       (HALLORN_BIN=… to use a built bin folder)
set -euo pipefail
cd "$(dirname "$0")/.."
source bench/common.sh
if [[ -z ${BENCH_INSIDE:-} ]]; then
  bench_install nginx-light curl
  bench_build
  exec unshare --mount env BENCH_INSIDE=1 HALLORN_BIN="$HALLORN_BIN" \
    bash "$0" "$@"
fi

size_mb=${SIZE_MB:-64}
runs=${RUNS:-3}
work=$(mktemp -d /tmp/hallorn-bench-upload-XXXXXX)
mount -t tmpfs -o size=$((4 * size_mb + 64))m tmpfs "$work"
mkdir -p /oem /etc/scripts
mount -t tmpfs tmpfs /oem
mount -t tmpfs tmpfs /etc/scripts
mkdir -p /oem/audio "$work/upload" "$work/nginx-body"
# /oem/audio on the same file system as nginx's body files.
mount --bind "$work" /oem/audio
for s in upgrade.sh watch.sh webpid.sh; do
  printf '#!/bin/sh\nexit 0\n' >/etc/scripts/$s
  chmod +x /etc/scripts/$s
done
printf '[system]\nmodel=X1\naccess_type=0\n[secret]\nui_username=bench\nui_password=pw\n' \
  >"$work/speaker.conf"
head -c $((size_mb * 1000 * 1000)) /dev/urandom >"$work/src.bin"

"$HALLORN_BIN/hallorn" -configPath "$work/" -httpPort 18180 -httpsPort 18543 \
  -uploadPath "$work/upload" 2>"$work/hallorn.log" &
hallorn_pid=$!
cat >"$work/nginx.conf" <<NGINX
worker_processes 1;
pid $work/nginx.pid;
error_log $work/nginx.err;
events { worker_connections 64; }
http {
  access_log off;
  client_max_body_size 1g;
  server {
    listen 127.0.0.1:18190;
    location /upload {
      client_body_in_file_only on;
      client_body_temp_path $work/nginx-body;
      proxy_pass_request_body off;
      proxy_set_header Content-Length "";
      proxy_pass http://127.0.0.1:18191/done;
    }
  }
  server { listen 127.0.0.1:18191; location /done { return 200 "ok\n"; } }
}
NGINX
nginx -c "$work/nginx.conf"
cleanup() {
  kill $hallorn_pid 2>/dev/null || true
  nginx -c "$work/nginx.conf" -s stop 2>/dev/null || true
}
trap cleanup EXIT

for i in $(seq 100); do
  token=$(curl -sf -d '{"username":"bench","password":"pw"}' \
    http://127.0.0.1:18180/api/login | sed -n 's/.*"token":"\([^"]*\)".*/\1/p') \
    && [[ -n $token ]] && break
  sleep 0.1
done
rss() { awk "/$2/ {print \$2}" "/proc/$1/status"; }
idle=$(rss $hallorn_pid VmRSS)
echo "file: $size_mb MB; hallorn idle RSS: $idle kB"

# curl's average upload speed, in MB/s, of `runs` uploads.
measure() {  # name curl-args...
  local name=$1 total=0 s
  shift
  for i in $(seq "$runs"); do
    s=$(curl -s -o "$work/reply" -w '%{speed_upload}' "$@")
    total=$(awk -v a="$total" -v b="$s" 'BEGIN {print a + b}')
    rm -f "$work/nginx-body"/*
  done
  awk -v t="$total" -v n="$runs" -v name="$name" \
    'BEGIN {printf "%-46s %8.1f MB/s\n", name, t / n / 1e6}'
}
measure "nginx, body into a file (reference)" -F "file=@$work/src.bin" \
  http://127.0.0.1:18190/upload
measure "hallorn /api/upload-audio" -H "Authorization: $token" \
  -F index=1 -F "file=@$work/src.bin" http://127.0.0.1:18180/api/upload-audio
echo "reply: $(cat "$work/reply")"
cmp "$work/src.bin" /oem/audio/1.wav && echo "slot 1 holds the uploaded bytes"
echo "hallorn peak RSS: $(rss $hallorn_pid VmHWM) kB (idle $idle kB)"

# The firmware upload holds 6 s of fixed pauses around the body.
echo "== firmware upload (/api/upgrade)"
curl -s -o "$work/reply" -w 'total %{time_total} s, upload %{speed_upload} B/s\n' \
  -H "Authorization: $token" -F "file=@$work/src.bin" \
  http://127.0.0.1:18180/api/upgrade
echo "reply: $(cat "$work/reply")"
cmp "$work/src.bin" "$work/upload/src.bin" && echo "firmware installed"
echo "hallorn peak RSS: $(rss $hallorn_pid VmHWM) kB (idle $idle kB)"
