#!/bin/sh
# Runs one test process in network and IPC namespaces of its own with loopback up, so
# tests bind the board's real ports and System V keys side by side without meeting.
if [ "$(id -u)" = 0 ]; then
  exec unshare --net --ipc sh -c 'ip link set lo up && exec "$@"' isolate "$@"
fi
exec unshare --user --map-root-user --net --ipc sh -c 'ip link set lo up && exec "$@"' isolate "$@"
