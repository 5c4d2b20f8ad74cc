#!/usr/bin/env python3
"""Makes the golden packed files of format version 2 and prints their README rows.

Usage: tests/golden/make-golden-v2.py PACKTOOL [FOLDER [EARLIER_PACKTOOL]]

The good files are written by PACKTOOL from an ARM64 image built here and
from the committed ARM64 fixture; before either is kept, its frame is
undone here (zstd, both table passes, then the ARM64 filter as
docs/format.md states it, written anew below) and must give the original
back, and its mark must name the code ranges read here from the image's own
headers. The damaged files change a good one in one place. EARLIER_PACKTOOL,
a build of 4abe955 (the last release of version 1 alone), also writes the
version-1 file of the same ARM64 image, which every later build must still
expand. Run it only to add a case: the committed files are the reference.
"""
import hashlib
import importlib.util
import os
import struct
import subprocess
import sys

HERE = os.path.dirname(os.path.abspath(__file__))
found = importlib.util.spec_from_file_location("golden_v1", os.path.join(HERE, "make-golden.py"))
golden_v1 = importlib.util.module_from_spec(found)
found.loader.exec_module(golden_v1)

MARK_MAGIC = 0x184D2A52
MAX_FILE = 64 * 1024
FIXTURE = os.path.join(HERE, "..", "files", "good-conpty-console-list-arm64.node")


def u32(value):
    return struct.pack("<I", value & 0xFFFFFFFF)


def word_at(data, at):
    return struct.unpack_from("<I", data, at)[0]


# ---- The image's code ranges, as docs/format.md gives the rule ---------------

def code_ranges(image):
    """(offset, length, address) of every executable section, or None."""
    if len(image) < 0x40 or image[:2] != b"MZ":
        return None
    pe = word_at(image, 0x3C)
    if pe + 24 > len(image) or image[pe:pe + 4] != b"PE\0\0" or struct.unpack_from("<H", image, pe + 4)[0] != 0xAA64:
        return None
    count, = struct.unpack_from("<H", image, pe + 6)
    optional_size, = struct.unpack_from("<H", image, pe + 20)
    optional = pe + 24
    table = optional + optional_size
    if optional_size < 112 or table + 40 * count > len(image):
        return None
    if struct.unpack_from("<H", image, optional)[0] != 0x20B:
        return None
    sections = [struct.unpack_from("<8sIIII12xI", image, table + 40 * i) for i in range(count)]
    # ARM64X: the load configuration names CHPE metadata.
    if optional_size >= 200 and word_at(image, optional + 108) > 10:
        rva = word_at(image, optional + 192)
        for _, _, address, raw_size, raw_offset, _ in sections:
            if rva and address <= rva < address + raw_size:
                at = raw_offset + rva - address
                if at + 4 <= len(image) and word_at(image, at) >= 0xD0 and at + 0xD0 <= len(image) \
                        and struct.unpack_from("<Q", image, at + 0xC8)[0] != 0:
                    return None
                break
    ranges, free = [], 0
    for _, virtual_size, address, raw_size, raw_offset, flags in sections:
        if not flags & 0x20000020 or len(ranges) == 16:
            continue
        length = virtual_size if 0 < virtual_size < raw_size else raw_size
        if raw_offset >= len(image):
            continue
        length = min(length, len(image) - raw_offset) & ~3
        if length == 0 or raw_offset % 4 or address % 4 or raw_offset < free or address + length > 1 << 32:
            continue
        ranges.append((raw_offset, length, address))
        free = raw_offset + length
    return ranges or None


# ---- The ARM64 filter's decoder, as docs/format.md states it -----------------

def inverse_word(w, pc):
    if w >> 26 == 0b100101:                       # BL: the field holds pc / 4 + offset
        return 0x94000000 | ((w - pc // 4) & 0x3FFFFFF)
    if w >> 31 == 1 and (w >> 24) & 0x1F == 0x10:  # ADRP
        field = ((w >> 5) & 0x7FFFF) << 2 | (w >> 29) & 3
        signed = field - (1 << 21) if field >= 1 << 20 else field
        if -65536 <= signed < 65536:
            offset = (signed + 65536 - pc // 4096) % 131072 - 65536
            field = offset & 0x1FFFFF
            return (w & 0x9F00001F) | (field & 3) << 29 | (field >> 2) << 5
    return w


def undo_arm64(data, ranges):
    data = bytearray(data)
    for offset, length, address in ranges:
        for k in range(0, length, 4):
            struct.pack_into("<I", data, offset + k, inverse_word(word_at(data, offset + k), address + k))
    return bytes(data)


def expand_here(packed):
    """The original of a version-2 file, undone here without packtool."""
    assert word_at(packed, 4) == MARK_MAGIC
    length = word_at(packed, 8)
    version, filt, count = struct.unpack_from("<III", packed, 12)
    assert (version, filt, length) == (2, 1, 12 + 12 * count)
    ranges = [struct.unpack_from("<III", packed, 24 + 12 * i) for i in range(count)]
    stream = golden_v1.unzstd(packed[12 + length:])
    original = undo_arm64(golden_v1.peel(golden_v1.peel(stream)), ranges)
    assert len(original) == word_at(packed, 0)
    assert code_ranges(original) == ranges, "the mark names other ranges than the image"
    return original


# ---- A small ARM64 image -----------------------------------------------------

def small_image():
    """Headers, two code sections at other offsets than addresses, a data section."""
    image = bytearray(0x1400)
    struct.pack_into("<2s58xI", image, 0, b"MZ", 0x80)
    struct.pack_into("<4sHHIIIHH", image, 0x80, b"PE\0\0", 0xAA64, 3, 0, 0, 0, 0xF0, 0x2022)
    optional = 0x98
    struct.pack_into("<H", image, optional, 0x20B)
    struct.pack_into("<I", image, optional + 108, 16)
    table = optional + 0xF0
    sections = [(b".text", 0x7F8, 0x1000, 0x800, 0x400, 0x60000020),
                (b".rdata", 0x400, 0x2000, 0x400, 0xC00, 0x40000040),
                (b".text2", 0x400, 0x5004, 0x400, 0x1000, 0x60000020)]
    for i, (name, vsize, address, rsize, roffset, flags) in enumerate(sections):
        struct.pack_into("<8sIIII12xI", image, table + 40 * i, name, vsize, address, rsize, roffset, flags)
    words = []
    for i in range(0x7F8 // 4):
        pc = 0x1000 + 4 * i
        kind = i % 8
        if kind in (0, 3):          # BL to one of four functions, from everywhere
            words.append(0x94000000 | ((0x1000 + 0x40 * (i % 4 * 4) - pc) // 4 & 0x3FFFFFF))
        elif kind == 1:             # ADRP of the data page, and at the reach's edges
            offsets = [(0x2000 >> 12) - (pc >> 12), 65535, -65536, 65536, -65537]
            words.append(0x90000000 | (offsets[i // 8 % 5] & 3) << 29 | ((offsets[i // 8 % 5] >> 2) & 0x7FFFF) << 5 | i % 31)
        elif kind == 2:             # ADD Xd, Xd, #lo12: left as it is
            words.append(0x91000000 | (i % 0xFFF) << 10)
        elif kind == 5:             # B: left as it is
            words.append(0x14000000 | (i * 7 & 0x3FFFFFF))
        else:
            words.append(0xD503201F if kind == 4 else 0xAA0003E0 | i % 31)
    struct.pack_into("<%dI" % len(words), image, 0x400, *words)
    image[0xC00:0x1000] = bytes((i * 7) & 0xFF for i in range(0x400))
    struct.pack_into("<256I", image, 0x1000, *[0x94000000 | (0x3FFFFFF - i) for i in range(256)])
    return bytes(image)


def main():
    packtool = os.path.realpath(sys.argv[1])
    folder = sys.argv[2] if len(sys.argv) > 2 else HERE
    work = os.path.join(folder, ".work-v2")
    os.makedirs(work, exist_ok=True)
    rows = []

    # The decoder written here agrees with worked examples of docs/format.md.
    assert inverse_word(0x94000402, 0x1000) == 0x94000002
    assert inverse_word(0xD0000020, 0x5000) == 0xB0000000
    assert inverse_word(0x90080000, 0x5000) == 0x90080000

    def real(original, level):
        source, target = os.path.join(work, "original"), os.path.join(work, "packed")
        with open(source, "wb") as f:
            f.write(original)
        if os.path.exists(target):
            os.remove(target)
        subprocess.run([packtool, "c", source, target, str(level)], check=True)
        with open(target, "rb") as f:
            packed = f.read()
        assert expand_here(packed) == original
        return packed

    def good(name, covers, made, original, data):
        rows.append((name, covers, made, hashlib.sha256(original).hexdigest(), data))

    def bad(name, covers, made, data):
        rows.append((name, covers, made, None, data))

    image = small_image()
    assert code_ranges(image) == [(0x400, 0x7F8, 0x1000), (0x1000, 0x400, 0x5004)]
    small = real(image, 3)
    if len(sys.argv) > 3:
        source, target = os.path.join(work, "earlier"), os.path.join(work, "earlier.pt")
        with open(source, "wb") as f:
            f.write(image)
        subprocess.run([os.path.realpath(sys.argv[3]), "c", source, target, "3"], check=True)
        with open(target, "rb") as f:
            earlier = f.read()
        assert earlier[4:8] == golden_v1.ZSTD_MAGIC
        good("good-v1-arm64-image.pt", "version 1 of an ARM64 image, as packed before version 2 (the x86 filter "
             "over it): it still expands", "the image of good-v2-arm64-image.pt, packtool c of 4abe955, level 3",
             image, earlier)
    good("good-v2-arm64-image.pt", "version 2: an ARM64 image with two code sections at addresses other than "
         "their offsets, BL from everywhere to four functions, ADRP within reach, at its edges and beyond",
         "built by make-golden-v2.py, packtool c, level 3", image, small)
    with open(FIXTURE, "rb") as f:
        fixture = f.read()
    good("good-v2-conpty-arm64.pt", "version 2: a real ARM64 DLL, its code and tables",
         "`tests/files/good-conpty-console-list-arm64.node`, packtool c, level 19", fixture, real(fixture, 19))

    def changed(at, value):
        data = bytearray(small)
        data[at:at + 4] = u32(value)
        return bytes(data)

    mark = 12 + word_at(small, 8)  # header and mark
    bad("bad-v2-version-3.pt", "a mark that names version 3", "good-v2-arm64-image.pt, version field 3",
        changed(12, 3))
    bad("bad-v2-filter-2.pt", "a mark that names filter 2", "good-v2-arm64-image.pt, filter field 2",
        changed(16, 2))
    bad("bad-v2-no-range.pt", "a mark of no code range", "good-v2-arm64-image.pt, its mark cut to no range",
        small[:8] + u32(12) + small[12:20] + u32(0) + small[mark:])
    bad("bad-v2-mark-length.pt", "a mark whose frame length disagrees with its range count",
        "good-v2-arm64-image.pt, frame length 4 more", changed(8, word_at(small, 8) + 4))
    bad("bad-v2-mark-cut.pt", "a file that ends inside the mark", "good-v2-arm64-image.pt cut to 30 bytes",
        small[:30])
    bad("bad-v2-range-unaligned.pt", "a code range at an offset no multiple of 4",
        "good-v2-arm64-image.pt, first range at 0x402", changed(24, 0x402))
    bad("bad-v2-range-past-end.pt", "a code range that ends past the original",
        "good-v2-arm64-image.pt, second range 0x1000 bytes long", changed(40, 0x1000))
    bad("bad-v2-range-overlap.pt", "code ranges that overlap",
        "good-v2-arm64-image.pt, second range at 0x7F8", changed(36, 0x7F8))
    bad("bad-v2-range-moved.pt", "a mark whose ranges the restored image does not name",
        "good-v2-arm64-image.pt, first range's address one page on", changed(32, 0x2000))
    x64 = bytearray(image)
    x64[0x84:0x86] = b"\x64\x86"
    source, target = os.path.join(work, "x64"), os.path.join(work, "x64.pt")
    with open(source, "wb") as f:
        f.write(bytes(x64))
    subprocess.run([packtool, "c", source, target, "3"], check=True)
    with open(target, "rb") as f:
        real_v1 = f.read()
    assert real_v1[4:8] == golden_v1.ZSTD_MAGIC
    bad("bad-v2-mark-on-x64.pt", "a mark in front of the frame of an x64 image",
        "the image with machine 0x8664, packtool c, level 3, with the mark of good-v2-arm64-image.pt",
        real_v1[:4] + small[4:mark] + real_v1[4:])
    bad("bad-v2-mark-twice.pt", "the mark twice", "good-v2-arm64-image.pt with its mark repeated",
        small[:mark] + small[4:mark] + small[mark:])

    for name, _, _, _, data in rows:
        assert len(data) <= MAX_FILE, name
        with open(os.path.join(folder, name), "wb") as f:
            f.write(data)
    for name, covers, made, digest, _ in rows:
        print("| `%s` | %s | %s | %s |" % (name, covers, made, digest or "status 6"))


if __name__ == "__main__":
    main()
