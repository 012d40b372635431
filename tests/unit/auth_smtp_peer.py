"""An SMTP server that asks for a login, for the transport's tests: aiosmtpd on loopback.

    auth_smtp_peer.py FOLDER MODE LOGIN PASSWORD [ADDRESS [PORT]]

MODE is one of
  starttls        STARTTLS with a certificate for ADDRESS from the test CA (FOLDER/ca.pem);
                  AUTH only after STARTTLS
  starttls-other  the same with a certificate from the test CA for another name (mail.test)
  smtps           TLS from the first byte with the certificate of "starttls"
  plain           no TLS at all, but AUTH offered in plain text (the worst a client can meet)

The certificates are made in FOLDER with openssl. Once listening, the server writes "PORT <n>" on
stdout, then one line per event, each written before the server answers:
  COMMAND <verb>                      every command line's verb (AUTH's arguments never)
  MAIL tls=<yes|no> login=<name|->    a message accepted, the session's TLS and login
It stops when stdin ends. Needs Debian's /usr/bin/python3 (python3-aiosmtpd).
"""

import socket
import ssl
import subprocess
import sys
import threading
from pathlib import Path

from aiosmtpd.controller import Controller
from aiosmtpd.smtp import SMTP, AuthResult, LoginPassword

_lock = threading.Lock()


def say(line: str):
    with _lock:
        sys.stdout.write(line + "\n")
        sys.stdout.flush()


def openssl(*args, cwd):
    subprocess.run(["openssl", *args], cwd=cwd, check=True, stdout=subprocess.DEVNULL,
                   stderr=subprocess.PIPE)


def make_certificates(folder: Path, address: str):
    """ca.pem, and server.pem / other.pem (with their keys) signed by it."""
    if (folder / "ca.pem").exists():
        return
    ec = ["-newkey", "ec", "-pkeyopt", "ec_paramgen_curve:prime256v1", "-nodes"]
    openssl("req", "-x509", *ec, "-subj", "/CN=Quorvex test CA", "-days", "2",
            "-keyout", "ca.key", "-out", "ca.pem", cwd=folder)
    names = {"server": f"subjectAltName=IP:{address},DNS:localhost",
             "other": "subjectAltName=DNS:mail.test"}
    for name, alt in names.items():
        (folder / f"{name}.ext").write_text(alt + "\n")
        openssl("req", "-new", *ec, "-subj", f"/CN={name}", "-keyout", f"{name}.key",
                "-out", f"{name}.csr", cwd=folder)
        openssl("x509", "-req", "-in", f"{name}.csr", "-CA", "ca.pem", "-CAkey", "ca.key",
                "-CAcreateserial", "-days", "2", "-extfile", f"{name}.ext", "-out", f"{name}.pem",
                cwd=folder)


class RecordingSMTP(SMTP):
    async def _record_and_handle(self, verb, arg):
        say(f"COMMAND {verb}")
        return await getattr(SMTP, "smtp_" + verb)(self, arg)


for _verb in ("EHLO", "HELO", "STARTTLS", "AUTH", "MAIL", "RCPT", "DATA", "RSET", "NOOP", "QUIT"):
    def _make(verb):
        async def handle(self, arg):
            return await self._record_and_handle(verb, arg)
        return handle
    setattr(RecordingSMTP, "smtp_" + _verb, _make(_verb))


class Handler:
    async def handle_DATA(self, server, session, envelope):
        # session.ssl tells STARTTLS; a connection that was TLS from the start has an SSL object.
        on_tls = session.ssl is not None or server.transport.get_extra_info("ssl_object")
        tls = "yes" if on_tls else "no"
        login = session.auth_data.login.decode() if session.authenticated else "-"
        say(f"MAIL tls={tls} login={login}")
        return "250 OK"


class PeerController(Controller):
    def factory(self):
        return RecordingSMTP(self.handler, **self.SMTP_kwargs)

    def _create_server(self):
        # Port 0 takes a free one, which the start-up probe and the test then use.
        sock = socket.socket(socket.AF_INET, socket.SOCK_STREAM)
        sock.setsockopt(socket.SOL_SOCKET, socket.SO_REUSEADDR, 1)
        sock.bind((self.hostname, self.port))
        sock.listen(16)
        sock.setblocking(False)
        self.port = sock.getsockname()[1]
        return self.loop.create_server(self._factory_invoker, sock=sock, ssl=self.ssl_context)

    def _trigger_server(self):
        with socket.create_connection((self.hostname, self.port), 5) as sock:
            if self.ssl_context is None:
                sock.recv(1024)
                return
            probe = ssl.create_default_context()
            probe.check_hostname = False
            probe.verify_mode = ssl.CERT_NONE
            with probe.wrap_socket(sock) as tls:
                tls.recv(1024)


def main(argv):
    folder, mode, login, password = Path(argv[1]), argv[2], argv[3], argv[4]
    address = argv[5] if len(argv) > 5 else "127.0.0.1"
    port = int(argv[6]) if len(argv) > 6 else 0
    make_certificates(folder, address)

    def authenticator(server, session, envelope, mechanism, auth_data):
        ok = (isinstance(auth_data, LoginPassword) and auth_data.login == login.encode()
              and auth_data.password == password.encode())
        # handled=False: aiosmtpd answers a refusal itself ("535 5.7.8 ...").
        return AuthResult(success=ok, handled=False, auth_data=auth_data if ok else None)

    context = ssl.create_default_context(ssl.Purpose.CLIENT_AUTH)
    certificate = "other" if mode == "starttls-other" else "server"
    context.load_cert_chain(folder / f"{certificate}.pem", folder / f"{certificate}.key")
    kwargs = {"authenticator": authenticator, "server_hostname": "peer.test"}
    if mode in ("starttls", "starttls-other"):
        kwargs.update(tls_context=context, require_starttls=False, auth_require_tls=True)
    elif mode == "smtps":
        kwargs.update(ssl_context=context, auth_require_tls=False)
    elif mode == "plain":
        kwargs.update(auth_require_tls=False)
    else:
        raise SystemExit(f"unknown mode {mode}")

    controller = PeerController(Handler(), hostname=address, port=port, ready_timeout=20,
                                **kwargs)
    controller.start()
    say(f"PORT {controller.port}")
    sys.stdin.read()
    controller.stop()


if __name__ == "__main__":
    main(sys.argv)
