"""proftpd and pure-ftpd, unpacked beside the tests (tools/ftpd), each
serve a file through the command in every form the tests use: plain, with
TLS required, and proftpd with mod_digest and with a limit of clients per
address.  The Windows program (WinINet has no FTP over TLS) takes the plain
rows."""

import hashlib
import socket
import zlib

import pytest

import certs
import harness
import runner
from conftest import next_address, payload, require_server
from runner import connecting, expected_stdout, to_file

posix_only = runner.on_windows_skip("WinINet has no FTP over TLS")

# (kind, TLS required, more arguments of the server's class)
FORMS = [
    pytest.param("proftpd", False, {}, id="proftpd"),
    pytest.param("proftpd", True, {}, id="proftpd-tls", marks=posix_only),
    pytest.param("proftpd", False, {"digest": True}, id="proftpd-digest"),
    pytest.param("proftpd", False, {"max_clients_per_host": 2}, id="proftpd-max-clients"),
    pytest.param("pureftpd", False, {}, id="pureftpd"),
    pytest.param("pureftpd", True, {}, id="pureftpd-tls", marks=posix_only),
]


def tls_server(site, ca, kind, **kw):
    """A server requiring TLS, with a certificate from ca for its address."""
    for _ in range(20):
        host = next_address()
        try:
            return site.server(host=host, kind=kind, tls=ca.issue("server", [host]), **kw)
        except harness.ServerError as err:
            if "in use" not in str(err):
                raise
    raise harness.ServerError("no free loopback address found")


@pytest.mark.parametrize("kind, tls, kw", FORMS)
@pytest.mark.parametrize("user, password", [(".", "."), ("joe", "secret pw")],
                         ids=["anonymous", "account"])
def test_a_file_arrives_byte_for_byte(site, tmp_path, kind, tls, kw, user, password):
    require_server(kind)
    data = site.put("dir/file.bin", payload(300000, variant=7))
    kw = dict(kw, users=["joe:secret pw"])
    if tls:
        ca = certs.CertificateAuthority(tmp_path / "ca")
        srv = tls_server(site, ca, kind, **kw)
        options = ["-s" + ca.cert]
    else:
        srv = site.server(kind=kind, **kw)
        options = []
    out, status = site.run(options + [srv.host, user, password, "dir/file.bin", "local.bin"])
    shown = "anonymous" if user == "." else user
    assert out == expected_stdout(connecting(srv.host, shown), to_file("dir/file.bin", data))
    assert status == 0
    assert site.out_files() == {"local.bin": data}
    assert srv.downloads() == [("/dir/file.bin", len(data))]


def ask(sock, reader, command):
    """Sends command; yields the reply's lines (text, without line ends)."""
    if command is not None:
        sock.sendall(command.encode() + b"\r\n")
    lines = []
    while True:
        line = reader.readline().decode().rstrip("\r\n")
        lines.append(line)
        if len(line) >= 4 and line[:3].isdigit() and line[3] == " ":
            return lines


def logged_on(srv):
    sock = socket.create_connection((srv.host, 21), timeout=10)
    reader = sock.makefile("rb")
    assert ask(sock, reader, None)[0].startswith("220")
    ask(sock, reader, "USER anonymous")
    return sock, reader, ask(sock, reader, "PASS guest@")


DIGESTS = [("XSHA256", hashlib.sha256), ("XSHA1", hashlib.sha1), ("XMD5", hashlib.md5)]


def test_proftpd_digest_commands_answer_for_a_file(site):
    require_server("proftpd")
    data = site.put("dir/file.bin", payload(200000, variant=3))
    srv = site.server(kind="proftpd", digest=True)
    sock, reader, reply = logged_on(srv)
    with sock, reader:
        assert reply[-1].startswith("230 ")
        features = ask(sock, reader, "FEAT")
        assert " HASH CRC32;MD5;SHA-1*;SHA-256;SHA-512;" in features
        assert {" XSHA256", " XSHA1", " XMD5", " XCRC"} <= set(features)
        for verb, algorithm in DIGESTS:
            assert ask(sock, reader, verb + " dir/file.bin")[-1] == \
                "250 " + algorithm(data).hexdigest().upper()
        assert ask(sock, reader, "XCRC dir/file.bin")[-1] == "250 %08X" % zlib.crc32(data)
        assert ask(sock, reader, "OPTS HASH SHA-256")[-1] == "200 SHA-256"
        assert ask(sock, reader, "HASH dir/file.bin")[-1] == "213 SHA-256 0-%d %s dir/file.bin" % (
            len(data), hashlib.sha256(data).hexdigest())
        ask(sock, reader, "QUIT")
    assert [c[1:] for c in srv.commands() if c[1] in ("XSHA256", "HASH")] == [
        ("XSHA256", "dir/file.bin"), ("HASH", "dir/file.bin")]


def test_proftpd_refuses_a_logon_beyond_its_clients_per_host(site):
    require_server("proftpd")
    srv = site.server(kind="proftpd", max_clients_per_host=1)
    first, first_reader, reply = logged_on(srv)
    with first, first_reader:
        assert reply[-1].startswith("230 ")
        second, second_reader, refused = logged_on(srv)
        with second, second_reader:
            assert refused == ["530 Sorry, the maximum number of clients (1) from your host "
                               "are already connected."]
    assert srv.logons() == 1


@posix_only
@pytest.mark.parametrize("kind", ["proftpd", "pureftpd"])
def test_a_missing_file_over_tls_is_the_servers_refusal_and_the_list_goes_on(site, tmp_path, kind):
    """proftpd answers a RETR of a missing file with 550 and resets the data
    connection whose TLS handshake the client has begun: the refusal is
    what is reported, and the next entry is retrieved on the connection."""
    require_server(kind)
    data = site.put("f.bin", payload(100000, variant=3))
    ca = certs.CertificateAuthority(tmp_path / "ca")
    srv = tls_server(site, ca, kind)
    out, status = site.run(["-s" + ca.cert, srv.host, ".", "."],
                           stdin=b"missing.bin,m.bin\nf.bin,f.bin\nmissing.bin,m.bin\nf.bin,g.bin\n")
    # The first missing file is asked for with SIZE first, the second (the
    # server's 150 names the size) without: libcurl fails differently.
    lines = runner.text(out).splitlines()
    assert len(lines) == 9, out
    for missing in (1, 5):
        assert lines[missing] == "Opening missing.bin", out
        assert lines[missing + 1].startswith("Error opening missing.bin: 550 "), out
    assert lines[3:5] == ["Opening f.bin", "." * 7 + "done"], out
    assert lines[7:9] == ["Opening f.bin", "." * 7 + "done"], out
    assert status == 1
    assert site.out_files() == {"f.bin": data, "g.bin": data}, out


REAL_SERVERS = ["vsftpd", "proftpd", "pureftpd"]


@pytest.mark.parametrize("kind", REAL_SERVERS)
def test_a_name_holding_a_count_is_not_taken_for_the_size(site, kind):
    """vsftpd and proftpd echo the name in their 150 and then the size,
    pure-ftpd names neither: a count in the name is not the file's size."""
    require_server(kind)
    name = "n (999999 bytes)"
    data = site.put(name, payload(100000, variant=3))
    srv = site.server(kind=kind)
    out, status = site.run([srv.host, ".", ".", name, "local"])
    assert out == expected_stdout(connecting(srv.host, "anonymous"), to_file(name, data))
    assert status == 0
    assert site.out_files() == {"local": data}


@pytest.mark.parametrize("kind", REAL_SERVERS)
def test_a_resume_is_held_to_the_size_each_server_gives(site, kind):
    """After REST the 150 of vsftpd counts the whole file, proftpd's the
    rest, pure-ftpd's nothing: each agrees with SIZE, and -c resumes a
    partial file to the whole file on each."""
    require_server(kind)
    data = site.put("f", payload(3000000, variant=16))
    # A clean close: every byte sent arrives before the 426, where a reset
    # may take with it what the client has yet to read.
    first = site.server(faults=["close-data-after=1000000"])
    host = first.host
    out, status = site.run(["-c", host, ".", ".", "f", "local"])
    assert status == 1, runner.text(out)
    assert "local" not in site.out_files()
    first.stop()
    srv = site.server(host=host, kind=kind)
    out, status = site.run(["-c", host, ".", ".", "f", "local"])
    assert status == 0, runner.text(out)
    assert "Continuing f from byte" in runner.text(out)
    assert site.out_files() == {"local": data}
