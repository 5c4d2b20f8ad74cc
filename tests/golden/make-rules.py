#!/usr/bin/env python3
"""Makes the golden files that pin one rule each, and their README section.

Usage: tests/golden/make-rules.py [FOLDER]

Nothing here runs packtool: the x86 vectors are hand-assembled instruction
sequences whose filtered bytes the forward filter of reference.py works out
from docs/format.md, the table streams are written byte by byte, and the
frames are built block by block here or written by the zstd program. Each
file differs from a good one in the one place its rule is about, so that a
decoder with that rule misread decides otherwise on it. The files and rows
of make-golden.py are left as they are; this script rewrites only its own
files and the README from its marker on.
"""
import hashlib
import importlib.util
import os
import struct
import subprocess
import sys

sys.dont_write_bytecode = True  # nothing of this run is left in the folder
sys.path.insert(0, os.path.dirname(os.path.abspath(__file__)))
import reference  # noqa: E402

# make-golden.py, for its frame blocks.
_spec = importlib.util.spec_from_file_location("make_golden", os.path.join(os.path.dirname(os.path.abspath(__file__)),
                                                                           "make-golden.py"))
golden = importlib.util.module_from_spec(_spec)
_spec.loader.exec_module(golden)

MARKER = "## Files that pin one rule each\n"
MAX_FILE = 64 * 1024
ZSTD_MAGIC = b"\x28\xb5\x2f\xfd"


def u32(value):
    return struct.pack("<I", value & 0xFFFFFFFF)


def block(data, descriptors=()):
    """One table block: descriptors are (offset, mask, count), written as given."""
    side = b"".join(u32(d[i]) for i in range(3) for d in descriptors)
    return u32(len(data)) + bytes(data) + u32(4 * len(descriptors)) + side


def split(data, sizes):
    """Table blocks without tables of the given sizes, the last size repeated."""
    out, pos, i = bytearray(), 0, 0
    while pos < len(data):
        size = sizes[min(i, len(sizes) - 1)]
        out += block(data[pos:pos + size])
        pos += size
        i += 1
    return bytes(out)


def encoder_stream(x86_stream):
    """Both table passes as the encoder cuts them, without tables."""
    h = len(x86_stream)
    return split(split(x86_stream, [h]), [h]) if h else b""


def zstd(data, *options):
    return subprocess.run(["zstd", "-q", "-c", *options], input=data, stdout=subprocess.PIPE, check=True).stdout


def by_hand(data, blocks, descriptor, extra=b"", checksum=False):
    """A frame of stored ("raw") and RLE blocks of the given sizes behind the
    given frame descriptor byte and the header fields that follow it."""
    out = ZSTD_MAGIC + bytes([descriptor | (4 if checksum else 0)]) + extra + golden.frame_blocks(data, blocks)
    if checksum:
        out += u32(reference.xxh64(bytes(data)))
    return bytes(out)


def raw_blocks(data, size):
    """Stored blocks of size bytes, the last one shorter."""
    return [("raw", min(size, len(data) - pos)) for pos in range(0, len(data), size)]


# ---- Hand-assembled x86 code ---------------------------------------------------

NOP = b"\x90"


def rel(value):
    return struct.pack("<i", value)


def rows_original():
    """Every row of the opcode table, in its forms at both ends of each byte
    range, with reg fields other than 0 and backward and forward operands;
    then forms one byte off each row, and operands that do not qualify. It
    begins with a call at offset 0 and ends with an operand converted at the
    last byte's step."""
    code = bytearray(b"\xe8" + rel(0x40) + NOP)            # a call at offset 0, tested at the fifth byte
    qualifying = [
        b"\xe8" + rel(-0x300), b"\xe9" + rel(0x1234),       # row 1: CALL, JMP
        b"\x0f\x80" + rel(0x10), b"\x0f\x8f" + rel(-0x20),  # row 2: JO, JG
        b"\x0f\x84" + rel(0x7FFF),
        b"\x48\x8d\x05" + rel(0x2000), b"\x4c\x8d\x3d" + rel(-0x2000),  # row 3: LEA rax / r15
        b"\x48\x8d\x1d" + rel(0x55),
        b"\x89\x05" + rel(0x100), b"\x8b\x0d" + rel(-0x100),     # row 4: MOV store / load
        b"\x48\x8b\x3d" + rel(0x30000), b"\x66\x89\x35" + rel(0x40),
        b"\x0f\x10\x05" + rel(0x800), b"\x0f\x11\x3d" + rel(-0x800),  # row 5: MOVUPS load / store
        b"\xf2\x0f\x10\x15" + rel(0x44), b"\x66\x0f\x11\x2d" + rel(0x66),
        b"\x0f\x50\x05" + rel(0x11), b"\x0f\x5f\x35" + rel(-0x11),    # row 6: MOVMSKPS, MAXPS
        b"\x0f\x58\x0d" + rel(0x1000), b"\xf3\x0f\x59\x25" + rel(-0x99),
        b"\x0f\xb6\x05" + rel(0x123), b"\x0f\xb7\x1d" + rel(-0x321),  # row 7: MOVZX byte / word
        b"\x48\x0f\xb6\x3d" + rel(0xFFF), b"\x44\x0f\xb7\x05" + rel(-0xFFF),
        b"\xe8" + rel(0xFFFFFF - 0x2000), b"\xe8" + rel(-0x1000000 + 0x3000),  # the ends of the range
    ]
    near_misses = [
        b"\x49\x8d\x05" + rel(0x10), b"\x8d\x05" + rel(0x10),     # REX.WB, no REX.W: not row 3
        b"\x48\x8d\x45" + rel(0x10), b"\x8b\x45" + rel(0x10),     # mod 01: not RIP-relative
        b"\x8a\x05" + rel(0x10), b"\x88\x05" + rel(0x10),         # byte moves: not row 4
        b"\x0f\x12\x05" + rel(0x10), b"\x0f\x4f\x05" + rel(0x10),  # next to rows 5 and 6
        b"\x0f\x60\x05" + rel(0x10), b"\x0f\xb5\x05" + rel(0x10),  # next to rows 6 and 7
        b"\x0f\xb8\x05" + rel(0x10), b"\x0f\x90\x05" + rel(0x10),  # next to row 7, SETO
        b"\x0f\x7f" + rel(0x10), b"\xe7" + rel(0x10), b"\xea" + rel(0x10),
        b"\xe8\x00\x00\x00\x01", b"\xe8\xff\xff\xff\xfe",          # operands outside +-16 MiB
        b"\x8b\x05\x00\x00\x00\x80", b"\x0f\x10\x05\x00\x00\x00\x7f",
    ]
    for piece in qualifying + near_misses:
        code += piece + NOP * 3
    # Operands that look like calls but lie inside another's operand.
    code += b"\xe8\xe8\x00\x00\x00" + NOP + b"\x0f\x85\x0f\x85\x00\x00\x00\x00" + NOP * 3
    code += b"\xe8" + rel(0x77) + NOP                      # the last byte's step converts it
    return bytes(code)


def guard_original():
    """The guard at its edges, PE restarts of both forms, and a restart's
    guard update, which shows only where G - P was not 0 at the restart:
    G stays below P at every step that tests and finds no row, so the guard
    a restart leaves is tested at once by a call right behind it. The file
    begins with a signature, which restarts the count at position 8 (where
    G + 0x400000 without - P would skip the call behind it), and further on
    two signatures come back to back (where a G left as it was would skip
    the call behind the second). A call reaches so far forward that T wraps.
    The file ends with an operand at its last byte, never converted."""
    code = bytearray(b"PE\0\0\x64\x86\x08\x00" + b"\xe8" + rel(0x20) + NOP)
    code += NOP * 16
    code += b"\xe8\x11\x22\x33\xe8\x44\x55\x66\x00" + NOP * 9  # G - P = 0 at the second: tested
    code += b"\xe8\x11\x22\xe8\x44\x55\x66\x00" + NOP * 9      # G - P = 1 at the second: skipped
    code += b"\xe8\x11\x22\x33\x44\xe8" + rel(5) + NOP * 9     # right behind a non-qualifying operand
    code += b"\xe8" + rel(0xD00000) + NOP * 8                  # T wraps: T < P
    code += b"PE\0\0\x64\x86\x08\x00" + b"PE\0\0\x4c\x01\x05\x00"  # two restarts, both forms
    code += b"\xe8" + rel(-0x40) + NOP * 20
    code += b"\xe8" + rel(0x33)                                # the operand ends the file
    return bytes(code)


def cuts_inside_operands(original, filtered, count):
    """Up to count offsets spread over the stream, each between two
    converted bytes of one operand."""
    inside = [i for i in range(1, len(original))
              if original[i - 1] != filtered[i - 1] and original[i] != filtered[i]]
    assert len(inside) >= 3
    return inside[::max(1, len(inside) // count)][:count]


def sizes_between(cuts, size, total=None):
    """Block sizes that end blocks at the given offsets, then blocks of size
    bytes (to total, when given)."""
    sizes, at = [], 0
    for cut in cuts:
        sizes.append(cut - at)
        at = cut
    if total is not None:
        while at < total:
            sizes.append(min(size, total - at))
            at += sizes[-1]
        return sizes
    return sizes + [size]


def behind_blocks(offset, cuts):
    """Where offset of a stream lies in the table stream that cuts it into
    blocks without tables at cuts: 4 bytes before each block's data, 4 after."""
    blocks_before = sum(1 for cut in cuts if cut <= offset)
    return offset + 4 + 8 * blocks_before


# ---- The files ----------------------------------------------------------------------

def main():
    folder = sys.argv[1] if len(sys.argv) > 1 else os.path.dirname(os.path.abspath(__file__))
    rows = []

    def good(name, covers, made, original, data):
        assert reference.expand(data) == original, name
        rows.append((name, covers, made, hashlib.sha256(original).hexdigest(), data))

    def bad(name, covers, made, data):
        try:
            reference.expand(data)
            raise AssertionError(name + " expands")
        except reference.Refused:
            pass
        rows.append((name, covers, made, None, data))

    one = encoder_stream(b"x")                    # the 81 bytes of a one-byte original
    one_blocks = [("raw", 5), ("rle", 3), ("raw", len(one) - 8)]
    text = bytes(range(0x10, 0x70)) * 30          # 2880 bytes the x86 filter passes unchanged
    assert reference.x86(text, encode=True) == text
    text_stream = encoder_stream(text)

    # Windows and block sizes.
    big = 0xA8                                    # window descriptor of 2^31 bytes
    good("good-window-2gib.pt", "a declared window of 2^31 bytes exactly, no content size (as packtool writes "
         "originals over 1 GiB)", "the stream of good-one-byte.pt in a hand-built frame, window descriptor A8",
         b"x", u32(1) + by_hand(one, one_blocks, 0x00, bytes([big]), checksum=True))
    bad("bad-window-above-2gib.pt", "a declared window of 2^31 + 2^28 bytes, the next above 2^31",
        "the same with window descriptor A9", u32(1) + by_hand(one, one_blocks, 0x00, bytes([big + 1]), checksum=True))
    bad("bad-window-above-2gib-sized.pt", "the same window in a frame that states its content size",
        "the same with a 4-byte content size", u32(1) + by_hand(one, one_blocks, 0x80, bytes([big + 1]) + u32(len(one))))
    good("good-block-at-window.pt", "stored blocks exactly as large as a 1 KiB window",
         "a 2880-byte text's stream in a hand-built frame, window 1 KiB, blocks of 1024 bytes", text,
         u32(len(text)) + by_hand(text_stream, raw_blocks(text_stream, 1024), 0x00, b"\x00"))
    bad("bad-block-over-window.pt", "a stored block one byte larger than the window",
        "the same with blocks of 1025 bytes",
        u32(len(text)) + by_hand(text_stream, raw_blocks(text_stream, 1025), 0x00, b"\x00"))
    zeros = bytes(200000)
    zero_stream = encoder_stream(zeros)
    assert zero_stream[8:8 + 131073] == bytes(131073)
    for name, size, covers in [("good-rle-128k.pt", 131072, "an RLE block of 128 KiB exactly under a 1 MiB window"),
                               ("bad-rle-over-128k.pt", 131073, "an RLE block of 128 KiB + 1 under a 1 MiB window")]:
        run = len(zero_stream) - 16  # the zeros end 16 bytes before the stream does
        assert zero_stream[8:run] == bytes(run - 8)
        blocks = [("raw", 8), ("rle", size), ("rle", run - 8 - size), ("raw", 16)]
        data = u32(len(zeros)) + by_hand(zero_stream, blocks, 0x00, bytes([0x50]))
        made = ("200000 zero bytes' stream in a hand-built frame: 8 stored bytes, RLE blocks of %d and the rest, "
                "16 stored bytes" % size)
        if name.startswith("good"):
            good(name, covers, made, zeros, data)
        else:
            bad(name, covers, made, data)

    # The frame header's fields.
    good("good-dictionary-zero.pt", "a dictionary-ID field that holds 0: no dictionary",
         "the stream of good-one-byte.pt in a hand-built single-segment frame with a 1-byte dictionary ID of 0",
         b"x", u32(1) + by_hand(one, one_blocks, 0x21, bytes([0, len(one)])))
    good("good-unused-bit.pt", "the frame descriptor's unused bit (4) set: ignored",
         "the same without dictionary ID, descriptor 30", b"x", u32(1) + by_hand(one, one_blocks, 0x30, bytes([len(one)])))
    bad("bad-reserved-bit.pt", "the frame descriptor's reserved bit (3) set", "the same, descriptor 28",
        u32(1) + by_hand(one, one_blocks, 0x28, bytes([len(one)])))
    typed = bytearray(by_hand(one, one_blocks, 0x20, bytes([len(one)])))
    assert typed[6] & 6 == 0  # the first block is a stored one
    typed[6] |= 6
    bad("bad-block-type-3.pt", "a block of the reserved type 3", "the stream of good-one-byte.pt in a hand-built "
        "single-segment frame whose first block, a stored one, is marked type 3", u32(1) + bytes(typed))
    # A frame that ends before its last block, where what is left decodes to
    # H bytes: the missing block held only a table block of 0 bytes.
    padded = text_stream + block(b"")
    whole = by_hand(padded, [("raw", len(text_stream)), ("raw", 8)], 0x00, bytes([0x30]))
    good("good-zero-block-behind.pt", "a second-pass stream that ends with a table block of 0 bytes, in a frame "
         "with neither checksum nor content size", "a 2880-byte text's stream and 00 00 00 00 00 00 00 00 in a "
         "hand-built frame of two stored blocks", text, u32(len(text)) + whole)
    bad("bad-cut-before-last-block.pt", "a frame cut at a block boundary before its last block, which held only "
        "a table block of 0 bytes", "good-zero-block-behind.pt without its last block",
        u32(len(text)) + whole[:-(3 + 8)])

    # Table blocks of 0 bytes, and H = 0.
    def framed(stream_bytes):
        return zstd(stream_bytes, "-19")

    first = split(text, [1000])[:1008] + block(b"") + split(text[1000:], [1000]) + block(b"")
    second = block(b"") + split(first, [2000])[:2008] + block(b"") + split(first[2000:], [2000])
    assert reference.tables(reference.tables(second, len(text), set(), False), len(text), set(), True) == text
    good("good-zero-blocks.pt", "table blocks of 0 bytes (a length and a side-stream length of 0) first, amid and "
         "last, in both passes", "hand-built table streams, zstd -19", text, u32(len(text)) + framed(second))
    good("good-empty-zero-block.pt", "H = 0 and a frame whose content is one table block of 0 bytes",
         "00 00 00 00 00 00 00 00, zstd -19", b"", u32(0) + framed(block(b"")))
    bad("bad-cut-zero-block.pt", "a table stream that ends behind the length field of a block of 0 bytes",
        "the second-pass stream of the 2880-byte text and 00 00 00 00, zstd -19",
        u32(len(text)) + framed(text_stream + u32(0)))

    # Table block bounds that only one pass or one corner shows.
    first = split(text, [len(text)])
    h = len(text)
    bad("bad-second-block-longer.pt", "a second-pass block one byte longer than H; the first pass is sound",
        "the first pass's %d bytes cut into %d and 7, zstd -19" % (len(first), h + 1),
        u32(h) + framed(split(first, [h + 1])))
    z = b"z" * 70
    # The first pass of the text as blocks of 3, 10, 2 and the rest, the first
    # two with descriptors that name no table: as many descriptors as bytes,
    # record counts under masks 0 and 1, and a start at the block's end.
    text_first = (block(text[:3], [(0, 0, 5), (1, 1, 7), (2, 0, 0)]) + block(text[3:13], [(10, 0, 0)])
                  + block(text[13:15]) + block(text[15:]))
    good("good-table-corners.pt", "descriptors as many as the block's bytes, record counts under masks 0 and 1, a "
         "start at the block's end", "hand-built table streams, zstd -19", text,
         u32(h) + framed(split(text_first, [h])))
    stride2 = bytearray(z)
    struct.pack_into("<HHHH", stride2, 0, 1, 2, 3, 4)
    behind = block(stride2, [(0, 0b100, 4), (0xFFFFFFFC, 0b100, 2)])
    bad("bad-negative-offset-behind.pt", "a negative offset behind a table: the start stays inside the block",
        "a block of 70 bytes with the descriptors (0, 4, 4) and (4294967292, 4, 2), zstd -19",
        u32(70) + framed(split(behind, [70])))
    wraps = block(z, [(0, 0x1FFFF, (1 << 28) + 1)])
    bad("bad-product-wraps.pt", "a table of 2^28 + 1 records of 16 bytes: n*k is 16 modulo 2^32",
        "a block of 70 bytes with the descriptor (0, 131071, 268435457), zstd -19", u32(70) + framed(split(wraps, [70])))
    extra = block(z[:1], [(0, 0, 0), (0, 0, 0)])
    bad("bad-side-streams-longer.pt", "a block of 1 byte with two descriptors: L / 4 > len",
        "such a block and one of 69 bytes, zstd -19", u32(70) + framed(split(extra + block(z[1:]), [70])))

    # The x86 vectors, each cut inside converted operands at three places by
    # the first pass's blocks, at three others by the second's and at three
    # more by the frame's blocks.
    for name, covers, original in [
            ("good-x86-rows.pt", "hand-assembled code: every row of the opcode table at both ends of its byte "
             "ranges, reg fields other than 0, forms one byte off each row, operands that do not qualify, a call at "
             "offset 0 and one converted at the last byte; table blocks of both passes and frame blocks cut inside "
             "converted operands", rows_original()),
            ("good-x86-guard.pt", "hand-assembled code: the guard at P = G and P = G - 1, restarts of both forms, "
             "a restart's guard update seen from calls right behind a signature at offset 0 and behind two signatures "
             "back to back, a target that wraps, an operand at the file's end; blocks cut inside operands as above",
             guard_original())]:
        filtered = reference.x86(original, encode=True)
        assert filtered != original and reference.x86(filtered) == original
        h = len(original)
        picks = cuts_inside_operands(original, filtered, 9)
        first_cuts = picks[0::3]
        first = split(filtered, sizes_between(first_cuts, h))
        second_cuts = [behind_blocks(x, first_cuts) for x in picks[1::3]]
        stream = split(first, sizes_between(second_cuts, h))
        frame_cuts = [behind_blocks(behind_blocks(x, first_cuts), second_cuts) for x in picks[2::3]]
        assert reference.tables(reference.tables(stream, h, set(), False), h, set(), True) == filtered
        blocks = [("raw", n) for n in sizes_between(frame_cuts, 64, len(stream))]
        made = ("the forward filter of reference.py; first-pass blocks cut at %s of the x86 stream, second-pass ones "
                "at %s of the first pass's stream, stored frame blocks at %s of the frame's content, each inside a "
                "converted operand" % tuple(", ".join(map(str, c)) for c in (first_cuts, second_cuts, frame_cuts)))
        good(name, covers, made, original, u32(h) + by_hand(stream, blocks, 0x00, bytes([0x30]), checksum=True))

    # Write the files and the README from the marker on.
    for name, _, _, _, data in rows:
        assert len(data) <= MAX_FILE, name
        with open(os.path.join(folder, name), "wb") as f:
            f.write(data)
    readme = os.path.join(folder, "README.md")
    with open(readme) as f:
        text_before = f.read()
    head, _, rest = text_before.partition(MARKER)
    tail = rest[rest.index("\n## ", 1) + 1:] if "\n## " in rest else ""
    with open(readme, "w") as f:
        f.write(head.rstrip("\n") + "\n\n" + MARKER + SECTION_HEAD)
        for name, covers, made, digest, _ in rows:
            f.write("| `%s` | %s | %s | %s |\n" % (name, covers, made, digest or "status 6"))
        f.write("\n" + tail)


SECTION_HEAD = """
`make-rules.py` wrote these without packtool: each differs from a good file in the one place
its rule is about. The x86 vectors are hand-assembled code whose filtered bytes the forward
filter of `reference.py` works out from docs/format.md, so an encoder and a decoder that are
wrong together fail on them; `reference.py check` also packs each vector's original with
packtool and compares packtool's x86 stream with them.

| file | covers | made by | expands to (SHA-256) |
|---|---|---|---|
"""

if __name__ == "__main__":
    main()
