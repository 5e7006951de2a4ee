#!/usr/bin/env bash
# Installs what is needed, builds everything and starts the hallorn service
# on the development configuration of docs/etc/ (a copy, so the checkout
# stays clean) on unprivileged ports, in the foreground.
set -euo pipefail
cd "$(dirname "$0")/.."
bash scripts/setup.sh
bash scripts/build.sh
work=$(mktemp -d /tmp/hallorn-docs-XXXXXX)
cp -a docs/etc/. "$work/"
http_port=${HTTP_PORT:-8080}
https_port=${HTTPS_PORT:-8443}
cat <<INFO
hallorn, configuration in $work/
  http://127.0.0.1:$http_port/                 web front end
  http://127.0.0.1:$http_port/api/version      API
  https://127.0.0.1:$https_port/api/get-model-info  (self-signed identity)
  inival: build/bin/inival $work/speaker.conf get system model
Stop with Ctrl-C.
INFO
exec build/bin/hallorn -configPath "$work/" -httpPort "$http_port" \
  -httpsPort "$https_port" -embedStatic
