#!/bin/bash
# The real binary's command line from the outside: --help prints the usage on standard output and ends with
# status 0; a bad argument prints one error line and then the same usage on standard error and ends with
# status 2, before anything listens.
set -u
. "$(dirname "$0")/lib.sh"

timeout 10 "$MAZE_SERVER" --help >"$work/usage.out" 2>"$work/help.err"
status=$?
[ "$status" -eq 0 ] || fail "--help: status $status, expected 0"
[ -s "$work/help.err" ] && fail "--help wrote to standard error"
head -n 1 "$work/usage.out" | grep -q '^usage: maze-server ' || fail "--help: no usage line"

while read -r args; do
    # shellcheck disable=SC2086
    timeout 10 "$MAZE_SERVER" $args >"$work/bad.out" 2>"$work/bad.err"
    status=$?
    [ "$status" -eq 2 ] || fail "'$args': status $status, expected 2"
    [ -s "$work/bad.out" ] && fail "'$args' wrote to standard output"
    head -n 1 "$work/bad.err" | grep -q '^maze-server: ' || fail "'$args': first line is not the error"
    cmp -s <(tail -n +2 "$work/bad.err") "$work/usage.out" || fail "'$args': the error is not followed by the usage"
done <<'CASES'
--port 0
--port 70000
--port abc
--port
--verbose
CASES
echo "PASS"
