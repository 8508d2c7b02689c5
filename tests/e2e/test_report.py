"""-l: one record for every entry (a failed logon, a tree directory that
could not be listed, an entry of a tree skipped), the report never the
output nor anything but a regular file opened at once, and what "bytes",
"received" and "outcome" say of a file restarted, resumed or failed."""

import os
import stat

import pytest

import runner
from conftest import next_address, payload, require_server
from test_check import read_report

F = payload(300000, 5)


def text(out):
    return runner.text(out)


def by_input(records):
    return {r["input"]: r for r in records}


# ---------------------------------------------------------------------------
# A failed logon: every entry it meant to fetch gets its record

# id: (server kind or None for nobody listening, what the server refuses
#      with: a reply code the record's failure must hold, or None; whether a
#      later run may pass, or None where either is true)
LOGON_SERVERS = {
    "pyftpdlib, wrong password": ("pyftpdlib", "530", False),
    "pure-ftpd, wrong password": ("pureftpd", "530", False),
    "nobody listening": (None, None, None),
    # Our server, for a server that never answers: with -t2 the logon times
    # out (on Windows the stall guard ends the program).
    "no greeting": ("stall-greeting", None, True),
}
# id: (the command's arguments after the logon, standard input,
#      [(entry, input, output)] the records must be)
LOGON_FORMS = {
    "one file": (["f", "local"], b"", [(1, "f", "local")]),
    "one file to standard output": (["f"], b"", [(1, "f", None)]),
    "a list": ([], b"f,one\n\nnosuch,two\nf\n" + b"x" * 300 + b"\n",
               [(1, "f", "one"), (3, "nosuch", "two"), (4, "f", None), (5, "", None)]),
    "a tree": (["-m", "pub", "copy"], b"", [(1, "pub", "copy")]),
    "a list of trees": (["-m"], b"pub,copy\npub\n", [(1, "pub", "copy"), (2, "pub", "pub")]),
}


@pytest.mark.parametrize("form", sorted(LOGON_FORMS))
@pytest.mark.parametrize("server", sorted(LOGON_SERVERS))
def test_a_failed_logon_leaves_a_record_for_every_entry(site, tmp_path, server, form):
    kind, code, may_pass = LOGON_SERVERS[server]
    args, stdin, expected = LOGON_FORMS[form]
    site.put("f", b"data")
    site.put("pub/g", b"g")
    flags = []
    if kind is None:
        srv, host = None, next_address()
    elif kind == "stall-greeting":
        if runner.windows() and form in ("a list", "a list of trees"):
            pytest.skip("the stall guard ends the program before the list is read")
        srv = site.server(faults=[kind])
        host, kind, flags = srv.host, "pyftpdlib", ["-t2"]
    else:
        require_server(kind)
        srv = site.server(kind=kind, users=["joe:right"])
        host = srv.host
    report = tmp_path / "r.jsonl"
    # The tree flag comes before the logon's arguments.
    flags += [a for a in args if a == "-m"]
    names = [a for a in args if a != "-m"]
    out, status = site.run(["-l" + str(report)] + flags + [host, "joe", "wrong"] + names, stdin=stdin)
    assert status == 2, text(out)
    records = read_report(report)
    assert [(r["entry"], r["input"], r["output"]) for r in records] == expected
    # The logon's failure line is every record's failure, as printed.
    logon_line = text(out).splitlines()[1]
    for r in records:
        if r["input"] == "":
            assert r["failure"] == "Line 5 of the list is too long: 255 characters at most"
            continue
        assert r["outcome"] == "failed" and r["failure"] == logon_line, r
        assert r["bytes"] == 0 and r["received"] == 0 and r["attempts"] == 0
        if code is not None:
            assert code in r["failure"]
        if may_pass is not None:
            assert r["may_pass"] is may_pass
    assert site.out_files() == {}
    if srv is not None and kind == "pyftpdlib":
        assert not srv.commands("RETR")
        if "-t2" not in flags:
            assert [c[1] for c in srv.commands()][:2] == ["USER", "PASS"]


def test_without_a_report_a_failed_logon_still_leaves_the_list_unread(site):
    """The list is read after a failed logon only for the report's sake."""
    srv = site.server(users=["joe:right"])
    r, w = os.pipe()
    os.write(w, b"f,one\nf,two\n")
    os.close(w)
    try:
        out, status = site.run([srv.host, "joe", "wrong"], stdin=r)
        assert status == 2
        assert os.read(r, 100) == b"f,one\nf,two\n"
    finally:
        os.close(r)


# ---------------------------------------------------------------------------
# A tree: a directory that could not be listed, an entry skipped

@pytest.mark.skipif(os.geteuid() != 0, reason="pure-ftpd runs as the user ftp only when started as root")
def test_a_directory_that_cannot_be_listed_has_its_record(site, tmp_path):
    require_server("pureftpd")
    site.put("top.txt", b"top")
    site.put("locked/in.txt", b"in")
    site.put("open/ok.txt", b"ok")
    os.chmod(site.root / "locked", 0)
    try:
        srv = site.server(kind="pureftpd")
        report = tmp_path / "r.jsonl"
        out, status = site.run(["-l" + str(report), "-m", srv.host, ".", ".", "/", "copy"])
    finally:
        os.chmod(site.root / "locked", 0o755)
    lines = text(out).splitlines()
    assert status == 1, lines
    records = by_input(read_report(report))
    assert set(records) == {"/top.txt", "/open/ok.txt", "/locked"}, records
    locked = records["/locked"]
    assert locked["outcome"] == "failed" and locked["output"] == "copy/locked"
    assert "550" in locked["failure"] and locked["failure"] in lines
    assert records["/top.txt"]["outcome"] == records["/open/ok.txt"]["outcome"] == "retrieved"


@pytest.mark.skipif(runner.windows(), reason="on Windows the stall guard ends the program; see the stall below")
def test_a_top_listing_that_times_out_has_its_record(site, tmp_path):
    site.put("a.txt", b"a")
    srv = site.server(faults=["stall-on=MLSD"])
    report = tmp_path / "r.jsonl"
    out, status = site.run(["-t2", "-l" + str(report), "-m", srv.host, ".", ".", "/", "copy"])
    assert status == 2, text(out)
    (record,) = read_report(report)
    assert record["input"] == "/" and record["output"] == "copy" and record["outcome"] == "failed", record
    assert record["failure"] == text(out).splitlines()[-1] and "timed out" in record["failure"]


HOSTILE = ["/../x", "/../../etc/x", "//etc/x", "/a/b", "/../up", "//abs"]


def test_entries_skipped_for_safety_have_their_records(site, tmp_path):
    """Names no real server gives: the scripted server's hostile listing."""
    site.put("good.txt", b"good")
    srv = site.server(faults=["hostile-listing"])
    report = tmp_path / "r.jsonl"
    out, status = site.run(["-l" + str(report), "-m", srv.host, ".", ".", "/", "t"])
    lines = text(out).splitlines()
    assert status == 1, lines
    records = read_report(report)
    inputs = [r["input"] for r in records]
    for name in HOSTILE:
        (record,) = [r for r in records if r["input"] == name]
        assert record["outcome"] == "failed" and record["may_pass"] is False
        assert record["failure"] == "Skipping %s: a slash in the name" % name
    # Every line that skipped something is a record's failure.
    skips = [line for line in lines if line.startswith("Skipping ") or line.startswith("Stopping ")]
    assert sorted(skips) == sorted(r["failure"] for r in records if r["outcome"] in ("failed", "skipped")
                                   and (r["failure"].startswith("Skipping ")
                                        or r["failure"].startswith("Stopping "))), lines
    assert inputs.count("/good.txt") == 1


@pytest.mark.skipif(runner.windows(), reason="WinINet does not tell a link from a file, nor wine a planted one")
def test_links_skipped_on_the_server_and_in_the_target_have_their_records(site, tmp_path):
    require_server("vsftpd")
    site.put("a.txt", b"a")
    site.put("b.txt", b"b")
    os.symlink("a.txt", site.root / "link.txt")
    target = site.out / "t"
    target.mkdir()
    outside = tmp_path / "victim"
    outside.write_bytes(b"victim")
    os.symlink(outside, target / "b.txt")
    srv = site.server(kind="vsftpd")
    report = tmp_path / "r.jsonl"
    out, status = site.run(["-l" + str(report), "-m", srv.host, ".", ".", "/", "t"])
    assert status == 1, text(out)
    records = by_input(read_report(report))
    link, planted = records["/link.txt"], records["/b.txt"]
    # A link on the server is left alone, and is no failure.
    assert link["outcome"] == "skipped" and link["output"] == "t/link.txt"
    assert link["failure"] == "Skipping /link.txt: a symbolic link on the server, not followed"
    assert planted["outcome"] == "failed"
    assert planted["failure"] == "Skipping /b.txt: t/b.txt is a symbolic link, not followed"
    assert records["/a.txt"]["outcome"] == "retrieved"
    assert outside.read_bytes() == b"victim"


# ---------------------------------------------------------------------------
# The report is never the output, and is a regular file opened at once

def same_name(out):
    return "local", "local"


def another_spelling(out):
    return "./local", "local"


def hard_link(out):
    os.link(out / "local", out / "other")
    return "other", "local"


def symbolic_link(out):
    os.symlink("local", out / "other")
    return "other", "local"


SAME_FILE = [same_name, another_spelling, hard_link]
if not runner.windows():
    SAME_FILE.append(symbolic_link)


@pytest.mark.parametrize("spelling", SAME_FILE, ids=lambda f: f.__name__)
def test_a_report_that_is_the_output_is_refused_before_the_logon(site, spelling):
    site.put("f", b"new data")
    (site.out / "local").write_bytes(b"the user's file")
    srv = site.server()
    report, output = spelling(site.out)
    out, status = site.run(["-l" + report, srv.host, ".", ".", "f", output])
    assert status == 2, text(out)
    assert text(out) == "Cannot write the report %s: it is the output file\n" % report
    assert (site.out / "local").read_bytes() == b"the user's file"
    assert srv.connects() == 0


def test_a_list_entry_whose_output_is_the_report_is_refused(site, tmp_path):
    site.put("f", b"data")
    srv = site.server()
    out, status = site.run(["-lr.jsonl", srv.host, ".", "."], stdin=b"f,one\nf,./r.jsonl\nf,two\n")
    lines = text(out).splitlines()
    assert status == 1, lines
    assert "Refused output file ./r.jsonl: it is the report" in lines
    records = read_report(site.out / "r.jsonl")
    assert [(r["entry"], r["outcome"]) for r in records] == [(1, "retrieved"), (2, "failed"), (3, "retrieved")]
    assert records[1]["failure"] == "Refused output file ./r.jsonl: it is the report"
    assert site.out_files()["one"] == site.out_files()["two"] == b"data"


def test_a_file_of_a_tree_that_is_the_report_is_refused(site):
    site.put("a.txt", b"a")
    site.put("b.txt", b"b")
    srv = site.server()
    (site.out / "t").mkdir()
    out, status = site.run(["-lt/a.txt", "-m", srv.host, ".", ".", "/", "t"])
    lines = text(out).splitlines()
    assert status == 1, lines
    assert "Refused output file t/a.txt: it is the report" in lines
    records = by_input(read_report(site.out / "t" / "a.txt"))
    assert records["/a.txt"]["outcome"] == "failed" and records["/b.txt"]["outcome"] == "retrieved"
    assert (site.out / "t" / "b.txt").read_bytes() == b"b"


def fifo(tmp_path):
    os.mkfifo(tmp_path / "fifo")
    return str(tmp_path / "fifo"), "it is not a regular file"


def directory(tmp_path):
    (tmp_path / "dir").mkdir()
    return str(tmp_path / "dir"), "it is a directory"


def null_device(tmp_path):
    return ("NUL" if runner.windows() else "/dev/null"), "it is not a regular file"


@pytest.mark.parametrize("kind", [fifo, directory, null_device], ids=lambda f: f.__name__)
def test_a_report_that_is_not_a_regular_file_is_refused_at_once(site, tmp_path, kind):
    """A FIFO nobody reads would hold the run before it connects."""
    site.put("f", b"data")
    srv = site.server()
    name, why = kind(tmp_path)
    out, status = site.run(["-l" + name, srv.host, ".", ".", "f", "local"], timeout=30)
    assert status == 2, text(out)
    assert text(out) == "Cannot write the report %s: %s\n" % (name, why)
    assert srv.connects() == 0 and site.out_files() == {}


# ---------------------------------------------------------------------------
# bytes, received and outcome

def test_a_file_restarted_from_byte_0_is_retrieved_not_continued(site, tmp_path):
    """A part kept by an earlier run whose last bytes are not the file's:
    fetched from byte 0, none of the earlier run's bytes stays."""
    site.put("f", F)
    srv = site.server(faults=["close-data-after=150000@f#1"])
    out, status = site.run(["-c", srv.host, ".", ".", "f", "local"])
    assert status == 1, text(out)
    part = site.out / ".local.pelmor-part"
    kept = bytearray(part.read_bytes())
    kept[-1] ^= 0xFF
    part.write_bytes(bytes(kept))
    report = tmp_path / "r.jsonl"
    out, status = site.run(["-c", "-l" + str(report), srv.host, ".", ".", "f", "local"])
    assert status == 0, text(out)
    (record,) = read_report(report)
    assert record["outcome"] == "retrieved", text(out)
    assert record["bytes"] == len(F)
    # The overlap that differed, then the whole file.
    assert record["received"] > len(F)
    assert site.out_files()["local"] == F


def test_a_resumed_file_counts_what_arrived_and_what_it_holds(site, tmp_path):
    site.put("f", F)
    srv = site.server(faults=["close-data-after=150000@f#1"])
    out, status = site.run(["-c", srv.host, ".", ".", "f", "local"])
    assert status == 1, text(out)
    kept = len((site.out / ".local.pelmor-part").read_bytes())
    assert kept > 64 * 1024
    report = tmp_path / "r.jsonl"
    out, status = site.run(["-c", "-l" + str(report), srv.host, ".", ".", "f", "local"])
    assert status == 0, text(out)
    (record,) = read_report(report)
    assert record["outcome"] == "continued" and record["bytes"] == len(F)
    # The kept part's last 64 KiB come again, to be compared.
    assert record["received"] == len(F) - kept + 64 * 1024


# id: (flags, faults, the bytes the output holds once the entry failed
#      (None: the partial file's size), received)
FAILED = {
    "no partial file": ([], ["close-data-after=100000@f"], 0, 100000),
    "a partial file kept": (["-c"], ["close-data-after=100000@f"], None, 100000),
    "-r: two attempts, none kept": (["-r1"], ["close-data-after=100000@f", "refuse-rest"], 0, 200000),
}


@pytest.mark.parametrize("case", sorted(FAILED))
def test_a_failed_file_counts_what_the_output_holds_and_what_arrived(site, tmp_path, case):
    flags, faults, held, received = FAILED[case]
    site.put("f", F)
    (site.out / "local").write_bytes(b"the user's file")
    srv = site.server(faults=faults)
    report = tmp_path / "r.jsonl"
    out, status = site.run(flags + ["-l" + str(report), srv.host, ".", ".", "f", "local"])
    assert status == 1, text(out)
    (record,) = read_report(report)
    assert record["outcome"] == "failed"
    if held is None:
        held = len((site.out / ".local.pelmor-part").read_bytes())
        assert held > 0
    assert record["bytes"] == held and record["received"] == received
    assert (site.out / "local").read_bytes() == b"the user's file"


def test_a_stalled_transfer_leaves_its_record(site, tmp_path):
    """On Windows the stall guard ends the program: the record is written first."""
    site.put("f", F)
    srv = site.server(faults=["stall-after=40000"])
    report = tmp_path / "r.jsonl"
    out, status = site.run(["-t2", "-l" + str(report), srv.host, ".", ".", "f", "local"])
    assert status == 1, text(out)
    (record,) = read_report(report)
    assert record["input"] == "f" and record["outcome"] == "failed" and record["bytes"] == 0
    assert record["attempts"] == 1 and 0 < record["received"] <= 40000
    # The failure line, after the dots of what arrived.
    shown = [line.decode() for line in runner.output_lines(out) if line]
    assert shown[-1].endswith(record["failure"]) and "timed out" in record["failure"], shown
    assert "local" not in site.out_files()
