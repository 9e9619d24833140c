#!/usr/bin/env bash
# The host developer's path: installs the module and its development files
# into a scratch prefix, builds examples/ptz_host.c against them twice
# (pkg-config and the compiler; CMake's find_package), and runs both
# against a pseudo-terminal pair, reading the frames off the far end.
# Usage: check_example.sh BUILD_DIR SOURCE_DIR C_COMPILER [LAUNCHER, words joined by |] [TOOLCHAIN_FILE]
set -euo pipefail
build=$1 source=$2 cc=$3
IFS='|' read -r -a launcher <<<"${4:-}"
toolchain=${5:-}
scratch=$(mktemp -d)
reader=
cleanup() { [ -z "$reader" ] || kill "$reader" 2>/dev/null || true; rm -rf "$scratch"; }
trap cleanup EXIT
fail() { echo "FAIL: $*"; exit 1; }
prefix=$scratch/prefix

# What a host developer installs: the module and the development files
# (components module and dev; a service's files under /etc stay out).
for component in module dev; do
  cmake --install "$build" --prefix "$prefix" --component $component >>"$scratch/install.log" ||
    { cat "$scratch/install.log"; fail "install of $component"; }
done
pc=$(find "$prefix" -name dorva.pc)
[ -n "$pc" ] || fail "no dorva.pc installed"
export PKG_CONFIG_LIBDIR=${pc%/dorva.pc}
cflags=$(pkg-config --cflags dorva | xargs)
moduledir=$(pkg-config --variable=moduledir dorva)
echo "pkg-config: --cflags '$cflags', moduledir '$moduledir'"
[ "$cflags" = "-I$prefix/include" ] || fail "cflags do not name $prefix/include"
[ -f "$moduledir/libdorva.so" ] || fail "no libdorva.so in moduledir $moduledir"

# shellcheck disable=SC2086 # cflags are words
"$cc" -std=c99 -Wall -Wextra -Werror $cflags -DDORVA_MODULE="\"$moduledir/libdorva.so\"" \
  "$source/examples/ptz_host.c" -o "$scratch/ptz_host_pkgconfig" -ldl || fail "build with pkg-config"

config=$(dirname "$(find "$prefix" -name dorvaConfig.cmake)")
cmake -S "$source/examples" -B "$scratch/example" -Ddorva_DIR="$config" -DCMAKE_C_COMPILER="$cc" \
  -DCMAKE_C_FLAGS="-Wall -Wextra -Werror" ${toolchain:+-DCMAKE_TOOLCHAIN_FILE="$toolchain"} \
  >"$scratch/cmake.log" 2>&1 || { cat "$scratch/cmake.log"; fail "configure with find_package(dorva)"; }
cmake --build "$scratch/example" >"$scratch/build.log" 2>&1 || { cat "$scratch/build.log"; fail "build with CMake"; }

# Both hosts load the module from the path they were built with: it is on
# no search path of the dynamic loader. The far end of the line is the
# Python tests' (a socat pty at cam, the first bytes written there).
# Speed 50 is level 2 (0x92): up for camera 3, then its stop frame.
expected="03 02 92 03 00 ff"
for host in ptz_host_pkgconfig example/ptz_host; do
  rm -f "$scratch/cam"
  python3 "$source/tests/service/onvif/ptzd.py" far-end "$scratch/cam" 6 20 >"$scratch/frames" &
  reader=$!
  for _ in $(seq 100); do [ -e "$scratch/cam" ] && break; sleep 0.1; done
  out=$("${launcher[@]}" "$scratch/$host" "$scratch/cam" 3) || fail "$host: exit status $?: $out"
  wait "$reader" || fail "$host: the frames did not arrive"
  reader=
  frames=$(cat "$scratch/frames")
  echo "$host: $(tr '\n' '|' <<<"$out") frames: $frames"
  grep -q "^module: P/T/Z Module 1.00, protocol DORVA$" <<<"$out" || fail "$host: no description"
  [ "$frames" = "$expected" ] || fail "$host: frames '$frames', expected '$expected'"
done
