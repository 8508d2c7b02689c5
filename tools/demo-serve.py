#!/usr/bin/python3
"""The servers of the README's examples, kept up until Ctrl-C (tools/demo
--serve): the demo server on 127.0.0.77, port 21 (anonymous, and the
account jdoe with the password "secret"), and, where proftpd is unpacked
(tools/ftpd), the same files over required TLS on 127.0.0.78, port 21, with
a certificate that the CA in <work>/ca.pem signed.

    demo-serve.py WORK   (WORK holds ftp/pub, the demo tree)
"""

import os
import signal
import subprocess
import sys

here = os.path.dirname(os.path.abspath(__file__))
sys.path.insert(0, os.path.join(here, "..", "tests", "servers"))

import certs  # noqa: E402
import proftpd  # noqa: E402

PLAIN = "127.0.0.77"
TLS = "127.0.0.78"


def main(work):
    root = os.path.join(work, "ftp")
    plain = subprocess.Popen([sys.executable, os.path.join(here, "..", "tests", "servers", "ftpserver.py"),
                              "--host", PLAIN, "--port", "21", "--root", root, "--user", "jdoe:secret:" + root],
                             stdout=subprocess.PIPE, text=True)
    if not plain.stdout.readline().startswith("PORT"):
        sys.exit("the demo server did not start on %s, port 21 (root is needed for port 21)" % PLAIN)
    print("Demo server: %s, port 21: anonymous (. .) and jdoe (password secret), files under pub/" % PLAIN)
    secure = None
    if proftpd.available():
        ca = certs.CertificateAuthority(os.path.join(work, "ca"))
        os.replace(ca.cert, os.path.join(work, "ca.pem"))
        ca.cert = os.path.join(work, "ca.pem")
        secure = proftpd.ProftpdServer(root=root, host=TLS, users=["jdoe:secret"], tls=ca.issue("server", [TLS]))
        secure.start()
        print("TLS server:  %s, port 21: jdoe (password secret), TLS required; its CA: %s" % (TLS, ca.cert))
    else:
        print("No TLS server: proftpd is not unpacked (tools/ftpd unpacks it)")
    print("Up until Ctrl-C.", flush=True)
    try:
        signal.pause()
    except KeyboardInterrupt:
        pass
    finally:
        plain.terminate()
        plain.wait(10)
        if secure is not None:
            secure.stop()


def stop(signum, frame):
    raise KeyboardInterrupt


if __name__ == "__main__":
    signal.signal(signal.SIGTERM, stop)
    signal.signal(signal.SIGHUP, stop)
    main(sys.argv[1])
