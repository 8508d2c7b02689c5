"""What the wine tests share: where the program and its runner are, the
test server harness, and the result of one run."""

import os
import random
import sys
from dataclasses import dataclass

HERE = os.path.dirname(os.path.abspath(__file__))
REPO = os.path.dirname(os.path.dirname(HERE))
RUNNER = os.path.join(HERE, "run-pelmor.sh")
EXE = os.environ.get("PELMOR_EXE", os.path.join(REPO, "build", "windows", "pelmor.exe"))

sys.path.insert(0, os.path.join(REPO, "tests", "servers"))
from harness import FtpServer, ServerError  # noqa: E402,F401

FTP_PORT = 21
PROXY_PORT = 1555

# Making a new prefix takes seconds; every later start well under one.
PREFIX_TIMEOUT = 180
RUN_TIMEOUT = 60


@dataclass
class Run:
    status: int
    out: bytes
    err: bytes

    def lines(self):
        """Standard output as text lines; the program ends lines with CR LF."""
        return self.out.decode("latin-1").split("\r\n")


def random_loopback():
    """An address in 127.0.0.0/8 away from 127.0.0.x, where fixed test
    servers tend to live."""
    return "127.%d.%d.%d" % (random.randint(64, 191), random.randint(0, 255),
                             random.randint(1, 254))
