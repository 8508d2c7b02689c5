"""Values the command refuses before anything is sent: overlong logon
values and line breaks that would end an FTP command early."""

import contextlib
import errno
import re
import socket
import time

import pytest

from conftest import PROXY_PORT, payload
from runner import connecting, expected_stdout, text, to_file

PROXIED_SERVER = "ftp.example.com"


def loopback_name(length):
    """A host name of the given length that libcurl resolves to loopback
    itself (*.localhost), so no resolver is asked."""
    tail = ".localhost"
    labels = []
    left = length - len(tail)
    while left > 64:
        labels.append("a" * 63)
        left -= 64
    labels.append("b" * left)
    name = ".".join(labels) + tail
    assert len(name) == length
    return name


def assert_refused(out, status, *servers):
    """One line of explanation, exit status 2, and no server heard of it."""
    lines = text(out)
    assert status == 2
    assert lines.endswith("\n") and lines.count("\n") == 1, lines
    assert not lines.startswith("Connecting to"), lines
    for srv in servers:
        assert srv.connects() == 0


@pytest.mark.parametrize("what", ["id", "password"])
@pytest.mark.parametrize("length", [255, 256])
def test_overlong_id_or_password(site, what, length):
    data = site.put("f", payload(100))
    user, password = ("u" * length, "pw") if what == "id" else ("joe", "p" * length)
    srv = site.server(users=["%s:%s" % (user, password)])
    out, status = site.run([srv.host, user, password, "f", "local"])
    if length >= 256:
        assert_refused(out, status, srv)
        assert site.out_files() == {}
    else:
        assert out == expected_stdout(connecting(srv.host, user), to_file("f", data))
        assert status == 0
        assert srv.commands("USER")[0][2] == user
        assert srv.commands("PASS")[0][2] == password


@pytest.mark.parametrize("length", [255, 256])
def test_overlong_proxy_logon_user(site, length):
    """In proxy mode "id@server" is the user name, and it must fit too."""
    data = site.put("f", payload(100))
    user_id = "u" * (length - 1 - len(PROXIED_SERVER))
    proxy_user = "%s@%s" % (user_id, PROXIED_SERVER)
    assert len(proxy_user) == length
    srv = site.server(port=PROXY_PORT, proxy_user=proxy_user)
    out, status = site.run(["-p" + srv.host, PROXIED_SERVER, user_id, "pw", "f", "local"])
    if length >= 256:
        assert_refused(out, status, srv)
    else:
        assert out == expected_stdout(connecting(PROXIED_SERVER, user_id), to_file("f", data))
        assert status == 0
        assert srv.commands("USER")[0][2] == proxy_user


@pytest.mark.parametrize("what", ["server", "proxy"])
def test_overlong_host_name_is_refused(site, what):
    srv = site.server()
    if what == "server":
        args = [loopback_name(256), ".", ".", "f"]
    else:
        args = ["-p" + loopback_name(256), srv.host, ".", ".", "f"]
    out, status = site.run(args)
    assert_refused(out, status, srv)


@contextlib.contextmanager
def refused_at(port, hosts=("127.0.0.1", "::1")):
    """Holds port of each loopback host without listening on it: a
    connection there is refused, whatever else runs on the machine (the
    IPv6 test of this suite serves on ::1 port 21, and is waited for)."""
    held = []
    try:
        for host in hosts:
            family = socket.AF_INET6 if ":" in host else socket.AF_INET
            deadline = time.monotonic() + 120
            while True:
                sock = socket.socket(family, socket.SOCK_STREAM)
                try:
                    sock.bind((host, port))
                    held.append(sock)
                    break
                except OSError as err:
                    sock.close()
                    if err.errno == errno.EADDRNOTAVAIL:
                        break   # no such loopback address here
                    if err.errno != errno.EADDRINUSE or time.monotonic() > deadline:
                        raise
                    time.sleep(0.2)
        yield
    finally:
        for sock in held:
            sock.close()


@pytest.mark.parametrize("what", ["server", "proxy"])
def test_255_character_host_name_is_tried(site, what):
    """Accepted, and looked for (at the loopback address libcurl gives
    *.localhost, whose port 21 or 1555 the test holds unanswered): the
    logon fails."""
    name = loopback_name(255)
    srv = site.server()
    if what == "server":
        args, failed_host, port = [name, ".", ".", "f"], name, 21
    else:
        args, failed_host, port = ["-p" + name, srv.host, ".", ".", "f"], name, PROXY_PORT
    with refused_at(port):
        out, status = site.run(args)
    lines = text(out)
    shown = srv.host if what == "proxy" else name
    assert lines.startswith(connecting(shown, "anonymous")), lines
    second = lines.split("\n")[1]
    # The host is shortened so the reason still fits the line.
    assert re.fullmatch(re.escape("Error opening connection to %s...: " % failed_host[:124]) + r"\S.*",
                        second), lines
    assert status == 2
    assert srv.connects() == 0


@pytest.mark.parametrize("user_id, password", [
    ("jo\re", "pw"),
    ("jo\ne", "pw"),
    ("joe\r\n", "pw"),
    ("joe", "p\r\nDELE f"),
    ("joe", "\n"),
    ("joe", "pw\r"),
], ids=repr)
def test_line_break_in_id_or_password(site, user_id, password):
    site.put("f", b"data")
    srv = site.server(users=["joe:pw"], anon_write=True)
    out, status = site.run([srv.host, user_id, password, "f", "local"])
    assert status == 2
    assert srv.connects() == 0
    assert "Opening" not in text(out)
    assert (site.root / "f").exists()


@pytest.mark.parametrize("remote", ["f\r\nDELE g", "f\nDELE g", "f\rDELE g", "\r\nDELE g"], ids=repr)
def test_line_break_in_a_remote_name(site, remote):
    """Refused by the session ("Error opening ..."), nothing sent for it, and
    the connection still serves the next entry."""
    data = site.put("f", payload(100))
    site.put("g", b"precious")
    srv = site.server(anon_write=True)
    out, status = site.run([srv.host, ".", ".", remote, "local"])
    assert text(out).startswith(connecting(srv.host, "anonymous") + "Opening %s\nError opening %s: "
                                % (remote, remote)), out
    assert status == 1
    assert (site.root / "g").read_bytes() == b"precious"
    assert [c for c in srv.commands() if c[1] in ("DELE", "RETR", "SIZE")] == []
    assert site.out_files() == {}

    out, status = site.run([srv.host, ".", "."], stdin=remote.replace("\n", "\r").encode()
                           + b",x\nf,y\n")
    assert status == 1
    assert (site.root / "g").read_bytes() == b"precious"
    assert [c[1] for c in srv.commands() if c[1] in ("DELE", "RETR")] == ["RETR"]
    assert site.out_files() == {"y": data}
