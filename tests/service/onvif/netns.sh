#!/bin/sh
# Runs a command inside a network namespace of its own, with multicast on
# its loopback only, so nothing the test multicasts leaves the machine.
# Multicast leaves from 127.0.0.1, a neighbour of the loopback subnet,
# which is whom discovery answers.
# Exits 77 (the test is skipped) when this machine does not let us make one.
if ! unshare -n true 2>/dev/null; then
  echo "SKIP: cannot make a network namespace here (unshare -n needs root or user namespaces)"
  exit 77
fi
exec unshare -n sh -c 'ip link set lo up && ip link set lo multicast on &&
  ip route add 224.0.0.0/4 dev lo src 127.0.0.1 && exec "$@"' netns "$@"
