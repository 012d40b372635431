"""The Debian package in a sandbox, the way an administrator meets it: `apt-get install` of the
local .deb, the service watch's agent installed from the package's folder with /INSTALL, one alert
mailed to a real SMTP server, an upgrade that restarts the agent, `apt-get remove` that leaves no
unit behind and `apt-get purge` that leaves no file.

apt-get and dpkg run inside the sandbox, whose root is an overlay over this machine's: they write
the sandbox's package database, never this machine's, which the test checks as well.

The package is $QM_PACKAGE_DEB, or made by `bash scripts/package` in a build folder of its own
(a Release build; ccache makes later runs quick)."""

import os
import subprocess
import unittest
from pathlib import Path

import harness
from harness import Sandbox, SmtpServer, WatchedService

PACKAGE = "quorvex-monitor"
BASE = "/opt/quorvex-monitor"
STATWELL_AGENT = f"{BASE}/statwell/StatwellAgent"
LOGWELL_AGENT = f"{BASE}/logwell/LogwellAgent"
CONSOLES = (f"{BASE}/statwell/StatwellConsole", f"{BASE}/logwell/LogwellConsole")
SETTINGS = f"{BASE}/statwell/Statwell.xml"
POLICY = "/usr/share/polkit-1/actions/example.quorvex.monitor.policy"
MENU_DISPLAY = ":98"
AGENTS = (("Statwell", STATWELL_AGENT), ("Logwell", LOGWELL_AGENT))
APT_ENV = {"DEBIAN_FRONTEND": "noninteractive"}
# The sandbox has no network: apt-get finds everything the package needs on the machine already.
APT_OPTIONS = ("-y", "-o", "Dpkg::Use-Pty=0")
WATCHED = WatchedService("qmwatch.service", "QM Watch", ("SERVICE_STOPPED",))
# The agent's passes are seen on the bus: each asks systemd for the watched unit's properties.
# With a check interval of 1 s, calls more than PASS_GAP apart belong to different passes.
PASS_GAP = 0.4
UNIT_CALLS = ("type='method_call',destination='org.freedesktop.systemd1',"
              "path_namespace='/org/freedesktop/systemd1/unit'")


def package_file() -> Path:
    if os.environ.get("QM_PACKAGE_DEB"):
        deb = Path(os.environ["QM_PACKAGE_DEB"])
        if not deb.is_file():
            raise harness.unavailable(f"QM_PACKAGE_DEB is not a file: {deb}")
        return deb
    if not os.environ.get("QM_BUILD_DIR"):
        raise harness.unavailable("set QM_BUILD_DIR (or QM_PACKAGE_DEB) to make the package")
    build = Path(os.environ["QM_BUILD_DIR"]) / "package"
    result = subprocess.run(["bash", str(harness.REPO / "scripts" / "package"), str(build)],
                            capture_output=True, text=True, timeout=1500)
    if result.returncode != 0:
        raise AssertionError(f"scripts/package failed ({result.returncode}):\n"
                             f"{result.stderr[-6000:]}")
    return Path(result.stdout.strip().splitlines()[-1])


def host_packages() -> dict:
    """This machine's package database: package name -> (status, version)."""
    result = subprocess.run(["dpkg-query", "-W", "-f", "${Package}\t${Status}\t${Version}\n"],
                            capture_output=True, text=True, check=True, timeout=60)
    return {name: rest for name, *rest in (line.split("\t") for line in result.stdout.splitlines())}


def host_traces() -> list:
    """What an installation on this machine itself would leave."""
    paths = [Path(BASE), Path("/etc/systemd/system/Statwell.service"),
             Path("/etc/systemd/system/Logwell.service")]
    paths += sorted(Path("/var/lib/dpkg/info").glob(f"{PACKAGE}.*"))
    return [str(p) for p in paths if p.exists() or p.is_symlink()]


class PackageTest(unittest.TestCase):

    @classmethod
    def setUpClass(cls):
        Sandbox.check_environment()
        cls.deb = package_file()
        cls.host_before = (host_packages(), host_traces())
        cls.sandbox = Sandbox(43)
        cls.sandbox.up()
        cls.addClassCleanup(cls.sandbox.down)
        cls.smtp = SmtpServer(netns_pid=cls.sandbox.pid).start()
        cls.addClassCleanup(cls.smtp.stop)
        cls.inside_deb = cls.sandbox.copy_in(cls.deb, f"/var/tmp/{cls.deb.name}", 0o644)
        # A container image's policy-rc.d (exit 101) tells package scripts to start and stop no
        # service; a machine that boots systemd has none. Removed in the sandbox's own root only.
        cls.sandbox.path("/usr/sbin/policy-rc.d").unlink(missing_ok=True)

    def apt_get(self, *args):
        result = self.sandbox.run("apt-get", *APT_OPTIONS, *args, check=False, timeout=300,
                                  env=APT_ENV)
        self.assertEqual(result.returncode, 0, result.stdout + result.stderr)
        return result

    def package_status(self) -> str:
        return self.sandbox.run("dpkg-query", "-W", "-f", "${db:Status-Abbrev}", PACKAGE,
                                check=False).stdout.strip()

    def unit_traces(self, name: str) -> list:
        """Everything systemd still has of an agent's unit."""
        found = [str(p) for p in self.sandbox.path("/etc/systemd/system").glob(f"**/{name}.service")]
        shown = self.sandbox.systemctl("show", "-p", "LoadState", "-p", "ActiveState",
                                       f"{name}.service").stdout.split()
        if "LoadState=not-found" not in shown or "ActiveState=inactive" not in shown:
            found.append(" ".join(shown))
        return found

    def agent_processes(self) -> list:
        """Processes inside the sandbox whose program is one of the package's."""
        out = self.sandbox.run("sh", "-c", "for p in /proc/[0-9]*; do readlink $p/exe; done",
                               check=False).stdout
        return [line for line in out.splitlines() if line.startswith(BASE)]

    def main_pid(self) -> str:
        return self.sandbox.systemctl("show", "-p", "MainPID", "--value",
                                      "Statwell.service").stdout.strip()

    def menu_entry_starts_as_root(self, console: str):
        """Runs the command line of the console's desktop entry as an ordinary user, whom a
        test polkit rule lets through (as an administrator's password would), on an X server in
        the sandbox; the console runs as root and shows its window."""
        name = Path(console).name
        entry = self.sandbox.path(f"/usr/share/applications/quorvex-monitor-"
                                  f"{name.removesuffix('Console').lower()}.desktop").read_text()
        [command] = [line.removeprefix("Exec=") for line in entry.splitlines()
                     if line.startswith("Exec=")]
        self.assertEqual(command, f"pkexec {console}")
        self.sandbox.run("sh", "-c", "id qmtest-user || useradd --no-create-home qmtest-user")
        self.sandbox.write_file("/etc/polkit-1/rules.d/00-qmtest.rules",
                                'polkit.addRule(function(action, subject) {\n'
                                '  if (action.id.indexOf("example.quorvex.monitor.") == 0 &&\n'
                                '      subject.user == "qmtest-user") return polkit.Result.YES;\n'
                                '});\n')
        if self.sandbox.systemctl("is-active", "qmtest-xvfb.service",
                                  check=False).stdout.strip() != "active":
            self.sandbox.run("systemd-run", "--unit=qmtest-xvfb", "Xvfb", MENU_DISPLAY, "-screen",
                             "0", "1024x768x24", "-nolisten", "tcp")
            self.addCleanup(self.sandbox.systemctl, "stop", "qmtest-xvfb.service", check=False)
            harness.wait_for(lambda: self.sandbox.run("xdpyinfo", "-display", MENU_DISPLAY,
                                                      check=False).returncode == 0,
                             20, "the X server")
        unit = f"qmtest-menu-{name}"
        self.sandbox.run("systemd-run", f"--unit={unit}", "--uid=qmtest-user",
                         f"--setenv=DISPLAY={MENU_DISPLAY}", "--setenv=LC_ALL=C.UTF-8",
                         "sh", "-c", command)
        self.addCleanup(self.sandbox.systemctl, "stop", f"{unit}.service", check=False)

        def console_process():
            out = self.sandbox.run("sh", "-c", f'for p in /proc/[0-9]*; do [ "$(readlink $p/exe)"'
                                   f' = "{console}" ] && echo ${{p#/proc/}} && grep "^Uid:" '
                                   f'$p/status; done', check=False).stdout.split()
            return (out[0], out[2:6]) if len(out) >= 6 else None
        pid, uids = harness.wait_for(console_process, 30, f"{name} started through pkexec")
        self.assertEqual(uids, ["0", "0", "0", "0"])
        # The main window's title (Qt's own helper windows carry the application's name).
        title = '"Quorvex\u00ae Monitor - ' + ("Statwell" if "Statwell" in name else "Logwell") + '"'
        harness.wait_for(lambda: title in self.sandbox.run(
            "xwininfo", "-root", "-tree", env={"DISPLAY": MENU_DISPLAY, "LC_ALL": "C.UTF-8"},
            check=False).stdout, 30, f"the window of {name}")
        self.sandbox.systemctl("stop", f"{unit}.service", check=False)
        self.sandbox.run("kill", "-TERM", pid, check=False)

        # Started by hand as the user, without pkexec: one box says what is missing and how to
        # start it as root, and no main window opens.
        by_hand = f"qmtest-by-hand-{name}"
        self.sandbox.run("systemd-run", f"--unit={by_hand}", "--uid=qmtest-user",
                         f"--setenv=DISPLAY={MENU_DISPLAY}", "--setenv=LC_ALL=C.UTF-8", console)
        self.addCleanup(self.sandbox.systemctl, "stop", f"{by_hand}.service", check=False)
        windows = harness.wait_for(lambda: (lambda tree: '"Error"' in tree and tree)(
            self.sandbox.run("xwininfo", "-root", "-tree",
                             env={"DISPLAY": MENU_DISPLAY, "LC_ALL": "C.UTF-8"},
                             check=False).stdout), 30, f"the box of {name} started by hand")
        self.assertNotIn(title, windows)
        self.sandbox.systemctl("stop", f"{by_hand}.service", check=False)

    def test_install_alert_upgrade_remove_and_purge(self):
        # -- install ----------------------------------------------------------------------------
        self.apt_get("install", self.inside_deb)
        self.assertEqual(self.package_status(), "ii")
        listed = self.sandbox.run("dpkg", "-L", PACKAGE).stdout.splitlines()
        for program in (STATWELL_AGENT, LOGWELL_AGENT, *CONSOLES):
            self.assertIn(program, listed)
            self.assertTrue(os.access(self.sandbox.path(program), os.X_OK), program)
            # The dependencies computed from the binaries bring every library they need.
            ldd = self.sandbox.run("ldd", program).stdout
            self.assertNotIn("not found", ldd, program)
        for document in ("/usr/share/man/man8/StatwellAgent.8.gz",
                         "/usr/share/man/man8/LogwellAgent.8.gz",
                         "/usr/share/applications/quorvex-monitor-statwell.desktop",
                         "/usr/share/applications/quorvex-monitor-logwell.desktop",
                         "/usr/share/doc/quorvex-monitor/README.md.gz"):
            self.assertIn(document, listed)
        readme = self.sandbox.run("zcat", "/usr/share/doc/quorvex-monitor/README.md.gz").stdout
        self.assertIn("## Quick start", readme)
        manual = self.sandbox.run("man", "-P", "cat", "StatwellAgent", env={"MANWIDTH": "80"})
        self.assertRegex(manual.stdout, r"EXIT STATUS")

        # -- the agents installed from the package's folders -------------------------------------
        for name, agent in AGENTS:
            result = self.sandbox.run(agent, "/INSTALL", check=False)
            self.assertEqual((result.returncode, result.stdout, result.stderr),
                             (0, "Service installed successfully\n", ""), name)
        # -- the menu entries start the consoles as root through pkexec -------------------------
        self.assertIn(POLICY, listed)
        for console in CONSOLES:
            self.menu_entry_starts_as_root(console)

        self.sandbox.install_unit("qmwatch.service", "[Unit]\nDescription=QM Watch\n"
                                  "[Service]\nExecStart=/bin/sleep infinity\n")
        self.sandbox.systemctl("start", "qmwatch.service")
        self.sandbox.write_file(SETTINGS, harness.statwell_settings([WATCHED], self.smtp.port))
        bus = self.sandbox.bus_monitor(UNIT_CALLS)
        self.addCleanup(bus.close)
        self.sandbox.systemctl("start", "Statwell.service")
        self.assertEqual(self.sandbox.systemctl("is-active", "Statwell.service").stdout,
                         "active\n")
        self.assertEqual(self.sandbox.run("readlink", f"/proc/{self.main_pid()}/exe").stdout,
                         f"{STATWELL_AGENT}\n")

        # -- one alert -----------------------------------------------------------------------------
        # The first pass only records RUNNING; once the second has begun, the first is over.
        bus.wait(lambda messages: len(harness.bursts(messages, PASS_GAP)) >= 2, 30,
                 "the agent's second pass")
        self.sandbox.systemctl("stop", "qmwatch.service")
        [mail] = self.smtp.wait_for_mails(1, timeout=30)
        self.assertEqual(mail.message["Subject"], "QM Watch (qmwatch.service)")
        self.assertEqual(mail.body.rstrip("\r\n"), 'The service "QM Watch" on "" has changed '
                         "it's status from RUNNING to STOPPED!")

        # -- an upgrade restarts the running agent, so that it runs the new program -------------
        before = self.main_pid()
        self.apt_get("install", "--reinstall", self.inside_deb)
        self.assertEqual(self.sandbox.systemctl("is-active", "Statwell.service").stdout,
                         "active\n")
        self.assertNotIn(self.main_pid(), ("0", before))
        self.assertEqual(self.sandbox.systemctl("is-enabled", "Logwell.service").stdout,
                         "enabled\n", "an upgrade keeps the agents installed")

        # -- remove: the agents are stopped and their units are gone; their data is kept ---------
        self.apt_get("remove", PACKAGE)
        self.assertEqual(self.package_status(), "rc")
        for name, _ in AGENTS:
            self.assertEqual(self.unit_traces(name), [], name)
        self.assertEqual(self.agent_processes(), [])
        listed_units = self.sandbox.systemctl("list-unit-files", "--no-legend", "Statwell*",
                                              "Logwell*", check=False).stdout
        self.assertEqual(listed_units.strip(), "")
        for program in (STATWELL_AGENT, LOGWELL_AGENT, *CONSOLES):
            self.assertFalse(self.sandbox.path(program).exists(), program)
        self.assertTrue(self.sandbox.path(SETTINGS).exists(), "remove keeps the settings")

        # -- purge: no file of the package or of its programs is left ----------------------------
        self.apt_get("purge", PACKAGE)
        self.assertIn(self.package_status(), ("", "un"))
        left = [p for p in listed if p != "/." and self.sandbox.path(p).is_file()]
        self.assertEqual(left, [])
        self.assertFalse(self.sandbox.path(BASE).exists(), "the programs' folders")
        self.assertEqual(sorted(p.name for p in self.sandbox.path("/var/lib/dpkg/info").glob(
            f"{PACKAGE}.*")), [])

        # -- this machine saw none of it ------------------------------------------------------------
        packages_after, traces_after = host_packages(), host_traces()
        packages_before, traces_before = self.host_before
        changed = sorted(n for n in set(packages_before) | set(packages_after)
                         if packages_before.get(n) != packages_after.get(n))
        self.assertEqual(changed, [], "this machine's package database changed")
        self.assertEqual(traces_after, traces_before)


if __name__ == "__main__":
    unittest.main()
