import io
import json
import os
import signal
import subprocess
import sys
import textwrap
import time
import types

import pytest
from fakes import TagFault, never_says

from korvale.cli import main
from korvale.replay import ReplayEngine
from korvale.scenario import load_scenario
from korvale.trace import Trace
from test_scenario import alias_bomb

# Appended to AGENTS: the writer raises at its first turn of run 3.
BREAKS_IN_RUN_3 = """
runs_started = []

def planner_counting(message, state):
    if message["sender"] == "user":
        runs_started.append(1)
    return planner(message, state)

def writer_failing(message, state):
    if len(runs_started) == 3:
        raise RuntimeError("model offline")
    return writer(message, state)

agents = {"planner": RawAgent("planner", planner_counting, {}),
          "writer": RawAgent("writer", writer_failing)}
"""

# Appended to AGENTS: the writer answers with a lone surrogate in its text.
SURROGATE_REPLY = """
import json
agents["writer"] = RawAgent("writer", lambda message, state: json.loads('"stuck \\\\ud83d"'))
"""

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

            Property     Result  Passed    Rate  Details
            no_deadlock  PASS       2/2  100.0%

            All 1 properties passed in every run.
        """), "")

    def test_a_property_that_failed(self, folder, capsys, checkers):
        path = scenario_file(folder, """
            assertions: [{name: no_deadlock}, {name: "never_says_draft of (plan 2"}]
        """)
        status, out, err = run(capsys, path)
        assert status == 1
        assert out.splitlines()[2:6] == [
            "Property                     Result  Passed    Rate  Details",
            "no_deadlock                  PASS       2/2  100.0%",
            "never_says_draft of (plan 2  FAIL       0/2    0.0%  run 1: 'draft of (plan 2' said at turn 4",
            "",
        ]
        assert out.splitlines()[-1] == "1 of 2 properties failed in at least one run."

    @pytest.mark.parametrize("options, runs", [([], 2), (["--runs", "3"], 3), (["--thorough"], 20)])
    def test_how_many_runs(self, folder, capsys, options, runs):
        status, out, err = run(capsys, scenario_file(folder, "assertions: [{name: no_deadlock}]\n"),
                               *options)
        assert status == 0
        assert out.startswith(f"Plan and write: {runs} run(s) of 4 turns\n")
        assert f"no_deadlock  PASS    {f'{runs}/{runs}':>6}  100.0%" in out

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

    @pytest.mark.parametrize("runs, lines", [
        (2, []),
        (8, ["korvale: run 2/8 done, 0 failed so far", "korvale: run 4/8 done, 0 failed so far",
             "korvale: run 6/8 done, 0 failed so far", "korvale: run 8/8 done, 0 failed so far"]),
    ])
    def test_off_a_terminal_progress_is_a_few_lines(self, folder, capsys, runs, lines):
        status, out, err = run(capsys, scenario_file(folder), "--runs", str(runs))
        assert (status, err.splitlines()) == (0, lines)

    @pytest.mark.parametrize("no_color", [None, "1"])
    def test_colour_on_a_terminal_unless_no_color(self, folder, capsys, monkeypatch, no_color):
        class Terminal(io.StringIO):
            def isatty(self):
                return True

        monkeypatch.setenv("TERM", "xterm-256color")
        monkeypatch.delenv("FORCE_COLOR", raising=False)
        if no_color:
            monkeypatch.setenv("NO_COLOR", no_color)
        else:
            monkeypatch.delenv("NO_COLOR", raising=False)
        terminal = Terminal()
        monkeypatch.setattr(sys, "stdout", terminal)
        assert main(["run", scenario_file(folder, "assertions: [{name: no_deadlock}]\n")]) == 0
        coloured = "\x1b[32mPASS" in terminal.getvalue()
        assert coloured is (no_color is None)
        assert "PASS" in terminal.getvalue()

    def test_a_skipped_check_shows_as_skipped(self, folder, capsys):
        path = scenario_file(folder, "assertions: [{name: no_deadlock}, {name: echo_loop}]\n")
        status, out, err = run(capsys, path)
        assert status == 0
        assert "echo_loop    SKIP       2/2  100.0%  No agent specified; check skipped." in out
        assert out.splitlines()[-1] == "All 1 judged properties passed in every run; 1 skipped."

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

    def test_traces_that_cannot_be_saved_are_refused_before_the_first_run(self, folder, capsys):
        (folder / "taken").write_text("a file, not a folder")
        status, out, err = run(capsys, scenario_file(folder), "--save-traces", "taken")
        assert (status, out) == (2, "")
        assert err.startswith("korvale: cannot save traces to taken: ")

    def test_runs_of_two_invocations_never_mix(self, folder, capsys):
        path = scenario_file(folder)
        assert run(capsys, path, "--save-traces", "traces")[0] == 0
        before = {p.name: p.read_bytes() for p in (folder / "traces").iterdir()}
        status, out, err = run(capsys, path, "--save-traces", "traces")
        assert (status, out) == (2, "")
        assert err == ("korvale: traces already holds run files of an earlier run (run_001.jsonl, "
                       "run_002.jsonl); choose an empty folder or remove them, so that the runs "
                       "of two invocations never mix\n")
        assert {p.name: p.read_bytes() for p in (folder / "traces").iterdir()} == before

    def test_an_agent_raising_in_a_middle_run(self, folder, capsys):
        (folder / "agents.py").write_text(AGENTS + BREAKS_IN_RUN_3)
        status, out, err = run(capsys, scenario_file(folder, "assertions: [{name: no_deadlock}]\n"),
                               "--runs", "5", "--save-traces", "traces")
        assert status == 1
        lines = out.splitlines()
        assert lines[0] == "Plan and write: 4 of 5 run(s) judged, 4 turns each"
        assert "no_deadlock  PASS       4/4  100.0%" in lines
        (stopped,) = [line for line in lines if line.startswith("Run 3 stopped")]
        assert stopped.startswith("Run 3 stopped on an error: RuntimeError: model offline [")
        assert stopped.endswith("agents.py, line 22] (while agent 'writer' took turn 2 of run 3)")
        assert lines[-1] == ("Saved 5 trace(s) in traces (run_001.jsonl to run_005.jsonl); "
                             "run_003.partial.jsonl stopped on an error.")
        saved = sorted(p.name for p in (folder / "traces").iterdir())
        assert saved == ["run_001.jsonl", "run_002.jsonl", "run_003.partial.jsonl",
                         "run_004.jsonl", "run_005.jsonl"]
        partial = Trace.from_jsonl(folder / "traces" / "run_003.partial.jsonl")
        assert [e.data["content"] for e in partial.get_messages()] == ["plan 1 for Plan and write"]

    def test_odd_values_from_agents_and_faults_are_printed_and_saved(self, folder, capsys):
        (folder / "agents.py").write_text(AGENTS + SURROGATE_REPLY)
        path = scenario_file(folder, """
            inject: [{at_turn: 3, action: drop, target: planner, params: {fallback: 2024-01-01}}]
            assertions: [{name: no_deadlock}]
        """)
        status, out, err = run(capsys, path, "--save-traces", "traces", "--view")
        assert "stuck \\ud83d" in out and "2024-01-01" in out
        trace = Trace.from_jsonl(folder / "traces" / "run_001.jsonl")
        assert [e.data["content"] for e in trace.get_messages()][1:3] == [
            json.loads('"stuck \\ud83d"'), "2024-01-01"]


class TestInputErrors:
    @pytest.mark.parametrize("write, message", [
        (None, "korvale: Scenario file not found: missing.yaml. Did you mean one of: ['other.yaml']?"),
        ("agents: [unclosed\n",
         "korvale: missing.yaml is not valid YAML (line 2, column 1): while parsing a flow "
         "sequence, expected ',' or ']', but got '<stream end>'"),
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
        assert err.startswith(message + "\n")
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
        ("", "agents = None\n", "korvale: 'agents.py' must define 'agents' as a dict, got None\n"),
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

    def test_unknown_keys_are_warned_about(self, folder, capsys):
        path = scenario_file(folder, """
            assertion: [{name: no_deadlock}]
            assertions: [{name: no_deadlock, params: {lookbak: 2}}]
        """)
        status, out, err = run(capsys, path)
        assert status == 0
        assert err.splitlines() == [
            "korvale: warning: scenario.yaml: unknown key 'assertion' in the scenario; "
            "did you mean 'assertions'?",
            "korvale: warning: scenario.yaml: unknown parameter 'lookbak' in assertion 1 "
            "(no_deadlock); did you mean 'lookback'?",
        ]

    @pytest.mark.parametrize("agents_file", ["../elsewhere/agents.py", "linked.py"])
    def test_an_agents_file_outside_the_project_is_refused(self, tmp_path, capsys, monkeypatch,
                                                           agents_file):
        project, elsewhere = tmp_path / "project", tmp_path / "elsewhere"
        project.mkdir(), elsewhere.mkdir()
        (elsewhere / "agents.py").write_text("import sys\nsys.exit('ran')\n")
        (project / "linked.py").symlink_to(elsewhere / "agents.py")
        monkeypatch.chdir(project)
        status, out, err = run(capsys, scenario_file(project, f"agents_file: {agents_file}\n"))
        assert (status, out) == (2, "")
        assert err == (f"korvale: The agents file of scenario.yaml, {agents_file}, resolves to "
                       f"{elsewhere / 'agents.py'}, outside the project ({project} or {project}); "
                       "refused\n")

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


def korvale(*argv, cwd, env=None, **options):
    """`python -m korvale` in a child process, as a user's shell runs it."""
    return subprocess.Popen([sys.executable, "-m", "korvale", *argv], cwd=cwd, text=True,
                            env={**os.environ, **(env or {})}, stdout=subprocess.PIPE,
                            stderr=subprocess.PIPE, **options)


SLOW_RUN_2 = """
import pathlib, time
started = []

def planner_pausing(message, state):
    if message["sender"] == "user":
        started.append(1)
        if len(started) == 2:
            pathlib.Path("run-2-started").touch()
            time.sleep(60)
    return planner(message, state)

agents["planner"] = RawAgent("planner", planner_pausing, {})
"""


def _limit_memory():
    import resource

    resource.setrlimit(resource.RLIMIT_AS, (2 << 30, 2 << 30))


class TestInAChildProcess:
    def test_ctrl_c_saves_what_is_complete_and_exits_130(self, folder):
        (folder / "agents.py").write_text(AGENTS + SLOW_RUN_2)
        path = scenario_file(folder, "assertions: [{name: no_deadlock}]\n")
        child = korvale("run", path, "--runs", "3", "--save-traces", "traces", cwd=folder)
        for _ in range(600):
            if (folder / "run-2-started").exists() or child.poll() is not None:
                break
            time.sleep(0.05)
        child.send_signal(signal.SIGINT)
        out, err = child.communicate(timeout=60)
        assert (child.returncode, err) == (130, "")
        assert "no_deadlock  PASS       1/1  100.0%" in out
        assert "Interrupted after 1 of 3 run(s); the table covers the runs that ended." in out
        assert sorted(p.name for p in (folder / "traces").iterdir()) == ["run_001.jsonl"]

    def test_a_closed_pipe_ends_quietly(self, folder):
        child = korvale("run", scenario_file(folder), "--view", cwd=folder)
        child.stdout.close()
        assert child.wait(timeout=60) == 1
        assert child.stderr.read() == ""

    def test_an_ascii_only_output_encoding(self, folder):
        (folder / "agents.py").write_text(AGENTS + SURROGATE_REPLY)
        child = korvale("run", scenario_file(folder), "--view", cwd=folder,
                        env={"PYTHONIOENCODING": "ascii"})
        out, err = child.communicate(timeout=60)
        assert (child.returncode, err) == (0, "")
        assert "  turn 1  planner -> writer" in out
        assert "      stuck \\ud83d" in out

    @pytest.mark.parametrize("text, message", [
        (alias_bomb(), "scenario.yaml: its YAML aliases repeat more than 100000 values (line 6); "
                       "refused"),
        ("name: x\nagents: []\nsetup: " + "[" * 20000 + "]" * 20000 + "\n",
         "scenario.yaml: nested more than 200 levels deep (line 3); refused"),
    ], ids=["alias-bomb", "deep-nesting"])
    def test_hostile_scenarios_are_one_message(self, folder, text, message):
        (folder / "scenario.yaml").write_text(text)
        child = korvale("run", "scenario.yaml", cwd=folder, preexec_fn=_limit_memory)
        out, err = child.communicate(timeout=120)
        assert (child.returncode, out, err) == (2, "", f"korvale: {message}\n")


def test_names_that_utf8_cannot_carry_are_printed_escaped(folder, capsys):
    (folder / "agents.py").write_text(AGENTS + 'agents["\\ud800"] = RawAgent("\\ud800", writer)\n')
    (folder / "s.yaml").write_text('name: "\\ud800"\nagents: [{name: planner}, {name: "\\ud800"}]\n'
                                   "turns: 2\nruns: 1\n")
    status, out, err = run(capsys, "s.yaml", "--view")
    assert (status, err) == (0, "")
    assert "  turn 1  planner \u2192 \\ud800" in out
    assert "\\ud800: 1 run(s) of 2 turns" in out
