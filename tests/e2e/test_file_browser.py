"""The person at the PC uses the Files tab: a granted folder browsed page by
page and into its folders, entries made, renamed, copied, trashed and restored
through the action menu, every command journaled as a local one, and a
command of the main device waiting while a local one runs."""
import hashlib
import re

import pytest

from devservice.receipts import file_args_text
from test_file_changes import STOPPED, TRASH, granted  # noqa: F401 (a fixture)
from wine_harness import wait_for
from window_person import (FILE_ACTIONS, ITEMS, NAME_BOX, NEXT_PAGE, OPEN, PATH_BOX,
                           PREVIOUS_PAGE, ROOTS_LABEL, TAB_FILES, TRASH_LINE, UP, answer_dialog,
                           clear, click, control, fill, keys, wait_text)

# Their relay commands and window waits miss their deadlines on a machine that other
# end-to-end tests keep busy (seen in parallel runs and beside a build).
pytestmark = pytest.mark.alone

FOLDER = "[Каталог] "
ROW = 8  # pixels below a list box's top edge: inside its first line
MENU = {"open": 1, "mkdir": 2, "move": 3, "copy": 4, "trash": 5, "restore": 6, "close": 7}


def shown(desktop):
    return control(desktop.controls()[1], ITEMS)["items"]


def settled(controls, before):
    """The tab is idle again with another list than `before` on display. (The status line's
    "opened" text is soon replaced by the account's own line, so it cannot tell.)"""
    items = control(controls, ITEMS)
    return items["enabled"] and items["items"] != before


def listed(desktop, press, before, what):
    """Presses `press` (a control id, or a callable) and waits for a listing that differs from
    `before`; returns its lines. The probe reads the lines one by one, so a read while the window
    refills the list can mix two pages: the same lines must be read twice in a row."""
    press() if callable(press) else click(desktop, press)
    last = {}

    def steady(main, controls):
        items = control(controls, ITEMS)["items"]
        seen, last["items"] = last.get("items"), items
        return settled(controls, before) and items == seen
    _, controls = desktop.wait_controls(steady, what, 60)
    return control(controls, ITEMS)["items"]


def select(desktop, line):
    """Selects the line with the keyboard, as the list box scrolls to it."""
    index = shown(desktop).index(line)
    click(desktop, ITEMS)
    keys(desktop, "Home", *["Down"] * index)
    desktop.wait_controls(lambda m, cs: control(cs, ITEMS)["selected"] == index, f"{line} selected")


def menu(desktop, item):
    """Chooses an item of the action menu."""
    click(desktop, FILE_ACTIONS)
    wait_for(lambda: [w for w in desktop.wine.windows() if w["class"] == "#32768"], 30,
             what="the action menu")
    keys(desktop, *["Down"] * MENU[item], "Return")


def box_says(desktop, text):
    assert desktop.wait_box()["text"] == text
    desktop.dismiss_boxes()


def idle(desktop):
    desktop.wait_controls(lambda m, cs: control(cs, ITEMS)["enabled"], "the tab idle", 60)


def test_a_folder_is_browsed_page_by_page_and_into_its_folders(granted, screenshots):
    desktop, shared = granted.desktop, granted.shared
    names = [f"f-{i:03d}.txt" for i in range(130)]
    for name in names:
        (shared / name).write_text(name)
    (shared / "Docs").mkdir()
    (shared / "Docs" / "inner.txt").write_text("inner")
    everything = [FOLDER + "Docs"] + names  # in byte order, as the engine pages

    # Forward to the end: every name once, in order, over several pages.
    pages = [listed(desktop, OPEN, [], "the first page")]
    # The trash is summed up once the folder can be read, at the latest with its first listing.
    wait_text(desktop, TRASH_LINE, lambda t: t == "Корзина пуста", "the trash line")
    while sum(map(len, pages)) < len(everything):
        pages.append(listed(desktop, NEXT_PAGE, pages[-1], f"page {len(pages) + 1}"))
    assert [line for page in pages for line in page] == everything
    assert len(pages) >= 3, "the folder should span three pages at least"
    desktop.wine.display.screenshot(screenshots / "files-browsing.png")

    # Далее on the last page does nothing: Назад then shows the page before it.
    click(desktop, NEXT_PAGE)
    for page in reversed(pages[:-1]):
        assert listed(desktop, PREVIOUS_PAGE, shown(desktop), "the page before") == page
    # Назад on the first page does nothing: Далее then shows the second.
    click(desktop, PREVIOUS_PAGE)
    assert listed(desktop, NEXT_PAGE, pages[0], "the second page again") == pages[1]

    # Into a folder with a double click, and up again to the root's first page.
    assert listed(desktop, UP, pages[1], "the root from Вверх") == pages[0]
    click(desktop, ITEMS, from_top=ROW)  # the first line, Docs
    assert listed(desktop, lambda: click(desktop, ITEMS, 2, from_top=ROW), pages[0],
                  "Docs opened") == ["inner.txt"]
    assert control(desktop.controls()[1], PATH_BOX)["text"] == "Docs"
    assert listed(desktop, UP, ["inner.txt"], "the root again") == pages[0]
    assert control(desktop.controls()[1], PATH_BOX)["text"] == ""

    # An edited path is listed from its first page by Далее too.
    listed(desktop, NEXT_PAGE, pages[0], "page 2")
    fill(desktop, PATH_BOX, "Docs")
    assert listed(desktop, NEXT_PAGE, pages[1], "the edited path") == ["inner.txt"]


def local_journal(granted):
    store = next((granted.profile.profile_dir / "accounts").iterdir())
    folder = store / "youtube-actions" / granted.device
    return {path.stem: granted.wine.unseal(path) for path in folder.glob("local-*.dpapi")}


def test_entries_are_made_renamed_copied_trashed_and_restored_from_the_tab(granted):
    desktop, shared, root = granted.desktop, granted.shared, granted.root
    (shared / "a.txt").write_text("alpha")
    (shared / "Docs").mkdir()
    top = listed(desktop, OPEN, [], "the root")
    assert top == [FOLDER + "Docs", "a.txt"]

    # Nothing selected, and a new folder without a name: the root itself.
    menu(desktop, "move")
    box_says(desktop, "Сначала выберите файл или каталог")
    menu(desktop, "mkdir")
    box_says(desktop, "root_mutation_denied")
    idle(desktop)

    fill(desktop, NAME_BOX, "New")
    top = listed(desktop, lambda: menu(desktop, "mkdir"), top, "the new folder")
    assert top == [FOLDER + "Docs", FOLDER + "New", "a.txt"] and (shared / "New").is_dir()

    # A name with "/" moves the entry into that folder of the folder on display.
    select(desktop, "a.txt")
    fill(desktop, NAME_BOX, "New/b.txt")
    top = listed(desktop, lambda: menu(desktop, "move"), top, "a.txt moved")
    assert top == [FOLDER + "Docs", FOLDER + "New"]
    assert (shared / "New" / "b.txt").read_text() == "alpha" and not (shared / "a.txt").exists()

    fill(desktop, PATH_BOX, "New")
    inside = listed(desktop, OPEN, top, "New opened")
    assert inside == ["b.txt"]
    select(desktop, "b.txt")
    fill(desktop, NAME_BOX, "c.txt")
    inside = listed(desktop, lambda: menu(desktop, "copy"), inside, "the copy")
    assert inside == ["b.txt", "c.txt"] and (shared / "New" / "c.txt").read_text() == "alpha"
    select(desktop, "b.txt")
    menu(desktop, "copy")
    box_says(desktop, "Такое имя уже занято. Файл не перезаписан.")
    idle(desktop)

    # The trash asks first; No keeps the entry.
    select(desktop, "c.txt")
    menu(desktop, "trash")
    answer_dialog(desktop, "Файлы", "Tab", "Return")  # No
    select(desktop, "c.txt")

    def trash():
        menu(desktop, "trash")
        answer_dialog(desktop, "Файлы")  # Yes, the default
    inside = listed(desktop, trash, inside, "c.txt trashed")
    assert inside == ["b.txt"] and not (shared / "New" / "c.txt").exists()
    [stored] = (shared / TRASH).iterdir()
    record = granted.trash_record(stored.name)
    assert (record["resource"], record["path"]) == (root, "New/c.txt")

    def restore():
        menu(desktop, "restore")
        wait_for(lambda: [w for w in desktop.wine.windows() if w["class"] == "#32768"], 30,
                 what="the trash menu")
        keys(desktop, "Down", "Return")
    inside = listed(desktop, restore, inside, "c.txt restored")
    assert inside == ["b.txt", "c.txt"] and (shared / "New" / "c.txt").read_text() == "alpha"
    menu(desktop, "restore")
    box_says(desktop, "Корзина Велкорана пуста")

    # Every command was journaled as a local one and none is left uncertain.
    journal = local_journal(granted)
    assert all(re.fullmatch(r"local-[0-9a-f]{48}", name) for name in journal)
    assert {r["local_origin"] for r in journal.values()} == {True}
    assert sorted(r["state"] for r in journal.values() if r["action"] != "file.list") == [
        "completed"] * 5 + ["failed"] * 2
    made = hashlib.sha256(file_args_text({"resource": root, "path": "New"}).encode()).hexdigest()
    assert [r["state"] for r in journal.values() if r["request_sha256"] == made] == ["completed"]

    # Closing access takes the root out of the record and the tab.
    menu(desktop, "close")
    desktop.wait_controls(lambda m, cs: control(cs, ROOTS_LABEL)["text"].startswith(
        "Нет выбранных каталогов."), "the root gone")
    assert shown(desktop) == []
    assert granted.service.relay_file(granted.device, "file.resources", {})["resources"] == []


def test_a_command_of_the_main_device_waits_for_the_local_one(granted):
    desktop, shared = granted.desktop, granted.shared
    (shared / "big").mkdir()
    # A copy long enough to send the stat while it runs (about 10 s under Wine
    # here), short enough for the stat to run within its 30 s lifetime.
    for i in range(1000):
        (shared / "big" / f"n{i:04d}.txt").write_text(str(i))
    top = listed(desktop, OPEN, [], "the root")
    select(desktop, FOLDER + "big")
    fill(desktop, NAME_BOX, "big copy")
    menu(desktop, "copy")
    # The copy runs: its part folder is there and the tab is busy.
    wait_for(lambda: any(p.name.startswith("big copy.velkoran-part-") for p in shared.iterdir()),
             60, interval=0.05, what="the copy's part folder")
    assert not control(desktop.controls()[1], ITEMS)["enabled"]
    # Sent now, the stat can only run once the copy has ended.
    answered = granted.stat("big copy")
    assert answered.get("directory") is True, answered
    assert len(list((shared / "big copy").iterdir())) == 1000
    assert listed(desktop, lambda: None, top, "the refreshed root") == [
        FOLDER + "big", FOLDER + "big copy"]



def test_a_local_command_cut_short_stays_uncertain_and_never_runs_again(granted):
    desktop, shared = granted.desktop, granted.shared
    client = granted.restart("mkdir.created")
    click(desktop, TAB_FILES)
    fill(desktop, NAME_BOX, "Once")
    menu(desktop, "mkdir")
    wait_for(lambda: client.poll() is not None, 60, what="the client to end after the folder")
    assert client.poll() == STOPPED
    assert (shared / "Once").is_dir()

    granted.restart()
    [entry] = local_journal(granted).values()
    assert (entry["action"], entry["state"]) == ("file.mkdir", "attempted")
    # Nothing took it up again: the folder is there once and the entry unchanged.
    click(desktop, TAB_FILES)
    assert listed(desktop, OPEN, [], "the root") == [FOLDER + "Once"]
    assert [e["state"] for e in local_journal(granted).values() if e["action"] == "file.mkdir"] == [
        "attempted"]
