#!/bin/bash
# Boots a systemd sandbox, runs the service-status test program against its system bus and takes
# the sandbox down again whatever happens. Without root or a bootable sandbox, and with
# QM_SKIP_INTEGRATION=1, the test is skipped (exit 77), except where the integration tests must
# run (CI=true, or QM_REQUIRE_INTEGRATION=1 as scripts/test sets it): there a skip is a failure.
#   service_status_systemd.sh TEST-PROGRAM [gtest options...]
set -u
here=$(cd "$(dirname "$0")" && pwd)
sandbox=$here/../../scripts/sandbox
id=${QM_SANDBOX_ID:-svcstat-$$}
program=$1
shift

required=
if [ "${CI:-}" = true ]; then
  required="CI=true"
elif [ -n "${QM_REQUIRE_INTEGRATION:-}" ] && [ "$QM_REQUIRE_INTEGRATION" != 0 ]; then
  required="QM_REQUIRE_INTEGRATION=1"
fi

cannot_run() {
  echo "service_status_systemd: $1" >&2
  if [ -n "$required" ]; then
    echo "service_status_systemd: with $required the integration tests must run" >&2
    exit 1
  fi
  exit 77
}

if [ -n "${QM_SKIP_INTEGRATION:-}" ] && [ "$QM_SKIP_INTEGRATION" != 0 ]; then
  cannot_run "skipped on purpose (QM_SKIP_INTEGRATION=1)"
fi
[ "$(id -u)" = 0 ] || cannot_run "needs root to boot the systemd sandbox"
trap '"$sandbox" down "$id" >/dev/null 2>&1' EXIT
trap 'exit 130' INT TERM
pid=$("$sandbox" up "$id") || cannot_run "the systemd sandbox did not boot"
export QM_SANDBOX_PID=$pid
export DBUS_SYSTEM_BUS_ADDRESS=unix:path=/proc/$pid/root/run/dbus/system_bus_socket
"$program" "$@"
