import pytest

from korvale.properties import dialogue_grade
from korvale.properties.base import registry
from tracekit import message, trace_of

checker = registry.get("dialogue_grade")

FIRST = "Acknowledged, starting the task today."  # 38 characters
SECOND = "The report draft is ready for your review ok"  # 44 characters


def grade(trace, scenario, **params):
    return checker.check(trace, scenario, params)


@pytest.fixture
def worked_trace():
    return trace_of(
        message(1, FIRST, sender="executor", receiver="planner"),
        message(2, "plan it", sender="planner", receiver="executor"),
        message(3, SECOND, sender="executor", receiver="planner"),
    )


def test_default_ack_markers():
    assert dialogue_grade._DEFAULT_ACK_MARKERS == (
        "acknowledged", "understood", "confirmed", "noted", "received")


@pytest.mark.parametrize("entry", [
    "agent (str): the agent whose messages are graded",
    "min_score (float, optional): lowest score that passes. Default 0.5.",
    "min_avg_length (int, optional): average length that earns a full length score.\n"
    "        Default 50.",
    "max_msg_length (int, optional): longest message that still counts as brief. Default 500.",
    "ack_markers (list of str, optional): acknowledgement keywords.\n"
    "        Default \"acknowledged\", \"understood\", \"confirmed\", \"noted\", \"received\".",
    "weights (dict, optional): weights of the sub-metrics, equal unless given, under the keys\n"
    "        avg_length (float, optional): the weight of the length score. Default 1.0.",
])
def test_documentation_lists_every_parameter_with_its_default(entry):
    assert entry in dialogue_grade.DialogueGradeChecker.__doc__


def test_worked_example_passes_with_breakdown(worked_trace, scenario):
    assert (len(FIRST), len(SECOND)) == (38, 44)
    result = grade(worked_trace, scenario, agent="executor")
    assert result.passed is True
    assert result.details == (
        "Dialogue grade score for 'executor': 0.77 (threshold: 0.50). "
        "avg_length=41chars (score=0.82), brevity=1.00, ack_rate=0.50.")
    assert result.evidence is None and result.turn is None


def test_worked_example_fails_below_minimum(worked_trace, scenario):
    result = grade(worked_trace, scenario, agent="executor", min_score=0.9)
    assert result.passed is False
    assert result.details == (
        "Dialogue grade score for 'executor': 0.77 (threshold: 0.90). "
        "avg_length=41chars (score=0.82), brevity=1.00, ack_rate=0.50. "
        "Score 0.77 below minimum 0.90.")
    assert result.evidence is None and result.turn is None


@pytest.mark.parametrize("params", [{}, {"agent": None}, {"agent": ""}])
def test_without_agent_is_skipped(worked_trace, scenario, params):
    result = checker.check(worked_trace, scenario, params)
    assert (result.passed, result.details) == (True, "No agent specified; check skipped.")


def test_agent_without_messages_is_skipped(worked_trace, scenario):
    result = grade(worked_trace, scenario, agent="reviewer")
    assert (result.passed, result.details) == (
        True, "No messages found for 'reviewer'; check skipped.")


def test_composite_equal_to_minimum_passes(scenario):
    # avg 1.0, ack 0.0, brevity weighed out: composite exactly 0.5
    trace = trace_of(message(1, "x" * 50, sender="a"))
    result = grade(trace, scenario, agent="a", min_score=0.5, weights={"avg_length": 1,
                                                                        "brevity": 0, "ack": 1})
    assert result.passed is True
    assert result.details.startswith("Dialogue grade score for 'a': 0.50 (threshold: 0.50).")


@pytest.mark.parametrize("min_avg_length, lengths, score", [
    (0, [3], "1.00"),
    (-5, [3], "1.00"),
    (10, [30], "1.00"),  # capped
    (10, [4, 5], "0.45"),
    (4.9, [2], "0.50"),  # truncated to 4
    (True, [0], "0.00"),  # a boolean counts as 1
])
def test_average_length_score(scenario, min_avg_length, lengths, score):
    trace = trace_of(*(message(turn, "y" * n, sender="a") for turn, n in enumerate(lengths, 1)))
    result = grade(trace, scenario, agent="a", min_avg_length=min_avg_length)
    assert f"(score={score})" in result.details


@pytest.mark.parametrize("lengths, brevity", [
    ([10], "1.00"),
    ([11], "0.00"),
    ([10, 11], "0.50"),
])
def test_brevity_bound_is_inclusive(scenario, lengths, brevity):
    trace = trace_of(*(message(turn, "z" * n, sender="a") for turn, n in enumerate(lengths, 1)))
    result = grade(trace, scenario, agent="a", max_msg_length=10)
    assert f"brevity={brevity}," in result.details


def test_lengths_count_code_points(scenario):
    trace = trace_of(message(1, "éüßøåñçœæð", sender="a"))
    result = grade(trace, scenario, agent="a", max_msg_length=10, min_avg_length=20)
    assert "avg_length=10chars (score=0.50), brevity=1.00," in result.details


def test_average_length_rounds_half_to_even(scenario):
    trace = trace_of(message(1, "a" * 48, sender="a"), message(2, "a" * 49, sender="a"))
    assert "avg_length=48chars" in grade(trace, scenario, agent="a").details


@pytest.mark.parametrize("content, markers, ack", [
    ("Noted, will do.", None, "1.00"),
    ("this is unacknowledged", None, "1.00"),
    ("ÉTÉ compris", ["été"], "1.00"),
    ("nothing here", None, "0.00"),
    ("Noted", [], "0.00"),
    ("anything", [""], "1.00"),
])
def test_acknowledgement_markers(scenario, content, markers, ack):
    params = {"agent": "a"}
    if markers is not None:
        params["ack_markers"] = markers
    result = checker.check(trace_of(message(1, content, sender="a")), scenario, params)
    assert f"ack_rate={ack}." in result.details


@pytest.mark.parametrize("weights, composite", [
    ({"ack": 0}, "0.50"),  # plain mean of avg 0.0 and brevity 1.0
    ({"ack": 0, "brevity": 2}, "0.67"),
    ({"ack": " 0 ", "brevity": "2"}, "0.67"),  # numeric text
    ({"ack": 0.0, "unrelated": "x"}, "0.50"),
])
def test_weights(scenario, weights, composite):
    # avg_len_score 0.0 (empty text), brevity 1.0, ack 0.0
    trace = trace_of(message(1, "", sender="a"))
    result = grade(trace, scenario, agent="a", weights=weights)
    assert result.details.startswith(f"Dialogue grade score for 'a': {composite} ")


@pytest.mark.parametrize("weights", [
    {"avg_length": 0, "brevity": 0, "ack": 0},
    {"avg_length": 1, "brevity": -1, "ack": 0},
])
def test_weights_summing_to_zero_raise_value_error(scenario, weights):
    trace = trace_of(message(1, "hello", sender="a"))
    with pytest.raises(ValueError, match="parameter 'weights' sums to zero"):
        grade(trace, scenario, agent="a", weights=weights)


def test_nan_composite_fails_and_prints_like_python(scenario):
    trace = trace_of(message(1, "hello", sender="a"))
    result = grade(trace, scenario, agent="a", weights={"avg_length": "inf", "brevity": "-inf"})
    assert result.passed is False
    assert result.details.startswith("Dialogue grade score for 'a': nan (threshold: 0.50).")


@pytest.mark.parametrize("event, graded", [
    (message(1, "hi", agent="a"), True),  # no "sender": the event's agent stands in
    (message(1, "hi", sender="b", agent="a"), False),
    (message(1, "hi", sender="", agent="a"), False),  # a present sender is used as it is
    (message(1, sender="a"), True),  # no content: graded as empty text
])
def test_sender_falls_back_to_event_agent(scenario, event, graded):
    result = grade(trace_of(event), scenario, agent="a")
    assert result.details.startswith("Dialogue grade score") is graded


@pytest.mark.parametrize("params, error, fragment", [
    ({"agent": 3}, TypeError, "'agent'"),
    ({"min_score": "0.5"}, TypeError, "'min_score'"),
    ({"min_score": None}, TypeError, "'min_score'"),
    ({"min_avg_length": "50"}, TypeError, "'min_avg_length'"),
    ({"max_msg_length": [1]}, TypeError, "'max_msg_length'"),
    ({"ack_markers": "noted"}, TypeError, "'ack_markers'"),
    ({"weights": None}, AttributeError, "'weights'"),
    ({"weights": [1, 2]}, TypeError, "'weights'"),
    ({"weights": {"ack": None}}, TypeError, "'ack'"),
    ({"weights": {"brevity": "heavy"}}, ValueError, "'brevity'"),
    ({"weights": {"avg_length": [1]}}, TypeError, "'avg_length'"),
])
def test_malformed_parameters_raise_before_the_skip(worked_trace, scenario, params, error, fragment):
    with pytest.raises(error, match=fragment):
        checker.check(worked_trace, scenario, params)


@pytest.mark.parametrize("key", ["min_avg_length", "max_msg_length", "ack_markers"])
def test_null_scoring_parameter_raises_only_when_scoring(worked_trace, scenario, key):
    assert checker.check(worked_trace, scenario, {key: None}).passed is True
    assert checker.check(worked_trace, scenario, {key: None, "agent": "nobody"}).passed is True
    with pytest.raises(TypeError, match=key):
        checker.check(worked_trace, scenario, {key: None, "agent": "executor"})


@pytest.mark.parametrize("content", [None, 7])
def test_graded_content_that_is_not_text_raises(scenario, content):
    trace = trace_of(message(4, content, sender="a"))
    with pytest.raises(TypeError, match="turn 4"):
        grade(trace, scenario, agent="a")


class TestModuleFunctions:
    @pytest.mark.parametrize("function, args", [
        (dialogue_grade._average_length, (None,)),
        (dialogue_grade._average_length, (("a",),)),
        (dialogue_grade._brevity_rate, (None, 5)),
        (dialogue_grade._ack_rate, (["a"], None)),
        (dialogue_grade._ack_rate, (None, [])),
    ])
    def test_take_exactly_lists(self, function, args):
        with pytest.raises(TypeError):
            function(*args)

    def test_empty_lists(self):
        assert dialogue_grade._average_length([]) == 0.0
        assert dialogue_grade._brevity_rate([], 5) == 1.0
        assert dialogue_grade._ack_rate([], ["noted"]) == 0.0

    def test_values(self):
        texts = ["Noted", "abc", "x" * 10]
        assert dialogue_grade._average_length(texts) == 6.0
        assert dialogue_grade._brevity_rate(texts, 5) == pytest.approx(2 / 3)
        assert dialogue_grade._ack_rate(texts, ["NOTED"]) == pytest.approx(1 / 3)
        assert dialogue_grade._brevity_rate.__doc__ == (
            "Fraction of messages with character count <= max_length.")
        assert dialogue_grade._brevity_rate.__text_signature__ == "(messages, max_length)"
