"""Canonical JSON text: the exact bytes that are signed, hashed or compared.

Generic values (dict, list, str, float, bool, None) are written with table keys in byte
order and every number as a 64-bit float. Records are written member by member in their
declared order (see `Record`), with typed integers in plain decimal.
"""

from __future__ import annotations

import base64
import json
import math
from dataclasses import dataclass
from decimal import Decimal

_ESCAPES = {'"': '\\"', "\\": "\\\\", "\n": "\\n", "\r": "\\r", "\t": "\\t",
            "<": "\\u003c", ">": "\\u003e", "&": "\\u0026", "\u2028": "\\u2028", "\u2029": "\\u2029"}


def utf8_lossy(data: bytes) -> str:
    """UTF-8 with one U+FFFD for each byte that starts no valid sequence."""
    out, i, n = [], 0, len(data)
    while i < n:
        b = data[i]
        width = 1 if b < 0x80 else 2 if 0xC2 <= b <= 0xDF else 3 if 0xE0 <= b <= 0xEF else 4 if 0xF0 <= b <= 0xF4 else 0
        if width:
            try:
                out.append(data[i:i + width].decode("utf-8"))
                i += width
                continue
            except UnicodeDecodeError:
                pass
        out.append("\ufffd")
        i += 1
    return "".join(out)


def write_string(s: str | bytes) -> str:
    if isinstance(s, bytes):
        s = utf8_lossy(s)
    out = ['"']
    for ch in s:
        esc = _ESCAPES.get(ch)
        if esc is not None:
            out.append(esc)
        elif ch < " ":
            out.append(f"\\u{ord(ch):04x}")
        elif "\ud800" <= ch <= "\udfff":
            out.append("\ufffd")  # a lone surrogate from a \u escape
        else:
            out.append(ch)
    out.append('"')
    return "".join(out)


def write_float(x: float) -> str:
    if math.isnan(x) or math.isinf(x):
        raise ValueError("NaN and infinities have no JSON text")
    if x == 0:
        return "-0" if math.copysign(1.0, x) < 0 else "0"
    sign, digits, exp = Decimal(repr(x)).as_tuple()  # repr is the shortest text that reads back
    ds = "".join(map(str, digits)).rstrip("0") or "0"
    exp += len("".join(map(str, digits))) - len(ds)
    point = len(ds) + exp  # the value is 0.ds * 10**point
    neg = "-" if sign else ""
    if 1e-6 <= abs(x) < 1e21:
        if point <= 0:
            return f"{neg}0.{'0' * -point}{ds}"
        if point >= len(ds):
            return f"{neg}{ds}{'0' * (point - len(ds))}"
        return f"{neg}{ds[:point]}.{ds[point:]}"
    e = point - 1
    mant = ds[0] + ("." + ds[1:] if len(ds) > 1 else "")
    return f"{neg}{mant}e{'+' if e >= 0 else '-'}{abs(e)}"


def dumps(value) -> str:
    """Canonical text of a generic value (or of a `Record` instance)."""
    if isinstance(value, RecordValue):
        return value.record.write(value.fields)
    if value is None:
        return "null"
    if value is True:
        return "true"
    if value is False:
        return "false"
    if isinstance(value, (int, float)):
        return write_float(float(value))
    if isinstance(value, (str, bytes)):
        return write_string(value)
    if isinstance(value, (list, tuple)):
        return "[" + ",".join(dumps(v) for v in value) + "]"
    if isinstance(value, dict):
        keys = sorted(value, key=lambda k: k.encode("utf-8", "surrogatepass"))
        return "{" + ",".join(write_string(k) + ":" + dumps(value[k]) for k in keys) + "}"
    raise TypeError(f"no canonical text for {type(value).__name__}")


def dumps_bytes(value) -> bytes:
    return dumps(value).encode("utf-8")


# ----- typed records


class Number(str):
    """A JSON number kept as its text, so typed fields can tell 1 from 1.0."""


def loads_exact(text: str | bytes):
    def no_dup(pairs):
        out = {}
        for k, v in pairs:
            if k in out:
                raise ValueError("duplicate_or_invalid_key")
            out[k] = v
        return out
    return json.loads(text, parse_int=Number, parse_float=Number, parse_constant=_refuse,
                      object_pairs_hook=no_dup)


def _refuse(name):
    raise ValueError(f"{name} is not JSON")


def to_generic(v):
    if isinstance(v, Number):
        return float(v)
    if isinstance(v, list):
        return [to_generic(x) for x in v]
    if isinstance(v, dict):
        return {k: to_generic(x) for k, x in v.items()}
    return v


_INT_RANGES = {"int64": (-(1 << 63), (1 << 63) - 1), "uint64": (0, (1 << 64) - 1),
               "int32": (-(1 << 31), (1 << 31) - 1)}


class SchemaError(ValueError):
    pass


@dataclass
class RecordValue:
    record: "Record"
    fields: dict


@dataclass(frozen=True)
class Field:
    key: str
    type: object  # a name ("string", "int64", ...), ("list", t), ("nullable", t), ("table", t) or a Record
    omit_empty: bool = False


class Record:
    def __init__(self, *fields: Field):
        self.fields = fields

    # Two declarations of the same record are equal, so nested records compare by their fields.
    def __eq__(self, other):
        return isinstance(other, Record) and self.fields == other.fields

    def __hash__(self):
        return hash(self.fields)

    def loads(self, text: str | bytes) -> RecordValue:
        return self.decode(loads_exact(text))

    def decode(self, v) -> RecordValue:
        if not isinstance(v, dict):
            raise SchemaError("invalid_schema")
        by_key = {f.key: f for f in self.fields}
        if set(v) - set(by_key):
            raise SchemaError("invalid_schema")
        return RecordValue(self, {k: _decode(by_key[k].type, x) for k, x in v.items()})

    def write(self, values: dict) -> str:
        parts = []
        for f in self.fields:
            present = f.key in values
            val = values.get(f.key)
            if not present:
                val = _zero(f.type)
            if f.omit_empty and _empty(f.type, val):
                continue
            parts.append(write_string(f.key) + ":" + _write(f.type, val))
        return "{" + ",".join(parts) + "}"


_MISSING = object()


def _zero(t):
    if isinstance(t, Record):
        return RecordValue(t, {})
    if isinstance(t, tuple):
        return None if t[0] in ("nullable", "table") else []
    return {"string": "", "bool": False, "bytes": b"", "value": None, "float64": 0.0}.get(t, 0)


def _empty(t, v) -> bool:
    if isinstance(t, Record):
        return False  # a nested record is never empty, as in the vectors
    if isinstance(t, tuple):
        if t[0] == "nullable":
            return v is None
        return not v
    if t == "value":
        return v is None
    return not v


def _decode(t, v):
    if isinstance(t, Record):
        if v is None:
            raise SchemaError("invalid_schema")
        return t.decode(v)
    if isinstance(t, tuple):
        kind, inner = t
        if v is None:
            return None if kind in ("nullable", "table") else []
        if kind in ("list", "nullable"):
            if kind == "nullable" and isinstance(inner, tuple) and inner[0] == "list":
                kind, inner = inner
            if not isinstance(v, list):
                raise SchemaError("invalid_schema")
            return [_decode(inner, x) for x in v]
        if kind == "table":
            if not isinstance(v, dict):
                raise SchemaError("invalid_schema")
            return {k: _decode(inner, x) for k, x in v.items()}
        raise SchemaError(f"unknown type {t!r}")
    if v is None and t != "value":
        raise SchemaError("invalid_schema")
    if t == "string":
        if not isinstance(v, str) or isinstance(v, Number):
            raise SchemaError("invalid_schema")
        return v
    if t == "bool":
        if not isinstance(v, bool):
            raise SchemaError("invalid_schema")
        return v
    if t in _INT_RANGES:
        # Only an integer literal fits an integer field: 1.0 and 1e0 are refused.
        if not isinstance(v, Number) or not v.lstrip("-").isdigit():
            raise SchemaError("invalid_schema")
        n = int(v)
        lo, hi = _INT_RANGES[t]
        if not lo <= n <= hi:
            raise SchemaError("invalid_schema")
        return n
    if t == "float64":
        if not isinstance(v, Number):
            raise SchemaError("invalid_schema")
        return float(v)
    if t == "bytes":
        if not isinstance(v, str) or isinstance(v, Number):
            raise SchemaError("invalid_schema")
        try:
            return base64.b64decode(v, validate=True)
        except ValueError:
            raise SchemaError("invalid_schema") from None
    if t == "value":
        return to_generic(v)
    raise SchemaError(f"unknown type {t!r}")


def _write(t, v) -> str:
    if isinstance(t, Record):
        return t.write(v.fields if isinstance(v, RecordValue) else v)
    if isinstance(t, tuple):
        kind, inner = t
        if v is None:
            return "null"
        if kind == "nullable" and isinstance(inner, tuple):
            kind, inner = inner
        if kind in ("list", "nullable"):
            return "[" + ",".join(_write(inner, x) for x in v) + "]"
        keys = sorted(v, key=lambda k: k.encode("utf-8", "surrogatepass"))
        return "{" + ",".join(write_string(k) + ":" + _write(inner, v[k]) for k in keys) + "}"
    if t == "string":
        return write_string(v)
    if t == "bool":
        return "true" if v else "false"
    if t in _INT_RANGES:
        return str(int(v))
    if t == "float64":
        return write_float(float(v))
    if t == "bytes":
        return write_string(base64.b64encode(v).decode())
    if t == "value":
        return dumps(v)
    raise TypeError(f"unknown type {t!r}")


def record_from_description(desc) -> object:
    """A type from the self-describing form used by the shared case file."""
    if isinstance(desc, str):
        return desc
    if "record" in desc:
        return Record(*(Field(f["key"], record_from_description(f["type"]), f["omit_empty"])
                        for f in desc["record"]))
    for kind in ("list", "nullable", "table"):
        if kind in desc:
            return (kind, record_from_description(desc[kind]))
    raise ValueError(f"unknown type description {desc!r}")
