"""Starts Debian's vsftpd as a second, independent FTP server for the tests.

    with VsftpdServer(root=tmp_path / "root", host="127.0.3.4") as srv:
        ...  # connect to srv.host, port 21
        assert srv.logons() == 1

Anonymous logon only (no password asked), on port 21 of one loopback
address; read-only, or with uploads=True writable below "incoming/".  The configuration is written into a scratch directory of
the server's own; vsftpd runs in the foreground as a child of the test and
logs every command and reply, which the same accessors as harness.FtpServer
read: connects(), logons(), commands(), replies().  vsftpd has no fault
injection.

start() waits (at most 10 s) for the 220 greeting of a probe connection,
whose lines are then left out of the log that the accessors read; stop()
ends the server with SIGTERM (then SIGKILL).  vsftpd refuses to chroot into
an anonymous root that the user "ftp" may write to, and cannot list one
that user may not read: start() makes the root root's own, mode 0755, and
with uploads an "incoming/" directory below it that belongs to "ftp".
"""

import os
import pwd
import re
import shutil
import socket
import subprocess
import tempfile
import time
import weakref

from harness import ServerError, ServerProcess

VSFTPD = "/usr/sbin/vsftpd"
SECURE_CHROOT_DIR = "/var/run/vsftpd/empty"
START_TIMEOUT = 10.0

# Lines of the vsftpd-style log (log_ftp_protocol=YES):
#   ... [pid 12] CONNECT: Client "127.0.0.1"
#   ... [pid 12] FTP command: Client "127.0.0.1", "USER anonymous"
#   ... [pid 13] [ftp] FTP response: Client "127.0.0.1", "230 Login successful."
#   ... [pid 11] [ftp] OK LOGIN: Client "127.0.0.1", anon password "..."
#   ... [pid 13] [ftp] OK DOWNLOAD: Client "127.0.0.1", "/f", 6 bytes, 13.26Kbyte/sec
_LINE = re.compile(r'^.*? \[pid (\d+)\] (?:\[[^\]]*\] )?([A-Z][A-Za-z ]*?): Client "[^"]*"(?:, (.*))?$')


def available():
    return os.access(VSFTPD, os.X_OK)


def _quoted(text):
    return text[1:-1] if text is not None and len(text) >= 2 and text[0] == '"' else text


class VsftpdServer(ServerProcess):
    """One vsftpd process serving root anonymously on host, port 21."""

    def __init__(self, root, host="127.0.0.1", port=21, log=None, uploads=False, max_clients=0):
        if port != 21:
            # The command line of the program under test has no port.
            raise ValueError("vsftpd is run on port 21 only")
        self.host = host
        self.port = port
        self.root = str(root)
        self.uploads = uploads
        # Sessions served at once; one more is refused with 421 (0: any).
        self.max_clients = max_clients
        self._scratch = tempfile.mkdtemp(prefix="vsftpd-")
        weakref.finalize(self, shutil.rmtree, self._scratch, True)
        self.log_path = str(log) if log is not None else os.path.join(self._scratch, "vsftpd.log")
        self.config_path = os.path.join(self._scratch, "vsftpd.conf")
        self.stderr_path = os.path.join(self._scratch, "stderr.txt")
        self._log_start = 0
        self.proc = None

    def _config(self):
        return "\n".join([
            "listen=YES",
            "listen_ipv6=NO",
            "listen_address=" + self.host,
            "listen_port=%d" % self.port,
            "background=NO",
            "seccomp_sandbox=NO",
            "anonymous_enable=YES",
            "anon_root=" + self.root,
            "no_anon_password=YES",
            "local_enable=NO",
        ] + ([
            "write_enable=YES",
            "anon_upload_enable=YES",
            "anon_mkdir_write_enable=YES",
            "anon_other_write_enable=YES",
            "anon_umask=022",
        ] if self.uploads else ["write_enable=NO"]) + [
            "hide_ids=NO",
            "pasv_enable=YES",
            "log_ftp_protocol=YES",
            "xferlog_enable=YES",
            "xferlog_std_format=NO",
            "vsftpd_log_file=" + self.log_path,
            "secure_chroot_dir=" + SECURE_CHROOT_DIR,
            "use_localtime=NO",
            # No idle cut-off within a test's life.
            "idle_session_timeout=600",
            "data_connection_timeout=600",
            "max_clients=%d" % self.max_clients,
            "max_per_ip=0",
            "",
        ])

    # --- lifetime -------------------------------------------------------------

    def _prepare_root(self):
        os.chown(self.root, 0, 0)
        os.chmod(self.root, 0o755)
        if self.uploads:
            ftp = pwd.getpwnam("ftp")
            incoming = os.path.join(self.root, "incoming")
            os.makedirs(incoming, exist_ok=True)
            os.chown(incoming, ftp.pw_uid, ftp.pw_gid)
            os.chmod(incoming, 0o755)

    def start(self):
        os.makedirs(SECURE_CHROOT_DIR, mode=0o755, exist_ok=True)
        self._prepare_root()
        with open(self.config_path, "w") as f:
            f.write(self._config())
        with open(self.stderr_path, "wb") as err:
            self.proc = subprocess.Popen([VSFTPD, self.config_path], stdin=subprocess.DEVNULL,
                                         stdout=err, stderr=subprocess.STDOUT)
        try:
            self._wait_for_greeting()
        except BaseException:
            self._kill()
            raise
        return self

    def _wait_for_greeting(self):
        deadline = time.monotonic() + START_TIMEOUT
        while True:
            if self.proc.poll() is not None:
                text = self.stderr_text()
                if "bind" in text:
                    raise ServerError("vsftpd cannot listen on %s: address in use: %s"
                                      % (self.host, text))
                raise ServerError("vsftpd exited with %s before listening: %s"
                                  % (self.proc.returncode, text))
            if time.monotonic() >= deadline:
                raise ServerError("vsftpd sent no greeting within %.0f s: %s"
                                  % (START_TIMEOUT, self.stderr_text()))
            try:
                with socket.create_connection((self.host, self.port), timeout=2) as s:
                    f = s.makefile("rb")
                    greeting = f.readline()
                    if not greeting.startswith(b"220"):
                        raise ServerError("unexpected greeting from vsftpd: %r" % greeting)
                    s.sendall(b"QUIT\r\n")
                    f.readline()
                break
            except (ConnectionRefusedError, socket.timeout):
                time.sleep(0.02)
        # The probe's lines are written before its replies are sent.
        self._log_start = self._log_size()

    def _log_size(self):
        try:
            return os.path.getsize(self.log_path)
        except OSError:
            return 0


    # --- the log, read as harness.FtpServer reads its own -------------------------

    def log_lines(self):
        """The log lines written since the server was ready."""
        try:
            with open(self.log_path, "rb") as f:
                f.seek(self._log_start)
                data = f.read()
        except FileNotFoundError:
            return []
        return data.decode("utf-8", "surrogateescape").splitlines()

    def _entries(self):
        """(pid, kind, rest) of every log line, e.g. ("12", "FTP command",
        '"USER anonymous"').  A CR inside a logged text shows as \\r."""
        out = []
        for line in self.log_lines():
            m = _LINE.match(line.replace("\r", "\\r"))
            if m:
                out.append(m.groups())
        return out

    def commands(self, verb=None):
        """(pid, verb, argument) of every command received, or of one verb."""
        out = []
        for pid, kind, rest in self._entries():
            if kind != "FTP command":
                continue
            cmd, _, arg = _quoted(rest).partition(" ")
            if verb is None or cmd.upper() == verb.upper():
                out.append((pid, cmd.upper(), arg))
        return out

    def replies(self, sid=None):
        return [_quoted(rest) for pid, kind, rest in self._entries()
                if kind == "FTP response" and (sid is None or pid == str(sid))]

    def connects(self):
        return sum(1 for _, kind, _ in self._entries() if kind == "CONNECT")

    def event_lines(self):
        """The log in the form both servers share (see serve.py)."""
        lines = []
        for pid, kind, rest in self._entries():
            if kind == "CONNECT":
                lines.append("CONNECT %s" % pid)
            elif kind == "FTP command":
                lines.append(("CMD %s %s" % (pid, _quoted(rest))).rstrip(" "))
            elif kind == "FTP response":
                lines.append("REPLY %s %s" % (pid, _quoted(rest)))
            elif kind == "OK LOGIN":
                lines.append("LOGON %s anonymous" % pid)
        return lines

    def logons(self):
        """How many logons the server accepted."""
        return sum(1 for _, kind, _ in self._entries() if kind == "OK LOGIN")

    def downloads(self):
        """(path, bytes) of every file sent whole."""
        out = []
        for _, kind, rest in self._entries():
            if kind == "OK DOWNLOAD":
                m = re.match(r'"(.*)", (\d+) bytes', rest)
                if m:
                    out.append((m.group(1), int(m.group(2))))
        return out
