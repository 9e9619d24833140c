#!/usr/bin/env bash
# Builds the Debian package from a configured build tree, unpacks it into a
# scratch root, and runs the ptzctl in it: it must find the packaged module
# on its own. Usage: check_package.sh BUILD_DIR [LAUNCHER, words joined by |]
set -euo pipefail
build=$1
IFS='|' read -r -a launcher <<<"${2:-}"
scratch=$(mktemp -d)
trap 'rm -rf "$scratch"' EXIT

(cd "$build" && cpack -G DEB -B "$scratch/out" >/dev/null)
deb=$(ls "$scratch"/out/libdorva_*.deb)
echo "package: $(basename "$deb")"
dpkg-deb -x "$deb" "$scratch/root"

arch=$(dpkg-deb -f "$deb" Architecture)
case "$(basename "$deb")" in
  *"_$arch.deb") ;;
  *) echo "FAIL: file name and Architecture ($arch) disagree"; exit 1 ;;
esac

for f in usr/bin/ptzctl usr/include/ptz_module.h usr/share/man/man1/ptzctl.1; do
  [ -e "$scratch/root/$f" ] || { echo "FAIL: $f missing from the package"; exit 1; }
done
lib=$(find "$scratch/root" -name libdorva.so)
[ -n "$lib" ] || { echo "FAIL: libdorva.so missing from the package"; exit 1; }

out=$("${launcher[@]}" "$scratch/root/usr/bin/ptzctl" info)
echo "$out"
grep -q "^module:   P/T/Z Module 1.00 ($lib)" <<<"$out" ||
  { echo "FAIL: ptzctl did not load the packaged module $lib"; exit 1; }
