#!/usr/bin/env bash
# Writes a ready nginx configuration for this checkout into a folder of its own.
#   deploy/nginx/render.sh [--backends HOST:PORT,...] [--trusted ADDRESS,...] [--tls CERT KEY [--tls-port P]]
#                          [--workers N] RUN_DIR PORT
# RUN_DIR gets nginx.conf, and nginx's pid file, logs and temporary files when it runs. PORT is where nginx
# listens. --backends lists the game server processes (default 127.0.0.1:50200); --trusted lists the client
# addresses or CIDR ranges exempt from the per-address limits (default none). --tls adds the same server over
# https on port P (default 443) with the certificate chain CERT and its key KEY (PEM files), which nginx reads
# when it starts (as root, before its workers give that up); the page then plays over wss by itself.
# --workers sets nginx's worker processes (default 2, from bench/README.md's measurement; "auto" is one per
# core).
set -euo pipefail
usage() {
  echo "usage: deploy/nginx/render.sh [--backends HOST:PORT,...] [--trusted ADDRESS,...] [--tls CERT KEY [--tls-port P]] [--workers N] RUN_DIR PORT" >&2
  exit 2
}
backends=127.0.0.1:50200
trusted=
tls_cert= tls_key= tls_port=443
workers=2
args=()
while [ $# -gt 0 ]; do
  case $1 in
    --backends|--trusted)
      [ $# -ge 2 ] || { echo "render.sh: $1 needs a value" >&2; usage; }
      if [ "$1" = --backends ]; then backends=$2; else trusted=$2; fi
      shift 2 ;;
    --tls)
      [ $# -ge 3 ] || { echo "render.sh: --tls needs a certificate and a key" >&2; usage; }
      tls_cert=$2 tls_key=$3
      shift 3 ;;
    --tls-port)
      [ $# -ge 2 ] || { echo "render.sh: --tls-port needs a value" >&2; usage; }
      tls_port=$2
      shift 2 ;;
    --workers)
      [ $# -ge 2 ] || { echo "render.sh: --workers needs a value" >&2; usage; }
      workers=$2
      shift 2 ;;
    -*) echo "render.sh: unknown option '$1'" >&2; usage ;;
    *) args+=("$1"); shift ;;
  esac
done
set -- "${args[@]+"${args[@]}"}"
[ $# -eq 2 ] || { echo "render.sh: expected 2 arguments, got $#" >&2; usage; }
goodport() { [[ "$1" =~ ^[1-9][0-9]{0,4}$ ]] && [ "$1" -le 65535 ]; }
goodport "$2" || { echo "render.sh: bad port '$2'" >&2; usage; }
goodport "$tls_port" || { echo "render.sh: bad --tls-port '$tls_port'" >&2; usage; }
[[ "$workers" =~ ^([1-9][0-9]?|auto)$ ]] || { echo "render.sh: --workers takes 1 to 99 or auto, not '$workers'" >&2; usage; }
if [ -n "$tls_cert" ]; then
  [ "$tls_port" != "$2" ] || { echo "render.sh: --tls-port must differ from PORT ($2)" >&2; usage; }
  for f in "$tls_cert" "$tls_key"; do
    [ -r "$f" ] || { echo "render.sh: cannot read '$f' for --tls" >&2; exit 1; }
  done
  tls_cert=$(cd "$(dirname "$tls_cert")" && pwd)/$(basename "$tls_cert")
  tls_key=$(cd "$(dirname "$tls_key")" && pwd)/$(basename "$tls_key")
fi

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
# nginx reads these paths in double quotes (so a space is fine); refuse what would still break the
# configuration ('"' and '\' end or escape the string, '$' starts a variable in root) rather than write a
# bad one.
for p in "$run" "$client" ${tls_cert:+"$tls_cert" "$tls_key"}; do
  if [[ "$p" == *[\"\\\$]* || "$p" =~ [[:cntrl:]] ]]; then
    echo "render.sh: path '$p' has characters nginx would misread" >&2; exit 1
  fi
done

# Who nginx's workers run as. Started by root, nginx drops them to an unprivileged user, named here so that
# the check below asks the same one; started by anyone else, they stay that user (and "user" is ignored).
if [ "$(id -u)" -eq 0 ]; then
  worker=nobody
  worker_group=$(id -gn "$worker") || { echo "render.sh: no user '$worker' for nginx's workers" >&2; exit 1; }
  user_line="user $worker $worker_group;"
  as_worker() { setpriv --reuid="$worker" --regid="$worker_group" --clear-groups -- "$@"; }
else
  worker=$(id -un)
  user_line="# workers run as $worker, who starts nginx"
  as_worker() { "$@"; }
fi
# Prints why the workers cannot read file $1 (the first folder on its way they may not enter, or the file
# itself), nothing when they can.
unreadable() {
  local dirs=(/) parts c p= bad
  IFS=/ read -r -a parts <<<"${1#/}"
  for c in "${parts[@]:0:${#parts[@]}-1}"; do [ -n "$c" ] && p+=/$c && dirs+=("$p"); done
  bad=$(as_worker sh -c 'f=$1; shift; for d; do [ -x "$d" ] || { echo "$d"; exit; }; done; [ -r "$f" ] || echo "$f"' \
    sh "$1" "${dirs[@]}") || { echo "setpriv could not run the check as $worker"; return; }
  [ -z "$bad" ] && return
  if [ -e "$bad" ]; then stat -c '%n is mode %a, owner %U' "$bad"; else echo "$bad does not exist"; fi
}
# The page is served from client/ where it is when the workers can read it there. A checkout in a folder only
# its owner may enter (root's home, mktemp -d, many users' homes) is out of their reach: then, started by
# root, they serve a copy in /tmp, named by its contents so that every front of the same page shares it and a
# change to client/ makes a new one. The copy is root's and read-only to others, and /tmp's sticky bit keeps
# anyone else from replacing it; a name someone else already holds is not used.
root=$client
why=$(unreadable "$client/index.html")
if [ -n "$why" ] && [ "$(id -u)" -eq 0 ]; then
  sum=$(cd "$client" && find -L . -type f -print0 | LC_ALL=C sort -z | xargs -0 sha256sum | sha256sum | cut -c1-16)
  root=/tmp/maze-client-$sum
  ours() { [ -d "$1" ] && [ ! -L "$1" ] && [ "$(stat -c %u:%a "$1")" = 0:755 ]; }
  if ! ours "$root"; then
    fresh=$(mktemp -d /tmp/maze-client.XXXXXX)
    cp -RL "$client/." "$fresh/"
    chmod -R u=rwX,go=rX "$fresh"
    # Whole or not at all: a front starting beside this one sees either no copy or a complete one.
    if mv -T "$fresh" "$root" 2>/dev/null; then :
    elif ours "$root"; then rm -rf "$fresh"  # another render placed the same copy first
    else root=$fresh
    fi
  fi
  echo "render.sh: nginx's workers ($worker) cannot read client/ where it is ($why): serving a copy from $root" \
    "(start the front again to serve a change to client/)"
  why=$(unreadable "$root/index.html")
fi
if [ -n "$why" ]; then
  echo "render.sh: nginx's workers ($worker) cannot read $root/index.html: $why" >&2
  exit 1
fi

# An address in if_inet6 means the host has IPv6 (the file is absent without it in the kernel, and empty
# when it is switched off). nginx makes the [::] listener IPv6-only, so it sits beside the IPv4 one.
if [ -r /proc/net/if_inet6 ] && grep -q . /proc/net/if_inet6; then
  listen6="listen [::]:$2 backlog=4096;"  # the same queue as the IPv4 listener's (maze.conf.in)
else
  listen6="# no IPv6 on this host when rendered: IPv4 only"
fi
# Escaped for sed's replacement text, where '&' and the delimiter mean something.
sedtext() { printf '%s' "$1" | sed -e 's/[&|]/\\&/g'; }
sed -e "s|@RUN_DIR@|$(sedtext "$run")|g" -e "s|@CLIENT_DIR@|$(sedtext "$root")|g" -e "s|@LISTEN_IPV6@|$listen6|g" \
  -e "s|@PORT@|$2|g" -e "s|@USER@|$user_line|g" -e "s|@WORKERS@|$workers|g" \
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

# --tls: the plain server block copied after itself, listening with TLS (and HTTP/2 for the page, in the
# "listen ... ssl http2" form that every nginx from 1.9.5 takes; 1.25.1 and later warn about it and prefer
# "http2 on") on its own port, with the certificate. One source for both, so they cannot drift apart.
if [ -n "$tls_cert" ]; then
  awk -v port="$tls_port" -v cert="$tls_cert" -v key="$tls_key" '
    function tls(line) {
      if (line ~ /^        listen \[::\]:[0-9]+ /) { sub(/\[::\]:[0-9]+ /, "[::]:" port " ssl http2 ", line); return line }
      if (line ~ /^        listen [0-9]+ /) {
        sub(/listen [0-9]+ /, "listen " port " ssl http2 ", line)
        return line "\n        ssl_certificate \"" cert "\";\n        ssl_certificate_key \"" key "\";" \
          "\n        ssl_protocols TLSv1.2 TLSv1.3;\n        ssl_session_cache shared:maze_tls:1m;" \
          "\n        ssl_session_timeout 1h;"
      }
      return line
    }
    { print }
    /^    server \{$/ { copying = 1; block = "" }
    copying { block = block tls($0) "\n" }
    copying && /^    }$/ { copying = 0; printf "\n    # The same over TLS (render.sh --tls).\n%s", block }
  ' "$run/nginx.conf" >"$run/nginx.conf.new"
  mv "$run/nginx.conf.new" "$run/nginx.conf"
fi
