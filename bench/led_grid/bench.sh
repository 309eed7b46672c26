#!/usr/bin/env bash
# LED-wall grid render time: the test pattern plug-in's "LED Wall Grid" at
# 2048 x 2048 cells on a 4096 x 4096 frame (cells of 2 x 2 pixels, every
# pixel on an outline) and at 64 x 64 cells (every cell labelled), against the
# floor of the same render: one cell, whose only drawing is a clear, a fill
# and a few lines, so that what is left is the target, the read back and the
# host's own work.  Times are kpxhost's "render time" (render and read back;
# file writing not included), the best of a few rounds.
#
#   goal: the 2048 x 2048 grid in seconds (before: 86 s), at most a few times
#         the floor
#
# Usage: bench/led_grid/bench.sh [BIN_DIR]   (default build/release/bin)
# Settings: KORV_BENCH_ROUNDS (default 3), KORV_BENCH_DIR (scratch folder,
# default a new folder under ${TMPDIR:-/tmp}; removed at the end).
set -euo pipefail
here=$(cd "$(dirname "$0")" && pwd)
root=$(cd "$here/../.." && pwd)
bin=${1:-$root/build/release/bin}
rounds=${KORV_BENCH_ROUNDS:-3}
work=${KORV_BENCH_DIR:-$(mktemp -d "${TMPDIR:-/tmp}/led-grid-bench.XXXXXX")}
[ -x "$bin/kpxhost" ] && [ -f "$bin/KpxCheckerboard.kpx" ] || { echo "bench: no kpxhost/KpxCheckerboard.kpx in $bin" >&2; exit 1; }
trap 'rm -rf "$work"' EXIT

# Best render time in seconds of a grid of $1 x $1 cells on 4096 x 4096.
best() {
  local cells=$1 t best=""
  for _ in $(seq "$rounds"); do
    t=$("$bin/kpxhost" "$bin/KpxCheckerboard.kpx" --set "pattern=LED Wall Grid" --set "rows=$cells" \
          --set "cols=$cells" --size 4096x4096 --out "$work/grid.pfm" |
        sed -n 's/^render time: \([0-9.]*\) s.*/\1/p')
    [ -n "$t" ] || { echo "bench: kpxhost gave no render time" >&2; exit 1; }
    if [ -z "$best" ] || awk -v a="$t" -v b="$best" 'BEGIN { exit !(a < b) }'; then best=$t; fi
  done
  echo "$best"
}

floor=$(best 1)
echo "floor (1 x 1 cell, 4096x4096):   ${floor} s"
for cells in 64 2048; do
  t=$(best "$cells")
  printf '%-33s %s s   %.2f x floor\n' "grid $cells x $cells (4096x4096):" "$t" "$(awk -v a="$t" -v b="$floor" 'BEGIN { print a / b }')"
done
