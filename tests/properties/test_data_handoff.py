import pytest

from korvale.properties.base import registry
from korvale.scenario import ScenarioConfig
from tracekit import message, trace_of

checker = registry.get("ensures_data_handoff")

SKIPPED = "No required data handoffs declared; check skipped."


@pytest.fixture
def setup_scenario():
    return ScenarioConfig(
        name="handoff",
        agents=[{"name": "coordinator"}, {"name": "executor"}, {"name": "reviewer"}],
        setup={"coordinator": {"task_id": 4711, "title": "Quarterly Report", "blank": ""},
               "reviewer": ["not", "a", "mapping"],
               "": {"orphan": "from-nobody"}},
    )


def handoff(scenario, events, *flows):
    return checker.check(trace_of(*events), scenario, {"flows": list(flows)})


def missing(frm, to, label, expected):
    return (f"Required data handoff not observed: {frm} \u2192 {to} "
            f"({label} = '{expected}' never appeared in transit).")


def to_executor(turn, content, sender="coordinator", receiver="executor"):
    return message(turn, content, sender=sender, receiver=receiver)


@pytest.mark.parametrize("params", [{}, {"flows": []}, {"flows": None}])
def test_no_flows_skip(setup_scenario, params):
    result = checker.check(trace_of(), setup_scenario, params)
    assert (result.passed, result.details) == (True, SKIPPED)
    assert result.evidence is None and result.turn is None


def test_field_value_converted_to_text_is_observed(setup_scenario):
    flow = {"from": "coordinator", "to": "executor", "field": "task_id"}
    result = handoff(setup_scenario, [to_executor(1, "start task 4711 now")], flow)
    assert (result.passed, result.details) == (True, "All 1 required data handoff(s) observed.")


def test_field_failure_shows_the_stored_value(setup_scenario):
    flow = {"from": "coordinator", "to": "executor", "field": "title", "value": "ignored"}
    result = handoff(setup_scenario, [to_executor(1, "ignored")], flow)
    assert result.passed is False
    assert result.details == missing("coordinator", "executor", "field 'title'", "Quarterly Report")
    assert result.evidence is None and result.turn is None


@pytest.mark.parametrize("flow, content", [
    ({"from": "coordinator", "to": "executor", "field": "budget"}, "the BUDGET is"),  # key missing
    ({"from": "reviewer", "to": "executor", "field": "task_id"}, "a task_id"),  # not a mapping
    ({"from": "executor", "to": "executor", "field": "task_id"}, "task_id"),  # no setup
])
def test_field_without_setup_value_looks_for_its_name(setup_scenario, flow, content):
    sender = flow["from"]
    assert handoff(setup_scenario, [to_executor(1, content, sender=sender)], flow).passed is True
    result = handoff(setup_scenario, [to_executor(1, "nothing", sender=sender)], flow)
    assert result.details == missing(sender, "executor", f"field '{flow['field']}'", flow["field"])


def test_flow_without_from_reads_the_setup_under_empty_name(setup_scenario):
    flow = {"to": "executor", "field": "orphan"}
    assert handoff(setup_scenario, [to_executor(1, "FROM-NOBODY", sender="x")], flow).passed
    result = handoff(setup_scenario, [to_executor(1, "orphan", sender="x")], flow)
    assert result.details == missing("any", "executor", "field 'orphan'", "from-nobody")


def test_literal_failure_shows_the_literal_twice(setup_scenario):
    flow = {"from": "coordinator", "to": "reviewer", "value": "approved"}
    result = handoff(setup_scenario, [to_executor(1, "approved")], flow)
    assert result.details == missing("coordinator", "reviewer", "value 'approved'", "approved")


@pytest.mark.parametrize("flow, observed", [
    ({"to": "executor", "value": "go"}, True),  # any sender
    ({"from": "planner", "value": "go"}, True),  # any receiver
    ({"value": "go"}, True),
    ({"from": "coordinator", "value": "go"}, False),
    ({"from": "planner", "to": "reviewer", "value": "go"}, False),
])
def test_missing_endpoints_match_everyone(setup_scenario, flow, observed):
    result = handoff(setup_scenario, [to_executor(1, "GO", sender="planner")], flow)
    assert result.passed is observed


def test_missing_endpoints_print_as_any(setup_scenario):
    result = handoff(setup_scenario, [], {"value": "go"})
    assert result.details == missing("any", "any", "value 'go'", "go")


@pytest.mark.parametrize("event", [
    message(1, "go", receiver="executor", agent="coordinator"),  # no sender: no fallback
    message(1, "go", sender="coordinator", agent="executor"),  # no receiver
    message(1, "go", sender="Coordinator", receiver="executor"),  # names compare exactly
])
def test_names_come_from_the_data_only(setup_scenario, event):
    flow = {"from": "coordinator", "to": "executor", "value": "go"}
    assert handoff(setup_scenario, [event], flow).passed is False


def test_empty_expected_text_needs_a_matching_message(setup_scenario):
    flow = {"from": "coordinator", "to": "executor", "field": "blank"}
    assert handoff(setup_scenario, [to_executor(1, "")], flow).passed is True
    result = handoff(setup_scenario, [to_executor(1, "", receiver="reviewer")], flow)
    assert result.details == missing("coordinator", "executor", "field 'blank'", "")


def test_skipped_flows_still_count(setup_scenario):
    flows = [{"value": "one"}, {"from": "coordinator", "field": "", "value": None}, {"value": "two"}]
    result = handoff(setup_scenario, [to_executor(1, "one two")], *flows)
    assert result.details == "All 3 required data handoff(s) observed."


def test_first_failure_stops_before_later_flows(setup_scenario):
    result = handoff(setup_scenario, [], {"value": "missing"}, {"value": 5}, "not a mapping")
    assert result.details == missing("any", "any", "value 'missing'", "missing")


@pytest.mark.parametrize("flow, error, fragment", [
    ({"value": 5}, TypeError, r"flows\[0\]\['value'\]"),
    ({"field": "task_id", "value": 1.5}, TypeError, r"\['value'\]"),
    ({"from": ["a"], "value": "x"}, TypeError, r"\['from'\]"),
    ("not a mapping", AttributeError, "get"),
])
def test_malformed_flows_raise(setup_scenario, flow, error, fragment):
    with pytest.raises(error, match=fragment):
        handoff(setup_scenario, [to_executor(1, "x")], flow)


@pytest.mark.parametrize("params", [None, {"flows": {"value": "x"}}, {"flows": ("x",)}])
def test_params_and_flows_types(setup_scenario, params):
    with pytest.raises(TypeError):
        checker.check(trace_of(), setup_scenario, params)


def test_flow_offering_get_is_read_with_one_argument(setup_scenario):
    class Flow:
        def get(self, key):
            return {"value": "go"}.get(key)

    assert handoff(setup_scenario, [to_executor(1, "go")], Flow()).passed is True


@pytest.mark.parametrize("content", [None, 3])
def test_content_that_is_not_text_raises_only_when_tested(setup_scenario, content):
    flow = {"from": "coordinator", "value": "go"}
    passed_over = [message(1, content, sender="planner"), to_executor(2, "go")]
    assert handoff(setup_scenario, passed_over, flow).passed is True
    with pytest.raises(TypeError, match="turn 1"):
        handoff(setup_scenario, [to_executor(1, content)], flow)
