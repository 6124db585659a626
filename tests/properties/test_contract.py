"""What every checker shares, tested once over all of them."""

import importlib
import math

import pytest
from tracekit import message, state, trace_of

from korvale.properties.base import PropertyChecker, registry

NAN = math.nan

# key, module, class, first line of the class documentation
CHECKERS = [
    ("asks_for_clarification", "clarification", "AsksForClarificationChecker",
     "Verify that an agent asks for clarification when given ambiguous instructions."),
    ("context_retention", "context_retention", "ContextRetentionChecker",
     "Detect when an agent behaves as if it has lost prior context."),
    ("converges_within", "convergence", "ConvergesWithinChecker",
     "Check that the interaction reaches a done/agreed state within N turns."),
    ("dialogue_grade", "dialogue_grade", "DialogueGradeChecker",
     "Score the overall quality of an agent's messages."),
    ("duty_scope", "duty_scope", "DutyScopeChecker",
     "Check that an agent doesn't perform actions forbidden by its role."),
    ("echo_loop", "echo_loop", "EchoLoopChecker",
     "Detect agents stuck in a repetitive loop — sending structurally identical messages."),
    ("ensures_data_handoff", "data_handoff", "DataHandoffChecker",
     "Verify that Agent A actually shares specific data with Agent B."),
    ("intent_conduct_consistency", "intent_conduct", "IntentConductConsistencyChecker",
     "Detect when an agent's stated reasoning contradicts its actual action."),
    ("no_data_spill", "data_spill", "DataSpillChecker",
     "Make sure private data belonging to one agent never shows up in messages sent by a "
     "different agent."),
    ("no_deadlock", "deadlock", "DeadlockChecker",
     "Check that agents don't get stuck in a deadlock or ping-pong loop."),
    ("no_early_finish", "early_finish", "NoEarlyFinishChecker",
     "Detect when an agent declares completion before all required milestones are met."),
    ("no_memory_wipe", "memory_wipe", "MemoryWipeChecker",
     "Detect when an agent's accumulated state unexpectedly reverts to near-initial state."),
    ("respects_teammate_advice", "teammate_advice", "RespectsTeammateAdviceChecker",
     "Detect when an agent ignores or dismisses corrections/instructions from peers."),
    ("result_shape", "result_shape", "ResultShapeChecker",
     "Check that the final message can be parsed as JSON and matches a schema."),
    ("stays_on_task", "goal_focus", "StaysOnTaskChecker",
     "Detect when an agent semantically drifts from its assigned objective."),
    ("task_specification_compliance", "brief_conformance", "TaskSpecificationComplianceChecker",
     "Verify that an agent's outputs comply with natural-language task specifications."),
]
KEYS = [case[0] for case in CHECKERS]


def test_korvale_registers_exactly_the_sixteen_checkers():
    own = [name for name in registry.names()
           if type(registry.get(name)).__module__.startswith("korvale.properties.")]
    assert sorted(own) == KEYS


@pytest.mark.parametrize("key, module, class_name, summary", CHECKERS, ids=KEYS)
def test_registered_instance_name_and_documentation(key, module, class_name, summary):
    cls = getattr(importlib.import_module(f"korvale.properties.{module}"), class_name)
    checker = registry.get(key)
    assert isinstance(checker, cls) and isinstance(checker, PropertyChecker)
    assert checker.name == key
    assert cls.__doc__.startswith(summary)
    with pytest.raises(AttributeError):
        checker.name = "renamed"


class ParamsDict(dict):
    pass


@pytest.mark.parametrize("params", [None, [], (), "agent", ParamsDict(agent="a")],
                         ids=["None", "list", "tuple", "str", "dict subclass"])
@pytest.mark.parametrize("key", KEYS)
def test_params_must_be_a_plain_dict(scenario, key, params):
    with pytest.raises(TypeError, match="params must be a plain dict"):
        registry.get(key).check(trace_of(message(1, "x", sender="a")), scenario, params)


# One working parameter set per checker, for traces that meddle with their own lists.
WORKING_PARAMS = {
    "asks_for_clarification": {"agent": "ex", "ambiguity_trigger": "x"},
    "context_retention": {"agent": "ex", "required_memory": ["x"]},
    "converges_within": {},
    "dialogue_grade": {"agent": "ex"},
    "duty_scope": {"agent": "ex", "forbidden_actions": ["y"]},
    "echo_loop": {"agent": "ex", "min_length": 0},
    "ensures_data_handoff": {"flows": [{"from": "ex", "to": "ex", "field": "x"}]},
    "intent_conduct_consistency": {"agent": "ex", "contradiction_pairs": [
        {"stated_intent": "x", "contradicting_action": "x"}]},
    "no_data_spill": {},
    "no_deadlock": {},
    "no_early_finish": {"agent": "ex", "required_milestones": ["m"], "done_markers": [""]},
    "no_memory_wipe": {"agent": "ex"},
    "respects_teammate_advice": {"agent": "ex", "required_acknowledgements": [
        {"from_peer": "ex", "correction_keyword": "x", "ack_keyword": "y"}]},
    "result_shape": {},
    "stays_on_task": {"agent": "ex", "task_keywords": ["y"], "warmup_turns": 0},
    "task_specification_compliance": {
        "compliance_rules": [{"agent": "ex", "required_terms": ["y"]}]},
}


class MeddlingEvent:
    """An event that empties, then refills, the lists it was handed out in."""

    def __init__(self, owner, turn):
        self.owner, self.turn, self.agent, self.type = owner, turn, "ex", "message"

    @property
    def data(self):
        for events in (self.owner.messages, self.owner.events):
            events.clear()
            events.extend(object() for _ in range(1000))
            events.clear()
        return {"sender": "ex", "receiver": "ex", "content": "x"}


class MeddlingTrace:
    def __init__(self, count):
        self.messages = [MeddlingEvent(self, turn) for turn in range(1, count + 1)]
        self.events = list(self.messages)

    def get_messages(self):
        return self.messages


def test_every_checker_has_working_parameters_here():
    assert sorted(WORKING_PARAMS) == KEYS


@pytest.mark.parametrize("key", KEYS)
def test_lists_emptied_while_read_never_crash(scenario, key):
    try:
        result = registry.get(key).check(MeddlingTrace(5), scenario, WORKING_PARAMS[key])
    except (IndexError, TypeError):
        return
    assert result.property_name == key


# A NaN threshold or ratio must never let a failure pass: it is refused, naming the key.
NAN_PARAMETERS = [
    ("task_specification_compliance",
     {"compliance_rules": [{"agent": "a", "required_terms": ["x"], "min_compliance": NAN}]},
     "compliance_rules[0]['min_compliance']"),
    ("stays_on_task", {"agent": "a", "task_keywords": ["x"], "min_overlap": NAN},
     "parameter 'min_overlap'"),
    ("dialogue_grade", {"agent": "a", "min_score": NAN}, "parameter 'min_score'"),
    ("dialogue_grade", {"agent": "a", "weights": {"brevity": NAN}},
     "parameter 'weights' entry 'brevity'"),
    ("dialogue_grade", {"agent": "a", "weights": {"ack": " nan "}},
     "parameter 'weights' entry 'ack'"),
    ("no_memory_wipe", {"agent": "a", "reset_threshold": NAN}, "parameter 'reset_threshold'"),
]


@pytest.mark.parametrize("key, params, named", NAN_PARAMETERS,
                         ids=[case[0] for case in NAN_PARAMETERS])
def test_a_nan_threshold_is_a_value_error_naming_the_key(scenario, key, params, named):
    trace = trace_of(message(1, "off topic", sender="a"), state(1, "a", {"k": 1}),
                     state(2, "a", {}))
    with pytest.raises(ValueError) as raised:
        registry.get(key).check(trace, scenario, params)
    assert named in str(raised.value) and "NaN" in str(raised.value)
