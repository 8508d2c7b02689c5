"""Where the servers that tools/ftpd unpacks (proftpd, pure-ftpd) are, and
what they share: the accounts they serve.

Debian's FTP server packages conflict with one another, so these two are not
installed: their packages are unpacked into build/ftpd of the source tree
(PELMOR_FTPD_DIR names another place), and the tests start the servers from
there as children of their own.
"""

import grp
import os
import pwd
import subprocess

HERE = os.path.dirname(os.path.abspath(__file__))
DIR = os.environ.get("PELMOR_FTPD_DIR") or os.path.join(HERE, "..", "..", "build", "ftpd")
UNPACK_HINT = "run tools/ftpd (as root) to unpack it"


def path(relative):
    return os.path.join(os.path.abspath(DIR), relative)


def available(*files):
    return all(os.access(path(f), os.R_OK) for f in files)


def crypted(password):
    """password as crypt(3) checks it (SHA-512)."""
    return subprocess.run(["/usr/bin/openssl", "passwd", "-6", "-stdin"], input=password.encode(),
                          stdout=subprocess.PIPE, check=True).stdout.decode().strip()


def account(as_root="ftp"):
    """The system user (name, uid, group name, gid) that the sessions act
    as: as_root when the tests run as root, else the user running them."""
    user = pwd.getpwnam(as_root) if os.geteuid() == 0 else pwd.getpwuid(os.geteuid())
    return user.pw_name, user.pw_uid, grp.getgrgid(user.pw_gid).gr_name, user.pw_gid


def parse_users(users, root):
    """"NAME:PASSWORD[:HOME]" texts as (name, password, home); HOME is the
    root when not given."""
    out = []
    for user in users:
        name, password, *rest = user.split(":", 2)
        out.append((name, password, rest[0] if rest else str(root)))
    return out
