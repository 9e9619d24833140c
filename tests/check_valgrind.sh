#!/usr/bin/env bash
# Memcheck over the module's suite, and proof that the module allocates
# nothing: the heap count of a driver making 10000 rounds of every export
# equals that of the same driver making none.
# Usage: check_valgrind.sh BUILD_DIR
set -euo pipefail
build=$1
vg=(valgrind --error-exitcode=1 --leak-check=full --show-leak-kinds=definite,indirect
    --errors-for-leak-kinds=definite,indirect)

# The suite redirects fd 2 and limits file sizes: valgrind reports on a
# pipe of its own.
echo "== memcheck: module suite"
"${vg[@]}" --log-fd=9 "$build/tests/module_tests" --gtest_brief=1 9> >(cat >&2)

allocs() {
  "${vg[@]}" "$build/tests/drive" all "$1" 2>&1 >/dev/null |
    sed -n 's/.*total heap usage: \([0-9,]*\) allocs.*/\1/p'
}
none=$(allocs 0)
many=$(allocs 10000)
echo "== heap allocations: $none with no call, $many after 10000 rounds of every export"
[ -n "$none" ] && [ "$none" = "$many" ] || { echo "FAIL: the module allocated"; exit 1; }
