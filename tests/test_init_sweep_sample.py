"""A sample of tests/init_sweep.py: `korvale init` on the command line over a few files of the
running interpreter's library that once broke it or that hold odd encodings and syntax errors.
The whole sweep runs as a script (see its docstring)."""

import sysconfig
from pathlib import Path

import pytest

from init_sweep import AGENT_LINES, run_batch

LIBRARY = Path(sysconfig.get_path("stdlib"))
# Relative to the library; the patterns that match nothing on one version are left out there.
SAMPLE = [
    "__future__.py",
    "test/bad_coding*.py",
    "test/tokenizedata/bad_coding*.py",
    "test/badsyntax_*.py",
    "test/tokenizedata/badsyntax_*.py",
    "test/encoded_modules/module_*.py",
    "test/test_patma.py",
    "test/test_grammar.py",
]


def sample_files():
    return [
        (path, str(path.relative_to(LIBRARY)))
        for pattern in SAMPLE for path in sorted(LIBRARY.glob(pattern))[:4]
    ]


@pytest.mark.parametrize("framework", sorted(AGENT_LINES))
def test_init_reads_a_sample_of_the_standard_library(framework):
    files = sample_files()
    assert files, f"no sample files found in {LIBRARY}"
    assert run_batch(files, framework, 0) == []
