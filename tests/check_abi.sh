#!/usr/bin/env bash
# The module's binary interface as a host sees it: soname, dependencies,
# exported and imported symbols, and no start-up code of our own.
# Usage: check_abi.sh LIBRARY OBJECT...
set -u
export LC_ALL=C
lib=$1
shift
status=0
fail() { echo "FAIL: $*"; status=1; }

expected_exports="delay_usec
ptz_alarm
ptz_aux
ptz_autoscan
ptz_fan
ptz_get_module_config
ptz_get_module_info
ptz_heater
ptz_light
ptz_menu
ptz_power
ptz_preset_input
ptz_preset_move
ptz_pump
ptz_set_address
ptz_set_bypass
ptz_set_control
ptz_set_move
ptz_set_speed
ptz_tour_move
ptz_wiper"

# What the module may take from the C library; the rest of the list is
# what the toolchain's own start files reference weakly.
allowed_imports="__cxa_finalize
__errno_location
__gmon_start__
_ITM_deregisterTMCloneTable
_ITM_registerTMCloneTable
memcpy
memset
nanosleep
perror
write"

expected_exports=$(sort <<<"$expected_exports")
allowed_imports=$(sort <<<"$allowed_imports")

dynamic=$(readelf -d -W "$lib") || exit 1
soname=$(sed -n 's/.*(SONAME).*\[\(.*\)\]/\1/p' <<<"$dynamic")
[ "$soname" = libdorva.so ] || fail "SONAME is '$soname', not libdorva.so"
needed=$(sed -n 's/.*(NEEDED).*\[\(.*\)\]/\1/p' <<<"$dynamic")
[ "$needed" = libc.so.6 ] || fail "NEEDED is '$(tr '\n' ' ' <<<"$needed")', not libc.so.6 alone"

symbols=$(readelf --dyn-syms -W "$lib" | awk '$1 ~ /^[0-9]+:$/ && NF >= 8')
exports=$(awk '$7 != "UND" && ($5 == "GLOBAL" || $5 == "WEAK") {sub(/@.*/, "", $8); print $8}' <<<"$symbols" | sort)
[ "$exports" = "$expected_exports" ] || fail "exports differ:
$(diff <(echo "$expected_exports") <(echo "$exports"))"
data=$(awk '$7 != "UND" && $4 != "FUNC" && ($5 == "GLOBAL" || $5 == "WEAK") {print $8}' <<<"$symbols")
[ -z "$data" ] || fail "exported non-functions: $data"
imports=$(awk '$7 == "UND" && $8 != "" {sub(/@.*/, "", $8); print $8}' <<<"$symbols" | sort -u)
unexpected=$(comm -23 <(echo "$imports") <(echo "$allowed_imports"))
[ -z "$unexpected" ] || fail "imports beyond the C library's basics (C++ runtime, allocation?): $unexpected"

for object in "$@"; do
  sections=$(readelf -S -W "$object" | grep -oE '\.(init_array|ctors|preinit_array)[^ ]*' || true)
  [ -z "$sections" ] || fail "$(basename "$object") has start-up code: $sections"
done

[ $status = 0 ] && echo "ABI of $(basename "$lib"): SONAME $soname, NEEDED $needed, $(wc -l <<<"$exports") exports, imports: $(tr '\n' ' ' <<<"$imports")"
exit $status
