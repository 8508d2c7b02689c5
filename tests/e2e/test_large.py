"""Files of 2 GiB and more: sizes and totals past 32 bits."""

import math
import os

import pytest

import runner
from runner import BLOCK, connecting, expected_stdout

GIB = 1 << 30
SIZE = 5 * GIB + 12345
# The command's peak resident memory, whatever the size of the file.
MAX_RSS_KIB = 16 * 1024
# A sanitizer's shadow memory and quarantine are not the command's: the
# bound holds for the plain build.
SANITIZED = bool(os.environ.get("PELMOR_SANITIZE"))
TIME = "/usr/bin/time"
# Bytes written into the sparse file where 31- and 32-bit counts turn over.
MARKS = [0, GIB, 2 * GIB - 1, 2 * GIB, 4 * GIB - 1, 4 * GIB, 4 * GIB + 1, SIZE - 1]


@pytest.fixture
def big(site):
    path = site.root / "big"
    with open(path, "wb") as f:
        f.truncate(SIZE)
        for at in MARKS:
            f.seek(at)
            f.write(bytes([(at * 7 + 1) % 251 + 1]))
    return path


def run_measured(site, args):
    """Runs the command under GNU time: (stdout, status, peak RSS in KiB)."""
    if runner.windows():
        pytest.skip("not on Windows: sizes past 32 bits are proven on POSIX; under wine 5 GiB "
                    "takes over a minute and GNU time would measure wine, not the program")
    if not os.access(TIME, os.X_OK):
        pytest.skip("needs GNU time (Debian package \"time\")")
    report = site.out.parent / "rss.txt"
    out, status = site.run(args, timeout=600, prefix=[TIME, "-f", "%M", "-o", str(report)])
    return out, status, int(report.read_text().split()[-1])


def same_file(a, b, chunk=8 << 20):
    with open(a, "rb") as fa, open(b, "rb") as fb:
        while True:
            x, y = fa.read(chunk), fb.read(chunk)
            if x != y:
                return False
            if not x:
                return True


@pytest.mark.large
def test_five_gib_to_dev_null(site, big):
    srv = site.server()
    out, status, rss = run_measured(site, [srv.host, ".", ".", "big", "/dev/null"])
    assert rss < MAX_RSS_KIB or SANITIZED, "peak RSS %d KiB" % rss
    head = expected_stdout(connecting(srv.host, "anonymous"), "Opening big\n")
    assert out.startswith(head)
    assert out[len(head):] == expected_stdout("." * math.ceil(SIZE / BLOCK) + "done\n")
    assert status == 0
    transfers = srv.wait_for(lambda s: s.events("TRANSFER"), timeout=60)
    assert transfers and transfers[0][1].split()[1:3] == [str(SIZE), "complete"]


@pytest.mark.large
def test_five_gib_to_a_file(site, big):
    srv = site.server()
    out, status, rss = run_measured(site, [srv.host, ".", ".", "big", "copy"])
    assert rss < MAX_RSS_KIB or SANITIZED, "peak RSS %d KiB" % rss
    assert status == 0
    assert out.endswith(expected_stdout("done\n"))
    assert out.count(b".") == math.ceil(SIZE / BLOCK) + srv.host.count(".")
    copy = site.out / "copy"
    try:
        assert os.path.getsize(copy) == SIZE
        with open(copy, "rb") as f:
            for at in MARKS:
                f.seek(at)
                assert f.read(1) == bytes([(at * 7 + 1) % 251 + 1]), at
        assert same_file(big, copy)
    finally:
        copy.unlink(missing_ok=True)
