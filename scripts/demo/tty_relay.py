#!/usr/bin/python3
"""Gives a service a terminal to write to, for scripts/run: opens a pseudo-terminal, writes the
path of its terminal end to PATH_FILE and copies every line written there to standard output,
after PREFIX. The agent traces its passes only when its standard error is a terminal.

    /usr/bin/python3 tty_relay.py PATH_FILE PREFIX
"""

import os
import sys
import termios
from pathlib import Path


def main():
    path_file, prefix = Path(sys.argv[1]), sys.argv[2].encode()
    # The terminal end stays open here too, so that reading goes on while no service holds it.
    master, terminal = os.openpty()
    attributes = termios.tcgetattr(terminal)
    attributes[1] &= ~termios.OPOST  # lines as written: no CR put before each LF
    termios.tcsetattr(terminal, termios.TCSANOW, attributes)
    partial = path_file.with_name(path_file.name + ".new")
    partial.write_text(os.ttyname(terminal) + "\n")
    partial.rename(path_file)
    pending = b""
    out = sys.stdout.buffer
    while True:
        try:
            data = os.read(master, 65536)
        except OSError:
            break
        if not data:
            break
        *lines, pending = (pending + data).split(b"\n")
        if lines:
            out.write(b"".join(prefix + line.rstrip(b"\r") + b"\n" for line in lines))
            out.flush()


if __name__ == "__main__":
    try:
        main()
    except KeyboardInterrupt:
        pass
