#!/usr/bin/env bash
# Consolidation benchmark: a mix of a few large clips and a 300-frame
# sequence (2 GiB by default) copied by bgthost and LumethBGT, against
# baselines of ordinary tools and the device's own floor, all measured in the
# same run on the same files:
#
#   floor: dd oflag=direct writes of the same bytes to each destination,
#          then dd iflag=direct reads of them (the device, no page cache)
#   one destination, XXH64
#     ours:     bgthost consolidate --dest D1 --checksum xxh64
#     baseline: cp to the destination, sync, xxhsum of the source
#     goals:    at most 1.0 x the baseline, at most 1.25 x the floor (one write)
#   three destinations, XXH64, verified from the device
#     ours:     bgthost consolidate --dest D1 --dest D2 --dest D3 --checksum xxh64 --verify
#     goal:     at most 1.25 x the floor (three writes and three reads)
#     (for reference: cp x3 + xxhsum + cmp x3, whose cmp reads the page cache)
#   many small files: 10,000 files of 200 KiB to one destination, XXH64
#     with ASC MHL against the same job without a manifest: at most 1.2 x;
#     time per file with 1,000 files against 10,000: flat (at most 1.2 x)
#
# Usage: bench/consolidate/bench.sh [BIN_DIR]   (default build/release/bin)
# Settings: KORV_BENCH_BYTES (size of the mix), KORV_BENCH_FILES (the many
# small files, default 10000), KORV_BENCH_DIR (work folder, default a new
# folder under ${TMPDIR:-/tmp}; it is removed at the end).
# Our copies are flushed to the device before they are renamed into place
# and verification reads them back from the device.
set -euo pipefail
here=$(cd "$(dirname "$0")" && pwd)
root=$(cd "$here/../.." && pwd)
bin=${1:-$root/build/release/bin}
bytes=${KORV_BENCH_BYTES:-$((2 * 1024 * 1024 * 1024))}
many=${KORV_BENCH_FILES:-10000}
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
fresh() { rm -rf "$work/d1" "$work/d2" "$work/d3" "$work/base" "$work/floor" "$work/project"; sync; }

# The device floor: every source byte written to each of n destinations with
# direct I/O, then read back with direct I/O.  Prints "write read" seconds.
floor() {
  local n=$1 t0 t1 t2 k
  fresh
  mkdir -p "$work/floor"
  t0=$(now)
  for k in $(seq 1 "$n"); do
    find "$src" -type f -print0 | sort -z | xargs -0 cat |
      dd of="$work/floor/f$k" bs=8M oflag=direct iflag=fullblock status=none
  done
  t1=$(now)
  for k in $(seq 1 "$n"); do dd if="$work/floor/f$k" of=/dev/null bs=8M iflag=direct status=none; done
  t2=$(now)
  echo "$(elapsed "$t0" "$t1") $(elapsed "$t1" "$t2")"
}

baseline() {
  local n=$1 verify=$2 t0 t1
  fresh
  t0=$(now)
  for k in $(seq 1 "$n"); do cp -r "$src" "$work/d$k"; done
  sync
  find "$src" -type f -print0 | sort -z | xargs -0 xxhsum -H1 > /dev/null 2>&1
  if [ "$verify" = 1 ]; then
    for k in $(seq 1 "$n"); do
      (cd "$src" && find . -type f -print0 | xargs -0 -I{} cmp -s {} "$work/d$k/{}")
    done
  fi
  t1=$(now)
  elapsed "$t0" "$t1"
}

# ours N VERIFY SOURCE [extra bgthost arguments]
ours() {
  local n=$1 verify=$2 from=$3 t0 t1 args=()
  shift 3
  fresh
  for k in $(seq 1 "$n"); do mkdir -p "$work/d$k"; args+=(--dest "$work/d$k"); done
  [ "$verify" = 1 ] && args+=(--verify)
  t0=$(now)
  "$bin/bgthost" consolidate --source "$from" "${args[@]}" --checksum xxh64 --id bench "$@" \
    --base "$work/base" --project "$work/project" > "$work/ours.txt" < /dev/null ||
    { cat "$work/ours.txt" >&2; exit 1; }
  t1=$(now)
  elapsed "$t0" "$t1"
}

verdict() { echo "$1 <= $2" | bc -l | sed 's/1/met/;s/0/missed/'; }

# ratio LABEL OURS AGAINST GOAL
ratio() {
  local r
  r=$(echo "$2 / $3" | bc -l)
  if [ "$4" = - ]; then
    printf '  %-44s %.2f\n' "$1" "$r"
  else
    printf '  %-44s %.2f (goal <= %s): %s\n' "$1" "$r" "$4" "$(verdict "$r" "$4")"
  fi
}

read -r w3 r3 <<< "$(floor 3)"
o3=$(ours 3 1 "$src")
b3=$(baseline 3 1)
read -r w1 _ <<< "$(floor 1)"
o1=$(ours 1 0 "$src")
b1=$(baseline 1 0)

f3=$(echo "$w3 + $r3" | bc -l)
printf '\nthree destinations, XXH64, verified (%d MiB x 3)\n' $((total / 1048576))
printf '  floor %.2f s (direct writes %.2f s + direct reads %.2f s)   ours %.2f s   cp x3 + xxhsum + cmp x3 %.2f s\n' \
  "$f3" "$w3" "$r3" "$o3" "$b3"
ratio "ours / floor" "$o3" "$f3" 1.25
ratio "ours / (cp x3 + xxhsum + cmp x3), reference" "$o3" "$b3" "-"
printf '\none destination, XXH64 (%d MiB)\n' $((total / 1048576))
printf '  floor %.2f s (direct write)   ours %.2f s   cp + sync + xxhsum %.2f s\n' "$w1" "$o1" "$b1"
ratio "ours / (cp + sync + xxhsum)" "$o1" "$b1" 1.0
ratio "ours / floor" "$o1" "$w1" 1.25

# Many small files: 200 KiB each, in folders of 500.
small="$work/small/Day1"
rm -rf "$work/media"
mkdir -p "$small"
head -c $((200 * 1024)) /dev/urandom > "$work/block"
for ((i = 0; i < many; i++)); do
  d="$small/R$((i / 500))"
  [ $((i % 500)) = 0 ] && mkdir -p "$d"
  { printf '%08d' "$i"; tail -c +9 "$work/block"; } > "$d/F$i.bin"
done
first="$work/first/Day1"
mkdir -p "$first"
for ((r = 0; r * 500 < many && r * 500 < 1000; r++)); do cp -r "$small/R$r" "$first/"; done
n_first=$(find "$first" -type f | wc -l)
rm "$work/block"
plain=$(ours 1 0 "$small")
mhl=$(ours 1 0 "$small" --mhl ascmhl)
mhl_first=$(ours 1 0 "$first" --mhl ascmhl)
per_many=$(echo "$mhl / $many * 1000" | bc -l)
per_first=$(echo "$mhl_first / $n_first * 1000" | bc -l)
printf '\n%d files of 200 KiB, one destination, XXH64\n' "$many"
printf '  without manifest %.2f s   with ASC MHL %.2f s\n' "$plain" "$mhl"
printf '  per file with ASC MHL: %.2f ms (%d files), %.2f ms (%d files)\n' "$per_first" "$n_first" "$per_many" "$many"
ratio "with ASC MHL / without" "$mhl" "$plain" 1.2
ratio "per file, $many files / $n_first files" "$per_many" "$per_first" 1.2
