#!/usr/bin/env bash
# Installs what is missing, builds zelkfs with AddressSanitizer and
# UndefinedBehaviorSanitizer, and runs the whole test suite with CTest.
# Usage: scripts/test.sh [extra ctest arguments]
set -euo pipefail
top=$(cd "$(dirname "$0")/.." && pwd)
"$top/scripts/setup-deps.sh"

build="$top/build"
cmake -S "$top" -B "$build" -DCMAKE_BUILD_TYPE=RelWithDebInfo -DZELKFS_SANITIZE=ON >/dev/null
cmake --build "$build" -j "$(nproc)"

export ASAN_OPTIONS=${ASAN_OPTIONS:-detect_leaks=1:abort_on_error=1}
export LSAN_OPTIONS=${LSAN_OPTIONS:-suppressions=$top/scripts/lsan.supp:print_suppressions=0}
export UBSAN_OPTIONS=${UBSAN_OPTIONS:-print_stacktrace=1:halt_on_error=1}
cd "$build"
# One test per core at a time: most tests wait on servers, mounts and
# failovers rather than compute, and each uses its own ports and directories.
ctest --output-on-failure -j "$(nproc)" "$@"
