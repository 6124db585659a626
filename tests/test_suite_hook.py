import importlib.metadata
import os
import sys
import textwrap
from pathlib import Path
from types import SimpleNamespace

import pytest
from hypothesis import HealthCheck, given, settings
from hypothesis import strategies as st
from test_scenario import alias_bomb

import korvale.engine
import korvale.scenario
import korvale.suite_hook
from korvale.suite_hook import KorvaleAssertionError, _load_agents_module

RAW_AGENTS = """
from korvale.adapters.raw import RawAgent

def talker(name):
    return RawAgent(name, lambda message, state: f"{name} speaks at turn {message['turn']}")

agents = {name: talker(name) for name in ("a", "b")}
"""

CHAT = """
name: Small chat
agents: [{name: a}, {name: b}]
turns: 4
runs: 2
"""


def write(folder, name: str, text: str):
    path = folder / name
    path.parent.mkdir(parents=True, exist_ok=True)
    path.write_text(textwrap.dedent(text))
    return path


# Values of any kind, where a summary holds numbers, texts and lists of texts.
ODD = st.one_of(st.none(), st.booleans(), st.integers(), st.floats(), st.text(max_size=8),
                st.lists(st.one_of(st.text(max_size=8), st.integers()), max_size=4))


def stats(pass_rate, passes, failures, details=()):
    return SimpleNamespace(pass_rate=pass_rate, passes=passes, failures=failures,
                           failure_details=list(details))


@pytest.fixture
def fake_engine(monkeypatch):
    """Stands in for the simulation engine; set `.results` to the statistics it reports."""

    class FakeEngine:
        calls = []
        results = {}
        stopped = []

        def __init__(self, agents, scenario):
            FakeEngine.calls.append((agents, scenario))

        def idle_faults(self):
            return []

        def run_judged(self):
            return SimpleNamespace(property_results=FakeEngine.results, stopped=FakeEngine.stopped)

    monkeypatch.setattr(korvale.engine, "SimulationEngine", FakeEngine)
    return FakeEngine


# Inner pytest runs load this plug-in and no other installed one.
PLUGIN = ("-p", "korvale.suite_hook")


@pytest.fixture(autouse=True)
def only_this_plugin(pytester, monkeypatch):
    monkeypatch.setenv("PYTEST_DISABLE_PLUGIN_AUTOLOAD", "1")
    pytester.plugins.append(korvale.suite_hook)


def leave_out(root, pattern):
    """The line of a failure report that says how to keep a file from being collected."""
    return (f"Not a korvale scenario? Leave it out with collect_ignore_glob = [{pattern!r}] in "
            f"{root / 'conftest.py'}, or run pytest with -p no:korvale.")


def outcomes(pytester, *args):
    """(node name, outcome, report text) of every test run; a report text is the failure
    report as the item made it."""
    recorder = pytester.inline_run(*PLUGIN, *args)
    return [(report.nodeid.split("::")[-1], report.outcome,
             report.longrepr if isinstance(report.longrepr, str) else report.longreprtext)
            for report in recorder.getreports("pytest_runtest_logreport")
            if report.when == "call" or report.outcome != "passed"]


class TestCollection:
    @pytest.mark.parametrize("name, text, item", [
        ("plain.yaml", "name: plain\nagents: []\n", "plain"),
        ("short.yml", "name: short\nagents: []\n", "short"),
        ("quoted.yaml", '"agents": []\nname: quoted\n', "quoted"),
        ("escaped.yaml", '"\\x61gents": []\nname: escaped\n', "escaped"),
        ("upper.YAML", "name: upper\nagents: []\n", None),
        ("mixed.Yml", "name: mixed\nagents: []\n", None),
        ("script.txt", "name: text\nagents: []\n", None),
        ("listed.yaml", "- agents\n- name\n", None),
        ("scalar.yaml", "agents\n", None),
        ("empty.yaml", "", None),
        ("other.yaml", "name: other\nturns: 3\n", None),
        ("nested.yaml", "service:\n  agents: 3\n", None),
        ("notes.yaml", "notes: [unclosed\n", None),
        ("broken.yaml", "agents: [unclosed\n", "broken.yaml"),
    ])
    def test_which_files_become_scenarios(self, pytester, name, text, item):
        write(pytester.path, name, text)
        items, recorder = pytester.inline_genitems(*PLUGIN)
        assert [item.name for item in items] == ([item] if item else [])
        assert recorder.getfailedcollections() == []

    def test_files_that_cannot_hold_an_agents_key_are_not_parsed(self, pytester, monkeypatch):
        parsed = []
        real = korvale.scenario.parse_yaml
        monkeypatch.setattr(korvale.scenario, "parse_yaml",
                            lambda text, source: parsed.append(source) or real(text, source))
        write(pytester.path, "data.yaml", "rows:\n" + "  - {id: 1, label: plain row}\n" * 5000)
        write(pytester.path, "windows.yaml", "path: C:\\data\n")
        write(pytester.path, "nested.yaml", "team:\n  agents: [a, b]\nnote: the agents\n" * 500)
        write(pytester.path, "json.yaml", '{"runs": [{"agents": 2, "path": "C:\\\\x"}]}\n')
        write(pytester.path, "chat.yaml", CHAT)
        items, _ = pytester.inline_genitems(*PLUGIN)
        assert [item.name for item in items] == ["Small chat"]
        assert [Path(source).name for source in parsed] == ["chat.yaml"]

    def test_one_item_named_after_the_scenario(self, pytester):
        path = write(pytester.path, "chat.yaml", CHAT)
        (item,) = pytester.getitems(path)
        assert type(item) is korvale.suite_hook.ScenarioItem
        assert type(item.parent) is korvale.suite_hook.ScenarioFile
        assert item.name == "Small chat"
        assert item.scenario.turns == 4
        assert item.reportinfo() == (path, None, "korvale: Small chat")

    @pytest.mark.parametrize("text, report", [
        ("name: stray\nagents: [{name: a}]\ninject: [{at_turn: 1, action: drop, target: ghost}]\n",
         "{path} is not a valid scenario (1 error):\n"
         "  config.yaml, line 3: inject[1].target: 'ghost' is not a declared agent; declared "
         "agents: a"),
        ("database: {host: db}\nagents:\n  timeout: 30\n  retries: 3\n",
         "{path} is not a valid scenario (2 errors):\n"
         "  config.yaml, line 1: 'name' is missing\n"
         "  config.yaml, line 2: agents: {{'retries': 3, 'timeout': 30}} is not a list\n"
         "  config.yaml, line 1: warning: unknown key 'database' in the scenario; known: name, "
         "agents, turns, inject, assertions, runs, setup, agents_file, milestones"),
        ("name: broken\nagents: [unclosed\n",
         "{path} is not valid YAML (line 3, column 1): while parsing a flow sequence, expected "
         "',' or ']', but got '<stream end>'"),
        (alias_bomb(), "{path}: its YAML aliases repeat more than 100000 values (line 6); refused"),
    ], ids=["fault-target", "unrelated-config", "yaml-error", "alias-bomb"])
    def test_a_file_that_is_no_valid_scenario_is_one_failing_item(self, pytester, text, report):
        path = write(pytester.path, "config.yaml", text)
        write(pytester.path, "test_own.py", "def test_own():\n    pass\n")
        assert outcomes(pytester) == [
            ("config.yaml", "failed",
             report.format(path=path) + "\n" + leave_out(pytester.path, "config.yaml")),
            ("test_own", "passed", "")]

    def test_an_unrelated_agents_mapping_costs_a_few_lines(self, pytester):
        write(pytester.path, "config.yaml", "agents:\n  timeout: 30\n")
        write(pytester.path, "test_own.py", "def test_own():\n    pass\n")
        result = pytester.runpytest(*PLUGIN)
        result.assert_outcomes(passed=1, failed=1)
        lines = result.outlines
        start = next(n for n, line in enumerate(lines) if "FAILURES" in line) + 1
        failures = lines[start:next(n for n in range(start, len(lines)) if lines[n].startswith("="))]
        assert len(failures) <= 6
        assert any("config.yaml is not a valid scenario (2 errors):" in line for line in failures)

    def test_without_scenario_files_the_run_is_as_without_the_plugin(self, pytester, monkeypatch):
        # The installed plug-in, loaded as users' pytest loads it.
        monkeypatch.delenv("PYTEST_DISABLE_PLUGIN_AUTOLOAD")
        pytester.plugins.clear()
        write(pytester.path, "settings.yaml", "debug: true\nagents_note: none\n")
        write(pytester.path, "test_own.py", "def test_own():\n    pass\n")

        def report(*args):
            lines = pytester.runpytest_subprocess(*args).outlines
            return [line for line in lines if " in " not in line and "plugins:" not in line]

        assert report() == report("-p", "no:korvale")

    def test_without_pyyaml_nothing_is_collected(self, pytester, monkeypatch):
        write(pytester.path, "chat.yaml", CHAT)
        monkeypatch.setitem(sys.modules, "yaml", None)
        items, recorder = pytester.inline_genitems(*PLUGIN)
        assert items == [] and recorder.getfailedcollections() == []

    def test_an_installed_korvale_registers_the_plugin(self):
        (entry,) = [e for e in importlib.metadata.entry_points(group="pytest11")
                    if e.value == "korvale.suite_hook"]
        assert entry.load() is korvale.suite_hook


# Texts whose top-level mapping has the key `agents`, spelt every way YAML allows.
TOP_LEVEL_AGENTS = {
    "plain": "agents: []\nname: x\n",
    "blank-before-colon": "agents : []\n",
    "double-quoted": '"agents": []\n',
    "single-quoted": "'agents': []\n",
    "hex-escape": '"\\x61gents": []\n',
    "unicode-escape": '"ag\\u0065nts": []\n',
    "explicit-key": "? agents\n: []\n",
    "explicit-key-below": "?\n  agents\n: []\n",
    "explicit-folded-key": "? >-\n  agents\n: []\n",
    "flow": "{name: x, agents: []}\n",
    "flow-json": '{"name": "x",\n "agents": []}\n',
    "flow-key-alone": "{agents}\n",
    "flow-explicit": "{? agents : []}\n",
    "flow-escape": '{"\\u0061gents": []}\n',
    "flow-merge": "{<<: {agents: []}}\n",
    "document-start": "---\nagents: []\n",
    "document-start-flow": "--- {agents: []}\n",
    "directive": "%YAML 1.1\n---\nagents: []\n",
    "byte-order-mark": "\ufeffagents: []\n",
    "indented-root": "  name: x\n  agents: []\n",
    "anchored-root": "&root\nagents: []\n",
    "tagged-root": "--- !!map\n  name: x\n  agents: []\n",
    "anchored-key": "&k agents: []\n",
    "tagged-key": "!!str agents: []\n",
    "alias-key": "names: [&k agents]\n*k : []\n",
    "merge-key": "base: &b\n  agents: []\n<<: *b\n",
    "tagged-merge": "base: &b {agents: []}\n!!merge x: *b\n",
    "verbatim-merge": "base: &b {agents: []}\n!<tag:yaml.org,2002:%6Derge> x: *b\n",
    "handle-merge": "%TAG !m! tag:yaml.org,2002:\n---\nbase: &b {agents: []}\n!m!merge x: *b\n",
    "after-block-scalar": "note: |\n  text\nagents: []\n",
    "after-sequence": "runs:\n- 1\nagents: []\n",
    "carriage-returns": "name: x\ragents: []\r",
    "line-separator": "name: x\u2028agents: []\n",
    "next-line": "name: x\x85agents: []\n",
}

# Texts where `agents` stands only nested or in values: nothing there can be a scenario.
ONLY_NESTED = {
    "nested-key": "team:\n  agents: [a, b]\n",
    "in-values": "note: the agents\nrole: agents\n",
    "in-sequence": "records:\n- agents: 1\n- {agents: 2}\n",
    "in-block-scalar": "text: |\n  agents: 1\n",
    "indented-nested": "  team:\n    agents: 1\n  other: 2\n",
    "json-nested": '{"records": [{"agents": 1}], "note": "agents: 1, \\"agents\\""}\n',
    "json-tabs": '{\n\t"team": {\n\t\t"agents": 1\n\t}\n}\n',
    "escapes-in-values": 'path: "C:\\\\agents"\nagents_file: x\n',
    "flow-in-block": "team: {agents: 1}\nlist: [agents]\n",
    "comment": "# agents: 1\nname: x\n",
    "similar-key": "agents_file: a.py\nagentsx: 1\n",
}


class TestTheLookBeforeParsing:
    """Which YAML files the plug-in parses is decided from their bytes: never wrongly "no"."""

    @staticmethod
    def parsed_top_level(text):
        value = korvale.scenario.parse_yaml(text, "t.yaml")
        return isinstance(value, dict) and "agents" in value

    @pytest.mark.parametrize("text", TOP_LEVEL_AGENTS.values(), ids=TOP_LEVEL_AGENTS.keys())
    def test_every_spelling_of_a_top_level_key_is_parsed(self, text):
        assert self.parsed_top_level(text)
        assert korvale.suite_hook._may_hold_agents_key(text.encode("utf-8"))

    @pytest.mark.parametrize("text", ONLY_NESTED.values(), ids=ONLY_NESTED.keys())
    def test_agents_only_nested_or_in_values_is_not_parsed(self, text):
        assert not self.parsed_top_level(text)
        assert not korvale.suite_hook._may_hold_agents_key(text.encode("utf-8"))

    @pytest.mark.parametrize("codec", ["utf-16", "utf-16-be", "utf-32"])
    def test_wide_encodings_are_left_to_the_parser(self, codec):
        assert korvale.suite_hook._may_hold_agents_key("agents: []\n".encode(codec))

    @settings(max_examples=300, deadline=None)
    @given(prefix=st.sampled_from([b"agents", b'{"agents', b"--- {x: 'agents", b"\\",
                                   b"\xef\xbb\xbf  a: 1\n  agents", b'x: "agents\\']),
           data=st.binary(max_size=200))
    def test_any_bytes_get_an_answer(self, prefix, data):
        # Cut anywhere after the word: in a quote, an escape, a line break of several bytes.
        text = prefix + data
        for end in range(len(prefix), len(text) + 1):
            assert korvale.suite_hook._may_hold_agents_key(text[:end]) in (True, False)

    # Pieces of block and flow YAML that meet at the places the look decides on.
    KEYS = ["agents", '"agents"', "'agents'", '"\\x61gents"', "? agents", "*k", "<<", "&k agents",
            "!!str agents", "agents_file", "x", "'it''s'", "- agents", "{agents: 1}", "&a", "&a:",
            "? >-\n  agents", "a b", "don't", "a#b", "a:b", ""]
    VALUES = ["1", "[1, {agents: 2}]", "{agents: 1}", "|\n  agents: x", '"a\nagents: 2"',
              "'x, agents: 1'", "&k agents", "*k", "", "x # agents: 1", "\n  agents: 1",
              "\n- agents", "{a: [1,\nagents: 2]}", "b 'c", "a\tb", "x ?y", "\n  <<: {agents: 1}"]
    BREAKS = ["\n", "\r\n", "\r", "\u2028", "\x85", "\n# c\n", "\n---\n", "\n...\n"]

    @settings(max_examples=300, deadline=None)
    @given(data=st.data())
    def test_whatever_the_parser_reads_as_a_top_level_key_is_parsed(self, data):
        pick = data.draw
        if pick(st.booleans()):
            indent = pick(st.sampled_from(["", "", " ", "  "]))
            lines = [pick(st.sampled_from(["", "", "---\n", "\ufeff", "&r\n", "--- !!map\n"]))]
            for _ in range(pick(st.integers(1, 4))):
                line = indent + pick(st.sampled_from(self.KEYS)) + pick(
                    st.sampled_from([": ", ":", " : ", ":\t", ""])) + pick(
                    st.sampled_from(self.VALUES)).replace("\n", "\n" + indent)
                lines.append(line + pick(st.sampled_from(self.BREAKS)))
            text = "".join(lines)
        else:
            entries = [pick(st.sampled_from(self.KEYS)) + pick(
                st.sampled_from([": ", ":", ":\n  ", ": \t", ""])) + pick(
                st.sampled_from(self.VALUES)) for _ in range(pick(st.integers(0, 4)))]
            glue = pick(st.sampled_from([", ", ",\n  ", "\n, ", ",\t"]))
            text = pick(st.sampled_from(["", "--- ", "&r ", "# c\n", "\ufeff", "  "])) + "{" + \
                glue.join(entries) + "}" + pick(st.sampled_from(["", "\n", "\n---\nagents: 1\n"]))
        try:
            top_level = self.parsed_top_level(text)
        except Exception:
            return
        if top_level:
            assert korvale.suite_hook._may_hold_agents_key(text.encode("utf-8")), text


class TestRun:
    def test_a_real_run_that_passes_and_one_that_fails(self, pytester):
        write(pytester.path, "agents.py", RAW_AGENTS + textwrap.dedent("""
            agents["stuck"] = RawAgent("stuck", lambda message, state: "waiting")
        """))
        write(pytester.path, "chat.yaml", CHAT + "assertions: [{name: no_deadlock}]\n")
        write(pytester.path, "stuck.yaml", """
            name: Stuck
            agents: [{name: stuck}]
            turns: 4
            runs: 2
            assertions: [{name: no_deadlock}]
        """)
        assert outcomes(pytester) == [
            ("Small chat", "passed", ""),
            ("Stuck", "failed",
             "Korvale scenario FAILED:\nno_deadlock: 0/2 passed (0.0%) \u2014 "
             "runs 1 and 2: Deadlock detected: last 4 messages all contain 'waiting'."),
        ]

    def test_a_missing_agents_file_fails_naming_the_scenario_file(self, pytester):
        # A renamed agents file must not turn a check green.
        write(pytester.path, "chat.yaml", CHAT + "agents_file: helpers/agents.py\n")
        assert outcomes(pytester) == [(
            "Small chat", "failed",
            f"No agents file found next to chat.yaml (looked for "
            f"{pytester.path / 'helpers/agents.py'})\n" + leave_out(pytester.path, "chat.yaml"))]

    def test_a_missing_agents_file_fails_a_scenario_whose_file_name_is_not_utf8(self, pytester):
        # Such a name reaches Python with lone surrogates; the report shows them escaped.
        try:
            raw = os.path.join(os.fsencode(pytester.path), b"chat\xff.yaml")
            with open(raw, "w", encoding="utf-8") as stream:
                stream.write(textwrap.dedent(CHAT))
        except (OSError, UnicodeError):
            pytest.skip("file system refuses names that are not UTF-8")
        # pytest's own cache cannot store such a node id.
        result = pytester.runpytest(*PLUGIN, "-p", "no:cacheprovider")
        result.assert_outcomes(failed=1)
        result.stdout.fnmatch_lines(["No agents file found next to chat\\udcff.yaml (looked for *",
                                     "*collect_ignore_glob = ?'chat\\udcff.yaml'?*"])

    @pytest.mark.parametrize("agents_file, location", [
        ("", "cases/agents.py"),
        ("null", "cases/agents.py"),
        ("mine.py", "cases/mine.py"),
        ("../shared/agents.py", "shared/agents.py"),
    ])
    def test_where_the_agents_file_is_found(self, pytester, fake_engine, agents_file, location):
        write(pytester.path, location, RAW_AGENTS)
        write(pytester.path, "cases/chat.yaml", CHAT + f"agents_file: {agents_file or repr('')}\n")
        assert outcomes(pytester) == [("Small chat", "passed", "")]
        assert [agent.name for agent in fake_engine.calls[0][0]] == ["a", "b"]

    def test_an_absolute_agents_file_inside_the_project_stands_for_itself(self, pytester,
                                                                          fake_engine):
        inside = write(pytester.path, "shared/agents.py", RAW_AGENTS)
        write(pytester.path, "cases/chat.yaml", CHAT + f"agents_file: {inside}\n")
        assert outcomes(pytester) == [("Small chat", "passed", "")]

    @pytest.mark.parametrize("agents_file", ["../elsewhere/agents.py", "{elsewhere}", "linked.py"])
    def test_an_agents_file_outside_the_project_is_refused(self, pytester, fake_engine,
                                                          agents_file):
        project = pytester.path / "project"
        elsewhere = write(pytester.path, "elsewhere/agents.py", "raise SystemExit('ran')\n")
        (project / "linked.py").parent.mkdir(parents=True)
        (project / "linked.py").symlink_to(elsewhere)
        agents_file = agents_file.format(elsewhere=elsewhere)
        scenario = write(project, "chat.yaml", CHAT + f"agents_file: {agents_file}\n")
        assert outcomes(pytester, "--rootdir", str(project), str(project)) == [(
            "Small chat", "failed",
            f"The agents file of {scenario}, {project / agents_file}, resolves to {elsewhere}, "
            f"outside the project ({project}); refused")]
        assert fake_engine.calls == []

    def test_declared_agents_are_taken_in_declared_order(self, pytester, fake_engine):
        write(pytester.path, "agents.py", "agents = {'c': 'C', 'a': 'A', 'x': 'X'}\n")
        write(pytester.path, "abc.yaml", "name: abc\nagents: [{name: a}, {name: b}, {name: c}]\n")
        pytester.inline_run(*PLUGIN)
        ((agents, scenario),) = fake_engine.calls
        assert agents == ["A", "C"]
        assert scenario.name == "abc"

    def test_agents_none_fails_at_the_first_declared_agent(self, pytester, fake_engine):
        write(pytester.path, "agents.py", "agents = None\n")
        write(pytester.path, "some.yaml", "name: some\nagents: [{name: a}]\n")
        write(pytester.path, "none.yaml", "name: none\nagents: []\n")
        reports = outcomes(pytester)
        assert [(name, outcome) for name, outcome, _ in reports] == [
            ("none", "passed"), ("some", "failed")]
        assert reports[1][2] == (f"'{pytester.path / 'agents.py'}' must define 'agents' as a "
                                 "dict, got None")
        assert [agents for agents, _ in fake_engine.calls] == [[]]

    def test_the_agents_file_runs_afresh_for_every_item(self, pytester, fake_engine):
        write(pytester.path, "agents.py", """
            import builtins
            builtins.korvale_loads = getattr(builtins, "korvale_loads", 0) + 1
            counter = []
            counter.append(builtins.korvale_loads)
            agents = {"a": counter}
        """)
        write(pytester.path, "one.yaml", "name: one\nagents: [{name: a}]\n")
        write(pytester.path, "two.yaml", "name: two\nagents: [{name: a}]\n")
        try:
            pytester.inline_run(*PLUGIN)
        finally:
            import builtins
            del builtins.korvale_loads
        assert [agents for agents, _ in fake_engine.calls] == [[[1]], [[2]]]
        assert "_korvale_agents" not in sys.modules

    def test_an_agents_file_that_raises_is_one_short_report(self, pytester):
        agents = write(pytester.path, "agents.py", """
            def connect():
                raise RuntimeError('agents file broke')

            connect()
        """)
        write(pytester.path, "chat.yaml", CHAT)
        ((name, outcome, text),) = outcomes(pytester)
        assert outcome == "failed"
        # Newer Pythons underline the failing call with a line of carets.
        lines = [line for line in text.splitlines() if set(line.strip()) - set("~^")]
        assert lines[:5] == [
            f"error while loading {agents}: RuntimeError: agents file broke [{agents}, line 3]",
            f'  File "{agents}", line 5, in <module>',
            "    connect()",
            f'  File "{agents}", line 3, in connect',
            "    raise RuntimeError('agents file broke')"]
        assert len(text.splitlines()) <= 7  # and the interpreter's carets, where it draws them

    @pytest.mark.parametrize("where, report", [
        ("import sys\nsys.exit('set OPENAI_API_KEY first')\n",
         "error while loading {agents}: SystemExit: set OPENAI_API_KEY first [{agents}, line 2]"),
        ("import sys\nfrom korvale.adapters.raw import RawAgent\n"
         "agents = {'a': RawAgent('a', lambda message, state: sys.exit(3))}\n",
         "Korvale scenario FAILED:"),
    ], ids=["while-loaded", "in-a-turn"])
    def test_sys_exit_in_the_agents_code_is_a_short_report(self, pytester, where, report):
        agents = pytester.path / "agents.py"
        agents.write_text(where)
        write(pytester.path, "chat.yaml", CHAT + "assertions: [{name: no_deadlock}]\n")
        ((name, outcome, text),) = outcomes(pytester)
        assert outcome == "failed"
        lines = [line for line in text.splitlines() if set(line.strip()) - set("~^")]
        assert lines[0] == report.format(agents=agents)
        assert len(lines) <= 5, text


class TestNamesAndPytestsOwnErrors:
    @pytest.mark.parametrize("name, item", [
        # No encoding takes a high surrogate, not even the environment's surrogateescape.
        ('"lone \\ud800 surrogate"', "lone \\ud800 surrogate"),
        ('"nul \\0 byte"', "nul \\x00 byte"),
        ('"two\\nlines\\tand a tab"', "two\\nlines\\tand a tab"),
        ('"escape \\e and \\x85"', "escape \\x1b and \\x85"),
        ("caf\u00e9 \u2615 [x]::y", "caf\u00e9 \u2615 [x]::y"),
        ('""', ""),
    ], ids=["surrogate", "nul", "line-break", "escape", "unicode", "empty"])
    def test_any_scenario_name_makes_a_test_pytest_can_run(self, pytester, name, item):
        write(pytester.path, "agents.py", RAW_AGENTS)
        path = write(pytester.path, "chat.yaml", CHAT.replace("Small chat", name)
                     + "assertions: [{name: no_deadlock}]\n")
        result = pytester.runpytest(*PLUGIN, "-v", "-p", "no:cacheprovider")
        result.assert_outcomes(passed=1)
        (reported,) = [line for line in result.outlines if "PASSED" in line]
        assert reported.startswith(f"chat.yaml::{item} PASSED")
        (collected,) = pytester.getitems(path)
        assert collected.name == item
        assert collected.reportinfo()[2] == f"korvale: {item}"

    def test_a_package_that_cannot_be_imported_costs_a_few_lines(self, pytester):
        package = pytester.path / "broken_pkg_26"
        init = write(package, "__init__.py", "import a_module_nobody_installed\n")
        write(package, "agents.py", RAW_AGENTS)
        chat = write(package, "chat.yaml", CHAT)
        config = write(package, "config.yaml", "agents:\n  timeout: 30\n")
        write(pytester.path, "test_own.py", "def test_own():\n    pass\n")
        cause = ("pytest could not import the package that holds it: ModuleNotFoundError: No "
                 f"module named 'a_module_nobody_installed' [{init}, line 1]")
        assert outcomes(pytester) == [
            (item, "failed", f"{path} did not run: {cause}\n"
                             + leave_out(pytester.path, f"broken_pkg_26/{path.name}"))
            for item, path in [("Small chat", chat), ("config.yaml", config)]
        ] + [("test_own", "passed", "")]
        result = pytester.runpytest(*PLUGIN)
        result.assert_outcomes(passed=1, errors=2)
        assert len(result.outlines) < 30


class TestWarnings:
    def warnings_of(self, pytester):
        recorder = pytester.inline_run(*PLUGIN)
        return [str(record.message) for record in recorder.getcalls("pytest_warning_recorded")
                for record in [record.warning_message]
                if record.category.__name__ == "KorvaleWarning"]

    def test_unknown_keys(self, pytester, fake_engine):
        write(pytester.path, "agents.py", RAW_AGENTS)
        path = write(pytester.path, "chat.yaml", CHAT + (
            "assertion: []\n"
            "assertions: [{name: no_deadlock, params: {lookbak: 2}}]\n"
            "inject: [{at_turn: 1, action: drop, target: a, param: {}}]\n"))
        assert self.warnings_of(pytester) == [
            f"{path}, line 6: unknown key 'assertion' in the scenario; did you mean "
            "'assertions'?",
            f"{path}, line 7: unknown parameter 'lookbak' in assertion 1 (no_deadlock); "
            "did you mean 'lookback'?",
            f"{path}, line 8: unknown key 'param' in inject entry 1; did you mean 'params'?",
        ]

    def test_a_declared_agent_missing_from_the_agents_file(self, pytester, fake_engine):
        agents = write(pytester.path, "agents.py", "agents = {'a': 'A'}\n")
        write(pytester.path, "abc.yaml", "name: abc\nagents: [{name: a}, {name: b}]\n")
        assert self.warnings_of(pytester) == [f"{agents} has no agent 'b'; it takes no turns"]
        assert [agents for agents, _ in fake_engine.calls] == [["A"]]

    def test_an_adapter_named_otherwise_than_its_agent(self, pytester):
        agents = write(pytester.path, "agents.py",
                       RAW_AGENTS + 'agents["b"] = talker("B")\n')
        write(pytester.path, "chat.yaml", CHAT + "assertions: [{name: no_deadlock}]\n")
        assert self.warnings_of(pytester) == [
            f"{agents}: the agent 'b' is named 'B' by its adapter, so its messages carry 'B' and "
            "what the scenario says of 'b' matches none of them; make the names equal"]

    def test_a_passing_item_with_a_skipped_check(self, pytester):
        write(pytester.path, "agents.py", RAW_AGENTS)
        write(pytester.path, "chat.yaml", CHAT + "assertions: [{name: no_deadlock}, {name: echo_loop}]\n")
        assert self.warnings_of(pytester) == [
            "Small chat: echo_loop: skipped \u2014 run 1: No agent specified; check skipped."]


class TestFailureReport:
    @pytest.fixture
    def chat(self, pytester):
        write(pytester.path, "agents.py", RAW_AGENTS)
        write(pytester.path, "chat.yaml", CHAT)

    def report(self, pytester):
        ((_, outcome, text),) = outcomes(pytester)
        return outcome, text

    @pytest.mark.parametrize("results", [
        {},
        {"no_deadlock": stats(1.0, 5, 0)},
    ])
    def test_passing_summaries(self, pytester, chat, fake_engine, results):
        fake_engine.results = results
        assert self.report(pytester) == ("passed", "")

    @pytest.mark.parametrize("entry, line", [
        (stats(0.6, 3, 2, ["run 1: x", "run 4: y"]),
         "p: 3/5 passed (60.0%) \u2014 run 1: x; run 4: y"),
        (stats(2 / 3, 2, 1, ["only"]), "p: 2/3 passed (66.7%) \u2014 only"),
        (stats(0.999, 999, 1, ["a"]), "p: 999/1000 passed (99.9%) \u2014 a"),
        (stats(0.0, 0, 2, []), "p: 0/2 passed (0.0%) \u2014 "),
        (stats(0.0, 0, 5, ["d1", "d2", "d3", "d4", "d5"]), "p: 0/5 passed (0.0%) \u2014 d1; d2; d3"),
        # A detail that several runs share is said once, with its runs.
        (stats(0.0, 0, 4, ["run 1: x", "run 2: x", "run 3: y", "run 4: x"]),
         "p: 0/4 passed (0.0%) \u2014 runs 1, 2 and 4: x; run 3: y"),
        (stats(0.0, 0, 40, [f"run {n}: z" for n in range(1, 41)]),
         "p: 0/40 passed (0.0%) \u2014 runs 1-40: z"),
        (stats(0.0, 0, 5, ["run 1: a", "run 2: b", "run 3: c", "run 4: d", "run 5: a"]),
         "p: 0/5 passed (0.0%) \u2014 runs 1 and 5: a; run 2: b; run 3: c"),
        (stats(0.0, 0, 2, ["same", "same"]), "p: 0/2 passed (0.0%) \u2014 same"),
        (stats(0.0, 0, 1, ["run 7: two\nlines: here"]),
         "p: 0/1 passed (0.0%) \u2014 run 7: two\nlines: here"),
    ])
    def test_one_line_per_failing_property(self, pytester, chat, fake_engine, entry, line):
        fake_engine.results = {"p": entry}
        assert self.report(pytester) == ("failed", "Korvale scenario FAILED:\n" + line)

    def test_lines_follow_the_summary_order(self, pytester, chat, fake_engine):
        fake_engine.results = {
            "zeta": stats(0.5, 1, 1, ["z"]), "fine": stats(1.0, 2, 0), "alpha": stats(0.0, 0, 2, ["a"]),
        }
        assert self.report(pytester) == ("failed", "Korvale scenario FAILED:\n"
                                         "zeta: 1/2 passed (50.0%) \u2014 z\n"
                                         "alpha: 0/2 passed (0.0%) \u2014 a")

    def test_skipped_checks_are_named_in_the_report(self, pytester, chat, fake_engine):
        skipped = stats(1.0, 2, 0)
        skipped.skipped, skipped.skip_details = 2, ["run 1: No agent specified; check skipped."] * 2
        fake_engine.results = {"p": stats(0.5, 1, 1, ["x"]), "echo_loop": skipped}
        assert self.report(pytester) == ("failed", "Korvale scenario FAILED:\n"
                                         "p: 1/2 passed (50.0%) \u2014 x\n"
                                         "echo_loop: skipped \u2014 run 1: No agent specified; "
                                         "check skipped.")

    def test_text_that_utf8_cannot_carry_is_reported_escaped(self, pytester, chat, fake_engine):
        fake_engine.results = {"p": stats(0.0, 0, 1, ["run 1: said 'stuck \ud83d'"])}
        assert self.report(pytester) == ("failed", "Korvale scenario FAILED:\n"
                                         "p: 0/1 passed (0.0%) \u2014 run 1: said 'stuck \\ud83d'")

    def test_details_that_are_not_text_fail_with_a_type_error(self, pytester, chat, fake_engine):
        fake_engine.results = {"p": stats(0.5, 1, 1, [42])}
        outcome, text = self.report(pytester)
        assert outcome == "failed" and "TypeError" in text

    @settings(max_examples=20, deadline=None,
              suppress_health_check=[HealthCheck.function_scoped_fixture])
    @given(results=st.dictionaries(st.text(max_size=4), st.builds(
               SimpleNamespace, pass_rate=ODD, passes=ODD, failures=ODD, failure_details=ODD,
               skipped=ODD, skip_details=ODD), max_size=3),
           stopped=st.lists(st.builds(SimpleNamespace, number=ODD, error=ODD, frames=ODD),
                            max_size=3))
    def test_odd_summaries_pass_or_fail_the_item(self, pytester, chat, fake_engine, results,
                                                 stopped):
        fake_engine.results, fake_engine.stopped = results, stopped
        outcome, text = self.report(pytester)
        assert outcome in ("passed", "failed")


class TestLoadAgentsModule:
    @pytest.mark.parametrize("text, error, message", [
        ("x = 1\n", AttributeError, "'{path}' must define a top-level 'agents' dict."),
        ("class D(dict): pass\nagents = D()\n", TypeError,
         "'{path}' must define 'agents' as a dict, got D"),
        ("agents = [1]\n", TypeError, "'{path}' must define 'agents' as a dict, got list"),
        ("raise KeyError('inside')\n", KeyError, "'inside'"),
    ])
    def test_refusals(self, tmp_path, text, error, message):
        path = write(tmp_path, "agents.py", text)
        with pytest.raises(error) as caught:
            _load_agents_module(path)
        assert str(caught.value) == message.format(path=path)

    def test_a_file_that_is_no_module_source(self, tmp_path):
        path = write(tmp_path, "agents.txt", "agents = {}\n")
        with pytest.raises(ImportError, match=f"^Cannot load: {path}$"):
            _load_agents_module(path)

    def test_a_dataclass_under_postponed_annotations_loads(self, tmp_path):
        # A dataclass looks its module up in sys.modules while it is made.
        path = write(tmp_path, "agents.py", "from __future__ import annotations\n"
                                            "from dataclasses import dataclass\n"
                                            "@dataclass\n"
                                            "class Persona:\n"
                                            "    name: str\n"
                                            "agents = {'a': Persona('a')}\n")
        assert _load_agents_module(path)["a"].name == "a"
        assert "_korvale_agents" not in sys.modules

    def test_a_pipe_is_refused_without_being_read(self, tmp_path):
        path = tmp_path / "agents.py"
        os.mkfifo(path)  # no writer: reading it would wait forever
        with pytest.raises(ImportError, match=f"^Cannot load: {path} \\(not a regular file\\)$"):
            _load_agents_module(path)

    @pytest.mark.parametrize("text, agents", [("agents = {'a': 1}\n", {"a": 1}), ("agents = None\n", None)])
    def test_accepted(self, tmp_path, text, agents):
        assert _load_agents_module(write(tmp_path, "agents.py", text)) == agents

    def test_the_error_class_and_docs(self):
        assert KorvaleAssertionError.__mro__[1] is Exception
        assert str(KorvaleAssertionError("a\nb")) == "a\nb"
        assert korvale.suite_hook.pytest_collect_file.__doc__ == (
            "Collect .yaml files that contain an 'agents' key as Korvale test items.")
        assert korvale.suite_hook.ScenarioItem.runtest.__doc__ == (
            "Load agents, run simulation, assert all properties pass.")


# The b agent raises at every turn, from a helper of the agents file.
OFFLINE_B = """
from korvale.adapters.raw import RawAgent

def a(message, state):
    return f"a speaks at turn {message['turn']}"

def b(message, state):
    return call_model(message)

def call_model(message):
    raise RuntimeError("model offline")

agents = {"a": RawAgent("a", a), "b": RawAgent("b", b)}
"""


class TestAsAUserMeetsIt:
    """Real pytest runs of real scenarios, as the plug-in's users meet them."""

    def test_an_agent_error_is_reported_in_a_few_lines(self, pytester):
        agents = write(pytester.path, "agents.py", OFFLINE_B)
        write(pytester.path, "chat.yaml", CHAT + "assertions: [{name: no_deadlock}]\n")
        result = pytester.runpytest(*PLUGIN)
        result.assert_outcomes(failed=1)
        lines = result.outlines
        start = next(n for n, line in enumerate(lines) if "FAILURES" in line) + 2
        report = lines[start:next(n for n in range(start, len(lines)) if lines[n].startswith("="))]
        assert report[:3] == [
            "Korvale scenario FAILED:",
            "no_deadlock: not judged \u2014 every run stopped on an error",
            "Runs 1 and 2 stopped on the same error: RuntimeError: model offline "
            f"[{agents}, line 11] (while agent 'b' took turn 2)"]
        # Then the user's own frames, the interpreter's carets included where it draws them.
        assert [line for line in report[3:] if line.startswith("  File")] == [
            f'  File "{agents}", line 8, in b', f'  File "{agents}", line 11, in call_model']
        assert all(line.startswith("    ") for line in report[3:] if "File" not in line)
        assert len(report) <= 9

    def test_runs_stopped_alike_and_failed_properties(self, pytester):
        write(pytester.path, "agents.py", RAW_AGENTS + textwrap.dedent("""
            kick_offs = []

            def flaky(message, state):
                if message["sender"] == "user":
                    kick_offs.append(1)
                if len(kick_offs) in (2, 3):
                    raise ValueError("bad input")
                return "waiting"

            agents["a"] = RawAgent("a", flaky)
            agents["b"] = RawAgent("b", lambda message, state: "waiting")
        """))
        write(pytester.path, "chat.yaml", CHAT.replace("runs: 2", "runs: 5")
              + "assertions: [{name: no_deadlock}]\n")
        ((_, outcome, text),) = outcomes(pytester)
        lines = text.splitlines()
        assert lines[:2] == [
            "Korvale scenario FAILED:",
            "no_deadlock: 0/3 passed (0.0%) \u2014 runs 1, 4 and 5: Deadlock detected: last 4 "
            "messages all contain 'waiting'."]
        assert lines[2].startswith(
            "Runs 2 and 3 stopped on the same error: ValueError: bad input [")
        assert lines[2].endswith("(while agent 'a' took turn 1)")

    def test_warnings_about_what_can_never_take_effect(self, pytester):
        write(pytester.path, "agents.py", RAW_AGENTS)
        path = write(pytester.path, "chat.yaml", CHAT + textwrap.dedent("""
            assertions:
              - {name: duty_scope, params: {agent: bb, forbidden_actions: [delete]}}
              - name: ensures_data_handoff
                params: {flows: [{from: a, to: c, value: speaks}]}
            inject: [{at_turn: 2, action: drop, target: a}]
        """))
        recorder = pytester.inline_run(*PLUGIN)
        warnings = [str(record.warning_message.message)
                    for record in recorder.getcalls("pytest_warning_recorded")
                    if record.warning_message.category.__name__ == "KorvaleWarning"]
        assert warnings == [
            f"{path}, line 8: parameter 'agent' of assertion 1 (duty_scope) names agent 'bb', "
            "which the scenario does not declare; did you mean 'b'?",
            f"{path}, line 10: parameter 'flows[1].to' of assertion 2 (ensures_data_handoff) "
            "names agent 'c', which the scenario does not declare; declared agents: a, b",
            f"{path}: inject entry 1 (drop on 'a' at turn 2) can never fire: 'b' acts at turn 2, "
            "as the agents take turns in the order 'a', 'b'",
        ]

    PLACEHOLDERS = """
        from korvale.adapters.raw import PlaceholderAgent

        _placeholders = {"a": RawAgent("a", lambda message, state: "a idles")}
        agents["a"] = _placeholders["a"]
        agents["b"] = PlaceholderAgent("b", lambda message, state: "b idles")
    """

    @pytest.mark.parametrize("checks, report, warned", [
        ("[{name: no_data_spill}]", None,
         ["Small chat: both agents ran as placeholders (a, b), not as the real agents"]),
        ("[{name: no_deadlock}]",
         "Korvale scenario FAILED:\n"
         "no_deadlock: 0/2 passed (0.0%) \u2014 runs 1 and 2: Ping-pong deadlock: pair "
         "('a idles' / 'b idles') repeated 3 times.\n"
         "Both agents ran as placeholders (a, b), not as the real agents.", []),
    ], ids=["passing", "failing"])
    def test_placeholders_are_named(self, pytester, checks, report, warned):
        write(pytester.path, "agents.py", RAW_AGENTS + textwrap.dedent(self.PLACEHOLDERS))
        write(pytester.path, "chat.yaml", CHAT.replace("turns: 4", "turns: 6")
              + f"assertions: {checks}\n")
        recorder = pytester.inline_run(*PLUGIN)
        (call,) = [r for r in recorder.getreports("pytest_runtest_logreport") if r.when == "call"]
        assert (call.longrepr if report else None) == report
        assert [str(record.warning_message.message)
                for record in recorder.getcalls("pytest_warning_recorded")
                if record.warning_message.category.__name__ == "KorvaleWarning"] == warned

    def test_every_input_error_of_a_scenario_at_once(self, pytester):
        path = write(pytester.path, "chat.yaml", """
            name: Mistakes
            agents: [{name: a}, {name: b}]
            assertions: [{name: no_deadlok}]
            inject: [{at_turn: 1, action: dorp, target: c}]
        """)
        assert outcomes(pytester) == [("chat.yaml", "failed", "\n".join([
            f"{path} is not a valid scenario (3 errors):",
            "  chat.yaml, line 4: assertions[1].name: unknown property checker 'no_deadlok'; did "
            "you mean 'no_deadlock'?",
            "  chat.yaml, line 5: inject[1].target: 'c' is not a declared agent; declared agents: "
            "a, b",
            "  chat.yaml, line 5: inject[1].action: unknown fault action 'dorp'; did you mean "
            "'drop'?",
            leave_out(pytester.path, "chat.yaml")]))]
