"""The shape of the Windows program, read from the file itself: a 32-bit
console program for Intel 80386 that needs no DLL beyond the system's, with
the version record that Explorer and GetFileVersionInfo show."""

import struct

import pytest

import runner

pytestmark = pytest.mark.skipif(not runner.windows(), reason="the Windows program's file")

IMAGE_FILE_MACHINE_I386 = 0x14C
PE32_MAGIC = 0x10B
IMAGE_SUBSYSTEM_WINDOWS_CUI = 3
DIRECTORY_IMPORT = 1
DIRECTORY_RESOURCE = 2
RT_VERSION = 16

SYSTEM_DLLS = {"kernel32.dll", "advapi32.dll", "wininet.dll", "msvcrt.dll", "user32.dll", "bcrypt.dll",
               "ws2_32.dll"}


class PeImage:
    """Just enough of a PE file: headers, sections, imports, resources."""

    def __init__(self, data):
        self.data = data
        if data[:2] != b"MZ":
            raise ValueError("no MZ header")
        pe = struct.unpack_from("<I", data, 0x3C)[0]
        if data[pe:pe + 4] != b"PE\0\0":
            raise ValueError("no PE signature")
        (self.machine, sections, _, _, _, optional_size, self.characteristics) = \
            struct.unpack_from("<HHIIIHH", data, pe + 4)
        optional = pe + 24
        self.magic = struct.unpack_from("<H", data, optional)[0]
        if self.magic != PE32_MAGIC:
            raise ValueError("not a PE32 image: magic %#x" % self.magic)
        self.subsystem = struct.unpack_from("<H", data, optional + 68)[0]
        count = struct.unpack_from("<I", data, optional + 92)[0]
        self.directories = [struct.unpack_from("<II", data, optional + 96 + 8 * i)
                            for i in range(count)]
        self.sections = []
        for i in range(sections):
            base = optional + optional_size + 40 * i
            _, virtual_size, rva, raw_size, raw_offset = struct.unpack_from("<8sIIII", data, base)
            self.sections.append((rva, max(virtual_size, raw_size), raw_offset))

    def offset(self, rva):
        for start, size, raw in self.sections:
            if start <= rva < start + size:
                return raw + rva - start
        raise ValueError("RVA %#x is in no section" % rva)

    def c_string(self, rva):
        at = self.offset(rva)
        return self.data[at:self.data.index(b"\0", at)].decode("ascii")

    def imported_dlls(self):
        rva, _ = self.directories[DIRECTORY_IMPORT]
        names = []
        at = self.offset(rva)
        while True:
            lookup, _, _, name, thunks = struct.unpack_from("<IIIII", self.data, at)
            if lookup == 0 and name == 0 and thunks == 0:
                return names
            names.append(self.c_string(name))
            at += 20

    def resources(self, type_id):
        """The bytes of every resource of one numeric type."""
        root_rva, _ = self.directories[DIRECTORY_RESOURCE]
        root = self.offset(root_rva)

        def entries(directory):
            named, numbered = struct.unpack_from("<HH", self.data, directory + 12)
            for i in range(named + numbered):
                ident, target = struct.unpack_from("<II", self.data, directory + 16 + 8 * i)
                yield ident, target

        found = []
        for ident, target in entries(root):
            if ident != type_id or not target & 0x80000000:
                continue
            for _, name_dir in entries(root + (target & 0x7FFFFFFF)):
                for _, leaf in entries(root + (name_dir & 0x7FFFFFFF)):
                    data_rva, size = struct.unpack_from("<II", self.data, root + leaf)
                    at = self.offset(data_rva)
                    found.append(self.data[at:at + size])
        return found


def align4(n):
    return (n + 3) & ~3


def version_node(data, at=0):
    """One node of a VS_VERSIONINFO tree: (key, value, children)."""
    length, value_length, value_type = struct.unpack_from("<HHH", data, at)
    end = at + length
    key_end = at + 6
    while data[key_end:key_end + 2] != b"\0\0":
        key_end += 2
    key = data[at + 6:key_end].decode("utf-16-le")
    value_at = align4(key_end + 2)
    if value_type == 1:  # text, counted in characters with its terminator
        value = data[value_at:value_at + 2 * value_length].decode("utf-16-le").rstrip("\0")
        value_end = value_at + 2 * value_length
    else:
        value = data[value_at:value_at + value_length]
        value_end = value_at + value_length
    children = []
    child = align4(value_end)
    while child < end:
        node, child_length = version_node(data, child)
        children.append(node)
        child = align4(child + child_length)
    return (key, value, children), length


@pytest.fixture(scope="module")
def image():
    with open(runner.pelmor_binary(), "rb") as f:
        return PeImage(f.read())


def test_is_a_32_bit_console_program_for_intel_80386(image):
    assert image.machine == IMAGE_FILE_MACHINE_I386
    assert image.magic == PE32_MAGIC
    assert image.subsystem == IMAGE_SUBSYSTEM_WINDOWS_CUI


def test_needs_only_system_dlls(image):
    dlls = {name.lower() for name in image.imported_dlls()}
    assert "wininet.dll" in dlls
    # libgcc, libstdc++ and libwinpthread are linked in, not loaded.
    assert dlls <= SYSTEM_DLLS, dlls - SYSTEM_DLLS


def test_version_record(image):
    records = image.resources(RT_VERSION)
    assert len(records) == 1
    (key, fixed, children), _ = version_node(records[0])
    assert key == "VS_VERSION_INFO"

    (signature, _, file_ms, file_ls, product_ms, product_ls, _, flags, os_, type_, _, _, _) = \
        struct.unpack("<13I", fixed)
    assert signature == 0xFEEF04BD
    assert (file_ms, file_ls) == (0x00010000, 0) == (product_ms, product_ls)  # 1,0,0,0
    assert flags == 0  # no debug, pre-release or patched build
    assert os_ == 0x00040004  # VOS_NT_WINDOWS32
    assert type_ == 1  # VFT_APP

    blocks = {node[0]: node for node in children}
    (_, _, tables) = blocks["StringFileInfo"]
    assert [table[0] for table in tables] == ["040904B0"]
    strings = {name: value for name, value, _ in tables[0][2]}
    assert strings == {
        "FileDescription": "Read a file from an FTP server",
        "FileVersion": "1.0",
        "InternalName": "pelmor",
        "OriginalFilename": "pelmor.exe",
        "ProductName": "pelmor",
        "ProductVersion": "1.0",
    }
    (_, _, translations) = blocks["VarFileInfo"]
    assert [(name, struct.unpack("<HH", value)) for name, value, _ in translations] == \
        [("Translation", (0x0409, 1200))]
