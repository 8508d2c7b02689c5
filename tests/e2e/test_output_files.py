"""The output-file policy's edges: names the program keeps for its own
files, interrupts while output is redirected, a modification time the
local file system cannot store, and standard streams closed at start."""

import os
import re
import shutil
import signal
import subprocess
import tempfile
import time

import pytest

import runner
import test_parallel
from conftest import payload

F = payload(300000, variant=30)
G = payload(200000, variant=31)


def own_names():
    """The names the program gives its files beside a target named x."""
    names = {"partial": ".x.pelmor-part", "facts": ".x.pelmor-facts"}
    if runner.windows():
        names["temporary"] = "x.pelmor-1f2c-0.tmp"
    else:
        names["temporary"] = ".x.pelmor-Ab3xQ9"
    return names


OWN = own_names()


def refused(name):
    return "Refused output file %s: the name is one pelmor keeps for its own partial files\n" % name


@pytest.mark.parametrize("options", [[], ["-c"]], ids=["plain", "c"])
@pytest.mark.parametrize("which", list(OWN))
def test_an_output_named_like_one_of_our_own_files_is_refused_and_untouched(site, which, options):
    """Whatever stands under that name (here a file of the user's) is left
    as it is, the entry fails with its line, and the list goes on."""
    name = OWN[which]
    site.put("f", F)
    site.put("g", G)
    (site.out / name).write_bytes(b"the user's own")
    srv = site.server()
    out, status = site.run(options + [srv.host, ".", "."], stdin=("f,%s\ng,y\n" % name).encode())
    assert status == 1, out
    assert refused(name) in runner.text(out)
    assert "Opening f" not in runner.text(out)
    assert site.out_files() == {name: b"the user's own", "y": G}
    assert [arg for _, _, arg in srv.commands("RETR")] == ["g"]


@pytest.mark.skipif(runner.windows(), reason=test_parallel.PYFTPDLIB_ACTIVE)
def test_an_entry_naming_another_entrys_partial_file_is_refused_under_j(site):
    """-c -j2: one entry's output is x, another's x's partial file; the
    second is refused, and x gets its own entry's data."""
    site.put("big", F)
    site.put("small", G)
    srv = site.server()
    out, status = site.run(["-c", "-j2", srv.host, ".", "."], stdin=b"big,x\nsmall,.x.pelmor-part\n")
    assert status == 1, out
    assert refused(".x.pelmor-part") in runner.text(out)
    assert site.out_files() == {"x": F}


@pytest.mark.parametrize("exists", [True, False], ids=["there", "not yet"])
@pytest.mark.parametrize("which", list(OWN))
def test_an_output_that_is_a_link_to_one_of_our_own_names_is_refused(site, which, exists):
    """The file written through the link would be that name: another
    entry's partial file, written over or removed when that entry starts
    over, with "done" for both.  Under wine the name a dangling link holds
    cannot be read: it shows once the file it names is opened, after the
    file has arrived, and nothing is written then."""
    name = OWN[which]
    site.put("f", F)
    site.put("g", G)
    if exists:
        (site.out / name).write_bytes(b"the user's own")
    os.symlink(name, site.out / "lnk")
    srv = site.server()
    out, status = site.run(["-c", srv.host, ".", "."], stdin=b"f,lnk\ng,y\n")
    assert status == 1, out
    if runner.windows() and not exists:
        assert "Opening f\n" in runner.text(out)
        assert "Cannot write file lnk\n" in runner.text(out)
    else:
        assert refused("lnk") in runner.text(out)
        assert "Opening f" not in runner.text(out)
    files = site.out_files()
    assert files.pop("lnk") == (b"the user's own" if exists else None)
    assert files == ({name: b"the user's own"} if exists else {}) | {"y": G}
    assert os.readlink(site.out / "lnk") == name


# The interrupts a user gives: on Windows Ctrl-C, which wine makes of SIGINT.
INTERRUPTS = [signal.SIGINT] if runner.windows() else [signal.SIGINT, signal.SIGTERM, signal.SIGHUP]
INTERRUPTED = {signal.SIGINT: "Ctrl-C" if runner.windows() else "SIGINT", signal.SIGTERM: "SIGTERM",
               signal.SIGHUP: "SIGHUP"}


@pytest.mark.parametrize("sig", INTERRUPTS, ids=[s.name for s in INTERRUPTS])
def test_an_interrupted_run_writes_out_its_lines_and_says_so(site, tmp_path, sig):
    """Standard output into a file: the lines of the files that arrived are
    there after an interrupt, and the last line says what ended the run.
    The exit status tells it from success: the signal on POSIX, 130 on
    Windows."""
    site.put("a", F)
    site.put("b", G)
    site.put("f", payload(3000000, variant=32))
    srv = site.server(faults=["stall-after=1000000@f"])
    log = tmp_path / "log"
    with open(log, "wb") as stdout:
        proc = subprocess.Popen(runner.pelmor_argv([srv.host, ".", "."]), cwd=site.out, stdin=subprocess.PIPE,
                                stdout=stdout, stderr=subprocess.DEVNULL)
    try:
        proc.stdin.write(b"a,a\nb,b\nf,f\n")
        proc.stdin.close()
        assert srv.wait_for(lambda s: any(arg == "f" for _, _, arg in s.commands("RETR")), timeout=30)
        # Until the 1,000,000 bytes have come, and some dots are printed.
        assert srv.wait_for(lambda s: len(site.out_files()) >= 3, timeout=60)
        proc.send_signal(sig)
        status = proc.wait(20)
    finally:
        if proc.poll() is None:
            proc.kill()
            proc.wait(10)
    text = runner.text(log.read_bytes())
    # The line follows the dots of the file it cut short (if any came), as
    # a failure line does.
    assert re.fullmatch(re.escape(runner.connecting(srv.host, "anonymous") + runner.to_file("a", F) +
                                  runner.to_file("b", G) + "Opening f\n") +
                        r"\.*Interrupted: the command was ended by %s\n" % INTERRUPTED[sig], text), text
    assert status == (130 if runner.windows() else -sig)
    assert sorted(site.out_files()) == ["a", "b"]


@pytest.fixture
def far_future_root():
    """A server root on a file system that stores the year 9999 (tmpfs),
    where the local one (ext4 stops in 2446) does not."""
    if not os.path.isdir("/dev/shm"):
        pytest.skip("no /dev/shm")
    root = tempfile.mkdtemp(dir="/dev/shm", prefix="pelmor-root-")
    yield root
    shutil.rmtree(root, ignore_errors=True)


def test_a_time_the_file_system_cannot_store_still_lets_c_see_the_file_is_up_to_date(site, far_future_root):
    path = os.path.join(far_future_root, "f")
    with open(path, "wb") as f:
        f.write(F)
    nine = 253402300799  # 9999-12-31 23:59:59 UTC
    os.utime(path, (nine, nine))
    if int(os.stat(path).st_mtime) != nine:
        pytest.skip("the server's file system does not store the year 9999 either")
    probe = site.out / "probe"
    probe.write_bytes(b"")
    os.utime(probe, (nine, nine))
    stored = int(os.stat(probe).st_mtime)
    probe.unlink()
    if stored == nine:
        pytest.skip("the local file system stores the year 9999")
    srv = site.server(root=far_future_root)
    args = ["-c", srv.host, ".", ".", "f", "local"]
    out, status = site.run(args)
    assert status == 0, out
    assert site.out_files() == {"local": F}
    assert int(os.stat(site.out / "local").st_mtime) == stored
    out, status = site.run(args)
    assert status == 0, out
    assert runner.text(out).endswith("local is up to date: it has the size and time of f\n"), out
    assert len(srv.commands("RETR")) == 1


@runner.on_windows_skip("POSIX descriptors: the first one opened takes the lowest free number")
@pytest.mark.parametrize("closed", ["1", "0 1 2"], ids=["stdout", "all"])
def test_with_standard_streams_closed_no_text_goes_into_a_connection(site, closed):
    """Started with standard output closed, the program's status text goes
    nowhere: descriptor 1 is the null device, not the first socket the
    program opens, which would take that number and carry the text."""
    site.put("f", F)
    srv = site.server(faults=["pause-after=100000:2"])
    redirections = {"0": "<&-", "1": ">&-", "2": "2>&-"}
    shell = ["/bin/sh", "-c", 'exec "$@" ' + " ".join(redirections[n] for n in closed.split()), "sh"]
    argv = runner.pelmor_argv([srv.host, ".", ".", "f", "local"], prefix=shell)
    proc = subprocess.Popen(argv, cwd=site.out, stdin=subprocess.DEVNULL, stdout=subprocess.DEVNULL,
                            stderr=subprocess.DEVNULL)
    try:
        assert srv.wait_for(lambda s: s.commands("RETR"), timeout=30)
        pids = [proc.pid] + [int(p) for p in os.listdir("/proc") if p.isdigit() and
                             _parent_of(p) == proc.pid]
        # The program itself, under the shell's exec (and any wrapper's).
        seen = {}
        for pid in pids:
            try:
                if os.readlink("/proc/%d/exe" % pid).endswith("pelmor"):
                    seen = {n: os.readlink("/proc/%d/fd/%s" % (pid, n)) for n in closed.split()}
            except OSError:
                pass
        assert seen and all(target == "/dev/null" for target in seen.values()), seen
        assert proc.wait(30) == 0
    finally:
        if proc.poll() is None:
            proc.kill()
            proc.wait(10)
    assert site.out_files() == {"local": F}


def _parent_of(pid):
    try:
        with open("/proc/%s/stat" % pid) as f:
            return int(f.read().rsplit(")", 1)[1].split()[1])
    except (OSError, ValueError, IndexError):
        return None


def temporary_name(base):
    if runner.windows():
        return re.compile(r"%s\.pelmor-[0-9a-f]+-\d+\.tmp" % re.escape(base))
    return re.compile(r"\.%s\.pelmor-[A-Za-z0-9]{6}" % re.escape(base))


# -c: a partial file that got no byte is removed when the transfer fails.
@pytest.mark.parametrize("options, sent", [([], 100000), (["-c"], 0)], ids=["temporary", "partial"])
def test_a_file_put_in_the_place_of_our_own_is_not_removed(site, options, sent):
    """Mid-transfer the temporary (or partial) file's name is made to name
    another file; when the transfer then fails, the program removes only
    the file it made, so the other stays."""
    site.put("f", payload(300000, variant=33))
    srv = site.server(faults=["stall-after=%d" % sent])
    run = site.start(options + [srv.host, ".", ".", "f", "local"])
    try:
        pattern = re.compile(r"\.local\.pelmor-part") if options else temporary_name("local")
        deadline = time.monotonic() + 30
        names = []
        while not names and time.monotonic() < deadline:
            names = [n for n in os.listdir(site.out) if pattern.fullmatch(n)]
            time.sleep(0.02)
        assert names, os.listdir(site.out)
        planted = site.out / "planted"
        planted.write_bytes(b"another file")
        os.replace(planted, site.out / names[0])
        srv.stop()
        out, status = run.finish(60)
    finally:
        run.kill()
    assert status == 1, out
    assert (site.out / names[0]).read_bytes() == b"another file"
    assert "local" not in site.out_files()
