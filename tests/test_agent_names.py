import pytest

from korvale.agent_names import AGENT_PARAMETERS, undeclared_agent_warnings
from korvale.reference import checkers, parameter_keys
from korvale.scenario import ScenarioConfig


@pytest.mark.parametrize("checker", sorted(AGENT_PARAMETERS))
def test_every_agent_parameter_is_a_documented_parameter_of_a_built_in_checker(checker):
    documented = parameter_keys(checkers()[checker])
    assert {path[0] for path in AGENT_PARAMETERS[checker]} <= set(documented)


def test_checkers_left_out_take_no_agent_names():
    assert sorted(set(checkers()) - set(AGENT_PARAMETERS)) == [
        "converges_within", "no_deadlock", "result_shape"]


def warnings_for(assertions, agents=("planner", "coder")):
    scenario = ScenarioConfig(name="s", agents=[{"name": name} for name in agents],
                              assertions=assertions)
    return [text.removeprefix("s.yaml: ") for text in undeclared_agent_warnings(scenario, "s.yaml")]


UNDECLARED = "which the scenario does not declare"


@pytest.mark.parametrize("assertion, warnings", [
    ({"name": "echo_loop", "params": {"agent": "coder"}}, []),
    ({"name": "echo_loop", "params": {"agent": "codr"}},
     [f"parameter 'agent' of assertion 1 (echo_loop) names agent 'codr', {UNDECLARED}; did you "
      "mean 'coder'?"]),
    ({"name": "echo_loop", "params": {"agent": "Coder"}},
     [f"parameter 'agent' of assertion 1 (echo_loop) names agent 'Coder', {UNDECLARED}; did you "
      "mean 'coder'?"]),
    ({"name": "duty_scope", "params": {"agent": "auditor"}},
     [f"parameter 'agent' of assertion 1 (duty_scope) names agent 'auditor', {UNDECLARED}; "
      "declared agents: planner, coder"]),
    # Unset, empty and wrongly typed values are the checker's own business.
    ({"name": "echo_loop", "params": {"agent": None}}, []),
    ({"name": "echo_loop", "params": {"agent": ""}}, []),
    ({"name": "echo_loop", "params": {"agent": 7}}, []),
    ({"name": "ensures_data_handoff", "params": {"flows": [
        {"from": "planner", "to": "coder"}, {"to": "reviewer"}, "not a flow"]}},
     [f"parameter 'flows[2].to' of assertion 1 (ensures_data_handoff) names agent 'reviewer', "
      f"{UNDECLARED}; declared agents: planner, coder"]),
    ({"name": "no_data_spill", "params": {"from": "plnner", "to_agent": "coder"}},
     [f"parameter 'from' of assertion 1 (no_data_spill) names agent 'plnner', {UNDECLARED}; did "
      "you mean 'planner'?"]),
    ({"name": "task_specification_compliance", "params": {"compliance_rules": [
        {"agent": "coder"}, {"agent": "tester"}]}},
     [f"parameter 'compliance_rules[2].agent' of assertion 1 (task_specification_compliance) "
      f"names agent 'tester', {UNDECLARED}; declared agents: planner, coder"]),
    ({"name": "respects_teammate_advice", "params": {
        "agent": "coder", "required_acknowledgements": {"from_peer": "x"}}}, []),
    ({"name": "no_deadlock", "params": {"agent": "nobody"}}, []),
    ({"name": "somebody_elses_checker", "params": {"agent": "nobody"}}, []),
])
def test_undeclared_agent_names(assertion, warnings):
    assert warnings_for([assertion]) == warnings


def test_a_scenario_without_agents():
    assert warnings_for([{"name": "echo_loop", "params": {"agent": "a"}}], agents=()) == [
        f"parameter 'agent' of assertion 1 (echo_loop) names agent 'a', {UNDECLARED}; it "
        "declares none"]
