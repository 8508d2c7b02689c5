"""-j<N> on one large file: ranges over N connections at once, written at
their offsets into one temporary file, proven whole before it becomes the
output."""

import json
import os
import re
import signal
import time

import pytest

import runner
import vsftpd
from conftest import payload

MIB = 1 << 20
# 24 MiB makes six ranges of 4 MiB over -j8, and every connection capped at
# 8 MiB/s keeps each range under way long enough to overlap the others.
SIZE = 24 * MIB
EVEN = "cap=8M"
UNEVEN = "cap=8M,2M"


def skip_on_windows():
    # The Windows program uses active mode, and pyftpdlib (1.5.7) at times
    # misses that a data connection it opened is established when several
    # open at once (see test_parallel); the ranges need the scripted server.
    if runner.windows():
        pytest.skip("pyftpdlib stalls on concurrent active-mode data connections")


def rest_retrs(srv):
    """The RETRs that followed a REST on their connection: ranges not at 0."""
    restarted = set()
    count = 0
    for sid, verb, arg in srv.commands():
        if verb == "REST" and arg not in ("", "0"):
            restarted.add(sid)
        elif verb == "RETR":
            if sid in restarted:
                count += 1
            restarted.discard(sid)
    return count


@pytest.mark.skipif(not vsftpd.available(), reason="vsftpd is not installed")
def test_ranges_from_vsftpd_arrive_byte_identical(site):
    """A real server, on both programs: vsftpd serves concurrent data
    connections in active mode too."""
    data = site.put("big", payload(SIZE, 12))
    srv = site.server(kind="vsftpd")
    out, status = site.run(["-j4", srv.host, "anonymous", "x", "big", "big"], timeout=120)
    assert status == 0, out
    assert (site.out / "big").read_bytes() == data
    assert sorted(name for name in site.out_files() if name != "big") == []
    assert re.search(rb"\d+ ranges over 4 connections", out), out
    assert rest_retrs(srv) >= 3


def retr_offsets(srv):
    """Where each RETR began: the last REST before it on its connection."""
    rest = {}
    offsets = []
    for sid, verb, arg in srv.commands():
        if verb == "REST":
            rest[sid] = int(arg) if arg else 0
        elif verb == "RETR":
            offsets.append(rest.pop(sid, 0))
    return offsets


def leftovers(site):
    return sorted(name for name in site.out_files() if name != "big")


@pytest.mark.parametrize("cap", [EVEN, UNEVEN])
def test_ranges_arrive_byte_identical(site, cap):
    skip_on_windows()
    data = site.put("big", payload(SIZE, 3))
    srv = site.server(faults=[cap])
    out, status = site.run(["-j8", srv.host, ".", ".", "big", "big"], timeout=120)
    assert status == 0, out
    assert (site.out / "big").read_bytes() == data
    assert leftovers(site) == []
    assert rest_retrs(srv) >= 4
    line = re.search(rb"(\d+) ranges over (\d+) connections", out)
    assert line is not None, out
    assert int(line.group(2)) == 6 and int(line.group(1)) >= 6
    # Each connection keeps its logon from range to range.
    assert srv.logons() == 6


def test_an_interrupted_run_leaves_nothing(site):
    """SIGTERM while the ranges run: the temporary file goes, and the
    target is not made."""
    skip_on_windows()
    site.put("big", payload(SIZE, 13))
    srv = site.server(faults=["cap=1M"])
    run = site.start(["-j8", srv.host, ".", ".", "big", "big"])
    try:
        # Every range under way before the interrupt.
        assert srv.wait_for(lambda s: len(s.commands("RETR")) >= 6, timeout=60)
        run.proc.send_signal(signal.SIGTERM)
        run.finish(time.monotonic() - run.started + 30)
    finally:
        run.kill()
    assert run.proc.returncode != 0
    assert site.out_files() == {}


def test_digest_of_the_whole_file_is_checked(site, tmp_path):
    skip_on_windows()
    data = site.put("big", payload(SIZE, 4))
    srv = site.server(faults=[EVEN], extra_args=["--hash=SHA-256"])
    report = tmp_path / "run.jsonl"
    out, status = site.run(["-i", "-l%s" % report, "-j8", srv.host, ".", ".", "big", "big"], timeout=120)
    assert status == 0, out
    assert (site.out / "big").read_bytes() == data
    record = json.loads(report.read_text().splitlines()[-1])
    assert record["digest"]["algorithm"] == "sha256"
    assert record["connections"] == 6 and record["ranges"] >= 6
    assert record["outcome"] == "retrieved"


def test_a_digest_that_differs_leaves_no_output(site):
    skip_on_windows()
    site.put("big", payload(SIZE, 5))
    srv = site.server(faults=[EVEN, "digest-lie"], extra_args=["--hash=SHA-256"])
    out, status = site.run(["-i", "-j8", srv.host, ".", ".", "big", "big"], timeout=120)
    assert status == 1, out
    assert site.out_files() == {}


def test_a_file_replaced_between_ranges_is_never_assembled(site):
    skip_on_windows()
    site.put("big", payload(SIZE, 6))
    site.put("other", payload(SIZE, 7))
    os.utime(site.root / "other", (1_000_000_000, 1_000_000_000))
    # Once the first range's data connection closed, the file is a new
    # version of the same size: ranges already open read the old one.
    srv = site.server(faults=[UNEVEN, "replace-with=other@big#1"])
    out, status = site.run(["-j8", srv.host, ".", ".", "big", "big"], timeout=120)
    assert status == 1, out
    assert b"the file changed on the server while it was retrieved" in out
    assert site.out_files() == {}
    assert len(srv.commands("MDTM")) >= 2


def test_refused_rest_gives_one_stream(site):
    skip_on_windows()
    data = site.put("big", payload(SIZE, 8))
    srv = site.server(faults=["refuse-rest"])
    out, status = site.run(["-j8", srv.host, ".", ".", "big", "big"], timeout=120)
    assert status == 0, out
    assert b"big: the server refuses REST, so one connection retrieves it\n" in out
    assert (site.out / "big").read_bytes() == data
    assert leftovers(site) == []
    # The last RETR is the single stream, from byte 0, to the end.
    last = [t for t in srv.events("TRANSFER")][-1]
    assert last[1].split()[1:3] == [str(SIZE), "complete"]


def test_a_logon_limit_of_three_uses_three(site):
    skip_on_windows()
    data = site.put("big", payload(SIZE, 9))
    srv = site.server(faults=[EVEN, "logon-limit=3"])
    out, status = site.run(["-j8", srv.host, ".", ".", "big", "big"], timeout=120)
    assert status == 0, out
    assert (site.out / "big").read_bytes() == data
    assert re.search(rb"\d+ ranges over 3 connections", out), out
    assert len({sid for sid, _, _ in srv.commands("RETR")}) >= 3


@pytest.mark.parametrize("args", [["-j1"]], ids=["j1"])
def test_without_ranges_the_file_is_one_stream(site, args):
    data = site.put("big", payload(9 * MIB, 10))
    srv = site.server()
    out, status = site.run(args + [srv.host, ".", ".", "big", "big"], timeout=120)
    assert status == 0, out
    assert (site.out / "big").read_bytes() == data
    assert len(srv.commands("RETR")) == 1 and rest_retrs(srv) == 0
    assert b"ranges over" not in out


RANGE = SIZE // 6
CUT = 1_000_000


@pytest.mark.parametrize("fault", ["drop-data-after=%d@big#2" % CUT, "close-data-after=%d@big#4" % CUT],
                         ids=["reset", "closed"])
def test_a_range_cut_by_a_fault_is_resumed_with_retries(site, fault):
    """-r: the range whose data connection broke is fetched again from the
    byte where it broke, over a new logon; nothing before it again."""
    skip_on_windows()
    data = site.put("big", payload(SIZE, 14))
    srv = site.server(faults=[EVEN, fault])
    out, status = site.run(["-r", "-j8", srv.host, ".", ".", "big", "big"], timeout=120)
    assert status == 0, out
    assert (site.out / "big").read_bytes() == data
    assert leftovers(site) == []
    broke = re.search(rb"Recovering big: .* at byte (\d+); range resumed in \d+ s\n", out)
    assert broke is not None, out
    at = int(broke.group(1))
    # The cut range began at a multiple of the first ranges' size (a reset
    # may lose some of the bytes sent before it), and its rest was asked
    # for from exactly where the cut left it, once; no range twice.
    assert 0 < at % RANGE <= CUT
    offsets = retr_offsets(srv)
    assert offsets.count(at) == 1
    assert len(offsets) == len(set(offsets))
    # One new logon: the six connections and the one that broke, again.
    assert srv.logons() == 7


def test_ranges_that_keep_breaking_fail_within_the_retries(site):
    """Attempts that bring next to nothing use up -r's count: the file
    fails with one line and leaves nothing."""
    skip_on_windows()
    site.put("big", payload(SIZE, 15))
    srv = site.server(faults=["drop-data-after=1000@big"])
    out, status = site.run(["-r2", "-j8", srv.host, ".", ".", "big", "big"], timeout=120)
    assert status == 1, out
    assert site.out_files() == {}
    assert len(re.findall(rb"Recovering big: ", out)) == 2
    assert b"ranges over" in out


FACTS = ".big.pelmor-facts"
PART = ".big.pelmor-part"


def named_extents(site):
    """The whole extents the partial file's facts name: [(from, to)]."""
    text = (site.out / FACTS).read_text()
    record = [line for line in text.splitlines() if line.startswith("ranges")]
    assert len(record) == 1, text
    return [tuple(int(n) for n in item.split("-")) for item in record[0].split()[1:]]


def free_host(site):
    """A loopback address of this test's, to start its servers on one after
    another (a partial file's facts name the server)."""
    srv = site.server()
    srv.stop()
    return srv.host


def interrupt_with_record(site, host, cap, least, longest=0):
    """A -c -j8 run stopped by SIGTERM once its facts name at least least
    bytes whole, and an extent of at least longest; yields the extents they
    name then, and the partial file."""
    srv = site.server(host=host, faults=[cap])

    def named():
        try:
            extents = named_extents(site)
            return (sum(b - a for a, b in extents) >= least and
                    max([b - a for a, b in extents] + [0]) >= longest)
        except (OSError, AssertionError, ValueError):
            return False

    run = site.start(["-c", "-j8", srv.host, ".", ".", "big", "big"])
    try:
        assert srv.wait_for(lambda s: named(), timeout=60)
        run.proc.send_signal(signal.SIGTERM)
        run.finish(time.monotonic() - run.started + 30)
    finally:
        run.kill()
    srv.stop()
    assert run.proc.returncode != 0
    assert "big" not in site.out_files()
    extents = named_extents(site)
    part = (site.out / PART).read_bytes()
    return extents, part


@pytest.mark.parametrize("cap,least,longest", [("cap=1M", 2 * MIB, 0), ("cap=8M,1M", 0, RANGE)],
                         ids=["early", "a-range-whole"])
def test_an_interrupted_run_is_continued_with_only_the_missing_ranges(site, cap, least, longest):
    """SIGTERM, then -c -j8: the bytes the facts name are not fetched
    again, and what they name is the file's."""
    skip_on_windows()
    data = site.put("big", payload(SIZE, 16))
    host = free_host(site)
    extents, part = interrupt_with_record(site, host, cap, least, longest)
    for a, b in extents:
        assert part[a:b] == data[a:b]
    kept = sum(b - a for a, b in extents)
    assert least <= kept < SIZE
    srv = site.server(host=host, faults=[EVEN])
    out, status = site.run(["-c", "-j8", srv.host, ".", ".", "big", "big"], timeout=120)
    assert status == 0, out
    assert (site.out / "big").read_bytes() == data
    assert leftovers(site) == []
    assert b"Continuing big with %d bytes kept by an earlier run, %d to fetch\n" % (kept, SIZE - kept) in out
    offsets = retr_offsets(srv)
    # Every RETR begins in a hole, and each hole's start is asked for.
    assert offsets
    for at in offsets:
        assert not any(a <= at < b for a, b in extents), (at, extents)
    holes = []
    edge = 0
    for a, b in extents + [(SIZE, SIZE)]:
        if a > edge:
            holes.append(edge)
        edge = b
    assert set(holes) <= set(offsets)


@pytest.mark.parametrize("change,args", [("time", ["-c", "-j8"]), ("size", ["-c", "-j8"]), (None, ["-c"])],
                         ids=["time-changed", "size-changed", "one-stream"])
def test_a_partial_file_of_ranges_is_started_over_when_not_provable(site, change, args):
    """Facts that the server's file no longer has, or a run of one stream,
    which cannot know the holes: the file is fetched from byte 0, never
    assembled with the kept bytes."""
    skip_on_windows()
    data = site.put("big", payload(SIZE, 17))
    host = free_host(site)
    extents, _ = interrupt_with_record(site, host, "cap=1M", 2 * MIB)
    assert extents
    if change is not None:
        stat = os.stat(site.root / "big")
        # Other bytes throughout: any kept one used would show.
        data = site.put("big", payload(SIZE + (MIB if change == "size" else 0), 18))
        os.utime(site.root / "big", (stat.st_atime, stat.st_mtime - (3600 if change == "time" else 0)))
    srv = site.server(host=host, faults=[EVEN])
    out, status = site.run(args + [srv.host, ".", ".", "big", "big"], timeout=120)
    assert status == 0, out
    assert (site.out / "big").read_bytes() == data
    assert leftovers(site) == []
    assert b"Continuing" not in out
    assert 0 in retr_offsets(srv)


def test_a_partial_file_of_one_stream_is_resumed_by_one_stream(site):
    """-c -j8 over what a run of one stream kept: resumed as one stream
    resumes it, its last 64 KiB asked for again."""
    data = site.put("big", payload(SIZE, 19))
    host = free_host(site)
    first = site.server(host=host, faults=["close-data-after=5000000"])
    out, status = site.run(["-c", first.host, ".", ".", "big", "big"], timeout=120)
    assert status == 1, out
    first.stop()
    assert (site.out / PART).read_bytes() == data[:5000000]
    srv = site.server(host=host)
    out, status = site.run(["-c", "-j8", srv.host, ".", ".", "big", "big"], timeout=120)
    assert status == 0, out
    assert (site.out / "big").read_bytes() == data
    assert b"Continuing big from byte 5000000, kept by an earlier run" in out
    assert retr_offsets(srv) == [5000000 - 65536]


def test_a_small_file_is_one_stream(site):
    data = site.put("big", payload(8 * MIB - 1, 11))
    srv = site.server()
    out, status = site.run(["-j8", srv.host, ".", ".", "big", "big"], timeout=120)
    assert status == 0, out
    assert (site.out / "big").read_bytes() == data
    assert len(srv.commands("RETR")) == 1
