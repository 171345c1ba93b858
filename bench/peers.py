#!/usr/bin/env python3
"""Measures this project's rendezvous channel beside its peers, quiet and
beside a CPU hog, and draws the result.

For each shape (senders:receivers) every peer hands the same number of values
over its own rendezvous channel. Like is compared with like:
  between threads, each sender and receiver an OS thread: channels::channel
    (ours), crossbeam-channel's bounded(0), Go's unbuffered channel with
    each goroutine locked to a thread of its own (go-locked), and
    Boost.Fiber's unbuffered_channel with each thread on its own main fiber
    (fiber);
  between tasks that a scheduler switches in user space: channels::channel
    between coroutines on one channels::loop (coro) and on a channels::pool
    of a worker per core (coro-pool), Go as it is, with
    goroutines (go), and Boost.Fiber's channel between fibers all on one
    thread (fiber-one) or on every core's thread sharing one ready queue
    (fiber-shared), and Boost.Asio's experimental channel between
    coroutines on one io_context run by one thread (asio, built against
    Debian's Boost 1.81 headers, unpacked into the build folder).
Ours is reported as a ratio to each thread peer, coro and coro-pool to each
task peer. In
the shape 2:1-select each of two senders has a channel of its own, and one
receiver selects over both (channels::select, crossbeam's select!, Go's
select; coroutines, Boost.Fiber and Asio sit it out). Each round measures every
shape quiet, then every shape beside a CPU hog (stress-ng), the peers
interleaved in a rotating order; the figures are medians over the rounds, in
nanoseconds per hand-off. The two slowest, fiber and go-locked, some hundred
times slower than the rest, run a tenth of the hand-offs.

Writes OUT/peers.json (every run's figure) and OUT/peers.svg (the plot), and
prints the tables. A peer whose toolchain is missing is skipped with a note;
tools/deps.sh peers installs them all.

Usage: bench/peers.py [options]
  --out DIR          where to write peers.json and peers.svg (default
                     build/peers; docs/ holds the figures the documents show)
  --rounds N         rounds, at least 1 (default 3)
  --handoffs N       hand-offs per run (default 240000)
  --shapes LIST      e.g. 1:1,8:1,2:1-select (default 1:1,2:2,4:4,8:8,16:16,
                     1:8,8:1,2:1-select)
  --peers LIST       from ours,coro,coro-pool,crossbeam,go,go-locked,fiber,
                     fiber-one,fiber-shared (default all)
  --also NAME=PATH   another build of bench/peers/peer.cpp, run as a peer
                     named NAME (its "ours"), to compare two versions
  --program PATH     the C++ peer program (default the default preset's
                     build/default/bin/channels_peer)
  --plot JSON        draw OUT/peers.svg from a peers.json, measuring nothing
  --strict           fail, rather than skip, where a peer's toolchain is
                     missing (as CI runs it)
  -h, --help         this text
Paths are taken from where you stand. Exits 1 if any run failed (each is
named as it fails), after writing what it measured.
"""
import json
import math
import os
import shutil
import statistics
import subprocess
import sys
import tempfile
import time

# The frame every picture of the project shares is drawn by tools/svg.py.
sys.path.append(os.path.join(os.path.dirname(os.path.abspath(__file__)), "..", "tools"))
import svg  # noqa: E402  (found through the path just appended)

ROOT = os.path.dirname(os.path.dirname(os.path.abspath(__file__)))
SELECT = "2:1-select"  # two senders, a channel each, and one receiver selecting over both
SHAPES = ["1:1", "2:2", "4:4", "8:8", "16:16", "1:8", "8:1", SELECT]
PEERS = ["ours", "coro", "coro-pool", "crossbeam", "go", "go-locked", "fiber", "fiber-one", "fiber-shared", "asio"]
TASK_PEERS = ["go", "fiber-one", "fiber-shared", "asio"]  # compared with coro and coro-pool; the rest with ours
OURS = ["ours", "coro", "coro-pool"]  # this project's rows, which the others are compared with
NO_SELECT = ["coro", "coro-pool", "fiber", "fiber-one", "fiber-shared", "asio"]  # peers that sit 2:1-select out
FIBERS = ["fiber", "fiber-one", "fiber-shared"]  # absent where the program has no Boost.Fiber
LOADS = ["quiet", "hog"]
LOAD_TITLES = {"quiet": "quiet", "hog": "beside one CPU hog (stress-ng --cpu 1)"}
SHARE = 10  # the slowest peers run handoffs / SHARE
SLOW_PEERS = ["fiber", "go-locked"]
BUILDS = os.path.join(ROOT, "build", "peers")  # where the Rust, Go and Asio peers are built
# Boost with Asio's channel, downloaded and unpacked, as it cannot be installed
# beside Boost 1.74; tools/deps.sh peers makes the package lists know it.
ASIO_PACKAGE = "libboost1.81-dev"
RUN_LIMIT = 300  # seconds a single run may take
COLOURS = ["#1f77b4", "#d62728", "#17becf", "#2ca02c", "#9467bd", "#ff7f0e", "#8c564b", "#e377c2", "#bcbd22",
           "#7f7f7f"]


class Usage(Exception):
    """A bad command line; its text is the one line to print."""


def fail(message):
    print(f"peers.py: {message}", file=sys.stderr)
    sys.exit(1)


def parse(argv):
    opts = {
        "out": BUILDS,
        "rounds": 3,
        "handoffs": 240000,
        "shapes": SHAPES,
        "peers": PEERS,
        "also": [],
        "program": os.path.join(ROOT, "build/default/bin/channels_peer"),
        "plot": None,
        "strict": False,
    }
    args = list(argv)
    while args:
        flag = args.pop(0)
        if flag in ("-h", "--help"):
            print(__doc__.strip())
            sys.exit(0)
        if flag == "--strict":
            opts["strict"] = True
            continue
        if flag not in ("--out", "--rounds", "--handoffs", "--shapes", "--peers", "--also", "--program",
                        "--plot"):
            raise Usage(f"no option {flag} (see --help)")
        if not args:
            raise Usage(f"{flag} needs a value (see --help)")
        value = args.pop(0)
        if flag in ("--rounds", "--handoffs"):
            if not value.isdigit() or int(value) < 1:
                raise Usage(f"{flag} takes a positive number, not '{value}'")
            opts[flag[2:]] = int(value)
        elif flag == "--shapes":
            shapes = value.split(",")
            for shape in shapes:
                parts = shape.split(":")
                if shape != SELECT and (len(parts) != 2 or not all(p.isdigit() and int(p) > 0 for p in parts)):
                    raise Usage(f"a shape is SENDERS:RECEIVERS or {SELECT}, not '{shape}'")
            opts["shapes"] = shapes
        elif flag == "--peers":
            peers = value.split(",")
            unknown = [p for p in peers if p not in PEERS]
            if unknown:
                raise Usage(f"no peer '{unknown[0]}'; give some of {','.join(PEERS)}")
            opts["peers"] = peers
        elif flag == "--also":
            name, _, path = value.partition("=")
            if not name or not path or name in PEERS:
                raise Usage(f"--also takes NAME=PATH with a new NAME, not '{value}'")
            opts["also"].append((name, os.path.abspath(path)))
        elif flag in ("--program", "--plot", "--out"):
            opts[flag[2:]] = os.path.abspath(value)
    for shape in opts["shapes"]:
        senders, receivers = counts(shape)
        if opts["handoffs"] % (math.lcm(senders, receivers) * SHARE):
            raise Usage(f"--handoffs must divide among the senders and receivers of {shape}, "
                        f"and a tenth of it too")
    return opts


def counts(shape):
    """The senders and the receivers of a shape."""
    senders, receivers = shape.removesuffix("-select").split(":")
    return int(senders), int(receivers)


def skip(opts, peer, why):
    """Notes that `peer` is skipped and why, or fails under --strict."""
    if opts["strict"]:
        fail(f"{peer}: {why}")
    print(f"peers.py: skipping {peer}: {why}")


def build(peer, argv, **how):
    """Runs a peer's build command; a failed build ends the run, naming it."""
    if subprocess.run(argv, check=False, **how).returncode != 0:
        fail(f"building the {peer} peer failed (its output is above): {' '.join(argv)}; "
             "tools/deps.sh peers installs what it needs, or leave it out with --peers")


def build_crossbeam(opts):
    """Builds the crossbeam peer offline from Debian's packaged crates and
    returns its path, or None with a note saying what is missing."""
    registry = "/usr/share/cargo/registry"
    if shutil.which("cargo") is None:
        skip(opts, "crossbeam", "no cargo (tools/deps.sh peers installs it)")
        return None
    if not os.path.isdir(registry) or not any(name.startswith("crossbeam-channel-")
                                              for name in os.listdir(registry)):
        skip(opts, "crossbeam", f"no crossbeam-channel in {registry} "
             "(tools/deps.sh peers installs librust-crossbeam-channel-dev)")
        return None
    target = os.path.join(BUILDS, "crossbeam")
    build("crossbeam", ["cargo", "build", "--release", "--offline", "--quiet",
                        "--manifest-path", os.path.join(ROOT, "bench/peers/crossbeam/Cargo.toml"),
                        "--target-dir", target,
                        "--config", 'source.crates-io.replace-with="debian"',
                        "--config", f'source.debian.directory="{registry}"'])
    return os.path.join(target, "release/peer-crossbeam")


def build_go(opts):
    """Builds the Go peer and returns its path, or None with a note."""
    if shutil.which("go") is None:
        skip(opts, "go", "no go toolchain (tools/deps.sh peers installs golang-go)")
        return None
    binary = os.path.join(BUILDS, "peer-go")
    build("go", ["go", "build", "-o", binary, "."], cwd=os.path.join(ROOT, "bench/peers/go"),
          env=dict(os.environ, GOFLAGS="-mod=mod", GO111MODULE="on"))
    return binary


def build_asio(opts):
    """Builds the Boost.Asio peer against the headers of Debian's Boost 1.81,
    unpacked into the peers' build folder (its package conflicts with Boost
    1.74's, which the tests and Boost.Fiber use), and returns its path, or
    None with a note."""
    headers = os.path.join(BUILDS, "boost-1.81")
    include = os.path.join(headers, "usr", "include")
    if not os.path.isfile(os.path.join(include, "boost", "asio", "experimental", "channel.hpp")):
        if shutil.which("apt-get") is None or shutil.which("dpkg") is None:
            skip(opts, "asio", f"no apt-get and dpkg to fetch {ASIO_PACKAGE}'s headers")
            return None
        with tempfile.TemporaryDirectory() as scratch:
            fetched = subprocess.run(["apt-get", "download", ASIO_PACKAGE], cwd=scratch, capture_output=True,
                                     text=True, check=False)
            debs = [name for name in os.listdir(scratch) if name.endswith(".deb")]
            if fetched.returncode != 0 or len(debs) != 1:
                skip(opts, "asio", f"apt-get download {ASIO_PACKAGE} failed ({fetched.stderr.strip()}); "
                     "tools/deps.sh peers refreshes the package lists")
                return None
            build("asio", ["dpkg", "-x", os.path.join(scratch, debs[0]), headers])
    compiler = os.environ.get("CXX", "c++")
    if shutil.which(compiler) is None:
        skip(opts, "asio", f"no C++ compiler ({compiler})")
        return None
    binary = os.path.join(BUILDS, "peer-asio")
    build("asio", [compiler, "-std=c++20", "-O3", "-DNDEBUG", "-isystem", include, "-o", binary,
                   os.path.join(ROOT, "bench/peers/asio/peer.cpp"), "-pthread"])
    return binary


def commands(opts):
    """Returns {peer: argv before the shape}, building what needs building."""
    program = opts["program"]
    if not os.access(program, os.X_OK):
        fail(f"no program at {program}; build it with 'cmake --workflow --preset default', "
             "or name one with --program")
    os.makedirs(BUILDS, exist_ok=True)
    found = {}
    go_binary = None  # go and go-locked are one program, built once
    for peer in opts["peers"]:
        if peer in OURS + FIBERS:
            found[peer] = [program, peer]
        elif peer == "crossbeam":
            binary = build_crossbeam(opts)
            if binary:
                found[peer] = [binary]
        elif peer in ("go", "go-locked"):
            binary = go_binary or build_go(opts)
            go_binary = binary
            if binary:
                found[peer] = [binary] + (["locked"] if peer == "go-locked" else [])
        elif peer == "asio":
            binary = build_asio(opts)
            if binary:
                found[peer] = [binary]
    for fiber in [peer for peer in FIBERS if peer in found]:
        if subprocess.run(found[fiber] + ["1", "1", "10"], capture_output=True, check=False).returncode == 3:
            skip(opts, fiber, "the program was built without Boost.Fiber (tools/deps.sh peers installs "
                 "libboost-fiber-dev)")
            del found[fiber]
    for name, path in opts["also"]:
        found[name] = [path, "ours"]
    return found


def run_once(argv, shape, handoffs):
    """Returns one run's nanoseconds per hand-off, or None for a failed run."""
    senders, receivers = counts(shape)
    select = ["select"] if shape == SELECT else []
    try:
        done = subprocess.run(argv + [str(senders), str(receivers), str(handoffs)] + select,
                              capture_output=True, text=True,
                              timeout=RUN_LIMIT, check=False)
    except subprocess.TimeoutExpired:
        print(f"peers.py: {' '.join(argv)} {shape} took over {RUN_LIMIT} s; counted as failed")
        return None
    if done.returncode != 0:
        print(f"peers.py: {' '.join(argv)} {shape} exited {done.returncode}: {done.stderr.strip()}")
        return None
    return float(done.stdout)


def measure(opts, found):
    if shutil.which("stress-ng") is None:
        fail("stress-ng is missing; tools/deps.sh peers installs it")
    runs = {load: {shape: {peer: [] for peer in found} for shape in opts["shapes"]} for load in LOADS}
    names = list(found)
    loadavg = [os.getloadavg()[0]]
    for round_no in range(opts["rounds"]):
        for load in LOADS:
            hog = subprocess.Popen(["stress-ng", "--cpu", "1", "--quiet"]) if load == "hog" else None
            try:
                if hog:
                    time.sleep(1)  # let the hog settle onto a core
                for i, shape in enumerate(opts["shapes"]):
                    turn = (round_no + i) % len(names)
                    for peer in names[turn:] + names[:turn]:
                        if peer in NO_SELECT and shape == SELECT:
                            continue  # no select there: its runs stay empty
                        share = SHARE if peer in SLOW_PEERS else 1
                        runs[load][shape][peer].append(run_once(found[peer], shape, opts["handoffs"] // share))
            finally:
                if hog:
                    hog.terminate()
                    hog.wait()
            print(f"peers.py: round {round_no + 1} of {opts['rounds']}, {load}: done", flush=True)
        loadavg.append(os.getloadavg()[0])
    return {
        "handoffs": opts["handoffs"],
        "share": {peer: SHARE for peer in SLOW_PEERS},
        "rounds": opts["rounds"],
        "load_average_1min": loadavg,
        "machine": machine(),
        "date": time.strftime("%Y-%m-%d"),
        "runs": runs,
    }


def machine():
    model = "unknown CPU"
    try:
        with open("/proc/cpuinfo", encoding="utf-8") as cpuinfo:
            for line in cpuinfo:
                if line.startswith("model name"):
                    model = line.split(":", 1)[1].strip()
                    break
    except OSError:
        pass
    # The CPUs the run may use, which taskset may have narrowed.
    usable = len(os.sched_getaffinity(0)) if hasattr(os, "sched_getaffinity") else os.cpu_count()
    cpus = f"{usable} CPUs" if usable == os.cpu_count() else f"{usable} of {os.cpu_count()} CPUs"
    return f"{cpus}, {model}, Linux {os.uname().release}"


def medians(results):
    """{load: {shape: {peer: median ns or None}}}"""
    return {load: {shape: {peer: (statistics.median(v) if v and None not in v else None)
                           for peer, v in by_peer.items()}
                   for shape, by_peer in by_shape.items()}
            for load, by_shape in results["runs"].items()}


def tables(results):
    med = medians(results)
    lines = []
    for load in LOADS:
        shapes = list(med[load])
        peers = list(next(iter(med[load].values())))
        lines.append(f"\n{LOAD_TITLES[load]}: ns per hand-off, median of {results['rounds']}")
        lines.append("| peer | " + " | ".join(shapes) + " |")
        lines.append("|---" * (len(shapes) + 1) + "|")
        for peer in peers:
            cells = [f"{med[load][s][peer]:.0f}" if med[load][s][peer] else
                     "-" if not results["runs"][load][s][peer] else "failed" for s in shapes]
            lines.append(f"| {peer} | " + " | ".join(cells) + " |")
        for mine, peer in compared(peers):
            lines.append(f"| {mine} ÷ {peer} | " + " | ".join(ratios(med[load], mine, peer)) + " |")
    return "\n".join(lines)


def bases(peer):
    """Which of ours a peer is compared with: our coroutines on a loop and on
    a pool for the task peers, our threads for the thread peers."""
    return ["coro", "coro-pool"] if peer in TASK_PEERS else ["ours"]


def compared(peers):
    """(one of ours, peer) for each peer measured beside the rows of ours
    it is compared with, in their order; --also builds are thread peers."""
    return [(mine, p) for p in peers if p not in OURS for mine in bases(p) if mine in peers]


def ratios(by_shape, mine, peer):
    """`mine` over `peer` at each shape of one load, as the tables print them."""
    cells = []
    for figures in by_shape.values():
        ours, theirs = figures.get(mine), figures[peer]
        if not (ours and theirs):
            cells.append("-")
        else:
            cells.append(f"{ours / theirs:.2f}" if ours >= theirs / 10 else f"{ours / theirs:.3f}")
    return cells


def summary(results):
    """One table of ours (or coro) over each peer, quiet and beside the hog:
    the one docs/performance.md shows."""
    med = medians(results)
    shapes = list(med["quiet"])
    lines = ["| ours ÷ peer | " + " | ".join(shapes) + " |", "|---" * (len(shapes) + 1) + "|"]
    for mine, peer in compared(list(next(iter(med["quiet"].values())))):
        for load, title in (("quiet", "quiet"), ("hog", "beside a hog")):
            lines.append(f"| {mine} ÷ {peer}, {title} | " + " | ".join(ratios(med[load], mine, peer)) + " |")
    return "\n".join(lines)


def plot(results):
    """The plot: one panel per load, a group of bars per shape, one bar per
    peer, on a logarithmic scale of ns per hand-off."""
    med = medians(results)
    peers = list(next(iter(med["quiet"].values())))
    shapes = list(med["quiet"])
    values = [v for load in med.values() for s in load.values() for v in s.values() if v]
    low = 10 ** math.floor(math.log10(min(values)))
    high = 10 ** math.ceil(math.log10(max(values)))
    panel_w, panel_h, left, top, gap = 430, 260, 60, 50, 40
    width = left + 2 * panel_w + gap + 20
    height = top + panel_h + 108
    title = f'Rendezvous hand-off cost by shape (senders:receivers), median of {results["rounds"]}; lower is better'
    out = [f'<text x="{width / 2}" y="20" text-anchor="middle" font-size="15">{title}</text>']

    def y_of(v):
        return top + panel_h * (1 - (math.log10(v) - math.log10(low)) / (math.log10(high) - math.log10(low)))

    for p, load in enumerate(LOADS):
        x0 = left + p * (panel_w + gap)
        out.append(f'<text x="{x0 + panel_w / 2}" y="{top - 10}" text-anchor="middle">{LOAD_TITLES[load]}'
                   '</text>')
        out.append(f'<rect x="{x0}" y="{top}" width="{panel_w}" height="{panel_h}" fill="none" '
                   'stroke="#888"/>')
        decade = low
        while decade <= high:
            y = y_of(decade)
            out.append(f'<line x1="{x0}" x2="{x0 + panel_w}" y1="{y:.1f}" y2="{y:.1f}" stroke="#ddd"/>')
            label = (f"{decade / 1e6:g} ms" if decade >= 1e6 else
                     f"{decade / 1000:g} µs" if decade >= 1000 else f"{decade:g} ns")
            out.append(f'<text x="{x0 - 4}" y="{y + 4:.1f}" text-anchor="end">{label}</text>')
            decade *= 10
        group = panel_w / len(shapes)
        bar = group * 0.8 / len(peers)
        for i, shape in enumerate(shapes):
            gx = x0 + i * group + group * 0.1
            out.append(f'<text x="{x0 + (i + 0.5) * group:.1f}" y="{top + panel_h + 16}" '
                       f'text-anchor="middle">{shape}</text>')
            for j, peer in enumerate(peers):
                v = med[load][shape][peer]
                if not v:
                    continue
                y = y_of(v)
                out.append(f'<rect x="{gx + j * bar:.1f}" y="{y:.1f}" width="{bar - 1:.1f}" '
                           f'height="{top + panel_h - y:.1f}" fill="{COLOURS[j % len(COLOURS)]}">'
                           f'<title>{peer}, {shape}, {LOAD_TITLES[load]}: {v:.0f} ns</title></rect>')
    # The legend: a line for the thread peers, then one for the task peers.
    threads = [p for p in peers if p == "ours" or (p not in OURS and "ours" in bases(p))]
    for row, (kind, members) in enumerate((("between threads:", threads),
                                           ("between tasks:", [p for p in peers if p not in threads]))):
        y = top + panel_h + 34 + 18 * row
        out.append(f'<text x="{left}" y="{y + 10}">{kind}</text>')
        lx = left + 110
        for peer in members:
            colour = COLOURS[peers.index(peer) % len(COLOURS)]
            out.append(f'<rect x="{lx}" y="{y}" width="12" height="12" fill="{colour}"/>')
            label = f"{peer} (a tenth of the hand-offs)" if peer in SLOW_PEERS else peer
            out.append(f'<text x="{lx + 16}" y="{y + 10}">{label}</text>')
            lx += 30 + 7 * len(label)
    note = (f'{results["handoffs"]:,} hand-offs per run, {results["machine"]}, {results["date"]}; '
            f'1-minute load average at the start and after each round: '
            f'{", ".join(f"{a:.1f}" for a in results["load_average_1min"])}')
    out.append(f'<text x="{left}" y="{top + panel_h + 90}" fill="#555">{note}</text>')
    return svg.document(width, height, title, out)


def main(argv):
    try:
        opts = parse(argv)
    except Usage as error:
        print(f"peers.py: {error}", file=sys.stderr)
        return 2
    os.makedirs(opts["out"], exist_ok=True)
    if opts["plot"]:
        try:
            with open(opts["plot"], encoding="utf-8") as f:
                results = json.load(f)
        except (OSError, ValueError) as error:
            fail(f"cannot read {opts['plot']}: {error}")
    else:
        results = measure(opts, commands(opts))
        with open(os.path.join(opts["out"], "peers.json"), "w", encoding="utf-8") as f:
            json.dump(results, f, indent=1)
            f.write("\n")
    with open(os.path.join(opts["out"], "peers.svg"), "w", encoding="utf-8") as f:
        f.write(plot(results))
    print(tables(results))
    print("\nAll in one, as docs/performance.md shows it:\n" + summary(results))
    print(f"\npeers.py: wrote {os.path.join(opts['out'], 'peers.svg')}")
    failed = sum(v is None for load in results["runs"].values() for shape in load.values()
                 for runs in shape.values() for v in runs)
    if failed and not opts["plot"]:
        print(f"peers.py: {failed} runs failed (named above)", file=sys.stderr)
        return 1
    return 0


if __name__ == "__main__":
    sys.exit(main(sys.argv[1:]))
