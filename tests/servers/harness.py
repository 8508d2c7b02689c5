"""Starts tests/servers/ftpserver.py as a subprocess and reads its event log.

    with FtpServer(root=tmp_path, faults=["no-epsv"]) as srv:
        ...  # connect to srv.host, srv.port
        assert srv.logons() == 1

Usable from pytest fixtures: start() waits (at most 10 s) for the server's
"PORT <n>" line; stop() ends it with SIGTERM (then SIGKILL).

Servers on a fixed port (the program under test always dials 21) get
loopback addresses of their own from an AddressPool through start_server(),
which moves on to the next address while one is taken by another run.
"""

import itertools
import os
import random
import selectors
import shutil
import signal
import socket
import subprocess
import tempfile
import time
import weakref

SERVER_SCRIPT = os.path.join(os.path.dirname(os.path.abspath(__file__)), "ftpserver.py")
PYTHON = os.environ.get("PELMOR_PYTHON", "/usr/bin/python3")
START_TIMEOUT = 10.0
STOP_TIMEOUT = 5.0


class ServerError(RuntimeError):
    pass


class AddressPool:
    """Loopback addresses 127.<second>.x.y, x from thirds and y from 1 to
    254, counting up from a random start: two runs side by side seldom
    meet, and start_server() moves on when they do."""

    def __init__(self, second, thirds=range(1, 251)):
        self._second = second
        self._thirds = list(thirds)
        self._size = len(self._thirds) * 254
        self._counter = itertools.count(random.randrange(self._size))

    def next(self):
        n = next(self._counter) % self._size
        return "127.%d.%d.%d" % (self._second, self._thirds[n // 254], n % 254 + 1)


def start_server(make, host=None, pool=None, attempts=50, **kw):
    """make(host=..., **kw), started: on host, or on the first address of
    pool that no other server holds."""
    for _ in range(1 if host is not None else attempts):
        srv = make(host=host or pool.next(), **kw)
        try:
            return srv.start()
        except ServerError as err:
            if host is not None or "in use" not in str(err):
                raise
    raise ServerError("no free loopback address found")


class ServerProcess:
    """What every test server run as a child process shares: self.proc, the
    file its stderr went to (self.stderr_path), and start() and stop()."""

    def _kill(self):
        if self.proc is not None and self.proc.poll() is None:
            self.proc.kill()
            self.proc.wait(STOP_TIMEOUT)

    def _stopped(self):
        """What is left to tidy once the process has ended."""

    def stop(self):
        """Stops the server; yields its exit status (None if it was killed)."""
        if self.proc is None or self.proc.poll() is not None:
            return None if self.proc is None else self.proc.returncode
        self.proc.send_signal(signal.SIGTERM)
        try:
            return self.proc.wait(STOP_TIMEOUT)
        except subprocess.TimeoutExpired:
            self._kill()
            return None
        finally:
            self._stopped()

    def __enter__(self):
        return self.start()

    def __exit__(self, *exc):
        self.stop()

    def stderr_text(self):
        try:
            with open(self.stderr_path, "rb") as f:
                return f.read().decode(errors="replace")
        except OSError:
            return ""

    def wait_for(self, predicate, timeout=5.0):
        """Polls the log until predicate(self) is true; yields its last result."""
        deadline = time.monotonic() + timeout
        while True:
            result = predicate(self)
            if result or time.monotonic() >= deadline:
                return result
            time.sleep(0.02)


class DaemonServer(ServerProcess):
    """A server of the system's own (vsftpd, proftpd, pure-ftpd) on a fixed
    port of one address, writing its log into self.log_path.  start() runs
    self._argv() once self._prepare() has written what it needs, and waits
    (at most START_TIMEOUT) for the 220 greeting of a probe connection, whose
    log lines are then left out of log_lines()."""

    NAME = "server"
    # The local port of the probe connection, for servers that log it.
    probe_port = None

    def _scratch_files(self, log, log_name):
        """A scratch directory of the server's own (removed with the object),
        for its files: log (or log_name there) is self.log_path."""
        self._scratch = tempfile.mkdtemp(prefix=self.NAME + "-")
        weakref.finalize(self, shutil.rmtree, self._scratch, True)
        self.log_path = str(log) if log is not None else self._file(log_name)
        self.stderr_path = self._file("stderr.txt")
        self.proc = None

    def _file(self, name):
        return os.path.join(self._scratch, name)

    def _prepare(self):
        """Writes the configuration and whatever else the server needs."""

    def _argv(self):
        raise NotImplementedError

    def start(self):
        self._prepare()
        self._log_start = 0
        with open(self.stderr_path, "wb") as err:
            self.proc = subprocess.Popen(self._argv(), stdin=subprocess.DEVNULL,
                                         stdout=err, stderr=subprocess.STDOUT)
        try:
            self._wait_for_greeting()
        except BaseException:
            self._kill()
            self._stopped()
            raise
        return self

    def _in_use(self, text):
        """Whether the server's output says that its address is taken."""
        return "bind" in text or "in use" in text

    def _wait_for_greeting(self):
        deadline = time.monotonic() + START_TIMEOUT
        while True:
            if self.proc.poll() is not None:
                text = self.stderr_text()
                if self._in_use(text):
                    raise ServerError("%s cannot listen on %s: address in use: %s"
                                      % (self.NAME, self.host, text))
                raise ServerError("%s exited with %s before listening: %s"
                                  % (self.NAME, self.proc.returncode, text))
            if time.monotonic() >= deadline:
                raise ServerError("%s sent no greeting within %.0f s: %s"
                                  % (self.NAME, START_TIMEOUT, self.stderr_text()))
            try:
                with socket.create_connection((self.host, self.port), timeout=2) as s:
                    self.probe_port = s.getsockname()[1]
                    f = s.makefile("rb")
                    greeting = f.readline()
                    if not greeting.startswith(b"220"):
                        raise ServerError("unexpected greeting from %s: %r" % (self.NAME, greeting))
                    s.sendall(b"QUIT\r\n")
                    f.readline()
                break
            except (ConnectionRefusedError, socket.timeout):
                time.sleep(0.02)
        self._log_start = self._probe_logged()

    def _probe_logged(self):
        """Where the log stands once the probe has been logged (the servers
        write a command's line before its reply)."""
        return self._log_size()

    def _log_size(self):
        try:
            return os.path.getsize(self.log_path)
        except OSError:
            return 0

    def log_lines(self):
        """The log lines written since the server was ready."""
        try:
            with open(self.log_path, "rb") as f:
                f.seek(self._log_start)
                data = f.read()
        except FileNotFoundError:
            return []
        return data.decode("utf-8", "surrogateescape").splitlines()


class FtpServer(ServerProcess):
    """One ftpserver.py process.  users: "NAME:PASSWORD[:HOME[:PERMS]]" texts;
    faults: "NAME[=VALUE][@GLOB]" texts, as on the server's command line."""

    def __init__(self, root=None, host="127.0.0.1", port=0, users=(), anon_write=False,
                 proxy_user=None, faults=(), log=None, extra_args=(), reply_delay=0.0,
                 max_sessions=0):
        self.host = host
        self.port = port
        self.root = None if root is None else str(root)
        # "--opt=value", so that a value may begin with "-".
        self._args = [PYTHON, SERVER_SCRIPT, "--host=" + host, "--port=%d" % port]
        if root is not None:
            self._args.append("--root=" + self.root)
        if anon_write:
            self._args.append("--anon-write")
        self._args += ["--user=" + user for user in users]
        if proxy_user is not None:
            self._args.append("--proxy-user=" + proxy_user)
        self._args += ["--fault=" + fault for fault in faults]
        if reply_delay:
            self._args.append("--reply-delay=%g" % reply_delay)
        if max_sessions:
            self._args.append("--max-sessions=%d" % max_sessions)
        self._args += list(extra_args)

        self._scratch = tempfile.mkdtemp(prefix="ftpserver-")
        weakref.finalize(self, shutil.rmtree, self._scratch, True)
        self.log_path = str(log) if log is not None else os.path.join(self._scratch, "events.log")
        self._args.append("--log=" + self.log_path)
        self.stderr_path = os.path.join(self._scratch, "stderr.txt")
        self.proc = None

    # --- lifetime -------------------------------------------------------------

    def start(self):
        with open(self.stderr_path, "wb") as err:
            self.proc = subprocess.Popen(self._args, stdin=subprocess.DEVNULL,
                                         stdout=subprocess.PIPE, stderr=err)
        try:
            self.port = self._read_port()
        except BaseException:
            self._kill()
            raise
        return self

    def _read_port(self):
        deadline = time.monotonic() + START_TIMEOUT
        fd = self.proc.stdout.fileno()
        seen = b""
        with selectors.DefaultSelector() as sel:
            sel.register(fd, selectors.EVENT_READ)
            while b"\n" not in seen:
                left = deadline - time.monotonic()
                if left <= 0:
                    raise ServerError("ftpserver gave no PORT line within %.0f s: %s"
                                      % (START_TIMEOUT, self.stderr_text()))
                if not sel.select(left):
                    continue
                chunk = os.read(fd, 256)
                if not chunk:
                    self.proc.wait(STOP_TIMEOUT)
                    raise ServerError("ftpserver exited with %s before listening: %s"
                                      % (self.proc.returncode, self.stderr_text()))
                seen += chunk
        line = seen.split(b"\n", 1)[0].decode()
        if not line.startswith("PORT "):
            raise ServerError("unexpected first line from ftpserver: %r" % line)
        return int(line.split()[1])

    def _stopped(self):
        self.proc.stdout.close()

    # --- the event log ----------------------------------------------------------

    def log_lines(self):
        """Every line of the event log so far, without line feeds."""
        try:
            with open(self.log_path, "rb") as f:
                data = f.read()
        except FileNotFoundError:
            return []
        return data.decode("utf-8", "surrogateescape").splitlines()

    def events(self, kind):
        """The lines of one kind ("CMD", "CONNECT", ...) split into fields:
        [sid, ...].  A CMD yields [sid, verb, rest]."""
        out = []
        for line in self.log_lines():
            head, _, tail = line.partition(" ")
            if head != kind:
                continue
            if kind == "CMD":
                sid, _, rest = tail.partition(" ")
                verb, _, arg = rest.partition(" ")
                out.append([sid, verb, arg])
            else:
                out.append(tail.split(" ", 1) if " " in tail else [tail])
        return out

    def commands(self, verb=None):
        """(sid, verb, argument) of every command received, or of one verb."""
        return [tuple(c) for c in self.events("CMD") if verb is None or c[1] == verb.upper()]

    def connects(self):
        return len(self.events("CONNECT"))

    def logons(self):
        """How many USER/PASS logons the server accepted."""
        return len(self.events("LOGON"))

    def replies(self, sid=None):
        return [r[1] if len(r) > 1 else "" for r in self.events("REPLY")
                if sid is None or r[0] == str(sid)]

    def event_lines(self):
        """The log in the form both servers share (see serve.py)."""
        return [line for line in self.log_lines()
                if line.partition(" ")[0] in ("CONNECT", "CMD", "REPLY", "LOGON", "DISCONNECT")]
