"""The event watch's agent, the real program, installed and run as a systemd service in a sandbox:
its start and stop, its journal entries and log file, and alerts for records that `logger` writes
into the sandbox's real journal, mailed to a real SMTP server."""

import datetime
import os
import re
import shlex
import shutil
import time
import unittest
from xml.etree import ElementTree

import harness
from harness import Sandbox, SmtpServer

AGENT_DIR = "/opt/quorvex"
AGENT = f"{AGENT_DIR}/LogwellAgent"
LOG = f"{AGENT_DIR}/Log.txt"
SETTINGS = f"{AGENT_DIR}/Logwell.xml"
OUTBOX = f"{AGENT_DIR}/Logwell.outbox"
UNIT = "Logwell.service"
UNIT_FILE = f"/etc/systemd/system/{UNIT}"
DISPLAY_NAME = "Quorvex Monitor - Logwell"
TIME = r"\d{1,2}[:.]\d{2}[:.]\d{2}(?: ?[AaPp]\.?[Mm]\.?)?"

DEFAULT_SUBJECT = "[event] ([computername])"
DEFAULT_BODY = "\r\n".join([
    'The event "[event]" has occurred on "[computername]"',
    "Timestamp: [timegenerated]",
    "Sourcename: [eventlog]",
    "Event category[eventcategory]",
    "Event type: [eventtype]",
    "Username: [username]",
    "",
    "[text]"])

SSHD_ERROR = "3: sshd  (Error)"
SILENT_ADDRESS = "127.0.0.5"
# The alert history's entry for a delivered alert (src/common/AlertHistory.h).
DELIVERED = "9af6a1ebd6cb414797c1c8b078d753e5"
MARKER_ERROR = "3: qmmarker  (Error)"


def logwell_agent():
    return harness.built_program("LogwellAgent", "QM_LOGWELL_AGENT",
                                 "src/logwell/agent/LogwellAgent")


def _attr(value: str) -> str:
    for char, ref in (("&", "&#38;"), ('"', "&#34;"), ("'", "&#39;"), ("<", "&#60;"),
                      (">", "&#62;"), ("\r", "&#13;"), ("\n", "&#10;")):
        value = value.replace(char, ref)
    return f'"{value}"'


def agent_text(message: str) -> str:
    """A mail failure's entry without the summary line that the sender puts before the agent's
    own text; any other entry as it is."""
    first, _, rest = message.partition("\n")
    return rest if rest and first.startswith('Mail "') else message


def logwell_settings(events, smtp_port: int, checkinterval="1", computer="localhost") -> bytes:
    """A Logwell.xml as the console writes it; `events` are (log, event name) pairs."""
    logs = {}
    for log, name in events:
        logs.setdefault(log, []).append(name)
    out = ['<?xml version="1.0" encoding="ISO-8859-1"?><detect><eventdetect>',
           f"<computer address={_attr(computer)}>"]
    for log, names in logs.items():
        out.append(f"<eventlog name={_attr(log)}>")
        for name in names:
            out.append(f"<event name={_attr(name)} "
                       f"mailaddress={_attr('ops@example.test, night@example.test')} "
                       f"subject={_attr(DEFAULT_SUBJECT)} body={_attr(DEFAULT_BODY)}></event>")
        out.append("</eventlog>")
    out.append("</computer></eventdetect>")
    out.append(f'<settings checkinterval="{checkinterval}"><smtpserver address="127.0.0.1" '
               f'userID="logwell-test" fromemail="agent@example.test" Port="{smtp_port}">'
               "</smtpserver></settings></detect>\r\n")
    return "".join(out).encode("iso-8859-1")


def boot(cls, number: int) -> Sandbox:
    agent = logwell_agent()
    sandbox = Sandbox(number)
    sandbox.up()
    cls.addClassCleanup(sandbox.down)
    sandbox.copy_in(agent, AGENT)
    cls.leak_checks = harness.allow_leak_checks(sandbox, agent, UNIT)
    return sandbox


def check_no_sanitizer_reports(test: unittest.TestCase, cursor):
    """A sanitizer build (scripts/test) reports on the agent's stderr, which the journal keeps."""
    reports = [e["MESSAGE"] for e in test.sandbox.journal(after=cursor)
               if e.get("_SYSTEMD_UNIT") == UNIT and e.get("_TRANSPORT") == "stdout"
               and re.search(r"Sanitizer|runtime error", str(e.get("MESSAGE", "")))]
    test.assertEqual(reports, [], "sanitizer reports from the agent")


def unit_file_sections(text: str) -> dict:
    sections, current = {}, None
    for line in text.splitlines():
        line = line.strip()
        if line.startswith("[") and line.endswith("]"):
            current = sections.setdefault(line[1:-1], {})
        elif "=" in line and current is not None:
            key, value = line.split("=", 1)
            current.setdefault(key.strip(), []).append(value.strip())
    return sections


class AgentServiceTest(unittest.TestCase):
    """Install, start and stop. Every case installs the agent afresh and leaves it uninstalled."""

    @classmethod
    def setUpClass(cls):
        cls.sandbox = boot(cls, 11)

    def setUp(self):
        for name in (LOG, SETTINGS):
            self.sandbox.path(name).unlink(missing_ok=True)
        self.addCleanup(check_no_sanitizer_reports, self, self.sandbox.journal_cursor())
        self.addCleanup(self.reset)
        result = self.sandbox.run(AGENT, "/INSTALL", check=False)
        self.assertEqual((result.returncode, result.stdout, result.stderr),
                         (0, "Service installed successfully\n", ""))

    def reset(self):
        self.sandbox.systemctl("stop", UNIT, check=False)
        self.sandbox.systemctl("reset-failed", UNIT, check=False)
        self.sandbox.run(AGENT, "/UNINSTALL", "/SILENT", check=False)

    def logwell_journal(self, after):
        return [(e["MESSAGE"], e["PRIORITY"]) for e in self.sandbox.journal("Logwell", after)]

    def log_text(self) -> str:
        return self.sandbox.path(LOG).read_bytes().decode("latin-1")

    def test_install_writes_the_unit_with_journal_access_and_an_empty_log_file(self):
        unit = unit_file_sections(self.sandbox.path(UNIT_FILE).read_text())
        self.assertEqual(unit["Unit"]["Description"], [DISPLAY_NAME])
        self.assertEqual(unit["Service"]["Type"], ["notify"])
        self.assertEqual(shlex.split(unit["Service"]["ExecStart"][0].lstrip(":")), [AGENT])
        self.assertIn("systemd-journal", " ".join(unit["Service"].get("SupplementaryGroups", [])))
        self.assertEqual(self.sandbox.systemctl("is-enabled", UNIT).stdout.strip(), "enabled")
        self.assertEqual(self.sandbox.path(LOG).read_bytes(), b"")

    def test_start_without_settings_file_is_refused_with_the_full_path(self):
        cursor = self.sandbox.journal_cursor()
        start = self.sandbox.systemctl("start", UNIT, check=False)
        self.assertNotEqual(start.returncode, 0)
        self.sandbox.wait_for_journal(lambda e: True, "Logwell", cursor,
                                      what="Logwell's journal entry")
        self.assertEqual(self.logwell_journal(cursor),
                         [(f'The file: "{SETTINGS}" does not exist!', "3"),
                          ("Create it with LogwellConsole (started from the same folder, it writes "
                           "an empty one to add events and mail settings to), or copy the example "
                           "Logwell.xml of the README there", "3")])
        self.assertEqual(self.sandbox.path(LOG).read_bytes(), b"")
        self.assertFalse(self.sandbox.path(SETTINGS).exists(), "the agent never creates it")

    def test_start_clears_recorded_times_and_start_and_stop_are_logged(self):
        settings = logwell_settings([("auth", SSHD_ERROR)], 25, checkinterval="3600")
        settings = settings.replace(b"></event>", b' timegenerated="01/02/03 04:05:06"></event>')
        self.sandbox.write_file(SETTINGS, settings)
        cursor = self.sandbox.journal_cursor()

        self.sandbox.systemctl("start", UNIT)
        self.assertEqual(self.sandbox.systemctl("is-active", UNIT).stdout, "active\n")
        self.sandbox.wait_for_journal(lambda e: True, "Logwell", cursor,
                                      what="Logwell's journal entry")
        self.assertEqual(self.logwell_journal(cursor), [("Service started", "6")])
        self.assertNotIn(b"timegenerated=", self.sandbox.path(SETTINGS).read_bytes())
        harness.wait_for(lambda: re.fullmatch(f"{TIME}: Service started\r\n", self.log_text()),
                         10, "the start line in Log.txt")

        self.sandbox.systemctl("stop", UNIT)
        self.assertEqual(self.logwell_journal(cursor),
                         [("Service started", "6"), ("Service stopped", "6")])
        self.assertRegex(self.log_text(), f"^{TIME}: Service started\r\n{TIME}: Service stopped\r\n$")

    def test_an_interval_that_is_not_a_number_is_30_and_one_that_cannot_run_refuses_the_start(self):
        self.sandbox.write_file(LOG, b"")
        self.sandbox.write_file(SETTINGS, logwell_settings([], 25, checkinterval="often"))
        cursor = self.sandbox.journal_cursor()
        self.sandbox.systemctl("start", UNIT)
        self.sandbox.wait_for_journal(lambda e: True, "Logwell", cursor,
                                      what="Logwell's journal entry")
        self.assertEqual(self.logwell_journal(cursor), [("Service started", "6")])
        self.assertEqual(self.sandbox.systemctl("is-active", UNIT).stdout, "active\n")
        self.sandbox.systemctl("stop", UNIT)

        self.sandbox.write_file(SETTINGS, logwell_settings([], 25, checkinterval="0"))
        cursor = self.sandbox.journal_cursor()
        self.sandbox.systemctl("start", UNIT, check=False)
        harness.wait_for(lambda: self.sandbox.systemctl("is-active", UNIT, check=False).stdout
                         in ("failed\n", "inactive\n"), 15, "the refused start")
        self.assertEqual(self.logwell_journal(cursor),
                         [("ErrorInvalid check interval: 0 seconds (allowed: 1 to 2147483)", "3")])

    def test_a_broken_settings_file_is_named_with_line_and_column(self):
        self.sandbox.write_file(LOG, b"")
        self.sandbox.write_file(SETTINGS, b'<?xml version="1.0" encoding="ISO-8859-1"?>\r\n'
                                          b"<detect>\r\n  <eventdetect></detect>\r\n")
        cursor = self.sandbox.journal_cursor()
        self.sandbox.systemctl("start", UNIT, check=False)
        self.sandbox.wait_for_journal(lambda e: e["MESSAGE"].startswith("File "), "Logwell",
                                      cursor, what="Logwell's journal entries")
        # The fixed text, then the file and the place it means.
        self.assertEqual(self.logwell_journal(cursor),
                         [("Service failed on start: Parser error.", "3"),
                          (f"File {SETTINGS}, line 3, column 18: Start-end tags mismatch", "3")])

    def test_a_settings_file_broken_while_running_is_said_once_per_change(self):
        self.sandbox.write_file(LOG, b"")
        self.sandbox.write_file(SETTINGS, logwell_settings([], 25, checkinterval="1"))
        self.sandbox.systemctl("start", UNIT)
        cursor = self.sandbox.journal_cursor()

        def replace(data: bytes):
            # One change each: a file truncated and then written is two versions to a reader that
            # comes in between.
            self.sandbox.write_file(SETTINGS + ".new", data)
            os.replace(self.sandbox.path(SETTINGS + ".new"), self.sandbox.path(SETTINGS))

        def checks_of_this_version(count):
            opens = harness.FileOpens(self.sandbox.path(SETTINGS))
            try:
                opens.wait(count, 15, f"{count} more checks of the same file")
            finally:
                opens.close()

        replace(b"<detect><eventdetect></detect>\r\n")
        self.sandbox.wait_for_journal(lambda e: e["MESSAGE"] == "Parser error.", "Logwell",
                                      cursor, what="the parser error")
        checks_of_this_version(3)
        replace(b"<detect><eventdetect><computer></detect>\r\n")
        self.sandbox.wait_for_journal(lambda e: e["MESSAGE"] == "Parser error.", "Logwell",
                                      cursor, count=2, what="the parser error of the new version")
        checks_of_this_version(2)
        self.assertEqual([m for m, _ in self.logwell_journal(cursor) if m == "Parser error."],
                         ["Parser error."] * 2)
        self.assertEqual(self.sandbox.systemctl("is-active", UNIT).stdout, "active\n")

    def test_systemd_analyze_rates_the_unit_at_most_2_5(self):
        if self.leak_checks:  # rate the unit as it is installed, without the test's loosening
            self.addCleanup(self.sandbox.write_file, self.leak_checks,
                            self.sandbox.path(self.leak_checks).read_bytes())
            self.sandbox.path(self.leak_checks).unlink()
            self.sandbox.systemctl("daemon-reload")
        result = self.sandbox.run("systemd-analyze", "security", "--no-pager", UNIT, check=False)
        match = re.search(r"Overall exposure level for Logwell\.service: (\d+(?:\.\d+)?)",
                          result.stdout)
        self.assertIsNotNone(match, result.stdout + result.stderr)
        self.assertLessEqual(float(match.group(1)), 2.5, result.stdout)


class AlertTest(unittest.TestCase):
    """The agent watching sshd errors in "auth" and a marker event in "local0", mailing to an SMTP
    server on the sandbox's 127.0.0.1. Records are written inside the sandbox with logger. A mail
    for the marker shows that the agent has run a check after whatever came before it."""

    @classmethod
    def setUpClass(cls):
        cls.sandbox = boot(cls, 12)
        cls.smtp = SmtpServer(netns_pid=cls.sandbox.pid).start()
        cls.addClassCleanup(cls.smtp.stop)
        cls.sandbox.run(AGENT, "/INSTALL", "/SILENT")
        cls.host_name = cls.sandbox.run("hostname").stdout.strip()

    def setUp(self):
        self.addCleanup(check_no_sanitizer_reports, self, self.sandbox.journal_cursor())
        self.addCleanup(self.smtp.start)
        # Alerts that an earlier case left waiting would go out in this one.
        self.addCleanup(shutil.rmtree, self.sandbox.path(OUTBOX), ignore_errors=True)
        self.addCleanup(self.sandbox.systemctl, "stop", UNIT, check=False)
        self.cursor = self.sandbox.journal_cursor()
        self.mails_before = len(self.smtp.mails)
        self.last_second = 0

    # -- helpers ---------------------------------------------------------------------------------

    def log(self, priority: str, tag: str, text: str) -> dict:
        """Writes one record with logger inside the sandbox, in a later second than the record
        written before (records of one second are one alert at most), and returns its entry."""
        harness.wait_for(lambda: time.time() >= self.last_second + 1, 5, "the next second")
        self.sandbox.run("logger", "-p", priority, "-t", tag, "--", text)
        [entry] = self.sandbox.wait_for_journal(lambda e: e.get("MESSAGE") == text, tag,
                                                self.cursor, what=f"the record {text!r}")
        self.last_second = int(entry["__REALTIME_TIMESTAMP"]) // 1000000
        return entry

    def recorded_times(self) -> list:
        text = self.sandbox.path(SETTINGS).read_bytes()
        ElementTree.fromstring(text)  # what the agent writes is well-formed for a strict parser
        return re.findall(rb'timegenerated="([^"]*)"', text)

    def start_agent(self, also=()):
        # One record in each watched log, so that the baseline has something to take.
        self.log("auth.err", "sshd", f"before the start {time.time()}")
        self.log("local0.err", "qmmarker", f"marker before the start {time.time()}")
        self.sandbox.write_file(LOG, b"")
        self.sandbox.write_file(SETTINGS, logwell_settings(
            [("auth", SSHD_ERROR), ("local0", MARKER_ERROR), *also], self.smtp.port))
        self.sandbox.systemctl("start", UNIT)
        harness.wait_for(lambda: len([t for t in self.recorded_times() if t]) == 2, 15,
                         "the baseline of both events")

    def new_mails(self):
        return self.smtp.mails[self.mails_before:]

    def mails_with(self, text: str):
        return [m for m in self.new_mails() if text in m.body]

    def marker(self, text: str):
        """A marker record, and its mail: every check before it is over."""
        self.log("local0.err", "qmmarker", text)
        harness.wait_for(lambda: self.mails_with(text), 15, f"the marker mail {text!r}")

    def kept_mails(self):
        folder = self.sandbox.path(OUTBOX)
        return sorted(p.name for p in folder.glob("*.mail")) if folder.is_dir() else []

    def mail_errors(self):
        return [e for e in self.sandbox.journal("Logwell", self.cursor)
                if agent_text(e["MESSAGE"]).startswith("SMTP Client Could not send mail: ")]

    def expected_body(self, entry: dict) -> str:
        seconds = int(entry["__REALTIME_TIMESTAMP"]) // 1000000
        stamp = time.gmtime(seconds)
        midnight = stamp.tm_hour == 0 and stamp.tm_min == 0 and stamp.tm_sec == 0
        when = time.strftime("%m/%d/%y" if midnight else "%m/%d/%y %H:%M:%S", stamp)
        return "\r\n".join([
            f'The event "{SSHD_ERROR}" has occurred on "localhost"',
            f"Timestamp: {when}",
            "Sourcename: auth",
            "Event category3",
            "Event type: Error",
            "Username: root",
            "",
            entry["MESSAGE"]])

    # -- cases -----------------------------------------------------------------------------------

    def test_a_new_record_gives_exactly_one_mail_with_the_filled_default_template(self):
        self.start_agent()
        self.marker("marker after the baseline")
        self.assertEqual(self.mails_with("sshd"), [], "the baseline mails nothing")

        entry = self.log("auth.err", "sshd", "Failed password for root from 10.0.0.1")
        harness.wait_for(lambda: self.mails_with("Failed password"), 15, "the alert mail")
        self.marker("marker after the alert")
        [mail] = self.mails_with("Failed password")
        self.assertEqual(mail.mail_from, "agent@example.test")
        self.assertEqual(sorted(mail.rcpt_tos), ["night@example.test", "ops@example.test"])
        self.assertEqual((mail.host_name, mail.extended_smtp), (self.host_name, True))
        self.assertEqual(str(mail.message["Subject"]), f"{SSHD_ERROR} (localhost)")
        self.assertEqual(mail.body.rstrip("\r\n").replace("\r\n", "\n"),
                         self.expected_body(entry).replace("\r\n", "\n"))
        self.assertEqual(self.mail_errors(), [])

    def test_a_delivered_alert_is_one_journal_entry_with_its_fields(self):
        self.start_agent()
        entry = self.log("auth.err", "sshd", "Failed password for history from 10.0.0.2")
        harness.wait_for(lambda: self.mails_with("for history"), 15, "the alert mail")
        self.marker("marker after the history alert")
        subject = f"{SSHD_ERROR} (localhost)"
        [delivered] = [e for e in self.sandbox.journal("Logwell", self.cursor)
                       if e.get("MESSAGE_ID") == DELIVERED and e.get("QM_LOG") == "auth"]
        self.assertEqual(delivered["MESSAGE"], f'Mail "{subject}" to ops@example.test, '
                                               "night@example.test delivered")
        self.assertEqual(delivered["PRIORITY"], "6")
        self.assertEqual({k: delivered.get(k) for k in (
            "QM_COMPUTER", "QM_LOG", "QM_EVENT", "QM_SUBJECT", "QM_RECIPIENTS", "QM_ATTEMPTS")}, {
            "QM_COMPUTER": "localhost", "QM_LOG": "auth", "QM_EVENT": SSHD_ERROR,
            "QM_SUBJECT": subject, "QM_RECIPIENTS": "ops@example.test, night@example.test",
            "QM_ATTEMPTS": "1"})
        # The record's own time, with the zone it was written in.
        recorded = datetime.datetime.fromisoformat(delivered["QM_RECORD_TIME"])
        self.assertIsNotNone(recorded.tzinfo, delivered["QM_RECORD_TIME"])
        self.assertEqual(int(recorded.timestamp()),
                         int(entry["__REALTIME_TIMESTAMP"]) // 1000000)
        self.assertRegex(delivered.get("QM_CREATED", ""), r"^\d{4}-\d\d-\d\dT\d\d:\d\d:\d\dZ$")

    def test_records_of_one_second_and_an_empty_logs_first_record_are_each_mailed_once(self):
        self.start_agent(also=[("local1", "3: qmfirst  (Error)")])
        self.marker("marker after the baseline")
        # Both in one second as a rule (a second boundary between them changes nothing).
        self.sandbox.run("sh", "-c", "logger -p auth.err -t sshd -- 'same second one'; "
                                     "logger -p auth.info -t sshd -- 'not watched'; "
                                     "logger -p auth.err -t sshd -- 'same second two'; "
                                     "logger -p local1.err -t qmfirst -- 'first ever of local1'")
        harness.wait_for(lambda: self.mails_with("first ever of local1"), 15, "the local1 alert")
        self.marker("marker after the alerts")
        self.assertEqual(len(self.mails_with("same second one")), 1)
        self.assertEqual(len(self.mails_with("same second two")), 1)
        self.assertEqual(len(self.mails_with("first ever of local1")), 1)
        self.assertEqual(self.mails_with("not watched"), [])
        self.assertEqual([e["MESSAGE"] for e in self.sandbox.journal("LogwellAgent", self.cursor)],
                         [], "no read errors")

    def test_a_slow_computer_listed_first_holds_up_only_itself_and_a_stop_ends_its_read(self):
        # An SSH peer that accepts and never says a word, listed before this machine.
        with harness.SilentServer(self.sandbox.pid, SILENT_ADDRESS, 22) as silent:
            self.log("auth.err", "sshd", f"before the start {time.time()}")
            self.sandbox.write_file(LOG, b"")
            settings = logwell_settings([("auth", SSHD_ERROR)], self.smtp.port,
                                        checkinterval="1").decode("iso-8859-1")
            settings = settings.replace(
                "<eventdetect>", f'<eventdetect><computer address="{SILENT_ADDRESS}">'
                                 f'<eventlog name="auth"><event name="{SSHD_ERROR}" '
                                 'mailaddress="ops@example.test" subject="s" body="b"></event>'
                                 "</eventlog></computer>")
            self.sandbox.write_file(SETTINGS, settings.encode("iso-8859-1"))
            self.sandbox.systemctl("start", UNIT)
            harness.wait_for(lambda: any(self.recorded_times()), 15, "the baseline of localhost")
            harness.wait_for(lambda: silent.connections() >= 1, 30, "the agent's ssh connection")
            self.log("auth.err", "sshd", "while the first computer is silent")
            harness.wait_for(lambda: self.mails_with("while the first computer is silent"), 30,
                             "the alert of the second computer")
            # The agent spends nearly all its time waiting for the silent computer (each read ends
            # at ssh's own connect bound, reported as an error): the stop comes during such a wait.
            harness.wait_for(lambda: silent.connections() >= 2, 60, "the next read")
            before_stop = self.sandbox.journal_cursor()
            self.sandbox.systemctl("stop", UNIT)

        show = self.sandbox.systemctl("show", "-p", "Result", "-p", "ActiveState", UNIT).stdout
        self.assertIn("Result=success", show)
        self.assertIn("ActiveState=inactive", show)
        messages = [e["MESSAGE"] for e in self.sandbox.journal("Logwell", self.cursor)]
        self.assertEqual(messages[-1], "Service stopped")
        # The read of the silent computer was ended by the stop, not by its own bounds.
        self.assertEqual([e["MESSAGE"] for e in self.sandbox.journal("LogwellAgent", before_stop)
                          if SILENT_ADDRESS in e["MESSAGE"]], [])
        leftovers = self.sandbox.run("pgrep", "-x", "ssh", check=False).stdout
        self.assertEqual(leftovers, "", "no ssh outlives the agent")

    def test_a_rotated_and_vacuumed_journal_mails_nothing_old_and_checking_goes_on(self):
        self.start_agent()
        self.log("auth.err", "sshd", "mailed before the rotation")
        harness.wait_for(lambda: self.mails_with("mailed before the rotation"), 15, "the alert")
        self.sandbox.run("journalctl", "--rotate")
        self.sandbox.run("journalctl", "--vacuum-files=1")
        self.marker("marker after the rotation")
        self.log("auth.err", "sshd", "after the rotation")
        harness.wait_for(lambda: self.mails_with("after the rotation"), 15, "the alert")
        self.marker("marker after the alert")
        self.assertEqual(len(self.mails_with("mailed before the rotation")), 1)
        self.assertEqual(len(self.mails_with("3: sshd")), 2)
        self.assertEqual([e["MESSAGE"] for e in self.sandbox.journal("LogwellAgent", self.cursor)],
                         [], "no read errors")

    def test_a_restart_takes_a_new_baseline_and_mails_nothing_old(self):
        self.start_agent()
        self.marker("marker of the first run")
        self.sandbox.systemctl("stop", UNIT)
        self.log("auth.err", "sshd", "written while the agent was stopped")
        self.sandbox.systemctl("start", UNIT)
        harness.wait_for(lambda: len([t for t in self.recorded_times() if t]) == 2, 15,
                         "the new baseline")
        self.marker("marker of the second run")
        self.assertEqual(self.mails_with("while the agent was stopped"), [])
        self.assertEqual(self.mails_with("before the start"), [])

    def test_with_the_smtp_server_stopped_each_alert_gives_one_error_entry(self):
        self.start_agent()
        self.smtp.stop()
        for n in (1, 2):
            self.log("auth.err", "sshd", f"lost alert {n}")
            self.sandbox.wait_for_journal(
                lambda e: agent_text(e["MESSAGE"]).startswith("SMTP Client Could not send mail: "),
                "Logwell",
                self.cursor, count=n, what=f"mail error {n}")
        errors = self.mail_errors()
        self.assertEqual(len(errors), 2)
        self.assertEqual({e["PRIORITY"] for e in errors}, {"3"})
        self.assertTrue(all(len(agent_text(e["MESSAGE"])) > len("SMTP Client Could not send mail: ")
                            for e in errors))

        # Checking goes on: with the server back, the alerts kept in the outbox go out first, in
        # order and once each, then the next record's.
        self.smtp.start()
        self.log("auth.err", "sshd", "alert after the server is back")
        harness.wait_for(lambda: self.mails_with("after the server is back"), 15, "the alert")
        self.marker("marker after the server is back")
        self.assertEqual([m.body.splitlines()[-1] for m in self.mails_with("3: sshd")],
                         ["lost alert 1", "lost alert 2", "alert after the server is back"])
        self.assertEqual(len(self.mail_errors()), 2)
        delivered = [e["MESSAGE"] for e in self.sandbox.journal("Logwell", self.cursor)
                     if "delivered after" in e["MESSAGE"]]
        self.assertEqual(len(delivered), 2, delivered)
        self.assertRegex(self.sandbox.path(LOG).read_bytes().decode("latin-1"),
                         f"^{TIME}: Service started\r\n$", "mail failures do not go to Log.txt")

    def test_a_stop_during_a_mail_abandons_the_mail_and_keeps_it(self):
        # The server accepts and never answers: the sender waits inside the exchange when the stop
        # request comes. The exchange is cut short, both alerts stay in the outbox for the next
        # start, the stop is written, the process ends cleanly.
        with harness.SilentServer(netns_pid=self.sandbox.pid) as silent:
            self.log("auth.err", "sshd", f"before the start {time.time()}")
            self.sandbox.write_file(LOG, b"")
            self.sandbox.write_file(SETTINGS, logwell_settings([("auth", SSHD_ERROR)],
                                                               silent.port))
            self.sandbox.systemctl("start", UNIT)
            harness.wait_for(lambda: any(self.recorded_times()), 15, "the baseline")
            self.log("auth.err", "sshd", "first alert that waits")
            self.log("auth.err", "sshd", "second alert, never tried")
            harness.wait_for(lambda: silent.connections() >= 1, 30, "the agent's mail connection")
            harness.wait_for(lambda: len(self.kept_mails()) == 2, 15, "both alerts in the outbox")
            # A stop that waited for the mail's bounds would end in the unit's stop timeout.
            self.sandbox.systemctl("stop", UNIT)

        show = self.sandbox.systemctl("show", "-p", "Result", "-p", "ActiveState", UNIT).stdout
        messages = [e["MESSAGE"] for e in self.sandbox.journal("Logwell", self.cursor)]
        self.assertIn("Result=success", show, messages)
        self.assertIn("ActiveState=inactive", show)
        self.assertEqual(len(self.kept_mails()), 2, "the alerts wait for the next start")
        self.assertEqual(messages[-1], "Service stopped")
        self.assertRegex(self.sandbox.path(LOG).read_bytes().decode("latin-1"),
                         f"{TIME}: Service stopped\r\n$")


# Stands in for ssh: runs the command it is given on this machine, as the other side's shell would
# (the words after the host are quoted for that shell).
STAND_IN_SSH = """#!/bin/sh
while [ "$#" -gt 0 ] && [ "$1" != "--" ]; do shift; done
shift 2
exec sh -c "$*"
"""


class RemoteBacklogTest(unittest.TestCase):
    """Another computer whose journal gained more records than one check reads: a stand-in ssh on
    the agent's PATH runs the real journalctl of the sandbox, as the other computer's shell would.
    The backlog drains over the following checks, each record mailed once."""

    @classmethod
    def setUpClass(cls):
        cls.sandbox = boot(cls, 24)
        cls.smtp = SmtpServer(netns_pid=cls.sandbox.pid).start()
        cls.addClassCleanup(cls.smtp.stop)
        cls.sandbox.write_file("/usr/local/bin/ssh", STAND_IN_SSH.encode(), mode=0o755)
        # journald would drop most of a burst of this size from one sender.
        cls.sandbox.write_file("/etc/systemd/journald.conf.d/qmburst.conf",
                               b"[Journal]\nRateLimitBurst=0\n")
        cls.sandbox.systemctl("restart", "systemd-journald")
        cls.sandbox.run(AGENT, "/INSTALL", "/SILENT")

    def setUp(self):
        self.addCleanup(check_no_sanitizer_reports, self, self.sandbox.journal_cursor())
        self.addCleanup(self.sandbox.systemctl, "stop", UNIT, check=False)
        self.cursor = self.sandbox.journal_cursor()

    def test_a_remote_backlog_larger_than_a_check_reads_drains_completely(self):
        event = "3: qmbacklog  (Error)"
        self.sandbox.run("logger", "-p", "local3.err", "-t", "qmbacklog", "before the start")
        self.sandbox.write_file(LOG, b"")
        self.sandbox.write_file(SETTINGS, logwell_settings([("local3", event)], self.smtp.port,
                                                           computer="far.example.test"))
        self.sandbox.systemctl("start", UNIT)
        harness.wait_for(lambda: b"timegenerated=" in self.sandbox.path(SETTINGS).read_bytes(),
                         30, "the baseline of the other computer")
        # 26,000 records, more than the 20,000 that one check reads of a log; three are watched.
        self.sandbox.run("sh", "-c",
                         "seq 1 12000 | logger -p local3.info -t qmnoise; "
                         "logger -p local3.err -t qmbacklog 'in the first batches'; "
                         "seq 1 12000 | logger -p local3.info -t qmnoise; "
                         "logger -p local3.err -t qmbacklog 'beyond the first check'; "
                         "seq 1 2000 | logger -p local3.info -t qmnoise; "
                         "logger -p local3.err -t qmbacklog 'the last record'", timeout=120)
        mails = self.smtp.wait_for_mails(3, timeout=120)
        self.assertEqual([m.body.strip().splitlines()[-1] for m in mails],
                         ["in the first batches", "beyond the first check", "the last record"])
        messages = [e["MESSAGE"] for e in self.sandbox.journal("Logwell", self.cursor)]
        computer = 'The journal of the computer "far.example.test"'
        harness.wait_for(lambda: f"{computer} has caught up" in [
            e["MESSAGE"] for e in self.sandbox.journal("Logwell", self.cursor)], 30, "caught up")
        time.sleep(2)  # later checks mail nothing more and say nothing more
        messages = [e["MESSAGE"] for e in self.sandbox.journal("Logwell", self.cursor)]
        self.assertEqual([m for m in messages if m.startswith(computer)],
                         [f"{computer} holds more new records than one check reads: it is "
                          "catching up over the next checks",
                          f"{computer} has caught up"])
        self.assertEqual(len(self.smtp.mails), 3)
        self.assertEqual([e["MESSAGE"] for e in self.sandbox.journal("LogwellAgent", self.cursor)],
                         [], "no read errors")


if __name__ == "__main__":
    unittest.main()
