"""A port in the server name, ftp:// URLs, the netrc file, and a password
kept off the command line (PELMOR_PASSWORD, the terminal).

The servers here listen on a port the system picks, as a user without root
runs one; the suite's others keep port 21.
"""

import json
import os
import re
import select
import socket
import stat
import subprocess
import time

import pytest

import runner
from conftest import FTP_PORT, PROXY_PORT, payload
from runner import connecting, expected_stdout, text, to_file

USER = "joe"
PASSWORD = "Zq7 s3cret@/%"
USERS = ["%s:%s" % (USER, PASSWORD)]
# The password as a URL writes it.
URL_PASSWORD = "Zq7%20s3cret%40%2F%25"
NAME = "a b.txt"

# No terminal: the command runs in a session of its own, which has none.
NO_TERMINAL = ("setsid", "-w")


def ipv6_loopback():
    try:
        with socket.socket(socket.AF_INET6, socket.SOCK_STREAM) as sock:
            sock.bind(("::1", 0))
        return True
    except OSError:
        return False


def high_port_server(site, host=None, **kw):
    srv = site.server(host=host, port=0, users=USERS, **kw)
    assert srv.port > 1024
    return srv


def wait_for(predicate, timeout=60.0):
    deadline = time.monotonic() + timeout
    while time.monotonic() < deadline:
        if predicate():
            return True
        time.sleep(0.05)
    return False


def write_netrc(path, text_, mode=0o600):
    path.write_text(text_)
    os.chmod(path, mode)
    return path


@pytest.fixture
def no_netrc(tmp_path, monkeypatch):
    """A home without a netrc file, and no NETRC or PELMOR_PASSWORD."""
    home = tmp_path / "home"
    home.mkdir()
    monkeypatch.setenv("HOME", str(home))
    monkeypatch.setenv("USERPROFILE", str(home))
    monkeypatch.delenv("NETRC", raising=False)
    monkeypatch.delenv("PELMOR_PASSWORD", raising=False)
    return home


# --- a port in the server argument ----------------------------------------------


def test_host_and_port_in_the_server_argument(site):
    data = site.put(NAME, payload(40000))
    srv = high_port_server(site)
    server = "%s:%d" % (srv.host, srv.port)
    out, status = site.run([server, USER, PASSWORD, NAME, "local"])
    assert out == expected_stdout(connecting(server, USER), to_file(NAME, data))
    assert status == 0
    assert site.out_files() == {"local": data}
    assert srv.logons() == 1


@pytest.mark.parametrize("written", ["{host}:21", "{host}:0021", "{host}"])
def test_the_default_port_keeps_the_connecting_line(site, written):
    data = site.put("f", payload(20000))
    srv = site.server(port=FTP_PORT)
    out, status = site.run([written.format(host=srv.host), ".", ".", "f", "local"])
    assert out == expected_stdout(connecting(srv.host, "anonymous"), to_file("f", data))
    assert status == 0


@pytest.mark.skipif(not ipv6_loopback(), reason="::1 cannot be bound on this machine")
@pytest.mark.skipif(runner.windows(), reason="wine's WinINet resolves an FTP host to IPv4 only: "
                                             "InternetConnectA(\"::1\") fails with 12007, with or without brackets")
@pytest.mark.parametrize("form", ["positional", "url"])
def test_ipv6_address_and_port(site, form):
    data = site.put(NAME, payload(30000, variant=6))
    srv = high_port_server(site, host="::1")
    server = "[::1]:%d" % srv.port
    if form == "positional":
        args = [server, USER, PASSWORD, NAME, "local"]
    else:
        args = ["ftp://%s:%s@%s/a%%20b.txt" % (USER, URL_PASSWORD, server), "local"]
    out, status = site.run(args)
    assert out == expected_stdout(connecting(server, USER), to_file(NAME, data))
    assert status == 0
    assert site.out_files() == {"local": data}


@pytest.mark.parametrize("server", ["{host}:0", "{host}:65536", "{host}:ftp", "{host}:", "[::1", "[::1]x"])
def test_a_bad_port_is_refused_before_connecting(site, server):
    srv = site.server()
    out, status = site.run([server.format(host=srv.host), ".", ".", "f", "local"])
    assert status == 2
    lines = text(out).splitlines()
    assert len(lines) == 1 and "port from 1 to 65535" in lines[0], out
    assert srv.connects() == 0
    assert site.out_files() == {}


def test_proxy_with_a_port_and_a_server_with_one(site):
    data = site.put("f", payload(9000))
    srv = site.server(port=0, proxy_user="joe@ftp.example.com:2121")
    out, status = site.run(["-p%s:%d" % (srv.host, srv.port), "ftp.example.com:2121", "joe", "pw", "f", "local"])
    assert out == expected_stdout(connecting("ftp.example.com:2121", "joe"), to_file("f", data))
    assert status == 0
    assert [c[2] for c in srv.commands("USER")] == ["joe@ftp.example.com:2121"]


def test_proxy_without_a_port_is_still_at_1555(site):
    data = site.put("f", payload(9000))
    srv = site.server(port=PROXY_PORT, proxy_user="joe@ftp.example.com")
    out, status = site.run(["-p" + srv.host, "ftp.example.com", "joe", "pw", "f", "local"])
    assert out == expected_stdout(connecting("ftp.example.com", "joe"), to_file("f", data))
    assert status == 0


# --- ftp:// URLs -------------------------------------------------------------------


def test_url_with_id_password_port_and_an_escaped_name(site, no_netrc):
    data = site.put(NAME, payload(50000, variant=1))
    srv = high_port_server(site)
    server = "%s:%d" % (srv.host, srv.port)
    report = site.out.parent / "report.json"
    out, status = site.run(["-l" + str(report), "ftp://%s:%s@%s/a%%20b.txt" % (USER, URL_PASSWORD, server),
                            "local"])
    assert out == expected_stdout(connecting(server, USER), to_file(NAME, data))
    assert status == 0
    assert site.out_files() == {"local": data}
    assert [c[2] for c in srv.commands("PASS")] == [PASSWORD]
    record = report.read_text()
    assert [json.loads(line)["input"] for line in record.splitlines()] == [NAME]
    assert PASSWORD not in record and URL_PASSWORD not in record


def test_url_to_standard_output_and_from_the_root(site, no_netrc):
    data = site.put("dir/f", payload(3000, variant=2))
    srv = high_port_server(site)
    server = "%s:%d" % (srv.host, srv.port)
    # pyftpdlib's root is the logon directory: "//dir/f" names "/dir/f".
    out, status = site.run(["ftp://%s:%s@%s//dir/f" % (USER, URL_PASSWORD, server)])
    assert out == expected_stdout(connecting(server, USER), runner.to_stdout("/dir/f", data))
    assert status == 0
    assert [c[2] for c in srv.commands("RETR")] == ["/dir/f"]


def test_url_with_m_retrieves_the_directory(site, no_netrc):
    files = {"d/one": payload(20000, variant=3), "d/sub/two": payload(100, variant=4)}
    for name, data in files.items():
        site.put(name, data)
    srv = high_port_server(site)
    out, status = site.run(["-m", "ftp://%s:%s@%s:%d/d/" % (USER, URL_PASSWORD, srv.host, srv.port)])
    assert status == 0, out
    assert connecting("%s:%d" % (srv.host, srv.port), USER) in text(out)
    assert (site.out / "d" / "one").read_bytes() == files["d/one"]
    assert (site.out / "d" / "sub" / "two").read_bytes() == files["d/sub/two"]


def test_url_without_a_path_reads_the_list(site, no_netrc):
    one, two = site.put(NAME, payload(1000)), site.put("d/f", payload(2000, variant=5))
    srv = high_port_server(site)
    server = "%s:%d" % (srv.host, srv.port)
    out, status = site.run(["ftp://%s:%s@%s/" % (USER, URL_PASSWORD, server)], stdin=b"a b.txt,1\nd/f,2\n")
    assert out == expected_stdout(connecting(server, USER), to_file(NAME, one), to_file("d/f", two))
    assert status == 0
    assert site.out_files() == {"1": one, "2": two}
    assert srv.logons() == 1


@pytest.mark.parametrize("url, words", [
    ("ftp://{server}/a%2Fb", "%2F"),
    ("ftp://{server}/a%00b", "%00"),
    ("ftp://{server}/a%zz", "two hexadecimal digits"),
    ("ftp://joe:x%0@{server}/f", "two hexadecimal digits"),
    ("ftp://joe:x%0Ay@{server}/f", "line break"),
    ("ftp://{host}:0/f", "port from 1 to 65535"),
    ("ftp:///f", "names no server"),
    ("ftp://{server}/dir/", "give -m"),
], ids=["slash in a name", "zero byte", "bad escape", "short escape in the password", "line break",
        "port 0", "no server", "directory without -m"])
def test_a_bad_url_is_one_line_and_exit_2(site, no_netrc, url, words):
    srv = high_port_server(site)
    out, status = site.run([url.format(server="%s:%d" % (srv.host, srv.port), host=srv.host), "local"])
    assert status == 2
    lines = text(out).splitlines()
    assert len(lines) == 1 and words in lines[0], out
    assert srv.connects() == 0
    assert site.out_files() == {}


def test_a_url_takes_no_further_logon_arguments(site, no_netrc):
    srv = high_port_server(site)
    out, status = site.run(["ftp://%s:%d/f" % (srv.host, srv.port), "joe", "pw"])
    assert status == 2
    assert len(text(out).splitlines()) == 1 and '"pw"' in text(out)
    assert srv.connects() == 0


def test_a_first_argument_that_is_no_url_is_still_the_server(site):
    # "ftp:/host" is no URL: the server name of the old form, whose one
    # colon leaves no port.
    srv = site.server()
    out, status = site.run(["ftp:/%s/f" % srv.host, ".", "."], stdin=b"")
    assert status == 2
    assert text(out) == 'The server name "ftp:/%s/f" is not a host, host:port or [IPv6 address]:port ' \
                        'with a port from 1 to 65535\n' % srv.host
    assert srv.connects() == 0


# --- the netrc file -------------------------------------------------------------------


def netrc_text(srv):
    return ("machine other.example login someone password nothing\n"
            "macdef init\nmachine %s login mallory password m\n\n"
            "machine %s\n  login %s\n  password \"%s\"\n"
            "default login anonymous password guest@\n" % (srv.host, srv.host, USER, PASSWORD))


@pytest.mark.parametrize("where", ["NETRC", pytest.param("home", marks=runner.on_windows_skip(
    "wine gives a program no HOME and its own prefix's profile as USERPROFILE"))])
def test_netrc_gives_user_and_password_for_a_url_without_an_id(site, no_netrc, monkeypatch, where):
    data = site.put(NAME, payload(7000))
    srv = high_port_server(site)
    if where == "NETRC":
        path = write_netrc(site.out.parent / "named-netrc", netrc_text(srv))
        monkeypatch.setenv("NETRC", str(path))
        # The home's file is not read when NETRC names one.
        write_netrc(no_netrc / ("_netrc" if runner.windows() else ".netrc"), "default login x password y\n")
    else:
        write_netrc(no_netrc / ("_netrc" if runner.windows() else ".netrc"), netrc_text(srv))
    server = "%s:%d" % (srv.host, srv.port)
    out, status = site.run(["ftp://%s/a%%20b.txt" % server, "local"])
    assert out == expected_stdout(connecting(server, USER), to_file(NAME, data))
    assert status == 0
    assert [c[2] for c in srv.commands("PASS")] == [PASSWORD]


def test_netrc_password_for_the_urls_id(site, no_netrc, monkeypatch):
    data = site.put(NAME, payload(7000))
    srv = high_port_server(site)
    path = write_netrc(site.out.parent / "netrc", "machine %s login other password no\n"
                       "machine %s login %s password \"%s\"\n" % (srv.host, srv.host, USER, PASSWORD))
    monkeypatch.setenv("NETRC", str(path))
    monkeypatch.setenv("PELMOR_PASSWORD", "not this one")
    out, status = site.run(["ftp://%s@%s:%d/a%%20b.txt" % (USER, srv.host, srv.port), "local"])
    assert status == 0, out
    assert [c[2] for c in srv.commands("PASS")] == [PASSWORD]


def test_no_netrc_entry_is_the_anonymous_logon(site, no_netrc, monkeypatch):
    data = site.put("f", payload(500))
    srv = high_port_server(site)
    monkeypatch.setenv("NETRC", str(write_netrc(site.out.parent / "netrc", "machine elsewhere login x\n")))
    out, status = site.run(["ftp://%s:%d/f" % (srv.host, srv.port), "local"])
    assert out == expected_stdout(connecting("%s:%d" % (srv.host, srv.port), "anonymous"), to_file("f", data))
    assert status == 0


@runner.on_windows_skip("the netrc file's permissions are POSIX modes; on Windows none are checked")
@pytest.mark.parametrize("mode", [0o644, 0o640, 0o604])
def test_netrc_with_a_password_others_can_read_is_refused(site, no_netrc, monkeypatch, mode):
    site.put("f", payload(500))
    srv = high_port_server(site)
    path = write_netrc(site.out.parent / "netrc", netrc_text(srv), mode)
    monkeypatch.setenv("NETRC", str(path))
    out, status = site.run(["ftp://%s:%d/f" % (srv.host, srv.port), "local"])
    assert status == 2
    lines = text(out).splitlines()
    assert len(lines) == 1 and str(path) in lines[0] and "other users" in lines[0], out
    assert PASSWORD not in text(out)
    assert srv.connects() == 0
    assert stat.S_IMODE(os.stat(path).st_mode) == mode


@runner.on_windows_skip("the netrc file's permissions are POSIX modes")
def test_netrc_without_a_password_may_be_readable(site, no_netrc, monkeypatch):
    data = site.put("f", payload(500))
    srv = high_port_server(site)
    monkeypatch.setenv("NETRC", str(write_netrc(site.out.parent / "netrc", "machine %s login %s\n" % (
        srv.host, USER), 0o644)))
    monkeypatch.setenv("PELMOR_PASSWORD", PASSWORD)
    out, status = site.run(["ftp://%s:%d/f" % (srv.host, srv.port), "local"])
    assert out == expected_stdout(connecting("%s:%d" % (srv.host, srv.port), USER), to_file("f", data))
    assert status == 0


def test_a_netrc_that_netrc_names_and_is_missing_is_refused(site, no_netrc, monkeypatch):
    srv = high_port_server(site)
    monkeypatch.setenv("NETRC", str(site.out.parent / "missing"))
    out, status = site.run(["ftp://%s:%d/f" % (srv.host, srv.port), "local"])
    assert status == 2
    assert len(text(out).splitlines()) == 1 and "missing" in text(out), out
    assert srv.connects() == 0


# --- the password kept off the command line ---------------------------------------------


def test_pelmor_password_for_a_url_with_an_id(site, no_netrc, monkeypatch):
    data = site.put(NAME, payload(9000))
    srv = high_port_server(site)
    monkeypatch.setenv("PELMOR_PASSWORD", PASSWORD)
    server = "%s:%d" % (srv.host, srv.port)
    report = site.out.parent / "report.json"
    out, status = site.run(["-l" + str(report), "ftp://%s@%s/a%%20b.txt" % (USER, server), "local"],
                           prefix=NO_TERMINAL)
    assert out == expected_stdout(connecting(server, USER), to_file(NAME, data))
    assert status == 0
    assert [c[2] for c in srv.commands("PASS")] == [PASSWORD]
    assert PASSWORD not in report.read_text()


@pytest.mark.parametrize("netrc", [None, "machine {host} login {user}\n"], ids=["no netrc", "netrc without password"])
def test_no_password_and_no_terminal_is_exit_2(site, no_netrc, monkeypatch, netrc):
    srv = high_port_server(site)
    if netrc is not None:
        monkeypatch.setenv("NETRC", str(write_netrc(site.out.parent / "netrc",
                                                    netrc.format(host=srv.host, user=USER))))
    args = ["ftp://%s@%s:%d/f" % (USER, srv.host, srv.port), "local"]
    out, status = site.run(args, prefix=NO_TERMINAL)
    assert status == 2
    lines = text(out).splitlines()
    assert len(lines) == 1 and "No password for %s" % USER in lines[0] and "PELMOR_PASSWORD" in lines[0], out
    assert srv.connects() == 0
    assert site.out_files() == {}


def read_until(fd, predicate, timeout=60.0):
    """What fd gives until predicate(all so far) holds, its end, or timeout."""
    seen = b""
    deadline = time.monotonic() + timeout
    while not predicate(seen) and time.monotonic() < deadline:
        ready, _, _ = select.select([fd], [], [], max(0.0, deadline - time.monotonic()))
        if not ready:
            break
        try:
            chunk = os.read(fd, 1024)
        except OSError:
            break
        if not chunk:
            break
        seen += chunk
    return seen


def shown(data):
    """What a terminal shows of data: wine's console writes its text between
    cursor controls."""
    data = re.sub(rb"\x1b\[([0-9]*)C", lambda m: b" " * int(m.group(1) or 1), data)
    return re.sub(rb"\x1b\[[0-9;?]*[A-Za-z]", b"", data)


def test_the_password_typed_at_the_terminal_is_not_echoed(site, no_netrc):
    import fcntl
    import termios
    data = site.put(NAME, payload(9000))
    srv = high_port_server(site)
    server = "%s:%d" % (srv.host, srv.port)
    prompt = b"Password for %s at %s:" % (USER.encode(), server.encode())
    master, slave = os.openpty()

    def controlling_terminal():
        os.setsid()
        fcntl.ioctl(slave, termios.TIOCSCTTY, 0)

    # The POSIX program asks on /dev/tty whatever its standard streams are;
    # wine gives a program a console on the terminal only when its standard
    # input and output are that terminal.
    streams = dict(stdin=slave, stdout=slave) if runner.windows() else dict(stdin=subprocess.DEVNULL,
                                                                           stdout=subprocess.PIPE)
    proc = subprocess.Popen(runner.pelmor_argv(["ftp://%s@%s/a%%20b.txt" % (USER, server), "local"]),
                            stderr=subprocess.PIPE, cwd=site.out, preexec_fn=controlling_terminal,
                            pass_fds=(slave,), **streams)
    os.close(slave)
    try:
        seen = read_until(master, lambda so_far: prompt in shown(so_far))
        assert prompt in shown(seen), seen
        # Typed once the terminal no longer echoes: wine's console turns echo
        # off, discarding what was typed before, only once it reads, after
        # the prompt.
        assert wait_for(lambda: not termios.tcgetattr(master)[3] & termios.ECHO)
        os.write(master, PASSWORD.encode() + b"\r")
        out, err = proc.communicate(timeout=60)
        seen += read_until(master, lambda so_far: False, timeout=5 if runner.windows() else 1)
    finally:
        if proc.poll() is None:
            proc.kill()
            proc.wait(10)
        os.close(master)
    assert proc.returncode == 0, (out, err, seen)
    if runner.windows():
        assert connecting(server, USER).encode() in shown(seen).replace(b"\r", b""), seen
    else:
        assert seen.startswith(prompt + b" "), seen
        assert out == expected_stdout(connecting(server, USER), to_file(NAME, data))
    assert PASSWORD.encode() not in seen
    assert [c[2] for c in srv.commands("PASS")] == [PASSWORD]
    assert site.out_files() == {"local": data}


@runner.on_windows_skip("the process's command line is read through /proc")
def test_the_urls_password_leaves_the_command_line(site, no_netrc):
    site.put("f", payload(2000))
    srv = high_port_server(site, faults=["slow-bytes"])
    url = "ftp://%s:%s@%s:%d/f" % (USER, URL_PASSWORD, srv.host, srv.port)
    proc = subprocess.Popen(runner.pelmor_argv([url, "local"]), stdin=subprocess.DEVNULL,
                            stdout=subprocess.DEVNULL, stderr=subprocess.DEVNULL, cwd=site.out)
    try:
        # The file comes a byte at a time: the command is still running.
        assert wait_for(lambda: srv.commands("RETR") or proc.poll() is not None)
        assert proc.poll() is None and srv.commands("RETR")
        with open("/proc/%d/cmdline" % proc.pid, "rb") as f:
            cmdline = f.read()
        assert URL_PASSWORD.encode() not in cmdline
        assert re.search(rb"ftp://joe:\x00+@", cmdline), cmdline
    finally:
        proc.kill()
        proc.wait(10)


@pytest.mark.skipif(runner.windows(), reason="the memory of the POSIX program")
@pytest.mark.skipif(bool(os.environ.get("PELMOR_SANITIZE")), reason="a sanitizer's memory is not the command's")
@pytest.mark.parametrize("source", ["url", "netrc", "environment"])
def test_a_running_retrieval_holds_no_more_copies_of_the_password(site, no_netrc, monkeypatch, source):
    from test_password_copies import PER_CONNECTION, copies_in_memory
    site.put("f", payload(2000))
    srv = high_port_server(site, faults=["slow-bytes"])
    server = "%s:%d" % (srv.host, srv.port)
    url = "ftp://%s@%s/f" % (USER, server)
    if source == "url":
        url = "ftp://%s:%s@%s/f" % (USER, URL_PASSWORD, server)
    elif source == "netrc":
        monkeypatch.setenv("NETRC", str(write_netrc(site.out.parent / "netrc", "machine %s login %s password \"%s\"\n"
                                                    % (srv.host, USER, PASSWORD))))
        url = "ftp://%s/f" % server
    else:
        monkeypatch.setenv("PELMOR_PASSWORD", PASSWORD)
    proc = subprocess.Popen(runner.pelmor_argv([url, "local"]), stdin=subprocess.DEVNULL,
                            stdout=subprocess.DEVNULL, stderr=subprocess.DEVNULL, cwd=site.out,
                            start_new_session=True)
    try:
        assert wait_for(lambda: srv.commands("RETR") or proc.poll() is not None)
        assert proc.poll() is None and srv.commands("RETR")
        found = copies_in_memory(proc.pid, PASSWORD.encode())
        if found is None:
            pytest.skip("the system does not let the test read the program's memory")
        # The environment's own copy is the process's, not the command's.
        assert 1 <= found <= PER_CONNECTION + (source == "environment"), found
    finally:
        proc.kill()
        proc.wait(10)
