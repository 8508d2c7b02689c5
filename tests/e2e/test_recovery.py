"""-r: a fault that may pass is met by a new logon and a verified resume.

One table: the fault, the flags, and what must come of it: the exit status,
the output file (byte-identical, or none at all), how many logons and RETRs
the server saw, and the REST offsets it was sent (one list per logon that
sent one).  Nothing but the output file may be left in the run directory.
"""

import random
import re
from typing import NamedTuple, Optional

import pytest

import runner
from conftest import payload

SIZE = 300000
F = payload(SIZE, variant=15)
# For standard output, where the data and the lines share one stream: digits
# alone, so that every line can be told from the data.
_RND = random.Random(15)
DIGITS = bytes(_RND.choice(b"0123456789") for _ in range(SIZE))
# A recovery line starts a line of its own: after a dot, a line end comes first.
LINES = re.compile(rb"(Connecting to|Opening|Error [a-z]+|(?:\.\n)?Recovering) [^\n]*\n|done\n|\.")
OVERLAP = 64 * 1024
# A transfer closed cleanly after 100000 bytes resumes 64 KiB before them.
AFTER_CLEAN_CUT = 100000 - OVERLAP
# A reset may lose what was on its way (wine's WinINet often drops all of
# it): some bytes kept, and then a REST past 0, unless the recovery line
# says none had arrived.
SOME = "some"


class Row(NamedTuple):
    faults: list
    flags: list
    status: int
    complete: bool
    logons: int
    retrs: int
    rests: list            # per logon that sent REST: its offset, or SOME
    remote: str = "f"
    stdout: bool = False     # the file goes to standard output
    windows: Optional[dict] = None


ROWS = {
    "reset mid-file": Row(["drop-data-after=100000#1"], ["-r"], 0, True, 2, 2, [SOME]),
    "closed early with 426": Row(["close-data-after=100000#1"], ["-r"], 0, True, 2, 2,
                                 [AFTER_CLEAN_CUT]),
    "cut short with 226": Row(["short-226-after=100000#1"], ["-r"], 0, True, 2, 2,
                              [AFTER_CLEAN_CUT]),
    "control connection lost": Row(["drop-control-after=100000#1"], ["-r"], 0, True, 2, 2, [SOME]),
    "control connection reset under RETR": Row(["reset-on=RETR:1"], ["-r"], 0, True, 2, 2, []),
    # Whichever way the data connection is asked for: EPSV, PASV, PORT or EPRT.
    "control connection reset opening the data connection": Row(
        ["reset-on=EPSV:1", "reset-on=PASV:1", "reset-on=PORT:1", "reset-on=EPRT:1"], ["-r"], 0, True, 2, 1, []),
    "control connection reset under TYPE": Row(["reset-on=TYPE:1"], ["-r"], 0, True, 2, 1, []),
    "451 after the whole file": Row(["final-reply=451#1"], ["-R"], 0, True, 2, 2,
                                    [SIZE - OVERLAP]),
    # Each attempt brings 64 KiB and more that are new: none counts.
    "two breaks, each bringing bytes": Row(["close-data-after=100000#1", "close-data-after=200000#2"],
                                           ["-r0"], 0, True, 3, 3,
                                           [AFTER_CLEAN_CUT, AFTER_CLEAN_CUT + 200000 - OVERLAP]),
    "a break that brings under 64 KiB new counts": Row(
        ["close-data-after=100000#1", "close-data-after=100000#2"], ["-r0"], 1, False, 2, 2,
        [AFTER_CLEAN_CUT]),
    "REST refused": Row(["close-data-after=100000#1", "refuse-rest"], ["-r"], 0, True, 3, 2,
                        [AFTER_CLEAN_CUT]),
    "REST ignored": Row(["close-data-after=100000#1", "ignore-rest"], ["-r"], 0, True, 3, 3,
                        [AFTER_CLEAN_CUT]),
    "to standard output, closed early": Row(["close-data-after=100000#1"], ["-r"], 0, True, 2, 2,
                                           [AFTER_CLEAN_CUT], stdout=True),
    "to standard output, REST refused": Row(["close-data-after=100000#1", "refuse-rest"], ["-r"],
                                            0, True, 3, 2, [AFTER_CLEAN_CUT], stdout=True),
    "to standard output, REST ignored": Row(["close-data-after=100000#1", "ignore-rest"], ["-r"],
                                            0, True, 3, 3, [AFTER_CLEAN_CUT], stdout=True),
    "550 is not retried": Row([], ["-r"], 1, False, 1, 1, [], remote="nosuch"),
    # Every decimal form of the count is the count.
    "two breaks with -r00": Row(["close-data-after=100000#1", "close-data-after=200000#2"],
                                ["-r00"], 0, True, 3, 3,
                                [AFTER_CLEAN_CUT, AFTER_CLEAN_CUT + 200000 - OVERLAP]),
    "always breaks at byte 0": Row(["close-data-after=0"], ["-r2"], 1, False, 3, 3, []),
    "always breaks at byte 0, -r002": Row(["close-data-after=0"], ["-r002"], 1, False, 3, 3, []),
    "without -r nothing is retried": Row(["close-data-after=100000#1"], [], 1, False, 1, 1, []),
}


def rests_by_logon(srv):
    """The REST offsets each logon sent, in order, a repeat right after the
    same offset counted once (the layer sends it again before RETR)."""
    seen = {}
    for sid, _, arg in srv.commands("REST"):
        offsets = seen.setdefault(sid, [])
        if not offsets or offsets[-1] != int(arg):
            offsets.append(int(arg))
    return [offsets for _, offsets in sorted(seen.items(), key=lambda item: int(item[0]))]


@pytest.mark.parametrize("case", list(ROWS))
def test_recovery(site, case):
    row = ROWS[case]
    if runner.windows() and row.windows:
        row = row._replace(**row.windows)
    data = site.put("f", DIGITS if row.stdout else F)
    srv = site.server(faults=row.faults)
    target = [] if row.stdout else ["local"]
    out, status = site.run(row.flags + [srv.host, ".", ".", row.remote] + target, timeout=60)
    assert status == row.status, out[-2000:]
    if row.stdout:
        assert site.out_files() == {}
        assert LINES.sub(b"", runner.plain(out)) == (data if row.complete else b"")[:SIZE]
    else:
        assert site.out_files() == ({"local": data} if row.complete else {}), out[-2000:]
    assert srv.logons() == row.logons
    assert len(srv.commands("RETR")) == row.retrs
    rests = rests_by_logon(srv)
    if row.rests == [SOME] and "broke at byte 0;" in runner.text(out):
        row = row._replace(rests=[])
    assert len(rests) == len(row.rests), (rests, out[-1500:])
    for offsets, wanted in zip(rests, row.rests):
        assert len(offsets) == 1, rests
        if wanted == SOME:
            assert 0 < offsets[0] < SIZE
        else:
            assert offsets[0] == wanted
    recoveries = [line for line in runner.text(out).splitlines() if line.startswith("Recovering ")]
    # One line for each recovery, and each recovery logs on again.
    assert len(recoveries) == row.logons - 1, recoveries
    assert runner.text(out).endswith("done\n") == row.complete


@pytest.mark.parametrize("flags, logons", [(["-r"], 2), (["-r", "-j2"], 3)])
def test_list_goes_on_over_the_new_logon(site, flags, logons):
    """The control connection lost mid-file: that entry resumes over a new
    logon, and the rest of the list goes on (each connection of -j on its
    own)."""
    site.put("f", F)
    srv = site.server(faults=["drop-control-after=100000#1"])
    out, status = site.run(flags + [srv.host, ".", "."], stdin=b"f,a\nf,b\n", timeout=60)
    assert status == 0, out[-2000:]
    assert site.out_files() == {"a": F, "b": F}
    assert srv.logons() == logons
    assert len(srv.commands("RETR")) == 3
    assert any(int(arg) > 0 for _, _, arg in srv.commands("REST"))
    assert runner.text(out).count("done\n") == 2


# The first logon with -r: the server's fault, the flags, the exit status,
# how many control connections the server saw, and how many recoveries.
LOGONS = {
    "busy twice, then in": (["greeting-421-first=2"], ["-r"], 0, 3, 2),
    "busy more often than -r1 allows": (["greeting-421-first=2"], ["-r1"], 2, 2, 1),
    "busy, without -r": (["greeting-421-first=1"], [], 2, 1, 0),
    "refused (530) is final": (["refuse-logon"], ["-r"], 2, 1, 0),
}


@pytest.mark.parametrize("case", list(LOGONS))
def test_first_logon(site, case):
    faults, flags, status, connects, recoveries = LOGONS[case]
    data = site.put("f", F)
    srv = site.server(faults=faults)
    out, got = site.run(flags + [srv.host, ".", ".", "f", "local"], timeout=60)
    assert got == status, out
    assert srv.connects() == connects
    lines = runner.text(out).splitlines()
    assert [line for line in lines if line.startswith("Recovering the logon")] == [
        "Recovering the logon: the logon failed; attempt %d in %d s" % (n + 2, 2 ** n)
        for n in range(recoveries)]
    # A recovered logon says nothing more; one that is not recovered gives
    # the last failure's line, once.
    errors = [line for line in lines if line.startswith("Error opening connection")]
    assert len(errors) == (0 if status == 0 else 1), lines
    assert site.out_files() == ({"local": data} if status == 0 else {})


@pytest.mark.skipif(runner.windows(), reason="/dev/full is a POSIX device")
def test_a_local_write_failure_is_not_retried(site):
    site.put("f", F)
    srv = site.server()
    out, status = site.run(["-r", srv.host, ".", ".", "f", "/dev/full"], timeout=60)
    assert status == 1, out
    assert runner.text(out).endswith("Cannot write file /dev/full\n"), out
    assert len(srv.commands("RETR")) == 1
    assert srv.logons() == 1


# -r1 with -l, a file whose recovery ended in failure: the server's faults,
# and how the line of the attempt that ended it begins.  Its record holds
# that line, the one error line printed; the recovered attempt's failure is
# neither printed nor the record's.
GIVE_UPS = {
    "broken twice": (["drop-data-after=0"], "Error reading f: "),
    "broken, then the new logon reset": (["drop-data-after=0", "reset-connection=2"],
                                         "Error opening connection to "),
}


@pytest.mark.parametrize("case", list(GIVE_UPS))
def test_the_record_holds_the_line_of_the_attempt_that_ended_it(site, tmp_path, case):
    from test_check import read_report
    faults, begins = GIVE_UPS[case]
    site.put("f", F)
    srv = site.server(faults=faults)
    report = tmp_path / "r.jsonl"
    out, status = site.run(["-r1", "-l" + str(report), srv.host, ".", ".", "f", "local"], timeout=60)
    lines = runner.text(out).splitlines()
    assert status == 1, lines
    (record,) = read_report(report)
    assert record["outcome"] == "failed" and record["may_pass"] is True, record
    assert (record["attempts"], record["recoveries"]) == (2, 1), record
    assert record["failure"].startswith(begins), record
    assert [line for line in lines if line.startswith("Error ")] == [record["failure"]], lines
    assert srv.connects() == 2
