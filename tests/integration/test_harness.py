"""The integration fixtures themselves: booting and tearing down, commands and files inside, the
journal, the bus monitor, and the SMTP server inside the sandbox's network namespace."""

import os
import signal
import subprocess
import sys
import textwrap
import time
import unittest
import xml.etree.ElementTree as ET
from pathlib import Path

import harness
from harness import Sandbox, SmtpServer, WatchedService

HERE = Path(__file__).resolve().parent

# Sends one mail from inside the sandbox; argv: port, recipient.
SEND_MAIL = textwrap.dedent("""\
    import smtplib, sys
    with smtplib.SMTP("127.0.0.1", int(sys.argv[1]), local_hostname="probe.inside", timeout=10) as s:
        s.sendmail("from@example.test", [sys.argv[2]],
                   "Subject: hello\\r\\nContent-Type: text/plain; charset=us-ascii\\r\\n\\r\\nbody\\r\\n")
""")


class PureHelpersTest(unittest.TestCase):
    def test_bursts_split_at_gaps(self):
        cases = [
            ([], []),
            ([0.0], [0.0]),
            ([0.0, 0.01, 0.02], [0.0]),
            ([0.0, 0.01, 1.0, 1.02, 2.0], [0.0, 1.0, 2.0]),
            ([0.0, 0.4, 0.8], [0.0]),          # steps at the gap belong to one burst
            ([0.0, 0.41], [0.0, 0.41]),
        ]
        for times, starts in cases:
            with self.subTest(times=times):
                self.assertEqual(harness.bursts([{"time": t} for t in times], gap=0.4), starts)

    def test_journal_values_are_decoded(self):
        cases = [
            ("plain", "plain"),
            ([72, 105, 13, 10], "Hi\r\n"),
            (["a", [98]], ["a", "b"]),
        ]
        for raw, decoded in cases:
            with self.subTest(raw=raw):
                self.assertEqual(harness._journal_value(raw), decoded)

    def test_wait_for_returns_the_value_or_times_out(self):
        values = iter([None, 0, "found"])
        self.assertEqual(harness.wait_for(lambda: next(values), 5, "a value", interval=0), "found")
        with self.assertRaisesRegex(TimeoutError, "the impossible"):
            harness.wait_for(lambda: False, 0.05, "the impossible", interval=0.01)

    def test_settings_document(self):
        doc = harness.statwell_settings(
            [WatchedService("a.service", 'A "quoted" & <odd>', ("SERVICE_STOPPED",)),
             WatchedService("b.service", "B", ("SERVICE_PAUSED", "SERVICE_RUNNING"),
                            computer="host2", body="line1\nline2")],
            smtp_port=2525, checkinterval=7)
        self.assertTrue(doc.startswith(b'<?xml version="1.0" encoding="ISO-8859-1"?>\n<detect>'))
        self.assertTrue(doc.endswith(b"</detect>\n"))
        self.assertIn(b'display="A &#34;quoted&#34; &#38; &#60;odd&#62;"', doc)
        root = ET.fromstring(doc)
        computers = root.findall("servicedetect/computer")
        self.assertEqual([c.get("address") for c in computers], ["", "host2"])
        events = computers[1].find("service/events").attrib
        self.assertEqual(list(events), list(harness.EVENT_NAMES))
        self.assertEqual({k for k, v in events.items() if v == "True"},
                         {"SERVICE_PAUSED", "SERVICE_RUNNING"})
        self.assertIn(b'body="line1\nline2"', doc)  # written unchanged, as the console does
        settings = root.find("servicedetect/settings")
        self.assertEqual(settings.get("checkinterval"), "7")
        self.assertEqual(settings.find("smtpserver").attrib,
                         {"address": "127.0.0.1", "userID": "statwell-test",
                          "fromemail": "agent@example.test", "port": "2525"})


class SandboxTest(unittest.TestCase):
    """One sandbox shared by cases that only look at it or add independent things to it."""

    @classmethod
    def setUpClass(cls):
        cls.sandbox = Sandbox(5)
        cls.sandbox.up()
        cls.addClassCleanup(cls.sandbox.down)
        cls.smtp = SmtpServer(netns_pid=cls.sandbox.pid).start()
        cls.addClassCleanup(cls.smtp.stop)

    def send_from_inside(self, recipient="to@example.test", check=True):
        return self.sandbox.run("/usr/bin/python3", "-c", SEND_MAIL, self.smtp.port, recipient,
                                check=check)

    def test_systemd_runs_inside_with_its_own_namespaces(self):
        state = self.sandbox.run("systemctl", "is-system-running", check=False).stdout.strip()
        self.assertIn(state, ("running", "degraded"))
        self.assertEqual(self.sandbox.run("cat", "/proc/1/comm").stdout.strip(), "systemd")
        for kind in ("pid", "net", "mnt"):
            with self.subTest(namespace=kind):
                self.assertNotEqual(os.readlink(f"/proc/{self.sandbox.pid}/ns/{kind}"),
                                    os.readlink(f"/proc/self/ns/{kind}"))

    def test_run_passes_arguments_verbatim(self):
        result = self.sandbox.run("printf", "%s|", "a b", "$(id)", "*", "'")
        self.assertEqual(result.stdout, "a b|$(id)|*|'|")
        failed = self.sandbox.run("sh", "-c", "echo oops >&2; exit 3", check=False)
        self.assertEqual((failed.returncode, failed.stderr), (3, "oops\n"))
        with self.assertRaisesRegex(AssertionError, "exited with 3"):
            self.sandbox.run("sh", "-c", "exit 3")

    def test_files_written_here_are_seen_inside_and_not_on_the_host(self):
        self.sandbox.write_file("/opt/qmharness/note.txt", "inside\r\n")
        self.assertEqual(self.sandbox.run("cat", "/opt/qmharness/note.txt").stdout, "inside\r\n")
        self.assertFalse(Path("/opt/qmharness").exists())
        (self.sandbox.share / "shared.txt").write_text("shared")
        self.assertEqual(self.sandbox.run("cat", "/mnt/qmtest/shared.txt").stdout, "shared")

    def test_journal_is_read_from_here_with_identifier_and_cursor(self):
        before = self.sandbox.journal_cursor()
        self.sandbox.run("systemd-cat", "-t", "qmharness", "-p", "err", "printf", "one\\rtwo")
        self.sandbox.run("logger", "-t", "qmother", "not this one")
        entries = self.sandbox.wait_for_journal(lambda e: True, identifier="qmharness",
                                                after=before, what="the qmharness entry")
        self.assertEqual([(e["MESSAGE"], e["PRIORITY"]) for e in entries], [("one\rtwo", "3")])
        self.assertEqual(self.sandbox.journal("qmharness", after=entries[-1]["__CURSOR"]), [])

    def test_bus_monitor_sees_calls_on_a_unit(self):
        self.sandbox.install_unit("qmharness.service",
                                  "[Unit]\nDescription=H\n[Service]\nExecStart=/bin/sleep infinity\n")
        self.sandbox.systemctl("start", "qmharness.service")
        self.addCleanup(self.sandbox.systemctl, "stop", "qmharness.service")
        path = "/org/freedesktop/systemd1/unit/qmharness_2eservice"
        monitor = self.sandbox.bus_monitor(f"type='method_call',path='{path}'")
        self.addCleanup(monitor.close)
        started = time.time()
        # A D-Bus client from the host, as the agent's tests use: systemctl itself would take
        # systemd's private socket and never show on the bus.
        state = subprocess.run(
            ["busctl", f"--address={self.sandbox.bus_address}", "get-property",
             "org.freedesktop.systemd1", path, "org.freedesktop.systemd1.Unit", "ActiveState"],
            capture_output=True, text=True, check=True).stdout
        self.assertEqual(state.strip(), 's "active"')
        calls = monitor.wait(lambda m: m, 10, "the Get call")
        self.assertEqual((calls[0]["member"], calls[0]["payload"]["data"]),
                         ("Get", ["org.freedesktop.systemd1.Unit", "ActiveState"]))
        self.assertGreaterEqual(calls[0]["time"], started - 1)

    def test_loopback_is_up_inside(self):
        self.assertRegex(self.sandbox.run("ip", "-o", "link", "show", "lo").stdout, r"[<,]UP[,>]")

    def test_smtp_server_is_reached_on_127_0_0_1_inside_and_survives_a_restart(self):
        first = len(self.smtp.mails)
        self.send_from_inside("one@example.test")
        mail = self.smtp.wait_for_mails(first + 1)[-1]
        self.assertEqual((mail.mail_from, mail.rcpt_tos, mail.host_name, mail.extended_smtp),
                         ("from@example.test", ["one@example.test"], "probe.inside", True))
        self.assertEqual((mail.message["Subject"], mail.body), ("hello", "body\r\n"))

        port = self.smtp.port
        self.smtp.stop()
        try:
            refused = self.send_from_inside(check=False)
            self.assertNotEqual(refused.returncode, 0)
            self.assertIn("ConnectionRefusedError", refused.stderr)
        finally:
            self.smtp.start()
        self.assertEqual(self.smtp.port, port)
        self.send_from_inside("two@example.test")
        self.assertEqual(self.smtp.wait_for_mails(first + 2)[-1].rcpt_tos, ["two@example.test"])


CHILD = textwrap.dedent("""\
    import os, sys
    sys.path.insert(0, sys.argv[1])
    from harness import Sandbox
    box = Sandbox(sys.argv[2]).up()
    print(box.pid, flush=True)
    if sys.argv[3] == "interrupt":
        raise KeyboardInterrupt
    os.kill(os.getpid(), 9)
""")


class TeardownTest(unittest.TestCase):
    """A run that is interrupted still takes its sandbox down; a run that is killed leaves one
    that the next boot with the same ID reclaims."""

    def setUp(self):
        Sandbox.check_environment()
        self.id = harness.sandbox_id(6)
        self.addCleanup(lambda: Sandbox(self.id).up().down() if Path(
            f"/tmp/qmsd-{self.id}").exists() else None)

    def child(self, how):
        # The sandbox is this test's to reclaim: a reap by a suite running beside it must spare it.
        return subprocess.run([sys.executable, "-c", CHILD, str(HERE), self.id, how],
                              capture_output=True, text=True, timeout=120,
                              env=dict(os.environ, QM_SANDBOX_OWNER=str(os.getpid())))

    def test_interrupted_run_takes_its_sandbox_down(self):
        result = self.child("interrupt")
        self.assertIn("KeyboardInterrupt", result.stderr)
        self.assertFalse(Path(f"/proc/{result.stdout.split()[0]}").exists())
        self.assertEqual(Sandbox(self.id).leftovers(), [])

    def test_killed_run_is_reclaimed_by_the_next_boot(self):
        result = self.child("kill")
        self.assertEqual(result.returncode, -signal.SIGKILL)
        stale = int(result.stdout.split()[0])
        self.assertTrue(Path(f"/tmp/qmsd-{self.id}").exists())
        with Sandbox(self.id) as box:
            self.assertNotEqual(box.pid, stale)
            self.assertFalse(Path(f"/proc/{stale}").exists())
        self.assertEqual(box.leftovers(), [])

    def test_script_refuses_misuse_and_downs_idempotently(self):
        script = str(harness.SANDBOX_SCRIPT)
        cases = [
            (["up"], 2),
            (["up", "bad/id"], 2),
            (["sideways", self.id], 2),
            (["down", self.id], 0),            # not up: nothing to do
        ]
        for args, code in cases:
            with self.subTest(args=args):
                self.assertEqual(subprocess.run([script, *args], capture_output=True).returncode,
                                 code)
        with Sandbox(self.id):
            again = subprocess.run([script, "up", self.id], capture_output=True, text=True)
            self.assertNotEqual(again.returncode, 0)
            self.assertIn("exists", again.stderr)


class KillDownTest(unittest.TestCase):
    def test_kill9_down_leaves_nothing(self):
        box = Sandbox(7).up()
        box.run("systemd-run", "--unit=qmbusy.service", "sleep", "1000")
        box.down("kill9")  # raises SandboxLeak when something is left


class RemotePairTest(unittest.TestCase):
    def test_the_local_sandbox_reaches_the_remote_one_over_ssh_only_with_a_known_host_key(self):
        with harness.RemotePair(8, 9) as pair:
            self.assertEqual(pair.ssh("hostname").stdout.strip(),
                             pair.remote.run("hostname").stdout.strip())
            # The remote's own systemd answers through the bridge, as sd-bus will ask it.
            state = pair.local.run("systemctl", "-H", f"root@{pair.REMOTE_ADDRESS}", "show",
                                   "-p", "ActiveState", "--value", "ssh.service")
            self.assertEqual(state.stdout.strip(), "active")
            pair.set_known_host(pair.REMOTE_ADDRESS, None)
            refused = pair.ssh("true", check=False)
            self.assertEqual(refused.returncode, 255)
            self.assertIn("Host key verification failed", refused.stderr)


if __name__ == "__main__":
    unittest.main()


class ReapTest(unittest.TestCase):
    """A sandbox whose booting process has ended is taken down by the next reap; one whose owner
    lives is left alone, whatever its prefix."""

    def boot(self, number, owner):
        box = Sandbox(harness.sandbox_id(number))
        self.addCleanup(lambda: subprocess.run([str(harness.SANDBOX_SCRIPT), "down", box.id,
                                                "kill9"], capture_output=True, timeout=120))
        result = subprocess.run([str(harness.SANDBOX_SCRIPT), "up", box.id], capture_output=True,
                                text=True, timeout=120, env=dict(os.environ,
                                                                 QM_SANDBOX_OWNER=str(owner)))
        self.assertEqual(result.returncode, 0, result.stderr)
        return box, int(result.stdout.split()[-1])

    def test_a_sandbox_of_an_ended_run_is_taken_down_and_a_live_one_kept(self):
        Sandbox.check_environment()
        ended = subprocess.Popen(["true"])
        ended.wait()
        orphan, orphan_pid = self.boot(15, ended.pid)
        kept, kept_pid = self.boot(16, os.getpid())
        result = subprocess.run([str(harness.SANDBOX_SCRIPT), "reap"], capture_output=True,
                                text=True, timeout=300)
        self.assertEqual(result.returncode, 0, result.stderr)
        self.assertIn(f"taking down sandbox {orphan.id}", result.stderr)
        self.assertFalse(orphan.host_dir.exists())
        self.assertFalse(Path(f"/proc/{orphan_pid}").exists())
        self.assertTrue(kept.host_dir.exists())
        self.assertTrue(Path(f"/proc/{kept_pid}").exists())

    def test_the_default_prefix_names_the_checkout_and_the_process(self):
        env = {k: v for k, v in os.environ.items() if k != "QM_SANDBOX_PREFIX"}
        code = "import sys; sys.path.insert(0, sys.argv[1]); import harness, os; " \
               "print(harness.sandbox_id(1), os.getpid())"
        first, second = (subprocess.run([sys.executable, "-c", code, str(HERE)], env=env,
                                        capture_output=True, text=True, check=True).stdout.split()
                         for _ in range(2))
        self.assertNotEqual(first[0], second[0])
        self.assertTrue(first[0].endswith(f"-{first[1]}-1"), first)
        self.assertRegex(first[0], r"^q[0-9a-f]{4}-[0-9]+-1$")
