"""Alerts that could not be delivered wait in the agent's outbox and go out later: the service
watch's agent installed in a sandbox (41), mailing to real SMTP servers in its network namespace
that are stopped, that greylist, that never answer, and that offer STARTTLS."""

import os
import re
import shutil
import ssl
import subprocess
import tempfile
import time
import unittest
from pathlib import Path

import harness
from harness import SmtpServer, WatchedService
from test_statwell_agent import (AGENT, AGENT_DIR, LOG, PASS_GAP, SETTINGS, SLEEPER_UNIT,
                                 PASS_CALLS, boot, check_no_sanitizer_reports)

OUTBOX = f"{AGENT_DIR}/Statwell.outbox"
# The alert history's MESSAGE_IDs (src/common/AlertHistory.h), as an administrator types them.
DELIVERED = "9af6a1ebd6cb414797c1c8b078d753e5"
KEPT = "299d8acb8690472499af612b88f5760d"
HISTORY_CHECK = "/usr/local/libexec/qm_alert_history_check"
UNIT = "Statwell.service"
WATCH = WatchedService("qmwatch.service", "QM Watch", ("SERVICE_STOPPED", "SERVICE_RUNNING"))
CHANGE = re.compile(r"has changed it's status from (\S+) to (\S+)!")


class Greylisting(harness.RecordingHandler):
    """Answers 450 to the first RCPT of every address, and takes it from then on."""

    def __init__(self, server):
        super().__init__(server)
        self.seen = set()

    async def handle_RCPT(self, server, session, envelope, address, rcpt_options):
        if address not in self.seen:
            self.seen.add(address)
            return "450 4.7.1 Greylisted, try again later"
        envelope.rcpt_tos.append(address)
        return "250 OK"


def self_signed_context(folder: str) -> ssl.SSLContext:
    cert, key = os.path.join(folder, "cert.pem"), os.path.join(folder, "key.pem")
    subprocess.run(["openssl", "req", "-x509", "-newkey", "rsa:2048", "-nodes", "-subj",
                    "/CN=mail.test", "-days", "2", "-keyout", key, "-out", cert],
                   check=True, capture_output=True)
    context = ssl.create_default_context(ssl.Purpose.CLIENT_AUTH)
    context.load_cert_chain(cert, key)
    return context


class StatwellOutboxTest(unittest.TestCase):
    @classmethod
    def setUpClass(cls):
        cls.sandbox = boot(cls, 41)
        cls.smtp = SmtpServer(netns_pid=cls.sandbox.pid).start()
        cls.addClassCleanup(cls.smtp.stop)
        cls.sandbox.run(AGENT, "/INSTALL", "/SILENT")
        cls.sandbox.install_unit("qmwatch.service", SLEEPER_UNIT.format("QM Watch"))

    def setUp(self):
        self.addCleanup(check_no_sanitizer_reports, self, self.sandbox.journal_cursor())
        self.sandbox.systemctl("start", "qmwatch.service")
        self.addCleanup(self.sandbox.systemctl, "stop", "qmwatch.service", check=False)
        self.addCleanup(self.smtp.start)
        self.addCleanup(shutil.rmtree, self.sandbox.path(OUTBOX), ignore_errors=True)
        self.addCleanup(self.sandbox.systemctl, "reset-failed", UNIT, check=False)
        self.addCleanup(self.sandbox.systemctl, "stop", UNIT, check=False)
        self.cursor = self.sandbox.journal_cursor()
        self.mails_before = len(self.smtp.mails)
        self.bus = self.sandbox.bus_monitor(*PASS_CALLS)
        self.addCleanup(self.bus.close)

    # -- helpers ---------------------------------------------------------------------------------

    def write_settings(self, port: int):
        self.sandbox.write_file(SETTINGS, harness.statwell_settings([WATCH], port))

    def start_agent(self, port: int) -> float:
        """Starts the agent mailing to `port` and waits until its first pass has taken the
        baseline."""
        self.sandbox.write_file(LOG, b"")
        self.write_settings(port)
        started = time.time()
        self.sandbox.systemctl("start", UNIT)
        self.wait_passes(started, 2)
        return started

    def wait_passes(self, after: float, count: int):
        def begun(messages):
            return len([s for s in harness.bursts(messages, PASS_GAP) if s > after]) >= count
        self.bus.wait(begun, count * 2 + 15, f"{count} passes of the agent")

    def messages(self, prefix: str = ""):
        """The agent's entries with a line that starts with `prefix` (a mail failure's specified
        text may follow a summary line)."""
        return [e["MESSAGE"] for e in self.sandbox.journal("Statwell", self.cursor)
                if any(line.startswith(prefix) for line in e["MESSAGE"].split("\n"))]

    def wait_errors(self, count: int):
        self.sandbox.wait_for_journal(
            lambda e: any(line.startswith("Could not send mail")
                          for line in e["MESSAGE"].split("\n")),
            "Statwell", self.cursor, count=count, what=f"{count} mail error(s)")

    def new_mails(self, server=None):
        server = server or self.smtp
        return server.mails[self.mails_before if server is self.smtp else 0:]

    def wait_mails(self, count: int, server=None):
        server = server or self.smtp
        before = self.mails_before if server is self.smtp else 0
        return server.wait_for_mails(before + count, timeout=30)[before:]

    @staticmethod
    def changes(mails):
        return [CHANGE.search(m.body).groups() for m in mails]

    def queue_files(self):
        folder = self.sandbox.path(OUTBOX)
        return sorted(p.name for p in folder.iterdir()) if folder.exists() else []

    # -- cases -----------------------------------------------------------------------------------

    def test_alerts_of_an_outage_arrive_once_each_and_in_order_when_the_server_is_back(self):
        self.smtp.stop()
        self.start_agent(self.smtp.port)
        for count, verb in enumerate(("stop", "start", "stop"), 1):
            self.sandbox.systemctl(verb, "qmwatch.service")
            self.wait_errors(count)
        files = self.queue_files()
        self.assertEqual(len(files), 3, files)
        self.assertEqual(os.stat(self.sandbox.path(OUTBOX)).st_mode & 0o777, 0o700)
        for name in files:
            self.assertEqual(os.stat(self.sandbox.path(OUTBOX) / name).st_mode & 0o777, 0o600)

        self.smtp.start()
        # The sender waits out its growing pause after the failures (minutes by now); a new alert
        # wakes it at once, and the kept ones go first, with nothing sent twice.
        self.sandbox.systemctl("start", "qmwatch.service")
        mails = self.wait_mails(4)
        self.assertEqual(self.changes(mails), [("RUNNING", "STOPPED"), ("STOPPED", "RUNNING"),
                                               ("RUNNING", "STOPPED"), ("STOPPED", "RUNNING")])
        self.wait_passes(mails[3].time, 2)
        self.assertEqual(len(self.new_mails()), 4)
        self.assertEqual(len(set(m.message["Message-ID"] for m in mails)), 4)
        self.assertEqual(len(self.messages("Could not send mail")), 3, "one error per alert")
        delivered = [m for m in self.messages("Mail \"QM Watch (qmwatch.service)\"")
                     if re.search(r"\) delivered after \d+ attempts?\b", m)]
        self.assertEqual(len(delivered), 3, delivered)
        self.assertEqual(self.queue_files(), [])
        self.assertFalse(any(m.tls for m in mails), "this server offers no STARTTLS")

    def test_a_greylisting_server_gets_the_mail_at_the_next_try(self):
        grey = SmtpServer(netns_pid=self.sandbox.pid, handler_class=Greylisting).start()
        self.addCleanup(grey.stop)
        self.start_agent(grey.port)
        self.sandbox.systemctl("stop", "qmwatch.service")
        self.wait_errors(1)
        [error] = self.messages("Could not send mail")
        self.assertTrue(error.endswith("Error message:450 4.7.1 Greylisted, try again later"),
                        error)
        # The sender tries again after its pause, or at once when a new alert comes: the kept
        # mail goes first, and each goes out once.
        self.sandbox.systemctl("start", "qmwatch.service")
        mails = self.wait_mails(2, grey)
        self.assertEqual(self.changes(mails), [("RUNNING", "STOPPED"), ("STOPPED", "RUNNING")])
        self.assertEqual(mails[0].rcpt_tos, ["ops@example.test"])
        self.sandbox.wait_for_journal(lambda e: "delivered after 2 attempts" in e["MESSAGE"],
                                      "Statwell", self.cursor, what="the delivery entry")
        self.assertEqual(len(self.messages("Could not send mail")), 1)

    def test_a_kill_during_the_retries_leaves_each_alert_queued_and_sends_it_once(self):
        self.smtp.stop()
        self.start_agent(self.smtp.port)
        for count, verb in enumerate(("stop", "start"), 1):
            self.sandbox.systemctl(verb, "qmwatch.service")
            self.wait_errors(count)
        # The next retry goes to a server that never answers; the agent is killed inside it.
        with harness.SilentServer(netns_pid=self.sandbox.pid) as silent:
            self.write_settings(silent.port)
            harness.wait_for(lambda: silent.connections() >= 1, 30, "the agent's retry")
            self.smtp.start()
            self.write_settings(self.smtp.port)
            self.sandbox.systemctl("kill", "-s", "KILL", UNIT)
            harness.wait_for(
                lambda: self.sandbox.systemctl("is-active", UNIT, check=False).stdout.strip()
                in ("failed", "inactive"), 15, "the end of the killed agent")
        files = self.queue_files()
        self.assertEqual(len(files), 2, files)
        self.assertTrue(all(f.endswith(".mail") for f in files), files)

        self.sandbox.systemctl("reset-failed", UNIT, check=False)
        started = time.time()
        self.sandbox.systemctl("start", UNIT)
        mails = self.wait_mails(2)
        self.assertEqual(self.changes(mails), [("RUNNING", "STOPPED"), ("STOPPED", "RUNNING")])
        self.wait_passes(max(started, mails[-1].time), 2)
        self.sandbox.systemctl("stop", "qmwatch.service")
        mails = self.wait_mails(3)
        self.assertEqual(self.changes(mails[2:]), [("RUNNING", "STOPPED")])
        self.wait_passes(mails[2].time, 2)
        self.assertEqual(len(self.new_mails()), 3, "each alert once")
        self.assertEqual(self.queue_files(), [])

    def test_alerts_queued_before_a_restart_go_out_at_its_first_pass(self):
        self.smtp.stop()
        self.start_agent(self.smtp.port)
        self.sandbox.systemctl("stop", "qmwatch.service")
        self.wait_errors(1)
        self.sandbox.systemctl("stop", UNIT)
        self.assertEqual(len(self.queue_files()), 1)

        self.smtp.start()
        self.sandbox.systemctl("start", UNIT)
        [mail] = self.wait_mails(1)
        self.assertEqual(self.changes([mail]), [("RUNNING", "STOPPED")])
        self.sandbox.wait_for_journal(lambda e: "delivered after 2 attempts" in e["MESSAGE"],
                                      "Statwell", self.cursor, what="the delivery entry")
        self.assertEqual(self.queue_files(), [])
        self.wait_passes(mail.time, 3)
        self.assertEqual(len(self.new_mails()), 1)

    def test_mail_travels_over_tls_where_the_server_offers_starttls(self):
        with tempfile.TemporaryDirectory() as folder:
            context = self_signed_context(folder)
        tls = SmtpServer(netns_pid=self.sandbox.pid, tls_context=context).start()
        self.addCleanup(tls.stop)
        self.start_agent(tls.port)
        self.sandbox.systemctl("stop", "qmwatch.service")
        [mail] = self.wait_mails(1, tls)
        self.assertTrue(mail.tls, "the server's session ran over TLS")
        self.assertEqual(self.changes([mail]), [("RUNNING", "STOPPED")])
        self.assertEqual(self.messages("Could not send mail"), [])

    def test_the_history_of_an_alert_is_in_the_journal_with_its_fields(self):
        # The sender with the real transport and journal, as an agent runs it: first with the
        # server away (the alert is kept), then, in a new process, with the server back.
        check = harness.built_program("qm_alert_history_check", "QM_ALERT_HISTORY_CHECK",
                                      "tests/integration/qm_alert_history_check")
        self.sandbox.copy_in(check, HISTORY_CHECK)
        folder = "/var/tmp/qm-history.outbox"
        self.addCleanup(shutil.rmtree, self.sandbox.path(folder), ignore_errors=True)
        self.smtp.stop()
        result = self.sandbox.run(HISTORY_CHECK, folder, str(self.smtp.port), "3",
                                  "Cron (cron.service)", check=False)
        self.assertEqual(result.returncode, 3, result.stderr)
        [kept] = self.sandbox.wait_for_journal(lambda e: e.get("MESSAGE_ID") == KEPT,
                                               "QmHistoryCheck", self.cursor, what="the kept entry")
        summary, specified = kept["MESSAGE"].split("\n", 1)
        self.assertRegex(summary, r'^Mail "Cron \(cron\.service\)" to ops@example\.test, '
                                  r'oncall@example\.test not delivered, kept until '
                                  r'\d{4}-\d\d-\d\d \d\d:\d\d:\d\d UTC: \S')
        self.assertTrue(specified.startswith(
            f"Could not send mail: Host :127.0.0.1\r\nPort :{self.smtp.port}\r\n"
            "UserID:history-check\r\nError message:"), specified)
        self.assertEqual((kept["PRIORITY"], kept["QM_ATTEMPTS"]), ("3", "1"))
        # journalctl -o short shows the first line: what failed, and what becomes of it.
        short = subprocess.run(["journalctl", f"--directory={self.sandbox.journal_dir}", "-o",
                                "short", "--no-pager", f"MESSAGE_ID={KEPT}"],
                               capture_output=True, text=True, timeout=60)
        self.assertIn(summary, short.stdout)

        self.smtp.start()
        result = self.sandbox.run(HISTORY_CHECK, folder, str(self.smtp.port), "20", check=False)
        self.assertEqual(result.returncode, 0, result.stderr)
        [mail] = self.wait_mails(1)
        self.assertEqual(mail.message["Subject"], "Cron (cron.service)")
        [delivered] = self.sandbox.wait_for_journal(
            lambda e: e.get("MESSAGE_ID") == DELIVERED, "QmHistoryCheck", self.cursor,
            what="the delivered entry")
        self.assertRegex(delivered["MESSAGE"],
                         r'^Mail "Cron \(cron\.service\)" to ops@example\.test, '
                         r'oncall@example\.test \(queued [^)]* UTC\) delivered after 2 attempts, '
                         r'kept for \d+ seconds?$')
        self.assertEqual(delivered["PRIORITY"], "6")
        self.assertEqual({k: delivered.get(k) for k in (
            "QM_COMPUTER", "QM_SERVICE", "QM_STATE", "QM_SUBJECT", "QM_RECIPIENTS", "QM_ATTEMPTS",
            "QM_NOTE")}, {
            "QM_COMPUTER": "db01", "QM_SERVICE": "cron.service", "QM_STATE": "STOPPED",
            "QM_SUBJECT": "Cron (cron.service)",
            "QM_RECIPIENTS": "ops@example.test, oncall@example.test", "QM_ATTEMPTS": "2",
            "QM_NOTE": "two\nlines \ufffd"})
        self.assertRegex(delivered["QM_CREATED"], r"^\d{4}-\d\d-\d\dT\d\d:\d\d:\d\dZ$")
        # As an administrator lists the alerts sent.
        listed = self.sandbox.journal(matches=(f"MESSAGE_ID={DELIVERED}",))
        self.assertIn(delivered["MESSAGE"], [e["MESSAGE"] for e in listed])


if __name__ == "__main__":
    unittest.main()
