# The front as make play renders and starts it, from a checkout in a folder only its owner may enter (root's
# home, a mktemp -d folder, many users' homes): its workers run as an unprivileged user, which could not read
# the page there, yet the page and its modules come through, from workers that are not root. And a page the
# workers cannot read at all stops the start with one line naming the file and the reason.
source "$(dirname "$0")/lib.sh"
command -v nginx >/dev/null || fail "nginx is not installed; run scripts/setup.sh test"
chmod 755 "$work"

# A copy of the checkout's deploy/ and client/, which is all the front reads.
checkout() { mkdir -p "$1" && cp -R "$MAZE_SOURCE_DIR/deploy" "$MAZE_SOURCE_DIR/client" "$1/"; }
mkdir -m 700 "$work/private"
co="$work/private/maze"
checkout "$co"
run="$co/build/play"
front=$((port + 1))
"$co/deploy/nginx/render.sh" --backends "127.0.0.1:$port" --trusted 127.0.0.0/8,::1 "$run" "$front" \
    >"$work/render.out" 2>"$work/render.err" || fail "render.sh failed"
if [ "$(id -u)" -eq 0 ]; then
    said="render.sh: nginx's workers (nobody) cannot read client/ where it is ($work/private is mode 700,"
    said+=" owner root): serving a copy from /tmp/maze-client-"
    grep -qF "$said" "$work/render.out" || fail "render.sh did not say it serves a copy: $(cat "$work/render.out")"
fi
nginx -t -q -p "$run" -c "$run/nginx.conf" -e stderr 2>"$work/nginxt.err" || fail "nginx -t refused the configuration"
nginx -p "$run" -c "$run/nginx.conf" -e stderr -g 'daemon off;' 2>"$work/nginx.err" &
nginx=$!
pids+=("$nginx")
frontup() { listening "$front" || ! kill -0 "$nginx" 2>/dev/null; }
within 20 frontup
kill -0 "$nginx" 2>/dev/null && listening "$front" || fail "nginx did not start"

# The page and a module, byte for byte as they are in client/.
for path in /:index.html /game.js:game.js; do
    url=${path%%:*} file=${path#*:}
    code=$(curl -s --max-time 10 -o "$work/got" -w '%{http_code}' "http://127.0.0.1:$front$url")
    [ "$code" = 200 ] || fail "GET $url: $code, want 200"
    cmp -s "$work/got" "$co/client/$file" || fail "GET $url: not client/$file"
done
# Nor does a request body need the workers' temporary files, out of their reach here: a body the memory
# buffer holds goes on (to no server: 502), a larger one is refused before it is read (413), never a 500.
for case in 16384:502 16385:413; do
    size=${case%:*}
    head -c "$size" /dev/zero >"$work/body"
    for how in length chunked; do
        hdr=(); [ "$how" = chunked ] && hdr=(-H "Transfer-Encoding: chunked")
        code=$(curl -s --max-time 10 -o /dev/null -w '%{http_code}' "${hdr[@]}" --data-binary @"$work/body" \
            "http://127.0.0.1:$front/join?canijoinpls=1")
        [ "$code" = "${case#*:}" ] || fail "a body of $size bytes ($how): $code, want ${case#*:}"
    done
done
workers=$(ps -o user= --ppid "$nginx")
[ -n "$workers" ] || fail "nginx has no workers"
! grep -qw root <<<"$workers" || fail "a worker runs as root"
stop "$nginx"

# A page the workers cannot read, in a folder they may enter: as root, the workers' user starts the front
# (nginx keeps its workers as whoever starts it), and the file is root's alone; otherwise it is nobody's.
mkdir -m 755 "$work/public"
co="$work/public/maze"
checkout "$co"
page="$co/client/index.html"
as=()
if [ "$(id -u)" -eq 0 ]; then
    as=(setpriv --reuid=nobody --regid="$(id -gn nobody)" --clear-groups --)
    chmod 600 "$page"
    who=nobody
    mkdir -p "$co/build/play" && chown nobody "$co/build/play"
else
    chmod 000 "$page"
    who=$(id -un)
fi
"${as[@]}" "$co/deploy/nginx/render.sh" "$co/build/play" "$front" >"$work/refused.out" 2>"$work/refused.err"
rc=$?
[ "$rc" = 1 ] || fail "an unreadable page: render.sh status $rc, want 1"
want="render.sh: nginx's workers ($who) cannot read $page: $page is mode $(stat -c '%a, owner %U' "$page")"
[ "$(cat "$work/refused.err")" = "$want" ] || fail "an unreadable page: $(cat "$work/refused.err"), want: $want"
echo "PASS"
