"""File digests: the session's GetDigestAlgorithms, GetFileDigest and
GetRangeDigest through tests/drivers/session_driver on the platform under test
(PELMOR_DRIVER) against the scriptable server taught HASH, OPTS HASH, RANG
and the X commands, and the local digest by the platform's own cryptography
(tests/drivers/digest_driver, PELMOR_DIGEST_DRIVER).  Where the service shows only the last line of FEAT's
reply (wine's WinINet) the session asks command by command; the results are
the same."""

import hashlib
import os
import subprocess
import zlib

import pytest

import runner
from conftest import payload, require_server

DRIVER = os.environ.get("PELMOR_DRIVER")
needs_driver = pytest.mark.skipif(not DRIVER, reason="PELMOR_DRIVER names no session driver")
DIGEST_DRIVER = os.environ.get("PELMOR_DIGEST_DRIVER")

# FTP_DIGEST_* of the session, and the names the server takes.
CRC32, MD5, SHA1, SHA256, SHA512 = 1, 2, 3, 4, 5
HASH_NAMES = {CRC32: "CRC32", MD5: "MD5", SHA1: "SHA-1", SHA256: "SHA-256", SHA512: "SHA-512"}
X_COMMANDS = {CRC32: "XCRC", MD5: "XMD5", SHA1: "XSHA1", SHA256: "XSHA256", SHA512: "XSHA512"}

DATA = payload(200000, 23)


def digest(algorithm, data):
    if algorithm == CRC32:
        return "%08x" % (zlib.crc32(data) & 0xFFFFFFFF)
    return hashlib.new({MD5: "md5", SHA1: "sha1", SHA256: "sha256", SHA512: "sha512"}[algorithm],
                       data).hexdigest()


def lie(value):
    """What the server's digest-lie fault makes of value."""
    return ("1" if value[0] != "1" else "2") + value[1:]


def bits(*algorithms):
    return sum(1 << a for a in algorithms)


def offer(hash_algs=(), x_algs=(), rang=False):
    """The server's command line for what it offers."""
    args = []
    if hash_algs:
        args.append("--hash=" + ",".join(HASH_NAMES[a] for a in hash_algs))
    if x_algs:
        args.append("--xdigest=" + ",".join(X_COMMANDS[a] for a in x_algs))
    if rang:
        args.append("--rang")
    return args


def run_driver(host, *operations):
    argv = runner.wrapper() + [os.path.abspath(DRIVER), host, "-", "-"] + list(operations)
    proc = subprocess.run([os.fsencode(a) for a in argv], stdin=subprocess.DEVNULL,
                          capture_output=True, timeout=120)
    assert proc.returncode == 0, proc.stderr[-2000:]
    lines = [l.split() for l in proc.stdout.decode("ascii").splitlines()
             if not l.startswith("status ")]
    assert lines[0] == ["connect", "1"], lines
    return lines[1:]


@pytest.fixture
def files(site):
    site.put("f.bin", DATA)
    site.put("empty", b"")
    return site


# id: (what the server offers, its faults, driver operations, expected result lines)
W = str(len(DATA))
SESSION_ROWS = {
    "HASH, its default": (offer([SHA256, SHA1, MD5, CRC32]), [],
                          ["digests", "hash", "f.bin", "4", W],
                          [["digests", str(bits(SHA256, SHA1, MD5, CRC32)), "0"],
                           ["hash", "1", digest(SHA256, DATA)]]),
    "HASH, another algorithm chosen": (offer([SHA256, MD5, CRC32]), [],
                                       ["hash", "f.bin", "2", W, "hash", "f.bin", "1", W,
                                        "hash", "f.bin", "4", W],
                                       [["hash", "1", digest(MD5, DATA)], ["hash", "1", digest(CRC32, DATA)],
                                        ["hash", "1", digest(SHA256, DATA)]]),
    "HASH of an empty file": (offer([SHA256]), [], ["hash", "empty", "4", "0"],
                              [["hash", "1", digest(SHA256, b"")]]),
    "HASH with RANG": (offer([SHA512, SHA1], rang=True), [],
                       ["digests", "range", "f.bin", "5", "1000", "70000", "hash", "f.bin", "3", W],
                       [["digests", str(bits(SHA512, SHA1)), str(bits(SHA512, SHA1))],
                        ["range", "1", digest(SHA512, DATA[1000:70000])], ["hash", "1", digest(SHA1, DATA)]]),
    "HASH without RANG gives no range": (offer([SHA256]), [], ["range", "f.bin", "4", "0", "100"],
                                         [["range", "0", "-"]]),
    "X commands, whole and range": (offer(x_algs=[SHA256, CRC32]), [],
                                    ["digests", "hash", "f.bin", "4", W, "range", "f.bin", "1", "0", "65536"],
                                    [["digests", str(bits(SHA256, CRC32)), str(bits(SHA256, CRC32))],
                                     ["hash", "1", digest(SHA256, DATA)],
                                     ["range", "1", digest(CRC32, DATA[:65536])]]),
    "HASH preferred to an X command": (offer([SHA256], [SHA256]), [], ["hash", "f.bin", "4", W],
                                       [["hash", "1", digest(SHA256, DATA)]]),
    "none offered": (offer(), [], ["digests", "hash", "f.bin", "4", W],
                     [["digests", "0", "0"], ["hash", "0", "-"]]),
    # A reply that did not come is no offer of none.
    "FEAT lost to a reset": (offer([SHA256], [MD5]), ["reset-on=FEAT:1"], ["digests"], [["digests", "-1", "0"]]),
    "a probe lost to a reset": (offer([SHA256], [MD5]), ["reset-on=XSHA1:1"], ["digests"],
                                [["digests", "-1", "0"] if runner.windows()
                                 else ["digests", str(bits(SHA256, MD5)), str(bits(MD5))]]),
    "only CRC-32": (offer([CRC32]), [], ["digests", "hash", "f.bin", "4", W, "hash", "f.bin", "1", W],
                    [["digests", str(bits(CRC32)), "0"], ["hash", "0", "-"], ["hash", "1", digest(CRC32, DATA)]]),
    "a missing file": (offer([SHA256], [MD5]), [], ["hash", "nosuch", "4", "5", "hash", "nosuch", "2", "5"],
                       [["hash", "0", "-"], ["hash", "0", "-"]]),
    "HASH for another size": (offer([SHA256]), [], ["hash", "f.bin", "4", str(len(DATA) + 1)],
                              [["hash", "0", "-"]]),
    # The session gives what the server says; the caller compares.
    "a lie": (offer([SHA256], [MD5]), ["digest-lie@f.bin"], ["hash", "f.bin", "4", W, "hash", "f.bin", "2", W],
              [["hash", "1", lie(digest(SHA256, DATA))], ["hash", "1", lie(digest(MD5, DATA))]]),
}
HOSTILE_KINDS = ("too-long", "wrong-length", "not-hex", "other-file", "other-range", "multi-line")
for kind in HOSTILE_KINDS:
    SESSION_ROWS["hostile HASH, " + kind] = (
        offer([SHA256], rang=True), ["hostile-digest=" + kind],
        ["hash", "f.bin", "4", W, "range", "f.bin", "4", "0", "4096"], [["hash", "0", "-"], ["range", "0", "-"]])
    SESSION_ROWS["hostile X command, " + kind] = (
        offer(x_algs=[SHA1]), ["hostile-digest=" + kind],
        ["hash", "f.bin", "3", W, "range", "f.bin", "3", "0", "4096"], [["hash", "0", "-"], ["range", "0", "-"]])


@needs_driver
@pytest.mark.parametrize("case", list(SESSION_ROWS))
def test_session_digest(files, case):
    offered, faults, operations, expected = SESSION_ROWS[case]
    srv = files.server(faults=faults, extra_args=offered)
    assert run_driver(srv.host, *operations) == expected


@needs_driver
def test_session_digest_from_proftpd(files):
    """proftpd's mod_digest: HASH for every algorithm (after OPTS HASH), and
    a range by its X command; its HASH passes RANG over, so a range never
    goes that way."""
    require_server("proftpd")
    srv = files.server(kind="proftpd", digest=True)
    operations, expected = ["digests"], [["digests", str(bits(CRC32, MD5, SHA1, SHA256, SHA512)),
                                          str(bits(CRC32, MD5, SHA1, SHA256, SHA512))]]
    for algorithm in (SHA256, SHA512, SHA1, MD5, CRC32):
        operations += ["hash", "f.bin", str(algorithm), W, "range", "f.bin", str(algorithm), "5", "70000"]
        expected += [["hash", "1", digest(algorithm, DATA)], ["range", "1", digest(algorithm, DATA[5:70000])]]
    assert run_driver(srv.host, *operations) == expected
    told = [(verb, arg) for _, verb, arg in srv.digest_commands()]
    assert ("OPTS_HASH", "SHA-256") in told and ("HASH", "f.bin") in told
    assert ("XSHA512", "f.bin 5 70000") in told and ("XCRC", "f.bin 5 70000") in told


@needs_driver
def test_names_with_line_breaks_are_not_sent(files):
    srv = files.server(extra_args=offer([SHA256], [MD5]))
    assert run_driver(srv.host, "hash", "f.bin\r\nDELE f.bin", "4", W, "hash", "f.bin\nDELE f.bin", "2", W) == [
        ["hash", "0", "-"], ["hash", "0", "-"]]
    assert not srv.commands("DELE")
    assert (files.root / "f.bin").exists()


@needs_driver
def test_features_are_asked_once_per_connection(files):
    srv = files.server(extra_args=offer([SHA256, MD5], [CRC32]))
    run_driver(srv.host, "digests", "hash", "f.bin", "4", W, "hash", "f.bin", "2", W, "hash", "f.bin", "1", W)
    assert len(srv.commands("FEAT")) == 1
    verbs = [c[1] for c in srv.commands() if c[1] in ("HASH", "XCRC", "XMD5")]
    if not runner.windows():
        # FEAT told it all: nothing was probed.
        assert verbs == ["HASH", "HASH", "XCRC"]


def run_digest_driver(algorithm, block, data):
    argv = runner.wrapper() + [os.path.abspath(DIGEST_DRIVER), str(algorithm), str(block)]
    proc = subprocess.run(argv, input=data, capture_output=True, timeout=120)
    assert proc.returncode == 0, proc.stderr[-2000:]
    return proc.stdout.decode("ascii").split()


@pytest.mark.skipif(not DIGEST_DRIVER, reason="PELMOR_DIGEST_DRIVER names no digest driver")
@pytest.mark.parametrize("algorithm", [CRC32, MD5, SHA1, SHA256, SHA512])
@pytest.mark.parametrize("block", [16384, 1000003])
def test_local_digest(algorithm, block):
    """The platform's own digest (libcrypto and zlib, or bcrypt and ntdll)
    of several MiB, which the digest's thread hashes in turns, in the
    session's blocks and in blocks larger than the feed gathers; and of
    nothing."""
    data = payload(3 * 1024 * 1024 + 77, algorithm)
    assert run_digest_driver(algorithm, block, data) == ["sum", "1", str(len(data)), digest(algorithm, data)]
    assert run_digest_driver(algorithm, block, b"") == ["sum", "1", "0", digest(algorithm, b"")]
