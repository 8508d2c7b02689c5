"""-b, the progress meter, and -q, the quiet run: on a terminal one line
rewritten in place of the dots; elsewhere one line per file as it ends and
a count at the end of a list or a tree; under -q nothing on standard output
but file data, and each failure one line on standard error."""

import json
import os
import pty
import re
import select
import subprocess
import time

import pytest

import runner
from conftest import payload, require_server
from runner import BLOCK, connecting
from test_console import PAUSE, read_for

# A file's line under -b where the output is no terminal, "done" after it.
FILE_LINE = r"%s: %d bytes in \d+\.\d\d s( \(\d+(\.\d)? [kMG]?B/s\))?, done"
SUMMARY = r"Retrieved %d files?, %d failed, %d up to date: %d bytes in \d+\.\d\d s"


def run(site, args, stdin=b""):
    """Runs pelmor in the test's directory: (stdout, stderr, exit status)."""
    proc = subprocess.run(runner.pelmor_argv(args), input=stdin, stdout=subprocess.PIPE, stderr=subprocess.PIPE,
                          cwd=site.out, timeout=runner.DEFAULT_TIMEOUT)
    return proc.stdout, proc.stderr, proc.returncode


def read_until(fd, pattern, seconds):
    """What arrives on fd up to the read after which it matches pattern
    (less if it closes first, or seconds pass)."""
    data = b""
    end = time.monotonic() + seconds
    while not re.search(pattern, data):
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
    return data


def on_terminal(site, args, stdin=b"", first=rb"\r[^\r\n]* bytes"):
    """Runs pelmor with its standard output on a pseudo-terminal: (what
    came up to the first meter line, matched by first, the rest, exit
    status)."""
    reader, writer = pty.openpty()
    proc = subprocess.Popen(runner.pelmor_argv(args), stdin=subprocess.PIPE, stdout=writer,
                            stderr=subprocess.DEVNULL, cwd=site.out)
    os.close(writer)
    proc.stdin.write(stdin)
    proc.stdin.close()
    try:
        early = read_until(reader, first, 60)
        late = read_for(reader, 30)
    finally:
        status = proc.wait(timeout=30)
        os.close(reader)
    return early, late, status


@pytest.mark.skipif(runner.windows(), reason="wine gives the program no terminal of its own: "
                    "the lines without one are tested on both programs")
def test_on_a_terminal_one_line_is_rewritten_in_place_of_the_dots(site):
    data = site.put("f", payload(3 * BLOCK, variant=4))
    # The server waits after the first block: the line must show while the
    # file is still coming, and be rewritten when it has come.
    srv = site.server(faults=["pause-after=%d:%s" % (BLOCK, PAUSE)])
    early, late, status = on_terminal(site, ["-b", srv.host, ".", ".", "f", "out"])
    head = (connecting(srv.host, "anonymous") + "Opening f\n").replace("\n", "\r\n").encode()
    assert early.startswith(head), early
    # Drawn over the start of its own line, with what has come so far.
    assert re.fullmatch(rb"\rf  \d+ (of %d )?bytes.*" % len(data), early[len(head):]), early
    assert b"done" not in early
    whole = early + late
    body = whole[len(head):]
    # No dot of progress, no line feed until "done": every drawing goes over
    # the one before.
    assert not re.search(rb"(^|\n)\.|\.done", body), body
    assert body.count(b"\n") == 1 and body.endswith(b"done\r\n"), body
    # What the terminal shows last: the file's line, written over the meter.
    last = body.rsplit(b"\r", 2)[-2]
    assert re.fullmatch(FILE_LINE.encode() % (b"f", len(data)), last.rstrip(b" ")), body
    assert status == 0
    assert site.out_files() == {"out": data}


@pytest.mark.skipif(runner.windows(), reason="wine gives the program no terminal of its own")
def test_on_a_terminal_a_size_the_server_tells_gives_percent_and_time_left(site):
    require_server("vsftpd")
    data = site.put("big", payload(40 * BLOCK, variant=5))
    srv = site.server(kind="vsftpd")
    early, late, status = on_terminal(site, ["-b", srv.host, ".", ".", "big", "out"])
    # vsftpd names the size as it opens the transfer.
    assert re.search(rb"\rbig  \d+ of %d bytes +\d+%%" % len(data), early + late), early + late
    assert status == 0
    assert site.out_files() == {"out": data}


@pytest.mark.skipif(runner.windows(), reason="wine gives the program no terminal of its own")
def test_on_a_terminal_under_j_one_line_tells_every_connection(site):
    a = site.put("a", payload(3 * BLOCK, variant=12))
    b = site.put("b", payload(2 * BLOCK, variant=13))
    srv = site.server(faults=["pause-after=%d:%s" % (BLOCK, PAUSE)])
    run_line = rb"\r\d+ retrieved, \d+ failed, \d+ under way: \d+ bytes"
    early, late, status = on_terminal(site, ["-b", "-j2", srv.host, ".", "."], stdin=b"a,a.out\nb,b.out\n",
                                      first=run_line)
    # Drawn while the files are still coming, before any entry's lines.
    assert re.search(run_line, early), early
    assert b"Opening" not in early and b"done" not in early
    screen = (early + late).replace(b"\r\n", b"\n")
    # What stays on the terminal: the lines of each entry, then the count;
    # the run's line is erased before each.
    shown = [line.rsplit(b"\r", 1)[-1] for line in screen.split(b"\n")]
    assert not any(re.match(rb"\.", line) for line in shown), shown
    for name, data in (("a", a), ("b", b)):
        i = shown.index(b"Opening " + name.encode())
        assert re.fullmatch(FILE_LINE.encode() % (name.encode(), len(data)), shown[i + 1]), shown
    assert re.fullmatch(SUMMARY.encode() % (2, 0, 0, len(a) + len(b)), shown[-2]), shown
    assert shown[-1] == b""
    assert status == 0
    assert (site.out / "a.out").read_bytes() == a and (site.out / "b.out").read_bytes() == b


def test_without_a_terminal_each_file_has_its_line_and_the_list_its_count(site, server_kind):
    a = site.put("a", payload(3 * BLOCK + 5, variant=1))
    b = site.put("b", b"")
    srv = site.server(kind=server_kind)
    out, err, status = run(site, ["-b", srv.host, ".", ".", ],
                           stdin=b"a,a.out\nmissing,m.out\nb,b.out\n")
    lines = runner.text(out).split("\n")
    assert lines[0] == connecting(srv.host, "anonymous").rstrip("\n")
    assert lines[1] == "Opening a"
    assert re.fullmatch(FILE_LINE % ("a", len(a)), lines[2]), lines
    assert lines[3] == "Opening missing"
    assert lines[4].startswith("Error opening missing: "), lines
    assert lines[5] == "Opening b"
    assert re.fullmatch(FILE_LINE % ("b", 0), lines[6]), lines
    assert re.fullmatch(SUMMARY % (2, 1, 0, len(a)), lines[7]), lines
    assert lines[8:] == [""]
    assert err == b""
    assert status == 1
    assert (site.out / "a.out").read_bytes() == a


def test_a_tree_counts_the_files_up_to_date_in_place_of_their_lines(site):
    site.put("t/x", payload(BLOCK, variant=2))
    site.put("t/d/y", payload(2 * BLOCK, variant=3))
    srv = site.server()
    out, err, status = run(site, ["-m", "-c", srv.host, ".", ".", "/t", "copy"])
    assert status == 0, runner.text(out)
    out, err, status = run(site, ["-b", "-m", "-c", srv.host, ".", ".", "/t", "copy"])
    text = runner.text(out)
    assert "up to date" not in text.replace("0 up to date", "").rsplit("\n", 2)[0], text
    assert re.search(r"Retrieved 0 files, 0 failed, 2 up to date: 0 bytes in \d+\.\d\d s\n$", text), text
    assert status == 0


@pytest.mark.parametrize("flag", ["-b", "-q"])
def test_a_tree_with_a_file_cut_short(site, flag):
    """A tree whose one file breaks off: -b counts it among the failed,
    -q gives its failure alone, on standard error; exit 1 either way."""
    site.put("t/a", payload(BLOCK, variant=10))
    site.put("t/d/b", payload(4 * BLOCK, variant=11))
    srv = site.server(faults=["drop-data-after=1000@b"])
    out, err, status = run(site, [flag, "-m", srv.host, ".", ".", "/t", "copy"])
    assert status == 1
    if flag == "-b":
        text = runner.text(out)
        assert re.search(r"^" + FILE_LINE % ("/t/a", BLOCK) + "$", text, re.M), text
        assert re.search(r"^Error reading /t/d/b: ", text, re.M), text
        assert re.search(SUMMARY % (1, 1, 0, BLOCK) + r"\n$", text), text
        assert err == b""
    else:
        assert out == b""
        assert re.fullmatch(rb"Error reading /t/d/b: [^\r\n]*\S\r?\n", err), err
    assert (site.out / "copy" / "a").read_bytes() == (site.root / "t" / "a").read_bytes()
    assert not (site.out / "copy" / "d" / "b").exists()


def test_without_the_new_flags_unchanged_files_keep_their_lines(site):
    site.put("t/x", payload(BLOCK, variant=2))
    srv = site.server()
    assert run(site, ["-m", "-c", srv.host, ".", ".", "/t", "copy"])[2] == 0
    out, _, status = run(site, ["-m", "-c", srv.host, ".", ".", "/t", "copy"])
    assert "copy/x is up to date: it has the size and time of /t/x\n" in runner.text(out)
    assert "Retrieved" not in runner.text(out)
    assert status == 0


@pytest.mark.parametrize("flags", [["-q"], ["-q", "-b"], ["-b", "-q", "-j2"]], ids=["q", "qb", "bqj2"])
def test_quiet_success_says_nothing(site, flags):
    a = site.put("a", payload(2 * BLOCK, variant=6))
    srv = site.server()
    out, err, status = run(site, flags + [srv.host, ".", ".", "a", "a.out"])
    assert (out, err, status) == (b"", b"", 0)
    out, err, status = run(site, flags + [srv.host, ".", "."], stdin=b"a,l1\na,l2\n")
    assert (out, err, status) == (b"", b"", 0)
    assert (site.out / "a.out").read_bytes() == a == (site.out / "l2").read_bytes()


def test_quiet_data_to_standard_output_is_the_file_alone(site):
    a = site.put("a", payload(3 * BLOCK, variant=7))
    srv = site.server()
    out, err, status = run(site, ["-q", srv.host, ".", ".", "a"])
    assert out == runner.expected_stdout(a)
    assert (err, status) == (b"", 0)


def test_quiet_failures_are_one_line_each_on_standard_error(site):
    a = site.put("a", payload(BLOCK, variant=8))
    srv = site.server()
    out, err, status = run(site, ["-q", srv.host, ".", ".", "missing", "m.out"])
    assert out == b""
    assert re.fullmatch(rb"Error opening missing: [^\r\n]*\S\r?\n", err), err
    assert status == 1
    # A list: the entry that failed has its line, the others none.
    out, err, status = run(site, ["-q", "-lreport.jsonl", srv.host, ".", "."],
                           stdin=b"a,a.out\nmissing,m.out\nx" + b"y" * 300 + b",long\n")
    assert out == b""
    lines = err.decode().replace("\r\n", "\n").split("\n")
    assert lines[0].startswith("Error opening missing: "), lines
    assert lines[1:] == ["Line 3 of the list is too long: 255 characters at most", ""]
    assert status == 1
    # The records are as without -q.
    records = [json.loads(line) for line in (site.out / "report.jsonl").read_text().splitlines()]
    assert [(r["entry"], r["outcome"]) for r in records] == [(1, "retrieved"), (2, "failed"), (3, "failed")]
    assert (site.out / "a.out").read_bytes() == a


def test_quiet_failed_logon_is_one_line_and_exit_2(site):
    srv = site.server()
    out, err, status = run(site, ["-q", srv.host, "nobody", "wrong", "a", "a.out"])
    assert out == b""
    assert re.fullmatch(rb"[^\r\n]*\S\r?\n", err), err
    assert status == 2


@pytest.mark.skipif(runner.windows(), reason="the fault that replaces the file between ranges is the POSIX layer's "
                    "order of data connections (as in test_segments)")
def test_ranges_over_several_connections_under_b_and_q(site):
    """-j with one file fetches it in ranges: -b gives its line (no time of
    its own to tell), -q a failure that came before the file was whole."""
    from test_segments import SIZE, UNEVEN
    data = site.put("big", payload(SIZE, 14))
    srv = site.server()
    out, err, status = run(site, ["-b", "-j4", srv.host, ".", ".", "big", "big"])
    text = runner.text(out)
    assert re.search(r"^\d+ ranges over \d+ connections\nbig: %d bytes, done\n$" % SIZE, text, re.M), text
    assert "." not in text.replace(srv.host, "").split("Opening big\n")[1].split("\n")[0]
    assert (err, status) == (b"", 0)
    assert (site.out / "big").read_bytes() == data
    (site.out / "big").unlink()
    site.put("other", payload(SIZE, 15))
    os.utime(site.root / "other", (1_000_000_000, 1_000_000_000))
    srv = site.server(faults=[UNEVEN, "replace-with=other@big#1"])
    out, err, status = run(site, ["-q", "-j8", srv.host, ".", ".", "big", "big"])
    assert out == b""
    assert err == b"Error reading big: the file changed on the server while it was retrieved\n"
    assert status == 1
    assert site.out_files() == {}
