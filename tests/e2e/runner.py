"""Runs the built command and builds the standard output it must print.

These functions are the seam for another platform: PELMOR_BIN names the
program, PELMOR_WRAPPER an optional launcher for it (e.g. "wine"), and with
PELMOR_PLATFORM=windows the expected output turns every LF into CR LF, as a
text-mode standard output writes it (file data sent to stdout included).

What else differs on Windows (the program on WinINet, run under wine) is
stated here once: the Internet layer's error texts (ERROR_TEXTS), the
pattern for any such text, local file names, the null device, the longest
command line.
"""

import math
import os
import re
import shlex
import subprocess
import sys
import threading
import time
from typing import NamedTuple

import pytest

BLOCK = 16384
DEFAULT_TIMEOUT = 60.0


class Result(NamedTuple):
    stdout: bytes
    status: int


def pelmor_binary():
    path = os.environ.get("PELMOR_BIN")
    if not path:
        raise RuntimeError("PELMOR_BIN must name the built pelmor program")
    # Tests run the command in directories of their own.
    return os.path.abspath(path)


def wrapper():
    """The launcher's words; a first word naming a file here is made absolute."""
    words = shlex.split(os.environ.get("PELMOR_WRAPPER", ""))
    if words and os.sep in words[0] and os.path.exists(words[0]):
        words[0] = os.path.abspath(words[0])
    return words


def _arg(a):
    return a if isinstance(a, bytes) else os.fsencode(a)


def pelmor_argv(args, prefix=()):
    """The command line that runs pelmor with args, behind the optional
    wrapper and a measuring prefix (e.g. /usr/bin/time)."""
    argv = list(prefix) + wrapper() + [pelmor_binary()]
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
    """A run of pelmor that goes on in the background (stdin empty).  A
    thread collects its output as it comes and notes when it ended, so a run
    that is looked at late still tells how long it took."""

    def __init__(self, args, cwd=None):
        self.started = time.monotonic()
        self.proc = subprocess.Popen(pelmor_argv(args), stdin=subprocess.DEVNULL,
                                     stdout=subprocess.PIPE, stderr=subprocess.PIPE, cwd=cwd)
        self.elapsed = None
        self._result = None
        self._ended = None
        self._output = (b"", b"")
        self._collector = threading.Thread(target=self._collect, daemon=True)
        self._collector.start()

    def _collect(self):
        self._output = self.proc.communicate()
        self._ended = time.monotonic()

    def finish(self, timeout):
        """Waits at most timeout seconds from the start; yields the Result.
        A run still going then is killed and TimeoutExpired raised."""
        if self._result is None:
            self._collector.join(max(0.0, timeout - (time.monotonic() - self.started)))
            if self._collector.is_alive():
                self.kill()
                raise subprocess.TimeoutExpired(self.proc.args, timeout)
            self.elapsed = self._ended - self.started
            out, err = self._output
            _copy_stderr(err)
            self._result = Result(out, self.proc.returncode)
        return self._result

    def kill(self):
        if self.proc.poll() is None:
            self.proc.kill()
        self._collector.join(10)


def windows():
    return os.environ.get("PELMOR_PLATFORM", "").lower() == "windows"


def plain(data):
    """Standard output with the platform's line ends turned back into LF
    (bytes): the inverse of the CR that a text-mode stream adds before LF."""
    return data.replace(b"\r\n", b"\n") if windows() else data


def output_lines(data):
    """Standard output as lines (bytes, without line ends)."""
    return plain(data).split(b"\n")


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
    return plain(data).decode("utf-8", "surrogateescape")


# --- what the platform says and does -------------------------------------------

# The error texts of the Internet layer, by situation: (the POSIX layer's,
# wine's WinINet's).  Where the system has no text for WinINet's code, the
# session shows the server's last reply if it is a refusal (wine has no text
# for 12015, a refused logon), else "Unidentified error".  A failed open
# with 12003 whose last reply is one a step goes on from (the PORT reply)
# had no answer: wine's WinINet leaves the same error for a control
# connection that closed and for a reply that did not come in 30 s, and the
# text says both.  The line end FormatMessage puts after its texts is not
# printed.
UNIDENTIFIED = "Unidentified error"
NO_ANSWER = "The server did not answer: it closed the connection, or its reply did not come in time."
RESET = "The connection with the server was reset."
ENDED = "The connection with the server was ended before the transfer was complete."
TIMED_OUT = "The operation timed out."
WINE_TIMED_OUT = "The request has timed out."
WINE_TERMINATED = "The connection with the server has been terminated."
REPLY_426 = "426 Connection closed; transfer aborted."
ERROR_TEXTS = {
    "reset during logon": (RESET, UNIDENTIFIED),
    "reset opening a file": (RESET, NO_ANSWER),
    "no reply to RETR": (TIMED_OUT, NO_ANSWER),
    "logon timed out": (TIMED_OUT, WINE_TIMED_OUT),
    # The POSIX layer's time-out; on Windows the command's stall guard.
    "connect timed out": (TIMED_OUT, WINE_TIMED_OUT),
    "cannot connect": ("The attempt to connect to the server failed.",
                       "The attempt to connect to the server failed."),
    # A 425 in place of the 150: wine's WinINet tells its own code for it.
    "425 on RETR": ("425 Can't open data connection.",
                    "The attempt to connect to the server failed."),
    # A reply longer than the error text's 255 characters: the POSIX layer
    # gives its start, wine's WinINet nothing.
    "100 KB 550": (None, UNIDENTIFIED),
    "100 KB 530": (None, UNIDENTIFIED),
    # A SIZE refused before the RETR does not end the attempt: the reply is
    # RETR's, as WinINet (which sends no SIZE) gives it.
    "no such file, multi-line 550": ("550 No such file or directory.",
                                     "550 No such file or directory."),
    # A transfer cut short.  The POSIX layer tells what happened to the data
    # connection; under wine the session reads the server's final reply once
    # the file is released, or, where none came, finds the count short.
    "data reset": (RESET, REPLY_426),
    "data ended early, 426": (ENDED, REPLY_426),
    "data ended early, 226": (ENDED, WINE_TERMINATED),
    "control closed mid-transfer": (RESET, WINE_TERMINATED),
    "control closed before the final reply": (RESET, WINE_TERMINATED),
    "no final reply": (TIMED_OUT, WINE_TIMED_OUT),
    # No byte for 60 s: the layer's time-out; on Windows the command's stall
    # guard after 65 s.
    "stalled transfer": (TIMED_OUT, WINE_TIMED_OUT),
}


def error_text(situation):
    """The platform's error text for a situation of ERROR_TEXTS (None where
    the test states it itself)."""
    return ERROR_TEXTS[situation][1 if windows() else 0]


def any_error_line(raw=False):
    """A regular expression for any error text and the line end after it: in
    text() form, or (raw) as bytes of standard output itself."""
    if not windows():
        return rb"[^\n]*\S[^\n]*\n" if raw else r"[^\n]*\S[^\n]*\n"
    if raw:
        return rb"[^\r\n]*\S[^\r\n]*\r\n"
    return r"[^\r\n]*\S[^\r\n]*\n"


def trickled_dots(data, arrivals):
    """A regular expression for the dots of a transfer whose data come in
    `arrivals` pieces apart: the POSIX layer fills each block of 16384
    bytes before it hands it over; WinINet's read returns what has arrived,
    a dot each time, so pieces that came while the program was not reading
    (a loaded machine) share a dot, and more than one read shows it did not
    wait to fill its buffer."""
    if windows():
        return r"\.{%d,%d}" % (min(2, arrivals), arrivals)
    return re.escape("." * blocks(len(data)))


def local_name(name):
    """The name a file created as name gets: Windows drops trailing spaces
    and dots from a file name."""
    return name.rstrip(" .") if windows() else name


def sized(posix, windows_size):
    """A count or size that makes no difference to what its test proves:
    smaller on Windows, where each start of wine and each file of a list in
    active mode costs more."""
    return windows_size if windows() else posix


# /dev/full is a device of POSIX; to a Windows program it is a name like any
# other, and its temporary file would be made in /dev.
NO_DEV_FULL = "/dev/full is a POSIX device; under wine it is a plain name in Z:\\dev"

# The device that takes any data and keeps none.
NULL_DEVICE = "NUL" if windows() else "/dev/null"
# The longest argument the test passes: a Windows command line holds 32767
# characters in all.
LONGEST_ARGUMENT = 30000 if windows() else 100000


def on_windows_skip(reason):
    """Behaviour of the POSIX layer that the Windows program cannot have."""
    return pytest.mark.skipif(windows(), reason="not on Windows: " + reason)
