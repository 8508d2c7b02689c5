"""What happens to a local output file: it is touched only once the whole
file has arrived, then gets the new data with its identity kept, as opening
it "wb" keeps it (owner, group, mode, hard links, a symbolic link staying a
link); a failed retrieval leaves it as it was; no temporary file is left.

The table of targets runs the command as root and as nobody (under
setpriv), each against the other as the "other" user; on POSIX every
arrival is compared with what a plain "wb" write by the same user leaves.
The worlds live in a directory of their own under /tmp that every user may
enter, with a private temporary directory (TMPDIR) beside them.
"""

import fcntl
import os
import platform
import pwd
import random
import re
import shutil
import signal
import stat
import subprocess
import tempfile
import time
import uuid
from pathlib import Path
from typing import Callable, NamedTuple, Optional

import pytest

import runner
from conftest import payload
from runner import connecting, expected_stdout, text, to_file

OLD = b"the user's own file, as it was\n" * 300
NEW = payload(50000, variant=13)
PYTHON = os.environ.get("PELMOR_PYTHON", "/usr/bin/python3")
IS_ROOT = hasattr(os, "geteuid") and os.geteuid() == 0


class User(NamedTuple):
    name: str
    uid: int
    gid: int
    prefix: tuple   # what runs a command as this user


def _users():
    root = User("root", 0, 0, ())
    try:
        pw = pwd.getpwnam("nobody")
    except KeyError:
        return root, None
    return root, User("nobody", pw.pw_uid, pw.pw_gid,
                      ("setpriv", "--reuid=%d" % pw.pw_uid, "--regid=%d" % pw.pw_gid,
                       "--clear-groups", "--"))


ROOT, NOBODY = _users()


def _runner_and_other(name):
    """(the user who runs the command, the other user) for a row, or a skip."""
    if runner.windows() and name != "root":
        pytest.skip("wine runs the program as the owner of its prefix only")
    if not IS_ROOT:
        pytest.skip("making files of another user and running as nobody needs root")
    if NOBODY is None or shutil.which("setpriv") is None:
        pytest.skip("no user nobody, or no setpriv, to run the command as")
    return (ROOT, NOBODY) if name == "root" else (NOBODY, ROOT)


# --- the worlds ---------------------------------------------------------------

class World:
    """A directory under /tmp that every user may enter: `top` holds the
    targets (the command runs there), `ref` the same world written "wb" by
    a plain write, `tmp` the command's TMPDIR."""

    def __init__(self, base):
        self.base = base
        self.top = base / "top"
        self.ref = base / "ref"
        self.tmp = base / "tmp"
        for d in (self.top, self.ref, self.tmp):
            d.mkdir()
        self.tmp.chmod(0o1777)
        self.immutable = []

    def make_immutable(self, path):
        """A directory in which not even root may make a file."""
        if shutil.which("chattr") is None or subprocess.run(
                ["chattr", "+i", str(path)], stderr=subprocess.DEVNULL).returncode != 0:
            pytest.skip("chattr +i (a directory root cannot write) does not work here")
        self.immutable.append(path)

    def clean(self):
        for path in self.immutable:
            subprocess.run(["chattr", "-i", str(path)], stderr=subprocess.DEVNULL)
        shutil.rmtree(self.base, ignore_errors=True)


@pytest.fixture
def world(monkeypatch):
    base = Path(tempfile.mkdtemp(prefix="pelmor-local-", dir="/tmp"))
    base.chmod(0o755)
    w = World(base)
    # (Wine keeps TMPDIR for files of its own; the program's is its prefix's.)
    if not runner.windows():
        monkeypatch.setenv("TMPDIR", str(w.tmp))
    yield w
    w.clean()


def temp_directories(world):
    """Where a temporary file may be made away from its target: TMPDIR, and
    on Windows wine's temporary directory (GetTempPathA), which the program
    gets from its prefix, whatever TMPDIR says."""
    dirs = [world.tmp]
    if runner.windows():
        users = Path(os.environ["WINEPREFIX"]) / "drive_c" / "users"
        dirs += [p / "Temp" for p in users.glob("*")]
    return dirs


def temporaries(world, base):
    """Every temporary file of a target named `base`, in the world or in a
    temporary directory."""
    found = []
    for dirpath, _, filenames, _ in os.fwalk(world.top):
        found += [os.path.join(dirpath, n) for n in filenames if ".pelmor-" in n]
    # TMPDIR is the test's own: anything in it is left over.
    found += [str(p) for p in world.tmp.iterdir()]
    for d in temp_directories(world)[1:]:
        if d.is_dir():
            found += [str(p) for p in d.iterdir() if p.name.startswith((base, "." + base))]
    return found


class Entry(NamedTuple):
    kind: str         # "file", "dir" or "link"
    uid: int
    gid: int
    mode: int
    data: object      # a file's bytes, a link's text
    same_as: str      # the first name of its inode: names sharing a file


def snapshot(top):
    """Every entry under top, read through directory descriptors, so paths
    longer than the system takes in one call are read as well."""
    entries = {}
    first = {}
    for dirpath, dirnames, filenames, dirfd in os.fwalk(top):
        dirnames.sort()
        rel_dir = os.path.relpath(dirpath, top)
        for name in sorted(dirnames + filenames):
            rel = os.path.normpath(os.path.join(rel_dir, name))
            st = os.lstat(name, dir_fd=dirfd)
            mode = stat.S_IMODE(st.st_mode)
            if stat.S_ISLNK(st.st_mode):
                entries[rel] = Entry("link", st.st_uid, st.st_gid, 0,
                                     os.readlink(name, dir_fd=dirfd), rel)
            elif stat.S_ISDIR(st.st_mode):
                entries[rel] = Entry("dir", st.st_uid, st.st_gid, mode, None, rel)
            else:
                fd = os.open(name, os.O_RDONLY, dir_fd=dirfd)
                with os.fdopen(fd, "rb") as f:
                    data = f.read()
                same = first.setdefault((st.st_dev, st.st_ino), rel)
                entries[rel] = Entry("file", st.st_uid, st.st_gid, mode, data, same)
    return entries


def show(entries):
    return {k: v._replace(data=(len(v.data), v.data[:12]) if isinstance(v.data, bytes) else v.data)
            for k, v in entries.items()}


# --- making targets -----------------------------------------------------------

def own(path, user, mode=None):
    os.chown(path, user.uid, user.gid, follow_symlinks=False)
    if mode is not None:
        os.chmod(path, mode)
    return path


def put(path, owner, mode, data=OLD, group=None):
    path.write_bytes(data)
    os.chown(path, owner.uid, owner.gid if group is None else group)
    os.chmod(path, mode)


def mine(path, user):
    path.mkdir()
    return own(path, user, 0o755)


def shared(path):
    path.mkdir()
    path.chmod(0o1777)
    return path


# A setup makes the row's world in top for the runner `me` against `other`,
# with `name` as the target's own name; it yields the target's path as
# given to the command (relative to top).

def own_file(w, top, me, other, name):
    put(mine(top / "w", me) / name, me, 0o604)
    return "w/" + name


def own_file_in_unwritable_directory(w, top, me, other, name):
    d = top / "ro"
    d.mkdir()
    put(d / name, me, 0o666)
    if me.uid == 0:
        w.make_immutable(d)
    else:
        d.chmod(0o755)   # root's: the runner may not write it
    return "ro/" + name


def others_file_in_sticky_directory(w, top, me, other, name):
    put(shared(top / "shared") / name, other, 0o666)
    return "shared/" + name


def others_file(w, top, me, other, name):
    put(mine(top / "w", me) / name, other, 0o666)
    return "w/" + name


def own_file_of_a_group_not_ours(w, top, me, other, name):
    put(mine(top / "w", me) / name, me, 0o2664, group=other.gid)
    return "w/" + name


def setuid_file_of_nobody(w, top, me, other, name):
    put(shared(top / "shared") / name, NOBODY, 0o4755)
    return "shared/" + name


def two_hard_links(w, top, me, other, name):
    d = mine(top / "w", me)
    put(d / name, me, 0o644)
    os.link(d / name, d / ("second-" + name))
    return "w/" + name


def link_to_own_file(w, top, me, other, name):
    d = mine(top / "w", me)
    # The mode a new file gets: under wine a replacement would keep the
    # file's access list, so only the link tells it from a plain file.
    umask = os.umask(0o022)
    os.umask(umask)
    put(d / ("named-" + name), me, 0o666 & ~umask)
    os.symlink("named-" + name, d / name)
    own(d / name, me)
    return "w/" + name


def dangling_link(w, top, me, other, name):
    d = mine(top / "w", me)
    os.symlink("named-" + name, d / name)
    own(d / name, me)
    return "w/" + name


def _long_directory(top, me, part, count):
    """Nested directories top/w/<part>/<part>/..., made through descriptors
    as the whole path is too long for one call; yields its path from top."""
    rel = ["w"] + [part] * count
    fd = os.open(top, os.O_RDONLY)
    try:
        for name in rel:
            os.mkdir(name, dir_fd=fd)
            os.chown(name, me.uid, me.gid, dir_fd=fd)
            nxt = os.open(name, os.O_RDONLY, dir_fd=fd)
            os.close(fd)
            fd = nxt
    finally:
        os.close(fd)
    return "/".join(rel)


def _put_long(top, rel_dir, name, me):
    fd = os.open(top, os.O_RDONLY)
    try:
        for part in rel_dir.split("/"):
            nxt = os.open(part, os.O_RDONLY, dir_fd=fd)
            os.close(fd)
            fd = nxt
        f = os.open(name, os.O_WRONLY | os.O_CREAT, 0o640, dir_fd=fd)
        os.write(f, OLD)
        os.close(f)
        os.chown(name, me.uid, me.gid, dir_fd=fd)
        os.chmod(name, 0o640, dir_fd=fd)
    finally:
        os.close(fd)


# The longest path a call takes is 4095 bytes; one of 4088 leaves no room
# for a temporary name beside it.  On Windows the limit is MAX_PATH (260).
LONG_PATH = runner.sized(4088, 250)


def very_long_path(w, top, me, other, name):
    part = "d" * (250 if not runner.windows() else 100)
    rel_dir = _long_directory(top, me, part, 16 if not runner.windows() else 2)
    name = (name + "-" + "t" * LONG_PATH)[:LONG_PATH - len(rel_dir) - 1]
    _put_long(top, rel_dir, name, me)
    target = rel_dir + "/" + name
    assert len(target) == LONG_PATH
    return target


def short_link_to_a_long_path(w, top, me, other, name):
    """A link with a short name to a file whose path, resolved, has 4088
    bytes: too long for a temporary name beside the resolved path."""
    rel_dir = _long_directory(top, me, "d" * 250, 16)
    length = 4088 - len(str(top)) - 1 - len(rel_dir) - 1
    long_name = (name + "-" + "t" * 250)[:length]
    _put_long(top, rel_dir, long_name, me)
    os.symlink(rel_dir + "/" + long_name, top / name)
    own(top / name, me)
    return name


class Target(NamedTuple):
    setup: Callable
    windows: Optional[str]   # why the row cannot apply on Windows, or None
    # What "wb" keeps, beyond the data: checked on the world after arrival.
    claim: Callable = lambda entries, target, me, other: True


def _owner_kept(owner_of):
    def claim(entries, target, me, other):
        e = entries[target]
        return (e.uid, e.gid) == (owner_of(me, other).uid, owner_of(me, other).gid)
    return claim


def _still_nobodys_and_no_setid_file_of_root(entries, target, me, other):
    return entries[target].uid == NOBODY.uid and not [
        k for k, e in entries.items() if e.kind == "file" and e.mode & 0o6000 and e.uid == 0]


def _both_names_new(entries, target, me, other):
    second = os.path.join(os.path.dirname(target), "second-" + os.path.basename(target))
    return entries[target].data == NEW and entries[second].data == NEW and \
        entries[second].same_as == entries[target].same_as


def _link_stays(entries, target, me, other):
    named = os.path.join(os.path.dirname(target), "named-" + os.path.basename(target))
    return entries[target].kind == "link" and entries[named].data == NEW


OWNERS = "owners and modes of POSIX files"
LINKS = "POSIX links"

TARGETS = {
    # (A Windows file has no POSIX mode: wine makes one up.)
    "own-file": Target(own_file, None,
                       lambda e, t, me, o: e[t].uid == me.uid and (runner.windows() or
                                                                   e[t].mode == 0o604)),
    "0666-file-in-unwritable-directory": Target(own_file_in_unwritable_directory, None),
    "others-0666-file-in-sticky-directory": Target(others_file_in_sticky_directory, OWNERS,
                                                   _owner_kept(lambda me, o: o)),
    "others-file-keeps-owner-and-group": Target(others_file, OWNERS,
                                                _owner_kept(lambda me, o: o)),
    "own-file-of-a-group-not-ours": Target(own_file_of_a_group_not_ours, OWNERS,
                                           lambda e, t, me, o: e[t].gid == o.gid),
    "setuid-file-of-nobody": Target(setuid_file_of_nobody, OWNERS,
                                    _still_nobodys_and_no_setid_file_of_root),
    "two-hard-links": Target(two_hard_links, None, _both_names_new),
    "symbolic-link-to-own-file": Target(link_to_own_file, None, _link_stays),
    "dangling-symbolic-link": Target(dangling_link, None, _link_stays),
    "very-long-path": Target(very_long_path, None),
    "short-link-to-a-long-path": Target(short_link_to_a_long_path, LINKS),
}


def write_like_wb(w, target, me):
    """What a plain "wb" write of NEW by `me` leaves in w.ref; yields
    whether it could open the file."""
    code = "import sys\ntry:\n    f = open(sys.argv[1], 'wb')\nexcept OSError:\n    sys.exit(3)\n" \
           "f.write(sys.stdin.buffer.read())\nf.close()\n"
    proc = subprocess.run(list(me.prefix) + [PYTHON, "-c", code, target], input=NEW, cwd=w.ref)
    assert proc.returncode in (0, 3), proc
    return proc.returncode == 0


OUTCOMES = {
    # what the server does, the remote name, whether the file arrives
    "arrives": ([], "f", True),
    "550": ([], "nosuch", False),
    "cut-short": (["drop-data-after=20000"], "f", False),
}


@pytest.mark.parametrize("outcome", list(OUTCOMES))
@pytest.mark.parametrize("row", list(TARGETS))
@pytest.mark.parametrize("user", ["root", "nobody"])
def test_target_is_replaced_as_wb_would_or_left_as_it_was(site, world, user, row, outcome):
    case = TARGETS[row]
    if runner.windows() and case.windows:
        pytest.skip("not on Windows: " + case.windows)
    faults, remote, arrives = OUTCOMES[outcome]
    me, other = _runner_and_other(user)

    name = "kept-" + uuid.uuid4().hex[:8]
    target = case.setup(world, world.top, me, other, name)
    before = snapshot(world.top)
    site.put("f", NEW)
    srv = site.server(faults=faults)
    out, status = runner.run_pelmor([srv.host, ".", ".", remote, target], cwd=world.top,
                                    prefix=me.prefix)
    after = snapshot(world.top)
    assert temporaries(world, name) == []

    if not arrives:
        assert status == 1
        assert text(out).startswith(connecting(srv.host, "anonymous") + "Opening %s\n" % remote)
        assert "done" not in text(out)
        assert show(after) == show(before)
        assert after == before
        return

    assert out == expected_stdout(connecting(srv.host, "anonymous"), to_file("f", NEW)), out[-300:]
    assert status == 0
    assert case.claim(after, target, me, other), show(after)
    if runner.windows():
        # The target's names (a link's: its file's) hold the new data;
        # nothing else changed.
        named = target
        if before[target].kind == "link":
            named = os.path.normpath(os.path.join(os.path.dirname(target), before[target].data))
        same = before[named].same_as if named in before else named
        expected = {k: (e._replace(data=NEW) if e.kind == "file" and e.same_as == same else e)
                    for k, e in before.items()}
        if named not in before:
            # Made through a dangling link; the claim has checked it.
            expected[named] = after[named]
        assert {k: e._replace(mode=0) for k, e in after.items()} == \
            {k: e._replace(mode=0) for k, e in expected.items()}
        return
    assert case.setup(world, world.ref, me, other, name) == target
    assert write_like_wb(world, target, me)
    reference = snapshot(world.ref)
    assert show(after) == show(reference)
    assert after == reference


# --- where the temporary file is made ----------------------------------------

def temp_name(base):
    """The temporary name of a target named base, as the manual page gives it."""
    if runner.windows():
        return re.compile(r"%s\.pelmor-[0-9a-f]+-\d+\.tmp" % re.escape(base))
    return re.compile(r"\.%s\.pelmor-[A-Za-z0-9]{6}" % re.escape(base))


@pytest.mark.parametrize("row, beside", [("own-file", True),
                                         ("0666-file-in-unwritable-directory", False),
                                         ("very-long-path", False)])
def test_where_the_temporary_file_is_made(site, world, row, beside):
    if not IS_ROOT:
        pytest.skip("the rows make files of their runner's own as root")
    name = "kept-" + uuid.uuid4().hex[:8]
    target = TARGETS[row].setup(world, world.top, ROOT, NOBODY or ROOT, name)
    base = os.path.basename(target)
    data = site.put("f", payload(3000, variant=14))
    # The temporary file stays for the pause, long enough to be seen on a
    # loaded machine.
    srv = site.server(faults=["pause-after=1000:8"])
    run = runner.Started([srv.host, ".", ".", "f", target], cwd=world.top)
    dirs = [world.top / os.path.dirname(target)] if beside else temp_directories(world)
    found = []
    deadline = time.monotonic() + 20
    while not found and time.monotonic() < deadline and run.proc.poll() is None:
        for d in dirs:
            if d.is_dir():
                found += [p.name for p in d.iterdir() if temp_name(base).fullmatch(p.name)]
        time.sleep(0.02)
    out, status = run.finish(60)
    assert found, "no temporary file %s seen in %s" % (temp_name(base).pattern, dirs)
    assert status == 0, out
    assert snapshot(world.top)[target].data == data
    assert temporaries(world, name) == []


# --- links planted by another user ----------------------------------------------

PROTECTED = "/proc/sys/fs/protected_symlinks"


@pytest.fixture
def protected_symlinks():
    """fs.protected_symlinks set to 1 for the test, then put back.  A lock
    file keeps two runs of the suite from putting it back under each other."""
    if runner.windows() or not IS_ROOT:
        pytest.skip("setting fs.protected_symlinks needs root on Linux")
    try:
        with open(PROTECTED) as f:
            old = f.read().strip()
    except OSError as err:
        pytest.skip("no fs.protected_symlinks: %s" % err)
    lock = open("/tmp/pelmor-protected-symlinks.lock", "a")
    fcntl.flock(lock, fcntl.LOCK_EX)
    try:
        try:
            with open(PROTECTED, "w") as f:
                f.write("1")
        except OSError as err:
            pytest.skip("fs.protected_symlinks cannot be set here: %s" % err)
        yield
    finally:
        try:
            with open(PROTECTED, "w") as f:
                f.write(old)
        except OSError:
            pass
        fcntl.flock(lock, fcntl.LOCK_UN)
        lock.close()


@pytest.mark.xdist_group("protected_symlinks")
@pytest.mark.parametrize("named", ["secret/file", "secret/new"], ids=["existing", "dangling"])
def test_a_link_planted_in_a_sticky_directory_is_not_followed(site, world, protected_symlinks,
                                                              named):
    """nobody plants a link in a world-writable sticky directory; root's run
    through it is refused by the kernel, as a "wb" write is."""
    if NOBODY is None:
        pytest.skip("no user nobody to plant the link")
    secret = world.top / "secret"
    secret.mkdir(mode=0o700)
    put(secret / "file", ROOT, 0o600)
    drop = shared(world.top / "drop")
    os.symlink("../" + named, drop / "report")
    own(drop / "report", NOBODY)
    before = snapshot(world.top)
    site.put("f", NEW)
    srv = site.server()
    out, status = runner.run_pelmor([srv.host, ".", ".", "f", "drop/report"], cwd=world.top)
    assert out == expected_stdout(connecting(srv.host, "anonymous"),
                                  "Cannot open file drop/report\n")
    assert status == 1
    assert srv.commands("RETR") == []
    assert snapshot(world.top) == before
    assert temporaries(world, "report") == []
    # The premise: the kernel refuses a plain "wb" write through it as well.
    shutil.copytree(world.top, world.ref, symlinks=True, dirs_exist_ok=True)
    os.chown(world.ref / "drop" / "report", NOBODY.uid, NOBODY.gid, follow_symlinks=False)
    assert not write_like_wb(world, "drop/report", ROOT)


# --- interrupts and limits --------------------------------------------------------

def _signal_bits(status_text, field):
    return int(re.search(r"^%s:\s*([0-9a-f]+)$" % field, status_text, re.M).group(1), 16)


@runner.on_windows_skip("POSIX signals and /proc")
def test_every_thread_blocks_the_interrupts_and_one_takes_them(site):
    """Mid-transfer, every thread of the program blocks SIGINT, SIGTERM and
    SIGHUP but one, which waits for them (a thread in sigwait has the signals
    it waits for unblocked while it waits); SIGXFSZ and SIGPIPE are ignored.
    A SIGINT then ends the program as SIGINT does, with the old file kept."""
    site.put("f", payload(3000, variant=15))
    (site.out / "local").write_bytes(OLD)
    srv = site.server(faults=["pause-after=1000:30"])
    run = site.start([srv.host, ".", ".", "f", "local"])
    try:
        assert srv.wait_for(lambda s: s.commands("RETR"), timeout=60)
        time.sleep(0.3)
        tasks = Path("/proc/%d/task" % run.proc.pid)
        wanted = sum(1 << (s - 1) for s in (signal.SIGINT, signal.SIGTERM, signal.SIGHUP))
        ignored = sum(1 << (s - 1) for s in (signal.SIGXFSZ, signal.SIGPIPE))
        blocked = {}
        for task in tasks.iterdir():
            status_text = (task / "status").read_text()
            assert _signal_bits(status_text, "SigIgn") & ignored == ignored, status_text
            blocked[task.name] = _signal_bits(status_text, "SigBlk") & wanted
        # main (which drives the connection too) and the watcher, at least
        assert len(blocked) >= 2, blocked
        takers = [tid for tid, bits in blocked.items() if bits != wanted]
        assert len(takers) == 1 and blocked[takers[0]] == 0, blocked
        if platform.machine() == "x86_64":
            # Its system call is rt_sigtimedwait, where sigwait waits.
            assert (tasks / takers[0] / "syscall").read_text().split()[0] == "128"
        run.proc.send_signal(signal.SIGINT)
        _, status = run.finish(10)
    finally:
        run.kill()
    assert status == -signal.SIGINT
    assert site.out_files() == {"local": OLD}


@runner.on_windows_skip("POSIX signals")
@pytest.mark.parametrize("ignored,sent,ends", [
    (signal.SIGINT, signal.SIGINT, False),     # a background job of a script
    (signal.SIGHUP, signal.SIGHUP, False),     # nohup
    (signal.SIGHUP, signal.SIGTERM, True),     # the others still interrupt
], ids=["background-SIGINT", "nohup-SIGHUP", "nohup-then-SIGTERM"])
def test_a_signal_ignored_at_start_stays_ignored(site, ignored, sent, ends):
    """Started with a signal ignored (as nohup and a shell's background job
    start it), the program is not ended by it mid-transfer: the file
    arrives whole and the exit status is 0.  Any other interrupt still ends
    it as before, the old file kept."""
    data = site.put("f", payload(200000, variant=17))
    (site.out / "local").write_bytes(OLD)
    gate = site.out.parent / "gate"
    srv = site.server(faults=["gate-after=50000:%s" % gate])

    def ignore():
        signal.signal(ignored, signal.SIG_IGN)

    proc = subprocess.Popen(runner.pelmor_argv([srv.host, ".", ".", "f", "local"]), cwd=site.out,
                            stdin=subprocess.DEVNULL, stdout=subprocess.PIPE, stderr=subprocess.PIPE,
                            preexec_fn=ignore)
    try:
        assert srv.wait_for(lambda s: s.events("GATE"), timeout=30), srv.log_lines()
        proc.send_signal(sent)
        gate.write_bytes(b"")
        out, _ = proc.communicate(timeout=60)
    finally:
        if proc.poll() is None:
            proc.kill()
            proc.wait()
    if ends:
        assert proc.returncode == -sent
        assert site.out_files() == {"local": OLD}
        assert b"Interrupted: the command was ended by SIGTERM" in out
    else:
        assert proc.returncode == 0, out
        assert out == expected_stdout(connecting(srv.host, "anonymous"), to_file("f", data))
        assert site.out_files() == {"local": data}


BATCH_FILES = 12
BATCH_LINES = 240


@runner.on_windows_skip("POSIX signals; wine ends a Windows program without its handler")
@pytest.mark.parametrize("sig", [signal.SIGINT, signal.SIGTERM, signal.SIGHUP],
                         ids=["SIGINT", "SIGTERM", "SIGHUP"])
def test_an_interrupted_fast_batch_leaves_no_temporary_file(site, world, sig):
    sources = [site.put("a%d" % i, payload(1500 + i, variant=20 + i)) for i in range(BATCH_FILES)]
    stdin = "".join("a%d,x%d\n" % (i % BATCH_FILES, i % 5) for i in range(BATCH_LINES)).encode()
    srv = site.server()
    argv = runner.pelmor_argv([srv.host, ".", "."])

    def start():
        return subprocess.Popen(argv, cwd=site.out, stdin=subprocess.PIPE,
                                stdout=subprocess.DEVNULL, stderr=subprocess.DEVNULL)

    # How long a whole run takes, so the signals land all over it: the
    # shortest of three, as one run on a busy machine may take far longer
    # than the next and put the signals after their runs have ended.
    whole = None
    for _ in range(3):
        t0 = time.monotonic()
        proc = start()
        proc.communicate(stdin, timeout=60)
        whole = min(whole or 1e9, time.monotonic() - t0)
        assert proc.returncode == 0

    rnd = random.Random(sig)
    interrupted = 0
    runs = 40
    for _ in range(runs):
        for p in site.out.iterdir():
            p.unlink()
        t0 = time.monotonic()
        proc = start()
        proc.stdin.write(stdin)
        proc.stdin.close()
        time.sleep(rnd.uniform(0.05, 0.9) * whole)
        proc.send_signal(sig)
        proc.wait(30)
        interrupted += proc.returncode == -sig
        if proc.returncode == 0:
            # It ended before the signal, within the time it was given:
            # runs are quicker now than when they were timed, and the
            # signals come sooner from here on.
            whole = min(whole, time.monotonic() - t0)
        left = site.out_files()
        assert not [n for n in left if ".pelmor-" in n], left.keys()
        assert not list(world.tmp.iterdir())
        # A file in place holds the whole of a source.
        assert all(data in sources for data in left.values()), sorted(left)
    assert interrupted >= runs // 2, "most runs must end by the signal"


LIMIT_BLOCKS = 128      # 64 or 128 KiB, as the shell counts


@runner.on_windows_skip("a file size limit (ulimit -f) is POSIX's")
@pytest.mark.parametrize("existing", [False, True], ids=["new", "existing"])
def test_a_file_size_limit_is_a_write_that_fails(site, world, existing):
    data = site.put("f", payload(400000, variant=16))
    if existing:
        (site.out / "local").write_bytes(OLD)
    srv = site.server()
    shell = ["/bin/sh", "-c", 'ulimit -f %d && exec "$@"' % LIMIT_BLOCKS, "sh"]
    out, status = site.run([srv.host, ".", ".", "f", "local"], prefix=shell)
    assert re.fullmatch(re.escape(connecting(srv.host, "anonymous")) + r"Opening f\n\.{%d}"
                        r"Cannot write file local\n" % runner.blocks(len(data)), text(out)), out
    assert status == 1
    assert site.out_files() == ({"local": OLD} if existing else {})
    assert not list(world.tmp.iterdir())


# --- messages that only look like progress ----------------------------------------

REFUSAL = "550 Permission denied (0 bytes transferred)"


def test_a_server_reply_that_mentions_bytes_transferred_is_shown(site):
    other = site.put("g", payload(40000, variant=17))
    srv = site.server(faults=["reply-text=550:" + REFUSAL[4:]])
    out, status = site.run([srv.host, ".", "."], stdin=b"nosuch,x\ng,y\n")
    assert out == expected_stdout(connecting(srv.host, "anonymous"),
                                  "Opening nosuch\nError opening nosuch: %s\n" % REFUSAL,
                                  to_file("g", other))
    assert status == 1
    assert site.out_files() == {"y": other}
