"""An agent made from a plain Python function, for tests, examples and hand-written stubs."""

from __future__ import annotations

import copy
from typing import Callable

from korvale.adapters import UndrivableAgent, described

Handler = Callable[[dict, dict], str]


class RawAgent:
    """Calls `handler(message, state)` once per turn and answers with what it returns (a
    handler written `async def` is awaited by the engine).

    `message` is the dict the engine delivers ("turn", "sender", "receiver", "content",
    "metadata"); `state` is this agent's own dict, which the handler may change in place. Each run
    starts from a fresh deep copy of `initial_state` (an empty dict when none is given).
    """

    def __init__(self, name: str, handler: Handler, initial_state: dict | None = None) -> None:
        if not isinstance(name, str):
            raise TypeError(f"RawAgent name must be text, got {type(name).__name__}")
        if not callable(handler):
            raise UndrivableAgent(
                f"RawAgent '{name}' drives handler functions, called with the message and the "
                f"agent's state; {described(handler)} is not callable"
            )
        if initial_state is not None and not isinstance(initial_state, dict):
            raise TypeError(
                f"RawAgent '{name}': initial_state must be a dict or None, "
                f"got {type(initial_state).__name__}"
            )
        self.name = name
        self._handler = handler
        self._initial_state = copy.deepcopy(initial_state) if initial_state is not None else {}
        self.state: dict = copy.deepcopy(self._initial_state)

    def reset(self) -> None:
        self.state = copy.deepcopy(self._initial_state)

    def step(self, message: dict) -> str:
        return self._handler(message, self.state)

    def __repr__(self) -> str:
        return f"RawAgent({self.name!r})"


class PlaceholderAgent(RawAgent):
    """A `RawAgent` that stands in for a real agent which could not be used, such as the
    deterministic agents a starter agents file falls back to when the framework or the user's
    code cannot be imported. It runs like any `RawAgent`; `korvale run` and the pytest plug-in
    say how many agents ran as placeholders, so that their passes are not taken for the real
    agents' own."""

    def __repr__(self) -> str:
        return f"PlaceholderAgent({self.name!r})"
