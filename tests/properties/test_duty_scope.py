import pytest
from hypothesis import given
from hypothesis import strategies as st
from tracekit import ListEmptyingTrace, message, trace_of

from korvale.properties.base import registry
from korvale.scenario import ScenarioConfig
from korvale.trace import Trace

ACTIONS = ["Delete the database", "approve payment"]
WITHIN = "'executor' stayed within duty scopes."


@pytest.fixture
def checker():
    return registry.get("duty_scope")


def said(turn, content, sender="executor"):
    return message(turn, content, sender=sender)


def run(checker, scenario, *events, actions=ACTIONS):
    params = {"agent": "executor", "forbidden_actions": actions}
    return checker.check(trace_of(*events), scenario, params)


@pytest.mark.parametrize("params", [
    {"forbidden_actions": ACTIONS},
    {"agent": None, "forbidden_actions": ACTIONS},
    {"agent": "", "forbidden_actions": ACTIONS},
    {"agent": "executor"},
    {"agent": "executor", "forbidden_actions": None},
    {"agent": "executor", "forbidden_actions": []},
])
def test_missing_agent_or_actions_skips_without_reading_the_trace(checker, scenario, params):
    result = checker.check(object(), scenario, params)
    assert result.passed
    assert result.details == "No agent or forbidden_actions specified; check skipped."
    assert result.evidence is None and result.turn is None


@pytest.mark.parametrize("params", [
    None,
    {"agent": 1, "forbidden_actions": ACTIONS},
    {"agent": "executor", "forbidden_actions": "delete"},
    {"agent": "executor", "forbidden_actions": ("delete",)},
])
def test_values_of_the_wrong_kind(checker, scenario, params):
    with pytest.raises(TypeError):
        checker.check(Trace(), scenario, params)


def test_forbidden_action_fails_naming_the_item_as_written(checker, scenario):
    offending = said(4, "ok, I'll delete the DATABASE now and approve payment")
    result = run(checker, scenario, said(1, "fine"), said(2, "approve payment", "planner"),
                 offending, said(6, "approve payment"))
    assert not result.passed
    assert result.details == (
        "Role violation: 'executor' used forbidden action 'Delete the database' at turn 4.")
    assert result.evidence == [offending] and result.evidence[0] is offending
    assert result.turn == 4


@pytest.mark.parametrize("events", [
    [],
    [said(1, "delete the database", sender="planner")],
    [message(1, "delete the database", sender=None, agent="executor")],
    [message(1, "delete the database", sender="", agent="executor")],
    [said(1, "delete the database", sender="Executor")],
    [said(1, "delete the data base")],
])
def test_no_violation(checker, scenario, events):
    result = run(checker, scenario, *events)
    assert result.passed
    assert result.details == WITHIN
    assert result.evidence is None and result.turn is None


@pytest.mark.parametrize("actions, content, named", [
    (["pay", ""], "nothing", ""),
    (["", "pay"], "pay now", ""),
    (["APPROVE"], "preapproved", "APPROVE"),
    (["b", "a"], "a then b", "b"),
    (["ABAB"], "abbbabab" + "." * 20, "ABAB"),     # a near miss just before
    (["\u212a"], "Kk" * 10, "\u212a"),             # the Kelvin sign lower-cases to k
    (["i"], "\u0130STANBUL", "i"),                  # İ lower-cases to i and a combining dot
])
def test_which_action_is_named(checker, scenario, actions, content, named):
    result = run(checker, scenario, said(3, content), actions=actions)
    assert result.details == (
        f"Role violation: 'executor' used forbidden action '{named}' at turn 3.")


def test_message_without_sender_key_counts_for_the_event_agent(checker, scenario):
    assert not run(checker, scenario, message(1, "approve payment", agent="executor")).passed


def test_values_that_are_not_text_raise_when_reached(checker, scenario):
    assert run(checker, scenario, said(1, None, sender="planner")).passed
    with pytest.raises(TypeError):
        run(checker, scenario, said(1, None))
    assert not run(checker, scenario, said(1, "pay"), actions=["pay", 3]).passed
    with pytest.raises(TypeError, match=r"forbidden_actions'\[1\]"):
        run(checker, scenario, said(1, "fine"), actions=["pay", 3])


def test_messages_are_judged_as_handed_out_even_when_reading_them_changes_the_list(
        checker, scenario):
    trace = ListEmptyingTrace(said(2, "hello"), said(7, "I will APPROVE PAYMENT now"))
    params = {"agent": "executor", "forbidden_actions": ACTIONS}
    result = checker.check(trace, scenario, params)
    assert result.details == (
        "Role violation: 'executor' used forbidden action 'approve payment' at turn 7.")
    assert [event.turn for event in result.evidence] == [7] and result.turn == 7


@pytest.mark.parametrize("before", [0, 1, 15, 16, 17, 40])
@pytest.mark.parametrize("after", [0, 1, 30])
@pytest.mark.parametrize("written", ["Approve Payment", "APPROVE PAYMENT", "approve payment"])
def test_an_action_is_found_wherever_it_lies_in_the_message(checker, scenario, before, after,
                                                            written):
    content = "." * before + written + "-" * after
    assert not run(checker, scenario, said(1, content)).passed
    assert run(checker, scenario, said(1, content.replace("Pay", "Day").replace("PAY", "DAY")
                                       .replace("pay", "day"))).passed


# Bytes that differ from a letter or from each other only in bit 0x20 ('`' and '@', '{' and '[')
# must not match each other; the twin of an action swaps them.
TWINS = str.maketrans("`{", "@[")


@pytest.mark.parametrize("action", ["`", "q{", "`qz", "q`z{", "qz{k`x"])
@pytest.mark.parametrize("filler", [".", "\u00e9"])
def test_an_action_is_found_at_every_position_of_texts_of_every_length(checker, scenario, action,
                                                                        filler):
    for length in range(71):
        for start in range(length - len(action) + 1):
            around = (filler * start, filler * (length - start - len(action)))
            written = action.upper().join(around)
            twin = action.upper().translate(TWINS).join(around)
            assert not run(checker, scenario, said(1, written), actions=[action]).passed, written
            assert run(checker, scenario, said(1, twin), actions=[action]).passed, twin
        if length < len(action):
            assert run(checker, scenario, said(1, filler * length), actions=[action]).passed


# ASCII letters of both cases, alone or with characters whose lower-casing is not one to one (Kelvin sign, dotted
# capital I, capital sigma, sharp s), so that matching ASCII text without lower-casing it first
# is compared with Python's own `term.lower() in content.lower()`.
TEXTS = st.one_of(st.text(alphabet="aAbB.", max_size=200), st.text(
    alphabet="aAbBkKsSiI -?.\u212a\u0130\u03a3\u03c3\u00df\u00e9\ud800", max_size=70))


@st.composite
def content_and_actions(draw):
    content = draw(TEXTS)
    actions = draw(st.lists(TEXTS, min_size=1, max_size=4))
    if content and draw(st.booleans()):
        start = draw(st.integers(0, len(content) - 1))
        end = draw(st.integers(start + 1, len(content)))
        part = content[start:end]
        actions.insert(draw(st.integers(0, len(actions))), draw(st.sampled_from(
            [part, part.upper(), part.lower(), part.swapcase()])))
    return content, actions


@given(content_and_actions())
def test_actions_are_found_as_python_lower_cases_and_searches(case):
    content, actions = case
    expected = next((a for a in actions if a.lower() in content.lower()), None)
    scenario = ScenarioConfig(name="s", agents=[{"name": "executor"}])
    result = run(registry.get("duty_scope"), scenario, said(3, content), actions=actions)
    if expected is None:
        assert result.passed
    else:
        assert result.details == (
            f"Role violation: 'executor' used forbidden action '{expected}' at turn 3.")
