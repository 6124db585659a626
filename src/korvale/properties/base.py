"""Base of every property checker, the result record, and the checker registry."""

from __future__ import annotations

from abc import ABC, abstractmethod
from dataclasses import dataclass
from typing import Any

from korvale._registry import Registry


@dataclass(kw_only=True)
class PropertyResult:
    """The verdict of one checker on one trace. Always truthy, whether passed or not."""

    property_name: str
    passed: bool
    details: str
    evidence: list | None = None
    turn: int | None = None


class PropertyChecker(ABC):
    """A stateless judge of one property of a trace, filed in `registry` under `name`."""

    @property
    @abstractmethod
    def name(self) -> str: ...

    @abstractmethod
    def check(self, trace: Any, scenario: Any, params: dict) -> PropertyResult: ...


registry: Registry[PropertyChecker] = Registry("name", "property checker")
