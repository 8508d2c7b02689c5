"""Proxy logons: -p<proxy> logs on at <proxy>:1555 as "id@server"."""

import re
import socket

import pytest

import runner
from conftest import PROXY_PORT, next_address, payload
from harness import ServerError
from runner import any_error_line, connecting, expected_stdout, text, to_file

SERVER = "ftp.example.com"


@pytest.mark.parametrize("flags, user_id, password, sent_user, sent_password", [
    (["-p{proxy}"], "joe", "pw", "joe@" + SERVER, "pw"),
    (["-P{proxy}"], "joe", "pw", "joe@" + SERVER, "pw"),
    (["-p{proxy}"], ".", ".", "anonymous@" + SERVER, ""),
    (["-p{proxy}"], "", "me@home", "anonymous@" + SERVER, "me@home"),
    (["-p{unused}", "-p{proxy}"], "joe", "pw", "joe@" + SERVER, "pw"),
], ids=["-p", "-P", "anonymous", "empty id", "later -p wins"])
def test_proxy_logon(site, flags, user_id, password, sent_user, sent_password):
    data = site.put("f", payload(30000))
    srv = site.server(port=PROXY_PORT, proxy_user=sent_user)
    args = [f.format(proxy=srv.host, unused=next_address()) for f in flags] + [SERVER, user_id, password, "f", "local"]
    out, status = site.run(args)
    shown_user = "anonymous" if user_id in (".", "") else user_id
    assert out == expected_stdout(connecting(SERVER, shown_user), to_file("f", data))
    assert status == 0
    assert [c[2] for c in srv.commands("USER")] == [sent_user]
    assert [c[2] for c in srv.commands("PASS")] == [sent_password]
    assert site.out_files() == {"local": data}


def test_proxy_batch_list_uses_one_logon(site):
    files = {n: site.put(n, payload(i * 9000, variant=i)) for i, n in enumerate(["x", "y", "z"])}
    srv = site.server(port=PROXY_PORT, proxy_user="joe@" + SERVER)
    out, status = site.run(["-p" + srv.host, SERVER, "joe", "pw"], stdin=b"x,1\ny,2\nz,3\n")
    assert out == expected_stdout(connecting(SERVER, "joe"),
                                  *[to_file(n, files[n]) for n in ["x", "y", "z"]])
    assert status == 0
    assert srv.logons() == 1


def test_refused_proxy_logon_names_the_proxy(site):
    srv = site.server(port=PROXY_PORT, proxy_user="someone@else")
    out, status = site.run(["-p" + srv.host, SERVER, "joe", "pw", "f"])
    assert status == 2
    assert text(out).startswith(connecting(SERVER, "joe")
                                + "Error opening connection to %s: " % srv.host), out
    assert srv.commands("USER")[0][2] == "joe@" + SERVER


def local_machine():
    """The address the machine's own name resolves to, if it is a loopback one."""
    try:
        address = socket.gethostbyname(socket.gethostname())
    except OSError:
        pytest.skip("the machine's name does not resolve")
    if not address.startswith("127."):
        pytest.skip("the machine's name resolves to %s, not to a loopback address" % address)
    return address


# The three cases share one address and port on Windows: one worker runs them.
@pytest.mark.xdist_group("empty proxy")
@pytest.mark.parametrize("flags", [["-p"], ["-p{proxy}", "-p"], ["-P"]], ids=repr)
def test_empty_proxy_goes_to_the_empty_host(site, flags):
    """-p alone (or "-p host" as two words) turns proxy mode on with an
    empty host name.  To the POSIX resolver that name is no host, and the
    logon fails; to the Windows resolver it is the local machine, whose port
    1555 is then asked."""
    site.put("f", b"data")
    direct = site.server()
    if runner.windows():
        try:
            proxy = site.server(host=local_machine(), port=PROXY_PORT,
                                proxy_user="anonymous@" + direct.host)
        except ServerError as err:
            pytest.skip("port %d of the local machine is taken: %s" % (PROXY_PORT, err))
    else:
        proxy = site.server(host=direct.host, port=PROXY_PORT, proxy_user="anonymous@" + direct.host)
    args = [f.format(proxy=proxy.host) for f in flags] + [direct.host, ".", ".", "f", "local"]
    out, status = site.run(args)
    assert direct.connects() == 0
    if runner.windows():
        assert out == expected_stdout(connecting(direct.host, "anonymous"), to_file("f", b"data"))
        assert status == 0
        assert [c[2] for c in proxy.commands("USER")] == ["anonymous@" + direct.host]
        assert site.out_files() == {"local": b"data"}
        return
    assert status == 2
    assert re.fullmatch(re.escape(connecting(direct.host, "anonymous"))
                        + r"Error opening connection to : " + any_error_line(), text(out)), out
    assert proxy.connects() == 0
    assert site.out_files() == {}
