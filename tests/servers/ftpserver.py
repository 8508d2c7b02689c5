#!/usr/bin/python3
"""A loopback FTP server for pelmor's tests, built on pyftpdlib.

It prints "PORT <n>" on standard output once it listens and serves until
SIGTERM or SIGINT.  With --log it appends one line per event to a file, each
flushed at once, so a test can see exactly what the client sent:

    CONNECT <sid>                  a control connection arrived
    CMD <sid> <verb>[ <rest>]      a command line (PASS in clear)
    REPLY <sid> <code> <text>      a reply line sent on the control connection
    REFUSED <sid>                  a control connection beyond --max-sessions
    LOGON <sid> <user>             USER/PASS accepted
    ATTEMPT <sid> <n> <path>      the n-th RETR of the file, over every logon
    TRANSFER <sid> <cmd> <bytes> <complete|incomplete> <path>
    STALLED <sid> <bytes>          stall-after has handed its bytes to the socket
    DISCONNECT <sid>

A CR or LF inside a logged text is written as the two characters \\r or \\n.

File digests are offered only when asked for: --hash ALG,... lists HASH
with those algorithms in FEAT (SHA-512, SHA-256, SHA-1, MD5, CRC32; OPTS
HASH chooses, the first is the default), --rang lets HASH take a range set
by RANG, and --xdigest CMD,... offers those X commands (XSHA512, XSHA256,
XSHA1, XMD5, XCRC), each with an optional "<start> <end>" range.
--digest-ahead computes every file's whole-file digests at start, so that
they are answered at once.

Faults are injected with --fault NAME[=VALUE][@GLOB][#N,M,...]; GLOB limits a
data fault to files whose base name matches it, and #N,M limits it to those
RETRs of the file (1 the first), counted across every logon; on a fault
that answers a command, #N,M counts the RETRs of every file, N the one that
follows the command.  Every fault is one class in FAULTS with
the hooks it needs, so a new one is a few lines.  In active mode a RETR with
a data fault waits 0.3 s before its first byte, so the fault meets a data
connection the client has already accepted.
"""

import argparse
import codecs
import fnmatch
import hashlib
import heapq
import logging
import os
import re
import signal
import socket
import struct
import sys
import threading
import time
import zlib

from pyftpdlib.authorizers import AuthenticationFailed, DummyAuthorizer
from pyftpdlib.filesystems import AbstractedFS
from pyftpdlib.handlers import ActiveDTP, DTPHandler, FileProducer, FTPHandler
from pyftpdlib import ioloop
from pyftpdlib.log import logger
from pyftpdlib.servers import FTPServer

WRITE_PERMS = "elradfmwMT"
READ_PERMS = "elr"

# Big chunks keep the server ahead of the client with 1 GiB files.
SENDFILE_CHUNK = 1 << 20
PRODUCER_CHUNK = 256 << 10
RECEIVE_CHUNK = 256 << 10
# How long a faulted RETR in active mode waits before it sends (see
# TestDTPHandler._waits_for_client): 0.3 s was passed under a loaded
# machine's scheduling, where wine's WinINet then took its page fault.
ACTIVE_GRACE = 1.0
# The longest a hold-until fault holds a command (see HoldUntil).
HOLD_LONGEST = 120.0

STANDARD_TEXTS = {
    421: "Service not available, closing control connection.",
    425: "Can't open data connection.",
    426: "Connection closed; transfer aborted.",
    450: "Requested file action not taken.",
    451: "Requested action aborted: local error in processing.",
    452: "Requested action not taken. Insufficient storage space in system.",
    500: "Syntax error, command unrecognized.",
    530: "Not logged in.",
    550: "Requested action not taken. File unavailable.",
    552: "Requested file action aborted. Exceeded storage allocation.",
}


def reply_text(code):
    return "%d %s" % (code, STANDARD_TEXTS.get(code, "Injected failure."))


def arm_reset(sock):
    """The socket's close becomes a reset (RST), as a crashed peer's is."""
    try:
        sock.setsockopt(socket.SOL_SOCKET, socket.SO_LINGER, struct.pack("ii", 1, 0))
    except OSError:
        pass


def escape(text):
    return text.replace("\r", "\\r").replace("\n", "\\n")


# --- event log ---------------------------------------------------------------

class EventLog:
    def __init__(self, path):
        self._file = None
        if path:
            self._file = open(path, "a", encoding="utf-8", errors="surrogateescape",
                              buffering=1)

    def write(self, *fields):
        if self._file is None:
            return
        self._file.write(escape(" ".join(str(f) for f in fields)) + "\n")
        self._file.flush()


# --- file digests ----------------------------------------------------------------

# HASH's names of the algorithms and the X command of each.
DIGEST_COMMANDS = {"SHA-512": "XSHA512", "SHA-256": "XSHA256", "SHA-1": "XSHA1",
                   "MD5": "XMD5", "CRC32": "XCRC"}
X_DIGESTS = {command: name for name, command in DIGEST_COMMANDS.items()}


def compute_digest(path, name, start=0, end=None):
    """The lower-case hex digest by name of bytes start..end (not included)
    of the file at path."""
    if name == "CRC32":
        crc = 0
    else:
        state = hashlib.new({"SHA-512": "sha512", "SHA-256": "sha256", "SHA-1": "sha1",
                             "MD5": "md5"}[name])
    with open(path, "rb") as f:
        f.seek(start)
        left = None if end is None else end - start
        while left is None or left > 0:
            block = f.read(1 << 20 if left is None else min(left, 1 << 20))
            if not block:
                break
            if left is not None:
                left -= len(block)
            if name == "CRC32":
                crc = zlib.crc32(block, crc)
            else:
                state.update(block)
    return "%08x" % (crc & 0xFFFFFFFF) if name == "CRC32" else state.hexdigest()


class DigestCache:
    """Digests computed once per file version and range."""

    def __init__(self):
        self._known = {}
        self._lock = threading.Lock()

    def get(self, path, name, start, end):
        st = os.stat(path)
        key = (path, st.st_mtime_ns, st.st_size, name, start, end)
        with self._lock:
            value = self._known.get(key)
        if value is None:
            value = compute_digest(path, name, start, end)
            with self._lock:
                self._known[key] = value
        return value

    def ahead(self, root, names):
        for top, _, files in os.walk(root):
            for base in files:
                path = os.path.join(top, base)
                for name in names:
                    self.get(path, name, 0, os.path.getsize(path))


# --- faults --------------------------------------------------------------------

class Fault:
    """One injected fault.  Hooks return None to leave the normal course."""

    takes_value = False
    # True when the fault has to see the data of a RETR byte by byte, which
    # rules out sendfile().
    counts_bytes = False

    def __init__(self, value, glob):
        self.value = value
        self.glob = glob
        # The RETRs of a file the fault meets (None: all of them).
        self.attempts = None

    def applies_to(self, path):
        return self.glob is None or (path is not None and
                                     fnmatch.fnmatchcase(os.path.basename(path), self.glob))

    def meets_attempt(self, handler, upcoming=False):
        """A data fault counts the RETRs of its file; a fault on a command
        counts the RETRs of every file, the one to come included."""
        if self.attempts is None:
            return True
        if upcoming:
            return TestFTPHandler.retr_total[0] + 1 in self.attempts
        return getattr(handler, "_retr_attempt", 0) in self.attempts

    # Control-connection hooks.
    def on_greeting(self, handler):
        return None

    def on_command(self, handler, cmd, arg):
        """Yields True when the fault has answered the command itself."""
        return None

    def on_reply(self, handler, resp):
        """Yields the reply line(s) to send in place of resp, or None."""
        return None

    def on_open(self, handler, path, fobj):
        """Yields the file object a RETR reads in place of fobj, or None."""
        return None

    # Data-connection hooks (dtp.cmd tells RETR from STOR).
    def on_send(self, dtp, data):
        """Yields the number of bytes to offer the socket now (may be 0 after
        the fault has acted), or None to send normally."""
        return None

    def on_final_reply(self, dtp, resp):
        """Yields the reply to send in place of resp (SILENCE for none at
        all), or None."""
        return None

    def on_data_closed(self, dtp, path):
        """The data connection of a RETR of the file path, which the fault
        applies to, on an attempt it meets, has closed."""
        return None

    # Digest hooks.
    def on_digest(self, handler, path, value):
        """Yields the digest to give for the file at path in place of
        value, or None."""
        return None

    def on_digest_reply(self, handler, command, arg, reply, value):
        """Yields the reply to a HASH or X command in place of reply (value
        is the digest it gives), or None."""
        return None


# A final reply that is never sent.
SILENCE = object()


class IntFault(Fault):
    takes_value = True

    def __init__(self, value, glob):
        super().__init__(int(value), glob)


class DropDataAfter(IntFault):
    """Resets the data connection after N bytes of a RETR, then replies 426."""
    counts_bytes = True
    linger_reset = True

    def on_send(self, dtp, data):
        left = self.value - dtp.tot_bytes_sent
        if left > 0:
            return min(left, len(data))
        if self.linger_reset:
            arm_reset(dtp.socket)
        dtp._resp = (reply_text(426), logger.debug)
        dtp.close()
        return 0


class CloseDataAfter(DropDataAfter):
    """Closes the data connection cleanly after N bytes, then replies 426."""
    linger_reset = False


class Short226After(IntFault):
    """Closes the data connection cleanly after N bytes and replies 226."""
    counts_bytes = True

    def on_send(self, dtp, data):
        left = self.value - dtp.tot_bytes_sent
        if left > 0:
            return min(left, len(data))
        dtp.transfer_finished = True
        dtp._resp = ("226 Transfer complete.", logger.debug)
        dtp.close()
        return 0


class StallAfter(IntFault):
    """Stops sending after N bytes of a RETR and keeps both sockets open."""
    counts_bytes = True

    def on_send(self, dtp, data):
        left = self.value - dtp.tot_bytes_sent
        if left > 0:
            return min(left, len(data))
        # Wait for nothing but the client's close (which replies 426).
        dtp.modify_ioloop_events(dtp.ioloop.READ)
        if not getattr(dtp, "_stalled_logged", False):
            dtp._stalled_logged = True
            dtp.cmd_channel.events.write("STALLED", dtp.cmd_channel.sid, dtp.tot_bytes_sent)
        return 0


class PauseAfter(Fault):
    """Sends N bytes of a RETR, pauses for S seconds, then sends the rest
    (pause-after=N:S)."""
    takes_value = True
    counts_bytes = True

    def __init__(self, value, glob):
        super().__init__(value, glob)
        count, _, seconds = value.partition(":")
        self.count, self.seconds = int(count), float(seconds or 1)

    def on_send(self, dtp, data):
        left = self.count - dtp.tot_bytes_sent
        if left > 0:
            return min(left, len(data))
        if getattr(dtp, "_paused_once", False):
            return len(data)
        dtp._paused_once = True
        dtp.modify_ioloop_events(dtp.ioloop.READ)

        def resume():
            if not dtp._closed:
                dtp.modify_ioloop_events(dtp.ioloop.WRITE)

        dtp.call_later(self.seconds, resume)
        return 0


class GateAfter(Fault):
    """Sends N bytes of a RETR, logs "GATE sid", then holds the rest until
    the file PATH exists (gate-after=N:PATH): a test acts mid-transfer,
    whenever it gets to it, and then opens the gate."""
    takes_value = True
    counts_bytes = True

    def __init__(self, value, glob):
        super().__init__(value, glob)
        count, _, path = value.partition(":")
        if not path:
            raise ValueError(value)
        self.count, self.path = int(count), path

    def on_send(self, dtp, data):
        left = self.count - dtp.tot_bytes_sent
        if left > 0:
            return min(left, len(data))
        if getattr(dtp, "_gate_open", False):
            return len(data)
        if getattr(dtp, "_gate_reached", False):
            return 0
        dtp._gate_reached = True
        dtp.cmd_channel.events.write("GATE", dtp.cmd_channel.sid)
        dtp.modify_ioloop_events(dtp.ioloop.READ)

        def poll():
            if dtp._closed:
                return
            if os.path.exists(self.path):
                dtp._gate_open = True
                dtp.modify_ioloop_events(dtp.ioloop.WRITE)
            else:
                dtp.call_later(0.05, poll)

        dtp.call_later(0.05, poll)
        return 0


class Paced(Fault):
    """Sends a RETR one block (16384 bytes) each S seconds (paced=S): a
    transfer that is slow but alive, each block a status message."""
    takes_value = True
    counts_bytes = True
    block = 16384

    def __init__(self, value, glob):
        super().__init__(float(value), glob)

    def on_send(self, dtp, data):
        sent = dtp.tot_bytes_sent
        allowed = getattr(dtp, "_allowed", self.block)
        if sent < allowed:
            return min(len(data), allowed - sent)
        if getattr(dtp, "_pacing", False):
            return 0
        dtp._pacing = True
        dtp.modify_ioloop_events(dtp.ioloop.READ)

        def resume():
            dtp._pacing = False
            dtp._allowed = allowed + self.block
            if not dtp._closed:
                dtp.modify_ioloop_events(dtp.ioloop.WRITE)

        dtp.call_later(self.value, resume)
        return 0


class Capped(Fault):
    """Caps what each data connection of a RETR carries, as a server that
    shapes its connections does: cap=RATE in bytes a second (a K or M after
    the number counts KiB or MiB), or cap=FAST,SLOW: the control connections,
    in the order of their first RETR, take turns, the first one's data
    connections at FAST, the second one's at SLOW, the third's at FAST...
    The bytes of a connection never run ahead of RATE times the time since
    its first byte; what it may not send yet waits on a timer."""
    takes_value = True
    counts_bytes = True
    # The bytes each wake-up may send: small enough to keep the rate even.
    block = 64 << 10

    @staticmethod
    def _rate(text):
        units = {"K": 1 << 10, "M": 1 << 20}
        text = text.strip().upper()
        factor = units.get(text[-1:], 1)
        number = float(text[:-1] if text[-1:] in units else text)
        if number <= 0:
            raise ValueError(text)
        return number * factor

    def __init__(self, value, glob):
        super().__init__(value, glob)
        rates = [self._rate(part) for part in value.split(",")]
        if len(rates) > 2:
            raise ValueError(value)
        self.fast = rates[0]
        self.slow = rates[-1]
        self.turns = {}
        self.lock = threading.Lock()

    def _rate_of(self, dtp):
        with self.lock:
            turn = self.turns.setdefault(id(dtp.cmd_channel), len(self.turns))
            return self.fast if turn % 2 == 0 else self.slow

    def on_send(self, dtp, data):
        now = time.monotonic()
        if not hasattr(dtp, "_cap_start"):
            dtp._cap_start = now
            dtp._cap_rate = self._rate_of(dtp)
        if getattr(dtp, "_cap_waiting", False):
            return 0
        sent = dtp.tot_bytes_sent
        allowed = int(dtp._cap_rate * (now - dtp._cap_start)) + self.block
        if sent < allowed:
            return min(len(data), allowed - sent, self.block)
        dtp._cap_waiting = True
        dtp.modify_ioloop_events(dtp.ioloop.READ)

        def resume():
            dtp._cap_waiting = False
            if not dtp._closed:
                dtp.modify_ioloop_events(dtp.ioloop.WRITE)

        dtp.call_later((sent + self.block - allowed) / dtp._cap_rate + 0.001, resume)
        return 0


class SlowBytes(Fault):
    """Sends RETR data at one byte per 0.2 s."""
    counts_bytes = True
    interval = 0.2

    def on_send(self, dtp, data):
        if getattr(dtp, "_slow_waiting", False):
            return 0
        dtp._slow_waiting = True
        dtp.modify_ioloop_events(dtp.ioloop.READ)

        def resume():
            dtp._slow_waiting = False
            if not dtp._closed:
                dtp.modify_ioloop_events(dtp.ioloop.WRITE)

        dtp.call_later(self.interval, resume)
        return 1


class GrowingFile:
    """A file that grows by extra bytes as it is read to its end: SIZE and
    the 150 reply tell the size it had, the data are more."""

    def __init__(self, fobj, extra):
        self._fobj = fobj
        self._extra = extra
        self.name = fobj.name

    def read(self, size=-1):
        data = self._fobj.read(size)
        if data or not self._extra:
            return data
        data, self._extra = self._extra, b""
        return data

    def __getattr__(self, name):
        return getattr(self._fobj, name)


class GrowBy(IntFault):
    """A RETR sends N bytes more than the file held when it was asked for
    (grow-by=N): the file grew on the way."""
    counts_bytes = True  # the bytes pass through the file object, not sendfile()

    def on_open(self, handler, path, fobj):
        if not self.applies_to(path):
            return None
        return GrowingFile(fobj, bytes((7 * i + 3) & 0xFF for i in range(self.value)))


class FinalReply(IntFault):
    """Replies CODE instead of 226 once all data of a RETR/STOR has passed."""

    def on_final_reply(self, dtp, resp):
        if resp.startswith("226"):
            return reply_text(self.value)
        return None


class NoSizeIn150(Fault):
    """Leaves the size out of the 150 reply of a RETR, as many servers do."""

    def on_reply(self, handler, resp):
        if resp[:3] in ("150", "125") and self.applies_to(getattr(handler, "_retr_file", None)):
            return re.sub(r" \(\d+ bytes\)\.$", ".", resp)
        return None


class NameIn150(Fault):
    """Words the 150 reply of a RETR as vsftpd and proftpd do, with the name
    as the client gave it: "150 Opening BINARY mode data connection for
    NAME (N bytes)."."""

    def on_reply(self, handler, resp):
        name = getattr(handler, "_retr_arg", None)
        if resp[:3] not in ("150", "125") or name is None or not self.applies_to(name):
            return None
        count = re.search(r" \(\d+ bytes\)\.$", resp)
        return "150 Opening BINARY mode data connection for %s%s" % (name, count.group(0) if count else ".")


class SizeReply(IntFault):
    """Answers SIZE with N, whatever the file's size: a server whose SIZE
    and 150 tell two sizes (as two of curl's own test cases have it)."""

    def on_command(self, handler, cmd, arg):
        if cmd == "SIZE" and handler.authenticated and self.applies_to(arg):
            handler.respond("213 %d" % self.value)
            return True
        return None


class NoEpsv(Fault):
    def on_command(self, handler, cmd, arg):
        if cmd == "EPSV":
            handler.respond("500 EPSV not understood.")
            return True
        return None


class NoSize(Fault):
    def on_command(self, handler, cmd, arg):
        if cmd == "SIZE":
            handler.respond("502 Command not implemented.")
            return True
        return None


class NoMdtm(Fault):
    def on_command(self, handler, cmd, arg):
        if cmd == "MDTM":
            handler.respond("502 Command not implemented.")
            return True
        return None


class RefuseLogon(Fault):
    def on_command(self, handler, cmd, arg):
        if cmd == "PASS":
            handler.logons_answered[0] += 1
            handler.respond("530 Login incorrect.")
            return True
        return None


class LogonLimit(IntFault):
    """Refuses the logon of a control connection beyond the N-th served at
    once with 530, worded as proftpd's MaxClientsPerHost words it."""

    def on_command(self, handler, cmd, arg):
        if cmd == "PASS" and handler.sessions[0] > self.value:
            handler.logons_answered[0] += 1
            handler.respond("530 Sorry, the maximum number of clients (%d) from your host are already connected."
                            % self.value)
            handler.close_when_done()
            return True
        return None


class DropControlOn(Fault):
    """Closes the control connection, without a reply, on receipt of VERB."""
    takes_value = True

    def on_command(self, handler, cmd, arg):
        if cmd == self.value.upper():
            handler.close()
            return True
        return None


class ResetOn(Fault):
    """Resets the control connection (a TCP reset, no reply) on receipt of
    VERB, the first N times the server meets it over all its connections
    ("FEAT:1"; without N every time): a connection that breaks under the
    command, and a later logon that gets its answer."""
    takes_value = True

    def __init__(self, value, glob):
        verb, _, count = value.partition(":")
        super().__init__((verb.upper(), int(count) if count else None), glob)
        self.seen = 0

    def on_command(self, handler, cmd, arg):
        verb, count = self.value
        if cmd != verb:
            return None
        self.seen += 1
        if count is not None and self.seen > count:
            return None
        arm_reset(handler.socket)
        handler.close()
        return True


class Greeting421(Fault):
    def on_greeting(self, handler):
        handler.respond(reply_text(421))
        handler.close_when_done()
        return True


class Greeting421First(IntFault):
    """421 for the first N control connections, as a busy server gives."""

    def __init__(self, value, glob):
        super().__init__(value, glob)
        self.seen = 0

    def on_greeting(self, handler):
        self.seen += 1
        if self.seen > self.value:
            return None
        handler.respond(reply_text(421))
        handler.close_when_done()
        return True


class ResetConnection(Fault):
    """Resets the control connections of the listed numbers ("2,3"; 1 the
    first) at once, before any greeting, as a server that is restarting
    refuses them."""
    takes_value = True

    def __init__(self, value, glob):
        super().__init__({int(n) for n in value.split(",")}, glob)
        self.seen = 0

    def on_greeting(self, handler):
        self.seen += 1
        if self.seen not in self.value:
            return None
        arm_reset(handler.socket)
        handler.close()
        return True


class DropControlAfter(IntFault):
    """Closes the control connection (and with it the data connection)
    without a reply once N bytes of a RETR have been sent; with N the whole
    file, after the data and before the final reply."""
    counts_bytes = True

    def on_send(self, dtp, data):
        left = self.value - dtp.tot_bytes_sent
        if left > 0:
            return min(left, len(data))
        dtp.cmd_channel.close()
        return 0

    def on_final_reply(self, dtp, resp):
        if dtp._is_retr() and dtp.tot_bytes_sent >= self.value:
            dtp.cmd_channel.close()
            return SILENCE
        return None


class ReplaceWith(Fault):
    """Once a RETR of the file has ended, on the attempts #N (every one
    without), the file is replaced by a copy of SOURCE, a file of the
    server's root, with SOURCE's modification time: a new version, put in
    place as a publisher does (a new file renamed over the old one).  Later
    SIZE, MDTM and RETR see it."""
    takes_value = True

    def on_data_closed(self, dtp, path):
        source = os.path.join(os.path.dirname(path), self.value)
        if os.path.abspath(source) == os.path.abspath(path):
            return
        temporary = path + ".new-version"
        with open(source, "rb") as src, open(temporary, "wb") as dst:
            dst.write(src.read())
        stat = os.stat(source)
        os.utime(temporary, ns=(stat.st_atime_ns, stat.st_mtime_ns))
        os.replace(temporary, path)


class Trickle(IntFault):
    """Each RETR of the file sends N bytes past the furthest byte any RETR
    of it has sent before, then resets the data connection and replies 426:
    a server that gives a few new bytes per connection."""
    counts_bytes = True
    reached = {}

    def on_send(self, dtp, data):
        path = dtp.file_obj.name
        start = dtp.cmd_channel._retr_offset
        if not hasattr(dtp, "_trickle_end"):
            dtp._trickle_end = max(start, self.reached.get(path, 0)) + self.value
        left = dtp._trickle_end - start - dtp.tot_bytes_sent
        if left > 0:
            return min(left, len(data))
        self.reached[path] = max(self.reached.get(path, 0), start + dtp.tot_bytes_sent)
        arm_reset(dtp.socket)
        dtp._resp = (reply_text(426), logger.debug)
        dtp.close()
        return 0


class NoFinalReply(Fault):
    """Sends all data of a RETR, closes the data connection and never sends
    the final reply; the control connection stays open."""

    def on_final_reply(self, dtp, resp):
        return SILENCE


class StallOn(Fault):
    """Never answers VERB (nor anything after it); the connection stays open."""
    takes_value = True

    def on_command(self, handler, cmd, arg):
        if cmd == self.value.upper() or getattr(handler, "_stalled", False):
            handler._stalled = True
            return True
        return None


class Delay(Fault):
    """Answers VERB only after SECONDS ("EPSV:1.5"), then as usual; with N
    ("HASH:5:1") only the first N times the server meets it, over all its
    connections, and at once after."""
    takes_value = True

    def __init__(self, value, glob):
        verb, seconds, *count = value.split(":")
        super().__init__((verb.upper(), float(seconds)), glob)
        self.count = int(count[0]) if count else None
        self.delayed = 0

    def on_command(self, handler, cmd, arg):
        verb, seconds = self.value
        if cmd != verb:
            return None
        if self.count is not None:
            if self.delayed >= self.count:
                return None
            self.delayed += 1
        line = cmd + (" " + arg if arg else "")

        def answer():
            # A client that gave up waiting is not logged on afterwards.
            if not handler._closed:
                FTPHandler.pre_process_command(handler, line, cmd, arg)

        handler.ioloop.call_later(seconds, answer)
        return True


class GateList(Fault):
    """Holds the answer to the first listing (LIST, MLSD, NLST) of a
    directory whose last name matches the fault's glob until the test lets
    it go: the server makes the file VALUE.reached, then answers once
    VALUE.open exists ("gate-list=/tmp/x/gate@sub").  What the test does
    meanwhile comes at a known point of the client's walk."""
    takes_value = True

    def __init__(self, value, glob):
        super().__init__(value, glob)
        self.held = False

    @staticmethod
    def listed(handler, arg):
        words = [w for w in (arg or "").split() if not w.startswith("-")]
        path = words[-1] if words else ""
        while path.endswith("*") or (path.endswith("/") and len(path) > 1):
            path = path[:-1]
        if not path.startswith("/"):
            path = os.path.join(handler.fs.cwd, path)
        return os.path.normpath(path)

    def on_command(self, handler, cmd, arg):
        if cmd not in ("LIST", "MLSD", "NLST") or self.held or not self.applies_to(self.listed(handler, arg)):
            return None
        self.held = True
        line = cmd + (" " + arg if arg else "")
        open(self.value + ".reached", "w").close()

        def answer():
            if handler._closed:
                return
            if os.path.exists(self.value + ".open"):
                FTPHandler.pre_process_command(handler, line, cmd, arg)
            else:
                handler.ioloop.call_later(0.02, answer)

        answer()
        return True


class DelayLater(Delay):
    """As delay, but the first VERB the server meets (over all its
    connections) is answered at once: "PASS:20" makes every logon but the
    first slow."""

    def __init__(self, value, glob):
        super().__init__(value, glob)
        self.seen = 0

    def on_command(self, handler, cmd, arg):
        if cmd != self.value[0]:
            return None
        self.seen += 1
        return None if self.seen == 1 else super().on_command(handler, cmd, arg)


class HoldUntil(IntFault):
    """Answers the commands that read a listing or a file (RETR, LIST,
    NLST, MLSD) only once N control connections have arrived
    (hold-until-connects) or N logons have been answered, taken or refused
    (hold-until-logons), counted over every connection; then as usual.
    The client's other connections are under way before any data moves,
    however slow the machine.  A client that never gets there is answered
    after HOLD_LONGEST seconds, to fail its test rather than hang it."""

    verbs = ("RETR", "LIST", "NLST", "MLSD")

    def reached(self):
        raise NotImplementedError

    def on_command(self, handler, cmd, arg):
        if cmd not in self.verbs or self.reached():
            return None
        line = cmd + (" " + arg if arg else "")
        deadline = time.monotonic() + HOLD_LONGEST

        def answer():
            if handler._closed:
                return
            if self.reached() or time.monotonic() >= deadline:
                FTPHandler.pre_process_command(handler, line, cmd, arg)
            else:
                handler.ioloop.call_later(0.02, answer)

        handler.ioloop.call_later(0.02, answer)
        return True


class HoldUntilConnects(HoldUntil):
    def reached(self):
        return TestFTPHandler.next_sid[0] >= self.value


class HoldUntilLogons(HoldUntil):
    def reached(self):
        return TestFTPHandler.logons_answered[0] >= self.value


class PassiveToUnansweredPort(Fault):
    """Answers EPSV and PASV with a port whose queue of connections is full,
    so that a connection to it is never answered: dialling it hangs."""

    def on_command(self, handler, cmd, arg):
        if cmd not in ("EPSV", "PASV"):
            return None
        host = handler.socket.getsockname()[0]
        listener = socket.socket(handler.socket.family)
        listener.bind((host, 0))
        listener.listen(0)
        port = listener.getsockname()[1]
        held = [listener]
        for _ in range(3):
            filler = socket.socket(handler.socket.family)
            filler.setblocking(False)
            try:
                filler.connect((host, port))
            except BlockingIOError:
                pass
            held.append(filler)
        # Kept for the life of the control connection.
        handler._unanswered = getattr(handler, "_unanswered", []) + held
        respond_passive(handler, cmd, host, port)
        return True


class AtOnce(Fault):
    """A RETR's data fault acts at once in active mode too, before the client
    may have accepted the data connection."""


class NoAccept(Fault):
    """Listens but never accepts a connection, its backlog full: a client's
    connect waits until the client gives up."""
    never_accepts = True


class StallGreeting(Fault):
    """Accepts the connection and never sends the 220 greeting."""

    def on_greeting(self, handler):
        handler._stalled = True
        return True


class Refuse(Fault):
    """Answers VERB with CODE ("RETR:450") and its standard text; after a
    421 the server closes the control connection, as the code says."""
    takes_value = True

    def __init__(self, value, glob):
        verb, code = value.split(":")
        super().__init__((verb.upper(), int(code)), glob)

    def on_command(self, handler, cmd, arg):
        verb, code = self.value
        if cmd != verb:
            return None
        handler.respond(reply_text(code))
        if code == 421:
            handler.close_when_done()
        return True


class RefuseAfter150(Fault):
    """Answers VERB with 150 and at once CODE ("RETR:425"), its data
    connection closed unused: a server that could not open it after all (a
    421 closes the control connection too)."""
    takes_value = True

    def __init__(self, value, glob):
        verb, code = value.split(":")
        super().__init__((verb.upper(), int(code)), glob)

    def on_command(self, handler, cmd, arg):
        verb, code = self.value
        if cmd != verb:
            return None
        handler.respond("150 File status okay. About to open data connection.")
        if handler.data_channel is not None:
            handler.data_channel.close()
            handler.data_channel = None
        handler._shutdown_connecting_dtp()
        handler.respond(reply_text(code))
        if code == 421:
            handler.close_when_done()
        return True


class NoPassive(Fault):
    """Refuses EPSV and PASV alike: the server has no passive mode."""

    def on_command(self, handler, cmd, arg):
        if cmd in ("EPSV", "PASV"):
            handler.respond("502 Command not implemented.")
            return True
        return None


def respond_passive(handler, cmd, host, port):
    """Answers EPSV or PASV with host and port, as the server would."""
    if cmd == "EPSV":
        handler.respond("229 Entering extended passive mode (|||%d|)." % port)
    elif handler.socket.family == socket.AF_INET:
        handler.respond("227 Entering passive mode (%s,%d,%d)."
                        % (host.replace(".", ","), port >> 8, port & 0xFF))
    else:
        handler.respond("425 Can't open data connection.")


class PassiveToClosedPort(Fault):
    """Answers EPSV and PASV with a port on which nothing listens."""

    def on_command(self, handler, cmd, arg):
        if cmd not in ("EPSV", "PASV"):
            return None
        host = handler.socket.getsockname()[0]
        # A port that was just free stays free for the moment the client needs.
        with socket.socket(handler.socket.family) as probe:
            probe.bind((host, 0))
            port = probe.getsockname()[1]
        respond_passive(handler, cmd, host, port)
        return True


def parse_codes(text):
    return {int(code) for code in text.split(",")}


class MultiLine(Fault):
    """Sends the replies of the listed codes ("230,550") as three-line
    replies, the original line last."""
    takes_value = True

    def __init__(self, value, glob):
        super().__init__(parse_codes(value), glob)

    def on_reply(self, handler, resp):
        if resp[:3].isdigit() and int(resp[:3]) in self.value and resp[3:4] == " ":
            return ("%s-The first line of a reply of three.\r\n"
                    " Its second line, without a code.\r\n%s" % (resp[:3], resp))
        return None


class LongReply(Fault):
    """Pads the replies of code CODE to LENGTH characters ("550:102400"),
    one line."""
    takes_value = True

    def __init__(self, value, glob):
        code, length = value.split(":")
        super().__init__((int(code), int(length)), glob)

    def on_reply(self, handler, resp):
        code, length = self.value
        if resp[:4] == "%d " % code:
            return resp + " " + "x" * max(0, length - len(resp) - 1)
        return None


class ReplyText(Fault):
    """Gives the one-line replies of code CODE the text TEXT
    ("550:Permission denied (0 bytes transferred)")."""
    takes_value = True

    def __init__(self, value, glob):
        code, text = value.split(":", 1)
        super().__init__((int(code), text), glob)

    def on_reply(self, handler, resp):
        code, text = self.value
        if resp[:4] == "%d " % code:
            return "%d %s" % (code, text)
        return None


class ReplySuffix(Fault):
    """Adds TEXT to the last line of the replies of code CODE
    ("550:TEXT"); TEXT may hold escapes such as \\x1b or \\x9b, which stand
    for the characters, sent in UTF-8."""
    takes_value = True

    def __init__(self, value, glob):
        code, text = value.split(":", 1)
        super().__init__((int(code), codecs.decode(text, "unicode_escape")), glob)

    def on_reply(self, handler, resp):
        code, text = self.value
        if resp[:4] == "%d " % code:
            return resp + text
        return None


class RefuseRest(Fault):
    """Answers REST with 502, as a server without restarts does."""

    def on_command(self, handler, cmd, arg):
        if cmd == "REST":
            handler.respond("502 Command not implemented.")
            return True
        return None


class IgnoreRest(Fault):
    """Accepts REST (350) and then sends the file from its first byte."""

    def on_command(self, handler, cmd, arg):
        if cmd == "REST":
            handler.respond("350 Restarting at %s." % arg)
            return True
        return None


class HugeListing(Fault):
    """LIST and MLSD (of a directory matching GLOB) send BYTES of made-up
    entries in the command's form, whatever the directory holds: a listing
    larger than a client keeps."""
    takes_value = True

    def __init__(self, value, glob):
        super().__init__(int(value), glob)

    def on_command(self, handler, cmd, arg):
        if cmd not in ("LIST", "MLSD") or not handler.authenticated or not self.applies_to(arg):
            return None
        if cmd == "MLSD":
            line = b"type=file;size=1;modify=20260101000000; entry-with-a-long-name\r\n"
        else:
            line = b"-rw-r--r--   1 owner    group           1 Jan  1  2026 entry-with-a-long-name\r\n"
        block = line * (65536 // len(line))

        class Producer:
            left = self.value

            def more(self):
                piece = block[:self.left]
                self.left -= len(piece)
                return piece

        handler.push_dtp_data(Producer(), isproducer=True, cmd=cmd)
        return True


class HostileListing(Fault):
    """Answers LIST and MLSD itself with a listing a tree walk must not
    trust: what the directory really holds, and then names that climb out
    of it ("..", "../x", "/etc/x"), hold a slash, a backslash, a CR, an LF
    or a NUL, a symbolic link, and a directory "loop" that holds itself for
    ever (every path ending in "loop" lists "loop" again, and can be entered,
    as a link to "." can on a real server).  MLSD is offered and used where
    the client asks for it."""

    # (type, name, LIST link target) in the order listed.
    HOSTILE = [
        ("file", ".."), ("file", "."), ("file", "../x"), ("file", "../../etc/x"),
        ("file", "/etc/x"), ("file", "a/b"), ("file", "x\\y"), ("file", "cr\rname"),
        ("file", "lf\nname"), ("file", "nul\0name"), ("dir", "../up"), ("dir", "/abs"),
        ("link", "link"), ("dir", "loop"),
    ]
    MODIFY = "20261222013407"
    LIST_DATE = "Dec 22 01:34"

    def on_command(self, handler, cmd, arg):
        if cmd == "FEAT" and not self.offers_mlsd:
            handler.push("211-Features supported:\r\n EPSV\r\n MDTM\r\n REST STREAM\r\n SIZE\r\n UTF8\r\n")
            handler.respond("211 End FEAT.")
            return True
        if cmd == "MLSD" and not self.offers_mlsd:
            handler.respond("500 Command \"MLSD\" not understood.")
            return True
        if cmd == "CWD" and (arg or "").rstrip("/").split("/")[-1] == "loop":
            # Entered in name only: the client goes back by an absolute name.
            handler.respond('250 "%s" is the current directory.' % arg)
            return True
        if cmd not in ("LIST", "MLSD"):
            return None
        path = (arg or "").strip()
        if path.startswith("-"):
            path = ""
        virtual = path.rstrip("/").split("/")[-1] == "loop"
        entries = [] if virtual else self._real_entries(handler, path)
        entries += [("dir", "loop")] if virtual else self.HOSTILE
        lines = [self._mlsd_line(kind, name, size) if cmd == "MLSD" else self._list_line(kind, name, size)
                 for kind, name, *rest in entries for size in [rest[0] if rest else 4]]
        data = "".join(line + "\r\n" for line in lines).encode("utf8", "surrogateescape")
        handler.push_dtp_data(data, isproducer=False, cmd=cmd)
        return True

    def _real_entries(self, handler, path):
        try:
            real = handler.fs.ftp2fs(path or handler.fs.cwd)
            names = sorted(os.listdir(real))
        except OSError:
            return []
        out = []
        for name in names:
            full = os.path.join(real, name)
            if os.path.isdir(full):
                out.append(("dir", name))
            else:
                out.append(("file", name, os.path.getsize(full)))
        return out

    def _mlsd_line(self, kind, name, size):
        facts = {"file": "type=file;size=%d;" % size, "dir": "type=dir;",
                 "link": "type=OS.unix=symlink;size=11;"}[kind]
        return "%smodify=%s; %s" % (facts, self.MODIFY, name)

    def _list_line(self, kind, name, size):
        mode = {"file": "-rw-r--r--", "dir": "drwxr-xr-x", "link": "lrwxrwxrwx"}[kind]
        tail = " -> /etc/passwd" if kind == "link" else ""
        return "%s    1 0        0        %8d %s %s%s" % (mode, size if kind == "file" else 11,
                                                        self.LIST_DATE, name, tail)

    offers_mlsd = True


class HostileList(HostileListing):
    """hostile-listing for a server without MLSD: FEAT leaves it out, MLSD
    is refused, and LIST carries the hostile names."""

    offers_mlsd = False


class RawListing(HostileListing):
    """Answers LIST and MLSD with what the directory really holds and then
    the value as one raw line (raw-listing=LINE), such as an MLSD line with
    a bad fact or a name too long for the client: a line a client cannot
    read as an entry.  MLSD is offered."""
    takes_value = True

    def on_command(self, handler, cmd, arg):
        if cmd not in ("LIST", "MLSD") or (cmd == "MLSD" and not self.offers_mlsd):
            return super().on_command(handler, cmd, arg)
        path = (arg or "").strip()
        if path.startswith("-"):
            path = ""
        lines = [self._mlsd_line(kind, name, size) if cmd == "MLSD" else self._list_line(kind, name, size)
                 for kind, name, *rest in self._real_entries(handler, path) for size in [rest[0] if rest else 4]]
        data = "".join(line + "\r\n" for line in lines + [self.value]).encode("utf8", "surrogateescape")
        handler.push_dtp_data(data, isproducer=False, cmd=cmd)
        return True


class RawList(RawListing):
    """raw-listing for a server without MLSD: LIST carries the raw line."""

    offers_mlsd = False


class DigestLie(Fault):
    """Gives a wrong digest for the files it applies to (digest-lie@GLOB):
    the first digit is another."""

    def on_digest(self, handler, path, value):
        if not self.applies_to(path):
            return None
        return ("1" if value[0] != "1" else "2") + value[1:]


class HostileDigest(Fault):
    """Answers HASH and the X commands in a form that must not pass
    (hostile-digest=KIND): too-long (a line of 20000 digits), wrong-length
    (the right value and two digits more), not-hex, other-file (the right
    value named for another file), other-range (the right value for a range
    that was not asked for), multi-line (the right value on a line before
    the last, the last without one)."""
    takes_value = True
    KINDS = ("too-long", "wrong-length", "not-hex", "other-file", "other-range", "multi-line")

    def __init__(self, value, glob):
        if value not in self.KINDS:
            raise ValueError(value)
        super().__init__(value, glob)

    def on_digest_reply(self, handler, command, arg, reply, value):
        code, _, rest = reply.partition(" ")
        hashed = command == "HASH"
        kind = self.value
        if kind == "too-long":
            return reply.replace(value, (value * (20000 // len(value) + 1))[:20000])
        if kind == "wrong-length":
            return reply.replace(value, value + "ab")
        if kind == "not-hex":
            return reply.replace(value, value[:-1] + "g")
        if kind == "other-file":
            return (reply + ".other") if hashed else "%s %s %s.other" % (code, value, arg)
        if kind == "other-range":
            if hashed:
                name, span, tail = rest.split(" ", 2)
                first, last = span.split("-")
                return "%s %s %d-%d %s" % (code, name, int(first) + 1, int(last), tail)
            return "%s %s 0 1" % (code, value)
        # multi-line
        return "%s-%s\r\n%s End of digest." % (code, rest, code)


FAULTS = {
    "refuse-rest": RefuseRest,
    "ignore-rest": IgnoreRest,
    "drop-data-after": DropDataAfter,
    "close-data-after": CloseDataAfter,
    "short-226-after": Short226After,
    "stall-after": StallAfter,
    "slow-bytes": SlowBytes,
    "pause-after": PauseAfter,
    "gate-after": GateAfter,
    "paced": Paced,
    "cap": Capped,
    "final-reply": FinalReply,
    "grow-by": GrowBy,
    "delay": Delay,
    "delay-later": DelayLater,
    "hold-until-connects": HoldUntilConnects,
    "hold-until-logons": HoldUntilLogons,
    "gate-list": GateList,
    "passive-to-unanswered-port": PassiveToUnansweredPort,
    "no-epsv": NoEpsv,
    "no-size": NoSize,
    "no-mdtm": NoMdtm,
    "no-size-in-150": NoSizeIn150,
    "name-in-150": NameIn150,
    "size-reply": SizeReply,
    "refuse-logon": RefuseLogon,
    "logon-limit": LogonLimit,
    "drop-control-on": DropControlOn,
    "reset-on": ResetOn,
    "greeting-421": Greeting421,
    "greeting-421-first": Greeting421First,
    "drop-control-after": DropControlAfter,
    "reset-connection": ResetConnection,
    "no-final-reply": NoFinalReply,
    "replace-with": ReplaceWith,
    "trickle": Trickle,
    "stall-on": StallOn,
    "stall-greeting": StallGreeting,
    "no-accept": NoAccept,
    "at-once": AtOnce,
    "refuse": Refuse,
    "refuse-after-150": RefuseAfter150,
    "no-passive": NoPassive,
    "passive-to-closed-port": PassiveToClosedPort,
    "multi-line": MultiLine,
    "long-reply": LongReply,
    "reply-text": ReplyText,
    "reply-suffix": ReplySuffix,
    "huge-listing": HugeListing,
    "hostile-listing": HostileListing,
    "hostile-list": HostileList,
    "raw-listing": RawListing,
    "raw-list": RawList,
    "digest-lie": DigestLie,
    "hostile-digest": HostileDigest,
}


def parse_fault(text):
    glob = None
    attempts = None
    if "#" in text:
        text, numbers = text.rsplit("#", 1)
        try:
            attempts = {int(n) for n in numbers.split(",")}
        except ValueError:
            raise argparse.ArgumentTypeError("bad attempts in fault %r" % text)
    if "@" in text:
        text, glob = text.split("@", 1)
    name, sep, value = text.partition("=")
    cls = FAULTS.get(name)
    if cls is None:
        raise argparse.ArgumentTypeError("unknown fault %r (known: %s)"
                                         % (name, ", ".join(sorted(FAULTS))))
    if cls.takes_value != bool(sep):
        raise argparse.ArgumentTypeError("fault %r %s a value" % (
            name, "needs" if cls.takes_value else "takes no"))
    try:
        fault = cls(value if sep else None, glob)
    except ValueError:
        raise argparse.ArgumentTypeError("bad value in fault %r" % text)
    fault.attempts = attempts
    return fault


# --- pyftpdlib handlers -------------------------------------------------------

class PolledActiveDTP(ActiveDTP):
    """pyftpdlib's connect of an active data connection, which at times
    misses that the connect has completed and waits its 30 s (the client
    meanwhile waits for the reply to PORT); a poll sees the connection as
    well."""
    poll_interval = 0.05

    def __init__(self, ip, port, cmd_channel):
        super().__init__(ip, port, cmd_channel)
        if not self._closed and not self.connected:
            self.ioloop.call_later(self.poll_interval, self._poll)

    def _poll(self):
        if self._closed or self.connected or self.socket is None:
            return
        try:
            self.socket.getpeername()
        except OSError:
            if self.socket.getsockopt(socket.SOL_SOCKET, socket.SO_ERROR) == 0:
                self.ioloop.call_later(self.poll_interval, self._poll)
            return
        try:
            self.handle_connect_event()
        except Exception:
            self.handle_error()


class TestDTPHandler(DTPHandler):
    ac_in_buffer_size = RECEIVE_CHUNK
    ac_out_buffer_size = SENDFILE_CHUNK
    kick_interval = 0.05

    def push_with_producer(self, producer):
        super().push_with_producer(producer)
        # pyftpdlib at times misses that a data connection it connected
        # itself (active mode) can be written, and the transfer never
        # ends; a transfer without faults is pushed on by a poll as well.
        if not self._data_faults():
            self.ioloop.call_later(self.kick_interval, self._kick)

    def _kick(self):
        if self._closed or not self.producer_fifo:
            return
        try:
            self.initiate_send()
        except Exception:
            self.handle_error()
            return
        self.ioloop.call_later(self.kick_interval, self._kick)

    # self.cmd is not yet set when a RETR starts on a data connection that
    # was opened before the command, so a RETR is told by its file.
    def _is_retr(self):
        return not self.receive and self.file_obj is not None

    def _data_faults(self):
        if not self._is_retr():
            return []
        return [f for f in self.cmd_channel.faults
                if f.counts_bytes and f.applies_to(self.file_obj.name)
                and f.meets_attempt(self.cmd_channel)]

    def use_sendfile(self):
        if self._data_faults():
            return False
        return super().use_sendfile()

    def _waits_for_client(self):
        """In active mode the server connects the data connection itself,
        often before the client has asked for the file, and cannot see when
        the client accepts it.  A faulted RETR waits ACTIVE_GRACE seconds
        after it starts, so its fault meets a connection the client holds
        (wine's WinINet takes a page fault when a data connection it has yet
        to accept is reset)."""
        if not getattr(self.cmd_channel, "_active_mode", False):
            return False
        if any(isinstance(f, AtOnce) for f in self.cmd_channel.faults):
            return False
        if getattr(self, "_grace_over", False):
            return False
        if not getattr(self, "_grace_started", False):
            self._grace_started = True
            self.modify_ioloop_events(self.ioloop.READ)

            def resume():
                self._grace_over = True
                if not self._closed:
                    self.modify_ioloop_events(self.ioloop.WRITE)

            self.call_later(ACTIVE_GRACE, resume)
        return True

    def send(self, data):
        if self._data_faults() and self._waits_for_client():
            return 0
        for fault in self._data_faults():
            n = fault.on_send(self, data)
            if n is not None:
                if n <= 0 or self._closed:
                    return 0
                data = data[:n]
        return super().send(data)

    def close(self):
        closing_retr = not self._closed and self._is_retr()
        if not self._closed and self._resp and self.file_obj is not None:
            for fault in self.cmd_channel.faults:
                if fault.applies_to(self.file_obj.name) and fault.meets_attempt(self.cmd_channel):
                    resp = fault.on_final_reply(self, self._resp[0])
                    if resp is SILENCE:
                        self._resp = None
                        break
                    if resp is not None:
                        self._resp = (resp, self._resp[1])
        if closing_retr:
            path = self.file_obj.name
            faults = [f for f in self.cmd_channel.faults
                      if f.applies_to(path) and f.meets_attempt(self.cmd_channel)]
        super().close()
        if closing_retr:
            for fault in faults:
                fault.on_data_closed(self, path)


class TestFS(AbstractedFS):
    """Files as they are, but for the faults that change what a RETR reads."""

    def open(self, filename, mode):
        fobj = super().open(filename, mode)
        if "r" in mode:
            for fault in TestFTPHandler.faults:
                changed = fault.on_open(self.cmd_channel, filename, fobj)
                if changed is not None:
                    fobj = changed
        return fobj


class TestFTPHandler(FTPHandler):
    dtp_handler = TestDTPHandler
    active_dtp = PolledActiveDTP
    abstracted_fs = TestFS
    auth_failed_timeout = 0
    banner = "pelmor test server ready."
    unicode_errors = "surrogateescape"

    # Set by main().
    faults = []
    events = EventLog(None)
    next_sid = [0]

    # Set by main(): control connections served at once; one more is
    # refused with 421, as vsftpd's max_clients does.
    max_sessions = 0
    sessions = [0]
    # Logons taken, and those refused (for the limit too), over every
    # connection.
    logons_answered = [0]

    def handle(self):
        self.next_sid[0] += 1
        self.sid = self.next_sid[0]
        self._logged_out = False
        self.events.write("CONNECT", self.sid)
        if self.max_sessions and self.sessions[0] >= self.max_sessions:
            self.events.write("REFUSED", self.sid)
            self.logons_answered[0] += 1
            self._logged_out = True
            self.reply_delay = 0.0
            self.respond("421 There are too many connected users, please try later.")
            self.close_when_done()
            return
        self.sessions[0] += 1
        self._counted = True
        # Replies go out as they are made, not held for the acknowledgement
        # of the one before (Nagle), as vsftpd sends them.
        try:
            self.socket.setsockopt(socket.IPPROTO_TCP, socket.TCP_NODELAY, 1)
        except OSError:
            pass
        for fault in self.faults:
            if fault.on_greeting(self):
                return
        if self.reply_delay > 0:
            self._hold(super().handle)
        else:
            super().handle()

    # Set by main(): seconds by which every command is answered late (and
    # the greeting sent late), as over a network with that round trip.
    reply_delay = 0.0
    _held = None

    # Names are 8-bit text: undecodable bytes travel as surrogates.
    def push(self, s):
        super(FTPHandler, self).push(s.encode("utf8", "surrogateescape"))

    def _hold(self, action):
        """Runs action reply_delay seconds from now, after every action
        held before it."""
        if self._held is None:
            self._held = []
        self._held.append((time.monotonic() + self.reply_delay, action))
        if len(self._held) == 1:
            self.ioloop.call_later(self.reply_delay, self._release)

    def _release(self):
        now = time.monotonic()
        while self._held and self._held[0][0] <= now + 0.0005:
            _, action = self._held.pop(0)
            if not self._closed:
                action()
        if self._held:
            self.ioloop.call_later(max(0.0, self._held[0][0] - now), self._release)

    def respond(self, resp, logfun=logger.debug):
        # Like vsftpd, tell the size of a RETR in its preliminary reply.
        if self._retr_size is not None and resp[:3] in ("150", "125"):
            resp = "%s (%d bytes)." % (resp.rstrip("."), self._retr_size)
            self._retr_size = None
        for fault in self.faults:
            changed = fault.on_reply(self, resp)
            if changed is not None:
                resp = changed
        self.events.write("REPLY", getattr(self, "sid", 0), resp)
        super().respond(resp, logfun=logfun)

    _retr_size = None
    _retr_offset = 0
    _active_mode = False

    def ftp_PORT(self, line):
        self._active_mode = True
        return super().ftp_PORT(line)

    def ftp_EPRT(self, line):
        self._active_mode = True
        return super().ftp_EPRT(line)

    def ftp_PASV(self, line):
        self._active_mode = False
        return super().ftp_PASV(line)

    def ftp_EPSV(self, line):
        self._active_mode = False
        return super().ftp_EPSV(line)

    # RETRs per file, over every logon.
    retr_counts = {}
    retr_total = [0]

    def ftp_RETR(self, file):
        self._retr_file = file
        self.retr_counts[file] = self.retr_counts.get(file, 0) + 1
        self._retr_attempt = self.retr_counts[file]
        self.retr_total[0] += 1
        self.events.write("ATTEMPT", self.sid, self._retr_attempt, file)
        self._retr_offset = self._restart_position
        try:
            self._retr_size = os.path.getsize(file) - self._restart_position
        except OSError:
            self._retr_size = None
        try:
            return super().ftp_RETR(file)
        finally:
            self._retr_size = None

    def pre_process_command(self, line, cmd, arg):
        if self.reply_delay > 0:
            self._hold(lambda: self._process_command(line, cmd, arg))
        else:
            self._process_command(line, cmd, arg)

    def _process_command(self, line, cmd, arg):
        rest = line[len(cmd) + 1:]
        if cmd == "RETR":
            self._retr_arg = rest
        if rest or " " in line:
            self.events.write("CMD", self.sid, cmd, rest)
        else:
            self.events.write("CMD", self.sid, cmd)
        for fault in self.faults:
            if fault.meets_attempt(self, upcoming=True) and fault.on_command(self, cmd, arg):
                return
        super().pre_process_command(line, cmd, arg)

    # --- file digests (see the module's text) ---------------------------------

    hash_names = []     # HASH's algorithms, the default first
    hash_range = False  # RANG
    x_commands = []
    digests = DigestCache()

    proto_cmds = dict(FTPHandler.proto_cmds)
    for _verb in ["HASH", "RANG"] + list(X_DIGESTS):
        proto_cmds[_verb] = dict(perm=None, auth=True, arg=None,
                                 help="Syntax: %s (file digest)." % _verb)
    del _verb

    def _not_offered(self, cmd):
        self.respond('500 Command "%s" not understood.' % cmd)

    def _digest_path(self, arg):
        """The file system path of arg, or None once refused."""
        path = self.fs.ftp2fs(arg)
        if not self.fs.validpath(path) or not self.authorizer.has_perm(self.username, "r", path):
            self.respond("550 Not enough privileges.")
            return None
        if not os.path.isfile(path):
            self.respond("550 %s: No such file." % arg)
            return None
        return path

    def _digest_of(self, path, name, start, end):
        value = self.digests.get(path, name, start, end)
        for fault in self.faults:
            changed = fault.on_digest(self, path, value)
            if changed is not None:
                value = changed
        return value

    def _answer_digest(self, command, arg, reply, value):
        for fault in self.faults:
            changed = fault.on_digest_reply(self, command, arg, reply, value)
            if changed is not None:
                reply = changed
        self.respond(reply)

    def ftp_HASH(self, arg):
        if not self.hash_names:
            return self._not_offered("HASH")
        if not arg:
            return self.respond("501 Syntax error: command needs an argument.")
        path = self._digest_path(arg)
        if path is None:
            return
        size = os.path.getsize(path)
        start, last = getattr(self, "_rang", None) or (0, size - 1)
        self._rang = None
        if last >= size or start > last + 1:
            return self.respond("501 Range beyond the end of the file.")
        name = getattr(self, "_hash_name", self.hash_names[0])
        value = self._digest_of(path, name, start, last + 1)
        self._answer_digest("HASH", arg, "213 %s %d-%d %s %s" % (name, start, max(last, 0), value, arg),
                            value)

    def ftp_RANG(self, arg):
        if not self.hash_names or not self.hash_range:
            return self._not_offered("RANG")
        parts = (arg or "").split()
        if len(parts) != 2 or not all(p.isdigit() for p in parts):
            return self.respond("501 Syntax: RANG <start> <end>.")
        start, last = int(parts[0]), int(parts[1])
        if (start, last) == (1, 0):
            self._rang = None
            return self.respond("350 Range reset.")
        if last < start:
            return self.respond("501 End before start.")
        self._rang = (start, last)
        self.respond("350 Range set: %d-%d." % (start, last))

    def _x_digest(self, command, arg):
        if command not in self.x_commands:
            return self._not_offered(command)
        if not arg:
            return self.respond("501 Syntax error: command needs an argument.")
        parts = arg.rsplit(" ", 2)
        start = end = None
        if len(parts) == 3 and parts[1].isdigit() and parts[2].isdigit():
            arg, start, end = parts[0], int(parts[1]), int(parts[2])
        path = self._digest_path(arg)
        if path is None:
            return
        size = os.path.getsize(path)
        if start is None:
            start, end = 0, size
        if end > size or start >= end and size > 0:
            return self.respond("501 %s: bad range." % command)
        value = self._digest_of(path, X_DIGESTS[command], start, end)
        self._answer_digest(command, arg, "250 %s" % value.upper(), value.upper())

    def ftp_XSHA512(self, arg):
        self._x_digest("XSHA512", arg)

    def ftp_XSHA256(self, arg):
        self._x_digest("XSHA256", arg)

    def ftp_XSHA1(self, arg):
        self._x_digest("XSHA1", arg)

    def ftp_XMD5(self, arg):
        self._x_digest("XMD5", arg)

    def ftp_XCRC(self, arg):
        self._x_digest("XCRC", arg)

    def ftp_OPTS(self, line):
        verb, _, choice = line.strip().partition(" ")
        if verb.upper() != "HASH":
            return super().ftp_OPTS(line)
        if not self.hash_names:
            return self.respond("501 Invalid OPTS: HASH.")
        if not choice:
            return self.respond("200 %s" % getattr(self, "_hash_name", self.hash_names[0]))
        for name in self.hash_names:
            if name.upper() == choice.strip().upper():
                self._hash_name = name
                return self.respond("200 %s" % name)
        self.respond("501 %s: Unsupported algorithm." % choice)

    def _digest_features(self):
        features = []
        if self.hash_names:
            current = getattr(self, "_hash_name", self.hash_names[0])
            features.append("HASH " + ";".join(n + ("*" if n == current else "")
                                                for n in self.hash_names))
            if self.hash_range:
                features.append("RANG STREAM")
        return features + list(self.x_commands)

    def ftp_FEAT(self, line):
        self._extra_feats = [f for f in self._extra_feats if not f.startswith("HASH ")]
        self._extra_feats += [f for f in self._digest_features() if f not in self._extra_feats]
        return super().ftp_FEAT(line)

    def on_login(self, username):
        self.logons_answered[0] += 1
        self.events.write("LOGON", self.sid, username)

    def log_transfer(self, cmd, filename, receive, completed, elapsed, bytes):
        self.events.write("TRANSFER", self.sid, cmd, bytes,
                          "complete" if completed else "incomplete", filename)

    def close(self):
        if not getattr(self, "_logged_out", True):
            self._logged_out = True
            self.events.write("DISCONNECT", self.sid)
        if getattr(self, "_counted", False):
            self._counted = False
            self.sessions[0] -= 1
        super().close()


class TestAuthorizer(DummyAuthorizer):
    """Virtual users; with a proxy user set, every other name is refused."""

    def __init__(self, proxy_user=None):
        super().__init__()
        self.proxy_user = proxy_user
        self.any_password = set()

    def validate_authentication(self, username, password, handler):
        if self.proxy_user is not None and username != self.proxy_user:
            raise AuthenticationFailed("Authentication failed.")
        if username in self.any_password:
            return
        super().validate_authentication(username, password, handler)


# --- command line ---------------------------------------------------------------

def parse_user(text):
    parts = text.split(":", 3)
    if len(parts) < 2:
        raise argparse.ArgumentTypeError("--user wants NAME:PASSWORD[:HOMEDIR[:PERMS]]")
    name, password = parts[0], parts[1]
    home = parts[2] if len(parts) > 2 and parts[2] else None
    perms = parts[3] if len(parts) > 3 and parts[3] else WRITE_PERMS
    return name, password, home, perms


def build_parser():
    p = argparse.ArgumentParser(description="Loopback FTP server for pelmor's tests.")
    p.add_argument("--host", default="127.0.0.1")
    p.add_argument("--port", type=int, default=0)
    p.add_argument("--root", help="anonymous home; enables anonymous logon")
    p.add_argument("--anon-write", action="store_true")
    p.add_argument("--user", action="append", default=[], type=parse_user,
                   metavar="NAME:PASSWORD[:HOMEDIR[:PERMS]]")
    p.add_argument("--log")
    p.add_argument("--proxy-user", metavar="NAME")
    p.add_argument("--fault", action="append", default=[], type=parse_fault,
                   metavar="NAME[=VALUE][@GLOB]")
    p.add_argument("--reply-delay", type=float, default=0.0, metavar="SECONDS",
                   help="hold every reply back this long")
    p.add_argument("--max-sessions", type=int, default=0, metavar="N",
                   help="refuse (421) a control connection beyond N at once")
    p.add_argument("--hash", type=parse_names(DIGEST_COMMANDS), default=[], metavar="ALG,...",
                   help="offer HASH with these algorithms, the first the default")
    p.add_argument("--rang", action="store_true", help="HASH takes a range (RANG)")
    p.add_argument("--xdigest", type=parse_names(X_DIGESTS), default=[], metavar="CMD,...",
                   help="offer these X commands")
    p.add_argument("--digest-ahead", action="store_true",
                   help="compute every file's digests at start")
    return p


def parse_names(known):
    def parse(text):
        names = [n for n in text.split(",") if n]
        for name in names:
            if name not in known:
                raise argparse.ArgumentTypeError("unknown %r (known: %s)" % (name, ", ".join(known)))
        return names
    return parse


def build_authorizer(args):
    auth = TestAuthorizer(args.proxy_user)
    anon_perms = WRITE_PERMS if args.anon_write else READ_PERMS
    for name, password, home, perms in args.user:
        home = home or args.root
        if home is None:
            raise SystemExit("--user %s has no home directory and there is no --root" % name)
        auth.add_user(name, password, home, perm=perms)
    if args.proxy_user is not None and not auth.has_user(args.proxy_user):
        if args.root is None:
            raise SystemExit("--proxy-user needs --root")
        auth.add_user(args.proxy_user, "", args.root, perm=anon_perms)
        auth.any_password.add(args.proxy_user)
    if args.root is not None and not auth.has_user("anonymous"):
        auth.add_anonymous(args.root, perm=anon_perms)
    return auth


def _reset_in_order(call):
    """pyftpdlib restarts a timer (a connection's idle timer, on every
    command) by moving its deadline later while it stays in place in the
    event loop's heap: the heap is then out of order, and timers due before
    it wait until it expires.  This restarts it and puts the heap in order."""
    call.timeout = ioloop.timer() + call._delay
    heapq.heapify(call._sched._tasks)


def main(argv=None):
    args = build_parser().parse_args(argv)
    # Only trouble goes to stderr; the event log is what tests read.
    quiet = logging.StreamHandler(sys.stderr)
    quiet.setFormatter(logging.Formatter("ftpserver: %(levelname)s %(message)s"))
    logging.getLogger("pyftpdlib").addHandler(quiet)
    logging.getLogger("pyftpdlib").setLevel(logging.WARNING)
    logging.getLogger("pyftpdlib").propagate = False
    FileProducer.buffer_size = PRODUCER_CHUNK
    ioloop._CallLater.reset = _reset_in_order
    TestFTPHandler.faults = args.fault
    TestFTPHandler.events = EventLog(args.log)
    TestFTPHandler.authorizer = build_authorizer(args)

    try:
        server = FTPServer((args.host, args.port), TestFTPHandler)
    except OSError as err:
        print("cannot listen on %s port %d: %s" % (args.host, args.port, err), file=sys.stderr)
        return 1
    TestFTPHandler.reply_delay = args.reply_delay
    TestFTPHandler.max_sessions = args.max_sessions
    TestFTPHandler.hash_names = args.hash
    TestFTPHandler.hash_range = args.rang
    TestFTPHandler.x_commands = args.xdigest
    if args.digest_ahead and args.root:
        TestFTPHandler.digests.ahead(args.root, set(args.hash) | {X_DIGESTS[c] for c in args.xdigest})
    server.max_cons = 0
    server.max_cons_per_ip = 0

    def stop(signum, frame):
        raise SystemExit(0)

    signal.signal(signal.SIGTERM, stop)
    signal.signal(signal.SIGINT, stop)

    # A test that died leaves no one to stop its server: the server follows it.
    parent = os.getppid()

    def follow_parent():
        while os.getppid() == parent:
            time.sleep(1.0)
        os.kill(os.getpid(), signal.SIGTERM)

    threading.Thread(target=follow_parent, daemon=True).start()
    fillers = []
    if any(getattr(fault, "never_accepts", False) for fault in args.fault):
        # A backlog of none, filled by connections of the server's own: the
        # system then drops every further SYN.
        server.socket.listen(0)
        for _ in range(2):
            filler = socket.socket(server.socket.family)
            filler.setblocking(False)
            filler.connect_ex(server.socket.getsockname()[:2])
            fillers.append(filler)
    print("PORT %d" % server.socket.getsockname()[1], flush=True)
    try:
        if fillers:
            while True:
                signal.pause()
        # A command held back is a timer that the loop sets while it waits;
        # the wait must end in time for it (without a delay, it waits for
        # sockets alone).
        tick = min(0.002, args.reply_delay / 4) if args.reply_delay > 0 else None
        server.serve_forever(timeout=tick, handle_exit=False)
    except (KeyboardInterrupt, SystemExit):
        pass
    finally:
        for filler in fillers:
            filler.close()
        server.close_all()
    return 0


if __name__ == "__main__":
    sys.exit(main())
