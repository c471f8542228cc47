#!/bin/sh
# Runs every benchmark once and prints one table: each figure, its baseline
# measured in the same run, the ratio, and the goal. Usage (as root, for the
# network namespaces): scripts/bench.sh [BUILD_DIR]   (make bench builds it)
#
# Two benchmarks run in the background, as neither times anything that other
# load could change: idle (30 s; the CPU time of two servers of its own that
# do nothing) beside the two umockdev timings, and flatness (memory and
# descriptors after 100,000 operations, minutes through umockdev's ioctl
# forwarding, which takes a few cores) only after those, beside the rest.
# box_throughput (the box binary under qemu-mips against the FUSE camera)
# and vm_throughput (the box binary in a qemu-system-mips guest, rows 16 and
# 17) run beside idle too, before flatness loads the machine.
# Every benchmark is bounded in time; one that fails or runs out of time gets
# a "failed" row.
set -u
build=${1:-build-bench}
bin=$build/bench
limit=600  # seconds per benchmark; the slowest (flatness) takes about 4 minutes

for b in startup relay_throughput relay_latency camera_throughput latency upload_memory flatness \
    idle link_throughput download_memory box_throughput upload_throughput lost_client events \
    vm_throughput; do
  if [ ! -x "$bin/bench_$b" ]; then
    echo "bench: $bin/bench_$b is missing; build with: make bench" >&2
    exit 2
  fi
done

dir=$(mktemp -d /tmp/vxbench-run-XXXXXX)
export VX_BENCH_DIR="$dir"

# Namespaces are named vxbench-<pid>-<tag> by the benchmark that made them;
# those whose benchmark is gone (killed at its time limit) are removed.
sweep() {
  for ns in $(ip netns list 2>/dev/null | awk '{print $1}' | grep '^vxbench-'); do
    pid=${ns#vxbench-}
    pid=${pid%%-*}
    kill -0 "$pid" 2>/dev/null || ip netns del "$ns" 2>/dev/null
  done
}
background=""
finish() {
  for pid in $background; do kill "$pid" 2>/dev/null; done
  sweep
  rm -rf "$dir"
}
trap finish EXIT
trap 'exit 130' INT TERM
sweep

number() {
  case $1 in
    camera_throughput) echo 1 ;; relay_throughput) echo 2 ;; latency | relay_latency) echo 3 ;;
    upload_memory) echo 4 ;; flatness) echo 5 ;; idle) echo 6 ;; startup) echo 7 ;;
    link_throughput) echo 8 ;; download_memory) echo 10 ;; box_throughput) echo 11 ;;
    upload_throughput) echo 12 ;; lost_client) echo 13 ;; events) echo 14 ;;
    vm_throughput) echo 16 ;;
  esac
}

# run NAME: its rows go to $dir/NAME.rows, its notes to $dir/NAME.log.
run() {
  timeout -k 5 $limit "$bin/bench_$1" >"$dir/$1.rows" 2>"$dir/$1.log"
  status=$?
  if [ $status -ne 0 ]; then
    echo "| $(number "$1") $1 | failed (exit $status) | - | - | - | NOT met |" >>"$dir/$1.rows"
    sed 's/^/  /' "$dir/$1.log" >&2
  fi
  echo "bench: $1 done" >&2
}

start=$(date +%s)
run idle &
background="$!"
for b in camera_throughput upload_throughput latency link_throughput box_throughput lost_client \
    events vm_throughput; do
  run "$b"
done
run flatness &
background="$background $!"
for b in relay_throughput relay_latency startup upload_memory download_memory; do
  run "$b"
done
wait $background
background=""
took=$(( $(date +%s) - start ))

echo
echo "Benchmarks on $(nproc) cores ($(uname -m)), $(date -u '+%Y-%m-%d %H:%M UTC'), ${took} s in all"
echo
echo "| Benchmark | Figure | Baseline (same run) | Ratio | Goal | Result |"
echo "|---|---|---|---|---|---|"
# In the benchmarks' own order.
cat "$dir"/*.rows | sort -s -t'|' -k2,2n
