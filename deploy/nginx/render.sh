#!/usr/bin/env bash
# Writes a ready nginx configuration for this checkout into a folder of its own.
#   deploy/nginx/render.sh RUN_DIR PORT
# RUN_DIR gets nginx.conf, and nginx's pid file, logs and temporary files when it runs.
set -euo pipefail
usage() { echo "usage: deploy/nginx/render.sh RUN_DIR PORT" >&2; exit 2; }
[ $# -eq 2 ] || { echo "render.sh: expected 2 arguments, got $#" >&2; usage; }
[[ "$2" =~ ^[0-9]+$ ]] && [ "$2" -ge 1 ] && [ "$2" -le 65535 ] || { echo "render.sh: bad port '$2'" >&2; usage; }

here=$(cd "$(dirname "$0")" && pwd)
client=$(cd "$here/../../client" && pwd)
mkdir -p "$1/tmp"
run=$(cd "$1" && pwd)
# nginx reads these paths unquoted: refuse what would break the configuration rather than write a bad one.
for p in "$run" "$client"; do
  [[ "$p" =~ ^[A-Za-z0-9_./+-]+$ ]] || { echo "render.sh: path '$p' has characters nginx would misread" >&2; exit 1; }
done
# An address in if_inet6 means the host has IPv6 (the file is absent without it in the kernel, and empty
# when it is switched off). nginx makes the [::] listener IPv6-only, so it sits beside the IPv4 one.
if [ -r /proc/net/if_inet6 ] && grep -q . /proc/net/if_inet6; then
  listen6="listen [::]:$2;"
else
  listen6="# no IPv6 on this host when rendered: IPv4 only"
fi
sed -e "s|@RUN_DIR@|$run|g" -e "s|@CLIENT_DIR@|$client|g" -e "s|@LISTEN_IPV6@|$listen6|g" -e "s|@PORT@|$2|g" \
  "$here/maze.conf.in" >"$run/nginx.conf"
