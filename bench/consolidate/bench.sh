#!/usr/bin/env bash
# Consolidation benchmark: a mix of a few large clips and a 300-frame
# sequence (2 GiB by default) copied by bgthost and LumethBGT, against a
# baseline of ordinary tools measured in the same run on the same files:
#
#   three destinations, XXH64 and verification
#     ours:     bgthost consolidate --dest D1 --dest D2 --dest D3 --checksum xxh64 --verify
#     baseline: cp to each destination, xxhsum of the source, cmp of each copy
#     goal:     at most 0.6 x the baseline's time
#   one destination, XXH64, no verification
#     ours:     bgthost consolidate --dest D1 --checksum xxh64
#     baseline: cp to the destination, xxhsum of the source
#     goal:     at most 1.0 x the baseline's time
#
# Usage: bench/consolidate/bench.sh [BIN_DIR]   (default build/release/bin)
# Settings: KORV_BENCH_BYTES (size of the mix), KORV_BENCH_DIR (work folder,
# default a new folder under ${TMPDIR:-/tmp}; it is removed at the end).
# Our copies are flushed to the device and verification reads them back from
# it; the baseline's cp leaves its copies in the page cache (a third line
# compares with cp followed by sync, for reference).
set -euo pipefail
here=$(cd "$(dirname "$0")" && pwd)
root=$(cd "$here/../.." && pwd)
bin=${1:-$root/build/release/bin}
bytes=${KORV_BENCH_BYTES:-$((2 * 1024 * 1024 * 1024))}
work=${KORV_BENCH_DIR:-$(mktemp -d "${TMPDIR:-/tmp}/consolidate-bench.XXXXXX")}
[ -x "$bin/bgthost" ] && [ -x "$bin/LumethBGT" ] || { echo "bench: no bgthost/LumethBGT in $bin" >&2; exit 1; }
trap 'rm -rf "$work"' EXIT
export KORV_OS_NAMESPACE="bench$$"

src="$work/media/Day1"
mkdir -p "$src/CLIPS" "$src/SEQ"
# A quarter in the sequence, the rest in three clips.
frame=$((bytes / 4 / 300))
clip=$(((bytes - frame * 300) / 3))
echo "bench: generating $((bytes / 1048576)) MiB: 3 clips of $((clip / 1048576)) MiB, 300 frames of $((frame / 1024)) KiB"
for i in 1 2 3; do head -c "$clip" /dev/urandom > "$src/CLIPS/C00$i.mov"; done
head -c "$frame" /dev/urandom > "$work/frame"
for i in $(seq -w 1 300); do
  # Each frame differs in its first bytes, like real frames; all have one size.
  { printf 'frame%s' "$i"; tail -c +9 "$work/frame"; } > "$src/SEQ/SEQ_0$i.dpx"
done
rm "$work/frame"
total=$(du -sb "$src" | cut -f1)

now() { date +%s.%N; }
elapsed() { echo "$2 - $1" | bc -l; }
fresh() { rm -rf "$work/d1" "$work/d2" "$work/d3" "$work/base"; sync; }

baseline() {
  local n=$1 verify=$2 flush=${3:-0} t0 t1
  fresh
  t0=$(now)
  for k in $(seq 1 "$n"); do cp -r "$src" "$work/d$k"; done
  [ "$flush" = 1 ] && sync
  find "$src" -type f -print0 | sort -z | xargs -0 xxhsum -H1 > /dev/null 2>&1
  if [ "$verify" = 1 ]; then
    for k in $(seq 1 "$n"); do
      (cd "$src" && find . -type f -print0 | xargs -0 -I{} cmp -s {} "$work/d$k/{}")
    done
  fi
  t1=$(now)
  elapsed "$t0" "$t1"
}

ours() {
  local n=$1 verify=$2 t0 t1 args=()
  fresh
  for k in $(seq 1 "$n"); do mkdir -p "$work/d$k"; args+=(--dest "$work/d$k"); done
  [ "$verify" = 1 ] && args+=(--verify)
  t0=$(now)
  "$bin/bgthost" consolidate --source "$src" "${args[@]}" --checksum xxh64 --id bench \
    --base "$work/base" --project "$work/project" > "$work/ours.txt" < /dev/null ||
    { cat "$work/ours.txt" >&2; exit 1; }
  t1=$(now)
  elapsed "$t0" "$t1"
}

report() {
  local label=$1 b=$2 o=$3 goal=$4 copies=$5
  local ratio mbs_b mbs_o
  ratio=$(echo "$o / $b" | bc -l)
  mbs_b=$(echo "$total * $copies / $b / 1000000" | bc -l)
  mbs_o=$(echo "$total * $copies / $o / 1000000" | bc -l)
  printf '%s\n  baseline %.2f s (%.0f MB/s written)   ours %.2f s (%.0f MB/s written)\n  ratio %.2f (goal <= %s): %s\n' \
    "$label" "$b" "$mbs_b" "$o" "$mbs_o" "$ratio" "$goal" \
    "$(echo "$ratio <= $goal" | bc -l | sed 's/1/met/;s/0/missed/')"
}

b3=$(baseline 3 1); o3=$(ours 3 1)
b1=$(baseline 1 0); o1=$(ours 1 0)
b1s=$(baseline 1 0 1)
report "three destinations, XXH64, verified (cp x3 + xxhsum + cmp x3)" "$b3" "$o3" 0.6 3
report "one destination, XXH64 (cp + xxhsum)" "$b1" "$o1" 1.0 1
# For reference: our copies reach the device before they are renamed into
# place; a baseline whose copies are flushed too (one sync after cp).
report "one destination, XXH64, against flushed copies (cp + sync + xxhsum; for reference)" "$b1s" "$o1" 1.0 1
