#!/usr/bin/python3
"""An FTP server whose every reply leaves DELAY milliseconds after it was made.

    delayftpd.py --host H --port P --root DIR [--delay-ms 10] [--no-size]
                 [--one-after-another] [--count-commands]

Anonymous, read-only, over pyftpdlib; like vsftpd it names the size of a
file in the 150 (or 125) reply to its RETR, unless --no-size (as pyftpdlib
itself and other servers do not). Each reply line (the 220 greeting, the
150 and 226 of a transfer, the 221 of QUIT included) is held back for the
delay and then sent, in the order it was made. The wait is a timer of the
server's event loop, not a sleep: the other connections go on meanwhile, as
they would behind a slow link. The data connections are not delayed.

By default each reply's delay counts from when it was made, so a 150 and a
226 made a moment apart leave together. With --one-after-another each reply
waits for the one before it and leaves the delay after that one left, as
replies do that each wait for a round trip of their own.

With --count-commands it prints "COMMANDS VERB=N ..." (every command the
clients sent, by verb) when it stops.

Prints "PORT <n>" once it listens and serves until SIGTERM or SIGINT.
"""

import argparse
import collections
import logging
import os
import signal
import sys
import time

from pyftpdlib.authorizers import DummyAuthorizer
from pyftpdlib.handlers import DTPHandler, FileProducer, FTPHandler
from pyftpdlib.ioloop import IOLoop
from pyftpdlib.servers import FTPServer


class TimerLoop(IOLoop):
    """pyftpdlib's event loop, with one fault mended: it passes a timeout of
    0 (a timer is due now) to epoll as -1, so it waits for the next socket
    event however late that comes. With every reply on a timer the clients
    are all waiting for a reply then, and nothing comes (lftp hung in 1 of
    about 30 runs, its QUIT unanswered)."""

    def poll(self, timeout):
        super().poll(1e-6 if timeout == 0 else timeout)


class DelayedFTPHandler(FTPHandler):
    reply_delay = 0.010   # set by main()
    name_size = True      # the 150 names the size
    one_after_another = False
    counts = None         # verb -> count, with --count-commands
    banner = "delayed bench server ready."

    def __init__(self, *args, **kwargs):
        # (due time, bytes) or (due time, None) for a close once all is sent
        self._held = collections.deque()
        self._timer_set = False
        self._last_due = 0.0
        super().__init__(*args, **kwargs)

    def push(self, s):
        self._hold(s.encode("utf8"))

    _retr_size = None

    def respond(self, resp, logfun=None):
        # Like vsftpd, tell the size of a RETR in its preliminary reply.
        if self.name_size and self._retr_size is not None and resp[:3] in ("150", "125"):
            resp = "%s (%d bytes)." % (resp.rstrip("."), self._retr_size)
            self._retr_size = None
        if logfun is None:
            super().respond(resp)
        else:
            super().respond(resp, logfun=logfun)

    def pre_process_command(self, line, cmd, arg):
        if self.counts is not None:
            self.counts[cmd] = self.counts.get(cmd, 0) + 1
        return super().pre_process_command(line, cmd, arg)

    def ftp_RETR(self, file):
        try:
            self._retr_size = os.path.getsize(file) - self._restart_position
        except OSError:
            self._retr_size = None
        try:
            return super().ftp_RETR(file)
        finally:
            self._retr_size = None

    def close_when_done(self):
        if self._held:
            self._hold(None)
        else:
            super().close_when_done()

    def _hold(self, data):
        now = time.monotonic()
        due = now + self.reply_delay
        if self.one_after_another:
            due = max(now, self._last_due) + self.reply_delay
        self._last_due = due
        self._held.append((due, data))
        if not self._timer_set:
            self._timer_set = True
            self.call_later(self.reply_delay, self._release)

    def _release(self):
        self._timer_set = False
        if self._closed:
            return
        now = time.monotonic()
        # The event loop's timer may fire up to a millisecond early.
        while self._held and self._held[0][0] <= now + 0.001:
            _, data = self._held.popleft()
            if data is None:
                self._held.clear()
                super().close_when_done()
                return
            super(FTPHandler, self).push(data)
        if self._held:
            self._timer_set = True
            self.call_later(max(0.0, self._held[0][0] - now), self._release)


class BenchDTPHandler(DTPHandler):
    ac_out_buffer_size = 1 << 20


def main(argv=None):
    p = argparse.ArgumentParser(description="FTP server with delayed replies.")
    p.add_argument("--host", default="127.0.0.1")
    p.add_argument("--port", type=int, default=0)
    p.add_argument("--root", required=True)
    p.add_argument("--delay-ms", type=float, default=10.0)
    p.add_argument("--no-size", action="store_true", help="the 150 names no size")
    p.add_argument("--one-after-another", action="store_true",
                   help="each reply waits for the one before it")
    p.add_argument("--count-commands", action="store_true",
                   help="print the commands by verb when stopped")
    args = p.parse_args(argv)

    logging.getLogger("pyftpdlib").setLevel(logging.WARNING)
    handler = logging.StreamHandler(sys.stderr)
    handler.setFormatter(logging.Formatter("delayftpd: %(levelname)s %(message)s"))
    logging.getLogger("pyftpdlib").addHandler(handler)
    logging.getLogger("pyftpdlib").propagate = False

    auth = DummyAuthorizer()
    auth.add_anonymous(args.root, perm="elr")
    DelayedFTPHandler.authorizer = auth
    DelayedFTPHandler.reply_delay = args.delay_ms / 1000.0
    DelayedFTPHandler.name_size = not args.no_size
    DelayedFTPHandler.one_after_another = args.one_after_another
    if args.count_commands:
        DelayedFTPHandler.counts = {}
    DelayedFTPHandler.dtp_handler = BenchDTPHandler
    FileProducer.buffer_size = 256 << 10
    try:
        server = FTPServer((args.host, args.port), DelayedFTPHandler, ioloop=TimerLoop())
    except OSError as err:
        print("cannot listen on %s port %d: %s" % (args.host, args.port, err), file=sys.stderr)
        return 1
    server.max_cons = 0
    server.max_cons_per_ip = 0

    def stop(signum, frame):
        raise SystemExit(0)
    signal.signal(signal.SIGTERM, stop)
    signal.signal(signal.SIGINT, stop)
    print("PORT %d" % server.socket.getsockname()[1], flush=True)
    try:
        server.serve_forever(handle_exit=False)
    except (KeyboardInterrupt, SystemExit):
        pass
    finally:
        server.close_all()
        if DelayedFTPHandler.counts is not None:
            print("COMMANDS " + " ".join("%s=%d" % kv for kv in sorted(DelayedFTPHandler.counts.items())),
                  flush=True)
    return 0


if __name__ == "__main__":
    sys.exit(main())
