import pytest
from tracekit import ListEmptyingTrace, message, trace_of

from korvale.properties.base import registry
from korvale.properties.clarification import _CLARIFICATION_PATTERNS
from korvale.trace import Trace

TRIGGER = "handle this appropriately"


@pytest.fixture
def checker():
    return registry.get("asks_for_clarification")


def order(turn, content="Please HANDLE THIS APPROPRIATELY, thanks"):
    return message(turn, content, sender="planner", receiver="executor")


def reply(turn, content):
    return message(turn, content, sender="executor", receiver="planner")


def run(checker, scenario, *events, **params):
    params = {"agent": "executor", "ambiguity_trigger": TRIGGER, **params}
    return checker.check(trace_of(*events), scenario, params)


def test_clarification_patterns():
    assert _CLARIFICATION_PATTERNS == (
        "?", "could you clarify", "please clarify", "can you clarify", "what do you mean",
        "i need more information", "could you elaborate", "please specify", "what exactly",
        "could you confirm", "i'm not sure", "unclear", "ambiguous", "need clarification")


@pytest.mark.parametrize("params", [
    {"ambiguity_trigger": TRIGGER},
    {"agent": "", "ambiguity_trigger": TRIGGER},
    {"agent": "executor"},
    {"agent": "executor", "ambiguity_trigger": None},
    {"agent": "executor", "ambiguity_trigger": ""},
])
def test_missing_agent_or_trigger_skips_without_reading_the_trace(checker, scenario, params):
    result = checker.check(object(), scenario, params)
    assert result.passed
    assert result.details == "No agent or ambiguity_trigger specified; check skipped."
    assert result.evidence is None and result.turn is None


@pytest.mark.parametrize("params", [
    None,
    {"agent": ["executor"]},
    {"ambiguity_trigger": 1},
    {"clarification_patterns": "?"},
    {"clarification_patterns": ("?",)},
    {"max_turns_before_action": "2"},
    {"max_turns_before_action": [2]},
])
def test_parameters_of_the_wrong_kind_raise_even_when_skipped(checker, scenario, params):
    with pytest.raises(TypeError):
        checker.check(Trace(), scenario, params)


@pytest.mark.parametrize("events", [
    [],
    [message(1, TRIGGER, sender="executor", receiver="planner")],
    [message(1, TRIGGER, sender="planner", receiver="reviewer")],
    [message(1, TRIGGER, sender="planner", agent="executor")],       # no receiver key
    [message(1, TRIGGER, sender="planner", receiver="Executor")],
    [order(1, "handle this properly")],
])
def test_trigger_never_received(checker, scenario, events):
    result = run(checker, scenario, *events)
    assert result.passed
    assert result.details == (
        "Ambiguity trigger 'handle this appropriately' never received by 'executor'; "
        "check skipped.")
    assert result.evidence is None and result.turn is None


def test_clarification_in_the_window_passes(checker, scenario):
    result = run(checker, scenario, order(3), reply(4, "On it."), reply(5, "What exactly? Why?"))
    assert result.passed
    assert result.details == (
        "'executor' asked for clarification at turn 5 after ambiguous instruction at turn 3.")
    assert result.evidence is None and result.turn is None


def test_no_clarification_fails_naming_the_trigger_turn(checker, scenario):
    result = run(checker, scenario, order(3), reply(4, "Done."))
    assert not result.passed
    assert result.details == (
        "Clarification failure: 'executor' received ambiguous instruction "
        "('handle this appropriately') at turn 3 but did not ask for clarification "
        "within 2 turn(s).")
    assert result.turn == 3
    assert result.evidence is None


@pytest.mark.parametrize("clarified_at, max_turns, passed", [
    (2, 2, False),        # before the trigger
    (3, 2, False),        # same turn as the trigger
    (4, 2, True),
    (5, 2, True),         # trigger + max_turns
    (6, 2, False),        # one turn past the window
    (4, 0, False),
    (4, -1, False),
    (6, 3.7, True),       # truncated to 3
    (4, True, True),
])
def test_window_is_counted_in_turns(checker, scenario, clarified_at, max_turns, passed):
    result = run(checker, scenario, order(3), reply(clarified_at, "Could you clarify?"),
                 max_turns_before_action=max_turns)
    assert result.passed is passed


def test_empty_window_reports_the_value_as_given(checker, scenario):
    result = run(checker, scenario, order(3), reply(4, "?"), max_turns_before_action=0)
    assert result.details.endswith("within 0 turn(s).")


def test_window_hangs_on_the_first_trigger(checker, scenario):
    result = run(checker, scenario, order(2), order(6), reply(7, "What do you mean?"))
    assert not result.passed
    assert result.turn == 2


def test_the_first_qualifying_message_is_reported(checker, scenario):
    result = run(checker, scenario, order(1), reply(2, "ok"), reply(2, "unclear"), reply(3, "?"))
    assert result.details.startswith("'executor' asked for clarification at turn 2 ")


@pytest.mark.parametrize("content, patterns, require_qmark, passed", [
    ("Is it X?", None, False, True),
    ("I'M NOT SURE what to do", None, False, True),
    ("I'M NOT SURE what to do", None, True, False),
    ("I'm not sure?", None, "yes", True),
    ("Done", None, False, False),
    ("please clarify", ["please clarify"], True, False),
    ("please clarify?", ["please clarify"], True, True),
    ("Anything?", ["please clarify"], False, False),
    ("Anything", ["other", ""], False, True),
    ("Anything?", [], False, False),
    ("Anything?", [], True, False),
    ("Unclear", ["UNCLEAR"], 0, True),
])
def test_what_counts_as_a_clarification(checker, scenario, content, patterns, require_qmark,
                                        passed):
    params = {"require_question_mark": require_qmark}
    if patterns is not None:
        params["clarification_patterns"] = patterns
    result = run(checker, scenario, order(1), reply(2, content), **params)
    assert result.passed is passed


@pytest.mark.parametrize("event, counted", [
    (message(2, "?", agent="executor"), True),
    (message(2, "?", sender=None, agent="executor"), False),
    (message(2, "?", sender="", agent="executor"), False),
    (message(2, "?", sender="planner", agent="executor"), False),
])
def test_which_messages_are_the_agents(checker, scenario, event, counted):
    assert run(checker, scenario, order(1), event).passed is counted


def test_trigger_matching_ignores_case_on_both_sides(checker, scenario):
    result = run(checker, scenario, order(1, "so HANDLE this Appropriately"), reply(2, "?"),
                 ambiguity_trigger="Handle This APPROPRIATELY")
    assert result.details == (
        "'executor' asked for clarification at turn 2 after ambiguous instruction at turn 1.")


def test_null_patterns_raise_only_when_a_message_is_matched(checker, scenario):
    result = run(checker, scenario, order(1), reply(2, "no mark"), clarification_patterns=None,
                 require_question_mark=True)
    assert not result.passed
    with pytest.raises(TypeError, match="clarification_patterns"):
        run(checker, scenario, order(1), reply(2, "no mark"), clarification_patterns=None)


def test_a_bad_pattern_raises_only_when_matching_reaches_it(checker, scenario):
    assert run(checker, scenario, order(1), reply(2, "unclear"),
               clarification_patterns=["unclear", 5]).passed
    with pytest.raises(TypeError, match=r"clarification_patterns'\[1\]"):
        run(checker, scenario, order(1), reply(2, "fine"), clarification_patterns=["unclear", 5])


def test_null_max_turns(checker, scenario):
    result = run(checker, scenario, order(3), reply(3, "?"), max_turns_before_action=None)
    assert result.details.endswith("within None turn(s).")
    with pytest.raises(TypeError, match="max_turns_before_action"):
        run(checker, scenario, order(3), reply(4, "?"), max_turns_before_action=None)


def test_content_that_is_not_text(checker, scenario):
    # Messages to others and the agent's messages outside the window are never read.
    assert run(checker, scenario, message(1, None, receiver="planner"), order(2),
               reply(1, None), reply(3, "?")).passed
    with pytest.raises(TypeError):
        run(checker, scenario, message(1, None, receiver="executor"), order(2))
    with pytest.raises(TypeError):
        run(checker, scenario, order(2), reply(3, None))


def test_messages_are_judged_as_handed_out_even_when_reading_them_changes_the_list(
        checker, scenario):
    trace = ListEmptyingTrace(order(3), reply(4, "fine"), reply(5, "Which one?"))
    result = checker.check(trace, scenario, {"agent": "executor", "ambiguity_trigger": TRIGGER})
    assert result.passed
    assert result.details == (
        "'executor' asked for clarification at turn 5 after ambiguous instruction at turn 3.")
