"""Other computers over SSH: both agents, installed in one sandbox, watch units and journal records
of a second sandbox that plays another computer, reached over SSH across a veth pair between the
two network namespaces (nothing leaves this machine)."""

import re
import unittest

import harness
from harness import RemotePair, SmtpServer, WatchedService

AGENT_DIR = "/opt/quorvex"
STATWELL = f"{AGENT_DIR}/StatwellAgent"
LOGWELL = f"{AGENT_DIR}/LogwellAgent"
SLEEPER_UNIT = "[Unit]\nDescription={}\n[Service]\nExecStart=/bin/sleep infinity\n"
REMOTE = RemotePair.REMOTE_ADDRESS
UNREACHABLE = "Could not reach the service manager of "


def logwell_agent():
    return harness.built_program("LogwellAgent", "QM_LOGWELL_AGENT",
                                 "src/logwell/agent/LogwellAgent")


def check_no_sanitizer_reports(test, sandbox, unit, cursor):
    reports = [e["MESSAGE"] for e in sandbox.journal(after=cursor)
               if e.get("_SYSTEMD_UNIT") == unit and e.get("_TRANSPORT") == "stdout"
               and re.search(r"Sanitizer|runtime error", str(e.get("MESSAGE", "")))]
    test.assertEqual(reports, [], "sanitizer reports from the agent")


class RemoteTest(unittest.TestCase):
    """One pair of sandboxes for every case; each case starts the agent it needs and stops it."""

    @classmethod
    def setUpClass(cls):
        cls.pair = RemotePair(13, 14).up()
        cls.addClassCleanup(cls.pair.down)
        cls.local, cls.remote = cls.pair.local, cls.pair.remote
        for program, path, unit in ((harness.statwell_agent(), STATWELL, "Statwell.service"),
                                    (logwell_agent(), LOGWELL, "Logwell.service")):
            cls.local.copy_in(program, path)
            harness.allow_leak_checks(cls.local, program, unit)
            cls.local.run(path, "/INSTALL", "/SILENT")
        cls.smtp = SmtpServer(netns_pid=cls.local.pid).start()
        cls.addClassCleanup(cls.smtp.stop)
        cls.remote.install_unit("qmremote.service", SLEEPER_UNIT.format("QM Remote"))
        cls.local.install_unit("qmlocal.service", SLEEPER_UNIT.format("QM Local"))

    def setUp(self):
        self.cursor = self.local.journal_cursor()
        for unit in ("Statwell.service", "Logwell.service"):
            self.addCleanup(check_no_sanitizer_reports, self, self.local, unit, self.cursor)
            self.addCleanup(self.local.systemctl, "stop", unit, check=False)
        self.remote.systemctl("start", "qmremote.service")
        self.local.systemctl("start", "qmlocal.service")
        self.mails_before = len(self.smtp.mails)

    # -- helpers ---------------------------------------------------------------------------------

    def start_statwell(self, *services):
        self.local.write_file(f"{AGENT_DIR}/Log.txt", b"")
        self.local.write_file(f"{AGENT_DIR}/Statwell.xml",
                              harness.statwell_settings(services, self.smtp.port))
        self.local.systemctl("start", "Statwell.service")

    def journal_messages(self, identifier):
        return [e["MESSAGE"] for e in self.local.journal(identifier, self.cursor)]

    def wait_message(self, identifier, predicate, what, count=1, timeout=40):
        return self.local.wait_for_journal(lambda e: predicate(e["MESSAGE"]), identifier,
                                           self.cursor, count=count, timeout=timeout, what=what)

    def wait_mails(self, count, timeout=40):
        return self.smtp.wait_for_mails(self.mails_before + count, timeout)[self.mails_before:]

    def wait_passes(self, count):
        """Each pass of the service watch asks this machine's systemd once about qmlocal; the
        bus monitor of the local sandbox sees those questions."""
        monitor = self.local.bus_monitor(
            "type='method_call',destination='org.freedesktop.systemd1',"
            "path_namespace='/org/freedesktop/systemd1/unit'")
        try:
            monitor.wait(lambda m: len(harness.bursts(m, 0.4)) >= count, count * 3 + 30,
                         f"{count} passes of the service watch")
        finally:
            monitor.close()

    # -- cases -----------------------------------------------------------------------------------

    def test_a_remote_unit_that_stops_gives_one_mail_naming_the_computer(self):
        self.start_statwell(
            WatchedService("qmremote.service", "QM Remote", ("SERVICE_STOPPED",), computer=REMOTE),
            WatchedService("qmlocal.service", "QM Local", ("SERVICE_STOPPED",)))
        self.wait_passes(2)
        self.remote.systemctl("stop", "qmremote.service")
        [mail] = self.wait_mails(1)
        self.assertEqual(mail.message["Subject"], "QM Remote (qmremote.service)")
        self.assertIn(f'The service "QM Remote" on "{REMOTE}" has changed it\'s status from '
                      "RUNNING to STOPPED!", mail.body)
        self.wait_passes(2)
        self.assertEqual(len(self.smtp.mails), self.mails_before + 1)
        self.assertEqual([m for m in self.journal_messages("Statwell")
                          if m.startswith(UNREACHABLE)], [])

    def test_an_unreachable_computer_is_said_once_holds_up_nothing_and_recovers(self):
        self.start_statwell(
            WatchedService("qmremote.service", "QM Remote", ("SERVICE_STOPPED",), computer=REMOTE),
            WatchedService("qmlocal.service", "QM Local", ("SERVICE_STOPPED",)))
        self.wait_passes(2)
        # sshd and every session it holds (the agent's shared connection among them) end.
        self.remote.systemctl("stop", "ssh.service")
        self.addCleanup(self.remote.systemctl, "start", "ssh.service")
        self.remote.run("pkill", "-KILL", "sshd", check=False)
        [entry] = self.wait_message("Statwell", lambda m: m.startswith(UNREACHABLE + REMOTE),
                                    "the unreachable computer's entry")
        self.assertEqual(entry["PRIORITY"], "3")
        self.assertIn(f'Cannot reach "{REMOTE}" over SSH', entry["MESSAGE"])

        # The local entry still alerts while the remote one cannot be asked.
        self.local.systemctl("stop", "qmlocal.service")
        [mail] = self.wait_mails(1)
        self.assertEqual(mail.message["Subject"], "QM Local (qmlocal.service)")
        self.wait_passes(3)
        self.assertEqual(len([m for m in self.journal_messages("Statwell")
                              if m.startswith(UNREACHABLE)]), 1, "one entry, not one per pass")

        self.remote.systemctl("start", "ssh.service")
        self.wait_message("Statwell", lambda m: m == f"Reached the service manager of {REMOTE} again",
                          "the recovery entry")
        self.remote.systemctl("stop", "qmremote.service")
        first, second = self.wait_mails(2)
        self.assertEqual(second.message["Subject"], "QM Remote (qmremote.service)")

    def test_a_silent_computer_holds_up_no_local_alert_and_a_stop_ends_the_wait(self):
        self.start_statwell(
            WatchedService("qmremote.service", "QM Remote", ("SERVICE_STOPPED",), computer=REMOTE),
            WatchedService("qmlocal.service", "QM Local", ("SERVICE_STOPPED",)))
        self.wait_passes(2)
        # Every sshd of the other computer stops answering; the connections stay open, so the
        # agent's questions wait for its keep-alive bound.
        self.remote.run("pkill", "-STOP", "sshd")
        self.addCleanup(self.remote.run, "pkill", "-CONT", "sshd", check=False)
        self.wait_passes(2)
        self.local.systemctl("stop", "qmlocal.service")
        [mail] = self.wait_mails(1)
        self.assertEqual(mail.message["Subject"], "QM Local (qmlocal.service)")
        self.assertEqual([m for m in self.journal_messages("Statwell")
                          if m.startswith(UNREACHABLE)], [],
                         "the local alert did not wait for the silent computer to be given up")
        # A stop while the other computer is still being asked ends the agent cleanly.
        self.local.systemctl("stop", "Statwell.service")
        show = self.local.systemctl("show", "-p", "Result", "-p", "ActiveState",
                                    "Statwell.service").stdout
        messages = self.journal_messages("Statwell")
        self.assertIn("Result=success", show, messages)
        self.assertIn("ActiveState=inactive", show)
        self.assertEqual(messages[-1], "Service stopped")

    def test_a_stop_of_an_agent_that_watches_another_computer_succeeds_and_leaves_nothing(self):
        self.start_statwell(
            WatchedService("qmremote.service", "QM Remote", ("SERVICE_STOPPED",), computer=REMOTE),
            WatchedService("qmlocal.service", "QM Local", ("SERVICE_STOPPED",)))
        self.wait_passes(2)
        # The shared SSH connection runs in the agent's unit.
        ssh = self.local.run("pgrep", "-x", "ssh", check=False).stdout.split()
        self.assertNotEqual(ssh, [], "the shared SSH connection")
        self.local.systemctl("stop", "Statwell.service")
        show = self.local.systemctl("show", "-p", "Result", "-p", "ActiveState",
                                    "Statwell.service").stdout
        self.assertIn("Result=success", show)
        self.assertIn("ActiveState=inactive", show)
        self.assertEqual(self.journal_messages("Statwell")[-1], "Service stopped")
        self.assertEqual(self.local.run("pgrep", "-x", "ssh", check=False).stdout, "")

    def test_a_computer_removed_from_the_file_is_let_go(self):
        services = [WatchedService("qmremote.service", "QM Remote", ("SERVICE_STOPPED",),
                                   computer=REMOTE),
                    WatchedService("qmlocal.service", "QM Local", ("SERVICE_STOPPED",))]
        self.start_statwell(*services)
        self.wait_passes(2)
        self.assertNotEqual(self.local.run("pgrep", "-x", "ssh", check=False).stdout, "")
        self.local.write_file(f"{AGENT_DIR}/Statwell.xml",
                              harness.statwell_settings(services[1:], self.smtp.port))
        harness.wait_for(lambda: self.local.run("pgrep", "-x", "ssh",
                                                check=False).stdout == "",
                         30, "the connections to the computer that left the file to close")
        self.assertEqual(self.local.systemctl("is-active", "Statwell.service").stdout, "active\n")

    def test_without_ssh_another_computer_is_unknown_and_said_once(self):
        self.local.run("mv", "/usr/bin/ssh", "/usr/bin/ssh.away")
        self.addCleanup(self.local.run, "mv", "/usr/bin/ssh.away", "/usr/bin/ssh")
        self.start_statwell(
            WatchedService("qmremote.service", "QM Remote", ("SERVICE_STOPPED",), computer=REMOTE),
            WatchedService("qmlocal.service", "QM Local", ("SERVICE_STOPPED",)))
        [entry] = self.wait_message("Statwell", lambda m: m.startswith(UNREACHABLE + REMOTE),
                                    "the entry for the computer that cannot be asked")
        self.assertEqual(entry["MESSAGE"], f"{UNREACHABLE}{REMOTE}: cannot ask over SSH: ssh: "
                                           "No such file or directory")
        self.wait_passes(3)
        self.assertEqual(self.local.systemctl("is-active", "Statwell.service").stdout, "active\n")
        self.local.systemctl("stop", "qmlocal.service")
        [mail] = self.wait_mails(1)
        self.assertEqual(mail.message["Subject"], "QM Local (qmlocal.service)")
        self.assertEqual(len([m for m in self.journal_messages("Statwell")
                              if m.startswith(UNREACHABLE)]), 1)

    def test_an_unknown_host_key_is_a_clear_error_and_no_prompt(self):
        self.pair.set_known_host(REMOTE, None)
        key = self.remote.path("/etc/ssh/ssh_host_ed25519_key.pub").read_text().split()
        self.addCleanup(self.pair.set_known_host, REMOTE, f"{key[0]} {key[1]}")
        self.start_statwell(
            WatchedService("qmremote.service", "QM Remote", ("SERVICE_STOPPED",), computer=REMOTE),
            WatchedService("qmlocal.service", "QM Local", ("SERVICE_STOPPED",)))
        [entry] = self.wait_message("Statwell", lambda m: m.startswith(UNREACHABLE + REMOTE),
                                    "the host key error")
        self.assertEqual(entry["MESSAGE"],
                         f'{UNREACHABLE}{REMOTE}: The host key of "{REMOTE}" is not known or has '
                         "changed: add the right key to the known hosts of the account the program "
                         "runs as")
        self.wait_passes(2)  # passes go on: nothing waits for an answer at a prompt
        self.assertNotIn(REMOTE, self.local.path("/root/.ssh/known_hosts").read_text(),
                         "the key was not accepted on its own")

    def test_an_address_that_ssh_would_read_as_an_option_runs_nothing(self):
        address = f"-oProxyCommand=touch {AGENT_DIR}/proxied"
        self.start_statwell(
            WatchedService("qmremote.service", "QM Remote", ("SERVICE_STOPPED",), computer=address),
            WatchedService("qmlocal.service", "QM Local", ("SERVICE_STOPPED",)))
        [entry] = self.wait_message("Statwell", lambda m: m.startswith(UNREACHABLE),
                                    "the refused address")
        self.assertEqual(entry["MESSAGE"], f'{UNREACHABLE}{address}: Invalid computer address '
                                           f'"{address}": it must not begin with "-"')
        self.wait_passes(2)
        self.assertFalse(self.local.path(f"{AGENT_DIR}/proxied").exists())

    def test_a_remote_journal_record_gives_one_mail(self):
        event = "3: qmremote  (Error)"
        settings = (
            '<?xml version="1.0" encoding="ISO-8859-1"?><detect><eventdetect>'
            f'<computer address="{REMOTE}"><eventlog name="local3">'
            f'<event name="{event}" mailaddress="ops@example.test" '
            'subject="[event] ([computername])" body="[text]"></event>'
            "</eventlog></computer></eventdetect>"
            '<settings checkinterval="1"><smtpserver address="127.0.0.1" userID="logwell-test" '
            f'fromemail="agent@example.test" Port="{self.smtp.port}"></smtpserver></settings>'
            "</detect>\r\n").encode("iso-8859-1")
        # A record from before the start makes the baseline: the first check records its time in
        # the settings file and mails nothing.
        self.remote.run("logger", "-p", "local3.err", "-t", "qmremote", "before the start")
        self.local.write_file(f"{AGENT_DIR}/Log.txt", b"")
        self.local.write_file(f"{AGENT_DIR}/Logwell.xml", settings)
        self.local.systemctl("start", "Logwell.service")
        harness.wait_for(
            lambda: b"timegenerated=" in self.local.path(f"{AGENT_DIR}/Logwell.xml").read_bytes(),
            60, "the baseline of the remote journal")
        self.remote.run("logger", "-p", "local3.info", "-t", "qmother", "not watched")
        self.remote.run("logger", "-p", "local3.err", "-t", "qmremote", "the remote record")
        [mail] = self.wait_mails(1, timeout=60)
        self.assertEqual(mail.message["Subject"], f"{event} ({REMOTE})")
        self.assertEqual(mail.body.strip(), "the remote record")
        # Later checks read on after the last record examined: records of one second are each
        # mailed, once.
        self.remote.run("sh", "-c", "logger -p local3.err -t qmremote 'same second one'; "
                                    "logger -p local3.err -t qmremote 'same second two'")
        later = self.wait_mails(3, timeout=60)[1:]
        self.assertEqual(sorted(m.body.strip() for m in later),
                         ["same second one", "same second two"])
        # No error, and no history line but the deliveries (whose subjects name the "Error" event).
        self.assertEqual([m for m in self.journal_messages("Logwell") if "rror" in m
                          and not (m.startswith('Mail "') and m.endswith(" delivered"))], [])
        self.assertEqual([m for m in self.journal_messages("LogwellAgent")], [])
        # The agent ends its shared connection when it stops.
        self.local.systemctl("stop", "Logwell.service")
        self.assertEqual(self.local.run("pgrep", "-x", "ssh", check=False).stdout, "")

    def test_the_consoles_list_the_remote_computers_units_logs_and_events(self):
        check = harness.built_program("qm_listing_check", "QM_LISTING_CHECK",
                                      "tests/integration/qm_listing_check")
        self.local.copy_in(check, "/usr/local/libexec/qm_listing_check")
        self.remote.run("logger", "-p", "local5.warning", "-t", "qmlisted", "for the listing")

        def listing(*args):
            result = self.local.run("/usr/local/libexec/qm_listing_check", *args, REMOTE,
                                    check=False, timeout=120)
            self.assertEqual(result.returncode, 0, result.stderr)
            return result.stdout.splitlines()

        units = dict(line.split("\t") for line in listing("services"))
        self.assertEqual(units.get("qmremote.service"), "active")
        self.assertEqual(units.get("ssh.service"), "active")
        self.assertNotIn("qmlocal.service", units, "the remote computer's units, not this one's")
        # systemd lists template unit files (getty@.service ...); an instance is what runs.
        self.assertEqual([u for u in units if u.endswith("@.service")], [], "templates listed")
        self.assertIn("local5", listing("logs"))
        result = self.local.run("/usr/local/libexec/qm_listing_check", "events", REMOTE, "local5",
                                check=False, timeout=120)
        self.assertEqual(result.returncode, 0, result.stderr)
        self.assertIn("4: qmlisted  (Warning)", result.stdout.splitlines())


if __name__ == "__main__":
    unittest.main()
