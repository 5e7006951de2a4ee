#!/usr/bin/env bash
# Uploads of a 64 MB file with curl: hallorn's audio upload (spooled beside
# the slot, fsync, then renamed over it) against nginx receiving the same
# upload into a file (client_body_in_file_only, no fsync), both on one file
# system, in one run; then a firmware upload. Reports what it measured:
# nginx's body settings, the file system of both destinations, the load
# before and after, throughput (nginx also with the fsync of its file
# added, hallorn's equal), CPU time per MB of each server, and hallorn's
# idle and peak RSS.
# Runs as root in a private mount namespace, so that /oem/audio, the upload
# folder and stub device scripts exist for the run only.
#   bash bench/upload_bench.sh   (HALLORN_BIN=… a built bin folder;
#     BENCH_FS=disk: both destinations on the disk under /var/tmp instead
#     of a tmpfs; NGINX_BODY_BUFFER=64k: nginx's client_body_buffer_size)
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
fs=${BENCH_FS:-tmpfs}
body_buffer=${NGINX_BODY_BUFFER:-}
if [[ $fs == disk ]]; then
  work=$(mktemp -d /var/tmp/hallorn-bench-upload-XXXXXX)
  chmod 1777 "$work"  # as a tmpfs root is: nginx's workers write there
else
  work=$(mktemp -d /tmp/hallorn-bench-upload-XXXXXX)
  mount -t tmpfs -o size=$((4 * size_mb + 64))m tmpfs "$work"
fi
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
      client_body_in_file_only on;${body_buffer:+
      client_body_buffer_size $body_buffer;}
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
  if [[ $fs == disk ]]; then sleep 0.2; rm -rf "$work"; fi
}
trap cleanup EXIT

for i in $(seq 100); do
  token=$(curl -sf -d '{"username":"bench","password":"pw"}' \
    http://127.0.0.1:18180/api/login | sed -n 's/.*"token":"\([^"]*\)".*/\1/p') \
    && [[ -n $token ]] && break
  sleep 0.1
done
rss() { awk "/$2/ {print \$2}" "/proc/$1/status"; }
# User plus system CPU time of a process, in clock ticks.
cpu_ticks() { awk '{print $14 + $15}' "/proc/$1/stat"; }
nginx_worker=$(pgrep -P "$(cat "$work/nginx.pid")" | head -1)
idle=$(rss $hallorn_pid VmRSS)
nginx -v 2>&1
echo "nginx: client_body_in_file_only on, client_body_buffer_size" \
  "${body_buffer:-default (16k on 64-bit)}, temp path $work/nginx-body," \
  "no fsync of the body file"
echo "file systems: nginx body $(stat -f -c %T "$work/nginx-body")," \
  "/oem/audio $(stat -f -c %T /oem/audio) ($fs)"
echo "hallorn: spool file beside the slot, fsync, rename, fsync of the folder"
echo "load before: $(uptime)"
echo "file: $size_mb MB; hallorn idle RSS: $idle kB"

# Mean upload speed in MB/s (file bytes over curl's time until the reply)
# of `runs` uploads, with the CPU time per MB the server process spent; for
# nginx also the speed with an fsync of its body file added (what hallorn
# does before it answers).
measure() {  # name pid curl-args...
  local name=$1 pid=$2 total=0 synced=0 s t f c0 c1 bytes
  shift 2
  bytes=$(stat -c %s "$work/src.bin")
  c0=$(cpu_ticks "$pid")
  for i in $(seq "$runs"); do
    s=$(curl -s -o "$work/reply" -w '%{time_total}' "$@")
    total=$(awk -v a="$total" -v t="$s" -v b="$bytes" 'BEGIN {print a + b / t}')
    f=$(ls "$work/nginx-body"/* 2>/dev/null | head -1 || true)
    if [[ -n $f ]]; then
      t=$(python3 -c 'import os, sys, time
fd = os.open(sys.argv[1], os.O_RDONLY); t = time.monotonic(); os.fsync(fd)
print(time.monotonic() - t)' "$f")
      synced=$(awk -v a="$synced" -v s="$s" -v t="$t" -v b="$bytes" \
        'BEGIN {print a + b / (s + t)}')
    fi
    rm -f "$work/nginx-body"/*
  done
  c1=$(cpu_ticks "$pid")
  awk -v t="$total" -v n="$runs" -v name="$name" -v c=$((c1 - c0)) \
    -v hz="$(getconf CLK_TCK)" -v mb=$((size_mb * runs)) \
    'BEGIN {printf "%-40s %8.1f MB/s  CPU %.2f ms/MB\n", name, t / n / 1e6,
            c * 1000 / hz / mb}'
  if [[ $synced != 0 ]]; then
    awk -v t="$synced" -v n="$runs" -v name="  with an fsync of its file added" \
      'BEGIN {printf "%-40s %8.1f MB/s\n", name, t / n / 1e6}'
  fi
}
measure "nginx, body into a file (reference)" "$nginx_worker" \
  -F "file=@$work/src.bin" http://127.0.0.1:18190/upload
measure "hallorn /api/upload-audio" "$hallorn_pid" -H "Authorization: $token" \
  -F index=1 -F "file=@$work/src.bin" http://127.0.0.1:18180/api/upload-audio
echo "load after: $(uptime)"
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
