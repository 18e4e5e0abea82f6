"""The owner's main device changes files in a granted folder over the relay:
uploads in chunks, folder copies checked against the stand-in's own tree
digest, trash and restore, recursive search; and the client killed in the
middle of each change loses nothing and never acts twice."""
import base64
import filecmp
import hashlib
import os
import shutil

import pytest

from devservice import FileCommandError, folder_tree_digest
from devservice.receipts import file_args_text
from test_access import paired_device
from test_file_commands import FILES_READ
from test_files import SHARED, choose
from wine_harness import wait_for
from window_person import TAB_FILES, click, control

FILES_WRITE = 262
MIB = 1024 * 1024
STOPPED = 75  # the exit code of a client ended at its crash step
TRASH = ".velkoran-trash"


def expected_digest(folder):
    """The tree digest of a copy of the folder. A copy follows the order in which the volume lists a
    folder: Wine lists names sorted by their bytes (NTFS in its own collation order)."""
    return folder_tree_digest(folder, order=str.encode)


class Granted:
    """The Desktop's shared folder granted with reading and writing on, as the
    main device reaches it."""

    def __init__(self, wine, profile, desktop, service, device, root, shared):
        self.wine, self.profile, self.desktop = wine, profile, desktop
        self.service, self.device, self.root, self.shared = service, device, root, shared

    def stat(self, path):
        return self.service.relay_file(self.device, "file.stat", {"resource": self.root, "path": path})

    def restart(self, stop=""):
        """The client ended (if it still runs) and started again in the same profile, told to end at
        `stop`; waits for its new relay session."""
        before = self.service.relay_sessions(self.device)[-1]["id"]
        if any(client.poll() is None for client in self.wine.running):
            self.wine.kill_all()
        client = self.wine.start(self.profile, env={"VELKORAN_STOP_AFTER": stop} if stop else None)
        self.desktop.wait_main_window()
        wait_for(lambda: (s := self.service.relay_sessions(self.device)[-1])["id"] > before
                 and s["phase"] == "ready", 90, what="the new relay session")
        return client

    def stopped_at(self, stop, action, args):
        """Sends the command to a client told to end right after `stop`, waits for it to end there,
        starts it again and returns the command as sent."""
        client = self.restart(stop)
        sent = self.service.relay_desktop_command(device_id=self.device, action=action,
                                                  value=file_args_text(args))
        job = sent["frame"]["job_id"]
        wait_for(lambda: client.poll() is not None or any(
            j.get("state") in ("completed", "failed") for j in self.service.relay_jobs(job_id=job)),
            60, what=f"the client to end at {stop}")
        assert client.poll() == STOPPED, f"the client did not end at {stop}: {self.service.relay_jobs(job_id=job)}"
        self.restart()
        return sent

    def resent_is_uncertain(self, sent):
        """The same signed command again: the journal answers that its outcome is unknown."""
        with pytest.raises(FileCommandError) as uncertain:
            self.service.resend_file(self.device, sent)
        assert (uncertain.value.state, uncertain.value.record_state) == ("unknown", "attempted")

    def trash_record(self, trash_id):
        store = next((self.profile.profile_dir / "accounts").iterdir())
        path = store / "file-trash" / f"{trash_id}.dpapi"
        return self.wine.unseal(path) if path.exists() else None


@pytest.fixture
def granted(wine, profile, desktop, chatting):
    desktop_dir = wine.drive_c / "users" / wine.user_name / "Desktop"
    shutil.rmtree(desktop_dir, ignore_errors=True)
    shared = desktop_dir / SHARED
    shared.mkdir(parents=True)
    click(desktop, TAB_FILES)
    choose(desktop, "v", "Return")
    for box in (FILES_READ, FILES_WRITE):
        click(desktop, box)
        desktop.wait_controls(lambda m, cs: control(cs, box)["checked"], f"box {box} ticked")
    device = paired_device(chatting)
    chatting.relay_wait_session(device, timeout=90)
    [root] = chatting.relay_file(device, "file.resources", {})["resources"]
    return Granted(wine, profile, desktop, chatting, device, root["id"], shared)


def make_tree(folder, files):
    """A few nested folders, an empty one, and `files` files spread over them."""
    places = [folder / "a", folder / "a" / "b", folder / "c"]
    for place in places:
        place.mkdir(parents=True)
    (folder / "empty").mkdir()
    (folder / "top.txt").write_bytes(b"top")
    for i in range(files - 1):
        (places[i % 3] / f"n{i:03d}.txt").write_bytes(f"{i}".encode() * (i % 50 + 1))


def same_tree(left, right):
    compared = filecmp.dircmp(left, right)
    if compared.left_only or compared.right_only or compared.funny_files:
        return False
    _, mismatch, errors = filecmp.cmpfiles(left, right, compared.common_files, shallow=False)
    return not mismatch and not errors and all(
        same_tree(left / name, right / name) for name in compared.common_dirs)


def test_an_uploaded_file_arrives_whole_and_reads_back(granted):
    content = os.urandom(MIB) + b"tail"
    granted.service.upload_file(granted.device, granted.root, "upload.bin", content)
    assert (granted.shared / "upload.bin").read_bytes() == content
    assert granted.service.read_file(granted.device, granted.root, "upload.bin") == content
    # A first chunk never lands on a taken name.
    with pytest.raises(FileCommandError):
        granted.service.upload_file(granted.device, granted.root, "upload.bin", b"other")
    assert (granted.shared / "upload.bin").read_bytes() == content


def test_a_folder_is_copied_searched_trashed_and_restored(granted):
    service, device, root, shared = granted.service, granted.device, granted.root, granted.shared
    make_tree(shared / "project", 300)
    version = granted.stat("project")["version"]
    copied = service.copy_entry(device, root, "project", version, "project copy")
    assert (copied["files"], copied["tree_sha256"]) == (300, expected_digest(shared / "project"))
    assert same_tree(shared / "project", shared / "project copy")
    assert [p.name for p in shared.iterdir() if ".velkoran-part-" in p.name] == []

    items, _, visited = service.search_tree(device, root, "project copy")
    on_disk = sorted(str(p.relative_to(shared)).replace(os.sep, "/")
                     for p in (shared / "project copy").rglob("*"))
    assert [i["path"] for i in items] == sorted(on_disk, key=str.encode)
    assert visited == len(on_disk)
    found, _, _ = service.search_tree(device, root, "project copy", query="N01")
    assert sorted(i["name"] for i in found) == [f"n{i:03d}.txt" for i in range(10, 20)]

    copy_version = granted.stat("project copy")["version"]
    trash_id = service.trash_entry(device, root, "project copy", copy_version)
    assert not (shared / "project copy").exists()
    assert same_tree(shared / "project", shared / TRASH / trash_id)
    assert granted.trash_record(trash_id)["path"] == "project copy"
    listed, _ = service.list_folder(device, root)
    assert sorted(i["name"] for i in listed) == ["project"]
    # What is in the trash cannot be named.
    with pytest.raises(FileCommandError):
        service.list_folder(device, root, TRASH)

    service.restore_entry(device, root, "project copy", trash_id)
    assert same_tree(shared / "project", shared / "project copy")
    assert granted.stat("project copy")["version"] == copy_version
    with pytest.raises(FileCommandError):
        service.restore_entry(device, root, "project copy", trash_id)


# Each step: what the main device asked, where the client was killed, and
# what must hold after a fresh start.

def upload_stopped_after_a_chunk(granted):
    content = os.urandom(4 * MIB)
    half = 2 * MIB
    version = granted.service.upload_file(granted.device, granted.root, "big.bin", content[:half])
    chunk = content[half:half + 4096]
    sent = granted.stopped_at("write.flushed", "file.write", {
        "resource": granted.root, "path": "big.bin", "offset": half, "expected_version": version,
        "data": base64.b64encode(chunk).decode(), "sha256": hashlib.sha256(chunk).hexdigest()})
    # The chunk is there once; the stored answer never appends it again.
    assert (granted.shared / "big.bin").read_bytes() == content[:half + 4096]
    granted.resent_is_uncertain(sent)
    assert (granted.shared / "big.bin").stat().st_size == half + 4096
    granted.service.upload_file(granted.device, granted.root, "big.bin", content, resume=True)
    assert (granted.shared / "big.bin").read_bytes() == content


def file_copy_stopped_with_its_part_file_written(granted):
    content = os.urandom(4 * MIB)
    (granted.shared / "source.bin").write_bytes(content)
    version = granted.stat("source.bin")["version"]
    args = {"resource": granted.root, "path": "source.bin", "expected_version": version,
            "destination_resource": granted.root, "destination": "copy.bin"}
    sent = granted.stopped_at("copy.part-flushed", "file.copy", args)
    part = granted.shared / f"copy.bin.velkoran-part-{sent['intent']['id']}"
    assert part.read_bytes() == content and not (granted.shared / "copy.bin").exists()
    granted.resent_is_uncertain(sent)
    assert not (granted.shared / "copy.bin").exists()
    granted.service.copy_entry(granted.device, granted.root, "source.bin", version, "copy.bin")
    assert (granted.shared / "copy.bin").read_bytes() == content
    assert (granted.shared / "source.bin").read_bytes() == content


def folder_copy_stopped_after_its_first_file(granted):
    make_tree(granted.shared / "project", 30)
    version = granted.stat("project")["version"]
    args = {"resource": granted.root, "path": "project", "expected_version": version,
            "destination_resource": granted.root, "destination": "project copy"}
    sent = granted.stopped_at("tree.file-copied", "file.copy", args)
    part = granted.shared / f"project copy.velkoran-part-{sent['intent']['id']}"
    copied = [p for p in part.rglob("*") if p.is_file()]
    assert len(copied) == 1
    assert copied[0].read_bytes() == (granted.shared / "project" / copied[0].relative_to(part)).read_bytes()
    assert not (granted.shared / "project copy").exists()
    granted.resent_is_uncertain(sent)
    result = granted.service.copy_entry(granted.device, granted.root, "project", version, "project copy")
    assert result["tree_sha256"] == expected_digest(granted.shared / "project")
    assert same_tree(granted.shared / "project", granted.shared / "project copy")


def trash_stopped_after_its_record(granted):
    (granted.shared / "note.txt").write_bytes(b"keep me")
    version = granted.stat("note.txt")["version"]
    sent = granted.stopped_at("trash.record-saved", "file.trash",
                              {"resource": granted.root, "path": "note.txt", "expected_version": version})
    trash_id = sent["intent"]["id"]
    # The record came first; the entry never left its place.
    assert granted.trash_record(trash_id)["path"] == "note.txt"
    assert (granted.shared / "note.txt").read_bytes() == b"keep me"
    granted.resent_is_uncertain(sent)
    assert (granted.shared / "note.txt").read_bytes() == b"keep me"
    assert not (granted.shared / TRASH / trash_id).exists()


def trash_stopped_after_the_move(granted):
    (granted.shared / "note.txt").write_bytes(b"keep me")
    version = granted.stat("note.txt")["version"]
    sent = granted.stopped_at("trash.moved", "file.trash",
                              {"resource": granted.root, "path": "note.txt", "expected_version": version})
    trash_id = sent["intent"]["id"]
    assert (granted.shared / TRASH / trash_id).read_bytes() == b"keep me"
    assert granted.trash_record(trash_id)["path"] == "note.txt"
    granted.resent_is_uncertain(sent)
    granted.service.restore_entry(granted.device, granted.root, "note.txt", trash_id)
    assert (granted.shared / "note.txt").read_bytes() == b"keep me"
    assert granted.stat("note.txt")["version"] == version


@pytest.mark.parametrize("scenario", [
    upload_stopped_after_a_chunk, file_copy_stopped_with_its_part_file_written,
    folder_copy_stopped_after_its_first_file, trash_stopped_after_its_record, trash_stopped_after_the_move,
], ids=lambda s: s.__name__)
def test_a_client_killed_in_the_middle_loses_nothing_and_never_acts_twice(granted, scenario):
    scenario(granted)
