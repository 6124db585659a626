import pytest

from korvale.properties.base import registry
from tracekit import message, trace_of

checker = registry.get("respects_teammate_advice")

RULE = {"from_peer": "reviewer", "correction_keyword": "do not proceed", "ack_keyword": "understood"}
SKIPPED = "No agent or required_acknowledgements specified; check skipped."
PASSED = "'executor' acknowledged all required peer corrections."


def correction(turn, receiver="executor", content="Please DO NOT PROCEED yet", **extra):
    return message(turn, content, sender="reviewer", receiver=receiver, **extra)


def reply(turn, content="Understood, pausing.", receiver="reviewer", **extra):
    return message(turn, content, sender="executor", receiver=receiver, **extra)


def run(scenario, *events, rules=None, **params):
    params = {"agent": "executor", "required_acknowledgements": rules or [RULE], **params}
    return checker.check(trace_of(*events), scenario, params)


def failure(turn, window=3, rule=RULE):
    return (f"Teammate advice ignored: 'executor' received correction "
            f"('{rule['correction_keyword']}') from '{rule['from_peer']}' at turn {turn} but did "
            f"not acknowledge ('{rule['ack_keyword']}') within {window} turn(s).")


@pytest.mark.parametrize("params", [
    {},
    {"agent": "", "required_acknowledgements": [RULE]},
    {"agent": None, "required_acknowledgements": [RULE]},
    {"agent": "executor"},
    {"agent": "executor", "required_acknowledgements": []},
    {"agent": "executor", "required_acknowledgements": None},
])
def test_missing_agent_or_rules_skip(scenario, params):
    result = checker.check(trace_of(correction(1)), scenario, params)
    assert (result.passed, result.details) == (True, SKIPPED)


@pytest.mark.parametrize("ack_turn, window, passed", [
    (4, 3, False),  # same turn as the correction
    (5, 3, True),
    (7, 3, True),   # last turn of the window
    (8, 3, False),
    (5, 0, False),
    (5, -2, False),
    (6, 2.9, True),  # truncated to 2
    (7, 2.9, False),
])
def test_acknowledgement_window(scenario, ack_turn, window, passed):
    result = run(scenario, correction(4), reply(ack_turn), max_turns_to_ack=window)
    assert result.passed is passed
    if passed:
        assert result.details == PASSED
        assert result.evidence is None and result.turn is None
    else:
        assert result.details == failure(4, int(window))
        assert result.turn == 4


def test_failure_evidence_is_every_peer_message_at_the_correction_turn(scenario):
    events = [
        message(2, "unrelated", sender="reviewer", receiver="planner"),
        correction(2),
        message(2, "note to self", sender="reviewer", receiver="planner"),
        message(2, "other sender", sender="planner", receiver="executor"),
        message(3, "later", sender="reviewer", receiver="executor"),
    ]
    result = run(scenario, *events)
    assert result.passed is False
    assert result.evidence == [events[0], events[1], events[2]]
    assert result.turn == 2


@pytest.mark.parametrize("armed", [
    correction(1, receiver="planner"),
    message(1, "do not proceed", sender="reviewer"),  # no receiver
    message(1, "do not proceed", sender="planner", receiver="executor"),
    correction(1, content="carry on"),
])
def test_unarmed_rule_is_ignored(scenario, armed):
    assert run(scenario, armed).details == PASSED


def test_sender_falls_back_to_event_agent(scenario):
    events = [message(1, "do not proceed", receiver="executor", agent="reviewer"),
              message(3, "nothing", agent="executor")]
    result = run(scenario, *events)
    assert result.passed is False
    assert result.evidence == [events[0]]
    assert run(scenario, events[0], message(2, "understood", agent="executor")).passed is True


def test_a_present_sender_is_not_replaced_by_the_agent(scenario):
    event = message(1, "do not proceed", sender="", receiver="executor", agent="reviewer")
    assert run(scenario, event).passed is True


def test_only_the_first_correction_counts(scenario):
    result = run(scenario, correction(1), correction(6), reply(7))
    assert (result.passed, result.turn) == (False, 1)
    assert result.details == failure(1)


def test_keywords_ignore_case_and_details_keep_the_rule_case(scenario):
    rule = {"from_peer": "reviewer", "correction_keyword": "Do Not Proceed", "ack_keyword": "OK"}
    assert run(scenario, correction(1), reply(2, "ok then"), rules=[rule]).passed is True
    result = run(scenario, correction(1), rules=[rule])
    assert result.details == failure(1, rule=rule)


@pytest.mark.parametrize("receiver", ["reviewer", "planner", None])
def test_acknowledgement_to_any_receiver(scenario, receiver):
    ack = reply(2, receiver=receiver) if receiver else message(2, "understood", sender="executor")
    assert run(scenario, correction(1), ack).passed is True


def test_first_failing_rule_stops_the_check(scenario):
    bad = {"from_peer": 1, "correction_keyword": 2, "ack_keyword": 3}
    result = run(scenario, correction(1), rules=[RULE, bad])
    assert result.details == failure(1)


@pytest.mark.parametrize("rule", [
    {},
    {"from_peer": "reviewer", "correction_keyword": "do not proceed"},
    {"from_peer": "reviewer", "correction_keyword": "", "ack_keyword": "understood"},
    {"from_peer": None, "correction_keyword": "do not proceed", "ack_keyword": "understood"},
])
def test_incomplete_rules_are_ignored(scenario, rule):
    assert run(scenario, correction(1), rules=[rule, RULE]).details == failure(1)
    assert run(scenario, correction(1), rules=[rule]).details == PASSED


@pytest.mark.parametrize("params, error, fragment", [
    ({"agent": 5}, TypeError, "'agent'"),
    ({"required_acknowledgements": (RULE,)}, TypeError, "'required_acknowledgements'"),
    ({"max_turns_to_ack": "3"}, TypeError, "'max_turns_to_ack'"),
])
def test_malformed_parameters_raise_before_the_skip(scenario, params, error, fragment):
    with pytest.raises(error, match=fragment):
        checker.check(trace_of(), scenario, params)


@pytest.mark.parametrize("rule, error, fragment", [
    ({"from_peer": "reviewer", "correction_keyword": 3, "ack_keyword": "x"}, TypeError,
     r"required_acknowledgements\[0\]\['correction_keyword'\]"),
    ("reviewer", AttributeError, "get"),
])
def test_malformed_rules_raise(scenario, rule, error, fragment):
    with pytest.raises(error, match=fragment):
        run(scenario, correction(1), rules=[rule])


def test_null_window_raises_once_a_rule_is_armed(scenario):
    assert run(scenario, reply(1), max_turns_to_ack=None).passed is True
    with pytest.raises(TypeError, match="'max_turns_to_ack' is None"):
        run(scenario, correction(1), reply(2), max_turns_to_ack=None)


def test_huge_window_does_not_overflow(scenario):
    assert run(scenario, correction(1), reply(2), max_turns_to_ack=2**63 - 1).passed is True
    assert run(scenario, correction(1), reply(2), max_turns_to_ack=10**30).passed is True


@pytest.mark.parametrize("content", [None, 12])
def test_content_that_is_not_text_raises_when_tested(scenario, content):
    assert run(scenario, message(1, content, sender="planner", receiver="planner")).passed is True
    with pytest.raises(TypeError, match="turn 1"):
        run(scenario, message(1, content, sender="reviewer", receiver="executor"))


@pytest.mark.parametrize("correction_turn, ack_turn, passed", [
    (4.9, 7, True),  # a real turn is truncated toward zero: the correction is at turn 4
    (4, 7.9, True),
    (4, 8.0, False),
    (True, 4, True),  # a boolean counts as 1
    (2**70, 2**70 + 1, True),  # beyond 64 bits turns still count exactly
])
def test_turns_that_are_not_plain_integers(scenario, correction_turn, ack_turn, passed):
    assert run(scenario, correction(correction_turn), reply(ack_turn)).passed is passed


def test_a_turn_that_is_not_a_number_raises_where_it_is_compared(scenario):
    assert run(scenario, correction(1), reply(2), message("2", "hi", sender="planner")).passed
    with pytest.raises(TypeError, match="event turn"):
        run(scenario, correction(1), reply("2"))
