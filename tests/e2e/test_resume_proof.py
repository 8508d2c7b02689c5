"""A resume is taken only where it is proved: the remote size is known and
the size and modification time are those the kept bytes came with; a server
that ignored REST is caught by the byte count and the bytes compared.
Whatever the server does, a file that ends "done" (exit 0) is exactly one
version of the remote file, and one that fails (exit 1) leaves the user's
file as it was.

One table: the server's files, its faults, the flags, where the data goes,
and the one outcome that is right: the version the output must hold, or
None for a failure.
"""

import os
import re
import time
from typing import NamedTuple, Optional

import pytest

import runner
from conftest import payload

MIB = 1 << 20
OVERLAP = 64 * 1024

# Data that repeats: 1 MiB of zeros, then 1 MiB of noise.  Kept bytes inside
# the zeros look like the file's start.
ZEROS = bytes(MIB) + payload(MIB, variant=40)

# Two versions of one file that share a long middle: version 1 is X+A+B,
# version 2 Y+A+C, of the same size; BIGGER is version 2 with more after it.
X, A, B = payload(100000, 41), payload(400000, 42), payload(100000, 43)
Y, C = payload(100000, 44), payload(100000, 45)
V1 = X + A + B
V2 = Y + A + C
BIGGER = V2 + payload(50000, 46)
# Digits alone, for standard output, where data and lines share a stream.
DIGITS1 = bytes(b"0123456789"[b % 10] for b in V1)
DIGITS2 = bytes(b"0123456789"[b % 10] for b in V2)
DIGIT_ZEROS = b"0" * MIB + bytes(b"0123456789"[b % 10] for b in ZEROS[MIB:])

# What the user's file holds before the run.
OLD = b"the user's own file\n"

# The versions a row's server holds: the file "f" first, then "v2" (the
# version that replace-with puts in place), with the times they carry.
VERSION_TIME = 1700000000


class Row(NamedTuple):
    first: bytes                   # "f" as the run begins
    faults: list
    flags: list
    wanted: Optional[bytes]        # the one right output; None: exit 1, the file as it was
    second: Optional[bytes] = None  # "v2", which replace-with puts in place
    stdout: bool = False
    windows: Optional[dict] = None


# A break inside A, after the first attempt; the new version in place before the next.
BREAK = "close-data-after=300000#1"
CHANGE = "replace-with=v2#1"
IGNORED = "ignore-rest"
NO_SIZE = ["no-size", "no-size-in-150"]

ROWS = {
    # Kept bytes inside the zeros, REST ignored, no size to count against:
    # the overlap alone cannot tell, so nothing is resumed.
    "zeros, REST ignored, no size known": Row(
        ZEROS, ["close-data-after=500000#1", IGNORED] + NO_SIZE, ["-r"], ZEROS),
    "zeros, REST ignored, size known": Row(
        ZEROS, ["close-data-after=500000#1", IGNORED], ["-r"], ZEROS),
    "zeros, reset, REST ignored, no size known": Row(
        ZEROS, ["drop-data-after=500000#1", IGNORED] + NO_SIZE, ["-r"], ZEROS),
    "zeros, REST ignored, no size, standard output": Row(
        DIGIT_ZEROS, ["close-data-after=500000#1", IGNORED] + NO_SIZE, ["-r"], None, stdout=True),
    "zeros, REST ignored, size known, standard output": Row(
        DIGIT_ZEROS, ["close-data-after=500000#1", IGNORED], ["-r"], DIGIT_ZEROS, stdout=True),
    "zeros, REST ignored, size known, -c": Row(
        ZEROS, ["close-data-after=500000#1", IGNORED], ["-c", "-r"], ZEROS),
    # Another version between two attempts of -r: fetched again whole.
    "new version of the same size between attempts": Row(V1, [BREAK, CHANGE], ["-r"], V2, V2),
    "new version of another size between attempts": Row(V1, [BREAK, CHANGE], ["-r"], BIGGER, BIGGER),
    "new version, no size in the 150": Row(V1, [BREAK, CHANGE, "no-size-in-150"], ["-r"], V2, V2),
    "new version of another size, -c -r2": Row(V1, [BREAK, CHANGE], ["-c", "-r2"], BIGGER, BIGGER),
    "new version of the same size, -c -r2": Row(V1, [BREAK, CHANGE], ["-c", "-r2"], V2, V2),
    "new version of the same size, standard output": Row(
        DIGITS1, [BREAK, CHANGE], ["-r"], None, DIGITS2, stdout=True),
    # No SIZE: a resume cannot be proved, the file starts over.
    "no SIZE, the 150 tells the size": Row(V1, [BREAK, "no-size"], ["-r"], V1),
    "no size at all": Row(V1, [BREAK] + NO_SIZE, ["-r"], V1),
    "no MDTM, unchanged": Row(V1, [BREAK, "no-mdtm"], ["-r"], V1),
    "no MDTM, another size between attempts": Row(V1, [BREAK, CHANGE, "no-mdtm"], ["-r"], BIGGER, BIGGER),
    # A few new bytes per connection: each attempt counts as one that
    # brought nothing, so -r1 ends after two.
    "trickle": Row(V1, ["trickle=5"], ["-r1"], None),
    "trickle of under 64 KiB, -r1": Row(V1, ["trickle=60000"], ["-r1"], None),
}


def recovery_lines(out):
    return [line for line in runner.text(out).splitlines() if line.startswith("Recovering ")]


LINES = re.compile(rb"(Connecting to|Opening|Error [a-z]+|Continuing|(?:\.\n)?(?:Recovering|Cannot resume)) "
                   rb"[^\n]*\n|done\n|\.")


@pytest.mark.parametrize("case", list(ROWS))
def test_only_a_proved_resume_is_taken(site, case):
    row = ROWS[case]
    if runner.windows() and row.windows:
        row = row._replace(**row.windows)
    site.put("f", row.first)
    os.utime(site.root / "f", (VERSION_TIME, VERSION_TIME))
    if row.second is not None:
        site.put("v2", row.second)
        os.utime(site.root / "v2", (VERSION_TIME + 3600, VERSION_TIME + 3600))
    srv = site.server(faults=row.faults)
    if not row.stdout:
        (site.out / "local").write_bytes(OLD)
    target = [] if row.stdout else ["local"]
    out, status = site.run(row.flags + [srv.host, ".", ".", "f"] + target, timeout=120)
    text = runner.text(out)
    assert status == (0 if row.wanted is not None else 1), text[-2000:]
    assert text.endswith("done\n") == (row.wanted is not None), text[-2000:]
    if row.stdout:
        data = LINES.sub(b"", runner.plain(out))
        if row.wanted is not None:
            assert data == row.wanted
        else:
            # What was given out is the start of the version it began from.
            assert row.first.startswith(data), (len(data), text[-1000:])
    else:
        files = site.out_files()
        assert files.pop("local") == (row.wanted if row.wanted is not None else OLD), text[-2000:]
        if row.wanted is not None:
            assert files == {}
    # Each recovery is one line and a new logon, and nothing else of it is
    # printed.
    assert len(recovery_lines(out)) == srv.logons() - 1, text[-2000:]
    if row.wanted is not None:
        assert "Error" not in text, text[-2000:]


BIG = payload(600000, variant=47)
SMALL = payload(1000, variant=48)


@pytest.mark.parametrize("exists", [False, True], ids=["new", "existing"])
@pytest.mark.parametrize("first, later", [("out", "./out"), ("sub/../o2", "o2"), ("./sub/../o2", "sub/../o2")],
                         ids=["dot slash", "dot dot", "both spelled"])
def test_one_output_spelled_two_ways_ends_with_the_later_entry(site, first, later, exists):
    """Entries of one -j list that name one file, however spelled, run in
    list order: the file ends with the later entry's data, although the
    earlier entry takes longer."""
    site.put("big", BIG)
    site.put("small", SMALL)
    (site.out / "sub").mkdir()
    name = os.path.normpath(later)
    if exists:
        (site.out / name).write_bytes(OLD)
    srv = site.server(faults=["pause-after=100000:1.5@big"])
    out, status = site.run(["-j2", srv.host, ".", "."], stdin=("big,%s\nsmall,%s\n" % (first, later)).encode(),
                           timeout=60)
    assert status == 0, runner.text(out)
    files = site.out_files()
    assert files.pop("sub") is None
    assert files == {name: SMALL}, runner.text(out)


@pytest.mark.parametrize("faults", [["close-data-after=100000#1"], ["close-data-after=100000#1", "refuse-rest"]],
                         ids=["resumed", "REST refused"])
def test_a_device_is_recovered_like_standard_output(site, faults):
    """A device cannot be read back or emptied: its last 64 KiB are kept in
    memory, and a server that will not restart is passed over from byte 0."""
    site.put("f", V1)
    srv = site.server(faults=faults)
    out, status = site.run(["-r", srv.host, ".", ".", "f", runner.NULL_DEVICE], timeout=60)
    text = runner.text(out)
    assert status == 0, text
    assert text.endswith("done\n") and "Cannot write" not in text, text
    assert len(recovery_lines(out)) == srv.logons() - 1 == len(faults), text
    assert site.out_files() == {}


def test_a_refused_new_logon_is_worded_for_what_happened(site):
    """The server drops the connection mid-file and then resets the next
    one, as a server being restarted does: the second recovery says the
    server could not be reached, not that a connection broke at a byte, and
    no error line of a recovered step is shown."""
    site.put("f", V1)
    srv = site.server(faults=["drop-control-after=100000#1", "reset-connection=2"])
    out, status = site.run(["-r", srv.host, ".", ".", "f", "local"], timeout=60)
    text = runner.text(out)
    assert status == 0, text
    assert site.out_files() == {"local": V1}
    lines = recovery_lines(out)
    assert len(lines) == 2, text
    assert re.fullmatch(r"Recovering f: the connection broke at byte \d+; attempt 2 in 1 s", lines[0]), lines
    assert lines[1] == "Recovering f: the server could not be reached; attempt 3 in 2 s", lines
    assert "Error" not in text and text.count("Opening f") == 1, text


# -c across runs: a first run breaks inside A and keeps its bytes; then the
# remote file is changed (or not), or the partial file grown; the second
# run, with the faults given, must end with exactly the remote file.
# (first version, change, faults of both runs, faults of the second run,
# the line the second run must print)
CONTINUED = {
    "unchanged": (V1, None, [], [], "Continuing f from byte 300000, kept by an earlier run"),
    "same size, another time": (V1, V2, [], [], None),
    "another size": (V1, BIGGER, [], [], None),
    "no SIZE either time": (V1, None, ["no-size"], [],
                            "Starting f over from byte 0: the server gives no size to resume by"),
    "zeros, no SIZE, REST ignored": (ZEROS, None, ["no-size"], [IGNORED],
                                     "Starting f over from byte 0: the server gives no size to resume by"),
    "partial file longer than the remote file": (V1, "longer", [], [],
                                                 "Starting f over from byte 0: more bytes are kept than the "
                                                 "file holds"),
}


@pytest.mark.parametrize("case", list(CONTINUED))
def test_a_partial_file_of_an_earlier_run_is_resumed_only_when_proved(site, case):
    first, change, faults, later, line = CONTINUED[case]
    site.put("f", first)
    os.utime(site.root / "f", (VERSION_TIME, VERSION_TIME))
    srv = site.server(faults=["close-data-after=300000"] + faults)
    out, status = site.run(["-c", srv.host, ".", ".", "f", "local"], timeout=60)
    assert status == 1, runner.text(out)
    part = site.out / ".local.pelmor-part"
    assert part.read_bytes() == first[:300000]
    host = srv.host
    srv.stop()
    wanted = first
    if change == "longer":
        part.write_bytes(first + b"more")
    elif change is not None:
        wanted = site.put("f", change)
        os.utime(site.root / "f", (VERSION_TIME + 3600, VERSION_TIME + 3600))
    srv = site.server(host=host, faults=faults + later)
    out, status = site.run(["-c", srv.host, ".", ".", "f", "local"], timeout=60)
    text = runner.text(out)
    assert status == 0, text
    assert site.out_files() == {"local": wanted}, text
    if line is not None:
        assert line + "\n" in text, text
    assert "Continuing" not in text or case == "unchanged", text
    assert "differed" not in text, text


def test_a_partial_file_of_another_version_than_its_facts_is_not_kept(site):
    """-c -r0: the file changes after the first attempt, the second starts
    over and breaks too.  What it kept is of the new version while the
    facts file tells the old one, so nothing is left for a later run."""
    site.put("f", V1)
    os.utime(site.root / "f", (VERSION_TIME, VERSION_TIME))
    site.put("v2", V2)
    os.utime(site.root / "v2", (VERSION_TIME + 3600, VERSION_TIME + 3600))
    (site.out / "local").write_bytes(OLD)
    srv = site.server(faults=[BREAK, CHANGE, "close-data-after=300000#2"])
    out, status = site.run(["-c", "-r0", srv.host, ".", ".", "f", "local"], timeout=60)
    text = runner.text(out)
    assert status == 1, text
    assert "Starting f over from byte 0: it changed on the server\n" in text, text
    assert site.out_files() == {"local": OLD}, text
