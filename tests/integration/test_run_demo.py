"""scripts/run, the first thing a new user runs: the road of one alert in a sandbox, shown as it
happens (the agent's passes, the mail as received, the agent's journal lines), and nothing left
behind once it is interrupted. Runs the script's demo against the agent of this build, with no
standard input, as a test runner or CI does."""

import contextlib
import os
import re
import signal
import subprocess
import threading
import unittest
from pathlib import Path

import harness
from harness import Sandbox

RUN = harness.REPO / "scripts" / "run"
TIME = r"\d\d:\d\d:\d\d"
# The mail about the demo unit's first stop, as the script prints it.
STOP_MAIL = [
    "mail    |   sender:     statwell@localhost",
    "mail    |   recipients: ops@localhost",
    "mail    |   subject:    Statwell demo (statwell-demo.service) is STOPPED",
    "mail    |   body:",
    'mail    |     The service "Statwell demo" on "localhost" has changed it\'s status from '
    "RUNNING to STOPPED!",
]


class Output:
    """The lines a process prints, collected by a thread as they come."""

    def __init__(self, stream):
        self._cond = threading.Condition()
        self._lines = []
        self._ended = False
        self._thread = threading.Thread(target=self._read, args=(stream,), daemon=True)
        self._thread.start()

    def _read(self, stream):
        for line in stream:
            with self._cond:
                self._lines.append(line.rstrip("\n"))
                self._cond.notify_all()
        with self._cond:
            self._ended = True
            self._cond.notify_all()

    @property
    def lines(self) -> list:
        with self._cond:
            return list(self._lines)

    def wait(self, pattern: str, timeout: float) -> int:
        """Waits until a line matches the regular expression; returns its index."""
        def found():
            return next((i for i, line in enumerate(self._lines) if re.fullmatch(pattern, line)),
                        None)
        with self._cond:
            self._cond.wait_for(lambda: found() is not None or self._ended, timeout)
            index = found()
        if index is None:
            raise TimeoutError(f"no line matching {pattern!r} after {timeout:g} s:\n"
                               + "\n".join(self.lines[-40:]))
        return index

    def join(self, timeout: float):
        self._thread.join(timeout)


def session_processes(session: int) -> list:
    """The processes of a session (their PID and command line)."""
    found = []
    for entry in Path("/proc").iterdir():
        if not entry.name.isdigit():
            continue
        try:
            stat = (entry / "stat").read_text()
            cmdline = (entry / "cmdline").read_bytes().replace(b"\0", b" ").decode(errors="replace")
        except OSError:
            continue
        if int(stat.rsplit(")", 1)[1].split()[3]) == session:
            found.append(f"{entry.name} {cmdline.strip()}")
    return found


def default_sigint():
    # A test runner may start us with SIGINT ignored; a shell cannot trap a signal it started
    # with ignored, and the script's Ctrl-C handling is what is tested.
    signal.signal(signal.SIGINT, signal.SIG_DFL)


PASS_LINE = rf"pass    \| {TIME} localhost statwell-demo.service: RUNNING"


class RunDemoTest(unittest.TestCase):
    def setUp(self):
        Sandbox.check_environment()
        self.agent = harness.statwell_agent()
        try:
            import aiosmtpd  # noqa: F401
        except ImportError:
            raise harness.unavailable("aiosmtpd is missing (run the tests with /usr/bin/python3)")
        # The script's sandbox is <prefix>-run; the other tests' are <prefix>-<number>.
        self.prefix = harness.sandbox_prefix()

    @contextlib.contextmanager
    def demo(self):
        """Runs the script's demo with this build's agent, no standard input and a session of its
        own; yields (process, output, sandbox) once its sandbox has begun to boot. Afterwards the
        script is ended if it still runs."""
        sandbox = Sandbox(f"{self.prefix}-run")
        if sandbox.host_dir.exists():
            # A run that was killed left it behind; the ID is ours, so reclaim it.
            subprocess.run([str(harness.SANDBOX_SCRIPT), "down", sandbox.id], timeout=120)
        proc = subprocess.Popen(
            ["bash", str(RUN), "--agent", str(self.agent)], stdin=subprocess.DEVNULL,
            stdout=subprocess.PIPE, stderr=subprocess.STDOUT, text=True, start_new_session=True,
            preexec_fn=default_sigint, env=dict(os.environ, QM_SANDBOX_PREFIX=self.prefix))
        output = Output(proc.stdout)
        try:
            sandbox.attach()
            yield proc, output, sandbox
        finally:
            if proc.poll() is None:
                proc.terminate()
                try:
                    proc.wait(timeout=90)
                except subprocess.TimeoutExpired:
                    os.killpg(proc.pid, signal.SIGKILL)
                    proc.wait()
            proc.stdout.close()
            sandbox.down()

    def interrupt(self, proc, output, sandbox, sig: int, exit_code: int):
        """Sends the signal to the script alone, as a test runner or `kill` does, and checks that
        it ends with nothing left behind."""
        proc.send_signal(sig)
        self.assertEqual(proc.wait(timeout=90), exit_code, "\n".join(output.lines[-40:]))
        output.join(timeout=30)
        self.assertEqual(sandbox.leftovers(), [])
        self.assertEqual(session_processes(proc.pid), [])
        self.assertNotRegex("\n".join(output.lines), r"Sanitizer|runtime error",
                            "sanitizer reports on the agent's terminal")

    def test_shows_the_road_of_one_alert_and_ctrl_c_leaves_nothing_behind(self):
        with self.demo() as (proc, output, sandbox):
            # The first stop comes 15 s after the start, the mail at the next pass (every 5 s).
            body = output.wait(re.escape(STOP_MAIL[-1]), timeout=150)
            lines = output.lines
            self.assertRegex(lines[body - len(STOP_MAIL)], f"^mail    \\| {TIME} received a mail$")
            self.assertEqual(lines[body - len(STOP_MAIL) + 1:body + 1], STOP_MAIL)
            before = "\n".join(lines[:body])
            self.assertRegex(before, r"\njournal \| .* Statwell\[\d+\]: Service started\n")
            self.assertRegex(before, f"\n{PASS_LINE}\n")
            self.assertRegex(before, f"\n{PASS_LINE.replace('RUNNING', 'STOPPED')}\n")

            self.interrupt(proc, output, sandbox, signal.SIGINT, 130)
            self.assertRegex("\n".join(output.lines[body:]),
                             r"\njournal \| .* Statwell\[\d+\]: Service stopped(\n|$)",
                             "the agent's stop is shown")

    def test_other_ends_at_other_stages_leave_nothing_behind(self):
        cases = [
            ("SIGTERM while the sandbox boots", None, signal.SIGTERM, 143),
            ("SIGTERM after the agent's first pass", PASS_LINE, signal.SIGTERM, 143),
            ("SIGHUP after the agent's first pass", PASS_LINE, signal.SIGHUP, 129),
        ]
        for case, after_line, sig, exit_code in cases:
            with self.subTest(case), self.demo() as (proc, output, sandbox):
                if after_line:
                    output.wait(after_line, timeout=60)
                self.interrupt(proc, output, sandbox, sig, exit_code)


if __name__ == "__main__":
    unittest.main()
