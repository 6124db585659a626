import pytest

from korvale.unknown_keys import unknown_key_warnings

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
])
def test_unknown_keys(extra, warnings):
    assert unknown_key_warnings({**BASE, **extra}, "s.yaml") == [
        f"s.yaml: {warning}" for warning in warnings]
