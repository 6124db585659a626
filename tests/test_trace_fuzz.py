"""Random traces through the whole Python surface of the trace layer: events with odd turns,
agents, types and data, TraceEvent subclasses, values whose ==, <=, str() or hash change the
trace being read, and random JSON Lines files, run through every checker, snapshots and a save
and read back. Whatever they hold, each operation gives a result or raises; nothing crashes, and
what is saved reads back.

KORVALE_FUZZ_EXAMPLES=5000 pytest tests/test_trace_fuzz.py runs a longer campaign."""

from __future__ import annotations

import json
import math
import os
import types

from hypothesis import HealthCheck, given, settings
from hypothesis import strategies as st

from every_check import CHECKS, outcome, scenario
from korvale.trace import Trace, TraceEvent

CHECKED = settings(max_examples=int(os.environ.get("KORVALE_FUZZ_EXAMPLES", "120")), deadline=None,
                   suppress_health_check=[HealthCheck.too_slow, HealthCheck.data_too_large])


class Hostile:
    """What the user code of a value does when Python calls it, set per example."""

    trace: Trace | None = None
    action = "nothing"
    count = 0

    @classmethod
    def act(cls) -> None:
        cls.count += 1
        if cls.action == "grow" and cls.trace is not None and cls.count % 3 == 0:
            cls.trace.add(TraceEvent(cls.count, f"n{cls.count}", "message",
                                     {"sender": f"n{cls.count}", "content": "x y"}))
        elif cls.action == "raise" and cls.count % 5 == 0:
            raise LookupError("hostile")


class Turn(int):
    def __le__(self, other):
        Hostile.act()
        return int(self) <= other

    def __gt__(self, other):
        Hostile.act()
        return int(self) > other

    def __ge__(self, other):
        Hostile.act()
        return int(self) >= other

    def __lt__(self, other):
        Hostile.act()
        return int(self) < other


class Name(str):
    def __eq__(self, other):
        Hostile.act()
        return str.__eq__(self, other)

    def __hash__(self):
        Hostile.act()
        return str.__hash__(self)

    def __str__(self):
        Hostile.act()
        return str.__str__(self)


class Thing:
    """A value that is no text, with a text form and an equality of its own."""

    def __init__(self, text: str):
        self.text = text

    def __str__(self):
        Hostile.act()
        return self.text

    def __eq__(self, other):
        Hostile.act()
        return isinstance(other, Thing) and other.text == self.text

    __hash__ = object.__hash__


class Masked(TraceEvent):
    @property
    def data(self):
        Hostile.act()
        return super().data


texts = st.sampled_from(["", "x", "y", "x y", "X Y?", "done", "agreed", "a", "b", "\ud800 x",
                         "x secret", "y secret", "Step 3", "{\"k\": 1}", "İ x", "ß y " * 20])
names = st.sampled_from(["a", "b", "", "c"])
turns = st.one_of(
    st.integers(-3, 60), st.sampled_from([2 ** 63 - 1, -2 ** 63, 2 ** 63, 10 ** 20, -10 ** 20]),
    st.builds(Turn, st.integers(-3, 60)), st.sampled_from([2.5, None, "7", True, math.inf]))
values = st.one_of(texts, texts.map(Name), texts.map(Thing), st.none(), st.integers(-2, 2),
                   st.lists(texts, max_size=3))
fields = st.fixed_dictionaries({}, optional={
    "sender": st.one_of(names, names.map(Name), values),
    "receiver": st.one_of(names, names.map(Name), values),
    "content": values,
    "metadata": st.one_of(st.fixed_dictionaries({}, optional={"done": st.sampled_from(
        [True, 1, "true", None])}), values),
    "state": st.one_of(st.dictionaries(texts, values, max_size=3), values),
})
datas = st.one_of(fields, fields.map(types.MappingProxyType), st.sampled_from([None, [], "text"]))


@st.composite
def events(draw):
    kind = draw(st.sampled_from([TraceEvent, TraceEvent, Masked]))
    event_type = draw(st.one_of(st.sampled_from(["message", "message", "state_change", "other"]),
                                st.sampled_from(["message", "state_change"]).map(Name),
                                st.none()))
    agent = draw(st.one_of(names, names.map(Name), st.none(), st.integers(0, 1)))
    return kind(draw(turns), agent, event_type, draw(datas))


def run_everything(trace: Trace, tmp_path) -> None:
    config = scenario()
    for name, params in CHECKS:
        outcome(name, params, trace, config)
    for limit in (0, 5, 10 ** 20):
        try:
            trace.snapshot(limit)
        except (TypeError, LookupError):
            pass  # turns that do not compare, or a hostile comparison


@CHECKED
@given(st.lists(events(), max_size=12), st.sampled_from(["nothing", "grow", "raise"]))
def test_random_traces(tmp_path_factory, listed, action):
    trace = Trace()
    Hostile.trace, Hostile.action, Hostile.count = trace, action, 0
    try:
        for event in listed:
            try:
                trace.add(event)
            except LookupError:
                pass  # a subclass's hostile field, read as it is added
        run_everything(trace, tmp_path_factory)
        path = tmp_path_factory.mktemp("saved") / "run.jsonl"
        saved = len(trace)
        try:
            trace.to_jsonl(path)
        except (ValueError, LookupError):
            return  # an event the reader would refuse, or a hostile value's own error
        Hostile.action = "nothing"
        again = Trace.from_jsonl(path)
        assert len(again) == saved
        run_everything(again, tmp_path_factory)
    finally:
        Hostile.trace, Hostile.action = None, "nothing"


json_values = st.recursive(
    st.one_of(st.none(), st.booleans(), st.integers(), st.floats(allow_nan=True), texts),
    lambda inner: st.one_of(st.lists(inner, max_size=3),
                            st.dictionaries(st.one_of(texts, st.sampled_from(
                                ["content", "sender", "receiver", "metadata", "state", "done"])),
                                inner, max_size=4)),
    max_leaves=12)
records = st.fixed_dictionaries({}, optional={
    "turn": st.one_of(turns.filter(lambda t: not isinstance(t, Turn)), st.integers()),
    "agent": st.one_of(names, json_values),
    "type": st.one_of(st.sampled_from(["message", "state_change", "m"]), json_values),
    "data": st.one_of(json_values, st.fixed_dictionaries({}, optional={
        "sender": names, "receiver": names, "content": json_values,
        "metadata": json_values, "state": json_values})),
})
lines = st.one_of(
    records.map(lambda r: json.dumps(r, ensure_ascii=False, allow_nan=True).encode("utf-8",
                                                                                  "surrogatepass")),
    st.binary(max_size=40),
    st.sampled_from([b"", b"  ", b"{", b"[]", b"\xef\xbb\xbf{}", b'{"turn": 1}',
                     b'{"turn": 1, "type": "message"} x', b"[" * 3000 + b"]" * 3000]),
)


@CHECKED
@given(st.lists(lines, max_size=8))
def test_random_trace_files(tmp_path_factory, file_lines):
    path = tmp_path_factory.mktemp("lines") / "run.jsonl"
    path.write_bytes(b"\n".join(file_lines))
    try:
        trace = Trace.from_jsonl(path)
    except ValueError as error:
        assert str(error).startswith(f"{path}, line ")
        return
    run_everything(trace, tmp_path_factory)
    again, third = path.with_name("again.jsonl"), path.with_name("third.jsonl")
    trace.to_jsonl(again)
    Trace.from_jsonl(again).to_jsonl(third)
    assert third.read_bytes() == again.read_bytes()
