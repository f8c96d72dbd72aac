#!/usr/bin/env python3
"""Builds the Windows resources of qerno-remote into a small PE program with
the MinGW tools and reads them back from the PE file: icons, version block
and manifest, each checked against the values the program must carry.
usage: check_resources.py WORK_DIR"""
import os
import shutil
import struct
import subprocess
import sys

HERE = os.path.dirname(os.path.abspath(__file__))
ICONS = os.path.join(HERE, "..", "icons")
SIZES = (16, 24, 32, 48, 64, 256)
LANG_EN_US = 1033
RT_ICON, RT_GROUP_ICON, RT_VERSION, RT_MANIFEST = 3, 14, 16, 24


def run(*args, cwd):
    subprocess.run(args, cwd=cwd, check=True)


def build(work):
    os.makedirs(work, exist_ok=True)
    for name in ("qerno-remote.rc", "qerno-remote.manifest"):
        shutil.copy(os.path.join(HERE, name), work)
    subprocess.run([sys.executable, os.path.join(HERE, "make_ico.py"),
                    os.path.join(work, "qerno-remote.ico")] +
                   [os.path.join(ICONS, f"icon-{s}.png") for s in SIZES], check=True)
    run("x86_64-w64-mingw32-windres", "-O", "coff", "qerno-remote.rc", "-o", "resources.o", cwd=work)
    with open(os.path.join(work, "entry.c"), "w") as f:
        f.write("int entry(void) { return 0; }\n")
    run("x86_64-w64-mingw32-gcc", "-nostdlib", "-mwindows", "-Wl,-eentry", "entry.c",
        "resources.o", "-o", "qerno-remote.exe", cwd=work)
    return os.path.join(work, "qerno-remote.exe")


class Pe:
    def __init__(self, data):
        self.data = data
        pe = struct.unpack_from("<I", data, 0x3C)[0]
        assert data[pe:pe + 4] == b"PE\0\0", "not a PE file"
        machine, sections, _, _, _, optional_size, characteristics = struct.unpack_from("<HHIIIHH", data, pe + 4)
        assert machine == 0x8664, "not a 64-bit program"
        optional = pe + 24
        magic = struct.unpack_from("<H", data, optional)[0]
        assert magic == 0x20B, "not a PE32+ image"
        self.subsystem = struct.unpack_from("<H", data, optional + 68)[0]
        self.rsrc_rva = struct.unpack_from("<I", data, optional + 112 + 2 * 8)[0]
        self.sections = []
        table = optional + optional_size
        for i in range(sections):
            _, vsize, va, rawsize, rawptr = struct.unpack_from("<8sIIII", data, table + 40 * i)
            self.sections.append((va, max(vsize, rawsize), rawptr))

    def offset(self, rva):
        for va, size, raw in self.sections:
            if va <= rva < va + size:
                return raw + rva - va
        raise AssertionError(f"rva {rva:#x} is in no section")

    def resources(self):
        """{(type, id, lang): bytes} for every resource with numeric type and id."""
        base = self.offset(self.rsrc_rva)
        found = {}

        def entries(at):
            named, numbered = struct.unpack_from("<HH", self.data, base + at + 12)
            for i in range(named + numbered):
                key, target = struct.unpack_from("<II", self.data, base + at + 16 + 8 * i)
                yield key, target

        for type_id, type_dir in entries(0):
            for res_id, res_dir in entries(type_dir & 0x7FFFFFFF):
                for lang, leaf in entries(res_dir & 0x7FFFFFFF):
                    rva, size = struct.unpack_from("<II", self.data, base + leaf)
                    found[(type_id, res_id, lang)] = self.data[self.offset(rva):self.offset(rva) + size]
        return found


def read_version_strings(block):
    """The StringFileInfo values, keyed by (table, name), and the Translation words."""
    strings, translation = {}, None

    def walk(at, end, path):
        nonlocal translation
        while at < end:
            length, value_length, kind = struct.unpack_from("<HHH", block, at)
            key_end = at + 6
            while block[key_end:key_end + 2] != b"\0\0":
                key_end += 2
            key = block[at + 6:key_end].decode("utf-16-le")
            value_at = (key_end + 2 + 3) & ~3
            if path and path[0] == "StringFileInfo" and len(path) == 2:
                strings[(path[1], key)] = block[value_at:value_at + 2 * value_length].decode("utf-16-le").rstrip("\0")
            elif key == "Translation":
                translation = struct.unpack_from("<HH", block, value_at)
            else:
                value_bytes = value_length if kind == 0 else 2 * value_length
                child = (value_at + value_bytes + 3) & ~3
                walk(child, at + length, path + [key])
            at = (at + length + 3) & ~3

    length, value_length = struct.unpack_from("<HH", block, 0)
    assert block[6:6 + 30].decode("utf-16-le") == "VS_VERSION_INFO"
    fixed_at = (6 + 32 + 3) & ~3
    fixed = struct.unpack_from("<13I", block, fixed_at)
    walk((fixed_at + value_length + 3) & ~3, length, [])
    return fixed, strings, translation


def main(work):
    exe = build(work)
    dump = subprocess.run(["x86_64-w64-mingw32-objdump", "-p", exe], check=True,
                          capture_output=True, text=True).stdout
    assert "Resource Directory" in dump or ".rsrc" in dump, "objdump finds no resources"
    pe = Pe(open(exe, "rb").read())
    assert pe.subsystem == 2, "not a graphical program"
    res = pe.resources()

    group = res[(RT_GROUP_ICON, 32512, LANG_EN_US)]
    reserved, kind, count = struct.unpack_from("<HHH", group, 0)
    assert (reserved, kind, count) == (0, 1, 6), (reserved, kind, count)
    for i, size in enumerate(SIZES):
        w, h, colours, _, planes, bits, length, icon_id = struct.unpack_from("<BBBBHHIH", group, 6 + 14 * i)
        assert icon_id == i + 1, icon_id
        assert (w, h) == (size % 256, size % 256), (w, h, size)
        assert (planes, bits, colours) == (1, 32, 0), (planes, bits, colours)
        image = res[(RT_ICON, icon_id, LANG_EN_US)]
        assert len(image) == length
        assert image[:8] == b"\x89PNG\r\n\x1a\n", "icon is not stored as PNG"
        assert struct.unpack(">II", image[16:24]) == (size, size)
        assert (image[24], image[25]) == (8, 6), "icon is not 8-bit RGBA"

    fixed, strings, translation = read_version_strings(res[(RT_VERSION, 1, LANG_EN_US)])
    signature, _, file_ms, file_ls, product_ms, product_ls, mask, flags, os_, type_, subtype, date_ms, date_ls = fixed
    assert signature == 0xFEEF04BD
    assert (file_ms, file_ls, product_ms, product_ls) == (0x00000001, 0, 0x00000001, 0)
    assert (mask, flags, os_, type_, subtype, date_ms, date_ls) == (0x3F, 0, 0x40004, 1, 0, 0, 0)
    want = {("000004b0", "FileDescription"): "qerno Remote", ("000004b0", "FileVersion"): "0.1.0",
            ("000004b0", "ProductName"): "qerno Remote", ("000004b0", "ProductVersion"): "0.1.0"}
    assert strings == want, strings
    assert translation == (0x0000, 0x04B0), translation

    manifest = res[(RT_MANIFEST, 1, LANG_EN_US)].decode("utf-8")
    for needle in ('manifestVersion="1.0"', 'name="Microsoft.Windows.Common-Controls"', 'type="win32"',
                   'version="6.0.0.0"', 'processorArchitecture="*"', 'language="*"',
                   'publicKeyToken="6595b64144ccf1df"'):
        assert needle in manifest, needle
    for absent in ("requestedExecutionLevel", "dpiAware", "compatibility"):
        assert absent not in manifest, absent

    kinds = sorted({t for (t, _, _) in res})
    assert kinds == [RT_ICON, RT_GROUP_ICON, RT_VERSION, RT_MANIFEST], kinds
    print("windows resources: icons, version block and manifest read back as expected")


if __name__ == "__main__":
    main(sys.argv[1])
