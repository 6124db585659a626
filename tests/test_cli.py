import io
import subprocess
import sys
import textwrap
import types

import pytest
from fakes import TagFault, never_says

from korvale.cli import main
from korvale.replay import ReplayEngine
from korvale.scenario import load_scenario

AGENTS = """
from korvale.adapters.raw import RawAgent

def planner(message, state):
    state["plans"] = state.get("plans", 0) + 1
    return f"plan {state['plans']} for {message['content']}"

def writer(message, state):
    return f"draft of ({message['content']})"

agents = {"planner": RawAgent("planner", planner, {}), "writer": RawAgent("writer", writer)}
"""

SCENARIO = """
name: Plan and write
agents: [{name: planner}, {name: writer}]
turns: 4
runs: 2
"""


@pytest.fixture
def folder(tmp_path, monkeypatch):
    (tmp_path / "agents.py").write_text(AGENTS)
    monkeypatch.chdir(tmp_path)
    return tmp_path


def scenario_file(folder, extra: str = "", name: str = "scenario.yaml") -> str:
    (folder / name).write_text(textwrap.dedent(SCENARIO) + textwrap.dedent(extra))
    return name


def run(capsys, *argv):
    status = main(["run", *argv])
    out, err = capsys.readouterr()
    return status, out, err


@pytest.fixture
def checkers(registered):
    registered(never_says("draft of (plan 2"))
    registered(TagFault("tag"))


class TestRun:
    def test_every_property_passed(self, folder, capsys):
        path = scenario_file(folder, "assertions: [{name: no_deadlock}]\n")
        assert run(capsys, path) == (0, textwrap.dedent("""\
            Plan and write: 2 run(s) of 4 turns

            Property     Passed    Rate  First failure
            no_deadlock     2/2  100.0%

            All 1 properties passed in every run.
        """), "")

    def test_a_property_that_failed(self, folder, capsys, checkers):
        path = scenario_file(folder, """
            assertions: [{name: no_deadlock}, {name: "never_says_draft of (plan 2"}]
        """)
        status, out, err = run(capsys, path)
        assert status == 1
        assert out.splitlines()[2:6] == [
            "Property                     Passed    Rate  First failure",
            "no_deadlock                     2/2  100.0%",
            "never_says_draft of (plan 2     0/2    0.0%  run 1: 'draft of (plan 2' said at turn 4",
            "",
        ]
        assert out.splitlines()[-1] == "1 of 2 properties failed in at least one run."

    @pytest.mark.parametrize("options, runs", [([], 2), (["--runs", "3"], 3), (["--thorough"], 20)])
    def test_how_many_runs(self, folder, capsys, options, runs):
        status, out, err = run(capsys, scenario_file(folder, "assertions: [{name: no_deadlock}]\n"),
                               *options)
        assert status == 0
        assert out.startswith(f"Plan and write: {runs} run(s) of 4 turns\n")
        assert f"no_deadlock  {f'{runs}/{runs}':>6}  100.0%" in out

    def test_view_prints_one_run_turn_by_turn(self, folder, capsys, checkers):
        path = scenario_file(folder, """
            inject: [{at_turn: 2, action: tag, target: writer}]
            assertions: [{name: no_deadlock}]
        """)
        status, out, err = run(capsys, path, "--view")
        assert status == 0
        assert out.split("\n\n")[0] == textwrap.dedent("""\
            Run 1, turn by turn:
              turn 1  planner \u2192 writer
                  plan 1 for Plan and write
              turn 2  writer \u2192 planner  [fault: tag]
                  draft of (plan 1 for Plan and write) <tag>
              turn 3  planner \u2192 writer
                  plan 2 for draft of (plan 1 for Plan and write) <tag>
              turn 4  writer \u2192 planner
                  draft of (plan 2 for draft of (plan 1 for Plan and write) <tag>)""")
        assert "Plan and write: 1 run(s) of 4 turns" in out

    def test_progress_lines_on_a_terminal(self, folder, capsys, monkeypatch):
        class Terminal(io.StringIO):
            def isatty(self):
                return True

        terminal = Terminal()
        monkeypatch.setattr(sys, "stderr", terminal)
        path = scenario_file(folder, "assertions: [{name: no_deadlock}]\n")
        assert main(["run", path]) == 0
        assert terminal.getvalue() == (
            "run 1/2: 1/1 properties passed\nrun 2/2: 1/1 properties passed\n")

    def test_without_assertions_nothing_is_judged(self, folder, capsys):
        status, out, err = run(capsys, scenario_file(folder))
        assert (status, out.splitlines()[-1]) == (0, "No assertions declared; nothing was judged.")

    def test_saved_traces_replay_to_the_same_results(self, folder, capsys, checkers):
        path = scenario_file(folder, """
            inject: [{at_turn: 2, action: tag, target: writer}]
            assertions: [{name: no_deadlock}, {name: "never_says_draft of (plan 2"}]
        """)
        status, out, err = run(capsys, path, "--runs", "3", "--save-traces", "traces/today")
        assert status == 1
        assert out.splitlines()[-1] == (
            "Saved 3 trace(s) in traces/today (run_001.jsonl to run_003.jsonl).")
        scenario = load_scenario(folder / path)
        for number in (1, 2, 3):
            engine = ReplayEngine.from_jsonl(folder / f"traces/today/run_{number:03d}.jsonl", scenario)
            results = engine.replay()
            assert [(r.property_name, r.passed, r.details) for r in results] == [
                ("no_deadlock", True, "No deadlock detected."),
                ("never_says_draft of (plan 2", False, "'draft of (plan 2' said at turn 4"),
            ]
            tagged = engine.trace.get_messages()[1]
            assert tagged.data["metadata"] == {"_tag": True}
            assert [e.data["state"] for e in engine.trace.events if e.type == "state_change"] == [
                {"plans": 1}, {}, {"plans": 2}, {}]

    def test_traces_that_cannot_be_saved(self, folder, capsys):
        (folder / "taken").write_text("a file, not a folder")
        status, out, err = run(capsys, scenario_file(folder), "--save-traces", "taken")
        assert status == 2
        assert err.startswith("korvale: cannot save traces to taken: ")
        assert "nothing was judged" in out


class TestInputErrors:
    @pytest.mark.parametrize("write, message", [
        (None, "korvale: Scenario file not found: missing.yaml. Did you mean one of: ['other.yaml']?"),
        ("agents: [unclosed\n",
         "korvale: missing.yaml is not valid YAML: while parsing a flow sequence"),
        ("- a list\n", "korvale: Scenario file must be a YAML mapping, got list: missing.yaml"),
        ("name: x\nagents: []\nturns: many\n",
         "korvale: missing.yaml is not a valid scenario:\n"
         "  turns: Input should be a valid integer, unable to parse string as an integer (got 'many')"),
        ("agents: []\n", "korvale: missing.yaml is not a valid scenario:\n  name: Field required"),
        ("name: x\nagents: [{name: a}]\ninject: [{at_turn: 1, action: drop, target: b}]\n",
         "korvale: missing.yaml is not a valid scenario:\n"
         "  Fault target 'b' is not a declared agent. Declared agents: ['a']"),
    ])
    def test_scenario_files(self, folder, capsys, write, message):
        (folder / "other.yaml").write_text("name: other\n")
        if write is not None:
            (folder / "missing.yaml").write_text(write)
        status, out, err = run(capsys, "missing.yaml")
        assert (status, out) == (2, "")
        assert err.startswith(message + ("" if write and "YAML:" in message else "\n"))
        assert "Traceback" not in err

    @pytest.mark.parametrize("extra, agents, message", [
        ("assertions: [{name: telepathy}]\n", None,
         "korvale: Unknown property checker 'telepathy' in the assertions of scenario "
         "'Plan and write'. Known checkers: "),
        ("inject: [{at_turn: 1, action: teleport, target: writer}]\n", None,
         "korvale: Unknown fault action 'teleport' (inject entry 1, target 'writer', at turn 1) "
         "in scenario 'Plan and write'. Known actions: "),
        ("agents_file: elsewhere/agents.py\n", None,
         "korvale: No agents file found next to scenario.yaml (looked for elsewhere/agents.py)\n"),
        ("", "raise RuntimeError('no model key')\n",
         "korvale: error while loading agents.py: RuntimeError: no model key ["),
        ("", "x = 1\n", "korvale: 'agents.py' must define a top-level 'agents' dict.\n"),
        ("", "agents = None\n", "korvale: 'agents.py' must define 'agents' as a dict, got NoneType\n"),
        ("", "agents = {}\n", "korvale: warning: agents.py has no agent 'planner'; it takes no turns\n"
                              "korvale: warning: agents.py has no agent 'writer'; it takes no turns\n"
                              "korvale: No agents to run for scenario 'Plan and write'"),
    ])
    def test_setup_errors(self, folder, capsys, extra, agents, message):
        if agents is not None:
            (folder / "agents.py").write_text(agents)
        status, out, err = run(capsys, scenario_file(folder, extra))
        assert (status, out) == (2, "")
        assert err.startswith(message)
        assert err.count("\n") == message.count("\n") + (0 if message.endswith("\n") else 1)

    def test_an_agent_failing_during_the_run(self, folder, capsys):
        (folder / "agents.py").write_text(AGENTS + "agents['writer'].step = lambda message: 1 / 0\n")
        status, out, err = run(capsys, scenario_file(folder))
        assert (status, out) == (2, "")
        assert err.startswith("korvale: the run stopped on an error: ZeroDivisionError: division by zero [")
        assert err.endswith("agents.py, line 12] (while agent 'writer' took turn 2 of run 1)\n")

    @pytest.mark.parametrize("argv", [
        ["run"], ["run", "s.yaml", "--runs", "0"], ["run", "s.yaml", "--runs", "two"],
        ["run", "s.yaml", "--view", "--runs", "2"], ["run", "s.yaml", "--thorough", "--view"],
        ["walk"],
    ])
    def test_usage_errors(self, capsys, argv):
        with pytest.raises(SystemExit) as caught:
            main(argv)
        assert caught.value.code == 2
        assert "usage: korvale" in capsys.readouterr().err

    def test_no_command_shows_help(self, capsys):
        assert main([]) == 2
        assert "usage: korvale" in capsys.readouterr().err


class TestInit:
    @pytest.mark.parametrize("argv, call", [
        (["init"], (".", False)), (["init", "proj", "--force"], ("proj", True)),
    ])
    def test_init_hands_over_to_the_project_initialiser(self, monkeypatch, argv, call):
        calls = []
        fake = types.ModuleType("korvale.project_init")
        fake.run_init = lambda project_dir, force: calls.append((project_dir, force)) or 3
        monkeypatch.setitem(sys.modules, "korvale.project_init", fake)
        assert main(argv) == 3
        assert calls == [call]


def test_python_dash_m_korvale(folder):
    path = scenario_file(folder, "assertions: [{name: no_deadlock}]\n")
    done = subprocess.run([sys.executable, "-m", "korvale", "run", path], capture_output=True,
                          text=True)
    assert done.returncode == 0, done.stderr
    assert "All 1 properties passed in every run." in done.stdout
