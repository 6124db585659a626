import pytest
from hypothesis import given, settings
from hypothesis import strategies as st

from korvale.properties.base import registry
from korvale.properties.memory_wipe import _overlap_ratio, _state_fingerprint
from korvale.scenario import ScenarioConfig
from korvale.trace import TraceEvent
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
