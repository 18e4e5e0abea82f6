"""The owner's main device reads a granted folder over the relay: a listing
paged until complete, a file fetched in chunks, and the refusals a person
would expect. Every answer is a receipt signed by this PC's device key."""
import os
import shutil

import pytest

from devservice.receipts import FileCommandError, file_args_text
from test_access import paired_device
from test_files import SHARED, choose
from window_person import OPEN, TAB_FILES, click, control

FILES_READ = 261
MIB = 1024 * 1024


@pytest.fixture
def granted(wine, profile, desktop, chatting):
    """The Desktop's shared folder chosen in the dialog and reading allowed;
    answers (service, device id, the root's id, the folder)."""
    desktop_dir = wine.drive_c / "users" / wine.user_name / "Desktop"
    shutil.rmtree(desktop_dir, ignore_errors=True)
    shared = desktop_dir / SHARED
    shared.mkdir(parents=True)
    click(desktop, TAB_FILES)
    choose(desktop, "v", "Return")
    click(desktop, FILES_READ)
    desktop.wait_controls(lambda m, cs: control(cs, FILES_READ)["checked"], "reading allowed")
    device = paired_device(chatting)
    chatting.relay_wait_session(device, timeout=90)
    [root] = chatting.relay_file(device, "file.resources", {})["resources"]
    assert root["name"] == SHARED and set(root) == {"id", "name"}
    return chatting, device, root["id"], shared


def test_a_large_folder_is_listed_page_by_page_each_name_once(granted):
    service, device, root, shared = granted
    names = {f"note-{i:04d}.txt" for i in range(300)}
    for name in names:
        (shared / name).write_text(name)
    items, pages = service.list_folder(device, root, limit=200)
    assert sorted(i["name"] for i in items) == sorted(names)
    # 200 items of this size do not fit the page budget: more pages than two.
    assert pages > 2


def test_a_file_is_read_in_chunks_and_a_change_between_chunks_is_noticed(granted):
    service, device, root, shared = granted
    content = os.urandom(MIB)
    (shared / "big.bin").write_bytes(content)
    assert service.read_file(device, root, "big.bin") == content

    where = {"resource": root, "path": "big.bin"}
    version = service.relay_file(device, "file.stat", where)["version"]
    first = service.relay_file(device, "file.read", {**where, "expected_version": version, "offset": 0})
    with (shared / "big.bin").open("ab") as grown:
        grown.write(b"more")
    with pytest.raises(FileCommandError) as changed:
        service.relay_file(device, "file.read",
                           {**where, "expected_version": version, "offset": first["next"]})
    # The signed receipt keeps only that the action failed; which check
    # refused it ("file_version_changed") is the engine's, tested natively.
    assert (changed.value.state, changed.value.code) == ("failed", "native_action_failed")


def test_refusals_reading_switched_off_and_an_oversized_argument_text(wine, desktop, granted):
    service, device, root, shared = granted
    (shared / "a.txt").write_text("a")
    def padded(total):
        args = {"resource": root, "query": "x"}  # an empty query is left out
        args["query"] = "x" * (1 + total - len(file_args_text(args).encode()))
        assert len(file_args_text(args).encode()) == total
        return args

    # 8192 bytes reach the engine, which refuses the long query itself (a
    # failed receipt); one byte more is refused before anything runs.
    with pytest.raises(FileCommandError) as at_limit:
        service.relay_file(device, "file.list", padded(8192))
    assert (at_limit.value.state, at_limit.value.code) == ("failed", "native_action_failed")
    with pytest.raises(FileCommandError) as over:
        service.relay_file(device, "file.list", padded(8193))
    assert (over.value.state, over.value.code) == ("failed", "desktop_request_denied")

    click(desktop, FILES_READ)
    desktop.wait_controls(lambda m, cs: not control(cs, FILES_READ)["checked"], "reading off")
    with pytest.raises(FileCommandError) as off:
        service.relay_file(device, "file.list", {"resource": root})
    assert off.value.code == "desktop_local_permission_denied"


def test_the_file_self_check_opens_the_gate_and_its_record_alone_keeps_it_open(
        wine, profile, desktop, granted):
    service, device, root, shared = granted
    [store] = [s for s in (profile.profile_dir / "accounts").iterdir() if (s / "file-roots.dpapi").exists()]
    record = wine.unseal(store / "file-selfcheck.dpapi")
    assert (record["passed"], record["code"], len(record["checks"]), len(record["operations"])) == (
        True, "", 10, 9)
    (shared / "a.txt").write_text("a")
    assert service.list_folder(device, root)[0][0]["name"] == "a.txt"
    # Without the record no file command runs until the next start-up or sign-in.
    (store / "file-selfcheck.dpapi").unlink()
    with pytest.raises(FileCommandError) as gated:
        service.relay_file(device, "file.list", {"resource": root})
    assert (gated.value.state, gated.value.code) == ("failed", "native_action_failed")
    # The Files tab's commands pass the same gate.
    click(desktop, OPEN)
    assert desktop.wait_box()["text"] == (
        "Нативная проверка файлов ещё не завершилась. Её результат доступен в диагностике.")
    desktop.dismiss_boxes()
