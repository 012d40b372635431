"""StatwellAgent.exe as a service under Wine: installed with /INSTALL, started by the SCM, it mails
the STOPPED and RUNNING of a watched service to an SMTP server on 127.0.0.1, ends at a stop
control, and /UNINSTALL removes it. Runs in the Wine prefix named by WINEPREFIX (scripts/windows
boots it); the SMTP server and the helpers come from the Linux integration harness.

Every wine command writes into a file, never into a pipe: a command that starts the prefix's own
processes would hand them the pipe, and its reader would wait for ever."""
import os
import re
import shutil
import subprocess
import sys
import tempfile
import time
import unittest
from pathlib import Path

sys.path.insert(0, str(Path(__file__).resolve().parent.parent / "integration"))
import harness  # noqa: E402
from test_outbox import self_signed_context  # noqa: E402

AGENT = os.environ.get("QM_WINDOWS_AGENT", "")
TEST_SERVICE = os.environ.get("QM_TEST_SERVICE", "")
BOUND = 30  # seconds for anything the SCM or the agent does


def wine(*args, timeout=BOUND):
    """Runs a Windows program; returns its exit code and what it printed."""
    with tempfile.TemporaryFile() as out:
        code = subprocess.run(["wine", *args], stdin=subprocess.DEVNULL, stdout=out,
                              stderr=subprocess.STDOUT, timeout=timeout).returncode
        out.seek(0)
        return code, out.read().decode("utf-8", "replace").replace("\r\n", "\n")


def state(service):
    """The SCM's state name of a service ("RUNNING"), or None when the SCM does not know it."""
    _, text = wine("sc", "query", service)
    match = re.search(r"STATE\s*:\s*\d+\s+(\w+)", text)
    return match.group(1) if match else None


def wait_until(condition, what, bound=BOUND):
    deadline = time.monotonic() + bound
    while not condition():
        if time.monotonic() > deadline:
            raise AssertionError(f"{what}: not within {bound} s")
        time.sleep(0.05)


class WindowsAgentTest(unittest.TestCase):
    @classmethod
    def setUpClass(cls):
        if not AGENT or not TEST_SERVICE or not shutil.which("wine"):
            raise unittest.SkipTest("the Windows build's programs and wine are needed")
        # Starts the prefix's server and services unless they run already, with no pipe to keep.
        wine("cmd", "/c", "exit", timeout=120)
        cls.smtp = harness.SmtpServer().start()
        cls.addClassCleanup(cls.smtp.stop)

    def setUp(self):
        # A folder of its own for each test, as an administrator would unpack the agent.
        self.folder_name = f"qm-it-{os.getpid()}-{self._testMethodName[5:25]}"
        self.folder = Path(os.environ["WINEPREFIX"]) / "drive_c" / self.folder_name
        self.folder.mkdir()
        self.addCleanup(shutil.rmtree, self.folder, ignore_errors=True)
        shutil.copy(AGENT, self.folder / "StatwellAgent.exe")
        shutil.copy(TEST_SERVICE, self.folder / "qm_test_service.exe")
        self.agent = f"C:\\{self.folder_name}\\StatwellAgent.exe"
        self.watched = f"QmItWatched{os.getpid()}"
        code, text = wine("sc", "create", self.watched, "binpath=",
                          f"C:\\{self.folder_name}\\qm_test_service.exe")
        self.assertEqual(code, 0, text)
        self.addCleanup(wine, "sc", "delete", self.watched)
        self.addCleanup(wine, "sc", "stop", self.watched)

    def log_text(self):
        return (self.folder / "Log.txt").read_bytes().decode("latin-1")

    def mails_after(self, count, before):
        mails = self.smtp.wait_for_mails(before + count, timeout=BOUND)[before:]
        return [m.message.get_content().strip() for m in mails]

    def test_the_installed_agent_mails_a_stop_and_a_start_and_stops_at_once(self):
        self.assertEqual(wine("sc", "start", self.watched)[0], 0)
        wait_until(lambda: state(self.watched) == "RUNNING", "the watched service's start")
        watched = harness.WatchedService(self.watched, "Watched", ("SERVICE_STOPPED",
                                                                   "SERVICE_RUNNING"),
                                         body="[laststatus] to [status]: [reason]")
        # Recorded as stopped (as a console leaves it): the first pass finds it running and says
        # so, which shows the pass has come.
        settings = harness.statwell_settings([watched], self.smtp.port, checkinterval=1)
        (self.folder / "Statwell.xml").write_bytes(
            settings.replace(b"><events", b' laststatus="STOPPED"><events', 1))

        code, text = wine(self.agent, "/INSTALL")
        self.assertEqual((code, text.strip()), (0, "Service installed successfully"))
        self.addCleanup(wine, self.agent, "/UNINSTALL", "/SILENT")
        self.assertEqual(self.log_text(), "")  # made by the installation
        # Wine's sc has no "qc": the registration itself is checked by qm_windows_tests.

        before = len(self.smtp.mails)
        self.assertEqual(wine("sc", "start", "Statwell")[0], 0)
        wait_until(lambda: state("Statwell") == "RUNNING", "the agent's start")
        self.assertEqual(self.mails_after(1, before), ["STOPPED to RUNNING: active (running)"])
        mail = self.smtp.mails[-1]
        self.assertEqual(mail.message["Subject"], f"Watched ({self.watched})")
        self.assertEqual(mail.message["From"], "Quorvex Monitor - Statwell <agent@example.test>")

        self.assertEqual(wine("sc", "stop", self.watched)[0], 0)
        self.assertEqual(self.mails_after(2, before)[1:],
                         ["RUNNING to STOPPED: stopped by request"])
        self.assertEqual(wine("sc", "start", self.watched)[0], 0)
        self.assertEqual(self.mails_after(3, before)[2:], ["STOPPED to RUNNING: active (running)"])

        # The agent's own stop: the SCM's stop control ends its wait at once. The time is shown;
        # the goal (under 1 s) is not asserted, as no timing is in the tests.
        started = time.monotonic()
        self.assertEqual(wine("sc", "stop", "Statwell")[0], 0)
        wait_until(lambda: state("Statwell") == "STOPPED", "the agent's stop")
        print(f"the agent stopped {time.monotonic() - started:.2f} s after sc stop "
              "(wine start-ups included)", file=sys.stderr)
        self.assertRegex(self.log_text(),
                         r"^.+: Attempting to start service\r\n.+: Service started\r\n"
                         r".+: Service stopped\r\n$")

        code, text = wine(self.agent, "/UNINSTALL")
        self.assertEqual((code, text.strip()), (0, "Service uninstalled successfully"))
        self.assertIsNone(state("Statwell"))

    def test_a_stop_ends_a_pass_that_waits_for_a_silent_mail_server(self):
        silent = harness.SilentServer()
        self.addCleanup(silent.close)
        self.assertEqual(wine("sc", "start", self.watched)[0], 0)
        wait_until(lambda: state(self.watched) == "RUNNING", "the watched service's start")
        watched = harness.WatchedService(self.watched, "Watched", ("SERVICE_RUNNING",))
        settings = harness.statwell_settings([watched], silent.port, checkinterval=1)
        (self.folder / "Statwell.xml").write_bytes(
            settings.replace(b"><events", b' laststatus="STOPPED"><events', 1))
        self.assertEqual(wine(self.agent, "/INSTALL", "/SILENT"), (0, ""))
        self.addCleanup(wine, self.agent, "/UNINSTALL", "/SILENT")
        self.assertEqual(wine("sc", "start", "Statwell")[0], 0)
        # The first pass mails, and the server never greets: the pass waits in the mail.
        wait_until(lambda: silent.connections() >= 1, "the agent's connection")
        started = time.monotonic()
        self.assertEqual(wine("sc", "stop", "Statwell")[0], 0)
        wait_until(lambda: state("Statwell") == "STOPPED", "the agent's stop")
        print(f"the agent stopped {time.monotonic() - started:.2f} s after sc stop while "
              "mailing (wine start-ups included)", file=sys.stderr)
        self.assertTrue(self.log_text().endswith(": Service stopped\r\n"), self.log_text())
        # The alert is kept for the next start.
        self.assertEqual(len(list((self.folder / "Statwell.outbox").glob("*.mail"))), 1)

    def test_alerts_go_over_starttls_through_schannel(self):
        with tempfile.TemporaryDirectory() as folder:
            tls = harness.SmtpServer(tls_context=self_signed_context(folder)).start()
        self.addCleanup(tls.stop)
        self.assertEqual(wine("sc", "start", self.watched)[0], 0)
        wait_until(lambda: state(self.watched) == "RUNNING", "the watched service's start")
        watched = harness.WatchedService(self.watched, "Watched", ("SERVICE_RUNNING",),
                                         body="[laststatus] to [status]")
        settings = harness.statwell_settings([watched], tls.port, checkinterval=1)
        (self.folder / "Statwell.xml").write_bytes(
            settings.replace(b"><events", b' laststatus="STOPPED"><events', 1))
        self.assertEqual(wine(self.agent, "/INSTALL", "/SILENT"), (0, ""))
        self.addCleanup(wine, self.agent, "/UNINSTALL", "/SILENT")
        self.addCleanup(wine, "sc", "stop", "Statwell")
        self.assertEqual(wine("sc", "start", "Statwell")[0], 0)
        mail = tls.wait_for_mails(1, timeout=BOUND)[0]
        self.assertTrue(mail.tls)
        self.assertEqual(mail.message.get_content().strip(), "STOPPED to RUNNING")

    def test_an_unknown_switch_shows_the_windows_usage(self):
        code, text = wine(self.agent, "/HELP")
        self.assertEqual(code, 2)
        self.assertIn('/INSTALL    register the agent as the Windows service "Statwell" '
                      "(automatic start)", text)

    def test_a_second_agent_in_the_folder_is_refused(self):
        (self.folder / "Statwell.xml").write_bytes(harness.statwell_settings([], self.smtp.port))
        (self.folder / "Log.txt").write_bytes(b"")
        lock = self.folder / ".StatwellAgent.exe.lock"
        # An agent in a console holds the folder; a second one names it and ends.
        first = subprocess.Popen(["wine", self.agent], stdin=subprocess.DEVNULL,
                                 stdout=subprocess.DEVNULL, stderr=subprocess.DEVNULL)
        self.addCleanup(first.wait, BOUND)
        self.addCleanup(first.kill)
        wait_until(lambda: lock.exists() and lock.read_bytes().strip() != b"", "the first agent")
        code, text = wine(self.agent)
        self.assertEqual(code, 1)
        self.assertIn("Another agent already runs in C:\\" + self.folder_name, text)


if __name__ == "__main__":
    unittest.main()
