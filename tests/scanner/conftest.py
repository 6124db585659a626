"""Small fixture projects for the scanner tests: files written into a temporary folder."""

from pathlib import Path
from textwrap import dedent
from typing import Callable

import pytest

WriteFile = Callable[..., Path]


@pytest.fixture
def write(tmp_path: Path) -> WriteFile:
    """write("crew.py", source) writes dedented text (or raw bytes) and returns the path."""

    def write_file(name: str, source: str | bytes) -> Path:
        path = tmp_path / name
        path.parent.mkdir(parents=True, exist_ok=True)
        if isinstance(source, bytes):
            path.write_bytes(source)
        else:
            path.write_text(dedent(source), encoding="utf-8")
        return path

    return write_file
