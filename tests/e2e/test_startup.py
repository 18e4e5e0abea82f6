"""Start-up of the real client: profile, single instance, records, roles."""
import shutil

import pytest

from wine_harness import CLIENT_EXE, wait_for

TITLE = "VELKORAN · Мирвеста Network · Windows7 · win7-control-0.8.1+11"


def test_fresh_profile_opens_the_window(wine, profile, desktop, screenshots):
    client = wine.start(profile)
    window = desktop.wait_main_window()[0]
    assert window["title"] == TITLE
    assert profile.profile_dir.is_dir()
    desktop.wine.display.screenshot(screenshots / "fresh-profile.png")

    desktop.close_main_window()
    assert client.wait(60) == 0
    assert desktop.main_windows() == []


def test_second_start_says_already_open_and_leaves_the_first(wine, profile, desktop):
    first = wine.start(profile)
    first_window = desktop.wait_main_window()[0]

    second = wine.start(profile)
    box = desktop.wait_box()
    assert box["text"] == "VELKORAN Win7 уже открыт. Найдите окно на панели задач."
    desktop.dismiss_boxes()
    assert second.wait(60) != 0

    assert first.poll() is None
    assert [w["pid"] for w in desktop.main_windows()] == [first_window["pid"]]


def refuses(wine, profile, desktop, message, *args, exe=CLIENT_EXE):
    client = wine.start(profile, *args, exe=exe)
    box = desktop.wait_box()
    assert box["text"] == message
    assert desktop.main_windows() == []
    desktop.dismiss_boxes()
    assert client.wait(60) != 0


def test_damaged_identity_refuses_and_stays_byte_identical(wine, profile, desktop):
    identity = profile.profile_dir / "identity.dpapi"
    identity.parent.mkdir(parents=True)
    damaged = bytes(range(256)) * 3
    identity.write_bytes(damaged)

    refuses(wine, profile, desktop, "Не удалось открыть защищённый ключ. Профиль сохранён.")
    assert identity.read_bytes() == damaged
    assert sorted(p.name for p in profile.profile_dir.iterdir()) == ["identity.dpapi"]


@pytest.mark.parametrize("build, opens", [(12, False), (11, True)])
def test_update_floor_above_this_build_refuses(wine, profile, desktop, build, opens):
    wine.seal(profile.profile_dir / "update-floor.dpapi", {"build": build})
    if opens:
        wine.start(profile)
        desktop.wait_main_window()
    else:
        refuses(wine, profile, desktop,
                "Эта копия старее подтверждённого обновления. Откройте установленный клиент.")


def test_damaged_account_choice_stops_start_up(wine, profile, desktop):
    choice = profile.profile_dir / "active-account.dpapi"
    wine.seal(choice, {"key": "abc"})
    before = choice.read_bytes()
    refuses(wine, profile, desktop, "Не удалось открыть профиль аккаунта")
    assert choice.read_bytes() == before


def test_session_owner_is_recorded_and_account_store_is_used(wine, profile, desktop):
    key = "a" * 64
    store = profile.profile_dir / "accounts" / key
    wine.seal(profile.profile_dir / "active-account.dpapi", {"key": key})
    wine.seal(store / "session.dpapi", {"token": "t", "device_id": "d1", "username": "Мария"})
    wine.start(profile)
    desktop.wait_main_window()
    # The owner record lands in the chosen store: proof that its session was
    # read. The profile directory's own copy, which decides store selection,
    # is not touched.
    wait_for(lambda: (store / "account-owner.dpapi").exists(), 30,
             what="the account owner record")
    assert wine.unseal(store / "account-owner.dpapi") == {"username": "Мария"}
    assert not (profile.profile_dir / "account-owner.dpapi").exists()


def test_apply_update_without_a_job_starts_the_interactive_client(wine, profile, desktop):
    wine.start(profile, "--apply-update")
    desktop.wait_main_window()


def test_lower_case_admin_name_takes_the_launcher_role(wine, profile, desktop, tmp_path):
    folder = tmp_path / "admin-role"
    folder.mkdir()
    shutil.copyfile(CLIENT_EXE, folder / "VELKORAN-Win7.exe")
    # The client holds no launcher digest (it cannot hold its own): under such a
    # name it refuses every launch, and never opens the profile or a window.
    shutil.copyfile(CLIENT_EXE, folder / "velkoran-win7-admin.exe")
    refusing = wine.start(profile, exe=folder / "velkoran-win7-admin.exe")
    assert desktop.wait_box()["text"] == "Контрольная сумма клиента не совпала. Запуск отменён."
    desktop.dismiss_boxes()
    assert refusing.wait(60) == 1
    assert not profile.profile_dir.exists()
    assert desktop.main_windows() == []
    # The launcher built with the client's digest starts it under that name too.
    shutil.copyfile(CLIENT_EXE.with_name("VELKORAN-Win7-ADMIN.exe"), folder / "velkoran-win7-admin.exe")
    wine.start(profile, exe=folder / "velkoran-win7-admin.exe")
    desktop.wait_main_window()


def test_exit_after_first_paint_ends_the_client_once_its_window_is_up(wine, profile, desktop):
    wine.seal(profile.profile_dir / "session.dpapi",
              {"token": "t", "device_id": "d1", "username": "Мария"})
    client = wine.start(profile, "--exit-after-first-paint")
    assert client.wait(60) == 0
    # Start-up ran in full before the window: the session's owner was recorded.
    assert wine.unseal(profile.profile_dir / "account-owner.dpapi") == {"username": "Мария"}
    assert desktop.main_windows() == [] and desktop.boxes() == []


def test_exit_after_first_paint_keeps_every_refusal(wine, profile, desktop):
    wine.seal(profile.profile_dir / "update-floor.dpapi", {"build": 12})
    refuses(wine, profile, desktop,
            "Эта копия старее подтверждённого обновления. Откройте установленный клиент.",
            "--exit-after-first-paint")
