"""Runs the built command and builds the standard output it must print.

These two functions are the seam for another platform: PELMOR_BIN names the
program, PELMOR_WRAPPER an optional launcher for it (e.g. "wine"), and with
PELMOR_PLATFORM=windows the expected output turns every LF into CR LF, as a
text-mode standard output writes it (file data sent to stdout included).
"""

import math
import os
import shlex
import subprocess
import sys
from typing import NamedTuple

BLOCK = 16384
DEFAULT_TIMEOUT = 60.0


class Result(NamedTuple):
    stdout: bytes
    status: int


def pelmor_binary():
    path = os.environ.get("PELMOR_BIN")
    if not path:
        raise RuntimeError("PELMOR_BIN must name the built pelmor program")
    return path


def _arg(a):
    return a if isinstance(a, bytes) else os.fsencode(a)


def run_pelmor(args, stdin=b"", timeout=DEFAULT_TIMEOUT, cwd=None):
    """Runs pelmor with args; stdin is bytes, or a file descriptor/object to
    hand over as is.  Yields (stdout bytes, exit status).  The program's
    stderr is copied to ours, where pytest shows it for a failing test."""
    argv = shlex.split(os.environ.get("PELMOR_WRAPPER", "")) + [pelmor_binary()]
    argv = [_arg(a) for a in argv + list(args)]
    if isinstance(stdin, (bytes, bytearray)):
        kw = {"input": bytes(stdin)}
    else:
        kw = {"stdin": stdin}
    proc = subprocess.run(argv, stdout=subprocess.PIPE, stderr=subprocess.PIPE,
                          timeout=timeout, cwd=cwd, **kw)
    if proc.stderr:
        sys.stderr.write("pelmor stderr: %r\n" % proc.stderr[:4000])
    return Result(proc.stdout, proc.returncode)


def windows():
    return os.environ.get("PELMOR_PLATFORM", "").lower() == "windows"


def _bytes(part):
    return part if isinstance(part, (bytes, bytearray)) else os.fsencode(part)


def expected_stdout(*parts):
    """The bytes standard output must carry: the parts (text or bytes) one
    after another, as the platform's standard output writes them."""
    data = b"".join(_bytes(p) for p in parts)
    if windows():
        data = data.replace(b"\n", b"\r\n")
    return data


# --- pieces of the expected output -------------------------------------------

def connecting(server, user):
    return "Connecting to %s, username %s\n" % (server, user)


def blocks(size):
    return math.ceil(size / BLOCK)


def to_file(remote, data):
    """A retrieval into a file that arrives whole: the name, a dot per block."""
    return "Opening %s\n" % remote + "." * blocks(len(data)) + "done\n"


def to_stdout(remote, data):
    """A retrieval to standard output: each block is written, then its dot."""
    out = [_bytes("Opening %s\n" % remote)]
    for i in range(0, len(data), BLOCK):
        out += [data[i:i + BLOCK], b"."]
    out.append(b"done\n")
    return b"".join(out)


def text(data):
    """Standard output as text for messages and regular expressions."""
    data = data.replace(b"\r\n", b"\n") if windows() else data
    return data.decode("utf-8", "surrogateescape")
