"""The Windows program on the real Internet service, under wine, against
loopback FTP servers: retrieval to files and to standard output, the batch
list, failures, proxy logons and the console's buffering."""

import math
import os
import re
import select
import signal
import socket
import stat
import subprocess
import time

import pytest

from wine_support import EXE, PROXY_PORT, RUNNER, ServerError

BLOCK = 16384
USER, PASSWORD = "alice", "secret"

# The exit status main gives when an entry was not retrieved, or its output
# file could not be opened.
NOT_ALL_RETRIEVED = 1
REFUSED = 2


def sample(size, salt):
    """size bytes with every byte value but "." (the checks count progress
    dots), line feeds alone, CR LF pairs, lone CRs, Ctrl-Z and NUL."""
    unit = bytes(b for b in range(256) if b != 0x2E) + b"\n\r\n\r\x1a\x00" + bytes([salt])
    return (unit * (size // len(unit) + 1))[:size]


@pytest.fixture
def served(tmp_path, ftp_server):
    """A server with user alice and a few files: (server, {name: bytes})."""
    root = tmp_path / "root"
    root.mkdir()
    files = {
        "data.bin": sample(3 * BLOCK + 1234, 1),
        "a.bin": sample(700, 2),
        "b.bin": sample(300, 3) + b"\n",
        "c.bin": b"",
    }
    for name, data in files.items():
        (root / name).write_bytes(data)
    server = ftp_server(root=root, users=["%s:%s" % (USER, PASSWORD)])
    return server, files


@pytest.fixture
def work(tmp_path):
    """The program's working directory (the server's files live elsewhere)."""
    path = tmp_path / "work"
    path.mkdir()
    return path


def leftovers(directory, expected):
    """Names in directory beyond the expected ones: temporary files left behind."""
    return sorted(set(os.listdir(directory)) - set(expected))


def header(host, user=USER):
    return ("Connecting to %s, username %s\r\n" % (host, user)).encode()


def test_file_arrives_byte_for_byte_over_active_ftp(served, pelmor, work):
    server, files = served
    run = pelmor(server.host, USER, PASSWORD, "data.bin", "out.bin", cwd=work)

    assert run.status == 0, run
    assert (work / "out.bin").read_bytes() == files["data.bin"]
    assert leftovers(work, ["out.bin"]) == []
    lines = run.lines()
    assert lines[:2] == ["Connecting to %s, username %s" % (server.host, USER), "Opening data.bin"]
    assert re.fullmatch(r"\.+done", lines[2]), lines
    assert len(lines[2]) - 4 >= math.ceil(len(files["data.bin"]) / BLOCK)
    assert lines[3:] == [""]
    # The logon passes no flags, so the service opens data connections itself.
    assert server.commands("PORT")
    assert not server.commands("PASV") and not server.commands("EPSV")


def test_stdout_carries_data_with_each_lf_as_crlf(served, pelmor, work):
    server, files = served
    run = pelmor(server.host, USER, PASSWORD, "data.bin", cwd=work)

    assert run.status == 0, run
    opening = header(server.host) + b"Opening data.bin\r\n"
    assert run.out.startswith(opening)
    assert run.out.endswith(b".done\r\n")
    body = run.out[len(opening):-len(b"done\r\n")]
    assert body.replace(b".", b"") == files["data.bin"].replace(b"\n", b"\r\n")
    assert body.count(b".") >= math.ceil(len(files["data.bin"]) / BLOCK)
    assert os.listdir(work) == []


def make_read_only(path):
    path.write_bytes(b"keep me")
    path.chmod(stat.S_IRUSR | stat.S_IRGRP | stat.S_IROTH)


@pytest.mark.parametrize("target, prepare, written", [
    ("out.bin", lambda w: (w / "out.bin").write_bytes(b"x" * 200000), "out.bin"),
    ("sub/out.bin", lambda w: (w / "sub").mkdir(), "sub/out.bin"),
    ("sub\\out.bin", lambda w: (w / "sub").mkdir(), "sub/out.bin"),
    ("NUL", None, None),
    ("nul.txt", None, None),
], ids=["replaces-longer-file", "slash-path", "backslash-path", "nul-device", "nul-with-extension"])
def test_output_targets_that_open(served, pelmor, work, target, prepare, written):
    server, files = served
    if prepare is not None:
        prepare(work)
    before = sorted(os.listdir(work))
    run = pelmor(server.host, USER, PASSWORD, "data.bin", target, cwd=work)

    assert run.status == 0, run
    assert run.out.endswith(b"done\r\n")
    if written is None:
        # A device is written directly: nothing appears in the directory.
        assert sorted(os.listdir(work)) == before
    else:
        assert (work / written).read_bytes() == files["data.bin"]
        directory = (work / written).parent
        assert leftovers(directory, [os.path.basename(written)]) == []


@pytest.mark.parametrize("target, prepare, content", [
    ("ro.bin", lambda w: make_read_only(w / "ro.bin"), b"keep me"),
    ("adir", lambda w: (w / "adir").mkdir(), None),
    ("nodir/out.bin", None, None),
    ("", None, None),
], ids=["read-only-file", "directory", "missing-directory", "empty-name"])
def test_output_targets_that_cannot_open(served, pelmor, work, target, prepare, content):
    server, _ = served
    if prepare is not None:
        prepare(work)
    before = sorted(os.listdir(work))
    run = pelmor(server.host, USER, PASSWORD, "data.bin", target, cwd=work)

    assert run.status == NOT_ALL_RETRIEVED, run
    assert run.lines() == ["Connecting to %s, username %s" % (server.host, USER),
                           "Cannot open file %s" % target, ""]
    assert sorted(os.listdir(work)) == before
    if content is not None:
        assert (work / target).read_bytes() == content
    assert not server.commands("RETR")


def test_missing_remote_file_reports_the_servers_reply(served, pelmor, work):
    server, _ = served
    (work / "keep.bin").write_bytes(b"old")
    run = pelmor(server.host, USER, PASSWORD, "missing.bin", "keep.bin", cwd=work)

    assert run.status == NOT_ALL_RETRIEVED, run
    reply = [r for r in server.replies() if r.startswith("550")]
    assert len(reply) == 1
    lines = run.lines()
    assert lines[:3] == ["Connecting to %s, username %s" % (server.host, USER),
                         "Opening missing.bin", "Error opening missing.bin: " + reply[0]]
    assert set(lines[3:]) == {""}
    assert (work / "keep.bin").read_bytes() == b"old"
    assert leftovers(work, ["keep.bin"]) == []


# wine's wininet reports a refused logon as ERROR_INTERNET_LOGIN_FAILURE and
# has no message text for it; a refused connection has one, which ends in CR LF
# and so reaches the console as CR CR LF.
@pytest.mark.parametrize("case", ["wrong-password", "nobody-listening"])
def test_failed_logon_exits_2(served, pelmor, work, unused_loopback, case):
    server, _ = served
    if case == "wrong-password":
        host, password = server.host, "wrong"
        text = b"Unidentified error\r\n"
    else:
        host, password = unused_loopback, PASSWORD
        text = b"The attempt to connect to the server failed.\r\r\n\r\n"
    run = pelmor(host, USER, password, stdin=b"data.bin,never.bin\r\n", cwd=work)

    assert run.status == REFUSED, run
    assert run.out == header(host) + ("Error opening connection to %s: " % host).encode() + text
    assert os.listdir(work) == []
    assert not server.commands("RETR")


def test_batch_list_with_crlf_lines_over_one_connection(served, pelmor, work):
    server, files = served
    listing = (b"a.bin,out_a.bin\r\n"
               b"b.bin\r\n"
               b",skipped.bin\r\n"
               b"\r\n"
               b"c.bin,c,copy.bin\r\n"
               b"missing.bin,m.bin\r\n"
               b"a.bin,"
               b"\r\n"
               b"data.bin,last.bin")  # no line end after the last entry
    run = pelmor(server.host, USER, PASSWORD, stdin=listing, cwd=work)

    assert run.status == NOT_ALL_RETRIEVED, run
    assert (work / "out_a.bin").read_bytes() == files["a.bin"]
    assert (work / "c,copy.bin").read_bytes() == files["c.bin"]
    assert (work / "last.bin").read_bytes() == files["data.bin"]
    assert sorted(os.listdir(work)) == ["c,copy.bin", "last.bin", "out_a.bin"]

    crlf = lambda data: re.escape(data.replace(b"\n", b"\r\n"))
    reply = [r for r in server.replies() if r.startswith("550")][0]
    expected = (re.escape(header(server.host))
                + rb"Opening a\.bin\r\n\.+done\r\n"
                + rb"Opening b\.bin\r\n" + crlf(files["b.bin"]) + rb"\.+done\r\n"
                # An empty file has no block, so no dot.
                + rb"Opening c\.bin\r\ndone\r\n"
                + rb"Opening missing\.bin\r\nError opening missing\.bin: "
                + re.escape(reply.encode()) + rb"\r\n"
                + rb"Opening a\.bin\r\n" + crlf(files["a.bin"]) + rb"\.+done\r\n"
                + rb"Opening data\.bin\r\n\.+done\r\n")
    assert re.fullmatch(expected, run.out), run.out
    assert server.connects() == 1 and server.logons() == 1


def test_ctrl_z_ends_the_batch_list(served, pelmor, work):
    server, files = served
    run = pelmor(server.host, USER, PASSWORD, stdin=b"a.bin,z1.bin\r\n\x1ab.bin,z2.bin\r\n",
                 cwd=work)

    assert run.status == 0, run
    assert os.listdir(work) == ["z1.bin"]
    assert (work / "z1.bin").read_bytes() == files["a.bin"]
    assert [c[2] for c in server.commands("RETR")] == ["a.bin"]


@pytest.mark.parametrize("flag, user, password, logon_user", [
    ("-p", USER, PASSWORD, USER),
    ("-P", USER, PASSWORD, USER),
    ("-p", ".", ".", "anonymous"),
])
def test_proxy_logon_goes_to_port_1555_as_user_at_server(
        tmp_path, ftp_server, pelmor, work, unused_loopback, flag, user, password, logon_user):
    # The server named on the command line has nothing listening: only the
    # proxy can have served the file.
    target = unused_loopback
    root = tmp_path / "proxyroot"
    root.mkdir()
    data = sample(BLOCK + 10, 4)
    (root / "data.bin").write_bytes(data)
    proxy_user = "%s@%s" % (logon_user, target)
    users = ["%s:%s" % (proxy_user, PASSWORD)] if logon_user == USER else []
    proxy = ftp_server(root=root, port=PROXY_PORT, users=users, proxy_user=proxy_user)

    run = pelmor(flag + proxy.host, target, user, password, "data.bin", "out.bin", cwd=work)

    assert run.status == 0, run
    assert run.out.startswith(header(target, logon_user) + b"Opening data.bin\r\n")
    assert (work / "out.bin").read_bytes() == data
    assert [c[2] for c in proxy.commands("USER")] == [proxy_user]
    if logon_user == USER:
        assert [c[2] for c in proxy.commands("PASS")] == [PASSWORD]


def test_empty_proxy_name_logs_on_at_the_local_host(tmp_path, ftp_server, pelmor, work,
                                                    unused_loopback):
    # The host name "" is the local machine to the Windows resolver: wine
    # takes the addresses of the machine's own name.
    try:
        local = socket.gethostbyname(socket.gethostname())
    except OSError:
        pytest.skip("the machine's name does not resolve")
    if not local.startswith("127."):
        pytest.skip("the machine's name resolves to %s, not to a loopback address" % local)
    root = tmp_path / "proxyroot"
    root.mkdir()
    (root / "a.bin").write_bytes(b"via the empty proxy\n")
    target = unused_loopback
    try:
        proxy = ftp_server(host=local, port=PROXY_PORT, root=root,
                           proxy_user="%s@%s" % (USER, target))
    except ServerError as err:
        pytest.skip("port %d of %s is taken: %s" % (PROXY_PORT, local, err))

    run = pelmor("-p", target, USER, PASSWORD, "a.bin", "out.bin", cwd=work)

    assert run.status == 0, run
    assert (work / "out.bin").read_bytes() == b"via the empty proxy\n"
    assert [c[2] for c in proxy.commands("USER")] == ["%s@%s" % (USER, target)]


# --- console buffering --------------------------------------------------------

# wine draws a console on a pty: every character between cursor escapes,
# spaces as cursor moves.
ESCAPE = re.compile(rb"\x1b\[[0-9;?]*[A-Za-z]")


def screen_text(data):
    """What a pty shows, without escapes and white space."""
    return re.sub(rb"\s", b"", ESCAPE.sub(b"", data))


def read_for(fd, seconds, until=None):
    """Reads fd for up to seconds, or until until(data) holds."""
    data = b""
    deadline = time.monotonic() + seconds
    while time.monotonic() < deadline and not (until and until(data)):
        ready, _, _ = select.select([fd], [], [], max(0.0, deadline - time.monotonic()))
        if not ready:
            continue
        try:
            chunk = os.read(fd, 4096)
        except OSError:  # a pty whose other end has closed
            break
        if not chunk:
            break
        data += chunk
    return data


@pytest.fixture
def stalling(tmp_path, ftp_server):
    """A server that sends the first 20000 bytes of slow.bin and then stalls."""
    root = tmp_path / "root"
    root.mkdir()
    (root / "slow.bin").write_bytes(sample(4 * BLOCK, 5))
    return ftp_server(root=root, users=["%s:%s" % (USER, PASSWORD)],
                      faults=["stall-after=20000@slow.bin"])


def start_program(wine_prefix, args, stdout, cwd):
    env = dict(os.environ, WINEPREFIX=wine_prefix, PELMOR_EXE=EXE)
    return subprocess.Popen([RUNNER, *args], stdin=subprocess.DEVNULL, stdout=stdout,
                            stderr=subprocess.DEVNULL, cwd=str(cwd), env=env)


def stop_program(proc):
    proc.kill()
    proc.wait(10)


def test_console_shows_each_dot_as_its_block_arrives(stalling, wine_prefix, work):
    import pty

    master, slave = pty.openpty()
    proc = start_program(wine_prefix, [stalling.host, USER, PASSWORD, "slow.bin", "out.bin"],
                         slave, work)
    os.close(slave)
    try:
        # The transfer is still running (the server stalls) when the line
        # and the dots of the blocks so far must be on the screen already.
        shown = read_for(master, 30, lambda d: b"Openingslow.bin." in screen_text(d))
        assert proc.poll() is None
    finally:
        stop_program(proc)
        os.close(master)
    assert b"Openingslow.bin." in screen_text(shown), shown


def test_redirected_output_waits_in_its_buffer(stalling, wine_prefix, work):
    read_end, write_end = os.pipe()
    proc = start_program(wine_prefix, [stalling.host, USER, PASSWORD, "slow.bin", "out.bin"],
                         write_end, work)
    os.close(write_end)
    try:
        assert stalling.wait_for(lambda s: s.commands("RETR"), timeout=30)
        # Well past the first block: all of it is still in the 4096-byte buffer.
        early = read_for(read_end, 2)
        assert proc.poll() is None
    finally:
        stop_program(proc)
        os.close(read_end)
    assert early == b""


def test_interrupt_removes_the_temporary_file(stalling, wine_prefix, work):
    (work / "out.bin").write_bytes(b"old")
    proc = start_program(wine_prefix, [stalling.host, USER, PASSWORD, "slow.bin", "out.bin"],
                         subprocess.DEVNULL, work)
    try:
        deadline = time.monotonic() + 30
        while len(os.listdir(work)) < 2 and time.monotonic() < deadline:
            time.sleep(0.05)
        assert len(os.listdir(work)) == 2, "no temporary file beside out.bin"
        # wine turns SIGINT into the console's Ctrl-C event.
        proc.send_signal(signal.SIGINT)
        proc.wait(10)
    finally:
        if proc.poll() is None:
            stop_program(proc)
    assert os.listdir(work) == ["out.bin"]
    assert (work / "out.bin").read_bytes() == b"old"
