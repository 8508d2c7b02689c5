"""Console output: on a terminal every print reaches the screen when it is
made, so each dot shows as its block arrives; redirected to a pipe, the
output waits in a 4096-byte buffer until the command ends."""

import os
import pty
import re
import select
import subprocess
import time

import pytest

import runner
from conftest import payload
from runner import BLOCK, connecting

# How long the server waits after the first block.  On a terminal the test
# reads until the first dot shows, however long the start takes, and that
# dot must come before the rest: the pause is the room a loaded machine has.
# Through a pipe nothing may show during the pause (counted from the start).
PAUSE = runner.sized(5.0, 8.0)

# wine draws its console on a terminal: every character between cursor
# escapes, spaces as cursor moves.
ESCAPE = re.compile(rb"\x1b\[[0-9;?]*[A-Za-z]")


def screen(data):
    """What a terminal shows, without escapes and white space (on Windows)
    or with its CR LF as LF (on POSIX)."""
    if runner.windows():
        return re.sub(rb"\s", b"", ESCAPE.sub(b"", data))
    return data.replace(b"\r\n", b"\n")


def read_for(fd, seconds):
    """What arrives on fd within seconds (less if it closes first)."""
    data = b""
    end = time.monotonic() + seconds
    while True:
        left = end - time.monotonic()
        if left <= 0 or not select.select([fd], [], [], left)[0]:
            return data
        try:
            chunk = os.read(fd, 4096)
        except OSError:  # a terminal whose other side closed
            return data
        if not chunk:
            return data
        data += chunk


def read_until_dot(fd, seconds):
    """What arrives on fd up to the read that brought the first progress
    dot, after the Opening line (less if it closes first, or seconds pass)."""
    data = b""
    end = time.monotonic() + seconds
    while b"." not in screen(data).partition(b"Opening")[2]:
        left = end - time.monotonic()
        if left <= 0 or not select.select([fd], [], [], left)[0]:
            return data
        try:
            chunk = os.read(fd, 4096)
        except OSError:
            return data
        if not chunk:
            return data
        data += chunk
    return data


@pytest.mark.parametrize("terminal", [True, False], ids=["terminal", "pipe"])
def test_a_dot_shows_as_its_block_arrives(site, terminal):
    data = site.put("f", payload(3 * BLOCK, variant=9))
    # The server sends one block, then waits before the rest.
    srv = site.server(faults=["pause-after=%d:%s" % (BLOCK, PAUSE)])
    reader, writer = pty.openpty() if terminal else os.pipe()
    proc = subprocess.Popen(runner.pelmor_argv([srv.host, ".", ".", "f", "out"]), stdin=subprocess.DEVNULL,
                            stdout=writer, stderr=subprocess.DEVNULL, cwd=site.out)
    os.close(writer)
    try:
        early = read_until_dot(reader, 60) if terminal else read_for(reader, PAUSE - 0.5)
        late = read_for(reader, 20)
    finally:
        status = proc.wait(timeout=30)
        os.close(reader)
    head = (connecting(srv.host, "anonymous") + "Opening f\n").encode()
    # A dot per block; WinINet's reads return what has come, a dot each.
    early_dots, all_dots = (rb"\.+", rb"\.{3,}") if runner.windows() else (rb"\.", rb"\.\.\.")
    if terminal:
        # A terminal shows each line feed as CR LF.
        assert re.fullmatch(re.escape(screen(head)) + early_dots, screen(early)), early
        assert re.fullmatch(re.escape(screen(head)) + all_dots + re.escape(screen(b"done\n")),
                            screen(early + late)), early + late
    else:
        assert early == b""
        assert re.fullmatch(re.escape(runner.expected_stdout(head)) + all_dots
                            + re.escape(runner.expected_stdout(b"done\n")), early + late)
    assert status == 0
    assert site.out_files() == {"out": data}
