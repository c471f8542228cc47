#!/bin/sh
# Builds and runs the libFuzzer targets (fuzz/) in their own clang build.
#
#   scripts/fuzz.sh            every target for $FUZZ_SECONDS (default 45) at
#                              once, then a table of executions per target
#   scripts/fuzz.sh --smoke    every target over its seeds and a few seconds
#                              (the short run make test makes)
#   scripts/fuzz.sh --run BIN SEEDS CORPUS SECONDS MAX_LEN
#                              one bounded run (what each ctest test calls)
#   scripts/fuzz.sh --merge    each target's working corpus (what make fuzz
#                              found) into its committed corpus, fuzz/corpus/:
#                              only inputs that add coverage are added
#                              (libFuzzer -merge=1); commit what it adds
#
# A run fails on any crash, sanitizer report, leak, input slower than
# $FUZZ_TIMEOUT seconds (a hang) or memory past $FUZZ_RSS_MB. Crashing inputs
# are kept as files named crash-*, leak-*, timeout-* or oom-* in
# $FUZZ_BUILD/fuzz/artifacts/.
set -eu

root=$(cd "$(dirname "$0")/.." && pwd)
build=${FUZZ_BUILD:-build-fuzz}
case "$build" in /*) ;; *) build="$root/$build" ;; esac
timeout_s=${FUZZ_TIMEOUT:-10}
rss_mb=${FUZZ_RSS_MB:-2048}

run_one() {
    bin=$1 seeds=$2 corpus=$3 seconds=${FUZZ_SECONDS:-$4} max_len=$5
    name=$(basename "$bin")
    out=$(dirname "$corpus")
    mkdir -p "$corpus" "$out/../artifacts" "$out/../logs"
    log="$out/../logs/$name.log"
    # Bounded from outside as well, should the fuzzer itself get stuck.
    status=0
    timeout --kill-after=10 $((seconds + 120)) "$bin" \
        -max_total_time="$seconds" -timeout="$timeout_s" -rss_limit_mb="$rss_mb" \
        -max_len="$max_len" -print_final_stats=1 -artifact_prefix="$out/../artifacts/$name-" \
        "$corpus" "$seeds" >"$log" 2>&1 || status=$?
    execs=$(sed -n 's/^stat::number_of_executed_units: *//p' "$log" | tail -n 1)
    rate=$(sed -n 's/^stat::average_exec_per_sec: *//p' "$log" | tail -n 1)
    units=$(ls "$corpus" | wc -l)
    if [ "$status" -eq 0 ]; then verdict="no crash"; else verdict="FAILED (exit $status)"; fi
    line=$(printf '%-24s %10s execs %8s exec/s %6s corpus units  %s' \
        "$name" "${execs:-?}" "${rate:-?}" "$units" "$verdict")
    echo "$line"
    echo "$line" >"$out/../logs/$name.summary"
    if [ "$status" -ne 0 ]; then
        # The report and the crashing input's name are at the end of the log.
        tail -n 60 "$log" >&2
        return 1
    fi
}

configure_and_build() {
    if ! command -v clang++ >/dev/null 2>&1; then
        echo "fuzz.sh: clang++ missing (Debian packages clang libclang-rt-14-dev)" >&2
        exit 2
    fi
    cmake -S "$root" -B "$build" -DCMAKE_BUILD_TYPE=RelWithDebInfo \
        -DCMAKE_C_COMPILER=clang -DCMAKE_CXX_COMPILER=clang++ \
        -DVX_FUZZ=ON -DVX_BUILD_TESTS=OFF >/dev/null
    cmake --build "$build" -j"$(nproc)"
}

merge_all() {
    status=0
    while read -r name max_len; do
        [ -n "$name" ] || continue
        work="$build/fuzz/corpus/$name"
        kept="$root/fuzz/corpus/$name"
        [ -d "$work" ] || { echo "$name: no working corpus (run make fuzz first)"; continue; }
        before=$(ls "$kept" | wc -l)
        "$build/fuzz/$name" -merge=1 -max_len="$max_len" -timeout="$timeout_s" \
            -rss_limit_mb="$rss_mb" "$kept" "$work" >"$build/fuzz/logs/$name.merge.log" 2>&1 ||
            { status=1; tail -n 20 "$build/fuzz/logs/$name.merge.log" >&2; }
        echo "$name: $before -> $(ls "$kept" | wc -l) inputs in fuzz/corpus/$name"
    done <"$build/fuzz/targets.txt"
    return $status
}

case "${1:-}" in
    --merge)
        configure_and_build
        mkdir -p "$build/fuzz/logs"
        merge_all
        ;;
    --run)
        shift
        [ $# -eq 5 ] || { echo "usage: $0 --run BIN SEEDS CORPUS SECONDS MAX_LEN" >&2; exit 2; }
        run_one "$@"
        ;;
    --smoke)
        configure_and_build
        rm -f "$build"/fuzz/logs/*.summary
        status=0
        ctest --test-dir "$build/fuzz" -L fuzz -j"$(nproc)" --output-on-failure || status=$?
        cat "$build"/fuzz/logs/*.summary 2>/dev/null || true
        exit $status
        ;;
    "")
        configure_and_build
        rm -f "$build"/fuzz/logs/*.summary
        status=0
        FUZZ_SECONDS=${FUZZ_SECONDS:-45} \
            ctest --test-dir "$build/fuzz" -L fuzz -j"$(nproc)" --output-on-failure || status=$?
        echo
        cat "$build"/fuzz/logs/*.summary 2>/dev/null || true
        exit $status
        ;;
    *)
        echo "usage: $0 [--smoke | --merge | --run BIN SEEDS CORPUS SECONDS MAX_LEN]" >&2
        exit 2
        ;;
esac
