#!/usr/bin/env bash
# Publication upload against the storage emulator over HTTPS:
#  - sync.xml: the cost per file of recording a run's files, at 500 and 5,000
#    files, beside the former way (one rewrite of the file per file);
#  - a whole synchronisation of 500 and of 5,000 files of 2 KB, and the ratio;
#  - one large file through the upload threads beside a single curl Put Blob
#    of the same file, in the same run.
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
