"""Fixtures for the integration tests.

- Sandbox: a real systemd booted by scripts/sandbox in its own namespaces; commands run inside
  with nsenter; its journal is read from here; it is always taken down, and afterwards checked for
  leftovers (files, cgroups, processes, mounts).
- SmtpServer: an aiosmtpd server that records every message. It can listen on 127.0.0.1 inside a
  sandbox's network namespace, which is where a program running in the sandbox finds 127.0.0.1.
- BusMonitor: `busctl monitor` on a sandbox's system bus, recording the matching messages.

Needs root and Debian's /usr/bin/python3 (python3-aiosmtpd). Without them the tests skip, unless
they must run (CI=true, or QM_REQUIRE_INTEGRATION=1 as scripts/test sets it), where a missing
environment is a failure. run_suite.py runs them for ctest, so that a skip reads as skipped.
"""

import atexit
import ctypes
import email
import email.policy
import json
import os
import re
import shutil
import socket
import subprocess
import threading
import time
import unittest
import zlib
from dataclasses import dataclass, field
from pathlib import Path
from typing import Callable, Optional

REPO = Path(__file__).resolve().parents[2]
SANDBOX_SCRIPT = REPO / "scripts" / "sandbox"
INSIDE_PATH = "/usr/sbin:/usr/bin:/sbin:/bin"
CGROUP_ROOTS = (Path("/sys/fs/cgroup/unified"), Path("/sys/fs/cgroup"))


def sandbox_prefix() -> str:
    """QM_SANDBOX_PREFIX, else one of this checkout and this process ("q<checkout>-<pid>"), so
    that two clones, or two runs of one, never boot the same sandbox."""
    given = os.environ.get("QM_SANDBOX_PREFIX", "")
    if given:
        return given
    return "q%04x-%d" % (zlib.crc32(str(REPO).encode()) & 0xFFFF, os.getpid())


def sandbox_id(number: int) -> str:
    """Sandbox IDs are '<prefix>-<number>'; the prefix keeps parallel runs apart."""
    return f"{sandbox_prefix()}-{number}"


_reaped = False


def reap_ended_runs():
    """Takes down, once per process, the sandboxes whose booting process has ended (a run that
    was killed), whatever their prefix."""
    global _reaped
    if _reaped:
        return
    _reaped = True
    subprocess.run([str(SANDBOX_SCRIPT), "reap"], capture_output=True, timeout=600, check=False)


def in_ci() -> bool:
    return os.environ.get("CI", "").lower() == "true"


def integration_required() -> str:
    """Why these tests must run here ("CI=true", or scripts/test's "QM_REQUIRE_INTEGRATION=1"),
    or empty where a skip may stand."""
    if in_ci():
        return "CI=true"
    if os.environ.get("QM_REQUIRE_INTEGRATION", "") not in ("", "0"):
        return "QM_REQUIRE_INTEGRATION=1"
    return ""


def skipped_on_purpose() -> bool:
    """Whether a developer asked to skip the integration tests (QM_SKIP_INTEGRATION=1)."""
    return os.environ.get("QM_SKIP_INTEGRATION", "") not in ("", "0")


def unavailable(reason: str) -> BaseException:
    """What to raise when the environment cannot run integration tests: a skip, or where they
    must run (see integration_required) an error, so that a broken machine never passes
    silently."""
    required = integration_required()
    if required:
        return AssertionError(f"integration environment unavailable ({required}): {reason}")
    return unittest.SkipTest(reason)


class FileOpens:
    """Counts the opens of one file (inotify IN_OPEN on its inode, whichever namespace opens it),
    so that a test can wait for a program to have read a file again rather than sleep."""

    _IN_OPEN = 0x20
    _libc = ctypes.CDLL(None, use_errno=True)

    def __init__(self, path):
        self._fd = self._libc.inotify_init1(os.O_CLOEXEC | os.O_NONBLOCK)
        if self._fd < 0 or self._libc.inotify_add_watch(self._fd, str(path).encode(),
                                                         self._IN_OPEN) < 0:
            raise OSError(ctypes.get_errno(), f"inotify on {path}")
        self.count = 0

    def wait(self, count: int, timeout: float, what: str):
        """Waits until the file was opened `count` more times."""
        target = self.count + count

        def seen():
            try:
                data = os.read(self._fd, 65536)
            except BlockingIOError:
                data = b""
            self.count += len(data) // 16  # each event is 16 bytes: the watch holds no names
            return self.count >= target
        wait_for(seen, timeout, what)

    def close(self):
        os.close(self._fd)


def wait_for(predicate: Callable[[], object], timeout: float, what: str, interval: float = 0.05):
    """Polls `predicate` until it returns something true, and returns that; raises TimeoutError
    after `timeout` seconds."""
    deadline = time.monotonic() + timeout
    while True:
        value = predicate()
        if value:
            return value
        if time.monotonic() >= deadline:
            raise TimeoutError(f"timed out after {timeout:g} s waiting for {what}")
        time.sleep(interval)  # the poll period; the bound is the deadline above


class SandboxLeak(AssertionError):
    pass


def _start_time(pid: int) -> Optional[str]:
    try:
        stat = Path(f"/proc/{pid}/stat").read_text()
    except OSError:
        return None
    return stat.rsplit(")", 1)[1].split()[19]


def _ns_inode(pid, kind: str) -> Optional[str]:
    try:
        return os.readlink(f"/proc/{pid}/ns/{kind}")
    except OSError:
        return None


def _journal_value(value):
    """journalctl -o json gives a field with control characters (such as CR) as a list of byte
    values, and a field that occurs several times as a list of those."""
    if isinstance(value, list):
        if all(isinstance(v, int) for v in value):
            return bytes(value).decode("utf-8", "replace")
        return [_journal_value(v) for v in value]
    return value


class Sandbox:
    """One booted sandbox. Use as a context manager, or call up() and down() (down() is also
    registered to run at interpreter exit, so an interrupted run still takes it down)."""

    def __init__(self, number_or_id):
        self.id = sandbox_id(number_or_id) if isinstance(number_or_id, int) else number_or_id
        self.host_dir = Path(f"/tmp/qmsd-{self.id}")
        self.pid: Optional[int] = None
        self._identity = {}
        self._ns_fds = []
        self._monitors = []

    # -- life cycle ----------------------------------------------------------------------------

    @staticmethod
    def check_environment():
        """Raises unavailable(...) when this machine cannot boot a sandbox."""
        if os.geteuid() != 0:
            raise unavailable("integration tests need root (they boot systemd in namespaces)")
        for tool in ("/lib/systemd/systemd", "/usr/bin/nsenter", "/usr/bin/unshare",
                     "/usr/bin/journalctl", "/usr/bin/busctl"):
            if not os.access(tool, os.X_OK):
                raise unavailable(f"{tool} is missing")
        if not SANDBOX_SCRIPT.exists():
            raise unavailable(f"{SANDBOX_SCRIPT} is missing")

    def up(self) -> "Sandbox":
        self.check_environment()
        reap_ended_runs()
        if self.host_dir.exists():
            # A run that was killed left its sandbox behind; the ID is ours, so reclaim it.
            self._script("down", check=False)
        result = self._script("up", check=False)
        if result.returncode != 0:
            self._script("down", check=False)
            raise unavailable(f"the sandbox did not boot: {result.stderr.strip()}")
        self._take_over(int(result.stdout.split()[-1]))
        try:
            self.ensure_loopback()
        except BaseException:
            self.down()
            raise
        return self

    def attach(self, timeout: float = 60) -> "Sandbox":
        """Follows a sandbox that another program (scripts/run) boots under this ID: waits until
        its systemd has started, then records it for leftovers() and takes it down at interpreter
        exit like one booted here."""
        def started():
            try:
                pid = int((self.host_dir / "init.pid").read_text())
                int((self.host_dir / "unshare.pid").read_text())
            except (OSError, ValueError):
                return None
            return pid
        self._take_over(wait_for(started, timeout, f"sandbox {self.id} to start", interval=0.01))
        return self

    def _take_over(self, pid: int):
        self.pid = pid
        unshare_pid = int((self.host_dir / "unshare.pid").read_text())
        self._identity = {
            "pids": {p: _start_time(p) for p in (self.pid, unshare_pid)},
            "namespaces": {_ns_inode(self.pid, kind) for kind in ("pid", "net")} - {None},
        }
        # Held until the leak check after down(): a namespace's inode number is reused as soon
        # as the namespace is gone, and another sandbox would then look like our leftover.
        self._ns_fds = [os.open(f"/proc/{self.pid}/ns/{kind}", os.O_RDONLY | os.O_CLOEXEC)
                        for kind in ("pid", "net")]
        atexit.register(self.down)

    def down(self, how: str = "poweroff"):
        """Powers the sandbox off ("kill9": kills its systemd instead) and checks that nothing
        of it is left; raises SandboxLeak if something is. Does nothing when it is not up."""
        if self.pid is None:
            return
        atexit.unregister(self.down)
        for monitor in list(self._monitors):
            monitor.close()
        self.pid = None
        result = self._script("down", check=False, extra=[how])
        try:
            leftovers = self.leftovers()
        finally:
            for fd in self._ns_fds:
                os.close(fd)
            self._ns_fds = []
        if result.returncode != 0 or leftovers:
            raise SandboxLeak(f"sandbox {self.id} was not taken down cleanly: "
                              f"{result.stderr.strip()} {leftovers}")

    def leftovers(self) -> list:
        found = []
        if self.host_dir.exists():
            found.append(str(self.host_dir))
        for root in CGROUP_ROOTS:
            if (root / f"qmtest-{self.id}").exists():
                found.append(str(root / f"qmtest-{self.id}"))
        for pid, started in self._identity.get("pids", {}).items():
            if started is not None and _start_time(pid) == started:
                found.append(f"process {pid}")
        namespaces = self._identity.get("namespaces", set()) if self._ns_fds else set()
        for entry in Path("/proc").iterdir() if namespaces else ():
            if entry.name.isdigit() and entry.name != str(os.getpid()):
                if {_ns_inode(entry.name, "pid"), _ns_inode(entry.name, "net")} & namespaces:
                    found.append(f"process {entry.name} in a namespace of the sandbox")
        with open("/proc/self/mountinfo") as mounts:
            found += [line.strip() for line in mounts if str(self.host_dir) in line]
        return found

    def __enter__(self):
        return self.up()

    def __exit__(self, *exc):
        self.down()
        return False

    def _script(self, action: str, check: bool = True, extra=()):
        return subprocess.run([str(SANDBOX_SCRIPT), action, self.id, *extra], capture_output=True,
                              text=True, check=check, timeout=120)

    # -- inside the sandbox ----------------------------------------------------------------------

    @property
    def root(self) -> Path:
        """The sandbox's root directory, as seen from here."""
        self._require_up()
        return Path(f"/proc/{self.pid}/root")

    @property
    def share(self) -> Path:
        """A host folder that is /mnt/qmtest inside."""
        return self.host_dir / "share"

    @property
    def bus_address(self) -> str:
        self._require_up()
        return f"unix:path=/proc/{self.pid}/root/run/dbus/system_bus_socket"

    def path(self, inside: str) -> Path:
        """The host path of a path inside the sandbox."""
        return self.root / inside.lstrip("/")

    def nsenter_argv(self, argv) -> list:
        self._require_up()
        return ["/usr/bin/nsenter", "-t", str(self.pid), "-a", "--", *argv]

    def run(self, *argv, check: bool = True, timeout: float = 60, input: Optional[str] = None,
            env: Optional[dict] = None) -> subprocess.CompletedProcess:
        """Runs a command (an argument vector, no shell) in every namespace of the sandbox."""
        full_env = {"PATH": INSIDE_PATH, "LANG": "C.UTF-8", "SYSTEMD_COLORS": "0"}
        full_env.update(env or {})
        # Decoded by hand: text mode would turn the CR LF of the files we look at into LF.
        result = subprocess.run(self.nsenter_argv([str(a) for a in argv]), capture_output=True,
                                timeout=timeout, input=None if input is None else input.encode(),
                                env=full_env)
        result.stdout = result.stdout.decode("utf-8", "replace")
        result.stderr = result.stderr.decode("utf-8", "replace")
        if check and result.returncode != 0:
            raise AssertionError(f"{list(argv)} exited with {result.returncode}:\n"
                                 f"{result.stdout}{result.stderr}")
        return result

    def systemctl(self, *args, check: bool = True) -> subprocess.CompletedProcess:
        return self.run("systemctl", "--no-pager", *args, check=check)

    def write_file(self, inside: str, data, mode: int = 0o644) -> Path:
        target = self.path(inside)
        target.parent.mkdir(parents=True, exist_ok=True)
        if isinstance(data, str):
            data = data.encode()
        target.write_bytes(data)
        target.chmod(mode)
        return target

    def install_unit(self, name: str, text: str):
        """Writes a unit file into /etc/systemd/system and reloads the manager."""
        self.write_file(f"/etc/systemd/system/{name}", text)
        self.systemctl("daemon-reload")

    def copy_in(self, host_file, inside: str, mode: int = 0o755) -> str:
        target = self.path(inside)
        target.parent.mkdir(parents=True, exist_ok=True)
        shutil.copyfile(host_file, target)
        target.chmod(mode)
        return inside

    def ensure_loopback(self):
        """The sandbox has its own network namespace; its 127.0.0.1 needs lo up (systemd brings
        it up at boot; this makes sure)."""
        link = self.run("ip", "-o", "link", "show", "lo").stdout
        if not re.search(r"[<,]UP[,>]", link):
            self.run("ip", "link", "set", "lo", "up")

    # -- journal ---------------------------------------------------------------------------------

    @property
    def journal_dir(self) -> Path:
        machine_id = self.path("/etc/machine-id").read_text().strip()
        return self.path(f"/run/log/journal/{machine_id}")

    def journal(self, identifier: Optional[str] = None, after: Optional[str] = None,
                matches: tuple = ()) -> list:
        """The journal's entries (dicts of fields, in journal order), optionally only those of a
        SYSLOG_IDENTIFIER and only those after a cursor (see journal_cursor())."""
        argv = ["journalctl", f"--directory={self.journal_dir}", "-o", "json", "--no-pager"]
        # journalctl skips the first match when --after-cursor is combined with matches and the
        # cursor's own entry does not match; so with a cursor, filter here.
        if after:
            argv.append(f"--after-cursor={after}")
        else:
            argv += list(matches)
            if identifier is not None:
                argv.append(f"SYSLOG_IDENTIFIER={identifier}")
        result = subprocess.run(argv, capture_output=True, text=True, timeout=60)
        if result.returncode != 0 and result.stdout.strip() == "" and result.stderr.strip():
            raise AssertionError(f"journalctl failed: {result.stderr}")
        entries = [{k: _journal_value(v) for k, v in json.loads(line).items()}
                   for line in result.stdout.splitlines() if line.strip()]
        if after:
            wanted = dict(m.split("=", 1) for m in matches)
            if identifier is not None:
                wanted["SYSLOG_IDENTIFIER"] = identifier
            entries = [e for e in entries if all(e.get(k) == v for k, v in wanted.items())]
        return entries

    def journal_cursor(self) -> Optional[str]:
        """The cursor of the journal's last entry, to read only what comes after it."""
        result = subprocess.run(["journalctl", f"--directory={self.journal_dir}", "-o", "json",
                                 "-n", "1", "--no-pager"], capture_output=True, text=True,
                                timeout=60)
        lines = [line for line in result.stdout.splitlines() if line.strip()]
        return json.loads(lines[-1])["__CURSOR"] if lines else None

    def wait_for_journal(self, predicate: Callable[[dict], bool], identifier: Optional[str] = None,
                         after: Optional[str] = None, count: int = 1, timeout: float = 15,
                         what: str = "a journal entry") -> list:
        """Waits until at least `count` entries satisfy `predicate`; returns all that do."""
        def found():
            hits = [e for e in self.journal(identifier, after) if predicate(e)]
            return hits if len(hits) >= count else None
        return wait_for(found, timeout, what, interval=0.1)

    # -- bus -------------------------------------------------------------------------------------

    def bus_monitor(self, *matches: str) -> "BusMonitor":
        monitor = BusMonitor(self, matches)
        self._monitors.append(monitor)
        return monitor

    def _require_up(self):
        if self.pid is None:
            raise RuntimeError(f"sandbox {self.id} is not up")


class RemotePair:
    """Two sandboxes joined by a veth pair: `remote` (REMOTE_ADDRESS, running sshd) plays another
    computer, `local` (LOCAL_ADDRESS) the agent's machine, whose root logs in to the remote's root
    with a key and knows the remote's host key. The addresses exist only inside the two network
    namespaces; nothing leaves this machine."""

    REMOTE_ADDRESS = "10.231.0.1"
    LOCAL_ADDRESS = "10.231.0.2"

    def __init__(self, remote_number: int, local_number: int):
        self.remote = Sandbox(remote_number)
        self.local = Sandbox(local_number)
        # Interface names exist on this machine for a moment; keep them apart per pair (and per
        # QM_SANDBOX_PREFIX), within the 15 characters a name may have.
        self._link = "qm%08x" % zlib.crc32(f"{self.remote.id}/{self.local.id}".encode())
        self._known_hosts = {}

    def up(self) -> "RemotePair":
        try:
            self.remote.up()
            self.local.up()
            self._join()
            self._trust()
        except BaseException:
            self.down()
            raise
        return self

    def down(self):
        errors = []
        for sandbox in (self.local, self.remote):
            try:
                sandbox.down()
            except BaseException as error:
                errors.append(error)
        if errors:
            raise errors[0]

    def __enter__(self):
        return self.up()

    def __exit__(self, *exc):
        self.down()
        return False

    def _join(self):
        remote_if, local_if = f"{self._link}r", f"{self._link}l"
        subprocess.run(["ip", "link", "add", remote_if, "type", "veth", "peer", "name", local_if],
                       check=True, capture_output=True, timeout=30)
        subprocess.run(["ip", "link", "set", remote_if, "netns", str(self.remote.pid)],
                       check=True, capture_output=True, timeout=30)
        subprocess.run(["ip", "link", "set", local_if, "netns", str(self.local.pid)],
                       check=True, capture_output=True, timeout=30)
        for sandbox, link, address in ((self.remote, remote_if, self.REMOTE_ADDRESS),
                                       (self.local, local_if, self.LOCAL_ADDRESS)):
            sandbox.run("ip", "addr", "add", f"{address}/24", "dev", link)
            sandbox.run("ip", "link", "set", link, "up")

    def _trust(self):
        self.remote.run("ssh-keygen", "-A")
        self.local.run("mkdir", "-p", "-m", "700", "/root/.ssh")
        self.local.run("ssh-keygen", "-q", "-t", "ed25519", "-N", "", "-f",
                       "/root/.ssh/id_ed25519")
        public = self.local.path("/root/.ssh/id_ed25519.pub").read_text()
        self.remote.run("mkdir", "-p", "-m", "700", "/root/.ssh")
        self.remote.write_file("/root/.ssh/authorized_keys", public, 0o600)
        self.remote.systemctl("start", "ssh.service")
        host_key = self.remote.path("/etc/ssh/ssh_host_ed25519_key.pub").read_text().split()
        self.set_known_host(self.REMOTE_ADDRESS, f"{host_key[0]} {host_key[1]}")
        wait_for(lambda: self.ssh("true", check=False).returncode == 0, 30,
                 "an SSH login from the local sandbox to the remote one")

    def set_known_host(self, name: str, key: Optional[str]):
        """Makes `name` known with `key` in the local root's known hosts (None: unknown). The file
        is written anew from what this method was told: ssh itself may have added hashed lines."""
        if key is None:
            self._known_hosts.pop(name, None)
        else:
            self._known_hosts[name] = key
        self.local.write_file("/root/.ssh/known_hosts",
                              "".join(f"{n} {k}\n" for n, k in self._known_hosts.items()), 0o644)

    def ssh(self, *command, check: bool = True) -> subprocess.CompletedProcess:
        """Runs a command on the remote, from the local sandbox, as the agent would reach it."""
        return self.local.run("ssh", "-oBatchMode=yes", "-oStrictHostKeyChecking=yes",
                              "-oUpdateHostKeys=no", "-oConnectTimeout=10", "--", f"root@{self.REMOTE_ADDRESS}",
                              *command, check=check)


class BusMonitor:
    """`busctl monitor` inside a sandbox. Every message that one of the match rules selects is
    kept as a dict (busctl's JSON form) with its "time" (seconds since the epoch)."""

    def __init__(self, sandbox: Sandbox, matches):
        # Run here, not through nsenter: nsenter does not pass a termination on to its child.
        argv = ["/usr/bin/busctl", f"--address={sandbox.bus_address}", "monitor", "--json=short"]
        argv += [f"--match={m}" for m in matches]
        self._sandbox = sandbox
        self._proc = subprocess.Popen(argv, stdin=subprocess.DEVNULL, stdout=subprocess.PIPE,
                                      stderr=subprocess.PIPE, text=True, env={"PATH": INSIDE_PATH})
        self._cond = threading.Condition()
        self._messages = []
        self._ready = False
        self._ended = False
        self._readers = [threading.Thread(target=self._read_messages, daemon=True),
                         threading.Thread(target=self._read_status, daemon=True)]
        for reader in self._readers:
            reader.start()
        with self._cond:
            if not self._cond.wait_for(lambda: self._ready or self._ended, timeout=15):
                self.close()
                raise TimeoutError("busctl monitor did not start")
            if not self._ready:
                raise AssertionError("busctl monitor ended at once")

    def _read_status(self):
        for line in self._proc.stderr:
            if "Monitoring bus message stream" in line:
                with self._cond:
                    self._ready = True
                    self._cond.notify_all()

    def _read_messages(self):
        for line in self._proc.stdout:
            line = line.strip()
            if not line.startswith("{"):
                continue
            message = json.loads(line)
            stamp = message.get("timestamp-realtime") or 0
            message["time"] = stamp / 1e6 if stamp else time.time()
            with self._cond:
                self._messages.append(message)
                self._cond.notify_all()
        with self._cond:
            self._ended = True
            self._cond.notify_all()

    def messages(self) -> list:
        with self._cond:
            return list(self._messages)

    def wait(self, predicate: Callable[[list], object], timeout: float, what: str):
        """Waits until predicate(messages so far) is true; returns its value."""
        with self._cond:
            value = self._cond.wait_for(lambda: predicate(self._messages) or self._ended, timeout)
            result = predicate(self._messages)
        if not result:
            reason = "busctl monitor ended" if value and self._ended else f"{timeout:g} s passed"
            raise TimeoutError(f"{reason} waiting for {what}")
        return result

    def close(self):
        if self._proc.poll() is None:
            self._proc.terminate()
            try:
                self._proc.wait(timeout=10)
            except subprocess.TimeoutExpired:
                self._proc.kill()
                self._proc.wait()
        for reader in self._readers:
            reader.join(timeout=10)
        if not any(reader.is_alive() for reader in self._readers):
            self._proc.stdout.close()
            self._proc.stderr.close()
        if self in self._sandbox._monitors:
            self._sandbox._monitors.remove(self)


def bursts(messages: list, gap: float) -> list:
    """The start times of the bursts in which the messages came: a message more than `gap`
    seconds after the previous one begins a new burst."""
    starts, last = [], None
    for message in messages:
        if last is None or message["time"] - last > gap:
            starts.append(message["time"])
        last = message["time"]
    return starts


# -- SMTP ----------------------------------------------------------------------------------------

CLONE_NEWNET = 0x40000000
_libc = ctypes.CDLL(None, use_errno=True)


def call_in_netns(netns_pid: Optional[int], fn: Callable):
    """Calls fn in a short-lived thread that has joined the network namespace of a process, and
    returns its result. Sockets keep the namespace they were made in, so a socket made here
    listens or connects there while this process stays where it is."""
    if netns_pid is None:
        return fn()
    box = {}

    def body():
        try:
            fd = os.open(f"/proc/{netns_pid}/ns/net", os.O_RDONLY | os.O_CLOEXEC)
            try:
                if _libc.setns(fd, CLONE_NEWNET) != 0:
                    err = ctypes.get_errno()
                    raise OSError(err, f"setns: {os.strerror(err)}")
            finally:
                os.close(fd)
            box["value"] = fn()
        except BaseException as error:  # handed to the caller's thread
            box["error"] = error

    thread = threading.Thread(target=body, name=f"netns-{netns_pid}")
    thread.start()
    thread.join()
    if "error" in box:
        raise box["error"]
    return box["value"]


@dataclass
class ReceivedMail:
    mail_from: str
    rcpt_tos: list
    host_name: str          # the name the client introduced itself with (HELO/EHLO)
    extended_smtp: bool     # EHLO rather than HELO
    data: bytes
    message: email.message.EmailMessage = field(repr=False)
    time: float = 0.0
    tls: bool = False       # the session ran over TLS (STARTTLS), as the server saw it

    @property
    def body(self) -> str:
        return self.message.get_content()


class _RecordingHandler:
    def __init__(self, server: "SmtpServer"):
        self._server = server

    async def handle_DATA(self, server, session, envelope):
        data = envelope.original_content or envelope.content
        mail = ReceivedMail(
            mail_from=envelope.mail_from, rcpt_tos=list(envelope.rcpt_tos),
            host_name=session.host_name, extended_smtp=session.extended_smtp, data=data,
            message=email.message_from_bytes(data, policy=email.policy.default), time=time.time(),
            tls=session.ssl is not None)
        self._server._record(mail)
        return "250 OK"


RecordingHandler = _RecordingHandler  # for servers that answer some commands their own way


def _make_controller(handler, netns_pid, port, tls_context=None, smtp_kwargs=None):
    from aiosmtpd.controller import Controller

    class NetnsController(Controller):
        """A Controller whose listening socket (and start-up probe) live in a network
        namespace."""

        def _create_server(self):
            def listen():
                sock = socket.socket(socket.AF_INET, socket.SOCK_STREAM)
                sock.setsockopt(socket.SOL_SOCKET, socket.SO_REUSEADDR, 1)
                sock.bind(("127.0.0.1", self.port))
                sock.listen(16)
                sock.setblocking(False)
                return sock

            sock = call_in_netns(netns_pid, listen)
            self.port = sock.getsockname()[1]
            return self.loop.create_server(self._factory_invoker, sock=sock)

        def _trigger_server(self):
            def probe():
                with socket.create_connection(("127.0.0.1", self.port), 2.0) as sock:
                    sock.recv(1024)

            call_in_netns(netns_pid, probe)

    extra = {} if tls_context is None else {"tls_context": tls_context, "require_starttls": False}
    extra.update(smtp_kwargs or {})
    return NetnsController(handler, hostname="127.0.0.1", port=port,
                           server_hostname="smtp.qmtest", ready_timeout=15, **extra)


class SmtpServer:
    """An SMTP server on 127.0.0.1 with an ephemeral port (kept across stop() and start()),
    in the network namespace of `netns_pid` (None: this process's own). Records every message.
    With `tls_context` (an ssl.SSLContext with a certificate) it offers STARTTLS. `handler_class`
    may replace the recording handler with a subclass of it (say, one that answers RCPT).
    `smtp_kwargs` go to aiosmtpd's SMTP as they are (say, an `authenticator`)."""

    host = "127.0.0.1"

    def __init__(self, netns_pid: Optional[int] = None, tls_context=None, handler_class=None,
                 smtp_kwargs: Optional[dict] = None):
        try:
            import aiosmtpd  # noqa: F401
        except ImportError:
            raise unavailable("aiosmtpd is missing (run the tests with /usr/bin/python3)")
        self._netns_pid = netns_pid
        self._tls_context = tls_context
        self._handler_class = handler_class or _RecordingHandler
        self._smtp_kwargs = smtp_kwargs
        self._cond = threading.Condition()
        self._mails = []
        self._controller = None
        self.port = 0

    def start(self) -> "SmtpServer":
        if self._controller is None:
            controller = _make_controller(self._handler_class(self), self._netns_pid, self.port,
                                          self._tls_context, self._smtp_kwargs)
            controller.start()
            self.port = controller.port
            self._controller = controller
        return self

    def stop(self):
        if self._controller is not None:
            self._controller.stop()
            self._controller = None

    @property
    def running(self) -> bool:
        return self._controller is not None

    def __enter__(self):
        return self.start()

    def __exit__(self, *exc):
        self.stop()
        return False

    def _record(self, mail: ReceivedMail):
        with self._cond:
            self._mails.append(mail)
            self._cond.notify_all()

    @property
    def mails(self) -> list:
        with self._cond:
            return list(self._mails)

    def wait_for_mails(self, count: int, timeout: float = 15) -> list:
        """Waits until at least `count` mails have come in; returns all of them."""
        with self._cond:
            if not self._cond.wait_for(lambda: len(self._mails) >= count, timeout):
                raise TimeoutError(f"{len(self._mails)} mail(s) after {timeout:g} s, "
                                   f"waited for {count}")
            return list(self._mails)


# -- the agent -----------------------------------------------------------------------------------

class SilentServer:
    """A TCP server on a loopback address of a network namespace (127.0.0.1 and a free port unless
    told) that accepts connections and never says a word: an SMTP client waits for its greeting
    until its own bounds end the wait; on port 22 it is a computer whose SSH server never answers."""

    def __init__(self, netns_pid: Optional[int] = None, address: str = "127.0.0.1", port: int = 0):
        def listen():
            sock = socket.socket(socket.AF_INET, socket.SOCK_STREAM)
            sock.setsockopt(socket.SOL_SOCKET, socket.SO_REUSEADDR, 1)
            sock.bind((address, port))
            sock.listen(8)
            return sock
        self._socket = call_in_netns(netns_pid, listen)
        self.port = self._socket.getsockname()[1]
        self._accepted = []
        self._lock = threading.Lock()
        self._thread = threading.Thread(target=self._accept, daemon=True)
        self._thread.start()

    def _accept(self):
        while True:
            try:
                conn, _ = self._socket.accept()
            except OSError:
                return
            with self._lock:
                self._accepted.append(conn)

    def connections(self) -> int:
        with self._lock:
            return len(self._accepted)

    def close(self):
        try:
            self._socket.shutdown(socket.SHUT_RDWR)
        except OSError:
            pass
        self._socket.close()
        self._thread.join(timeout=5)
        with self._lock:
            for conn in self._accepted:
                conn.close()

    def __enter__(self):
        return self

    def __exit__(self, *exc):
        self.close()


def built_program(name: str, env_var: str, relative: str) -> Path:
    """The path of a program of the build: $env_var, else $QM_BUILD_DIR/relative."""
    if os.environ.get(env_var):
        path = Path(os.environ[env_var])
    elif os.environ.get("QM_BUILD_DIR"):
        path = Path(os.environ["QM_BUILD_DIR"]) / relative
    else:
        raise unavailable(f"set QM_BUILD_DIR (or {env_var}) to find {name}")
    if not os.access(path, os.X_OK):
        raise unavailable(f"{name} is not built: {path}")
    return path


def allow_leak_checks(sandbox: Sandbox, program: Path, unit: str) -> Optional[str]:
    """An AddressSanitizer build checks for leaks at exit by tracing its own threads (ptrace), which the
    system-call filter of an agent's unit refuses. For such a build this writes a drop-in that
    allows it, and returns the drop-in's path (inside); None for any other build."""
    if b"__asan_init" not in Path(program).read_bytes():
        return None
    drop_in = f"/etc/systemd/system/{unit}.d/qmtest-leak-checks.conf"
    sandbox.write_file(drop_in, "[Service]\nSystemCallFilter=ptrace\n")
    return drop_in


def statwell_agent() -> Path:
    return built_program("StatwellAgent", "QM_STATWELL_AGENT",
                         "src/statwell/agent/StatwellAgent")


def _attr(value: str) -> str:
    """An attribute value as the settings files write it."""
    for char, ref in (("&", "&#38;"), ('"', "&#34;"), ("'", "&#39;"), ("<", "&#60;"),
                      (">", "&#62;")):
        value = value.replace(char, ref)
    return f'"{value}"'


EVENT_NAMES = ("SERVICE_STOPPED", "SERVICE_RUNNING", "SERVICE_PAUSED", "SERVICE_START_PENDING",
               "SERVICE_STOP_PENDING", "SERVICE_CONTINUE_PENDING", "SERVICE_PAUSE_PENDING")
DEFAULT_SUBJECT = "[servicedisplay] ([servicename])"
DEFAULT_BODY = ('The service "[servicedisplay]" on "[computername]" has changed it\'s status '
                'from [laststatus] to [status]!')


@dataclass
class WatchedService:
    name: str
    display: str
    events: tuple              # the chosen states, e.g. ("SERVICE_STOPPED",)
    computer: str = ""
    mailaddress: str = "ops@example.test"
    subject: str = DEFAULT_SUBJECT
    body: str = DEFAULT_BODY


def statwell_settings(services, smtp_port: int, checkinterval: int = 1,
                      smtp_host: str = "127.0.0.1", user_id: str = "statwell-test",
                      from_email: str = "agent@example.test") -> bytes:
    """A Statwell.xml in the form the console writes."""
    computers = {}
    for service in services:
        computers.setdefault(service.computer, []).append(service)
    out = ['<?xml version="1.0" encoding="ISO-8859-1"?>\n<detect><servicedetect>']
    for address, entries in computers.items():
        out.append(f"<computer address={_attr(address)}>")
        for s in entries:
            unknown = set(s.events) - set(EVENT_NAMES)
            assert not unknown, f"unknown events {unknown}"
            out.append(f"<service name={_attr(s.name)} display={_attr(s.display)} "
                       f"mailaddress={_attr(s.mailaddress)} subject={_attr(s.subject)} "
                       f"body={_attr(s.body)}><events")
            out += [f' {e}="{"True" if e in s.events else "False"}"' for e in EVENT_NAMES]
            out.append("></events></service>")
        out.append("</computer>")
    out.append(f'<settings checkinterval="{checkinterval}"><smtpserver address={_attr(smtp_host)} '
               f'userID={_attr(user_id)} fromemail={_attr(from_email)} port="{smtp_port}">'
               "</smtpserver></settings></servicedetect></detect>\n")
    return "".join(out).encode("iso-8859-1")
