#!/usr/bin/python3
"""Times the service watch's passes over many computers reached over SSH, side by side with the
shell way (one `systemctl -H HOST show` per unit).

    bench/remote_pass.py [--computers 200] [--units 5] [--passes 5] [--shell-sample 50]

Boots two systemd sandboxes joined by a veth pair (tests/integration/harness.py, needs root): the
remote one runs sshd and the watched units; in the local one, where the agent would run, the SSH
configuration gives the remote computer COMPUTERS host names (qmr-001 ...), so that every name is
a computer of its own with a connection of its own (each name logs in to an account of its own
of the one sshd). bench_remote_pass (an optimised build) then
asks the states as the agent does: the first pass sets the connections up, later passes reuse
them. The shell way is timed over a sample of units and scaled to all of them. Both sandboxes are
taken down in every case.
  QM_BENCH_BUILD   build directory of an optimised build (default build-bench)
"""

import argparse
import os
import re
import subprocess
import sys
import time
from pathlib import Path

ROOT = Path(__file__).resolve().parents[1]
sys.path.insert(0, str(ROOT / "tests" / "integration"))
os.environ.setdefault("QM_SANDBOX_PREFIX", f"rbench{os.getpid()}")
import harness  # noqa: E402

BENCH = "/usr/local/libexec/qmb/bench_remote_pass"


def main():
    parser = argparse.ArgumentParser()
    parser.add_argument("--computers", type=int, default=200)
    parser.add_argument("--units", type=int, default=5)
    parser.add_argument("--passes", type=int, default=5)
    parser.add_argument("--shell-sample", type=int, default=50)
    args = parser.parse_args()

    build = Path(os.environ.get("QM_BENCH_BUILD", ROOT / "build-bench"))
    subprocess.run(["cmake", "-S", str(ROOT), "-B", str(build), "-G", "Ninja",
                    "-DCMAKE_BUILD_TYPE=Release", "-DQM_SANITIZE=OFF", "-DQM_BUILD_TESTS=OFF"],
                   check=True, stdout=subprocess.DEVNULL)
    subprocess.run(["ninja", "-j2", "-C", str(build), "bench_remote_pass"], check=True,
                   stdout=subprocess.DEVNULL)

    pair = harness.RemotePair(21, 22)
    pair.up()
    try:
        run(pair, build, args)
    finally:
        pair.down()


def run(pair, build, args):
    local, remote = pair.local, pair.remote
    # Every computer name leads to this one sshd, each as an account of its own: connections are
    # kept per host, port and account, so that each name gets a connection of its own, as distinct
    # computers do. The first pass makes every login at once.
    names = [f"qmr-{i:03d}" for i in range(1, args.computers + 1)]
    accounts = [f"qmb{i:03d}" for i in range(1, args.computers + 1)]
    remote.run("sh", "-c", " && ".join(f"useradd -M -s /bin/sh {a}" for a in accounts),
               timeout=300)
    remote.write_file("/etc/ssh/qmbench_keys",
                      local.path("/root/.ssh/id_ed25519.pub").read_text(), 0o644)
    remote.write_file("/etc/ssh/sshd_config.d/qmbench.conf",
                      f"MaxStartups {args.computers + 50}\n"
                      "AuthorizedKeysFile .ssh/authorized_keys /etc/ssh/qmbench_keys\n")
    # The sandbox never finishes booting to multi-user, so pam_nologin would turn accounts away.
    remote.run("rm", "-f", "/run/nologin")
    remote.systemctl("restart", "ssh.service")
    units = [f"qmb-{i}.service" for i in range(1, args.units + 1)]
    for unit in units:
        remote.install_unit(unit, f"[Unit]\nDescription={unit}\n[Service]\n"
                                  "ExecStart=/bin/sleep infinity\n")
    remote.systemctl("start", *units)

    local.write_file("/root/.ssh/config",
                     "".join(f"Host {n}\n  User {a}\n" for n, a in zip(names, accounts)) +
                     "Host qmr-*\n"
                     f"  HostName {pair.REMOTE_ADDRESS}\n"
                     f"  HostKeyAlias {pair.REMOTE_ADDRESS}\n", 0o600)
    local.copy_in(build / "bench" / "bench_remote_pass", BENCH)
    print(f"{args.computers} computers over SSH (one remote sandbox), {args.units} units each, "
          f"{args.computers * args.units} states a pass")

    result = local.run(BENCH, f"--computers={','.join(names)}", f"--units={','.join(units)}",
                       f"--passes={args.passes}", timeout=600,
                       env={"XDG_RUNTIME_DIR": "/run"})
    passes = [float(m.group(1)) for m in re.finditer(r"pass \d+: ([\d.]+) seconds", result.stdout)]
    print(result.stdout.rstrip())
    if result.stderr.strip():
        lines = result.stderr.strip().splitlines()
        print(f"ssh said {len(lines)} lines on stderr, the first: {lines[0]}", file=sys.stderr)

    sample = [(names[i % len(names)], units[i % len(units)]) for i in range(args.shell_sample)]
    began = time.monotonic()
    for name, unit in sample:
        local.run("systemctl", "-H", name, "show", "-p", "ActiveState", "--value", unit,
                  timeout=60)
    per_unit = (time.monotonic() - began) / len(sample)
    total = per_unit * args.computers * args.units
    print(f"shell way: {per_unit:.3f} seconds a unit over {len(sample)} units "
          f"(systemctl -H HOST show), {total:.1f} seconds for all "
          f"{args.computers * args.units} (scaled)")
    if passes:
        later = passes[1:] or passes
        print(f"agent: first pass {passes[0]:.2f} s (goal < 10 s), later passes "
              f"{min(later):.2f}-{max(later):.2f} s (goal < 1 s), "
              f"{total / max(min(later), 1e-6):.0f}x faster than the shell way")


if __name__ == "__main__":
    main()
