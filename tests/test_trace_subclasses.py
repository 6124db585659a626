"""A Trace whose subclass or instance gives get_messages() or events another meaning is judged on
what they return, as a list-backed trace returning the same would be; one that changes neither
is read from its own store."""

import pytest

from every_check import CHECKS, outcome, scenario
from korvale.properties.base import registry
from korvale.trace import Trace, TraceEvent
from tracekit import message, state


class Listed:
    def __init__(self, events, messages):
        self.events, self._messages = events, messages

    def get_messages(self):
        return list(self._messages)


def recorded() -> list[TraceEvent]:
    """A memory wipe at turn 3 and a done signal of "a" at turn 2, among others."""
    return [state(1, "a", {"n": 1}), message(1, "x y", sender="a", receiver="b"),
            state(2, "a", {"m": 2}), message(2, "done", sender="a", receiver="b"),
            message(2, "y", sender="b", receiver="a"), state(3, "a", {"n": 1}),
            message(3, "x", sender="b", receiver="a")]


class LastEvents(Trace):
    """Shows only its last four events."""

    @property
    def events(self):
        return super().events[-4:]


class OwnMessages(Trace):
    """Shows only the messages of "b"."""

    def get_messages(self):
        return [e for e in super().get_messages() if e.data.get("sender") == "b"]


class LooksUp(Trace):
    """Answers every lookup of get_messages itself."""

    def __getattribute__(self, name):
        if name == "get_messages":
            return lambda: Trace.get_messages(self)[::-1]
        return super().__getattribute__(name)


class Plain(Trace):
    """Changes nothing a check reads."""

    label = "plain"


def with_own_get_messages(events):
    trace = Plain(events)
    trace.get_messages = lambda: trace.events[:1]
    return trace


# (how the trace is made, the events and messages a check must see, given the recorded events)
CASES = {
    "events overridden": (LastEvents, lambda e: (e[-4:], [x for x in e if x.type == "message"])),
    "get_messages overridden": (OwnMessages, lambda e: (e, [e[4], e[6]])),
    "get_messages set on the object": (with_own_get_messages, lambda e: (e, e[:1])),
    "lookups of its own": (LooksUp, lambda e: (e, [e[6], e[4], e[3], e[1]])),
    "nothing overridden": (Plain, lambda e: (e, [x for x in e if x.type == "message"])),
}


@pytest.mark.parametrize("case", CASES)
@pytest.mark.parametrize("name, params", CHECKS)
def test_a_check_reads_what_the_trace_itself_returns(case, name, params):
    make, seen = CASES[case]
    events = recorded()
    assert outcome(name, params, make(events), scenario()) == outcome(
        name, params, Listed(*seen(events)), scenario())


def test_a_memory_wipe_among_events_that_events_leaves_out_is_not_seen():
    events = recorded()
    check = registry.get("no_memory_wipe")
    assert not check.check(Trace(events), scenario(), {"agent": "a"}).passed
    result = check.check(LastEvents(events), scenario(), {"agent": "a"})
    assert result.details == "Fewer than 3 state snapshots for 'a'; reset check skipped."


def test_get_messages_set_on_the_object_is_what_checks_read():
    trace = Plain(recorded())
    trace.get_messages = lambda: []
    result = registry.get("no_early_finish").check(
        trace, scenario(), {"agent": "a", "required_milestones": ["x"]})
    assert result.details == "Milestones never reached for 'a': missing \u2014 ['x']."
