"""Fixtures for running the Windows build of pelmor under wine.

The program is tests/wine/run-pelmor.sh's: PELMOR_EXE, or build/windows/pelmor.exe
in this tree.  Each test run gets one wine prefix of its own, made once and
shared by pytest-xdist's workers.  FTP servers are tests/servers/ftpserver.py
processes on loopback addresses of their own, on port 21: the Windows Internet
service reaches a server on its default port when the command passes none.
"""

import os
import shutil
import socket
import subprocess

import pytest

from wine_support import (EXE, FTP_PORT, HERE, PREFIX_TIMEOUT, RUN_TIMEOUT, RUNNER,
                          FtpServer, Run, ServerError, random_loopback)


def pytest_collection_modifyitems(config, items):
    reason = None
    if shutil.which("wine") is None:
        reason = "wine is not installed"
    elif not os.path.isfile(EXE):
        reason = "no pelmor.exe at %s (build the windows preset or set PELMOR_EXE)" % EXE
    if reason is None:
        return
    # The hook sees every test of the run; only these ones need the program.
    for item in items:
        if str(item.path).startswith(HERE + os.sep):
            item.add_marker(pytest.mark.skip(reason=reason))


@pytest.fixture(scope="session")
def wine_prefix(tmp_path_factory, request):
    # Under xdist every worker has a base directory of its own inside the
    # run's; the prefix lives in the run's, and run-pelmor.sh locks it.
    base = tmp_path_factory.getbasetemp()
    if hasattr(request.config, "workerinput"):
        base = base.parent
    prefix = str(base / "wineprefix")
    env = dict(os.environ, WINEPREFIX=prefix, PELMOR_EXE=EXE)
    # A run with no arguments prints the usage text; it is here to make
    # the prefix before the first test's clock starts.
    subprocess.run([RUNNER], env=env, stdin=subprocess.DEVNULL, stdout=subprocess.DEVNULL,
                   stderr=subprocess.DEVNULL, timeout=PREFIX_TIMEOUT, check=False)
    return prefix


@pytest.fixture
def pelmor(wine_prefix, tmp_path):
    """Runs the program in tmp_path: pelmor(*args, stdin=b"") -> Run."""
    env = dict(os.environ, WINEPREFIX=wine_prefix, PELMOR_EXE=EXE)

    def run(*args, stdin=b"", cwd=None, timeout=RUN_TIMEOUT):
        done = subprocess.run([RUNNER, *args], input=stdin, capture_output=True,
                              cwd=str(cwd or tmp_path), env=env, timeout=timeout)
        return Run(done.returncode, done.stdout, done.stderr)

    return run


@pytest.fixture
def ftp_server():
    """Starts servers: ftp_server(root=..., host=None, port=21, **harness
    options) -> a started FtpServer.  Without a host it picks a loopback
    address that is free on that port.  All are stopped after the test."""
    started = []

    def start(host=None, port=FTP_PORT, **options):
        tries = 1 if host is not None else 20
        last = None
        for _ in range(tries):
            server = FtpServer(host=host or random_loopback(), port=port, **options)
            try:
                server.start()
            except ServerError as err:
                last = err
                continue
            started.append(server)
            return server
        raise last

    yield start
    for server in started:
        server.stop()


@pytest.fixture
def unused_loopback():
    """A loopback address with nothing listening on the FTP port."""
    for _ in range(20):
        host = random_loopback()
        with socket.socket() as probe:
            probe.settimeout(1)
            if probe.connect_ex((host, FTP_PORT)) != 0:
                return host
    pytest.fail("no loopback address without an FTP server")
