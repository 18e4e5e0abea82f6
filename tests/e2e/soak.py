"""The real client under Wine for a long while, signed in and paired, with status, YouTube, desktop
and file permissions granted on a test folder, while the owner's device sends it a steady, seeded
stream of commands and the stand-in misbehaves now and then. Samples the client's private memory,
handles, GDI and USER objects and threads every minute, then audits the stand-in's answers, the
client's journals and the witnesses of every action (the https handler's list, the key hook, the
folder) and writes a report with a chart.

    soak.py [--minutes N] [--seed S] [--out DIR]     exit 0 when the audit found nothing

`./dev soak [MINUTES]` runs it (20 minutes by default); the end-to-end suite runs it for 2.
"""
import argparse
import base64
import contextlib
import hashlib
import json
import os
import pathlib
import random
import shutil
import subprocess
import sys
import time

ROOT = pathlib.Path(__file__).resolve().parents[2]
sys.path.insert(0, str(ROOT / "tests" / "e2e"))
os.environ["VELKORAN_FORCE_XVFB"] = "1"

from isolation import can_isolate, own_network  # noqa: E402
from service_accounts import stored_session  # noqa: E402
from wine_harness import (CLIENT_EXE, MAIN_WINDOW_CLASS, PROBE_EXE, SERVICE_PORT,  # noqa: E402
                          Desktop, Display, Profile, Wine, private_bytes, wait_for, windows_path)
from window_person import (SEND, TAB_ACCESS, TAB_ACCOUNT, TAB_CHAT, TAB_FILES, TAB_NETWORK,  # noqa: E402
                           TASK, click, control, fill, pair)
from test_files import SHARED, choose  # noqa: E402
from devservice import spawn  # noqa: E402
from devservice.client import ControlError  # noqa: E402
from devservice.receipts import FileCommandError, file_args_text, open_file_job  # noqa: E402

USER = "soak"
FILES_READ, FILES_WRITE = 261, 262
MEDIA_KEYS = {"mute": 173, "volume_down": 174, "volume_up": 175}
API_LIMIT = 15  # seconds the client waits for an API answer
TABS = (TAB_CHAT, TAB_NETWORK, TAB_ACCOUNT, TAB_ACCESS, TAB_FILES)
ACTIONS = ("youtube", "browser", "audio", "file.write", "file.mkdir", "file.trash", "file.restore")
EFFECTS_SEEN = ("youtube", "browser", "file.write", "file.mkdir")  # an address opened, a name made
MIB = 1024 * 1024


class Entry:
    """One command of the owner's device: what was sent and every final answer it got."""

    def __init__(self, number, kind, at, effect=None):
        self.number, self.kind, self.at, self.effect = number, kind, at, effect
        self.sent = None  # the control answer of the first send: its frame (and intent)
        self.finals = []  # (state, detail) of every final answer, repeats included
        self.result = None  # the verified file result of the first completed answer
        self.cut = False
        # For a command that changes the folder: brings the model up to date after a send of it,
        # told whether that send was answered (see Soak._settle).
        self.settle = None

    @property
    def command_id(self):
        return self.sent["frame"]["command_id"] if self.sent else None

    def as_json(self):
        return {"number": self.number, "kind": self.kind, "at": self.at, "command_id": self.command_id,
                "effect": self.effect, "finals": [list(f) for f in self.finals], "cut": self.cut}


class Soak:
    def __init__(self, out: pathlib.Path, seed: int, minutes: float):
        self.out, self.seed, self.minutes = out, seed, minutes
        self.rng = random.Random(seed)
        self.entries: list[Entry] = []
        self.faults: list[dict] = []
        self.samples: list[dict] = []
        self.problems: list[str] = []
        self.tasks: list[str] = []
        self.files: dict[str, bytes] = {}  # the test folder as the commands left it
        self.folders: set[str] = set()
        self.trashed: dict[str, tuple[str, bytes]] = {}  # trash id: (name, content)
        self.uncertain: set[str] = set()  # names an unknown outcome leaves either way
        self.started = time.monotonic()
        self.cut_next = False
        self.sends = 0  # every command frame sent, repeats and retries too

    # ----- the stage: Wine, the stand-in, a paired client with a granted folder

    def setup(self, wine: Wine):
        self.wine = wine
        self.desktop = Desktop(wine)
        self.work = self.out / "work"
        shutil.rmtree(self.work, ignore_errors=True)
        self.work.mkdir(parents=True)
        self.state_file = self.work / "devservice-state.json"
        self.service = self._spawn()
        self.service.settings(agent_reply_seconds=1.5, auto_approve=True)
        self.profile = Profile(wine, "soak")
        self.opened = self.profile.root / "opened.txt"
        command = f'"{windows_path(PROBE_EXE)}" record "{self.profile.windows}\\opened.txt" "%1"'
        self._reg(r"HKLM\Software\Classes\https\shell\open\command", "/ve", "/d", command)
        self._reg(r"HKCU\Software\Wine\WineBrowser", "/v", "Browsers", "/d", "")
        self.device = stored_session(wine, self.profile, self.service, USER, allow_status=True)
        wine.seal(self.profile.profile_dir / "youtube-permission.dpapi",
                  {"device_id": self.device, "youtube": True})
        wine.seal(self.profile.profile_dir / "desktop-permissions.dpapi",
                  {"device_id": self.device, "grants": {"files_read": True, "files_write": True,
                                                        "browser": True, "audio": True}})
        self.shared = wine.desktop_folder / SHARED
        shutil.rmtree(wine.desktop_folder, ignore_errors=True)
        self.shared.mkdir(parents=True)
        for i in range(5):
            content = f"seed file {i}\n".encode() * (i + 1)
            (self.shared / f"seed-{i}.txt").write_bytes(content)
            self.files[f"seed-{i}.txt"] = content
        wine.start(self.profile)
        self.desktop.wait_main_window()
        pair(self.desktop, self.service, USER)
        click(self.desktop, TAB_FILES)
        choose(self.desktop, "v", "Return")
        for box in (FILES_READ, FILES_WRITE):
            self.desktop.wait_controls(lambda m, cs: control(cs, box)["checked"], f"box {box} ticked")
        self.service.relay_wait_session(self.device, timeout=90)
        self.root = wait_for(self._root, 90, interval=0.5, what="the granted folder")
        self.key_log = self.work / "keys.jsonl"
        self.keys = wine.record_keys(self.key_log, int(self.minutes * 60) + 900)
        self.pid = next(w["pid"] for w in wine.windows() if w["class"] == MAIN_WINDOW_CLASS)

    def _spawn(self):
        return spawn("--state", str(self.state_file), port=SERVICE_PORT, ca_dir=self.work / "ca")

    def _reg(self, key, *args):
        subprocess.run(["wine", "reg", "add", key, *args, "/f"], env=self.wine.env, timeout=120,
                       stdin=subprocess.DEVNULL, capture_output=True, check=True)

    def _root(self):
        try:
            [root] = self.service.relay_file(self.device, "file.resources", {})["resources"]
            return root["id"]
        except (FileCommandError, ConnectionError, LookupError, TimeoutError):
            return None

    # ----- delivery: one command, sent again with its own id until it has a final answer

    def deliver(self, entry: Entry, send, timeout=60):
        """Sends the entry's command (send(session) makes the first frame) and waits for its final
        answer; a session that ends first, or none ready, means the same frame again once a session
        is ready, as the owner's device retries. Returns the final job, or None when none came."""
        for _ in range(6):
            try:
                session = self._ready_session()
                self.sends += 1
                if entry.sent is None:
                    entry.sent = send(session)
                    job_id = entry.sent["frame"]["job_id"]
                else:
                    job_id = f"{entry.sent['frame']['job_id']}-r{len(entry.finals)}-{time.monotonic_ns()}"
                    self.service.relay_send(session, frame={**entry.sent["frame"], "job_id": job_id})
                if self.cut_next and entry.kind in ACTIONS:
                    self.cut_next, entry.cut = False, True
                    self._fault("cut right after a command", lambda: self._cut(session, True))
                job = self.service._wait_final_job(session, job_id, timeout)
                entry.finals.append((job["state"], job["states"][-1]["detail"]))
                return job
            except (ConnectionError, LookupError, TimeoutError, ControlError, OSError):
                time.sleep(1)
        return None

    def _ready_session(self):
        def ready():
            try:
                return self.service._ready_session(self.device)
            except (LookupError, ControlError, OSError):
                return None
        return wait_for(ready, 180, interval=0.5, what="a ready relay session")

    def _file(self, entry: Entry, action: str, args: dict):
        value = file_args_text(args)
        job = self.deliver(entry, lambda s: self.service.relay_desktop_command(s, action=action, value=value))
        if job is None or job["state"] != "completed":
            return None
        try:
            result = open_file_job(job, entry.sent, self.device, self.key)
        except FileCommandError:
            return None
        if entry.result is None:
            entry.result = result
        return result

    # ----- the stream

    def step(self):
        kind = self.rng.choices(
            ["status", "stat", "list", "read", "write", "mkdir", "trash", "restore", "youtube",
             "browser", "audio", "repeat"],
            weights=[14, 8, 10, 8, 10, 4, 5, 4, 5, 5, 5, 12])[0]
        getattr(self, f"_{kind}")()

    def _new(self, kind, effect=None):
        entry = Entry(len(self.entries) + 1, kind, self.elapsed(), effect)
        self.entries.append(entry)
        return entry

    def _status(self):
        entry = self._new("status")
        self.deliver(entry, lambda s: self.service.relay_command(s))

    def _stat(self):
        name = self._pick_file()
        if name:
            self._file(self._new("file.stat"), "file.stat", {"resource": self.root, "path": name})

    def _list(self):
        result = self._file(self._new("file.list"), "file.list", {"resource": self.root, "limit": 200})
        if result is not None and result.get("page_complete"):
            listed = {i["name"] for i in result["items"]}
            expected = set(self.files) | self.folders
            if (listed ^ expected) - self.uncertain:
                self.problems.append(f"listing {sorted(listed)} is not the folder {sorted(expected)}")

    def _read(self):
        name = self._pick_file()
        if not name:
            return
        where, version = self._version(name)
        if version is None:
            return
        read = self._file(self._new("file.read"), "file.read",
                          {**where, "expected_version": version, "offset": 0})
        if read is not None and name in self.files and name not in self.uncertain:
            data = base64.b64decode(read["data"])
            if data != self.files[name][:len(data)]:
                self.problems.append(f"{name} reads {data[:40]!r}…, not what was written")

    def _version(self, name):
        """(where the file is, its version from a "file.stat" of its own, or None)."""
        where = {"resource": self.root, "path": name}
        stat = self._file(self._new("file.stat"), "file.stat", where)
        return where, stat["version"] if stat is not None else None

    def _write(self):
        name = f"up-{len(self.entries) + 1:05d}-{self.rng.randrange(1 << 30):08x}.bin"
        content = self.rng.randbytes(self.rng.randrange(1, 3000))
        digest = hashlib.sha256(content).hexdigest()
        entry = self._new("file.write", name)
        result = self._file(entry, "file.write", {
            "resource": self.root, "path": name, "offset": 0,
            "data": base64.b64encode(content).decode(), "sha256": digest})
        if result is not None and (result.get("written"), result.get("chunk_sha256")) != (len(content), digest):
            self.problems.append(f"{name}: the write answered {result}")
        self._settle(entry, name, lambda: self.files.__setitem__(name, content))

    def _mkdir(self):
        name = f"folder-{len(self.entries) + 1:05d}"
        entry = self._new("file.mkdir", name)
        self._file(entry, "file.mkdir", {"resource": self.root, "path": name})
        self._settle(entry, name, lambda: self.folders.add(name))

    def _trash(self):
        name = self._pick_file(uploaded=True)
        if not name:
            return
        where, version = self._version(name)
        if version is None:
            return
        entry = self._new("file.trash", name)
        self._file(entry, "file.trash", {**where, "expected_version": version})

        def trashed():
            if name in self.files:
                self.trashed[entry.command_id] = (name, self.files.pop(name))
        self._settle(entry, name, trashed)

    def _restore(self):
        if not self.trashed:
            return
        trash_id = self.rng.choice(sorted(self.trashed))
        name, content = self.trashed[trash_id]
        entry = self._new("file.restore", name)
        self._file(entry, "file.restore", {"resource": self.root, "path": name, "trash_id": trash_id})

        def restored():
            self.trashed.pop(trash_id, None)
            self.files[name] = content
        self._settle(entry, name, restored)

    def _settle(self, entry, name, apply):
        """The model follows what the command's answers say: its effect once, when an answer is
        completed, which may come with a repeat of an id first refused before anything ran; an
        unknown outcome, or a send that got no answer, leaves the name either way."""
        def settle(answered):
            if entry.settle is None:
                return
            if answered and entry.finals and entry.finals[-1][0] == "completed":
                apply()
                entry.settle = None
            elif not answered or not entry.finals or entry.finals[-1][0] == "unknown":
                self.uncertain.add(name)
        entry.settle = settle
        settle(True)

    def _youtube(self):
        video = "".join(self.rng.choice("abcdefghijklmnopqrstuvwxyzABCDEFGHIJKLMNOPQRSTUVWXYZ0123456789")
                        for _ in range(11))
        entry = self._new("youtube", f"https://www.youtube.com/watch?v={video}&autoplay=1")
        self.deliver(entry, lambda s: self.service.relay_youtube_command(s, video_id=video))

    def _browser(self):
        page = f"https://example.org/soak?n={len(self.entries) + 1}&r={self.rng.randrange(1 << 30)}"
        entry = self._new("browser", page)
        self.deliver(entry, lambda s: self.service.relay_desktop_command(s, action="browser.open", value=page))

    def _audio(self):
        key = self.rng.choice(sorted(MEDIA_KEYS))
        entry = self._new("audio", key)
        self.deliver(entry, lambda s: self.service.relay_desktop_command(s, action="audio.key", value=key))

    def _repeat(self):
        """An earlier command id once more, as a main device that never saw its answer sends it."""
        earlier = [e for e in self.entries if e.sent]
        if not earlier:
            return
        # Mostly a recent one, whose signed request has not expired yet: its answer comes from
        # the journal, not from the check of the request's lifetime.
        recent = earlier[-15:] if self.rng.random() < 0.75 else earlier
        entry = self.rng.choice(recent)
        job = self.deliver(entry, None)
        if entry.settle:
            entry.settle(job is not None)

    def _pick_file(self, uploaded=False):
        names = sorted(n for n in self.files if n not in self.uncertain
                       and (not uploaded or n.startswith("up-")))
        return self.rng.choice(names) if names else None

    # ----- the person at the window

    def use_window(self):
        click(self.desktop, self.rng.choice(TABS))

    def submit_task(self):
        text = f"soak task {len(self.tasks) + 1}"
        click(self.desktop, TAB_CHAT)
        try:
            # After a restart of the stand-in the box waits for the conversation to come back.
            self.desktop.wait_controls(lambda m, cs: control(cs, TASK)["enabled"], "the task box", 60)
            fill(self.desktop, TASK, text, delay=5)
            self.desktop.wait_controls(lambda m, cs: control(cs, SEND)["enabled"], "send enabled", 60)
        except AssertionError as e:
            shot = self.wine.display.screenshot(self.work / f"task-{len(self.tasks) + 1}-not-typed.png")
            self.faults.append({"at": self.elapsed(), "what": f"task not typed ({shot.name}): {str(e)[:200]}"})
            return
        click(self.desktop, SEND)
        self.tasks.append(text)

    # ----- faults

    def elapsed(self):
        return round(time.monotonic() - self.started, 1)

    def _fault(self, what, do):
        self.faults.append({"at": self.elapsed(), "what": what})
        try:
            do()
        except (ControlError, OSError, LookupError) as e:
            self.faults[-1]["error"] = str(e)[:200]

    def _cut(self, session, partial):
        self.service.relay_cut(session=session, partial=partial)

    def fault(self):
        kind = self.rng.choice(["cut", "cut_partial", "cut_command", "api_delay", "api_5xx", "api_cut"])
        path = self.rng.choice(["api/conversations/current", "api/me", "api/devices"])
        if kind in ("cut", "cut_partial"):
            def cut():
                self._cut(self.service._ready_session(self.device), kind == "cut_partial")
            self._fault("relay cut mid-frame" if kind == "cut_partial" else "relay cut", cut)
        elif kind == "cut_command":
            self.faults.append({"at": self.elapsed(), "what": "the next action's connection cut"})
            self.cut_next = True
        elif kind == "api_delay":
            self._fault(f"{path} answered after {API_LIMIT + 5} s",
                        lambda: self.service.script(path, times=1, delay=API_LIMIT + 5))
        elif kind == "api_5xx":
            self._fault(f"{path} answered 503 three times",
                        lambda: self.service.script(path, times=3, status=503, json={"detail": "soak"}))
        else:
            self._fault(f"{path} cut after 12 bytes",
                        lambda: self.service.script(path, times=2, truncate_at=12,
                                                    json={"detail": "an answer cut short " * 4}))

    def restart_service(self):
        def restart():
            self.service.stop()
            self.service = self._spawn()
        self._fault("stand-in restarted", restart)

    # ----- figures

    def sample(self):
        done = self.wine.probe("figures", str(self.pid))
        if done.returncode != 0:
            self.problems.append(f"the client's figures could not be read (exit {done.returncode}): "
                                 "has it ended?")
            return
        figures = json.loads(done.stdout)
        figures.update(private=private_bytes(CLIENT_EXE, self.wine.prefix), at=self.elapsed(),
                       commands=self.sends)
        self.samples.append(figures)
        print(f"[{figures['at']:7.1f} s] {figures['commands']} commands, "
              f"{figures['private'] / MIB:.1f} MiB, {figures['handles']} handles, "
              f"{figures['gdi']} GDI, {figures['user']} USER, {figures['threads']} threads"
              f"{', HUNG' if figures['hung'] else ''}", flush=True)

    # ----- the run

    def run(self):
        self.started = time.monotonic()  # the stream's minutes, not the setup's
        seconds = self.minutes * 60
        warm_up = min(120, seconds * 0.25)
        interval = 60 if self.minutes >= 10 else 20
        next_sample, next_fault = warm_up, self.rng.uniform(20, 50)
        next_task, restart_at = self.rng.uniform(5, 15), seconds * 0.5
        restarted = False
        self.key = self.service.device_public_key(self.device)
        steps = 0
        while self.elapsed() < seconds:
            self.step()
            steps += 1
            if steps % 15 == 0:
                self.use_window()
            now = self.elapsed()
            if now >= next_sample:
                self.sample()
                next_sample += interval
            if now >= next_fault:
                self.fault()
                next_fault = now + self.rng.uniform(30, 75)
            if now >= next_task:
                self.submit_task()
                # The warm-up takes the window through its first answers, until the transcript
                # scrolls: what is made once then is no growth.
                next_task = now + (self.rng.uniform(15, 25) if now < warm_up else self.rng.uniform(60, 120))
            if not restarted and now >= restart_at:
                self.restart_service()
                restarted = True
        if self.elapsed() - self.samples[-1]["at"] > 5:
            self.sample()

    # ----- the audit

    def audit(self):
        found = {"answered with two outcomes": two_outcomes(self.entries)}
        records, unreadable = self.records()
        found["unreadable records"] = unreadable
        journal = {path.stem: value for path, value in records.items()
                   if path.parent.name == self.device and path.parent.parent.name == "youtube-actions"}
        found["lost answers without an uncertain record"], found["journal disagrees with the answer"] = \
            journal_findings(self.entries, journal, self.witnessed())
        found["executed twice"] = self.twice()
        found["folder differs from the commands"] = self.folder_differences()
        tasks = [t.get("text") for t in self.service.tasks()]
        found["tasks submitted twice"] = sorted({t for t in tasks if tasks.count(t) > 1})
        found["hung samples"] = [s["at"] for s in self.samples if s["hung"]]
        found["other problems"] = self.problems
        return found

    def witnessed(self):
        """The effects that can be seen: every address the https handler was given and every name
        in the test folder."""
        opened = self.opened.read_text(encoding="utf-8").splitlines() if self.opened.exists() else []
        return set(opened) | {p.name for p in self.shared.iterdir()}

    def records(self):
        done = self.wine.probe("unseal-all", windows_path(self.profile.profile_dir), timeout=600)
        records, unreadable = {}, []
        for line in done.stdout.decode("utf-8", "replace").splitlines():
            if not line.startswith("{"):
                continue
            item = json.loads(line)
            path = pathlib.PureWindowsPath(item["path"])
            try:
                if item["code"] != 0:
                    raise ValueError(f"exit {item['code']}")
                records[path] = json.loads(item["text"])
            except ValueError as e:
                unreadable.append(f"{path.name}: {e}")
        if done.returncode != 0:
            unreadable.append(f"the profile could not be read: exit {done.returncode}")
        return records, unreadable

    def twice(self):
        twice = []
        opened = self.opened.read_text(encoding="utf-8").splitlines() if self.opened.exists() else []
        for entry in self.entries:
            if entry.kind not in ("youtube", "browser"):
                continue
            count = opened.count(entry.effect)
            completed = any(f[0] == "completed" for f in entry.finals)
            if count > 1 or (completed and count != 1):
                twice.append(f"{entry.command_id}: {entry.effect} opened {count} times")
        # The key hook sees each media key pressed and released once per completed command.
        events = [json.loads(line) for line in self.key_log.read_text().splitlines()
                  if '"vk"' in line] if self.key_log.exists() else []
        for key, vk in MEDIA_KEYS.items():
            pressed = sum(1 for e in events if e["vk"] == vk and not e["up"])
            completed = sum(1 for e in self.entries if e.kind == "audio" and e.effect == key
                            and any(f[0] == "completed" for f in e.finals))
            maybe = sum(1 for e in self.entries if e.kind == "audio" and e.effect == key
                        and not any(f[0] in ("completed", "failed") for f in e.finals))
            if not completed <= pressed <= completed + maybe:
                twice.append(f"{key}: pressed {pressed} times for {completed} completed commands")
        return twice

    def folder_differences(self):
        differences = []
        present = {p.name: p for p in self.shared.iterdir() if not p.name.startswith(".")}
        for name, content in self.files.items():
            if name in self.uncertain:
                continue
            if name not in present:
                differences.append(f"{name} is missing")
            elif present[name].read_bytes() != content:
                differences.append(f"{name} holds other bytes")
        for name in self.folders - self.uncertain:
            if name not in present or not present[name].is_dir():
                differences.append(f"folder {name} is missing")
        for name in set(present) - set(self.files) - self.folders - self.uncertain:
            differences.append(f"{name} is there though no command left it")
        return differences

    # ----- the report

    def report(self, found):
        warm = self.samples
        growth = {key: per_thousand(warm, key) for key in ("private", "handles", "gdi", "user", "threads")}
        goals = {"private": 256 * 1024, "handles": 2, "gdi": 0, "user": 0, "threads": 0}
        counts = {kind: sum(1 for e in self.entries if e.kind == kind) for kind in
                  sorted({e.kind for e in self.entries})}
        finals = {}
        for entry in self.entries:
            for state, _ in entry.finals:
                finals[state] = finals.get(state, 0) + 1
        report = {
            "seed": self.seed, "minutes": self.minutes, "commands": len(self.entries), "sends": self.sends,
            "answers": sum(len(e.finals) for e in self.entries), "by_kind": counts,
            "final_states": finals, "tasks": len(self.tasks), "faults": self.faults,
            "samples": self.samples, "growth_per_1000_commands": growth,
            "goals_met": {k: growth[k] is not None and growth[k] <= goals[k] for k in goals},
            "audit": found, "entries": [e.as_json() for e in self.entries]}
        (self.out / "soak.json").write_text(json.dumps(report, indent=1, ensure_ascii=False))
        lines = [f"# Soak: {self.minutes:g} minutes, seed {self.seed}", "",
                 f"{len(self.entries)} commands ({', '.join(f'{k} {v}' for k, v in counts.items())}), "
                 f"{self.sends} frames sent with repeats and retries, "
                 f"{report['answers']} final answers ({', '.join(f'{k} {v}' for k, v in finals.items())}), "
                 f"{len(self.tasks)} tasks typed, {len(self.faults)} faults", "",
                 "| at s | commands | private MiB | handles | GDI | USER | threads | hung |",
                 "|---:|---:|---:|---:|---:|---:|---:|---|"]
        for s in self.samples:
            lines.append(f"| {s['at']:.0f} | {s['commands']} | {s['private'] / MIB:.2f} | {s['handles']} "
                         f"| {s['gdi']} | {s['user']} | {s['threads']} | {s['hung']} |")
        lines += ["", "Growth per 1,000 commands after warm-up (least squares over the samples):", ""]
        for key, value in growth.items():
            shown = "—" if value is None else (f"{value / 1024:.1f} KiB" if key == "private" else f"{value:.2f}")
            limit = f"{goals[key] // 1024} KiB" if key == "private" else str(goals[key])
            lines.append(f"- {key}: {shown} (goal ≤ {limit}: "
                         f"{'met' if report['goals_met'][key] else 'missed'})")
        lines += ["", "Audit:", ""]
        lines += [f"- {name}: {len(items)}" + (f" — {items[:5]}" if items else "")
                  for name, items in found.items()]
        lines += ["", "Faults:", ""] + [f"- {f['at']} s: {f['what']}" + (f" ({f['error']})" if f.get("error") else "")
                                        for f in self.faults]
        (self.out / "soak.md").write_text("\n".join(lines) + "\n")
        chart(self.samples, self.out / "soak.png", f"{self.minutes:g} min, seed {self.seed}")
        print("\n".join(lines))
        return report


def two_outcomes(entries):
    """Command ids answered with two different outcomes. A refusal before the journal (a
    permission, an authority the service did not confirm, a request past its lifetime) is no
    outcome: the same id may still run later. Once an outcome is recorded, every answer repeats it."""
    answers = {}
    for entry in entries:
        if entry.command_id:
            answers.setdefault(entry.command_id, set()).update(f for f in entry.finals if outcome(*f))
    return sorted(cid for cid, found in answers.items() if len(found) > 1)


def journal_findings(entries, journal, witnessed):
    """(actions whose effect is seen or whose answer was "unknown" while the journal holds no
    record of them; actions whose recorded outcome is not the one answered)."""
    lost, wrong = [], []
    for entry in entries:
        if entry.kind not in ACTIONS or not entry.command_id:
            continue
        record = journal.get(entry.command_id)
        state = record.get("state") if isinstance(record, dict) else None
        settled = [f[0] for f in entry.finals if outcome(*f) and f[0] != "unknown"]
        if settled:
            if state != settled[0]:
                wrong.append(f"{entry.command_id}: answered {settled[0]}, recorded {state}")
        elif state is None and (any(f[0] == "unknown" for f in entry.finals)
                                or (entry.effect in witnessed and entry.kind in EFFECTS_SEEN)):
            lost.append(f"{entry.command_id}: {entry.kind} {entry.effect}")
    return lost, wrong


def outcome(state, detail):
    """Whether a final answer is an outcome the PC recorded (not a refusal before anything ran):
    a completed answer, or a failed one that carries the journal's record."""
    if state != "failed":
        return True
    try:
        return json.loads(detail).get("state") == "failed"
    except (ValueError, AttributeError):
        return False


def per_thousand(samples, key):
    """The least-squares slope of the figure over the commands sent, per 1,000 commands."""
    points = [(s["commands"], s[key]) for s in samples if s.get(key, -1) >= 0]
    if len(points) < 2 or points[-1][0] == points[0][0]:
        return None
    n = len(points)
    mean_x = sum(x for x, _ in points) / n
    mean_y = sum(y for _, y in points) / n
    spread = sum((x - mean_x) ** 2 for x, _ in points)
    return 1000 * sum((x - mean_x) * (y - mean_y) for x, y in points) / spread


def chart(samples, path: pathlib.Path, title: str):
    """Four small charts over the commands sent, drawn with ImageMagick."""
    width, height, pad = 460, 220, 40
    series = [("private memory, MiB", lambda s: s["private"] / MIB), ("handles", lambda s: s["handles"]),
              ("GDI and USER objects", lambda s: s["gdi"] + s["user"]), ("threads", lambda s: s["threads"])]
    draw = []
    for i, (name, value) in enumerate(series):
        left, top = (i % 2) * width, (i // 2) * height + 30
        points = [(s["commands"], value(s)) for s in samples]
        draw += ["-fill", "none", "-stroke", "#999", "-draw",
                 f"rectangle {left + pad},{top + 20} {left + width - 10},{top + height - pad}",
                 "-stroke", "none", "-fill", "black", "-draw", f"text {left + pad},{top + 14} '{name}'"]
        if len(points) < 2:
            continue
        xs, ys = [p[0] for p in points], [p[1] for p in points]
        # From zero: a leak shows as a slope, and noise of a few units stays small.
        low, high = 0, max(max(ys) * 1.15, 1)
        span = max(xs) - min(xs) or 1

        def at(x, y):
            return (left + pad + (x - min(xs)) / span * (width - pad - 10),
                    top + height - pad - (y - low) / (high - low) * (height - pad - 20))
        line = " ".join(f"{x:.1f},{y:.1f}" for x, y in (at(*p) for p in points))
        draw += ["-fill", "none", "-stroke", "#1f5fbf", "-strokewidth", "2", "-draw", f"polyline {line}",
                 "-stroke", "none", "-strokewidth", "1", "-fill", "#333",
                 "-draw", f"text {left + 2},{top + 28} '{high:.4g}'",
                 "-draw", f"text {left + 2},{top + height - pad} '{low:.4g}'",
                 "-draw", f"text {left + pad},{top + height - pad + 16} '{min(xs)}'",
                 "-draw", f"text {left + width - 120},{top + height - pad + 16} '{max(xs)} commands'"]
    subprocess.run(["convert", "-size", f"{2 * width}x{2 * height + 40}", "xc:white", "-font", "DejaVu-Sans",
                    "-pointsize", "13", "-fill", "black", "-draw", f"text 10,20 'Soak: {title}'", *draw,
                    str(path)], check=True, timeout=60)


def main() -> int:
    parser = argparse.ArgumentParser(description=__doc__.splitlines()[0])
    parser.add_argument("--minutes", type=float, default=20)
    parser.add_argument("--seed", type=int, default=20261218)
    parser.add_argument("--out", type=pathlib.Path, default=ROOT / "build" / "soak")
    args = parser.parse_args()
    args.out = args.out.resolve()  # Wine takes only an absolute prefix
    if can_isolate():
        own_network()
    args.out.mkdir(parents=True, exist_ok=True)
    soak = Soak(args.out, args.seed, args.minutes)
    display = Display()
    wine = Wine(args.out / "wineprefix", display)
    with contextlib.ExitStack() as stack:
        stack.callback(display.close)
        stack.callback(wine.kill_all, restart=False)
        stack.callback(lambda: soak.service.stop() if hasattr(soak, "service") else None)
        soak.setup(wine)
        soak.run()
        found = soak.audit()
        soak.report(found)
    return 1 if any(found.values()) else 0


if __name__ == "__main__":
    sys.exit(main())
