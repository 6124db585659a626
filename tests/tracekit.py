"""Builders of small traces for tests."""

from __future__ import annotations

from typing import Any

from korvale.trace import Trace, TraceEvent

_ABSENT = object()


def message(
    turn: int,
    content: Any = _ABSENT,
    *,
    sender: Any = _ABSENT,
    receiver: Any = _ABSENT,
    metadata: Any = _ABSENT,
    agent: str | None = None,
) -> TraceEvent:
    """A message event; a keyword left out is absent from the event's data."""
    data = {}
    for key, value in (("sender", sender), ("receiver", receiver), ("content", content),
                       ("metadata", metadata)):
        if value is not _ABSENT:
            data[key] = value
    return TraceEvent(turn=turn, agent=agent, type="message", data=data)


def state(turn: int, agent: str, state_value: Any = _ABSENT) -> TraceEvent:
    """A state snapshot of `agent`; without a state the data has no "state" key."""
    data = {} if state_value is _ABSENT else {"state": state_value}
    return TraceEvent(turn=turn, agent=agent, type="state_change", data=data)


def trace_of(*events: TraceEvent) -> Trace:
    return Trace(events)


def says(*contents: Any, sender: str = "a") -> Trace:
    """One message per content, at turns 1, 2, 3, ..."""
    return Trace(message(turn, content, sender=sender) for turn, content in enumerate(contents, 1))


class _ListEmptyingEvent:
    """A message event that empties the list it was handed out in whenever its data is read."""

    def __init__(self, shared: list, event: TraceEvent) -> None:
        self._shared = shared
        self.turn, self.agent, self.type, self._data = event.turn, event.agent, event.type, event.data

    @property
    def data(self) -> dict:
        self._shared.clear()
        return self._data


class ListEmptyingTrace:
    """A trace whose get_messages() hands out its own list, which its events empty as a checker
    reads them. Many filler messages ("filler" to "filler", empty content) come first, so a walk
    that keeps reading the emptied list reaches freed memory."""

    def __init__(self, *events: TraceEvent, fillers: int = 50_000) -> None:
        self._messages: list = []
        plain = [message(0, "", sender="filler", receiver="filler") for _ in range(fillers)]
        self._messages.extend(_ListEmptyingEvent(self._messages, e) for e in [*plain, *events])

    def get_messages(self) -> list:
        return self._messages

    @property
    def events(self) -> list:
        return list(self._messages)
