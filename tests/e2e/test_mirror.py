"""-m: a remote directory tree into a local directory, byte for byte, over
one or more connections, incrementally with -c, and never outside the
target: not by a name from the server, not through a link planted in the
target."""

import os
import time
from pathlib import Path

import pytest

import runner
import test_parallel
import vsftpd
from conftest import payload, require_server

BIG = 3000000
SPACE_NAME = "with space.txt"
UTF8_NAME = "gr\u00fc\u00dfe.txt"


def make_tree(site):
    """A tree with nested directories, a name with a space and a UTF-8
    name, an empty directory, an empty file, a 3 MB file and a symbolic
    link; times with seconds, as most files have."""
    files = {
        "top.txt": b"top\n",
        "empty.txt": b"",
        "a/x.txt": payload(5000, variant=1),
        "a/b/big.bin": payload(BIG, variant=2),
        "a/b/c/deep.txt": b"deep\n",
    }
    if not runner.windows():
        # wine's listing parser cuts a name at its first space, and the
        # Windows program makes local names in the ANSI code page, which
        # reads a UTF-8 name's bytes as other characters (README).
        files[SPACE_NAME] = b"space\n"
        files[UTF8_NAME] = b"utf-8 name\n"
    for number, (name, data) in enumerate(sorted(files.items())):
        site.put(name, data)
        os.utime(site.root / name, (1700000000 + 61 * number + 7, 1700000000 + 61 * number + 7))
    (site.root / "empty").mkdir()
    os.symlink("top.txt", site.root / "link.txt")
    return files


def local_files(top):
    """{relative path: bytes} of every file below top, and the set of its
    directories."""
    files, dirs = {}, set()
    for base, dirnames, filenames in os.walk(top):
        rel = os.path.relpath(base, top)
        for d in dirnames:
            dirs.add(os.path.normpath(os.path.join(rel, d)))
        for f in filenames:
            with open(os.path.join(base, f), "rb") as fh:
                files[os.path.normpath(os.path.join(rel, f))] = fh.read()
    return files, dirs


def text(out):
    return runner.plain(out).decode("utf-8", "surrogateescape")


def retrs(srv):
    return [c[2] for c in srv.commands("RETR")]


def test_tree_arrives_byte_identical_with_remote_times(site, server_kind):
    files = make_tree(site)
    srv = site.server(kind=server_kind)
    out, status = site.run(["-m", srv.host, ".", ".", "/", "copy"])
    assert status == 0, text(out)
    got, dirs = local_files(site.out / "copy")
    # The link is a file to pyftpdlib's MLSD, which follows it; vsftpd's LIST
    # shows it as a link, which is left alone.
    if server_kind == "vsftpd" and not runner.windows():
        assert "Skipping /link.txt: a symbolic link on the server, not followed\n" in text(out)
        assert "link.txt" not in got
    got.pop("link.txt", None)
    assert got == files
    assert {"a", "a/b", "a/b/c", "empty"} <= dirs
    for name in files:
        assert int(os.stat(site.out / "copy" / name).st_mtime) == int(os.stat(site.root / name).st_mtime), name


@pytest.fixture(params=["pyftpdlib", "vsftpd"])
def parallel_kind(request):
    """The server a tree over several connections is retrieved from: both
    on POSIX, vsftpd for the Windows program (active mode)."""
    if request.param == "vsftpd" and not vsftpd.available():
        pytest.skip("vsftpd is not installed")
    if request.param == "pyftpdlib" and runner.windows():
        pytest.skip(test_parallel.PYFTPDLIB_ACTIVE)
    return request.param


def test_tree_over_four_connections(site, parallel_kind):
    """pyftpdlib holds every listing and file until four logons are through,
    so all four connections take part however slow the machine.  vsftpd
    cannot hold them: a logon still under way when the whole tree is walked
    is abandoned, so it sees at most four, and every file still comes once."""
    files = make_tree(site)
    held = parallel_kind == "pyftpdlib"
    srv = site.server(kind=parallel_kind, **({"faults": ["hold-until-logons=4"]} if held else {}))
    out, status = site.run(["-m", "-j4", srv.host, ".", ".", "/", "copy"])
    assert status == 0, text(out)
    got, _ = local_files(site.out / "copy")
    got.pop("link.txt", None)
    assert got == files
    if held:
        assert srv.logons() == 4
    else:
        assert 1 <= srv.logons() <= 4
    # Each directory listed once, each file fetched once (vsftpd lists the
    # link as one, which is not fetched).
    listed = srv.commands("MLSD") + srv.commands("LIST")
    assert len(listed) == 5
    # WinINet does not tell the link from a file, and fetches it too.
    fetched = list(files) + (["link.txt"] if parallel_kind == "pyftpdlib" or runner.windows() else [])
    if parallel_kind == "vsftpd":
        # vsftpd's log shows each byte past ASCII as "?".
        fetched = ["".join(c if ord(c) < 128 else "?" * len(c.encode()) for c in n) for n in fetched]
    assert sorted(retrs(srv)) == sorted("/" + n for n in fetched)


@pytest.mark.parametrize("connections", ["-j4", "-j16"])
def test_logons_the_walk_does_not_need_are_abandoned(site, connections):
    """Every logon but the first is answered only after 10 minutes, and
    the first listing waits until every connection asked for has been
    dialled.  The first connection walks the whole tree; the others are
    abandoned once the walk has ended, not waited for (on Windows left to
    run, the program ending under them): none of them gets as far as being
    logged on, and the tree is whole.  Only the first connection retrieves,
    so pyftpdlib meets no concurrent data connections."""
    files = {"d/a.txt": payload(1000, variant=1), "d/b.txt": payload(3000, variant=2),
             "d/e/c.txt": payload(2000, variant=3)}
    for name, data in files.items():
        site.put(name, data)
    dialled = int(connections[2:])
    srv = site.server(faults=["delay-later=PASS:600", "hold-until-connects=%d" % dialled])
    out, status = site.run(["-m", connections, srv.host, ".", ".", "d", "copy"])
    assert status == 0, text(out)
    got, _ = local_files(site.out / "copy")
    assert got == {os.path.relpath(n, "d"): data for n, data in files.items()}
    assert text(out).count("done") == len(files)
    assert "Error" not in text(out)
    assert srv.logons() == 1
    assert srv.connects() == dialled


def test_second_run_with_c_fetches_nothing_and_deletes_nothing(site, server_kind):
    files = make_tree(site)
    srv = site.server(kind=server_kind)
    out, status = site.run(["-m", "-c", srv.host, ".", ".", "/", "copy"])
    assert status == 0, text(out)
    (site.out / "copy" / "mine.txt").write_bytes(b"local only")

    before = len(retrs(srv))
    # Two connections, but one for the Windows program against pyftpdlib.
    jobs = "-j1" if runner.windows() and server_kind == "pyftpdlib" else "-j2"
    out, status = site.run(["-m", "-c", jobs, srv.host, ".", ".", "/", "copy"])
    assert status == 0, text(out)
    assert retrs(srv)[before:] == []
    assert "copy/a/b/big.bin is up to date: it has the size and time of /a/b/big.bin\n" in text(out)
    assert (site.out / "copy" / "mine.txt").read_bytes() == b"local only"

    # A file changed on the server is the one fetched on the next run.
    site.put("a/x.txt", b"changed")
    out, status = site.run(["-m", "-c", srv.host, ".", ".", "/", "copy"])
    assert status == 0, text(out)
    assert retrs(srv)[before:] == ["/a/x.txt"]
    got, _ = local_files(site.out / "copy")
    assert got["a/x.txt"] == b"changed"
    assert got["mine.txt"] == b"local only"


@pytest.mark.skipif(runner.windows(), reason="WinINet lists by LIST, whose times are to the minute")
def test_second_run_with_an_exact_listing_sends_no_command_per_file(site):
    make_tree(site)
    # A time on a whole minute, in a listing whose other times have seconds:
    # exact too.
    os.utime(site.root / "top.txt", (1700000040, 1700000040))
    srv = site.server()
    site.run(["-m", "-c", srv.host, ".", ".", "/", "copy"])
    before = len(srv.commands())
    out, status = site.run(["-m", "-c", srv.host, ".", ".", "/", "copy"])
    assert status == 0, text(out)
    verbs = [c[1] for c in srv.commands()[before:]]
    assert not {"RETR", "SIZE", "MDTM"} & set(verbs), verbs


def test_resume_after_a_fault_in_a_tree(site):
    files = make_tree(site)
    srv = site.server(faults=["drop-data-after=1000000@big.bin#1"])
    out, status = site.run(["-m", "-r", srv.host, ".", ".", "/a", "copy"])
    assert status == 0, text(out)
    assert "Recovering /a/b/big.bin: the connection broke at byte" in text(out)
    got, _ = local_files(site.out / "copy")
    assert got["b/big.bin"] == files["a/b/big.bin"]
    assert got["x.txt"] == files["a/x.txt"]


@pytest.mark.skipif(runner.windows(), reason="descriptor limits are POSIX's")
def test_a_tree_wider_than_the_soft_descriptor_limit_arrives(site):
    """Every directory listed before its files come holds a descriptor: 120
    directories, a file in each, under a soft limit of 48 (the hard one
    above it, as the usual 1024 under a hard limit of many more)."""
    files = {"w/d%03d/f.txt" % i: payload(100, variant=i) for i in range(120)}
    for name, data in files.items():
        site.put(name, data)
    srv = site.server(kind="vsftpd")
    out, status = site.run(["-m", srv.host, ".", ".", "w", "copy"], prefix=("/usr/bin/prlimit", "--nofile=48:4096"))
    assert status == 0, text(out)[-300:]
    got, _ = local_files(site.out / "copy")
    assert got == {os.path.relpath(n, "w"): data for n, data in files.items()}


@pytest.mark.skipif(runner.windows(), reason="descriptor limits are POSIX's")
@pytest.mark.parametrize("directories,limit,flags", [
    (1100, "1024", []),          # the usual limit, soft and hard
    (100, "64:64", []),          # a hard limit the tree cannot raise
    (100, "64:64", ["-j4"]),
], ids=["1100-under-1024", "100-under-64", "100-under-64-j4"])
def test_a_tree_wider_than_the_hard_descriptor_limit_arrives(site, directories, limit, flags):
    """A directory is held open only while its work runs or for work soon
    to come; the others are opened again when their files come due.  A
    tree of more directories than the hard limit has descriptors arrives
    whole, each directory's file in it."""
    files = {"w/d%04d/f.txt" % i: payload(100, variant=i) for i in range(directories)}
    for name, data in files.items():
        site.put(name, data)
    srv = site.server(kind="vsftpd")
    out, status = site.run(flags + ["-m", srv.host, ".", ".", "w", "copy"],
                           prefix=("/usr/bin/prlimit", "--nofile=%s" % limit), timeout=300)
    assert status == 0, text(out)[-300:]
    assert "Cannot" not in text(out)
    got, _ = local_files(site.out / "copy")
    assert got == {os.path.relpath(n, "w"): data for n, data in files.items()}


@pytest.mark.skipif(runner.windows(), reason="wine shows a POSIX link as what it names")
@pytest.mark.parametrize("swap", ["link", "directory"])
def test_a_directory_swapped_before_its_files_come_is_not_written_into(site, tmp_path, swap):
    """The walk lists every directory before their files come, and closes
    most of them meanwhile.  While the first file is held mid-transfer, a
    directory made long before is moved away and a link to outside the
    target (or another directory) put in its place: opened again, it is
    refused, nothing is written through it or into it, and the rest
    arrives."""
    gate = tmp_path / "gate"
    files = {"w/d%02d/f.txt" % i: payload(30000, variant=i) for i in range(20)}
    for name, data in files.items():
        site.put(name, data)
    srv = site.server(faults=["gate-after=16384:%s@f.txt" % gate])
    outside = tmp_path / "outside"
    outside.mkdir()
    run = runner.Started(["-m", srv.host, ".", ".", "w", "copy"], cwd=site.out)
    try:
        assert srv.wait_for(lambda s: s.events("GATE"), timeout=30), srv.log_lines()
        # Every directory is made and listed once the first file is asked
        # for; the second listed is among those least recently used, which
        # are closed.
        listed = [c[2] for c in srv.commands() if c[1] in ("LIST", "MLSD")]
        assert len(listed) == 21, listed
        name = [part for part in listed[2].split("/") if part.startswith("d")][0]
        victim = site.out / "copy" / name
        victim.rename(site.out / "copy" / "moved")
        if swap == "link":
            plant(victim, outside)
        else:
            victim.mkdir()
        # The held transfer goes on; the others pass the gate at once.
        gate.write_bytes(b"")
        out, status = run.finish(120)
    finally:
        run.kill()
    assert status == 1, text(out)
    shown = "Skipping w/%s/f.txt: copy/%s is %s\n" % (name, name, (
        "a symbolic link, not followed" if swap == "link" else "no longer the directory it was, not followed"))
    assert shown in text(out)
    assert list(outside.iterdir()) == []
    got, _ = local_files(site.out / "copy")
    expected = {os.path.relpath(n, "w"): d for n, d in files.items() if name not in n}
    if swap == "directory":
        assert got == expected
    else:
        assert {n: d for n, d in got.items() if not n.startswith(name)} == expected
    assert list((site.out / "copy" / "moved").iterdir()) == []


def test_a_failed_file_makes_exit_1_and_the_rest_arrive(site):
    files = make_tree(site)
    srv = site.server(faults=["drop-data-after=1000@big.bin"])
    out, status = site.run(["-m", srv.host, ".", ".", "/a", "copy"])
    assert status == 1, text(out)
    got, _ = local_files(site.out / "copy")
    assert "b/big.bin" not in got
    assert got["x.txt"] == files["a/x.txt"]


def test_six_trees_with_one_stall_over_four_connections(site):
    """A list of six trees with -m -j4 -t10, one file of the last stalling
    for good.  Each tree runs four connections' threads of its own (on
    Windows each with a stall guard, given back when its thread ends): the
    list goes through some two dozen of them.  The stalled file fails
    alone, every other file of every tree arrives, exit 1, and the run
    ends within its time-outs (long before the 90 s allowed here)."""
    files = {}
    for t in range(6):
        for name in ("a.txt", "sub/b.txt", "sub/c.txt", "sub/deeper/d.txt"):
            path = "t%d/%s" % (t, name)
            files[path] = site.put(path, payload(2000 + 37 * len(files), variant=len(files)))
    site.put("t5/sub/stall", payload(100000, variant=99))
    srv = site.server(faults=["stall-after=20000@stall"])
    stdin = b"".join(b"t%d,c%d\n" % (t, t) for t in range(6))
    # -t10: a loaded machine's slow logon or transfer is no stall.
    out, status = site.run(["-m", "-j4", "-t10", srv.host, ".", "."], stdin=stdin, timeout=90)
    assert status == 1, text(out)[-500:]
    for t in range(6):
        got, _ = local_files(site.out / ("c%d" % t))
        assert got == {os.path.relpath(n, "t%d" % t): data for n, data in files.items()
                       if n.startswith("t%d/" % t)}, text(out)
    assert text(out).count("Error reading t5/sub/stall: ") == 1, text(out)


def test_default_local_name_and_a_list(site):
    make_tree(site)
    srv = site.server()
    out, status = site.run(["-m", srv.host, ".", ".", "/a/b/"])
    assert status == 0, text(out)
    assert (site.out / "b" / "big.bin").stat().st_size == BIG
    out, status = site.run(["-m", srv.host, ".", "."], stdin=b"/a/b/c,one\n/empty,two/deeper\n")
    assert status == 0, text(out)
    assert (site.out / "one" / "deep.txt").read_bytes() == b"deep\n"
    assert (site.out / "two" / "deeper").is_dir()


@pytest.mark.parametrize("remote", ["/", "/a/..", "."])
def test_no_last_name_to_take_is_refused_before_the_logon(site, remote):
    srv = site.server()
    out, status = site.run(["-m", srv.host, ".", ".", remote])
    assert status == 2
    assert "has no last name to take for the local one" in text(out)
    assert srv.connects() == 0


def test_top_that_cannot_be_listed_exits_2(site):
    srv = site.server()
    out, status = site.run(["-m", srv.host, ".", ".", "/missing", "copy"])
    assert status == 2, text(out)
    assert "Cannot list /missing" in text(out)


ALL_KINDS = ["pyftpdlib", "vsftpd", "proftpd", "pureftpd"]
# Servers that serve an anonymous logon as a user of its own, who cannot
# read a directory of root's with mode 0700 (pyftpdlib and proftpd run as
# root here and read it).
DROP_PRIVILEGES = {"vsftpd", "pureftpd"}


def locked_site(site):
    """pub/ with a file, a directory whose one file is in a directory of
    its own, and "locked", a directory root alone may read."""
    site.put("pub/hello.txt", b"hello\n")
    site.put("pub/dir/sub/b.txt", b"b\n")
    site.put("pub/locked/secret.txt", b"secret\n")
    os.chmod(site.root / "pub" / "locked", 0o700)


def one_failure(out, remote):
    """The one line the run printed after its connecting line; it tells
    that remote could not be listed."""
    lines = text(out).splitlines()
    assert len(lines) == 2 and lines[1].startswith("Cannot list %s: " % remote), lines
    return lines[1]


# vsftpd answers LIST with nothing for a missing name, with a file's line for
# a file and with the directory's own line for one it cannot read; MLSD
# servers refuse all three.  None is a tree: exit 2, one line, and no local
# directory made.
TOPS = ["pub/nosuch", "pub/hello.txt", "pub/locked"]


@pytest.mark.parametrize("kind", ALL_KINDS)
@pytest.mark.parametrize("top", TOPS)
def test_a_top_the_server_does_not_show_as_a_directory_exits_2_and_makes_nothing(site, kind, top):
    require_server(kind)
    if top == "pub/locked" and kind not in DROP_PRIVILEGES:
        pytest.skip("%s reads every directory here" % kind)
    locked_site(site)
    srv = site.server(kind=kind)
    out, status = site.run(["-m", srv.host, ".", ".", top, "copy"])
    assert status == 2, text(out)
    one_failure(out, top)
    assert os.listdir(site.out) == []
    # Without an output name the local one is the remote's last name.
    out, status = site.run(["-m", srv.host, ".", ".", top])
    assert status == 2, text(out)
    one_failure(out, top)
    assert os.listdir(site.out) == []


@pytest.mark.parametrize("kind", sorted(DROP_PRIVILEGES))
def test_an_unreadable_directory_below_is_one_line_and_exit_1(site, kind):
    require_server(kind)
    locked_site(site)
    srv = site.server(kind=kind)
    out, status = site.run(["-m", srv.host, ".", ".", "pub", "copy"])
    assert status == 1, text(out)
    lines = text(out).splitlines()
    told = [line for line in lines[1:] if not line.startswith(("Opening ", "."))]
    assert len(told) == 1 and told[0].startswith("Cannot list pub/locked: 550 "), lines
    got, dirs = local_files(site.out / "copy")
    assert got == {"hello.txt": b"hello\n", "dir/sub/b.txt": b"b\n"}
    assert dirs == {"dir", "dir/sub"}


def test_a_directory_listed_as_itself_that_cannot_be_entered_is_not_walked(site):
    """A listing of "ghost" whose one line is a directory "ghost", as vsftpd
    lists a directory it cannot read; here the directory is not there at
    all.  Nothing is made for it, nor below it."""
    site.put("d/f.txt", b"f\n")
    srv = site.server(faults=["raw-list=drwxr-xr-x    2 0        0            4096 Dec 22 01:34 ghost"])
    out, status = site.run(["-m", srv.host, ".", ".", "/d", "copy"])
    assert status == 1, text(out)
    lines = text(out).splitlines()
    failures = [line for line in lines if line.startswith("Cannot list")]
    assert len(failures) == 1 and failures[0].startswith("Cannot list /d/ghost: 550 "), lines
    got, dirs = local_files(site.out / "copy")
    assert got == {"f.txt": b"f\n"} and dirs == set()


def test_a_directory_whose_only_entry_bears_its_name_arrives(site, server_kind):
    """d/d/d.txt: the LIST answer for d is one entry "d", as vsftpd answers
    for a file or a directory it cannot read; it is entered (d/d), and the
    tree arrives whole.  d/d's one entry has a name of its own."""
    site.put("d/d/d.txt", b"deep\n")
    srv = site.server(kind=server_kind)
    out, status = site.run(["-m", srv.host, ".", ".", "d", "copy"])
    assert status == 0, text(out)
    assert local_files(site.out / "copy") == ({"d/d.txt": b"deep\n"}, {"d"})
    if not srv.commands("MLSD"):
        assert [c[2] for c in srv.commands("CWD")] == ["d/d", "/"], srv.commands("CWD")


def test_a_directory_whose_name_holds_a_space(site, server_kind):
    """wine's listing parser cuts the name at the space: the Windows program
    cannot enter the directory under the name it was given, which is one
    failure and no empty directory; elsewhere the tree arrives whole."""
    site.put("d/with space/in.txt", b"in\n")
    site.put("d/plain/in.txt", b"plain\n")
    srv = site.server(kind=server_kind)
    out, status = site.run(["-m", srv.host, ".", ".", "d", "copy"])
    got, dirs = local_files(site.out / "copy")
    if runner.windows():
        assert status == 1, text(out)
        failures = [line for line in text(out).splitlines() if line.startswith("Cannot list")]
        assert len(failures) == 1 and failures[0].startswith("Cannot list d/with: 550 "), text(out)
        assert got == {"plain/in.txt": b"plain\n"} and dirs == {"plain"}
    else:
        assert status == 0, text(out)
        assert got == {"plain/in.txt": b"plain\n", "with space/in.txt": b"in\n"}


def test_proving_a_directory_costs_one_cwd_pair_at_most(site, server_kind):
    """Only a LIST answer that may be no listing (empty, or one entry named
    as the directory) is checked: CWD there and back, the logon directory
    asked once.  An MLSD listing is believed."""
    make_tree(site)
    srv = site.server(kind=server_kind)
    out, status = site.run(["-m", srv.host, ".", ".", "/", "copy"])
    assert status == 0, text(out)
    assert len(srv.commands("MLSD") + srv.commands("LIST")) == 5
    cwds = [c[2] for c in srv.commands("CWD")]
    if srv.commands("MLSD"):
        assert cwds == []
    else:
        # Of the five answers only that of "empty" may be no listing; "a/b/c"
        # holds one file of a name of its own.
        assert cwds == ["/empty", "/"], cwds


def test_a_local_top_that_is_a_file_exits_2_and_stays_as_it_was(site):
    site.put("d/f.txt", b"remote\n")
    (site.out / "copy").write_bytes(b"mine\n")
    srv = site.server()
    out, status = site.run(["-m", srv.host, ".", ".", "d", "copy"])
    assert status == 2, text(out)
    assert "Cannot make directory copy" in text(out)
    assert (site.out / "copy").read_bytes() == b"mine\n"
    assert not srv.commands("RETR")


def snapshot(top, skip):
    """Every path below top (links not followed) but those below skip, with
    what it is, and a file's size and time."""
    seen = {}
    for base, dirnames, filenames in os.walk(top):
        if os.path.abspath(base).startswith(os.path.abspath(skip)):
            continue
        for name in dirnames + filenames:
            path = os.path.join(base, name)
            if os.path.abspath(path) == os.path.abspath(skip):
                continue
            st = os.lstat(path)
            seen[path] = (st.st_mode,) if os.path.isdir(path) else (st.st_mode, st.st_size, st.st_mtime_ns)
    return seen


HOSTILE_REFUSED = ["/../x", "/../../etc/x", "//etc/x", "/a/b", "/../up", "//abs"]


@pytest.mark.parametrize("fault", ["hostile-listing", "hostile-list"])
def test_hostile_listing_writes_nothing_outside_the_target(site, tmp_path, fault):
    site.put("good.txt", b"good")
    site.put("sub/in.txt", b"in")
    srv = site.server(faults=[fault])
    target = site.out / "t"
    before = snapshot(tmp_path, target)
    out, status = site.run(["-m", srv.host, ".", ".", "/", "t"])
    lines = text(out).splitlines()
    assert status == 1, text(out)
    assert snapshot(tmp_path, target) == before
    assert (target / "good.txt").read_bytes() == b"good"
    assert (target / "sub" / "in.txt").read_bytes() == b"in"
    for name in HOSTILE_REFUSED:
        refusals = [line for line in lines if line.startswith("Skipping %s: " % name)]
        assert refusals == ["Skipping %s: a slash in the name" % name], lines
    if runner.windows():
        # WinINet does not tell a link from a file: it is asked for as one,
        # which this server refuses.
        assert "Error opening /link: 550 No such file or directory." in lines
        assert not (target / "link").exists()
        bound = ": a path too long for this system"
    else:
        assert "Skipping /link: a symbolic link on the server, not followed" in lines
        bound = ": more than 64 directories deep"
    # The directory that holds itself is walked to the bound, once per way in.
    stops = [line for line in lines if line.endswith(bound)]
    assert len(stops) == 2 and all("/loop/loop/loop/" in line for line in stops), lines
    for base, dirnames, filenames in os.walk(target):
        for name in dirnames + filenames:
            assert not any(c in name for c in "\r\n\0") and name not in (".", "..")


# Names that differ only in case, as bytes of the listing (code page 1252's
# letters on Windows, where the program makes its local names in the ANSI
# code page); wine, like Windows, takes each pair as one name.
CASE_PAIRS = {
    "ascii": (b"Read.Me", b"read.me"),
    "latin letter": (b"\xe4.txt", b"\xc4.txt"),
    "latin letters and ascii": (b"\xe9t\xe9", b"\xc9T\xc9"),
}


@pytest.mark.parametrize("pair", list(CASE_PAIRS))
def test_names_one_file_system_takes_as_one_are_one_entry(site, pair):
    """On Windows the second of two names that name one file is skipped, or
    it would write over the first, each with "done"; elsewhere both arrive."""
    first, second = (os.fsdecode(name) for name in CASE_PAIRS[pair])
    site.put(first, b"first")
    site.put(second, b"second")
    srv = site.server()
    out, status = site.run(["-m", srv.host, ".", ".", "/", "t"])
    lines = text(out).splitlines()
    names = sorted(os.listdir(site.out / "t"))
    if runner.windows():
        assert status == 1, lines
        assert len(names) == 1 and (site.out / "t" / names[0]).read_bytes() in (b"first", b"second"), names
        kept = (site.out / "t" / names[0]).read_bytes()
        skipped = second if kept == b"first" else first
        assert [line for line in lines if line.startswith("Skipping")] == [
            "Skipping /%s: the listing names it twice" % skipped], lines
    else:
        assert status == 0, lines
        assert local_files(site.out / "t")[0] == {first: b"first", second: b"second"}


def plant(path, points_to):
    os.symlink(points_to, path)
    if os.geteuid() == 0:
        # Another user's link, as on a shared machine.
        os.lchown(path, 65534, 65534)


@pytest.mark.parametrize("flags", [[], ["-c"], ["-c", "-j3"]], ids=["plain", "continue", "parallel"])
def test_links_planted_in_the_target_are_not_followed(site, tmp_path, flags):
    site.put("good.txt", b"new good")
    site.put("sub/in.txt", b"new in")
    site.put("deep/er/in.txt", b"new deep")
    site.put("deep/keep.txt", b"kept")
    site.put("dangling.txt", b"new dangling")
    outside = tmp_path / "outside"
    (outside / "dir").mkdir(parents=True)
    (outside / "victim.txt").write_bytes(b"victim")
    target = site.out / "t"
    (target / "deep").mkdir(parents=True)
    plant(target / "good.txt", str(outside / "victim.txt"))
    plant(target / "sub", str(outside / "dir"))
    plant(target / "deep" / "er", str(outside / "dir"))
    plant(target / "dangling.txt", str(outside / "made.txt"))
    # The side files of -c, planted too.
    plant(target / "deep" / ".keep.txt.pelmor-part", str(outside / "victim.txt"))
    plant(target / "deep" / ".keep.txt.pelmor-facts", str(outside / "victim.txt"))
    before = snapshot(outside, target)
    srv = site.server()
    out, status = site.run(flags + ["-m", srv.host, ".", ".", "/", "t"])
    lines = text(out).splitlines()
    assert status == 1, text(out)
    assert snapshot(outside, target) == before
    assert (outside / "victim.txt").read_bytes() == b"victim"
    assert os.listdir(outside / "dir") == []
    assert "Skipping /good.txt: t/good.txt is a symbolic link, not followed" in lines
    assert "Skipping /sub: t/sub is a symbolic link, not followed" in lines
    assert "Skipping /deep/er: t/deep/er is a symbolic link, not followed" in lines
    assert "Skipping /dangling.txt: t/dangling.txt is a symbolic link, not followed" in lines
    assert not (outside / "made.txt").exists()
    assert (target / "deep" / "keep.txt").read_bytes() == b"kept"
    assert os.path.islink(target / "good.txt")


def _wait_for(path, run):
    """Until the server makes path (a gate it holds), or the command ends
    without it."""
    while not path.exists():
        assert run.proc.poll() is None, "the command ended before the gate: %r" % (run.finish(5),)
        time.sleep(0.02)


@pytest.mark.parametrize("swapped, gated", [("directory", "sub"), ("directory", "more"), ("file", "sub")],
                         ids=["directory-being-listed", "directory-held", "file"])
@pytest.mark.parametrize("flags", [[], ["-c"]], ids=["plain", "continue"])
def test_a_link_swapped_in_while_the_walk_lists_is_not_followed(site, tmp_path, flags, swapped, gated):
    """t/sub (or t/sub/in.txt) is made a link to a directory outside while
    the server holds a listing: that of /sub, before the walk opens t/sub,
    or that of /sub/more, when the walk holds t/sub already."""
    site.put("sub/in.txt", b"new in")
    site.put("sub/more/deep.txt", b"new deep")
    outside = tmp_path / "outside"
    (outside / "more").mkdir(parents=True)
    (outside / "in.txt").write_bytes(b"victim")
    target = site.out / "t"
    (target / "sub").mkdir(parents=True)
    (target / "sub" / "in.txt").write_bytes(b"the old in")
    before = snapshot(outside, target)
    gate = tmp_path / "gate"
    srv = site.server(faults=["gate-list=%s@%s" % (gate, gated)])
    run = site.start(flags + ["-m", srv.host, ".", ".", "/", "t"])
    _wait_for(Path(str(gate) + ".reached"), run)
    moved = tmp_path / "moved"
    if swapped == "directory":
        os.rename(target / "sub", moved)
        plant(target / "sub", str(outside))
    else:
        os.rename(target / "sub" / "in.txt", tmp_path / "old-in.txt")
        plant(target / "sub" / "in.txt", str(outside / "in.txt"))
    Path(str(gate) + ".open").touch()
    out, status = run.finish(120)
    lines = text(out).splitlines()
    assert snapshot(outside, target) == before, lines
    assert (outside / "in.txt").read_bytes() == b"victim"
    assert os.listdir(outside / "more") == []
    if swapped == "file":
        assert status == 1, lines
        assert "Skipping /sub/in.txt: t/sub/in.txt is a symbolic link, not followed" in lines
        assert (target / "sub" / "more" / "deep.txt").read_bytes() == b"new deep"
    elif gated == "sub":
        # t/sub is opened once /sub is listed: the link is refused as a
        # planted one, and nothing of /sub is written anywhere.
        assert status == 1, lines
        assert "Skipping /sub: t/sub is a symbolic link, not followed" in lines
        assert local_files(moved)[0] == {"in.txt": b"the old in"}
    elif runner.windows():
        # Wine renames by path only: nothing in a directory whose path now
        # leads elsewhere is put in place.
        assert status == 1, lines
        assert "Skipping /sub/more: t/sub is no longer the directory it was, not followed" in lines
        # /sub/in.txt may have come before the swap, into the directory
        # held; never anywhere else.
        assert (moved / "in.txt").read_bytes() in (b"the old in", b"new in")
        assert not (moved / "more" / "deep.txt").exists()
    else:
        # The walk goes on in the directory it holds, wherever it now is.
        assert status == 0, lines
        assert local_files(moved)[0] == {"in.txt": b"new in", "more/deep.txt": b"new deep"}
    assert os.path.islink(target / "sub" / ("in.txt" if swapped == "file" else ""))


@pytest.mark.parametrize("flags", [[], ["-c"]], ids=["plain", "continue"])
def test_a_file_with_other_names_is_replaced_not_written_through(site, tmp_path, flags):
    """A hard link planted in the target (ln victim t/h.txt): the victim,
    outside the tree, keeps its data; t/h.txt becomes a new file."""
    site.put("h.txt", b"new data for h")
    site.put("sub/h.txt", b"new data for sub/h")
    victim = tmp_path / "victim.txt"
    victim.write_bytes(b"victim")
    if os.geteuid() == 0:
        os.chown(victim, 65534, 65534)
    target = site.out / "t"
    (target / "sub").mkdir(parents=True)
    os.link(victim, target / "h.txt")
    os.link(victim, target / "sub" / "h.txt")
    srv = site.server()
    out, status = site.run(flags + ["-m", srv.host, ".", ".", "/", "t"])
    lines = text(out).splitlines()
    assert status == 0, lines
    assert victim.read_bytes() == b"victim"
    assert os.stat(victim).st_nlink == 1
    assert (target / "h.txt").read_bytes() == b"new data for h"
    assert (target / "sub" / "h.txt").read_bytes() == b"new data for sub/h"
    assert os.stat(target / "h.txt").st_nlink == 1
    for name in ("t/h.txt", "t/sub/h.txt"):
        assert lines.count("%s has other names (hard links): it is replaced by a new file, "
                           "not written through" % name) == 1, lines
    assert [n for n in os.listdir(target) if ".pelmor-" in n] == []


@pytest.mark.skipif(runner.windows(), reason="on Windows the stall guard ends the program itself")
def test_top_listing_that_stalls_is_one_line_and_exit_2(site):
    make_tree(site)
    srv = site.server(faults=["stall-on=MLSD"])
    out, status = site.run(["-t2", "-m", srv.host, ".", ".", "/", "copy"], timeout=60)
    assert status == 2, text(out)
    lines = text(out).splitlines()
    assert lines[1:] == ["Cannot list /: " + runner.error_text("no reply to RETR")], lines


def test_a_listed_name_of_a_side_file_is_not_written(site):
    """A server's ".a.txt.pelmor-part" would be taken for the partial file
    of a.txt (-c), or written over it while a.txt arrives."""
    site.put("a.txt", payload(100000, variant=3))
    site.put(".a.txt.pelmor-part", b"not the start of a.txt")
    site.put(".a.txt.pelmor-facts", b"pelmor partial file\n")
    srv = site.server()
    jobs = [] if runner.windows() else ["-j2"]  # pyftpdlib in active mode: one connection
    out, status = site.run(["-m", "-c"] + jobs + [srv.host, ".", ".", "/", "copy"])
    lines = text(out).splitlines()
    assert status == 1, text(out)
    for name in (".a.txt.pelmor-part", ".a.txt.pelmor-facts"):
        assert "Skipping /%s: a name kept for the files this program makes beside a target" % name in lines
    assert sorted(os.listdir(site.out / "copy")) == ["a.txt"]
    assert (site.out / "copy" / "a.txt").read_bytes() == payload(100000, variant=3)



# Names Windows opens as a device in any directory: a tree's entry by one of
# them is skipped there, and arrives as a file anywhere else.
DEVICE_NAMES = ["CONIN$", "conout$.txt", "nul.txt", "COM1", "Aux.log"]


def test_entries_named_like_windows_devices_are_skipped_on_windows(site):
    site.put("good.txt", b"good")
    for number, name in enumerate(DEVICE_NAMES):
        site.put(name, b"entry %d\n" % number)
    srv = site.server()
    out, status = site.run(["-m", srv.host, ".", ".", "/", "t"])
    lines = text(out).splitlines()
    skipped = [l for l in lines if l.startswith("Skipping")]
    if runner.windows():
        assert status == 1, lines
        assert sorted(skipped) == sorted("Skipping /%s: a name Windows keeps for a device" % name
                                         for name in DEVICE_NAMES), lines
        assert os.listdir(site.out / "t") == ["good.txt"]
        assert sorted(retrs(srv)) == ["/good.txt"]
    else:
        assert status == 0, lines
        assert skipped == [], lines
        assert local_files(site.out / "t")[0] == dict(
            [("good.txt", b"good")] + [(name, b"entry %d\n" % number) for number, name in enumerate(DEVICE_NAMES)])


LONG_NAME = "n" * 300
UNREAD_TOLD = "Listing /*: 1 of its lines could not be read"
# Lines a listing parser cannot take as an entry: each is a file that does
# not arrive, which the walk tells and counts as a failure.  Under wine,
# which lists with LIST alone and whose parser refuses the option that
# counts such lines, only a LIST line is read, and a name too long, cut to
# cFileName's 259 characters, is told by the walk itself (None: no such row
# there).
UNREAD_LINES = {
    "month 13": ("raw-listing", "type=file;size=5;modify=20261301000000; a.txt", None),
    "february 30, hour 25": ("raw-listing", "type=file;size=5;modify=20260230250000; a.txt", None),
    "13-digit time": ("raw-listing", "type=file;size=5;modify=2026122110150; a.txt", None),
    "time with a zone": ("raw-listing", "type=file;size=5;modify=20261221101500Z; a.txt", None),
    "name too long, MLSD": ("raw-listing", "type=file;size=5;modify=20261221101500; " + LONG_NAME, None),
    "name too long, LIST": ("raw-list", "-rw-r--r--    1 0        0               5 Dec 22 01:34 " + LONG_NAME,
                            "Skipping /%s: a name too long for this system" % LONG_NAME[:259]),
}


@pytest.mark.parametrize("case", list(UNREAD_LINES))
def test_listing_lines_that_cannot_be_read_fail_the_tree(site, case):
    fault, line, told_on_windows = UNREAD_LINES[case]
    if runner.windows() and told_on_windows is None:
        pytest.skip("wine lists with LIST alone and does not count the lines it drops")
    site.put("good.txt", b"good")
    srv = site.server(faults=["%s=%s" % (fault, line)])
    out, status = site.run(["-m", srv.host, ".", ".", "/", "t"])
    lines = text(out).splitlines()
    assert status == 1, lines
    assert (site.out / "t" / "good.txt").read_bytes() == b"good"
    assert os.listdir(site.out / "t") == ["good.txt"]
    told = [l for l in lines if "could not be read" in l or l.startswith("Skipping")]
    assert told == [told_on_windows if runner.windows() else UNREAD_TOLD], lines
