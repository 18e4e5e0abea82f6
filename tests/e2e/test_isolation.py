"""What keeps test runs and workers apart on one machine: each process that runs tests listens on
127.0.0.1:8787 in a network of its own, and takes a build slot no other living process holds."""
import pathlib
import subprocess
import sys

import pytest

from isolation import Slot, can_isolate

HERE = pathlib.Path(__file__).resolve().parent

# Listens on PORT (in a network of its own with "own"), says so, and holds the port for a moment.
LISTENER = """
import socket, sys, time
sys.path.insert(0, sys.argv[1])
from isolation import own_network
if sys.argv[2] == "own":
    own_network()
listening = socket.socket()
listening.bind(("127.0.0.1", int(sys.argv[3])))
listening.listen()
print("listening", flush=True)
time.sleep(3)
"""

# Takes a slot below ROOT, says which, and holds it until its input ends.
SLOT_TAKER = """
import pathlib, sys
sys.path.insert(0, sys.argv[1])
from isolation import Slot
slot = Slot(pathlib.Path(sys.argv[2]))
print(slot.number, flush=True)
sys.stdin.read()
"""


def listeners(network, port):
    """Two listeners started together; for each, whether it listened."""
    started = [subprocess.Popen([sys.executable, "-c", LISTENER, str(HERE), network, str(port)],
                                stdout=subprocess.PIPE, stderr=subprocess.PIPE, text=True)
               for _ in range(2)]
    return [p.communicate(timeout=60)[0].strip() == "listening" and p.returncode == 0
            for p in started]


@pytest.mark.skipif(not can_isolate(), reason="a network namespace of one's own needs root")
@pytest.mark.parametrize("network, port, listened", [
    ("own", 8787, [True, True]),
    # The same pair in one network: the second finds the port taken.
    ("shared", 8797, [True, False]),
])
def test_each_process_with_a_network_of_its_own_has_its_own_loopback_port(network, port, listened):
    assert sorted(listeners(network, port), reverse=True) == listened


def test_a_slot_is_held_while_its_process_lives_and_taken_again_after(tmp_path):
    def take():
        taker = subprocess.Popen([sys.executable, "-c", SLOT_TAKER, str(HERE), str(tmp_path)],
                                 stdin=subprocess.PIPE, stdout=subprocess.PIPE, text=True)
        return taker, int(taker.stdout.readline())

    first, first_number = take()
    second, second_number = take()
    assert (first_number, second_number) == (0, 1)
    first.communicate(timeout=30)
    third, third_number = take()
    assert third_number == 0
    for taker in (second, third):
        taker.communicate(timeout=30)
    assert sorted(p.name for p in tmp_path.iterdir() if p.is_dir()) == ["slot-0", "slot-1"]
