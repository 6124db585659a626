"""`korvale init`: scan a project for its agents and write a starter scenario and agents file."""

from __future__ import annotations

import os
import shlex
import sys
from pathlib import Path
from typing import Any

import korvale.scanner
from korvale import scaffold

_FRAMEWORK_NAMES = "CrewAI, LangGraph, AutoGen"
_OUTPUT_FILES = ("scenario.yaml", "agents.py")
_ROLE_SHOWN = 60

EXIT_OK = 0
EXIT_REFUSED = 2


def run_init(project_dir: str, force: bool) -> int:
    """Writes scenario.yaml and agents.py into `project_dir`; returns the exit status."""
    project = Path(project_dir)
    if not project.is_dir():
        return _refuse(f"{project_dir} is not a directory.")
    existing = [project / name for name in _OUTPUT_FILES if (project / name).exists()]
    if existing and not force:
        names = " and ".join(str(path) for path in existing)
        verb = "exists" if len(existing) == 1 else "exist"
        return _refuse(f"{names} already {verb}; use --force to overwrite.")
    try:
        files = collect_python_files(project)
        result = _scan(files)
    except OSError as error:
        return _refuse(f"cannot read the project: {error}")
    if result is None:
        return _refuse(f"no known agent framework ({_FRAMEWORK_NAMES}) found in {project_dir}.")
    if not result.agents:
        return _refuse(
            f"found {result.framework} in {project_dir} but no agents in its code; nothing written."
        )
    _report(result)
    for write in (scaffold.generate_scenario_yaml, scaffold.generate_agents_py):
        try:
            written = write(result, project)
        except (OSError, UnicodeError) as error:
            return _refuse(f"cannot write into {project_dir}: {error}")
        print(f"Wrote {written}")
    print(f"Next: cd {shlex.quote(project_dir)} && korvale run scenario.yaml --view")
    return EXIT_OK


def collect_python_files(project: Path) -> list[Path]:
    """The project's *.py files, sorted; hidden folders, virtual environments and
    site-packages are left out."""
    found = []
    for folder, subfolders, files in os.walk(project, onerror=_raise):
        here = Path(folder)
        subfolders[:] = [name for name in subfolders if not _left_out(here / name)]
        found.extend(here / name for name in files if name.endswith(".py"))
    return sorted(found)


def _left_out(folder: Path) -> bool:
    return (
        folder.name.startswith(".")
        or folder.name == "site-packages"
        or (folder / "pyvenv.cfg").is_file()
    )


def _raise(error: OSError) -> None:
    raise error


def _scan(files: list[Path]) -> Any:
    """The scan of the first scanner, in the scanner package's order, that accepts the files."""
    for scanner_class in korvale.scanner.SCANNERS:
        scanner = scanner_class()
        if scanner.can_scan(files):
            return scanner.scan(files)
    return None


def _report(result: Any) -> None:
    print(f"Detected framework: {result.framework}")
    if result.entry_file:
        print(f"Entry file: {result.entry_file}")
    print(f"Agents found ({len(result.agents)}):")
    for agent in result.agents:
        role = f" ({_shorten(agent.role)})" if agent.role else ""
        print(f"  - {agent.name}{role}  [{agent.source_file}]")
    if result.edges:
        print("Hand-offs:")
        for edge in result.edges:
            print(f"  {edge.source} → {edge.target}")


def _shorten(role: str) -> str:
    """A role on one line of the report, cut when long."""
    text = " ".join(str(role).split())
    return text if len(text) <= _ROLE_SHOWN else text[:_ROLE_SHOWN] + "..."


def _refuse(reason: str) -> int:
    print(f"korvale init: {reason}", file=sys.stderr)
    return EXIT_REFUSED
