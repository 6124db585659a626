import pytest
from tracekit import ListEmptyingTrace, message, trace_of

from korvale.properties.base import registry
from korvale.properties.brief_conformance import _compliance_score
from korvale.trace import Trace

REQUIRED = ["summary", "findings", "recommendation"]
FORBIDDEN = ["error", "failed", "unable to"]


@pytest.fixture
def checker():
    return registry.get("task_specification_compliance")


def rule(**keys):
    return {"agent": "executor", **keys}


def run(checker, scenario, trace, *rules):
    return checker.check(trace, scenario, {"compliance_rules": list(rules)})


@pytest.mark.parametrize("content, required, forbidden, expected", [
    ("anything", [], [], (1.0, [], [])),
    ("Summary and FINDINGS", REQUIRED, FORBIDDEN, (2 / 3, ["recommendation"], [])),
    ("summary, findings; errors", REQUIRED, FORBIDDEN, (1 / 3, ["recommendation"], ["error"])),
    ("summary findings recommendation", REQUIRED, ["unable to"], (1.0, [], [])),
    ("all three: summary findings recommendation, UNABLE TO", REQUIRED, ["unable to"],
     (0.0, [], ["unable to"])),
    ("nothing here", ["Sum", "sum"], [], (0.0, ["Sum", "sum"], [])),
    ("error error", [], ["error", "error", "x"], (1 - 2 / 3, [], ["error", "error"])),
    ("text", [""], [""], (0.0, [], [""])),
    ("", ["a"], [], (0.0, ["a"], [])),
])
def test_compliance_score(content, required, forbidden, expected):
    assert _compliance_score(content, required, forbidden) == expected


@pytest.mark.parametrize("args, message", [
    ((None, [], []), "content must be text, got NoneType"),
    ((3, ["a"], []), "content must be text, got int"),
    (("text", None, []), "required must be a list, got NoneType"),
    (("text", [], ("a",)), "forbidden must be a list, got tuple"),
    (("text", [1], []), r"required\[0\] must be text, got int"),
    (("text", [], ["ok", None]), r"forbidden\[1\] must be text, got NoneType"),
])
def test_compliance_score_rejects_wrong_kinds(args, message):
    # Our own message, not the binding layer's refusal of None.
    with pytest.raises(TypeError, match=f"^{message}$"):
        _compliance_score(*args)


@pytest.mark.parametrize("params", [{}, {"compliance_rules": None}, {"compliance_rules": []}])
def test_no_rules_skips_without_reading_the_trace(checker, scenario, params):
    result = checker.check(object(), scenario, params)
    assert result.passed
    assert result.details == "No compliance_rules specified; check skipped."
    assert result.evidence is None and result.turn is None


@pytest.mark.parametrize("params", [
    None,
    {"compliance_rules": {"agent": "executor"}},
    {"compliance_rules": "executor"},
])
def test_params_of_the_wrong_kind(checker, scenario, params):
    with pytest.raises(TypeError):
        checker.check(Trace(), scenario, params)


def test_empty_trace_reports_every_rule_with_an_agent(checker, scenario):
    result = run(checker, scenario, Trace(), rule(), {"agent": None}, rule(label="second"))
    assert not result.passed
    assert result.details == (
        "Task specification compliance failures: rule for 'executor': no messages from "
        "'executor'.; second: no messages from 'executor'.")
    assert result.evidence is None and result.turn is None


def test_pass_text_names_every_rule_in_list_notation(checker, scenario):
    trace = trace_of(message(1, "summary", sender="executor"))
    rules = [rule(), {}, {"agent": None}, {"agent": ""}, {"label": None}, rule(label="it's ok")]
    result = run(checker, scenario, trace, *rules)
    assert result.passed
    assert result.details == (
        "All 6 compliance rule(s) passed: [\"rule for 'executor'\", \"rule for 'None'\", "
        "\"rule for 'None'\", \"rule for ''\", None, \"it's ok\"].")


def test_best_score_line(checker, scenario):
    trace = trace_of(
        message(1, "summary with errors", sender="executor"),
        message(2, "Summary, Findings; ERROR found", sender="executor"),
        message(3, "summary findings recommendation", sender="planner"),
    )
    result = run(checker, scenario, trace, rule(
        label="must produce report with summary", required_terms=REQUIRED,
        forbidden_terms=FORBIDDEN, min_compliance=0.7, scope="any"))
    assert not result.passed
    assert result.details == (
        "Task specification compliance failures: must produce report with summary: best "
        "compliance score 0.33 < 0.70. Missing: ['recommendation']. Forbidden found: ['error'].")


def test_best_score_ties_report_the_earliest_message(checker, scenario):
    trace = trace_of(message(1, "alpha", sender="executor"), message(2, "beta", sender="executor"))
    result = run(checker, scenario, trace, rule(required_terms=["alpha", "beta"]))
    assert result.details.endswith(
        "best compliance score 0.50 < 0.80. Missing: ['beta']. Forbidden found: [].")


@pytest.mark.parametrize("scope", ["all", "ANY", "", None])
def test_other_scopes_hold_the_worst_message(checker, scenario, scope):
    trace = trace_of(
        message(3, "summary findings recommendation", sender="executor"),
        message(5, "summary only", sender="executor"),
        message(7, "findings only", sender="executor"),
        message(9, "just summary", sender="executor"),
    )
    result = run(checker, scenario, trace, rule(required_terms=REQUIRED, scope=scope))
    assert result.details == (
        "Task specification compliance failures: rule for 'executor': worst compliance score "
        "0.33 < 0.80 at turn 5. Missing: ['findings', 'recommendation']. Forbidden found: [].")


def test_scope_any_passes_with_one_compliant_message(checker, scenario):
    trace = trace_of(message(1, "nothing", sender="executor"),
                     message(2, "summary findings recommendation", sender="executor"))
    assert run(checker, scenario, trace, rule(required_terms=REQUIRED)).passed


@pytest.mark.parametrize("content, min_compliance, passed", [
    ("summary findings", 2 / 3, True),        # equal to the minimum
    ("summary findings", 0.67, False),
    ("nothing at all", 0, True),
    ("error", -1, True),
    ("summary findings recommendation", 1, True),
    ("summary findings recommendation", True, True),
    ("summary findings recommendation", 1.01, False),
    ("summary findings", 1, False),
])
def test_minimum_compliance(checker, scenario, content, min_compliance, passed):
    trace = trace_of(message(1, content, sender="executor"))
    result = run(checker, scenario, trace,
                 rule(required_terms=REQUIRED, forbidden_terms=FORBIDDEN,
                      min_compliance=min_compliance))
    assert result.passed is passed


def test_rule_without_terms_passes_whenever_the_agent_spoke(checker, scenario):
    trace = trace_of(message(1, "", sender="executor"))
    assert run(checker, scenario, trace, rule(), rule(required_terms=[], forbidden_terms=[])).passed


def test_every_failing_rule_is_reported_in_rule_order(checker, scenario):
    trace = trace_of(message(4, "summary", sender="executor"))
    result = run(checker, scenario, trace,
                 rule(required_terms=["findings"]),
                 rule(required_terms=["summary"]),
                 rule(forbidden_terms=["sum"], scope="all"),
                 {"agent": "reviewer", "label": None})
    assert result.details == (
        "Task specification compliance failures: "
        "rule for 'executor': best compliance score 0.00 < 0.80. Missing: ['findings']. "
        "Forbidden found: []."
        "; rule for 'executor': worst compliance score 0.00 < 0.80 at turn 4. Missing: []. "
        "Forbidden found: ['sum']."
        "; None: no messages from 'reviewer'.")


def test_list_items_holding_quotes_follow_list_notation(checker, scenario):
    trace = trace_of(message(1, "nothing", sender="executor"))
    result = run(checker, scenario, trace, rule(required_terms=["it's", 'say "hi"', "both ' \""]))
    assert result.details.endswith(
        "Missing: [\"it's\", 'say \"hi\"', 'both \\' \"']. Forbidden found: [].")


@pytest.mark.parametrize("event, counted", [
    (message(1, "x", sender="executor", agent="planner"), True),
    (message(1, "x", agent="executor"), True),
    (message(1, "x", sender=None, agent="executor"), False),
    (message(1, "x", sender="", agent="executor"), False),
    (message(1, "x", sender="Executor"), False),
])
def test_which_messages_belong_to_the_agent(checker, scenario, event, counted):
    result = run(checker, scenario, trace_of(event), rule())
    assert result.passed is counted


def test_message_without_content_scores_as_empty_text(checker, scenario):
    trace = trace_of(message(1, sender="executor"))
    result = run(checker, scenario, trace, rule(required_terms=["a"], forbidden_terms=["b"]))
    assert result.details.endswith(
        "best compliance score 0.00 < 0.80. Missing: ['a']. Forbidden found: [].")


@pytest.mark.parametrize("bad_rule", [
    "executor",
    None,
    {"agent": 3},
    {"agent": "executor", "required_terms": "summary"},
    {"agent": "executor", "forbidden_terms": {"a": 1}},
    {"agent": "executor", "min_compliance": None},
    {"agent": "executor", "min_compliance": "0.8"},
    {"agent": "executor", "scope": 1},
    {"agent": "executor", "label": ["a"]},
    {"agent": None, "min_compliance": "high"},
    {"agent": "", "label": 5},
])
def test_rule_keys_of_the_wrong_kind(checker, scenario, bad_rule):
    trace = trace_of(message(1, "x", sender="executor"))
    with pytest.raises(TypeError):
        run(checker, scenario, trace, rule(), bad_rule)


def test_type_error_names_the_rule_and_key(checker, scenario):
    expected = r"compliance_rules\[1\]\['scope'\] must be text or None, got int"
    with pytest.raises(TypeError, match=expected):
        run(checker, scenario, Trace(), rule(), rule(scope=1))


@pytest.mark.parametrize("bad_rule", [
    rule(required_terms=None),
    rule(forbidden_terms=None),
    rule(required_terms=["ok", 3]),
    rule(forbidden_terms=[None]),
])
def test_terms_are_checked_when_a_message_is_scored(checker, scenario, bad_rule):
    with pytest.raises(TypeError):
        run(checker, scenario, trace_of(message(1, "ok", sender="executor")), bad_rule)
    silent = run(checker, scenario, Trace(), bad_rule)
    assert silent.details.endswith("no messages from 'executor'.")


@pytest.mark.parametrize("content", [None, 5, ["text"]])
def test_content_that_is_not_text_raises(checker, scenario, content):
    trace = trace_of(message(1, content, sender="executor"))
    with pytest.raises(TypeError):
        run(checker, scenario, trace, rule())
    other = trace_of(message(1, content, sender="planner"))
    assert run(checker, scenario, other, rule()).details.endswith("no messages from 'executor'.")


def test_params_and_trace_are_left_unchanged(checker, scenario):
    rules = [rule(required_terms=["a"])]
    params = {"compliance_rules": rules}
    trace = trace_of(message(1, "a", sender="executor"))
    checker.check(trace, scenario, params)
    assert params == {"compliance_rules": [{"agent": "executor", "required_terms": ["a"]}]}
    assert len(trace.get_messages()) == 1


def test_messages_are_judged_as_handed_out_even_when_reading_them_changes_the_list(
        checker, scenario):
    events = [message(2, "summary", sender="executor"), message(5, "nothing", sender="executor")]
    params = {"compliance_rules": [rule(required_terms=["summary"], scope="all"),
                                   rule(forbidden_terms=["nothing"])]}
    result = checker.check(ListEmptyingTrace(*events), scenario, params)
    assert result.details == checker.check(trace_of(*events), scenario, params).details
    assert result.details == (
        "Task specification compliance failures: rule for 'executor': worst compliance score "
        "0.00 < 0.80 at turn 5. Missing: ['summary']. Forbidden found: [].")
