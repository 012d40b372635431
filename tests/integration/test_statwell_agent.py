"""The service watch's agent, the real program, installed and run as a systemd service in a
sandbox: its switches, its start and stop, its log file and journal entries, and the road of one
alert from a unit's change to the mail on an SMTP server."""

import email.utils
import os
import re
import select
import shlex
import shutil
import socket
import subprocess
import threading
import time
import unittest
from pathlib import Path

import harness
from harness import Sandbox, SmtpServer, WatchedService

AGENT_DIR = "/opt/quorvex"
AGENT = f"{AGENT_DIR}/StatwellAgent"
LOG = f"{AGENT_DIR}/Log.txt"
SETTINGS = f"{AGENT_DIR}/Statwell.xml"
OUTBOX = f"{AGENT_DIR}/Statwell.outbox"
UNIT_FILE = "/etc/systemd/system/Statwell.service"
WANTS_LINK = "/etc/systemd/system/multi-user.target.wants/Statwell.service"
DISPLAY_NAME = "Quorvex Monitor - Statwell"
AGENT_DEFAULT_SETTINGS = (b'<?xml version="1.0" encoding="ISO-8859-1"?><detect><servicedetect>'
                          b"</servicedetect><eventdetect></eventdetect></detect>\r\n")
# The long time format of the locale the service runs in (C: 14:03:59, en_US: 02:03:59 PM).
TIME = r"\d{1,2}[:.]\d{2}[:.]\d{2}(?: ?[AaPp]\.?[Mm]\.?)?"

SLEEPER_UNIT = "[Unit]\nDescription={}\n[Service]\nExecStart=/bin/sleep infinity\n"


def boot(cls, number: int) -> Sandbox:
    agent = harness.statwell_agent()
    sandbox = Sandbox(number)
    sandbox.up()
    cls.addClassCleanup(sandbox.down)
    sandbox.copy_in(agent, AGENT)
    cls.leak_checks = harness.allow_leak_checks(sandbox, agent, "Statwell.service")
    return sandbox


def check_no_sanitizer_reports(test: unittest.TestCase, cursor):
    """A sanitizer build (scripts/test) reports on the agent's stderr, which the journal keeps."""
    reports = [e["MESSAGE"] for e in test.sandbox.journal(after=cursor)
               if e.get("_SYSTEMD_UNIT") == "Statwell.service"
               and e.get("_TRANSPORT") == "stdout"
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
            current[key.strip()] = value.strip()
    return sections


class AgentServiceTest(unittest.TestCase):
    """Install, uninstall, start and stop. Every case installs the agent afresh and leaves it
    uninstalled, so they share one sandbox."""

    @classmethod
    def setUpClass(cls):
        cls.sandbox = boot(cls, 1)

    def setUp(self):
        for name in (LOG, SETTINGS):
            self.sandbox.path(name).unlink(missing_ok=True)
        self.addCleanup(check_no_sanitizer_reports, self, self.sandbox.journal_cursor())
        self.addCleanup(self.reset)

    def reset(self):
        self.sandbox.systemctl("stop", "Statwell.service", check=False)
        self.sandbox.systemctl("reset-failed", "Statwell.service", check=False)
        self.agent("/UNINSTALL", "/SILENT")

    def agent(self, *switches):
        return self.sandbox.run(AGENT, *switches, check=False)

    def install(self):
        result = self.agent("/INSTALL")
        self.assertEqual((result.returncode, result.stderr), (0, ""), result.stdout)

    def log_text(self) -> str:
        return self.sandbox.path(LOG).read_bytes().decode("latin-1")

    def statwell_journal(self, after):
        return [(e["MESSAGE"], e["PRIORITY"]) for e in self.sandbox.journal("Statwell", after)]

    def assert_installed(self):
        unit = unit_file_sections(self.sandbox.path(UNIT_FILE).read_text())
        self.assertEqual(unit.get("Unit", {}).get("Description"), DISPLAY_NAME)
        self.assertEqual(unit.get("Service", {}).get("Type"), "notify")
        self.assertIn("ExecStart", unit.get("Service", {}))
        self.assertEqual(unit.get("Install", {}).get("WantedBy"), "multi-user.target")
        self.assertEqual(self.sandbox.systemctl("is-enabled", "Statwell.service").stdout.strip(),
                         "enabled")
        shown = self.sandbox.systemctl("show", "-p", "LoadState", "-p", "Description",
                                       "Statwell.service").stdout.split("\n")
        self.assertIn("LoadState=loaded", shown)
        self.assertIn(f"Description={DISPLAY_NAME}", shown)
        verify = self.sandbox.run("systemd-analyze", "verify", UNIT_FILE, check=False)
        self.assertEqual((verify.returncode, verify.stdout + verify.stderr), (0, ""))

    def main_program(self) -> str:
        """The program file of the running agent's main process, as the kernel sees it."""
        pid = self.sandbox.systemctl("show", "-p", "MainPID", "--value",
                                     "Statwell.service").stdout.strip()
        self.assertNotIn(pid, ("", "0"), "the agent has no main process")
        return self.sandbox.run("readlink", f"/proc/{pid}/exe").stdout.rstrip("\n")

    def assert_uninstalled(self):
        self.assertFalse(self.sandbox.path(UNIT_FILE).exists())
        self.assertFalse(self.sandbox.path(WANTS_LINK).is_symlink())
        state = self.sandbox.systemctl("show", "-p", "LoadState", "--value", "Statwell.service")
        self.assertEqual(state.stdout.strip(), "not-found")

    def test_switches_install_and_uninstall_in_any_spelling(self):
        for install, uninstall in [("/INSTALL", "/UNINSTALL"), ("-install", "-uninstall"),
                                   ("/Install", "-UnInstall")]:
            with self.subTest(install=install, uninstall=uninstall):
                self.sandbox.path(LOG).unlink(missing_ok=True)
                result = self.agent(install)
                self.assertEqual((result.returncode, result.stdout, result.stderr),
                                 (0, "Service installed successfully\n", ""))
                self.assert_installed()
                self.assertEqual(self.sandbox.path(LOG).read_bytes(), b"")

                result = self.agent(uninstall)
                self.assertEqual((result.returncode, result.stdout, result.stderr),
                                 (0, "Service uninstalled successfully\n", ""))
                self.assert_uninstalled()

    def test_silent_suppresses_the_success_lines(self):
        result = self.agent("/INSTALL", "/SILENT")
        self.assertEqual((result.returncode, result.stdout, result.stderr), (0, "", ""))
        self.assert_installed()
        result = self.agent("-silent", "-uninstall")
        self.assertEqual((result.returncode, result.stdout, result.stderr), (0, "", ""))
        self.assert_uninstalled()

    def test_install_keeps_an_existing_log_file(self):
        old = b"09:15:00: Attempting to start service\r\n09:15:00: Service started\r\n"
        self.sandbox.write_file(LOG, old)
        self.install()
        self.assertEqual(self.sandbox.path(LOG).read_bytes(), old)

    def test_start_and_stop_are_logged_to_the_journal_and_the_log_file(self):
        own_settings = harness.statwell_settings(
            [WatchedService("nothing.service", "Nothing", ("SERVICE_STOPPED",))], smtp_port=25,
            checkinterval=3600)
        # Writing the default document is said once, as a warning naming the file.
        created = [(f"The settings file {SETTINGS} did not exist; an empty one was written, and "
                    "no service is watched until services are added to it", "4")]
        cases = [("no settings file: the agent writes its default", None, AGENT_DEFAULT_SETTINGS,
                  created),
                 ("a settings file is left as it is", own_settings, own_settings, [])]
        self.install()
        for case, settings_before, settings_after, warnings in cases:
            with self.subTest(case):
                self.sandbox.write_file(LOG, b"")
                self.sandbox.path(SETTINGS).unlink(missing_ok=True)
                if settings_before is not None:
                    self.sandbox.write_file(SETTINGS, settings_before)
                cursor = self.sandbox.journal_cursor()

                self.sandbox.systemctl("start", "Statwell.service")
                self.assertEqual(self.sandbox.systemctl("is-active", "Statwell.service").stdout,
                                 "active\n")
                self.sandbox.wait_for_journal(lambda e: e["MESSAGE"] == "Service started",
                                              "Statwell", cursor, what="Statwell's journal entry")
                self.assertEqual(self.statwell_journal(cursor),
                                 warnings + [("Service started", "6")])
                started = (f"{TIME}: Attempting to start service\r\n"
                           f"{TIME}: Service started\r\n")
                harness.wait_for(lambda: re.fullmatch(started, self.log_text()), 10,
                                 "the start lines in Log.txt")
                self.assertEqual(self.sandbox.path(SETTINGS).read_bytes(), settings_after)

                self.sandbox.systemctl("stop", "Statwell.service")
                self.assertEqual(self.statwell_journal(cursor),
                                 warnings + [("Service started", "6"), ("Service stopped", "6")])
                self.assertRegex(self.log_text(), f"^{started}{TIME}: Service stopped\r\n$")
                self.assertEqual(self.sandbox.path(SETTINGS).read_bytes(), settings_after)

    def test_agent_in_a_folder_with_special_characters_installs_and_runs(self):
        # Each character means something to systemd's unit file parser: word splitting, "$NAME"
        # and "${NAME}" expansion, "%n" specifiers, quoting and C escapes. The folder stays
        # writable also where the unit makes the rest read-only.
        folders = ["/opt/quorvex monitor", "/opt/a$b", "/opt/a${HOME}b", "/opt/100%n",
                   '/opt/say "hi"', "/opt/back\\slash", "/opt/it's",
                   "/opt/all $HOME %% \"x\" \\y 'z' \\\"", "/opt/=equals=/x",
                   "/home/qm user/agent", "/root/quorvex"]  # under the read-only homes
        for folder in folders:
            with self.subTest(folder=folder):
                agent = self.sandbox.copy_in(harness.statwell_agent(), f"{folder}/StatwellAgent")
                if folder.startswith("/home/"):  # a user's own folder, not writable by others
                    self.sandbox.run("chown", "65534:65534", folder)
                    self.sandbox.run("chmod", "755", folder)
                self.addCleanup(self.sandbox.run, agent, "/UNINSTALL", "/SILENT", check=False)
                result = self.sandbox.run(agent, "/INSTALL", check=False)
                self.assertEqual((result.returncode, result.stderr), (0, ""), result.stdout)
                self.assert_installed()

                self.sandbox.systemctl("start", "Statwell.service")
                self.assertEqual(self.main_program(), agent)
                harness.wait_for(lambda: b"Service started" in self.sandbox.path(
                    f"{folder}/Log.txt").read_bytes(), 10, "the start line in the folder's Log.txt")
                # The agent writes its default settings in its folder, which is all it may write.
                self.assertEqual(self.sandbox.path(f"{folder}/Statwell.xml").read_bytes(),
                                 AGENT_DEFAULT_SETTINGS)
                self.assertFalse(self.sandbox.path(LOG).exists())
                self.sandbox.systemctl("stop", "Statwell.service")
                self.sandbox.run(agent, "/UNINSTALL", "/SILENT")

    def test_installed_unit_is_confined(self):
        if self.leak_checks:  # rate the unit as it is installed, without the test's loosening
            self.addCleanup(self.sandbox.write_file, self.leak_checks,
                            self.sandbox.path(self.leak_checks).read_bytes())
            self.sandbox.path(self.leak_checks).unlink()
        self.install()
        report = self.sandbox.run("systemd-analyze", "security", "--no-pager",
                                  "Statwell.service").stdout
        rating = re.search(r"Overall exposure level for Statwell\.service: (\d+(?:\.\d+)?)",
                           report)
        self.assertIsNotNone(rating, report)
        self.assertLessEqual(float(rating.group(1)), 2.5, report)

    def test_install_over_a_masked_unit_is_refused_and_harms_nothing(self):
        self.sandbox.systemctl("mask", "Statwell.service")
        self.addCleanup(self.sandbox.systemctl, "unmask", "Statwell.service", check=False)
        for switch in ("/INSTALL", "/UNINSTALL"):
            with self.subTest(switch=switch):
                result = self.agent(switch)
                verb = switch[1:].lower()
                self.assertEqual(result.returncode, 1)
                self.assertEqual(result.stdout, "")
                self.assertEqual(
                    result.stderr,
                    f'Service "{DISPLAY_NAME}" failed to {verb} with error: "The unit '
                    f"Statwell.service is masked ({UNIT_FILE} links to /dev/null); unmask it with "
                    '"systemctl unmask Statwell.service" and try again"\n')
                # The mask stays, and /dev/null is still the null device.
                self.assertEqual(os.readlink(self.sandbox.path(UNIT_FILE)), "/dev/null")
                self.sandbox.run("test", "-c", "/dev/null")
                self.assertEqual(self.sandbox.run("head", "-c", "4", "/dev/null").stdout, "")
        self.sandbox.systemctl("unmask", "Statwell.service")
        self.install()
        self.assert_installed()

    def test_install_from_a_second_folder_leaves_the_first_ones_unit_alone(self):
        self.install()
        unit_text = self.sandbox.path(UNIT_FILE).read_bytes()
        self.sandbox.systemctl("start", "Statwell.service")
        second = self.sandbox.copy_in(harness.statwell_agent(), "/opt/second/StatwellAgent")
        first = os.path.dirname(AGENT)
        for switch, advice in (("/INSTALL", "uninstall that one first with"),
                               ("/UNINSTALL", "uninstall it from its own folder with")):
            with self.subTest(switch=switch):
                result = self.sandbox.run(second, switch, check=False)
                self.assertEqual((result.returncode, result.stdout), (1, ""))
                verb = switch[1:].lower()
                self.assertEqual(
                    result.stderr,
                    f'Service "{DISPLAY_NAME}" failed to {verb} with error: "The unit '
                    f"Statwell.service starts the agent of another folder, {first} (this one is "
                    f'in /opt/second); {advice} "{AGENT} /UNINSTALL""\n')
                self.assertEqual(self.sandbox.path(UNIT_FILE).read_bytes(), unit_text)
                self.assertEqual(self.main_program(), AGENT, "the first agent runs on")
        # Once the first one is removed, the second one installs.
        self.agent("/UNINSTALL", "/SILENT")
        self.addCleanup(self.sandbox.run, second, "/UNINSTALL", "/SILENT", check=False)
        result = self.sandbox.run(second, "/INSTALL", "/SILENT", check=False)
        self.assertEqual((result.returncode, result.stderr), (0, ""))
        self.assertIn(b'ExecStart=:"/opt/second/StatwellAgent"',
                      self.sandbox.path(UNIT_FILE).read_bytes())
        self.sandbox.run(second, "/UNINSTALL", "/SILENT")

    def test_a_folder_whose_name_is_not_utf8_is_refused_plainly(self):
        folder = os.fsdecode(b"/opt/caf\xe9")  # given to the programs as those bytes
        self.sandbox.run("mkdir", "-p", folder)
        self.sandbox.run("cp", AGENT, folder + "/StatwellAgent")
        result = self.sandbox.run(folder + "/StatwellAgent", "/INSTALL", check=False)
        self.assertEqual(result.returncode, 1)
        self.assertEqual(
            result.stderr,
            f'Service "{DISPLAY_NAME}" failed to install with error: "The folder /opt/caf? has a '
            "name that is not valid UTF-8, which systemd cannot take; move the agent to a folder "
            'whose name is"\n')
        self.assertFalse(self.sandbox.path(UNIT_FILE).exists())

    def test_help_and_version(self):
        for switch in ("--help", "-h"):
            with self.subTest(switch=switch):
                result = self.agent(switch)
                self.assertEqual((result.returncode, result.stderr), (0, ""))
                self.assertTrue(result.stdout.startswith(
                    "Usage: StatwellAgent [/INSTALL | /UNINSTALL] [/SILENT]\n"), result.stdout)
        result = self.agent("--version")
        self.assertEqual((result.returncode, result.stderr), (0, ""))
        self.assertRegex(result.stdout, r"^StatwellAgent \d+\.\d+(\.\d+)*\n$")
        result = self.agent("/INSTALL", "/UNINSTALL")
        self.assertEqual(result.returncode, 2)
        self.assertTrue(result.stderr.startswith(
            "Conflicting switches: /INSTALL and /UNINSTALL; give one of them\n"), result.stderr)
        self.assertFalse(self.sandbox.path(UNIT_FILE).exists())

    def test_install_gives_its_files_fixed_modes_whatever_the_umask(self):
        self.sandbox.path(LOG).unlink(missing_ok=True)
        result = self.sandbox.run("sh", "-c", 'umask 000; exec "$0" /INSTALL', AGENT, check=False)
        self.assertEqual((result.returncode, result.stderr), (0, ""), result.stdout)
        modes = {name: self.sandbox.path(name).stat().st_mode & 0o7777 for name in (UNIT_FILE, LOG)}
        self.assertEqual(modes, {UNIT_FILE: 0o644, LOG: 0o640})
        # A unit file made world-writable before is replaced by one that is not.
        self.sandbox.path(UNIT_FILE).chmod(0o666)
        self.install()
        self.assertEqual(self.sandbox.path(UNIT_FILE).stat().st_mode & 0o7777, 0o644)

    def test_uninstall_stops_the_running_agent_first(self):
        self.install()
        self.sandbox.systemctl("start", "Statwell.service")
        pid = self.sandbox.systemctl("show", "-p", "MainPID", "--value",
                                     "Statwell.service").stdout.strip()
        self.assertNotIn(pid, ("", "0"))
        cursor = self.sandbox.journal_cursor()
        result = self.agent("/UNINSTALL")
        self.assertEqual((result.returncode, result.stdout, result.stderr),
                         (0, "Service uninstalled successfully\n", ""))
        self.assert_uninstalled()
        self.assertNotEqual(self.sandbox.run("kill", "-0", pid, check=False).returncode, 0,
                            "the agent still runs")
        self.assertEqual(self.statwell_journal(cursor), [("Service stopped", "6")])

    def test_an_unknown_switch_prints_the_usage_and_runs_nothing(self):
        self.install()
        for switch in ("--HELP", "-x", "/INSTALLX"):
            with self.subTest(switch=switch):
                result = self.agent(switch)
                self.assertEqual(result.returncode, 2)
                self.assertEqual(result.stdout, "")
                self.assertTrue(result.stderr.startswith(
                    f"Unknown switch: {switch}\nUsage: StatwellAgent [/INSTALL | /UNINSTALL] "
                    "[/SILENT]\n"), result.stderr)
                for word in ("/INSTALL", "/UNINSTALL", "/SILENT", "Statwell.xml", "Log.txt"):
                    self.assertIn(word, result.stderr)
        self.assertEqual(self.sandbox.path(LOG).read_bytes(), b"", "nothing was started")
        self.assertFalse(self.sandbox.path(SETTINGS).exists())

    def test_a_second_agent_in_the_folder_says_who_runs_and_ends(self):
        self.install()
        self.sandbox.systemctl("start", "Statwell.service")
        pid = self.sandbox.systemctl("show", "-p", "MainPID", "--value",
                                     "Statwell.service").stdout.strip()
        result = self.agent()
        self.assertEqual(result.returncode, 1)
        self.assertEqual(result.stderr,
                         f"Another agent already runs in {AGENT_DIR} (process {pid}); it holds "
                         f"{AGENT_DIR}/.StatwellAgent.lock\n")
        self.assertEqual(self.sandbox.systemctl("is-active", "Statwell.service").stdout, "active\n")
        self.assertEqual(self.log_text().count("Attempting to start service"), 1)

    def test_reload_reads_the_settings_again_and_refuses_an_interval_that_cannot_run(self):
        self.install()
        self.sandbox.write_file(LOG, b"")
        self.sandbox.write_file(SETTINGS, harness.statwell_settings([], 25, checkinterval=3600))
        self.sandbox.systemctl("start", "Statwell.service")
        pid = self.sandbox.systemctl("show", "-p", "MainPID", "--value",
                                     "Statwell.service").stdout.strip()
        cursor = self.sandbox.journal_cursor()
        self.sandbox.write_file(SETTINGS, harness.statwell_settings([], 25, checkinterval=0))
        self.sandbox.systemctl("reload", "Statwell.service")
        self.sandbox.wait_for_journal(lambda e: e["MESSAGE"].startswith("Invalid"), "Statwell",
                                      cursor, what="the refused interval")
        self.assertEqual(self.statwell_journal(cursor), [
            ("Reloading the settings file", "6"),
            ("Invalid check interval: 0 seconds (allowed: 1 to 4294967); the agent keeps "
             "checking every 3600 seconds", "3")])
        show = self.sandbox.systemctl("show", "-p", "MainPID", "-p", "ActiveState",
                                      "Statwell.service").stdout
        self.assertIn(f"MainPID={pid}\n", show)
        self.assertIn("ActiveState=active", show)

        # An interval that cannot run ends a start: there is no working one to keep.
        self.sandbox.systemctl("stop", "Statwell.service")
        cursor = self.sandbox.journal_cursor()
        start = self.sandbox.systemctl("start", "Statwell.service", check=False)
        self.assertNotEqual(start.returncode, 0)
        self.sandbox.wait_for_journal(lambda e: e["MESSAGE"].startswith("Service failed"),
                                      "Statwell", cursor, what="the failed start")
        self.assertEqual(self.statwell_journal(cursor), [
            ("Service failed on start: Invalid check interval: 0 seconds (allowed: 1 to 4294967)",
             "3")])

    def test_start_without_log_file_fails_and_reads_nothing(self):
        self.install()
        self.sandbox.path(LOG).unlink()
        cursor = self.sandbox.journal_cursor()

        start = self.sandbox.systemctl("start", "Statwell.service", check=False)
        self.assertNotEqual(start.returncode, 0)
        self.sandbox.wait_for_journal(lambda e: e["MESSAGE"].startswith("File "), "Statwell",
                                      cursor, what="Statwell's journal entries")
        # The fixed text, then the file it means.
        self.assertEqual(self.statwell_journal(cursor),
                         [("Service failed on start: File not found", "3"),
                          (f"File {LOG}: No such file or directory", "3")])
        state = self.sandbox.systemctl("is-active", "Statwell.service", check=False).stdout
        self.assertIn(state.strip(), ("failed", "inactive"))
        self.assertFalse(self.sandbox.path(LOG).exists())
        self.assertFalse(self.sandbox.path(SETTINGS).exists())

    def test_a_broken_settings_file_is_named_with_line_and_column(self):
        self.install()
        self.sandbox.write_file(LOG, b"")
        self.sandbox.write_file(SETTINGS, b'<?xml version="1.0" encoding="ISO-8859-1"?>\r\n'
                                          b"<detect>\r\n  <servicedetect></detect>\r\n")
        cursor = self.sandbox.journal_cursor()

        start = self.sandbox.systemctl("start", "Statwell.service", check=False)
        self.assertNotEqual(start.returncode, 0)
        self.sandbox.wait_for_journal(lambda e: e["MESSAGE"].startswith("File "), "Statwell",
                                      cursor, what="Statwell's journal entries")
        self.assertEqual(self.statwell_journal(cursor),
                         [("Service failed on start: Parser error.", "3"),
                          (f"File {SETTINGS}, line 3, column 20: Start-end tags mismatch", "3")])


# Passes are seen on the bus: each asks systemd for the watched units' states (many at once in a
# list call, then properties of the units that run; one alone property by property). With a check
# interval of 1 s, calls more than PASS_GAP apart belong to different passes.
PASS_GAP = 0.4
UNIT_CALLS = ("type='method_call',destination='org.freedesktop.systemd1',"
              "path_namespace='/org/freedesktop/systemd1/unit'")
LIST_CALLS = ("type='method_call',destination='org.freedesktop.systemd1',"
              "member='ListUnitsByNames'")
PASS_CALLS = (UNIT_CALLS, LIST_CALLS)
QM_WATCH = WatchedService("qmwatch.service", "QM Watch", ("SERVICE_STOPPED",))
ALERT_BODY = 'The service "QM Watch" on "" has changed it\'s status from {} to {}!'
# The alert history's entry for a delivered alert (src/common/AlertHistory.h).
DELIVERED = "9af6a1ebd6cb414797c1c8b078d753e5"
MAIL_ERROR = re.compile(r"Could not send mail: Host :127\.0\.0\.1\r\nPort :(\d+)\r\n"
                        r"UserID:statwell-test\r\nError message:(.+)", re.DOTALL)


def agent_text(message: str) -> str:
    """A mail failure's entry without the summary line that the sender puts before the agent's
    own text; any other entry as it is."""
    first, _, rest = message.partition("\n")
    return rest if rest and first.startswith('Mail "') else message


class AlertTest(unittest.TestCase):
    """The agent installed in a sandbox with two units to watch, mailing to an SMTP server that
    listens on the sandbox's 127.0.0.1. Every case starts the agent afresh with its own settings
    and stops it again."""

    @classmethod
    def setUpClass(cls):
        cls.sandbox = boot(cls, 2)
        cls.smtp = SmtpServer(netns_pid=cls.sandbox.pid).start()
        cls.addClassCleanup(cls.smtp.stop)
        cls.sandbox.run(AGENT, "/INSTALL", "/SILENT")
        cls.sandbox.install_unit("qmwatch.service", SLEEPER_UNIT.format("QM Watch"))
        cls.sandbox.install_unit("qmidle.service", SLEEPER_UNIT.format("QM Idle"))

    def setUp(self):
        self.addCleanup(check_no_sanitizer_reports, self, self.sandbox.journal_cursor())
        self.sandbox.systemctl("start", "qmwatch.service")
        self.addCleanup(self.sandbox.systemctl, "stop", "qmwatch.service", check=False)
        self.addCleanup(self.sandbox.systemctl, "thaw", "qmwatch.service", check=False)
        self.addCleanup(self.smtp.start)
        # Alerts that an earlier case left waiting would go out in this one.
        self.addCleanup(shutil.rmtree, self.sandbox.path(OUTBOX), ignore_errors=True)
        self.addCleanup(self.sandbox.systemctl, "stop", "Statwell.service", check=False)
        self.cursor = self.sandbox.journal_cursor()
        self.mails_before = len(self.smtp.mails)
        self.bus = self.sandbox.bus_monitor(*PASS_CALLS)
        self.addCleanup(self.bus.close)

    # -- helpers ---------------------------------------------------------------------------------

    def start_agent(self, *services, **settings):
        self.sandbox.write_file(LOG, b"")
        self.sandbox.write_file(SETTINGS,
                                harness.statwell_settings(services, self.smtp.port, **settings))
        started = time.time()
        self.sandbox.systemctl("start", "Statwell.service")
        return started

    def wait_passes(self, after: float, count: int):
        """Waits until `count` passes have begun after the time `after`. Passes never overlap,
        so when the second has begun, the first is over."""
        def begun(messages):
            return len([s for s in harness.bursts(messages, PASS_GAP) if s > after]) >= count
        self.bus.wait(begun, count * 2 + 15, f"{count} passes of the agent")

    def settle(self, after: float):
        """Waits until the agent has surely taken in the states as they were at `after`: the
        first pass that begins after it may still have asked before; the second asks after it and
        is over when the third begins."""
        self.wait_passes(after, 3)

    def new_mails(self):
        return self.smtp.mails[self.mails_before:]

    def wait_mails(self, count: int):
        return self.smtp.wait_for_mails(self.mails_before + count)[self.mails_before:]

    def mail_errors(self):
        return [e for e in self.sandbox.journal("Statwell", self.cursor)
                if agent_text(e["MESSAGE"]).startswith("Could not send mail")]

    def kept_mails(self):
        folder = self.sandbox.path(OUTBOX)
        return sorted(p.name for p in folder.glob("*.mail")) if folder.is_dir() else []

    def assert_alert(self, mail, old: str, new: str):
        self.assertEqual((mail.mail_from, mail.rcpt_tos, mail.host_name),
                         ("agent@example.test", ["ops@example.test"], "statwell-test"))
        message = mail.message
        self.assertEqual(message["Subject"], "QM Watch (qmwatch.service)")
        self.assertEqual(email.utils.parseaddr(str(message["From"])),
                         (DISPLAY_NAME, "agent@example.test"))
        self.assertEqual([a for _, a in email.utils.getaddresses([str(message["To"])])],
                         ["ops@example.test"])
        self.assertEqual(message.get_content_type(), "text/plain")
        self.assertEqual(message.get_content_charset(), "us-ascii")
        self.assertEqual(str(message["MIME-Version"]).strip(), "1.0")
        self.assertEqual(mail.body.rstrip("\r\n"), ALERT_BODY.format(old, new))

    # -- cases -----------------------------------------------------------------------------------

    def test_road_of_one_alert(self):
        # qmidle is stopped from the start, in a chosen state: the first pass only records it.
        idle = WatchedService("qmidle.service", "QM Idle", ("SERVICE_STOPPED",))
        started = self.start_agent(QM_WATCH, idle)
        self.wait_passes(started, 2)
        self.assertEqual(self.new_mails(), [], "the first pass mails nothing")

        self.sandbox.systemctl("stop", "qmwatch.service")
        [mail] = self.wait_mails(1)
        self.assert_alert(mail, "RUNNING", "STOPPED")
        self.wait_passes(mail.time, 2)
        self.assertEqual(len(self.new_mails()), 1, "a state that stays is mailed once")

        restarted = time.time()
        self.sandbox.systemctl("start", "qmwatch.service")
        self.settle(restarted)
        self.assertEqual(len(self.new_mails()), 1, "RUNNING is not chosen")

        # The agent has recorded RUNNING all the same: the next stop is mailed from it.
        self.sandbox.systemctl("stop", "qmwatch.service")
        first, second = self.wait_mails(2)
        self.assert_alert(second, "RUNNING", "STOPPED")
        self.wait_passes(second.time, 2)
        self.assertEqual(len(self.new_mails()), 2)
        self.assertEqual(self.mail_errors(), [])

    def test_failed_mails_go_to_the_journal_and_polling_goes_on(self):
        watch = WatchedService("qmwatch.service", "QM Watch",
                               ("SERVICE_STOPPED", "SERVICE_RUNNING"))
        self.smtp.stop()
        started = self.start_agent(watch)
        self.wait_passes(started, 2)

        self.sandbox.systemctl("stop", "qmwatch.service")
        [entry] = self.sandbox.wait_for_journal(
            lambda e: agent_text(e["MESSAGE"]).startswith("Could not send mail"), "Statwell",
            self.cursor, what="the mail error")
        match = MAIL_ERROR.fullmatch(agent_text(entry["MESSAGE"]))
        self.assertIsNotNone(match, entry["MESSAGE"])
        self.assertRegex(entry["MESSAGE"], r'^Mail "QM Watch \(qmwatch\.service\)" to '
                                           r"ops@example\.test not delivered, kept until \S")
        self.assertEqual(int(match.group(1)), self.smtp.port)
        self.assertTrue(match.group(2).strip())
        self.assertEqual(entry["PRIORITY"], "3")
        self.wait_passes(int(entry["__REALTIME_TIMESTAMP"]) / 1e6, 2)
        self.assertEqual(len(self.mail_errors()), 1, "one entry per alert")

        self.sandbox.systemctl("start", "qmwatch.service")
        self.sandbox.wait_for_journal(
            lambda e: agent_text(e["MESSAGE"]).startswith("Could not send mail"), "Statwell",
            self.cursor, count=2, what="the second mail error")

        # With the server back, the failed ones go out from the outbox, in order and once each;
        # then the next change. After its failures the sender pauses (30 s and more); the next
        # change wakes it at once.
        self.smtp.start()
        self.sandbox.systemctl("stop", "qmwatch.service")
        first, second, mail = self.wait_mails(3)
        self.assert_alert(first, "RUNNING", "STOPPED")
        self.assert_alert(second, "STOPPED", "RUNNING")
        self.assert_alert(mail, "RUNNING", "STOPPED")
        self.wait_passes(mail.time, 2)
        self.assertEqual(len(self.new_mails()), 3)
        self.assertEqual(len(self.mail_errors()), 2)
        self.assertRegex(self.sandbox.path(LOG).read_bytes().decode("latin-1"),
                         f"^{TIME}: Attempting to start service\r\n{TIME}: Service started\r\n$",
                         "mail failures do not go to Log.txt")

    def test_a_recipient_that_would_add_envelope_parameters_is_skipped(self):
        watch = WatchedService("qmwatch.service", "QM Watch", ("SERVICE_STOPPED",),
                               mailaddress="bad@example.test> RET=FULL\r\nops@example.test\r\n"
                                           "Night <night@example.test NOTIFY=NEVER>")
        started = self.start_agent(watch)
        self.wait_passes(started, 2)
        self.sandbox.systemctl("stop", "qmwatch.service")
        [mail] = self.wait_mails(1)
        self.assert_alert(mail, "RUNNING", "STOPPED")
        self.assertEqual(self.mail_errors(), [])

    def test_a_sender_that_would_add_envelope_parameters_fails_the_mail(self):
        started = self.start_agent(QM_WATCH, from_email="agent@example.test> RET=FULL")
        self.wait_passes(started, 2)
        self.sandbox.systemctl("stop", "qmwatch.service")
        [entry] = self.sandbox.wait_for_journal(
            lambda e: agent_text(e["MESSAGE"]).startswith("Could not send mail"), "Statwell",
            self.cursor, what="the mail error")
        match = MAIL_ERROR.fullmatch(agent_text(entry["MESSAGE"]))
        self.assertIsNotNone(match, entry["MESSAGE"])
        self.assertEqual(match.group(2), "Invalid sender address: agent@example.test> RET=FULL")
        self.assertEqual(self.new_mails(), [])

    def test_a_stop_during_a_mail_ends_in_time_and_keeps_the_mail(self):
        # The server accepts and never answers: a delivery is under way when the stop request
        # comes. The agent must not wait for its mail bounds (minutes), nor be killed at the
        # unit's stop timeout: the stop is written, the process ends cleanly, the alert stays kept
        # for the next start.
        with harness.SilentServer(netns_pid=self.sandbox.pid) as silent:
            self.sandbox.write_file(LOG, b"")
            self.sandbox.write_file(SETTINGS, harness.statwell_settings([QM_WATCH], silent.port))
            started = time.time()
            self.sandbox.systemctl("start", "Statwell.service")
            self.wait_passes(started, 2)
            self.sandbox.systemctl("stop", "qmwatch.service")
            harness.wait_for(lambda: silent.connections() >= 1, 30, "the agent's mail connection")
            self.sandbox.systemctl("stop", "Statwell.service")

        show = self.sandbox.systemctl("show", "-p", "Result", "-p", "ActiveState",
                                      "Statwell.service").stdout
        messages = [e["MESSAGE"] for e in self.sandbox.journal("Statwell", self.cursor)]
        self.assertIn("Result=success", show, messages)
        self.assertIn("ActiveState=inactive", show)
        self.assertEqual(messages[-1], "Service stopped")
        self.assertEqual(len(list(self.sandbox.path(OUTBOX).iterdir())), 1, "the alert is kept")
        self.assertRegex(self.sandbox.path(LOG).read_bytes().decode("latin-1"),
                         f"{TIME}: Service stopped\r\n$")

    def test_a_silent_mail_server_holds_up_no_pass_and_a_short_stop_is_kept(self):
        # The server accepts and never answers: the sender waits inside the exchange while the
        # passes go on at their interval, so a stop and start of about two seconds are both seen.
        watch = WatchedService("qmwatch.service", "QM Watch",
                               ("SERVICE_STOPPED", "SERVICE_RUNNING"))
        with harness.SilentServer(netns_pid=self.sandbox.pid) as silent:
            self.sandbox.write_file(LOG, b"")
            self.sandbox.write_file(SETTINGS, harness.statwell_settings([watch], silent.port))
            started = time.time()
            self.sandbox.systemctl("start", "Statwell.service")
            self.wait_passes(started, 2)

            stopped = time.time()
            self.sandbox.systemctl("stop", "qmwatch.service")
            harness.wait_for(lambda: silent.connections() >= 1, 15,
                             "the agent's mail connection")
            # Two passes after the stop: the first began after it, so it has seen it.
            self.wait_passes(stopped, 2)
            self.sandbox.systemctl("start", "qmwatch.service")
            harness.wait_for(lambda: len(self.kept_mails()) == 2, 15, "both changes kept")
            # The sender still waits for the greeting; the passes keep coming.
            waiting = time.time()
            self.wait_passes(waiting, 3)
            self.assertEqual(len(self.kept_mails()), 2, "each change is kept once")
            self.sandbox.systemctl("stop", "Statwell.service")

        show = self.sandbox.systemctl("show", "-p", "Result", "-p", "ActiveState",
                                      "Statwell.service").stdout
        messages = [e["MESSAGE"] for e in self.sandbox.journal("Statwell", self.cursor)]
        self.assertIn("Result=success", show, messages)
        self.assertIn("ActiveState=inactive", show)
        self.assertEqual(messages[-1], "Service stopped")
        self.assertEqual(len(self.kept_mails()), 2, "the stop leaves both alerts kept")

        # With a server that answers, the kept alerts go out in the order of the changes.
        self.sandbox.write_file(SETTINGS, harness.statwell_settings([watch], self.smtp.port))
        self.sandbox.systemctl("start", "Statwell.service")
        first, second = self.wait_mails(2)
        self.assert_alert(first, "RUNNING", "STOPPED")
        self.assert_alert(second, "STOPPED", "RUNNING")
        harness.wait_for(lambda: self.kept_mails() == [], 15, "an empty outbox")
        self.assertEqual(len(self.new_mails()), 2)

    def test_a_delivered_alert_is_one_journal_entry_with_its_fields(self):
        started = self.start_agent(QM_WATCH)
        self.wait_passes(started, 2)
        self.sandbox.systemctl("stop", "qmwatch.service")
        [mail] = self.wait_mails(1)
        self.assert_alert(mail, "RUNNING", "STOPPED")
        [entry] = self.sandbox.wait_for_journal(
            lambda e: e.get("MESSAGE_ID") == DELIVERED, "Statwell", self.cursor,
            what="the delivered entry")
        self.assertEqual(entry["MESSAGE"],
                         'Mail "QM Watch (qmwatch.service)" to ops@example.test delivered')
        self.assertEqual(entry["PRIORITY"], "6")
        self.assertEqual({k: entry.get(k) for k in (
            "QM_COMPUTER", "QM_SERVICE", "QM_STATE", "QM_SUBJECT", "QM_RECIPIENTS",
            "QM_ATTEMPTS")}, {
            "QM_COMPUTER": "", "QM_SERVICE": "qmwatch.service", "QM_STATE": "STOPPED",
            "QM_SUBJECT": "QM Watch (qmwatch.service)", "QM_RECIPIENTS": "ops@example.test",
            "QM_ATTEMPTS": "1"})
        self.assertRegex(entry.get("QM_CREATED", ""), r"^\d{4}-\d\d-\d\dT\d\d:\d\d:\d\dZ$")
        self.wait_passes(time.time(), 2)
        self.assertEqual(len([e for e in self.sandbox.journal("Statwell", self.cursor)
                              if e.get("MESSAGE_ID") == DELIVERED]), 1, "one entry per alert")

    def test_many_units_that_stop_together_are_all_mailed(self):
        # One pass stores all their alerts; the sender mails them beside the watch.
        names = [f"qmmany-{i:03d}.service" for i in range(300)]
        for name in names:
            self.sandbox.write_file(f"/etc/systemd/system/{name}", SLEEPER_UNIT.format(name))
        self.sandbox.systemctl("daemon-reload")

        def remove_units():
            self.sandbox.systemctl("stop", *names, check=False)
            for name in names:
                self.sandbox.path(f"/etc/systemd/system/{name}").unlink(missing_ok=True)
            self.sandbox.systemctl("daemon-reload")
        self.addCleanup(remove_units)
        self.sandbox.systemctl("start", *names)
        watched = [WatchedService(name, name, ("SERVICE_STOPPED",), subject="[servicename]")
                   for name in names]
        started = self.start_agent(*watched)
        self.wait_passes(started, 2)

        self.sandbox.systemctl("stop", *names)
        mails = self.smtp.wait_for_mails(self.mails_before + len(names),
                                         timeout=30)[self.mails_before:]
        self.assertEqual(sorted(m.message["Subject"] for m in mails), names)
        self.wait_passes(time.time(), 2)
        self.assertEqual(len(self.new_mails()), len(names), "each once")
        self.assertEqual(self.mail_errors(), [])

    def test_a_crash_loop_and_a_restart_between_passes_are_mailed(self):
        reason_body = "[laststatus] to [status]: [reason]"
        self.sandbox.install_unit("qmcrash.service", (
            "[Unit]\nDescription=QM Crash\nStartLimitIntervalSec=0\n[Service]\n"
            "ExecStart=/bin/sh -c 'sleep 2; exit 1'\nRestart=on-failure\nRestartSec=100ms\n"))
        self.sandbox.install_unit("qmrestart.service", (
            "[Unit]\nDescription=QM Restart\n[Service]\nExecStart=/bin/sleep infinity\n"
            "Restart=always\nRestartSec=0\n"))
        for unit in ("qmcrash.service", "qmrestart.service"):
            self.addCleanup(self.sandbox.systemctl, "stop", unit, check=False)
        self.sandbox.systemctl("start", "qmrestart.service")
        crash = WatchedService("qmcrash.service", "QM Crash", ("SERVICE_STOPPED",),
                               subject="[servicename]", body=reason_body)
        restart = WatchedService("qmrestart.service", "QM Restart",
                                 ("SERVICE_STOPPED", "SERVICE_RUNNING"), subject="[servicename]",
                                 body=reason_body)

        # A unit killed and started again by systemd: one STOPPED and one RUNNING mail.
        started = self.start_agent(restart, checkinterval=3)
        self.wait_passes(started, 2)
        self.sandbox.systemctl("kill", "--signal=KILL", "qmrestart.service")
        stopped, running = [m.body.rstrip("\r\n") for m in self.wait_mails(2)]
        # Seen restarted (how the old run ended is in systemd's journal), or seen waiting for it.
        self.assertIn(stopped, ("RUNNING to STOPPED: failed: signal KILL, restarted by systemd",
                                "RUNNING to STOPPED: failed: signal KILL, to be restarted"))
        self.assertEqual(running, "STOPPED to RUNNING: active (running)")
        self.wait_passes(time.time(), 2)
        self.assertEqual(len(self.new_mails()), 2)
        self.sandbox.systemctl("stop", "Statwell.service")

        # A unit whose process ends every two seconds: a STOPPED mail for its crashes.
        self.mails_before = len(self.smtp.mails)
        self.sandbox.systemctl("start", "qmcrash.service")
        started = self.start_agent(crash)
        for mail in self.wait_mails(2):
            self.assertEqual(mail.message["Subject"], "qmcrash.service")
            # Seen restarted (how the old run ended is in systemd's journal), or seen waiting.
            self.assertIn(mail.body.rstrip("\r\n"), (
                "RUNNING to STOPPED: exited with status 1, restarted by systemd",
                "RUNNING to STOPPED: exited with status 1, to be restarted"))
        self.assertEqual(self.mail_errors(), [])

    def test_frozen_unit_is_paused(self):
        started = self.start_agent(
            WatchedService("qmwatch.service", "QM Watch", ("SERVICE_PAUSED",)))
        self.wait_passes(started, 2)
        self.sandbox.systemctl("freeze", "qmwatch.service")
        [mail] = self.wait_mails(1)
        self.assert_alert(mail, "RUNNING", "PAUSED")


# A pass that the outage caught in the middle finds the connection ended; later ones cannot connect.
# The connection is kept across passes: an outage may also show as the kept one breaking.
REACH_ERROR = re.compile(r"Could not reach the service manager: (cannot connect to the system bus"
                         r"|systemd does not answer on the system bus"
                         r"|the connection to the system bus broke): .+")


class SilentBus:
    """Stands in for the system bus socket of a sandbox: takes each connection and closes it at
    once, counting them. Each pass of the agent tries once to connect."""

    def __init__(self, path):
        self.path = path
        self._cond = threading.Condition()
        self.connections = 0
        self._sock = socket.socket(socket.AF_UNIX, socket.SOCK_STREAM)
        self._sock.bind(str(path))
        self._sock.listen(16)
        self._thread = threading.Thread(target=self._serve, daemon=True)
        self._thread.start()

    def _serve(self):
        while True:
            try:
                conn, _ = self._sock.accept()
            except OSError:
                return
            conn.close()
            with self._cond:
                self.connections += 1
                self._cond.notify_all()

    def wait_connections(self, count: int, timeout: float = 15):
        with self._cond:
            if not self._cond.wait_for(lambda: self.connections >= count, timeout):
                raise TimeoutError(f"{self.connections} connection(s), waited for {count}")

    def close(self):
        self._sock.shutdown(socket.SHUT_RDWR)
        self._sock.close()
        self._thread.join(timeout=10)
        Path(self.path).unlink(missing_ok=True)


class ReachTest(unittest.TestCase):
    """The agent tells why states are unknown when the system bus cannot be reached: once per
    outage, in the journal, and in the terminal when it runs in one."""

    @classmethod
    def setUpClass(cls):
        cls.sandbox = boot(cls, 3)
        cls.sandbox.run(AGENT, "/INSTALL", "/SILENT")
        cls.sandbox.install_unit("qmwatch.service", SLEEPER_UNIT.format("QM Watch"))
        cls.sandbox.systemctl("start", "qmwatch.service")

    def setUp(self):
        self.addCleanup(check_no_sanitizer_reports, self, self.sandbox.journal_cursor())
        self.sandbox.write_file(LOG, b"")
        self.sandbox.write_file(SETTINGS, harness.statwell_settings([QM_WATCH], smtp_port=25))
        self.cursor = self.sandbox.journal_cursor()

    def reach_errors(self):
        return [e for e in self.sandbox.journal("Statwell", self.cursor)
                if e["MESSAGE"].startswith("Could not reach")]

    def bus_down(self) -> SilentBus:
        self.sandbox.systemctl("stop", "dbus.socket", "dbus.service")
        socket_path = self.sandbox.path("/run/dbus/system_bus_socket")
        socket_path.unlink(missing_ok=True)
        return SilentBus(socket_path)

    def bus_up(self, silent: SilentBus):
        silent.close()
        self.sandbox.systemctl("start", "dbus.socket", "dbus.service")

    def wait_answered_passes(self, count: int):
        """Waits until `count` passes have asked systemd over the bus again (systemd itself
        comes back on the bus a moment after the bus)."""
        monitor = self.sandbox.bus_monitor(*PASS_CALLS)
        try:
            after = time.time()
            monitor.wait(lambda m: len([s for s in harness.bursts(m, PASS_GAP) if s > after])
                         >= count, count * 2 + 15, f"{count} passes asking systemd")
        finally:
            monitor.close()

    def test_an_outage_of_the_bus_is_told_once_and_again_after_it_answered(self):
        self.sandbox.systemctl("start", "Statwell.service")
        self.addCleanup(self.sandbox.systemctl, "stop", "Statwell.service", check=False)
        self.wait_answered_passes(2)
        self.assertEqual(self.reach_errors(), [])

        for outage in (1, 2):
            with self.subTest(outage=outage):
                silent = self.bus_down()
                self.addCleanup(lambda s=silent: s.close() if s._thread.is_alive() else None)
                entries = self.sandbox.wait_for_journal(
                    lambda e: e["MESSAGE"].startswith("Could not reach"), "Statwell",
                    self.cursor, count=outage, what=f"the reach error of outage {outage}")
                self.assertRegex(entries[-1]["MESSAGE"], REACH_ERROR)
                self.assertEqual(entries[-1]["PRIORITY"], "3")
                # More passes in the same outage say nothing more.
                silent.wait_connections(silent.connections + 3)
                self.assertEqual(len(self.reach_errors()), outage)
                self.bus_up(silent)
                self.wait_answered_passes(2)
                self.assertEqual(len(self.reach_errors()), outage)

    def test_a_run_in_a_terminal_tells_it_on_stderr(self):
        leader, follower = os.openpty()
        self.addCleanup(os.close, leader)
        # The agent runs in the foreground with a bus address that leads nowhere.
        argv = self.sandbox.nsenter_argv(
            ["sh", "-c", 'echo $$ >/run/qmreach.pid; exec "$0"', AGENT])
        agent = subprocess.Popen(argv, stdin=subprocess.DEVNULL, stdout=subprocess.DEVNULL,
                                 stderr=follower, env={
                                     "PATH": harness.INSIDE_PATH,
                                     "DBUS_SYSTEM_BUS_ADDRESS": "unix:path=/run/qmit-no-bus"})
        os.close(follower)

        def end():
            self.sandbox.run("sh", "-c", "kill $(cat /run/qmreach.pid)", check=False)
            agent.wait(timeout=15)
        self.addCleanup(end)

        seen = b""
        deadline = time.monotonic() + 15
        while seen.count(b"(local) qmwatch.service: UNKNOWN") < 3:
            remaining = deadline - time.monotonic()
            self.assertGreater(remaining, 0, f"the terminal showed:\n{seen.decode()}")
            ready, _, _ = select.select([leader], [], [], remaining)
            if ready:
                seen += os.read(leader, 4096)
        lines = seen.decode().replace("\r\n", "\n").split("\n")
        told = [line for line in lines if line.startswith("Could not reach")]
        self.assertEqual(told, ["Could not reach the service manager: cannot connect to the "
                                "system bus: No such file or directory"], seen.decode())
        self.assertEqual(len(self.reach_errors()), 1)


if __name__ == "__main__":
    unittest.main()
