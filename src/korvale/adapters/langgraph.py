"""Drives one LangGraph node function as an agent, with a graph state of its own."""

from __future__ import annotations

from typing import Any, Callable

from korvale.adapters import UndrivableAgent, described
from korvale.awaiting import then


class LangGraphNodeAgent:
    """Wraps a node function `node_fn(state) -> update`; nothing of LangGraph is imported.

    `state` is the node's graph state, {"messages": [...]} at the start of each run. Each incoming
    message is added to "messages", the node is called with the state, and its update is merged
    back: messages it returns are appended, every other key replaces the old value. The reply is
    the text of the last message of the update, or the update's text form when it has none. A
    node that answers with a `Command` gives its `update` (where it goes next is the engine's
    to decide, not the node's).
    """

    def __init__(self, name: str, node_fn: Callable[[dict], Any]) -> None:
        if not isinstance(name, str):
            raise TypeError(f"LangGraphNodeAgent name must be text, got {type(name).__name__}")
        if not callable(node_fn):
            raise UndrivableAgent(
                f"LangGraphNodeAgent '{name}' drives node functions, called with the graph "
                f"state; {described(node_fn)} is not callable"
            )
        self.name = name
        self.node_fn = node_fn
        self.state: dict = _fresh_state()

    def reset(self) -> None:
        self.state = _fresh_state()

    def step(self, message: dict) -> Any:
        """The reply; for a node written `async def`, an awaitable of it."""
        self.state["messages"].append(_incoming(_text(message.get("content"))))
        update = self.node_fn(self.state)
        if type(update) is dict:
            return self._merged(update)
        return then(update, self._merged)

    def _merged(self, update: Any) -> str:
        update = _update_of_command(update)
        if not isinstance(update, dict):
            return _text(update)
        returned = _as_list(update.get("messages"))
        for key, value in update.items():
            if key != "messages":
                self.state[key] = value
        self.state["messages"].extend(returned)
        if returned:
            return _message_text(returned[-1])
        return str(update)

    def __repr__(self) -> str:
        return f"LangGraphNodeAgent({self.name!r})"


def _update_of_command(update: Any) -> Any:
    """The update a LangGraph `Command` carries (a mapping, or (key, value) pairs), so that the
    command's text form is never taken for the node's reply; anything else as it is."""
    if type(update).__name__ != "Command" or not hasattr(update, "goto"):
        return update
    carried = getattr(update, "update", None)
    if isinstance(carried, (list, tuple)) and all(
            isinstance(pair, (list, tuple)) and len(pair) == 2 for pair in carried):
        return dict(carried)
    return carried


def _fresh_state() -> dict:
    return {"messages": []}


def _incoming(content: str) -> Any:
    """A LangChain human message when LangChain is there (node functions read `.content`),
    a plain role/content dict otherwise."""
    try:
        from langchain_core.messages import HumanMessage
    except ImportError:
        return {"role": "user", "content": content}
    return HumanMessage(content=content)


def _as_list(messages: Any) -> list:
    if messages is None:
        return []
    return list(messages) if isinstance(messages, (list, tuple)) else [messages]


def _message_text(message: Any) -> str:
    if isinstance(message, dict):
        return _text(message.get("content"))
    if isinstance(message, tuple) and len(message) == 2:
        return _text(message[1])
    return _text(getattr(message, "content", message))


def _text(value: Any) -> str:
    if value is None:
        return ""
    return value if isinstance(value, str) else str(value)
