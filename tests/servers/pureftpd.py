"""Starts pure-ftpd (unpacked by tools/ftpd, see ftpd.py) for the tests.

    with PureftpdServer(root=tmp_path / "root", host="127.0.3.4") as srv:
        ...  # connect to srv.host, port 21
        assert srv.downloads() == [("/f", 6)]

Serves root read-only to anonymous logons and to the accounts of users
("NAME:PASSWORD[:HOME]", home the root when not given), each shut into its
root, on port 21 of one loopback address.  tls=(certificate, key) requires
TLS for the logon and for every data connection (certs.py makes the files);
args=[...] adds options of pure-ftpd's command line (e.g. "-c", "4" for at
most 4 clients).

pure-ftpd logs its commands to syslog only: what the tests can read is the
transfer log, downloads().  It takes an anonymous logon's root from the
directory named after the address it was reached at in its virtual-host
directory (/etc/pure-ftpd/pure-ftpd/<address>): start() links that name to
root, stop() removes the link.  Its sessions act as the user "ftp".
"""

import os
import subprocess
import urllib.parse

import ftpd
from harness import DaemonServer

PURE_FTPD = "usr/sbin/pure-ftpd"
PURE_PW = "usr/bin/pure-pw"
VHOST_DIR = "/etc/pure-ftpd/pure-ftpd"


def available():
    return ftpd.available(PURE_FTPD, PURE_PW)


class PureftpdServer(DaemonServer):
    """One pure-ftpd process serving root on host, port 21."""

    NAME = "pure-ftpd"

    def __init__(self, root, host="127.0.0.1", port=21, users=(), tls=None, args=(), log=None):
        self.host = host
        self.port = port
        self.root = str(root)
        self.users = ftpd.parse_users(users, self.root)
        self.tls = tls
        self.extra_args = list(args)
        self._scratch_files(log, "transfer.log")
        self._vhost = os.path.join(VHOST_DIR, host)

    def _prepare(self):
        os.makedirs(VHOST_DIR, exist_ok=True)
        if os.path.islink(self._vhost):
            os.unlink(self._vhost)
        os.symlink(self.root, self._vhost)
        _, uid, _, gid = ftpd.account()
        # pure-pw's own file: name:hash:uid:gid:gecos:home/./ and 12 fields
        # of limits left empty ("/./" shuts the user into the home).
        with open(self._file("users.passwd"), "w") as f:
            for name, password, home in self.users:
                f.write("%s:%s:%d:%d::%s/./%s\n" % (name, ftpd.crypted(password), uid, gid,
                                                   home.rstrip("/"), ":" * 12))
        subprocess.run([ftpd.path(PURE_PW), "mkdb", self._file("users.pdb"),
                        "-f", self._file("users.passwd")],
                       check=True, stdin=subprocess.DEVNULL, capture_output=True)

    def _argv(self):
        argv = [ftpd.path(PURE_FTPD),
                "--bind", "%s,%d" % (self.host, self.port),
                "--ipv4only",
                "--dontresolve",
                "--chrooteveryone",
                "--login", "puredb:" + self._file("users.pdb"),
                "--minuid", "1",
                "--anonymouscantupload",
                "--maxclientsnumber", "1000",
                "--maxclientsperip", "1000",
                "--maxidletime", "10",
                "--syslogfacility", "none",
                "--pidfile", self._file("pure-ftpd.pid"),
                "--altlog", "clf:" + self.log_path]
        if self.tls is not None:
            cert, key = self.tls
            # 3: the logon and every data connection in TLS.
            argv += ["--tls", "3", "--certfile", "%s,%s" % (cert, key)]
        return argv + self.extra_args

    def _in_use(self, text):
        return "Address already in use" in text or "Unable to" in text and "bind" in text

    def _stopped(self):
        try:
            if os.readlink(self._vhost) == self.root:
                os.unlink(self._vhost)
        except OSError:
            pass

    # --- the log -------------------------------------------------------------------

    def event_lines(self):
        """No commands are logged (see the module's text)."""
        return []

    def downloads(self):
        """(path, bytes) of every file sent whole, from the transfer log
        (common log format): a path below the root as "/dir/name"."""
        out = []
        for line in self.log_lines():
            # 127.0.0.1 - anonymous [25/Dec/2026:12:48:00 +0000] "GET /f" 200 6
            try:
                request, status = line.split('"', 2)[1:]
            except ValueError:
                continue
            method, _, name = request.partition(" ")
            code, _, size = status.strip().partition(" ")
            if method == "GET" and code == "200":
                # Anonymous logons' files are named "<address>:/dir/name".
                name = urllib.parse.unquote(name)
                for head in (self.host + ":", self.root):
                    if name.startswith(head + "/"):
                        name = name[len(head):]
                out.append((name, int(size)))
        return out
