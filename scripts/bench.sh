#!/usr/bin/env bash
# Filesystem benchmark of a zelkfs mount against reference directories.
#
#   scripts/bench.sh [OPTIONS] MOUNTPOINT [REFERENCE_DIR...]
#
# Prints one table of rates and of the ratios zelkfs / reference (--json for
# machines). Without reference directories it compares with a temporary
# directory on the local disk and, when bindfs is installed, a bindfs mount of
# it. See scripts/bench.sh --help and the "Benchmark" section of README.md.
set -euo pipefail
here=$(cd "$(dirname "$0")" && pwd)
exec python3 "$here/bench.py" "$@"
