"""The command line, the logon rules and the exit status of a refused run."""

import os
import re

import pytest

from conftest import next_address, payload
from runner import connecting, expected_stdout, text, to_file, windows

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

# --help's own account of the command line, before its option list: the
# usage text's, without its contradictions.
HELP = """\
Syntax: pelmor [<flags>] <server> <id> <password> [<input> [<output>]]

pelmor logs on to an FTP server, retrieves one or more files in binary
mode and then disconnects.

An id of . (a period) or an empty id logs on as anonymous, and a
password of . is the empty password: "pelmor host . ." is anonymous FTP.

With <input>, pelmor retrieves just that file, into the file <output>, or
to standard output when <output> is not given.  Without <input> it reads
the files to retrieve from standard input, one per line, as
  input,output
  ...
up to the end of the input (Ctrl-D on a POSIX terminal, Ctrl-Z and Enter
on Windows); a line without ",output" sends its file to standard output.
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


MANUAL = os.path.join(os.path.dirname(os.path.abspath(__file__)), "..", "..", "man", "pelmor.1")


def value_form(forms):
    """How the value of an option is written, from its forms: "none" ("-c"),
    "value" ("-j<N>"), or "optional" ("-r[<N>]", or "-s" and "-s<file>")."""
    kinds = set()
    for form in forms:
        rest = re.sub(r"^-(-[a-z]+|.)", "", form)
        kinds.add("optional" if rest.startswith("[") else "value" if rest else "none")
    return "optional" if len(kinds) > 1 else kinds.pop()


def manual_options():
    """The option list of the manual's DESCRIPTION: {option: value form}, an
    option named "-j" or "--help"."""
    lines = open(MANUAL, encoding="utf-8").read().split("\n")
    start = lines.index(".Sh DESCRIPTION")
    options, depth = {}, 0
    for line in lines[start:]:
        if line.startswith(".Bl"):
            depth += 1
        elif line.startswith(".El"):
            depth -= 1
            if depth == 0:
                break
        elif depth == 1 and line.startswith(".It Fl "):
            words = line.split()[2:]
            name = "-" + words[0].replace("\\&", "").replace("\\-", "-")
            assert name not in options, "%s has two entries in the manual" % name
            options[name] = ("none" if len(words) == 1 else
                             "optional" if words[1:3] == ["Ns", "Op"] else "value")
    return options


def help_options(out):
    """The options --help lists after its account of the command line:
    {option: value form}."""
    body = out.replace(b"\r\n", b"\n").decode()
    forms = {}
    for form in re.findall(r"^  (-\S+)  ", body[len(HELP):], re.M):
        name = re.match(r"-(-[a-z]+|.)", form).group(0)
        forms.setdefault(name, []).append(form)
    return {name: value_form(f) for name, f in forms.items()}


def test_help_and_version_alone(site):
    out, status = site.run(["--version"], stdin=b"f\n")
    assert out == expected_stdout("pelmor 1.0\n")
    assert status == 0
    out, status = site.run(["--help"], stdin=b"f\n")
    assert out.startswith(expected_stdout(HELP + "\nOptions, each given alone:\n"))
    assert status == 0
    # It does not say what the command does not do: every flag is in its
    # list, and an omitted output is standard output.
    body = text(out)
    assert "the pelmor" not in body and "the output name is the same as the" not in body
    assert "\nFlags, before <server>:\n  -p<proxy>  " in body
    assert "port 1555 but leave the server" not in body


def test_help_lists_the_manuals_options(site):
    """--help, printed from the option table, lists each option as the
    manual's option list writes it (the letter and how its value follows)."""
    out, _ = site.run(["--help"])
    listed, documented = help_options(out), manual_options()
    assert {"--help", "--version", "-p", "-j", "-r", "-c", "-m", "-t", "-i", "-l", "-b", "-q"} <= set(listed)
    assert {name: documented.get(name) for name in listed} == listed


def test_options_left_out_of_help_are_refused(site):
    """An option the manual lists that --help leaves out does not run here:
    -? prints the usage text, and the Windows program refuses -s."""
    out, _ = site.run(["--help"])
    left_out = sorted(set(manual_options()) - set(help_options(out)))
    assert "-?" in left_out
    assert ("-s" in left_out) == windows()
    for name in left_out:
        srv = site.server()
        out, status = site.run([name, srv.host, ".", ".", "f"])
        assert status == 2, (name, out)
        assert srv.connects() == 0, name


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
