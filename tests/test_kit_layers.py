"""The kit's layers include only downward: search (text search and Unicode, no Python headers at
all) <- bind (Python-facing helpers) <- store (the trace data model) and pysource (reading Python
source), which do not include each other. kit/export.hpp, at the kit's root, is below them all."""

import re
from pathlib import Path

import pytest

KIT = Path(__file__).resolve().parents[1] / "src" / "kit"

# The layers each layer may include besides itself.
BELOW = {
    "search": set(),
    "bind": {"search"},
    "store": {"search", "bind"},
    "pysource": {"search", "bind"},
}
ROOT_HEADERS = {"export.hpp"}
INCLUDE = re.compile(r'^\s*#\s*include\s*([<"])([^">]+)[">]', re.MULTILINE)
PYTHON_HEADERS = re.compile(r"^(Python\.h|structmember\.h|nanobind/|pybind11/)")


def violations(kit: Path) -> list[str]:
    found = []
    for source in sorted(kit.rglob("*")):
        if source.suffix not in (".hpp", ".cpp"):
            continue
        where = source.relative_to(kit)
        layer = where.parts[0] if len(where.parts) > 1 else None
        for quote, header in INCLUDE.findall(source.read_text(encoding="utf-8")):
            if layer == "search" and PYTHON_HEADERS.match(header):
                found.append(f"{where}: the search layer includes Python's <{header}>")
            if quote != '"' or not header.startswith("kit/"):
                continue
            parts = Path(header).parts[1:]
            if not (kit.joinpath(*parts)).is_file():
                found.append(f"{where}: includes {header}, which the kit does not have")
            elif len(parts) == 1:
                if parts[0] not in ROOT_HEADERS:
                    found.append(f"{where}: includes {header}, outside every layer")
            elif layer is None:
                found.append(f"{where}: a root file includes {header}")
            elif parts[0] != layer and parts[0] not in BELOW[layer]:
                found.append(f"{where}: the {layer} layer includes {header}, above or beside it")
    return found


def tree(root: Path, files: dict[str, str]) -> Path:
    for name, text in files.items():
        path = root / name
        path.parent.mkdir(parents=True, exist_ok=True)
        path.write_text(text + "\n", encoding="utf-8")
    return root


def test_the_kit_includes_only_downward():
    assert KIT.is_dir()
    assert violations(KIT) == []


@pytest.mark.parametrize("files, expected", [
    ({"search/a.cpp": '#include "kit/bind/b.hpp"', "bind/b.hpp": ""},
     "search/a.cpp: the search layer includes kit/bind/b.hpp, above or beside it"),
    ({"bind/a.cpp": '#include "kit/store/b.hpp"', "store/b.hpp": ""},
     "bind/a.cpp: the bind layer includes kit/store/b.hpp, above or beside it"),
    ({"store/a.hpp": '#include "kit/pysource/b.hpp"', "pysource/b.hpp": ""},
     "store/a.hpp: the store layer includes kit/pysource/b.hpp, above or beside it"),
    ({"search/a.cpp": "#include <Python.h>"},
     "search/a.cpp: the search layer includes Python's <Python.h>"),
    ({"search/a.hpp": "#include <nanobind/nanobind.h>"},
     "search/a.hpp: the search layer includes Python's <nanobind/nanobind.h>"),
    ({"store/a.cpp": '#include "kit/event.hpp"', "event.hpp": ""},
     "store/a.cpp: includes kit/event.hpp, outside every layer"),
    ({"store/a.cpp": '#include "kit/store/gone.hpp"'},
     "store/a.cpp: includes kit/store/gone.hpp, which the kit does not have"),
], ids=["search-bind", "bind-store", "store-pysource", "search-python", "search-nanobind",
        "flat", "missing"])
def test_an_include_against_the_layers_is_found(tmp_path, files, expected):
    assert violations(tree(tmp_path, files)) == [expected]


def test_downward_includes_are_allowed(tmp_path):
    files = {
        "export.hpp": "",
        "search/s.hpp": '#include "kit/export.hpp"',
        "bind/b.hpp": '#include "kit/search/s.hpp"\n#include <nanobind/nanobind.h>',
        "store/t.cpp": '#include "kit/bind/b.hpp"\n#include "kit/search/s.hpp"',
        "pysource/p.cpp": '#include "kit/bind/b.hpp"\n#include "kit/pysource/q.hpp"',
        "pysource/q.hpp": "",
    }
    assert violations(tree(tmp_path, files)) == []
