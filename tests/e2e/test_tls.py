"""-s and -s<file>: explicit FTP over TLS against vsftpd that requires TLS for
the logon and for every data connection, with TLS session reuse on the data
connections (require_ssl_reuse=YES).  The certificates are made for each
test with the openssl command: a CA of the test's own, server certificates it
signs for the server's address, another name, or already expired, and a
second CA that nothing trusts.

The Windows program (WinINet has no FTP over TLS) refuses -s before it
connects."""

import os
import signal
import time

import pytest

import certs
import harness
import runner
import vsftpd
from conftest import PROXY_PORT, next_address, payload
from runner import connecting, expected_stdout, to_file

pytestmark = pytest.mark.skipif(not vsftpd.available(), reason="vsftpd is not installed")

posix_only = runner.on_windows_skip("WinINet has no FTP over TLS")
windows_only = pytest.mark.skipif(not runner.windows(), reason="the Windows program's refusal")


@pytest.fixture
def ca(tmp_path):
    return certs.CertificateAuthority(tmp_path / "ca")


@pytest.fixture
def other_ca(tmp_path):
    return certs.CertificateAuthority(tmp_path / "other-ca", name="nobody's CA")


def tls_server(site, ca, names=None, expired=False, stem="server", **kw):
    """vsftpd requiring TLS, with a certificate from ca for names (default:
    the server's own address)."""
    for _ in range(20):
        host = next_address()
        cert = ca.issue(stem, names or [host], expired=expired)
        try:
            return site.server(host=host, kind="vsftpd", tls=cert, **kw)
        except harness.ServerError as err:
            if "in use" not in str(err):
                raise
    raise harness.ServerError("no free loopback address found")


def first_commands(srv):
    """The first command of every connection the server took, in order."""
    connected, first = [], {}
    for line in srv.event_lines():
        kind, pid, rest = (line.split(" ", 2) + [""])[:3]
        if kind == "CONNECT":
            connected.append(pid)
        elif kind == "CMD" and pid in connected and pid not in first:
            first[pid] = rest
    return [first.get(pid, "") for pid in connected]


def assert_every_connection_asked_for_tls_first(srv):
    # Not one connection, the one that says goodbye included, is made in
    # plain text: each asks for TLS before anything else.
    firsts = first_commands(srv)
    assert firsts and firsts == ["AUTH TLS"] * len(firsts), firsts


@posix_only
def test_single_file_over_tls(site, ca):
    data = site.put("dir/file.bin", payload(300000))
    srv = tls_server(site, ca)
    out, status = site.run(["-s" + ca.cert, srv.host, ".", ".", "dir/file.bin", "local.bin"])
    assert out == expected_stdout(connecting(srv.host, "anonymous"), to_file("dir/file.bin", data))
    assert status == 0
    assert (site.out / "local.bin").read_bytes() == data
    verbs = [verb for _, verb, _ in srv.commands()]
    # TLS first, then the data protected too.
    assert verbs[:4] == ["AUTH", "USER", "PBSZ", "PROT"], verbs
    assert [arg for _, verb, arg in srv.commands("AUTH")] == ["TLS"]
    assert [arg for _, verb, arg in srv.commands("PROT")] == ["P"]
    assert_every_connection_asked_for_tls_first(srv)
    assert len(srv.commands("USER")) == 1
    # The control connection was kept to the end and said goodbye.
    assert verbs[-1] == "QUIT", verbs


@posix_only
@pytest.mark.parametrize("flag", ["-s", "-S"])
@pytest.mark.parametrize("connections", [1, 4])
def test_batch_of_30_over_one_logon_per_connection(site, ca, flag, connections):
    files = {"f%02d.bin" % i: site.put("f%02d.bin" % i, payload(1000 + 7919 * i, i)) for i in range(30)}
    srv = tls_server(site, ca)
    lines = "".join("%s,%s\n" % (name, name) for name in files).encode()
    args = [flag + ca.cert] + (["-j%d" % connections] if connections > 1 else [])
    out, status = site.run(args + [srv.host, ".", ".", ], stdin=lines)
    assert status == 0, out
    for name, data in files.items():
        assert (site.out / name).read_bytes() == data, name
    # Each connection logs on once over TLS; every file has a data
    # connection that reused its TLS session (vsftpd refuses it otherwise).
    assert srv.logons() <= connections
    assert len(srv.commands("AUTH")) == srv.logons()
    assert len(srv.commands("RETR")) == 30
    assert_every_connection_asked_for_tls_first(srv)
    assert len(srv.commands("USER")) == srv.logons()


@posix_only
@pytest.mark.parametrize("named, reason", [
    ("proxy", "530 "),
    ("server", "The server's certificate is for another name than the server asked for."),
], ids=["proxy's certificate", "server's certificate"])
def test_through_the_proxy_tls_is_with_the_proxy_host(site, ca, named, reason):
    # The proxy host is the server connected to (port 1555): its
    # certificate is what is verified, for the proxy's name.  TLS with it
    # passes and the logon as "anonymous@server" reaches it (vsftpd takes
    # no such user: 530); a certificate that names only the server fails.
    server = "ftp.example.test"
    for _ in range(20):
        host = next_address()
        cert = ca.issue("proxy", [host] if named == "proxy" else [server])
        try:
            proxy = site.server(host=host, port=PROXY_PORT, kind="vsftpd", tls=cert)
            break
        except harness.ServerError as err:
            if "in use" not in str(err):
                raise
    out, status = site.run(["-s" + ca.cert, "-p" + proxy.host, server, ".", ".", "file", "x"])
    assert runner.text(out).startswith(
        connecting(server, "anonymous") + "Error opening connection to %s: %s" % (proxy.host, reason))
    assert status == 2
    assert site.out_files() == {}
    users = [arg for _, _, arg in proxy.commands("USER")]
    assert users == (["anonymous@" + server] if named == "proxy" else [])


REFUSALS = {
    # what is wrong: (how the server is made, the reason's text)
    "untrusted CA": ("other-ca", "The server's certificate is not signed by a trusted certificate authority"),
    "system store only": ("system", "The server's certificate is not signed by a trusted certificate authority"),
    "wrong name": ("wrong-name", "The server's certificate is for another name than the server asked for."),
    "expired": ("expired", "The server's certificate has expired or is not yet valid."),
    "server without TLS": ("plain", "The server did not agree to FTP over TLS"),
}


@posix_only
@pytest.mark.parametrize("case", sorted(REFUSALS))
@pytest.mark.parametrize("listed", [False, True], ids=["one file", "batch list"])
def test_refused_logon_exits_2_and_writes_nothing(site, ca, other_ca, case, listed):
    how, reason = REFUSALS[case]
    site.put("file", payload(5000))
    if how == "plain":
        srv = site.server(kind="vsftpd")
    elif how == "other-ca":
        srv = tls_server(site, other_ca)
    elif how == "wrong-name":
        srv = tls_server(site, ca, names=["ftp.example.test"])
    else:
        srv = tls_server(site, ca, expired=how == "expired")
    flag = "-s" if how == "system" else "-s" + ca.cert
    if listed:
        out, status = site.run([flag, srv.host, ".", "."], stdin=b"file,file\n")
    else:
        out, status = site.run([flag, srv.host, ".", ".", "file", "file"])
    text = runner.text(out)
    head, message = text.split("\n", 1)
    assert head == "Connecting to %s, username anonymous" % srv.host
    assert message.startswith("Error opening connection to %s: %s" % (srv.host, reason)), message
    assert message.count("\n") == 1
    assert status == 2
    assert site.out_files() == {}
    # Nothing went out in plain text after the refused TLS: no user name.
    assert srv.commands("USER") == []
    assert srv.commands("RETR") == []


@posix_only
def test_tls_only_server_asked_without_s_refuses_the_logon(site, ca):
    site.put("file", payload(5000))
    srv = tls_server(site, ca)
    out, status = site.run([srv.host, ".", ".", "file", "file"])
    text = runner.text(out)
    assert text.startswith(connecting(srv.host, "anonymous") + "Error opening connection to %s: 530 " % srv.host)
    assert status == 2
    assert site.out_files() == {}
    assert srv.logons() == 0


@posix_only
@pytest.mark.parametrize("flag, line", [
    ("-s{missing}", 'The certificate file "{missing}" cannot be read\n'),
    # Refused at once, not waited on: a FIFO without a writer would block
    # an open for reading, and a directory opens but gives nothing.
    ("-s{fifo}", 'The certificate file "{fifo}" is not a regular file\n'),
    ("-s{directory}", 'The certificate file "{directory}" is not a regular file\n'),
])
def test_unreadable_certificate_file(site, tmp_path, flag, line):
    srv = site.server(kind="vsftpd")
    names = {"missing": str(tmp_path / "no-such.pem"), "fifo": str(tmp_path / "ca.fifo"),
             "directory": str(tmp_path / "ca.d")}
    os.mkfifo(names["fifo"])
    os.mkdir(names["directory"])
    out, status = site.run([flag.format(**names), srv.host, ".", ".", "file", "file"], timeout=20)
    assert out == expected_stdout(line.format(**names))
    assert status == 2
    assert srv.connects() == 0
    assert site.out_files() == {}


@posix_only
def test_password_is_absent_from_the_command_line_during_the_run(site, ca):
    password = "pw-of-the-test-7c1e"
    data = site.put("slow.bin", payload(120000))
    # 40000 bytes a second: the retrieval takes three seconds.
    srv = tls_server(site, ca, max_rate=40000)
    run = site.start(["-s" + ca.cert, srv.host, "anonymous", password, "slow.bin", "slow.bin"])
    seen = []
    try:
        deadline = time.monotonic() + 60
        while run.proc.poll() is None and time.monotonic() < deadline:
            if srv.commands("RETR"):
                with open("/proc/%d/cmdline" % run.proc.pid, "rb") as f:
                    seen.append(f.read())
                break
            time.sleep(0.02)
        result = run.finish(60)
    finally:
        run.kill()
    assert seen, "the run ended before its transfer was under way"
    argv = seen[0].split(b"\0")
    # The command line is the program's (its server argument still there),
    # with the password gone from it.
    assert srv.host.encode() in argv
    assert password.encode() not in seen[0]
    assert result.status == 0
    assert (site.out / "slow.bin").read_bytes() == data
    assert_every_connection_asked_for_tls_first(srv)


def session_processes(srv):
    """The processes vsftpd made for its sessions (its descendants)."""
    parents = {}
    for entry in os.listdir("/proc"):
        if entry.isdigit():
            try:
                with open("/proc/%s/stat" % entry) as f:
                    parents[int(entry)] = int(f.read().rsplit(")", 1)[1].split()[1])
            except (OSError, IndexError, ValueError):
                pass
    found, todo = [], [srv.proc.pid]
    while todo:
        pid = todo.pop()
        children = [child for child, parent in parents.items() if parent == pid]
        found += children
        todo += children
    return found


@posix_only
def test_recovery_logs_on_again_over_tls(site, ca):
    # The session the transfer runs in is killed: control and data
    # connections lost.  -r logs on again, over TLS as the first logon
    # did, and resumes the file.
    # 20000 bytes a second: the transfer takes ten seconds, and is cut two
    # seconds after its RETR, room on either side for a loaded machine.
    data = site.put("slow.bin", payload(200000, 3))
    srv = tls_server(site, ca, max_rate=20000)
    run = site.start(["-r", "-s" + ca.cert, srv.host, ".", ".", "slow.bin", "slow.bin"])
    try:
        deadline = time.monotonic() + 60
        while not srv.commands("RETR") and run.proc.poll() is None and time.monotonic() < deadline:
            time.sleep(0.02)
        time.sleep(2.0)
        assert run.proc.poll() is None, "the run ended before its transfer was cut"
        for pid in session_processes(srv):
            try:
                os.kill(pid, signal.SIGKILL)
            except ProcessLookupError:
                pass
        result = run.finish(60)
    finally:
        run.kill()
    assert "Recovering slow.bin: " in runner.text(result.stdout), result.stdout
    assert result.status == 0, result.stdout
    assert (site.out / "slow.bin").read_bytes() == data
    assert srv.logons() == 2
    assert_every_connection_asked_for_tls_first(srv)
    assert len(srv.commands("AUTH")) == 2
    assert [arg for _, _, arg in srv.commands("PROT")] == ["P", "P"]
    assert srv.commands("REST"), "the file was not resumed"


@windows_only
@pytest.mark.parametrize("flag", ["-s", "-S", "-scerts.pem"])
def test_windows_program_has_no_tls(site, flag):
    srv = site.server(kind="vsftpd")
    out, status = site.run([flag, srv.host, ".", ".", "file", "file"])
    assert out == expected_stdout('This build has no TLS for FTP: "%s" cannot be used\n' % flag)
    assert status == 2
    assert srv.connects() == 0
    assert site.out_files() == {}
