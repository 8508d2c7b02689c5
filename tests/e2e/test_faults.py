"""Faults of the server and of the network, one row of one table each: the
fault, what the command prints after its connecting line, its exit status,
what is left of the output file, and how long the run may take.

The rows where the server stops answering run with -t2: 1 s to connect
and log on, 2 s without a byte afterwards (on Windows the command's stall
guard after 2 s and 3 s), which ends them well before the default time-outs
would.  One of them keeps the default time-outs (30 s to
connect and log on, 60 s without a byte), to show that they hold without -t.
They are started together, in the background, on one xdist worker (the
"stalls" group), while the other rows run elsewhere.

Each row holds one outcome for both programs: a transfer the server cut
short is an error, exit status 1, the user's file as it was, on Windows as
on POSIX.  What differs on Windows is stated with the row: the platform's
error texts (runner.ERROR_TEXTS), the commands WinINet sends (active mode,
no SIZE, EPSV or PWD: a fault on a command it never sends never meets it,
and the file arrives), and wine's own 30 s wait for a reply.
"""

import math
import re
from typing import NamedTuple, Optional, Union

import pytest

import runner
import test_check
from conftest import Site, payload
from runner import BLOCK, connecting, error_text, text

F = payload(100000, variant=7)        # 7 blocks
SLOW = b"0123456789abcdefghij"     # 20 bytes, one per 0.2 s with slow-bytes
# A name that holds a count of its own, larger than the file.
NAMED = "n (999999 bytes)"
REMOTE = {"f": F, "slow": SLOW, NAMED: F}
ORIGINAL = b"the user's own file\n" * 100

TIMED_OUT = runner.TIMED_OUT

PROMPT = (0, 20)      # a fault the command must notice at once
LOGON_STALL = (28, 45)     # the 30 s connect time-out covers the logon
RECEIVE_STALL = (58, 75)   # 60 s without a byte (65 s on Windows)
# With -t2: a stall fails after at least -t2's time-out, and well before the
# default one's (28 s), on Windows too: the rest is room for a loaded machine.
SHORT_TIMEOUT = "-t2"
SHORTENED = {LOGON_STALL: (0.8, 20), RECEIVE_STALL: (1.8, 20)}
# The row that keeps the default time-outs.
DEFAULT_TIMEOUT_ROW = "connection never accepted"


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
    windows: Optional[dict] = None   # fields that differ on Windows
    # Fields that differ on Windows with -t2 (else those of `windows`).
    short_windows: Optional[dict] = None
    flags: tuple = ()       # the command's flags


def here(row, short=False):
    """The row as this platform's program must meet it; short: run with -t2,
    which brings a stall row's time-outs down to seconds."""
    if short:
        row = row._replace(seconds=SHORTENED.get(row.seconds, row.seconds))
    windows = row.short_windows if short and row.short_windows is not None else row.windows
    if runner.windows() and windows:
        return row._replace(**windows)
    return row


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


# WinINet works in active mode (PORT) and sends no SIZE, EPSV or PWD: a fault
# on one of those never meets it, and the file arrives.
ACTIVE = ("PORT", "RETR")
NOT_MET_ON_WINDOWS = dict(lines=arrives("f"), status=0, state="complete", seconds=PROMPT,
                          verbs=ACTIVE)
# wine's WinINet gives up on a reply after 30 s.
WINE_REPLY_WAIT = dict(seconds=LOGON_STALL)


LONG = 100 * 1024
# The server's text as the error-text buffer holds it: 255 characters at most.
BOUNDED_TEXT = Rx(r"[^\n]{20,255}")
# "Error opening <name>: " and such a text, with the short names used here.
MAX_LINE = 300

FAULTS = {
    # --- the logon ---------------------------------------------------------------
    "530 on PASS": Row(["refuse-logon"], "f", logon_failed("530 Login incorrect."), 2, "absent"),
    "421 greeting": Row(["greeting-421"], "f",
                        logon_failed("421 Service not available, closing control connection."),
                        2, "original"),
    "control closed on USER": Row(["drop-control-on=USER"], "f",
                                  logon_failed(error_text("reset during logon")), 2, "absent"),
    "control closed on PASS": Row(["drop-control-on=PASS"], "f",
                                  logon_failed(error_text("reset during logon")), 2, "original"),
    "multi-line 230": Row(["multi-line=230"], "f", arrives("f"), 0, "complete"),
    # An answer no logon goes on from is a refusal in the server's words,
    # never tried again.
    "314 to USER": Row(["refuse=USER:314"], "f", logon_failed("314 Injected failure."), 2, "absent",
                       flags=("-r2",)),
    "314 to PASS": Row(["refuse=PASS:314"], "f", logon_failed("314 Injected failure."), 2, "original",
                       flags=("-r2",)),
    "100 KB 530": Row(["refuse-logon", "long-reply=530:%d" % LONG], "f",
                      logon_failed(error_text("100 KB 530") or Rx(r"530 Login incorrect\. x+")), 2,
                      "absent"),
    # --- opening the remote file ---------------------------------------------------
    # A file whose 150 names its size is asked for without SIZE.
    "control closed on SIZE": Row(["drop-control-on=SIZE"], "f", arrives("f"), 0, "complete",
                                  verbs=("EPSV", "RETR"), windows=NOT_MET_ON_WINDOWS),
    # Where the 150 names none, SIZE follows the transfer.
    "control closed on SIZE, no size in the 150": Row(["drop-control-on=SIZE", "no-size-in-150"], "f",
                                                      arrives("f"), 0, "complete", verbs=("RETR", "SIZE"),
                                                      windows=NOT_MET_ON_WINDOWS),
    "control closed on RETR": Row(["drop-control-on=RETR"], "f",
                                  open_failed("f", error_text("reset opening a file")),
                                  1, "absent", verbs=("RETR",), windows=dict(verbs=ACTIVE)),
    # The refused SIZE is not what went wrong.
    "control closed on RETR, SIZE refused": Row(["drop-control-on=RETR", "no-size"], "f",
                                                open_failed("f", error_text("reset opening a file")),
                                                1, "original", verbs=("RETR",),
                                                windows=dict(verbs=ACTIVE)),
    "421 on RETR": Row(["refuse=RETR:421"], "f",
                       open_failed("f", "421 Service not available, closing control connection."),
                       1, "original"),
    # A final reply to a transfer ends it at once, well within the 65 s of
    # the Windows stall guard: in place of the 150, and right after it with
    # the data connection closed unused.
    "425 on RETR": Row(["refuse=RETR:425"], "f", open_failed("f", error_text("425 on RETR")), 1, "original"),
    "150, then 425 on RETR": Row(["refuse-after-150=RETR:425"], "f",
                                 cut_short("f", 0, "425 Can't open data connection."), 1, "original"),
    "150, then 421 on RETR": Row(["refuse-after-150=RETR:421"], "f",
                                 cut_short("f", 0, "421 Service not available, closing control connection."),
                                 1, "original"),
    "450 on RETR": Row(["refuse=RETR:450"], "f",
                       open_failed("f", "450 Requested file action not taken."), 1, "original"),
    # A refusal that may pass is tried again, and told as what it is.
    "450 on RETR, -r1": Row(["refuse=RETR:450"], "f",
                            [opening("f"), "Recovering f: the server refused the transfer for now (450 Requested "
                             "file action not taken.) at byte 0; attempt 2 in 1 s\n",
                             "Error opening f: 450 Requested file action not taken.\n"], 1, "original",
                            verbs=("RETR", "RETR"), flags=("-r1",)),
    # An answer no transfer goes on from is a refusal, never tried again.
    "314 to TYPE": Row(["refuse=TYPE:314"], "f", open_failed("f", "314 Injected failure."), 1, "absent",
                       verbs=("TYPE",), flags=("-r2",)),
    "314 to RETR": Row(["refuse=RETR:314"], "f", open_failed("f", "314 Injected failure."), 1, "original",
                       verbs=("RETR",), flags=("-r2",)),
    # The size is read after the name the 150 echoes: the name's own count
    # is not the size, and the server's count after it is.
    "150 echoes a name holding a count, no count after it": Row(
        ["name-in-150", "no-size-in-150"], NAMED, arrives(NAMED), 0, "complete", verbs=("RETR", "SIZE")),
    "150 echoes a name holding a count, data short of the count after it": Row(
        ["name-in-150", "short-226-after=40000"], NAMED,
        cut_short(NAMED, 3, error_text("data ended early, 226")), 1, "absent"),
    "multi-line 550": Row(["multi-line=550"], "nosuch",
                          open_failed("nosuch", error_text("no such file, multi-line 550")), 1,
                          "original"),
    "100 KB 550": Row(["long-reply=550:%d" % LONG], "nosuch",
                      open_failed("nosuch", error_text("100 KB 550") or BOUNDED_TEXT), 1,
                      "original"),
    "multi-line replies throughout": Row(["multi-line=150,200,213,226,229,230,257,331"], "f",
                                         arrives("f"), 0, "complete"),
    "no EPSV, PASV works": Row(["no-epsv"], "f", arrives("f"), 0, "complete",
                               verbs=("EPSV", "PASV", "RETR"), windows=dict(verbs=ACTIVE)),
    "no SIZE": Row(["no-size"], "f", arrives("f"), 0, "complete"),
    "no size in the 150": Row(["no-size-in-150"], "f", arrives("f"), 0, "complete"),
    "no passive mode": Row(["no-passive"], "f",
                           open_failed("f", "The server refuses passive mode (EPSV and PASV: 502 Command not"
                                            " implemented.); -a retrieves in active mode"),
                           1, "original", verbs=("EPSV", "PASV"), windows=NOT_MET_ON_WINDOWS),
    "passive port closed": Row(["passive-to-closed-port"], "f",
                               open_failed("f", error_text("cannot connect")), 1, "absent",
                               verbs=("EPSV", "PASV"), windows=NOT_MET_ON_WINDOWS),
    # --- the transfer ----------------------------------------------------------------
    "data reset after 40000": Row(["drop-data-after=40000"], "f",
                                  cut_short("f", 3, error_text("data reset")), 1, "original"),
    "data reset at once": Row(["drop-data-after=0"], "f", cut_short("f", 0, error_text("data reset")),
                              1, "absent"),
    "data closed after 40000, 426": Row(["close-data-after=40000"], "f",
                                        cut_short("f", 3, error_text("data ended early, 426")), 1,
                                        "original"),
    # A server that lies: the count falls short of the size in its 150.
    "data closed after 40000, 226": Row(["short-226-after=40000"], "f",
                                        cut_short("f", 3, error_text("data ended early, 226")), 1,
                                        "absent"),
    # ... and of the size that SIZE gives, when the 150 names none.
    "data closed after 40000, 226, no size in the 150": Row(
        ["short-226-after=40000", "no-size-in-150"], "f",
        cut_short("f", 3, error_text("data ended early, 226")), 1, "original"),
    "426 after all data": Row(["final-reply=426"], "f", cut_short("f", 7, runner.REPLY_426),
                              1, "original"),
    "451 after all data": Row(["final-reply=451"], "f",
                              cut_short("f", 7, "451 Requested action aborted: local error in "
                                        "processing."), 1, "absent"),
    # The data connection ends early and the final reply cannot be read:
    # the control connection is gone, as in the row after this one.
    "control closed mid-transfer": Row(["drop-control-after=40000"], "f",
                                       cut_short("f", 3, error_text("control closed mid-transfer")),
                                       1, "original"),
    "control closed before the 226": Row(["drop-control-after=100000"], "f",
                                         cut_short("f", 7,
                                                   error_text("control closed before the final reply")),
                                         1, "absent"),
    # A server that lies and names no size anywhere cannot be caught: what
    # came is the file (the manual page says so).
    "data closed after 40000, 226, no size at all": Row(
        ["short-226-after=40000", "no-size-in-150", "no-size"], "f",
        [opening("f"), all_dots(F[:40000]), "done\n"], 0, 40000),
    "slow but steady": Row(["slow-bytes"], "slow",
                           [opening("slow"), Rx(runner.trickled_dots(SLOW, len(SLOW))), "done\n"],
                           0, "complete", seconds=(3, 20)),
    # --- the server stops answering ----------------------------------------------------
    # The connection is never accepted: 30 s to connect; on Windows the
    # command's stall guard ends the logon after 35 s.
    "connection never accepted": Row(["no-accept"], "f",
                                     logon_failed(error_text("connect timed out")), 2, "original",
                                     LOGON_STALL),
    # wine's WinINet waits 30 s for the greeting and then logs on all the same.
    # With -t2 the stall guard ends that wait first.
    "no greeting": Row(["stall-greeting"], "f", logon_failed(TIMED_OUT), 2, "absent",
                       LOGON_STALL, windows=dict(lines=arrives("f"), status=0, state="complete"),
                       short_windows=dict(lines=logon_failed(error_text("logon timed out")))),
    "no reply to USER": Row(["stall-on=USER"], "f", logon_failed(error_text("logon timed out")),
                            2, "original", LOGON_STALL),
    "no reply to PWD, after the logon": Row(["stall-on=PWD"], "f", logon_failed(TIMED_OUT),
                                            2, "absent", LOGON_STALL, windows=NOT_MET_ON_WINDOWS),
    "no reply to EPSV": Row(["stall-on=EPSV"], "f", open_failed("f", TIMED_OUT), 1,
                            "original", RECEIVE_STALL, windows=NOT_MET_ON_WINDOWS),
    "no reply to RETR": Row(["stall-on=RETR", "no-size"], "f",
                            open_failed("f", error_text("no reply to RETR")), 1, "absent",
                            RECEIVE_STALL, verbs=("RETR",), windows=WINE_REPLY_WAIT,
                            # A stall while opening is named an open.
                            short_windows=dict(lines=open_failed("f", error_text("stalled transfer")))),
    "stall before the first byte": Row(["stall-after=0"], "f",
                                       cut_short("f", 0, error_text("stalled transfer")),
                                       1, "original", RECEIVE_STALL),
    "stall mid-transfer": Row(["stall-after=40000"], "f",
                              cut_short("f", 3, error_text("stalled transfer")), 1,
                              "absent", RECEIVE_STALL),
    "no final reply": Row(["no-final-reply"], "f", cut_short("f", 7, error_text("no final reply")),
                          1, "original", RECEIVE_STALL, windows=WINE_REPLY_WAIT, short_windows={}),
}

STALLS = [case for case, row in FAULTS.items() if here(row).seconds[0] >= LOGON_STALL[0]]
PROMPT_CASES = [case for case in FAULTS if case not in STALLS]


def prepare(site, row, flags=()):
    for name, data in REMOTE.items():
        site.put(name, data)
    if row.state == "original":
        (site.out / "local").write_bytes(ORIGINAL)
    srv = site.server(faults=row.faults)
    return srv, list(flags) + list(row.flags) + [srv.host, ".", ".", row.remote, "local"]


def stall_row(case):
    """A stall row as run here, and the flags it runs with."""
    short = case != DEFAULT_TIMEOUT_ROW
    return here(FAULTS[case], short), [SHORT_TIMEOUT] if short else []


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
    # With -r, a failure not tried again costs one connection and one
    # request of the file at most.
    if "-r" in " ".join(row.flags) and not any(isinstance(part, str) and part.startswith("Recovering")
                                                for part in row.lines):
        assert srv.connects() == 1 and verbs.count("RETR") <= 1, verbs


@pytest.mark.parametrize("case", PROMPT_CASES)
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
            site = Site(tmp_path_factory.mktemp("stall"))
            row, flags = stall_row(case)
            srv, args = prepare(site, row, flags)
            runs[case] = (site, srv, site.start(args))
        yield runs
    finally:
        for site, _, run in runs.values():
            run.kill()
            site.stop()


@pytest.mark.xdist_group("stalls")
@pytest.mark.parametrize("case", STALLS)
def test_stall(stalled, case):
    row, _ = stall_row(case)
    site, srv, run = stalled[case]
    result = run.finish(timeout=row.seconds[1] + 10)
    check(row, site, srv, result, run.elapsed)


def test_a_data_connection_reset_before_the_client_holds_it(site):
    """The server resets the data connection at once, before the client may
    have accepted it (in active mode the server connects it; the other rows
    wait for the client).  Whatever the client makes of that (wine's WinINet
    takes a page fault, and the program ends with wine's message), no file is
    called done, the user's file stays as it was and no temporary file is
    left."""
    row = Row(["drop-data-after=0", "at-once"], "f", [], 1, "original")
    srv, args = prepare(site, row)
    out, status = site.run(args, timeout=30)
    assert status != 0
    assert "done" not in text(out)
    assert site.out_files() == {"local": ORIGINAL}, "temporary file left or target harmed"


# --- two sizes for one file ------------------------------------------------------

def two_sizes(by_size):
    return ("Error reading f: the server gave two sizes for it, %d bytes in answer to SIZE and %d bytes as it "
            "opened the transfer\n" % (by_size, len(F)))


def recovering_two_sizes(attempt, wait):
    return "\nRecovering f: the server gave two sizes for the file at byte %d; attempt %d in %d s\n" % (
        len(F), attempt, wait)


# (server faults, flags, the lines after the connecting line, exit status,
# RETRs).  With -c the SIZE answer the command asks before the transfer is
# held to the count the 150 names; SIZE is asked again before each later
# attempt.
SIZES = {
    "SIZE above the 150's count": (["size-reply=200000"], ["-c"],
                                   [opening("f"), all_dots(F), two_sizes(200000)], 1, 1),
    "SIZE below the 150's count": (["size-reply=5000"], ["-c"],
                                   [opening("f"), all_dots(F), two_sizes(5000)], 1, 1),
    "-r tries again, and the sizes still differ": (
        ["size-reply=200000"], ["-c", "-r2"],
        [opening("f"), all_dots(F), recovering_two_sizes(2, 1), all_dots(F), recovering_two_sizes(3, 2),
         all_dots(F), two_sizes(200000)], 1, 3),
    "-r tries again, and the sizes then agree": (
        ["size-reply=200000#1"], ["-c", "-r2"],
        [opening("f"), all_dots(F), recovering_two_sizes(2, 1), all_dots(F), "done\n"], 0, 2),
    "the sizes agree": ([], ["-c"], arrives("f"), 0, 1),
}


@pytest.mark.parametrize("case", list(SIZES))
def test_every_size_the_server_gave_is_held_to_the_others(site, case):
    """Where SIZE and the 150 tell two sizes, the file is not done, whichever
    is larger: the data cannot be told to be either.  -r fetches it again
    from byte 0 and asks both again."""
    faults, flags, lines, status, retrs = SIZES[case]
    site.put("f", F)
    srv = site.server(faults=faults)
    out, got = site.run(flags + [srv.host, ".", ".", "f", "local"])
    assert text(out) == connecting(srv.host, "anonymous") + "".join(lines)
    assert got == status
    files = site.out_files()
    if status == 0:
        assert files == {"local": F}
    else:
        # The partial file -c keeps is never the output.
        assert "local" not in files, sorted(files)
    assert len(srv.commands("RETR")) == retrs
    # Every attempt was held to a SIZE asked just before it.
    verbs = [c[1] for c in srv.commands() if c[1] in ("SIZE", "RETR")]
    assert verbs == ["SIZE", "RETR"] * retrs, verbs


def test_a_reason_worded_by_the_system_ends_where_its_line_ends(site, tmp_path):
    """The system's text for a failure (FormatMessage's on Windows, which
    ends in a line break of its own) is one line: nothing after it on the
    console, no line break in the record of -l."""
    site.put("f", F)
    srv = site.server(faults=["drop-control-after=40000"])
    report = tmp_path / "report.jsonl"
    out, status = site.run(["-l" + str(report), srv.host, ".", ".", "f", "local"])
    line = "Error reading f: %s" % error_text("control closed mid-transfer")
    assert re.fullmatch(expectation(srv.host, Row([], "f", cut_short("f", 3, error_text(
        "control closed mid-transfer")), 1, "original")), text(out)), out
    assert out.endswith(runner.expected_stdout(line + "\n"))
    assert b"\r\r" not in out and b"\n\n" not in runner.plain(out)
    (record,) = test_check.read_report(report)
    assert record["failure"] == line
    assert status == 1


def test_a_stalled_listing_is_named_a_listing(site):
    """A tree whose listing never comes fails with the listing's line (on
    Windows the stall guard's), with the platform's time-out text: a
    listing is not called a read."""
    site.put("tree/x", b"x\n")
    srv = site.server(faults=["stall-on=LIST", "stall-on=MLSD"])
    out, status = site.run([SHORT_TIMEOUT, "-m", srv.host, ".", ".", "tree", "o"], timeout=30)
    last = text(out).splitlines()[-1]
    assert re.fullmatch(r"(Cannot list tree|Error listing tree/\*): " + re.escape(error_text("stalled transfer")),
                        last), out
    assert status != 0
    assert "RETR" not in [c[1] for c in srv.commands()]
