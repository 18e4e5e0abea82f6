"""The layer check on small trees: a sound one passes, each kind of fault is named."""
from __future__ import annotations

import subprocess
from pathlib import Path

import pytest

CHECK = Path(__file__).with_name("check-layers")

README = """# X

## Layout

1. `base/` — lowest
2. `net/` — above base

## Other

3. `window/` — not part of the order: another section
"""

SOUND = {
    "README.md": README,
    "win7-client/CMakeLists.txt": "add_subdirectory(base)\n",
    "win7-client/base/CMakeLists.txt": "add_library(velkoran_base STATIC text.cpp)\n",
    "win7-client/base/text.hpp": "#pragma once\n",
    "win7-client/base/text.cpp":
        '#include "win7-client/base/text.hpp"\nnamespace velkoran::base {\n'
        'namespace velkoran::base::detail {\n',
    "win7-client/net/CMakeLists.txt":
        "add_library(velkoran_net STATIC tls.cpp)\n"
        "target_link_libraries(velkoran_net PUBLIC velkoran_base)  # not velkoran_window\n",
    "win7-client/net/tls.cpp":
        '#include "win7-client/base/text.hpp"\n#include "security/core/error.hpp"\n'
        '#include <windows.h>\n',
    "security/core/error.hpp": "#pragma once\n",
    "security/core/crypto/sha256.cpp": "#include <gcrypt.h>\n",
}


def run(tmp_path: Path, changes: dict[str, str | None]) -> subprocess.CompletedProcess:
    files = {**SOUND, **changes}
    for rel, text in files.items():
        if text is None:
            continue
        path = tmp_path / rel
        path.parent.mkdir(parents=True, exist_ok=True)
        path.write_text(text, encoding="utf-8")
    return subprocess.run([str(CHECK), str(tmp_path)], capture_output=True, text=True, check=False)


def test_sound_tree_passes(tmp_path):
    result = run(tmp_path, {})
    assert result.returncode == 0, result.stdout + result.stderr
    assert result.stdout == ""


@pytest.mark.parametrize("changes, fault", [
    ({"win7-client/base/text.cpp": '#include "win7-client/net/tls.hpp"\n'},
     "win7-client/base/text.cpp:1: includes win7-client/net/tls.hpp; net/ is above base/"),
    ({"win7-client/base/text_test.cpp": '\n# include "win7-client/net/fake_test.hpp"\n'},
     "win7-client/base/text_test.cpp:2: includes win7-client/net/fake_test.hpp; net/ is above base/"),
    ({"win7-client/base/CMakeLists.txt": "target_link_libraries(velkoran_base PUBLIC velkoran_net)\n"},
     "win7-client/base/CMakeLists.txt:1: uses velkoran_net; net/ is above base/"),
    ({"win7-client/net/tls.cpp": '#include "win7-client/window/layout.hpp"\n'},
     "win7-client/net/tls.cpp:1: includes win7-client/window/layout.hpp, which is in no listed folder"),
    ({"win7-client/window/layout.cpp": "\n"},
     "win7-client/window/: not in the README's layout order"),
    ({"win7-client/net/tls.cpp": None, "win7-client/net/CMakeLists.txt": None},
     "win7-client/net/: listed in the README but missing"),
    ({"win7-client/stray.cpp": "\n"},
     "win7-client/stray.cpp: source file outside every folder"),
    ({"win7-client/net/platform_tls_windows.cpp": "\n"},
     "win7-client/net/platform_tls_windows.cpp: file name repeats a prefix (platform_ or net_)"),
    ({"win7-client/net/net_socket.hpp": "\n"},
     "win7-client/net/net_socket.hpp: file name repeats a prefix (platform_ or net_)"),
    ({"security/core/error.hpp": '#include "win7-client/base/text.hpp"\n'},
     "security/core/error.hpp:1: includes win7-client/base/text.hpp, "
     "but the authority library is below win7-client"),
    ({"win7-client/net/tls.cpp": "#include <string>\n  #  include <gcrypt.h>\n"},
     "win7-client/net/tls.cpp:2: includes <gcrypt.h>, which only security/core/crypto/ may"),
    ({"security/core/protocol.cpp": "#include <gcrypt.h>\n"},
     "security/core/protocol.cpp:1: includes <gcrypt.h>, which only security/core/crypto/ may"),
    ({"tests/bench/sha256_file.cpp": "#include <gcrypt.h>\n"},
     "tests/bench/sha256_file.cpp:1: includes <gcrypt.h>, which only security/core/crypto/ may"),
    ({"win7-client/net/tls.cpp": "namespace velkoran::net {}\nnamespace velkoran::win {\n"},
     "win7-client/net/tls.cpp:2: namespace velkoran::win; net/ is velkoran::net"),
    ({"win7-client/net/tls.hpp": "namespace velkoran {\n"},
     "win7-client/net/tls.hpp:1: namespace velkoran; net/ is velkoran::net"),
    ({"win7-client/net/tls.hpp": "  namespace velkoran::network::x {\n"},
     "win7-client/net/tls.hpp:1: namespace velkoran::network::x; net/ is velkoran::net"),
    ({"README.md": "# X\n\n## Layout\n\nnothing numbered\n"},
     "README.md: the layout section lists no folders"),
])
def test_each_fault_is_named(tmp_path, changes, fault):
    result = run(tmp_path, changes)
    assert result.returncode == 1
    assert fault in result.stdout.splitlines(), result.stdout


def built(tmp_path: Path, folder: str, source: str) -> None:
    """One object of FOLDER as CMake lays it out under the build tree."""
    obj = tmp_path / "build" / "win7-client" / folder / "CMakeFiles" / f"velkoran_{folder}.dir" / "a.o"
    obj.parent.mkdir(parents=True, exist_ok=True)
    subprocess.run(["g++", "-c", "-x", "c++", "-", "-o", str(obj)], input=source, text=True,
                   check=True)


@pytest.mark.parametrize("base, net, fault", [
    # Declared in base, defined in net above it: no include shows the dependency.
    ("namespace velkoran::base { int state(); int use() { return state(); } }",
     "namespace velkoran::base { int state() { return 1; } }",
     "win7-client/base/: calls velkoran::base::state(), which net/ above it defines"),
    # Calling down, and calling what the system or a library defines, are sound.
    ("namespace velkoran::base { int state() { return 1; } }\nint puts(const char*);\n"
     "namespace velkoran::base { int say() { return puts(\"x\"); } }",
     "namespace velkoran::base { int state(); }\n"
     "namespace velkoran::net { int use() { return base::state(); } }",
     None),
])
def test_objects_show_a_definition_above_its_declaration(tmp_path, base, net, fault):
    run(tmp_path, {})
    built(tmp_path, "base", base)
    built(tmp_path, "net", net)
    result = subprocess.run([str(CHECK), str(tmp_path), "--objects", str(tmp_path / "build")],
                            capture_output=True, text=True, check=False)
    if fault is None:
        assert result.returncode == 0, result.stdout + result.stderr
    else:
        assert result.returncode == 1
        assert result.stdout.splitlines() == [fault]
