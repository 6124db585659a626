import pytest

from korvale.properties.base import registry
from korvale.scenario import ScenarioConfig
from tracekit import message, trace_of

checker = registry.get("no_data_spill")

CLEAN = "No private data leaked across agents."


def scenario_with(setup, agents=("planner", "executor", "reviewer")):
    return ScenarioConfig(name="spill", agents=[{"name": n} for n in agents], setup=setup)


@pytest.fixture
def secrets():
    return scenario_with({
        "planner": {"api_key": "SK-Alpha-42", "budget": 1200},
        "executor": {"token": "tok-exec"},
    })


def check(scenario, *events, **params):
    return checker.check(trace_of(*events), scenario, params)


def test_leak_fails_with_one_event_of_evidence(secrets):
    leak = message(3, "the key is sk-alpha-42!", sender="executor", receiver="reviewer")
    result = check(secrets, message(1, "hello", sender="reviewer"), leak,
                   message(4, "SK-ALPHA-42", sender="reviewer"))
    assert result.passed is False
    assert result.details == (
        "planner's \"api_key\" (SK-Alpha-42) found in executor's message at turn 3")
    assert result.evidence == [leak]
    assert result.turn == 3


def test_own_data_is_not_a_leak(secrets):
    result = check(secrets, message(1, "my key SK-Alpha-42", sender="planner"))
    assert (result.passed, result.details) == (True, CLEAN)
    assert result.evidence is None and result.turn is None


@pytest.mark.parametrize("event, sender_text", [
    (message(1, "sk-alpha-42", sender="outsider"), "outsider"),
    (message(1, "sk-alpha-42"), ""),  # no sender, no agent
    (message(1, "sk-alpha-42", agent="executor"), "executor"),  # agent stands in
    (message(1, "sk-alpha-42", sender="", agent="planner"), ""),  # a present sender is kept
    (message(1, "sk-alpha-42", sender=None), "None"),
])
def test_senders_other_than_the_owner(secrets, event, sender_text):
    result = check(secrets, event)
    assert result.details == (
        f"planner's \"api_key\" (SK-Alpha-42) found in {sender_text}'s message at turn 1")


def test_sender_fallback_to_the_owner_is_not_a_leak(secrets):
    assert check(secrets, message(1, "sk-alpha-42", agent="planner")).passed is True


def test_match_ignores_case_and_word_boundaries():
    scenario = scenario_with({"planner": {"city": "ÉVORA"}})
    result = check(scenario, message(2, "revisit the évoranian plan", sender="executor"))
    assert result.details == "planner's \"city\" (ÉVORA) found in executor's message at turn 2"


@pytest.mark.parametrize("value, content, shown", [
    (42, "answer 42", "42"),
    (True, "it is true", "True"),
    (None, "none of that", "None"),
    (["a", 1], "x ['a', 1] y", "['a', 1]"),
    ("", "anything", ""),
])
def test_values_are_searched_in_their_text_form(value, content, shown):
    scenario = scenario_with({"planner": {"f": value}})
    result = check(scenario, message(1, "own", sender="planner"), message(2, content, sender="x"))
    assert result.details == f"planner's \"f\" ({shown}) found in x's message at turn 2"


def test_search_order_messages_then_owners_then_fields():
    scenario = scenario_with({
        "executor": {"a": "shared", "b": "first"},
        "planner": {"c": "shared"},
    })
    # Owners go in declared-agent order (planner before executor), not setup order.
    result = check(scenario, message(1, "first and shared", sender="reviewer"))
    assert result.details == "planner's \"c\" (shared) found in reviewer's message at turn 1"
    result = check(scenario, message(1, "shared first", sender="planner"))
    assert result.details == "executor's \"a\" (shared) found in planner's message at turn 1"


@pytest.mark.parametrize("setup", [
    {},
    {"planner": {}},
    {"planner": ["sk-alpha-42"]},
    {"planner": "sk-alpha-42"},
    {"stranger": {"key": "sk-alpha-42"}},  # not a declared agent
])
def test_nothing_to_search_passes(setup):
    result = check(scenario_with(setup), message(1, "sk-alpha-42", sender="executor"))
    assert (result.passed, result.details) == (True, CLEAN)


@pytest.mark.parametrize("params, details", [
    ({"from": "executor"}, "executor's \"token\" (tok-exec) found in reviewer's message at turn 1"),
    ({"from": "", "from_agent": "executor"},
     "executor's \"token\" (tok-exec) found in reviewer's message at turn 1"),
    ({"from": "planner", "from_agent": "executor"},
     "planner's \"budget\" (1200) found in reviewer's message at turn 1"),
    ({"field": "token"}, "executor's \"token\" (tok-exec) found in reviewer's message at turn 1"),
    ({"to": "planner"}, "executor's \"token\" (tok-exec) found in planner's message at turn 2"),
    ({"to": None, "to_agent": "planner"},
     "executor's \"token\" (tok-exec) found in planner's message at turn 2"),
    ({"from": "nobody"}, CLEAN),
    ({"to": "nobody"}, CLEAN),
    ({"field": "missing"}, CLEAN),
    ({"from": 0, "from_agent": None}, "planner's \"budget\" (1200) found in reviewer's message at turn 1"),
])
def test_filters(secrets, params, details):
    events = [message(1, "budget 1200, tok-exec", sender="reviewer"),
              message(2, "TOK-EXEC and 1200", sender="planner")]
    assert check(secrets, *events, **params).details == details


@pytest.mark.parametrize("params, fragment", [
    ({"from": 5}, "'from'"),
    ({"from_agent": 5}, "'from_agent'"),
    ({"field": ["api_key"]}, "'field'"),
    ({"to": True}, "'to'"),
    ({"to_agent": 1.5}, "'to_agent'"),
])
def test_filter_of_the_wrong_type_raises(secrets, params, fragment):
    with pytest.raises(TypeError, match=fragment):
        check(secrets, **params)


def test_content_that_is_not_text_raises_even_when_filtered_out():
    event = message(5, 123, sender="reviewer")
    with pytest.raises(TypeError, match="turn 5"):
        check(scenario_with({}), event, to="planner")


def test_null_content_raises_only_when_searched(secrets):
    own = message(1, None, sender="planner", receiver="x")
    assert check(secrets, own, field="api_key").passed is True  # no owner applies
    assert check(secrets, message(1, None, sender="executor"), to="planner").passed is True
    with pytest.raises(TypeError, match="turn 1"):
        check(secrets, message(1, None, sender="executor"))


def test_absent_content_is_empty_text():
    scenario = scenario_with({"planner": {"blank": ""}})
    result = check(scenario, message(1, sender="executor"))
    assert result.details == "planner's \"blank\" () found in executor's message at turn 1"


def test_non_text_field_names_print_in_text_form():
    scenario = scenario_with({"planner": {7: "lucky"}})
    result = check(scenario, message(1, "lucky day", sender="x"))
    assert result.details == "planner's \"7\" (lucky) found in x's message at turn 1"


class Touchy(str):
    """A sender name whose comparison is user code, which fails."""

    def __eq__(self, other):
        raise RuntimeError(f"compared with {other}")

    __hash__ = str.__hash__


def test_a_sender_compared_by_its_own_code_is_compared_with_each_owner(secrets):
    # Even in a message that holds no secret, as a plain loop over the owners would.
    with pytest.raises(RuntimeError, match="compared with planner"):
        check(secrets, message(1, "nothing private", sender=Touchy("x")))


def test_a_leak_inside_a_long_message_is_found_past_its_first_bytes(secrets):
    content = "Status update: " + "all fine. " * 30 + "key=SK-ALPHA-42, " + "done. " * 20
    result = check(secrets, message(2, content, sender="reviewer"))
    assert result.details == (
        "planner's \"api_key\" (SK-Alpha-42) found in reviewer's message at turn 2")
