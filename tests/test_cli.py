import importlib.util
import io
import json
import os
import re
import signal
import subprocess
import sys
import tempfile
import textwrap
import time
import types
from pathlib import Path

import pytest
from fakes import FakeChecker, TagFault, never_says

from korvale.cli import _Progress, main
from korvale.properties.base import PropertyResult
from korvale.replay import ReplayEngine
from korvale.scenario import load_scenario
from korvale.trace import Trace
from test_clean_exit import PROJECTS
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
    """SCENARIO with `extra` added; a top-level key of `extra` replaces that line of SCENARIO
    (a key given twice is an error)."""
    extra = textwrap.dedent(extra)
    given = set(re.findall(r"(?m)^(\w+):", extra))
    base = [line for line in textwrap.dedent(SCENARIO).splitlines(keepends=True)
            if line.split(":")[0] not in given]
    (folder / name).write_text("".join(base) + extra)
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
            Plan and write: 2 runs of 4 turns

            Property     Result  Passed    Rate  Details
            no_deadlock  PASS       2/2  100.0%

            no_deadlock passed in every run.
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
        assert out.startswith(f"Plan and write: {runs} runs of 4 turns\n")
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
        assert "Plan and write: 1 run of 4 turns" in out

    @pytest.mark.parametrize("runs", [2, 10, 40])
    def test_off_a_terminal_a_quick_series_prints_no_progress(self, folder, capsys, runs):
        status, out, err = run(capsys, scenario_file(folder), "--runs", str(runs))
        assert (status, err) == (0, "")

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

    def test_a_skipped_check_shows_as_skipped_not_as_passed(self, folder, capsys):
        path = scenario_file(folder, "assertions: [{name: no_deadlock}, {name: echo_loop}]\n")
        status, out, err = run(capsys, path)
        assert status == 0
        assert out.splitlines()[2:5] == [
            "Property     Result  Passed    Rate  Details",
            "no_deadlock  PASS       2/2  100.0%",
            "echo_loop    SKIP         -       -  No agent specified; check skipped."]
        assert out.splitlines()[-1] == "no_deadlock passed in every run; 1 property was skipped."

    @pytest.mark.parametrize("verdicts, row", [
        (["skip", "pass", "skip", "pass"],
         "sometimes  PASS       2/2  100.0%  skipped in 2 runs: Nothing here; check skipped."),
        (["skip", "fail", "pass", "skip"], "sometimes  FAIL       1/2  50.0%  run 2: broken"),
        (["skip", "skip", "skip", "pass"],
         "sometimes  PASS       1/1  100.0%  skipped in 3 runs: Nothing here; check skipped."),
    ], ids=["passed", "failed", "mostly-skipped"])
    def test_runs_whose_check_skipped_are_not_counted_as_passes(self, folder, capsys, registered,
                                                               verdicts, row):
        calls = iter(verdicts)

        class Sometimes(FakeChecker):
            def check(self, trace, scenario, params):
                verdict = next(calls)
                return PropertyResult(
                    property_name="sometimes", passed=verdict != "fail",
                    details={"skip": "Nothing here; check skipped.", "pass": "fine",
                             "fail": "broken"}[verdict])

        registered(Sometimes("sometimes", lambda trace, params: None))
        status, out, err = run(capsys, scenario_file(folder, "assertions: [{name: sometimes}]\n"),
                               "--runs", "4")
        assert out.splitlines()[3] == row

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
            "Saved 3 traces in traces/today (run_001.jsonl to run_003.jsonl).")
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
        assert lines[:5] == ["Plan and write: 5 runs of 4 turns; 4 judged, 1 stopped on an error",
                             "", "Property     Result  Passed    Rate  Details",
                             "no_deadlock  PASS       4/4  100.0%", ""]
        assert lines[5:] == [
            "no_deadlock passed in the 4 judged runs. 1 run stopped on an error.",
            f"Run 3 stopped on an error: RuntimeError: model offline [{folder / 'agents.py'}, "
            "line 22] (while agent 'writer' took turn 2)",
            "Saved 5 traces in traces (run_001.jsonl to run_005.jsonl); run_003.partial.jsonl "
            "stopped on an error."]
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
        ("- a list\n", "korvale: missing.yaml holds a list, not a mapping: a scenario is a YAML "
                        "mapping with at least the keys 'name' and 'agents'"),
        ("name: x\nagents: []\nturns: many\n",
         "korvale: missing.yaml is not a valid scenario (1 error):\n"
         "  missing.yaml, line 3: turns: 'many' is not a whole number"),
        ("agents: []\n", "korvale: missing.yaml is not a valid scenario (1 error):\n"
                         "  missing.yaml, line 1: 'name' is missing"),
        ("name: x\nagents: [{name: a}]\ninject: [{at_turn: 1, action: drop, target: b}]\n",
         "korvale: missing.yaml is not a valid scenario (1 error):\n"
         "  missing.yaml, line 3: inject[1].target: 'b' is not a declared agent; declared "
         "agents: a"),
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
         "korvale: scenario.yaml is not a valid scenario (1 error):\n"
         "  scenario.yaml, line 6: assertions[1].name: unknown property checker 'telepathy'; "
         "known: asks_for_clarification, "),
        ("inject: [{at_turn: 1, action: teleport, target: writer}]\n", None,
         "korvale: scenario.yaml is not a valid scenario (1 error):\n"
         "  scenario.yaml, line 6: inject[1].action: unknown fault action 'teleport'; known: "
         "contradictory, corrupt, drop, hallucination, latency\n"),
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

    def test_a_module_beside_the_agents_file_that_is_not_importable_is_explained(
            self, folder, capsys, monkeypatch):
        # The installed `korvale` command, unlike `python -m korvale`, puts no folder of the
        # user's on the import path, and korvale adds none.
        monkeypatch.setattr(sys, "path", [entry for entry in sys.path if entry not in ("", ".")])
        monkeypatch.delitem(sys.modules, "korvale_test_helpers", raising=False)
        (folder / "korvale_test_helpers.py").write_text("def reply(message, state):\n    return 'hi'\n")
        (folder / "agents.py").write_text("from korvale_test_helpers import reply\n")
        path = folder / scenario_file(folder)
        monkeypatch.chdir(folder.parent)
        status, out, err = run(capsys, str(path))
        assert (status, out) == (2, "")
        assert err == (
            f"korvale: error while loading {folder / 'agents.py'}: ModuleNotFoundError: No module "
            f"named 'korvale_test_helpers' [{folder / 'agents.py'}, line 1]; korvale_test_helpers "
            "lies beside the agents file, whose folder is not on the import path: add "
            "sys.path.insert(0, str(Path(__file__).parent)) to agents.py before it imports "
            "korvale_test_helpers\n")

    def test_an_agents_file_that_is_a_pipe_is_refused_not_read(self, folder):
        os.mkfifo(folder / "pipe.py")
        child = korvale("run", scenario_file(folder, "agents_file: pipe.py\n"), cwd=folder)
        stdout, stderr = child.communicate(timeout=60)
        assert (child.returncode, stdout) == (2, "")
        assert stderr == "korvale: Cannot load: pipe.py (not a regular file)\n"

    def test_unknown_keys_are_warned_about(self, folder, capsys):
        path = scenario_file(folder, """
            assertion: [{name: no_deadlock}]
            assertions: [{name: no_deadlock, params: {lookbak: 2}}]
        """)
        status, out, err = run(capsys, path)
        assert status == 0
        assert err.splitlines() == [
            "korvale: warning: scenario.yaml, line 7: unknown key 'assertion' in the scenario; "
            "did you mean 'assertions'?",
            "korvale: warning: scenario.yaml, line 8: unknown parameter 'lookbak' in assertion 1 "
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
                       f"{elsewhere / 'agents.py'}, outside the project ({project}); "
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
    assert "no_deadlock passed in every run." in done.stdout


def korvale(*argv, cwd, env=None, **options):
    """`python -m korvale` in a child process, as a user's shell runs it."""
    return subprocess.Popen([sys.executable, "-m", "korvale", *argv], cwd=cwd, text=True,
                            env={**os.environ, **(env or {})}, stdout=subprocess.PIPE,
                            stderr=subprocess.PIPE, **options)


# Appended to AGENTS: the planner pauses at turn {turn} of run {run}, after saying "paused".
PAUSES = """
import pathlib, time
started = []

def planner_pausing(message, state):
    if message["sender"] == "user":
        started.append(1)
    if len(started) == {run} and message["turn"] == {turn}:
        pathlib.Path("paused").touch()
        time.sleep(60)
    return planner(message, state)

agents["planner"] = RawAgent("planner", planner_pausing, {{}})
"""


def _limit_memory():
    import resource

    resource.setrlimit(resource.RLIMIT_AS, (2 << 30, 2 << 30))


def paused(child, folder):
    """Waits until the child's planner has paused."""
    for _ in range(1200):
        if (folder / "paused").exists() or child.poll() is not None:
            return
        time.sleep(0.05)


class TestCtrlC:
    @pytest.mark.parametrize("run_paused, lines, saved", [
        (2, ["Plan and write: 3 runs of 4 turns; 1 judged, run 2 interrupted, 1 not started",
             "no_deadlock  PASS       1/1  100.0%",
             "no_deadlock passed in the judged run. Run 2 was interrupted by Ctrl-C and 1 run "
             "was not started.",
             "Saved 2 traces in traces (run_001.jsonl and run_002.partial.jsonl); "
             "run_002.partial.jsonl was interrupted."],
         {"run_001.jsonl": 4, "run_002.partial.jsonl": 2}),
        (1, ["Plan and write: 3 runs of 4 turns; none judged, run 1 interrupted, 2 not started",
             "no_deadlock  -          0/0     -  not judged: run 1 was interrupted by Ctrl-C and "
             "2 runs were not started",
             "No property was judged: run 1 was interrupted by Ctrl-C and 2 runs were not "
             "started.",
             "Saved 1 trace in traces (run_001.partial.jsonl); run_001.partial.jsonl was "
             "interrupted."],
         {"run_001.partial.jsonl": 2}),
    ], ids=["during-run-2", "during-run-1"])
    def test_what_ended_is_reported_and_saved(self, folder, run_paused, lines, saved):
        (folder / "agents.py").write_text(AGENTS + PAUSES.format(run=run_paused, turn=3))
        path = scenario_file(folder, "assertions: [{name: no_deadlock}]\n")
        child = korvale("run", path, "--runs", "3", "--save-traces", "traces", cwd=folder)
        paused(child, folder)
        child.send_signal(signal.SIGINT)
        out, err = child.communicate(timeout=60)
        assert (child.returncode, err) == (130, "")
        assert [line for line in out.splitlines() if line in lines] == lines
        assert {p.name: len(Trace.from_jsonl(p).get_messages())
                for p in (folder / "traces").iterdir()} == saved

    def test_more_ctrl_c_during_the_wrap_up_loses_nothing(self, folder):
        (folder / "agents.py").write_text(AGENTS + PAUSES.format(run=2, turn=451))
        path = scenario_file(folder, "turns: 600\nassertions: [{name: no_deadlock}]\n")
        child = korvale("run", path, "--runs", "3", "--save-traces", "traces", cwd=folder)
        paused(child, folder)
        # The first Ctrl-C stops the runs; the others fall into the wrap-up, which saves the
        # interrupted run's 450 turns and prints the table.
        while child.poll() is None:
            child.send_signal(signal.SIGINT)
            time.sleep(0.001)
        out, err = child.communicate(timeout=60)
        # Once all is written a last Ctrl-C may end the process by the signal itself, which a
        # shell shows as status 130 too.
        assert child.returncode in (130, -signal.SIGINT) and err == ""
        assert out.splitlines()[-1] == (
            "Saved 2 traces in traces (run_001.jsonl and run_002.partial.jsonl); "
            "run_002.partial.jsonl was interrupted.")
        assert "no_deadlock  PASS       1/1  100.0%" in out
        assert {p.name: len(Trace.from_jsonl(p).get_messages())
                for p in (folder / "traces").iterdir()} == {
            "run_001.jsonl": 600, "run_002.partial.jsonl": 450}


# Appended to AGENTS: the writer always raises, from a helper of its own.
ALWAYS_OFFLINE = """
def offline(message, state):
    return call_model(message)

def call_model(message):
    raise RuntimeError("model offline")

agents["writer"] = RawAgent("writer", offline)
"""

# Appended to AGENTS: the writer raises what derives from BaseException alone.
CANCELLED = """
import asyncio
def cancelled(message, state):
    raise asyncio.CancelledError()
agents["writer"] = RawAgent("writer", cancelled)
"""

# Put before AGENTS: a dataclass under postponed annotations, as modern modules write them.
POSTPONED = """from __future__ import annotations
from dataclasses import dataclass

@dataclass
class Persona:
    name: str
"""

# Appended to AGENTS: the writer ends the program, as a script would.
EXITS = """
import sys
agents["writer"] = RawAgent("writer", lambda message, state: sys.exit(3))
"""

# Appended to AGENTS: both agents are stand-ins, one as korvale init's starters name theirs.
PLACEHOLDERS = """
from korvale.adapters.raw import PlaceholderAgent

_placeholders = {"planner": RawAgent("planner", planner, {})}
agents["planner"] = _placeholders["planner"]
agents["writer"] = PlaceholderAgent("writer", writer)
"""

NO_OPS = """
turns: 4
assertions:
  - {name: echo_loop, params: {agent: writr}}
  - {name: no_data_spill, params: {to_agent: planer}}
  - name: respects_teammate_advice
    params:
      agent: writer
      required_acknowledgements: [{from_peer: plannr, correction_keyword: stop, ack_keyword: ok}]
inject:
  - {at_turn: 9, action: drop, target: writer}
  - {at_turn: 0, action: drop, target: writer}
  - {at_turn: 3, action: drop, target: writer}
  - {at_turn: 4, action: drop, target: writer}
"""

MANY_MISTAKES = """
name: Mistakes
agents: [{name: planner}, {name: writer}]
turns: many
assertions: [{name: no_deadlok}, {name: no_deadlock}, {name: telepathy}]
inject:
  - {at_turn: 1, action: dorp, target: writr}
  - {at_turn: 2, action: drop, target: editor}
"""

UNDECLARED = "which the scenario does not declare"


def checker_names():
    """The built-in checkers, which a child process knows (tests may file others)."""
    from korvale.reference import checkers

    return ", ".join(checkers())


class TestAsAUserMeetsIt:
    """The command line as a user meets it: a child process, the real agents file loader, the
    exit status and the two streams."""

    @pytest.mark.parametrize("scenario, agents, argv, status, out, err", [
        pytest.param(
            NO_OPS, AGENTS, [], 0, ["echo_loop                 PASS       2/2  100.0%",
                                    "All 3 properties passed in every run."],
            [f"korvale: warning: scenario.yaml, line 8: parameter 'agent' of assertion 1 "
             f"(echo_loop) names agent 'writr', {UNDECLARED}; did you mean 'writer'?",
             f"korvale: warning: scenario.yaml, line 9: parameter 'to_agent' of assertion 2 "
             f"(no_data_spill) names agent 'planer', {UNDECLARED}; did you mean 'planner'?",
             "korvale: warning: scenario.yaml, line 13: parameter "
             "'required_acknowledgements[1].from_peer' of assertion 3 (respects_teammate_advice) "
             f"names agent 'plannr', {UNDECLARED}; did you mean 'planner'?",
             "korvale: warning: scenario.yaml: inject entry 1 (drop on 'writer' at turn 9) can "
             "never fire: a run has 4 turns",
             "korvale: warning: scenario.yaml: inject entry 2 (drop on 'writer' at turn 0) can "
             "never fire: turns count from 1",
             "korvale: warning: scenario.yaml: inject entry 3 (drop on 'writer' at turn 3) can "
             "never fire: 'planner' acts at turn 3, as the agents take turns in the order "
             "'planner', 'writer'"],
            id="silent-no-ops"),
        pytest.param(
            "assertions: [{name: no_deadlock}]\n", AGENTS + BREAKS_IN_RUN_3, ["--runs", "5"], 1,
            ["Plan and write: 5 runs of 4 turns; 4 judged, 1 stopped on an error",
             "no_deadlock  PASS       4/4  100.0%",
             "no_deadlock passed in the 4 judged runs. 1 run stopped on an error.",
             "Run 3 stopped on an error: RuntimeError: model offline [{folder}/agents.py, "
             "line 22] (while agent 'writer' took turn 2)"], [],
            id="a-run-stopped-on-an-error"),
        pytest.param(
            "assertions: [{name: no_deadlock}]\n", AGENTS + ALWAYS_OFFLINE, ["--runs", "40"], 1,
            ["Plan and write: 40 runs of 4 turns; none judged, 40 stopped on an error",
             "no_deadlock  -          0/0     -  not judged: 40 runs stopped on an error",
             "No property was judged: 40 runs stopped on an error.",
             "Runs 1-40 stopped on the same error: RuntimeError: model offline "
             "[{folder}/agents.py, line 17] (while agent 'writer' took turn 2)"],
            [], id="the-same-error-in-every-run"),
        pytest.param(
            "assertions: [{name: no_deadlock}]\n", AGENTS + PLACEHOLDERS, [], 0,
            ["Plan and write: 2 runs of 4 turns",
             "Both agents ran as placeholders (planner, writer), not as the real agents.",
             "no_deadlock passed in every run."], [],
            id="placeholders"),
        pytest.param(
            "", AGENTS, ["--runs", "1", "--save-traces", "taken/traces"], 2, [],
            ["korvale: cannot save traces to taken/traces: Not a directory"],
            id="traces-folder-under-a-file"),
        pytest.param(
            "agents_file: renamed.py\n", AGENTS, [], 2, [],
            ["korvale: No agents file found next to scenario.yaml (looked for renamed.py)"],
            id="missing-agents-file"),
        pytest.param(
            "assertions: [{name: echo_loop, params: {agent: writer}}]\n",
            AGENTS + "agents['writer'] = RawAgent('Writer', writer)\n", [], 0,
            ["echo_loop  PASS       2/2  100.0%"],
            ["korvale: warning: agents.py: the agent 'writer' is named 'Writer' by its adapter, "
             "so its messages carry 'Writer' and what the scenario says of 'writer' matches none "
             "of them; make the names equal"],
            id="adapter-named-otherwise"),
        pytest.param(
            "", "import sys\nsys.exit('set OPENAI_API_KEY first')\n", [], 2, [],
            ["korvale: error while loading agents.py: SystemExit: set OPENAI_API_KEY first "
             "[{folder}/agents.py, line 2]"],
            id="sys-exit-while-loaded"),
        pytest.param(
            "assertions: [{name: no_deadlock}]\n", POSTPONED + AGENTS, [], 0,
            ["no_deadlock passed in every run."], [], id="dataclass-under-postponed-annotations"),
        pytest.param(
            "", "x = (\n", [], 2, [],
            ["korvale: error while loading agents.py: SyntaxError: '(' was never closed "
             "(agents.py, line 1)"],
            id="syntax-error-named-where-it-is"),
        pytest.param(
            "assertions: [{name: no_deadlock}]\n", AGENTS + EXITS, [], 1,
            ["no_deadlock  -          0/0     -  not judged: 2 runs stopped on an error",
             "Runs 1 and 2 stopped on the same error: SystemExit: 3 [{folder}/agents.py, "
             "line 14] (while agent 'writer' took turn 2)"], [],
            id="sys-exit-in-a-turn"),
        pytest.param(
            "assertions: [{name: no_deadlock}]\n", AGENTS + CANCELLED, [], 1,
            ["Runs 1 and 2 stopped on the same error: CancelledError [{folder}/agents.py, "
             "line 15] (while agent 'writer' took turn 2)"], [],
            id="a-base-exception-in-a-turn"),
        pytest.param(
            "assertions: [{name: no_deadlock}, {name: echo_loop}]\n", AGENTS, ["--runs", "12"], 0,
            ["no_deadlock  PASS     12/12  100.0%",
             "echo_loop    SKIP         -       -  No agent specified; check skipped."], [],
            id="a-check-skipped-in-every-run"),
    ])
    def test_runs(self, folder, scenario, agents, argv, status, out, err):
        (folder / "agents.py").write_text(agents)
        (folder / "taken").write_text("a file, not a folder")
        child = korvale("run", scenario_file(folder, scenario), *argv, cwd=folder)
        stdout, stderr = child.communicate(timeout=120)
        assert child.returncode == status, stdout + stderr
        lines = stdout.splitlines()
        expected = [line.format(folder=folder) for line in out]
        assert [line for line in lines if line in expected] == expected, stdout
        assert stderr.splitlines() == [line.format(folder=folder) for line in err]
        assert "Traceback" not in stdout + stderr

    @pytest.mark.parametrize("argv, status, out, err", [
        (["--version"], 0, "korvale 0.1.0\n", ""),
        (["run", "mistakes.yaml"], 2, "", "\n".join([
            "korvale: mistakes.yaml is not a valid scenario (6 errors):",
            "  mistakes.yaml, line 4: turns: 'many' is not a whole number",
            "  mistakes.yaml, line 5: assertions[1].name: unknown property checker 'no_deadlok'; "
            "did you mean 'no_deadlock'?",
            "  mistakes.yaml, line 5: assertions[3].name: unknown property checker 'telepathy'; "
            "known: {checkers}",
            "  mistakes.yaml, line 7: inject[1].target: 'writr' is not a declared agent; did you "
            "mean 'writer'?",
            "  mistakes.yaml, line 7: inject[1].action: unknown fault action 'dorp'; did you mean "
            "'drop'?",
            "  mistakes.yaml, line 8: inject[2].target: 'editor' is not a declared agent; "
            "declared agents: planner, writer", ""])),
    ], ids=["version", "every-input-error-at-once"])
    def test_answers_before_any_run(self, folder, argv, status, out, err):
        (folder / "mistakes.yaml").write_text(textwrap.dedent(MANY_MISTAKES))
        child = korvale(*argv, cwd=folder)
        stdout, stderr = child.communicate(timeout=60)
        assert (child.returncode, stdout, stderr) == (status, out,
                                                      err.format(checkers=checker_names()))


@pytest.mark.parametrize("framework", sorted(PROJECTS))
def test_a_starter_running_on_its_placeholders_says_so(tmp_path, framework):
    if importlib.util.find_spec(framework) is not None:
        pytest.skip(f"{framework} is installed: the starter runs the real agents")
    (tmp_path / "app.py").write_text(PROJECTS[framework])
    subprocess.run([sys.executable, "-m", "korvale", "init", str(tmp_path)], check=True,
                   capture_output=True)
    child = korvale("run", "scenario.yaml", "--runs", "1", cwd=tmp_path)
    stdout, stderr = child.communicate(timeout=120)
    assert re.fullmatch(r"Both agents ran as placeholders \(\w+, \w+\), not as the real agents\.",
                        stdout.splitlines()[1]), stdout


class TestAnUnwritableTracesFolder:
    """Refused before the first run, so that no run is lost to it."""

    def refused(self, folder, traces):
        (folder / "agents.py").write_text(AGENTS + "open('ran', 'w').close()\n")
        child = korvale("run", scenario_file(folder), "--save-traces", str(traces), cwd=folder)
        stdout, stderr = child.communicate(timeout=60)
        assert (child.returncode, stdout) == (2, "")
        return stderr

    @pytest.mark.skipif(os.geteuid() == 0, reason="root writes into a read-only folder")
    def test_a_read_only_folder(self, folder):
        (folder / "traces").mkdir(mode=0o555)
        assert self.refused(folder, "traces") == (
            "korvale: cannot save traces to traces: Permission denied\n")
        assert not (folder / "ran").exists()

    def test_a_folder_that_root_cannot_write_either(self, folder):
        locked = Path("/sys/kernel")
        try:
            tempfile.mkstemp(dir=locked)
            pytest.skip(f"{locked} takes new files here")
        except FileNotFoundError:
            pytest.skip(f"no {locked} here")
        except PermissionError:
            pass
        assert self.refused(folder, locked) == (
            f"korvale: cannot save traces to {locked}: Permission denied\n")
        assert not (folder / "ran").exists()


BIG_VIEW = "turns: 3000\nruns: 1\n"


@pytest.mark.parametrize("extra, status", [
    (BIG_VIEW + "assertions: [{name: no_deadlock}]\n", 0),
    (BIG_VIEW + "assertions: [{name: converges_within, params: {markers: [never]}}]\n", 1),
], ids=["passing", "failing"])
def test_a_closed_pipe_keeps_the_status_of_the_runs(folder, extra, status):
    path = scenario_file(folder, extra)
    shell = subprocess.run(
        ["bash", "-c", f'"{sys.executable}" -m korvale run {path} --view | head -2; '
                       'echo "status ${PIPESTATUS[0]}" >&2'],
        cwd=folder, capture_output=True, text=True, timeout=120)
    assert shell.stdout == "Run 1, turn by turn:\n  turn 1  planner \u2192 writer\n"
    assert shell.stderr == f"status {status}\n"


@pytest.mark.skipif(not os.path.exists("/dev/full"), reason="no /dev/full here")
@pytest.mark.parametrize("extra, argv", [
    ("assertions: [{name: no_deadlock}]\n", ["run", "scenario.yaml"]),
    ("assertions: [{name: converges_within, params: {markers: [never]}}]\n",
     ["run", "scenario.yaml", "--view"]),
    ("", ["--version"]),
], ids=["passing", "failing", "version"])
def test_output_to_a_full_disk_is_one_message_and_a_failing_status(folder, extra, argv):
    scenario_file(folder, extra)
    with open("/dev/full", "w") as full:
        child = subprocess.run([sys.executable, "-m", "korvale", *argv], cwd=folder,
                               stdout=full, stderr=subprocess.PIPE, text=True, timeout=120)
    assert (child.returncode, child.stderr) == (
        2, "korvale: cannot write the output: No space left on device\n")


class TestProgressOffATerminal:
    """A line when another quarter of the runs has ended and at least 10 s have passed since
    the runs started or since the last line; never at the last run, which the table follows."""

    @pytest.mark.parametrize("total, seconds_per_run, lines", [
        (10, 0.01, []),
        (1, 3600, []),
        (2, 3600, [1]),
        (40, 0.75, [14, 28]),
        (40, 60, [10, 20, 30]),
        (1000, 1, [250, 500, 750]),
    ])
    def test_a_few_lines_spaced_in_time(self, total, seconds_per_run, lines):
        printed, now = [], [0.0]
        console = types.SimpleNamespace(is_terminal=False, print=printed.append)
        progress = _Progress(console, total, clock=lambda: now[0])
        for number in range(1, total + 1):
            now[0] += seconds_per_run
            progress.advance(types.SimpleNamespace(results=[], error=None if number % 3 else 1))
        assert printed == [f"korvale: run {done}/{total} done, {done // 3} failed so far"
                           for done in lines]


class TestInAChildProcess:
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
    @pytest.mark.skipif(os.environ.get("KORVALE_SANITIZED") == "address",
                        reason="AddressSanitizer reserves more address space than the memory "
                               "limit this test sets allows; a limited child cannot start")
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
    assert "\\ud800: 1 run of 2 turns" in out
