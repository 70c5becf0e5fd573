#!/usr/bin/env bash
# Prints the ACL rules of the Redis user a world's processes log in as (MAZE_WORLD_USER): its own keys and
# channels (NAME:*) and the commands the processes send, nothing else. No password: append one.
#   deploy/redis/world-acl.sh [NAME]        (NAME as in --world HOST:PORT/NAME, default maze)
# In an ACL file (aclfile):  user maze $(deploy/redis/world-acl.sh maze) #<sha256 of the password>
# On a running Redis:        ACL SETUSER maze $(deploy/redis/world-acl.sh maze) ><password>
set -euo pipefail
usage() { echo "usage: deploy/redis/world-acl.sh [NAME]   (NAME of letters, digits, '-' and '_'; default maze)" >&2; exit 2; }
[ $# -le 1 ] || { echo "world-acl.sh: expected at most 1 argument, got $#" >&2; usage; }
name=${1:-maze}
[[ "$name" =~ ^[A-Za-z0-9_-]{1,64}$ ]] || { echo "world-acl.sh: bad world name '$name'" >&2; usage; }
# Every command a process of the world sends, by name; AUTH is open to every connection. A command added to
# the server goes here too, or Redis refuses it to the world's user (NOPERM) and the system test fails.
# eval: a player's lease is claimed, renewed and released, and its record written, by scripts whose get,
# set and del are checked against these too; role and wait: the link behind sentinels checks it reached the
# master, and --world-replicas waits for the replicas.
commands=(
  del eval exists get getdel incrby info publish role set subscribe unsubscribe wait
)
# reset: no keys, no channels, no commands, no password, off; resetchannels again because reset grants every
# channel where acl-pubsub-default is allchannels (the default before Redis 7).
echo "reset on resetchannels ~$name:* &$name:* ${commands[*]/#/+}"
