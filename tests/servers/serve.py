#!/usr/bin/python3
"""Starts one test server for the tests of another language, through the
same launchers the Python tests use (harness.FtpServer, vsftpd.VsftpdServer,
proftpd.ProftpdServer, pureftpd.PureftpdServer).

    serve.py --kind pyftpdlib|vsftpd|proftpd|pureftpd --root DIR [--host ADDRESS|auto]
             [--port N] [--uploads] [-- ARGUMENTS OF ftpserver.py ...]

It prints "READY <host> <port>" once the server listens, or "FAILED
<reason>" and exits 1, and then takes commands on standard input:

    events   prints the server's log so far, one event a line, the same for
             both servers, and then "END":
                 CONNECT <sid>
                 CMD <sid> <verb>[ <argument>]
                 REPLY <sid> <text>
                 LOGON <sid> <user>
                 DISCONNECT <sid>   (pyftpdlib and proftpd)
             (pure-ftpd logs no commands: its list is empty)
             (a CR or LF inside a text shows as \\r or \\n)
    stop     stops the server and exits; so does the end of standard input.

--host auto gives the server an address 127.0.x.y of its own (x from 2 to
250, from a random start; it moves on while an address is taken), for a
server on a fixed port: the session always dials 21, or 1555 for a proxy.
"""

import argparse
import os
import sys

sys.path.insert(0, os.path.dirname(os.path.abspath(__file__)))

from harness import AddressPool, FtpServer, ServerError, start_server  # noqa: E402
import proftpd  # noqa: E402
import pureftpd  # noqa: E402
import vsftpd  # noqa: E402

# The C++ tests' range; the end-to-end suite's is 127.1.0.0 and up, the
# package test's and the benchmarks' 127.0.0.x.
POOL = AddressPool(0, range(2, 251))


def parse(argv):
    p = argparse.ArgumentParser(description="One test server on standard input and output.")
    p.add_argument("--kind", choices=["pyftpdlib", "vsftpd", "proftpd", "pureftpd"],
                   default="pyftpdlib")
    p.add_argument("--root", required=True)
    p.add_argument("--host", default="auto")
    p.add_argument("--port", type=int, default=None)
    p.add_argument("--uploads", action="store_true", help="vsftpd: anonymous uploads below incoming/")
    p.add_argument("server_args", nargs="*", help="pyftpdlib: arguments of ftpserver.py")
    return p.parse_args(argv)


def launch(args):
    host = None if args.host == "auto" else args.host
    if args.kind == "vsftpd":
        if args.server_args:
            raise ServerError("vsftpd takes no server arguments: %s" % args.server_args)
        return start_server(vsftpd.VsftpdServer, host=host, pool=POOL, root=args.root,
                            port=21 if args.port is None else args.port, uploads=args.uploads)
    if args.kind in ("proftpd", "pureftpd"):
        if args.server_args or args.uploads:
            raise ServerError("%s takes no server arguments" % args.kind)
        make = proftpd.ProftpdServer if args.kind == "proftpd" else pureftpd.PureftpdServer
        return start_server(make, host=host, pool=POOL, root=args.root,
                            port=21 if args.port is None else args.port)
    return start_server(FtpServer, host=host, pool=POOL, root=args.root,
                        port=0 if args.port is None else args.port, extra_args=args.server_args)


def main(argv=None):
    args = parse(argv)
    try:
        srv = launch(args)
    except (ServerError, OSError, ValueError) as err:
        print("FAILED %s" % str(err).replace("\n", " "), flush=True)
        return 1
    try:
        print("READY %s %d" % (srv.host, srv.port), flush=True)
        for line in sys.stdin:
            command = line.strip()
            if command == "events":
                for event in srv.event_lines():
                    print(event)
                print("END", flush=True)
            elif command == "stop":
                break
    finally:
        srv.stop()
    return 0


if __name__ == "__main__":
    sys.exit(main())
