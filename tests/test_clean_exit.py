"""Every public entry point, used once in a fresh interpreter, lets that interpreter exit
cleanly: nothing the modules hold may be released after the interpreter has finalised."""

import subprocess
import sys
import textwrap
from pathlib import Path

import pytest

EXAMPLE = Path(__file__).resolve().parent.parent / "examples" / "research_team" / "scenario.yaml"

CHECKS = textwrap.dedent("""
    import korvale.properties
    from korvale.properties.base import registry
    from korvale.scenario import ScenarioConfig
    from korvale.trace import Trace, TraceEvent
    scenario = ScenarioConfig(name="s", agents=[{"name": "a"}, {"name": "b"}])
    trace = Trace([TraceEvent(turn, "a", "message",
                              {"sender": "a", "receiver": "b", "content": f"step {turn} done"})
                   for turn in range(1, 8)])
    for name in registry.names():
        registry.get(name).check(trace, scenario, {})
""")

FAULTS = textwrap.dedent("""
    import korvale.faults
    from korvale.agent import Message
    from korvale.faults.base import registry
    message = Message(sender="a", receiver="b", content="hello 42")
    for action in registry.names():
        registry.get(action).apply(message, {"delay_ms": 0} if action == "latency" else {})
""")

SCANNERS = textwrap.dedent("""
    import pathlib, sys, tempfile
    from korvale.scanner.autogen import AutoGenScanner
    from korvale.scanner.crewai import CrewAIScanner
    from korvale.scanner.langgraph import LangGraphScanner
    folder = pathlib.Path(tempfile.mkdtemp())
    (folder / "crew.py").write_text("from crewai import Agent\\nAgent(role='r', goal='g')\\n")
    (folder / "graph.py").write_text(
        "from langgraph.graph import StateGraph\\ng = StateGraph(dict)\\ng.add_node('n', f)\\n")
    (folder / "chat.py").write_text(
        "from autogen import AssistantAgent\\nAssistantAgent(name='x')\\n")
    files = sorted(folder.glob("*.py"))
    for scanner in (CrewAIScanner(), LangGraphScanner(), AutoGenScanner()):
        scanner.can_scan(files)
        scanner.scan(files)
        scanner.scan([])
""")

SCAFFOLD = textwrap.dedent("""
    import pathlib, tempfile
    from korvale.scaffold import generate_agents_py, generate_scenario_yaml
    from korvale.scanner.base import AgentInfo, EdgeInfo, ScanResult
    agents = [AgentInfo(name=n, role=n, framework="autogen", source_file="app.py",
                        variable_name=n) for n in ("a", "b")]
    result = ScanResult(framework="autogen", agents=agents,
                        edges=[EdgeInfo(source="a", target="b")], entry_file="app.py")
    folder = pathlib.Path(tempfile.mkdtemp())
    generate_scenario_yaml(result, folder)
    generate_agents_py(result, folder)
""")

REPLAY = textwrap.dedent(f"""
    import tempfile, pathlib
    from korvale.replay import ReplayEngine
    from korvale.scenario import load_scenario
    from korvale.trace import Trace, TraceEvent
    path = pathlib.Path(tempfile.mkdtemp()) / "run.jsonl"
    Trace([TraceEvent(1, "a", "message", {{"content": "x"}})]).to_jsonl(path)
    ReplayEngine.from_jsonl(path, load_scenario(pathlib.Path({str(EXAMPLE)!r}))).replay()
""")


@pytest.mark.parametrize("script", [CHECKS, FAULTS, SCANNERS, SCAFFOLD, REPLAY],
                         ids=["checkers", "faults", "scanners", "scaffold", "replay"])
def test_library_entry_points_exit_cleanly(script):
    done = subprocess.run([sys.executable, "-c", script], capture_output=True, text=True)
    assert done.returncode == 0 and done.stderr == "", done.stderr


PROJECTS = {
    "crewai": ("from crewai import Agent, Crew\n"
               "writer = Agent(role='Writer', goal='write')\n"
               "editor = Agent(role='Editor', goal='edit')\n"
               "crew = Crew(agents=[writer, editor])\n"),
    "langgraph": ("from langgraph.graph import StateGraph\n"
                  "def plan(state): return state\n"
                  "def act(state): return state\n"
                  "graph = StateGraph(dict)\n"
                  "graph.add_node('planner', plan)\n"
                  "graph.add_node('actor', act)\n"
                  "graph.add_edge('planner', 'actor')\n"),
    "autogen": ("from autogen import AssistantAgent, UserProxyAgent\n"
                "helper = AssistantAgent(name='helper')\n"
                "user = UserProxyAgent(name='user')\n"),
}


@pytest.mark.parametrize("arguments", [
    ["--help"],
    ["run", str(EXAMPLE)],
    ["run", str(EXAMPLE), "--view", "--runs", "1"],
    ["run", "no-such-scenario.yaml"],
], ids=["help", "run", "view", "input-error"])
def test_command_line_exits_cleanly(arguments, tmp_path):
    done = subprocess.run([sys.executable, "-m", "korvale", *arguments], capture_output=True,
                          text=True, cwd=tmp_path)
    assert done.returncode in (0, 2), done.stderr
    assert "Traceback" not in done.stderr


@pytest.mark.parametrize("framework", sorted(PROJECTS))
def test_init_and_run_of_its_starter_exit_cleanly(framework, tmp_path):
    (tmp_path / "app.py").write_text(PROJECTS[framework])
    init = subprocess.run([sys.executable, "-m", "korvale", "init", str(tmp_path)],
                          capture_output=True, text=True)
    assert init.returncode == 0, init.stderr
    assert framework in init.stdout.lower()
    run = subprocess.run([sys.executable, "-m", "korvale", "run", "scenario.yaml", "--runs", "1"],
                         capture_output=True, text=True, cwd=tmp_path)
    assert run.returncode in (0, 1), run.stderr
    assert "Traceback" not in run.stderr


def test_pytest_plugin_run_exits_cleanly():
    done = subprocess.run([sys.executable, "-m", "pytest", "-q", "-p", "no:cacheprovider",
                           str(EXAMPLE)], capture_output=True, text=True, cwd=EXAMPLE.parent)
    assert done.returncode == 0, done.stdout + done.stderr
