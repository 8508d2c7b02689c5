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
