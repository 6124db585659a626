"""The reference of every built-in checker and fault, made from their own documentation texts
and parameter declarations.

    python -m korvale.reference > docs/reference.md

Each class documents its parameters in a section headed "params:" (or "params (...):"), one
entry per parameter, "key (type, optional...): meaning"; "(str, or other_key)" names a second key
for the same parameter. A built-in class declares its parameters once, as a table its section is
rendered from, and gives them as PARAMETERS (and their keys as PARAMETER_KEYS); for a checker or
fault of the user's own, the keys are read from that section. Either way they tell the command
line which parameter keys exist.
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
        "`asks_for_clarification`). Before the first run every parameter value is checked "
        "against the table under its checker or fault: a value of the wrong kind, or one the "
        "check would fail on, stops the run; a value outside the range the check judges with is "
        "warned about, and so is a parameter naming an agent the scenario does not declare.\n",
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
        f"{_parameter_table(instance)}"
        f"```text\n{doc}\n```\n"
    )


_KINDS = {"integer": "whole number", "fraction": "number", "text": "text", "mapping": "mapping",
          "truth": "true or false", "any": "any value", "list": "list"}


def _parameter_table(instance: Any) -> str:
    from korvale.parameters import declared

    records = declared(instance)
    if not records:
        return ""
    rows = ["| parameter | kind | default | judges with | |", "|---|---|---|---|---|"]
    for record in records:
        kind = _KINDS[record.kind]
        if record.kind == "list" and record.items != "any":
            kind += f" of {'text' if record.items == 'text' else 'mappings'}"
        notes = [note for note, on in (("required", record.mandatory),
                                       ("names an agent", record.names_agent)) if on]
        default = record.default_text.replace("|", "\\|")
        rows.append(f"| `{record.key}` | {kind} | {default} | {_range_text(record)} | "
                    f"{', '.join(notes)} |")
    return "\n".join(rows) + "\n\n"


def _range_text(record: Any) -> str:
    from korvale.parameters import bound_text

    low, high = record.minimum, record.maximum
    parts = []
    if low is not None:
        parts.append(f"{'more than' if record.minimum_open else 'at least'} {bound_text(low)}")
    if high is not None:
        parts.append(f"at most {bound_text(high)}")
    if not parts:
        return ""
    outside = "refused" if record.beyond == "refuse" else "warned"
    return f"{', '.join(parts)} (else {outside})"


if __name__ == "__main__":
    sys.stdout.write(render())
