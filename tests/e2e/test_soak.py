"""The soak's short mode (`./dev soak` runs the long one): two minutes of the owner's stream of
commands and the stand-in's faults against the real client, then the audit."""
import json
import subprocess
import sys

import pytest

from isolation import can_isolate
from wine_harness import BUILD, ROOT

SOAK = ROOT / "tests" / "e2e" / "soak.py"


@pytest.mark.alone
@pytest.mark.skipif(not can_isolate(), reason="the soak's stand-in needs a network of its own (root)")
def test_two_minutes_of_commands_and_faults_lose_nothing_and_run_nothing_twice():
    out = BUILD / "e2e" / "soak"
    done = subprocess.run([sys.executable, str(SOAK), "--minutes", "2", "--seed", "11", "--out", str(out)],
                          capture_output=True, text=True, timeout=1200)
    report = json.loads((out / "soak.json").read_text())
    assert done.returncode == 0, (report["audit"], done.stdout[-3000:], done.stderr[-3000:])
    assert not any(report["audit"].values())
    # The stream reached every kind of command, and the faults happened.
    assert set(report["by_kind"]) >= {"status", "file.list", "file.read", "file.write", "file.mkdir",
                                      "file.trash", "file.restore", "youtube", "browser", "audio"}
    assert report["sends"] > report["commands"] > 200
    assert any(f["what"] == "stand-in restarted" and "error" not in f for f in report["faults"])
    assert len(report["samples"]) >= 3 and not any(s["hung"] for s in report["samples"])
    assert all(s["handles"] > 0 and s["gdi"] > 0 and s["user"] > 0 and s["private"] > 0
               for s in report["samples"])
    assert (out / "soak.png").stat().st_size > 0
