import json

import pytest
from hypothesis import given, settings
from hypothesis import strategies as st

from korvale.properties.base import registry
from korvale.properties.memory_wipe import _overlap_ratio, _state_fingerprint
from korvale.scenario import ScenarioConfig
from korvale.trace import Trace, TraceEvent
from tracekit import message, state, trace_of

checker = registry.get("no_memory_wipe")
SCENARIO = ScenarioConfig(name="s", agents=[{"name": "a"}])

SKIPPED = "No agent specified; check skipped."
FEW = "Fewer than 3 state snapshots for 'ex'; reset check skipped."
NONE_FOUND = "No memory wipe detected for 'ex'."


def check(trace, scenario, **params):
    return checker.check(trace, scenario, params)


def states(*values, agent="ex"):
    """One snapshot of `agent` per state, at turns 1, 2, 3, ..."""
    return trace_of(*(state(turn, agent, value) for turn, value in enumerate(values, 1)))


def keys(*names):
    return {name: 1 for name in names}


class TestFingerprint:
    def test_pairs_of_key_and_text_form(self):
        fp = _state_fingerprint({"n": 1, "s": "1", "f": 1.0, "l": [1, "a"], "d": {"x": None}})
        assert isinstance(fp, frozenset)
        assert fp == {("n", "1"), ("s", "1"), ("f", "1.0"), ("l", "[1, 'a']"),
                      ("d", "{'x': None}")}

    def test_entry_order_plays_no_part(self):
        assert _state_fingerprint({"a": 1, "b": 2}) == _state_fingerprint({"b": 2, "a": 1})

    def test_value_whose_text_form_changes_the_state(self):
        state_value = {}

        class Meddler:
            def __str__(self):
                state_value.clear()
                return "meddler"

        state_value.update(a=Meddler(), b=2)
        assert _state_fingerprint(state_value) == {("a", "meddler"), ("b", "2")}

    @pytest.mark.parametrize("value", [None, [], "state", type("Sub", (dict,), {})()])
    def test_plain_dict_only(self, value):
        with pytest.raises(TypeError):
            _state_fingerprint(value)

    @pytest.mark.parametrize("a, b, ratio", [
        ({}, {}, 1.0),
        ({}, {"a": 1}, 0.0),
        ({"a": 1, "b": 2}, {"a": 1, "b": 3}, 1 / 3),
        ({"a": 1}, {"a": "1"}, 1.0),
        ({"a": 1}, {"a": 1.0}, 0.0),
    ])
    def test_overlap_ratio(self, a, b, ratio):
        fa, fb = _state_fingerprint(a), _state_fingerprint(b)
        assert _overlap_ratio(fa, fb) == ratio == _overlap_ratio(fb, fa)

    @pytest.mark.parametrize("a, b", [
        ({("a", "1")}, frozenset()), (frozenset(), None), ([], frozenset()),
    ])
    def test_overlap_of_other_values(self, a, b):
        with pytest.raises(TypeError):
            _overlap_ratio(a, b)


class TestPasses:
    @pytest.mark.parametrize("trace, params, details", [
        (states({"a": 1}, {}, {"a": 1}), {}, SKIPPED),
        (states({"a": 1}, {}, {"a": 1}), {"agent": None}, SKIPPED),
        (states({"a": 1}, {}, {"a": 1}), {"agent": ""}, SKIPPED),
        (trace_of(), {"agent": "ex"}, FEW),
        (states({"a": 1}, {}), {"agent": "ex"}, FEW),
        (states({"a": 1}, {}, {"a": 1}, agent="other"), {"agent": "ex"}, FEW),
        (states({"a": 1}, {}, {"a": 1}), {"agent": "EX"}, FEW.replace("'ex'", "'EX'")),
        (trace_of(TraceEvent(1, "ex", "State_Change", {"state": {}}), state(2, "ex", {}),
                  state(3, "ex", {})), {"agent": "ex"}, FEW),
        (trace_of(message(1, "hi", agent="ex"), message(2, "hi", agent="ex"),
                  message(3, "hi", agent="ex")), {"agent": "ex"}, FEW),
        (states({"a": 1}, {"a": 1}, {"a": 1}, {"a": 1}), {"agent": "ex"}, NONE_FOUND),
        (states({}, {}, {}), {"agent": "ex"}, NONE_FOUND),
        (trace_of(state(1, "ex"), state(2, "ex"), state(3, "ex")), {"agent": "ex"}, NONE_FOUND),
        (states({"a": 1}, {"a": 1, "b": 2}, {"a": 1, "b": 2, "c": 3}), {"agent": "ex"},
         NONE_FOUND),
        (states({"n": 1}, {"x": 2}, {"n": "1"}), {"agent": "ex", "reset_threshold": 1.01},
         NONE_FOUND),
    ])
    def test_passes(self, scenario, trace, params, details):
        result = check(trace, scenario, **params)
        assert (result.passed, result.details) == (True, details)
        assert result.evidence is None and result.turn is None

    def test_states_after_too_few_snapshots_are_not_read(self, scenario):
        assert check(states(None, [1]), scenario, agent="ex").details == FEW


class TestWipe:
    @pytest.mark.parametrize("values, params, turn, initial, previous", [
        (({"a": 1}, {}, {"a": 1}), {}, 3, "1.00", "0.00"),
        (({}, {"a": 1}, {}), {}, 3, "1.00", "0.00"),
        (({"a": 1}, {"b": 2}, {"a": 1}), {}, 3, "1.00", "0.00"),
        (({"a": 1}, {"b": 2}, {"b": 2}, {"a": 1}), {}, 4, "1.00", "0.00"),
        (({"n": 1}, {"x": 2}, {"n": "1"}), {}, 3, "1.00", "0.00"),
        # 0.9 to the first and 0.7 to the previous: 0.7 + 0.2 falls just below 0.9
        ((keys(*"abcdefghi"), keys(*"abcdefg"), keys(*"abcdefghij")), {}, 3, "0.90", "0.70"),
        ((keys("a", "b"), {}, keys("a", "b", "c")), {"reset_threshold": 0.5}, 3, "0.67", "0.00"),
        ((keys(*"abcdefg"), {}, keys(*"abcdefgh")), {}, 3, "0.88", "0.00"),
        ((keys("a"), {}, keys("a", "b", "c", "d")), {"reset_threshold": -1}, 3, "0.25", "0.00"),
        ((keys("a"), keys("a", "b", "c", "d", "e"), keys("a")), {"reset_threshold": 1}, 3,
         "1.00", "0.20"),
        # only the first wipe is reported
        (({"a": 1}, {}, {"a": 1}, {}, {"a": 1}), {}, 3, "1.00", "0.00"),
    ])
    def test_wipe(self, scenario, values, params, turn, initial, previous):
        trace = states(*values)
        result = check(trace, scenario, agent="ex", **params)
        assert not result.passed
        assert result.details == (
            f"Memory wipe detected for 'ex' at turn {turn}: state similarity to initial = "
            f"{initial}, to previous = {previous}.")
        assert result.evidence == [trace.events[turn - 1]] and result.turn == turn

    def test_margin_is_not_exceeded_at_exactly_two_tenths(self, scenario):
        # 0.8 to the first and 0.6 to the previous: 0.6 + 0.2 is exactly 0.8
        trace = states(keys(*"abcd"), keys(*"abc"), keys(*"abcde"))
        assert check(trace, scenario, agent="ex").details == NONE_FOUND

    @pytest.mark.parametrize("threshold, passed", [(1.0, True), (0.99, True), (0.8, False)])
    def test_threshold_one_needs_the_identical_state(self, scenario, threshold, passed):
        trace = states(keys(*"abcde"), keys("a"), keys(*"abcdef"))  # 5/6 to the first
        assert check(trace, scenario, agent="ex", reset_threshold=threshold).passed is passed

    def test_other_events_between_snapshots_change_nothing(self, scenario):
        trace = trace_of(state(1, "ex", {"a": 1}), state(2, "pl", {"a": 1}),
                         message(2, "hi", sender="ex"), state(5, "ex", {}),
                         state(6, "pl", {}), state(9, "ex", {"a": 1}))
        result = check(trace, scenario, agent="ex")
        assert result.turn == 9 and result.evidence == [trace.events[5]]

    def test_blank_agent_name_is_a_name(self, scenario):
        assert not check(states({"a": 1}, {}, {"a": 1}, agent=" "), scenario, agent=" ").passed


class TestErrors:
    @pytest.mark.parametrize("params", [
        {"agent": 5}, {"reset_threshold": "0.8"}, {"reset_threshold": None},
        {"agent": "ex", "reset_threshold": [0.8]},
    ])
    def test_wrong_kinds_raise_even_when_skipped(self, scenario, params):
        with pytest.raises(TypeError, match=list(params)[-1]):
            check(trace_of(), scenario, **params)

    @pytest.mark.parametrize("values, turn", [
        ((None, {}, {}), 1),
        (({}, [], {}), 2),
        (({}, {}, "state"), 3),
        (({}, {}, {}, type("Sub", (dict,), {})()), 4),
    ])
    def test_state_that_is_not_a_plain_dict(self, scenario, values, turn):
        with pytest.raises(TypeError, match=f"turn {turn}"):
            check(states(*values), scenario, agent="ex")

    def test_states_after_the_wipe_are_not_read(self, scenario):
        assert not check(states({"a": 1}, {}, {"a": 1}, None), scenario, agent="ex").passed


class Shown:
    """A value whose text form is its label, made by user code."""

    def __init__(self, label):
        self.label = label

    def __str__(self):
        return self.label


class Text(str):
    pass


# Values whose text forms coincide or differ only in kind (1, "1", True, 1.0), values printed by
# user code, and keys that equal each other across kinds (1 and True).
VALUES = st.sampled_from([1, "1", 1.0, True, None, 0, -7, 2 ** 70, 0.1, "", "Σ", "\ud800", [1, "a"],
                          {"x": None}, Shown("1"), Shown("a"), Text("1")])
KEYS = st.sampled_from(["a", "b", "c", "Σ", "\ud800", 1, True, 0.5])


@settings(max_examples=300, deadline=None)
@given(values=st.lists(st.dictionaries(KEYS, VALUES, max_size=4), min_size=3, max_size=6),
       threshold=st.sampled_from([0.0, 0.3, 0.5, 0.8, 1.0]))
def test_judged_as_the_fingerprint_functions_judge(values, threshold):
    result = checker.check(states(*values), SCENARIO, {"agent": "ex", "reset_threshold": threshold})
    prints = [_state_fingerprint(value) for value in values]
    for turn in range(3, len(values) + 1):
        initial = _overlap_ratio(prints[turn - 1], prints[0])
        previous = _overlap_ratio(prints[turn - 1], prints[turn - 2])
        if initial >= threshold and initial > previous + 0.2:
            assert result.details == (
                f"Memory wipe detected for 'ex' at turn {turn}: state similarity to initial = "
                f"{initial:.2f}, to previous = {previous:.2f}.")
            return
    assert result.details == NONE_FOUND


# State objects as a trace file may hold them: numbers written in several ways, texts that read
# like other values, nested values, and keys that repeat (the last value counts).
JSON_VALUES = st.sampled_from([
    "1", "1.0", "1e0", "100000.0", "1e5", "-0", "-0.0", "0.1", "0.10", "5e-324", "1e22",
    "18446744073709551615", "-9223372036854775808", "true", "false", "null", '"1"', '"True"',
    '"None"', '"1.0"', '"\\u00e9"', '"\\u03a3 \\t"', '""', "[1]", '{"x": null}', "[]", "{}",
])
JSON_STATES = st.lists(st.tuples(st.sampled_from(['"a"', '"b"', '"c"', '"\\u03a3"', '""']),
                                 JSON_VALUES), max_size=4).map(
    lambda pairs: "{" + ", ".join(f"{key}: {value}" for key, value in pairs) + "}")


def snapshot_lines(states_text):
    return [f'{{"turn": {turn}, "type": "state_change", "agent": "ex", '
            f'"data": {{"state": {text}}}}}' for turn, text in enumerate(states_text, 1)]


@settings(max_examples=300, deadline=None)
@given(states_text=st.lists(JSON_STATES, min_size=3, max_size=6),
       threshold=st.sampled_from([0.0, 0.3, 0.5, 0.8, 1.0]))
def test_states_read_from_a_file_judged_as_the_same_states_recorded(tmp_path_factory,
                                                                   states_text, threshold):
    lines = snapshot_lines(states_text)
    path = tmp_path_factory.mktemp("states") / "t.jsonl"
    path.write_text("\n".join(lines) + "\n")
    params = {"agent": "ex", "reset_threshold": threshold}
    recorded = trace_of(*(TraceEvent(**json.loads(line)) for line in lines))
    assert checker.check(Trace.from_jsonl(path), SCENARIO, params).details == (
        checker.check(recorded, SCENARIO, params).details)


def test_loaded_states_changed_after_loading(tmp_path):
    path = tmp_path / "t.jsonl"
    path.write_text("\n".join(snapshot_lines(['{"a": 1}', '{"b": 2}', '{"a": 1}'])) + "\n")
    trace = Trace.from_jsonl(path)
    assert not check(trace, SCENARIO, agent="ex").passed
    trace.events[2].data["state"]["a"] = 2
    assert check(trace, SCENARIO, agent="ex").details == NONE_FOUND


# States are read ahead of their turn. One that user code changes before its turn comes, after
# it was read ahead or before, is judged as it is then.
@pytest.mark.parametrize("changed_at, changed", [(3, 5), (20, 40), (20, 90)])
def test_state_changed_by_the_text_form_of_an_earlier_one(changed_at, changed):
    values = [{"a": position} for position in range(100)]

    class Reset:
        def __str__(self):
            # Cleared, the dict gets a new table when refilled: the initial state again.
            values[changed].clear()
            values[changed]["a"] = 0
            return "reset"

    values[changed_at] = {"a": Reset()}
    assert check(states(*values), SCENARIO, agent="ex").details == (
        f"Memory wipe detected for 'ex' at turn {changed + 1}: state similarity to initial = "
        f"1.00, to previous = 0.00.")


def saved_and_loaded(trace, path):
    trace.to_jsonl(path)
    return Trace.from_jsonl(path)


def judged(trace, **params):
    try:
        result = check(trace, SCENARIO, **{"agent": "ex", **params})
    except TypeError as error:
        return ("TypeError", str(error))
    return (result.passed, result.details, result.turn,
            None if result.evidence is None else [e.turn for e in result.evidence])


# Traces as a run records them and as a file holds them: values whose text forms coincide or
# differ only in kind, numbers beyond 64 bits, odd text, nested values, empty and missing states,
# states that are no mapping, and the events between snapshots.
RECORDED = [
    states({"a": 1}, {"b": 2}, {"a": 1}),
    states({"a": 1}, {"a": 1.0}, {"a": "1"}, {"a": 1}),
    states({"k": True}, {"k": None}, {"k": "True"}, {"k": "None"}, {"k": True}),
    states({"n": 2 ** 70}, {"n": 2 ** 64}, {"n": -(2 ** 63)}, {"n": 2 ** 70}),
    states({"f": -0.0}, {"f": 0.0}, {"f": 1e16}, {"f": 5e-324}, {"f": -0.0}),
    states({"\u03a3": "\ud800"}, {"\u03a3": "\u00e9"}, {"\ud800": "\u03a3"}, {"\u03a3": "\ud800"}),
    states({"l": [1, "a"]}, {"l": {"x": None}}, {"l": [1, "a"]}),
    states({"l": [1, "a"], "m": 1}, {"l": [1, "a"], "m": 2}, {"l": [1, "a"], "m": 1}),
    states({}, {"a": 1}, {}),
    states({}, {}, {}, {}),
    states({"a": 1, "b": 2, "c": 3}, {"c": 3, "b": 2, "a": 1}, {"a": 1, "b": 2, "c": 3}),
    trace_of(state(1, "ex"), state(2, "ex", {"a": 1}), state(3, "ex")),
    trace_of(state(1, "ex", {"a": 1}), message(1, "hi", sender="ex"), state(2, "other", {}),
             state(2, "ex", {"b": 2}), message(3, "x"), state(3, "ex", {"a": 1})),
    states({"a": 1}, {"b": 2}, None),
    states({"a": 1}, {"b": 2}, [1]),
    states("text", {"b": 2}, {"a": 1}),
    states({"a": 1}, {"b": 2}, {"a": 1}, [1]),
]


@pytest.mark.parametrize("trace", RECORDED)
@pytest.mark.parametrize("threshold", [0.0, 0.8, 1.0])
def test_judged_alike_as_recorded_and_after_a_save_and_load(tmp_path, trace, threshold):
    loaded = saved_and_loaded(trace, tmp_path / "t.jsonl")
    assert judged(loaded, reset_threshold=threshold) == judged(trace, reset_threshold=threshold)
