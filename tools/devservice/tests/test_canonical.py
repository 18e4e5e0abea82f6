"""Our canonical writer against the case file shared with the client's authority library."""

import base64
import json
from pathlib import Path

import pytest

from devservice import canonical, owner, records
from devservice.canonical import Field, Record, SchemaError

CASES_FILE = Path(__file__).resolve().parents[3] / "security/core/testdata/canonical_cases.json"
CASES = json.loads(CASES_FILE.read_text(encoding="utf-8"))
RECORDS = {name: canonical.record_from_description(d) for name, d in CASES["records"].items()}


def write(case) -> str:
    kind = case["kind"]
    if kind == "value":
        return canonical.dumps(canonical.to_generic(canonical.loads_exact(case["input"])))
    if kind == "string_bytes":
        return canonical.write_string(base64.b64decode(case["input_base64"]))
    if kind == "float64":
        return canonical.write_float(float(case["input"]))
    if kind == "record":
        return canonical.dumps(RECORDS[case["type"]].loads(case["input"]))
    raise AssertionError(f"case kind {kind!r} is new: teach this test to read it")


@pytest.mark.parametrize("case", CASES["cases"], ids=[c["name"] for c in CASES["cases"]])
def test_shared_cases(case):
    assert write(case).encode("utf-8") == case["text"].encode("utf-8")


def test_case_file_covers_every_kind():
    assert {c["kind"] for c in CASES["cases"]} == set(CASES["kinds"])


# The stand-in's own declarations of records it signs, beside the shared ones they must equal.
OWN_RECORDS = [(owner.GRANT, "Grant"), (records.COMMAND, "Command"), (records.SIGNED, "Signed"),
               (records.REQUEST, "Request")]


@pytest.mark.parametrize("own, name", OWN_RECORDS, ids=[name for _, name in OWN_RECORDS])
def test_own_record_declarations_are_the_shared_ones(own, name):
    assert own.fields == RECORDS[name].fields


GRANT = RECORDS["Grant"]
COUNTED = Record(Field("n", "int64"), Field("u", "uint64"), Field("small", "int32"))


@pytest.mark.parametrize("text", [
    '{"n": 1.0}', '{"n": 1e0}', '{"n": "1"}', '{"n": null}', '{"n": true}',
    '{"n": 9223372036854775808}', '{"u": -1}', '{"u": 18446744073709551616}', '{"small": 2147483648}',
    '{"n": 1, "extra": 2}', '[]',
])
def test_typed_fields_refuse_what_does_not_fit(text):
    with pytest.raises(SchemaError):
        COUNTED.loads(text)


def test_typed_fields_take_their_full_range():
    value = COUNTED.loads('{"small": -2147483648, "u": 18446744073709551615, "n": -9223372036854775808}')
    assert canonical.dumps(value) == '{"n":-9223372036854775808,"u":18446744073709551615,"small":-2147483648}'


@pytest.mark.parametrize("text", ['{"kind": "a", "kind": "b"}', '{"kind": "a", "\\u006bind": "b"}'])
def test_duplicate_keys_are_refused(text):
    with pytest.raises(ValueError):
        GRANT.loads(text)


def test_context_table_is_signed_in_key_order():
    ctx = {"version": 1, "kind": "remembered-session", "issued": 1700000000, "audience": "http://h/<x>&"}
    assert canonical.dumps(ctx) == ('{"audience":"http://h/\\u003cx\\u003e\\u0026","issued":1700000000,'
                                    '"kind":"remembered-session","version":1}')
