"""Fixtures of the end-to-end suite.

The command line has no port, so every server listens on port 21 (1555 for a
proxy) of a loopback address of its own: 127.W.x.y, W telling the xdist
worker, x.y counting up from a random start within the worker.  A server
whose address is taken (another run of the suite) moves to the next one.
"""

import os
import random
import sys

import pytest

sys.path.insert(0, os.path.join(os.path.dirname(os.path.abspath(__file__)), "..", "servers"))

import ftpd  # noqa: E402
import harness  # noqa: E402
from harness import FtpServer  # noqa: E402
import proftpd  # noqa: E402
import pureftpd  # noqa: E402
import runner  # noqa: E402
import vsftpd  # noqa: E402

FTP_PORT = 21
PROXY_PORT = 1555


def pytest_configure(config):
    config.addinivalue_line("markers", "large: files of 2 GiB and more")


def _worker_octet():
    worker = os.environ.get("PYTEST_XDIST_WORKER", "")
    index = int(worker[2:]) + 1 if worker.startswith("gw") and worker[2:].isdigit() else 0
    return 1 + index % 254


_POOL = harness.AddressPool(_worker_octet())


def next_address():
    return _POOL.next()


SERVER_KINDS = ["pyftpdlib", "vsftpd"]
# Every kind start_server() knows: the launcher and the test that it can run.
LAUNCHERS = {
    "pyftpdlib": (FtpServer, lambda: True),
    "vsftpd": (vsftpd.VsftpdServer, vsftpd.available),
    "proftpd": (proftpd.ProftpdServer, proftpd.available),
    "pureftpd": (pureftpd.PureftpdServer, pureftpd.available),
}


def start_server(host=None, port=FTP_PORT, kind="pyftpdlib", **kw):
    """A started server on host (default: a fresh loopback address): our
    pyftpdlib server (FtpServer), or vsftpd, proftpd or pure-ftpd, each with
    the arguments of its class."""
    return harness.start_server(LAUNCHERS[kind][0], host=host, pool=_POOL, port=port, **kw)


def require_server(kind):
    """Skips the test when the server of that kind is not there to run."""
    if not LAUNCHERS[kind][1]():
        pytest.skip("%s is not installed%s" % (
            kind, "; " + ftpd.UNPACK_HINT if kind in ("proftpd", "pureftpd") else ""))


def payload(size, variant=0):
    """size bytes holding every byte value (when size allows); the same for the same variant."""
    rnd = random.Random(variant)
    head = bytes(range(256))[:size]
    return head + rnd.randbytes(size - len(head))


class Site:
    """A test's world: the server's root, the directory the command runs
    in, and the servers it started."""

    def __init__(self, tmp_path):
        self.root = tmp_path / "root"
        self.out = tmp_path / "out"
        self.root.mkdir()
        self.out.mkdir()
        self.servers = []

    def put(self, name, data):
        path = self.root / name
        path.parent.mkdir(parents=True, exist_ok=True)
        path.write_bytes(data)
        return data

    def server(self, host=None, port=FTP_PORT, root="site", kind="pyftpdlib", **kw):
        """A server on its own address; root "site" is self.root, None none."""
        srv = start_server(host=host, port=port, kind=kind,
                           root=self.root if root == "site" else root, **kw)
        self.servers.append(srv)
        return srv

    def run(self, args, stdin=b"", timeout=runner.DEFAULT_TIMEOUT, prefix=()):
        return runner.run_pelmor(args, stdin=stdin, timeout=timeout, cwd=self.out, prefix=prefix)

    def start(self, args):
        """The command started in the background (see runner.Started)."""
        return runner.Started(args, cwd=self.out)

    def out_files(self):
        """Every entry of the run directory (temporary files included)."""
        return {p.name: (p.read_bytes() if p.is_file() else None) for p in self.out.iterdir()}

    def stop(self):
        for srv in self.servers:
            srv.stop()


@pytest.fixture(scope="session", autouse=True)
def _binary():
    path = os.environ.get("PELMOR_BIN")
    if not path or not os.access(path, os.X_OK):
        pytest.exit("PELMOR_BIN must name the built pelmor program (got %r)" % path, returncode=4)


@pytest.fixture(scope="session", autouse=True)
def _wine_prefix(_binary, tmp_path_factory, request):
    """On Windows the launcher runs the program under wine: one prefix for
    the run (WINEPREFIX, or one in the run's base directory; xdist workers
    and the suite's files share it, the launcher locks it), made before the
    first test's clock starts."""
    if not runner.windows():
        return
    if not os.environ.get("WINEPREFIX"):
        base = tmp_path_factory.getbasetemp()
        if hasattr(request.config, "workerinput"):
            base = base.parent
        os.environ["WINEPREFIX"] = str(base / "wineprefix")
    runner.run_pelmor([], timeout=180)


@pytest.fixture
def site(tmp_path):
    s = Site(tmp_path)
    yield s
    s.stop()


@pytest.fixture(params=SERVER_KINDS)
def server_kind(request):
    """Which server a test that any FTP server must pass runs against."""
    require_server(request.param)
    return request.param
