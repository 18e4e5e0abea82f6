"""Opens the client under Wine for a person: on their display, or on a private
Xvfb, where it signs the demo account in through the window, chats with the
stand-in's agent and saves a screenshot of every tab into the build tree."""
import argparse
import contextlib
import pathlib
import subprocess
import sys
import time

from service_accounts import PASSWORD, plain_login
from wine_harness import (BUILD, CLIENT_EXE, SERVICE_PORT, Desktop, Display, Profile, Wine,
                          install_powershell, start_service, wait_for)
from test_files import SHARED, choose
from test_updates import version_text
from window_person import (ITEMS, LOGIN, OPEN, PAIRED, PAIRING_STATE, ROOTS_LABEL, SEND, TASK,
                           TRANSCRIPT, click, control, fill, pair, sign_in, texts, wait_text)

DEVSERVICE = pathlib.Path(__file__).resolve().parents[2] / "tools" / "devservice"
# The account a person signs in with; the stand-in's agent answers its tasks.
DEMO_USER, DEMO_PASSWORD = "demo", "demo-password"
SHORTCUT = "VELKORAN Win7.lnk"
DEMO_TASK = "Привет! Что нового?"
FILES_READ = 261
UPDATES_TAB, INSTALL, CHECK_UPDATES, INSTALL_UPDATE = 202, 104, 203, 204
DEMO_FILES = {"План на неделю.txt": "Понедельник: созвон\n", "Счёт 2026-11.pdf": "%PDF-1.4\n",
              "notes.md": "# Заметки\n"}
DEMO_FOLDERS = ["Отчёты", "Фото"]


# Tab buttons left to right, and a control that only that tab shows.
TABS = [(200, "chat"), (201, "network"), (231, "access"), (230, "account"), (202, "updates"),
        (260, "files")]
MARKS = {113: 200, 222: 201, 250: 231, 101: 230, 203: 202, 270: 260}


def shown_tab(controls):
    return next((tab for c in controls for mark, tab in MARKS.items()
                 if c["id"] == mark and c["visible"]), None)


def devservice(*args: str, check=True) -> str:
    """The stand-in's own command line, as a person would type it."""
    done = subprocess.run(["/usr/bin/python3", "-m", "devservice", *args, "--port", str(SERVICE_PORT)],
                          cwd=DEVSERVICE, capture_output=True, text=True, timeout=120)
    if check and done.returncode != 0:
        raise SystemExit(f"devservice {' '.join(args)}: {done.stderr.strip()}")
    return done.stdout + done.stderr


def seal_session(wine, profile, service, user: str, allow_status: bool, allow_youtube: bool) -> str:
    """The account's device signed in on this PC and approved by the owner, as the sign-in
    screen and the owner's main device will do it."""
    # The demo account keeps the password the README gives for it.
    password = DEMO_PASSWORD if user == DEMO_USER else PASSWORD
    devservice("account", user, password, check=False)  # an existing account is kept
    login = plain_login(service, user, password)
    device = login["device"]["id"]
    wine.seal(profile.profile_dir / "session.dpapi",
              {"token": login["token"], "device_id": device, "username": user})
    if allow_status:
        wine.seal(profile.profile_dir / "permissions.dpapi", {"device_id": device, "status": True})
    if allow_youtube:
        wine.seal(profile.profile_dir / "youtube-permission.dpapi", {"device_id": device, "youtube": True})
    devservice("approve", device)
    print(f"signed in as {user}; device {device} approved", flush=True)
    return device


def chat_as_demo(desktop, service):
    """Signs the demo account in through the window (unless the profile still
    is), pairs it with the main device and hands the agent a task."""
    _, controls = desktop.controls()
    if control(controls, LOGIN)["enabled"]:
        sign_in(desktop, DEMO_USER, DEMO_PASSWORD)
        print(f"signed in as {DEMO_USER}", flush=True)
    if texts(desktop)[PAIRING_STATE] != PAIRED:
        pair(desktop, service, DEMO_USER)
        print("paired with the main device", flush=True)
    click(desktop, 200)
    wait_for(lambda: control(desktop.controls()[1], SEND)["enabled"], 60, what="the agent")
    answered = texts(desktop)[TRANSCRIPT].count("Агент:")
    fill(desktop, TASK, DEMO_TASK)
    click(desktop, SEND)
    wait_text(desktop, TRANSCRIPT, lambda t: t.count("Агент:") > answered, "the agent's answer")


def browse_demo_folder(wine, desktop):
    """Grants the Desktop's demo folder through the folder dialog, allows reading and lists it, as
    a person would on the Files tab."""
    shared = wine.drive_c / "users" / wine.user_name / "Desktop" / SHARED
    for name in DEMO_FOLDERS:
        (shared / name).mkdir(parents=True, exist_ok=True)
    for name, content in DEMO_FILES.items():
        if not (shared / name).exists():
            (shared / name).write_text(content)
    choose(desktop, "v", "Return")
    wait_text(desktop, ROOTS_LABEL, lambda t: t.endswith(SHARED), "the granted folder")
    if not control(desktop.controls()[1], FILES_READ)["checked"]:
        click(desktop, FILES_READ)
    # The file self-check may still run just after start-up: its box says so.
    for _ in range(30):
        click(desktop, OPEN)
        wait_for(lambda: desktop.boxes() or control(desktop.controls()[1], ITEMS)["items"], 60,
                 what="the folder listed")
        if not desktop.boxes():
            return
        desktop.dismiss_boxes()
        time.sleep(1)
    raise SystemExit("the Files tab never listed the demo folder")


def install(desktop):
    """The Updates tab's install button, as a person presses it; then back to the tab before."""
    _, controls = desktop.controls()
    before = shown_tab(controls)
    click(desktop, UPDATES_TAB)
    click(desktop, INSTALL)
    print(f"installing: {desktop.wait_box(120)['text']}", flush=True)
    desktop.dismiss_boxes()
    click(desktop, before)
    desktop.wait_controls(lambda m, cs: shown_tab(cs) == before, "the tab shown before")


def update(desktop, service, channel):
    """Publishes the release in `channel`, presses «Проверить обновления» and «Установить
    обновление», and prints what the new window says once its update has ended."""
    service.publish_release(channel)
    old = desktop.main_windows()[0]["pid"]
    click(desktop, UPDATES_TAB)
    click(desktop, CHECK_UPDATES)
    desktop.wait_controls(lambda m, cs: control(cs, INSTALL_UPDATE)["enabled"], "the update offered", 60)
    click(desktop, INSTALL_UPDATE)
    wait_for(lambda: [w for w in desktop.main_windows() if w["pid"] != old], 180,
             what="the updated window")
    final = ("Обновление установлено", "Проверка обновления не завершилась")
    desktop.wait_controls(lambda m, cs: version_text(cs).startswith(final), "the update's outcome", 180)
    print(f"updated: {version_text(desktop.controls()[1])}", flush=True)


def wait_closed(client, desktop):
    """Until the client and any copy it handed over to (an update's new window) have closed."""
    code = client.wait()
    wait_for(lambda: not desktop.main_windows(), 24 * 3600, interval=1, what="every window closed")
    return code


def main() -> int:
    parser = argparse.ArgumentParser(description=__doc__)
    parser.add_argument("--profile", default="run",
                        help="name of the profile (LOCALAPPDATA) inside the run's Wine prefix")
    parser.add_argument("--fresh", action="store_true", help="start from an empty profile")
    parser.add_argument("--user", help="sign this stand-in account in on the PC (created if missing)")
    parser.add_argument("--allow-status", action="store_true",
                        help="allow status reports to the network for that account's device")
    parser.add_argument("--allow-youtube", action="store_true",
                        help="allow the network to open YouTube in this PC's default browser")
    parser.add_argument("--exe", type=pathlib.Path, default=CLIENT_EXE,
                        help="the program to start, e.g. a release's VELKORAN-Win7.exe")
    parser.add_argument("--shortcut", action="store_true",
                        help="start from the desktop shortcut that installing the client made")
    parser.add_argument("--install", action="store_true",
                        help="press «Установить / обновить на ПК» first and print what it answers")
    parser.add_argument("--update", type=pathlib.Path, metavar="CHANNEL",
                        help="publish the release in CHANNEL (a release's channel folder), update to it "
                             "from the Updates tab and print the new window's outcome")
    args, client_args = parser.parse_known_args()

    # Whatever it started ends with the run, also when a step fails.
    with contextlib.ExitStack() as started:
        return run(args, client_args, started)


def run(args, client_args, started: contextlib.ExitStack) -> int:
    run_dir = BUILD.parent / "run"
    service = start_service(run_dir / "devservice-ca", "--state", str(run_dir / "service-state.json"),
                            "--agent-reply-seconds", "2", "--auto-approve")
    started.callback(service.stop)
    print(f"service stand-in: {service.base}", flush=True)
    devservice("account", DEMO_USER, DEMO_PASSWORD, check=False)  # an existing account is kept
    display = Display()
    started.callback(display.close)
    wine = Wine(run_dir / "wineprefix", display)
    started.callback(wine.kill_all, restart=False)
    profile = Profile(wine, args.profile, keep=not args.fresh)
    print(f"profile: {profile.root}", flush=True)
    device = seal_session(wine, profile, service, args.user, args.allow_status,
                          args.allow_youtube) if args.user else None
    # Wine's PowerShell is a stub that makes no shortcut; installing needs the test tree's.
    install_powershell(wine)
    exe = wine.desktop_folder / SHORTCUT if args.shortcut else args.exe.resolve()
    if not exe.exists():
        raise SystemExit(f"no {exe}" + (": install the client first" if args.shortcut else ""))
    client = wine.start(profile, *client_args, exe=exe)
    desktop = Desktop(wine)
    desktop.wait_main_window(timeout=90)
    if args.install:
        install(desktop)
    if args.update:
        update(desktop, service, args.update.resolve())
    if display.process is None:
        print(f"client running on display {display.name}; close its window to finish",
              flush=True)
        if device:
            print(f"its report: cd {DEVSERVICE} && python3 -m devservice status {device}",
                  flush=True)
        if device and args.allow_youtube:
            print(f"a video: cd {DEVSERVICE} && python3 -m devservice youtube {device}"
                  " --video dQw4w9WgXcQ", flush=True)
        if not device:
            link = service.pairing_link(DEMO_USER, auto_answer=True, expires_in=3600)["link"]
            print(f"sign in as {DEMO_USER} / {DEMO_PASSWORD}; then paste this link into "
                  f"Доступ → Подключить:\n{link}", flush=True)
        return wait_closed(client, desktop)
    if device:
        service.relay_wait_session(device, timeout=90)
        print(devservice("status", device, check=False), flush=True)
    else:
        chat_as_demo(desktop, service)
    for tab_id, name in TABS:
        _, controls = desktop.controls()
        desktop.click(next(c for c in controls if c["id"] == tab_id))
        desktop.wait_controls(lambda m, cs: shown_tab(cs) == tab_id, f"the {name} tab")
        if name == "files" and not device:
            browse_demo_folder(wine, desktop)
        shot = display.screenshot(run_dir / "screenshots" / f"tab-{name}.png")
        print(f"screenshot: {shot}", flush=True)
    desktop.close_main_window()
    if args.update:
        wait_for(lambda: not desktop.main_windows(), 60, what="the updated window closed")
        return 0
    return client.wait(60)


if __name__ == "__main__":
    sys.exit(main())
