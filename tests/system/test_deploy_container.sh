#!/usr/bin/env bash
# The container image as deploy/container/build.sh makes it, in a podman storage of this test's own: the base
# from mmdebstrap, the image's settings (nobody's ids, the entry point, the quiet log), and its root exported:
# every library the binary loads comes from that root, and the server run from it serves (/readyz). Running
# the container itself is left out: crun needs what this kind of machine refuses (setrlimit). Skipped, with
# the reason, where mmdebstrap or podman is missing or cannot work (no Debian mirror, no storage).
set -uo pipefail
. "$(dirname "$0")/lib.sh"
skip() { echo "SKIP: $*"; exit 0; }
for tool in mmdebstrap podman; do
    command -v "$tool" >/dev/null || skip "$tool is not installed (scripts/setup.sh test installs it)"
done
export PODMAN_OPTS="--root $work/storage --runroot $work/run --storage-driver vfs"
# shellcheck disable=SC2086
pod() { podman $PODMAN_OPTS "$@"; }
pod info >/dev/null 2>"$work/info.err" || skip "podman cannot use a storage here: $(head -n 1 "$work/info.err")"
tag=localhost/maze-server:test
# The base's tarball is kept in the build folder, so that a second run does not fetch its packages again.
cache=${MAZE_BUILD_DIR:-$work}/container
timeout 240 "$MAZE_SOURCE_DIR/deploy/container/build.sh" --binary "$MAZE_SERVER" --tag "$tag" --work "$cache" \
    >"$work/build.out" 2>&1
rc=$?
if [ "$rc" != 0 ]; then
    grep -qiE 'mmdebstrap|apt|Failed to fetch|Temporary failure|Could not resolve' "$work/build.out" &&
        ! grep -q 'built ' "$work/build.out" && ! ls "$cache"/base-*.tar >/dev/null 2>&1 &&
        skip "mmdebstrap could not make the base here: $(grep -m1 -iE 'E:|error' "$work/build.out")"
    fail "build.sh: status $rc: $(cat "$work/build.out")"
fi

settings=$(pod image inspect --format '{{.Config.User}}|{{json .Config.Entrypoint}}|{{json .Config.Env}}|{{.Config.StopSignal}}' "$tag")
case $settings in
    '65534:65534|["/usr/local/bin/maze-server"]|'*MAZE_QUIET=1*'|SIGTERM') ;;
    *) fail "the image's settings: $settings" ;;
esac

mkdir -p "$work/root"
cid=$(pod create "$tag") || fail "podman create"
pod export "$cid" | tar -x -C "$work/root" || fail "podman export"
pod rm "$cid" >/dev/null
root=$work/root
[ -x "$root/usr/local/bin/maze-server" ] || fail "no binary in the image"
[ ! -e "$root/bin/sh" ] || fail "the image has a shell: more than the libraries went in"
ld=$root/lib/x86_64-linux-gnu/ld-linux-x86-64.so.2
[ -x "$ld" ] || ld=$root/usr/lib/x86_64-linux-gnu/ld-linux-x86-64.so.2
libs="$root/lib/x86_64-linux-gnu:$root/usr/lib/x86_64-linux-gnu"
# Every library from the image's root, none from this machine's.
LD_TRACE_LOADED_OBJECTS=1 "$ld" --inhibit-cache --library-path "$libs" "$root/usr/local/bin/maze-server" >"$work/libs.out" 2>&1 ||
    fail "the image's loader could not load the binary: $(cat "$work/libs.out")"
outside=$(awk '$2 == "=>" && $3 !~ /^\// {print} $2 == "=>" && $3 ~ /^\// && index($3, root) != 1 {print}' root="$root" "$work/libs.out")
[ -z "$outside" ] || fail "libraries from outside the image: $outside"

"$ld" --inhibit-cache --library-path "$libs" "$root/usr/local/bin/maze-server" --port "$port" \
    --metrics "127.0.0.1:$((port + 1))" >"$work/server.out" 2>"$work/server.err" &
pids+=($!)
within 20 listening "$port" || fail "the server from the image did not listen"
[ "$(curl -s "http://127.0.0.1:$((port + 1))/readyz")" = ready ] || fail "/readyz of the server from the image"
echo ok
