"""The release that `./dev release` makes: two stripped programs with their icon and
version resource, verified by the client from the update channel, and the administrator
launcher that starts only the client it was released with."""
import json
import os
import shutil
from pathlib import Path

import pytest

from wine_harness import ROOT, windows_path
from test_updates import CURRENT, RELEASE_KEY, TAB_UPDATES, checked
from window_person import click

# `./dev test` hands the run a copy of its own, which no other run's release replaces.
RELEASES = Path(os.environ.get("VELKORAN_E2E_RELEASES", ROOT / "build" / "release" / "out"))
CLIENT, LAUNCHER = "VELKORAN-Win7.exe", "VELKORAN-Win7-ADMIN.exe"


def release(build):
    """The folders of the release `./dev release --build BUILD` made: what a person receives, and
    what the channel publishes."""
    top = RELEASES / f"0.8.1+{build}"
    if not (top / "channel" / "release-signed.json").exists():
        pytest.fail(f"no release in {top}: ./dev test makes it (./dev release --build {build})")
    return top / "VELKORAN-Win7", top / "channel"


def received(wine, build, name):
    """The folder as a person would put it on the PC: a copy on drive C."""
    folder, _ = release(build)
    copy = wine.drive_c / "received" / name
    shutil.rmtree(copy, ignore_errors=True)
    shutil.copytree(folder, copy)
    return copy


@pytest.mark.parametrize("build", [11, 12])
def test_both_programs_carry_the_icon_and_a_complete_version_resource(wine, build):
    folder, channel = release(build)
    payload = json.loads((channel / "release.json").read_bytes())
    assert payload["build"] == build and payload["version"] == "0.8.1"
    for name, description in ((CLIENT, "VELKORAN Win7"),
                              (LAUNCHER, "VELKORAN Win7 administrator launcher")):
        program = folder / name
        assert payload["files"][name]["size"] == program.stat().st_size
        result = wine.probe("resources", windows_path(program))
        assert result.returncode == 0, result
        info = json.loads(result.stdout.decode("utf-8"))
        assert info["file_version"] == info["product_version"] == [0, 8, 1, build]
        assert info["FileVersion"] == f"0.8.1.{build}"
        assert info["ProductVersion"] == f"win7-control-0.8.1+{build}"
        assert info["OriginalFilename"] == name
        assert info["InternalName"] == name.removesuffix(".exe")
        assert info["FileDescription"] == description
        assert info["CompanyName"] == "VELKORAN" and info["ProductName"] == "VELKORAN Win7"
        assert info["icon_images"] == 6
        # Stripped: no symbol table is left in the file (COFF header's pointer and count).
        head = program.read_bytes()[:4096]
        pe = int.from_bytes(head[0x3C:0x40], "little")
        assert head[pe:pe + 4] == b"PE\0\0"
        assert int.from_bytes(head[pe + 12:pe + 20], "little") == 0, f"{name} has symbols"


def test_the_release_client_accepts_the_next_release_and_refuses_faulty_ones(
        wine, profile, desktop, fresh_service):
    folder = received(wine, 11, "for-update-check")
    _, channel = release(12)
    fresh_service.publish_release(channel, RELEASE_KEY)
    wine.start(profile, exe=folder / CLIENT)
    desktop.wait_main_window()
    click(desktop, TAB_UPDATES)
    checked(desktop, CURRENT + "Доступно обновление 0.8.1. Подпись проверена.", True)
    for fault, message in (("expired", "Подпись или совместимость обновления не подтверждена"),
                           ("min_build_above", "Подпись или совместимость обновления не подтверждена"),
                           ("url_query", "Подпись или совместимость обновления не подтверждена"),
                           ("oversize", "Обновление слишком большое"),
                           ("endless", "Обновление слишком большое"),
                           ("truncated", "response body: partial message")):
        fresh_service.update_fault(fault)
        checked(desktop, CURRENT + message, False)
    fresh_service.update_fault("")
    checked(desktop, CURRENT + "Доступно обновление 0.8.1. Подпись проверена.", True)


def test_the_launcher_starts_only_the_client_it_was_released_with(wine, profile, desktop):
    folder = received(wine, 11, "launcher")
    wine.start(profile, exe=folder / LAUNCHER)
    # Wine's "runas" starts the program without asking.
    [window] = desktop.wait_main_window()
    assert window["title"].endswith("win7-control-0.8.1+11")
    assert desktop.boxes() == []
    desktop.close_main_window()

    # The same launcher beside the next build's client refuses.
    next_folder, _ = release(12)
    shutil.copyfile(next_folder / CLIENT, folder / CLIENT)
    wine.start(profile, exe=folder / LAUNCHER)
    assert desktop.wait_box()["text"] == "Контрольная сумма клиента не совпала. Запуск отменён."
    desktop.dismiss_boxes()

    (folder / CLIENT).unlink()
    wine.start(profile, exe=folder / LAUNCHER)
    assert desktop.wait_box()["text"] == "Нет обычного файла VELKORAN-Win7.exe рядом с помощником"
    desktop.dismiss_boxes()
    assert desktop.main_windows() == []
