"""The reference of every built-in checker and fault, made from their own documentation texts.

    python -m korvale.reference > docs/reference.md

Each class documents its parameters in a section headed "params:" (or "params (...):"), one
entry per parameter, "key (type, optional...): meaning"; "(str, or other_key)" names a second key
for the same parameter. A built-in class declares its keys once, as a table its section is
rendered from, and gives them as PARAMETER_KEYS; for a checker or fault of the user's own, the
keys are read from that section. Either way they tell the command line which parameter keys exist.
"""

from __future__ import annotations

import inspect
import re
import sys
from typing import Any

# A section header stands at the text's own margin; "params:" inside an example does not.
_HEADER = re.compile(r"^params\b[^:\n]*:\s*$")
_ENTRY = re.compile(r"^(\w+)\s*\(([^)]*)\)")
_SECOND_KEY = re.compile(r"^or (\w+)$")


def documented_parameters(doc: str | None) -> list[str] | None:
    """The parameter keys listed in the "params:" section of `doc`, in their order; None when
    the text has no such section."""
    lines = inspect.cleandoc(doc or "").splitlines()
    for position, line in enumerate(lines):
        if _HEADER.match(line):
            return _entries(lines[position + 1:])
    return None


def _entries(lines: list[str]) -> list[str]:
    keys: list[str] = []
    entry_indent = None
    for line in lines:
        if not line.strip():
            continue
        indent = len(line) - len(line.lstrip())
        if indent == 0:
            break
        if entry_indent is None:
            entry_indent = indent
        if indent != entry_indent:
            continue  # a continuation line or a nested key
        entry = _ENTRY.match(line.strip())
        if entry:
            keys.append(entry.group(1))
            for part in entry.group(2).split(","):
                second = _SECOND_KEY.match(part.strip())
                if second:
                    keys.append(second.group(1))
    return keys


def checkers() -> dict[str, Any]:
    """Every built-in checker by key, sorted by key."""
    import korvale.properties  # noqa: F401  (fills the registry)
    from korvale.properties.base import registry

    return _built_in(registry, "korvale.properties.")


def faults() -> dict[str, Any]:
    """Every built-in fault injector by action, sorted by action."""
    import korvale.faults  # noqa: F401  (fills the registry)
    from korvale.faults.base import registry

    return _built_in(registry, "korvale.faults.")


def _built_in(registry: Any, package: str) -> dict[str, Any]:
    entries = {key: registry.get(key) for key in registry.names()}
    return {key: item for key, item in entries.items()
            if type(item).__module__.startswith(package)}


def parameter_keys(instance: Any) -> list[str] | None:
    declared = getattr(type(instance), "PARAMETER_KEYS", None)
    if isinstance(declared, tuple):
        return list(declared)
    return documented_parameters(type(instance).__doc__)


def render() -> str:
    """The Markdown text of docs/reference.md."""
    parts = [
        "# Checkers and faults\n",
        "Generated from the modules' own documentation texts by "
        "`python -m korvale.reference > docs/reference.md`; do not edit by hand.\n",
        "An assertion names a checker by its key, with its parameters under `params`; an "
        "`inject` entry names a fault by its action, with `at_turn`, `target` and `params`. "
        "A checker that judges nothing passes with a details text ending \"check skipped.\", "
        "which `korvale run` shows as SKIP: its mandatory parameters are missing, or the trace "
        "holds nothing to judge (fewer messages than `no_deadlock` looks back over, fewer than "
        "three state snapshots for `no_memory_wipe`, no message of the agent for "
        "`dialogue_grade`, an ambiguity trigger the agent never received for "
        "`asks_for_clarification`). Parameters that name agents are checked against the "
        "scenario's agents: a name it does not declare is warned about.\n",
        "## Checkers\n",
        _index(checkers()),
    ]
    parts += [_section(key, instance) for key, instance in checkers().items()]
    parts += ["## Faults\n", _index(faults())]
    parts += [_section(key, instance) for key, instance in faults().items()]
    return "\n".join(parts)


def _index(entries: dict[str, Any]) -> str:
    rows = ["| key | what it does |", "|---|---|"]
    for key, instance in entries.items():
        rows.append(f"| [`{key}`](#{key}) | {_summary(type(instance).__doc__)} |")
    return "\n".join(rows) + "\n"


def _summary(doc: str | None) -> str:
    return (doc or "").strip().splitlines()[0].replace("|", "\\|") if doc and doc.strip() else ""


def _section(key: str, instance: Any) -> str:
    cls = type(instance)
    doc = (cls.__doc__ or "").strip()
    keys = parameter_keys(instance)
    listed = ", ".join(f"`{name}`" for name in keys) if keys else "none documented"
    return (
        f"### {key}\n\n"
        f"`{cls.__module__}.{cls.__name__}`. Parameter keys: {listed}.\n\n"
        f"```text\n{doc}\n```\n"
    )


if __name__ == "__main__":
    sys.stdout.write(render())
