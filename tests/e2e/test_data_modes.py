"""Active and passive mode for the data connections, against vsftpd with
passive mode turned off (pasv_enable=NO: EPSV and PASV answered 550).

With -a the POSIX program asks EPRT (then PORT) and the server connects
back, for a file, a list, a list over several logons and a tree.  Without
-a the POSIX program uses passive mode and fails each file with a line that
says the server refuses passive mode and names -a.  The Windows program
uses WinINet's default, active mode (PORT), with or without -a: it
retrieves from such a server either way."""

import pytest

import runner
from conftest import payload, require_server
from runner import connecting, expected_stdout, to_file

A = payload(300000, variant=11)
B = payload(5000, variant=12)

# The command that opens each data connection in active mode, per program.
ACTIVE_VERB = "PORT" if runner.windows() else "EPRT"


def passive_off_server(site):
    require_server("vsftpd")
    return site.server(kind="vsftpd", passive=False)


def verbs(srv):
    return [verb for _, verb, _ in srv.commands()]


# (arguments after the flags, standard input, the files that must arrive)
FORMS = [
    pytest.param(["a", "out_a"], b"", {"out_a": A}, id="file"),
    pytest.param([], b"a,out_a\nsub/b,out_b\n", {"out_a": A, "out_b": B}, id="list"),
    pytest.param(["-j2"], b"a,out_a\nsub/b,out_b\n", {"out_a": A, "out_b": B}, id="list-j2"),
    pytest.param(["-m", "sub", "tree"], b"", {"tree/b": B}, id="tree"),
]


@pytest.mark.parametrize("args, stdin, wanted", FORMS)
def test_active_mode_retrieves_from_a_server_that_refuses_passive_mode(site, args, stdin, wanted):
    site.put("a", A)
    site.put("sub/b", B)
    srv = passive_off_server(site)
    flags = [a for a in args if a.startswith("-")]
    rest = [a for a in args if not a.startswith("-")]
    out, status = site.run(["-a"] + flags + [srv.host, ".", "."] + rest, stdin=stdin)
    assert status == 0, out
    for name, data in wanted.items():
        assert (site.out / name).read_bytes() == data
    seen = verbs(srv)
    # Every transfer (and the tree's listing) had its data connection made
    # by the server: no passive mode command was even tried.
    assert seen.count(ACTIVE_VERB) >= len(wanted)
    assert "EPSV" not in seen and "PASV" not in seen
    assert [size for _, size in srv.downloads()].count(len(A)) == (1 if "out_a" in wanted else 0)


def test_without_a_the_failure_says_passive_mode_is_refused_and_names_a(site):
    site.put("a", A)
    srv = passive_off_server(site)
    out, status = site.run([srv.host, ".", ".", "a", "out_a"])
    if runner.windows():
        # WinINet's own mode is active: the file arrives as with -a.
        assert status == 0, out
        assert out == expected_stdout(connecting(srv.host, "anonymous"), to_file("a", A))
        assert (site.out / "out_a").read_bytes() == A
        assert "PORT" in verbs(srv) and "PASV" not in verbs(srv)
        return
    assert status == 1, out
    assert out == expected_stdout(
        connecting(srv.host, "anonymous"), "Opening a\n",
        "Error opening a: The server refuses passive mode (EPSV and PASV: 550 Permission denied.);"
        " -a retrieves in active mode\n")
    assert not (site.out / "out_a").exists()
    assert site.out_files() == {}
    # Both passive mode commands were asked and refused; no file was asked for.
    seen = verbs(srv)
    assert "EPSV" in seen and "PASV" in seen
    assert "RETR" not in seen and ACTIVE_VERB not in seen


def test_a_list_without_a_fails_every_file_over_one_logon(site):
    site.put("a", A)
    site.put("sub/b", B)
    srv = passive_off_server(site)
    out, status = site.run([srv.host, ".", "."], stdin=b"a,out_a\nsub/b,out_b\n")
    if runner.windows():
        assert status == 0, out
        assert (site.out / "out_b").read_bytes() == B
        return
    assert status == 1, out
    text = runner.plain(out).decode()
    for name in ("a", "sub/b"):
        assert ("Error opening %s: The server refuses passive mode" % name) in text
    assert site.out_files() == {}
    assert srv.logons() == 1


@pytest.mark.parametrize("passive_on", [True, False], ids=["passive-served", "passive-refused"])
def test_a_is_active_mode_whatever_the_server_offers(site, passive_on):
    site.put("a", A)
    require_server("vsftpd")
    srv = site.server(kind="vsftpd", passive=passive_on)
    out, status = site.run(["-A", srv.host, ".", ".", "a", "out_a"])
    assert status == 0, out
    assert out == expected_stdout(connecting(srv.host, "anonymous"), to_file("a", A))
    assert (site.out / "out_a").read_bytes() == A
    assert ACTIVE_VERB in verbs(srv)
    assert "EPSV" not in verbs(srv) and "PASV" not in verbs(srv)


def test_without_a_each_program_keeps_its_own_mode(site):
    site.put("a", A)
    require_server("vsftpd")
    srv = site.server(kind="vsftpd")
    out, status = site.run([srv.host, ".", ".", "a", "out_a"])
    assert status == 0, out
    assert (site.out / "out_a").read_bytes() == A
    seen = verbs(srv)
    if runner.windows():
        assert "PORT" in seen and "EPSV" not in seen and "PASV" not in seen
    else:
        assert "EPSV" in seen and "EPRT" not in seen and "PORT" not in seen
