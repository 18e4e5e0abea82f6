"""An installed client updates itself from the channel: it hands the job to a helper copy of
itself, closes, the helper swaps the program folders and starts the new build, and a monitor
confirms the new build with the service before raising the floor, or rolls back.

The old build here is the test tree's client (its helper waits 8 s for the old window and its
monitor gives the new build 45 s); the new one is the release `./dev release --build 12` made.
One test runs the release builds 11 and 12 at the real periods."""
import hashlib
import json
import shutil
import subprocess

import pytest

from service_accounts import stored_session
from test_install import INSTALLED, install, powershell, shortcut  # noqa: F401 (fixtures)
from test_release import CLIENT, LAUNCHER, received, release
from test_updates import CURRENT, INSTALL, RELEASE_KEY, TAB_UPDATES, checked, version_text
from wine_harness import BUILD, CLIENT_EXE, ROOT, wait_for, windows_path
from window_person import click, leave_unconfirmed

OFFERED = CURRENT + "Доступно обновление 0.8.1. Подпись проверена."
VERIFIED = "Обновление установлено и проверено. Версия 0.8.1"
NOT_VERIFIED = "Проверка обновления не завершилась. Предыдущая копия сохранена."
OLDER_THAN_FLOOR = "Эта копия старее подтверждённого обновления. Откройте установленный клиент."
STOPPED = "Обновление остановлено; текущая версия сохранена.\r\n"
FINAL = ("verified_after_updater_exit", "rolled_back", "requires_review", "failed")


def sha(path):
    return hashlib.sha256(path.read_bytes()).hexdigest()


def installed(profile):
    return profile.root / "Programs" / "VelkoranWin7"


def lay_out_installation(profile, program=CLIENT_EXE):
    """The installation directory as an earlier installation left it, with `program` as the client."""
    folder = installed(profile)
    shutil.rmtree(folder.parent, ignore_errors=True)
    folder.mkdir(parents=True)
    shutil.copyfile(program, folder / CLIENT)
    return folder


def the_job(wine, profile):
    """The one job of the profile, its folder and its record (None while it cannot be read)."""
    jobs = list((profile.profile_dir / "updates").iterdir())
    assert len(jobs) == 1, jobs
    record = jobs[0] / "request.dpapi"
    if not record.exists():
        return jobs[0], None
    # Polled while the helper replaces it: a read that fails (once, under
    # load, Wine ended the probe with 1 and no word) is asked again.
    read = wine.probe("unseal", windows_path(record))
    return jobs[0], (json.loads(read.stdout.decode("utf-8")) if read.returncode == 0 else None)


def wait_final(wine, profile, timeout):
    seen = {}

    def final():
        if not list((profile.profile_dir / "updates").glob("*/request.dpapi")):
            return None  # not written yet
        job_dir, job = the_job(wine, profile)
        seen.update(job=job, files=sorted(p.name for p in job_dir.iterdir()))
        return job if job and job["phase"] in FINAL else None
    try:
        return wait_for(final, timeout, what="the update job's final phase")
    except AssertionError as timeout_error:
        job = seen.get("job") or {}
        raise AssertionError(f"{timeout_error}; last seen: phase {job.get('phase')!r}, "
                             f"error {job.get('error')!r}, helper {job.get('helper_pid')}, "
                             f"files {seen.get('files')}") from None


def start_update(wine, profile, desktop, service, exe, env=None):
    """Starts `exe`, offers build 12 on the channel and presses «Установить обновление»; returns
    the window that pressed it."""
    _, channel = release(12)
    service.publish_release(channel, RELEASE_KEY)
    wine.start(profile, exe=exe, env=env)
    old = desktop.wait_main_window()[0]
    click(desktop, TAB_UPDATES)
    checked(desktop, OFFERED, True)
    click(desktop, INSTALL)
    return old


def followed_to(desktop, text, old_pid, timeout):
    """The new window, started after the old one closed, shows `text` on the Updates tab."""
    def new_window():
        windows = desktop.main_windows()
        if [w for w in windows if w["pid"] == old_pid]:
            try:
                shown = version_text(desktop.controls()[1])
            except (AssertionError, StopIteration):
                shown = ""  # the old window went away meanwhile
            assert not shown.startswith(STOPPED), shown
        return [w for w in windows if w["pid"] != old_pid]
    wait_for(new_window, timeout, what="the new window")
    desktop.wait_controls(lambda main, controls: version_text(controls) == text,
                          f"the version text {text!r}", timeout)


def refuses_to_start(wine, profile, desktop, exe, message, *args):
    started = wine.start(profile, *args, exe=exe)
    assert desktop.wait_box(60)["text"] == message
    desktop.dismiss_boxes()
    started.wait(60)


@pytest.fixture
def updater(wine, profile, fresh_service):
    """A signed-in, approved account whose installation holds the test tree's build 11."""
    device = stored_session(wine, profile, fresh_service, "updater")
    folder = lay_out_installation(profile)
    return device, folder


def test_the_installed_client_updates_itself_and_the_floor_then_shuts_out_build_11(
        wine, profile, desktop, fresh_service, updater):
    device, folder = updater
    old_client = sha(folder / CLIENT)
    new_folder, _ = release(12)
    old = start_update(wine, profile, desktop, fresh_service, folder / CLIENT)

    followed_to(desktop, VERIFIED, old["pid"], 120)
    job_dir, job = the_job(wine, profile)
    assert (job["phase"], job.get("error")) == ("verified_after_updater_exit", None)
    assert job["old_build"] == 11 and job["device_id"] == device and job["new_pid"] != 0
    assert wine.unseal(profile.profile_dir / "update-floor.dpapi") == {"build": 12}
    assert wine.unseal(profile.profile_dir / "update-diagnostic.dpapi") == {
        "phase": "verified_after_updater_exit", "code": "", "build": 11}
    # The new program stands in the installation, the old one in the backup beside it.
    assert {p.name: sha(p) for p in folder.iterdir()} == {
        p.name: sha(p) for p in new_folder.iterdir()}
    backup = folder.parent / f"VelkoranWin7.before-{job['id']}"
    assert sha(backup / CLIENT) == old_client
    assert sha(job_dir / "apply-helper.exe") == old_client == job["old_sha"]
    # The service saw build 12 under this device.
    assert fresh_service.relay_wait_session(device, timeout=30)["snapshot"]["app_version"] == \
        "win7-control-0.8.1+12"

    desktop.close_main_window()
    wine.wait_process(job["new_pid"])
    refuses_to_start(wine, profile, desktop, CLIENT_EXE, OLDER_THAN_FLOOR)


def exits_at_once_release(tmp_path):
    """Build 12 signed like any release, whose client is a program that ends as soon as it starts."""
    new_folder, _ = release(12)
    out = tmp_path / "release"
    subprocess.run(["/usr/bin/python3", str(ROOT / "tools" / "make-release"),
                    "--client", str(BUILD / "bin" / "fake_powershell.exe"),
                    "--launcher", str(new_folder / LAUNCHER), "--version", "0.8.1", "--build", "12",
                    "--base", "http://127.0.0.1:8787/mirvesta/", "--key", str(RELEASE_KEY),
                    "--out", str(out)], check=True, capture_output=True, timeout=120)
    return out / "channel"


def test_a_new_build_that_ends_at_once_is_rolled_back_and_build_11_runs_again(
        wine, profile, desktop, fresh_service, updater, tmp_path):
    _, folder = updater
    before = {p.name: sha(p) for p in folder.iterdir()}
    fresh_service.publish_release(exits_at_once_release(tmp_path), RELEASE_KEY)
    wine.start(profile, exe=folder / CLIENT)
    old = desktop.wait_main_window()[0]
    click(desktop, TAB_UPDATES)
    checked(desktop, OFFERED, True)
    click(desktop, INSTALL)

    job = wait_final(wine, profile, 120)
    assert (job["phase"], job["error"]) == ("rolled_back", "new_ui_not_ready")
    assert {p.name: sha(p) for p in folder.iterdir()} == before
    # The monitor started build 11 again; the floor stayed where it was.
    desktop.wait_main_window(pid_not_in=(old["pid"],), timeout=60)
    assert not (profile.profile_dir / "update-floor.dpapi").exists()


def test_a_helper_killed_midway_through_the_swap_is_repaired_by_the_monitor(
        wine, profile, desktop, fresh_service, updater):
    _, folder = updater
    before = {p.name: sha(p) for p in folder.iterdir()}
    # The helper inherits the variable and ends right after the program folders were swapped.
    old = start_update(wine, profile, desktop, fresh_service, folder / CLIENT,
                       env={"VELKORAN_STOP_AFTER": "update.swapped"})

    job = wait_final(wine, profile, 120)
    assert (job["phase"], job["error"]) == ("rolled_back", "interrupted_swap")
    assert {p.name: sha(p) for p in folder.iterdir()} == before
    failed = [p for p in folder.parent.iterdir() if ".failed-" in p.name]
    assert len(failed) == 1 and sha(failed[0] / CLIENT) == sha(release(12)[0] / CLIENT)
    desktop.wait_main_window(pid_not_in=(old["pid"],), timeout=60)


def test_an_old_window_that_does_not_close_stops_the_update_before_anything_moves(
        wine, profile, desktop, fresh_service, updater):
    _, folder = updater
    before = {p.name: sha(p) for p in folder.iterdir()}
    start_update(wine, profile, desktop, fresh_service, folder / CLIENT,
                 env={"VELKORAN_HOLD_AT": "update.closing"})

    job = wait_final(wine, profile, 60)
    assert (job["phase"], job["error"]) == ("failed", "old_ui_did_not_exit")
    assert {p.name: sha(p) for p in folder.iterdir()} == before
    assert sorted(p.name for p in folder.parent.iterdir()) == [
        "VelkoranWin7", f"VelkoranWin7-{job['id']}"], "only the candidate was laid out"
    wine.kill_all()
    # The job installed build 12, so build 11 cannot be the window that finishes it.
    job_path = f"{profile.windows}\\MirvestaNetworkWin7\\updates\\{job['id']}\\request.dpapi"
    refuses_to_start(wine, profile, desktop, CLIENT_EXE, "Контекст обновления не подтверждён",
                     "--updated-window", job_path)


def test_an_offline_new_build_is_never_verified_and_is_left_running(
        wine, profile, desktop, fresh_service, updater):
    device, folder = updater
    fresh_service.settings(host_view_offline=[device])
    old = start_update(wine, profile, desktop, fresh_service, folder / CLIENT)

    followed_to(desktop, NOT_VERIFIED, old["pid"], 120)
    job = wait_final(wine, profile, 10)
    assert (job["phase"], job["error"]) == ("requires_review", "new_ui_not_verified_no_forced_stop")
    assert sha(folder / CLIENT) == sha(release(12)[0] / CLIENT)
    assert not (profile.profile_dir / "update-floor.dpapi").exists()


def test_a_copy_outside_the_installation_asks_to_install_first_and_writes_no_job(
        wine, profile, desktop, fresh_service):
    stored_session(wine, profile, fresh_service, "visitor")
    start_update(wine, profile, desktop, fresh_service, CLIENT_EXE)
    desktop.wait_controls(
        lambda main, controls: version_text(controls) ==
        STOPPED + "Сначала нажмите «Установить на ПК» в разделе «Подключение»",
        "the request to install first", 60)
    assert not (profile.profile_dir / "updates").exists()
    assert wine.unseal(profile.profile_dir / "update-diagnostic.dpapi") == {
        "phase": "preflight", "code": "operation_failed", "build": 11}


def test_an_unconfirmed_submission_refuses_the_update_before_anything_is_written(
        wine, profile, desktop, chatting):
    leave_unconfirmed(desktop, chatting)
    chatting.publish_release(release(12)[1], RELEASE_KEY)
    click(desktop, TAB_UPDATES)
    checked(desktop, OFFERED, True)
    click(desktop, INSTALL)
    desktop.wait_controls(
        lambda m, cs: version_text(cs) == "Сначала завершите или проверьте отправку команды",
        "the refusal", 30)
    assert not (profile.profile_dir / "updates").exists()
    assert not (profile.profile_dir / "update-diagnostic.dpapi").exists()


@pytest.mark.slow
def test_release_11_installed_on_this_pc_updates_to_release_12_at_the_real_periods(
        wine, profile, desktop, fresh_service, powershell, shortcut):  # noqa: F811
    device = stored_session(wine, profile, fresh_service, "person")
    folder = received(wine, 11, "self-update")
    wine.start(profile, exe=folder / CLIENT)
    desktop.wait_main_window()
    assert install(desktop) == INSTALLED
    desktop.close_main_window()
    wine.running[-1].wait(60)

    old = start_update(wine, profile, desktop, fresh_service, installed(profile) / CLIENT)
    followed_to(desktop, VERIFIED, old["pid"], 180)
    assert wine.unseal(profile.profile_dir / "update-floor.dpapi") == {"build": 12}
    assert fresh_service.relay_wait_session(device, timeout=30)["snapshot"]["app_version"] == \
        "win7-control-0.8.1+12"
    desktop.close_main_window()
    wine.wait_process(the_job(wine, profile)[1]["new_pid"])
    refuses_to_start(wine, profile, desktop, folder / CLIENT, OLDER_THAN_FLOOR)
