#!/usr/bin/env python3
"""Compare packtool with zstd, xz, 7-Zip and brotli on a folder of files.

    bench/compare.py [CORPUS_DIR] [--build-dir DIR] [--runs N] [--slow-runs N]
                     [--no-growth] [--files NAME,...] [--out-dir DIR] [--replot JSON]

Installs missing peers from Debian packages, builds packtool and unpacktool in
Release, packs and expands every file of CORPUS_DIR (default ../shared/corpus
relative to the repository) with every tool, checks every round trip byte for
byte, and writes docs/benchmarks.md and docs/benchmarks.png. --files keeps only
the named files of CORPUS_DIR (give it an --out-dir of its own: the report is
of those files alone).

The yardstick "zstd -L +logs" is zstd with exactly packtool's frame
parameters. It reads its input from standard input: given a file, the zstd
program knows the size, writes it into the frame and shrinks the window and
chain logs to fit, so the frame would no longer be made with packtool's
parameters. On every file and level the script checks that it is exact:
packtool's frame (the packed file after its 4-byte header), decoded by
`zstd -d` to packtool's filtered stream and compressed again by the
yardstick's command, must come out byte for byte the same; the run stops if
not. Plain "zstd -L" (given the file) is kept as a second column.

Timing: wall clock of one process per run, median of --runs runs (default 5);
xz -9e, 7-Zip and brotli -q 11 packing files of 4 MB or more use --slow-runs
(default 3). Every run goes through /usr/bin/time -f %M, and the peak resident
memory reported is the largest of the runs. Runs are strictly sequential, and
on each file the tools take turns: every tool's run i comes before any tool's
run i + 1.
Throughput is original bytes / time, in MB/s (10^6 bytes per second).
"""

import argparse
import collections
import datetime
import json
import os
import platform
import shutil
import statistics
import subprocess
import sys
import tempfile
import time

REPO = os.path.dirname(os.path.dirname(os.path.abspath(__file__)))
LEVELS = (1, 3, 9, 19)
SLOW_SIZE = 4_000_000
GROWTH_MIB = (1, 4, 16, 64, 256)
GROWTH_LEVELS = (1, 3)
# Where the hand-written part of docs/benchmarks.md begins.
HAND_MARKER = "<!-- Measured by hand: kept when bench/compare.py writes this report again. -->"


def die(message):
    print("compare: " + message, file=sys.stderr)
    sys.exit(1)


def log(message):
    print(message, file=sys.stderr, flush=True)


# ---------------------------------------------------------------- set-up

PEERS = {  # program -> Debian package
    "zstd": "zstd",
    "xz": "xz-utils",
    "7zz": "7zip",
    "brotli": "brotli",
    "gnuplot": "gnuplot-nox",
    "cmake": "cmake",
}


def install_peers():
    missing = sorted({pkg for prog, pkg in PEERS.items() if shutil.which(prog) is None})
    if not os.access("/usr/bin/time", os.X_OK):
        missing.append("time")
    if not missing:
        return
    log("installing " + " ".join(missing))
    sudo = [] if os.geteuid() == 0 else ["sudo"]
    env = dict(os.environ, DEBIAN_FRONTEND="noninteractive")
    subprocess.run(sudo + ["apt-get", "update"], check=True, env=env)
    subprocess.run(sudo + ["apt-get", "install", "-y"] + missing, check=True, env=env)


def build(build_dir):
    log("building packtool in Release into " + build_dir)
    subprocess.run(["cmake", "-S", REPO, "-B", build_dir, "-DCMAKE_BUILD_TYPE=Release",
                    "-DPACKTOOL_BENCH=OFF"], check=True, stdout=subprocess.DEVNULL)
    subprocess.run(["cmake", "--build", build_dir, "-j", str(os.cpu_count() or 4),
                    "--target", "packtool", "unpacktool"], check=True, stdout=subprocess.DEVNULL)
    for prog in ("packtool", "unpacktool"):
        if not os.access(os.path.join(build_dir, prog), os.X_OK):
            die(prog + " was not built")


# ---------------------------------------------------------------- tools

def window_log(size):
    w = 15
    while (1 << w) < size:
        w += 1
    return w


def zstd_logs(size):
    """packtool's frame parameters, with zstd's bounds applied."""
    w = window_log(size)
    params = ["wlog=%d" % w]
    if w <= 30:
        params.append("hlog=%d" % w)
    if w + 2 <= 30:
        params.append("clog=%d" % (w + 2))
    return ",".join(params)


# One process to run: its arguments and, where it writes or reads a standard
# stream, the file that stream goes to or comes from.
Command = collections.namedtuple("Command", "argv stdout stdin", defaults=(None, None))


def yardstick(level, src_size):
    """zstd making a frame exactly as packtool's zstd stage does, of standard
    input, at level with the logs for an input of src_size bytes."""
    ultra = ["--ultra"] if level > 19 else []
    return (["zstd", "--single-thread", "-q", "-f", "-c"] + ultra +
            ["-%d" % level, "--zstd=" + zstd_logs(src_size)])


class Tool:
    """name, family, compress(src, dst) -> Command, decompress likewise."""

    def __init__(self, name, family, suffix, compress, decompress, slow=False, level=None):
        self.name, self.family, self.suffix = name, family, suffix
        self.compress, self.decompress = compress, decompress
        self.slow, self.level = slow, level


def make_tools(build_dir):
    pack = os.path.join(build_dir, "packtool")
    unpack = os.path.join(build_dir, "unpacktool")
    tools = []
    for lv in LEVELS:
        tools.append(Tool("packtool -%d" % lv, "packtool", ".pt",
                          lambda s, d, lv=lv: Command([pack, "c", s, d, str(lv)]),
                          lambda s, d: Command([unpack, "d", s, d]), level=lv))
    zstd_d = lambda s, d: Command(["zstd", "-d", "-q", "-f", "--memory=2048MB", s, "-o", d])
    for lv in LEVELS:
        ultra = ["--ultra"] if lv > 19 else []
        tools.append(Tool("zstd -%d" % lv, "zstd", ".zst",
                          lambda s, d, lv=lv, u=ultra: Command(
                              ["zstd", "--single-thread", "-q", "-f"] + u + ["-%d" % lv, s, "-o", d]),
                          zstd_d, level=lv))
    for lv in LEVELS:
        tools.append(Tool("zstd -%d +logs" % lv, "zstd-logs", ".zst",
                          lambda s, d, lv=lv: Command(yardstick(lv, os.path.getsize(s)), d, s),
                          zstd_d, level=lv))
    tools.append(Tool("xz --x86 -9e", "xz", ".xz",
                      lambda s, d: Command(["xz", "--x86", "--lzma2=preset=9e", "-T1", "-q", "-c", s], d),
                      lambda s, d: Command(["xz", "-d", "-T1", "-q", "-c", s], d), slow=True))
    tools.append(Tool("7zz -mx=9", "7zz", ".7z",
                      lambda s, d: Command(["7zz", "a", "-t7z", "-mx=9", "-mmt=1", "-bso0", "-bsp0", d, s]),
                      lambda s, d: Command(["7zz", "e", "-so", "-mmt=1", "-bsp0", s], d), slow=True))
    tools.append(Tool("brotli -q 11", "brotli", ".br",
                      lambda s, d: Command(["brotli", "-q", "11", "--large_window=24", "-f", "-o", d, s]),
                      lambda s, d: Command(["brotli", "-d", "-f", "-o", d, s]), slow=True))
    return tools


# ---------------------------------------------------------------- measuring

def run_once(command, memfile):
    """One run under /usr/bin/time; returns (seconds, peak RSS in KiB)."""
    out = open(command.stdout, "wb") if command.stdout else subprocess.DEVNULL
    inp = open(command.stdin, "rb") if command.stdin else subprocess.DEVNULL
    try:
        t0 = time.perf_counter()
        rc = subprocess.call(["/usr/bin/time", "-f", "%M", "-o", memfile] + command.argv,
                             stdout=out, stdin=inp)
        elapsed = time.perf_counter() - t0
    finally:
        for stream in (out, inp):
            if stream is not subprocess.DEVNULL:
                stream.close()
    if rc != 0:
        die("exit status %d from: %s" % (rc, " ".join(command.argv)))
    with open(memfile) as f:
        lines = [l for l in f.read().split() if l.strip()]
    return elapsed, int(lines[-1])


def measure(command_fn, src, dst, runs, memfile):
    times, rss = [], 0
    for _ in range(runs):
        t, m = measure_once(command_fn, src, dst, memfile)
        times.append(t)
        rss = max(rss, m)
    return statistics.median(times), rss


def measure_once(command_fn, src, dst, memfile):
    if os.path.exists(dst):
        os.remove(dst)  # 7zz adds to an existing archive
    return run_once(command_fn(src, dst), memfile)


def default_work_root():
    """A tmpfs, where packtool's flush of its output costs nothing, as the
    other tools make none."""
    try:
        with open("/proc/mounts") as mounts:
            tmpfs = any(line.split()[1:3] == ["/dev/shm", "tmpfs"] for line in mounts)
    except OSError:
        tmpfs = False
    return "/dev/shm" if tmpfs and os.access("/dev/shm", os.W_OK) else "/tmp"


def same_file(a, b):
    return subprocess.call(["cmp", "-s", a, b]) == 0


def copy_frame(packed, frame):
    """Writes the zstd frame of a packed file, which follows its 4-byte size
    header, to a file of its own: plain zstd decodes it to the filtered stream."""
    with open(packed, "rb") as f, open(frame, "wb") as out:
        f.seek(4)
        shutil.copyfileobj(f, out)


def check_yardstick(packed, level, src_size, work):
    """Dies unless the yardstick, given packtool's filtered stream, makes
    packtool's frame byte for byte: then it keeps exactly packtool's
    parameters, and the time it takes on the original file is zstd's share
    of a pack with nothing of packtool's around it."""
    frame, filtered, again = (os.path.join(work, n) for n in ("frame.zst", "filtered", "again.zst"))
    copy_frame(packed, frame)
    subprocess.run(["zstd", "-d", "-q", "-f", "--memory=2048MB", frame, "-o", filtered], check=True)
    with open(filtered, "rb") as inp, open(again, "wb") as out:
        subprocess.run(yardstick(level, src_size), stdin=inp, stdout=out, check=True)
    if not same_file(frame, again):
        die("the yardstick at level %d is not packtool's parameters: %s recompressed differs" % (level, packed))
    for n in (frame, filtered, again):
        os.remove(n)


def bench_file(tools, path, work, runs, slow_runs):
    """Every tool on one file. Run i of every tool comes before run i + 1 of
    any, so that a change in the machine's speed during the file's minute or
    so reaches all tools alike and the ratios between them stay fair."""
    size = os.path.getsize(path)
    base = os.path.join(work, os.path.basename(path))
    memfile = os.path.join(work, "mem")
    packed = {t.name: "%s.%d%s" % (base, i, t.suffix) for i, t in enumerate(tools)}
    restored = {t.name: "%s.%d.out" % (base, i) for i, t in enumerate(tools)}
    c_runs = {t.name: slow_runs if (t.slow and size >= SLOW_SIZE) else runs for t in tools}
    c_times = {t.name: [] for t in tools}
    d_times = {t.name: [] for t in tools}
    c_rss = dict.fromkeys(c_times, 0)
    d_rss = dict.fromkeys(c_times, 0)
    for i in range(max(c_runs.values())):
        for tool in tools:
            if i < c_runs[tool.name]:
                t, m = measure_once(tool.compress, path, packed[tool.name], memfile)
                c_times[tool.name].append(t)
                c_rss[tool.name] = max(c_rss[tool.name], m)
    for _ in range(runs):
        for tool in tools:
            t, m = measure_once(tool.decompress, packed[tool.name], restored[tool.name], memfile)
            d_times[tool.name].append(t)
            d_rss[tool.name] = max(d_rss[tool.name], m)
    results = {}
    for tool in tools:
        if not same_file(path, restored[tool.name]):
            die("ROUND TRIP FAILED: %s on %s" % (tool.name, path))
        if tool.family == "packtool":
            check_yardstick(packed[tool.name], tool.level, size, work)
        results[tool.name] = dict(
            size=size, packed=os.path.getsize(packed[tool.name]),
            c_time=statistics.median(c_times[tool.name]), d_time=statistics.median(d_times[tool.name]),
            c_rss=c_rss[tool.name], d_rss=d_rss[tool.name], c_runs=c_runs[tool.name], d_runs=runs)
        os.remove(restored[tool.name])
        os.remove(packed[tool.name])
    return results


# ---------------------------------------------------------------- growth curve

def make_growth_input(files, mib, path):
    want = mib << 20
    with open(path, "wb") as out:
        written = 0
        while written < want:
            for f in files:
                with open(f, "rb") as inp:
                    data = inp.read(want - written)
                out.write(data)
                written += len(data)
                if written >= want:
                    break


def growth(build_dir, files, work, runs, sizes):
    pack = os.path.join(build_dir, "packtool")
    unpack = os.path.join(build_dir, "unpacktool")
    memfile = os.path.join(work, "mem")
    rows = []
    for mib in sizes:
        src = os.path.join(work, "growth-%d.bin" % mib)
        make_growth_input(files, mib, src)
        for lv in GROWTH_LEVELS:
            packed, restored = src + ".pt%d" % lv, src + ".out"
            log("growth: %d MiB, level %d" % (mib, lv))
            c_time, c_rss = measure(lambda s, d: Command([pack, "c", s, d, str(lv)]), src, packed, runs, memfile)
            # Expanding and `zstd -d` of the very frame inside the packed file take turns.
            frame, decoded = src + ".zst", src + ".filtered"
            copy_frame(packed, frame)
            d_times, zd_times, d_rss, zd_rss = [], [], 0, 0
            for _ in range(runs):
                t, m = measure_once(lambda s, d: Command([unpack, "d", s, d]), packed, restored, memfile)
                d_times.append(t)
                d_rss = max(d_rss, m)
                t, m = measure_once(lambda s, d: Command(["zstd", "-d", "-q", "-f", "--memory=2048MB", s, "-o", d]),
                                    frame, decoded, memfile)
                zd_times.append(t)
                zd_rss = max(zd_rss, m)
            if not same_file(src, restored):
                die("ROUND TRIP FAILED: growth input %d MiB, level %d" % (mib, lv))
            rows.append(dict(mib=mib, level=lv, packed=os.path.getsize(packed), c_time=c_time,
                             d_time=statistics.median(d_times), c_rss=c_rss, d_rss=d_rss,
                             zd_time=statistics.median(zd_times), zd_rss=zd_rss))
            for n in (packed, restored, frame, decoded):
                os.remove(n)
        os.remove(src)
    return rows


# ---------------------------------------------------------------- report

def mbps(size, seconds):
    return size / seconds / 1e6


def mib(kib):
    return kib / 1024.0


def machine_info():
    info = {}
    try:
        out = subprocess.run(["lscpu"], capture_output=True, text=True).stdout
        for line in out.splitlines():
            k, _, v = line.partition(":")
            info[k.strip()] = v.strip()
    except OSError:
        pass
    ram = "?"
    with open("/proc/meminfo") as f:
        for line in f:
            if line.startswith("MemTotal:"):
                ram = "%.1f GiB" % (int(line.split()[1]) / 1024 / 1024)
    return "%s, %s logical CPUs, %s RAM, %s %s" % (
        info.get("Model name", platform.processor() or "?"), info.get("CPU(s)", os.cpu_count()),
        ram, platform.system(), platform.release())


def versions():
    def first(argv, pick=lambda s: s.strip().splitlines()[0]):
        try:
            r = subprocess.run(argv, capture_output=True, text=True)
            return pick(r.stdout + r.stderr)
        except (OSError, IndexError):
            return "?"
    head = subprocess.run(["git", "-C", REPO, "rev-parse", "--short", "HEAD"],
                          capture_output=True, text=True).stdout.strip()
    # The report's own files, left by an earlier run, say nothing of the code measured.
    dirty = subprocess.run(["git", "-C", REPO, "status", "--porcelain", "--untracked-files=no", "--", ".",
                            ":(exclude)docs/benchmarks.md", ":(exclude)docs/benchmarks.png"],
                           capture_output=True, text=True).stdout.strip()
    return [
        ("packtool", "commit %s%s (Release build)" % (head, " + uncommitted changes" if dirty else "")),
        ("zstd", first(["zstd", "--version"]).strip("* ")),
        ("xz", first(["xz", "--version"])),
        ("7-Zip", first(["7zz"], lambda s: [l for l in s.splitlines() if l.strip()][0])),
        ("brotli", first(["brotli", "--version"])),
        ("gnuplot", first(["gnuplot", "--version"])),
    ]


TABLE_HEAD = ("| tool | packed bytes | ratio | vs zstd same level | pack MB/s | unpack MB/s "
              "| pack peak RSS MiB | unpack peak RSS MiB | runs (pack/unpack) |\n"
              "|---|---:|---:|---:|---:|---:|---:|---:|---:|\n")


def table(rows, ref):
    """rows: list of (tool, result); ref: level -> plain zstd result (for the same file/total)."""
    s = TABLE_HEAD
    for tool, r in rows:
        vs = ""
        if tool.level is not None and tool.family != "zstd":
            vs = "%+.1f%%" % (100.0 * (r["packed"] / ref[tool.level]["packed"] - 1))
        s += "| %s | %d | %.3f | %s | %.1f | %.1f | %.1f | %.1f | %s |\n" % (
            tool.name, r["packed"], r["size"] / r["packed"], vs, mbps(r["size"], r["c_time"]),
            mbps(r["size"], r["d_time"]), mib(r["c_rss"]), mib(r["d_rss"]),
            "%s/%s" % (r["c_runs"], r["d_runs"]))
    return s


def sum_results(results):
    runs = lambda key: "–".join(sorted({str(r[key]) for r in results}, key=int))
    return dict(size=sum(r["size"] for r in results), packed=sum(r["packed"] for r in results),
                c_time=sum(r["c_time"] for r in results), d_time=sum(r["d_time"] for r in results),
                c_rss=max(r["c_rss"] for r in results), d_rss=max(r["d_rss"] for r in results),
                c_runs=runs("c_runs"), d_runs=runs("d_runs"))


LABEL_PLACE = {  # family -> (alignment, offset in characters), to keep neighbours apart
    "packtool": ("left", "0.8,0.5"),
    "zstd": ("left", "0.8,0.5"),
    "zstd-logs": ("right", "-0.8,-0.5"),
    "xz": ("left", "0.8,-0.5"),
    "7zz": ("right", "-0.8,0.5"),
    "brotli": ("left", "0.8,0.5"),
}


def chart(total, png, work):
    data = os.path.join(work, "chart.dat")
    families = ["packtool", "zstd", "zstd-logs", "xz", "7zz", "brotli"]
    with open(data, "w") as f:
        for fam in families:
            for tool, r in total:
                if tool.family == fam:
                    f.write('%.3f %.4f "%s"\n' % (mbps(r["size"], r["d_time"]), r["packed"] / 1e6, tool.name))
            f.write("\n\n")
    colours = ["#d62728", "#1f77b4", "#17becf", "#2ca02c", "#9467bd", "#ff7f0e"]
    plots = []
    for i, fam in enumerate(families):
        plots.append("'%s' index %d using 1:2 with linespoints pt 7 ps 1.3 lw 1.5 lc rgb '%s' title \"%s\""
                     % (data, i, colours[i], fam if fam != "zstd-logs" else "zstd with packtool's parameters (yardstick)"))
        align, offset = LABEL_PLACE.get(fam, ("left", "0.8,0.45"))
        plots.append("'' index %d using 1:2:3 with labels %s offset %s font ',10' tc rgb '%s' notitle"
                     % (i, align, offset, colours[i]))
    total_mb = total[0][1]["size"] / 1e6
    script = "\n".join([
        "set terminal pngcairo size 1400,900 font 'DejaVu Sans,11'",
        "set output '%s'" % png,
        "set title 'Corpus total (%.1f MB): packed size against decompression speed (single thread)'" % total_mb,
        "set xlabel 'decompression speed, MB/s of original size (log scale)'",
        "set ylabel 'packed total, MB'",
        "set logscale x",
        "set grid xtics ytics mxtics",
        "set key top right box opaque",
        "set offsets graph 0.02, graph 0.12, graph 0.05, graph 0.03",
        "plot " + ", \\\n     ".join(plots),
    ])
    gp = os.path.join(work, "chart.gp")
    with open(gp, "w") as f:
        f.write(script + "\n")
    subprocess.run(["gnuplot", gp], check=True)


def targets(total_by_name):
    def t(name):
        return total_by_name[name]
    rows = []
    p19, z19 = t("packtool -19"), t("zstd -19")
    gain19 = 100.0 * (1 - p19["packed"] / z19["packed"])
    rows.append(("packed total at level 19 vs `zstd -19`", "≥ 7% smaller",
                 "%d vs %d bytes: %.2f%% smaller" % (p19["packed"], z19["packed"], gain19), gain19 >= 7.0))
    p1, z1 = t("packtool -1"), t("zstd -1")
    gain1 = 100.0 * (1 - p1["packed"] / z1["packed"])
    rows.append(("packed total at level 1 vs `zstd -1`", "≥ 14% smaller",
                 "%d vs %d bytes: %.2f%% smaller" % (p1["packed"], z1["packed"], gain1), gain1 >= 14.0))
    zl19 = t("zstd -19 +logs")
    dr = zl19["d_time"] / p19["d_time"]
    rows.append(("`unpacktool d` throughput vs `zstd -d` of the level-19 yardstick frame", "≥ 1.0×",
                 "%.1f vs %.1f MB/s: %.2f× (plain `zstd -19` frame: %.1f MB/s)" % (
                     mbps(p19["size"], p19["d_time"]), mbps(zl19["size"], zl19["d_time"]), dr,
                     mbps(z19["size"], z19["d_time"])), dr >= 1.0))
    for lv, goal in ((1, 0.9), (3, 0.85), (19, 0.92)):
        p, zl, z = t("packtool -%d" % lv), t("zstd -%d +logs" % lv), t("zstd -%d" % lv)
        c = p["c_time"] / zl["c_time"]
        rows.append(("packing time at level %d vs the yardstick `zstd -%d +logs`" % (lv, lv), "≤ %.2f×" % goal,
                     "%.3f vs %.3f s: %.2f× (plain `zstd -%d`: %.3f s)" % (
                         p["c_time"], zl["c_time"], c, lv, z["c_time"]), c <= goal))
    s = "| target | goal | measured | status |\n|---|---|---|---|\n"
    for what, goal, fig, ok in rows:
        s += "| %s | %s | %s | %s |\n" % (what, goal, fig, "**met**" if ok else "**not met**")
    return s


def growth_table(rows):
    s = ("| input | level | packed bytes | pack s | pack s/MiB | pack peak RSS MiB | pack RSS / input "
         "| unpack s | unpack s/MiB | unpack peak RSS MiB | unpack RSS / input "
         "| `zstd -d` s | unpack / `zstd -d` time | `zstd -d` peak RSS MiB |\n"
         "|---:|---:|---:|---:|---:|---:|---:|---:|---:|---:|---:|---:|---:|---:|\n")
    for r in rows:
        s += "| %d MiB | %d | %d | %.3f | %.4f | %.1f | %.2f× | %.3f | %.4f | %.1f | %.2f× " % (
            r["mib"], r["level"], r["packed"], r["c_time"], r["c_time"] / r["mib"], mib(r["c_rss"]),
            mib(r["c_rss"]) / r["mib"], r["d_time"], r["d_time"] / r["mib"], mib(r["d_rss"]),
            mib(r["d_rss"]) / r["mib"])
        if "zd_time" in r:  # measurements saved before the column existed have none
            s += "| %.3f | %.2f× | %.1f |\n" % (r["zd_time"], r["d_time"] / r["zd_time"], mib(r["zd_rss"]))
        else:
            s += "| | | |\n"
    return s


def report(args, files, tools, per_file, growth_rows, started, elapsed):
    total = [(tool, sum_results([per_file[f][tool.name] for f in files])) for tool in tools]
    by_name = {tool.name: r for tool, r in total}
    ref_total = {lv: by_name["zstd -%d" % lv] for lv in LEVELS}
    md = []
    md.append("# Benchmarks\n")
    md.append("Generated by `bench/compare.py` on %s (run took %.1f minutes).\n" % (
        started.strftime("%Y-%m-%d %H:%M %Z").strip(), elapsed / 60))
    md.append("- Machine: %s" % args.machine)
    for name, ver in args.versions:
        md.append("- %s: %s" % (name, ver))
    md.append("- Corpus: `%s`, %d files, %d bytes\n" % (
        os.path.relpath(args.corpus, REPO) if args.corpus.startswith(os.path.dirname(REPO)) else args.corpus,
        len(files), sum(os.path.getsize(f) for f in files)))
    md.append("""## How it is measured

- One process per run, strictly sequential, single-threaded tools: `zstd --single-thread`,
  `xz -T1`, `7zz -mmt=1`; brotli and packtool are single-threaded. On each file the tools take
  turns (every tool's run i before any tool's run i + 1), so that a change in the machine's
  speed reaches all of them alike.
- Pack and unpack times are wall-clock medians of %d runs; `xz --x86 -9e`, `7zz -mx=9` and
  `brotli -q 11` packing a file of 4 MB or more use the median of %d runs (the "runs" column
  says which). Throughput is original bytes per second, in MB/s (10^6 bytes). Each run includes
  process start-up, reading the input and writing the output to `%s`, so the small files mostly
  measure start-up. packtool flushes its output to the disk before it replaces anything, and the
  other tools do not: on a tmpfs such as `/dev/shm` the flush costs nothing and every tool is timed
  on the same work (the flush's own cost is measured by hand in the notebook).
- Peak RSS is `/usr/bin/time -f %%M`, the largest over the runs.
- ratio = original / packed. "vs zstd same level" is the packed size against plain `zstd -L`.
- Every round trip is compared with `cmp`; the run stops at the first mismatch.
- Tools and options:
  - `packtool c IN OUT L` and `unpacktool d IN OUT`, L = 1, 3, 9, 19;
  - `zstd --single-thread -L IN` (plain zstd, the second column: its own parameters for the file's
    size), unpacked by `zstd -d`;
  - `zstd --single-thread -L --zstd=wlog=W,hlog=W,clog=W+2 < IN` ("+logs", the yardstick): exactly
    the frame parameters packtool uses, W = smallest W ≥ 15 with 2^W ≥ file size (clog dropped above
    30, hlog dropped above 30), so the difference from packtool is the filters' own gain and their
    time. The input comes through standard input: given a file, zstd would know its size and shrink
    the window and chain logs. Checked on every file and level: packtool's filtered stream,
    compressed by this command, gives packtool's frame byte for byte;
  - `xz --x86 --lzma2=preset=9e -T1`;
  - `7zz a -t7z -mx=9 -mmt=1` (7-Zip chooses its executable filter itself), unpacked by `7zz e -so`;
  - `brotli -q 11 --large_window=24`.
- Total: sums of packed sizes and of the per-file median times; peak RSS is the largest of any file.
""" % (args.runs, args.slow_runs, args.work_root))
    md.append("## Targets (corpus total)\n")
    md.append(targets(by_name))
    md.append("## Total\n")
    md.append(table(total, ref_total))
    md.append("![packed total against decompression speed](benchmarks.png)\n")
    if growth_rows:
        md.append("## Growth curve\n")
        md.append("Inputs made by concatenating the corpus files (in name order, repeated, cut to size), "
                  "generated in a temporary folder and deleted after use; median of %d runs each. "
                  "Unpacking expands the file packed at the same level; `zstd -d` decodes the zstd frame inside "
                  "that packed file (to the filtered stream), the two taking turns run by run. The corpus is "
                  "%.1f MiB, so the 64 and "
                  "256 MiB inputs repeat it and their packed sizes barely grow: the time and memory columns "
                  "are the point of this table.\n" % (args.growth_runs, args.corpus_bytes / 1048576))
        md.append(growth_table(growth_rows))
    md.append("## Per file\n")
    for f in files:
        ref = {lv: per_file[f]["zstd -%d" % lv] for lv in LEVELS}
        md.append("### %s (%d bytes, W = %d)\n" % (os.path.basename(f), os.path.getsize(f),
                                                   window_log(os.path.getsize(f))))
        md.append(table([(tool, per_file[f][tool.name]) for tool in tools], ref))
    path = os.path.join(args.out_dir, "benchmarks.md")
    # Measurements of single parts (the detector, expanding's profile) are
    # written by hand below a marker; a new report keeps them.
    kept = ""
    if os.path.exists(path):
        with open(path) as old:
            previous = old.read()
        if HAND_MARKER in previous:
            kept = previous[previous.index(HAND_MARKER):]
    with open(path, "w") as out:
        out.write("\n".join(md))
        if kept:
            out.write("\n" + kept)
    return total


def main():
    ap = argparse.ArgumentParser(description=__doc__, formatter_class=argparse.RawDescriptionHelpFormatter)
    ap.add_argument("corpus", nargs="?", default=os.path.join(REPO, "..", "shared", "corpus"))
    ap.add_argument("--build-dir", default=os.path.join(REPO, "build-release"))
    ap.add_argument("--out-dir", default=os.path.join(REPO, "docs"))
    ap.add_argument("--runs", type=int, default=5)
    ap.add_argument("--slow-runs", type=int, default=3)
    ap.add_argument("--growth-runs", type=int, default=3)
    ap.add_argument("--no-growth", action="store_true")
    ap.add_argument("--files", help="comma-separated names of the corpus files to measure (default: all)")
    ap.add_argument("--growth-mib", default=",".join(map(str, GROWTH_MIB)),
                    help="comma-separated growth input sizes in MiB")
    ap.add_argument("--no-build", action="store_true", help="use the programs already in --build-dir")
    ap.add_argument("--work-root", default=default_work_root(),
                    help="where the inputs and outputs of the runs go (default: /dev/shm where it is a "
                         "writable tmpfs, else /tmp)")
    ap.add_argument("--results", default="/tmp/packtool-bench-results.json",
                    help="where the raw measurements are saved (JSON)")
    ap.add_argument("--replot", metavar="JSON",
                    help="rewrite the report and chart from saved measurements, measuring nothing")
    args = ap.parse_args()
    args.corpus = os.path.abspath(args.corpus)
    args.build_dir = os.path.abspath(args.build_dir)
    args.out_dir = os.path.abspath(args.out_dir)

    files = sorted(os.path.join(args.corpus, f) for f in os.listdir(args.corpus)
                   if os.path.isfile(os.path.join(args.corpus, f)) and not f.startswith(".")
                   and f not in ("README.md", "MANIFEST.tsv", "fetch.sh"))
    if args.files:
        wanted = args.files.split(",")
        missing = [n for n in wanted if not os.path.isfile(os.path.join(args.corpus, n))]
        if missing:
            die("not in %s: %s" % (args.corpus, ", ".join(missing)))
        files = sorted(os.path.join(args.corpus, n) for n in wanted)
    if not files:
        die("no files in " + args.corpus)
    install_peers()
    if not args.no_build and not args.replot:
        build(args.build_dir)
    tools = make_tools(args.build_dir)
    os.makedirs(args.out_dir, exist_ok=True)
    if args.replot:
        with open(args.replot) as f:
            saved = json.load(f)
        files = saved["files"]
        for key, value in saved["args"].items():
            setattr(args, key, value)
        work = tempfile.mkdtemp(prefix="packtool-bench-", dir="/tmp")
        try:
            started = datetime.datetime.fromisoformat(saved["started"])
            total = report(args, files, tools, saved["per_file"], saved["growth"], started, saved["elapsed"])
            chart(total, os.path.join(args.out_dir, "benchmarks.png"), work)
        finally:
            shutil.rmtree(work, ignore_errors=True)
        return
    started = datetime.datetime.now().astimezone()
    t0 = time.monotonic()
    args.machine, args.versions = machine_info(), versions()
    args.corpus_bytes = sum(os.path.getsize(f) for f in files)
    work = tempfile.mkdtemp(prefix="packtool-bench-", dir=args.work_root)
    try:
        per_file = {}
        for f in files:
            log("all tools, %s" % os.path.basename(f))
            per_file[f] = bench_file(tools, f, work, args.runs, args.slow_runs)
        growth_rows = [] if args.no_growth else growth(args.build_dir, files, work, args.growth_runs,
                                                        [int(x) for x in args.growth_mib.split(",")])
        elapsed = time.monotonic() - t0
        with open(args.results, "w") as f:
            saved_args = {k: getattr(args, k) for k in
                          ("corpus", "corpus_bytes", "runs", "slow_runs", "growth_runs", "machine", "versions",
                           "work_root")}
            json.dump(dict(args=saved_args, files=files, per_file=per_file, growth=growth_rows,
                           started=started.isoformat(), elapsed=elapsed), f)
        total = report(args, files, tools, per_file, growth_rows, started, elapsed)
        chart(total, os.path.join(args.out_dir, "benchmarks.png"), work)
    finally:
        shutil.rmtree(work, ignore_errors=True)
    log("wrote %s/benchmarks.md and benchmarks.png" % args.out_dir)


if __name__ == "__main__":
    main()
