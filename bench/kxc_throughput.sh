#!/bin/sh
# Throughput of kxc scan beside kxc read and kxc dump, over the same 256 MiB of memory.
#
#   bench/kxc_throughput.sh [BUILD_DIR] [RUNS]
#
# Two kxc_target processes hold the bytes: one with 16 regions of 16 MiB (what scan and dump go
# through, one listed region after another) and one with a single region of 256 MiB, which kxc
# read moves to /dev/null in one command. The commands take turns, RUNS rounds (default 7); the
# median wall time of each whole command, helper start included, gives its figure. dump writes into a
# directory under /dev/shm when there is one, so that a disk does not set its pace.

set -eu

build=${1:-build/release}
runs=${2:-7}
kxc="$build/bin/kxc/kxc"
target="$build/tests/kxc_target"
for program in "$kxc" "$target"; do
  [ -x "$program" ] || {
    echo "no $program: the test programs are built with GoogleTest only (libgtest-dev);" \
      "install it and build the release preset again, or give the dev preset's build/dev" >&2
    exit 2
  }
done

work=$(mktemp -d "${TMPDIR:-/tmp}/kxc-bench-XXXXXX")
dump_parent=/dev/shm
[ -d "$dump_parent" ] && [ -w "$dump_parent" ] || dump_parent=$work
dump_dir=$(mktemp -d "$dump_parent/kxc-bench-dump-XXXXXX")
mkfifo "$work/hold"
cleanup() {
  exec 9>&- 2>/dev/null || true  # the targets live until their input ends
  wait 2>/dev/null || true
  rm -rf "$work" "$dump_dir"
}
trap cleanup EXIT INT TERM

"$target" --regions 16 --region-size 16777216 < "$work/hold" > "$work/listed" &
"$target" --regions 1 --region-size 268435456 < "$work/hold" > "$work/single" &
exec 9> "$work/hold"
until grep -q ready "$work/listed" 2>/dev/null && grep -q ready "$work/single" 2>/dev/null; do
  sleep 0.1
done
listed_pid=$(pgrep -n -f "kxc_target --regions 16 ")
single_pid=$(pgrep -n -f "kxc_target --regions 1 ")
single_address=$(awk '$1 == "region" { print $2 }' "$work/single")
bytes=268435456

now_ns() { date +%s%N; }

# The median of the numbers on standard input.
median() { sort -n | awk '{ v[NR] = $1 } END { print v[int((NR + 1) / 2)] }'; }

# One timed run of a command, its wall time in nanoseconds appended to the file NAME. A status
# of 1 is fine for a scan that finds nothing; anything else stops the measurement.
time_once() {
  name=$1
  shift
  start=$(now_ns)
  status=0
  "$@" > /dev/null || status=$?
  end=$(now_ns)
  [ "$status" -le 1 ] || { echo "failed ($status): $*" >&2; exit 1; }
  echo $((end - start)) >> "$work/$name"
}

report() {  # NAME LABEL: the median of the times in NAME
  ns=$(median < "$work/$1")
  awk -v name="$2" -v ns="$ns" -v b="$bytes" \
    'BEGIN { printf "%-52s %8.1f ms %8.1f MiB/s\n", name, ns / 1e6, b / 1048576 / (ns / 1e9) }'
}

# NAME: the throughput of NAME relative to read's, the median of the rounds' ratios (a round's
# commands run one after the other, so the load of a busy machine weighs on both alike), and
# the lowest and highest of them.
ratio() {
  paste "$work/read" "$work/$1" | awk '{ print $1 / $2 }' | sort -n |
    awk '{ v[NR] = $1 } END { printf "%.2f (%.2f to %.2f)", v[int((NR + 1) / 2)], v[1], v[NR] }'
}

echo "256 MiB: 16 listed regions of 16 MiB (pid $listed_pid), one of 256 MiB (pid $single_pid)"
echo "median of $runs rounds, the commands taking turns; wall time of the whole command"
round=0
while [ "$round" -lt "$runs" ]; do
  time_once read "$kxc" read "$single_pid" "$single_address" 256M -o /dev/null
  time_once scan_hex "$kxc" scan "$listed_pid" 'de ad be ef ?? ?? 01 02'
  time_once scan_near "$kxc" scan "$listed_pid" '10 11 12 13 ff'
  time_once scan_utf16 "$kxc" scan "$listed_pid" --utf16 'Soulframe save'
  # dump writes only into a new or empty directory: a fresh one each round.
  rm -rf "$dump_dir/round"
  time_once dump "$kxc" dump "$listed_pid" "$dump_dir/round"
  round=$((round + 1))
done
report read "kxc read 256M -o /dev/null"
report scan_hex "kxc scan 'de ad be ef ?? ?? 01 02' (no match)"
report scan_near "kxc scan '10 11 12 13 ff' (a near miss every 251 B)"
report scan_utf16 "kxc scan --utf16 'Soulframe save' (no match)"
report dump "kxc dump (into $dump_parent)"
echo "throughput relative to kxc read, median of the rounds (lowest to highest):"
echo "  scan $(ratio scan_hex), $(ratio scan_near), $(ratio scan_utf16)"
echo "  dump $(ratio dump)"
