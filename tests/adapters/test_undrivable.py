"""An adapter refuses, when it is made, an agent it cannot drive: `korvale run` stops before the
first run with one message, and the plug-in fails the item saying the same."""

import pytest

from korvale.adapters import UndrivableAgent
from korvale.adapters.autogen import AutoGenAgent
from korvale.adapters.crewai import CrewAIAgent
from korvale.adapters.langgraph import LangGraphNodeAgent
from korvale.adapters.raw import RawAgent
from korvale.cli import main


def from_module(name, module, **members):
    """An instance of a class `name` that lives in `module`, as a framework's classes do."""
    return type(name, (), {"__module__": module, **members})()


class Crew:
    def kickoff(self, inputs):
        return "done"


# How the agent is made in an agents file, the agent's class, and the refusal.
REFUSALS = {
    "autogen-agentchat": (
        "AutoGenAgent('planner', chat_agent)",
        lambda: AutoGenAgent("planner", from_module(
            "AssistantAgent", "autogen_agentchat.agents._assistant_agent",
            on_messages=lambda self, messages: None)),
        "AutoGenAgent 'planner' drives AutoGen 0.2 / AG2 agents that offer generate_reply; "
        "AssistantAgent (autogen_agentchat) has no generate_reply"),
    "autogen-not-callable": (
        "AutoGenAgent('planner', odd_agent)",
        lambda: AutoGenAgent("planner", from_module("Odd", "odd", generate_reply="text")),
        "AutoGenAgent 'planner' drives AutoGen 0.2 / AG2 agents that offer generate_reply; "
        "Odd (odd) has no generate_reply"),
    "crewai-neither": (
        "CrewAIAgent('planner', task)",
        lambda: CrewAIAgent("planner", from_module("Task", "crewai.task", description="x")),
        "CrewAIAgent 'planner' drives CrewAI agents that offer kickoff or execute_task; "
        "Task (crewai) has neither"),
    "langgraph-runnable": (
        "LangGraphNodeAgent('planner', tool_node)",
        lambda: LangGraphNodeAgent("planner", from_module(
            "ToolNode", "langgraph.prebuilt.tool_node", invoke=lambda self, state: state)),
        "LangGraphNodeAgent 'planner' drives node functions, called with the graph state; "
        "ToolNode (langgraph) is not callable"),
    "raw-not-callable": (
        "RawAgent('planner', 'reply')",
        lambda: RawAgent("planner", "reply"),
        "RawAgent 'planner' drives handler functions, called with the message and the "
        "agent's state; str is not callable"),
}


@pytest.mark.parametrize("case", REFUSALS)
def test_each_adapter_refuses_what_it_cannot_drive_when_made(case):
    _, make, message = REFUSALS[case]
    with pytest.raises(UndrivableAgent) as refused:
        make()
    assert str(refused.value) == message
    assert isinstance(refused.value, TypeError)


def test_what_the_adapters_drive_is_accepted():
    assert CrewAIAgent("a", Crew()).name == "a"
    older = from_module("Agent", "crewai.agent", execute_task=lambda self, task: "done")
    assert CrewAIAgent("a", older).name == "a"
    assert AutoGenAgent("a", from_module("ConversableAgent", "autogen",
                                         generate_reply=lambda self, messages: "")).name == "a"


AGENTS_FILE = """\
from korvale.adapters.autogen import AutoGenAgent
from korvale.adapters.crewai import CrewAIAgent
from korvale.adapters.langgraph import LangGraphNodeAgent
from korvale.adapters.raw import RawAgent

def made_in(module, name, **members):
    return type(name, (), {{"__module__": module, **members}})()

chat_agent = made_in("autogen_agentchat.agents", "AssistantAgent")
odd_agent = made_in("odd", "Odd", generate_reply="text")
task = made_in("crewai.task", "Task")
tool_node = made_in("langgraph.prebuilt.tool_node", "ToolNode")

agents = {{
    "writer": RawAgent("writer", lambda message, state: "draft"),
    "planner": {made},
}}
"""

SCENARIO = """\
name: Undrivable
agents: [{name: planner}, {name: writer}]
turns: 2
runs: 2
"""


@pytest.fixture
def project(tmp_path, monkeypatch):
    (tmp_path / "scenario.yaml").write_text(SCENARIO)
    monkeypatch.chdir(tmp_path)
    return tmp_path


@pytest.mark.parametrize("case", REFUSALS)
def test_korvale_run_stops_before_the_first_run(project, capsys, case):
    made, _, message = REFUSALS[case]
    (project / "agents.py").write_text(AGENTS_FILE.format(made=made))
    assert main(["run", "scenario.yaml"]) == 2
    out, err = capsys.readouterr()
    assert out == ""
    assert err == f"korvale: {message} [{project / 'agents.py'}, line 16]\n"


@pytest.mark.parametrize("case", ["autogen-agentchat", "langgraph-runnable"])
def test_the_plug_in_fails_the_item_saying_the_same(pytester, monkeypatch, case):
    import korvale.suite_hook

    made, _, message = REFUSALS[case]
    monkeypatch.setenv("PYTEST_DISABLE_PLUGIN_AUTOLOAD", "1")
    pytester.plugins.append(korvale.suite_hook)
    pytester.makefile(".py", agents=AGENTS_FILE.format(made=made))
    pytester.makefile(".yaml", scenario=SCENARIO)
    result = pytester.runpytest("-p", "korvale.suite_hook")
    result.assert_outcomes(failed=1)
    report = result.stdout.str()
    assert f"{message} [{pytester.path / 'agents.py'}, line 16]" in report.splitlines()
    assert "Traceback" not in report
