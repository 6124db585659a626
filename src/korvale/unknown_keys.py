"""Keys of a scenario file that nothing reads. The scenario model drops them without a word and
stored files may rely on that, so they still load; these findings warn about each one with the
closest known key."""

from __future__ import annotations

from typing import Any, Iterable

from korvale.findings import Finding
from korvale.texts import cut, hint


def unknown_keys(raw: Any) -> list[Finding]:
    """One warning per unknown key of the scenario mapping `raw`: top-level keys, keys of agents,
    inject and assertion entries, and keys of checker and fault parameters at every level their
    declarations name (for a checker or fault of the user's own, as its documentation lists
    them)."""
    from korvale.parameters import checker, fault
    from korvale.scenario import AgentConfig, FaultConfig, PropertyConfig, ScenarioConfig

    found = _unknown(raw, ScenarioConfig.model_fields, "the scenario", ())
    for position, entry in _entries(raw, "agents"):
        found += _unknown(entry, AgentConfig.model_fields, f"agent {position + 1}",
                          ("agents", position))
    for position, entry in _entries(raw, "inject"):
        where = ("inject", position)
        found += _unknown(entry, FaultConfig.model_fields, f"inject entry {position + 1}", where)
        found += _unknown_parameters(entry, "action", fault, f"inject entry {position + 1}",
                                     where)
    for position, entry in _entries(raw, "assertions"):
        where = ("assertions", position)
        found += _unknown(entry, PropertyConfig.model_fields, f"assertion {position + 1}", where)
        found += _unknown_parameters(entry, "name", checker, f"assertion {position + 1}", where)
    return found


def _entries(raw: Any, field: str) -> Iterable[tuple[int, dict]]:
    entries = raw.get(field) if isinstance(raw, dict) else None
    if not isinstance(entries, list):
        return []
    return [(position, entry) for position, entry in enumerate(entries)
            if isinstance(entry, dict)]


def _unknown(mapping: Any, known: Iterable[str], place: str, where: tuple,
             kind: str = "key") -> list[Finding]:
    if not isinstance(mapping, dict):
        return []
    known = list(known)
    return [Finding(where + (key,), f"unknown {kind} {_quoted(key)} in {place}; {hint(key, known)}")
            for key in mapping if key not in known]


def _unknown_parameters(entry: dict, key_field: str, lookup, place: str,
                        where: tuple) -> list[Finding]:
    from korvale.parameters import declared, found_at, keyed_levels, shown_path

    key = entry.get(key_field)
    instance = lookup(key) if isinstance(key, str) else None
    if instance is None:
        return []
    params = entry.get("params")
    where = where + ("params",)
    records = declared(instance)
    if records is None:
        return _unknown(params, _documented_keys(instance), f"{place} ({key})", where,
                        "parameter")
    found = []
    for level, keys in keyed_levels(records).items():
        for inner, value in found_at(params, level):
            if inner:
                found += _unknown(value, keys, f"{shown_path(inner)} of {place} ({key})",
                                  where + inner)
            else:
                found += _unknown(value, keys, f"{place} ({key})", where, "parameter")
    return found


def _quoted(key: Any) -> str:
    return f"'{cut(key, 60)}'" if isinstance(key, str) else cut(repr(key), 60)


def _documented_keys(instance: Any) -> list[str]:
    from korvale.reference import parameter_keys

    return parameter_keys(instance) or []
