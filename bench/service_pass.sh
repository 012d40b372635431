#!/bin/bash
# Times one polling pass over many services against a real systemd, and the shell way of asking
# the same states (one `systemctl show` process per unit, as shell-based check tools do).
#
#   bench/service_pass.sh [benchmark options]
#
# Boots a systemd sandbox (scripts/sandbox; needs root), creates QM_BENCH_UNITS (1000) service
# units with unit files that run `sleep infinity`, starts them, runs bench_service_pass
# inside the sandbox as the agent runs there, then the shell way inside the sandbox, then a long
# run of the agent's pass for the resident memory, and last the agent itself, installed as a
# service watching all the units, for its resident memory. The programs are copied into the
# sandbox, whose systemd mounts its own /tmp (and /run) over the host's: the checkout and the
# build may be anywhere. The sandbox is taken down in every case.
#   QM_SANDBOX_ID     sandbox id (default svcbench-PID)
#   QM_BENCH_UNITS    number of units (default 1000)
#   QM_BENCH_BUILD    build directory of an optimised build (default build-bench)
#   QM_BENCH_RSS_PASSES  passes of the memory run (default 1000; 0 leaves it out)
#   QM_BENCH_CHANGED  units stopped together for the pass that alerts them (default 300; 0 leaves
#                     it out)
#   QM_BENCH_AGENT_SECONDS  how long the installed agent polls before its memory is read
#                     (default 15, one pass a second; 0 leaves it out)
set -euo pipefail
root=$(cd "$(dirname "$0")/.." && pwd)
id=${QM_SANDBOX_ID:-svcbench-$$}
units=${QM_BENCH_UNITS:-1000}
build=${QM_BENCH_BUILD:-$root/build-bench}
rss_passes=${QM_BENCH_RSS_PASSES:-1000}
agent_seconds=${QM_BENCH_AGENT_SECONDS:-15}
changed=${QM_BENCH_CHANGED:-300}
py=/usr/bin/python3

cmake -S "$root" -B "$build" -G Ninja -DCMAKE_BUILD_TYPE=Release -DQM_SANITIZE=OFF \
  -DQM_BUILD_TESTS=OFF >/dev/null
ninja -j2 -C "$build" bench_service_pass StatwellAgent >/dev/null

trap '"$root/scripts/sandbox" down "$id" >/dev/null 2>&1 || true' EXIT
pid=$("$root/scripts/sandbox" up "$id")
inside=/proc/$pid/root
bench=/usr/local/libexec/qmb/bench_service_pass
install -D -m 755 "$build/bench/bench_service_pass" "$inside$bench"
unit_dir=/proc/$pid/root/etc/systemd/system
names=()
for i in $(seq 0 $((units - 1))); do
  name=$(printf 'qmb-%04d.service' "$i")
  printf '[Unit]\nDescription=Benchmark unit %d\n\n[Service]\nExecStart=/bin/sleep infinity\n' \
    "$i" >"$unit_dir/$name"
  names+=("$name")
done
nsenter -t "$pid" -a systemctl daemon-reload
nsenter -t "$pid" -a systemctl start "${names[@]}"
running=$(nsenter -t "$pid" -a systemctl list-units --no-legend --state=running 'qmb-*' | wc -l)
[ "$running" = "$units" ] || { echo "only $running of $units units run" >&2; exit 1; }
echo "sandbox $id: $units units running"

# Inside the sandbox, as the agent runs there: the system bus of its systemd.
nsenter -t "$pid" -a "$bench" --units="$units" \
  --benchmark_out=/run/qmb.json --benchmark_out_format=json --benchmark_repetitions=3 \
  --benchmark_report_aggregates_only=true "$@"
json=/proc/$pid/root/run/qmb.json

# The shell way, run inside the sandbox so that systemctl talks to its own systemd directly.
printf '%s\n' "${names[@]}" >"/proc/$pid/root/run/qmb-units"
shell_ns=()
for _ in 1 2; do
  start=$(date +%s%N)
  nsenter -t "$pid" -a sh -c 'while read -r u; do
      systemctl show -p ActiveState,SubState,FreezerState "$u" >/dev/null || exit 1
    done </run/qmb-units'
  shell_ns+=($(($(date +%s%N) - start)))
done

echo
echo "== $units units, medians of 3 repetitions"
"$py" - "$json" "${shell_ns[@]}" <<'PY'
import json, sys
def medians(path):
    runs = {}
    for b in json.load(open(path))["benchmarks"]:
        name = b["run_name"].removesuffix("/real_time")
        if b.get("aggregate_name") == "median" or (b.get("run_type") == "iteration" and name not in runs):
            runs[name] = b["real_time"]
    return runs
shell_ms = min(int(ns) for ns in sys.argv[2:]) / 1e6
print(f"shell way (one systemctl show per unit): {shell_ms:.0f} ms per pass (best of {len(sys.argv) - 2})")
runs = medians(sys.argv[1])
for name in ("BM_AgentPass", "BM_PassAtOnce", "BM_PassOneByOne", "BM_PassThreeGetsInTurn", "BM_PassGetAll"):
    if name in runs:
        ms = runs[name]
        print(f"{name:24} {ms:8.1f} ms per pass, {shell_ms / ms:5.0f} times faster than the shell way")
reads = [b for b in json.load(open(sys.argv[1]))["benchmarks"]
         if b["run_name"].startswith("BM_AgentPass") and "reads_per_pass" in b]
if reads:
    print(f"BM_AgentPass property calls per pass after the list call: {reads[0]['reads_per_pass']:.0f}")
PY

if [ "$changed" -gt 0 ]; then
  echo "== $changed of the $units units stopped together: the passes until all are stored"
  nsenter -t "$pid" -a "$bench" --units="$units" --changed="$changed"
fi

if [ "$rss_passes" -gt 0 ]; then
  echo "== resident memory of the agent's pass"
  nsenter -t "$pid" -a "$bench" --units="$units" --rss-passes="$rss_passes"
fi

if [ "$agent_seconds" -gt 0 ]; then
  echo "== resident memory of the agent, installed as a service and watching the $units units"
  folder=/opt/qmb-agent
  install -D -m 755 "$build/src/statwell/agent/StatwellAgent" "$inside$folder/StatwellAgent"
  {
    printf '<?xml version="1.0" encoding="ISO-8859-1"?>\n<detect><servicedetect><computer address="">'
    for name in "${names[@]}"; do
      printf '<service name="%s" display="%s" mailaddress="ops@example.test" subject="s" body="b">' \
        "$name" "$name"
      printf '<events SERVICE_STOPPED="True" SERVICE_RUNNING="False" SERVICE_PAUSED="False"'
      printf ' SERVICE_START_PENDING="False" SERVICE_STOP_PENDING="False"'
      printf ' SERVICE_CONTINUE_PENDING="False" SERVICE_PAUSE_PENDING="False"></events></service>'
    done
    printf '</computer><settings checkinterval="1"><smtpserver address="127.0.0.1" userID="qmb"'
    printf ' fromemail="agent@example.test" port="25"></smtpserver></settings></servicedetect></detect>\n'
  } >"$inside$folder/Statwell.xml"
  nsenter -t "$pid" -a "$folder/StatwellAgent" /INSTALL /SILENT
  nsenter -t "$pid" -a systemctl start Statwell.service
  sleep "$agent_seconds"
  main=$(nsenter -t "$pid" -a systemctl show -p MainPID --value Statwell.service)
  [ "${main:-0}" != 0 ] || { echo "the agent does not run" >&2; exit 1; }
  grep -E '^Vm(RSS|HWM):' "$inside/proc/$main/status" | tr -s ' \t' ' ' |
    sed "s/^/agent after $agent_seconds s of passes over $units units: /"
fi
