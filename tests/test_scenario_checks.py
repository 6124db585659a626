"""A scenario is checked whole before its first run, alike under `korvale run` and under the
pytest plug-in: every error of the file at once, each with its line, the key warnings beside
them, and nothing run."""

import codecs
import math
import textwrap

import pytest
from hypothesis import given, settings
from hypothesis import strategies as st

import korvale.suite_hook
from korvale.cli import main
from korvale.parameters import declared
from korvale.reference import checkers, faults
from korvale.scenario_checks import value_problems

# Every turn an agent takes leaves a mark, so a test can tell that nothing ran.
AGENTS = """
from pathlib import Path
from korvale.adapters.raw import RawAgent

def talker(name):
    def speak(message, state):
        with open(Path(__file__).parent / "ran", "a") as marks:
            marks.write(name)
        return f"{name} speaks"
    return RawAgent(name, speak)

agents = {name: talker(name) for name in ("planner", "coder")}
"""

HEAD = """\
name: demo
agents: [{name: planner}, {name: coder}]
turns: 4
runs: 2
"""

# (the rest of the file after HEAD, the errors each "line N: ..." in file order)
ERRORS = [
    ("assertions:\n  - {name: echo_loop, params: {agent: coder, max_repeats: \"three\"}}\n",
     ["line 6: echo_loop max_repeats: 'three' is not a whole number"]),
    ("assertions:\n  - {name: converges_within, params: {markers: agreed}}\n",
     ["line 6: converges_within markers: 'agreed' is not a list; write a list, e.g. [agreed]"]),
    ("assertions:\n  - {name: no_deadlock, params: {lookback: \"4\"}}\n",
     ["line 6: no_deadlock lookback: '4' is not a whole number; write the number without "
      "quotes"]),
    ("inject:\n  - {at_turn: 1, action: hallucination, target: planner, params: {find: 123}}\n",
     ["line 6: hallucination find: 123 is not text; put it in quotes if it is meant as text"]),
    ("inject:\n  - {at_turn: 1, action: latency, target: planner, params: {delay_ms: -5}}\n",
     ["line 6: latency delay_ms: -5 is less than 0: the sleep refuses a negative delay or one "
      "of more than 292 years"]),
    ("assertions:\n  - name: no_deadlock\n    params:\n      lookback: null\n",
     ["line 8: no_deadlock lookback: null is not allowed here; give a whole number (leave the "
      "key out for the default, 4)"]),
    ("assertions:\n  - name: dialogue_grade\n"
     "    params: {agent: coder, weights: {avg_length: 0, brevity: 0, ack: 0}}\n",
     ["line 7: dialogue_grade weights: they sum to zero, so no score can be computed"]),
    ("assertions:\n  - name: task_specification_compliance\n    params:\n"
     "      compliance_rules:\n        - {agent: coder, required_terms: [plan, 7]}\n"
     "        - just a rule\n",
     ["line 9: task_specification_compliance compliance_rules[1].required_terms[2]: 7 is not "
      "text",
      "line 10: task_specification_compliance compliance_rules[2]: 'just a rule' is not a "
      "mapping"]),
    ("turns: 0\n", ["line 5: key 'turns' is given more than once (lines 3, 5); only the last "
                    "would count, and what the others hold would be lost",
                    "line 5: turns: 0 is not a whole number of at least 1"]),
    ("agents: [{name: planner}, {name: planner}]\n",
     ["line 5: key 'agents' is given more than once (lines 2, 5); only the last would count, "
      "and what the others hold would be lost",
      "line 5: agent 'planner' is declared twice (agents 1 and 2); each agent needs a name of "
      "its own, or it would talk to itself"]),
    ("assertions: [{name: no_deadlock}]\nassertions: [{name: echo_loop, params: {agent: coder}}]\n",
     ["line 6: key 'assertions' is given more than once (lines 5, 6); only the last would "
      "count, and what the others hold would be lost"]),
    ("setup:\n  planner: {key: 1, key: 2}\n",
     ["line 6: key 'key' in setup.planner is given more than once (lines 6, 6); only the last "
      "would count, and what the others hold would be lost"]),
]

ERROR_IDS = ["max_repeats-text", "markers-text", "lookback-quoted", "find-number",
             "negative-delay", "null-lookback", "weights-cancel", "rule-items", "turns-0-twice",
             "agent-twice", "assertions-twice", "nested-key-twice"]


@pytest.fixture
def project(tmp_path, monkeypatch):
    (tmp_path / "agents.py").write_text(AGENTS)
    monkeypatch.chdir(tmp_path)
    return tmp_path


def run_cli(capsys, *argv):
    status = main(["run", *argv])
    out, err = capsys.readouterr()
    return status, out, err


def leave_out(root):
    return (f"Not a korvale scenario? Leave it out with collect_ignore_glob = ['s.yaml'] in "
            f"{root / 'conftest.py'}, or run pytest with -p no:korvale.")


def problem_lines(name, lines, warnings=()):
    return [f"  {name}, {line}" for line in lines] + [
        f"  {name}, {line.replace(': ', ': warning: ', 1)}" for line in warnings]


class TestOnTheCommandLine:
    @pytest.mark.parametrize("rest, lines", ERRORS, ids=ERROR_IDS)
    def test_refused_before_the_first_run(self, project, capsys, rest, lines):
        (project / "s.yaml").write_text(HEAD + rest)
        status, out, err = run_cli(capsys, "s.yaml")
        count = f"{len(lines)} error{'s' if len(lines) > 1 else ''}"
        assert (status, out) == (2, "")
        assert err.splitlines() == [f"korvale: s.yaml is not a valid scenario ({count}):",
                                    *problem_lines("s.yaml", lines)]
        assert not (project / "ran").exists()

    def test_every_mistake_at_once_with_the_key_warnings_beside_them(self, project, capsys):
        (project / "s.yaml").write_text(textwrap.dedent("""\
            nme: demo
            agents: [planner, coder]
            runs: -2
            assertions:
              - {name: echo_loop, params: {agent: coder, max_repeat: 3}}
        """))
        status, out, err = run_cli(capsys, "s.yaml")
        assert (status, out) == (2, "")
        assert err.splitlines() == ["korvale: s.yaml is not a valid scenario (4 errors):"] + \
            problem_lines("s.yaml", [
                "line 1: 'name' is missing",
                "line 2: agents[1]: 'planner' is not a mapping; write each agent as a mapping: "
                "'- name: planner'",
                "line 2: agents[2]: 'coder' is not a mapping; write each agent as a mapping: "
                "'- name: coder'",
                "line 3: runs: -2 is not a whole number of at least 1",
            ], [
                "line 1: unknown key 'nme' in the scenario; did you mean 'name'?",
                "line 5: unknown parameter 'max_repeat' in assertion 1 (echo_loop); did you mean "
                "'max_repeats'?",
            ])

    @pytest.mark.parametrize("rest, warning", [
        ("assertions: [{name: no_deadlock, params: {lookback: 0}}]\n",
         "line 5: no_deadlock lookback: 0 is less than 1: the all-same test then compares every "
         "message, or all but the first few, instead of the last few"),
        ("assertions: [{name: no_deadlock, params: {lookback: -1}}]\n",
         "line 5: no_deadlock lookback: -1 is less than 1: the all-same test then compares "
         "every message, or all but the first few, instead of the last few"),
        ("assertions: [{name: converges_within, params: {max_turns: -5}}]\n",
         "line 5: converges_within max_turns: -5 is less than 1: no message lies within the "
         "budget, so the check fails in every run"),
        ("assertions: [{name: no_memory_wipe, params: {agent: coder, reset_threshold: 1.5}}]\n",
         "line 5: no_memory_wipe reset_threshold: 1.5 is more than 1: no snapshot can be that "
         "similar, so no reset is found"),
        ("assertions: [{name: echo_loop, params: {agent: coder, max_repeats: 0.9}}]\n",
         "line 5: echo_loop max_repeats: 0.9 (taken as 0) is less than 1: the agent's first "
         "counted message fails the check"),
        ("assertions: [{name: ensures_data_handoff, params: {flows: [{from: planner, to: coder}]}}]\n",
         "line 5: ensures_data_handoff flows[1]: neither field nor value is given, so the flow "
         "checks nothing and counts as observed"),
        ("setup: {planner: {task: T-1}}\n"
         "assertions: [{name: ensures_data_handoff, params: {flows: [{from: planner, to: coder, "
         "field: taks}]}}]\n",
         "line 6: ensures_data_handoff flows[1].field: the setup of 'planner' holds no 'taks', so "
         "the flow looks for the text 'taks' itself"),
        ("assertions: [{name: ensures_data_handoff, params: {flows: [{to: coder, field: task}]}}]\n",
         "line 5: ensures_data_handoff flows[1].field: the flow names no sender (from) whose "
         "setup could hold it, so the flow looks for the text 'task' itself"),
    ], ids=["lookback-0", "lookback-negative", "max_turns-negative", "threshold-above-1",
            "max_repeats-truncated", "flow-of-nothing", "flow-field-not-in-setup",
            "flow-field-without-sender"])
    def test_legal_values_that_judge_little_are_warned_about_and_run(self, project, capsys,
                                                                     rest, warning):
        (project / "s.yaml").write_text(HEAD + rest)
        status, out, err = run_cli(capsys, "s.yaml")
        assert status in (0, 1)
        assert err.splitlines() == [f"korvale: warning: s.yaml, {warning}"]
        assert (project / "ran").exists()


class TestUnderPytest:
    PLUGIN = ("-p", "korvale.suite_hook")

    @pytest.fixture(autouse=True)
    def only_this_plugin(self, pytester, monkeypatch):
        monkeypatch.setenv("PYTEST_DISABLE_PLUGIN_AUTOLOAD", "1")
        pytester.plugins.append(korvale.suite_hook)
        (pytester.path / "agents.py").write_text(AGENTS)

    def outcome(self, pytester):
        recorder = pytester.inline_run(*self.PLUGIN)
        (report,) = [report for report in recorder.getreports("pytest_runtest_logreport")
                     if report.when == "call" or report.outcome != "passed"]
        text = report.longrepr if isinstance(report.longrepr, str) else report.longreprtext
        warned = [str(record.warning_message.message)
                  for record in recorder.getcalls("pytest_warning_recorded")
                  if record.warning_message.category.__name__ == "KorvaleWarning"]
        return report.outcome, text, warned

    @pytest.mark.parametrize("rest, lines", ERRORS, ids=ERROR_IDS)
    def test_the_item_fails_before_running_with_the_same_messages(self, pytester, rest, lines):
        path = pytester.path / "s.yaml"
        path.write_text(HEAD + rest)
        outcome, text, _ = self.outcome(pytester)
        count = f"{len(lines)} error{'s' if len(lines) > 1 else ''}"
        assert outcome == "failed"
        assert text.splitlines() == [f"{path} is not a valid scenario ({count}):",
                                     *problem_lines("s.yaml", lines), leave_out(pytester.path)]
        assert not (pytester.path / "ran").exists()

    def test_a_legal_value_that_judges_little_is_a_warning_at_its_line(self, pytester):
        path = pytester.path / "s.yaml"
        path.write_text(HEAD + "assertions: [{name: no_deadlock, params: {lookback: 0}}]\n")
        outcome, _, warned = self.outcome(pytester)
        assert outcome == "passed"
        assert warned == [
            f"{path}, line 5: no_deadlock lookback: 0 is less than 1: the all-same test then "
            "compares every message, or all but the first few, instead of the last few"]

    @pytest.mark.parametrize("encoding", ["utf-16", "utf-32", "utf-8-sig"])
    def test_a_file_with_a_byte_order_mark_runs(self, pytester, encoding):
        (pytester.path / "s.yaml").write_bytes(HEAD.encode(encoding))
        assert self.outcome(pytester)[0] == "passed"

    def test_a_latin1_file_names_its_line(self, pytester):
        path = pytester.path / "s.yaml"
        path.write_bytes(HEAD.replace("name: demo", "name: d\u00e9mo").encode("latin-1"))
        outcome, text, _ = self.outcome(pytester)
        assert (outcome, text.splitlines()) == (
            "failed", [f"{path}, line 1: byte 0xE9 is not UTF-8 text; save the file as UTF-8",
                       leave_out(pytester.path)])


class TestTheFileItself:
    @pytest.mark.parametrize("encoding", ["utf-16-le", "utf-16-be", "utf-32-le", "utf-32-be",
                                          "utf-8"])
    def test_a_byte_order_mark_names_the_encoding(self, project, capsys, encoding):
        mark = {"utf-16-le": codecs.BOM_UTF16_LE, "utf-16-be": codecs.BOM_UTF16_BE,
                "utf-32-le": codecs.BOM_UTF32_LE, "utf-32-be": codecs.BOM_UTF32_BE,
                "utf-8": codecs.BOM_UTF8}[encoding]
        (project / "s.yaml").write_bytes(mark + (HEAD + "setup: {planner: {city: M\u00fcnchen}}\n")
                                         .encode(encoding))
        status, out, err = run_cli(capsys, "s.yaml")
        assert (status, err) == (0, "")
        assert out.startswith("demo: 2 runs of 4 turns")

    @pytest.mark.parametrize("data, message", [
        (b"name: demo\nagents: []\nsetup: {a: caf\xe9}\n",
         "korvale: s.yaml, line 3: byte 0xE9 is not UTF-8 text; save the file as UTF-8"),
        (codecs.BOM_UTF16_LE + "name: x\n".encode("utf-16-le") + b"\x00",
         "korvale: s.yaml, line 2: byte 0x00 is not UTF-16 text; save the file as UTF-8"),
        (b"", "korvale: s.yaml is empty: a scenario is a YAML mapping with at least the keys "
              "'name' and 'agents'"),
        (b"# only a comment\n", "korvale: s.yaml is empty: a scenario is a YAML mapping with at "
                                "least the keys 'name' and 'agents'"),
        (b"- planner\n- coder\n", "korvale: s.yaml holds a list, not a mapping: a scenario is a "
                                  "YAML mapping with at least the keys 'name' and 'agents'"),
    ], ids=["latin-1", "odd-utf-16", "empty", "comment-only", "list"])
    def test_what_cannot_be_a_scenario(self, project, capsys, data, message):
        (project / "s.yaml").write_bytes(data)
        assert run_cli(capsys, "s.yaml") == (2, "", message + "\n")

    @pytest.mark.parametrize("files, message", [
        (["scenario.yaml", "other.yaml"], "korvale: myproj is a folder; did you mean "
                                          "myproj/scenario.yaml?"),
        (["b.yml", "a.yaml"], "korvale: myproj is a folder, not a scenario file; scenario files "
                              "in it: myproj/a.yaml, myproj/b.yml"),
        ([], "korvale: myproj is a folder with no scenario file in it; `korvale init myproj` "
             "writes a starter scenario.yaml there"),
    ], ids=["scenario.yaml", "other-files", "none"])
    def test_a_folder_given_as_the_scenario(self, project, capsys, files, message):
        (project / "myproj").mkdir()
        for name in files:
            (project / "myproj" / name).write_text(HEAD)
        assert run_cli(capsys, "myproj") == (2, "", message + "\n")

    def test_the_loader_of_the_model_keeps_its_own_rules(self, tmp_path):
        # load_scenario takes the last of keys given twice and any count, as it always did.
        from korvale.scenario import load_scenario

        path = tmp_path / "s.yaml"
        path.write_text(HEAD + "turns: 0\nruns: -2\n")
        assert (load_scenario(path).turns, load_scenario(path).runs) == (0, -2)


# --- the checks refuse what the checker or fault would raise on, no more -----------------------

YAML_VALUES = st.recursive(
    st.none() | st.booleans() | st.integers(-10**20, 10**20)
    | st.floats(allow_nan=True, allow_infinity=True) | st.text(max_size=5)
    | st.sampled_from(["4", "2.5", "agreed", ""]),
    lambda inner: st.lists(inner, max_size=3) | st.dictionaries(st.text(max_size=3), inner,
                                                                max_size=3),
    max_leaves=6)


TERMS = st.none() | st.text(alphabet="ab", min_size=1) | st.lists(
    st.text(alphabet="ab", min_size=1) | st.none() | st.integers() | st.lists(st.none()),
    max_size=4)


def record_of(instance, key):
    (record,) = [record for record in declared(instance) if record.key == key]
    return record


def raises(call):
    try:
        call()
    except (TypeError, ValueError, AttributeError, OverflowError):
        return True
    return False


def refused(record, value):
    return any(error for _, _, error in value_problems(record, value, record.key))


def trace_of(*contents):
    from tracekit import says

    return says(*contents, sender="coder")


# A parameter of each kind, with a call that reads it as a run would: a trace the check needs
# and the other parameters it needs to get as far as using the value.
KINDS = [
    ("no_deadlock", "lookback", {}, lambda: trace_of("a", "a", "a", "a", "a")),
    ("echo_loop", "max_repeats", {"agent": "coder"},
     lambda: trace_of("the same long message again")),
    ("no_memory_wipe", "reset_threshold", {}, lambda: trace_of("x")),
    ("echo_loop", "agent", {}, lambda: trace_of("x")),
    # Terms that never match, so the check reads every one of them.
    ("duty_scope", "forbidden_actions", {"agent": "coder"}, lambda: trace_of("zzz")),
    ("result_shape", "schema", {}, lambda: trace_of('{"a": 1}')),
]


@pytest.mark.parametrize("name, key, others, trace", KINDS, ids=[k for _, k, _, _ in KINDS])
@settings(max_examples=150, deadline=None)
@given(data=st.data())
def test_a_checker_value_is_refused_exactly_when_the_checker_raises(name, key, others, trace,
                                                                    data):
    from korvale.scenario import ScenarioConfig

    scenario = ScenarioConfig(name="s", agents=[{"name": "coder"}])
    value = data.draw(TERMS if key == "forbidden_actions" else YAML_VALUES)
    checker = checkers()[name]
    record = record_of(checker, key)
    params = {**others, key: value}
    assert refused(record, value) == raises(lambda: checker.check(trace(), scenario, params))


@pytest.mark.parametrize("action, key, others", [
    ("latency", "delay_ms", {}), ("hallucination", "find", {"replace": "y"}),
    ("contradictory", "append", {}), ("corrupt", "replacement", {}),
])
@settings(max_examples=150, deadline=None)
@given(value=YAML_VALUES)
def test_a_fault_value_is_refused_exactly_when_the_fault_raises(action, key, others, value):
    import korvale.faults.latency
    from korvale.agent import Message

    fault = faults()[action]
    record = record_of(fault, key)
    message = Message(sender="a", receiver="b", content="x")
    with pytest.MonkeyPatch.context() as patch:
        patch.setattr(korvale.faults.latency, "time", FakeTime())
        assert refused(record, value) == raises(
            lambda: fault.apply(message, {**others, key: value}))


def test_the_real_sleep_refuses_what_the_fake_one_does():
    import time

    for seconds in (-0.001, 2**63 / 1e9):
        with pytest.raises((ValueError, OverflowError)):
            time.sleep(seconds)


class FakeTime:
    """time.sleep refusing what the real one refuses, without the wait."""

    @staticmethod
    def sleep(seconds):
        if math.isnan(seconds) or seconds < 0:
            raise ValueError("sleep length must be non-negative")
        if seconds * 1e9 >= 2**63:
            raise OverflowError("timestamp too large to convert")


# --- keys given twice, as the parser's events tell them -----------------------------------------

def repeats_by_composing(text):
    """(where, key) for each key given twice in one mapping, from PyYAML's composed nodes."""
    import yaml

    found = []

    def walk(node, where):
        if isinstance(node, yaml.MappingNode):
            seen = set()
            for name, value in node.value:
                key = name.value if isinstance(name, yaml.ScalarNode) else "?"
                if isinstance(name, yaml.ScalarNode) and key != "<<":
                    if key in seen:
                        found.append((where + (key,), key))
                    seen.add(key)
                walk(value, where + (key,))
        elif isinstance(node, yaml.SequenceNode):
            for position, entry in enumerate(node.value):
                walk(entry, where + (position,))

    walk(yaml.compose(text, Loader=yaml.SafeLoader), ())
    return found


KEYS = st.sampled_from(["a", "b", "name", "agents", "1", "x y"])
DOCUMENTS = st.recursive(
    st.none() | st.integers() | st.text(alphabet="abc \u00e9", max_size=4),
    lambda inner: st.lists(inner, max_size=3) | st.lists(st.tuples(KEYS, inner), max_size=4),
    max_leaves=12)


def as_yaml(value, indent=0):
    """Block YAML for `value`, a list of (key, value) pairs standing for a mapping that may
    repeat keys."""
    import json

    pad = " " * indent
    if isinstance(value, list) and value and isinstance(value[0], tuple):
        return "".join(f"{pad}{json.dumps(key)}:\n{as_yaml(item, indent + 2)}"
                       for key, item in value)
    if isinstance(value, list):
        return "".join(f"{pad}-\n{as_yaml(item, indent + 2)}" for item in value) or f"{pad}[]\n"
    return f"{pad}{json.dumps(value)}\n"


@settings(max_examples=300, deadline=None)
@given(document=DOCUMENTS)
def test_repeated_keys_are_found_wherever_they_are(document):
    import yaml

    from korvale.scenario import parse_yaml_noting_repeats

    text = as_yaml(document)
    value, repeated = parse_yaml_noting_repeats(text, "s.yaml")
    assert value == yaml.safe_load(text)
    assert [(tuple(where), key) for where, key in repeated] == repeats_by_composing(text)


@settings(max_examples=300, deadline=None)
@given(text=st.text(alphabet="ab:-[]{},&*!? \n\"'\\#|>%@\t\u00e9", max_size=60))
def test_any_text_parses_or_raises_the_yaml_error(text):
    import yaml

    from korvale.scenario import parse_yaml_noting_repeats

    try:
        parse_yaml_noting_repeats(text, "s.yaml")
    except (yaml.YAMLError, ValueError):
        pass


# --- the checks read any document without raising -----------------------------------------------

ANY_VALUE = st.recursive(
    st.none() | st.booleans() | st.integers() | st.floats() | st.sampled_from(["", "a", "b", "k"]),
    lambda inner: st.lists(inner, max_size=3) | st.dictionaries(
        st.sampled_from(["a", "b", "k", "from", "to", "field", "value"]), inner, max_size=4),
    max_leaves=10)
FLOWS = st.lists(st.dictionaries(st.sampled_from(["from", "to", "field", "value"]), ANY_VALUE,
                                 max_size=4) | ANY_VALUE, max_size=4) | ANY_VALUE


@settings(max_examples=300, deadline=None)
@given(flows=FLOWS, setup=st.dictionaries(st.sampled_from(["a", "b", ""]), ANY_VALUE,
                                          max_size=3) | ANY_VALUE)
def test_hand_off_flows_and_setup_of_any_kind_are_read_without_raising(flows, setup):
    from korvale.scenario_checks import scenario_findings

    raw = {"name": "s", "agents": [{"name": "a"}, {"name": "b"}], "setup": setup,
           "assertions": [{"name": "ensures_data_handoff", "params": {"flows": flows}}]}
    scenario_findings(raw, [], lambda where, key: [])
