"""Installing the release a person received: the Updates tab's install button copies the
signed set into the profile's program folder and puts a shortcut on the desktop, the
shortcut starts the installed copy, and the installed copy only renews the shortcut."""
import hashlib
import json

import pytest

from wine_harness import install_powershell, windows_path
from test_release import CLIENT, LAUNCHER, received
from test_updates import TAB_UPDATES
from window_person import click

INSTALL = 104
INSTALLED = ("Клиент скопирован на компьютер. Ярлык «VELKORAN Win7» создан на рабочем столе. "
             "Автозапуск и системные настройки не менялись.")
ENVELOPE = "release-signed.json"


@pytest.fixture
def powershell(wine):
    """The test tree's PowerShell stand-in; Wine's own stub is put back afterwards."""
    place = install_powershell(wine)
    yield place
    place.unlink()
    place.with_suffix(".wine").rename(place)


@pytest.fixture
def shortcut(wine):
    path = wine.desktop_folder / "VELKORAN Win7.lnk"
    path.unlink(missing_ok=True)
    yield path
    path.unlink(missing_ok=True)


def digests(folder):
    return {p.name: hashlib.sha256(p.read_bytes()).hexdigest() for p in folder.iterdir()}


def install(desktop):
    """Presses «Установить / обновить на ПК» and returns the message it ends with."""
    click(desktop, TAB_UPDATES)
    click(desktop, INSTALL)
    text = desktop.wait_box(120)["text"]
    desktop.dismiss_boxes()
    return text


def test_install_from_the_received_folder_then_run_from_the_desktop_shortcut(
        wine, profile, desktop, fresh_service, powershell, shortcut):
    folder = received(wine, 11, "install")
    wine.start(profile, exe=folder / CLIENT)
    desktop.wait_main_window()
    assert install(desktop) == INSTALLED

    installed = profile.root / "Programs" / "VelkoranWin7"
    assert digests(installed) == digests(folder)
    assert sorted(digests(installed)) == sorted([CLIENT, LAUNCHER, ENVELOPE])
    assert [p.name for p in installed.parent.iterdir()] == ["VelkoranWin7"], "no candidate left"
    link = json.loads(wine.probe("shortcut", windows_path(shortcut)).stdout)
    assert link["target"].lower() == f"{profile.windows}\\Programs\\VelkoranWin7\\{CLIENT}".lower()
    assert link["working_directory"].lower() == f"{profile.windows}\\MirvestaNetworkWin7".lower()
    assert link["arguments"] == ""
    desktop.close_main_window()
    wine.running[-1].wait(60)

    # The shortcut starts the installed copy, which only renews the shortcut.
    before = {p.name: p.stat().st_mtime_ns for p in installed.iterdir()}
    wine.start(profile, exe=shortcut)
    desktop.wait_main_window()
    shortcut.unlink()
    assert install(desktop) == INSTALLED
    assert {p.name: p.stat().st_mtime_ns for p in installed.iterdir()} == before
    assert [p.name for p in installed.parent.iterdir()] == ["VelkoranWin7"]
    assert json.loads(wine.probe("shortcut", windows_path(shortcut)).stdout) == link
