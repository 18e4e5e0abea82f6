"""Runs the real client under Wine and Xvfb and looks at it as a person would.

One Wine prefix and one X display serve each process that runs tests (a run's
worker, see isolation.py); every test gets its own LOCALAPPDATA inside the
prefix, so each has its own profile and its own single-instance mutex.
"""
import getpass
import json
import os
import pathlib
import re
import select
import shutil
import subprocess
import sys
import tempfile
import time

ROOT = pathlib.Path(__file__).resolve().parents[2]
sys.path.insert(0, str(ROOT / "tools" / "devservice"))
BUILD = pathlib.Path(os.environ.get("VELKORAN_WINDOWS_BUILD", ROOT / "build" / "windows"))
BIN = BUILD / "bin"
CLIENT_EXE = BIN / "VELKORAN-Win7.exe"
PROBE_EXE = BIN / "winprobe.exe"
MAIN_WINDOW_CLASS = "VelkoranWin7Native1"
# The service address built into the client (the build's default setting).
SERVICE_PORT = 8787
BOX_CAPTION = "VELKORAN Win7"


def windows_path(path: pathlib.Path) -> str:
    """Wine maps the Linux root to drive Z:."""
    return "Z:" + str(path).replace("/", "\\")


def private_bytes(exe: pathlib.Path, prefix: pathlib.Path) -> int:
    """Private resident bytes of the one Wine process of `prefix` running `exe`. Wine's
    GetProcessMemoryInfo answers 0 for PrivateUsage, so this comes from Linux: the process's anonymous
    pages in memory (its own, never shareable: heaps, stacks, written copies of mapped files), which
    is what Windows counts as a private working set. Clean pages of a mapped image are shareable
    there, even while no other process maps them."""
    found = []
    for proc in pathlib.Path("/proc").iterdir():
        try:
            if (proc.name.isdigit() and (proc / "cmdline").read_bytes().split(b"\0")[0] == windows_path(exe).encode()
                    and f"WINEPREFIX={prefix}".encode() in (proc / "environ").read_bytes().split(b"\0")):
                found.append(proc)
        except OSError:
            continue  # ended meanwhile, or not ours
    if len(found) != 1:
        raise RuntimeError(f"{len(found)} processes run {exe.name} in {prefix}")
    fields = dict(line.split(":", 1) for line in (found[0] / "smaps_rollup").read_text().splitlines()[1:])
    return int(fields["Anonymous"].split()[0]) * 1024


def wait_for(predicate, timeout=30.0, interval=0.25, what="condition"):
    deadline = time.monotonic() + timeout
    while True:
        value = predicate()
        if value:
            return value
        if time.monotonic() > deadline:
            raise AssertionError(f"timed out after {timeout}s waiting for {what}")
        time.sleep(interval)


class Display:
    """The X display for Wine: the caller's, or a private Xvfb."""

    def __init__(self):
        self.process = None
        self.name = os.environ.get("DISPLAY", "")
        if self.name and not os.environ.get("VELKORAN_FORCE_XVFB"):
            return
        # Xvfb takes the first free display number itself and names it once it accepts
        # clients, so runs and workers starting together never race for one.
        ready, announce = os.pipe()
        self.process = subprocess.Popen(
            ["Xvfb", "-displayfd", str(announce), "-screen", "0", "1280x1024x24", "-nolisten", "tcp"],
            pass_fds=(announce,), stdout=subprocess.DEVNULL, stderr=subprocess.DEVNULL)
        os.close(announce)
        with os.fdopen(ready) as announced:
            number = announced.readline().strip()
        if not number:
            raise RuntimeError(f"Xvfb ended before it named its display ({self.process.wait(10)})")
        self.name = f":{number}"

    def close(self):
        if self.process:
            self.process.terminate()
            self.process.wait(10)

    def screenshot(self, path: pathlib.Path):
        path.parent.mkdir(parents=True, exist_ok=True)
        subprocess.run(["import", "-display", self.name, "-window", "root", str(path)],
                       check=True, timeout=30)
        return path


class Wine:
    """One prefix for the run; programs started through the probe."""

    def __init__(self, prefix: pathlib.Path, display: Display):
        self.prefix = prefix
        self.display = display
        self.running = []  # every program started, newest last
        self.server = None  # the lasting probe that answers the frequent questions
        self.env = dict(os.environ, WINEPREFIX=str(prefix), WINEDEBUG="-all",
                        DISPLAY=display.name, WINEDLLOVERRIDES="winemenubuilder.exe=d")
        if not (prefix / "system.reg").exists():
            prefix.mkdir(parents=True, exist_ok=True)
            subprocess.run(["wineboot", "--init"], env=self.env, check=True, timeout=300,
                           stdin=subprocess.DEVNULL, stdout=subprocess.DEVNULL,
                           stderr=subprocess.DEVNULL)
            subprocess.run(["wineserver", "-w"], env=self.env, timeout=300)
        self.own_shell_folders()
        self.warm_up()

    def own_shell_folders(self):
        """Wine links the user's Desktop, Documents and the like to the Linux
        home directory; the folder dialog would show it and a test could grant
        it. Real folders inside the prefix take their place."""
        for user in (self.drive_c / "users").iterdir():
            for entry in user.iterdir():
                if entry.is_symlink():
                    entry.unlink()
                    entry.mkdir()

    def warm_up(self):
        """Starts a lasting wineserver and Wine's own services before any test
        program. Whoever starts them passes on its standard output, and a pipe
        a service holds never reaches its end, so they get none."""
        quiet = dict(env=self.env, timeout=120, stdin=subprocess.DEVNULL,
                     stdout=subprocess.DEVNULL, stderr=subprocess.DEVNULL)
        subprocess.run(["wineserver", "-p"], **quiet)
        # Segoe UI is not free to ship; its narrowest stand-in here keeps the
        # widths of texts close to Windows in the screenshots.
        subprocess.run(["wine", "reg", "add", r"HKCU\Software\Wine\Fonts\Replacements",
                        "/v", "Segoe UI", "/d", "DejaVu Sans Condensed", "/f"], **quiet)
        subprocess.run(["wine", str(PROBE_EXE), "windows"], **quiet)

    @property
    def drive_c(self) -> pathlib.Path:
        return self.prefix / "drive_c"

    @property
    def desktop_folder(self) -> pathlib.Path:
        return self.drive_c / "users" / self.user_name / "Desktop"

    @property
    def user_name(self) -> str:
        """Wine names the Windows user after the Linux one."""
        return getpass.getuser()

    def probe(self, *args, timeout=60) -> subprocess.CompletedProcess:
        if len(args) == 1 and args[0] in ("windows", "controls"):
            answer = self.ask(args[0], timeout)
            if answer is not None:
                return answer
        # Output goes through files, not pipes: a Wine service that the probe
        # happens to start (the desktop's explorer, say) inherits its handles
        # and would hold a pipe open long after the probe has ended.
        with tempfile.TemporaryFile() as out, tempfile.TemporaryFile() as err:
            done = subprocess.run(["wine", str(PROBE_EXE), *args], env=self.env,
                                  timeout=timeout, stdin=subprocess.DEVNULL, stdout=out,
                                  stderr=err)
            out.seek(0)
            err.seek(0)
            return subprocess.CompletedProcess(done.args, done.returncode, out.read(), err.read())

    def ask(self, question: str, timeout: float):
        """The lasting probe's answer, or None when it could not give one (the
        prefix's programs were ended, say); the next question starts a new one.
        A Wine process per question cost more CPU than the client under test."""
        if self.server is None or self.server.poll() is not None:
            self.server = subprocess.Popen(["wine", str(PROBE_EXE), "serve"], env=self.env,
                                           stdin=subprocess.PIPE, stdout=subprocess.PIPE,
                                           stderr=subprocess.DEVNULL)
        out = bytearray()
        deadline = time.monotonic() + timeout
        try:
            self.server.stdin.write(question.encode() + b"\n")
            self.server.stdin.flush()
            # Services the probe starts may hold its output open: the answer's end
            # is its last line, never the end of the stream.
            while not (b"\x1e" in out and out.endswith(b"\n")):
                left = deadline - time.monotonic()
                if left <= 0 or not select.select([self.server.stdout], [], [], left)[0]:
                    raise TimeoutError(question)
                chunk = os.read(self.server.stdout.fileno(), 1 << 16)
                if not chunk:
                    raise EOFError(question)
                out += chunk
        except (OSError, TimeoutError, EOFError):
            self.stop_server()
            return None
        body, _, code = bytes(out).rpartition(b"\x1e")
        return subprocess.CompletedProcess(["serve", question], int(code), body, b"")

    def stop_server(self):
        if self.server is not None:
            self.server.kill()
            self.server.wait(30)
            self.server.stdin.close()
            self.server.stdout.close()
            self.server = None

    def record_keys(self, path: pathlib.Path, seconds: int):
        """Starts the probe's low-level keyboard hook, writing every key event to
        `path` for `seconds`; returns once the hook is in place."""
        out = open(path, "wb")
        recorder = subprocess.Popen(["wine", str(PROBE_EXE), "keys", str(seconds)], env=self.env,
                                    stdin=subprocess.DEVNULL, stdout=out,
                                    stderr=subprocess.DEVNULL)
        out.close()
        wait_for(lambda: b'"ready"' in path.read_bytes(), 60, what="the keyboard hook")
        return recorder

    def windows(self):
        out = self.probe("windows").stdout.decode("utf-8", "replace")
        return [json.loads(line) for line in out.splitlines() if line.startswith("{")]

    def start(self, profile: "Profile", *args, exe: pathlib.Path = CLIENT_EXE, env: dict | None = None):
        """The program (or a shortcut to it) in the profile, with these variables set for it alone."""
        variables = [f"{name}={value}" for name, value in (env or {}).items()]
        # A shortcut starts its target in its working folder, as a double click does.
        how = "open" if exe.suffix.lower() == ".lnk" else "run"
        # A program on the prefix's drive C runs from there, as a person starts it; the same
        # file through drive Z would be another path to the program.
        where = ("C:\\" + str(exe.relative_to(self.drive_c)).replace("/", "\\")
                 if exe.is_relative_to(self.drive_c) else windows_path(exe))
        command = ["wine", str(PROBE_EXE), how, f"LOCALAPPDATA={profile.windows}", *variables, "--",
                   where, *args]
        started = subprocess.Popen(command, env=self.env, stdin=subprocess.DEVNULL,
                                   stdout=subprocess.DEVNULL, stderr=subprocess.DEVNULL)
        self.running.append(started)
        return started

    def wait_process(self, pid: int, timeout: int = 60):
        """Waits for a Windows process of the prefix to end."""
        result = self.probe("wait", str(pid), str(timeout), timeout=timeout + 60)
        assert result.returncode == 0, f"process {pid} still runs after {timeout}s"

    def seal(self, path: pathlib.Path, value):
        """Writes a record sealed for this Wine user, as the client would find it."""
        path.parent.mkdir(parents=True, exist_ok=True)
        text = json.dumps(value, ensure_ascii=False, separators=(",", ":"))
        result = self.probe("seal", windows_path(path), text)
        assert result.returncode == 0, result

    def unseal(self, path: pathlib.Path):
        """The value of a record sealed for this Wine user."""
        result = self.probe("unseal", windows_path(path))
        assert result.returncode == 0, result
        return json.loads(result.stdout.decode("utf-8"))

    def kill_all(self, restart=True):
        self.stop_server()
        subprocess.run(["wineserver", "-k"], env=self.env, timeout=60)
        subprocess.run(["wineserver", "-w"], env=self.env, timeout=60)
        if restart:
            self.warm_up()


class Profile:
    """One test's LOCALAPPDATA inside the prefix."""

    def __init__(self, wine: Wine, name: str, keep=False):
        self.wine = wine
        self.root = wine.drive_c / "e2e" / name
        if not keep:
            shutil.rmtree(self.root, ignore_errors=True)
        self.root.mkdir(parents=True, exist_ok=True)
        self.windows = "C:\\e2e\\" + name

    @property
    def profile_dir(self) -> pathlib.Path:
        return self.root / "MirvestaNetworkWin7"


class Session:
    """Windows and boxes of the run, found by their class and caption."""

    def __init__(self, wine: Wine):
        self.wine = wine

    def main_windows(self):
        return [w for w in self.wine.windows() if w["class"] == MAIN_WINDOW_CLASS]

    def boxes(self):
        return [w for w in self.wine.windows()
                if w["class"] == "#32770" and w["title"] == BOX_CAPTION]

    def wait_main_window(self, pid_not_in=(), timeout=60):
        return wait_for(lambda: [w for w in self.main_windows() if w["pid"] not in pid_not_in],
                        timeout, what="the main window")

    def wait_box(self, timeout=60):
        return wait_for(self.boxes, timeout, what="a message box")[0]

    def dismiss_boxes(self):
        """Presses Enter on every box, as a person would."""
        display = self.wine.display.name
        found = subprocess.run(["xdotool", "search", "--name", f"^{BOX_CAPTION}$"],
                               env=dict(os.environ, DISPLAY=display), capture_output=True,
                               text=True)
        for window_id in found.stdout.split():
            subprocess.run(["xdotool", "windowfocus", "--sync", window_id],
                           env=dict(os.environ, DISPLAY=display), timeout=30)
            subprocess.run(["xdotool", "key", "--window", window_id, "Return"],
                           env=dict(os.environ, DISPLAY=display), timeout=30)
        wait_for(lambda: not self.boxes(), 30, what="the box to close")

    def close_main_window(self):
        """Alt+F4 on the main window, the keyboard's close request."""
        display = self.wine.display.name
        env = dict(os.environ, DISPLAY=display)
        found = subprocess.run(["xdotool", "search", "--name", "^VELKORAN · "],
                               env=env, capture_output=True, text=True)
        for window_id in found.stdout.split():
            subprocess.run(["xdotool", "windowfocus", "--sync", window_id], env=env, timeout=30)
            subprocess.run(["xdotool", "key", "--window", window_id, "alt+F4"], env=env,
                           timeout=30)


class Desktop(Session):
    """The main window's controls as a person meets them: seen through the
    probe, reached with the X pointer and keyboard (xdotool), photographed."""

    @property
    def _x_env(self):
        return dict(os.environ, DISPLAY=self.wine.display.name)

    def _xdotool(self, *args):
        return subprocess.run(["xdotool", *args], env=self._x_env, capture_output=True,
                              text=True, timeout=30)

    def controls(self):
        """The main window (its client size, place, work area) and its child
        controls in creation order, each with id, class, text, visibility,
        enabled state, rectangle, style, focus, check mark, limit, margins, and
        for list and combo boxes their lines ("items") and selected index."""
        # A loaded machine now and then fails one start of the probe (exit code 1,
        # nothing printed); a person would look again.
        for _ in range(3):
            result = self.wine.probe("controls")
            lines = [json.loads(line) for line in
                     result.stdout.decode("utf-8", "replace").splitlines() if line.startswith("{")]
            if lines:
                return lines[0], lines[1:]
            time.sleep(0.5)
        raise AssertionError(f"the probe saw no main window: {result}")

    def wait_controls(self, predicate, what, timeout=30):
        """Polls the controls until predicate(main, controls) holds."""
        found = {}

        def check():
            main, controls = self.controls()
            found["last"] = (main, controls)
            return (main, controls) if predicate(main, controls) else None
        try:
            return wait_for(check, timeout, what=what)
        except AssertionError:
            raise AssertionError(f"timed out waiting for {what}; last seen: {found.get('last')}")

    def main_x_window(self) -> str:
        found = self._xdotool("search", "--name", "^VELKORAN · ")
        ids = found.stdout.split()
        assert ids, "no X window for the main window"
        return ids[0]

    def press(self, key: str):
        window = self.main_x_window()
        self._xdotool("windowfocus", "--sync", window)
        self._xdotool("key", "--window", window, key)

    def type_text(self, text: str, delay: int = 20):
        """Typed into the focused control. Sent events (--window) lose the first
        of several letters that need a keymap change, such as Cyrillic ones."""
        window = self.main_x_window()
        self._xdotool("windowfocus", "--sync", window)
        # Wine also loses the first letter after the focus changed; a lone
        # Shift key types nothing and takes that loss.
        self._xdotool("key", "shift")
        self._xdotool("type", "--delay", str(delay), text)

    def click(self, control, times=1, from_top=None):
        """A left click (or `times` in a row) in the middle of the control, or
        `from_top` pixels below its top edge, with the real pointer."""
        left, top, right, bottom = control["screen"]
        x = str((left + right) // 2)
        y = str((top + bottom) // 2 if from_top is None else top + from_top)
        # --sync waits for the pointer to move, and one already there never
        # does: xdotool then gives up only after 15 s.
        here = self._xdotool("getmouselocation", "--shell").stdout
        if f"X={x}\nY={y}\n" not in here:
            self._xdotool("mousemove", "--sync", x, y)
        self._xdotool("click", "--repeat", str(times), "1")

    def resize(self, width: int, height: int):
        assert self.wine.probe("resize", str(width), str(height)).returncode == 0


def colours(image: pathlib.Path, rect, inset=3):
    """Pixel counts per (r, g, b) inside the screen rectangle, less an inset
    that keeps borders and the focus rectangle out."""
    left, top, right, bottom = rect
    crop = f"{right - left - 2 * inset}x{bottom - top - 2 * inset}+{left + inset}+{top + inset}"
    out = subprocess.run(["convert", str(image), "-crop", crop, "+repage", "-format", "%c",
                          "histogram:info:-"], check=True, capture_output=True, text=True,
                         timeout=60).stdout
    counts = {}
    for line in out.splitlines():
        m = re.match(r"\s*(\d+):\s*\(\s*(\d+),\s*(\d+),\s*(\d+)", line)
        if m:
            counts[tuple(int(v) for v in m.group(2, 3, 4))] = int(m.group(1))
    return counts


def dominant(image: pathlib.Path, rect):
    counts = colours(image, rect)
    return max(counts, key=counts.get)


POWERSHELL = ("windows", "system32", "WindowsPowerShell", "v1.0", "powershell.exe")


def install_powershell(wine: Wine) -> pathlib.Path:
    """The test tree's stand-in for PowerShell where Windows keeps it, in place of Wine's stub
    (kept beside it as powershell.wine)."""
    place = wine.drive_c.joinpath(*POWERSHELL)
    kept = place.with_suffix(".wine")
    if place.exists() and not kept.exists():
        place.rename(kept)
    shutil.copyfile(BIN / "fake_powershell.exe", place)
    return place


def start_service(ca_dir: pathlib.Path, *args: str):
    """The service stand-in on the port the client is built to call."""
    from devservice import spawn
    return spawn(*args, port=SERVICE_PORT, ca_dir=ca_dir)
