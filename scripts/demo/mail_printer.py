#!/usr/bin/python3
"""An SMTP server for scripts/run that prints every mail it receives: the sender and recipients
of the envelope, the subject and the body. Listens on 127.0.0.1:PORT of the network namespace it
runs in and creates READY_FILE once it does.

    /usr/bin/python3 mail_printer.py PORT READY_FILE
"""

import asyncio
import email
import email.policy
import signal
import sys
import time
from pathlib import Path

from aiosmtpd.smtp import SMTP

PREFIX = "mail    | "


def message_text(data: bytes) -> tuple:
    message = email.message_from_bytes(data, policy=email.policy.default)
    subject = str(message.get("Subject", ""))
    try:
        part = message.get_body(preferencelist=("plain",)) or message
        body = part.get_content()
    except (KeyError, LookupError, ValueError):
        body = data.split(b"\r\n\r\n", 1)[-1].decode("utf-8", "replace")
    return subject, body


class Printer:
    async def handle_DATA(self, server, session, envelope):
        subject, body = message_text(envelope.original_content or envelope.content)
        lines = [f"{time.strftime('%H:%M:%S')} received a mail",
                 f"  sender:     {envelope.mail_from}",
                 f"  recipients: {', '.join(envelope.rcpt_tos)}",
                 f"  subject:    {subject}",
                 "  body:"]
        lines += [f"    {line}" for line in body.replace("\r\n", "\n").rstrip("\n").split("\n")]
        # One write, so that the lines of one mail stay together on the terminal.
        sys.stdout.write("".join(f"{PREFIX}{line}\n" for line in lines))
        sys.stdout.flush()
        return "250 OK"


async def serve(port: int, ready_file: Path):
    loop = asyncio.get_running_loop()
    server = await loop.create_server(
        lambda: SMTP(Printer(), hostname="mail.statwell-demo"), "127.0.0.1", port)
    print(f"{PREFIX}{time.strftime('%H:%M:%S')} listening on 127.0.0.1:{port}", flush=True)
    ready_file.touch()
    stop = asyncio.Event()
    for sig in (signal.SIGTERM, signal.SIGHUP):
        loop.add_signal_handler(sig, stop.set)
    async with server:
        await stop.wait()


def main():
    port, ready_file = int(sys.argv[1]), Path(sys.argv[2])
    try:
        asyncio.run(serve(port, ready_file))
    except KeyboardInterrupt:
        pass


if __name__ == "__main__":
    main()
