"""Granting folders: the system's folder dialog, driven from the keyboard,
adds a root to the sealed record, and the Files tab shows it."""
import re
import shutil

from wine_harness import wait_for
from window_person import (ADD_FOLDER, FOLDER_DIALOG, ROOT_SELECTOR, ROOTS_LABEL, TAB_FILES, USER,
                           USER_PASSWORD, answer_dialog, click, control, dialogs, folder_dialog,
                           sign_in)

TITLE = "Выберите каталог для доступа Велкорана"
NO_ROOTS = "Нет выбранных каталогов. Нажмите «Добавить каталог»."
SHARED = "Velkoran shared"  # on the Desktop, the dialog's first level


def choose(desktop, *keys):
    """Opens the dialog with the add button and answers it with these keys."""
    click(desktop, ADD_FOLDER)
    assert TITLE in folder_dialog(desktop)["text"]
    answer_dialog(desktop, FOLDER_DIALOG, *keys)


def roots_record(wine, profile):
    store = next((profile.profile_dir / "accounts").iterdir())
    path = store / "file-roots.dpapi"
    return wine.unseal(path) if path.exists() else None


def test_a_folder_chosen_in_the_dialog_becomes_a_root(wine, profile, desktop, agent_service):
    desktop_dir = wine.drive_c / "users" / wine.user_name / "Desktop"
    shutil.rmtree(desktop_dir, ignore_errors=True)
    shared = desktop_dir / SHARED
    shared.mkdir(parents=True)
    wine.start(profile)
    desktop.wait_main_window()
    sign_in(desktop, USER, USER_PASSWORD)
    click(desktop, TAB_FILES)
    desktop.wait_controls(lambda m, cs: control(cs, ROOTS_LABEL)["text"] == NO_ROOTS, "no roots yet")

    # Cancelling changes nothing.
    choose(desktop, "Escape")
    assert roots_record(wine, profile) is None
    assert control(desktop.controls()[1], ROOTS_LABEL)["text"] == NO_ROOTS

    # Type-ahead selects the folder; Return is OK.
    choose(desktop, "v", "Return")
    expected = f"C:\\users\\{wine.user_name}\\Desktop\\{SHARED}"
    desktop.wait_controls(lambda m, cs: control(cs, ROOTS_LABEL)["text"] == expected, "the root shown")
    assert control(desktop.controls()[1], ROOT_SELECTOR)["items"] == [SHARED]
    record = roots_record(wine, profile)
    device = next(d["id"] for d in agent_service.devices() if d["name"].startswith("Win7"))
    assert record["device_id"] == device
    [root] = record["roots"]
    assert (root["path"], root["name"]) == (expected, SHARED)
    assert re.fullmatch(r"[0-9a-f]{24}", root["id"])
    assert re.fullmatch(r"[0-9a-f]{8}-[0-9a-f]{16}", root["anchor"])

    # The same folder again is the same root, not a second one.
    choose(desktop, "v", "Return")
    wait_for(lambda: not dialogs(wine, FOLDER_DIALOG), 30, what="the dialog closed")
    assert roots_record(wine, profile)["roots"] == [root]

    # Replaced on disk: chosen again, it keeps its name and gets a new identity.
    shared.rmdir()
    (desktop_dir / "placeholder").mkdir()  # the file system may reuse a freed inode at once
    shared.mkdir()
    choose(desktop, "v", "Return")
    wait_for(lambda: roots_record(wine, profile)["roots"][0]["anchor"] != root["anchor"], 30,
             what="the root re-anchored")
    [again] = roots_record(wine, profile)["roots"]
    assert (again["path"], again["name"]) == (expected, SHARED) and again["id"] != root["id"]
