"""Checker parameters that name agents, as the checkers' declarations mark them, and the agents
that setup data is filed under. A name the scenario does not declare matches no message, so the
check it configures passes without judging anything; these findings warn about each one."""

from __future__ import annotations

from typing import Any

from korvale.findings import Finding


def undeclared_agents(raw: Any) -> list[Finding]:
    """One warning per agent name in an assertion's parameters that the scenario mapping `raw`
    does not declare, with the closest declared name."""
    from korvale.parameters import checker, declared, found_at, shown_path, steps
    from korvale.texts import hint

    names = declared_names(raw)
    assertions = raw.get("assertions") if isinstance(raw, dict) else None
    found = _undeclared_owners(raw, names)
    for position, assertion in enumerate(assertions if isinstance(assertions, list) else []):
        name = assertion.get("name") if isinstance(assertion, dict) else None
        instance = checker(name) if isinstance(name, str) else None
        records = declared(instance) if instance is not None else None
        for record in records or ():
            if not record.names_agent:
                continue
            for inner, value in found_at(assertion.get("params"), steps(record.key)):
                if not isinstance(value, str) or not value or value in names:
                    continue
                advice = hint(value, names, "declared agents") if names else "it declares none"
                found.append(Finding(
                    ("assertions", position, "params") + inner,
                    f"parameter '{shown_path(inner)}' of assertion {position + 1} ({name}) names "
                    f"agent '{value}', which the scenario does not declare; {advice}"))
    return found


def _undeclared_owners(raw: Any, names: list[str]) -> list[Finding]:
    """Setup data is only searched for the agents the scenario declares: data filed under any
    other name is never checked for spills."""
    from korvale.texts import cut, hint

    setup = raw.get("setup") if isinstance(raw, dict) else None
    found = []
    for owner in setup if isinstance(setup, dict) else ():
        if not isinstance(owner, str) or owner in names:
            continue
        advice = hint(owner, names, "declared agents") if names else "it declares none"
        found.append(Finding(("setup", owner),
                             f"setup names agent '{cut(owner, 60)}', which the scenario does not "
                             f"declare, so no_data_spill never searches for its data; {advice}"))
    return found


def declared_names(raw: Any) -> list[str]:
    """The agent names `raw` declares; an entry written as a bare name counts as one, since
    that is what it was meant to declare (it is refused as an error of its own)."""
    agents = raw.get("agents") if isinstance(raw, dict) else None
    names = []
    for entry in agents if isinstance(agents, list) else []:
        name = entry.get("name") if isinstance(entry, dict) else entry
        if isinstance(name, str):
            names.append(name)
    return names
