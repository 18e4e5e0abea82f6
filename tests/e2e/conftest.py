import re

import pytest

from wine_harness import BUILD, Desktop, Display, Profile, Wine, start_service


@pytest.fixture(scope="session")
def display():
    d = Display()
    yield d
    d.close()


@pytest.fixture(scope="session")
def wine(display):
    w = Wine(BUILD / "e2e" / "wineprefix", display)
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
def service():
    """The service stand-in where the client is built to find it."""
    svc = start_service(BUILD / "e2e" / "devservice-ca")
    yield svc
    svc.stop()


@pytest.fixture
def fresh_service(service):
    service.reset()
    return service
