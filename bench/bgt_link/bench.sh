#!/usr/bin/env bash
# Round trip of one host request (command 13) to the background process:
# median and 99th percentile in microseconds over 100,000 requests, beside a
# bare Start/Done ping-pong between two processes measured in the same run.
#   bench/bgt_link/bench.sh [build folder] [requests]
set -euo pipefail
root=$(cd "$(dirname "$0")/../.." && pwd)
build=${1:-$root/build/release}
requests=${2:-100000}
if [ ! -x "$build/bin/bgt_link_bench" ]; then
  cmake --build "$build" --target bgt_link_bench LumethBGT
fi
KORV_BIN_DIR="$build/bin" "$build/bin/bgt_link_bench" "$requests"
