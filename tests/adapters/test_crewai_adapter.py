"""CrewAIAgent drives a CrewAI agent, here small stand-ins with the same call forms."""

import sys
import types
from dataclasses import dataclass

import pytest

from korvale.adapters.crewai import CrewAIAgent


def message(content, turn=1):
    return {"turn": turn, "sender": "user", "receiver": "crew", "content": content, "metadata": {}}


@dataclass
class Output:
    raw: object


class KickoffAgent:
    """A CrewAI agent that can be kicked off on its own, answering with `answer(work)`."""

    def __init__(self, answer):
        self.answer = answer
        self.received = []

    def kickoff(self, work):
        self.received.append(work)
        return self.answer(work)


@pytest.mark.parametrize(
    ("answer", "text"),
    [
        (lambda work: f"done: {work}", "done: plan it"),
        (lambda work: Output(raw=f"raw {work}"), "raw plan it"),
        (lambda work: None, ""),
        (lambda work: 42, "42"),
        (lambda work: Output(raw=None), "Output(raw=None)"),
    ],
    ids=["text", "output-record", "none", "number", "record-without-text"],
)
def test_answer_becomes_text(answer, text):
    adapter = CrewAIAgent("crew", KickoffAgent(answer))
    assert adapter.step(message("plan it")) == text


@pytest.mark.parametrize(("content", "work"), [("plan", "plan"), (None, ""), (["a", 1], "['a', 1]")])
def test_the_message_content_is_the_work(content, work):
    agent = KickoffAgent(lambda work: "ok")
    CrewAIAgent("crew", agent).step(message(content))
    assert agent.received == [work]


def test_without_kickoff_the_work_goes_through_a_task(monkeypatch):
    class Task:
        def __init__(self, description, expected_output, agent):
            self.description = description
            self.expected_output = expected_output
            self.agent = agent

    class OlderAgent:
        def execute_task(self, task):
            assert task.agent is self
            return f"did {task.description} ({task.expected_output})"

    monkeypatch.setitem(sys.modules, "crewai", types.SimpleNamespace(Task=Task))
    adapter = CrewAIAgent("crew", OlderAgent())
    assert adapter.step(message("the work")) == "did the work (A reply to the message.)"


def test_nothing_of_crewai_is_imported_until_an_agent_without_kickoff_is_driven(monkeypatch):
    monkeypatch.delitem(sys.modules, "crewai", raising=False)
    adapter = CrewAIAgent("crew", KickoffAgent(lambda work: "ok"))
    adapter.reset()
    assert adapter.step(message("x")) == "ok"
    assert "crewai" not in sys.modules
    assert adapter.name == "crew"
    assert not hasattr(adapter, "state")


def test_name_must_be_text():
    with pytest.raises(TypeError, match="CrewAIAgent name must be text, got int"):
        CrewAIAgent(1, KickoffAgent(str))
