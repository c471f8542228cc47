#!/bin/sh
# Runs every benchmark once and prints one table: each figure, its baseline
# measured in the same run, the ratio, and the goal. Usage (as root, for the
# network namespaces): scripts/bench.sh [BUILD_DIR]   (make bench builds it)
#
# The idle benchmark (30 s) runs in the background beside the others: it
# only reads the CPU time of two servers that do nothing. Every benchmark is
# bounded in time; one that fails or runs out of time gets a "failed" row.
set -u
build=${1:-build-bench}
bin=$build/bench
limit=300  # seconds per benchmark; the slowest takes well under that

for b in startup relay_throughput camera_throughput latency upload_memory flatness idle; do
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
idle_pid=""
finish() {
  [ -n "$idle_pid" ] && kill "$idle_pid" 2>/dev/null
  sweep
  rm -rf "$dir"
}
trap finish EXIT
trap 'exit 130' INT TERM
sweep

number() {
  case $1 in
    camera_throughput) echo 1 ;; relay_throughput) echo 2 ;; latency) echo 3 ;;
    upload_memory) echo 4 ;; flatness) echo 5 ;; idle) echo 6 ;; startup) echo 7 ;;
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
idle_pid=$!
for b in startup relay_throughput camera_throughput latency upload_memory flatness; do
  run "$b"
done
wait "$idle_pid"
idle_pid=""
took=$(( $(date +%s) - start ))

echo
echo "Benchmarks on $(nproc) cores ($(uname -m)), $(date -u '+%Y-%m-%d %H:%M UTC'), ${took} s in all"
echo
echo "| Benchmark | Figure | Baseline (same run) | Ratio | Goal | Result |"
echo "|---|---|---|---|---|---|"
# In the benchmarks' own order, 1 to 7.
cat "$dir"/*.rows | sort -s -t'|' -k2,2n
