"""Base of every fault injector, and the fault registry keyed by `action`."""

from __future__ import annotations

from abc import ABC, abstractmethod
from typing import Any

from korvale._registry import Registry


class FaultInjector(ABC):
    """A stateless perturbation of one message, filed in `registry` under `action`."""

    @property
    @abstractmethod
    def action(self) -> str: ...

    @abstractmethod
    def apply(self, message: Any, params: dict) -> Any: ...


class _FaultRegistry(Registry[FaultInjector]):
    def actions(self) -> list[str]:
        return self.names()


registry = _FaultRegistry("action", "fault action")
