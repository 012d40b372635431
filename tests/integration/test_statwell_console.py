"""The service watch's console on a real X server (Xvfb) inside a sandbox, on the sandbox's
systemd: the real program starts, shows its window and installs the agent from its folder; the
windows, driven by Qt Test, list the sandbox's real units; screenshots of both pages and of the
entry dialog are written to <build>/screenshots for review."""

import os
import shutil
import signal
import subprocess
import time
import unittest
from pathlib import Path

import harness
from harness import Sandbox, SmtpServer, wait_for

FOLDER = "/opt/quorvex monitor"  # a folder with a blank: the install command must not split it
CONSOLE = f"{FOLDER}/StatwellConsole"
GUI_TESTS = f"{FOLDER}/qm_gui_tests"
TITLE = "Quorvex® Monitor - Statwell"
DISPLAY = ":99"
LSAN_SUPPRESSIONS = Path(__file__).resolve().parents[1] / "gui" / "lsan.supp"
# Inside the sandbox: the checkout may be under /tmp, which the sandbox's systemd replaces.
LSAN_SUPPRESSIONS_INSIDE = "/usr/local/share/qmtest/lsan.supp"
# A second copy of the console, in a folder of its own, for the test of Cancel.
CANCEL_CONSOLE = "/opt/qmtest-cancel/StatwellConsole"
# An SSH peer that accepts connections and never says a word, on a loopback address of the
# sandbox: a socket unit whose service never takes the connections from the backlog.
SILENT_PEER = "127.0.0.5"
# Places in the windows at their first sizes with the default font: the main window's Add
# button; the entry dialog's computer address field and its Find services, Cancel and Ok buttons.
ADD_BUTTON = (50, 122)
ADDRESS_FIELD = (214, 41)
FIND_SERVICES_BUTTON = (467, 41)
CANCEL_BUTTON = (384, 386)
OK_BUTTON_AREA = "80x22+431+376"
# Sorted after the agent's leak-check drop-in (harness.allow_leak_checks), so that it wins.
STAND_IN_DROP_IN = "/etc/systemd/system/Statwell.service.d/qmtest-stand-in.conf"


class StatwellConsoleOnXvfb(unittest.TestCase):
    @classmethod
    def setUpClass(cls):
        console = harness.built_program("StatwellConsole", "QM_STATWELL_CONSOLE",
                                        "src/statwell/console/StatwellConsole")
        gui_tests = harness.built_program("qm_gui_tests", "QM_GUI_TESTS", "tests/gui/qm_gui_tests")
        agent = harness.statwell_agent()
        if not shutil.which("Xvfb"):
            raise harness.unavailable("Xvfb is missing")
        cls.build_dir = Path(os.environ.get("QM_BUILD_DIR", gui_tests.parent))
        sandbox = Sandbox(31)
        sandbox.up()
        cls.addClassCleanup(sandbox.down)
        cls.sandbox = sandbox
        cls.console = console
        sandbox.copy_in(console, CONSOLE)
        sandbox.copy_in(gui_tests, GUI_TESTS)
        sandbox.copy_in(LSAN_SUPPRESSIONS, LSAN_SUPPRESSIONS_INSIDE, 0o644)
        sandbox.copy_in(agent, f"{FOLDER}/StatwellAgent")
        harness.allow_leak_checks(sandbox, agent, "Statwell.service")
        sandbox.install_unit("qmtest-sleeper.service",
                             "[Unit]\nDescription=Quorvex test sleeper\n"
                             "[Service]\nExecStart=/bin/sleep infinity\n")
        sandbox.install_unit("qmtest-idle.service",
                             "[Unit]\nDescription=Quorvex idle unit\n"
                             "[Service]\nExecStart=/bin/sleep infinity\n"
                             "[Install]\nWantedBy=multi-user.target\n")
        sandbox.systemctl("start", "qmtest-sleeper.service")
        sandbox.write_file("/run/qmtest-xdg/.keep", "", 0o600)
        sandbox.path("/run/qmtest-xdg").chmod(0o700)

        cls.xvfb = subprocess.Popen(
            sandbox.nsenter_argv(["Xvfb", DISPLAY, "-screen", "0", "2560x1600x24", "-nolisten",
                                  "tcp"]),
            stdout=subprocess.DEVNULL, stderr=subprocess.DEVNULL,
            env={"PATH": harness.INSIDE_PATH})
        cls.addClassCleanup(cls._stop, cls.xvfb)
        wait_for(lambda: sandbox.run("xdpyinfo", "-display", DISPLAY, check=False).returncode == 0,
                 30, "Xvfb to accept connections")

    @staticmethod
    def _stop(process: subprocess.Popen):
        if process.poll() is None:
            process.send_signal(signal.SIGTERM)
            try:
                process.wait(timeout=10)
            except subprocess.TimeoutExpired:
                process.kill()
                process.wait()

    def gui_env(self) -> dict:
        return {"DISPLAY": DISPLAY, "QT_QPA_PLATFORM": "xcb", "XDG_RUNTIME_DIR": "/run/qmtest-xdg",
                "LC_ALL": "C.UTF-8", "LSAN_OPTIONS": f"suppressions={LSAN_SUPPRESSIONS_INSIDE}",
                "ASAN_OPTIONS": "detect_leaks=1", "QTEST_FUNCTION_TIMEOUT": "60000"}

    def install_agent_stand_in(self):
        """A sleeper as Statwell.service, which the Qt test starts and stops to read the status
        bar in known states; taken away again, so that the console finds no agent installed."""
        self.sandbox.systemctl("stop", "Statwell.service", check=False)
        # The agent's leak-check drop-in allows only ptrace; the stand-in needs no filter.
        self.sandbox.write_file(STAND_IN_DROP_IN, "[Service]\nSystemCallFilter=\n")
        self.sandbox.install_unit("Statwell.service",
                                  "[Unit]\nDescription=Statwell stand-in\n"
                                  "[Service]\nExecStart=/bin/sleep infinity\n")

        def remove():
            self.sandbox.systemctl("stop", "Statwell.service", check=False)
            self.sandbox.path("/etc/systemd/system/Statwell.service").unlink(missing_ok=True)
            self.sandbox.path(STAND_IN_DROP_IN).unlink(missing_ok=True)
            self.sandbox.systemctl("daemon-reload")
            self.sandbox.systemctl("reset-failed", "Statwell.service", check=False)
        self.addCleanup(remove)

    def test_windows_list_the_sandboxes_units_send_a_test_mail_and_are_photographed(self):
        shots = self.sandbox.share / "shots"
        self.install_agent_stand_in()
        smtp = SmtpServer(netns_pid=self.sandbox.pid).start()
        self.addCleanup(smtp.stop)
        env = {**self.gui_env(), "QM_CONSOLE_SCREENSHOTS": "/mnt/qmtest/shots",
               "QM_TEST_SMTP_PORT": str(smtp.port)}
        result = self.sandbox.run(GUI_TESTS, "StatwellConsoleOnSystemd",
                                  "windowAndDialogOnTheSandboxesUnits", check=False, timeout=180,
                                  env=env)
        self.assertEqual(result.returncode, 0, result.stdout + result.stderr)
        self.assertNotIn("SKIP", result.stdout)

        # The test mail went to the sender itself, greeting with the user ID.
        mail = smtp.wait_for_mails(1)[0]
        self.assertEqual(mail.mail_from, "admin@example.org")
        self.assertEqual(mail.rcpt_tos, ["admin@example.org"])
        self.assertEqual(mail.host_name, "console-test")
        self.assertEqual(mail.message["Subject"], "Test e-mail from Quorvex Monitor - Statwell")
        self.assertIn("Quorvex Statwell", mail.message["From"])
        body = mail.body.replace("\r\n", "\n")
        self.assertTrue(body.startswith("This is the test e-mail sent from Quorvex Monitor - "
                                        "Statwell\n\nSent at time: "), body)
        self.assertIn(f"\nSMTP - server address: 127.0.0.1\nSMTP - port: {smtp.port}\n"
                      "SMTP - userid: console-test\n\n", body)
        self.assertTrue(body.rstrip("\n").endswith("Thank you for using Quorvex Monitor"), body)
        target = self.build_dir / "screenshots"
        target.mkdir(parents=True, exist_ok=True)
        names = sorted(p.name for p in shots.glob("*.png"))
        self.assertEqual(names, sorted(["statwell-service-dialog.png",
                                        "statwell-services-page.png",
                                        "statwell-services-page-with-states.png",
                                        "statwell-settings-page.png"]))
        for shot in shots.glob("*.png"):
            self.assertGreater(shot.stat().st_size, 1000)
            shutil.copyfile(shot, target / shot.name)

    def test_both_consoles_fit_a_14_point_font_at_100_and_200_percent(self):
        """The windows of both consoles with a 14 pt font on the X server, at 100 % and at 200 %
        (QT_SCALE_FACTOR=2 on a larger screen): no text is cut; the screenshots are kept in
        <build>/screenshots for a look by eye."""
        shots = self.sandbox.share / "shots-14pt"
        target = self.build_dir / "screenshots"
        target.mkdir(parents=True, exist_ok=True)
        for scale, suffix in (("1", "14pt"), ("2", "14pt-200")):
            env = {**self.gui_env(), "QM_CONSOLE_SCREENSHOTS": "/mnt/qmtest/shots-14pt",
                   "QT_SCALE_FACTOR": scale, "QM_SHOT_SUFFIX": suffix}
            result = self.sandbox.run(GUI_TESTS, "StatwellConsoleOnSystemd",
                                      "bothConsolesWithA14PointFont", check=False, timeout=180,
                                      env=env)
            self.assertEqual(result.returncode, 0, result.stdout + result.stderr)
            self.assertNotIn("SKIP", result.stdout)
        names = sorted(p.name for p in shots.glob("*.png"))
        self.assertEqual(names, sorted(f"{console}-{part}-{suffix}.png"
                                       for console in ("statwell", "logwell")
                                       for part in ("page0", "page1", "dialog")
                                       for suffix in ("14pt", "14pt-200")))
        for shot in shots.glob("*.png"):
            self.assertGreater(shot.stat().st_size, 1000)
            shutil.copyfile(shot, target / shot.name)

    def start_console(self, program: str):
        """Starts the real console program inside the sandbox on the X server; returns its
        runner, its process ID inside the sandbox and the file its output goes to."""
        name = Path(program).parent.name
        # The console's own process ID, inside the sandbox, to end it by; its output to a file.
        pid_file = self.sandbox.share / f"{name}.pid"
        output_file = self.sandbox.share / f"{name}.out"
        env = " ".join(f"{k}={v}" for k, v in self.gui_env().items())
        script = f'echo $$ > "/mnt/qmtest/{name}.pid"; exec env {env} "{program}"'
        with open(output_file, "wb") as output:
            runner = subprocess.Popen(self.sandbox.nsenter_argv(["/bin/sh", "-c", script]),
                                      stdout=output, stderr=subprocess.STDOUT,
                                      env={"PATH": harness.INSIDE_PATH})
        self.addCleanup(self._stop, runner)
        pid = wait_for(lambda: pid_file.exists() and pid_file.read_text().strip(), 30,
                       "the console to start")
        self.addCleanup(self.sandbox.run, "kill", "-TERM", pid, check=False)
        return runner, pid, output_file

    def x(self, *argv, check: bool = True) -> str:
        """Runs an X client (xdotool, xwininfo, import) inside the sandbox on the X server."""
        return self.sandbox.run(*argv, env={"DISPLAY": DISPLAY, "LC_ALL": "C.UTF-8"},
                                check=check).stdout

    def window_titles(self) -> str:
        return self.x("xwininfo", "-root", "-tree", check=False)

    def visible_window(self, title: str) -> str:
        """The ID of the visible window with this title, or an empty string."""
        found = self.x("xdotool", "search", "--onlyvisible", "--name", f"^{title}$", check=False)
        return found.split()[0] if found.split() else ""

    def click(self, window: str, place):
        self.x("xdotool", "mousemove", "--sync", "--window", window, *map(str, place), "click",
               "1")

    def area(self, window: str, geometry: str, name: str) -> bytes:
        """The pixels of an area of a window as the X server shows them."""
        self.x("import", "-window", window, f"/mnt/qmtest/{name}.png")
        self.x("convert", f"/mnt/qmtest/{name}.png", "-crop", geometry, "+repage", "-depth", "8",
               f"rgb:/mnt/qmtest/{name}.rgb")
        return (self.sandbox.share / f"{name}.rgb").read_bytes()

    def test_cancel_answers_at_once_while_find_services_waits_for_a_silent_ssh_peer(self):
        self.install_agent_stand_in()  # an agent is installed: the console runs no installer
        self.sandbox.ensure_loopback()
        self.sandbox.install_unit("qmtest-silent-ssh.socket",
                                  f"[Socket]\nListenStream={SILENT_PEER}:22\nAccept=no\n")
        self.sandbox.install_unit("qmtest-silent-ssh.service",
                                  "[Service]\nExecStart=/bin/sleep infinity\n")
        self.sandbox.systemctl("start", "qmtest-silent-ssh.socket")
        self.addCleanup(self.sandbox.systemctl, "stop", "qmtest-silent-ssh.socket",
                        "qmtest-silent-ssh.service", check=False)
        self.sandbox.copy_in(self.console, CANCEL_CONSOLE)
        runner, pid, output_file = self.start_console(CANCEL_CONSOLE)
        main = wait_for(lambda: self.visible_window(TITLE), 60, "the console's window")

        self.click(main, ADD_BUTTON)
        dialog = wait_for(lambda: self.visible_window("Add service"), 30,
                          "the entry dialog after a click on Add")
        idle_ok = self.area(dialog, OK_BUTTON_AREA, "ok-idle")
        self.click(dialog, ADDRESS_FIELD)
        self.x("xdotool", "type", "--delay", "20", f"root@{SILENT_PEER}")
        self.click(dialog, FIND_SERVICES_BUTTON)
        # The listing's ssh has connected to the silent peer and waits for its greeting.
        wait_for(lambda: self.sandbox.systemctl("is-active", "qmtest-silent-ssh.service",
                                                check=False).stdout.strip() == "active", 30,
                 "the listing to connect to the silent SSH peer")
        # Pixels compared as a truth value: a failure should not print them.
        self.assertTrue(self.area(dialog, OK_BUTTON_AREA, "ok-busy") != idle_ok,
                        "Ok is not shown disabled while Find services waits")

        # The bound is generous but shorter than the listing's own wait (ssh's 10 s connect
        # time-out); the time taken is printed, not judged, as the machine may be busy.
        clicked = time.monotonic()
        self.click(dialog, CANCEL_BUTTON)
        wait_for(lambda: not self.visible_window("Add service"), 5,
                 "the dialog to close after a click on Cancel")
        answered = time.monotonic() - clicked
        # Still waiting: the Cancel did not wait for the listing to give up.
        waiting = self.sandbox.run("pgrep", "-f", f"ssh .*{SILENT_PEER}", check=False).stdout
        print(f"\nCancel answered after {answered:.3f} s, the listing still waiting")
        self.assertTrue(waiting.strip(), "the listing had ended before the Cancel was answered")

        # The window takes input again and the dialog is no longer busy.
        self.click(main, ADD_BUTTON)
        dialog = wait_for(lambda: self.visible_window("Add service"), 30,
                          "the entry dialog after a second click on Add")
        self.assertTrue(self.area(dialog, OK_BUTTON_AREA, "ok-again") == idle_ok,
                        "the dialog's Ok is still disabled after the Cancel")
        self.assertIsNone(runner.poll(), "the console ended on its own")
        self.sandbox.run("kill", "-TERM", pid)
        runner.wait(timeout=30)
        self.assertNotRegex(output_file.read_text("utf-8", "replace"), r"Sanitizer|runtime error")

    def test_the_program_opens_its_window_and_installs_the_agent(self):
        runner, pid, output_file = self.start_console(CONSOLE)
        wait_for(lambda: TITLE in self.window_titles(), 60, "the console's window")
        # A fresh folder: the console writes its default settings file beside itself, and, the
        # agent not being installed, runs the agent's own installer from that folder.
        wait_for(lambda: self.sandbox.path(f"{FOLDER}/Statwell.xml").exists(), 30,
                 "the settings file")
        self.assertEqual(self.sandbox.path(f"{FOLDER}/Statwell.xml").read_bytes(),
                         b'<?xml version="1.0" encoding="ISO-8859-1"?><detect><servicedetect>'
                         b"</servicedetect></detect>\r\n")
        wait_for(lambda: self.sandbox.path("/etc/systemd/system/Statwell.service").exists(), 60,
                 "the agent's unit file")
        unit = self.sandbox.path("/etc/systemd/system/Statwell.service").read_text()
        self.assertIn(f"{FOLDER}/StatwellAgent", unit)
        self.assertIsNone(runner.poll(), "the console ended on its own")
        self.sandbox.run("kill", "-TERM", pid)
        runner.wait(timeout=30)
        self.assertNotRegex(output_file.read_text("utf-8", "replace"), r"Sanitizer|runtime error")

if __name__ == "__main__":
    unittest.main()
