#!/bin/bash
# A burst of matching records in one check of the event watch, side by side with the path of one
# alert at a time: time until stored, until the last mail is accepted by a loopback SMTP server,
# and peak memory (each path in a process of its own).
#
#   bench/event_burst.sh [records]      (default 1000)
#
#   QM_BENCH_BUILD  build directory of an optimised build (default build-bench)
set -euo pipefail
root=$(cd "$(dirname "$0")/.." && pwd)
records=${1:-1000}
build=${QM_BENCH_BUILD:-$root/build-bench}

# GCC 12 at -O3 warns of overlapping copies inside std::string that cannot happen (-Wrestrict).
cmake -S "$root" -B "$build" -G Ninja -DCMAKE_BUILD_TYPE=Release -DQM_SANITIZE=OFF \
  -DQM_BUILD_TESTS=OFF -DCMAKE_CXX_FLAGS=-Wno-error=restrict >/dev/null
ninja -j2 -C "$build" bench_event_burst >/dev/null

per_alert=$("$build/bench/bench_event_burst" --path=per-alert --records="$records")
check=$("$build/bench/bench_event_burst" --path=check --records="$records")
deferred=$("$build/bench/bench_event_burst" --path=check-deferred --records="$records")
echo "$per_alert"
echo "$check"
echo "$deferred"
ms() { sed -E "s/.*$1 after ([0-9.]+) ms.*/\1/" <<<"$2"; }
awk -v a="$(ms stored "$per_alert")" -v b="$(ms stored "$check")" \
    -v c="$(ms accepted "$per_alert")" -v d="$(ms accepted "$check")" \
    'BEGIN { printf "per-alert / check: %.1f times until stored, %.1f times until accepted\n", a / b, c / d }'
awk -v a="$(ms stored "$per_alert")" -v b="$(ms stored "$deferred")" \
    -v c="$(ms accepted "$per_alert")" -v d="$(ms accepted "$deferred")" \
    'BEGIN { printf "per-alert / check-deferred: %.1f times until stored, %.1f times until accepted\n", a / b, c / d }'
