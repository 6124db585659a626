"""Keys of a scenario file that nothing reads. The scenario model drops them without a word and
stored files may rely on that, so they still load; these texts warn about each one with the
closest known key."""

from __future__ import annotations

from typing import Any, Iterable

from korvale.texts import cut, hint


def unknown_key_warnings(raw: Any, source: str) -> list[str]:
    """One text per unknown key of the scenario mapping `raw` read from file `source`: top-level
    keys, keys of agents, inject and assertion entries, and parameter keys of checkers and
    faults (as their documentation lists them)."""
    from korvale.scenario import AgentConfig, FaultConfig, PropertyConfig, ScenarioConfig

    found = _unknown(raw, ScenarioConfig.model_fields, "the scenario")
    for position, entry in _entries(raw, "agents"):
        found += _unknown(entry, AgentConfig.model_fields, f"agent {position}")
    for position, entry in _entries(raw, "inject"):
        where = f"inject entry {position}"
        found += _unknown(entry, FaultConfig.model_fields, where)
        found += _unknown_parameters(entry, "action", _fault_keys, where)
    for position, entry in _entries(raw, "assertions"):
        where = f"assertion {position}"
        found += _unknown(entry, PropertyConfig.model_fields, where)
        found += _unknown_parameters(entry, "name", _checker_keys, where)
    return [f"{source}: {text}" for text in found]


def _entries(raw: Any, field: str) -> Iterable[tuple[int, dict]]:
    entries = raw.get(field) if isinstance(raw, dict) else None
    if not isinstance(entries, list):
        return []
    return [(position, entry) for position, entry in enumerate(entries, start=1)
            if isinstance(entry, dict)]


def _unknown(mapping: Any, known: Iterable[str], where: str, kind: str = "key") -> list[str]:
    if not isinstance(mapping, dict):
        return []
    known = list(known)
    return [f"unknown {kind} {_quoted(key)} in {where}; {hint(key, known)}"
            for key in mapping if key not in known]


def _unknown_parameters(entry: dict, key_field: str, lookup, where: str) -> list[str]:
    key = entry.get(key_field)
    known = lookup(key) if isinstance(key, str) else None
    if known is None:
        return []
    return _unknown(entry.get("params"), known, f"{where} ({key})", "parameter")


def _quoted(key: Any) -> str:
    return f"'{cut(key, 60)}'" if isinstance(key, str) else cut(repr(key), 60)


def _checker_keys(name: str) -> list[str] | None:
    import korvale.properties  # noqa: F401  (fills the registry)
    from korvale.properties.base import registry

    return _documented_keys(registry, name)


def _fault_keys(action: str) -> list[str] | None:
    import korvale.faults  # noqa: F401  (fills the registry)
    from korvale.faults.base import registry

    return _documented_keys(registry, action)


def _documented_keys(registry: Any, key: str) -> list[str] | None:
    from korvale.reference import parameter_keys

    return parameter_keys(registry.get(key)) if key in registry else None
