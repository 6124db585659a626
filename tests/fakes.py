"""Checkers and faults that tests file in the registries for their own duration."""

from __future__ import annotations

from typing import Any, Callable

from korvale.faults.base import FaultInjector
from korvale.properties.base import PropertyChecker, PropertyResult


class FakeChecker(PropertyChecker):
    """Fails with "{details}" when `verdict(trace, params)` returns a text, passes on None."""

    def __init__(self, key: str, verdict: Callable[[Any, dict], str | None]) -> None:
        self._key = key
        self._verdict = verdict

    @property
    def name(self) -> str:
        return self._key

    def check(self, trace, scenario, params):
        problem = self._verdict(trace, params)
        return PropertyResult(property_name=self._key, passed=problem is None,
                              details=problem or "fine")


class TagFault(FaultInjector):
    """Appends " <{action}>" (or params["tag"]) to the content and marks the metadata."""

    def __init__(self, key: str) -> None:
        self._key = key

    @property
    def action(self) -> str:
        return self._key

    def apply(self, message, params):
        tag = params.get("tag", f"<{self._key}>")
        metadata = {**message.metadata, f"_{self._key}": True}
        return message.model_copy(update={"content": message.content + " " + tag,
                                           "metadata": metadata})


def contents(trace) -> list[str]:
    return [event.data["content"] for event in trace.get_messages()]


def never_says(word: str) -> FakeChecker:
    """A checker `never_says_{word}` failing at the first message containing `word`."""

    def verdict(trace, params):
        for event in trace.get_messages():
            if word in event.data["content"]:
                return f"'{word}' said at turn {event.turn}"
        return None

    return FakeChecker(f"never_says_{word}", verdict)
