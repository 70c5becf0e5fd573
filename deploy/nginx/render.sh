#!/usr/bin/env bash
# Writes a ready nginx configuration for this checkout into a folder of its own.
#   deploy/nginx/render.sh [--backends HOST:PORT,...] [--trusted ADDRESS,...] RUN_DIR PORT
# RUN_DIR gets nginx.conf, and nginx's pid file, logs and temporary files when it runs. PORT is where nginx
# listens. --backends lists the game server processes (default 127.0.0.1:50200); --trusted lists the client
# addresses or CIDR ranges exempt from the per-address limits (default none).
set -euo pipefail
usage() {
  echo "usage: deploy/nginx/render.sh [--backends HOST:PORT,...] [--trusted ADDRESS,...] RUN_DIR PORT" >&2
  exit 2
}
backends=127.0.0.1:50200
trusted=
args=()
while [ $# -gt 0 ]; do
  case $1 in
    --backends|--trusted)
      [ $# -ge 2 ] || { echo "render.sh: $1 needs a value" >&2; usage; }
      if [ "$1" = --backends ]; then backends=$2; else trusted=$2; fi
      shift 2 ;;
    -*) echo "render.sh: unknown option '$1'" >&2; usage ;;
    *) args+=("$1"); shift ;;
  esac
done
set -- "${args[@]+"${args[@]}"}"
[ $# -eq 2 ] || { echo "render.sh: expected 2 arguments, got $#" >&2; usage; }
[[ "$2" =~ ^[0-9]+$ ]] && [ "$2" -ge 1 ] && [ "$2" -le 65535 ] || { echo "render.sh: bad port '$2'" >&2; usage; }

# nginx reads these unquoted too: a host name, an IPv4 address or an IPv6 one in brackets, then a port.
IFS=, read -r -a backend_list <<<"$backends"
[ ${#backend_list[@]} -gt 0 ] || { echo "render.sh: --backends is empty" >&2; usage; }
for b in "${backend_list[@]}"; do
  if ! [[ "$b" =~ ^([A-Za-z0-9.-]+|\[[0-9A-Fa-f:.]+\]):([0-9]{1,5})$ ]] \
     || [ "${BASH_REMATCH[2]}" -lt 1 ] || [ "${BASH_REMATCH[2]}" -gt 65535 ]; then
    echo "render.sh: bad backend '$b' (expected HOST:PORT, an IPv6 address in brackets)" >&2
    usage
  fi
done
IFS=, read -r -a trusted_list <<<"$trusted"
for t in "${trusted_list[@]+"${trusted_list[@]}"}"; do
  [[ "$t" =~ ^[0-9A-Fa-f:.]+(/[0-9]{1,3})?$ ]] || {
    echo "render.sh: bad trusted address '$t' (expected an IPv4 or IPv6 address or CIDR range)" >&2
    usage
  }
done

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
  listen6="listen [::]:$2 backlog=4096;"  # the same queue as the IPv4 listener's (maze.conf.in)
else
  listen6="# no IPv6 on this host when rendered: IPv4 only"
fi
sed -e "s|@RUN_DIR@|$run|g" -e "s|@CLIENT_DIR@|$client|g" -e "s|@LISTEN_IPV6@|$listen6|g" -e "s|@PORT@|$2|g" \
  "$here/maze.conf.in" >"$run/nginx.conf"

# A template line holding @BACKEND@ becomes one "server" line per backend, one holding @TRUSTED@ one line per
# trusted address (none at all when nothing is trusted).
awk -v backends="${backend_list[*]}" -v trusted="${trusted_list[*]+"${trusted_list[*]}"}" '
  function expand(line, tag, items, prefix,   list, n, i, out) {
    n = split(items, list, " ")
    for (i = 1; i <= n; i++) { out = line; sub(tag, prefix list[i], out); print out }
  }
  /@BACKEND@/ { expand($0, "@BACKEND@", backends, "server "); next }
  /@TRUSTED@/ { expand($0, "@TRUSTED@", trusted, ""); next }
  { print }
' "$run/nginx.conf" >"$run/nginx.conf.new"
mv "$run/nginx.conf.new" "$run/nginx.conf"
