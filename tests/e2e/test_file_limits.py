"""Beyond what the protocol defines: a granted folder the network may read but
not change, next to one it may change, and a trash emptied from the Files
tab's trash menu after a question that says what goes."""
import pytest

from devservice import FileCommandError
from test_file_browser import box_says, idle, local_journal, menu
from test_file_changes import TRASH, granted  # noqa: F401 (a fixture)
from test_files import choose, roots_record
from wine_harness import wait_for
from window_person import (NAME_BOX, READ_ONLY, TAB_FILES, TRASH_LINE, answer_dialog, click, control,
                           dialogs, fill, keys, wait_text)

# The Files tab's waits, as in test_file_browser.
pytestmark = pytest.mark.alone

WRITABLE = "Zone"  # beside the shared folder on the Desktop; "z" picks it in the dialog


def read_only_flags(granted):
    return {r["name"]: r.get("read_only", False) for r in roots_record(granted.wine, granted.profile)["roots"]}


def test_a_read_only_root_refuses_changes_another_root_takes_them_and_it_stays_so(granted):
    desktop, service, device = granted.desktop, granted.service, granted.device
    writable = granted.shared.parent / WRITABLE
    writable.mkdir()
    choose(desktop, "z", "Return")
    wait_for(lambda: len(service.relay_file(device, "file.resources", {})["resources"]) == 2, 60,
             what="the second root")
    other = next(r["id"] for r in service.relay_file(device, "file.resources", {})["resources"]
                 if r["name"] == WRITABLE)
    assert not control(desktop.controls()[1], READ_ONLY)["checked"]

    # The box is the selected root's: the shared folder, the first one.
    click(desktop, READ_ONLY)
    desktop.wait_controls(lambda m, cs: control(cs, READ_ONLY)["checked"], "read-only ticked")
    wait_for(lambda: read_only_flags(granted) == {granted.shared.name: True, WRITABLE: False}, 30,
             what="the flag in the roots record")

    # The peer sees the refusal with its code, as it sees a permission refused: before the
    # journal, so its answer carries no record.
    with pytest.raises(FileCommandError) as refused:
        service.upload_file(device, granted.root, "new.txt", b"hello")
    assert (refused.value.state, refused.value.code, refused.value.record_state) == (
        "failed", "file_root_read_only", "")
    assert not (granted.shared / "new.txt").exists()
    service.upload_file(device, other, "new.txt", b"hello")
    assert (writable / "new.txt").read_bytes() == b"hello"
    # Reading it goes on as before.
    assert service.read_file(device, other, "new.txt") == b"hello"

    # The Files tab names the refusal, and nothing of it reaches the journal.
    fill(desktop, NAME_BOX, "New")
    menu(desktop, "mkdir")
    box_says(desktop, "Каталог открыт только для чтения")
    idle(desktop)
    assert not (granted.shared / "New").exists()
    assert [r for r in local_journal(granted).values() if r["action"] == "file.mkdir"] == []

    granted.restart()
    click(desktop, TAB_FILES)
    desktop.wait_controls(lambda m, cs: control(cs, READ_ONLY)["checked"], "read-only after a restart")
    with pytest.raises(FileCommandError):
        service.upload_file(device, granted.root, "new.txt", b"hello")
    assert not (granted.shared / "new.txt").exists()


def test_the_trash_is_emptied_from_its_menu_and_its_line_follows(granted):
    desktop, service, device, root, shared = (granted.desktop, granted.service, granted.device,
                                              granted.root, granted.shared)
    (shared / "a.txt").write_bytes(b"alpha")
    (shared / "Docs").mkdir()
    (shared / "Docs" / "b.txt").write_bytes(b"beta")
    ids = [service.trash_entry(device, root, path, granted.stat(path)["version"])
           for path in ("a.txt", "Docs")]
    assert all(granted.trash_record(i) for i in ids)

    click(desktop, TAB_FILES)  # the tab shown again reads its roots and their trash anew
    wait_text(desktop, TRASH_LINE, lambda t: t == "Корзина: 2 объекта, 9 байт", "the trash line")

    # The trash menu: the two entries to restore, then emptying it.
    menu(desktop, "restore")
    wait_for(lambda: [w for w in desktop.wine.windows() if w["class"] == "#32768"], 30,
             what="the trash menu")
    keys(desktop, "Down", "Down", "Down", "Return")
    [question] = wait_for(lambda: dialogs(desktop.wine, "Файлы"), 30, what="the question")
    assert f"Очистить корзину каталога «{shared.name}»? 2 объекта, 9 байт будут удалены навсегда." in (
        question["text"])
    answer_dialog(desktop, "Файлы")  # Yes, the default
    wait_text(desktop, TRASH_LINE, lambda t: t == "Корзина пуста", "the trash emptied", 60)
    assert list((shared / TRASH).iterdir()) == []
    assert [granted.trash_record(i) for i in ids] == [None, None]
    menu(desktop, "restore")
    box_says(desktop, "Корзина Велкорана пуста")
    [emptied] = [r for r in local_journal(granted).values() if r["action"] == "trash.empty"]
    assert emptied["state"] == "completed"
