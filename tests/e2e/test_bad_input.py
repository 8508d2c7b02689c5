"""Input the command must survive: garbage on standard input, names too
long for a buffer or a file system, line breaks in host names."""

import os
import random
import re

import pytest

import runner
from conftest import payload
from runner import connecting, expected_stdout, text, to_file

A = payload(3000, variant=11)


def garbage(variant, size=runner.sized(64 * 1024, 16 * 1024), lines=False):
    """size random bytes.  No "/" (so no output name leaves the run
    directory); with lines, no Ctrl-Z either (which would end the list) and
    a line feed in place of every byte below 8, so most lines fit."""
    data = bytearray(random.Random(variant).randbytes(size))
    for i, b in enumerate(data):
        if b == ord("/"):
            data[i] = ord("_")
        elif lines and (b == 0x1A or b < 8):
            data[i] = ord("\n")
    return bytes(data)


GOOD = "the-one-good-file"
TOO_LONG = re.compile(rb"Line \d+ of the list is too long: 255 characters at most")


def foreign_line(lines):
    """The first line that is none of the command's own shapes for a list
    entry, or None.  An "Opening X" must be followed by "Error opening X: ..."
    or by its dots and "done"."""
    i = 0
    while i < len(lines):
        line = lines[i]
        if line.startswith(b"Opening "):
            name = line[len(b"Opening "):]
            nxt = lines[i + 1] if i + 1 < len(lines) else b""
            error = b"Error opening " + name + b": "
            if not ((nxt.startswith(error) and nxt[len(error):].strip())
                    or (nxt.endswith(b"done") and not nxt[:-4].strip(b"."))):
                return nxt
            i += 2
        elif TOO_LONG.fullmatch(line) or line.startswith(b"Cannot open file "):
            i += 1
        else:
            return line
    return None


@pytest.mark.parametrize("variant, lines", [(1, False), (2, True), (3, True)],
                         ids=["raw", "lines-1", "lines-2"])
def test_binary_garbage_on_standard_input(site, variant, lines):
    # A name no garbage line spells, so no garbage entry retrieves data.
    site.put(GOOD, A)
    srv = site.server(anon_write=True)
    stdin = garbage(variant, lines=lines)
    # A good entry last: reached only when nothing before ended the list.
    out, status = site.run([srv.host, ".", "."], stdin=stdin + b"\n%s,good\n" % GOOD.encode(),
                           timeout=120)
    assert status in (0, 1)
    head = expected_stdout(connecting(srv.host, "anonymous"))
    assert out.startswith(head) and out.endswith(expected_stdout("\n")), out[-600:]
    assert foreign_line(runner.output_lines(out[len(head):])[:-1]) is None, out[-600:]
    reached = b"\x1a" not in stdin
    assert out.endswith(expected_stdout(to_file(GOOD, A))) == reached
    # Nothing but the good entry's file, and no temporary file, anywhere.
    made = [os.path.relpath(os.path.join(d, n), site.out)
            for d, _, names in os.walk(site.out) for n in names]
    assert made == (["good"] if reached else [])
    if reached:
        assert (site.out / "good").read_bytes() == A
    assert sorted(p.name for p in site.root.iterdir()) == [GOOD], "the server's files changed"
    assert not [c for c in srv.commands() if "\\r" in c[2] or "\\n" in c[2]]


@pytest.mark.parametrize("length", [300, 3000, runner.LONGEST_ARGUMENT])
def test_overlong_remote_name(site, length):
    """Passed on as it is; the server refuses it, the lines printed stay
    bounded by the transfer buffer and the command goes on."""
    site.put("a", A)
    name = "r" * length
    srv = site.server()
    out, status = site.run([srv.host, ".", ".", name, "local"])
    lines = text(out).split("\n")
    assert status == 1
    assert lines[0] == connecting(srv.host, "anonymous").rstrip("\n")
    assert lines[1].startswith("Opening rrr") and name.startswith(lines[1][len("Opening "):])
    assert lines[2].startswith("Error opening rrr")
    assert lines[3:] == [""]
    assert max(len(line) for line in lines) < 16384
    assert site.out_files() == {}


@pytest.mark.parametrize("length, opens", [
    (240, True),
    (255, True), (256, False)])
def test_output_name_near_the_file_system_limit(site, length, opens):
    """A name the file system takes is written, through a temporary name of
    its own when its name with the suffix added would be too long; one it
    refuses is refused before anything is retrieved."""
    data = site.put("a", A)
    name = "o" * length
    srv = site.server()
    out, status = site.run([srv.host, ".", ".", "a", name])
    if opens:
        assert out == expected_stdout(connecting(srv.host, "anonymous"), to_file("a", data))
        assert status == 0
        assert site.out_files() == {name: data}
    else:
        assert out == expected_stdout(connecting(srv.host, "anonymous"), "Cannot open file %s\n" % name)
        assert status == 1
        assert site.out_files() == {}
        assert srv.commands("RETR") == []


@pytest.mark.parametrize("where", ["server", "proxy"])
@pytest.mark.parametrize("brk", ["\r", "\n", "\r\n"], ids=["CR", "LF", "CRLF"])
def test_line_break_in_a_host_name(site, where, brk):
    srv = site.server()
    bad = srv.host + brk + "DELE f"
    args = [bad, ".", ".", "f"] if where == "server" else ["-p" + bad, srv.host, ".", ".", "f"]
    out, status = site.run(args)
    lines = text(out)
    assert status == 2
    assert lines.count("\n") == 1 and not lines.startswith("Connecting"), lines
    assert srv.connects() == 0


@pytest.mark.parametrize("remote, arrives", [(".", False), ("..", False), ("./a", True),
                                             ("sub/../a", True)])
def test_dot_names_reach_the_server_as_given(site, remote, arrives):
    """A name of dots is a name like any other: never turned into the
    directory (whose listing would arrive as the file)."""
    data = site.put("a", A)
    (site.root / "sub").mkdir()
    srv = site.server()
    out, status = site.run([srv.host, ".", ".", remote, "local"])
    asked = [c for c in srv.commands() if c[1] in ("SIZE", "RETR", "LIST", "NLST", "MLSD")]
    assert asked and all(verb in ("SIZE", "RETR") and arg == remote for _, verb, arg in asked), asked
    if arrives:
        assert out == expected_stdout(connecting(srv.host, "anonymous"), to_file(remote, data))
        assert status == 0
        assert site.out_files() == {"local": data}
    else:
        assert re.fullmatch(re.escape(connecting(srv.host, "anonymous")) + r"Opening %s\n"
                            r"Error opening %s: [^\n]*\S[^\n]*\n" % (re.escape(remote), re.escape(remote)),
                            text(out)), out[:400]
        assert status == 1
        assert site.out_files() == {}


CONTROL_REFUSED = ("The name holds a control character (such as a carriage return or line feed), "
                   "which cannot be sent to the server.")
# wine's text for ERROR_INVALID_NAME.
WINE_INVALID_NAME = "Invalid name."


@pytest.mark.parametrize("char, sent", [("\t", False), ("\x0b", False), ("\x01", False),
                                        ("\x1b", False), ("\x7f", True)], ids=repr)
def test_control_character_in_a_remote_name(site, char, sent):
    """DEL passes like any other byte.  A name with a control character in
    it is refused on both platforms with a clear line before anything is
    sent (libcurl sends no such name; WinINet would send it as it is), and
    the list goes on over its one logon."""
    name = "a%sb" % char
    data = site.put(name, payload(5000, variant=5))
    other = site.put("c", A)
    srv = site.server()
    out, status = site.run([srv.host, ".", "."], stdin=b"%s,x\nc,y\n" % name.encode())
    if sent:
        assert out == expected_stdout(connecting(srv.host, "anonymous"), to_file(name, data),
                                      to_file("c", other))
        assert status == 0
        assert site.out_files() == {"x": data, "y": other}
    else:
        # The reason is the system's text for ERROR_INVALID_NAME.
        reason = WINE_INVALID_NAME if runner.windows() else CONTROL_REFUSED
        assert out == expected_stdout(connecting(srv.host, "anonymous"),
                                      "Opening %s\nError opening %s: %s\n" % (name, name, reason),
                                      to_file("c", other))
        assert status == 1
        assert site.out_files() == {"y": other}
        assert not [c for c in srv.commands() if name in c[2]]
    assert srv.logons() == 1


def test_control_characters_in_a_reply_never_reach_the_terminal(site):
    """C0 controls, DEL and the C1 controls in UTF-8 (CSI and NEL here) are
    shown as "?", one for each character; other UTF-8 text stays as it is."""
    srv = site.server(faults=[r"reply-suffix=550: \x1b[31m\x9b2J\x85\x7fcaf\xe9"])
    out, status = site.run([srv.host, ".", ".", "nosuch", "local"])
    assert out == expected_stdout(connecting(srv.host, "anonymous"), "Opening nosuch\n",
                                  "Error opening nosuch: 550 No such file or directory. ?[31m?2J??caf\u00e9\n".encode())
    assert status == 1
