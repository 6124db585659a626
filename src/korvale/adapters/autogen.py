"""Drives an AutoGen (AG2) conversable agent through the conversation of one run."""

from __future__ import annotations

from typing import Any


class AutoGenAgent:
    """Wraps an AutoGen agent that offers `generate_reply`; nothing of AutoGen is imported.

    The agent sees the whole conversation of the current run: the messages it received as
    "user" messages and its own replies as "assistant" messages.
    """

    def __init__(self, name: str, agent: Any) -> None:
        if not isinstance(name, str):
            raise TypeError(f"AutoGenAgent name must be text, got {type(name).__name__}")
        self.name = name
        self.agent = agent
        self._conversation: list[dict] = []

    def reset(self) -> None:
        self._conversation = []

    def step(self, message: dict) -> str:
        self._conversation.append({"role": "user", "content": _text(message.get("content"))})
        reply = _reply_text(self.agent.generate_reply(messages=list(self._conversation)))
        self._conversation.append({"role": "assistant", "content": reply})
        return reply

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
