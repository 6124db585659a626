"""Every registered checker with parameters that make it read the trace, for tests that run
one trace through all of them. Agents "a" and "b"; the texts looked for are "x" and "y"."""

from __future__ import annotations

from korvale.properties.base import registry
from korvale.scenario import ScenarioConfig

AGENTS = ("a", "b")

CHECKS = [
    ("asks_for_clarification", {"agent": "a", "ambiguity_trigger": "x"}),
    ("context_retention", {"agent": "a", "required_memory": ["x"],
                           "contradiction_pairs": [{"received": "x", "responded": "y"}]}),
    ("converges_within", {"max_turns": 50}),
    ("dialogue_grade", {"agent": "a"}),
    ("duty_scope", {"agent": "a", "forbidden_actions": ["y"]}),
    ("echo_loop", {"agent": "a", "max_repeats": 1, "min_length": 1}),
    ("ensures_data_handoff", {"flows": [{"from": "a", "to": "b", "value": "x"}]}),
    ("intent_conduct_consistency", {"agent": "a", "contradiction_pairs": [
        {"stated_intent": "x", "contradicting_action": "y"}]}),
    ("no_data_spill", {}),
    ("no_deadlock", {"lookback": 2}),
    ("no_early_finish", {"agent": "a", "required_milestones": ["x"]}),
    ("no_memory_wipe", {"agent": "a"}),
    ("respects_teammate_advice", {"agent": "a", "required_acknowledgements": [
        {"from_peer": "b", "correction_keyword": "x", "ack_keyword": "y"}]}),
    ("result_shape", {}),
    ("stays_on_task", {"agent": "a", "task_keywords": ["x"]}),
    ("task_specification_compliance", {"compliance_rules": [
        {"agent": "a", "required_terms": ["x"]}]}),
]


def scenario() -> ScenarioConfig:
    return ScenarioConfig(name="every check", agents=[{"name": n} for n in AGENTS], turns=50,
                          setup={"a": {"key": "x secret"}, "b": {"key": "y secret"}})


def outcome(name: str, params: dict, trace, config: ScenarioConfig):
    """What one check gives: (passed, details, evidence turns, turn), or the error's type and
    text."""
    try:
        result = registry.get(name).check(trace, config, params)
    except Exception as error:  # every error is an outcome to compare here
        return (type(error).__name__, str(error))
    evidence = None if result.evidence is None else [repr(e.turn) for e in result.evidence]
    return (result.passed, result.details, evidence, repr(result.turn))
