"""Agent adapters: wrap an agent of some framework so the engine can drive it."""

from __future__ import annotations

from typing import Any


class UndrivableAgent(TypeError):
    """An agent that the adapter it was given cannot drive: it lacks what the adapter calls.
    Raised when the adapter is made, so that it stops a run before the first turn."""


def described(value: Any) -> str:
    """The type of `value` and where it comes from: "AssistantAgent (autogen_agentchat)"."""
    kind = type(value)
    home = (kind.__module__ or "").partition(".")[0]
    shown = home and home != "builtins" and not home.startswith("_")
    return f"{kind.__qualname__} ({home})" if shown else kind.__qualname__
