#!/bin/sh
# Starts the firmware on this host in the board root, and starts it again after every
# board restart (exit status 3), as the boot loader would. The serial console is this
# terminal; Ctrl-] stops the board (Ctrl-C is a key of the board's console).
# usage: board/run.sh <firmware> <board root>
set -u
firmware=$(realpath "$1")
root=$2
mkdir -p "$root"
# A board root without pages gets the board's own (web/pages/), as a new board has them.
pages=$(dirname "$(realpath "$0")")/../web/pages
if [ ! -e "$root/home/http/index.htm" ] && [ -d "$pages" ]; then
  mkdir -p "$root/home/http"
  for f in "$pages"/*; do
    [ -e "$root/home/http/${f##*/}" ] || cp "$f" "$root/home/http/"
  done
fi
cd "$root" || exit 1
restore=""
if [ -t 0 ]; then
  restore=$(stty -g)
  stty raw -echo
fi
trap '[ -n "$restore" ] && stty "$restore"' EXIT INT TERM
# Each start gets fresh System V queues, as after a reset, where the host allows it.
isolate=""
[ "$(id -u)" = 0 ] && command -v unshare >/dev/null && isolate="unshare --ipc"
while :; do
  $isolate "$firmware"
  rc=$?
  [ "$rc" -eq 3 ] || break
  printf '\r\n[board restarts]\r\n'
done
exit "$rc"
