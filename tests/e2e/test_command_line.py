"""The command line, the logon rules and the exit status of a refused run."""

import os
import re

import pytest

from conftest import next_address, payload
from runner import connecting, expected_stdout, text, to_file

USAGE = """\
Syntax: pelmor [-p<proxy>] <server> <id> <password> [<input> [<output>]]

This command will log on to an FTP server, retrieve one or more files and
then disconnect.

If you specify a proxy the pelmor will automatically rearrange the server,
id and password to use the proxy.  If you give the -p flag but do not
specify a proxy then pelmor will use port 1555 but leave the server and id
as you entered them.

For convenience you can set the id and password to . ie a period, for
anonymous FTP.

If you specify an input file on the command line then pelmor will get just
that file.  If you do not specify an input file then pelmor will read names
of input files from stdin.  Enter the required files one per line in as:
  input,output
  ...
  ^Z
If the output file name is omitted then the output name is the same as the
input name.
"""


@pytest.mark.parametrize("args", [
    [],
    ["-?"],
    ["/?"],
    ["SERVER"],
    ["SERVER", "id"],
    ["-?", "x"],                         # too few in all: step 3, before flags
    ["-?", "SERVER", "id", "pw"],        # "?" as a flag
    ["-pPROXY", "SERVER", "id"],         # flags counted first, then too few remain
    ["-p", "-P", "SERVER", "id"],
    ["-?x", "SERVER", "id", "pw", "f"],  # only the second character counts
    ["--help", "x"],                     # --help counts only alone
    ["--version", "SERVER"],
], ids=repr)
def test_usage_text(site, args):
    srv = site.server()
    args = [srv.host if a == "SERVER" else a for a in args]
    out, status = site.run(args, stdin=b"f\n")
    assert out == expected_stdout(USAGE)
    assert status == 2
    assert srv.connects() == 0


MORE_OPTIONS = """\

Further options, each given alone:
  --help     print this text
  --version  print the version of pelmor

Further flags, before <server>:
  -j<N>      retrieve a list over N connections (1 to 16)
  -r[<N>]    after a fault that may pass (a connection lost, cut short or
             timed out; replies 421, 425, 426, 450, 451; two sizes for the
             file), log on again and resume the file, checking the last
             64 KiB again; N attempts (0 to 100, 5 when not given) that
             bring under 64 KiB new, with waits of 1 s doubling to 30 s
  -c         keep what a failed or interrupted retrieval brought beside its
             output file, and resume it on a later run with -c when the
             remote file is unchanged, checking the last 64 KiB again; an
             output file of the user's own with the remote file's size and
             time is not fetched again (size and time are all that is
             compared; with -i its digest too)
  -s         explicit FTP over TLS, the server's certificate verified
             against the system's trust store and the name asked for
  -s<file>   the same, trusting the PEM certificates in <file> instead
  -m         the input is a remote directory, retrieved with everything
             below it into the local directory <output> (made when
             missing; without <output>, the remote directory's last name);
             a list then holds "remote directory,local directory" lines;
             with -j, -r and -c as for a list, and with -c a file whose
             size and time are the listing's is not fetched.  Nothing local
             is deleted; no name from the server is written outside the
             target, and no link in it is followed; a file with other names
             is replaced, not written through.  At most 64 directories deep
             and 100000 entries.  A directory is made only once the server
             showed its listing is that directory's (MLSD, or CWD for a
             LIST answer that may be no listing); exit 1 when any file
             failed or was skipped or a directory below could not be
             listed, 2 when the logon or the top's listing failed
  -t<N>      a connection that brings nothing for N seconds (1 to 3600,
             60 when not given) fails; connecting may take half of that
  -i         check every file against the server's own digest of it (HASH,
             XSHA256 and its kin; the strongest offered), computed as the
             bytes are written: a file whose digests differ fails and
             leaves its output file as it was (with -r it is fetched once
             more); with -c a file kept as up to date is read and checked
             too, and fetched again when it differs; a server without
             digests is told once, and its files are checked by size only
  -i<alg>    the same by sha512, sha256, sha1, md5 or crc32; a server
             without it fails every file before its data
  -l<file>   write a record of every entry to <file>, one JSON line each
             (entry, input, output, outcome, bytes, received, seconds,
             attempts, recoveries, digest, failure, may_pass) as the entry
             ends; a failed logon, a tree's directory not listed and an
             entry skipped have theirs; bytes: what the output holds of
             the file, received: what arrived; <file> must be a regular
             file, not the output

What pelmor does where the text above says otherwise:
  Without -m, an omitted output name, on the command line or in a line of
  the list, sends the file to standard output.
  -p with no proxy after it still logs on through a proxy, one with an
  empty name, to which no connection can be made: the logon fails.
"""


@pytest.mark.parametrize("arg, text", [("--help", USAGE + MORE_OPTIONS), ("--version", "pelmor 1.0\n")])
def test_help_and_version_alone(site, arg, text):
    out, status = site.run([arg], stdin=b"f\n")
    assert out == expected_stdout(text)
    assert status == 0


# -c takes no value: "-c1" is no flag.
@pytest.mark.parametrize("flag", ["-x", "-", "-xyz", "--p", "-q?", "--help", "--version", "-c1", "-C-"])
def test_unknown_flag_names_the_whole_argument(site, flag):
    srv = site.server()
    out, status = site.run([flag, srv.host, ".", ".", "f"])
    assert out == expected_stdout('Unknown flag "%s"\n' % flag)
    assert status == 2
    assert srv.connects() == 0


def test_unknown_flag_after_a_proxy_flag(site):
    srv = site.server()
    out, status = site.run(["-p" + srv.host, "-z", srv.host, ".", ".", "f"])
    assert out == expected_stdout('Unknown flag "-z"\n')
    assert status == 2
    assert srv.connects() == 0


def test_flags_after_the_server_are_positional(site):
    """Once the server name is read, "-x" is the user id and "-p" the password."""
    data = site.put("f", payload(100))
    srv = site.server(users=["-x:-p"])
    out, status = site.run([srv.host, "-x", "-p", "f", "local"])
    assert out == expected_stdout(connecting(srv.host, "-x"), to_file("f", data))
    assert status == 0
    assert srv.commands("USER")[0][2] == "-x"
    assert srv.commands("PASS")[0][2] == "-p"
    assert site.out_files() == {"local": data}


def test_arguments_after_the_output_are_ignored(site):
    data = site.put("f", payload(5000))
    srv = site.server()
    out, status = site.run([srv.host, ".", ".", "f", "local", "extra", "more"])
    assert out == expected_stdout(connecting(srv.host, "anonymous"), to_file("f", data))
    assert status == 0
    assert site.out_files() == {"local": data}


# --- the anonymous rules ---------------------------------------------------------

@pytest.mark.parametrize("user_id, password, sent_user, sent_password", [
    (".", ".", "anonymous", ""),
    ("", ".", "anonymous", ""),
    (".", "me@example.com", "anonymous", "me@example.com"),
    ("", "", "anonymous", ""),
    ("anonymous", "x", "anonymous", "x"),
    ("joe", "secret", "joe", "secret"),
    ("joe", "", "joe", ""),
    ("joe", "..", "joe", ".."),
    ("..", ".x", "..", ".x"),
    ("joe", "a b ,c", "joe", "a b ,c"),
], ids=repr)
def test_logon_values_reach_the_server(site, user_id, password, sent_user, sent_password):
    data = site.put("f", payload(20000))
    users = [] if sent_user == "anonymous" else ["%s:%s" % (sent_user, sent_password)]
    srv = site.server(users=users)
    out, status = site.run([srv.host, user_id, password, "f", "local"])
    assert out == expected_stdout(connecting(srv.host, sent_user), to_file("f", data))
    assert status == 0
    assert [c[2] for c in srv.commands("USER")] == [sent_user]
    assert [c[2] for c in srv.commands("PASS")] == [sent_password]
    assert srv.logons() == 1


# --- failed logons ---------------------------------------------------------------

LOGON_FAILURES = {
    "wrong password": dict(users=["joe:right"], logon=["joe", "wrong"]),
    "refused logon": dict(faults=["refuse-logon"]),
    "greeting 421": dict(faults=["greeting-421"]),
    "no anonymous": dict(root=None, users=["joe:pw:/tmp"]),
    "nobody listening": dict(listen=False),
}


def failed_logon(site, case, more_args=(), stdin=b""):
    """Runs the command against a server that refuses it: (server or None,
    host, user named on the connecting line, result)."""
    case = dict(LOGON_FAILURES[case])
    logon = case.pop("logon", [".", "."])
    if case.pop("listen", True):
        srv = site.server(**case)
        host = srv.host
    else:
        srv, host = None, next_address()
    user = "anonymous" if logon[0] == "." else logon[0]
    return srv, host, user, site.run([host] + logon + list(more_args), stdin=stdin)


@pytest.mark.parametrize("case", sorted(LOGON_FAILURES))
def test_failed_logon(site, case):
    site.put("f", b"data")
    srv, host, user, (out, status) = failed_logon(site, case, ["f", "local"])
    assert status == 2
    lines = text(out)
    head = connecting(host, user) + "Error opening connection to %s: " % host
    assert lines.startswith(head), lines
    assert lines[len(head):].strip(), "no error text: %r" % lines
    assert "Opening f" not in lines and "done" not in lines
    assert site.out_files() == {}, "the output file is opened only after the logon"
    if srv is not None:
        assert srv.commands("RETR") == []


@pytest.mark.parametrize("case, reads", [("refused logon", False), ("greeting 421", False),
                                         ("nobody listening", False), (None, True)])
def test_standard_input_is_read_only_after_a_logon(site, case, reads):
    """The list waits in a pipe: a failed logon leaves every byte of it."""
    site.put("f", b"data")
    listed = b"f,local\n" * 100
    r, w = os.pipe()
    try:
        os.write(w, listed)
        os.close(w)
        w = None
        if case is None:
            srv = site.server()
            out, status = site.run([srv.host, ".", "."], stdin=r)
            assert status == 0
        else:
            _, _, _, (out, status) = failed_logon(site, case, stdin=r)
            assert status == 2
        os.set_blocking(r, False)
        try:
            left = os.read(r, len(listed) + 1)
        except BlockingIOError:
            left = b""
    finally:
        os.close(r)
        if w is not None:
            os.close(w)
    assert left == (b"" if reads else listed)


def test_slash_question_mark_is_usage_only_alone(site):
    """With more arguments "/?" is the server name and is looked up as such."""
    out, status = site.run(["/?", "id", "pw", "f"])
    assert status == 2
    lines = text(out)
    assert lines.startswith(connecting("/?", "id") + "Error opening connection to /?: "), lines
    assert re.search(r"Error opening connection to /\?: \S", lines)


@pytest.mark.parametrize("flag", ["-r101", "-rx", "-r-1", "-r5x", "-R99999999999", "-r0101", "-r+1", "-r 1"])
def test_retry_flag_takes_a_count(site, flag):
    srv = site.server()
    out, status = site.run([flag, srv.host, ".", ".", "f"])
    assert out == expected_stdout('The flag "%s" takes a number of attempts from 0 to 100\n' % flag)
    assert status == 2
    assert srv.connects() == 0



@pytest.mark.parametrize("flag, said", [
    ("-isha384", 'The flag "-isha384" takes one of the digests sha512, sha256, sha1, md5, crc32\n'),
    ("-i=sha256", 'The flag "-i=sha256" takes one of the digests sha512, sha256, sha1, md5, crc32\n'),
    ("-Isha2", 'The flag "-Isha2" takes one of the digests sha512, sha256, sha1, md5, crc32\n'),
    ("-l", 'The flag "-l" takes the name of the report file after its letter\n'),
    ("-L", 'The flag "-L" takes the name of the report file after its letter\n'),
])
def test_digest_and_report_flags_take_their_values(site, flag, said):
    srv = site.server()
    out, status = site.run([flag, srv.host, ".", ".", "f"])
    assert out == expected_stdout(said)
    assert status == 2
    assert srv.connects() == 0


@pytest.mark.parametrize("flag", ["-t0", "-t3601", "-t", "-tx", "-t-1", "-t2s", "-T99999999999"])
def test_timeout_flag_takes_seconds(site, flag):
    srv = site.server()
    out, status = site.run([flag, srv.host, ".", ".", "f"])
    assert out == expected_stdout('The flag "%s" takes a number of seconds from 1 to 3600\n' % flag)
    assert status == 2
    assert srv.connects() == 0


@pytest.mark.parametrize("flag", ["-t1", "-t0060", "-T3600"])
def test_timeout_flag_in_range_retrieves_as_without(site, flag):
    data = site.put("f", payload(5000))
    srv = site.server()
    out, status = site.run([flag, srv.host, ".", ".", "f", "local"])
    assert out == expected_stdout(connecting(srv.host, "anonymous"), to_file("f", data))
    assert status == 0
    assert site.out_files() == {"local": data}
