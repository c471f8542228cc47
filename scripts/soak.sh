#!/bin/sh
# Long robustness runs against the shipped server under the virtual camera:
# the soak counts (client sessions in a row, operations in one session,
# discovery searches) and the fault matrix's long cases (clients silent for
# several receive time-outs). Prints the figures: descriptors, resident
# memory, rates.
#
#   SOAK_SESSIONS (10000)  SOAK_OPERATIONS (100000)  SOAK_SEARCHES (10000)
#   SOAK_BUILD (build-robust)
#
# The same tests run in make test with small counts.
set -eu

root=$(cd "$(dirname "$0")/.." && pwd)
build=${SOAK_BUILD:-build-robust}
case "$build" in /*) ;; *) build="$root/$build" ;; esac

cmake -S "$root" -B "$build" -DCMAKE_BUILD_TYPE=Release >/dev/null
cmake --build "$build" -j"$(nproc)"

log="$build/soak.log"
status=0
VX_SOAK_SESSIONS=${SOAK_SESSIONS:-10000} \
VX_SOAK_OPERATIONS=${SOAK_OPERATIONS:-100000} \
VX_SOAK_SEARCHES=${SOAK_SEARCHES:-10000} \
VX_ROBUST_LONG=1 \
    ctest --test-dir "$build" -R '^Soak\.|ClientSilent|StopsReading' -j"$(nproc)" \
        --output-on-failure -V >"$log" 2>&1 || status=$?
# The summary lines, in test order; every figure is in the log.
grep -E '\[ figures  \] [a-z_ ]+[:a-z]' "$log" | grep -vE ' (sessions|operations|searches) [0-9]+:' | sed 's/^[0-9]*: //' || true
grep -E 'tests passed|tests failed' "$log" || true
[ "$status" -eq 0 ] || echo "soak: failures; see $log" >&2
exit $status
