#!/usr/bin/env python3
"""Makes the golden packed files of this folder and its README.

Usage: tests/golden/make-golden.py PACKTOOL [FOLDER]

Files named "real" are written by PACKTOOL itself; the others wrap
hand-built filter streams in zstd frames, written by the zstd program with
chosen parameters or block by block here, and the damaged ones change a good
file in one place. Every original is known here before anything packs it,
so a good file's SHA-256 is the hash of the bytes it was made from, never of
what a decoder gives back. Run it only to add a case: the committed files
are the reference, and packing them again with another zstd may give other
(equally valid) bytes.
"""
import hashlib
import os
import random
import struct
import subprocess
import sys

MAX_STRIDE = 30            # largest record size of a table
ZSTD_MAGIC = b"\x28\xb5\x2f\xfd"
SKIPPABLE_MAGIC = b"\x50\x2a\x4d\x18"
MAX_FILE = 64 * 1024       # the largest golden file
RULES_MARKER = "## Files that pin one rule each\n"  # where make-rules.py's part of the README begins


def u32(value):
    return struct.pack("<I", value & 0xFFFFFFFF)


# ---- Table filter, both directions --------------------------------------

def combine_records(block, start, stride, count, delta, sign):
    """Adds (sign 1) or subtracts (sign -1) record r - 1 to or from record r
    over each run of adjacent delta columns, as little-endian numbers with
    the carry or borrow inside the run. Subtraction runs last record first,
    so that each record loses its predecessor as it was."""
    rows = range(1, count) if sign > 0 else range(count - 1, 0, -1)
    for r in rows:
        cur, prev = start + r * stride, start + (r - 1) * stride
        carry = 0
        for c in range(stride):
            if not delta[c]:
                carry = 0
                continue
            total = block[cur + c] + sign * block[prev + c] + carry
            carry = total >> 8  # 1 or 0 adding, -1 or 0 subtracting
            block[cur + c] = total & 0xFF


def transform(block, start, stride, count, mask):
    """Rewrites one table of block (a bytearray) as the table encoder does:
    delta columns (clear bits of mask below the stride) become differences
    from the record before, with a borrow across adjacent delta columns,
    and the plain columns move in front of them."""
    delta = [(mask >> c & 1) == 0 for c in range(stride)]
    combine_records(block, start, stride, count, delta, -1)
    plain = sum(not d for d in delta)
    if 0 < plain < stride:
        table = block[start:start + stride * count]
        front = [table[r * stride + c] for r in range(count) for c in range(stride) if not delta[c]]
        back = [table[r * stride + c] for r in range(count) for c in range(stride) if delta[c]]
        block[start:start + stride * count] = bytes(front + back)


def restore(block, offsets, masks, counts):
    """Undoes transform for every descriptor; raises on one that does not fit."""
    position = 0
    for offset, mask, count in zip(offsets, masks, counts):
        assert offset < 0x80000000, "negative offset"
        start = position + offset
        assert start <= len(block), "table past the block"
        if mask <= 1:
            position = start
            continue
        stride = mask.bit_length() - 1
        assert stride <= MAX_STRIDE and count * stride <= len(block) - start, "table past the block"
        delta = [(mask >> c & 1) == 0 for c in range(stride)]
        plain = sum(not d for d in delta)
        if 0 < plain < stride:
            table = block[start:start + stride * count]
            front, back = iter(table[:count * plain]), iter(table[count * plain:])
            block[start:start + stride * count] = bytes(
                next(back) if delta[c] else next(front) for r in range(count) for c in range(stride))
        combine_records(block, start, stride, count, delta, 1)
        position = start + stride * count


def table_block(block, tables):
    """One table block: tables are (start, stride, count, mask) in increasing
    order; mask None means the encoder's own choice is not wanted and the
    caller's is used, so every shape the decoder accepts can be written."""
    block = bytearray(block)
    offsets, masks, counts = [], [], []
    position = 0
    for start, stride, count, mask in tables:
        offsets.append(start - position)
        masks.append(mask)
        counts.append(count)
        if mask > 1:
            transform(block, start, stride, count, mask)
            position = start + stride * count
        else:
            position = start
    side = b"".join(u32(v) for v in offsets) + b"".join(u32(v) for v in masks) + b"".join(u32(v) for v in counts)
    return u32(len(block)) + bytes(block) + u32(4 * len(tables)) + side


def peel(stream):
    """The bytes a table stream decodes to, checked block by block."""
    out = bytearray()
    pos = 0
    while pos < len(stream):
        length = struct.unpack_from("<I", stream, pos)[0]
        block = bytearray(stream[pos + 4:pos + 4 + length])
        pos += 4 + length
        side = struct.unpack_from("<I", stream, pos)[0]
        pos += 4
        t = side // 4
        fields = [struct.unpack_from("<%dI" % t, stream, pos + i * side) for i in range(3)]
        pos += 3 * side
        restore(block, *fields)
        out += block
    assert pos == len(stream)
    return bytes(out)


def split_blocks(stream, sizes):
    """Cuts stream into table blocks without tables, of the given sizes and
    then of the last size again until the stream is used up."""
    out, pos, i = bytearray(), 0, 0
    while pos < len(stream):
        size = sizes[min(i, len(sizes) - 1)]
        out += table_block(stream[pos:pos + size], [])
        pos += size
        i += 1
    return bytes(out)


# ---- x86 filter ------------------------------------------------------------

X86_ROWS = [(0xFE000000, 0xE8000000), (0xF0FF0000, 0x800F0000), (0xC7FFFB00, 0x058D4800),
            (0xC7FD0000, 0x05890000), (0xC7FEFF00, 0x05100F00), (0xC7F0FF00, 0x05500F00),
            (0xC7FEFF00, 0x05B60F00)]


def x86_inert(data):
    """True when the x86 filter leaves data as it is: no opcode row matches
    anywhere and no PE header passes by."""
    for i in range(len(data) - 3):
        word = struct.unpack_from("<I", data, i)[0]
        if any(word & mask == value for mask, value in X86_ROWS):
            return False
    return b"PE\0\0" not in data


def encoded_operand(target_bytes, position):
    """The operand that the encoder turns into target_bytes at position."""
    y = (struct.unpack("<I", target_bytes)[0] + 0x01000000) & 0xFFFFFFFF
    t = (y >> 24 & 1) | (y >> 16 & 0xFF) << 1 | (y >> 8 & 0xFF) << 9 | (y & 0xFF) << 17
    return u32(((t - position) & 0x01FFFFFF) - 0x01000000)


def inert_bytes(draw, n):
    """n random bytes that the x86 filter passes unchanged."""
    while True:
        data = bytes(draw.choice(range(0x10, 0x80)) for _ in range(n))
        if x86_inert(data):
            return data


# ---- zstd frames -------------------------------------------------------------

def zstd(data, *options):
    return subprocess.run(["zstd", "-q", "-c", *options], input=data, stdout=subprocess.PIPE, check=True).stdout


def unzstd(frame):
    return subprocess.run(["zstd", "-q", "-d", "-c"], input=frame, stdout=subprocess.PIPE, check=True).stdout


def frame_by_hand(data, blocks):
    """A single-segment frame with its content size and no checksum, of raw
    and RLE blocks: blocks are (kind, size) with kind "raw" or "rle"."""
    size = len(data)
    if size < 256:
        header = bytes([0x20]) + bytes([size])
    elif size < 65536 + 256:
        header = bytes([0x60]) + struct.pack("<H", size - 256)
    else:
        header = bytes([0xA0]) + u32(size)
    return ZSTD_MAGIC + header + frame_blocks(data, blocks)


def frame_blocks(data, blocks):
    """The blocks of a frame that hold data: blocks are (kind, size) with
    kind "raw" or "rle", the last one marked last."""
    out = bytearray()
    pos = 0
    for i, (kind, n) in enumerate(blocks):
        last = 1 if i == len(blocks) - 1 else 0
        piece = data[pos:pos + n]
        if kind == "rle":
            assert piece == piece[:1] * n
            out += struct.pack("<I", last | 1 << 1 | n << 3)[:3] + piece[:1]
        else:
            out += struct.pack("<I", last | n << 3)[:3] + piece
        pos += n
    assert pos == len(data)
    return bytes(out)


def packed(original_size, frame):
    return u32(original_size) + frame


# ---- The originals -------------------------------------------------------------

def table_records(draw, count, stride, value, step):
    """count records of stride bytes whose first 16-bit field climbs by
    about step, the other columns changing seldom."""
    out = bytearray()
    rest = bytearray(draw.randrange(256) for _ in range(stride - 2))
    for _ in range(count):
        out += struct.pack("<H", value & 0xFFFF) + rest
        value += step + draw.randrange(3)
        if draw.randrange(8) == 0:
            rest[draw.randrange(stride - 2)] ^= 1
    return bytes(out)


def code_like(draw, n):
    """Bytes with calls, jumps and RIP-relative moves among filler."""
    out = bytearray()
    while len(out) < n:
        choice = draw.randrange(6)
        if choice == 0:
            out += b"\xe8" + struct.pack("<i", draw.randrange(-4096, 4096))
        elif choice == 1:
            out += b"\x0f\x85" + struct.pack("<i", draw.randrange(-512, 512))
        elif choice == 2:
            out += b"\x48\x8d\x05" + struct.pack("<i", draw.randrange(-65536, 65536))
        else:
            out += bytes(draw.randrange(256) for _ in range(draw.randrange(1, 9)))
    return bytes(out[:n])


def tables_original(draw):
    """Code, two tables the detector finds (one near the end), text."""
    return (code_like(draw, 1500) + table_records(draw, 90, 12, 3000, 40) + table_records(draw, 40, 12, 30000, -90)
            + b"Tables and code side by side. " * 8 + table_records(draw, 70, 6, 9000, 25)
            + table_records(draw, 30, 6, 14000, -60) + bytes(draw.randrange(256) for _ in range(20)))


def pe_original(draw):
    """Real PE headers of both restarting forms and one that does not
    restart, and the two coincidences: a call whose operand bytes begin a
    signature (it restarts, though its encoded bytes no longer read so), and
    a call whose encoded operand reads as one (it does not restart). Returns
    the bytes and the offset of the second coincidence's call."""
    out = bytearray(b"MZ" + bytes(62)) + code_like(draw, 200) + b"\x90" * 8
    restart_at = len(out) + 9  # the byte taken in as the signature's window is full
    out += b"\xe8PE\0\0\x64\x86\x08\x00" + b"\x90" * 8 + b"\xe8" + u32(0x100) + b"\x90" * 8
    call = len(out)
    position = 0x400000 + call + 5 - restart_at  # of the byte behind the operand
    out += b"\xe8" + encoded_operand(b"PE\0\0", position) + b"\x64\x86\x08\x00" + b"\x90" * 8
    out += b"PE\0\0\x4c\x01\x05\x00" + code_like(draw, 300)
    out += b"PE\0\0\x64\x86\x06\x00" + code_like(draw, 300)
    out += b"PE\0\0\x64\x86\x08\x00" + code_like(draw, 300)
    return bytes(out), call


# ---- The golden set ---------------------------------------------------------------

def main():
    packtool = os.path.realpath(sys.argv[1])
    folder = sys.argv[2] if len(sys.argv) > 2 else os.path.dirname(os.path.abspath(__file__))
    work = os.path.join(folder, ".work")
    os.makedirs(work, exist_ok=True)
    rows = []
    draw = random.Random(20240622)

    # The table transform agrees with the worked examples of its decoder.
    example = bytearray.fromhex("1001AA0502AA2002AA3002AA3103AB")
    transform(example, 0, 3, 5, 0x0C)
    assert example == bytearray.fromhex("AAAAAAAAAB1001F5001B0010000101")
    example = bytearray.fromhex("FF00000102010101")
    transform(example, 0, 2, 4, 0x04)
    assert example == bytearray.fromhex("FF0001000200FFFF")

    def real(original, level):
        source = os.path.join(work, "original")
        target = os.path.join(work, "packed")
        with open(source, "wb") as f:
            f.write(original)
        if os.path.exists(target):
            os.remove(target)
        subprocess.run([packtool, "c", source, target, str(level)], check=True)
        with open(target, "rb") as f:
            return f.read()

    def good(name, covers, made, original, data):
        rows.append((name, covers, made, hashlib.sha256(original).hexdigest(), data))

    def bad(name, covers, made, data):
        rows.append((name, covers, made, None, data))

    def filtered(data):
        return unzstd(data[4:])

    # Real packed files.
    empty = real(b"", 1)
    good("good-empty.pt", "an empty original: header 0 and a frame of no content", "packtool c, level 1", b"", empty)
    one = real(b"x", 1)
    good("good-one-byte.pt", "a one-byte original: the second table pass cuts the first pass's 9 bytes into nine blocks",
         "packtool c, level 1", b"x", one)
    tables = tables_original(draw)
    tables_packed = real(tables, 19)
    stream = filtered(tables_packed)
    assert peel(peel(stream)) != tables  # the x86 filter changed something
    first_pass = peel(stream)
    assert struct.unpack_from("<I", first_pass, len(tables) + 4)[0] >= 8, "the detector found tables"
    good("good-tables.pt", "tables the detector finds, of strides 12 and 6, in both directions, code around them",
         "packtool c, level 19", tables, tables_packed)
    pe, call = pe_original(draw)
    pe_packed = real(pe, 9)
    x86_stream = peel(peel(filtered(pe_packed)))
    assert x86_stream[call:call + 9] == b"\xe8PE\0\0\x64\x86\x08\x00", "the encoded operand reads as a signature"
    assert b"\xe8PE\0\0" not in x86_stream[:call], "the operand that began a signature was converted"
    good("good-x86-pe.pt", "PE headers that restart the x86 position counter and one that does not; a call operand "
         "that begins a signature (restarts) and one whose encoded form does (does not)",
         "packtool c, level 9", pe, pe_packed)
    good("good-level-minus-5.pt", "zstd's fast strategy at a negative level", "packtool c, level -5",
         tables, real(tables, -5))

    # The same filtered streams, framed as other encoders could.
    good("good-no-checksum.pt", "a frame without a checksum", "the filtered stream of good-tables.pt, zstd -19 --no-check",
         tables, packed(len(tables), zstd(stream, "-19", "--no-check")))
    good("good-small-blocks.pt", "a 1 KiB window, so many small compressed blocks, and no content size in the frame",
         "that stream through zstd -3 --zstd=wlog=10 from a pipe (content size unknown)",
         tables, packed(len(tables), zstd(stream, "-3", "--zstd=wlog=10,hlog=6,clog=6")))
    assert len(stream) > 1200
    blocks = [("raw", 1), ("raw", 700), ("raw", 3)]
    blocks.append(("raw", len(stream) - sum(n for _, n in blocks)))
    good("good-raw-blocks.pt", "a frame of stored blocks only, split at 1, 701 and 704 bytes, with no checksum",
         "that stream, framed block by block by make-golden.py", tables, packed(len(tables), frame_by_hand(stream, blocks)))
    one_stream = filtered(one)
    runs = [("raw", 5), ("rle", 3), ("raw", len(one_stream) - 8)]
    assert one_stream[5:8] == b"\0\0\0"
    good("good-one-byte-rle.pt", "a frame with an RLE block amid stored ones", "the filtered stream of good-one-byte.pt, "
         "framed block by block by make-golden.py", b"x", packed(1, frame_by_hand(one_stream, runs)))

    # Hand-built table streams: every descriptor shape the decoder accepts.
    original = inert_bytes(draw, 1200)
    shapes = [
        (10, 3, 0, 0),                 # mask 0: names no table, moves the position
        (20, 3, 0, 1),                 # mask 1: the same
        (20, 3, 6, 0b1111),            # stride 3, all plain: stored as it is
        (38, 2, 9, 0b100),             # stride 2, all delta: one two-byte limb
        (60, 4, 7, 0b10000),           # stride 4: one four-byte limb
        (88, 8, 5, 0x100),             # stride 8: one eight-byte limb
        (128, 1, 12, 0b10),            # stride 1: one-byte limbs
        (140, 5, 8, 0b100101),         # stride 5: plain 0 and 2, delta runs of 1 and 2 bytes
        (180, 7, 6, 0b10000001),       # stride 7: a six-byte delta run, regrouped
        (222, 3, 1, 0b1000),           # one record, all delta: nothing to undo
        (225, 6, 0, 0b1000000),        # no records
        (225, 12, 4, 0x1AAA),          # adjacent to the one before (offset 0), alternating columns
        (273, 30, 10, 0x40000000),     # stride 30, all delta: one 30-byte run
        (573, 30, 8, 0x7FFFFFFF),      # stride 30, all plain
        (900, 11, 20, 0b100000000001), # a delta run of 10 bytes
        (1120, 16, 5, 0x10000),        # a table that ends at the block's last byte
    ]
    first = table_block(original, shapes)
    assert peel(first) == original and x86_inert(original)
    h = len(original)
    # The second pass cuts the first at the header's size, as the encoder does,
    # and finds its own tables: one that ends its first block, one in the
    # descriptors. The first pass's last table lies across that cut.
    second = (table_block(first[:h], [(h - 40, 4, 10, 0b10000)])
              + table_block(first[h:], [(8, 4, 10, 0b10000), (48, 12, 2, 0x1001)]))
    assert peel(peel(second)) == original
    good("good-table-shapes.pt", "every descriptor shape: masks 0 and 1, all plain, all delta of strides 1, 2, 4, 8 "
         "and 30, mixed columns and delta runs of 1 to 10 bytes, one record, no records, offset 0, tables that end "
         "a block and one across the second pass's block boundary", "hand-built table streams, zstd -19",
         original, packed(h, zstd(second, "-19")))
    splits = split_blocks(split_blocks(original, [1, 700, 62, 63]), [1, 2, 61, 62, 63, 64, 1200])
    assert peel(peel(splits)) == original
    good("good-table-splits.pt", "table blocks of other lengths than the encoder's, both passes: 1, 700, 62 and 63 "
         "bytes, then 1, 2, 61, 62, 63, 64 and 1200", "hand-built table streams, zstd -1 --no-check",
         original, packed(h, zstd(splits, "-1", "--no-check")))

    # Damage to the container and the frame.
    frame = tables_packed[4:]
    n = len(tables)
    bad("bad-empty.pt", "no header at all", "an empty file", b"")
    bad("bad-cut-header.pt", "cut inside the header", "the first 3 bytes of good-tables.pt", tables_packed[:3])
    bad("bad-no-frame.pt", "a header and no frame", "the first 4 bytes of good-empty.pt", empty[:4])
    bad("bad-cut-half.pt", "cut in the middle of the frame", "good-tables.pt cut to half its length",
        tables_packed[:len(tables_packed) // 2])
    bad("bad-cut-checksum.pt", "cut inside the checksum", "good-tables.pt without its last byte", tables_packed[:-1])
    hand = packed(n, frame_by_hand(stream, blocks))
    bad("bad-cut-block-end.pt", "a frame that ends early, at a block boundary", "good-raw-blocks.pt cut after its "
        "second block", hand[:4 + 7 + 3 + 1 + 3 + 700])
    flipped = bytearray(tables_packed)
    flipped[len(flipped) // 2] ^= 0x10
    bad("bad-flipped.pt", "one bit changed inside the frame's data", "good-tables.pt, bit 4 of its middle byte flipped",
        bytes(flipped))
    flipped = bytearray(tables_packed)
    flipped[-2] ^= 0x01
    bad("bad-flipped-checksum.pt", "one bit changed in the checksum", "good-tables.pt, bit 0 of its next-to-last byte",
        bytes(flipped))
    flipped = bytearray(tables_packed)
    flipped[4] ^= 0x01
    bad("bad-magic.pt", "a frame whose magic number is wrong", "good-tables.pt, bit 0 of byte 4 flipped", bytes(flipped))
    bad("bad-header-larger.pt", "a frame that ends before the header's size", "good-tables.pt with a header one larger",
        u32(n + 1) + frame)
    bad("bad-header-smaller.pt", "a frame that goes on past the header's size", "good-tables.pt with a header one smaller",
        u32(n - 1) + frame)
    bad("bad-header-zero.pt", "a header of 0 before a frame with content", "good-one-byte.pt with a header of 0",
        u32(0) + one[4:])
    bad("bad-trailing-byte.pt", "one byte behind the frame", "good-tables.pt and a zero byte", tables_packed + b"\0")
    bad("bad-trailing-text.pt", "text behind the frame", "good-one-byte.pt and 'trailing'", one + b"trailing")
    bad("bad-second-frame.pt", "a second frame of the same content", "good-one-byte.pt and its frame again",
        one + one[4:])
    bad("bad-second-empty-frame.pt", "a second frame of no content", "good-one-byte.pt and the frame of good-empty.pt",
        one + empty[4:])
    bad("bad-skippable-behind.pt", "a skippable frame behind the frame", "good-one-byte.pt and a 3-byte skippable frame",
        one + SKIPPABLE_MAGIC + u32(3) + b"abc")
    bad("bad-skippable-front.pt", "a skippable frame in front of the frame", "a 3-byte skippable frame and the frame "
        "of good-one-byte.pt", one[:4] + SKIPPABLE_MAGIC + u32(3) + b"abc" + one[4:])
    huge = ZSTD_MAGIC + bytes([0x00, (32 - 10) << 3]) + struct.pack("<I", 1 | 1 << 3)[:3] + b"x"
    bad("bad-window-too-large.pt", "a frame that asks for a 4 GiB window", "a hand-built frame of one stored byte "
        "whose window descriptor says 2^32", u32(1) + huge)
    with_dictionary = ZSTD_MAGIC + bytes([0x21, 7, len(one_stream)]) + struct.pack("<I", 1 | len(one_stream) << 3)[:3]
    bad("bad-dictionary.pt", "a frame that declares a dictionary", "the filtered stream of good-one-byte.pt as one "
        "stored block in a hand-built frame with dictionary ID 7", u32(1) + with_dictionary + one_stream)
    wrong_size = bytearray(frame_by_hand(one_stream, runs))
    wrong_size[5] += 1
    bad("bad-content-size.pt", "a frame whose content size is one more than its blocks hold",
        "good-one-byte-rle.pt with the size field raised by one", u32(1) + bytes(wrong_size))

    # Damage to the table streams inside intact frames.
    def table_damage(name, covers, made, stream_bytes, size=h):
        bad(name, covers, made + ", zstd -19", packed(size, zstd(stream_bytes, "-19")))

    plain_first = table_block(original, [])
    table_damage("bad-block-longer.pt", "a table block that claims more than the header: the second-pass "
                 "block of 1208 bytes, read first (the first-pass block of 1200 inside it is longer too)",
                 "the first pass's block of 1200 bytes as one second-pass block under a header of 1199",
                 table_block(plain_first, []), h - 1)
    table_damage("bad-block-cut.pt", "a table stream that ends inside a block", "the stream of good-table-shapes.pt "
                 "without its last 5 bytes", second[:-5])
    table_damage("bad-length-cut.pt", "a table stream that ends inside a block length field",
                 "the stream of good-table-shapes.pt and 3 bytes of a further length", second + b"\x01\0\0")
    table_damage("bad-length-ones.pt", "a table stream with a length field of all ones behind its last block",
                 "the stream of good-table-shapes.pt and FF FF FF FF", second + b"\xff" * 4)
    table_damage("bad-extra-block.pt", "a further table block behind the last", "the stream of good-table-shapes.pt "
                 "and a block of one byte", second + table_block(b"y", []))
    side = table_block(b"z" * 70, [(0, 2, 3, 0b100)])
    odd = side[:4 + 70] + u32(6) + side[4 + 70 + 4:] + b"\0" * 6
    table_damage("bad-side-length.pt", "side streams whose length is no multiple of 4", "a block of 70 bytes whose "
                 "side-stream length says 6", split_blocks(odd, [70]), 70)
    for name, covers, descriptor in [
            ("bad-table-past-end.pt", "a table that reaches past its block", (0, 0x100, 9)),
            ("bad-stride-31.pt", "a column mask of stride 31", (0, 0x80000000, 1)),
            ("bad-negative-offset.pt", "a negative table offset", (0xFFFFFFFF, 0x10, 1)),
            ("bad-start-past-end.pt", "a table that starts behind its block", (71, 0, 0))]:
        block = b"z" * 70 + u32(4) + b"".join(u32(v) for v in descriptor)
        stream_bytes = split_blocks(u32(70) + block, [70])
        table_damage(name, covers, "a block of 70 bytes with the descriptor %s" % (descriptor,), stream_bytes, 70)

    # Write the files and the README.
    # make-rules.py's files and its part of the README stay as they are.
    readme = os.path.join(folder, "README.md")
    kept = ""
    if os.path.exists(readme):
        with open(readme) as f:
            old = f.read()
        if RULES_MARKER in old:
            kept = "\n" + old[old.index(RULES_MARKER):]
    for name, _, _, _, data in rows:
        assert len(data) <= MAX_FILE, name
        with open(os.path.join(folder, name), "wb") as f:
            f.write(data)
    for leftover in os.listdir(work):
        os.remove(os.path.join(work, leftover))
    os.rmdir(work)
    with open(readme, "w") as f:
        f.write(README_HEAD)
        for name, covers, made, digest, _ in rows:
            f.write("| `%s` | %s | %s | %s |\n" % (name, covers, made, digest or "status 6"))
        f.write(README_TAIL + kept)


README_HEAD = """# Golden packed files

Packed files that every build must read as they are: each `good-*` file expands byte for
byte to the original whose SHA-256 is listed, and each `bad-*` file ends with status 6 at
once, with both `packtool d` and `unpacktool d`. They pin the packed format of
[docs/format.md](../../docs/format.md), version 1. `tests/test_golden.cpp` runs them in the
Linux builds and `scripts/windows-cross-check.sh` under Wine.

`make-golden.py PACKTOOL` wrote every row of the table below but its last; a changed decoder never
changes these files, and a new case is a new file. "zstd" is the zstd 1.5.4 program.

| file | covers | made by | expands to (SHA-256) |
|---|---|---|---|
"""

README_TAIL = """| `good-zlib1-win64.dll.pt` | a real DLL: its code, and three tables the first table pass finds | `tests/files/good-zlib1-win64.dll`, packtool c, level 19 (zstd 1.5.4) | 5968380fd70941f53d36a2f6cc666f28240a32b03761db9c4c5256ac2e339638 |

`packed-corpus.tsv` holds, for every file of the public corpus (`PACKTOOL_CORPUS_DIR`,
by default `../shared/corpus`) and levels 1, 3, 9 and 19, the packed size and the SHA-256
of the packed file: the same packtool and libzstd versions give these bytes on every
platform, and a change of either that changes them shows up as a change of this table.
"""

if __name__ == "__main__":
    main()
