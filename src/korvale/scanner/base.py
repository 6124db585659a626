"""Base of the framework scanners, and the records in which a scan travels to the scaffold."""

from __future__ import annotations

from abc import ABC, abstractmethod
from dataclasses import dataclass, field

# Project files larger than this are not read: no source file of an agent project comes near it,
# and a scan must not read a device or a generated data dump whole.
MAX_SOURCE_BYTES = 2 * 1024 * 1024


class ScanWarning(UserWarning):
    """A project file that a scan set aside, and why."""


@dataclass(kw_only=True)
class AgentInfo:
    """One agent found by a scan."""

    name: str
    role: str = ""
    framework: str
    source_file: str
    variable_name: str
    extra: dict[str, str] = field(default_factory=dict)


@dataclass(kw_only=True)
class EdgeInfo:
    """One directed hand-off from the agent `source` to the agent `target`."""

    source: str
    target: str


@dataclass(kw_only=True)
class ScanResult:
    """What a scan found in a project: agents in discovery order, hand-offs, the entry file."""

    framework: str
    agents: list[AgentInfo]
    edges: list[EdgeInfo] = field(default_factory=list)
    entry_file: str = ""
    raw_imports: list[str] = field(default_factory=list)


class FrameworkScanner(ABC):
    """Finds the agents of one framework's projects in their Python source."""

    @property
    @abstractmethod
    def framework_name(self) -> str: ...

    @abstractmethod
    def can_scan(self, python_files: list) -> bool: ...

    @abstractmethod
    def scan(self, python_files: list) -> ScanResult: ...
