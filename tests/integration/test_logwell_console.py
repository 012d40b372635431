"""The event watch's console, the real program, in a real X server (Xvfb) inside a sandbox with a
real systemd and journal: its window appears with its title, it installs the agent beside it at
start-up, the entry dialog lists the logs and event names of the sandbox's journal and stores a
picked event, the test mail reaches a real SMTP server, and the button starts the agent.
Screenshots of both pages, the dialog and the boxes go to <build>/screenshots for review.

The window has no window manager around it; the clicks below go to places inside the main window
(600x600) and the entry dialog (393x433, as wide as its list of placeholders needs), wherever
they sit on the screen."""

import os
import re
import shutil
import unittest
from pathlib import Path

import harness
from harness import Sandbox, SmtpServer

AGENT_DIR = "/opt/quorvex"
DISPLAY = ":99"
TITLE = "Quorvex® Monitor - Logwell"
UNIT = "Logwell.service"
SHARE = "/mnt/qmtest"

# Places inside the main window and inside the entry dialog.
EVENTS_TAB = (32, 31)
SETTINGS_TAB = (101, 31)
SMTP_ADDRESS = (159, 171)
FROM_ADDRESS = (439, 171)
SMTP_USER_ID = (159, 219)
SMTP_PORT = (430, 220)
SEND_TEST_MAIL = (439, 554)
INSTALL_START = (313, 554)
ADD_BUTTON = (50, 122)
FIND_EVENTS = (341, 41)
LOG_LIST = (196, 90)
EVENT_LIST = (196, 140)
MAIL_ADDRESS = (196, 189)
OK_BUTTON = (341, 410)


def built(name: str, env_var: str, relative: str) -> Path:
    return harness.built_program(name, env_var, relative)


class ConsoleInXvfbTest(unittest.TestCase):

    @classmethod
    def setUpClass(cls):
        console = built("LogwellConsole", "QM_LOGWELL_CONSOLE",
                        "src/logwell/console/LogwellConsole")
        agent = built("LogwellAgent", "QM_LOGWELL_AGENT", "src/logwell/agent/LogwellAgent")
        for tool in ("Xvfb", "xdotool", "import", "xwininfo", "xdpyinfo"):
            if not shutil.which(tool):
                raise harness.unavailable(f"{tool} is missing (scripts/setup installs it)")
        cls.shots = Path(os.environ.get("QM_BUILD_DIR", ".")) / "screenshots"
        cls.shots.mkdir(parents=True, exist_ok=True)
        cls.sandbox = Sandbox(17)
        cls.sandbox.up()
        cls.addClassCleanup(cls.sandbox.down)
        cls.sandbox.copy_in(console, f"{AGENT_DIR}/LogwellConsole")
        cls.sandbox.copy_in(agent, f"{AGENT_DIR}/LogwellAgent")
        harness.allow_leak_checks(cls.sandbox, agent, UNIT)

    def x(self, *argv, check=True):
        return self.sandbox.run(*argv, check=check,
                                env={"DISPLAY": DISPLAY, "LC_ALL": "C.UTF-8"})

    def origin(self, title: str, size: str):
        """Where the window of this title and size sits on the screen."""
        found = re.search(re.escape(f'"{title}"') + r".*\s" + size + r"\+(\d+)\+(\d+)",
                          self.windows())
        self.assertIsNotNone(found, f"no window {title} of {size}")
        return int(found.group(1)), int(found.group(2))

    def click(self, origin, place):
        self.x("xdotool", "mousemove", str(origin[0] + place[0]), str(origin[1] + place[1]),
               "click", "1")

    def screen(self) -> bytes:
        self.x("import", "-window", "root", "-depth", "8", f"rgb:{SHARE}/frame.rgb")
        return (self.sandbox.share / "frame.rgb").read_bytes()

    def drawn(self, origin, place) -> bool:
        """Whether something is drawn around `place` of the window (not only the background)."""
        frame = self.screen()
        x0, y0 = origin[0] + place[0] - 30, origin[1] + place[1] - 3
        pixels = {frame[3 * (y * 1024 + x):3 * (y * 1024 + x) + 3]
                  for y in range(y0, y0 + 7) for x in range(x0, x0 + 60)}
        return len(pixels) > 1

    def settle(self, before: bytes) -> bytes:
        """Waits until the screen differs from `before` and has stopped changing."""
        last = [None]

        def settled():
            now = self.screen()
            done = now != before and now == last[0]
            last[0] = now
            return done

        harness.wait_for(settled, 30, "the screen to change and settle")
        return last[0]

    def shot(self, name: str):
        self.x("convert", "-size", "1024x768", "-depth", "8", f"rgb:{SHARE}/frame.rgb",
               f"{SHARE}/{name}")
        shutil.copyfile(self.sandbox.share / name, self.shots / name)

    def windows(self) -> str:
        return self.x("xwininfo", "-root", "-tree").stdout

    def titled_windows(self) -> set:
        """The X windows that have a title."""
        return set(re.findall(r"(0x[0-9a-f]+) \"", self.windows()))

    def titled(self, title: str) -> set:
        """The X windows of this title."""
        return set(re.findall(r"(0x[0-9a-f]+) " + re.escape(f'"{title}"'), self.windows()))

    def test_window_entry_dialog_over_the_sandboxs_journal_and_test_mail(self):
        sandbox = self.sandbox
        sandbox.run("logger", "-p", "auth.err", "-t", "sshd", "console smoke: refused")
        sandbox.run("logger", "-p", "auth.warning", "-t", "sudo", "console smoke: warned")
        sandbox.run("logger", "-p", "auth.err", "-t", "SSHD", "console smoke: same name")
        sandbox.run("systemd-run", "--unit=qmtest-xvfb", "Xvfb", DISPLAY, "-screen", "0",
                    "1024x768x24", "-nolisten", "tcp")
        harness.wait_for(lambda: self.x("xdpyinfo", check=False).returncode == 0, 20,
                         "the X server")
        sandbox.run("mkdir", "-p", "-m", "0700", "/run/qmtest-console")
        sandbox.run("systemd-run", "--unit=qmtest-console", f"--working-directory={AGENT_DIR}",
                    f"--setenv=DISPLAY={DISPLAY}", "--setenv=QT_QPA_PLATFORM=xcb",
                    "--setenv=LC_ALL=C.UTF-8", "--setenv=XDG_RUNTIME_DIR=/run/qmtest-console",
                    "--setenv=ASAN_OPTIONS=detect_leaks=0", f"{AGENT_DIR}/LogwellConsole")
        self.addCleanup(sandbox.systemctl, "stop", "qmtest-console.service", check=False)

        harness.wait_for(lambda: f'"{TITLE}"' in self.windows(), 30, "the console's window")
        # Centred on the screen (1024x768).
        window = self.origin(TITLE, "600x600")
        self.assertEqual(window, (212, 84))
        # Not installed at start-up: the console installs the agent beside it, silently.
        harness.wait_for(
            lambda: sandbox.systemctl("is-enabled", UNIT, check=False).stdout.strip() == "enabled",
            30, "the agent installed by the console")
        self.assertTrue(sandbox.path(f"{AGENT_DIR}/Logwell.xml").exists())
        screen = self.settle(b"")
        self.shot("logwell-settings.png")

        self.click(window, EVENTS_TAB)
        screen = self.settle(screen)
        self.shot("logwell-events.png")

        self.click(window, ADD_BUTTON)
        harness.wait_for(lambda: '"Add event"' in self.windows(), 20, "the entry dialog")
        dialog = self.origin("Add event", "393x433")
        screen = self.settle(screen)
        self.click(dialog, FIND_EVENTS)  # the logs of 127.0.0.1
        screen = self.settle(screen)
        self.click(dialog, LOG_LIST)  # open
        screen = self.settle(screen)
        self.x("xdotool", "type", "auth")  # finds it in the open list
        self.x("xdotool", "key", "Return")  # picks it, which lists its events
        screen = self.settle(screen)
        self.click(dialog, EVENT_LIST)  # open, showing the event names of "auth"
        screen = self.settle(screen)
        self.shot("logwell-entry-dialog.png")
        self.x("xdotool", "type", "3: sshd")
        self.x("xdotool", "key", "Return")
        screen = self.settle(screen)
        self.click(dialog, MAIL_ADDRESS)
        self.x("xdotool", "type", "ops@example.test")
        self.settle(screen)
        self.shot("logwell-entry-dialog-filled.png")
        self.click(dialog, OK_BUTTON)
        harness.wait_for(lambda: '"Add event"' not in self.windows() or
                         b"sshd" in sandbox.path(f"{AGENT_DIR}/Logwell.xml").read_bytes(),
                         20, "Ok")
        settings = sandbox.path(f"{AGENT_DIR}/Logwell.xml").read_bytes()
        self.assertRegex(settings, rb'<computer address="127.0.0.1"><eventlog name="auth">'
                                   rb'<event name="3: sshd  \(Error\)" '
                                   rb'mailaddress="ops@example.test"')
        # The grid shows it.
        screen = self.settle(b"")
        self.shot("logwell-events-with-entry.png")

        # A test mail with the fields as typed (not saved) to an SMTP server in the sandbox.
        smtp = SmtpServer(netns_pid=sandbox.pid).start()
        self.addCleanup(smtp.stop)
        self.click(window, SETTINGS_TAB)
        for place, text in ((SMTP_ADDRESS, "127.0.0.1"), (FROM_ADDRESS, "admin@example.test"),
                            (SMTP_USER_ID, "logwell-test"), (SMTP_PORT, str(smtp.port))):
            self.click(window, place)
            self.x("xdotool", "key", "ctrl+a")
            self.x("xdotool", "type", text)
        screen = self.settle(screen)
        self.shot("logwell-settings-filled.png")
        saved = sandbox.path(f"{AGENT_DIR}/Logwell.xml").read_bytes()
        before_box = self.titled_windows()
        self.click(window, SEND_TEST_MAIL)
        mail = smtp.wait_for_mails(1, 30)[0]
        # The outcome's box is a window of its own; wait for it rather than for any change of the
        # screen, which the status bar's refresh may bring first.
        mail_box = harness.wait_for(lambda: self.titled_windows() - before_box, 30,
                                    "the box of the test mail")
        box = self.settle(screen)
        self.shot("logwell-test-mail.png")
        self.assertEqual(mail.mail_from, "admin@example.test")
        self.assertEqual(mail.rcpt_tos, ["admin@example.test"])
        self.assertNotEqual(mail.host_name, "logwell-test")  # the user ID is only in the text
        self.assertEqual(mail.message["Subject"], "Test e-mail from Quorvex Monitor - Logwell")
        self.assertEqual(mail.message["From"], "admin@example.test")  # no display name
        lines = mail.body.replace("\r\n", "\n").rstrip("\n").split("\n")
        self.assertEqual(len(lines), 12, lines)
        self.assertEqual(lines[0], "This is the test e-mail sent from Quorvex Monitor - Logwell")
        self.assertEqual(lines[3:8], ["From: admin@example.test", "To: admin@example.test",
                                      "SMTP - server address: 127.0.0.1",
                                      f"SMTP - port: {smtp.port}", "SMTP - userid: logwell-test"])
        self.assertEqual(lines[11], "Thank you for using Quorvex Monitor")
        self.assertEqual(sandbox.path(f"{AGENT_DIR}/Logwell.xml").read_bytes(), saved)

        # The agent, installed at start-up and stopped, is started by the button.
        self.x("xdotool", "key", "Return")  # closes the box
        harness.wait_for(lambda: not (self.titled_windows() & mail_box), 30,
                         "the box of the test mail to close")
        screen = self.settle(box)
        boxes = self.titled("Information")
        # The button shows once the first state tick (every 5 s) has found the agent stopped.
        harness.wait_for(lambda: self.drawn(window, INSTALL_START), 30, "the install button")
        self.click(window, INSTALL_START)
        try:
            harness.wait_for(
                lambda: sandbox.systemctl("is-active", UNIT, check=False).stdout.strip()
                == "active", 30, "the agent started by the console")
        except TimeoutError:
            # What the window and the agent show then says which side failed.
            self.screen()
            self.shot("logwell-agent-not-started.png")
            entries = [f'{e.get("SYSLOG_IDENTIFIER", "")}: {e.get("MESSAGE", "")}'
                       for e in sandbox.journal()][-40:]
            print("\n".join(entries), flush=True)
            raise
        self.addCleanup(sandbox.systemctl, "stop", UNIT, check=False)
        # "Service started." in an information box (a failure would be an error box).
        harness.wait_for(lambda: self.titled("Information") - boxes, 30,
                         "the information box of the start")
        self.settle(screen)
        self.shot("logwell-agent-started.png")


if __name__ == "__main__":
    unittest.main()
