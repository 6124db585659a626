import pytest

from korvale.unknown_keys import unknown_keys

BASE = {"name": "x", "agents": [{"name": "a"}]}


@pytest.mark.parametrize("extra, warnings", [
    ({"assertion": []}, ["unknown key 'assertion' in the scenario; did you mean 'assertions'?"]),
    ({"agents": [{"name": "a", "rol": "lead"}, {"name": "b", "colour": "red"}]},
     ["unknown key 'rol' in agent 1; did you mean 'role'?",
      "unknown key 'colour' in agent 2; known: name, role, config"]),
    ({"inject": [{"at_turn": 1, "action": "drop", "target": "a", "param": {}}]},
     ["unknown key 'param' in inject entry 1; did you mean 'params'?"]),
    ({"inject": [{"at_turn": 1, "action": "drop", "target": "a", "params": {"fallbak": "x"}}]},
     ["unknown parameter 'fallbak' in inject entry 1 (drop); did you mean 'fallback'?"]),
    ({"assertions": [{"name": "no_deadlock", "params": {"lookbak": 2, "lookback": 3}}]},
     ["unknown parameter 'lookbak' in assertion 1 (no_deadlock); did you mean 'lookback'?"]),
    ({"assertions": [{"name": "no_data_spill", "params": {"from_agent": "a", "to_agent": "b"}}]}, []),
    ({"assertions": [{"name": "result_shape", "params": {"shape": {}}}]},
     ["unknown parameter 'shape' in assertion 1 (result_shape); known: schema"]),
    # Unknown checkers and faults are refused elsewhere.
    ({"assertions": [{"name": "telepathy", "params": {"x": 1}},
                     {"name": "ensures_data_handoff", "params": {"flow": []}}]},
     ["unknown parameter 'flow' in assertion 2 (ensures_data_handoff); did you mean 'flows'?"]),
    ({"assertions": [{"name": "converges_within", "params": {"max_turn": 3}}]},
     ["unknown parameter 'max_turn' in assertion 1 (converges_within); did you mean "
      "'max_turns'?"]),
    ({"turns": 3, "runs": 2, "setup": {"a": {"anything": 1}}, "milestones": [{"x": 1}]}, []),
    ({7: "seven"}, ["unknown key 7 in the scenario; known: name, agents, turns, inject, "
                    "assertions, runs, setup, agents_file, milestones"]),
    ({"assertions": "not a list", "inject": [None]}, []),
    # Keys inside entries and nested mappings, as the declarations name them.
    ({"assertions": [{"name": "ensures_data_handoff", "params": {"flows": [
        {"from": "a", "to": "a", "value": "x"}, {"form": "a", "too": "a"}, "not a flow"]}}]},
     ["unknown key 'form' in flows[2] of assertion 1 (ensures_data_handoff); did you mean "
      "'from'?",
      "unknown key 'too' in flows[2] of assertion 1 (ensures_data_handoff); did you mean 'to'?"]),
    ({"assertions": [{"name": "dialogue_grade", "params": {"weights": {"ack": 1, "brevty": 0}}}]},
     ["unknown key 'brevty' in weights of assertion 1 (dialogue_grade); did you mean "
      "'brevity'?"]),
    ({"assertions": [{"name": "result_shape", "params": {"schema": {"anything": {"goes": 1}}}}]},
     []),
])
def test_unknown_keys(extra, warnings):
    assert [finding.text for finding in unknown_keys({**BASE, **extra})] == warnings
    assert not any(finding.error for finding in unknown_keys({**BASE, **extra}))


def test_where_each_unknown_key_is():
    raw = {**BASE, "nme": 1, "assertions": [
        {"name": "ensures_data_handoff", "params": {"flow": [], "flows": [{"form": "a"}]}}]}
    assert [finding.where for finding in unknown_keys(raw)] == [
        ("nme",), ("assertions", 0, "params", "flow"),
        ("assertions", 0, "params", "flows", 0, "form")]
