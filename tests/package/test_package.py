"""The Debian packages, built with cpack from a finished build tree.

cpack makes two packages, as Debian splits them: pelmor (the program and its
manual page) and libpelmor-dev (the headers, the static libraries and the
CMake package).  They are unpacked with dpkg -x into a scratch root, and
what they hold is used from there as a user would: the program retrieves a
file from a loopback server, the manual page renders, the README's example
builds with -I<prefix>/include, and a separate CMake project finds the
library with find_package(pelmor) and retrieves a file through it, linked
beside a stand-in for a Windows compatibility library.

Run by CTest, which passes the build tree and tools in the environment:
PELMOR_BUILD_DIR, PELMOR_CPACK, PELMOR_CMAKE, PELMOR_CXX, PELMOR_PYTHON and,
for multi-configuration trees, PELMOR_BUILD_CONFIG.
"""

import glob
import gzip
import json
import os
import random
import re
import shutil
import subprocess
import sys
import textwrap
from pathlib import Path

import pytest

SOURCE_DIR = Path(__file__).resolve().parents[2]
sys.path.insert(0, str(SOURCE_DIR / "tests" / "servers"))

from harness import AddressPool, FtpServer, start_server  # noqa: E402

# The command has no port argument: it logs on at the standard FTP port, on
# an address of this test's own (127.0.1.x).
SERVER_PORT = 21
POOL = AddressPool(0, [1])
BLOCK = 16384
# Three full blocks and a short one, with bytes that a text-mode stream or a
# line-oriented copy would change.
DATA_SIZE = 3 * BLOCK + 1234

PACKAGES = ["pelmor", "libpelmor-dev"]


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


def find_one(root, pattern):
    """The one path below root that pattern names; libraries go to usr/lib
    or a multiarch directory below it."""
    matches = set(glob.glob(str(root / pattern)))
    matches |= set(glob.glob(str(root / pattern.replace("usr/lib*/", "usr/lib/*/"))))
    assert len(matches) == 1, "%s: %s" % (pattern, sorted(matches))
    return Path(matches.pop())


# --- fixtures -----------------------------------------------------------------

@pytest.fixture(scope="module")
def debs(tmp_path_factory):
    """{package name: its .deb}"""
    build = Path(setting("PELMOR_BUILD_DIR"))
    out = tmp_path_factory.mktemp("cpack")
    args = [setting("PELMOR_CPACK", shutil.which("cpack")), "-G", "DEB",
            "--config", str(build / "CPackConfig.cmake"), "-B", str(out)]
    config = os.environ.get("PELMOR_BUILD_CONFIG")
    if config:
        args += ["-C", config]
    check(run(args, timeout=300), "cpack")
    made = sorted(out.glob("*.deb"))
    names = {check(run(["dpkg-deb", "-f", str(d), "Package"], timeout=30),
                   "dpkg-deb -f").stdout.decode().strip(): d for d in made}
    assert sorted(names) == sorted(PACKAGES), "cpack made %s" % [d.name for d in made]
    return names


@pytest.fixture(scope="module")
def roots(debs, tmp_path_factory):
    """{package name: a scratch root holding that package alone}"""
    out = {}
    for name, deb in debs.items():
        out[name] = tmp_path_factory.mktemp("root-" + name)
        check(run(["dpkg-deb", "-x", str(deb), str(out[name])], timeout=60), "dpkg-deb -x")
    return out


@pytest.fixture(scope="module")
def root(debs, tmp_path_factory):
    """A scratch root with both packages unpacked, as after installing both."""
    scratch = tmp_path_factory.mktemp("root")
    for deb in debs.values():
        check(run(["dpkg-deb", "-x", str(deb), str(scratch)], timeout=60), "dpkg-deb -x")
    return scratch


@pytest.fixture(scope="module")
def server(tmp_path_factory):
    """A loopback FTP server with anonymous logon, serving one binary file.
    Yields (host, name of the file, its bytes)."""
    files = tmp_path_factory.mktemp("ftproot")
    data = random.Random(240).randbytes(DATA_SIZE - 4) + b"\r\n\n\x1a"
    (files / "data.bin").write_bytes(data)
    srv = start_server(FtpServer, pool=POOL, root=files, port=SERVER_PORT)
    try:
        yield srv.host, "data.bin", data
    finally:
        srv.stop()


# --- the packages themselves ------------------------------------------------------

def control_field(deb, name):
    return check(run(["dpkg-deb", "-f", str(deb), name], timeout=30),
                 "dpkg-deb -f").stdout.decode().strip()


# Package, section, first line of the description, a dependency it must name.
CONTROL = {
    "pelmor": ("net", "Read a file from an FTP server", r"libcurl4(-\w+)?\b"),
    "libpelmor-dev": ("libdevel", "FTP session library of pelmor (development files)",
                      r"libcurl4-openssl-dev \| libcurl-dev"),
}


@pytest.mark.parametrize("package", PACKAGES)
def test_control_fields(debs, package):
    deb = debs[package]
    section, summary, dependency = CONTROL[package]
    assert control_field(deb, "Version").startswith("1.0")
    assert control_field(deb, "Section") == section
    assert control_field(deb, "Description").splitlines()[0] == summary
    assert re.fullmatch(r".+ <[^<>@\s]+@[^<>\s]+>", control_field(deb, "Maintainer"))
    # The program is linked with the shared libcurl, and a program linked
    # with the static libraries needs libcurl's development files.
    depends = [d.strip() for d in control_field(deb, "Depends").split(",")]
    assert any(re.match(dependency, d) for d in depends), depends


# Paths, relative to the root, that each package holds.
PACKAGE_FILES = {
    "pelmor": [
        "usr/bin/pelmor",
        "usr/share/man/man1/pelmor.1.gz",
        "usr/share/doc/pelmor/README.md",
        "usr/share/doc/pelmor/copyright",
        "usr/share/doc/pelmor/changelog.gz",
    ],
    "libpelmor-dev": [
        "usr/include/pelmor/ftpsession.h",
        "usr/include/pelmor/inet/inet.h",
        "usr/lib*/libpelmor_session.a",
        "usr/lib*/libpelmor_inet.a",
        "usr/lib*/cmake/pelmor/pelmorConfig.cmake",
        "usr/lib*/cmake/pelmor/pelmorConfigVersion.cmake",
        "usr/lib*/cmake/pelmor/pelmorTargets.cmake",
        "usr/share/doc/libpelmor-dev/copyright",
        "usr/share/doc/libpelmor-dev/changelog.gz",
    ],
}


@pytest.mark.parametrize("package", PACKAGES)
def test_copyright_and_changelog_are_where_debian_looks(debs, roots, package):
    """Each package has its machine-readable copyright file and its
    changelog, compressed as Debian keeps it, naming the package's version
    and maintainer."""
    doc = roots[package] / "usr/share/doc" / package
    copyright = (doc / "copyright").read_text()
    assert copyright.startswith("Format: https://www.debian.org/doc/packaging-manuals/copyright-format/1.0/\n")
    assert re.search(r"^Upstream-Name: pelmor$", copyright, re.M)
    assert re.search(r"^Files: \*\nCopyright: .+\nLicense: \S+", copyright, re.M), copyright
    changelog = gzip.decompress((doc / "changelog.gz").read_bytes()).decode()
    version = control_field(debs[package], "Version")
    assert re.match(r"pelmor \(%s\) \S+; urgency=\w+\n\n  \* " % re.escape(version), changelog), changelog
    trailer = re.search(r"^ -- (.+)  (\w{3}, \d\d \w{3} \d{4} \d\d:\d\d:\d\d [+-]\d{4})$", changelog, re.M)
    assert trailer and trailer.group(1) == control_field(debs[package], "Maintainer"), changelog


@pytest.mark.parametrize("package", PACKAGES)
def test_each_package_holds_its_own_files_and_no_others(roots, package):
    root = roots[package]
    for pattern in PACKAGE_FILES[package]:
        find_one(root, pattern)
    others = [p for name, patterns in PACKAGE_FILES.items() if name != package for p in patterns]
    for pattern in others:
        found = glob.glob(str(root / pattern)) + glob.glob(str(root / pattern.replace("usr/lib*/", "usr/lib/*/")))
        assert not found, "%s holds %s" % (package, found)


@pytest.mark.parametrize("package", PACKAGES)
def test_package_holds_nothing_from_the_build(debs, roots, package):
    listing = check(run(["dpkg-deb", "-c", str(debs[package])], timeout=30), "dpkg-deb -c").stdout.decode()
    paths = [line.split()[-1] for line in listing.splitlines()]
    assert paths and all(p.startswith("./usr/") or p == "./" for p in paths), paths
    # The CMake package must be relocatable: it finds everything relative to
    # where it was unpacked, never in the trees it was built from.
    trees = [str(Path(setting("PELMOR_BUILD_DIR")).resolve()), str(SOURCE_DIR)]
    for path in roots[package].rglob("*.cmake"):
        text = path.read_text()
        for tree in trees:
            assert tree not in text, "%s names %s" % (path, tree)


# Every function inet/inet.h declares: the platform's names.  The POSIX
# libraries define none of them as a global symbol, so that a program can
# link them beside a Windows compatibility library that does.
WINDOWS_NAMES = [
    "InternetOpenA", "InternetConnectA", "FtpOpenFileA", "InternetReadFile", "InternetWriteFile",
    "FtpFindFirstFileA", "InternetFindNextFileA", "FtpCommandA", "InternetGetLastResponseInfoA",
    "InternetSetOptionA", "InternetQueryOptionA", "InternetCloseHandle", "GetLastError",
    "SetLastError", "FormatMessageA", "LoadLibraryA", "FreeLibrary", "GetUserNameA",
]


def test_the_libraries_define_no_global_function_with_a_windows_name(root):
    for library in ("libpelmor_session.a", "libpelmor_inet.a"):
        path = find_one(root, "usr/lib*/" + library)
        symbols = check(run(["nm", "-g", "--defined-only", str(path)], timeout=60), "nm").stdout.decode()
        defined = {line.split()[-1] for line in symbols.splitlines() if len(line.split()) >= 3}
        assert defined, "%s: no symbols" % library
        assert not defined & set(WINDOWS_NAMES), "%s defines %s" % (library, sorted(defined & set(WINDOWS_NAMES)))
        # Their own names are there, under the layer's namespace.
        if library == "libpelmor_inet.a":
            assert any("pelmor_inet" in name and "InternetOpenA" in name for name in defined)


def test_installed_program_finds_its_libraries(roots):
    program = roots["pelmor"] / "usr/bin/pelmor"
    assert os.access(program, os.X_OK)
    dynamic = check(run(["readelf", "-d", str(program)], timeout=30), "readelf").stdout.decode()
    assert "RPATH" not in dynamic and "RUNPATH" not in dynamic, dynamic
    libs = check(run(["ldd", str(program)], timeout=30, env=clean_environment()), "ldd").stdout.decode()
    assert "not found" not in libs, libs
    assert re.search(r"^\s*libcurl[-\w]*\.so\.4 => /", libs, re.M), libs


def test_installed_manual_page_is_the_source(roots):
    installed = gzip.decompress((roots["pelmor"] / "usr/share/man/man1/pelmor.1.gz").read_bytes())
    assert installed == (SOURCE_DIR / "man" / "pelmor.1").read_bytes()


RENDERERS = [
    pytest.param(["man", "-P", "cat", "-l"], id="man"),
    pytest.param(["mandoc", "-T", "utf8"], id="mandoc"),
]


@pytest.mark.parametrize("renderer", RENDERERS)
def test_installed_manual_page_renders(roots, renderer):
    if shutil.which(renderer[0]) is None:
        pytest.skip("%s is not installed" % renderer[0])
    env = clean_environment()
    env["MANWIDTH"] = "80"
    page = roots["pelmor"] / "usr/share/man/man1/pelmor.1.gz"
    text = check(run(renderer + [str(page)], timeout=60, env=env), renderer[0]).stdout.decode()
    # Renderers embolden with backspaces when the output is not a terminal.
    text = re.sub(r".\x08", "", text)
    assert re.search(r"^NAME\n\s+pelmor\s+\S+\s+read a file from an FTP server$", text, re.M), text
    for heading in ("SYNOPSIS", "DESCRIPTION", "EXIT STATUS", "FILES", "EXAMPLES",
                    "DIAGNOSTICS", "SEE ALSO"):
        assert re.search(r"^%s$" % heading, text, re.M), heading
    synopsis = re.search(r"^\s+(pelmor \[-pproxy\].*?)\n\s+pelmor -\?$", text, re.M | re.S)
    assert synopsis, text
    assert " ".join(synopsis.group(1).split()) == (
        "pelmor [-pproxy] [-jconnections] [-r[attempts]] [-c] [-m] [-s[cafile]] [-tseconds] [-i[algorithm]] [-lreport] [-b] [-q] server id password "
        "[input [output]] pelmor [flags] ftp://[id[:password]@]host[:port]/path [output]")


# --- using what was installed ----------------------------------------------------

def test_installed_program_retrieves_a_file(roots, server, tmp_path):
    host, name, data = server
    result = run([str(roots["pelmor"] / "usr/bin/pelmor"), host, ".", ".", name, "copy.bin"],
                 timeout=60, cwd=tmp_path, env=clean_environment())
    out = result.stdout.decode(errors="replace")
    assert result.returncode == 0, out + result.stderr.decode(errors="replace")
    assert re.fullmatch(r"Connecting to %s, username anonymous\nOpening %s\n\.+done\n"
                        % (re.escape(host), re.escape(name)), out), out
    assert (tmp_path / "copy.bin").read_bytes() == data
    assert sorted(p.name for p in tmp_path.iterdir()) == ["copy.bin"]


CONSUMER_CMAKE = """\
cmake_minimum_required(VERSION 3.25)
project(consumer LANGUAGES C CXX)
set(CMAKE_CXX_STANDARD 17)
find_package(pelmor 1.0 REQUIRED)
# compat.c stands in for a Windows compatibility library: it defines the
# platform's functions under their own names, as C functions.
add_executable(consumer main.cpp compat.c)
# The public headers must build warning-free in a strict project.
target_compile_options(consumer PRIVATE -Wall -Wextra -Werror)
target_link_libraries(consumer PRIVATE pelmor::pelmor_session)
"""

CONSUMER_MAIN = r"""
#include <stdio.h>
#include <string.h>

#include <pelmor/ftpsession.h>

static int Sink(const void* pBlock, int nLength, void* pContext) {
    return fwrite(pBlock, 1, (size_t)nLength, (FILE*)pContext) == (size_t)nLength;
}

static int Status(const char* pszMessage) {
    fprintf(stderr, "%s\n", pszMessage);
    return 1;
}

// consumer <server> <remote> <local> <missing>: anonymous retrieval through
// the library, and then a retrieval of a file that is not there.
int main(int argc, char** argv) {
    if (argc != 5) return 3;
    CFtpSession session;
    session.m_pfnStatus = Status;
    FILE* pOut = fopen(argv[3], "wb");
    if (pOut == NULL) return 3;
    int bOk = session.GetFile(argv[2], Sink, pOut, argv[1], "anonymous", "", NULL);
    if (fclose(pOut) != 0) bOk = 0;
    FILE* pNull = fopen("/dev/null", "wb");
    int bMissing = session.GetFile(argv[4], Sink, pNull, NULL, NULL, NULL, NULL);
    fclose(pNull);
    session.Close();
    return bOk && !bMissing ? 0 : 1;
}
"""

# Each says it was called; none of them must be.
CONSUMER_COMPAT = r"""
#include <stdio.h>
#include <stdlib.h>

#define STAND_IN(name) \
    int name(void) { fputs("the stand-in " #name " was called\n", stderr); abort(); }

STAND_IN(InternetOpenA)
STAND_IN(InternetConnectA)
STAND_IN(FtpOpenFileA)
STAND_IN(InternetReadFile)
STAND_IN(InternetWriteFile)
STAND_IN(FtpFindFirstFileA)
STAND_IN(InternetFindNextFileA)
STAND_IN(FtpCommandA)
STAND_IN(InternetGetLastResponseInfoA)
STAND_IN(InternetSetOptionA)
STAND_IN(InternetQueryOptionA)
STAND_IN(InternetCloseHandle)
STAND_IN(GetLastError)
STAND_IN(SetLastError)
STAND_IN(FormatMessageA)
STAND_IN(LoadLibraryA)
STAND_IN(FreeLibrary)
STAND_IN(GetUserNameA)
"""


def test_consumer_project_finds_and_uses_the_library(root, server, tmp_path):
    cmake = setting("PELMOR_CMAKE", shutil.which("cmake"))
    source = tmp_path / "consumer"
    build = tmp_path / "consumer-build"
    source.mkdir()
    (source / "CMakeLists.txt").write_text(CONSUMER_CMAKE)
    (source / "main.cpp").write_text(textwrap.dedent(CONSUMER_MAIN))
    (source / "compat.c").write_text(textwrap.dedent(CONSUMER_COMPAT))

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
    result = run([str(build / "consumer"), host, name, str(tmp_path / "copy.bin"), "nosuch.bin"],
                 timeout=60, env=env)
    messages = result.stderr.decode(errors="replace")
    assert result.returncode == 0, messages
    assert (tmp_path / "copy.bin").read_bytes() == data
    # The reason for the missing file is the server's reply, which the
    # session read through the layer's GetLastError and response, not the
    # stand-ins'.
    assert re.search(r"^Error opening nosuch\.bin: 550 ", messages, re.M), messages


def readme_example():
    """The C++ example of the README's section on using the library."""
    readme = (SOURCE_DIR / "README.md").read_text()
    section = readme[readme.index("## Installing, and using the library"):]
    return re.search(r"```cpp\n(.*?)```", section, re.S).group(1)


def test_readme_example_builds_with_the_include_directory_alone(root, tmp_path):
    source = tmp_path / "fetch.cpp"
    source.write_text(readme_example())
    assert "#include <pelmor/ftpsession.h>" in source.read_text()
    compiler = os.environ.get("PELMOR_CXX") or shutil.which("c++")
    libraries = [str(find_one(root, "usr/lib*/" + name)) for name in ("libpelmor_session.a", "libpelmor_inet.a")]
    check(run([compiler, "-std=c++17", "-Wall", "-Wextra", "-Werror", "-I%s" % (root / "usr/include"),
               str(source), "-o", str(tmp_path / "fetch")] + libraries + ["-lcurl", "-pthread"],
              timeout=300, env=clean_environment()), "building the README's example")
    assert os.access(tmp_path / "fetch", os.X_OK)


# --- warnings as errors: in the presets and CI, not in every build ---------------

def compile_flags(build):
    commands = json.loads((build / "compile_commands.json").read_text())
    return [c["command"] for c in commands if "/inet/posix/" in c["file"]]


def test_warnings_are_errors_in_the_presets_only(tmp_path):
    preset_build = Path(setting("PELMOR_BUILD_DIR"))
    assert all("-Werror" in flags for flags in compile_flags(preset_build))
    plain = tmp_path / "plain"
    check(run([setting("PELMOR_CMAKE", shutil.which("cmake")), "-S", str(SOURCE_DIR), "-B", str(plain),
               "-DBUILD_TESTING=OFF"], timeout=120, env=clean_environment()), "configuring without a preset")
    flags = compile_flags(plain)
    assert flags and not any("-Werror" in f for f in flags), flags[:1]
