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
import time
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


def pelmor_argv(args, prefix=()):
    """The command line that runs pelmor with args, behind the optional
    wrapper and a measuring prefix (e.g. /usr/bin/time)."""
    argv = list(prefix) + shlex.split(os.environ.get("PELMOR_WRAPPER", "")) + [pelmor_binary()]
    return [_arg(a) for a in argv + list(args)]


def _copy_stderr(err):
    if err:
        sys.stderr.write("pelmor stderr: %r\n" % err[:4000])


def run_pelmor(args, stdin=b"", timeout=DEFAULT_TIMEOUT, cwd=None, prefix=()):
    """Runs pelmor with args; stdin is bytes, or a file descriptor/object to
    hand over as is.  Yields (stdout bytes, exit status).  The program's
    stderr is copied to ours, where pytest shows it for a failing test."""
    argv = pelmor_argv(args, prefix)
    if isinstance(stdin, (bytes, bytearray)):
        kw = {"input": bytes(stdin)}
    else:
        kw = {"stdin": stdin}
    proc = subprocess.run(argv, stdout=subprocess.PIPE, stderr=subprocess.PIPE,
                          timeout=timeout, cwd=cwd, **kw)
    _copy_stderr(proc.stderr)
    return Result(proc.stdout, proc.returncode)


class Started:
    """A run of pelmor that goes on in the background (stdin empty)."""

    def __init__(self, args, cwd=None):
        self.started = time.monotonic()
        self.proc = subprocess.Popen(pelmor_argv(args), stdin=subprocess.DEVNULL,
                                     stdout=subprocess.PIPE, stderr=subprocess.PIPE, cwd=cwd)
        self.elapsed = None
        self._result = None

    def finish(self, timeout):
        """Waits at most timeout seconds from the start; yields the Result.
        A run still going then is killed and TimeoutExpired raised."""
        if self._result is None:
            left = max(0.0, timeout - (time.monotonic() - self.started))
            try:
                out, err = self.proc.communicate(timeout=left)
            except subprocess.TimeoutExpired:
                self.kill()
                raise
            self.elapsed = time.monotonic() - self.started
            _copy_stderr(err)
            self._result = Result(out, self.proc.returncode)
        return self._result

    def kill(self):
        if self.proc.poll() is None:
            self.proc.kill()
            self.proc.communicate()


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
