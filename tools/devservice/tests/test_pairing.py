"""The owner's main device as a paired device meets it: links, request checks, answers and
their faults, restored grants, grants signed to order."""

import base64
import json
import time

import pytest

from devservice import ControlError
from svc_helpers import (PASSWORD, Device, answer_failures, call, open_grant, pair_mac, pair_request, parse_link,
                         signed_in)


@pytest.fixture
def pc(svc, account):
    return signed_in(svc)


def post(svc, dev, table, packet, **outer):
    body = {"target": table["target"], "packet": packet, **outer}
    return call(svc.port, "POST", f"api/security/pairings/{table['id']}", body=body, token=dev.token)


def result(svc, dev, table):
    return call(svc.port, "GET", f"api/security/pairings/{table['id']}/result", token=dev.token)


def paired(svc, dev, **link_options):
    """Link, request, answer: (link table, answer packet)."""
    table = parse_link(svc.pairing_link("alice", **link_options)["link"])
    assert post(svc, dev, table, pair_request(table, dev.id, dev.public_key)).status == 200
    svc.answer_pairing(table["id"])
    return table, result(svc, dev, table).json()["packet"]


def restored(svc, dev):
    a = call(svc.port, "GET", "api/security/restored-grants", token=dev.token)
    assert a.status == 200, a.body
    return a.json()["items"]


def revision(packet):
    return json.loads(base64.b64decode(json.loads(base64.b64decode(packet["body"]))["grant"]["body"]))["revision"]


# ----- links


def test_link_carries_the_main_device_keys_and_a_fresh_secret(svc, account):
    made = svc.pairing_link("alice")
    table = parse_link(made["link"])
    owner = svc.owners()[0]
    assert table["network"] == account["network_id"] and table["network"].startswith("network-")
    assert (table["version"], table["target"]) == (1, account["main_device"])
    assert 595 <= table["expires"] - time.time() <= 600
    assert len(base64.b64decode(table["secret"], validate=True)) == 32
    assert (table["owner_key"], table["device_key"]) == (owner["owner_key"], owner["device_key"])
    assert table["owner_key"] != table["device_key"]
    (main,) = [d for d in svc.devices() if d["kind"] == "main"]
    assert main["public_key"] == table["device_key"]

    other = parse_link(svc.pairing_link("alice", expires_in=661, override={"version": 2})["link"])
    assert other["version"] == 2 and 655 <= other["expires"] - time.time() <= 661
    assert other["id"] != table["id"] and other["secret"] != table["secret"]


def test_rotated_keys_appear_in_the_next_link(svc, account):
    before = parse_link(svc.pairing_link("alice")["link"])
    rotated = svc.rotate_owner("alice", owner_key=True)
    after = parse_link(svc.pairing_link("alice")["link"])
    assert after["owner_key"] == rotated["owner_key"] != before["owner_key"]
    assert after["device_key"] == before["device_key"]


# ----- the request and the answer


@pytest.mark.parametrize("order", ["table", "declared"])
def test_answered_pairing_verifies_as_a_device_checks_it(svc, pc, order):
    table = parse_link(svc.pairing_link("alice")["link"])
    packet = pair_request(table, pc.id, pc.public_key, order=order)
    assert post(svc, pc, table, packet).json() == {"phase": "requested"}
    assert result(svc, pc, table).json() == {"phase": "requested"}
    assert [p["phase"] for p in svc.pairings()] == ["requested"] and restored(svc, pc) == []

    svc.answer_pairing()
    answer = result(svc, pc, table).json()
    assert answer["phase"] == "complete"
    assert answer_failures(answer["packet"], table, pc.id, pc.public_key) == []
    grant, _ = open_grant(json.loads(base64.b64decode(answer["packet"]["body"]))["grant"], table["owner_key"])
    assert (grant["revision"], grant["actions"], grant["resources"]) == (1, ["agent.turn.start"], ["ai-workspace"])
    # The retry the device makes after an answer changes nothing; restored grants serve the same bytes.
    assert post(svc, pc, table, packet).json() == {"phase": "complete"}
    assert restored(svc, pc) == [answer["packet"]]


def _spoil_body(table, pc, text):
    body = base64.b64encode(text.encode()).decode()
    return {"body": body, "mac": pair_mac(table["secret"], body)}


REQUEST_SPOILERS = [
    ("mac last data character", lambda t, d: {**(p := pair_request(t, d.id, d.public_key)),
                                         "mac": p["mac"][:-2] + ("B" if p["mac"][-2] == "A" else "A") + "="}, 403),
    ("mac of another secret", lambda t, d: pair_request({**t, "secret": base64.b64encode(b"s" * 32).decode()},
                                                        d.id, d.public_key), 403),
    ("another peer", lambda t, d: pair_request(t, "dev-someone", d.public_key), 403),
    ("another public key", lambda t, d: pair_request(t, d.id, Device(0).public_key), 403),
    ("another invitation", lambda t, d: pair_request(t, d.id, d.public_key, invitation="pair-other"), 400),
    ("another network", lambda t, d: pair_request(t, d.id, d.public_key, network="network-other"), 400),
    ("another target", lambda t, d: pair_request(t, d.id, d.public_key, target="dev-other"), 400),
    ("another kind", lambda t, d: pair_request(t, d.id, d.public_key, kind="pair-response"), 400),
    ("version as text", lambda t, d: pair_request(t, d.id, d.public_key, version="1"), 400),
    ("unknown key", lambda t, d: pair_request(t, d.id, d.public_key, extra=1), 400),
    ("version 1.0", lambda t, d: _spoil_body(t, d, base64.b64decode(pair_request(t, d.id, d.public_key)["body"])
                                             .decode().replace('"version":1', '"version":1.0')), 400),
    ("not compact", lambda t, d: _spoil_body(t, d, json.dumps(json.loads(base64.b64decode(
        pair_request(t, d.id, d.public_key)["body"])), sort_keys=True)), 400),
    ("body without padding", lambda t, d: {"body": (b := base64.b64encode(b'{"kind":"pair-request"}').decode()
                                                    .rstrip("=")), "mac": pair_mac(t["secret"], b)}, 400),
    ("packet with a third key", lambda t, d: {**pair_request(t, d.id, d.public_key), "x": ""}, 400),
]


@pytest.mark.parametrize("spoil, status", [(s, st) for _, s, st in REQUEST_SPOILERS],
                         ids=[n for n, _, _ in REQUEST_SPOILERS])
def test_refused_requests_are_never_answered(svc, pc, spoil, status):
    svc.settings(pairing_auto_answer=True)
    table = parse_link(svc.pairing_link("alice")["link"])
    a = post(svc, pc, table, spoil(table, pc))
    assert a.status == status and a.json()["detail"]
    (p,) = svc.pairings()
    assert p["phase"] == "pending" and p["refusal"] == a.json()["detail"]
    assert result(svc, pc, table).json() == {"phase": "pending"}
    with pytest.raises(ControlError):
        svc.answer_pairing(table["id"])
    # The honest request still gets through, and is answered at once.
    assert post(svc, pc, table, pair_request(table, pc.id, pc.public_key)).json() == {"phase": "complete"}


@pytest.mark.parametrize("outer, status", [({"target": "dev-other"}, 400), ({"extra": 1}, 400)])
def test_outer_body_refusals(svc, pc, outer, status):
    table = parse_link(svc.pairing_link("alice")["link"])
    assert post(svc, pc, table, pair_request(table, pc.id, pc.public_key), **outer).status == status


def test_a_pairing_serves_one_device_and_one_request(svc, pc):
    table = parse_link(svc.pairing_link("alice")["link"])
    first = pair_request(table, pc.id, pc.public_key)
    assert post(svc, pc, table, first).status == 200
    second = signed_in(svc)
    assert post(svc, second, table, pair_request(table, second.id, second.public_key)).status == 409
    assert result(svc, second, table).status == 403
    svc.create_account("bob", PASSWORD)
    stranger = signed_in(svc, "bob")
    assert post(svc, stranger, table, pair_request(table, stranger.id, stranger.public_key)).status == 403
    assert post(svc, pc, {**table, "id": "pair-unknown"}, first).status == 404
    nobody = Device(0)
    nobody.token = ""
    assert post(svc, nobody, table, first).status == 401


def test_expired_link_and_unbound_device_are_refused(svc, pc):
    table = parse_link(svc.pairing_link("alice", expires_in=0)["link"])
    assert post(svc, pc, table, pair_request(table, pc.id, pc.public_key)).status == 410
    plain = call(svc.port, "POST", "api/login", body={"username": "alice", "password": PASSWORD,
                                                      "device_name": "pc", "kind": "host"}).json()
    unbound = Device(0)
    unbound.id, unbound.token = plain["device"]["id"], plain["token"]
    live = parse_link(svc.pairing_link("alice")["link"])
    assert post(svc, unbound, live, pair_request(live, unbound.id, "")).status == 403


@pytest.mark.parametrize("setting, per_link, phase", [
    (True, None, "complete"), (False, None, "requested"), (True, False, "requested"), (False, True, "complete"),
])
def test_automatic_answer_setting_and_per_link_choice(svc, pc, setting, per_link, phase):
    svc.settings(pairing_auto_answer=setting)
    table = parse_link(svc.pairing_link("alice", auto_answer=per_link)["link"])
    assert post(svc, pc, table, pair_request(table, pc.id, pc.public_key)).json()["phase"] == phase
    assert result(svc, pc, table).json()["phase"] == phase


FAULTS = [
    ("mac_last_char", ["mac"]),
    ("mac_last_byte", ["mac"]),
    ("other_peer", ["binding"]),
    ("other_public_key", ["binding"]),
    ("device_key_changed", ["binding"]),
    ("owner_key_changed", ["binding", "signature"]),
    ("other_owner_signature", ["signature"]),
    ("not_yet_valid", ["validity"]),
    ("expired", ["validity"]),
]


@pytest.mark.parametrize("fault, failures", FAULTS, ids=[f for f, _ in FAULTS])
def test_answer_faults_break_exactly_their_check(svc, pc, fault, failures):
    table = parse_link(svc.pairing_link("alice")["link"])
    post(svc, pc, table, pair_request(table, pc.id, pc.public_key))
    svc.answer_pairing(table["id"], fault=fault)
    asked = time.time()
    packet = result(svc, pc, table).json()["packet"]
    assert answer_failures(packet, table, pc.id, pc.public_key) == failures
    honest_mac = pair_mac(table["secret"], packet["body"])
    response = json.loads(base64.b64decode(packet["body"]))
    grant, _ = open_grant(response["grant"], response["owner_key"])
    if fault == "mac_last_char":
        assert packet["mac"][:-1] == honest_mac[:-1] and packet["mac"][-1] != honest_mac[-1]
    if fault == "mac_last_byte":
        raw, honest = base64.b64decode(packet["mac"], validate=True), base64.b64decode(honest_mac)
        assert base64.b64encode(raw).decode() == packet["mac"] and raw[:-1] == honest[:-1] != raw
    if fault == "owner_key_changed":
        assert open_grant(response["grant"], response["owner_key"])[1]  # a consistent other root
    if fault == "not_yet_valid":
        assert asked < grant["not_before"] <= asked + 1
    if fault == "expired":
        assert grant["expires"] < asked
    # A faulty answer is not the owner's grant for the device: nothing is restored from it.
    assert restored(svc, pc) == []
    # A good answer can follow, as the device keeps asking.
    svc.answer_pairing(table["id"])
    assert answer_failures(result(svc, pc, table).json()["packet"], table, pc.id, pc.public_key) == []


def test_not_yet_valid_stays_ahead_when_served_later(svc, pc):
    table = parse_link(svc.pairing_link("alice", auto_answer=True, fault="not_yet_valid")["link"])
    post(svc, pc, table, pair_request(table, pc.id, pc.public_key))
    time.sleep(1.05)
    before = time.time()
    packet = result(svc, pc, table).json()["packet"]
    grant, signed = open_grant(json.loads(base64.b64decode(packet["body"]))["grant"], table["owner_key"])
    assert signed and grant["not_before"] > before


def test_pairing_again_raises_the_revision_of_the_same_grant(svc, pc):
    table1, first = paired(svc, pc)
    table2, second = paired(svc, pc, grant={"actions": ["agent.turn.start", "desktop.open"],
                                            "not_before": 1700000000, "expires": 4000000000})
    g1 = open_grant(json.loads(base64.b64decode(first["body"]))["grant"], table1["owner_key"])[0]
    g2 = open_grant(json.loads(base64.b64decode(second["body"]))["grant"], table2["owner_key"])[0]
    assert (g1["id"], g1["revision"] + 1) == (g2["id"], g2["revision"])
    assert (g2["actions"], g2["not_before"], g2["expires"]) == (["agent.turn.start", "desktop.open"],
                                                               1700000000, 4000000000)
    assert restored(svc, pc) == [second]


# ----- restored grants


@pytest.mark.parametrize("items, revisions, failures", [
    ([{"revision": "same"}], [1], [[]]),
    ([{"revision": "lower"}], [0], [[]]),
    ([{"revision": "higher"}], [2], [[]]),
    ([{"revision": 7}], [7], [[]]),
    ([], [], []),
    ([{"revision": "higher", "fault": "device_key_changed"}], [2], [["binding"]]),
    ([{"revision": "higher", "fault": "owner_key_changed"}], [2], [["binding", "signature"]]),
    ([{"revision": "higher", "fault": "other_owner_signature"}], [2], [["signature"]]),
    ([{"revision": "lower"}, {"revision": "higher"}], [0, 2], [[], []]),
])
def test_restored_grants_serve_what_was_chosen(svc, pc, items, revisions, failures):
    table, issued = paired(svc, pc)
    chosen = svc.set_restored(pc.id, items)["items"]
    served = restored(svc, pc)
    assert served == chosen and [revision(p) for p in served] == revisions
    assert [answer_failures(p, table, pc.id, pc.public_key, check_mac=False) for p in served] == failures
    if items == [{"revision": "same"}]:
        assert served == [issued]  # byte for byte what the device holds


def test_higher_restored_revision_becomes_the_issued_grant(svc, pc):
    paired(svc, pc)
    svc.set_restored(pc.id, [{"revision": "higher"}])
    svc.set_restored(pc.id, None)
    assert [revision(p) for p in restored(svc, pc)] == [2]
    svc.set_restored(pc.id, [{"revision": "lower", "fault": "expired"}])
    svc.set_restored(pc.id, None)
    assert [revision(p) for p in restored(svc, pc)] == [2]


def test_restored_grants_are_per_device(svc, pc):
    other = signed_in(svc)
    svc.set_restored(pc.id, [{"revision": "same"}])  # never paired: a fresh revision 1 from the owner
    assert [revision(p) for p in restored(svc, pc)] == [1] and restored(svc, other) == []
    assert call(svc.port, "GET", "api/security/restored-grants", token="nonsense").status == 401


# ----- grants signed to order


def test_owner_signs_grants_as_chosen(svc, pc):
    owner_key = svc.owners()[0]["owner_key"]
    chosen = {"revision": 9, "not_before": 1700000000, "expires": 1700000045, "actions": None,
              "resources": ["ai-workspace"]}
    made = svc.sign_grant(pc.id, chosen)
    grant, ok = open_grant(made["grant"], owner_key)
    assert ok and grant == made["fields"]
    assert {k: grant[k] for k in chosen} == chosen and grant["subject_key"] == pc.public_key
    assert not open_grant(svc.sign_grant(pc.id, chosen, other_signer=True)["grant"], owner_key)[1]


@pytest.mark.parametrize("grant", [{"revision": -1}, {"actions": "agent.turn.start"}, {"expires": 1.5},
                                   {"colour": 1}])
def test_grant_choices_are_checked(svc, pc, grant):
    with pytest.raises(ControlError) as e:
        svc.sign_grant(pc.id, grant)
    assert e.value.status == 400
