#!/usr/bin/env python3
"""A second decoder of the packed format, written from docs/format.md alone,
with a switch per rule that breaks that one rule.

Usage:
  reference.py decode [--mutant NAME] PACKED OUTPUT   exit 0 expanded, 6 refused
  reference.py check PACKTOOL [FOLDER]                 the mutation check

The check expands every golden file of FOLDER (by default this one) with the
decoder as written and compares it with the README's table; then, for every
mutant, it looks for the first golden file on which that mutant decides
otherwise (expands a refused file, refuses a good one, or gives other bytes),
and fails when a mutant passes them all or when the README's list of mutants
is not what it finds. Last it packs the original of every good file with
PACKTOOL and checks that packtool's x86 stream is the one the forward filter
below gives (for the hand-assembled x86 vectors, also the one in the file),
so that an encoder and a decoder wrong together are caught.

Only the zstd program is used besides the standard library, for the data of
compressed blocks: this decoder reads the frame header, the block headers,
stored and RLE blocks, the content size and the checksum itself, and hands
zstd a copy of the frame with a plain header so that zstd refuses nothing
that the format's rules decide.
"""
import hashlib
import os
import struct
import subprocess
import sys
import tempfile

ZSTD_MAGIC = 0xFD2FB528
BLOCK_CAP = 128 * 1024       # the largest block of any zstd frame
WINDOW_LIMIT = 1 << 31       # the largest window a decoder must accept
MAX_BLOCK = (1 << 31) - 1    # the largest table block
MAX_STRIDE = 30              # the largest record size of a table

# Every mutant: one rule of docs/format.md read otherwise, as a reader might.
MUTANTS = {
    # The container and the frame.
    "no-frame-is-empty": "a header with nothing behind it is a frame of empty content",
    "magic-unchecked": "the frame's magic number is not compared",
    "skippable-front-skipped": "a skippable frame in front of the frame is passed over",
    "skippable-behind-skipped": "a skippable frame behind the frame is passed over",
    "trailing-ignored": "bytes behind the frame are ignored",
    "frames-concatenated": "further frames behind the first are decoded and appended",
    "reserved-bit-ignored": "the frame descriptor's reserved bit may be set",
    "unused-bit-refused": "the frame descriptor's unused bit must be clear",
    "dictionary-accepted": "a frame that declares a dictionary is decoded without it",
    "dictionary-field-refused": "a dictionary-ID field is refused even when it holds 0",
    "window-limit-2^27": "windows above 2^27 bytes are refused (libzstd's default)",
    "window-limit-exclusive": "a window of exactly 2^31 bytes is refused",
    "window-limit-2^32": "windows up to 2^32 bytes are accepted",
    "window-unlimited": "the window is not compared with any limit",
    "single-segment-window-none": "a single-segment frame, having no window descriptor, has no window",
    "block-size-unchecked": "blocks larger than min(window, 128 KiB) are accepted",
    "block-cap-window-only": "a block may be as large as the window, beyond 128 KiB",
    "block-cap-exclusive": "a block must be smaller than min(window, 128 KiB)",
    "block-type-3-stored": "a block of the reserved type 3 is read as a stored one",
    "cut-frame-accepted": "a frame that ends before its last block ends there",
    "checksum-unchecked": "the content checksum is not compared",
    "content-size-unchecked": "the content size is not compared",
    "frame-content-is-H": "the frame's content must be H bytes long",
    "length-unchecked": "the expanded file need not be H bytes long",
    "h-zero-empty-content": "under H = 0 the frame's content must be empty",
    # The table streams.
    "block-longer-than-H": "a table block may be longer than H",
    "block-bound-first-pass-only": "len <= H is checked only for blocks of the first pass",
    "all-ones-ends-stream": "a length field of all ones ends the table stream",
    "cut-length-ignored": "a table stream may end inside a length field",
    "cut-block-ends-stream": "a table stream may end inside a block, which is dropped",
    "zero-block-ends-stream": "a block of 0 bytes ends the table stream",
    "zero-block-no-side-length": "a block of 0 bytes has no side-stream length field",
    "zero-block-refused": "a block of 0 bytes is refused",
    "side-length-any": "a side-stream length need not be a multiple of 4",
    "side-streams-unbounded": "there may be more descriptors than block bytes",
    "side-streams-below-len": "there must be fewer descriptors than block bytes",
    "negative-offset-allowed": "a negative offset is allowed while the start stays in the block",
    "start-past-end-allowed": "a table may start behind its block",
    "start-strictly-inside": "a table must start before the block's end",
    "mask-0-1-needs-no-records": "a mask of 0 or 1 must come with a record count of 0",
    "mask-0-1-moves-by-count": "a mask of 0 or 1 moves the position by its record count too",
    "stride-off-by-one": "the record size is the number of the mask's bits, one more than the highest",
    "stride-31-allowed": "a record size of 31 is allowed",
    "stride-29-max": "the record size must stay below 30",
    "product-32-bit": "n*k is computed modulo 2^32",
    "table-end-clipped": "a table that reaches past its block is cut at the block's end",
    "table-end-strict": "a table must end before the block's last byte",
    "mask-bits-inverted": "a set bit of the mask means a delta column",
    "regroup-never": "mixed tables are taken as laid out record by record",
    "regroup-delta-first": "the delta columns come first when regrouped",
    "regroup-column-major": "each group is laid out column by column",
    "delta-before-regroup": "the differences are undone before the regrouping",
    "delta-no-carry": "each delta column is added on its own, without a carry",
    "delta-carry-across-plain": "the carry runs on across a plain column",
    "delta-carry-big-endian": "the carry runs from a run's last column to its first",
    "delta-against-stored": "each record is restored against its predecessor as stored",
    # The x86 filter.
    "x86-not-undone": "the x86 filter is not undone",
    "x86-row-1-e8-only": "row 1 matches E8 only",
    "x86-row-2-to-8e": "row 2 matches 0F 80 to 0F 8E",
    "x86-row-3-48-only": "row 3 matches REX 48 only",
    "x86-row-4-89-only": "row 4 matches 89 only",
    "x86-row-5-10-only": "row 5 matches 0F 10 only",
    "x86-row-6-to-5e": "row 6 matches 0F 50 to 0F 5E",
    "x86-row-7-missing": "there is no row 7 (MOVZX)",
    "x86-row-7-b6-only": "row 7 matches 0F B6 only",
    "x86-modrm-exact": "the ModRM byte must be 05 (reg field 0)",
    "x86-qualify-00-only": "only an operand whose top byte is 00 qualifies",
    "x86-guard-2-to-16": "tests are skipped while P lies 2 to 16 below G",
    "x86-guard-0-to-16": "tests are skipped while P lies 0 to 16 below G",
    "x86-guard-match-5": "a match sets G = P + 5",
    "x86-tests-wait-for-window": "no test runs before eight bytes have been taken in",
    "x86-final-test": "the last bytes get one more test at the end",
    "x86-no-restart": "PE headers do not restart the position",
    "x86-restart-5-sections-missing": "only the 8-section signature restarts",
    "x86-restart-machine-only": "the section count of the signature is not compared",
    "x86-restart-at-400000": "the position after a restart is 0x400000",
    "x86-restart-guard-kept": "a restart leaves G as it is",
    "x86-restart-guard-absolute": "a restart adds 0x400000 to G",
    "x86-restart-reads-converted": "the signature test reads the bytes as they came in",
    "x86-inverse-no-wrap": "the inverse conversion does not reduce T - P modulo 2^25",
    "x86-inverse-unsigned": "the inverse conversion's result is not moved down by 2^24",
    "x86-position-of-opcode": "P is taken as the operand's first byte",
}


class Refused(Exception):
    """The packed file breaks a rule: the decoder ends with status 6."""


def need(condition, why):
    if not condition:
        raise Refused(why)


# ---- XXH64, for the content checksum ----------------------------------------

P1, P2, P3, P4, P5 = (0x9E3779B185EBCA87, 0xC2B2AE3D27D4EB4F, 0x165667B19E3779F9,
                      0x85EBCA77C2B2AE63, 0x27D4EB2F165667C5)
M64 = (1 << 64) - 1


def rotl(x, r):
    return ((x << r) | (x >> (64 - r))) & M64


def xxh_round(acc, lane):
    return rotl((acc + lane * P2) & M64, 31) * P1 & M64


def xxh64(data):
    n, i = len(data), 0
    if n >= 32:
        v = [(P1 + P2) & M64, P2, 0, (-P1) & M64]
        while i + 32 <= n:
            for j in range(4):
                v[j] = xxh_round(v[j], struct.unpack_from("<Q", data, i + 8 * j)[0])
            i += 32
        h = (rotl(v[0], 1) + rotl(v[1], 7) + rotl(v[2], 12) + rotl(v[3], 18)) & M64
        for lane in v:
            h = ((h ^ xxh_round(0, lane)) * P1 + P4) & M64
    else:
        h = P5
    h = (h + n) & M64
    while i + 8 <= n:
        h = (rotl(h ^ xxh_round(0, struct.unpack_from("<Q", data, i)[0]), 27) * P1 + P4) & M64
        i += 8
    if i + 4 <= n:
        h = (rotl(h ^ struct.unpack_from("<I", data, i)[0] * P1 & M64, 23) * P2 + P3) & M64
        i += 4
    while i < n:
        h = rotl(h ^ data[i] * P5 & M64, 11) * P1 & M64
        i += 1
    h = (h ^ h >> 33) * P2 & M64
    h = (h ^ h >> 29) * P3 & M64
    return h ^ h >> 32


# ---- The zstd frame -----------------------------------------------------------

def le(data, pos, size):
    need(pos + size <= len(data), "cut")
    return int.from_bytes(data[pos:pos + size], "little")


def window_descriptor(size):
    """The smallest window descriptor byte that declares at least size bytes."""
    for exponent in range(32):
        base = 1 << (10 + exponent)
        for mantissa in range(8):
            if base + (base >> 3) * mantissa >= size:
                return exponent << 3 | mantissa
    raise ValueError(size)


def is_skippable(data, pos):
    return pos + 4 <= len(data) and le(data, pos, 4) & 0xFFFFFFF0 == 0x184D2A50


def skip_skippable(data, pos):
    return pos + 8 + le(data, pos + 4, 4)


def frame(data, pos, bad):
    """Decodes the frame at pos: returns its content and the position behind it."""
    need("magic-unchecked" in bad or le(data, pos, 4) == ZSTD_MAGIC, "magic")
    descriptor = le(data, pos + 4, 1)
    size_flag, single, unused = descriptor >> 6, descriptor >> 5 & 1, descriptor >> 4 & 1
    reserved, has_checksum, dictionary_flag = descriptor >> 3 & 1, descriptor >> 2 & 1, descriptor & 3
    need(not reserved or "reserved-bit-ignored" in bad, "reserved bit")
    need(not unused or "unused-bit-refused" not in bad, "unused bit")
    p = pos + 5
    window = None
    if not single:
        byte = le(data, p, 1)
        base = 1 << (10 + (byte >> 3))
        window = base + (base >> 3) * (byte & 7)
        p += 1
    dictionary_size = [0, 1, 2, 4][dictionary_flag]
    dictionary = le(data, p, dictionary_size)
    p += dictionary_size
    need(dictionary_size == 0 or "dictionary-field-refused" not in bad, "dictionary field")
    need(dictionary == 0 or "dictionary-accepted" in bad, "dictionary")
    content_size_bytes = [1 if single else 0, 2, 4, 8][size_flag]
    content_size = le(data, p, content_size_bytes) if content_size_bytes else None
    if content_size_bytes == 2:
        content_size += 256
    p += content_size_bytes
    if single:
        window = 0 if "single-segment-window-none" in bad else content_size
    limit = {"window-limit-2^27": 1 << 27, "window-limit-2^32": 1 << 32,
             "window-unlimited": 1 << 64}.get(next((m for m in bad if m.startswith("window-")), ""), WINDOW_LIMIT)
    need(window < limit if "window-limit-exclusive" in bad else window <= limit, "window")
    block_max = min(window, BLOCK_CAP)
    if "block-cap-window-only" in bad:
        block_max = window
    if "block-size-unchecked" in bad:
        block_max = 1 << 64
    blocks_start = p
    content = bytearray()
    compressed = False
    while True:
        if "cut-frame-accepted" in bad and p == len(data):
            has_checksum = False
            break
        header = le(data, p, 3)
        last, kind, size = header & 1, header >> 1 & 3, header >> 3
        if kind == 3 and "block-type-3-stored" in bad:
            kind = 0
        need(kind != 3, "reserved block type")
        need(size < block_max if "block-cap-exclusive" in bad else size <= block_max, "block size")
        p += 3
        stored = 1 if kind == 1 else size
        need(p + stored <= len(data), "cut")
        if kind == 0:
            content += data[p:p + size]
        elif kind == 1:
            content += data[p:p + 1] * size
        else:
            compressed = True
        p += stored
        if last:
            break
    blocks_end = p
    if compressed:
        plain = struct.pack("<IBB", ZSTD_MAGIC, 0, window_descriptor(max(1024, min(window, 1 << 27))))
        result = subprocess.run(["zstd", "-q", "-d", "-c"], input=plain + data[blocks_start:blocks_end],
                                stdout=subprocess.PIPE, stderr=subprocess.DEVNULL)
        need(result.returncode == 0, "block data")
        content = bytearray(result.stdout)
    if has_checksum:
        need(p + 4 <= len(data), "cut checksum")
        need("checksum-unchecked" in bad or le(data, p, 4) == xxh64(bytes(content)) & 0xFFFFFFFF, "checksum")
        p += 4
    need(content_size is None or "content-size-unchecked" in bad or content_size == len(content), "content size")
    return bytes(content), p


def frames(data, bad):
    """The content of the one frame behind the header, under the rules on
    what may stand around it."""
    need(len(data) > 0 or "no-frame-is-empty" in bad, "no frame")
    if not data:
        return b""
    pos = 0
    while is_skippable(data, pos) and "skippable-front-skipped" in bad:
        pos = skip_skippable(data, pos)
    content, pos = frame(data, pos, bad)
    while pos < len(data):
        if "trailing-ignored" in bad:
            break
        if is_skippable(data, pos) and "skippable-behind-skipped" in bad:
            pos = skip_skippable(data, pos)
        elif "frames-concatenated" in bad:
            more, pos = frame(data, pos, bad)
            content += more
        else:
            raise Refused("behind the frame")
    return content


# ---- The table stream -------------------------------------------------------------

def restore(block, offsets, masks, counts, bad):
    """Restores every table of block (a bytearray) from its descriptors."""
    length = len(block)
    position = 0
    for offset, mask, n in zip(offsets, masks, counts):
        if offset >= 1 << 31:
            need("negative-offset-allowed" in bad, "negative offset")
            offset -= 1 << 32
        start = position + offset
        need(start >= 0, "negative start")
        if "start-past-end-allowed" not in bad:
            need(start < length if "start-strictly-inside" in bad else start <= length, "start past the block")
        if mask <= 1:
            need(n == 0 or "mask-0-1-needs-no-records" not in bad, "records under mask 0 or 1")
            position = start + (n if "mask-0-1-moves-by-count" in bad else 0)
            continue
        k = mask.bit_length() - (0 if "stride-off-by-one" in bad else 1)
        need(k <= (31 if "stride-31-allowed" in bad else 29 if "stride-29-max" in bad else MAX_STRIDE), "stride")
        size = n * k
        if "product-32-bit" in bad:
            size &= 0xFFFFFFFF
            n = size // k
            size = n * k
        end = start + size
        if "table-end-clipped" in bad and end > length:
            n = max(0, (length - start) // k)
            end = start + n * k
        need(end < length if "table-end-strict" in bad else end <= length, "table past the block")
        plain = [(mask >> c & 1) == ("mask-bits-inverted" not in bad) for c in range(k)]
        if "delta-before-regroup" in bad:
            undo_differences(block, start, k, n, plain, bad)
        regroup(block, start, k, n, plain, bad)
        if "delta-before-regroup" not in bad:
            undo_differences(block, start, k, n, plain, bad)
        position = end


def regroup(block, start, k, n, plain, bad):
    """Puts the bytes of a mixed table back in their records."""
    p = sum(plain)
    if p in (0, k) or "regroup-never" in bad:
        return
    table = block[start:start + n * k]
    front, back = table[:n * p], table[n * p:]
    if "regroup-delta-first" in bad:
        front, back = table[:n * (k - p)], table[n * (k - p):]
        plain_group, delta_group = back, front
    else:
        plain_group, delta_group = front, back
    groups = {True: (plain_group, [c for c in range(k) if plain[c]]),
              False: (delta_group, [c for c in range(k) if not plain[c]])}
    for kind, (group, columns) in groups.items():
        width = len(columns)
        for i, byte in enumerate(group):
            if "regroup-column-major" in bad:
                column, record = columns[i // n], i % n
            else:
                column, record = columns[i % width], i // width
            block[start + record * k + column] = byte


def undo_differences(block, start, k, n, plain, bad):
    """Adds each record's predecessor back over every run of delta columns."""
    stored = bytes(block[start:start + n * k])
    columns = range(k - 1, -1, -1) if "delta-carry-big-endian" in bad else range(k)
    for r in range(1, n):
        cur, prev = start + r * k, start + (r - 1) * k
        carry = 0
        for c in columns:
            if plain[c]:
                if "delta-carry-across-plain" not in bad:
                    carry = 0
                continue
            before = stored[prev - start + c] if "delta-against-stored" in bad else block[prev + c]
            total = block[cur + c] + before + carry
            block[cur + c] = total & 0xFF
            carry = 0 if "delta-no-carry" in bad else total >> 8


def tables(stream, h, bad, first_pass):
    """Decodes one table stream into the bytes its blocks restore."""
    out = bytearray()
    pos = 0
    bound = min(h, MAX_BLOCK)
    while pos < len(stream):
        if len(stream) - pos < 4 and "cut-length-ignored" in bad:
            break
        length = le(stream, pos, 4)
        if length == 0xFFFFFFFF and "all-ones-ends-stream" in bad:
            break
        if length == 0 and "zero-block-ends-stream" in bad:
            break
        need(length != 0 or "zero-block-refused" not in bad, "block of 0 bytes")
        checked = not ("block-longer-than-H" in bad or ("block-bound-first-pass-only" in bad and not first_pass))
        need(length <= bound or not checked, "block longer than H")
        if length == 0 and "zero-block-no-side-length" in bad:
            pos += 4
            continue
        if "cut-block-ends-stream" in bad and pos + 8 + length > len(stream):
            break
        block = bytearray(stream[pos + 4:pos + 4 + length])
        need(len(block) == length, "cut block")
        pos += 4 + length
        if "cut-block-ends-stream" in bad and pos + 4 > len(stream):
            break
        side = le(stream, pos, 4)
        pos += 4
        need(side % 4 == 0 or "side-length-any" in bad, "side-stream length")
        t = side // 4
        if "side-streams-below-len" in bad:
            need(t < length, "side streams")
        elif "side-streams-unbounded" not in bad:
            need(t <= length, "side streams")
        if "cut-block-ends-stream" in bad and pos + 3 * side > len(stream):
            break
        need(pos + 3 * side <= len(stream), "cut side streams")
        fields = [struct.unpack_from("<%dI" % t, stream, pos + i * side) for i in range(3)]
        pos += 3 * side
        restore(block, *fields, bad)
        out += block
    return bytes(out)


# ---- The x86 filter -------------------------------------------------------------

ROWS = [(0xFE000000, 0xE8000000), (0xF0FF0000, 0x800F0000), (0xC7FFFB00, 0x058D4800), (0xC7FD0000, 0x05890000),
        (0xC7FEFF00, 0x05100F00), (0xC7F0FF00, 0x05500F00), (0xC7FEFF00, 0x05B60F00)]
SIGNATURES = (0x0005014C, 0x00088664)


def row_matches(old, bad):
    """Whether oldWord matches a row of the opcode table."""
    for row, (mask, value) in enumerate(ROWS, 1):
        if row == 7 and "x86-row-7-missing" in bad:
            continue
        if "x86-modrm-exact" in bad and row >= 3 and old >> 24 != 0x05:
            continue
        if old & mask == value:
            b1, b2, b3 = old >> 8 & 0xFF, old >> 16 & 0xFF, old >> 24
            if (row == 1 and "x86-row-1-e8-only" in bad and b3 != 0xE8
                    or row == 2 and "x86-row-2-to-8e" in bad and b3 == 0x8F
                    or row == 3 and "x86-row-3-48-only" in bad and b1 != 0x48
                    or row == 4 and "x86-row-4-89-only" in bad and b2 != 0x89
                    or row == 5 and "x86-row-5-10-only" in bad and b2 != 0x10
                    or row == 6 and "x86-row-6-to-5e" in bad and b2 == 0x5F
                    or row == 7 and "x86-row-7-b6-only" in bad and b2 != 0xB6):
                continue
            return True
    return False


def forward(n, p):
    """The encoder's conversion of operand n at position p."""
    t = (n + p + (1 << 24)) % (1 << 25)
    return (t >> 17 & 0xFF) | (t >> 9 & 0xFF) << 8 | (t >> 1 & 0xFF) << 16 | (0x00 if t & 1 else 0xFF) << 24


def inverse(n, p, bad):
    """The decoder's conversion of operand n at position p."""
    y = (n + (1 << 24)) % (1 << 32)
    t = (y >> 24 & 1) | (y & 0xFF) << 17 | (y >> 8 & 0xFF) << 9 | (y >> 16 & 0xFF) << 1
    d = t - p if "x86-inverse-no-wrap" in bad else (t - p) % (1 << 25)
    return (d if "x86-inverse-unsigned" in bad else d - (1 << 24)) % (1 << 32)


def x86(stream, bad=frozenset(), encode=False):
    """Runs the x86 filter over stream: undoes it, or with encode applies it.
    Both directions test the original's bytes, as the decoder sees them."""
    data = bytearray(stream)
    old = new = 0
    position, guard = 0, 5
    original = bytearray(stream)  # the encoder's window holds the original bytes
    threshold = 14 if "x86-guard-2-to-16" in bad else 16 if "x86-guard-0-to-16" in bad else 15
    for n in range(len(data) + (1 if "x86-final-test" in bad else 0)):
        # The window holds bytes n - 8 ... n - 1, as they are after the
        # conversions of earlier steps; in the original's form.
        window = bytes(max(0, 8 - n)) + bytes(original[max(0, n - 8):n])
        old, new = struct.unpack("<II", window)
        p = position if "x86-position-of-opcode" not in bad else position - 4
        distance = (position + 16 - guard) % (1 << 32)
        tested = distance > threshold
        if "x86-tests-wait-for-window" in bad and n < 8:
            tested = False
        if tested:
            if row_matches(old, bad):
                guard = (position + (5 if "x86-guard-match-5" in bad else 4)) % (1 << 32)
                operand = struct.unpack_from("<I", data, n - 4)[0] if n >= 4 else None
                qualifies = operand is not None and (operand >> 24 == 0x00 or
                                                      operand >> 24 == 0xFF and "x86-qualify-00-only" not in bad)
                if qualifies and n <= len(data):
                    converted = forward(operand, p % (1 << 32)) if encode else inverse(operand, p % (1 << 32), bad)
                    struct.pack_into("<I", data, n - 4, converted)
                    if not encode:
                        struct.pack_into("<I", original, n - 4, converted)
                        old, new = struct.unpack("<II", bytes(max(0, 8 - n)) + bytes(original[max(0, n - 8):n]))
            else:
                guard = position
        signature_old, signature_new = old, new
        if "x86-restart-reads-converted" in bad:
            seen = bytes(max(0, 8 - n)) + bytes(stream[max(0, n - 8):n])
            signature_old, signature_new = struct.unpack("<II", seen)
        signatures = SIGNATURES[1:] if "x86-restart-5-sections-missing" in bad else SIGNATURES
        restart = signature_old == 0x00004550 and (
            signature_new in signatures or "x86-restart-machine-only" in bad and signature_new & 0xFFFF in (0x014C, 0x8664))
        if restart and "x86-no-restart" not in bad:
            if "x86-restart-guard-absolute" in bad:
                guard = (guard + 0x400000) % (1 << 32)
            elif "x86-restart-guard-kept" not in bad:
                guard = (guard + 0x400000 - position) % (1 << 32)
            position = 0x400000 if "x86-restart-at-400000" in bad else 0x400001
        else:
            position = (position + 1) % (1 << 32)
    return bytes(data)


# ---- The whole file ----------------------------------------------------------------

def expand(packed, bad=frozenset()):
    """The original a packed file expands to; raises Refused."""
    need(len(packed) >= 4, "no header")
    h = le(packed, 0, 4)
    content = frames(packed[4:], bad)
    need(len(content) == h or "frame-content-is-H" not in bad, "content of H bytes")
    need(h != 0 or not content or "h-zero-empty-content" not in bad, "content under H = 0")
    first = tables(content, h, bad, first_pass=False)
    stream = tables(first, h, bad, first_pass=True)
    original = stream if "x86-not-undone" in bad else x86(stream, bad)
    need(len(original) == h or "length-unchecked" in bad, "length")
    return original


def filtered_x86_stream(packed):
    """The x86 stream inside a packed file: the frame's content with both
    table passes undone."""
    h = le(packed, 0, 4)
    return tables(tables(frames(packed[4:], frozenset()), h, frozenset(), False), h, frozenset(), True)


# ---- The mutation check -------------------------------------------------------------

VERSION_2_MAGIC = 0x184D2A52  # what follows the header of a version-2 file


def readme_tables(folder):
    """The version-1 golden files with what each expands to, and the README's
    mutant list. The version-2 files (named *-v2-*) are not this decoder's."""
    expected, listed = {}, {}
    with open(os.path.join(folder, "README.md")) as readme:
        for line in readme:
            cells = [c.strip() for c in line.strip().strip("|").split("|")]
            if line.startswith("| `") and len(cells) == 4 and "-v2-" not in cells[0]:
                expected[cells[0].strip("`")] = cells[3]
            elif line.startswith("| mutant `"):
                listed[cells[0][len("mutant "):].strip("`")] = cells[2].strip("`")
    return expected, listed


def outcome(packed, bad):
    try:
        return hashlib.sha256(expand(packed, bad)).hexdigest()
    except (Refused, struct.error, IndexError):
        return "status 6"


def check(packtool, folder):
    expected, listed = readme_tables(folder)
    files = {name: open(os.path.join(folder, name), "rb").read() for name in expected}
    order = sorted(files, key=lambda name: (len(files[name]), name))
    failures = 0
    for name in order:
        got = outcome(files[name], frozenset())
        if got != expected[name]:
            print("FAIL: %s: this decoder gives %s, the README %s" % (name, got, expected[name]))
            failures += 1
    caught = {}
    for mutant in MUTANTS:
        caught[mutant] = next((name for name in order if outcome(files[name], {mutant}) != expected[name]), None)
        if caught[mutant] is None:
            print("FAIL: mutant %s (%s) passes every golden file" % (mutant, MUTANTS[mutant]))
            failures += 1
    if listed != caught:
        print("FAIL: the README's mutant list is not what the check finds; it should read:")
        for mutant, name in caught.items():
            print("| mutant `%s` | %s | `%s` |" % (mutant, MUTANTS[mutant], name))
        failures += 1
    # packtool's encoder against the forward filter, on every good file's
    # original that packtool packs as version 1; the hand-assembled vectors'
    # own x86 streams too.
    with tempfile.TemporaryDirectory() as work:
        seen = set()
        for name in order:
            if not name.startswith("good-") or expected[name] in seen:
                continue
            seen.add(expected[name])
            original = expand(files[name])
            source, target = os.path.join(work, "original"), os.path.join(work, "packed")
            with open(source, "wb") as f:
                f.write(original)
            if os.path.exists(target):
                os.remove(target)
            subprocess.run([packtool, "c", source, target, "1"], check=True)
            with open(target, "rb") as f:
                packed = f.read()
            if len(packed) >= 8 and le(packed, 4, 4) == VERSION_2_MAGIC:
                continue  # an ARM64 image, packed as version 2 without the x86 filter
            theirs = filtered_x86_stream(packed)
            ours = x86(original, encode=True)
            if theirs != ours or name.startswith("good-x86-") and ours != filtered_x86_stream(files[name]):
                print("FAIL: %s: packtool's x86 stream differs from the forward filter's" % name)
                failures += 1
    print("%d golden files, %d mutants, %d failures" % (len(files), len(MUTANTS), failures))
    return 1 if failures else 0


def main():
    args = sys.argv[1:]
    if args[:1] == ["check"] and len(args) in (2, 3):
        return check(args[1], args[2] if len(args) == 3 else os.path.dirname(os.path.abspath(__file__)))
    if args[:1] == ["decode"]:
        bad = set()
        if len(args) > 2 and args[1] == "--mutant":
            bad.add(args[2])
            args = args[2:]
        if len(args) == 3:
            try:
                original = expand(open(args[1], "rb").read(), frozenset(bad))
            except (Refused, struct.error, IndexError):
                return 6
            with open(args[2], "wb") as f:
                f.write(original)
            return 0
    print(__doc__, file=sys.stderr)
    return 1


if __name__ == "__main__":
    sys.exit(main())
