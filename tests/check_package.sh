#!/usr/bin/env bash
# Builds the Debian packages from a configured build tree, holds each to
# its contents and lintian (no error, no warning), unpacks them all into a
# scratch root and runs the ptzctl in it: it must find the packaged module
# on its own. Usage: check_package.sh BUILD_DIR [LAUNCHER, words joined by |]
set -euo pipefail
build=$1
IFS='|' read -r -a launcher <<<"${2:-}"
scratch=$(mktemp -d)
trap 'rm -rf "$scratch"' EXIT
fail() { echo "FAIL: $*"; exit 1; }

(cd "$build" && cpack -G DEB -B "$scratch/out" >"$scratch/cpack.log" 2>&1) ||
  { cat "$scratch/cpack.log"; fail "cpack"; }
shopt -s nullglob
debs=("$scratch"/out/*.deb)
[ ${#debs[@]} -gt 0 ] || fail "no package built"
arch=$(dpkg-deb -f "${debs[0]}" Architecture)
triplet=$(dpkg-architecture -a"$arch" -qDEB_HOST_MULTIARCH 2>/dev/null)

# What each package must hold, one path a line; a package not named here
# is held to its copyright and changelog.
declare -A expected
expected[libdorva]="usr/lib/$triplet/dorva/libdorva.so"
expected[libdorva-dev]="usr/include/ptz_module.h
usr/lib/$triplet/pkgconfig/dorva.pc
usr/lib/$triplet/cmake/dorva/dorvaConfig.cmake
usr/share/man/man3/ptz_module.3.gz
usr/share/doc/libdorva-dev/examples/ptz_host.c"
expected[ptzctl]="usr/bin/ptzctl
usr/share/man/man1/ptzctl.1.gz"
# ptzd is built only where its libraries are installed.
declare -A built
for deb in "${debs[@]}"; do built[$(dpkg-deb -f "$deb" Package)]=1; done
[ -z "${built[ptzd]:-}" ] || expected[ptzd]="usr/sbin/ptzd
etc/ptzd/ptzd.toml
usr/lib/systemd/system/ptzd.service
usr/lib/sysusers.d/ptzd.conf
usr/share/man/man8/ptzd.8.gz"

for deb in "${debs[@]}"; do
  package=$(dpkg-deb -f "$deb" Package)
  [ "$(basename "$deb")" = "${package}_$(dpkg-deb -f "$deb" Version)_${arch}.deb" ] ||
    fail "$(basename "$deb"): file name and control fields disagree"
  echo "package: $(basename "$deb"), Depends: $(dpkg-deb -f "$deb" Depends)"
  contents=$(dpkg-deb -c "$deb" | awk '{print $6}' | sed 's|^\./||')
  for f in ${expected[$package]:-} "usr/share/doc/$package/copyright" \
           "usr/share/doc/$package/changelog.gz"; do
    grep -qx "$f" <<<"$contents" || fail "$package lacks $f"
  done
  unset "expected[$package]"
  dpkg-deb -x "$deb" "$scratch/root"
done
[ ${#expected[@]} -eq 0 ] || fail "packages not built: ${!expected[*]}"

# lintian's verdict, every tag shown; errors and warnings fail.
command -v lintian >/dev/null || fail "lintian is missing: apt-get install lintian"
status=0
lintian --display-info --fail-on error,warning "${debs[@]}" >"$scratch/lintian.log" 2>&1 || status=$?
grep -v 'running with root privileges' "$scratch/lintian.log" || true
[ $status = 0 ] || fail "lintian found errors or warnings"
echo "lintian: no errors, no warnings on ${#debs[@]} packages ($arch)"

lib=$scratch/root/usr/lib/$triplet/dorva/libdorva.so
out=$("${launcher[@]}" "$scratch/root/usr/bin/ptzctl" info)
echo "$out"
grep -q "^module:   P/T/Z Module 1.00 ($lib)" <<<"$out" ||
  fail "ptzctl did not load the packaged module $lib"

# ptzd from the package takes the configuration the package installs.
if [ -n "${built[ptzd]:-}" ]; then
  out=$("${launcher[@]}" "$scratch/root/usr/sbin/ptzd" --check-config "$scratch/root/etc/ptzd/ptzd.toml" 2>&1) ||
    fail "ptzd --check-config of the packaged configuration: $out"
  echo "$out"
fi
