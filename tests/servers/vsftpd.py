"""Starts Debian's vsftpd as a second, independent FTP server for the tests.

    with VsftpdServer(root=tmp_path / "root", host="127.0.3.4") as srv:
        ...  # connect to srv.host, port 21
        assert srv.logons() == 1

Anonymous logon only (no password asked), on port 21 of one loopback
address; with passive=False only active mode is served; read-only, or with uploads=True writable below "incoming/"; with
tls=(certificate, key) TLS is required for the logon and the data (certs.py
makes the files).  The configuration is written into a scratch directory of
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

from harness import DaemonServer

VSFTPD = "/usr/sbin/vsftpd"
SECURE_CHROOT_DIR = "/var/run/vsftpd/empty"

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


class VsftpdServer(DaemonServer):
    NAME = "vsftpd"

    """One vsftpd process serving root anonymously on host, port 21."""

    def __init__(self, root, host="127.0.0.1", port=21, log=None, uploads=False, max_clients=0,
                 tls=None, max_rate=0, passive=True):
        if port not in (21, 1555):
            # The command line of the program under test has no port: it
            # connects to 21, or to 1555 of a proxy.
            raise ValueError("vsftpd is run on port 21 or 1555 only")
        self.host = host
        self.port = port
        self.root = str(root)
        self.uploads = uploads
        # Sessions served at once; one more is refused with 421 (0: any).
        self.max_clients = max_clients
        # (certificate file, key file): explicit TLS, required for the logon
        # and for every data connection, which must reuse the control
        # connection's TLS session.
        self.tls = tls
        # Bytes per second a transfer is held to (0: no limit).
        self.max_rate = max_rate
        # False: passive mode refused (EPSV and PASV answered 550), so data
        # connections come only from active mode (EPRT, PORT).
        self.passive = passive
        self._scratch_files(log, "vsftpd.log")
        self.config_path = self._file("vsftpd.conf")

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
            "pasv_enable=%s" % ("YES" if self.passive else "NO"),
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
            "anon_max_rate=%d" % self.max_rate,
        ] + self._tls_config() + [""])

    def _tls_config(self):
        if self.tls is None:
            return []
        cert, key = self.tls
        return [
            "ssl_enable=YES",
            "allow_anon_ssl=YES",
            "force_anon_logins_ssl=YES",
            "force_anon_data_ssl=YES",
            "require_ssl_reuse=YES",
            "ssl_ciphers=HIGH",
            "rsa_cert_file=" + str(cert),
            "rsa_private_key_file=" + str(key),
        ]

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

    def _prepare(self):
        os.makedirs(SECURE_CHROOT_DIR, mode=0o755, exist_ok=True)
        self._prepare_root()
        with open(self.config_path, "w") as f:
            f.write(self._config())

    def _argv(self):
        return [VSFTPD, self.config_path]

    # --- the log, read as harness.FtpServer reads its own -------------------------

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
