"""The Debian package, built with cpack from a finished build tree.

The package is unpacked with dpkg -x into a scratch root, and what it holds
is used from there as a user would: the program retrieves a file from a
loopback server, the manual page renders, and a separate CMake project finds
the library with find_package(pelmor) and retrieves a file through it.

Run by CTest, which passes the build tree and tools in the environment:
PELMOR_BUILD_DIR, PELMOR_CPACK, PELMOR_CMAKE, PELMOR_CXX, PELMOR_PYTHON,
PELMOR_TEST_SERVER and, for multi-configuration trees, PELMOR_BUILD_CONFIG.
"""

import glob
import gzip
import os
import random
import re
import selectors
import shutil
import subprocess
import textwrap
import time
from pathlib import Path

import pytest

SERVER_HOST = "127.0.0.240"
# The command has no port argument: it logs on at the standard FTP port.
SERVER_PORT = 21
READY_TIMEOUT = 20
BLOCK = 16384
# Three full blocks and a short one, with bytes that a text-mode stream or a
# line-oriented copy would change.
DATA_SIZE = 3 * BLOCK + 1234
SOURCE_DIR = Path(__file__).resolve().parents[2]


def setting(name, default=None):
    value = os.environ.get(name, default)
    if not value:
        pytest.fail("%s is not set; run this test through CTest" % name)
    return value


def run(args, timeout, **kwargs):
    """Runs a command to completion and yields its CompletedProcess."""
    return subprocess.run(args, stdout=subprocess.PIPE, stderr=subprocess.PIPE,
                          timeout=timeout, **kwargs)


def check(result, what):
    assert result.returncode == 0, "%s failed (%d):\n%s\n%s" % (
        what, result.returncode, result.stdout.decode(errors="replace"),
        result.stderr.decode(errors="replace"))
    return result


def clean_environment():
    """The environment without anything that would let the unpacked
    program find libraries or files of the build tree."""
    env = {k: v for k, v in os.environ.items()
           if not k.startswith("LD_") and k not in ("CMAKE_PREFIX_PATH",)}
    env["LC_ALL"] = "C.UTF-8"
    return env


# --- fixtures -----------------------------------------------------------------

@pytest.fixture(scope="module")
def deb(tmp_path_factory):
    build = Path(setting("PELMOR_BUILD_DIR"))
    out = tmp_path_factory.mktemp("cpack")
    args = [setting("PELMOR_CPACK", shutil.which("cpack")), "-G", "DEB",
            "--config", str(build / "CPackConfig.cmake"), "-B", str(out)]
    config = os.environ.get("PELMOR_BUILD_CONFIG")
    if config:
        args += ["-C", config]
    check(run(args, timeout=300), "cpack")
    debs = sorted(out.glob("*.deb"))
    assert len(debs) == 1, "cpack made %s" % [d.name for d in debs]
    return debs[0]


@pytest.fixture(scope="module")
def root(deb, tmp_path_factory):
    scratch = tmp_path_factory.mktemp("root")
    check(run(["dpkg-deb", "-x", str(deb), str(scratch)], timeout=60), "dpkg-deb -x")
    return scratch


@pytest.fixture(scope="module")
def server(tmp_path_factory):
    """A loopback FTP server with anonymous logon, serving one binary file.
    Yields (host, name of the file, its bytes)."""
    files = tmp_path_factory.mktemp("ftproot")
    data = random.Random(240).randbytes(DATA_SIZE - 4) + b"\r\n\n\x1a"
    (files / "data.bin").write_bytes(data)

    python = setting("PELMOR_PYTHON", "/usr/bin/python3")
    script = setting("PELMOR_TEST_SERVER",
                     str(SOURCE_DIR / "tests" / "servers" / "ftpserver.py"))
    proc = subprocess.Popen(
        [python, script, "--host", SERVER_HOST, "--port", str(SERVER_PORT),
         "--root", str(files)],
        stdout=subprocess.PIPE, stderr=subprocess.PIPE)
    try:
        line = b""
        deadline = time.monotonic() + READY_TIMEOUT
        with selectors.DefaultSelector() as sel:
            sel.register(proc.stdout, selectors.EVENT_READ)
            while not line.endswith(b"\n") and time.monotonic() < deadline:
                if not sel.select(timeout=max(0.0, deadline - time.monotonic())):
                    break
                chunk = os.read(proc.stdout.fileno(), 1)
                if not chunk:
                    break
                line += chunk
        if not line.startswith(b"PORT "):
            proc.kill()
            _, err = proc.communicate(timeout=10)
            pytest.fail("the FTP server did not start on %s:%d: %r %s"
                        % (SERVER_HOST, SERVER_PORT, line, err.decode(errors="replace")))
        yield SERVER_HOST, "data.bin", data
    finally:
        if proc.poll() is None:
            proc.terminate()
            try:
                proc.wait(timeout=10)
            except subprocess.TimeoutExpired:
                proc.kill()
                proc.wait(timeout=10)


# --- the package itself -----------------------------------------------------------

def control_field(deb, name):
    return check(run(["dpkg-deb", "-f", str(deb), name], timeout=30),
                 "dpkg-deb -f").stdout.decode().strip()


def test_control_fields(deb):
    assert control_field(deb, "Package") == "pelmor"
    assert control_field(deb, "Version").startswith("1.0")
    assert control_field(deb, "Section") == "net"
    assert control_field(deb, "Description").splitlines()[0] == "Read a file from an FTP server"
    assert re.fullmatch(r".+ <[^<>@\s]+@[^<>\s]+>", control_field(deb, "Maintainer"))
    # The program is linked with the shared libcurl: its runtime package
    # must come along.
    depends = [d.strip() for d in control_field(deb, "Depends").split(",")]
    assert any(re.match(r"libcurl4(-\w+)?\b", d) for d in depends), depends


# Paths, relative to the root, that the package must hold.
EXPECTED_FILES = [
    "usr/bin/pelmor",
    "usr/include/pelmor/session/ftpsession.h",
    "usr/include/pelmor/inet/inet.h",
    "usr/lib*/libpelmor_session.a",
    "usr/lib*/libpelmor_inet.a",
    "usr/lib*/cmake/pelmor/pelmorConfig.cmake",
    "usr/lib*/cmake/pelmor/pelmorConfigVersion.cmake",
    "usr/lib*/cmake/pelmor/pelmorTargets.cmake",
    "usr/share/man/man1/pelmor.1.gz",
    "usr/share/doc/pelmor/README.md",
]


@pytest.mark.parametrize("pattern", EXPECTED_FILES)
def test_package_holds(root, pattern):
    # Libraries go to usr/lib or a multiarch directory below it.
    matches = set(glob.glob(str(root / pattern)))
    matches |= set(glob.glob(str(root / pattern.replace("usr/lib*/", "usr/lib/*/"))))
    assert len(matches) == 1, "%s: %s" % (pattern, sorted(matches))


def test_package_holds_nothing_from_the_build(deb, root):
    listing = check(run(["dpkg-deb", "-c", str(deb)], timeout=30), "dpkg-deb -c").stdout.decode()
    paths = [line.split()[-1] for line in listing.splitlines()]
    assert paths and all(p.startswith("./usr/") or p == "./" for p in paths), paths
    # The CMake package must be relocatable: it finds everything relative to
    # where it was unpacked, never in the trees it was built from.
    trees = [str(Path(setting("PELMOR_BUILD_DIR")).resolve()), str(SOURCE_DIR)]
    cmake_files = list(root.rglob("*.cmake"))
    assert cmake_files
    for path in cmake_files:
        text = path.read_text()
        for tree in trees:
            assert tree not in text, "%s names %s" % (path, tree)


def test_installed_program_finds_its_libraries(root):
    program = root / "usr/bin/pelmor"
    assert os.access(program, os.X_OK)
    dynamic = check(run(["readelf", "-d", str(program)], timeout=30), "readelf").stdout.decode()
    assert "RPATH" not in dynamic and "RUNPATH" not in dynamic, dynamic
    libs = check(run(["ldd", str(program)], timeout=30, env=clean_environment()), "ldd").stdout.decode()
    assert "not found" not in libs, libs
    assert re.search(r"^\s*libcurl[-\w]*\.so\.4 => /", libs, re.M), libs


def test_installed_manual_page_is_the_source(root):
    installed = gzip.decompress((root / "usr/share/man/man1/pelmor.1.gz").read_bytes())
    assert installed == (SOURCE_DIR / "man" / "pelmor.1").read_bytes()


RENDERERS = [
    pytest.param(["man", "-P", "cat", "-l"], id="man"),
    pytest.param(["mandoc", "-T", "utf8"], id="mandoc"),
]


@pytest.mark.parametrize("renderer", RENDERERS)
def test_installed_manual_page_renders(root, renderer):
    if shutil.which(renderer[0]) is None:
        pytest.skip("%s is not installed" % renderer[0])
    env = clean_environment()
    env["MANWIDTH"] = "80"
    page = root / "usr/share/man/man1/pelmor.1.gz"
    text = check(run(renderer + [str(page)], timeout=60, env=env), renderer[0]).stdout.decode()
    # Renderers embolden with backspaces when the output is not a terminal.
    text = re.sub(r".\x08", "", text)
    assert re.search(r"^NAME\n\s+pelmor\s+\S+\s+read a file from an FTP server$", text, re.M), text
    for heading in ("SYNOPSIS", "DESCRIPTION", "EXIT STATUS", "FILES", "EXAMPLES",
                    "DIAGNOSTICS", "SEE ALSO"):
        assert re.search(r"^%s$" % heading, text, re.M), heading
    assert "pelmor [-pproxy] server id password [input [output]]" in text


# --- using what was installed ----------------------------------------------------

def test_installed_program_retrieves_a_file(root, server, tmp_path):
    host, name, data = server
    result = run([str(root / "usr/bin/pelmor"), host, ".", ".", name, "copy.bin"],
                 timeout=60, cwd=tmp_path, env=clean_environment())
    out = result.stdout.decode(errors="replace")
    assert result.returncode == 0, out + result.stderr.decode(errors="replace")
    assert re.fullmatch(r"Connecting to %s, username anonymous\nOpening %s\n\.+done\n"
                        % (re.escape(host), re.escape(name)), out), out
    assert (tmp_path / "copy.bin").read_bytes() == data
    assert sorted(p.name for p in tmp_path.iterdir()) == ["copy.bin"]


CONSUMER_CMAKE = """\
cmake_minimum_required(VERSION 3.25)
project(consumer LANGUAGES CXX)
set(CMAKE_CXX_STANDARD 17)
find_package(pelmor 1.0 REQUIRED)
add_executable(consumer main.cpp)
# The public headers must build warning-free in a strict project.
target_compile_options(consumer PRIVATE -Wall -Wextra -Werror)
target_link_libraries(consumer PRIVATE pelmor::pelmor_session)
"""

CONSUMER_MAIN = r"""
#include <stdio.h>

#include <session/ftpsession.h>

static int Sink(const void* pBlock, int nLength, void* pContext) {
    return fwrite(pBlock, 1, (size_t)nLength, (FILE*)pContext) == (size_t)nLength;
}

static int Status(const char* pszMessage) {
    fprintf(stderr, "%s\n", pszMessage);
    return 1;
}

// consumer <server> <remote> <local>: anonymous retrieval through the library.
int main(int argc, char** argv) {
    if (argc != 4) return 3;
    CFtpSession session;
    session.m_pfnStatus = Status;
    FILE* pOut = fopen(argv[3], "wb");
    if (pOut == NULL) return 3;
    int bOk = session.GetFile(argv[2], Sink, pOut, argv[1], "anonymous", "", NULL);
    session.Close();
    if (fclose(pOut) != 0) bOk = 0;
    return bOk ? 0 : 1;
}
"""


def test_consumer_project_finds_and_uses_the_library(root, server, tmp_path):
    cmake = setting("PELMOR_CMAKE", shutil.which("cmake"))
    source = tmp_path / "consumer"
    build = tmp_path / "consumer-build"
    source.mkdir()
    (source / "CMakeLists.txt").write_text(CONSUMER_CMAKE)
    (source / "main.cpp").write_text(textwrap.dedent(CONSUMER_MAIN))

    env = clean_environment()
    configure = [cmake, "-S", str(source), "-B", str(build),
                 "-DCMAKE_PREFIX_PATH=%s" % (root / "usr"),
                 "-DCMAKE_FIND_PACKAGE_NO_PACKAGE_REGISTRY=ON",
                 "-DCMAKE_BUILD_TYPE=Release"]
    if os.environ.get("PELMOR_CXX"):
        configure.append("-DCMAKE_CXX_COMPILER=%s" % os.environ["PELMOR_CXX"])
    check(run(configure, timeout=120, env=env), "configuring the consumer")
    cache = (build / "CMakeCache.txt").read_text()
    found = re.search(r"^pelmor_DIR:PATH=(.*)$", cache, re.M)
    assert found and Path(found.group(1)).resolve().is_relative_to(root.resolve()), found
    check(run([cmake, "--build", str(build)], timeout=300, env=env), "building the consumer")

    host, name, data = server
    result = run([str(build / "consumer"), host, name, str(tmp_path / "copy.bin")],
                 timeout=60, env=env)
    assert result.returncode == 0, result.stderr.decode(errors="replace")
    assert (tmp_path / "copy.bin").read_bytes() == data
