"""The parameters each built-in checker and fault declares, in one table per class (its
PARAMETERS): key or path, kind, default, range, whether the value names an agent. The checks
before a run, the unknown-key and agent-name warnings and the reference page all read them here.

A record's key is a key of `params`, or a path into one of its values: "flows[*].from" is the key
`from` of every entry of the list `flows`, "weights.ack" the key `ack` of the mapping `weights`.
"""

from __future__ import annotations

from typing import Any, Iterator

EVERY_ENTRY = "*"


def checker(name: str) -> Any:
    """The registered checker of that name, or None."""
    import korvale.properties  # noqa: F401  (fills the registry)
    from korvale.properties.base import registry

    return registry.get(name) if name in registry else None


def fault(action: str) -> Any:
    """The registered fault of that action, or None."""
    import korvale.faults  # noqa: F401  (fills the registry)
    from korvale.faults.base import registry

    return registry.get(action) if action in registry else None


def declared(instance: Any) -> tuple | None:
    """The parameter records of a checker or fault instance; None for one without a table (a
    class of the user's own)."""
    records = getattr(type(instance), "PARAMETERS", None)
    return records if isinstance(records, tuple) else None


def steps(key: str) -> tuple[str, ...]:
    """"flows[*].from" -> ("flows", "*", "from")."""
    return tuple(key.replace("[*]", "." + EVERY_ENTRY).split("."))


def found_at(value: Any, path: tuple[str, ...],
             where: tuple = ()) -> Iterator[tuple[tuple, Any]]:
    """(where, value) for each value present at `path` inside `value`; `where` holds the keys
    and list positions that lead to it."""
    if not path:
        yield where, value
        return
    step, rest = path[0], path[1:]
    if step == EVERY_ENTRY:
        if isinstance(value, list):
            for position, entry in enumerate(value):
                yield from found_at(entry, rest, where + (position,))
    elif isinstance(value, dict) and step in value:
        yield from found_at(value[step], rest, where + (step,))


def keyed_levels(records: tuple) -> dict[tuple[str, ...], list[str]]:
    """Each level of `params` whose keys are declared (the top, an entry of a list, a nested
    mapping), as its path, with those keys in declared order."""
    levels: dict[tuple[str, ...], list[str]] = {}
    for record in records:
        path = steps(record.key)
        levels.setdefault(path[:-1], []).append(path[-1])
    return levels


def shown_path(where: tuple) -> str:
    """("flows", 1, "to") -> "flows[2].to": keys joined by dots, list positions counted from 1."""
    text = ""
    for step in where:
        if isinstance(step, int):
            text += f"[{step + 1}]"
        else:
            text += f".{step}" if text else str(step)
    return text


def bound_text(number: float) -> str:
    """1.0 -> "1", 0.5 -> "0.5"."""
    return str(int(number)) if float(number).is_integer() else str(number)
