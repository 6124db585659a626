"""The recorded trace of one simulated run, and its JSON Lines file form.

One event per line: {"turn": 3, "agent": "planner", "type": "message", "data": {...}}.
Message events have type "message" and data with "sender", "receiver", "content" and
"metadata"; state snapshots have type "state_change" and data {"state": {...}}.
"""

from __future__ import annotations

import json
import os
import re
import secrets
from dataclasses import dataclass, field
from pathlib import Path
from collections.abc import Mapping
from typing import Any, Iterable

MESSAGE = "message"
STATE_CHANGE = "state_change"


@dataclass(slots=True)
class TraceEvent:
    turn: int
    agent: str | None
    type: str
    data: dict = field(default_factory=dict)

    def to_dict(self) -> dict[str, Any]:
        return {"turn": self.turn, "agent": self.agent, "type": self.type, "data": self.data}


class Trace:
    """Events in recording order; message events are also kept in a list of their own, since
    every checker asks for them."""

    __slots__ = ("_events", "_messages")

    def __init__(self, events: Iterable[TraceEvent] = ()) -> None:
        self._events: list[TraceEvent] = []
        self._messages: list[TraceEvent] = []
        for event in events:
            self.add(event)

    def add(self, event: TraceEvent) -> None:
        self._events.append(event)
        if event.type == MESSAGE:
            self._messages.append(event)

    @property
    def events(self) -> list[TraceEvent]:
        """Every event in recording order (a new list)."""
        return list(self._events)

    def get_messages(self) -> list[TraceEvent]:
        """The message events in recording order (a new list)."""
        return list(self._messages)

    def snapshot(self, turn: int) -> Trace:
        """A new trace of the events whose turn is at most `turn`."""
        return Trace(event for event in self._events if event.turn <= turn)

    def __len__(self) -> int:
        return len(self._events)

    def __repr__(self) -> str:
        return f"Trace({len(self._events)} events, {len(self._messages)} messages)"

    @classmethod
    def from_jsonl(cls, path: str | Path) -> Trace:
        """Read a JSON Lines trace; blank lines are skipped. A malformed line raises ValueError
        naming the file and the line number."""
        trace = cls()
        # Read as bytes and decode line by line, so that bad bytes are reported with their line.
        with open(path, "rb") as stream:
            for number, raw in enumerate(stream, start=1):
                line = _decoded(raw, path, number)
                if line.strip():
                    trace.add(_event_from_line(line, path, number))
        return trace

    def to_jsonl(self, path: str | Path) -> None:
        """Write the trace as JSON Lines. Every event is checked first, so an event the reader
        would refuse is a ValueError before anything is written; the file is written beside the
        target and renamed over it, so a failed write leaves an existing trace as it was. Values
        JSON has no form for (dates, custom objects) are written as their text form."""
        lines = [_event_line(event, number) for number, event in enumerate(self._events, start=1)]
        _replace_atomically(Path(path), "".join(lines).encode("utf-8"))


# Lone surrogates are what UTF-8 cannot carry; inside a JSON string they are written as \u
# escapes, which the reader turns back into the same code points.
_SURROGATE = re.compile("[\ud800-\udfff]")


def _event_line(event: TraceEvent, number: int) -> str:
    where = f"event {number}"
    turn, agent, kind, data = event.turn, event.agent, event.type, event.data
    if not isinstance(turn, int) or isinstance(turn, bool):
        raise ValueError(f"{where}: 'turn' must be an integer, got {_quoted(turn)}")
    if agent is not None and not isinstance(agent, str):
        raise ValueError(f"{where}: 'agent' must be text or null, got {_quoted(agent)}")
    if not isinstance(kind, str):
        raise ValueError(f"{where}: 'type' must be text, got {_quoted(kind)}")
    if not isinstance(data, Mapping):
        raise ValueError(f"{where}: 'data' must be a mapping, got {type(data).__name__}")
    record = {"turn": turn, "agent": agent, "type": kind, "data": _jsonable(data)}
    return _escape_surrogates(json.dumps(record, ensure_ascii=False)) + "\n"


def _jsonable(value: Any) -> Any:
    if value is None or isinstance(value, (str, int, float)):
        return value
    if isinstance(value, Mapping):
        return {_key_text(key): _jsonable(item) for key, item in value.items()}
    if isinstance(value, (list, tuple)):
        return [_jsonable(item) for item in value]
    return str(value)


def _key_text(key: Any) -> Any:
    # JSON's own forms for the keys json writes (True as "true"); text for any other key.
    return key if key is None or isinstance(key, (str, int, float)) else str(key)


def _escape_surrogates(text: str) -> str:
    return _SURROGATE.sub(lambda found: f"\\u{ord(found.group()):04x}", text)


def _quoted(value: Any) -> str:
    return _escape_surrogates(repr(value))


def _replace_atomically(path: Path, content: bytes) -> None:
    temporary = path.with_name(f".{path.name}.{secrets.token_hex(6)}.tmp")
    try:
        with open(os.open(temporary, os.O_WRONLY | os.O_CREAT | os.O_EXCL, 0o666), "wb") as stream:
            stream.write(content)
            stream.flush()
            os.fsync(stream.fileno())
        os.replace(temporary, path)
    except BaseException:
        temporary.unlink(missing_ok=True)
        raise


def _decoded(raw: bytes, path: str | Path, number: int) -> str:
    try:
        return raw.decode("utf-8")
    except UnicodeDecodeError as error:
        raise ValueError(f"{path}, line {number}: not UTF-8 text ({error.reason} at byte "
                         f"{error.start + 1})") from None


def _event_from_line(line: str, path: str | Path, number: int) -> TraceEvent:
    where = f"{path}, line {number}"
    try:
        record = json.loads(line)
    except json.JSONDecodeError as error:
        raise ValueError(f"{where}: not valid JSON ({error.msg})") from None
    if not isinstance(record, dict):
        raise ValueError(f"{where}: an event must be a JSON object, got {type(record).__name__}")
    missing = [key for key in ("turn", "type") if key not in record]
    if missing:
        raise ValueError(f"{where}: event lacks {', '.join(repr(key) for key in missing)}")
    turn, kind, agent = record["turn"], record["type"], record.get("agent")
    data = record.get("data", {})
    if not isinstance(turn, int) or isinstance(turn, bool):
        raise ValueError(f"{where}: 'turn' must be an integer, got {turn!r}")
    if not isinstance(kind, str):
        raise ValueError(f"{where}: 'type' must be text, got {kind!r}")
    if agent is not None and not isinstance(agent, str):
        raise ValueError(f"{where}: 'agent' must be text or null, got {agent!r}")
    if not isinstance(data, dict):
        raise ValueError(f"{where}: 'data' must be an object, got {type(data).__name__}")
    return TraceEvent(turn=turn, agent=agent, type=kind, data=data)
