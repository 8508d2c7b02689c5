"""Console output: on a terminal every print reaches the screen when it is
made, so each dot shows as its block arrives; redirected to a pipe, the
output waits in a 4096-byte buffer until the command ends."""

import os
import pty
import select
import subprocess
import time

import pytest

import runner
from conftest import payload
from runner import BLOCK, connecting

# The Windows program's console is wine's: its own smoke suite covers it.
pytestmark = pytest.mark.skipif(runner.windows(), reason="a POSIX terminal")

PAUSE = 2.0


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
        early = read_for(reader, PAUSE - 0.5)
        late = read_for(reader, 20)
    finally:
        status = proc.wait(timeout=30)
        os.close(reader)
    # A terminal shows each line feed as CR LF.
    early, late = early.replace(b"\r\n", b"\n"), late.replace(b"\r\n", b"\n")
    head = (connecting(srv.host, "anonymous") + "Opening f\n.").encode()
    if terminal:
        assert early == head
    else:
        assert early == b""
    assert early + late == head + b"..done\n"
    assert status == 0
    assert site.out_files() == {"out": data}
