"""The batch list: "input,output" lines on standard input."""

import re

import pytest

import runner
from conftest import payload
from runner import connecting, expected_stdout, to_file, to_stdout

A = payload(40000, variant=1)
B = payload(300, variant=2)
SP = payload(17000, variant=3)
REMOTE = {"a": A, "b": B, "sp ace": SP}


class Rx:
    """A part of the expected output given as a regular expression."""

    def __init__(self, pattern):
        self.pattern = pattern


def error_opening(name):
    return Rx(b"Opening " + re.escape(name) + b"\r?\nError opening " + re.escape(name)
              + b": " + runner.any_error_line(raw=True))


def long_line(number):
    return Rx(rb"(?!Opening|Connecting)[^\n]*\b" + str(number).encode() + rb"\b[^\n]*\r?\n")


def F(name):
    return to_file(name, REMOTE[name])


def S(name):
    return to_stdout(name, REMOTE[name])


O253 = "o" * 253

# id: (standard input, expected output after the connecting line, files made,
#      exit status, remote names the server was asked for, in order)
LINE_FORMS = {
    "a,b,c": (b"a,b,c\n", [F("a")], {"b,c": A}, 0, ["a"]),
    "a,": (b"a,\n", [S("a")], {}, 0, ["a"]),
    "a": (b"a\n", [S("a")], {}, 0, ["a"]),
    ",b": (b",b\n", [], {}, 0, []),
    "empty line": (b"\n", [], {}, 0, []),
    "empty lines around": (b"\n\na,x\n\n", [F("a")], {"x": A}, 0, ["a"]),
    "spaces belong to names": (b"sp ace, out put \n", [F("sp ace")], {" out put ": SP}, 0, ["sp ace"]),
    "CRLF": (b"a,x\r\nb,y\r\n", [F("a"), F("b")], {"x": A, "y": B}, 0, ["a", "b"]),
    "CRLF to stdout": (b"a\r\n", [S("a")], {}, 0, ["a"]),
    "Ctrl-Z between lines": (b"a,x\n\x1ab,y\n", [F("a")], {"x": A}, 0, ["a"]),
    "Ctrl-Z in a line": (b"a,x\x1ay\nb,z\n", [F("a")], {"x": A}, 0, ["a"]),
    "Ctrl-Z alone": (b"\x1a", [], {}, 0, []),
    "no final line feed": (b"a,x\nb,y", [F("a"), F("b")], {"x": A, "y": B}, 0, ["a", "b"]),
    "NUL ends the output name": (b"a,x\0junk\nb,y\n", [F("a"), F("b")], {"x": A, "y": B}, 0,
                                 ["a", "b"]),
    "NUL ends the input name": (b"a\0,x\n", [S("a")], {}, 0, ["a"]),
    "empty input": (b"", [], {}, 0, []),
    "same output twice": (b"a,x\nb,x\n", [F("a"), F("b")], {"x": B}, 0, ["a", "b"]),
    "same output, second fails": (b"b,x\nnosuch,x\n", [F("b"), error_opening(b"nosuch")],
                                  {"x": B}, 1, ["b", "nosuch"]),
    "several to stdout": (b"a\nb,\n", [S("a"), S("b")], {}, 0, ["a", "b"]),
    "stdout and files mixed": (b"a\nb,y\na,\n", [S("a"), F("b"), S("a")], {"y": B}, 0,
                               ["a", "b", "a"]),
    "missing remote file": (b"nosuch,x\na,y\n", [error_opening(b"nosuch"), F("a")], {"y": A}, 1,
                            ["nosuch", "a"]),
    "output cannot be opened": (b"a,nodir/x\nb,y\n", ["Cannot open file nodir/x\n", F("b")],
                                {"y": B}, 1, ["b"]),
    "CR inside a line": (b"a\rb,x\nb,y\n", [error_opening(b"a\rb"), F("b")], {"y": B}, 1, ["b"]),
    # Only the one CR before the LF goes; the other stays in the name.
    "CR CR LF": (b"a\r\r\nb,y\n", [error_opening(b"a\r"), F("b")], {"y": B}, 1, ["b"]),
    "CR at the end of the input": (b"b,y\na\r", [F("b"), error_opening(b"a\r")], {"y": B}, 1,
                                   ["b"]),
    "256-character line": (b"b,y\na," + b"o" * 254 + b"\nb,z\n", [F("b"), long_line(2), F("b")],
                           {"y": B, "z": B}, 1, ["b", "b"]),
    "1000-character line": (b"x" * 1000 + b"\na,y\n", [long_line(1), F("a")], {"y": A}, 1, ["a"]),
    "1 MiB line without a line feed": (b"b,y\n" + b"x" * (1 << 20), [F("b"), long_line(2)], {"y": B},
                                       1, ["b"]),
    "output on /dev/full": (b"a,/dev/full\nb,y\n",
                            [Rx(rb"Opening a\r?\n\.*Cannot write file /dev/full\r?\n"), F("b")],
                            {"y": B}, 1, ["a", "b"]),
    "255-character line": (b"a," + O253.encode() + b"\n", [F("a")], {O253: A}, 0, ["a"]),
    "255 characters and CRLF": (b"a," + O253.encode() + b"\r\n", [F("a")], {O253: A}, 0, ["a"]),
}


def expectation(server, parts):
    """A regular expression for the whole standard output."""
    pattern = re.escape(expected_stdout(connecting(server, "anonymous")))
    for part in parts:
        pattern += part.pattern if isinstance(part, Rx) else re.escape(expected_stdout(part))
    return re.compile(pattern, re.DOTALL)


def asked_for(srv):
    """The remote names the client asked for, one per attempt: a SIZE, or a
    RETR that does not follow a SIZE of the same name."""
    names = []
    last = None
    for _, verb, arg in srv.commands():
        if verb == "SIZE" or (verb == "RETR" and last != ("SIZE", arg)):
            names.append(arg)
        if verb in ("SIZE", "RETR"):
            last = (verb, arg)
    return names


@pytest.mark.parametrize("case", [
    pytest.param(case, marks=[runner.on_windows_skip(runner.NO_DEV_FULL)] if "/dev/full" in case else [])
    for case in LINE_FORMS])
def test_line_forms(site, server_kind, case):
    stdin, parts, files, status, retrieved = LINE_FORMS[case]
    for name, data in REMOTE.items():
        site.put(name, data)
    srv = site.server(kind=server_kind)
    out, got_status = site.run([srv.host, ".", "."], stdin=stdin)
    assert expectation(srv.host, parts).fullmatch(out), out[:600]
    assert got_status == status
    assert site.out_files() == {runner.local_name(name): data for name, data in files.items()}
    assert asked_for(srv) == retrieved
    # No command carried a line break from a name (the log writes it as \r or \n).
    assert not [c for c in srv.commands() if "\\r" in c[2] or "\\n" in c[2]]
    assert srv.logons() == 1


def test_one_logon_for_the_whole_list(site, server_kind):
    names = ["f%02d" % i for i in range(30)]
    files = {n: site.put(n, payload(i * 1000, variant=i)) for i, n in enumerate(names)}
    srv = site.server(kind=server_kind)
    stdin = b"".join(b"%s,out-%s\n" % (n.encode(), n.encode()) for n in names)
    out, status = site.run([srv.host, ".", "."], stdin=stdin)
    assert out == expected_stdout(connecting(srv.host, "anonymous"),
                                  *[to_file(n, files[n]) for n in names])
    assert status == 0
    assert site.out_files() == {"out-" + n: d for n, d in files.items()}
    assert srv.connects() == 1
    assert srv.logons() == 1


MANY = runner.sized(1000, 200)


def test_a_thousand_small_files_over_one_logon(site, server_kind):
    names = ["d%d/file%04d" % (i % 10, i) for i in range(MANY)]
    files = {n: site.put(n, payload(1 + i % 700, variant=i)) for i, n in enumerate(names)}
    for d in range(10):
        (site.out / ("d%d" % d)).mkdir()
    srv = site.server(kind=server_kind)
    stdin = b"".join(b"%s,%s\n" % (n.encode(), n.encode()) for n in names)
    out, status = site.run([srv.host, ".", "."], stdin=stdin, timeout=300)
    assert out == expected_stdout(connecting(srv.host, "anonymous"),
                                  *[to_file(n, files[n]) for n in names])
    assert status == 0
    for n, data in files.items():
        assert (site.out / n).read_bytes() == data, n
    assert sum(len(list((site.out / ("d%d" % d)).iterdir())) for d in range(10)) == MANY
    assert srv.logons() == 1


@pytest.mark.parametrize("fault", ["drop-data-after=20000@broken", "short-226-after=20000@broken",
                                   "final-reply=451@broken"])
def test_a_broken_transfer_in_the_list(site, fault):
    """The list goes on past a broken entry; that entry's old file survives."""
    site.put("a", A)
    site.put("broken", payload(50000, variant=9))
    (site.out / "y").write_bytes(b"keep me")
    srv = site.server(faults=[fault])
    out, status = site.run([srv.host, ".", "."], stdin=b"a,x\nbroken,y\nbroken,w\na,z\nbroken,x\n")
    broken = Rx(rb"Opening broken\r?\n\.*Error reading broken: " + runner.any_error_line(raw=True))
    assert expectation(srv.host, [F("a"), broken, broken, F("a"), broken]).fullmatch(out), out[:600]
    assert status == 1
    assert site.out_files() == {"x": A, "y": b"keep me", "z": A}
