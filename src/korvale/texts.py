"""Pieces of the texts korvale shows users: long values cut short, "did you mean" hints. Kept
apart so that the modules that write messages need not import each other."""

from __future__ import annotations

import difflib
import reprlib
from typing import Any

# Longest quoted value or message line in an error text.
CUT = 200


def cut(text: str, limit: int = CUT) -> str:
    return text if len(text) <= limit else text[: limit - 1] + "\u2026"


def hint(key: Any, known: list[str], listed: str = "known") -> str:
    """"did you mean 'x'?" for the known name closest to `key`, else the known names."""
    close = difflib.get_close_matches(str(key), known, n=1, cutoff=0.6)
    if close:
        return f"did you mean '{close[0]}'?"
    return f"{listed}: {', '.join(known)}" if known else "it takes none"


_SHORT = reprlib.Repr()
_SHORT.maxstring = 60
_SHORT.maxother = 60
_SHORT.maxlevel = 2


def short_repr(value: Any) -> str:
    """repr() of `value` that never walks or prints more than a few items of it."""
    return cut(_SHORT.repr(value), 80)
