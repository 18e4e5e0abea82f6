import re

import pytest

import subprocess

from isolation import Slot, can_isolate, own_network
from wine_harness import (BUILD, PROBE_EXE, Desktop, Display, Profile, Wine, start_service, wait_for,
                          windows_path)
from window_person import AGENT_SECONDS, SEND, USER, USER_PASSWORD, control, pair, sign_in


@pytest.fixture(scope="session")
def slot():
    """This process's part of the build tree, apart from other workers and runs."""
    return Slot(BUILD / "e2e")


@pytest.fixture(scope="session")
def display():
    d = Display()
    yield d
    d.close()


@pytest.fixture(scope="session")
def wine(slot, display):
    w = Wine(slot.path / "wineprefix", display)
    yield w
    w.kill_all(restart=False)


@pytest.fixture
def profile(wine, request):
    name = re.sub(r"[^A-Za-z0-9_-]", "_", request.node.name)[:60]
    return Profile(wine, name)


@pytest.fixture
def desktop(wine):
    """What the person sees; every program still running is ended after the test."""
    session = Desktop(wine)
    yield session
    wine.kill_all()


@pytest.fixture
def screenshots():
    return BUILD / "e2e" / "screenshots"


@pytest.fixture(scope="session")
def service(slot):
    """The service stand-in where the client is built to find it."""
    svc = start_service(slot.path / "devservice-ca")
    yield svc
    svc.stop()


@pytest.fixture
def fresh_service(service):
    service.reset()
    return service


@pytest.fixture
def agent_service(fresh_service):
    """Devices approved at sign-in, an agent that answers after a moment, and the
    window tests' account."""
    fresh_service.settings(agent_reply_seconds=AGENT_SECONDS, auto_approve=True)
    fresh_service.create_account(USER, USER_PASSWORD)
    return fresh_service


@pytest.fixture
def chatting(wine, profile, desktop, agent_service):
    """Signed in through the window and paired with the owner's main device."""
    wine.start(profile)
    desktop.wait_main_window()
    sign_in(desktop, USER, USER_PASSWORD)
    pair(desktop, agent_service, USER)
    wait_for(lambda: control(desktop.controls()[1], SEND)["enabled"], 60, what="send enabled")
    return agent_service


def reg_add(wine, key, *args):
    done = subprocess.run(["wine", "reg", "add", key, *args, "/f"], env=wine.env, timeout=120,
                          stdin=subprocess.DEVNULL, capture_output=True)
    assert done.returncode == 0, done


@pytest.fixture
def opened(wine, profile):
    """The file the prefix's https handler appends every address it is asked to open to.

    Wine 8 does not let HKCU\\Software\\Classes override a protocol handler (its HKCR is the machine's
    classes only), so the handler is set where HKCR reads it. Wine's own browser launcher gets no host
    browser to call, in case anything still reaches it."""
    path = profile.root / "opened.txt"
    command = f'"{windows_path(PROBE_EXE)}" record "{profile.windows}\\opened.txt" "%1"'
    reg_add(wine, r"HKLM\Software\Classes\https\shell\open\command", "/ve", "/d", command)
    reg_add(wine, r"HKCU\Software\Wine\WineBrowser", "/v", "Browsers", "/d", "")
    return path


def pytest_configure(config):
    config.addinivalue_line(
        "markers", "slow: runs the release programs at their real periods (minutes); part of every run")
    config.addinivalue_line(
        "markers", "alone: runs after the others, one at a time, with no other test beside it "
                   "(./dev test e2e)")
    # Before anything listens: every worker (and a run without workers) has its own loopback.
    if can_isolate():
        own_network()


def pytest_collection_modifyitems(items):
    """The longest tests first, so that workers do not end waiting on one that started last."""
    items.sort(key=lambda item: item.get_closest_marker("slow") is None)
