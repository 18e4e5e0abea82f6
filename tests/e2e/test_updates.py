"""The Updates tab checks the update channel: a release signed with this
build's release key is offered, an older or equal build is not, and a faulty
channel is explained."""
import contextlib
import hashlib
import subprocess
import time

from wine_harness import ROOT
from window_person import click, wait_text

TAB_UPDATES, CHECK, INSTALL, VERSION = 202, 203, 204, 211
RELEASE_KEY = ROOT / "build" / "release-key" / "private.pem"  # the development pair
CURRENT = "Текущая версия: 0.8.1\r\n"


def release(build, version):
    """A release of `build` and the archive it names, as a release build publishes them."""
    archive = b"release archive " * 64
    sha = hashlib.sha256(archive).hexdigest()
    return {"schema": 1, "platform": "windows7", "arch": "x64", "role": "control", "version": version,
            "build": build, "min_build": 3, "expires": int(time.time()) + 86400, "sha256": sha,
            "size": len(archive), "url": f"http://127.0.0.1:8787/mirvesta/api/desktop-updates/artifacts/{sha}.zip",
            "files": {"VELKORAN-Win7.exe": {"size": 70000, "sha256": "c" * 64},
                      "VELKORAN-Win7-ADMIN.exe": {"size": 70000, "sha256": "d" * 64}}}, archive


def version_text(controls):
    return next(c for c in controls if c["id"] == VERSION and c["class"].lower() == "static")["text"]


def checked(desktop, text, installable):
    """Presses «Проверить обновления» and waits for the answer and the buttons that go with it."""
    click(desktop, CHECK)
    def shown(main, controls):
        buttons = {c["id"]: c["enabled"] for c in controls if c["id"] in (CHECK, INSTALL)}
        return version_text(controls) == text and buttons == {CHECK: True, INSTALL: installable}
    desktop.wait_controls(shown, f"the version text {text!r}", 60)


def test_a_signed_update_is_offered_and_anything_else_explained(wine, profile, desktop, fresh_service):
    wine.start(profile)
    desktop.wait_main_window()
    click(desktop, TAB_UPDATES)
    checked(desktop, CURRENT + "Канал обновлений ещё подготавливается. Повторите позже.", False)

    fresh_service.sign_release(*release(12, "0.8.2"), RELEASE_KEY)
    checked(desktop, CURRENT + "Доступно обновление 0.8.2. Подпись проверена.", True)
    for fault in ("expired", "url_query"):
        fresh_service.update_fault(fault)
        checked(desktop, CURRENT + "Подпись или совместимость обновления не подтверждена", False)
    fresh_service.update_fault("endless")
    checked(desktop, CURRENT + "Обновление слишком большое", False)
    fresh_service.update_fault("")

    fresh_service.sign_release(*release(11, "0.8.1"), RELEASE_KEY)
    checked(desktop, CURRENT + "Установлена актуальная версия.", False)
    [agent] = {d["user_agent"] for d in fresh_service.update_downloads()}
    assert agent == "VELKORAN/win7-control-0.8.1+11"
    assert not any(d["authorization"] for d in fresh_service.update_downloads())


@contextlib.contextmanager
def double_click_time(wine, milliseconds):
    """Programs started meanwhile take two presses this far apart as a double click."""
    def speed(value):
        subprocess.run(["wine", "reg", "add", r"HKCU\Control Panel\Mouse", "/v", "DoubleClickSpeed",
                        "/d", str(value), "/f"], env=wine.env, check=True, timeout=120,
                       stdin=subprocess.DEVNULL, stdout=subprocess.DEVNULL, stderr=subprocess.DEVNULL)
    speed(milliseconds)
    try:
        yield
    finally:
        speed(500)  # Windows' own


def test_a_second_press_right_after_the_answer_checks_again(wine, profile, desktop, fresh_service):
    # The button is drawn by the client, and Windows reports such a button's second press
    # within the double-click time as a double click only.
    fresh_service.sign_release(*release(12, "0.8.2"), RELEASE_KEY)
    with double_click_time(wine, 60000):
        wine.start(profile)
        desktop.wait_main_window()
        click(desktop, TAB_UPDATES)
        checked(desktop, CURRENT + "Доступно обновление 0.8.2. Подпись проверена.", True)
        fresh_service.update_fault("expired")
        checked(desktop, CURRENT + "Подпись или совместимость обновления не подтверждена", False)
