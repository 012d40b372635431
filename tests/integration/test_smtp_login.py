"""Alerts through a relay that asks for a login: each agent installed in a sandbox of its own (47:
the service watch, 48: the event watch), mailing to aiosmtpd with STARTTLS and AUTH in the
sandbox's network namespace, with the password in <monitor>.smtp-password beside the settings and
the relay's CA named by `cafile`."""

import os
import re
import sys
import tempfile
import time
import unittest
from pathlib import Path

import harness
from harness import SmtpServer, WatchedService
import test_logwell_agent as logwell
from test_statwell_agent import (AGENT, AGENT_DIR, LOG, PASS_GAP, SETTINGS, SLEEPER_UNIT,
                                 UNIT_CALLS, boot, check_no_sanitizer_reports)

sys.path.insert(0, str(harness.REPO / "tests" / "unit"))
from auth_smtp_peer import make_certificates  # noqa: E402  (the unit tests' certificates)

UNIT = "Statwell.service"
WATCH = WatchedService("qmwatch.service", "QM Watch", ("SERVICE_STOPPED", "SERVICE_RUNNING"))
PASSWORD_FILE = f"{AGENT_DIR}/Statwell.smtp-password"
LOGWELL_PASSWORD_FILE = f"{logwell.AGENT_DIR}/Logwell.smtp-password"
CA_FILE = "/etc/qm-test/relay-ca.pem"
LOGIN = "alerts@example.test"
PASSWORD = "correct horse battery"


class LoginRecorder(harness.RecordingHandler):
    """Records the login of each accepted message's session, and every AUTH the server got."""

    async def handle_AUTH(self, server, session, envelope, args):
        from aiosmtpd.smtp import MISSING
        self._server.auth_commands += 1
        return MISSING  # aiosmtpd goes on with the authenticator

    async def handle_DATA(self, server, session, envelope):
        login = session.auth_data.login.decode() if session.authenticated else None
        self._server.logins.append(login)
        return await super().handle_DATA(server, session, envelope)


def authenticator(server, session, envelope, mechanism, auth_data):
    from aiosmtpd.smtp import AuthResult, LoginPassword
    ok = (isinstance(auth_data, LoginPassword) and auth_data.login == LOGIN.encode()
          and auth_data.password == PASSWORD.encode())
    return AuthResult(success=ok, handled=False, auth_data=auth_data if ok else None)


def relay_in(cls, sandbox) -> SmtpServer:
    """A relay with STARTTLS and AUTH in the sandbox's network namespace, its certificate for
    127.0.0.1 from a test CA that the sandbox holds in CA_FILE."""
    import ssl
    with tempfile.TemporaryDirectory() as folder:
        make_certificates(Path(folder), "127.0.0.1")
        context = ssl.create_default_context(ssl.Purpose.CLIENT_AUTH)
        context.load_cert_chain(os.path.join(folder, "server.pem"),
                                os.path.join(folder, "server.key"))
        sandbox.write_file(CA_FILE, Path(folder, "ca.pem").read_bytes())
    smtp = SmtpServer(netns_pid=sandbox.pid, tls_context=context, handler_class=LoginRecorder,
                      smtp_kwargs={"authenticator": authenticator, "auth_require_tls": True})
    smtp.logins = []
    smtp.auth_commands = 0
    smtp.start()
    cls.addClassCleanup(smtp.stop)
    return smtp


def with_login(settings: bytes, port_attribute: str, cafile: str = CA_FILE) -> bytes:
    """The settings with the login (and CA file) on their smtpserver element."""
    login = f'login="{LOGIN}"' + (f' cafile="{cafile}"' if cafile else "")
    before = f'{port_attribute}>'.encode()
    assert before in settings
    return settings.replace(before, f"{port_attribute} {login}>".encode())


class StatwellSmtpLoginTest(unittest.TestCase):
    @classmethod
    def setUpClass(cls):
        cls.sandbox = boot(cls, 47)
        cls.smtp = relay_in(cls, cls.sandbox)
        cls.sandbox.run(AGENT, "/INSTALL", "/SILENT")
        cls.sandbox.install_unit("qmwatch.service", SLEEPER_UNIT.format("QM Watch"))

    def setUp(self):
        self.addCleanup(check_no_sanitizer_reports, self, self.sandbox.journal_cursor())
        self.sandbox.systemctl("start", "qmwatch.service")
        self.addCleanup(self.sandbox.systemctl, "stop", "qmwatch.service", check=False)
        self.addCleanup(self.sandbox.systemctl, "stop", UNIT, check=False)
        self.cursor = self.sandbox.journal_cursor()
        self.mails_before = len(self.smtp.mails)
        self.auth_before = self.smtp.auth_commands
        self.bus = self.sandbox.bus_monitor(UNIT_CALLS)
        self.addCleanup(self.bus.close)

    def start_agent(self, cafile: str = CA_FILE):
        """Starts the agent mailing with the login and waits until its first pass has taken the
        baseline."""
        self.sandbox.write_file(LOG, b"")
        self.sandbox.write_file(SETTINGS, with_login(
            harness.statwell_settings([WATCH], self.smtp.port), f'port="{self.smtp.port}"',
            cafile))
        started = time.time()
        self.sandbox.systemctl("start", UNIT)

        def begun(messages):
            return len([s for s in harness.bursts(messages, PASS_GAP) if s > started]) >= 2
        self.bus.wait(begun, 20, "2 passes of the agent")

    def write_password(self, mode: int = 0o600):
        self.sandbox.write_file(PASSWORD_FILE, PASSWORD + "\n", mode=mode)
        self.addCleanup(lambda: self.sandbox.path(PASSWORD_FILE).unlink(missing_ok=True))

    def wait_error(self, part: str) -> str:
        [entry] = self.sandbox.wait_for_journal(
            lambda e: part in e["MESSAGE"], "Statwell", self.cursor, what=f"an error with {part!r}")
        return entry["MESSAGE"]

    def new_mails(self):
        return self.smtp.mails[self.mails_before:]

    def all_messages(self):
        return [str(e.get("MESSAGE")) for e in self.sandbox.journal(after=self.cursor)]

    def test_the_alert_goes_through_the_relay_with_the_login_over_verified_tls(self):
        self.write_password()
        self.start_agent()
        self.sandbox.systemctl("stop", "qmwatch.service")
        [mail] = self.smtp.wait_for_mails(self.mails_before + 1, timeout=30)[self.mails_before:]
        self.assertTrue(mail.tls, "the session ran over TLS")
        self.assertEqual(self.smtp.logins[-1], LOGIN)
        self.assertEqual(mail.host_name, "statwell-test", "the user ID stays the EHLO name")
        self.assertTrue(all(PASSWORD not in m for m in self.all_messages()))

    def test_a_password_file_that_others_can_read_is_refused_and_the_journal_says_why(self):
        self.write_password(mode=0o644)
        self.start_agent()
        self.sandbox.systemctl("stop", "qmwatch.service")
        error = self.wait_error("Statwell.smtp-password")
        self.assertIn(f'The SMTP password file "{PASSWORD_FILE}" has mode 0644, which lets others '
                      f"than its owner use it: it is not used (chmod 600 {PASSWORD_FILE})", error)
        self.assertEqual(self.new_mails(), [])
        self.assertEqual(self.smtp.auth_commands, self.auth_before)
        # Read at every alert: once private, the next alert goes out.
        os.chmod(self.sandbox.path(PASSWORD_FILE), 0o600)
        self.sandbox.systemctl("start", "qmwatch.service")
        [mail] = self.smtp.wait_for_mails(self.mails_before + 1, timeout=30)[self.mails_before:]
        self.assertEqual(self.smtp.logins[-1], LOGIN)
        self.assertTrue(all(PASSWORD not in m for m in self.all_messages()))

    def test_a_certificate_that_does_not_verify_gets_no_password(self):
        self.write_password()
        self.start_agent(cafile="")  # the test CA is not in the system's trust store
        self.sandbox.systemctl("stop", "qmwatch.service")
        error = self.wait_error("certificate could not be verified")
        self.assertIn("The mail server's certificate could not be verified (SSL certificate "
                      "problem: ", error)
        self.assertIn("): the password was not sent", error)
        self.assertEqual(self.new_mails(), [])
        self.assertEqual(self.smtp.auth_commands, self.auth_before)


class LogwellSmtpLoginTest(unittest.TestCase):
    """The event watch's agent (sandbox 48) mails a record of a watched event through the relay."""

    @classmethod
    def setUpClass(cls):
        cls.sandbox = logwell.boot(cls, 48)
        cls.smtp = relay_in(cls, cls.sandbox)
        cls.sandbox.run(logwell.AGENT, "/INSTALL", "/SILENT")

    def setUp(self):
        self.addCleanup(logwell.check_no_sanitizer_reports, self, self.sandbox.journal_cursor())
        self.addCleanup(self.sandbox.systemctl, "stop", logwell.UNIT, check=False)
        self.cursor = self.sandbox.journal_cursor()

    def log(self, text: str) -> int:
        """Writes a record of the watched event; returns its second."""
        self.sandbox.run("logger", "-p", "local0.err", "-t", "qmmarker", "--", text)
        [entry] = self.sandbox.wait_for_journal(lambda e: e.get("MESSAGE") == text, "qmmarker",
                                                self.cursor, what=f"the record {text!r}")
        return int(entry["__REALTIME_TIMESTAMP"]) // 1000000

    def test_a_watched_record_goes_through_the_relay_with_the_login(self):
        self.sandbox.write_file(LOGWELL_PASSWORD_FILE, PASSWORD + "\n", mode=0o600)
        self.addCleanup(lambda: self.sandbox.path(LOGWELL_PASSWORD_FILE).unlink(missing_ok=True))
        second = self.log(f"before the start {time.time()}")
        self.sandbox.write_file(logwell.LOG, b"")
        self.sandbox.write_file(logwell.SETTINGS, with_login(
            logwell.logwell_settings([("local0", logwell.MARKER_ERROR)], self.smtp.port),
            f'Port="{self.smtp.port}"'))
        self.sandbox.systemctl("start", logwell.UNIT)
        harness.wait_for(lambda: re.search(rb'timegenerated="[^"]', self.sandbox.path(
            logwell.SETTINGS).read_bytes()), 15, "the baseline")
        # Records of one second are one alert at most: the alert's record comes in a later one.
        harness.wait_for(lambda: time.time() >= second + 1, 5, "the next second")
        self.log("the marker after the start")
        [mail] = self.smtp.wait_for_mails(1, timeout=30)
        self.assertIn("the marker after the start", mail.body)
        self.assertTrue(mail.tls)
        self.assertEqual(self.smtp.logins, [LOGIN])
        messages = [str(e.get("MESSAGE")) for e in self.sandbox.journal(after=self.cursor)]
        self.assertTrue(all(PASSWORD not in m for m in messages))


if __name__ == "__main__":
    unittest.main()
