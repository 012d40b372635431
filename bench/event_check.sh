#!/bin/bash
# Times the event watch's check against a journal of many records and prints the comparisons with
# a full scan and with `journalctl -o export`, then the agent's resident memory over many checks.
#
#   bench/event_check.sh [benchmark options]
#
#   QM_BENCH_RECORDS     records in the journal (default 1000000)
#   QM_BENCH_DIR         where the journal is built and kept for later runs (default
#                        /tmp/qm-event-bench)
#   QM_BENCH_BUILD       build directory of an optimised build (default build-bench)
#   QM_BENCH_RSS_CHECKS  checks of the memory run (default 1000; 0 leaves it out)
set -euo pipefail
root=$(cd "$(dirname "$0")/.." && pwd)
records=${QM_BENCH_RECORDS:-1000000}
dir=${QM_BENCH_DIR:-/tmp/qm-event-bench}
build=${QM_BENCH_BUILD:-$root/build-bench}
rss_checks=${QM_BENCH_RSS_CHECKS:-1000}

# GCC 12 at -O3 warns of overlapping copies inside std::string that cannot happen (-Wrestrict).
cmake -S "$root" -B "$build" -G Ninja -DCMAKE_BUILD_TYPE=Release -DQM_SANITIZE=OFF \
  -DQM_BUILD_TESTS=OFF -DCMAKE_CXX_FLAGS=-Wno-error=restrict >/dev/null
ninja -j2 -C "$build" bench_event_check >/dev/null

"$build/bench/bench_event_check" --records="$records" --dir="$dir" "$@"
if [ "$rss_checks" -gt 0 ]; then
  "$build/bench/bench_event_check" --records="$records" --dir="$dir" --rss-checks="$rss_checks"
fi
