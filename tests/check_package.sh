#!/usr/bin/env bash
# Builds the Debian packages from a configured build tree, holds each to
# its contents and lintian (no error, no warning), unpacks them all into a
# scratch root and runs the ptzctl in it: it must find the packaged module
# on its own; then installs and purges them, as root, inside overlays.
# Usage: check_package.sh BUILD_DIR [LAUNCHER, words joined by |]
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
# The video process, where ptzd is built with video.
[ -z "${built[ptzd]:-}" ] || [ ! -x "$build/ptzd-video" ] || expected[ptzd]+="
usr/libexec/ptzd/ptzd-video"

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

# Installed and purged for real: on this machine as seen from a mount
# namespace whose /etc, /usr and /var are overlays on scratch directories,
# so that nothing the maintainer scripts do (the user, the state
# directory, the unit's links) reaches the machine itself. The package
# makes a user: root only, and packages of this machine's architecture.
if [ -n "${built[ptzd]:-}" ]; then
  if [ "$(id -u)" != 0 ] || [ "$arch" != "$(dpkg --print-architecture)" ]; then
    echo "install and purge: skipped (needs root, and packages for $(dpkg --print-architecture))"
  elif ! unshare -m sh -c "mount -t tmpfs tmpfs '$scratch' && mkdir '$scratch/u' '$scratch/w' &&
                           mount -t overlay overlay -o lowerdir=/etc,upperdir='$scratch/u',workdir='$scratch/w' /etc" 2>/dev/null; then
    echo "install and purge: skipped (no mount namespace with overlays can be made here)"
  else
    unshare -m bash -euo pipefail -s "$scratch" "${debs[@]}" <<'INSTALL' || fail "install and purge"
scratch=$1; shift
# The layers on a tmpfs of the namespace's own: a valid upper layer
# whatever the scratch directory's file system.
mkdir "$scratch/overlay"
mount -t tmpfs tmpfs "$scratch/overlay"
for dir in etc usr var; do
  mkdir -p "$scratch/overlay/$dir" "$scratch/overlay/$dir.work"
  mount -t overlay overlay -o "lowerdir=/$dir,upperdir=$scratch/overlay/$dir,workdir=$scratch/overlay/$dir.work" "/$dir"
done
dpkg -i --force-depends "$@" >"$scratch/dpkg.log" 2>&1 || { cat "$scratch/dpkg.log"; exit 1; }
getent passwd ptzd >/dev/null || { echo "the package made no user ptzd"; exit 1; }
owner=$(stat -c '%U:%G %a' /var/lib/ptzd)
[ "$owner" = "ptzd:ptzd 700" ] || { echo "/var/lib/ptzd is $owner, not ptzd:ptzd 700"; exit 1; }
# Root's check of the installed file runs as ptzd, as the unit's does.
/usr/sbin/ptzd --check-config /etc/ptzd/ptzd.toml || exit 1
echo 'speed = 50' >/var/lib/ptzd/camera-1.toml
dpkg --purge ptzd >>"$scratch/dpkg.log" 2>&1 || { cat "$scratch/dpkg.log"; exit 1; }
[ ! -e /var/lib/ptzd ] || { echo "the purge left /var/lib/ptzd"; exit 1; }
[ ! -e /etc/ptzd/ptzd.toml ] || { echo "the purge left /etc/ptzd/ptzd.toml"; exit 1; }
echo "install and purge: /var/lib/ptzd made ptzd:ptzd 700, removed with the state at purge"
INSTALL
  fi
fi
