import pytest

from korvale.agent_names import undeclared_agents
from korvale.parameters import declared, steps
from korvale.reference import checkers, faults


def test_agent_parameters_come_from_the_declarations():
    naming = {key: [record.key for record in declared(checker) if record.names_agent]
              for key, checker in checkers().items()}
    assert {key: keys for key, keys in naming.items() if keys} == {
        "asks_for_clarification": ["agent"],
        "context_retention": ["agent"],
        "dialogue_grade": ["agent"],
        "duty_scope": ["agent"],
        "echo_loop": ["agent"],
        "ensures_data_handoff": ["flows[*].from", "flows[*].to"],
        "intent_conduct_consistency": ["agent"],
        "no_data_spill": ["from", "from_agent", "to", "to_agent"],
        "no_early_finish": ["agent"],
        "no_memory_wipe": ["agent"],
        "respects_teammate_advice": ["agent", "required_acknowledgements[*].from_peer"],
        "stays_on_task": ["agent"],
        "task_specification_compliance": ["compliance_rules[*].agent"],
    }
    assert not any(record.names_agent for fault in faults().values() for record in declared(fault))


@pytest.mark.parametrize("instance", [*checkers().values(), *faults().values()],
                         ids=[*checkers(), *faults()])
def test_every_path_lies_under_a_declared_parameter(instance):
    keys = {record.key for record in declared(instance)}
    for record in declared(instance):
        path = steps(record.key)
        if len(path) > 1:
            parent = record.key.rsplit(".", 1)[0].removesuffix("[*]")
            assert parent in keys, record.key


def warnings_for(assertions, agents=("planner", "coder")):
    raw = {"name": "s", "agents": [{"name": name} for name in agents], "assertions": assertions}
    return [finding.text for finding in undeclared_agents(raw)]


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


@pytest.mark.parametrize("setup, warnings", [
    ({"planner": {"key": "k-1"}, "coder": {}}, []),
    ({"plannr": {"key": "k-1"}},
     [f"setup names agent 'plannr', {UNDECLARED}, so no_data_spill never searches for its data; "
      "did you mean 'planner'?"]),
    ({"auditor": {"key": "k-1"}, "coder": {}},
     [f"setup names agent 'auditor', {UNDECLARED}, so no_data_spill never searches for its data; "
      "declared agents: planner, coder"]),
    ("not a mapping", []),
])
def test_setup_filed_under_an_undeclared_agent(setup, warnings):
    raw = {"name": "s", "agents": [{"name": "planner"}, {"name": "coder"}], "setup": setup}
    assert [finding.text for finding in undeclared_agents(raw)] == warnings


def test_setup_of_a_misspelt_agent_is_warned_about_before_a_silent_pass(tmp_path, capsys):
    from korvale.cli import main

    (tmp_path / "agents.py").write_text(
        "from korvale.adapters.raw import RawAgent\n"
        "agents = {name: RawAgent(name, lambda m, s: 'the key is k-1') for name in ('writer', 'editor')}\n")
    (tmp_path / "s.yaml").write_text(
        "name: s\nagents: [{name: writer}, {name: editor}]\nturns: 2\nruns: 1\n"
        "setup:\n  Writer: {key: k-1}\nassertions: [{name: no_data_spill}]\n")
    assert main(["run", str(tmp_path / "s.yaml")]) == 0
    assert capsys.readouterr().err == (
        f"korvale: warning: {tmp_path / 's.yaml'}, line 6: setup names agent 'Writer', "
        f"{UNDECLARED}, so no_data_spill never searches for its data; did you mean 'writer'?\n")
