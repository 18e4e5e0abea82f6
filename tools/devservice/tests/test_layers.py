"""The package's modules import each other in one direction only, so none of them can be half
imported when another needs it, and a lazy import cannot hide a cycle until its code path runs."""

import ast
from pathlib import Path

import pytest

PACKAGE_DIR = Path(__file__).resolve().parents[1] / "devservice"
PACKAGE = PACKAGE_DIR.name

# Lowest first. A module imports only modules of lower layers: not its own layer, not a higher one.
LAYERS = (
    ("canonical", "certs", "encoding", "errors", "tree_digest"),  # helpers that know nothing of the service
    ("records",),                                        # signed records over the canonical writer
    ("receipts",),                                       # file arguments and the PC's signed receipts
    ("state",),
    # endpoint modules over state and helpers
    ("api", "conversations", "devices", "owner", "relay", "remembered", "updates"),
    ("pairing",),                                        # answers as the owner's main device
    ("server",),                                         # builds the state and wires the endpoints
    ("file_peer",),                                      # the owner's main device sending file commands
    ("client",),
    ("__init__", "__main__"),
)
LAYER = {name: n for n, names in enumerate(LAYERS) for name in names}


def sibling_imports(source: str) -> list[tuple[str, int, bool]]:
    """(sibling module, line, inside a function) for every import of a module of this package."""
    tree = ast.parse(source)
    in_function = {id(node) for fn in ast.walk(tree) if isinstance(fn, (ast.FunctionDef, ast.AsyncFunctionDef))
                   for node in ast.walk(fn)}
    found = []
    for node in ast.walk(tree):
        names = []
        if isinstance(node, ast.Import):
            names = [a.name.split(".")[1] if "." in a.name else "__init__"
                     for a in node.names if a.name.split(".")[0] == PACKAGE]
        elif isinstance(node, ast.ImportFrom):
            parts = (node.module or "").split(".") if node.level == 0 else [PACKAGE, *(node.module or "").split(".")]
            if parts[0] == PACKAGE:
                if len(parts) > 1 and parts[1]:
                    names = [parts[1]]
                else:  # "from . import x": x is a module, or a name the package itself exports
                    names = [a.name if a.name in LAYER or (PACKAGE_DIR / f"{a.name}.py").exists() else "__init__"
                             for a in node.names]
        found += [(name, node.lineno, id(node) in in_function) for name in names]
    return found


def violations(module: str, source: str) -> list[tuple[str, int, str]]:
    """(sibling, line, what is wrong) for each import that breaks the layering."""
    out = []
    for name, line, lazy in sibling_imports(source):
        if lazy:
            out.append((name, line, "function-level"))
        if name not in LAYER:
            out.append((name, line, "unknown"))
        elif name != module and LAYER[name] >= LAYER[module]:
            out.append((name, line, "same layer" if LAYER[name] == LAYER[module] else "above"))
    return out


def modules() -> dict[str, str]:
    return {p.stem: p.read_text(encoding="utf-8") for p in sorted(PACKAGE_DIR.glob("*.py"))}


def test_every_module_is_placed_in_exactly_one_layer():
    listed = [name for names in LAYERS for name in names]
    assert len(listed) == len(set(listed))
    assert set(modules()) == set(listed)


def test_modules_import_only_lower_layers_and_only_at_module_level():
    problems = []
    for module, source in modules().items():
        for name, line, what in violations(module, source):
            problems.append(f"{module}.py:{line} imports {name}: {what} (layer {LAYER.get(name)}, "
                            f"{module} is layer {LAYER[module]})")
    assert problems == [], "\n".join(problems)


@pytest.mark.parametrize("module,source,expected", [
    ("pairing", "import json\nfrom .owner import Owners\nfrom . import canonical\nfrom .errors import ApiError\n", []),
    ("state", "from .owner import Owners\n", [("owner", "above")]),
    ("owner", "from .remembered import std_b64\n", [("remembered", "same layer")]),
    ("relay", "from . import pairing\n", [("pairing", "above")]),
    ("canonical", "import devservice.state\n", [("state", "above")]),
    ("state", "from devservice.server import DevService\n", [("server", "above")]),
    ("server", "from . import spawn\n", [("__init__", "above")]),
    ("devices", "def f():\n    from .errors import ApiError\n", [("errors", "function-level")]),
    ("api", "class A:\n    async def f(self):\n        from . import state\n", [("state", "function-level")]),
    ("devices", "from .nosuch import x\n", [("nosuch", "unknown")]),
])
def test_checker_finds_each_kind_of_bad_import(module, source, expected):
    assert [(name, what) for name, _, what in violations(module, source)] == expected
