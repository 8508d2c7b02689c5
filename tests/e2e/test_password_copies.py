"""The copies of the password that a running retrieval holds in memory.

The manual page names them: for each connection the session's, the Internet
layer's and libcurl's four, each of them in use.  A copy left behind by the
logon (a buffer on a thread's stack that built the logon's options, a text
freed without being overwritten) shows here as one too many.  The memory of
the running program is read through /proc while every file of the list is
being sent, one byte at a time, so nothing moves on meanwhile.
"""

import os
import subprocess
import time

import pytest

import runner
from conftest import payload

pytestmark = [
    pytest.mark.skipif(runner.windows(), reason="the memory of the POSIX program"),
    # A sanitizer's shadow memory (terabytes mapped) and quarantine are not
    # the command's.
    pytest.mark.skipif(bool(os.environ.get("PELMOR_SANITIZE")), reason="a sanitizer's memory is not the command's"),
]

PASSWORD = b"Zq7-copies-of-the-password-9xK"
PER_CONNECTION = 6
CHUNK = 16 << 20


def copies_in_memory(pid, secret):
    """How often secret is found in the readable memory of process pid;
    None when the system does not let this process read it."""
    count = 0
    try:
        with open("/proc/%d/maps" % pid) as maps, open("/proc/%d/mem" % pid, "rb", 0) as mem:
            for line in maps:
                fields = line.split()
                name = fields[5] if len(fields) > 5 else ""
                if not fields[1].startswith("r") or name in ("[vvar]", "[vsyscall]"):
                    continue
                lo, hi = (int(x, 16) for x in fields[0].split("-"))
                # Read in pieces that overlap by less than the secret, so that
                # a large mapping costs no more memory than one piece.
                at, tail = lo, b""
                while at < hi:
                    try:
                        mem.seek(at)
                        piece = mem.read(min(CHUNK, hi - at))
                    except OSError:
                        break
                    data = tail + piece
                    count += data.count(secret)
                    tail = data[-(len(secret) - 1):]
                    at += CHUNK
    except PermissionError:
        return None
    return count


def wait_for(predicate, timeout=20.0):
    deadline = time.monotonic() + timeout
    while time.monotonic() < deadline:
        if predicate():
            return True
        time.sleep(0.05)
    return False


@pytest.mark.parametrize("connections", [1, 4])
def test_a_running_retrieval_holds_only_the_copies_the_manual_names(site, connections):
    names = ["f%d" % i for i in range(4)]
    for i, name in enumerate(names):
        site.put(name, payload(2000, variant=i))
    srv = site.server(users=["joe:" + PASSWORD.decode()], faults=["slow-bytes"])
    lines = "".join("%s,%s\n" % (name, name) for name in names).encode()
    listing = site.out.parent / "list"
    listing.write_bytes(lines)
    args = ([] if connections == 1 else ["-j%d" % connections]) + [srv.host, "joe", PASSWORD.decode()]
    with open(listing, "rb") as stdin:
        proc = subprocess.Popen(runner.pelmor_argv(args), stdin=stdin, stdout=subprocess.DEVNULL,
                                stderr=subprocess.DEVNULL, cwd=site.out)
    try:
        # Every connection has logged on and its file is on its way.
        assert wait_for(lambda: len(srv.commands("RETR")) >= connections, timeout=120), srv.commands()
        time.sleep(0.5)
        assert proc.poll() is None
        found = copies_in_memory(proc.pid, PASSWORD)
        if found is None:
            pytest.skip("the system does not let the test read the program's memory")
        assert 1 <= found <= PER_CONNECTION * connections, found
    finally:
        proc.kill()
        proc.wait(10)
