"""-j<N>: the batch list over N logged-on connections.

Each entry's lines are printed together once it ended, so the output is the
serial list's entries, possibly in another order; entries for standard
output keep the list's order and are never split; entries naming one output
run in list order."""

import os
import re

import pytest

import runner
import test_batch
import vsftpd
from conftest import payload
from runner import connecting, expected_stdout, plain, to_file, to_stdout

# Replies 10 ms late, as over a network: the list's cost is its round trips.
LATE = 0.01
# pyftpdlib (1.5.7) at times misses that a data connection it opened to the
# client (active mode, which the Windows program uses) is established, and
# waits 30 s for it: curl -P meets the same with two connections at once.
# The Windows program's parallel lists are run against vsftpd.
PYFTPDLIB_ACTIVE = ("pyftpdlib stalls on concurrent active-mode data connections; "
                    "vsftpd serves these rows on Windows")


@pytest.fixture(params=["pyftpdlib", "vsftpd"])
def kind(request):
    """The server a parallel list runs against: both on POSIX, vsftpd for
    the Windows program."""
    if request.param == "vsftpd" and not vsftpd.available():
        pytest.skip("vsftpd is not installed")
    if request.param == "pyftpdlib" and runner.windows():
        pytest.skip(PYFTPDLIB_ACTIVE)
    return request.param


def late(kind):
    """Server arguments for replies that come late, where the server can."""
    return {"reply_delay": LATE} if kind == "pyftpdlib" else {}
SANITIZED = bool(os.environ.get("PELMOR_SANITIZE"))
TIME = "/usr/bin/time"


def entries(out):
    """Standard output after the connecting line, cut into the entries'
    pieces: one begins at each "Opening" line and at each line the list
    itself printed ("Line N ...", "Cannot open file ...")."""
    text = plain(out)
    head, _, rest = text.partition(b"\n")
    assert head.startswith(b"Connecting to ")
    starts = [m.start() for m in re.finditer(rb"(?m)^(?:Opening |Line \d+ |Cannot open file )", rest)]
    assert not starts or starts[0] == 0, rest[:200]
    return [rest[a:b] for a, b in zip(starts, starts[1:] + [len(rest)])]


def streamed(pieces):
    """The pieces of entries that sent data to standard output: the others
    are only their lines (the name, the dots, "done" or the error)."""
    lines_only = re.compile(rb"(?:Opening [^\n]*\n\.*(?:done\n|[A-Z][^\n]*\n)?|[A-Z][^\n]*\n)")
    return [p for p in pieces if not lines_only.fullmatch(p)]


def interleaved(srv):
    """Whether files were asked for over two connections at once: a RETR of
    one connection between two of another's."""
    seen = []
    for sid, _, _ in srv.commands("RETR"):
        if sid in seen[:-1] and seen[-1] != sid:
            return True
        if not seen or seen[-1] != sid:
            seen = [x for x in seen if x != sid] + [sid]
    return False


@pytest.mark.parametrize("case", [c for c in test_batch.LINE_FORMS if "/dev/full" not in c])
def test_every_line_form_gives_what_the_serial_list_gives(site, kind, case):
    """The batch table's rows with -j4: the same files, the same exit
    status, and the same pieces of output, data to standard output in
    list order."""
    stdin, _, files, status, _ = test_batch.LINE_FORMS[case]
    for name, data in test_batch.REMOTE.items():
        site.put(name, data)
    srv = site.server(kind=kind)
    serial, serial_status = site.run([srv.host, ".", "."], stdin=stdin)
    for entry in site.out.iterdir():
        entry.unlink()
    out, got_status = site.run(["-j4", srv.host, ".", "."], stdin=stdin)
    assert got_status == serial_status == status
    assert site.out_files() == {runner.local_name(name): data for name, data in files.items()}
    assert sorted(entries(out)) == sorted(entries(serial))
    assert streamed(entries(out)) == streamed(entries(serial))


def test_many_files_over_eight_logons_at_once(site, kind):
    """pyftpdlib answers no RETR until all eight logons are through; vsftpd
    sends at 16 KiB/s, so that each file takes a quarter second and the
    list over one connection alone would take 15 s or more: ample time for
    other logons to come through before the list has ended."""
    names = ["f%03d" % i for i in range(runner.sized(200, 60))]
    files = {n: site.put(n, payload(4096, variant=i)) for i, n in enumerate(names)}
    if kind == "pyftpdlib":
        srv = site.server(kind=kind, faults=["hold-until-logons=8"], **late(kind))
    else:
        srv = site.server(kind=kind, max_rate=16384)
    stdin = b"".join(b"%s,%s\n" % (n.encode(), n.encode()) for n in names)
    out, status = site.run(["-j8", srv.host, ".", "."], stdin=stdin, timeout=120)
    assert status == 0
    assert site.out_files() == files
    assert sorted(entries(out)) == sorted(plain(expected_stdout(to_file(n, files[n]))) for n in names)
    if kind == "pyftpdlib":
        assert srv.logons() == 8
    else:
        assert 2 <= srv.logons() <= 8
    assert interleaved(srv)
    # Every file was asked for once.
    assert sorted(c[2].lstrip("/") for c in srv.commands("RETR")) == names


# A logon still under way when the list ran out is abandoned, so on a fast
# server fewer than the three it allows may have been taken.
LIMITED = re.compile(rb"The server took ([123]) of the 8 connections asked for; the list went on over those\n\Z")


@pytest.mark.parametrize("limit", ["connections", "logons-530"])
def test_a_server_that_takes_only_three_connections(site, kind, limit):
    """A server at its limit refuses further connections with 421 (vsftpd's
    max_clients, pyftpdlib's max_cons) or their logons with a 530 worded as
    proftpd's MaxClientsPerHost words it: no failure, said once.  The
    refusals come while the list still runs: pyftpdlib answers no RETR
    until all eight logons are answered, and vsftpd sends at 4 KiB/s, so
    that the 40 files take ten seconds over its three connections."""
    if limit == "logons-530" and kind != "pyftpdlib":
        pytest.skip("the scriptable server refuses logons beyond a limit")
    names = ["f%02d" % i for i in range(40)]
    files = {n: site.put(n, payload(3000, variant=i)) for i, n in enumerate(names)}
    if limit == "logons-530":
        srv = site.server(kind=kind, faults=["logon-limit=3", "hold-until-logons=8"], **late(kind))
    elif kind == "pyftpdlib":
        srv = site.server(kind=kind, max_sessions=3, faults=["hold-until-logons=8"], **late(kind))
    else:
        srv = site.server(kind=kind, max_clients=3, max_rate=4096)
    stdin = b"".join(b"%s,%s\n" % (n.encode(), n.encode()) for n in names)
    out, status = site.run(["-j8", srv.host, ".", "."], stdin=stdin, timeout=120)
    # The connections it refused are no failure, and not shown one by one.
    assert status == 0
    assert site.out_files() == files
    limited = LIMITED.search(plain(out))
    assert limited, plain(out)[-200:]
    assert plain(out).count(b"The server took") == 1
    assert b"Error" not in plain(out)
    body = plain(out)[:limited.start()]
    assert sorted(entries(body)) == sorted(plain(expected_stdout(to_file(n, files[n]))) for n in names)
    assert int(limited.group(1)) <= srv.logons() <= 3
    assert srv.connects() > 3


@pytest.mark.parametrize("last", ["file", "stdout", "missing"])
@pytest.mark.parametrize("connections", ["-j4", "-j16"])
def test_logons_no_entry_needs_are_abandoned(site, connections, last):
    """Every logon but the first is answered only after 10 minutes, and
    the first RETR waits until every connection asked for has been
    dialled.  The first connection retrieves every file; the others are
    abandoned once the list has ended, not waited for: none of them gets as
    far as being logged on.
    On Windows they are left to run and the program ends under them: all
    its output arrives (the last entry's data sent to standard output too)
    and its status is the list's (1 when the last file is not there).  Only
    the first connection retrieves, so pyftpdlib meets no concurrent data
    connections."""
    names = ["f%d" % i for i in range(5)]
    files = {n: site.put(n, payload(1000 if i < 4 else 40000, variant=i)) for i, n in enumerate(names)}
    dialled = int(connections[2:])
    srv = site.server(faults=["delay-later=PASS:600", "hold-until-connects=%d" % dialled])
    lines = [b"%s,%s\n" % (n.encode(), n.encode()) for n in names]
    expected = [plain(expected_stdout(to_file(n, files[n]))) for n in names]
    if last == "stdout":
        lines[-1] = b"f4\n"
        expected[-1] = plain(expected_stdout(to_stdout("f4", files.pop("f4"))))
    elif last == "missing":
        lines[-1] = b"absent,absent\n"
        expected.pop()
        files.pop("f4")
    out, status = site.run([connections, srv.host, ".", "."], stdin=b"".join(lines))
    assert status == (1 if last == "missing" else 0)
    assert site.out_files() == files
    pieces = entries(out)
    if last == "missing":
        assert len(pieces) == len(expected) + 1
        assert pieces[-1].startswith(b"Opening absent\n") and b"done" not in pieces[-1], pieces[-1]
        pieces = pieces[:-1]
    assert sorted(pieces) == sorted(expected)
    assert srv.logons() == 1
    assert srv.connects() == dialled


def test_an_abandoned_logon_that_stalls_ends_nothing(site):
    """Every logon but the first stalls for good; the list's one entry is
    handed out at once, and its file pauses for 25 s, within -t30's 30 s
    without a byte but beyond the 20 s a logon may take with -t30 (on
    Windows the stall guard's limit), 5 s from each for a loaded machine.
    The logons abandoned meanwhile are no failure of the list."""
    data = site.put("f", payload(100000, variant=3))
    srv = site.server(faults=["delay-later=PASS:600", "pause-after=50000:25"])
    out, status = site.run(["-j4", "-t30", srv.host, ".", "."], stdin=b"f,f\n")
    assert status == 0, plain(out)[-300:]
    assert site.out_files() == {"f": data}
    # The pause may split a block: a dot more.
    assert re.fullmatch(rb"Opening f\n\.+done\n", b"".join(entries(out))), plain(out)
    assert srv.logons() == 1


def test_a_refused_first_logon_reads_no_list(site):
    site.put("f", b"x")
    srv = site.server(faults=["refuse-logon"])
    out, status = site.run(["-j8", srv.host, ".", "."], stdin=b"f,f\n")
    assert status == 2
    assert site.out_files() == {}
    assert not srv.commands("RETR")


def test_standard_output_entries_are_whole_and_in_list_order(site, kind):
    names = "abcdefghijklmnopqrst"
    data = {n: site.put(n, payload(20000 + 997 * i, variant=i)) for i, n in enumerate(names)}
    srv = site.server(kind=kind, **late(kind))
    # Every other entry goes to standard output, between files.
    to_files = names[0::2]
    to_out = names[1::2]
    stdin = b"".join(b"%s,x%s\n" % (f.encode(), f.encode()) + b"%s\n" % o.encode()
                     for f, o in zip(to_files, to_out))
    out, status = site.run(["-j8", srv.host, ".", "."], stdin=stdin, timeout=120)
    assert status == 0
    assert site.out_files() == {"x" + n: data[n] for n in to_files}
    pieces = entries(out)
    streams = [plain(expected_stdout(to_stdout(n, data[n]))) for n in to_out]
    assert streamed(pieces) == streams
    assert sorted(pieces) == sorted(streams + [plain(expected_stdout(to_file(n, data[n])))
                                               for n in to_files])


@pytest.mark.skipif(runner.windows(), reason=PYFTPDLIB_ACTIVE + " (this row needs a paused file)")
def test_the_last_entry_naming_an_output_wins(site):
    # The first entry's file is slow: a list run out of order would leave it.
    first = site.put("slow", payload(200000, variant=1))
    last = site.put("quick", payload(1000, variant=2))
    srv = site.server(faults=["pause-after=100000:1@slow"])
    stdin = b"slow,out\nquick,other\nquick,out\n"
    out, status = site.run(["-j8", srv.host, ".", "."], stdin=stdin, timeout=60)
    assert status == 0
    assert site.out_files() == {"out": last, "other": last}
    assert first != last


# (links to make in the run directory, the list, the file both entries end
# in): one output named through a link, the later entry's data must win.
LINKED_OUTPUTS = {
    "link to a file": ({"lnk": "out"}, "slow,out\nquick,lnk\n", "out"),
    "hard link": ({"hl": None}, "slow,out\nquick,hl\n", "out"),
    "link to no file yet, later": ({"lnk": "new"}, "slow,new\nquick,lnk\n", "new"),
    "link to no file yet, earlier": ({"lnk": "new"}, "slow,lnk\nquick,new\n", "new"),
    "chain of links to no file yet": ({"l1": "l2", "l2": "sub/new"}, "slow,sub/new\nquick,l1\n", "sub/new"),
}


@pytest.mark.skipif(runner.windows(), reason=PYFTPDLIB_ACTIVE + "; the links are POSIX ones")
@pytest.mark.parametrize("row", list(LINKED_OUTPUTS))
def test_one_output_named_through_a_link_ends_with_the_later_entry(site, row):
    """A link that names a file not made yet is the file the output makes
    through it, as much as a link to one that exists."""
    links, stdin, result = LINKED_OUTPUTS[row]
    first = site.put("slow", payload(200000, variant=1))
    last = site.put("quick", payload(1000, variant=2))
    (site.out / "sub").mkdir()
    (site.out / "out").write_bytes(b"old")
    for name, points_to in links.items():
        if points_to is None:
            os.link(site.out / "out", site.out / name)
        else:
            os.symlink(points_to, site.out / name)
    srv = site.server(faults=["pause-after=100000:1@slow"])
    out, status = site.run(["-j4", srv.host, ".", "."], stdin=stdin.encode(), timeout=60)
    assert status == 0, runner.text(out)
    later = stdin.splitlines()[-1].split(",")[0]
    assert (site.out / result).read_bytes() == {"slow": first, "quick": last}[later], runner.text(out)


@pytest.mark.parametrize("flag", ["-j0", "-j17", "-j", "-jx", "-j4x", "-j-1", "-J99"])
def test_a_bad_number_of_connections_is_refused(site, flag):
    srv = site.server()
    out, status = site.run([flag, srv.host, ".", "."], stdin=b"f,f\n")
    assert status == 2
    lines = plain(out).split(b"\n")
    assert lines[1:] == [b""], out
    assert flag.encode() in lines[0] and b"1 to 16" in lines[0]
    assert srv.connects() == 0


@pytest.mark.parametrize("flag", ["-j1", "-J1"])
def test_one_connection_is_the_plain_list(site, flag):
    files = {n: site.put(n, payload(20000, variant=i)) for i, n in enumerate(["a", "b"])}
    srv = site.server()
    out, status = site.run([flag, srv.host, ".", "."], stdin=b"a,a\nb,b\n")
    assert out == expected_stdout(connecting(srv.host, "anonymous"), to_file("a", files["a"]),
                                  to_file("b", files["b"]))
    assert status == 0
    assert srv.logons() == 1


def test_memory_stays_bounded_with_eight_connections(site):
    """At most 16 MiB, and 2 MiB for each connection beyond the first."""
    if runner.windows():
        pytest.skip("not on Windows: the resident memory measured would be wine's")
    names = ["big%d" % i for i in range(8)]
    for i, n in enumerate(names):
        site.put(n, payload(8 << 20, variant=i))
    # Every file waits until all eight logons are through.
    srv = site.server(faults=["hold-until-logons=8"])
    stdin = b"".join(b"%s,/dev/null\n" % n.encode() for n in names)
    report = site.out.parent / "rss.txt"
    out, status = site.run(["-j8", srv.host, ".", "."], stdin=stdin, timeout=120,
                           prefix=[TIME, "-f", "%M", "-o", str(report)])
    rss = int(report.read_text().split()[-1])
    assert status == 0
    assert out.count(b"done") == 8
    assert srv.logons() == 8
    assert rss <= (16 + 2 * 7) * 1024 or SANITIZED, "peak RSS %d KiB" % rss


def test_a_stalled_connection_fails_its_entry_and_the_list_goes_on(site):
    """-j4 -t10: one connection's transfer stalls for good, while another's
    is slow but alive (a block each half second, some 20 s).  The stalled
    entry fails alone (on Windows the stall guard fails it and leaves its
    thread where it is), and the rest of the list arrives over the
    connections left, the slow file too: exit 1, every other file whole,
    no temporary file, the stalled entry's lines together."""
    names = ["f%02d" % i for i in range(29)]
    files = {n: site.put(n, payload(3000 + i, variant=i)) for i, n in enumerate(names)}
    files["slow"] = site.put("slow", payload(40 * 16384, variant=98))
    site.put("stall", payload(100000, variant=99))
    srv = site.server(faults=["stall-after=20000@stall", "paced=0.5@slow"])
    stdin = b"stall,stall\nslow,slow\n" + b"".join(b"%s,%s\n" % (n.encode(), n.encode()) for n in names)
    # -t10: a loaded machine's slow logon or transfer is no stall.
    out, status = site.run(["-j4", "-t10", srv.host, ".", "."], stdin=stdin, timeout=120)
    assert status == 1, plain(out)[-500:]
    assert site.out_files() == files
    pieces = entries(out)
    failed = [p for p in pieces if p.startswith(b"Opening stall\n")]
    assert len(failed) == 1, pieces
    assert re.fullmatch(rb"Opening stall\n\.*Error reading stall: [^\r\n]+\n", failed[0]), failed
    assert sorted(p for p in pieces if p not in failed) == sorted(
        plain(expected_stdout(to_file(n, files[n]))) for n in files)
