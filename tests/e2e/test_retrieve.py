"""Retrieving one file named on the command line."""

import os
import re
import signal
import socket
import subprocess
import time

import pytest

import runner
from conftest import payload, require_server, start_server
from runner import connecting, expected_stdout, text, to_file, to_stdout

SIZES = [0, 1, 255, 16383, 16384, 16385, 3 * 16384, 3 * 1024 * 1024 + 7]


@pytest.mark.parametrize("size", SIZES)
def test_binary_file_arrives_byte_for_byte(site, server_kind, size):
    data = site.put("bin", payload(size, variant=size))
    srv = site.server(kind=server_kind)
    out, status = site.run([srv.host, ".", ".", "bin", "local"])
    assert out == expected_stdout(connecting(srv.host, "anonymous"), to_file("bin", data))
    assert status == 0
    assert site.out_files() == {"local": data}


@pytest.mark.parametrize("size", [0, 1, 16384, 40000])
def test_data_to_standard_output_between_the_dots(site, server_kind, size):
    data = site.put("bin", payload(size, variant=size))
    srv = site.server(kind=server_kind)
    out, status = site.run([srv.host, ".", ".", "bin"])
    assert out == expected_stdout(connecting(srv.host, "anonymous"), to_stdout("bin", data))
    assert status == 0
    assert site.out_files() == {}


def test_names_with_directories_and_spaces(site, server_kind):
    data = site.put("sub dir/a file,1.bin", payload(20000))
    srv = site.server(kind=server_kind)
    out, status = site.run([srv.host, ".", ".", "sub dir/a file,1.bin", "x y"])
    assert out == expected_stdout(connecting(srv.host, "anonymous"),
                                  to_file("sub dir/a file,1.bin", data))
    assert status == 0
    assert site.out_files() == {"x y": data}


def test_absolute_remote_name_under_a_user_home(site):
    data = site.put("home/f", payload(1000))
    srv = site.server(users=["joe:pw:%s" % (site.root / "home")])
    out, status = site.run([srv.host, "joe", "pw", "/f", "local"])
    assert out == expected_stdout(connecting(srv.host, "joe"), to_file("/f", data))
    assert status == 0
    assert site.out_files() == {"local": data}


def test_an_existing_target_is_replaced_whole(site, server_kind):
    data = site.put("f", payload(100))
    (site.out / "local").write_bytes(b"old and much longer content" * 1000)
    srv = site.server(kind=server_kind)
    out, status = site.run([srv.host, ".", ".", "f", "local"])
    assert status == 0
    assert site.out_files() == {"local": data}


# --- failures that must not harm the local file ------------------------------

OLD = b"the user's own file\n" * 100


def error_opening(remote):
    return r"Error opening %s: [^\n]*\S[^\n]*\n" % re.escape(remote)


@pytest.mark.parametrize("existing", [False, True], ids=["new", "existing"])
def test_missing_remote_file(site, server_kind, existing):
    if existing:
        (site.out / "local").write_bytes(OLD)
    srv = site.server(kind=server_kind)
    out, status = site.run([srv.host, ".", ".", "nosuch", "local"])
    assert re.fullmatch(re.escape(connecting(srv.host, "anonymous")) + r"Opening nosuch\n"
                        + error_opening("nosuch"), text(out)), out
    assert status == 1
    assert site.out_files() == ({"local": OLD} if existing else {})


# A name ending in "/" names a directory, whatever is there.  vsftpd and
# pure-ftpd refuse a file's name with a "/" after it; pyftpdlib and proftpd
# drop the "/" and open the file, which is then refused unread.
SLASH_NAMES = ["pub/dir/", "pub/hello.txt/", "pub/"]
OPENS_FILE_BEFORE_SLASH = {"pyftpdlib", "proftpd"}


@pytest.mark.parametrize("kind", ["pyftpdlib", "vsftpd", "proftpd", "pureftpd"])
@pytest.mark.parametrize("form", ["single", "list"])
def test_a_name_ending_in_a_slash_is_refused_and_never_listed(site, kind, form):
    require_server(kind)
    site.put("pub/hello.txt", b"hello\n")
    site.put("pub/dir/a.txt", b"a\n")
    srv = site.server(kind=kind)
    outputs = {name: "out%d" % i for i, name in enumerate(SLASH_NAMES)}
    if form == "single":
        runs = [site.run([srv.host, ".", ".", name, outputs[name]]) for name in SLASH_NAMES]
    else:
        # The connection goes on after each refusal: a file after them arrives.
        lines = "".join("%s,%s\n" % (name, outputs[name]) for name in SLASH_NAMES) + "pub/hello.txt,good\n"
        runs = [site.run([srv.host, ".", "."], stdin=lines.encode())]
    shown = "".join(text(out) for out, _ in runs)
    assert [status for _, status in runs] == [1] * len(runs), shown
    for name in SLASH_NAMES:
        said = re.findall(r"^Opening %s\n(.*)\n" % re.escape(name), shown, re.M)
        assert len(said) == 1, shown
        if name == "pub/hello.txt/" and kind in OPENS_FILE_BEFORE_SLASH:
            assert said[0] == ("Error opening pub/hello.txt/: The server opened it as a file, "
                               "but a name ending in / names a directory."), shown
        else:
            assert re.fullmatch(r"Error opening %s: 550 \S.*" % re.escape(name), said[0]), shown
    assert shown.count("done") == (1 if form == "list" else 0), shown
    assert site.out_files() == ({"good": b"hello\n"} if form == "list" else {})
    if kind != "pureftpd":  # pure-ftpd logs no commands
        assert not (srv.commands("LIST") + srv.commands("MLSD") + srv.commands("NLST"))
        sent = [c[2] for c in srv.commands("RETR")]
        assert sent == SLASH_NAMES + (["pub/hello.txt"] if form == "list" else []), sent


# first_block: the first block surely arrives before the fault (a reset can
# take data that was on its way with it).
@pytest.mark.parametrize("fault, first_block", [("short-226-after=40000", True),
                                                ("final-reply=451", True),
                                                ("drop-data-after=40000", False)])
def test_transfer_cut_short_to_standard_output(site, fault, first_block):
    data = site.put("f", payload(100000))
    srv = site.server(faults=[fault])
    out, status = site.run([srv.host, ".", ".", "f"])
    assert status == 1
    assert b"done" not in out[-6:]
    assert re.search(rb"Error reading f: " + runner.any_error_line(raw=True) + b"$", out), out[-200:]
    assert out.startswith(expected_stdout(connecting(srv.host, "anonymous"), "Opening f\n"))
    # Whatever arrived is passed on in order.
    if first_block:
        assert expected_stdout(data[:16384]) in out


def test_output_to_dev_null_is_written_directly(site, server_kind):
    site.put("f", payload(70000))
    srv = site.server(kind=server_kind)
    out, status = site.run([srv.host, ".", ".", "f", runner.NULL_DEVICE])
    assert out == expected_stdout(connecting(srv.host, "anonymous"), to_file("f", payload(70000)))
    assert status == 0
    assert site.out_files() == {}
    if not runner.windows():
        assert not [n for n in os.listdir("/dev") if ".pelmor-" in n]


@runner.on_windows_skip(runner.NO_DEV_FULL)
def test_output_to_dev_full(site, server_kind):
    site.put("f", payload(70000))
    srv = site.server(kind=server_kind)
    out, status = site.run([srv.host, ".", ".", "f", "/dev/full"])
    assert re.fullmatch(re.escape(connecting(srv.host, "anonymous")) + r"Opening f\n\.*"
                        r"Cannot write file /dev/full\n", text(out)), out
    assert status == 1


@pytest.mark.parametrize("target", ["nodir/x", "", "adir", "adir/"])
def test_output_cannot_be_opened(site, server_kind, target):
    site.put("f", b"data")
    (site.out / "adir").mkdir()
    srv = site.server(kind=server_kind)
    out, status = site.run([srv.host, ".", ".", "f", target])
    assert out == expected_stdout(connecting(srv.host, "anonymous"), "Cannot open file %s\n" % target)
    assert status == 1
    assert srv.commands("RETR") == []
    assert site.out_files() == {"adir": None}
    assert os.listdir(site.out / "adir") == []


# The interrupt a user gives: SIGTERM on POSIX; on Windows Ctrl-C, which
# wine makes of SIGINT.
INTERRUPT = signal.SIGINT if runner.windows() else signal.SIGTERM


def test_interrupted_transfer_leaves_the_old_file(site):
    """An interrupt while the data trickles in: the temporary file goes, the
    old file stays."""
    site.put("f", payload(100))
    (site.out / "local").write_bytes(OLD)
    srv = site.server(faults=["slow-bytes"])
    argv = runner.pelmor_argv([srv.host, ".", ".", "f", "local"])
    proc = subprocess.Popen(argv, cwd=site.out, stdin=subprocess.DEVNULL,
                            stdout=subprocess.DEVNULL, stderr=subprocess.DEVNULL)
    try:
        assert srv.wait_for(lambda s: s.commands("RETR"), timeout=30)
        # The 100 bytes take 20 s: the temporary file is there long before.
        deadline = time.monotonic() + 15
        while len(os.listdir(site.out)) < 2 and time.monotonic() < deadline:
            time.sleep(0.02)
        names = os.listdir(site.out)
        assert len(names) == 2, names
        assert "local.pelmor-" in [n for n in names if n != "local"][0]
        proc.send_signal(INTERRUPT)
        proc.wait(10)
    finally:
        if proc.poll() is None:
            proc.kill()
            proc.wait(10)
    assert site.out_files() == {"local": OLD}


# The data connection: the POSIX layer asks for passive mode; the Windows
# program logs on with flags 0, so WinINet works in active mode (PORT).
DATA_CONNECTION = (["PORT"], ["PASV", "EPSV"]) if runner.windows() else (["EPSV"], ["PORT"])


def test_the_data_connection_is_opened_as_the_platform_does(site, server_kind):
    data = site.put("f", payload(3 * 16384 + 1234, variant=4))
    srv = site.server(kind=server_kind)
    out, status = site.run([srv.host, ".", ".", "f", "local"])
    assert status == 0, out
    assert site.out_files() == {"local": data}
    sent, not_sent = DATA_CONNECTION
    verbs = {c[1] for c in srv.commands()}
    assert set(sent) <= verbs and not verbs & set(not_sent), verbs


# Output names whose meaning is the platform's: (made in the run directory
# first, what the file is called once written, or None for a device that
# keeps nothing).
OUTPUT_NAMES = {
    "a slash path": ("sub", "sub/out.bin", "sub/out.bin"),
    "a backslash path": ("sub", "sub\\out.bin", "sub/out.bin" if runner.windows() else "sub\\out.bin"),
    "NUL": (None, "NUL", None if runner.windows() else "NUL"),
    "nul.txt": (None, "nul.txt", None if runner.windows() else "nul.txt"),
}


@pytest.mark.parametrize("case", OUTPUT_NAMES)
def test_output_names(site, case):
    directory, target, written = OUTPUT_NAMES[case]
    data = site.put("f", payload(20000, variant=8))
    if directory:
        (site.out / directory).mkdir()
    srv = site.server()
    out, status = site.run([srv.host, ".", ".", "f", target])
    assert out == expected_stdout(connecting(srv.host, "anonymous"), to_file("f", data))
    assert status == 0
    made = {str(p.relative_to(site.out)): p.read_bytes()
            for p in site.out.rglob("*") if p.is_file()}
    assert made == ({} if written is None else {written: data})


@pytest.mark.skipif(not runner.windows(), reason="a POSIX file's mode does not stop its owner "
                    "replacing it")
def test_a_read_only_target_is_left_alone(site):
    import stat
    site.put("f", b"data")
    target = site.out / "ro.bin"
    target.write_bytes(b"keep me")
    target.chmod(stat.S_IRUSR | stat.S_IRGRP | stat.S_IROTH)
    srv = site.server()
    out, status = site.run([srv.host, ".", ".", "f", "ro.bin"])
    assert out == expected_stdout(connecting(srv.host, "anonymous"), "Cannot open file ro.bin\n")
    assert status == 1
    assert site.out_files() == {"ro.bin": b"keep me"}
    assert srv.commands("RETR") == []


def _have_ipv6_loopback():
    try:
        with socket.socket(socket.AF_INET6) as s:
            s.bind(("::1", 0))
        return True
    except OSError:
        return False


@pytest.mark.skipif(not _have_ipv6_loopback(), reason="no ::1")
@runner.on_windows_skip("wine's WinINet does not take an IPv6 address as the server name "
                        "(\"The server name could not be resolved.\")")
def test_ipv6_server(site):
    data = site.put("f", payload(50000))
    # ::1 port 21 is one address for the whole suite: wait for it if taken.
    deadline = time.monotonic() + 30
    while True:
        try:
            srv = start_server(host="::1", root=site.root)
            break
        except Exception:
            if time.monotonic() > deadline:
                raise
            time.sleep(0.2)
    site.servers.append(srv)
    out, status = site.run(["::1", ".", ".", "f", "local"])
    assert out == expected_stdout(connecting("::1", "anonymous"), to_file("f", data))
    assert status == 0
    assert site.out_files() == {"local": data}
