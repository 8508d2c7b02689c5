"""Starts proftpd (unpacked by tools/ftpd, see ftpd.py) for the tests.

    with ProftpdServer(root=tmp_path / "root", host="127.0.3.4") as srv:
        ...  # connect to srv.host, port 21
        assert srv.logons() == 1

Serves root read-only to anonymous logons (any password) and to the
accounts of users ("NAME:PASSWORD[:HOME]", home the root when not given;
each is shut into its home), on port 21 of one loopback address.  Options:

    tls=(certificate, key)   mod_tls, TLS required for the logon and for
                             every data connection (certs.py makes the files)
    digest=True              mod_digest: HASH (FEAT lists it) and XCRC, XMD5,
                             XSHA1, XSHA256, XSHA512
    max_clients_per_host=N   MaxClientsPerHost: a logon beyond N from one
                             address is refused with 530
    config=[...]             more lines for the configuration

proftpd runs in the foreground as a child of the test; its session
processes act as the user running the tests.  Every
command and reply goes to a log that the same accessors as harness.FtpServer
read: connects(), logons(), commands(), replies(), event_lines(),
downloads().  The probe connection that start() makes is left out.
"""

import os
import re

import ftpd
from harness import DaemonServer

PROFTPD = "usr/sbin/proftpd"
MODULES = "usr/lib/proftpd"

# One line for each command with its reply, and a line "-" when a session
# begins and when it ends:
#   12 40188 USER 331 USER anonymous|Anonymous login ok, send your ...
#   12 40188  - |-
#   12 40188 EXIT - |-
LOG_FORMAT = "%P %{remote-port} %m %s %r|%S"
_MARKS = ("", "EXIT")
#   2026-12-25 12:48:26,078 [13198] <command:7>: dispatching CMD command
#   'XSHA256 sub/a.bin' to mod_digest.c
_DIGEST_TRACE = re.compile(r"^.*? \[(\d+)\] <command:\d+>: dispatching CMD command '(.*)' "
                           r"to mod_digest\.c$")


# proftpd checks a session's directories with the session user's rights
# before it shuts the session in, and the tests' directories lie below
# directories that only their owner may enter: the sessions act as the user
# running the tests (root, too), read-only.
SESSION_USER = "root"


def available():
    return ftpd.available(PROFTPD, MODULES + "/mod_tls.so", MODULES + "/mod_digest.so")


class ProftpdServer(DaemonServer):
    """One proftpd process serving root on host, port 21."""

    NAME = "proftpd"

    def __init__(self, root, host="127.0.0.1", port=21, users=(), tls=None, digest=False,
                 max_clients_per_host=0, config=(), log=None):
        self.host = host
        self.port = port
        self.root = str(root)
        self.users = ftpd.parse_users(users, self.root)
        self.tls = tls
        self.digest = digest
        self.max_clients_per_host = max_clients_per_host
        self.extra_config = list(config)
        self._scratch_files(log, "commands.log")
        self.config_path = self._file("proftpd.conf")

    def _config(self):
        user, _, group, _ = ftpd.account(SESSION_USER)
        lines = [
            'ServerType standalone',
            'ServerName "pelmor test proftpd"',
            'DefaultAddress ' + self.host,
            'SocketBindTight on',
            'Port %d' % self.port,
            'UseIPv6 off',
            'User ' + user,
            'Group ' + group,
            'PidFile ' + self._file("proftpd.pid"),
            'ScoreboardFile ' + self._file("proftpd.scoreboard"),
            'DelayTable none',
            'WtmpLog off',
            'UseReverseDNS off',
            'ControlsEngine off',
            'SystemLog ' + self._file("system.log"),
            'TransferLog ' + self._file("transfer.log"),
            'LogFormat pelmor "%s"' % LOG_FORMAT,
            'ExtendedLog %s ALL,CONNECT,DISCONNECT pelmor' % self.log_path,
            'ModulePath ' + ftpd.path(MODULES),
            # The accounts are this server's own, in files of its own.
            'AuthOrder mod_auth_file.c',
            'AuthUserFile ' + self._file("passwd"),
            'AuthGroupFile ' + self._file("group"),
            'RequireValidShell off',
            # Sessions may act as root (see SESSION_USER).
            'RootLogin on',
            'DefaultRoot ~',
            'AllowOverwrite off',
            # No idle cut-off within a test's life.
            'TimeoutIdle 600',
            'TimeoutNoTransfer 600',
            'TimeoutStalled 600',
            'MaxInstances 1000',
            '<Limit WRITE SITE_CHMOD>',
            '  DenyAll',
            '</Limit>',
            '<Anonymous %s>' % self.root,
            '  User ftp',
            '  Group ftp',
            '  UserAlias anonymous ftp',
            '  RootLogin on',
            '</Anonymous>',
        ]
        if self.max_clients_per_host:
            lines.append('MaxClientsPerHost %d' % self.max_clients_per_host)
        if self.digest:
            lines += [
                'LoadModule mod_digest.c',
                'DigestEngine on',
                'DigestAlgorithms crc32 md5 sha1 sha256 sha512',
                # mod_digest's commands do not reach the command log; the
                # trace of the commands dispatched to it tells them.
                'TraceLog ' + self._file("trace.log"),
                'Trace command:7',
            ]
        if self.tls is not None:
            cert, key = self.tls
            lines += [
                'LoadModule mod_tls.c',
                'TLSEngine on',
                'TLSRequired on',
                'TLSProtocol TLSv1.2 TLSv1.3',
                'TLSRSACertificateFile ' + str(cert),
                'TLSRSACertificateKeyFile ' + str(key),
                'TLSVerifyClient off',
                'TLSLog ' + self._file("tls.log"),
            ]
        return "\n".join(lines + self.extra_config + [""])

    def _prepare(self):
        _, uid, _, gid = ftpd.account(SESSION_USER)
        accounts = ["ftp:*:%d:%d::%s:/bin/false" % (uid, gid, self.root)]
        accounts += ["%s:%s:%d:%d::%s:/bin/false" % (name, ftpd.crypted(password), uid, gid, home)
                     for name, password, home in self.users]
        for name, text in (("passwd", accounts), ("group", ["ftp:x:%d:" % gid])):
            # proftpd reads no account file that others may read.
            fd = os.open(self._file(name), os.O_WRONLY | os.O_CREAT | os.O_TRUNC, 0o600)
            with os.fdopen(fd, "w") as f:
                f.write("\n".join(text) + "\n")
        with open(self.config_path, "w") as f:
            f.write(self._config())

    def _argv(self):
        return [ftpd.path(PROFTPD), "--nodaemon", "--quiet", "--config", self.config_path]

    def _in_use(self, text):
        return "Address already in use" in text or "Unable to bind" in text

    # --- the log -------------------------------------------------------------------

    def _entries(self):
        """(pid, verb, code, command, reply) of every log line but the
        probe's; verb is "" where a session begins and "EXIT" where it
        ends (see _MARKS), code "-" there."""
        out = []
        probe_pid = None
        for line in self.log_lines():
            head, _, reply = line.partition("|")
            fields = head.split(" ", 4)
            if len(fields) < 4:
                continue
            pid, port, verb, code = fields[:4]
            if probe_pid is None and port == str(self.probe_port):
                probe_pid = pid
            if pid == probe_pid:
                continue
            out.append((pid, verb, code, fields[4] if len(fields) > 4 else "", reply))
        return out

    def event_lines(self):
        """The log in the form all servers share (see serve.py)."""
        lines, started = [], set()
        for pid, verb, code, command, reply in self._entries():
            if verb in _MARKS:
                lines.append(("DISCONNECT %s" if pid in started else "CONNECT %s") % pid)
                started.add(pid)
                continue
            lines.append(("CMD %s %s" % (pid, command)).rstrip(" "))
            lines.append("REPLY %s %s %s" % (pid, code, reply))
            if verb == "PASS" and code == "230":
                lines.append("LOGON %s" % pid)
        return lines

    def commands(self, verb=None):
        """(pid, verb, argument) of every command received, or of one verb;
        with digest=True the digest commands (HASH, XSHA256, ...) come
        after all others (they are not in the command log, see
        digest_commands())."""
        out = []
        for pid, cmd, _, command, _ in self._entries():
            if cmd not in _MARKS and (verb is None or cmd.upper() == verb.upper()):
                out.append((pid, cmd.upper(), command.partition(" ")[2]))
        return out + [c for c in self.digest_commands() if verb is None or c[1] == verb.upper()]

    def digest_commands(self):
        """(pid, verb, argument) of every command mod_digest answered, in
        order, from its trace (digest=True only): the probe sent none."""
        try:
            with open(self._file("trace.log"), "rb") as f:
                lines = f.read().decode("utf-8", "surrogateescape").splitlines()
        except FileNotFoundError:
            return []
        out = []
        for line in lines:
            m = _DIGEST_TRACE.match(line)
            if m:
                verb, _, arg = m.group(2).partition(" ")
                out.append((m.group(1), verb.upper(), arg))
        return out

    def replies(self, sid=None):
        return ["%s %s" % (code, reply) for pid, verb, code, _, reply in self._entries()
                if verb not in _MARKS and (sid is None or pid == str(sid))]

    def connects(self):
        return sum(1 for line in self.event_lines() if line.startswith("CONNECT "))

    def logons(self):
        """How many logons the server accepted."""
        return sum(1 for _, verb, code, _, _ in self._entries() if verb == "PASS" and code == "230")

    def downloads(self):
        """(path, bytes) of every file sent whole, from the transfer log;
        a path below the root as "/dir/name"."""
        out = []
        try:
            with open(self._file("transfer.log"), "rb") as f:
                lines = f.read().decode("utf-8", "surrogateescape").splitlines()
        except FileNotFoundError:
            return out
        # xferlog: date (5 words), seconds, host, bytes, path, then 9 words:
        # type, action, direction, access mode, user, service, method, id,
        # status ("c" complete)
        for line in lines:
            words = line.split(" ")
            if len(words) >= 18 and words[-7] == "o" and words[-1] == "c":
                name = " ".join(words[8:-9])
                if name.startswith(self.root + "/"):
                    name = name[len(self.root):]
                out.append((name, int(words[7])))
        return out
