"""Messages for fault tests, and a stand-in message that records how it is copied."""

from __future__ import annotations

from typing import Any

from korvale.agent import Message

FAULT_MARKERS = {
    "latency": ("_latency_ms", 100),
    "hallucination": ("_hallucinated", True),
    "contradictory": ("_contradictory", True),
    "corrupt": ("_corrupted", True),
    "drop": ("_dropped", True),
}


_TWO_ENTRIES = object()


def note(content: Any = "Ship PROJ-101 today", metadata: Any = _TWO_ENTRIES) -> Message:
    """A message from planner to executor; metadata defaults to two entries."""
    if metadata is _TWO_ENTRIES:
        metadata = {"priority": "high", "trace_id": 7}
    return Message.model_construct(sender="planner", receiver="executor", content=content,
                                   metadata=metadata, turn=3)


class CopyRecorder:
    """Answers model_copy with a fixed result and keeps the update it was given."""

    def __init__(self, content: Any = "text", metadata: Any = None) -> None:
        self.content = content
        self.metadata = {} if metadata is None else metadata
        self.updates: list[dict] = []
        self.copy = object()

    def model_copy(self, *, update: dict) -> object:
        self.updates.append(update)
        return self.copy
