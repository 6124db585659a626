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
