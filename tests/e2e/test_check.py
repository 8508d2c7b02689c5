"""The command's -i and -l: every file checked against the server's own
digest of it, and a JSON record of every entry, against the scriptable
server taught HASH, OPTS HASH, RANG and the X commands (lies, no digests,
CRC-32 only, hostile replies) and against proftpd's mod_digest."""

import json
import os
import re

import pytest

import runner
from conftest import payload, require_server
from test_digest import CRC32, MD5, SHA1, SHA256, SHA512, HOSTILE_KINDS, digest, lie, offer


# ---------------------------------------------------------------------------
# The command: -i and -i<algorithm>

OLD = b"the user's file as it was\n"
A = payload(300000, 31)


def retrs(srv, name=None):
    return [c for c in srv.commands("RETR") if name is None or c[2] == name]


def digest_commands(srv):
    """The digest commands the server saw, as "VERB argument" texts."""
    return [("%s %s" % (verb, arg)).strip() for _, verb, arg in srv.commands()
            if verb in ("HASH", "RANG", "XCRC", "XMD5", "XSHA1", "XSHA256", "XSHA512")
            or (verb == "OPTS" and arg.upper().startswith("HASH"))]


class Row:
    def __init__(self, flags, offered, faults, status, replaced, line, retrs, commands, windows=None):
        self.flags, self.offered, self.faults = flags, offered, faults
        self.status, self.replaced, self.line = status, replaced, line
        self.retrs, self.commands = retrs, commands
        # The commands the server sees from the Windows program, where the
        # session asks for the offer command by command (None: the same).
        self.windows = windows


NO_DIGEST = "offers no file digest: files are checked by size only"
DIFFERS = "The %s digest of a.bin differs: %s on the server, %s here"
# id: Row(flags, what the server offers, its faults, exit status, output replaced,
#         a line the output holds (a regex) or None, RETRs, digest commands seen)
COMMAND_ROWS = {
    "-i, HASH": Row(["-i"], offer([SHA256, SHA1, MD5]), [], 0, True, None, 1, ["HASH a.bin"]),
    "-i takes SHA-256 before SHA-512": Row(["-i"], offer([SHA512, SHA256]), [], 0, True, None, 1,
                                           ["OPTS HASH SHA-256", "HASH a.bin"]),
    "-i, X commands": Row(["-i"], offer(x_algs=[SHA1, MD5]), [], 0, True, None, 1, ["XSHA1 a.bin"]),
    "-i, only CRC-32": Row(["-i"], offer([CRC32]), [], 0, True, None, 1, ["HASH a.bin"]),
    "-i, none offered": Row(["-i"], offer(), [], 0, True, NO_DIGEST, 1, []),
    "-imd5": Row(["-imd5"], offer([SHA256, MD5]), [], 0, True, None, 1, ["OPTS HASH MD5", "HASH a.bin"]),
    "-iSHA1, the letter and the name in another case": Row(["-ISHA1"], offer(x_algs=[SHA1]), [], 0, True,
                                                           None, 1, ["XSHA1 a.bin"]),
    "-icrc32": Row(["-icrc32"], offer(x_algs=[SHA256, CRC32]), [], 0, True, None, 1, ["XCRC a.bin"]),
    "-isha256, none offered": Row(["-isha256"], offer(), [], 1, False,
                                  r"a\.bin was not retrieved: the server offers no SHA-256 digest to check it by",
                                  0, []),
    "-isha256, only CRC-32": Row(["-isha256"], offer([CRC32]), [], 1, False,
                                 r"a\.bin was not retrieved: the server offers no SHA-256 digest", 0, []),
    "-i, a lie": Row(["-i"], offer([SHA256]), ["digest-lie@a.bin"], 1, False,
                     DIFFERS % ("SHA-256", lie(digest(SHA256, A)), digest(SHA256, A)), 1, ["HASH a.bin"]),
    "-i -r, a lie": Row(["-i", "-r"], offer(x_algs=[MD5]), ["digest-lie@a.bin"], 1, False,
                        DIFFERS % ("MD5", lie(digest(MD5, A)), digest(MD5, A)), 2, ["XMD5 a.bin"] * 2),
    "-i -r0, a lie": Row(["-i", "-r0"], offer(x_algs=[MD5]), ["digest-lie@a.bin"], 1, False,
                         DIFFERS % ("MD5", lie(digest(MD5, A)), digest(MD5, A)), 1, ["XMD5 a.bin"]),
    "-i, a lie about another file": Row(["-i"], offer([SHA256]), ["digest-lie@b.bin"], 0, True, None, 1,
                                        ["HASH a.bin"]),
}
for kind in HOSTILE_KINDS:
    COMMAND_ROWS["-i, hostile HASH, " + kind] = Row(
        ["-i"], offer([SHA256]), ["hostile-digest=" + kind], 1, False,
        r"Cannot check a\.bin by SHA-256: the server gave no usable digest|The SHA-256 digest of a\.bin differs",
        1, ["HASH a.bin"])
    COMMAND_ROWS["-i, hostile X command, " + kind] = Row(
        ["-i"], offer(x_algs=[SHA256]), ["hostile-digest=" + kind], 1, False,
        r"Cannot check a\.bin by SHA-256: the server gave no usable digest|The SHA-256 digest of a\.bin differs",
        1, ["XSHA256 a.bin"])


@pytest.mark.parametrize("case", list(COMMAND_ROWS))
@pytest.mark.parametrize("to", ["file", "stdout"])
def test_command_digest(site, case, to):
    row = COMMAND_ROWS[case]
    site.put("a.bin", A)
    site.put("b.bin", b"b")
    srv = site.server(faults=row.faults, extra_args=row.offered)
    if to == "file":
        (site.out / "local").write_bytes(OLD)
        out, status = site.run(row.flags + [srv.host, ".", ".", "a.bin", "local"])
        text = runner.text(out)
        assert site.out_files() == {"local": A if row.replaced else OLD}
    else:
        out, status = site.run(row.flags + [srv.host, ".", ".", "a.bin"])
        # What standard output was given cannot be taken back; it is all
        # the file's when any of it was given.
        given = runner.expected_stdout(runner.to_stdout("a.bin", A)[:-len(b"done\n")])
        assert (given in out) == (row.retrs > 0)
        text = runner.text(out.replace(given, b"Opening a.bin\n"))
        assert site.out_files() == {}
    assert status == row.status, text
    if row.line is not None:
        assert re.search(row.line, text), text
    assert bool(re.search(r"(^|\.)done$", text, re.M)) == (row.status == 0), text
    if to == "stdout" and "-r" in row.flags:
        # Standard output is never fetched again.
        assert len(retrs(srv, "a.bin")) == 1
    else:
        assert len(retrs(srv, "a.bin")) == row.retrs
        seen = digest_commands(srv)
        if runner.windows():
            # The offer was asked for command by command (OPTS HASH for each
            # algorithm, the X commands without a name), which leaves the
            # server's choice of HASH where the last one set it: the
            # commands that name the file are the row's.
            assert [c for c in seen if "a.bin" in c] == [c for c in row.commands if "a.bin" in c]
        else:
            assert seen == row.commands
    # The no-digest line is told once.
    assert text.count(NO_DIGEST) == (1 if row.line == NO_DIGEST else 0)


def test_every_file_of_a_list_is_checked_and_the_no_digest_line_told_once(site):
    names = ["f%d" % i for i in range(5)]
    for i, name in enumerate(names):
        site.put(name, payload(50000 + i, i))
    srv = site.server(extra_args=offer(x_algs=[SHA256]))
    out, status = site.run(["-i", srv.host, ".", ".", ], stdin="".join("%s,%s\n" % (n, n) for n in names).encode())
    assert status == 0, runner.text(out)
    if not runner.windows():
        assert digest_commands(srv) == ["XSHA256 " + n for n in names]
    none = site.server(host=None)
    for jobs in ([], ["-j3"]):
        for n in names:
            os.unlink(site.out / n)
        out, status = site.run(["-i"] + jobs + [none.host, ".", ".", ],
                               stdin="".join("%s,%s\n" % (n, n) for n in names).encode())
        assert status == 0, runner.text(out)
        assert runner.text(out).count(NO_DIGEST) == 1


def test_every_file_of_a_list_from_proftpd_is_checked_by_sha256(site):
    require_server("proftpd")
    names = ["f%d" % i for i in range(3)]
    for i, name in enumerate(names):
        site.put(name, payload(70000 + i, 40 + i))
    srv = site.server(kind="proftpd", digest=True)
    for jobs in ([], ["-j2"]):
        for name in names:
            if (site.out / name).exists():
                os.unlink(site.out / name)
        before = len(srv.digest_commands())
        out, status = site.run(["-i"] + jobs + [srv.host, ".", ".", ],
                               stdin="".join("%s,%s\n" % (n, n) for n in names).encode())
        assert status == 0, runner.text(out)
        assert all((site.out / n).read_bytes() == (site.root / n).read_bytes() for n in names)
        told = [(verb, arg) for _, verb, arg in srv.digest_commands()[before:]]
        assert sorted(arg for verb, arg in told if verb == "HASH") == names
        assert ("OPTS_HASH", "SHA-256") in told


def _leave_partial(site, srv_args, cut):
    """A -c run that breaks off after cut bytes of a.bin and keeps them; the
    partial file, and the host whose server the next run must meet (the
    partial file's facts name it)."""
    srv = site.server(faults=["close-data-after=%d#1" % cut], extra_args=srv_args)
    out, status = site.run(["-c", srv.host, ".", ".", "a.bin", "local"])
    assert status == 1, runner.text(out)
    part = site.out / ".local.pelmor-part"
    assert part.exists()
    srv.stop()
    return part, srv.host


@pytest.mark.parametrize("offered", [offer(x_algs=[SHA256]), offer([SHA256], rang=True)],
                         ids=["X command", "HASH with RANG"])
def test_a_kept_part_that_differs_from_the_servers_range_digest_starts_over(site, offered):
    site.put("a.bin", A)
    part, host = _leave_partial(site, offered, 200000)
    kept = part.read_bytes()
    # A byte far before the last 64 KiB, which the overlap alone never sees.
    part.write_bytes(kept[:10] + bytes([kept[10] ^ 0xFF]) + kept[11:])
    srv = site.server(host=host, extra_args=offered)
    out, status = site.run(["-i", "-c", srv.host, ".", ".", "a.bin", "local"])
    text = runner.text(out)
    assert status == 0, text
    assert "Starting a.bin over: the SHA-256 digest of the %d bytes kept differs from the server's" % len(kept) \
        in text
    assert site.out_files() == {"local": A}
    # Fetched from its first byte, no REST.
    assert not srv.commands("REST") and len(retrs(srv)) == 1


def test_a_kept_part_that_matches_is_resumed_and_the_whole_file_checked(site):
    site.put("a.bin", A)
    part, host = _leave_partial(site, offer(x_algs=[SHA256]), 200000)
    kept = len(part.read_bytes())
    srv = site.server(host=host, extra_args=offer(x_algs=[SHA256]))
    report = site.root.parent / "continued.jsonl"
    out, status = site.run(["-i", "-c", "-l" + str(report), srv.host, ".", ".", "a.bin", "local"])
    assert status == 0, runner.text(out)
    assert site.out_files() == {"local": A}
    assert srv.commands("REST")
    (record,) = read_report(report)
    assert record["outcome"] == "continued" and record["bytes"] == len(A)
    assert record["digest"] == {"algorithm": "sha256", "value": digest(SHA256, A)}
    if not runner.windows():
        assert digest_commands(srv) == ["XSHA256 a.bin 0 %d" % kept, "XSHA256 a.bin"]


def test_a_kept_part_is_checked_whole_at_the_end_without_a_range_digest(site):
    """HASH without RANG gives no range: the part is resumed on the overlap,
    and the whole file's digest finds the byte that differs."""
    site.put("a.bin", A)
    part, host = _leave_partial(site, offer([SHA256]), 200000)
    kept = part.read_bytes()
    part.write_bytes(kept[:10] + bytes([kept[10] ^ 0xFF]) + kept[11:])
    srv = site.server(host=host, extra_args=offer([SHA256]))
    out, status = site.run(["-i", "-c", srv.host, ".", ".", "a.bin", "local"])
    text = runner.text(out)
    assert status == 1, text
    assert "The SHA-256 digest of a.bin differs" in text
    # The output was never there; the part that proved wrong is not kept
    # to be resumed again.
    assert site.out_files() == {}


# ---------------------------------------------------------------------------
# The command: -l<file>

RECORD_KEYS = {"entry", "input", "output", "outcome", "bytes", "received", "seconds", "attempts", "recoveries",
               "digest",
               "failure", "may_pass"}


def read_report(path):
    """Every line of the report, each one JSON object with the record's keys."""
    data = path.read_bytes()
    assert data.endswith(b"\n") or data == b""
    records = [json.loads(line) for line in data.decode("utf-8").splitlines()]
    for r in records:
        assert set(r) == RECORD_KEYS, r
    return records


@pytest.mark.parametrize("jobs", [[], ["-j4"]], ids=["serial", "-j4"])
def test_report_of_a_list(site, tmp_path, jobs):
    """A list with an entry retrieved, one that fails, one up to date (-c)
    and one recovered (-r): one record each, with its line in the list."""
    site.put("got", payload(40000, 1))
    site.put("same", payload(30000, 2))
    site.put("flaky", payload(300000, 3))
    srv = site.server(faults=["close-data-after=100000@flaky#1"], extra_args=offer([SHA256]))
    # "same" is fetched once before: the run below finds it up to date.
    out, status = site.run(["-c", srv.host, ".", ".", "same", "same"])
    assert status == 0, runner.text(out)
    report = tmp_path / "report.jsonl"
    report.write_bytes(b"what an earlier run left\n")
    listing = b"got,got\n\nnosuch,nosuch\nsame,same\nflaky,flaky\n"
    out, status = site.run(["-i", "-c", "-r", "-l" + str(report)] + jobs + [srv.host, ".", ".", ], stdin=listing)
    assert status == 1, runner.text(out)
    records = read_report(report)
    assert sorted(r["entry"] for r in records) == [1, 3, 4, 5]
    by_input = {r["input"]: r for r in records}
    got, nosuch, same, flaky = (by_input[n] for n in ("got", "nosuch", "same", "flaky"))
    assert got["outcome"] == "retrieved" and got["output"] == "got" and got["bytes"] == 40000
    assert got["attempts"] == 1 and got["recoveries"] == 0 and got["failure"] is None
    assert got["digest"] == {"algorithm": "sha256", "value": digest(SHA256, payload(40000, 1))}
    assert nosuch["outcome"] == "failed" and nosuch["digest"] is None and nosuch["may_pass"] is False
    assert "nosuch" in nosuch["failure"]
    assert same["outcome"] == "up to date" and same["bytes"] == 30000 and same["attempts"] == 0
    assert flaky["outcome"] == "retrieved" and flaky["attempts"] == 2 and flaky["recoveries"] == 1
    assert flaky["digest"]["value"] == digest(SHA256, payload(300000, 3))
    for r in records:
        assert isinstance(r["seconds"], (int, float)) and r["seconds"] >= 0
    assert site.out_files()["flaky"] == payload(300000, 3)


def test_report_of_one_file_and_of_standard_output(site, tmp_path):
    site.put("a.bin", A)
    srv = site.server(extra_args=offer(x_algs=[MD5]), faults=["digest-lie@a.bin"])
    report = tmp_path / "one.jsonl"
    out, status = site.run(["-l" + str(report), "-i", srv.host, ".", ".", "a.bin"])
    assert status == 1
    (record,) = read_report(report)
    assert record["entry"] == 1 and record["output"] is None and record["outcome"] == "failed"
    assert record["failure"] == DIFFERS % ("MD5", lie(digest(MD5, A)), digest(MD5, A))
    assert record["may_pass"] is False and record["bytes"] == len(A)


def test_report_names_are_valid_json_whatever_their_bytes(site, tmp_path):
    site.put("plain", b"p")
    srv = site.server()
    odd = b'we"ird\\na\x01me\xff\xc3\xa9'
    report = tmp_path / "odd.jsonl"
    out, status = site.run(["-l" + str(report), srv.host, ".", ".", ],
                           stdin=odd + b",out\nplain,plain\n" + b"x" * 300 + b"\n")
    assert status == 1
    records = read_report(report)
    assert [r["input"] for r in records] == ['we"ird\\na\x01me\u00ff\u00e9', "plain", ""]
    # A line too long for the list is an entry that failed.
    assert records[2]["entry"] == 3 and records[2]["outcome"] == "failed"
    assert records[2]["failure"] == "Line 3 of the list is too long: 255 characters at most"
    assert b"\\u0001" in report.read_bytes() and b"\\u00ff" in report.read_bytes()


def test_a_report_that_cannot_be_written_is_an_error_before_anything_is_retrieved(site, tmp_path):
    site.put("a.bin", A)
    srv = site.server()
    out, status = site.run(["-l" + str(tmp_path / "no" / "such" / "dir" / "r.jsonl"), srv.host, ".", ".",
                            "a.bin", "local"])
    assert status == 2
    assert "Cannot write the report" in runner.text(out)
    assert not srv.logons() and site.out_files() == {}


@runner.on_windows_skip("links in a directory others can write are a POSIX matter")
def test_a_report_through_a_link_in_a_directory_others_can_write_is_refused(site, tmp_path):
    site.put("a.bin", A)
    srv = site.server()
    shared = tmp_path / "shared"
    shared.mkdir()
    os.chmod(shared, 0o1777)
    mine = tmp_path / "precious"
    mine.write_bytes(b"keep me")
    os.symlink(mine, shared / "r.jsonl")
    out, status = site.run(["-l" + str(shared / "r.jsonl"), srv.host, ".", ".", "a.bin", "local"])
    assert status == 2, runner.text(out)
    assert "symbolic link in a directory others can write" in runner.text(out)
    assert mine.read_bytes() == b"keep me" and not srv.logons()
    # A link in a directory of the user's own is followed.
    own = tmp_path / "own"
    own.mkdir(mode=0o755)
    os.symlink(mine, own / "r.jsonl")
    out, status = site.run(["-l" + str(own / "r.jsonl"), srv.host, ".", ".", "a.bin", "local"])
    assert status == 0, runner.text(out)
    assert read_report(mine)[0]["outcome"] == "retrieved"


# ---------------------------------------------------------------------------
# The command: -c -i, a file kept as up to date is proved by its digest

KEPT = payload(120000, 51)
NOBODY = 65534


def _start_digest_server(site, kind):
    if kind == "proftpd":
        require_server("proftpd")
        return site.server(kind="proftpd", digest=True)
    return site.server(extra_args=offer([SHA256]))


def _plant(path, how):
    """Makes the local file path, which holds the server's file with its
    size and time, what the row plants: the same bytes, other bytes of the
    same size, or another size; as this user's or as nobody's (the command
    runs as root in the suite, and a file chowned to nobody is another
    user's), its time kept."""
    stat = os.stat(path)
    content, owner = how
    data = path.read_bytes()
    if content == "other bytes":
        data = bytes(b ^ 0x5A for b in data)
    elif content == "longer":
        data = data + b"more"
    path.write_bytes(data)
    if owner == "nobody":
        os.chown(path, NOBODY, NOBODY)
    os.utime(path, ns=(stat.st_atime_ns, stat.st_mtime_ns))
    return data


# id: ((what is planted, whose), fetched again, a line the run prints (regex))
KEPT_ROWS = {
    "the server's bytes": (("same bytes", "mine"), False,
                           r"is up to date: it has the size, time and SHA-256 digest of /?k\.bin"),
    "other bytes of that size and time": (("other bytes", "mine"), True,
                                          r"has the size and time of /?k\.bin, but its SHA-256 digest differs from "
                                          r"the server's: fetching it again"),
    "the server's bytes, another user's file": (("same bytes", "nobody"), True, None),
    "other bytes, another user's file": (("other bytes", "nobody"), True, None),
    "another size": (("longer", "mine"), True, None),
}


@pytest.mark.skipif(os.geteuid() != 0, reason="planting another user's file takes root")
@pytest.mark.parametrize("form", ["tree", "file"])
@pytest.mark.parametrize("kind", ["pyftpdlib", "proftpd"])
@pytest.mark.parametrize("case", list(KEPT_ROWS))
def test_a_file_kept_as_up_to_date_is_proved_by_the_servers_digest(site, tmp_path, case, kind, form):
    planted, fetched, line = KEPT_ROWS[case]
    site.put("k.bin", KEPT)
    site.put("other.bin", A)
    srv = _start_digest_server(site, kind)
    if form == "tree":
        args, local = ["-m", srv.host, ".", ".", "/", "copy"], site.out / "copy" / "k.bin"
    else:
        args, local = [srv.host, ".", ".", "k.bin", "k.bin"], site.out / "k.bin"
    out, status = site.run(["-c", "-i"] + args)
    assert status == 0, runner.text(out)
    assert local.read_bytes() == KEPT
    _plant(local, planted)
    before = len(retrs(srv, "k.bin")) + len(retrs(srv, "/k.bin"))
    report = tmp_path / "kept.jsonl"
    out, status = site.run(["-c", "-i", "-l" + str(report)] + args)
    text = runner.text(out)
    assert status == 0, text
    # Whatever was planted, the file is the server's afterwards, and the
    # report says how it was proved.
    assert local.read_bytes() == KEPT
    assert len(retrs(srv, "k.bin")) + len(retrs(srv, "/k.bin")) - before == (1 if fetched else 0), text
    (record,) = [r for r in read_report(report) if r["input"].endswith("k.bin")]
    assert record["outcome"] == ("retrieved" if fetched else "up to date"), record
    assert record["digest"] == {"algorithm": "sha256", "value": digest(SHA256, KEPT)}
    if line is not None:
        assert re.search(line, text), text
    assert bool(re.search(r"k\.bin is up to date", text)) != fetched, text


def test_without_a_digest_a_kept_file_is_judged_by_size_and_time(site):
    """A server that offers no digest: -c -i keeps a file of the remote size
    and time, whatever its bytes, and says once that size is all it checks."""
    site.put("k.bin", KEPT)
    srv = site.server()
    args = ["-c", "-i", srv.host, ".", ".", "k.bin", "k.bin"]
    out, status = site.run(args)
    assert status == 0, runner.text(out)
    planted = _plant(site.out / "k.bin", ("other bytes", "mine"))
    out, status = site.run(args)
    text = runner.text(out)
    assert status == 0, text
    assert NO_DIGEST in text and "k.bin is up to date: it has the size and time of k.bin" in text
    assert (site.out / "k.bin").read_bytes() == planted and len(retrs(srv)) == 1


def test_a_kept_file_whose_digest_the_server_cannot_give_fails_and_stays(site):
    """A reply that carries no usable digest proves nothing: the entry fails,
    and the local file is not touched (nothing local is deleted)."""
    site.put("k.bin", KEPT)
    args = ["-c", "-i", "k.bin", "k.bin"]
    srv = site.server(extra_args=offer([SHA256]))
    out, status = site.run(args[:2] + [srv.host, ".", "."] + args[2:])
    assert status == 0, runner.text(out)
    srv.stop()
    hostile = site.server(host=srv.host, extra_args=offer([SHA256]), faults=["hostile-digest=not-hex"])
    out, status = site.run(args[:2] + [hostile.host, ".", "."] + args[2:])
    text = runner.text(out)
    assert status == 1, text
    assert "Cannot check k.bin by SHA-256: the server gave no usable digest" in text
    assert "up to date" not in text and not retrs(hostile)
    assert (site.out / "k.bin").read_bytes() == KEPT


# ---------------------------------------------------------------------------
# The command: -i when a reply does not come

FEAT_LOST = "a.bin was not retrieved: the file digests the server offers could not be learnt"
# id: (flags, what the server offers, its faults, exit status, the offer asked
#      again over a new logon)
FEAT_ROWS = {
    "-i -r": (["-i", "-r"], offer([SHA256]), ["reset-on=FEAT:1"], 0, True),
    "-isha256 -r": (["-isha256", "-r"], offer([SHA256]), ["reset-on=FEAT:1"], 0, True),
    "-i": (["-i"], offer([SHA256]), ["reset-on=FEAT:1"], 1, True),
    "-isha256": (["-isha256"], offer([SHA256]), ["reset-on=FEAT:1"], 1, True),
    # Where FEAT's lines do not come through (wine's WinINet) the offer is
    # asked command by command: a reset on the last of them is met the same.
    "-i -r, reset on the last probe": (["-i", "-r"], offer(x_algs=[SHA256]), ["reset-on=XSHA512:1"], 0,
                                       runner.windows()),
}


@pytest.mark.parametrize("case", list(FEAT_ROWS))
def test_a_digest_offer_lost_to_a_reset_is_asked_again_on_the_next_logon(site, tmp_path, case):
    flags, offered, faults, status_wanted, lost = FEAT_ROWS[case]
    site.put("a.bin", A)
    (site.out / "local").write_bytes(OLD)
    srv = site.server(faults=faults, extra_args=offered)
    report = tmp_path / "feat.jsonl"
    out, status = site.run(flags + ["-l" + str(report), srv.host, ".", ".", "a.bin", "local"])
    text = runner.text(out)
    assert status == status_wanted, text
    # What a reply that never came would have said is never told.
    assert NO_DIGEST not in text and "offers no SHA-256 digest" not in text, text
    (record,) = read_report(report)
    if status_wanted == 0:
        assert site.out_files() == {"local": A}
        assert record["digest"] == {"algorithm": "sha256", "value": digest(SHA256, A)}
        assert ("Recovering a.bin: the server's digest offer did not come; attempt 2 in 1 s" in text) == lost, text
        assert len({c[0] for c in srv.commands()}) == (2 if lost else 1)
        assert [c for c in digest_commands(srv) if "a.bin" in c] in (["HASH a.bin"], ["XSHA256 a.bin"])
    else:
        assert FEAT_LOST in text, text
        assert site.out_files() == {"local": OLD} and not retrs(srv)
        assert record["outcome"] == "failed" and record["may_pass"] is True
        assert record["failure"].startswith(FEAT_LOST)


# id: (the server's fault on the first HASH, the command's time-out flag,
#      the failure's reason)
LOST_DIGESTS = {
    # Answered only after 30 s, far past -t2: a time-out of the connection.
    "late": (["delay=HASH:30:1"], ["-t2"], "The operation timed out."),
    "reset": (["reset-on=HASH:1"], [], None),
}


@pytest.mark.parametrize("retries", [["-r"], []], ids=["-r", "no -r"])
@pytest.mark.parametrize("form", ["fetched", "kept"])
@pytest.mark.parametrize("lost", [
    pytest.param("late", marks=runner.on_windows_skip(
        "WinINet under wine waits for a command's reply whatever -t says, and the stall guard ends the command")),
    "reset"])
def test_a_digest_whose_reply_does_not_come_is_asked_again_by_r(site, tmp_path, retries, form, lost):
    """The first HASH gets no reply: a fault of the connection, not an
    unusable digest.  -r logs on again and asks again, the data kept;
    without -r the file fails as one that may pass."""
    faults, timeout, reason = LOST_DIGESTS[lost]
    site.put("a.bin", A)
    args = [".", ".", "a.bin", "local"]
    if form == "kept":
        first = site.server(extra_args=offer([SHA256]))
        out, status = site.run(["-c", "-i", first.host] + args)
        assert status == 0, runner.text(out)
        first.stop()
        srv = site.server(host=first.host, extra_args=offer([SHA256]), faults=faults)
        flags = ["-c", "-i"] + timeout
    else:
        (site.out / "local").write_bytes(OLD)
        srv = site.server(extra_args=offer([SHA256]), faults=faults)
        flags = ["-i"] + timeout
    report = tmp_path / "slow.jsonl"
    out, status = site.run(flags + retries + ["-l" + str(report), srv.host] + args, timeout=120)
    text = runner.text(out)
    (record,) = read_report(report)
    assert "no usable digest" not in text, text
    if retries:
        assert status == 0, text
        assert "Recovering a.bin: the server's digest did not come; attempt 2 in 1 s" in text, text
        assert site.out_files() == {"local": A}
        assert record["digest"] == {"algorithm": "sha256", "value": digest(SHA256, A)}
        # Asked again, the data not fetched again.
        assert [c for c in digest_commands(srv) if "a.bin" in c] == ["HASH a.bin", "HASH a.bin"]
        assert len(retrs(srv)) == (0 if form == "kept" else 1)
    else:
        assert status == 1, text
        assert re.search(r"Cannot check a\.bin by SHA-256: %s" % (re.escape(reason) if reason else ".+"), text), text
        assert site.out_files() == {"local": A if form == "kept" else OLD}
        assert record["outcome"] == "failed" and record["may_pass"] is True


@pytest.mark.parametrize("jobs", [[], ["-j2"]], ids=["one connection", "-j2"])
def test_type_i_is_sent_once_per_connection(site, jobs):
    """-i asks for its digests in binary: on a connection whose transfers
    set binary already it sends no TYPE I of its own (WinINet sends one
    before each transfer), and one before the first digest of a connection
    that transfers nothing (-c, every file up to date)."""
    names = ["t%d" % i for i in range(4)]
    for i, name in enumerate(names):
        site.put(name, payload(40000 + i, 60 + i))
    srv = site.server(extra_args=offer([SHA256]))
    listing = "".join("%s,%s\n" % (n, n) for n in names).encode()
    for run, flags in (("fetch", ["-i"]), ("up to date", ["-c", "-i"])):
        before = len(srv.commands())
        out, status = site.run(flags + jobs + [srv.host, ".", "."], stdin=listing)
        assert status == 0, runner.text(out)
        # The next run finds every file with the remote size and time.
        for name in names:
            remote = os.stat(site.root / name)
            os.utime(site.out / name, ns=(remote.st_atime_ns, remote.st_mtime_ns))
        seen = srv.commands()[before:]
        sessions = {c[0] for c in seen}
        assert sessions
        for sid in sessions:
            mine = [c[1] for c in seen if c[0] == sid]
            if "HASH" not in mine:
                continue
            transfers = mine.count("RETR")
            if run == "up to date":
                assert transfers == 0
            expected = transfers if runner.windows() and transfers else 1
            assert mine.count("TYPE") == expected, mine
            # Binary comes before the first digest.
            assert mine.index("TYPE") < mine.index("HASH"), mine


@runner.on_windows_skip("WinINet keeps a control connection that broke, and without -r the next file fails on it")
def test_hash_is_set_again_on_a_logon_the_layer_redid(site):
    """The control connection breaks during the second file; the POSIX layer
    logs on anew for the third, where the server's HASH is its default
    (SHA-256) again: -imd5 sets MD5 again rather than taking the SHA-256
    value for no usable digest."""
    names = ["f1", "f2", "f3"]
    for i, name in enumerate(names):
        site.put(name, payload(300000, 70 + i))
    srv = site.server(faults=["drop-control-after=100000@f2"], extra_args=offer([SHA256, MD5]))
    out, status = site.run(["-imd5", srv.host, ".", "."], stdin=b"f1,f1\nf2,f2\nf3,f3\n")
    text = runner.text(out)
    assert status == 1, text
    assert "no usable digest" not in text, text
    assert (site.out / "f3").read_bytes() == (site.root / "f3").read_bytes()
    assert digest_commands(srv) == ["OPTS HASH MD5", "HASH f1", "HASH f3", "OPTS HASH MD5", "HASH f3"]
    assert len({c[0] for c in srv.commands()}) == 2
