#!/bin/sh
# Runs an armhf program under qemu-arm, for the tests of the armhf build.
# Where the machine allows it (CI runs as root), the emulated program runs
# ahead of the native test programs around it, which `make check-arm` starts
# at nice 10: on the target ptzd has its box to itself, while here a browser
# or a fuzzing client beside it could starve it, and a starved ptzd is one
# its guardian takes for hung. Elsewhere all run at one priority.
renice -n 0 -p $$ >/dev/null 2>&1
exec qemu-arm -L / "$@"
