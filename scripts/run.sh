#!/usr/bin/env bash
# Installs what is needed, builds everything and shows the programs at work
# on the development configuration in docs/etc/ (copied, so the checkout
# stays clean).
set -euo pipefail
cd "$(dirname "$0")/.."
bash scripts/setup.sh
bash scripts/build.sh
work=$(mktemp -d /tmp/hallorn-docs-XXXXXX)
cp -a docs/etc/. "$work/"
inival=build/bin/inival
echo "== inival on a copy of docs/etc/speaker.conf ($work)"
echo "model:         $($inival "$work/speaker.conf" get system model)"
echo "volume_out:    $($inival "$work/speaker.conf" get volume volume_out)"
"$inival" "$work/speaker.conf" set volume volume_out 9
echo "after set 9:   $($inival "$work/speaker.conf" get volume volume_out)"
echo "== [volume] as written back"
sed -n '/^\[volume\]/,/^$/p' "$work/speaker.conf"
