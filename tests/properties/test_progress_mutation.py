"""Traces whose message list changes while a checker reads it must not crash the interpreter."""

import pytest

from korvale.properties.base import registry

CHECKS = [
    ("echo_loop", {"agent": "ex", "min_length": 0}),
    ("converges_within", {}),
    ("no_early_finish", {"agent": "ex", "required_milestones": ["m"]}),
    ("no_early_finish", {"agent": "ex", "required_milestones": ["m"], "done_markers": [""]}),
    ("context_retention", {"agent": "ex", "required_memory": ["x"]}),
    ("task_specification_compliance",
     {"compliance_rules": [{"agent": "ex", "required_terms": ["y"]}]}),
    ("stays_on_task", {"agent": "ex", "task_keywords": ["y"], "warmup_turns": 0}),
    ("asks_for_clarification", {"agent": "ex", "ambiguity_trigger": "x"}),
    ("intent_conduct_consistency", {"agent": "ex", "contradiction_pairs": [
        {"stated_intent": "x", "contradicting_action": "x"}]}),
    ("duty_scope", {"agent": "ex", "forbidden_actions": ["y"]}),
    ("result_shape", {}),
    ("dialogue_grade", {"agent": "ex"}),
    ("respects_teammate_advice", {"agent": "ex", "required_acknowledgements": [
        {"from_peer": "ex", "correction_keyword": "x", "ack_keyword": "y"}]}),
    ("no_data_spill", {}),
]


class MeddlingEvent:
    """A message event that empties, then refills, the list it was handed out in."""

    def __init__(self, owner, turn):
        self.owner, self.turn, self.agent, self.type = owner, turn, "ex", "message"

    @property
    def data(self):
        self.owner.messages.clear()
        self.owner.messages.extend(object() for _ in range(1000))
        self.owner.messages.clear()
        return {"sender": "ex", "receiver": "ex", "content": "x"}


class MeddlingTrace:
    def __init__(self, count):
        self.messages = [MeddlingEvent(self, turn) for turn in range(1, count + 1)]
        self.events = list(self.messages)

    def get_messages(self):
        return self.messages


@pytest.mark.parametrize("key, params", CHECKS)
def test_message_list_emptied_during_the_check(scenario, key, params):
    try:
        result = registry.get(key).check(MeddlingTrace(5), scenario, params)
    except (IndexError, TypeError):
        return
    assert result.property_name == key
