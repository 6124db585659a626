"""What the checks of a scenario file found: each finding names the place in the document
(keys and list positions from the top) and says what is wrong there, as an error that stops the
run or a warning."""

from __future__ import annotations

from dataclasses import dataclass


@dataclass(frozen=True)
class Finding:
    where: tuple
    text: str
    error: bool = False
