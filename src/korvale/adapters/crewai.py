"""Drives a CrewAI agent: every message the agent receives becomes one piece of work for it."""

from __future__ import annotations

from typing import Any

from korvale.adapters import UndrivableAgent, described
from korvale.awaiting import then

# What an older CrewAI, whose agents cannot be kicked off on their own, is told to produce.
_EXPECTED_OUTPUT = "A reply to the message."
# What the adapter calls: `kickoff` where the agent has it, else `execute_task`.
_DRIVEN_BY = ("kickoff", "execute_task")


class CrewAIAgent:
    """Wraps a CrewAI `Agent`; nothing of CrewAI is imported until an agent is driven."""

    def __init__(self, name: str, agent: Any) -> None:
        if not isinstance(name, str):
            raise TypeError(f"CrewAIAgent name must be text, got {type(name).__name__}")
        if not any(callable(getattr(agent, method, None)) for method in _DRIVEN_BY):
            raise UndrivableAgent(
                f"CrewAIAgent '{name}' drives CrewAI agents that offer kickoff or "
                f"execute_task; {described(agent)} has neither"
            )
        self.name = name
        self.agent = agent

    def reset(self) -> None:
        """A CrewAI agent keeps nothing between runs that the adapter could clear."""

    def step(self, message: dict) -> Any:
        """The reply; for an agent whose work is awaitable, an awaitable of it."""
        work = _content_text(message.get("content"))
        kickoff = getattr(self.agent, "kickoff", None)
        if callable(kickoff):
            return then(kickoff(work), _answer_text)
        from crewai import Task

        task = Task(description=work, expected_output=_EXPECTED_OUTPUT, agent=self.agent)
        return then(self.agent.execute_task(task), _answer_text)

    def __repr__(self) -> str:
        return f"CrewAIAgent({self.name!r})"


def _content_text(content: Any) -> str:
    if content is None:
        return ""
    return content if isinstance(content, str) else str(content)


def _answer_text(answer: Any) -> str:
    """CrewAI answers with text or with an output record whose `raw` holds the text."""
    if isinstance(answer, str):
        return answer
    raw = getattr(answer, "raw", None)
    if isinstance(raw, str):
        return raw
    return _content_text(answer)
