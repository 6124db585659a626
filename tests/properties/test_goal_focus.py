import pytest
from tracekit import ListEmptyingTrace, message, trace_of

from korvale.properties.base import registry
from korvale.properties.goal_focus import _keyword_overlap
from korvale.trace import Trace

KEYWORDS = ["PROJ-101", "analysis", "results"]
ON = "proj-101 update"
OFF = "lunch plans"


@pytest.fixture
def checker():
    return registry.get("stays_on_task")


def agent_says(*contents, agent="executor"):
    """Messages of `agent` at turns 1, 2, 3, ... with a peer's message between each."""
    events = []
    for turn, content in enumerate(contents, 1):
        events.append(message(turn, "analysis results", sender="planner"))
        events.append(message(turn, content, sender=agent))
    return trace_of(*events)


def run(checker, scenario, trace, **params):
    params = {"agent": "executor", "task_keywords": KEYWORDS, **params}
    return checker.check(trace, scenario, params)


@pytest.mark.parametrize("text, keywords, expected", [
    ("anything", [], 1.0),
    (None, [], 1.0),
    ("The proj-101 ANALYSIS", KEYWORDS, 2 / 3),
    ("paralysis of analysis", ["analysis"], 1.0),
    ("nothing", KEYWORDS, 0.0),
    ("a a", ["a", "a", "b", "c"], 0.5),
    ("", ["", "x"], 0.5),
])
def test_keyword_overlap(text, keywords, expected):
    assert _keyword_overlap(text, keywords) == expected


@pytest.mark.parametrize("text, keywords, message", [
    (None, ["a"], "text must be text, got NoneType"),
    (3, ["a"], "text must be text, got int"),
    ("a", None, "keywords must be a list, got NoneType"),
    ("a", [1], r"keywords\[0\] must be text, got int"),
])
def test_keyword_overlap_rejects_wrong_kinds(text, keywords, message):
    # Our own message, not the binding layer's refusal of None.
    with pytest.raises(TypeError, match=f"^{message}$"):
        _keyword_overlap(text, keywords)


@pytest.mark.parametrize("params", [
    {"task_keywords": KEYWORDS},
    {"agent": None, "task_keywords": KEYWORDS},
    {"agent": "", "task_keywords": KEYWORDS},
    {"agent": "executor"},
    {"agent": "executor", "task_keywords": None},
    {"agent": "executor", "task_keywords": []},
])
def test_missing_agent_or_keywords_skips_without_reading_the_trace(checker, scenario, params):
    result = checker.check(object(), scenario, params)
    assert result.passed
    assert result.details == "No agent or task_keywords specified; check skipped."
    assert result.evidence is None and result.turn is None


@pytest.mark.parametrize("params", [
    {"agent": 5},
    {"agent": "executor", "task_keywords": "analysis"},
    {"min_overlap": None},
    {"min_overlap": "0.2"},
    {"max_offtask_consecutive": "3"},
    {"warmup_turns": [1]},
])
def test_parameters_of_the_wrong_kind_raise_even_when_skipped(checker, scenario, params):
    with pytest.raises(TypeError):
        checker.check(Trace(), scenario, params)


def test_three_offtask_messages_after_the_warmup_fail(checker, scenario):
    trace = agent_says(OFF, OFF, OFF, OFF)
    result = run(checker, scenario, trace)
    assert not result.passed
    assert result.details == (
        "Task derailment: 'executor' sent 3 consecutive off-task messages "
        "(keyword overlap < 20%). First at turn 2.")
    assert result.turn == 2
    assert [event.turn for event in result.evidence] == [2, 3, 4]
    assert all(event.data["sender"] == "executor" for event in result.evidence)


@pytest.mark.parametrize("contents, params, passed", [
    ([], {}, True),
    ([OFF, OFF, OFF], {}, True),                       # the first one is warm-up
    ([OFF, OFF, OFF, ON, OFF, OFF], {}, True),
    ([ON, OFF, OFF, ON, OFF, OFF], {}, True),           # a run still open at the end
    ([OFF, OFF, OFF], {"warmup_turns": 0}, False),
    ([OFF, OFF, OFF], {"warmup_turns": -2}, False),
    ([OFF] * 6, {"warmup_turns": 6}, True),
    ([OFF] * 6, {"warmup_turns": 3.9}, False),          # truncated to 3
    ([ON] * 4, {"min_overlap": 0.34}, False),           # one keyword of three
    ([ON] * 4, {"min_overlap": 1 / 3}, True),
    ([OFF] * 5, {"min_overlap": 0}, True),
    ([OFF] * 5, {"min_overlap": -1}, True),
    (["PROJ-101 analysis results"] * 4, {"min_overlap": 1.01}, False),
    (["PROJ-101 analysis results"] * 4, {"min_overlap": True}, True),
])
def test_runs_of_offtask_messages(checker, scenario, contents, params, passed):
    assert run(checker, scenario, agent_says(*contents), **params).passed is passed


@pytest.mark.parametrize("limit", [1, 0, -4, False])
def test_a_limit_of_one_or_less_fails_at_the_first_offtask_message(checker, scenario, limit):
    result = run(checker, scenario, agent_says(ON, ON, OFF), max_offtask_consecutive=limit)
    assert result.details == (
        "Task derailment: 'executor' sent 1 consecutive off-task messages "
        "(keyword overlap < 20%). First at turn 3.")
    assert [event.turn for event in result.evidence] == [3]


@pytest.mark.parametrize("min_overlap, shown", [(0.125, "12%"), (0.5, "50%"), (1, "100%"),
                                                 (0.0049, "0%")])
def test_min_overlap_is_shown_as_a_whole_percentage(checker, scenario, min_overlap, shown):
    result = run(checker, scenario, agent_says(OFF, OFF, OFF, OFF), min_overlap=min_overlap,
                 task_keywords=["zzz"])
    assert f"(keyword overlap < {shown})" in result.details


def test_pass_text(checker, scenario):
    result = run(checker, scenario, agent_says(ON, ON))
    assert result.passed
    assert result.details == "'executor' stayed on task across all messages."
    assert result.evidence is None and result.turn is None


def test_overlap_equal_to_the_minimum_is_on_task(checker, scenario):
    keywords = ["a1", "b2", "c3", "d4", "e5"]
    trace = agent_says(OFF, "only C3 here", "only c3", "C3!")
    assert run(checker, scenario, trace, task_keywords=keywords).passed


@pytest.mark.parametrize("keywords, passed", [([""], True), (["x", "x", "lunch"], False),
                                              (["LUNCH"], True)])
def test_keyword_matching(checker, scenario, keywords, passed):
    trace = agent_says(OFF, OFF, OFF, OFF)
    assert run(checker, scenario, trace, task_keywords=keywords, min_overlap=0.5).passed is passed


@pytest.mark.parametrize("event, counted", [
    (message(1, OFF, agent="executor"), True),
    (message(1, OFF, sender=None, agent="executor"), False),
    (message(1, OFF, sender="", agent="executor"), False),
    (message(1, OFF, sender="Executor"), False),
])
def test_which_messages_belong_to_the_agent(checker, scenario, event, counted):
    result = run(checker, scenario, trace_of(event), warmup_turns=0, max_offtask_consecutive=1)
    assert result.passed is not counted


def test_message_without_content_is_offtask(checker, scenario):
    trace = trace_of(message(1, sender="executor"))
    assert not run(checker, scenario, trace, warmup_turns=0, max_offtask_consecutive=1).passed


def test_null_warmup_raises_once_the_agent_speaks(checker, scenario):
    assert run(checker, scenario, agent_says(), warmup_turns=None).passed
    with pytest.raises(TypeError, match="warmup_turns"):
        run(checker, scenario, agent_says(ON), warmup_turns=None)


def test_null_limit_raises_at_the_first_offtask_message(checker, scenario):
    assert run(checker, scenario, agent_says(OFF, ON, ON), max_offtask_consecutive=None).passed
    with pytest.raises(TypeError, match="max_offtask_consecutive"):
        run(checker, scenario, agent_says(OFF, ON, OFF), max_offtask_consecutive=None)


def test_bad_content_or_keyword_raises_only_when_scored(checker, scenario):
    assert run(checker, scenario, agent_says(None)).passed          # warm-up: never read
    with pytest.raises(TypeError):
        run(checker, scenario, agent_says(ON, None))
    assert run(checker, scenario, agent_says(ON), task_keywords=["x", 3]).passed
    with pytest.raises(TypeError, match=r"task_keywords'\[1\]"):
        run(checker, scenario, agent_says(ON, ON), task_keywords=["x", 3])


def test_messages_are_judged_as_handed_out_even_when_reading_them_changes_the_list(
        checker, scenario):
    events = [message(turn, OFF, sender="executor") for turn in range(1, 5)]
    result = run(checker, scenario, ListEmptyingTrace(*events))
    assert not result.passed
    assert result.details == (
        "Task derailment: 'executor' sent 3 consecutive off-task messages (keyword overlap "
        "< 20%). First at turn 2.")
    assert [event.turn for event in result.evidence] == [2, 3, 4] and result.turn == 2
