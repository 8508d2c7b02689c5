"""-c: a failed or interrupted retrieval keeps its data beside the output
file, with the facts of the remote file it began from; a later run with -c
resumes it, checked against the last 64 KiB, when the remote file is
unchanged, and fetches nothing for an output file that has the remote
file's size and time."""

import os
import signal
import socket
import struct
import subprocess
import time

import pytest

import runner
import test_parallel
from conftest import payload

SIZE = 3000000
F = payload(SIZE, variant=16)
# The same size, other bytes.
G = payload(SIZE, variant=17)
H = payload(SIZE // 2, variant=18)
OVERLAP = 64 * 1024
PART = ".local.pelmor-part"
FACTS = ".local.pelmor-facts"
# The interrupt a user gives: SIGTERM on POSIX; on Windows Ctrl-C, which
# wine makes of SIGINT.
INTERRUPT = signal.SIGINT if runner.windows() else signal.SIGTERM


def remote_time(site, name="f"):
    return int(os.stat(site.root / name).st_mtime)


def local_time(site, name="local"):
    return int(os.stat(site.out / name).st_mtime)


def all_read(host):
    """Whether every data connection of the server on host is established
    and holds no byte unread or unacknowledged, at either end: the client
    has read all that was sent (from /proc/net/tcp, where loopback shows
    both ends)."""
    want = socket.inet_aton(host)
    queues = []
    with open("/proc/net/tcp") as table:
        next(table)
        for line in table:
            fields = line.split()
            if fields[3] != "01":   # established
                continue
            for end in fields[1:3]:
                address, port = end.split(":")
                if struct.pack("<I", int(address, 16)) == want and int(port, 16) != 21:
                    queues.append(fields[4])
    return bool(queues) and all(q == "00000000:00000000" for q in queues)


def retrs_since(srv, before):
    """The REST offsets (None for none) of the RETRs after the first
    `before` commands of the server's log."""
    rests = []
    pending = {}
    for sid, verb, arg in srv.commands()[before:]:
        if verb == "REST":
            pending[sid] = int(arg)
        elif verb == "RETR":
            rests.append(pending.pop(sid, None))
    return rests


def test_interrupted_run_is_continued_then_skipped(site):
    """An interrupt mid-file keeps what arrived; the next run resumes it to
    a byte-identical file with the remote time; the third fetches nothing."""
    site.put("f", F)
    srv = site.server(faults=["stall-after=1000000#1"])
    args = ["-c", srv.host, ".", ".", "f", "local"]
    run = site.start(args)
    try:
        assert srv.wait_for(lambda s: s.commands("RETR"), timeout=30)
        # The server sends its 1,000,000 bytes at once, and stalls: the
        # interrupt comes once the program has read them all (or after a
        # minute, should it never).
        deadline = time.monotonic() + 60
        while time.monotonic() < deadline and not (srv.events("STALLED") and all_read(srv.host)):
            time.sleep(0.05)
        run.proc.send_signal(INTERRUPT)
        run.finish(time.monotonic() - run.started + 30)
    finally:
        run.kill()
    # What the program had been handed of the 1,000,000 bytes (a read
    # returns whole 16 KiB blocks) was kept, and nothing else.
    kept = site.out_files()[PART]
    assert 1000000 - 16384 <= len(kept) <= 1000000 and F.startswith(kept)
    assert sorted(site.out_files()) == [FACTS, PART]

    before = len(srv.commands())
    out, status = site.run(args, timeout=60)
    assert status == 0, out
    assert "Continuing f from byte %d, kept by an earlier run" % len(kept) in runner.text(out)
    assert site.out_files() == {"local": F}
    assert retrs_since(srv, before) == [len(kept) - OVERLAP]
    assert local_time(site) == remote_time(site)

    before = len(srv.commands())
    out, status = site.run(args)
    assert status == 0, out
    assert runner.text(out).endswith("local is up to date: it has the size and time of f\n")
    assert retrs_since(srv, before) == []
    assert site.out_files() == {"local": F}


# Between a first run that broke after 1,000,000 bytes and a second run with
# -c: what is done to the remote file, the faults of the second run's server,
# and the REST offsets of the second run's RETRs (None: from the start).
CHANGES = {
    "unchanged": (None, [], [1000000 - OVERLAP]),
    "another size": (H, [], [None]),
    "another time": (G, [], [None]),
    # Size and time kept: only the bytes sent again tell.
    "other bytes, the same size and time": ("same-facts", [], [1000000 - OVERLAP, None]),
    "no MDTM, unchanged": (None, ["no-mdtm"], [1000000 - OVERLAP]),
    "no MDTM, other bytes of the same size": ("same-facts", ["no-mdtm"], [1000000 - OVERLAP, None]),
}


@pytest.mark.parametrize("case", list(CHANGES))
def test_a_partial_file_is_resumed_only_when_it_is_the_file_start(site, case):
    change, faults, rests = CHANGES[case]
    site.put("f", F)
    first = site.server(faults=["close-data-after=1000000"] + faults)
    out, status = site.run(["-c", first.host, ".", ".", "f", "local"], timeout=60)
    assert status == 1, out
    assert site.out_files()[PART] == F[:1000000]
    first.stop()

    wanted = F
    if change == "same-facts":
        stat = os.stat(site.root / "f")
        wanted = site.put("f", G)
        os.utime(site.root / "f", (stat.st_atime, stat.st_mtime))
    elif change is not None:
        stat = os.stat(site.root / "f")
        wanted = site.put("f", change)
        os.utime(site.root / "f", (stat.st_atime, stat.st_mtime - 3600))
    # The same server: the partial file names the one it came from.
    srv = site.server(host=first.host, faults=faults)
    out, status = site.run(["-c", srv.host, ".", ".", "f", "local"], timeout=60)
    assert status == 0, out
    assert site.out_files() == {"local": wanted}
    assert retrs_since(srv, 0) == rests
    if "no-mdtm" in faults:
        # Without the remote time nothing is taken as up to date.
        out, status = site.run(["-c", srv.host, ".", ".", "f", "local"], timeout=60)
        assert status == 0, out
        assert retrs_since(srv, 0) == rests + [None]
    else:
        assert local_time(site) == remote_time(site)


def test_with_r_a_continued_file_is_resumed_again(site):
    """-c and -r combine: the run that continues a partial file breaks too,
    and resumes over a new logon from what it kept."""
    site.put("f", F)
    srv = site.server(faults=["close-data-after=1000000#1", "close-data-after=500000#2"])
    out, status = site.run(["-c", srv.host, ".", ".", "f", "local"], timeout=60)
    assert status == 1, out
    before = len(srv.commands())
    out, status = site.run(["-c", "-r", srv.host, ".", ".", "f", "local"], timeout=60)
    assert status == 0, out
    assert site.out_files() == {"local": F}
    first = 1000000 - OVERLAP
    assert retrs_since(srv, before) == [first, first + 500000 - OVERLAP]


def test_nothing_is_kept_without_a_byte_or_without_c(site):
    """A retrieval that brought no byte leaves nothing; without -c a broken
    retrieval leaves nothing either."""
    site.put("f", F)
    srv = site.server(faults=["close-data-after=0#1", "close-data-after=1000000#2"])
    out, status = site.run(["-c", srv.host, ".", ".", "f", "local"], timeout=60)
    assert status == 1, out
    assert site.out_files() == {}
    out, status = site.run([srv.host, ".", ".", "f", "local"], timeout=60)
    assert status == 1, out
    assert site.out_files() == {}


# On Windows the link is a Unix one, which wine follows although the
# program asks for the link itself.
@pytest.mark.parametrize("planted", [PART, FACTS], ids=["partial", "facts"])
def test_a_link_in_the_place_of_the_partial_file_is_not_followed(site, tmp_path, planted):
    """A link planted under the partial file's name (or its facts file's)
    is neither written through nor taken over nor removed: the file still
    arrives, and what the link names is untouched."""
    site.put("f", F)
    victim = tmp_path / "victim"
    victim.write_bytes(b"keep me")
    os.symlink(victim, site.out / planted)
    srv = site.server()
    out, status = site.run(["-c", srv.host, ".", ".", "f", "local"], timeout=60)
    assert status == 0, out
    assert (site.out / "local").read_bytes() == F
    assert victim.read_bytes() == b"keep me"
    assert os.path.islink(site.out / planted)


@pytest.mark.skipif(runner.windows(), reason=test_parallel.PYFTPDLIB_ACTIVE)
def test_a_parallel_list_continues_each_file(site):
    """-j3 -c: each entry that broke keeps its own partial file, and each is
    resumed by the next run."""
    files = {name: site.put(name, payload(SIZE, variant=20 + i)) for i, name in enumerate("abc")}
    srv = site.server(faults=["close-data-after=1000000#1"])
    listing = b"".join(b"%s,%s.out\n" % (n.encode(), n.encode()) for n in files)
    out, status = site.run(["-c", "-j3", srv.host, ".", "."], stdin=listing, timeout=60)
    assert status == 1, out
    assert {name: len(data) for name, data in site.out_files().items() if name.endswith("part")} == {
        ".%s.out.pelmor-part" % n: 1000000 for n in files}
    before = len(srv.commands())
    out, status = site.run(["-c", "-j3", srv.host, ".", "."], stdin=listing, timeout=60)
    assert status == 0, out
    assert site.out_files() == {"%s.out" % n: data for n, data in files.items()}
    assert retrs_since(srv, before) == [1000000 - OVERLAP] * 3


@pytest.mark.skipif(runner.windows(), reason="the Windows program goes on over the connection WinINet "
                    "kept: after a lost one only -r logs on again")
def test_after_a_lost_connection_the_next_file_is_known_as_well(site):
    """The control connection lost mid-file: the next entry, over a new
    logon (in ASCII, where SIZE is refused), still records its file's size,
    so the next run continues both broken files."""
    files = {"f": site.put("f", F), "g": site.put("g", G)}
    srv = site.server(faults=["drop-control-after=1000000@f#1", "close-data-after=1000000@g#1"])
    listing = b"f,a\ng,b\n"
    out, status = site.run(["-c", srv.host, ".", "."], stdin=listing, timeout=60)
    assert status == 1, out
    assert sorted(site.out_files()) == [".a.pelmor-facts", ".a.pelmor-part", ".b.pelmor-facts",
                                        ".b.pelmor-part"]
    before = len(srv.commands())
    out, status = site.run(["-c", srv.host, ".", "."], stdin=listing, timeout=60)
    assert status == 0, out
    assert site.out_files() == {"a": files["f"], "b": files["g"]}
    rests = retrs_since(srv, before)
    assert len(rests) == 2 and all(rest is not None and rest > 0 for rest in rests), rests


@pytest.mark.skipif(runner.windows() or os.geteuid() != 0, reason="needs root on POSIX to plant another user's files")
def test_another_users_partial_file_is_not_taken_over(site):
    """Another user's partial file and facts, whose last 64 KiB match: taken
    over, the bytes before them would pass unchecked into the file."""
    site.put("f", F)
    srv = site.server(faults=["close-data-after=1000000#1"])
    out, status = site.run(["-c", srv.host, ".", ".", "f", "local"], timeout=60)
    assert status == 1, out
    planted = bytearray(site.out_files()[PART])
    planted[1000:2000] = b"x" * 1000
    (site.out / PART).write_bytes(planted)
    for name in (PART, FACTS):
        os.chown(site.out / name, 65534, 65534)
    before = len(srv.commands())
    out, status = site.run(["-c", srv.host, ".", ".", "f", "local"], timeout=60)
    assert status == 0, out
    assert (site.out / "local").read_bytes() == F
    assert retrs_since(srv, before) == [None]
    assert (site.out / PART).read_bytes() == planted
