"""Whole-program benchmarks a user would quote, each against a reference measured in the same run:
start to first paint under Wine, idle memory, the relay's round trip at rest and beside a busy core,
4 MiB transfers through the relay, the file listing and SHA-256 throughput.
Writes the table to build/bench/summary.md (the samples to whole-program.json beside it) and prints it.

    whole_program.py [--runs N] [--only GROUP[,GROUP]]     (./dev bench runs it after the
    in-process benchmarks; GROUP: start, relay, transfer, listing, sha256)
"""
import argparse
import contextlib
import json
import os
import pathlib
import statistics
import subprocess
import sys
import tempfile
import time

ROOT = pathlib.Path(__file__).resolve().parents[2]
sys.path.insert(0, str(ROOT / "tests" / "e2e"))
os.environ["VELKORAN_FORCE_XVFB"] = "1"  # the same private display for every figure

from isolation import can_isolate, own_network  # noqa: E402
from service_accounts import stored_session  # noqa: E402
from wine_harness import (BIN, BUILD, CLIENT_EXE, MAIN_WINDOW_CLASS, SERVICE_PORT,  # noqa: E402
                          Desktop, Display, Profile, Wine, private_bytes, start_service, wait_for,
                          windows_path)
from test_files import SHARED, choose  # noqa: E402
from devservice.receipts import FileCommandError  # noqa: E402
from window_person import TAB_FILES, click, control, pair  # noqa: E402

BARE_WINDOW = BIN / "bare_window.exe"
BARE_CLASS = "VelkoranBenchBareWindow"
WS_ECHO = BIN / "ws_echo.exe"
FILE_LISTING = BIN / "file_listing.exe"
LISTING_SIZES = (5000, 50000)
SEARCH_TREE = (2000, 20000)  # folders, entries in all
SHA256_TOOL = ROOT / "build" / "bench" / "bin" / "sha256_file"
OUT = ROOT / "build" / "bench"
PREFIX = BUILD / "bench" / "wineprefix"
IDLE_SECONDS = 10
STATUS_PER_CLIENT = 3
# Every round trip, relay or echo, starts after this long idle, as a command finds a client at rest:
# under Wine a thread woken from a wait answers far later than one still running, so rounds sent
# back to back would time a different thing.
ROUND_PAUSE = 1.0
QUIET = 0.2  # after each send at rest, before the job is asked for
MIB = 1024 * 1024
GROUPS = ("start", "relay", "transfer", "listing", "search", "sha256")
FILES_READ, FILES_WRITE = 261, 262
TRANSFER_BYTES = 4 * MIB
CHUNK = 4096


def spread(values):
    return " / ".join(f"{v:.3g}" for v in (min(values), statistics.median(values), max(values)))


class Figure:
    """One row: the reference's and the subject's samples, and the target as (text, met(ratio,
    subject's median)) or None."""

    def __init__(self, name, reference, subject, unit, ref_values, subj_values, target, scale=1.0):
        self.name, self.reference, self.subject, self.unit = name, reference, subject, unit
        self.ref = [v * scale for v in ref_values]
        self.subj = [v * scale for v in subj_values]
        self.target = target

    @property
    def ratio(self):
        return statistics.median(self.subj) / statistics.median(self.ref)

    def row(self):
        verdict = "—"
        if self.target:
            text, met = self.target
            verdict = f"{text}: " + ("met" if met(self.ratio, statistics.median(self.subj))
                                     else "missed")
        return (f"| {self.name} | {self.reference}: {spread(self.ref)} {self.unit} "
                f"| {self.subject}: {spread(self.subj)} {self.unit} | {self.ratio:.2f}× "
                f"| {verdict} | {len(self.ref)} / {len(self.subj)} |")


def timed(run):
    start = time.perf_counter()
    done = run()
    return time.perf_counter() - start, done


def launch_and_wait(wine, profile, exe, *args):
    """Start to exit through the probe's `run`, the launcher of every end-to-end test."""
    elapsed, done = timed(lambda: wine.probe("run", f"LOCALAPPDATA={profile.windows}", "--",
                                             windows_path(exe), *args, timeout=180))
    if done.returncode != 0:
        raise RuntimeError(f"{exe.name} {' '.join(args)}: exit {done.returncode} {done.stderr!r}")
    return elapsed


def start_to_first_paint(wine, runs):
    """Fresh profile every time; the two programs take turns, so both see the same load. One
    uncounted start of each first fills the file cache."""
    bare, client = [], []
    for i in range(-1, runs):
        order = [(bare, BARE_WINDOW, ()), (client, CLIENT_EXE, ("--exit-after-first-paint",))]
        for samples, exe, args in (order if i % 2 == 0 else order[::-1]):
            elapsed = launch_and_wait(wine, Profile(wine, f"bench-start-{exe.stem}"), exe, *args)
            if i >= 0:
                samples.append(elapsed)
    return bare, client


def memory_of(wine, pid):
    done = wine.probe("memory", str(pid))
    if done.returncode != 0:
        raise RuntimeError(f"memory of {pid}: exit {done.returncode}")
    return json.loads(done.stdout)


@contextlib.contextmanager
def busy_core():
    """A busy loop pinned to the first CPU for as long as the block runs: the client and its
    reference then share the machine with a program that never sleeps."""
    spin = subprocess.Popen(["taskset", "-c", "0", "/usr/bin/python3", "-c", "while True: pass"])
    try:
        time.sleep(0.5)  # scheduled and spinning before the first round
        yield
    finally:
        spin.kill()
        spin.wait()


def status_trip(service, device, quiet=0.0):
    """One status command's round trip as the stand-in timed it: from just before the command is
    sent to the arrival of the completed state. With `quiet`, nobody asks the stand-in for the job
    until that many seconds after the send, as nobody asks the echo peer: polling while the client
    answers would take the CPU from it on a machine of two cores."""
    session = service.relay_wait_session(device)["id"]
    job_id = service.relay_command(session)["frame"]["job_id"]
    time.sleep(quiet)
    job = wait_for(lambda: next((j for j in service.relay_jobs(session=session, job_id=job_id)
                                 if j["state"] in ("completed", "failed", "unknown")), None),
                   30, interval=0.02, what=f"job {job_id}")
    if job["state"] != "completed":
        raise RuntimeError(f"status: {job['states']}")
    done = next(s for s in job["states"] if s["state"] == "completed")
    return done["time"] - job["sent"]


def idle_client_and_relay(wine, service, runs):
    """Per run: a signed-in client with status allowed and the bare window kept open; both are
    read IDLE_SECONDS after the relay session is ready, then the stand-in asks for status
    STATUS_PER_CLIENT times at rest and as often again beside a busy core."""
    bare, client, trips, busy_trips = [], [], [], []
    service.reset()
    for i in range(runs):
        profile = Profile(wine, f"bench-idle-{i}")
        device = stored_session(wine, profile, service, f"bench{i}", allow_status=True)
        wine.start(profile, "--stay", exe=BARE_WINDOW)
        wine.start(profile)
        service.relay_wait_session(device, timeout=90)
        time.sleep(IDLE_SECONDS)
        pids = {w["class"]: w["pid"] for w in wine.windows()}
        bare.append(dict(memory_of(wine, pids[BARE_CLASS]),
                         private=private_bytes(BARE_WINDOW, wine.prefix)))
        client.append(dict(memory_of(wine, pids[MAIN_WINDOW_CLASS]),
                           private=private_bytes(CLIENT_EXE, wine.prefix)))
        for _ in range(STATUS_PER_CLIENT):
            time.sleep(ROUND_PAUSE)
            trips.append(status_trip(service, device, QUIET))
        with busy_core():
            for _ in range(STATUS_PER_CLIENT):
                time.sleep(ROUND_PAUSE)
                busy_trips.append(status_trip(service, device, QUIET))
        wine.kill_all()
    command = service.relay_frames(direction="out", type="command")[-1]["text"]
    return bare, client, trips, busy_trips, command


def chunk_trips(service, session, known, action):
    """The round trips of the `action` jobs of a session that are not in `known`, as the stand-in
    timed them (sent to completed)."""
    trips = []
    for job in service.relay_jobs(session=session):
        if job["job_id"] in known or not job["command"]:
            continue
        text = json.loads(job["command"]["text"])
        if text.get("action") != action:
            continue
        done = [s for s in job["states"] if s["state"] == "completed"]
        if not done:
            raise RuntimeError(f"{action}: {job['states']}")
        trips.append(done[0]["time"] - job["sent"])
    return trips


def transfers(wine, service):
    """One paired client with a granted folder that may be read and written: 4 MiB downloaded
    and 4 MiB uploaded in 4,096-byte chunks, and as many status commands as either has chunks,
    one after another as a peer sends them. Returns the round trips of each."""
    service.reset()
    wine.kill_all()
    user = "benchfiles"
    profile = Profile(wine, "bench-transfer")
    device = stored_session(wine, profile, service, user, allow_status=True)
    wine.seal(profile.profile_dir / "desktop-permissions.dpapi",
              {"device_id": device, "grants": {"files_read": True, "files_write": True}})
    shared = wine.desktop_folder / SHARED
    if shared.exists():
        for entry in shared.iterdir():
            entry.unlink()
    shared.mkdir(parents=True, exist_ok=True)
    desktop = Desktop(wine)
    wine.start(profile)
    desktop.wait_main_window()
    pair(desktop, service, user)
    click(desktop, TAB_FILES)
    choose(desktop, "v", "Return")
    for box in (FILES_READ, FILES_WRITE):
        desktop.wait_controls(lambda m, cs: control(cs, box)["checked"], f"box {box} ticked")
    session = service.relay_wait_session(device, timeout=90)["id"]
    # The self-check opens the file commands' gate a moment after start-up.
    root = wait_for(lambda: _root_or_none(service, device), 60, interval=0.5, what="the granted root")

    chunks = TRANSFER_BYTES // CHUNK
    status = [status_trip(service, device) for _ in range(chunks)]

    content = os.urandom(TRANSFER_BYTES)
    (shared / "down.bin").write_bytes(content)
    known = {j["job_id"] for j in service.relay_jobs(session=session)}
    if service.read_file(device, root, "down.bin") != content:
        raise RuntimeError("the download differs from the file")
    down = chunk_trips(service, session, known, "file.read")

    known = {j["job_id"] for j in service.relay_jobs(session=session)}
    service.upload_file(device, root, "up.bin", content)
    if (shared / "up.bin").read_bytes() != content:
        raise RuntimeError("the upload differs from the content sent")
    up = chunk_trips(service, session, known, "file.write")
    wine.kill_all()
    if len(down) != chunks or len(up) != chunks:
        raise RuntimeError(f"{len(down)} reads and {len(up)} writes, not {chunks} each")
    return status, down, up


def _root_or_none(service, device):
    try:
        [root] = service.relay_file(device, "file.resources", {})["resources"]
        return root["id"]
    except FileCommandError:
        return None


def bare_echo(wine, payload, count):
    """The same text over the client's own WebSocket dialer to an aiohttp echo peer, timed there."""
    with tempfile.TemporaryDirectory() as work:
        ready, sent = pathlib.Path(work) / "ready.json", pathlib.Path(work) / "payload.txt"
        sent.write_text(payload, encoding="utf-8")
        server = subprocess.Popen(
            ["/usr/bin/python3", str(pathlib.Path(__file__).with_name("echo_server.py")),
             "--ready-file", str(ready), "--payload-file", str(sent), "--count", str(count),
             "--pause", str(ROUND_PAUSE)],
            stdout=subprocess.PIPE, text=True)
        try:
            port = wait_for(lambda: ready.exists() and json.loads(ready.read_text())["port"], 30,
                            interval=0.05, what="the echo server")
            profile = Profile(wine, "bench-echo")
            launch_and_wait(wine, profile, WS_ECHO, f"ws://127.0.0.1:{port}/echo")
            out, _ = server.communicate(timeout=60)
        finally:
            if server.poll() is None:
                server.kill()
                server.wait()
    if server.returncode != 0:
        raise RuntimeError(f"echo server: exit {server.returncode}")
    return json.loads(out)


def sha256_throughput(runs, size, *mode):
    """hyperfine times both whole commands on one file of random bytes; the digests must agree."""
    data = OUT / f"sha256-{size // MIB}MiB.bin"
    if not data.exists() or data.stat().st_size != size:
        data.write_bytes(os.urandom(size))
    subject = [str(SHA256_TOOL), *mode, str(data)]
    digests = {subprocess.run(cmd, capture_output=True, text=True, check=True).stdout.split()[0]
               for cmd in (["sha256sum", str(data)], subject)}
    if len(digests) != 1:
        raise RuntimeError(f"the two digests differ: {digests}")
    report = OUT / "sha256-hyperfine.json"
    subprocess.run(["hyperfine", "-N", "--style", "none", "--warmup", "2", "--runs", str(runs),
                    "--export-json", str(report), f"sha256sum {data}", " ".join(subject)],
                   check=True, stdout=subprocess.DEVNULL)
    ref, subj = (r["times"] for r in json.loads(report.read_text())["results"])
    return [size / MIB / t for t in ref], [size / MIB / t for t in subj]


def stand_in(patience=600):
    """The stand-in on the port the client is built to call, which another run in the same network
    (without root, the machine's own) may hold for a while."""
    deadline = time.monotonic() + patience
    while True:
        try:
            return start_service(BUILD / "bench" / "devservice-ca")
        except RuntimeError:
            if time.monotonic() > deadline:
                raise
            print(f"port {SERVICE_PORT} is busy; waiting", file=sys.stderr, flush=True)
            time.sleep(10)


def listing_program(wine, *args):
    done = wine.probe("run", "--", windows_path(FILE_LISTING), *args, timeout=3600)
    if done.returncode != 0:
        raise RuntimeError(f"file_listing {' '.join(args)}: exit {done.returncode} {done.stderr!r}")
    return json.loads(done.stdout)


def file_listing(wine, runs):
    """The engine's listing of a real folder under Wine against a bare FindFirstFileW walk of it,
    at LISTING_SIZES entries: {entries: the program's figures}. The folders stay in the prefix, so
    only the first run of a machine pays for making them."""
    figures = {}
    for entries in LISTING_SIZES:
        folder = wine.drive_c / "bench-listing" / str(entries)
        folder.parent.mkdir(parents=True, exist_ok=True)
        figures[entries] = listing_program(wine, "list", windows_path(folder), str(entries),
                                           str(runs))
    return figures


def file_search(wine, runs):
    """The engine's recursive search of a real tree of SEARCH_TREE folders and entries, paged to
    its end, against a bare recursive FindFirstFileW walk of it; the tree stays in the prefix."""
    folders, entries = SEARCH_TREE
    tree = wine.drive_c / "bench-search" / f"{folders}-{entries}"
    tree.parent.mkdir(parents=True, exist_ok=True)
    return listing_program(wine, "search", windows_path(tree), str(folders), str(entries),
                           str(runs))


def main() -> int:
    parser = argparse.ArgumentParser(description=__doc__)
    parser.add_argument("--runs", type=int, default=7)
    parser.add_argument("--only", default=",".join(GROUPS),
                        help=f"comma-separated groups of figures to measure: {', '.join(GROUPS)}")
    args = parser.parse_args()
    only = set(args.only.split(","))
    if not only <= set(GROUPS):
        parser.error(f"unknown groups: {', '.join(sorted(only - set(GROUPS)))}")
    OUT.mkdir(parents=True, exist_ok=True)
    # Its own loopback, so that a test run or `./dev run` beside it keeps port 8787.
    if can_isolate():
        own_network()

    figures = []
    if "sha256" in only:
        ref_mb, subj_mb = sha256_throughput(max(args.runs, 10), 64 * MIB)
        read_ref_mb, read_subj_mb = sha256_throughput(max(args.runs, 10), 32 * MIB, "--read")
    service = stand_in()
    display = Display()
    try:
        wine = Wine(PREFIX, display)
        if "start" in only:
            bare, client = start_to_first_paint(wine, args.runs)
            figures.append(Figure("Start to first paint (fresh profile)", "bare window", "client",
                                  "s", bare, client, ("≤ 1.3×", lambda r, _: r <= 1.3)))
        if "relay" in only:
            bare_mem, client_mem, trips, busy_trips, command = idle_client_and_relay(
                wine, service, args.runs)
            figures.append(Figure(f"Private working set {IDLE_SECONDS} s after sign-in",
                                  "bare window", "client", "MiB", [m["private"] for m in bare_mem],
                                  [m["private"] for m in client_mem],
                                  ("client ≤ 15 MiB", lambda _, m: m <= 15), scale=1 / MIB))
            figures.append(Figure("Peak working set, same moment", "bare window", "client", "MiB",
                                  [m["peak_working_set"] for m in bare_mem],
                                  [m["peak_working_set"] for m in client_mem],
                                  None, scale=1 / MIB))
            echo = bare_echo(wine, command, len(trips))
            with busy_core():
                busy_echo = bare_echo(wine, command, len(busy_trips))
            figures.append(Figure("Relay round trip at rest (status → completed)", "bare ws echo",
                                  "client", "ms", echo, trips, ("≤ 2×", lambda r, _: r <= 2),
                                  scale=1000))
            figures.append(Figure("Relay round trip beside a busy core (status → completed)",
                                  "bare ws echo", "client", "ms", busy_echo, busy_trips,
                                  ("≤ 2×", lambda r, _: r <= 2), scale=1000))
        if "transfer" in only:
            status, down, up = transfers(wine, service)
            for name, trips in (("download", down), ("upload", up)):
                figures.append(Figure(
                    f"{TRANSFER_BYTES // MIB} MiB {name} through the relay ({len(trips)} chunks; "
                    f"{TRANSFER_BYTES / MIB / sum(trips):.2f} MiB/s)",
                    f"{len(status)} status commands", f"{len(trips)} chunks", "s", [sum(status)],
                    [sum(trips)], ("≤ 1.5×", lambda r, _: r <= 1.5)))
                figures.append(Figure(f"One {name} chunk's round trip", "status command",
                                      "chunk", "ms", status, trips, None, scale=1000))
        if "listing" in only:
            listing = file_listing(wine, max(3, args.runs // 2))
            small, large = (listing[n] for n in LISTING_SIZES)
            figures.append(Figure(f"file.list first page, {large['entries']:,} entries",
                                  "bare FindFirstFileW", "engine", "s", large["bare"],
                                  large["first_page"],
                                  ("≤ 1 s and ≤ 3×", lambda r, s: s <= 1 and r <= 3)))
            figures.append(Figure(f"file.list whole walk, {large['entries']:,} entries "
                                  f"({large['pages']} pages)", "bare FindFirstFileW", "engine", "s",
                                  large["bare"], large["walk"], None))
            # Linear growth would be as many times the small walk as the folder is larger.
            figures.append(Figure(f"Walk growth {small['entries']:,} → {large['entries']:,} entries",
                                  "walk of the small folder", "walk of the large folder", "s",
                                  small["walk"], large["walk"], ("linear: ≤ 12×", lambda r, _: r <= 12)))
        if "search" in only:
            search = file_search(wine, max(3, args.runs // 2))
            figures.append(Figure(f"file.search whole walk, {search['entries']:,} entries in "
                                  f"{SEARCH_TREE[0]:,} folders ({search['pages']} pages)",
                                  "bare recursive FindFirstFileW", "engine", "s", search["bare"],
                                  search["walk"], ("≤ 3×", lambda r, _: r <= 3)))
    finally:
        if "wine" in locals():
            wine.kill_all(restart=False)
        display.close()
        service.stop()
    if "sha256" in only:
        figures.append(Figure("SHA-256 of 64 MiB (throughput)", "sha256sum", "protocol::Hash",
                              "MiB/s", ref_mb, subj_mb, ("≥ 0.9×", lambda r, _: r >= 0.9)))
        figures.append(Figure("SHA-256 of a 32 MiB file read in pieces (archive, inventory)",
                              "sha256sum", "read + protocol::Hasher", "MiB/s", read_ref_mb,
                              read_subj_mb, ("≥ 0.9×", lambda r, _: r >= 0.9)))

    (OUT / "whole-program.json").write_text(json.dumps(
        [{"figure": f.name, "unit": f.unit, "reference": f.ref, "subject": f.subj} for f in figures],
        indent=1))
    lines = ["| Figure | Reference min / median / max | Subject min / median / max "
             "| Ratio of medians | Target | Runs |", "|---|---|---|---|---|---|"]
    lines += [f.row() for f in figures]
    text = "\n".join(["# Whole-program benchmarks", "",
                      f"{time.strftime('%Y-%m-%d %H:%M UTC', time.gmtime())}, "
                      f"load average {os.getloadavg()[0]:.1f} on {os.cpu_count()} CPUs", "",
                      *lines, ""])
    (OUT / "summary.md").write_text(text, encoding="utf-8")
    print(text)
    return 0


if __name__ == "__main__":
    sys.exit(main())
