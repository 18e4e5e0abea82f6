"""A person at the window: signing in, pairing and chatting with the keyboard
and the pointer, and the boxes the window asks its questions in."""
import os
import re
import subprocess
import time

from wine_harness import wait_for

# Controls by id (211 is the sign-out button here; the version text shares it).
LOGIN, PASSWORD, SIGN_IN, SIGN_OUT, DELIVERIES = 100, 109, 101, 211, 254
STATUS, TITLE, PICKER, OPEN_FOR_ALL, TRANSCRIPT, TASK, SEND = 110, 111, 112, 106, 113, 107, 102
CHECK_SUBMISSION, PAIRING_LINK, CONNECT, ACCOUNT_TEXT = 108, 220, 221, 210
DEVICE_LIST, REFRESH_DEVICES, DEVICE_ACTIONS = 222, 223, 224
TAB_CHAT, TAB_NETWORK, TAB_ACCOUNT, TAB_ACCESS, TAB_FILES = 200, 201, 230, 231, 260
ADD_FOLDER, ROOT_SELECTOR, ROOTS_LABEL = 263, 267, 268
OPEN, UP, FILE_ACTIONS, PATH_BOX, ITEMS, NAME_BOX, NEXT_PAGE, PREVIOUS_PAGE = (
    264, 265, 266, 269, 270, 271, 272, 273)
READ_ONLY, TRASH_LINE = 274, 275
FOLDER_DIALOG = "Browse for Folder"  # Wine's caption of the system's folder dialog

# The account the window tests sign in with. Typing Cyrillic through xdotool is
# slow (see fill), so only the test of a Cyrillic sign-in uses such an account.
USER, USER_PASSWORD = "olga", "password-test-1"
CYRILLIC_USER, CYRILLIC_PASSWORD = "ольга", "пароль-тест"  # 11 letters, 21 bytes
AGENT_SECONDS = 1.5

PAIRING_STATE = 244
PAIRED = "Основное устройство привязано. При обычном входе повторная привязка не требуется."


def control(controls, control_id):
    """The control with this id; for 211 the button."""
    found = [c for c in controls if c["id"] == control_id]
    if control_id == SIGN_OUT:
        found = [c for c in found if c["class"].lower().endswith("button")]
    return found[0]


def texts(desktop):
    _, controls = desktop.controls()
    return {c["id"]: c["text"] for c in controls if c["id"] != SIGN_OUT}


def click(desktop, control_id, times=1, from_top=None):
    _, controls = desktop.controls()
    desktop.click(control(controls, control_id), times, from_top)


def wait_text(desktop, control_id, predicate, what, timeout=60):
    return desktop.wait_controls(
        lambda m, cs: predicate(control(cs, control_id)["text"]), what, timeout)


def settled_text(desktop, control_id, want, timeout=10):
    """The control's text once it holds `want` or stops changing: Wine takes the
    typed keys from the X queue some time after xdotool has sent them."""
    deadline = time.monotonic() + timeout
    last = None
    while True:
        held = texts(desktop)[control_id]
        if held == want or held == last or time.monotonic() > deadline:
            return held
        last = held
        time.sleep(0.3)


def fill(desktop, control_id, text, delay=20):
    """Clicks into the box, empties it and types the text.

    xdotool types a letter that the keymap lacks (any Cyrillic one) by mapping
    it onto a spare key for a moment, and Wine now and then reads that key
    before the new mapping, losing or doubling the letter. Such letters are
    typed one at a time and looked at, as a person would retype a wrong one."""
    shown = text.replace("\n", "\r\n")
    click(desktop, control_id)
    keys(desktop, "ctrl+a", "BackSpace")
    done = ""
    for run in re.findall(r"[\x00-\x7f]+|[^\x00-\x7f]", text):
        want = done + run.replace("\n", "\r\n")
        for _ in range(10):
            desktop.type_text(run, delay=delay)
            held = settled_text(desktop, control_id, want)
            if held == want:
                break
            extra = len(held) - len(done)
            if held[:len(done)] != done or extra < 0:
                raise AssertionError(f"{control_id} holds {held!r}, not {done!r}…")
            keys(desktop, *["BackSpace"] * extra)
        else:
            raise AssertionError(f"{control_id} never took {run!r}")
        done = want
    wait_text(desktop, control_id, lambda t: t == shown, f"the typed text in {control_id}", 10)


def clear(desktop, control_id):
    click(desktop, control_id)
    keys(desktop, "ctrl+Home", "ctrl+shift+End", "Delete")
    wait_text(desktop, control_id, lambda t: t == "", f"{control_id} emptied", 30)


def sign_in(desktop, username, password):
    fill(desktop, LOGIN, username)
    fill(desktop, PASSWORD, password)
    click(desktop, SIGN_IN)
    # The first account view may replace the sign-in's status line at once.
    wait_text(desktop, ACCOUNT_TEXT, lambda t: t.startswith(f"Аккаунт: {username}\r\n"),
              "the signed-in account")


def pair(desktop, service, username):
    """Pastes the owner's pairing link into the Access tab and connects."""
    link = service.pairing_link(username, auto_answer=True)["link"]
    click(desktop, TAB_ACCESS)
    fill(desktop, PAIRING_LINK, link, delay=2)
    click(desktop, CONNECT)
    wait_text(desktop, PAIRING_STATE, lambda t: t == PAIRED, "the paired state")
    click(desktop, TAB_CHAT)


def dialogs(wine, caption):
    return [w for w in wine.windows() if w["class"] == "#32770" and w["title"] == caption]


def answer_dialog(desktop, caption, *keys):
    """Waits for the question box and answers it with the keys; Return alone
    takes the default (Yes, or OK)."""
    wait_for(lambda: dialogs(desktop.wine, caption), 30, what=f"the box {caption!r}")
    env = dict(os.environ, DISPLAY=desktop.wine.display.name)
    found = subprocess.run(["xdotool", "search", "--name", f"^{caption}$"], env=env,
                           capture_output=True, text=True, timeout=30)
    for window_id in found.stdout.split():
        subprocess.run(["xdotool", "windowfocus", "--sync", window_id], env=env, timeout=30)
        for key in keys or ("Return",):
            subprocess.run(["xdotool", "key", key], env=env, timeout=30)
    wait_for(lambda: not dialogs(desktop.wine, caption), 30, what=f"the box {caption!r} to close")


def folder_dialog(desktop):
    """The open folder dialog as the probe reports it (its "text" holds its labels)."""
    return wait_for(lambda: dialogs(desktop.wine, FOLDER_DIALOG), 30, what="the folder dialog")[0]


def keys(desktop, *names):
    """Keys to whatever has the keyboard now (an open menu or drop-down)."""
    env = dict(os.environ, DISPLAY=desktop.wine.display.name)
    for name in names:
        subprocess.run(["xdotool", "key", name], env=env, timeout=30)


def leave_unconfirmed(desktop, service, task="Unfinished task"):
    """Sends a task whose answer the service drops, so the submission stays unconfirmed."""
    service.settings(agent_reply_seconds=0)
    service.command_fault("drop")
    fill(desktop, TASK, task)
    click(desktop, SEND)
    desktop.wait_controls(lambda m, cs: control(cs, CHECK_SUBMISSION)["visible"],
                          "the unconfirmed submission")
