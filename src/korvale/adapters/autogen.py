"""Drives an AutoGen 0.2 / AG2 conversable agent through the conversation of one run."""

from __future__ import annotations

from typing import Any

from korvale.adapters import UndrivableAgent, described
from korvale.awaiting import then


class AutoGenAgent:
    """Wraps an AutoGen 0.2 / AG2 agent, which offers `generate_reply`; nothing of AutoGen is
    imported. Agents of the newer `autogen_agentchat` line have no `generate_reply` and are
    refused when the adapter is made.

    The agent sees the whole conversation of the current run: the messages it received as
    "user" messages and its own replies as "assistant" messages.
    """

    def __init__(self, name: str, agent: Any) -> None:
        if not isinstance(name, str):
            raise TypeError(f"AutoGenAgent name must be text, got {type(name).__name__}")
        if not callable(getattr(agent, "generate_reply", None)):
            raise UndrivableAgent(
                f"AutoGenAgent '{name}' drives AutoGen 0.2 / AG2 agents that offer "
                f"generate_reply; {described(agent)} has no generate_reply"
            )
        self.name = name
        self.agent = agent
        self._conversation: list[dict] = []

    def reset(self) -> None:
        self._conversation = []

    def step(self, message: dict) -> Any:
        """The reply; for an agent whose generate_reply is awaitable, an awaitable of it."""
        self._conversation.append({"role": "user", "content": _text(message.get("content"))})
        return then(self.agent.generate_reply(messages=list(self._conversation)), self._answered)

    def _answered(self, reply: Any) -> str:
        text = _reply_text(reply)
        self._conversation.append({"role": "assistant", "content": text})
        return text

    def __repr__(self) -> str:
        return f"AutoGenAgent({self.name!r})"


def _text(value: Any) -> str:
    if value is None:
        return ""
    return value if isinstance(value, str) else str(value)


def _reply_text(reply: Any) -> str:
    """AutoGen replies with text, with a message dict, or with None for no reply."""
    if isinstance(reply, dict):
        return _text(reply.get("content"))
    return _text(reply)
