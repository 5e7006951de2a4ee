#!/usr/bin/env bash
# Builds the web front end into web/dist once per checkout: every build
# folder embeds the same tree, so a second folder (or a rebuild with
# unchanged sources) finds the stamp and runs no npm at all. Node is needed
# here only; the service never depends on it.
#   scripts/build_web.sh [stamp file to touch when the tree is ready]
set -euo pipefail
cd "$(dirname "$0")/../web"
out_stamp=${1:-}

# One build at a time: several build folders may ask at once.
exec 9>.build.lock
flock 9

sources_hash() {
  { printf '%s\n' package.json package-lock.json index.html vite.config.ts tsconfig.json
    find src public -type f 2>/dev/null | LC_ALL=C sort; } |
    while read -r f; do [[ -f $f ]] && { echo "$f"; cat "$f"; }; done | sha256sum | cut -d' ' -f1
}

want=$(sources_hash)
if [[ -f .dist.stamp && $(cat .dist.stamp) == "$want" && -f dist/index.html ]]; then
  [[ -n $out_stamp ]] && touch "$out_stamp"
  exit 0
fi

lock_hash=$(sha256sum package-lock.json | cut -d' ' -f1)
if [[ ! -f node_modules/.lock.stamp || $(cat node_modules/.lock.stamp) != "$lock_hash" ]]; then
  echo "web: npm ci"
  npm ci --no-audit --no-fund --loglevel=error
  echo "$lock_hash" > node_modules/.lock.stamp
fi
echo "web: npm run build"
rm -f .dist.stamp
npm run build --silent
echo "$want" > .dist.stamp
[[ -n $out_stamp ]] && touch "$out_stamp"
exit 0
