"""The session's storing and listing, which the command does not use, run
through tests/drivers/session_driver (PELMOR_DRIVER) on the platform under test:
on POSIX the layer, on Windows wine's WinINet.  One table per operation, one
expected outcome per row; where wine's WinINet gives something else the row
names the reason, strict where it is a fault of wine's that may be mended."""

import datetime
import os
import re
import subprocess
from typing import NamedTuple

import pytest

import runner
from runner import BLOCK

DRIVER = os.environ.get("PELMOR_DRIVER")
pytestmark = pytest.mark.skipif(not DRIVER, reason="PELMOR_DRIVER names no session driver")

FILE_ATTRIBUTE_DIRECTORY = 0x10
FILETIME_UNIX_EPOCH = 116444736000000000
FIVE_GIB = 5 << 30


def wine_fault(reason):
    """What wine's WinINet does wrong: the row fails there until wine mends
    it, and a pass is then news to act on."""
    return pytest.mark.xfail(runner.windows(), reason="wine's WinINet: " + reason, strict=True)


def unescape(text):
    return re.sub(rb"\\x([0-9a-f]{2})", lambda m: bytes([int(m.group(1), 16)]),
                  text.encode()).decode("utf-8", "surrogateescape")


class Entry(NamedTuple):
    attributes: int
    size: int
    write_time: int   # FILETIME
    name: str


class Outcome(NamedTuple):
    connected: bool
    messages: list      # status messages, in order
    results: list       # ("get", result, bytes, hash) / ("put", result, bytes) / ("find", count, [Entry])


def run_driver(host, *operations, user="-", password="-"):
    argv = runner.wrapper() + [os.path.abspath(DRIVER), host, user, password] + list(operations)
    proc = subprocess.run([os.fsencode(a) for a in argv], stdin=subprocess.DEVNULL,
                          capture_output=True, timeout=120)
    assert proc.returncode == 0, proc.stderr[-2000:]
    connected, messages, results = False, [], []
    for line in proc.stdout.decode("ascii").splitlines():
        word, _, rest = line.partition(" ")
        if word == "connect":
            connected = rest == "1"
        elif word == "status":
            messages.append(unescape(rest))
        elif word == "get":
            result, size, digest = rest.split()
            results.append(("get", int(result), int(size), digest))
        elif word == "put":
            result, size = rest.split()
            results.append(("put", int(result), int(size)))
        elif word == "find":
            results.append(("find", int(rest), []))
        elif word == "adopt":
            results.append(("adopt", int(rest)))
        elif word == "entry":
            attributes, high, low, written, name = rest.split(" ", 4)
            results[-1][2].append(Entry(int(attributes, 16), (int(high) << 32) + int(low),
                                        int(written), unescape(name)))
    return Outcome(connected, messages, results)


def generated(size, variant):
    """The bytes the driver stores for put <size> <variant>."""
    state, out = variant, bytearray(size)
    for i in range(size):
        state = (state * 1103515245 + 12345) & 0xFFFFFFFF
        out[i] = (state >> 23) & 0xFF
    return bytes(out)


def progress(size):
    """The progress messages of a transfer of size bytes in whole blocks."""
    return ["%d bytes transferred" % min(n, size) for n in range(BLOCK, size + BLOCK, BLOCK)]


# --- listing -----------------------------------------------------------------

OLD = datetime.datetime(2001, 2, 3, 4, 5, 6, tzinfo=datetime.timezone.utc)
PUB = {"a.txt": b"aa\n", "b.txt": b"bbb\n", "notes.md": b"n\n"}


@pytest.fixture
def tree(site):
    """pub/ with three small files, a 5 GiB sparse one and sub/inner.txt;
    spaces/ with a name that holds a space.  a.txt dates from 2001."""
    for name, data in PUB.items():
        site.put("pub/" + name, data)
    os.utime(site.root / "pub" / "a.txt", (OLD.timestamp(), OLD.timestamp()))
    site.put("pub/sub/inner.txt", b"i\n")
    site.put("spaces/with space.txt", b"s\n")
    with open(site.root / "pub" / "big", "wb") as f:
        f.truncate(FIVE_GIB)
    return site


PUB_ALL = {"a.txt", "b.txt", "notes.md", "big", "sub"}
DIRECTORY = wine_fault("a directory's name matches the directory's own entry in its parent's "
                       "listing, not what is in it")
SPACE = wine_fault("its listing parser ends a name at its first space (\"with space.txt\" "
                   "comes back as \"with\")")
# WinINet's documentation allows no space in a search string.
SPACE_IN_PATTERN = runner.on_windows_skip("WinINet's search string may hold no space")

# id: (pattern, the directory the entries are in, names found, mark)
FIND_CASES = {
    "all in a directory": ("pub/*", "pub", PUB_ALL, None),
    "a directory": ("pub", "pub", PUB_ALL, DIRECTORY),
    "a directory, with a slash": ("pub/", "pub", PUB_ALL,
                                  wine_fault("an empty name after the slash matches nothing")),
    "a subdirectory": ("pub/sub", "pub/sub", {"inner.txt"}, DIRECTORY),
    "the root": ("*", "", {"pub", "spaces"}, None),
    "the current directory": ("", "", {"pub", "spaces"},
                              wine_fault("an empty search string matches nothing; WinINet's "
                                         "documentation: the current directory")),
    "one file": ("pub/a.txt", "pub", {"a.txt"}, None),
    "star dot txt": ("pub/*.txt", "pub", {"a.txt", "b.txt"}, None),
    "question mark": ("pub/?.txt", "pub", {"a.txt", "b.txt"}, None),
    "star in the middle": ("pub/*t*.*", "pub", {"notes.md"}, None),
    "no match": ("pub/*.zip", "pub", set(), None),
    "missing file": ("pub/missing.txt", "pub", set(), None),
    "missing directory": ("nowhere/*", "", set(), None),
    "a name with a space": ("spaces/*", "spaces", {"with space.txt"}, SPACE),
    "a name with a space, named": ("spaces/with space.txt", "spaces", {"with space.txt"},
                                   SPACE_IN_PATTERN),
}


@pytest.mark.parametrize("case", [pytest.param(c, marks=[m] if m else [])
                                  for c, (_, _, _, m) in FIND_CASES.items()])
def test_find(tree, server_kind, case):
    pattern, where, names, _ = FIND_CASES[case]
    srv = tree.server(kind=server_kind)
    outcome = run_driver(srv.host, "find", pattern, "16")
    assert outcome.connected
    (_, count, entries), = outcome.results
    assert sorted(e.name for e in entries) == sorted(names)
    assert count == len(names)
    for e in entries:
        path = tree.root / where / e.name
        assert bool(e.attributes & FILE_ATTRIBUTE_DIRECTORY) == path.is_dir(), e
        if path.is_file() and path.stat().st_size < FIVE_GIB:
            assert e.size == path.stat().st_size, e
    # FindFiles reports nothing.
    assert outcome.messages == []


@pytest.mark.parametrize("room, found", [(0, 0), (2, 2), (5, 5), (6, 5)])
def test_find_fills_no_more_records_than_there_is_room_for(tree, room, found):
    srv = tree.server()
    outcome = run_driver(srv.host, "find", "pub/*", str(room))
    (_, count, entries), = outcome.results
    assert count == found == len(entries)
    assert {e.name for e in entries} <= PUB_ALL
    # The search is released: the connection goes on with the next one.
    outcome = run_driver(srv.host, "find", "pub/*", str(room), "find", "pub/a.txt", "1")
    assert [r[1] for r in outcome.results] == [found, 1]


@wine_fault("it reads a size with a 32-bit signed parse: 5 GiB comes back as 2147483647")
def test_find_gives_the_size_past_32_bits(tree, server_kind):
    srv = tree.server(kind=server_kind)
    (_, count, entries), = run_driver(srv.host, "find", "pub/big", "1").results
    assert count == 1
    assert entries[0].size == FIVE_GIB


def test_find_gives_the_date_of_an_old_file(tree, server_kind):
    """A listing gives an old file's date, not always its time of day (wine
    parses "Feb 03  2001" to noon)."""
    srv = tree.server(kind=server_kind)
    (_, _, entries), = run_driver(srv.host, "find", "pub/a.txt", "1").results
    seconds = (entries[0].write_time - FILETIME_UNIX_EPOCH) / 10 ** 7
    when = datetime.datetime.fromtimestamp(seconds, tz=datetime.timezone.utc)
    assert when.date() == OLD.date(), when


def test_find_refuses_a_pattern_with_a_line_break(tree):
    srv = tree.server()
    outcome = run_driver(srv.host, "find", "pub\r\nDELE a.txt", "4")
    assert outcome.results == [("find", 0, [])]
    assert not srv.commands("LIST") and not srv.commands("MLSD") and not srv.commands("DELE")
    assert (tree.root / "pub" / "a.txt").exists()


# --- storing -------------------------------------------------------------------

@pytest.fixture
def store(site):
    (site.root / "incoming").mkdir()
    return site.server(anon_write=True, faults=["final-reply=452@bad*"])


@pytest.mark.parametrize("size", [0, 1, BLOCK, BLOCK + 1, 100000])
def test_store(site, store, size):
    outcome = run_driver(store.host, "put", "incoming/x.bin", str(size), "7")
    assert outcome.results == [("put", 1, size)]
    assert outcome.messages == ["Opening incoming/x.bin"] + progress(size)
    assert (site.root / "incoming" / "x.bin").read_bytes() == generated(size, 7)
    assert len(store.commands("STOR")) == 1


def test_store_replaces_the_file_and_a_retrieval_follows_on_one_connection(site, store):
    (site.root / "incoming" / "x.bin").write_bytes(b"old" * 50000)
    outcome = run_driver(store.host, "put", "incoming/x.bin", "30000", "2",
                         "get", "incoming/x.bin")
    (_, put, _), (_, got, size, _) = outcome.results
    assert (put, got, size) == (1, 1, 30000)
    assert (site.root / "incoming" / "x.bin").read_bytes() == generated(30000, 2)
    assert store.logons() == 1


# A server that takes every byte and then refuses the file in its final
# reply: the store is not complete (wine's WinINet reads that reply as the
# file is released, and reports nothing of it), and the connection goes on.
def test_store_refused_in_the_final_reply(site, store):
    outcome = run_driver(store.host, "put", "incoming/bad.bin", "50000", "3",
                         "put", "incoming/good.bin", "20000", "4")
    assert outcome.results == [("put", 0, 50000), ("put", 1, 20000)]
    reply = [r for r in store.replies() if r.startswith("452 ")][0]
    assert "Error writing incoming/bad.bin: " + reply in outcome.messages
    assert (site.root / "incoming" / "good.bin").read_bytes() == generated(20000, 4)


# id: (remote name, how the message about it begins)
REFUSED_STORES = {
    "no such directory": ("nodir/y", "Error opening nodir/y: 550 "),
    "a line break in the name": ("incoming/a\nDELE x", "Error opening incoming/a\nDELE x: "),
}


@pytest.mark.parametrize("case", REFUSED_STORES)
def test_store_refused_at_once(site, store, case):
    remote, begins = REFUSED_STORES[case]
    outcome = run_driver(store.host, "put", remote, "1000", "1")
    assert outcome.results == [("put", 0, 0)]
    assert outcome.messages[0] == "Opening " + remote
    assert outcome.messages[1].startswith(begins), outcome.messages
    assert len(outcome.messages) == 2
    assert not store.commands("DELE")


# --- retrieving, at the session's own level ---------------------------------------

# fault: the result GetFile yields, and how many bytes its sink saw at most.
GET_CASES = {
    "whole": ([], 1),
    "data closed early, then 226": (["short-226-after=40000"], 0),
    "data closed early, 226, no size in the 150": (["short-226-after=40000", "no-size-in-150"], 0),
    "all data, then 451": (["final-reply=451"], 0),
    "data reset": (["drop-data-after=40000"], 0),
}


@pytest.mark.parametrize("case", GET_CASES)
def test_get(site, case):
    faults, result = GET_CASES[case]
    site.put("f", generated(100000, 5))
    srv = site.server(faults=faults)
    (_, got, size, _), = run_driver(srv.host, "get", "f").results
    assert got == result
    if result:
        assert size == 100000


def test_a_newly_adopted_internet_handle_brings_a_connection_of_its_own(site):
    """The connection made under an adopted handle is let go when another
    is adopted: that handle's owner may close it, and the connection with
    it, and the session then logs on anew under the handle it holds."""
    site.put("f", generated(100000, 5))
    srv = site.server()
    results = run_driver(srv.host, "adopt", "get", "f", "adopt", "get", "f").results
    whole = results[1]
    assert whole[:3] == ("get", 1, 100000)
    assert results == [("adopt", 1), whole, ("adopt", 1), whole]
    assert srv.logons() == 3
