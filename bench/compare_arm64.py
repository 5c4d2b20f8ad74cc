#!/usr/bin/env python3
"""Packed sizes of the ARM64 corpus: packtool against an earlier packtool, zstd
with packtool's frame parameters, xz's ARM64 filter and 7-Zip's.

    bench/compare_arm64.py CORPUS_DIR PACKTOOL UNPACKTOOL EARLIER_PACKTOOL

Packs every file of corpus/arm64.tsv found in CORPUS_DIR at levels 1, 3 and
19, checks that UNPACKTOOL restores each byte for byte, and prints the
Markdown tables of docs/benchmarks.md's ARM64 section. "zstd -L +logs" is
the zstd program with packtool's window, hash and chain logs, reading the
file from standard input (so that it keeps them), plus packtool's 4-byte
header; xz and 7-Zip have no level here: their best presets, one column.
"""
import csv
import os
import subprocess
import sys
import tempfile

REPO = os.path.dirname(os.path.dirname(os.path.abspath(__file__)))
LEVELS = (1, 3, 19)


def window_log(size):
    log = 15
    while (1 << log) < size:
        log += 1
    return log


def size_of(command, stdin=None):
    with open(stdin, "rb") if stdin else open(os.devnull, "rb") as source:
        out = subprocess.run(command, stdin=source, stdout=subprocess.PIPE, check=True).stdout
    return len(out)


def main():
    corpus, packtool, unpacktool, earlier = sys.argv[1:5]
    with open(os.path.join(REPO, "corpus", "arm64.tsv")) as f:
        files = [row["file"] for row in csv.DictReader(f, delimiter="\t")]
    work = tempfile.mkdtemp(prefix="arm64-compare.")
    rows = []
    for name in files:
        path = os.path.join(corpus, name)
        if not os.path.exists(path):
            sys.exit("compare_arm64: %s is missing" % path)
        size = os.path.getsize(path)
        w = window_log(size)
        row = {"file": name, "size": size}
        for level in LEVELS:
            for key, tool in (("new", packtool), ("old", earlier)):
                out = os.path.join(work, key)
                subprocess.run([tool, "c", path, out, str(level)], check=True)
                row[(key, level)] = os.path.getsize(out)
                if key == "new":
                    subprocess.run([unpacktool, "d", out, os.path.join(work, "back")], check=True)
                    subprocess.run(["cmp", "-s", path, os.path.join(work, "back")], check=True)
            params = "--zstd=wlog=%d,hlog=%d,clog=%d" % (w, min(w, 30), min(w + 2, 30))
            row[("zstd", level)] = 4 + size_of(["zstd", "-q", "-c", "-%d" % level, "--ultra", params], path)
        row["xz"] = size_of(["xz", "-c", "--arm64", "--lzma2=preset=9e"], path)
        archive = os.path.join(work, "a.7z")
        if os.path.exists(archive):
            os.remove(archive)
        subprocess.run(["7zz", "a", "-t7z", "-m0=ARM64", "-m1=LZMA2:d=64m", "-mx=9", archive, path],
                       stdout=subprocess.DEVNULL, check=True)
        row["7z"] = os.path.getsize(archive)
        rows.append(row)
        print("measured", name, file=sys.stderr)

    def n(v):
        return "{:,}".format(v)

    def pct(new, old):
        return "%+.1f %%" % (100.0 * (new - old) / old)

    for level in LEVELS:
        print("\nLevel %d:\n" % level)
        print("| file | size | packtool now | packtool 4abe955 | now vs 4abe955 | zstd -L +logs | "
              "xz --arm64 -9e | 7-Zip ARM64+LZMA2 |")
        print("|---|---:|---:|---:|---:|---:|---:|---:|")
        totals = {k: 0 for k in ("size", "new", "old", "zstd", "xz", "7z")}
        for row in rows:
            print("| %s | %s | %s | %s | %s | %s | %s | %s |" % (
                row["file"], n(row["size"]), n(row[("new", level)]), n(row[("old", level)]),
                pct(row[("new", level)], row[("old", level)]), n(row[("zstd", level)]), n(row["xz"]),
                n(row["7z"])))
            totals["size"] += row["size"]
            for k in ("new", "old", "zstd"):
                totals[k] += row[(k, level)]
            totals["xz"] += row["xz"]
            totals["7z"] += row["7z"]
        print("| **total** | %s | %s | %s | %s | %s | %s | %s |" % (
            n(totals["size"]), n(totals["new"]), n(totals["old"]), pct(totals["new"], totals["old"]),
            n(totals["zstd"]), n(totals["xz"]), n(totals["7z"])))


if __name__ == "__main__":
    main()
