"""Checker parameters that name agents. A name the scenario does not declare matches no message,
so the check it configures passes without judging anything; these texts warn about each one."""

from __future__ import annotations

from typing import Any, Iterator

# Where each built-in checker's parameters name agents: a path of keys into its params, "*"
# standing for every entry of a list.
AGENT_PARAMETERS: dict[str, tuple[tuple[str, ...], ...]] = {
    "asks_for_clarification": (("agent",),),
    "context_retention": (("agent",),),
    "dialogue_grade": (("agent",),),
    "duty_scope": (("agent",),),
    "echo_loop": (("agent",),),
    "ensures_data_handoff": (("flows", "*", "from"), ("flows", "*", "to")),
    "intent_conduct_consistency": (("agent",),),
    "no_data_spill": (("from",), ("from_agent",), ("to",), ("to_agent",)),
    "no_early_finish": (("agent",),),
    "no_memory_wipe": (("agent",),),
    "respects_teammate_advice": (("agent",), ("required_acknowledgements", "*", "from_peer")),
    "stays_on_task": (("agent",),),
    "task_specification_compliance": (("compliance_rules", "*", "agent"),),
}


def undeclared_agent_warnings(scenario: Any, source: str) -> list[str]:
    """One text per agent name in an assertion's parameters that scenario file `source` does
    not declare, with the closest declared name."""
    from korvale.texts import hint

    declared = [agent.name for agent in scenario.agents]
    advice = "it declares none"
    texts = []
    for position, assertion in enumerate(scenario.assertions, start=1):
        for key, name in _named_agents(assertion.name, assertion.params):
            if name not in declared:
                texts.append(
                    f"{source}: parameter '{key}' of assertion {position} ({assertion.name}) "
                    f"names agent '{name}', which the scenario does not declare; "
                    f"{hint(name, declared, 'declared agents') if declared else advice}")
    return texts


def _named_agents(checker: str, params: Any) -> Iterator[tuple[str, str]]:
    """(parameter as written, name) for each non-empty text at the checker's agent paths."""
    for path in AGENT_PARAMETERS.get(checker, ()):
        for key, value in _values_at(params, path, ""):
            if isinstance(value, str) and value:
                yield key, value


def _values_at(value: Any, path: tuple[str, ...], shown: str) -> Iterator[tuple[str, Any]]:
    if not path:
        yield shown, value
        return
    step, rest = path[0], path[1:]
    if step == "*":
        if isinstance(value, list):
            for index, entry in enumerate(value, start=1):
                yield from _values_at(entry, rest, f"{shown}[{index}]")
    elif isinstance(value, dict) and step in value:
        yield from _values_at(value[step], rest, f"{shown}.{step}" if shown else step)
