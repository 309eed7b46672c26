#!/usr/bin/env bash
# Consolidation benchmark: a mix of a few large clips and a 300-frame
# sequence (2 GiB by default) copied by bgthost and LumethBGT, against
# baselines of ordinary tools and the device's own floor, all measured in the
# same run on the same files.  The device may be noisy (other users, write
# back of other work), so:
#
#   * every comparison alternates ours and its baseline, three rounds by
#     default (ours, baseline, ours, baseline, ...), and compares the medians;
#   * the floor is the best of the measurements of all rounds, each round
#     with another large block size and both ways of writing and reading
#     (which suits a device varies).
#
#   floor: the device alone.  The mix's size in whole 64 MiB units, its
#          input a 64 MiB random block in the page cache, so that the time is
#          the device's, written to a new file two ways: with direct I/O (dd
#          oflag=direct) and buffered, each flushed with fsync at the end (dd
#          conv=fsync); some devices (virtual disks among them) take the
#          buffered writes faster.  Each file is then read back two ways:
#          with direct I/O (dd iflag=direct) and buffered from a cold page
#          cache (the file's pages dropped first).  All times are scaled to
#          the mix's exact size.  Rounds 1, 2, 3 use blocks of 64, 16 and
#          4 MiB (then again).  The best write W of both ways and all rounds,
#          and the best read R.
#   one destination, XXH64
#     ours:     bgthost consolidate --dest D1 --checksum xxh64
#     baseline: cp to the destination, sync, xxhsum of the source
#     goals:    median at most 1.0 x the baseline's median, at most
#               1.25 x the floor W (one write)
#   three destinations, XXH64, verified from the device
#     ours:     bgthost consolidate --dest D1 --dest D2 --dest D3 --checksum xxh64 --verify
#     goal:     median at most 1.25 x the floor 3 W + 3 R (three writes, three reads)
#     (for reference: cp x3 + xxhsum + cmp x3, whose cmp reads the page cache)
#   many small files: 10,000 files of 200 KiB to one destination, XXH64
#     with ASC MHL against the same job without a manifest: at most 1.2 x;
#     time per file with 1,000 files against 10,000: flat (at most 1.2 x);
#     the three jobs alternate in each round.
#
# Each run starts from empty destinations after a sync.  Every time measured
# is printed, so the spread of the device can be seen beside the medians.
# A time of ours is the whole bgthost run: it starts the background process,
# hands it the job, follows it to its end and shuts the process down.
#
# Usage: bench/consolidate/bench.sh [BIN_DIR]   (default build/release/bin)
# Settings: KORV_BENCH_BYTES (size of the mix), KORV_BENCH_FILES (the many
# small files, default 10000), KORV_BENCH_ROUNDS (default 3),
# KORV_BENCH_RUN_TIMEOUT (seconds one bgthost run may take, default 1200;
# one that takes longer is interrupted and ends the bench with its output),
# KORV_BENCH_DIR (work folder, default a new folder under ${TMPDIR:-/tmp};
# it is removed at the end), KORV_BENCH_PARTS (which comparisons run: "mix"
# for the floor, one and three destinations, "small" for the many small
# files; default "mix small").
# Our copies are flushed to the device before they are renamed into place
# and verification reads them back from the device.
set -euo pipefail
here=$(cd "$(dirname "$0")" && pwd)
root=$(cd "$here/../.." && pwd)
bin=${1:-$root/build/release/bin}
bytes=${KORV_BENCH_BYTES:-$((2 * 1024 * 1024 * 1024))}
many=${KORV_BENCH_FILES:-10000}
rounds=${KORV_BENCH_ROUNDS:-3}
run_timeout=${KORV_BENCH_RUN_TIMEOUT:-1200}
work=${KORV_BENCH_DIR:-$(mktemp -d "${TMPDIR:-/tmp}/consolidate-bench.XXXXXX")}
[ -x "$bin/bgthost" ] && [ -x "$bin/LumethBGT" ] || { echo "bench: no bgthost/LumethBGT in $bin" >&2; exit 1; }
[[ "$rounds" =~ ^[1-9][0-9]*$ ]] || { echo "bench: KORV_BENCH_ROUNDS wants a count" >&2; exit 1; }
parts=" ${KORV_BENCH_PARTS:-mix small} "
for p in $parts; do
  [ "$p" = mix ] || [ "$p" = small ] || { echo "bench: KORV_BENCH_PARTS takes mix and small, not $p" >&2; exit 1; }
done
part() { [[ "$parts" == *" $1 "* ]]; }
trap 'rm -rf "$work"' EXIT
export KORV_OS_NAMESPACE="bench$$"
bench_start=$(date +%s)

if part mix; then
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
fi

now() { date +%s.%N; }
elapsed() { echo "$2 - $1" | bc -l; }
fresh() { rm -rf "$work/d1" "$work/d2" "$work/d3" "$work/base" "$work/floor" "$work/project"; sync; }

# The middle value of a list of numbers (the mean of the two middle ones for
# an even count); the smallest.
median() { printf '%s\n' "$@" | sort -g | awk '{ v[NR] = $1 } END { print (NR % 2) ? v[(NR + 1) / 2] : (v[NR / 2] + v[NR / 2 + 1]) / 2 }'; }
best() { printf '%s\n' "$@" | sort -g | head -n 1; }
list() { local v out=""; for v in "$@"; do out+=$(printf ' %.2f' "$v"); done; echo "${out# }"; }

block=$((64 * 1024 * 1024))
if part mix; then
  head -c "$block" /dev/urandom > "$work/block64"
  blocks=$((total / block))
  [ "$blocks" -ge 1 ] || blocks=1
  scale=$(echo "$total / ($blocks * $block)" | bc -l)
fi
# floor_write FILE MIB [direct]: the units in blocks of MIB MiB (with direct
# I/O or buffered), then an fsync.
floor_write() {
  local per=$((64 / $2)) k direct=()
  [ "${3:-}" = direct ] && direct=(oflag=direct)
  for ((k = 0; k < blocks; k++)); do
    dd if="$work/block64" of="$1" bs="$2M" count="$per" seek=$((k * per)) "${direct[@]}" conv=notrunc status=none
  done
  dd if=/dev/null of="$1" oflag=append conv=notrunc,fsync status=none
}
# One floor sample with blocks of $1 MiB (64, 16 or 4): whole 64 MiB units
# written to a new file with direct I/O, then to another one buffered, each
# flushed at the end; the first read back with direct I/O, the second
# buffered after its pages were dropped from the cache.  All times scaled to
# the mix's size.  Prints "direct-write buffered-write direct-read
# buffered-read" seconds.
floor() {
  local mib=$1 t t0 t1 t2 t3 t4 t5
  fresh
  mkdir -p "$work/floor"
  cat "$work/block64" > /dev/null  # in the page cache before the clock starts
  t0=$(now)
  floor_write "$work/floor/direct" "$mib" direct
  t1=$(now)
  floor_write "$work/floor/buffered" "$mib"
  t2=$(now)
  dd if="$work/floor/direct" of=/dev/null bs="${mib}M" iflag=direct status=none
  t3=$(now)
  dd if="$work/floor/buffered" iflag=nocache count=0 status=none  # its clean pages leave the cache
  t4=$(now)
  dd if="$work/floor/buffered" of=/dev/null bs="${mib}M" status=none
  t5=$(now)
  for t in "$t1 - $t0" "$t2 - $t1" "$t3 - $t2" "$t5 - $t4"; do printf '%s ' "$(echo "($t) * $scale" | bc -l)"; done
  echo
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
  timeout --kill-after=30 "$run_timeout" "$bin/bgthost" consolidate --source "$from" "${args[@]}" --checksum xxh64 --id bench "$@" \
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
    printf '  %-52s %.2f\n' "$1" "$r"
  else
    printf '  %-52s %.2f (goal <= %s): %s\n' "$1" "$r" "$4" "$(verdict "$r" "$4")"
  fi
}

if part mix; then
WD=() WB=() RD=() RB=() O1=() B1=() O3=() B3=()
sizes=(64 16 4)
for ((round = 1; round <= rounds; round++)); do
  echo "bench: round $round of $rounds (floor, one destination, three destinations)"
  read -r wd wb rd rb <<< "$(floor "${sizes[(round - 1) % 3]}")"
  WD+=("$wd") WB+=("$wb") RD+=("$rd") RB+=("$rb")
  O1+=("$(ours 1 0 "$src")")
  B1+=("$(baseline 1 0)")
  O3+=("$(ours 3 1 "$src")")
  B3+=("$(baseline 3 1)")
done
fresh
rm -f "$work/block64"

w=$(best "${WD[@]}" "${WB[@]}") r=$(best "${RD[@]}" "${RB[@]}")
f1=$w
f3=$(echo "3 * $w + 3 * $r" | bc -l)
o1=$(median "${O1[@]}") b1=$(median "${B1[@]}")
o3=$(median "${O3[@]}") b3=$(median "${B3[@]}")
mib=$((total / 1048576))
printf '\nfloor (%d MiB, blocks of 64, 16, 4 MiB by round, best of both ways and %d rounds)\n' "$mib" "$rounds"
printf '  direct write              %s s   best %.2f s\n' "$(list "${WD[@]}")" "$(best "${WD[@]}")"
printf '  buffered write + fsync    %s s   best %.2f s\n' "$(list "${WB[@]}")" "$(best "${WB[@]}")"
printf '  direct read               %s s   best %.2f s\n' "$(list "${RD[@]}")" "$(best "${RD[@]}")"
printf '  buffered read, cold cache %s s   best %.2f s\n' "$(list "${RB[@]}")" "$(best "${RB[@]}")"
printf '  floor write W %.2f s (%.0f MB/s), read R %.2f s (%.0f MB/s)\n' "$w" "$(echo "$total / $w / 1000000" | bc -l)" \
  "$r" "$(echo "$total / $r / 1000000" | bc -l)"

printf '\none destination, XXH64 (%d MiB), medians of %d alternated runs\n' "$mib" "$rounds"
printf '  ours                      %s s   median %.2f s\n' "$(list "${O1[@]}")" "$o1"
printf '  cp + sync + xxhsum        %s s   median %.2f s\n' "$(list "${B1[@]}")" "$b1"
printf '  floor (one write W)       %.2f s\n' "$f1"
ratio "ours / (cp + sync + xxhsum)" "$o1" "$b1" 1.0
ratio "ours / floor" "$o1" "$f1" 1.25

printf '\nthree destinations, XXH64, verified (%d MiB x 3), medians of %d alternated runs\n' "$mib" "$rounds"
printf '  ours                      %s s   median %.2f s\n' "$(list "${O3[@]}")" "$o3"
printf '  cp x3 + xxhsum + cmp x3   %s s   median %.2f s\n' "$(list "${B3[@]}")" "$b3"
printf '  floor (3 W + 3 R)         %.2f s\n' "$f3"
ratio "ours / floor" "$o3" "$f3" 1.25
ratio "ours / (cp x3 + xxhsum + cmp x3), reference" "$o3" "$b3" "-"
fi

if part small; then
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
P=() M=() F=()
for ((round = 1; round <= rounds; round++)); do
  echo "bench: round $round of $rounds (small files: without manifest, with ASC MHL, $n_first files with ASC MHL)"
  P+=("$(ours 1 0 "$small")")
  M+=("$(ours 1 0 "$small" --mhl ascmhl)")
  F+=("$(ours 1 0 "$first" --mhl ascmhl)")
done
fresh
plain=$(median "${P[@]}") mhl=$(median "${M[@]}") mhl_first=$(median "${F[@]}")
per_many=$(echo "$mhl / $many * 1000" | bc -l)
per_first=$(echo "$mhl_first / $n_first * 1000" | bc -l)
printf '\n%d files of 200 KiB, one destination, XXH64, medians of %d alternated runs\n' "$many" "$rounds"
printf '  without manifest          %s s   median %.2f s\n' "$(list "${P[@]}")" "$plain"
printf '  with ASC MHL              %s s   median %.2f s\n' "$(list "${M[@]}")" "$mhl"
printf '  %d files with ASC MHL   %s s   median %.2f s\n' "$n_first" "$(list "${F[@]}")" "$mhl_first"
printf '  per file with ASC MHL: %.2f ms (%d files), %.2f ms (%d files)\n' "$per_first" "$n_first" "$per_many" "$many"
ratio "with ASC MHL / without" "$mhl" "$plain" 1.2
ratio "per file, $many files / $n_first files" "$per_many" "$per_first" 1.2
fi
printf '\nbench: %d s in all\n' $(($(date +%s) - bench_start))
