"""Test certificates made with the openssl command: a CA of the test's own
and server certificates it signs (right name, wrong name, expired), and one
from a second CA that nothing trusts."""

import os
import subprocess

OPENSSL = "/usr/bin/openssl"


def _run(*args, cwd):
    subprocess.run([OPENSSL, *args], cwd=cwd, check=True, stdin=subprocess.DEVNULL,
                   stdout=subprocess.DEVNULL, stderr=subprocess.PIPE)


class CertificateAuthority:
    """A CA in directory, with ca.pem (its certificate) and ca.key."""

    def __init__(self, directory, name="pelmor test CA"):
        self.dir = str(directory)
        os.makedirs(self.dir, exist_ok=True)
        self.cert = os.path.join(self.dir, "ca.pem")
        self.key = os.path.join(self.dir, "ca.key")
        _run("req", "-x509", "-newkey", "rsa:2048", "-nodes", "-keyout", self.key, "-out", self.cert,
             "-days", "2", "-subj", "/CN=" + name,
             "-addext", "basicConstraints=critical,CA:TRUE",
             "-addext", "keyUsage=critical,keyCertSign,cRLSign", cwd=self.dir)

    def issue(self, stem, names, expired=False):
        """A server certificate for names (IP addresses or host names):
        yields (certificate path, key path)."""
        key = os.path.join(self.dir, stem + ".key")
        csr = os.path.join(self.dir, stem + ".csr")
        cert = os.path.join(self.dir, stem + ".pem")
        ext = os.path.join(self.dir, stem + ".ext")
        alt = ",".join(("IP:" if _is_ip(n) else "DNS:") + n for n in names)
        with open(ext, "w") as f:
            f.write("subjectAltName=%s\nextendedKeyUsage=serverAuth\n"
                    "basicConstraints=CA:FALSE\n" % alt)
        _run("req", "-newkey", "rsa:2048", "-nodes", "-keyout", key, "-out", csr,
             "-subj", "/CN=" + names[0], cwd=self.dir)
        # An expired certificate ends a day before it was made.
        dates = ["-days", "-1" if expired else "2"]
        _run("x509", "-req", "-in", csr, "-CA", self.cert, "-CAkey", self.key, "-CAcreateserial",
             "-out", cert, "-extfile", ext, *dates, cwd=self.dir)
        return cert, key


def _is_ip(name):
    return name.replace(".", "").isdigit() or ":" in name
