"""The soak's audit and figures on small made-up runs: each finding the audit exists for is found,
and what the client may rightly answer is not taken for one."""
import json

import pytest

from soak import Entry, Soak, journal_findings, per_thousand, two_outcomes

DENIED = ("failed", "desktop_request_denied")
RECORDED_FAILURE = ("failed", json.dumps({"state": "failed", "code": "native_action_failed"}))


def entry(number, kind, finals, effect=None, command_id=None):
    made = Entry(number, kind, 0.0, effect)
    made.sent = {"frame": {"command_id": command_id or f"cmd-{number}", "job_id": f"job-{number}"}}
    made.finals = list(finals)
    return made


@pytest.mark.parametrize("finals, flagged", [
    ([("completed", "A"), ("completed", "A")], False),
    ([DENIED, ("completed", "A")], False),  # refused before anything ran, then run
    ([("completed", "A"), DENIED], False),  # a repeat past the request's lifetime
    ([("completed", "A"), ("completed", "B")], True),
    ([("completed", "A"), RECORDED_FAILURE], True),
    ([("unknown", ""), ("completed", "A")], True),  # uncertain, then run after all
])
def test_an_id_answered_with_two_outcomes(finals, flagged):
    assert two_outcomes([entry(1, "youtube", finals)]) == (["cmd-1"] if flagged else [])


def test_the_journal_must_hold_what_was_answered_and_what_was_seen():
    url = "https://example.org/soak?n=1"
    entries = [
        entry(1, "browser", [("completed", "A")], url),
        entry(2, "browser", [], "https://example.org/soak?n=2"),  # opened, never answered
        entry(3, "file.mkdir", [], "folder-3"),  # never reached the PC
        entry(4, "youtube", [("unknown", "")], "https://www.youtube.com/x"),
        entry(5, "file.write", [RECORDED_FAILURE], "up-5.bin"),
        entry(6, "audio", [DENIED], "mute"),
        entry(7, "file.write", [], "up-7.bin"),  # its file is there: it ran
        entry(8, "status", [("completed", "S")]),
    ]
    journal = {"cmd-1": {"state": "completed"}, "cmd-5": {"state": "completed"},
               "cmd-7": {"state": "attempted"}}
    witnessed = {url, "https://example.org/soak?n=2", "up-7.bin"}
    lost, wrong = journal_findings(entries, journal, witnessed)
    assert lost == ["cmd-2: browser https://example.org/soak?n=2", "cmd-4: youtube https://www.youtube.com/x"]
    assert wrong == ["cmd-5: answered failed, recorded completed"]


@pytest.fixture
def run(tmp_path):
    soak = Soak(tmp_path, 1, 1)
    soak.opened = tmp_path / "opened.txt"
    soak.key_log = tmp_path / "keys.jsonl"
    soak.shared = tmp_path / "shared"
    soak.shared.mkdir()
    return soak


def keys(path, *presses):
    path.write_text("".join(json.dumps({"vk": vk, "up": up}) + "\n"
                            for vk in presses for up in (False, True)))


def test_an_action_seen_twice_or_not_at_all_is_found(run):
    run.entries = [entry(1, "youtube", [("completed", "A")], "https://y/1"),
                   entry(2, "browser", [("completed", "B")], "https://b/2"),
                   entry(3, "browser", [DENIED], "https://b/3"),
                   entry(4, "audio", [("completed", "K")], "mute"),
                   entry(5, "audio", [], "mute"),  # unanswered: it may have run
                   entry(6, "browser", [], "https://b/6")]
    run.opened.write_text("https://y/1\nhttps://b/2\nhttps://b/6\n")
    keys(run.key_log, 173, 173)
    assert run.twice() == []

    run.opened.write_text("https://y/1\nhttps://y/1\nhttps://b/6\nhttps://b/6\n")
    keys(run.key_log, 173, 173, 173)
    assert run.twice() == ["cmd-1: https://y/1 opened 2 times", "cmd-2: https://b/2 opened 0 times",
                           "cmd-6: https://b/6 opened 2 times",
                           "mute: pressed 3 times for 1 completed commands"]


def test_the_folder_must_hold_what_the_commands_left(run):
    run.files = {"a.txt": b"a", "b.txt": b"b", "gone.txt": b"g", "maybe.bin": b"m"}
    run.folders = {"folder-1", "folder-2"}
    run.uncertain = {"maybe.bin", "folder-2"}
    (run.shared / "a.txt").write_bytes(b"a")
    (run.shared / "b.txt").write_bytes(b"changed")
    (run.shared / "folder-1").mkdir()
    (run.shared / "stray.txt").write_bytes(b"s")
    (run.shared / ".velkoran-trash").mkdir()
    assert sorted(run.folder_differences()) == [
        "b.txt holds other bytes", "gone.txt is missing", "stray.txt is there though no command left it"]


@pytest.mark.parametrize("values, growth", [
    ([(0, 10), (500, 11), (1000, 12)], 2.0),
    ([(0, 10), (500, 14), (1000, 10)], 0.0),  # a bump in the middle is no growth
    ([(0, 10), (1000, 10), (2000, -1)], 0.0),  # a figure that could not be read is left out
    ([(0, 10)], None),
])
def test_growth_is_the_slope_over_the_commands(values, growth):
    samples = [{"commands": c, "handles": v} for c, v in values]
    assert per_thousand(samples, "handles") == (pytest.approx(growth) if growth is not None else None)


@pytest.mark.parametrize("repeat, present, uncertain", [
    (("completed", "A"), True, False),  # refused before anything ran, then run by the repeat
    (DENIED, False, False),
    (("unknown", ""), False, True),
    (None, False, True),  # the repeat got no answer: it may have run
])
def test_a_write_first_refused_follows_its_repeat(run, repeat, present, uncertain):
    write = entry(1, "file.write", [DENIED], "up-1.bin")
    run._settle(write, "up-1.bin", lambda: run.files.__setitem__("up-1.bin", b"u"))
    assert run.files == {} and run.uncertain == set()
    if repeat:
        write.finals.append(repeat)
    write.settle(repeat is not None)
    assert ("up-1.bin" in run.files, "up-1.bin" in run.uncertain) == (present, uncertain)


def test_an_effect_is_applied_once_however_often_its_id_completes(run):
    applied = []
    write = entry(1, "file.write", [("completed", "A")], "up-1.bin")
    run._settle(write, "up-1.bin", lambda: applied.append(1))
    write.finals.append(("completed", "A"))
    if write.settle:
        write.settle(True)
    assert applied == [1]
