"""An error text that quotes a value holding a lone surrogate raises the intended error, the
surrogate written as repr() writes it (never a UnicodeDecodeError in its place)."""

import pydantic
import pytest

from korvale.properties.base import registry
from korvale.scenario import ScenarioConfig
from tracekit import message, trace_of


@pytest.mark.parametrize("key, params", [
    ("duty_scope", {"agent": "a", "forbidden_actions": ["x"]}),
    ("echo_loop", {"agent": "a"}),
    ("no_deadlock", {"lookback": 1}),
    ("ensures_data_handoff", {"flows": [{"value": "x"}]}),
    ("task_specification_compliance", {"compliance_rules": [{"agent": "a"}]}),
    ("stays_on_task", {"agent": "a", "task_keywords": ["x"], "warmup_turns": 0}),
    ("asks_for_clarification", {"agent": "a", "ambiguity_trigger": "x"}),
    ("result_shape", {}),
])
def test_a_turn_in_a_content_error(scenario, key, params):
    trace = trace_of(message("\ud800", 5, sender="a", receiver="a"))
    with pytest.raises(TypeError) as raised:
        registry.get(key).check(trace, scenario, params)
    assert str(raised.value) == "message content at turn \\ud800 must be text, got int"


def test_a_field_name_in_a_schema_error(scenario):
    trace = trace_of(message(1, '{"\\ud800": 1}'))
    schema = {"type": "object", "properties": {"\ud800": "not a schema"}}
    with pytest.raises(TypeError) as raised:
        registry.get("result_shape").check(trace, scenario, {"schema": schema})
    assert str(raised.value) == "schema of field '\\ud800' must be a plain dict, got str"


def test_a_fault_target_in_a_validation_error():
    with pytest.raises(pydantic.ValidationError,
                       match=r"Fault target '\\ud800' is not a declared agent"):
        ScenarioConfig(name="s", agents=[{"name": "a"}],
                       inject=[{"at_turn": 1, "target": "\ud800", "action": "drop"}])
