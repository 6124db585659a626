import re
import subprocess
import sys
import textwrap
from pathlib import Path

import pytest

import korvale.properties
import korvale.scenario
import korvale.trace
from korvale.properties.base import registry


def test_deliverables_are_compiled_modules():
    assert korvale.scenario.__file__.endswith(".so")
    assert korvale.properties.deadlock.__file__.endswith(".so")
    assert "no_deadlock" in registry.names()


@pytest.mark.skipif(not Path("/proc/self/maps").exists(), reason="needs /proc (Linux)")
def test_one_kit_and_one_binding_core_per_process():
    """Every module on the shared kit finds the kit and the binding core installed beside the
    package, and the process holds one copy of each."""
    script = textwrap.dedent("""
        import korvale.faults, korvale.properties, korvale.trace
        print("\\n".join(line.split()[-1] for line in open("/proc/self/maps")
                         if line.rstrip().endswith(".so")))
    """)
    done = subprocess.run([sys.executable, "-c", script], capture_output=True, text=True)
    assert done.returncode == 0, done.stderr
    loaded = set(done.stdout.split())
    beside_modules = Path(korvale.trace.__file__).resolve().parent
    for library in ("libkorvale_kit.so", "libkorvale_nanobind.so"):
        copies = {path for path in loaded if Path(path).name == library}
        assert len(copies) == 1, copies
        assert Path(copies.pop()).parent.resolve() == beside_modules


def test_no_source_reaches_into_nanobind_s_private_namespace():
    """The build takes any nanobind 3.x, so the kit and the modules use only its public API: a
    later 3.x may change what its detail namespace holds."""
    src = Path(__file__).resolve().parents[1] / "src"
    private = re.compile(r"\b(nb|nanobind)::detail\b")
    found = [f"{path.relative_to(src)}:{number}"
             for path in sorted(src.rglob("*.[ch]pp"))
             for number, line in enumerate(path.read_text(encoding="utf-8").splitlines(), 1)
             if private.search(line)]
    assert found == []
