#!/usr/bin/env bash
# Publication upload against the storage emulator over HTTPS:
#  - sync.xml: the cost per file of recording a run's files, at 500 and 5,000
#    files, beside the former way (one rewrite of the file per file);
#  - a whole synchronisation of 500 and of 5,000 files of 2 KB, and the ratio;
#  - one large file published by a whole synchronisation, alternated in each
#    repeat with the storage's own JavaScript client uploading the same file
#    (4 and 8 MiB blocks, 16 in flight) and a single curl Put Blob; the
#    ratios of the medians, and the load average.
#   bench/publish/bench.sh [build folder] [large file MiB] [repeats] [upload]
set -euo pipefail
root=$(cd "$(dirname "$0")/../.." && pwd)
build=${1:-$root/build/release}
mib=${2:-1024}
repeats=${3:-2}
if [ ! -x "$build/bin/publish_bench" ]; then
  cmake --build "$build" --target publish_bench
fi
KORV_SOURCE_DIR="$root" "$build/bin/publish_bench" "$mib" "$repeats" ${4:-}
