"""Faults of the server and of the network, one row of one table each: the
fault, what the command prints after its connecting line, its exit status,
what is left of the output file, and how long the run may take.

The command keeps its own time-outs (30 s to connect and log on, 60 s
without a byte afterwards), so the rows where the server stops answering
take that long.  They are started together, in the background, on one
xdist worker (the "stalls" group), while the other rows run elsewhere.

A row's `windows` states what the Windows program does instead (it runs on
WinINet, in active mode, and learns less of a broken transfer): fields that
differ, or a mark where the row cannot apply or a known fault shows.
"""

import math
import re
from typing import NamedTuple, Optional, Union

import pytest

import runner
from conftest import Site, payload
from runner import BLOCK, connecting, error_text, on_windows_skip, text

F = payload(100000, variant=7)        # 7 blocks
SLOW = b"0123456789abcdefghij"     # 20 bytes, one per 0.2 s with slow-bytes
REMOTE = {"f": F, "slow": SLOW}
ORIGINAL = b"the user's own file\n" * 100

# Texts of the POSIX layer for faults that WinINet does not report at all.
RESET = "The connection with the server was reset."
ENDED = "The connection with the server was ended before the transfer was complete."
TIMED_OUT = "The operation timed out."

PROMPT = (0, 20)      # a fault the command must notice at once
LOGON_STALL = (28, 45)     # the 30 s connect time-out covers the logon
RECEIVE_STALL = (58, 75)   # 60 s without a byte


class Rx:
    """A piece of the expected output given as a regular expression."""

    def __init__(self, pattern):
        self.pattern = pattern


def dots(most):
    """Between none and `most` progress dots: a fault can cut a block short."""
    return Rx(r"\.{0,%d}" % most)


def all_dots(data):
    return "." * math.ceil(len(data) / BLOCK)


class Row(NamedTuple):
    faults: list
    remote: str             # "f", "slow" or "nosuch"
    lines: list             # after the connecting line: texts ("{host}") and Rx
    status: int
    # The output file: "absent", "original", "complete", or a number: the
    # first so many bytes of the remote file.
    state: Union[str, int]
    seconds: tuple = PROMPT
    verbs: tuple = ()       # commands the server must have received, in order
    windows: Optional[object] = None   # dict of other fields, or a mark


def here(row):
    """The row as this platform's program must meet it."""
    if runner.windows() and isinstance(row.windows, dict):
        return row._replace(**row.windows)
    return row


def params(cases):
    marks = {case: FAULTS[case].windows for case in cases}
    return [pytest.param(case, marks=[marks[case]] if isinstance(marks[case], pytest.MarkDecorator)
                         else []) for case in cases]


def opening(remote):
    return "Opening %s\n" % remote


def logon_failed(message):
    return ["Error opening connection to {host}: ", message, "\n"]


def open_failed(remote, message):
    return [opening(remote), "Error opening %s: " % remote, message, "\n"]


def cut_short(remote, most, message):
    return [opening(remote), dots(most), "Error reading %s: " % remote, message, "\n"]


def arrives(remote):
    return [opening(remote), all_dots(REMOTE[remote]), "done\n"]


def arrives_cut(remote, size):
    """WinINet takes a data connection that ends early for the end of the
    file: what came is written, and the file is done."""
    return [opening(remote), "." * math.ceil(size / BLOCK), "done\n"]


# WinINet works in active mode (PORT), sends no SIZE, EPSV or PWD.
ACTIVE = ("PORT", "RETR")
ARRIVES_ON_WINDOWS = dict(lines=arrives("f"), status=0, state="complete", seconds=PROMPT,
                          verbs=ACTIVE)
CUT_ON_WINDOWS = dict(lines=arrives_cut("f", 40000), status=0, state=40000)
CRASHES = runner.DATA_RESET_CRASH
NO_DATA_TIME_OUT = on_windows_skip("wine's WinINet reads the data connection without a "
                                   "time-out, so the run waits as long as the server stalls")


LONG = 100 * 1024
# The server's text as the error-text buffer holds it: 255 characters at most.
BOUNDED_TEXT = Rx(r"[^\n]{20,255}")
# "Error opening <name>: " and such a text, with the short names used here.
MAX_LINE = 300

FAULTS = {
    # --- the logon ---------------------------------------------------------------
    "530 on PASS": Row(["refuse-logon"], "f", logon_failed(error_text("logon refused")), 2,
                       "absent"),
    "421 greeting": Row(["greeting-421"], "f", logon_failed(error_text("greeting 421")),
                        2, "original"),
    "control closed on USER": Row(["drop-control-on=USER"], "f",
                                  logon_failed(error_text("reset during logon")), 2, "absent"),
    "control closed on PASS": Row(["drop-control-on=PASS"], "f",
                                  logon_failed(error_text("reset during logon")), 2, "original"),
    "multi-line 230": Row(["multi-line=230"], "f", arrives("f"), 0, "complete"),
    "100 KB 530": Row(["refuse-logon", "long-reply=530:%d" % LONG], "f",
                      logon_failed(Rx(r"530 Login incorrect\. x+")), 2, "absent",
                      windows=dict(lines=logon_failed(error_text("100 KB 530")))),
    # --- opening the remote file ---------------------------------------------------
    "control closed on SIZE": Row(["drop-control-on=SIZE"], "f", open_failed("f", RESET),
                                  1, "original", windows=ARRIVES_ON_WINDOWS),
    "control closed on RETR": Row(["drop-control-on=RETR"], "f",
                                  open_failed("f", error_text("reset opening a file")),
                                  1, "absent", verbs=("SIZE", "RETR"), windows=dict(verbs=ACTIVE)),
    # The refused SIZE is not what went wrong.
    "control closed on RETR, SIZE refused": Row(["drop-control-on=RETR", "no-size"], "f",
                                                open_failed("f", error_text("reset opening a file")),
                                                1, "original", verbs=("SIZE", "RETR"),
                                                windows=dict(verbs=ACTIVE)),
    "421 on RETR": Row(["refuse=RETR:421"], "f",
                       open_failed("f", "421 Service not available, closing control connection."),
                       1, "original"),
    "450 on RETR": Row(["refuse=RETR:450"], "f",
                       open_failed("f", "450 Requested file action not taken."), 1, "original"),
    "multi-line 550": Row(["multi-line=550"], "nosuch",
                          open_failed("nosuch", error_text("no such file, multi-line 550")), 1,
                          "original"),
    "100 KB 550": Row(["long-reply=550:%d" % LONG], "nosuch",
                      open_failed("nosuch", BOUNDED_TEXT), 1, "original",
                      windows=dict(lines=open_failed("nosuch", error_text("100 KB 550")))),
    "multi-line replies throughout": Row(["multi-line=150,200,213,226,229,230,257,331"], "f",
                                         arrives("f"), 0, "complete"),
    "no EPSV, PASV works": Row(["no-epsv"], "f", arrives("f"), 0, "complete",
                               verbs=("EPSV", "PASV", "RETR"), windows=dict(verbs=ACTIVE)),
    "no SIZE": Row(["no-size"], "f", arrives("f"), 0, "complete"),
    "no passive mode": Row(["no-passive"], "f", open_failed("f", "502 Command not implemented."),
                           1, "original", verbs=("EPSV", "PASV"), windows=ARRIVES_ON_WINDOWS),
    "passive port closed": Row(["passive-to-closed-port"], "f",
                               open_failed("f", error_text("cannot connect")), 1, "absent",
                               verbs=("EPSV", "PASV"), windows=ARRIVES_ON_WINDOWS),
    # --- the transfer ----------------------------------------------------------------
    "data reset after 40000": Row(["drop-data-after=40000"], "f", cut_short("f", 3, RESET),
                                  1, "original", windows=CRASHES),
    "data reset at once": Row(["drop-data-after=0"], "f", cut_short("f", 0, RESET),
                              1, "absent", windows=CRASHES),
    "data closed after 40000, 426": Row(["close-data-after=40000"], "f",
                                        cut_short("f", 3, ENDED), 1, "original",
                                        windows=CUT_ON_WINDOWS),
    "data closed after 40000, 226": Row(["short-226-after=40000"], "f",
                                        cut_short("f", 3, ENDED), 1, "absent",
                                        windows=CUT_ON_WINDOWS),
    # WinINet reads the final reply as the file is released, and reports
    # nothing of it.
    "426 after all data": Row(["final-reply=426"], "f",
                              cut_short("f", 7, "426 Connection closed; transfer aborted."),
                              1, "original", windows=ARRIVES_ON_WINDOWS),
    "451 after all data": Row(["final-reply=451"], "f",
                              cut_short("f", 7, "451 Requested action aborted: local error in "
                                        "processing."), 1, "absent", windows=ARRIVES_ON_WINDOWS),
    # The data connection ends early and the final reply cannot be read:
    # the control connection is gone, as in the row after this one.
    "control closed mid-transfer": Row(["drop-control-after=40000"], "f",
                                       cut_short("f", 3, RESET), 1, "original",
                                       windows=CUT_ON_WINDOWS),
    "control closed before the 226": Row(["drop-control-after=100000"], "f",
                                         cut_short("f", 7, RESET), 1, "absent",
                                         windows=ARRIVES_ON_WINDOWS),
    "slow but steady": Row(["slow-bytes"], "slow",
                           [opening("slow"), runner.trickled_dots(SLOW, len(SLOW)), "done\n"],
                           0, "complete", seconds=(3, 20)),
    # --- the server stops answering ----------------------------------------------------
    # WinINet waits 30 s for a reply; after a greeting that never came it
    # logs on all the same.
    "no greeting": Row(["stall-greeting"], "f", logon_failed(TIMED_OUT), 2, "absent",
                       LOGON_STALL, windows=dict(lines=arrives("f"), status=0, state="complete")),
    "no reply to USER": Row(["stall-on=USER"], "f", logon_failed(error_text("logon timed out")),
                            2, "original", LOGON_STALL),
    "no reply to PWD, after the logon": Row(["stall-on=PWD"], "f", logon_failed(TIMED_OUT),
                                            2, "absent", LOGON_STALL, windows=ARRIVES_ON_WINDOWS),
    "no reply to EPSV": Row(["stall-on=EPSV"], "f", open_failed("f", TIMED_OUT), 1,
                            "original", RECEIVE_STALL, windows=ARRIVES_ON_WINDOWS),
    "no reply to RETR": Row(["stall-on=RETR", "no-size"], "f",
                            open_failed("f", error_text("no reply to RETR")), 1, "absent",
                            RECEIVE_STALL, verbs=("RETR",), windows=dict(seconds=LOGON_STALL)),
    "stall before the first byte": Row(["stall-after=0"], "f", cut_short("f", 0, TIMED_OUT),
                                       1, "original", RECEIVE_STALL, windows=NO_DATA_TIME_OUT),
    "stall mid-transfer": Row(["stall-after=40000"], "f", cut_short("f", 3, TIMED_OUT), 1,
                              "absent", RECEIVE_STALL, windows=NO_DATA_TIME_OUT),
    # WinINet waits 30 s for the final reply as the file is released.
    "no final reply": Row(["no-final-reply"], "f", cut_short("f", 7, TIMED_OUT), 1,
                          "original", RECEIVE_STALL,
                          windows=dict(ARRIVES_ON_WINDOWS, seconds=LOGON_STALL)),
}

STALLS = [case for case, row in FAULTS.items() if here(row).seconds[0] >= LOGON_STALL[0]]
PROMPT_CASES = [case for case in FAULTS if case not in STALLS]


def prepare(site, row):
    for name, data in REMOTE.items():
        site.put(name, data)
    if row.state == "original":
        (site.out / "local").write_bytes(ORIGINAL)
    srv = site.server(faults=row.faults)
    return srv, [srv.host, ".", ".", row.remote, "local"]


def expectation(host, row):
    """A pattern for standard output in text() form."""
    pattern = re.escape(connecting(host, "anonymous"))
    for part in row.lines:
        if isinstance(part, Rx):
            pattern += part.pattern
        else:
            pattern += re.escape(part.format(host=host))
    return pattern


def in_order(wanted, verbs):
    """True when wanted occur in verbs in that order (others may come between)."""
    rest = iter(verbs)
    return all(any(v == w for v in rest) for w in wanted)


def check(row, site, srv, result, elapsed):
    out, status = result
    assert re.fullmatch(expectation(srv.host, row), text(out)), out[:1000]
    assert status == row.status
    assert row.seconds[0] <= elapsed <= row.seconds[1], elapsed
    if row.state == "complete":
        expected_files = {"local": REMOTE[row.remote]}
    elif isinstance(row.state, int):
        expected_files = {"local": REMOTE[row.remote][:row.state]}
    else:
        expected_files = {"absent": {}, "original": {"local": ORIGINAL}}[row.state]
    assert site.out_files() == expected_files, "temporary file left or target harmed"
    # However long the server's replies, the lines printed stay bounded.
    assert max(len(line) for line in text(out).split("\n")) <= MAX_LINE
    verbs = [c[1] for c in srv.commands()]
    assert in_order(row.verbs, verbs), verbs
    if row.status == 2:
        assert "RETR" not in verbs


@pytest.mark.parametrize("case", params(PROMPT_CASES))
def test_fault(site, case):
    row = here(FAULTS[case])
    srv, args = prepare(site, row)
    started = runner.Started(args, cwd=site.out)
    result = started.finish(timeout=row.seconds[1] + 10)
    check(row, site, srv, result, started.elapsed)


@pytest.fixture(scope="module")
def stalled(tmp_path_factory):
    """Every stall row started at once: {case: (site, server, run)}."""
    runs = {}
    try:
        for case in STALLS:
            if runner.windows() and isinstance(FAULTS[case].windows, pytest.MarkDecorator):
                continue
            site = Site(tmp_path_factory.mktemp("stall"))
            srv, args = prepare(site, here(FAULTS[case]))
            runs[case] = (site, srv, site.start(args))
        yield runs
    finally:
        for site, _, run in runs.values():
            run.kill()
            site.stop()


@pytest.mark.xdist_group("stalls")
@pytest.mark.parametrize("case", params(STALLS))
def test_stall(stalled, case):
    row = here(FAULTS[case])
    site, srv, run = stalled[case]
    result = run.finish(timeout=row.seconds[1] + 10)
    check(row, site, srv, result, run.elapsed)
