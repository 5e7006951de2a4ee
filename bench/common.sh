# Shared by the benchmark scripts (sourced): package installs, the build, and
# re-running a script inside a private network namespace so that its Redis on
# 127.0.0.1:6379 meets nothing of the machine's.

# bench_install PACKAGE...: installs the missing packages with apt-get.
bench_install() {
  local need=() p
  for p in "$@"; do
    dpkg-query -W -f='${Status}' "$p" 2>/dev/null | grep -q "ok installed" || need+=("$p")
  done
  if ((${#need[@]})); then
    DEBIAN_FRONTEND=noninteractive apt-get update -qq
    DEBIAN_FRONTEND=noninteractive apt-get install -y -qq --no-install-recommends "${need[@]}"
  fi
}

# bench_build: builds the programs unless HALLORN_BIN names them already.
bench_build() {
  if [[ -z ${HALLORN_BIN:-} ]]; then
    bash scripts/build.sh >/dev/null
    export HALLORN_BIN=$PWD/build/bin
  fi
}

# bench_in_netns SCRIPT ARGS...: runs the script again inside a new network
# namespace (BENCH_INSIDE=1 there); returns only inside it.
bench_in_netns() {
  if [[ -z ${BENCH_INSIDE:-} ]]; then
    exec unshare --net env BENCH_INSIDE=1 bash "$@"
  fi
  ip link set lo up
}
