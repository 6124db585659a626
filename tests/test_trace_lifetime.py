"""How long traces, snapshots and events live: an event being freed is never handed out again,
and every reference cycle through events and traces is collected, whatever else shares their
events: other traces and snapshots, the rest of a trace file, event objects made again."""

import gc
import tracemalloc
import weakref

import pytest
from hypothesis import HealthCheck, given, settings
from hypothesis import strategies as st

from korvale.properties.base import registry
from korvale.trace import Trace, TraceEvent
from tracekit import message, state


def cycle_file(path, messages=4):
    """A trace file whose events each hold a list under "k" in their metadata or state."""
    events = []
    for n in range(messages):
        events.append(message(n, f"said {n}", sender="a", receiver="b", metadata={"k": []}))
        events.append(state(n, "a", {"k": []}))
    Trace(events).to_jsonl(path)
    return path


def held_list(event):
    """The list an event of cycle_file (or made_trace) holds under "k"."""
    nested = event.data["metadata" if event.type == "message" else "state"]
    return nested["k"]


def made_trace(messages=4):
    return Trace(ev for n in range(messages) for ev in (
        message(n, f"said {n}", sender="a", receiver="b", metadata={"k": []}),
        state(n, "a", {"k": []})))


class Recorded(TraceEvent):
    """A TraceEvent subclass, read through its attributes, holding a list of its own."""

    def __init__(self, *args):
        super().__init__(*args)
        self.k = []


def subclass_trace(messages=4):
    return Trace(Recorded(n, "a", "message", {"sender": "a", "content": f"said {n}"})
                 for n in range(messages))


class KeptTrace(Trace):
    """A Trace subclass, with a dict of its own that holds the trace too."""


def trace_subclass_trace():
    trace = KeptTrace(made_trace().events)
    trace.me = trace
    return trace


def traces_and_events_alive():
    gc.collect()
    return sum(isinstance(o, (Trace, TraceEvent)) for o in gc.get_objects())


def alive(refs):
    gc.collect()
    return sum(ref() is not None for ref in refs)


class TestAnEventBeingFreed:
    """A callback run while an event object is freed reads a trace sharing its event."""

    @pytest.mark.parametrize("read, position", [
        (lambda trace: trace.events[0], 0),
        (lambda trace: trace.get_messages()[1], 2),
        (lambda trace: trace.snapshot(0).events[1], 1),
        (lambda trace: registry.get("no_deadlock").check(
            trace, None, {"lookback": 1}).evidence[0], 6),
    ], ids=["events", "get_messages", "snapshot", "checker evidence"])
    @pytest.mark.parametrize("watch", ["finalize", "weakref callback"])
    def test_the_trace_hands_out_a_new_object_never_the_freed_one(self, tmp_path, read, position,
                                                                  watch):
        path = cycle_file(tmp_path / "run.jsonl")
        expected = Trace.from_jsonl(path).events[position].to_dict()
        trace = Trace.from_jsonl(path)
        snapshot = trace.snapshot(10)
        event = snapshot.events[position]
        handed = []

        def callback(*_):
            handed.append(read(trace))

        if watch == "finalize":
            weakref.finalize(event, callback)
        else:
            watcher = weakref.ref(event, callback)  # noqa: F841 (kept alive for its callback)
        del event, snapshot
        gc.collect()
        (got,) = handed
        for _ in range(3):
            junk = [object() for _ in range(1000)]
            again = read(trace)
            assert again is got
            assert again.to_dict() == expected
            del junk
        assert trace.events[position] is got

    def test_a_finaliser_of_every_event_reads_the_trace_as_it_was(self, tmp_path):
        path = cycle_file(tmp_path / "run.jsonl", messages=50)
        expected = [ev.to_dict() for ev in Trace.from_jsonl(path).events]
        trace = Trace.from_jsonl(path)
        listings = []
        snapshot = trace.snapshot(100)
        watched = [weakref.ref(event) for event in snapshot.events]
        for event in snapshot.events:
            weakref.finalize(event, lambda: listings.append([e.to_dict() for e in trace.events]))
        del event, snapshot
        gc.collect()
        # The first finaliser's listing hands out the other events again: those live on.
        assert len(listings) == 1
        assert listings[0] == expected
        assert [ref() for ref in watched[1:]] == trace.events[1:]
        assert [e.to_dict() for e in trace.events] == expected


def file_events(tmp_path, n):
    return Trace.from_jsonl(cycle_file(tmp_path / f"run{n}.jsonl"))


class TestCyclesThroughEvents:
    """Events and traces held in their own events' metadata and state are collected once nothing
    else holds them, whatever shares their events."""

    @pytest.mark.parametrize("build", [made_trace, subclass_trace, trace_subclass_trace, None],
                             ids=["made", "event subclass", "trace subclass", "file"])
    @pytest.mark.parametrize("holds", ["event", "trace", "snapshot", "events list"])
    def test_a_dropped_trace_and_its_events_are_collected(self, tmp_path, build, holds):
        refs = []
        for n in range(4):
            trace = build() if build else file_events(tmp_path, n)
            events = trace.events[:2]
            for event in events:
                target = {"event": event, "trace": trace, "snapshot": trace.snapshot(1),
                          "events list": trace.events}[holds]
                (event.k if isinstance(event, Recorded) else held_list(event)).append(target)
                refs.append(weakref.ref(event))
            refs.append(weakref.ref(trace))
            del trace, events, event, target
        assert alive(refs) == 0

    def test_events_in_cycles_are_collected_while_a_snapshot_keeps_their_file(self, tmp_path):
        trace = file_events(tmp_path, 0)
        kept = trace.snapshot(0)
        for event in trace.events[2:]:
            held_list(event).append(event)
        refs = [weakref.ref(event) for event in trace.events]
        kept_events = kept.events
        del trace, event
        # The snapshot holds the first two events; every other one was held by the trace only.
        assert alive(refs) == 2
        assert [ev.data["content"] for ev in kept.get_messages()] == ["said 0"]
        assert kept_events == kept.events

    @pytest.mark.parametrize("order", ["snapshot first", "events first", "events of both"])
    @pytest.mark.parametrize("kept", ["snapshot of turn 0", "event of turn 0"])
    def test_traces_sharing_events_in_a_cycle_are_collected_while_the_file_lives(
            self, tmp_path, order, kept):
        trace = file_events(tmp_path, 0)
        first = trace.snapshot(0)
        if order != "events first":
            shared = trace.snapshot(3)
        events = trace.events
        if order != "snapshot first":
            shared = trace.snapshot(3)
        if order == "events of both":
            events += shared.events
        later = [event for event in events if event.turn > 0]
        for event in later:
            held_list(event).extend([trace, shared])
        root = first if kept == "snapshot of turn 0" else first.events[1]
        refs = [weakref.ref(item) for item in [trace, shared, *later]]
        del trace, shared, events, event, first, later
        assert alive(refs) == 0
        held = root.events if isinstance(root, Trace) else [root]
        assert [held_list(event) for event in held] == [[]] * len(held)

    def test_a_trace_held_by_its_events_lives_while_anything_holds_it(self, tmp_path):
        trace = file_events(tmp_path, 0)
        for event in trace.events:
            held_list(event).append(trace)
        holder = [trace.events[3]]
        ref = weakref.ref(trace)
        del trace, event
        gc.collect()
        assert held_list(holder[0])[0] is ref()
        assert len(ref().events) == 8
        del holder
        assert alive([ref]) == 0

    def test_a_file_of_many_events_in_cycles_is_freed_whole(self, tmp_path):
        path = cycle_file(tmp_path / "run.jsonl", messages=3000)
        size = path.stat().st_size
        tracemalloc.start()
        try:
            before = tracemalloc.get_traced_memory()[0]
            refs = []
            for _ in range(4):
                trace = Trace.from_jsonl(path)
                for event in trace.events[:2]:
                    held_list(event).append(event)
                    refs.append(weakref.ref(event))
                refs.append(weakref.ref(trace))
                del trace, event
            assert alive(refs) == 0
            # The file's text, read whole, is gone with its events.
            assert tracemalloc.get_traced_memory()[0] - before < size / 2
        finally:
            tracemalloc.stop()


# ---------------------------------------------------------------------------------------------
# Random graphs of traces, snapshots and events linked through their metadata

BUILD = st.sampled_from(["made", "file", "subclass"])
INDEX = st.integers(0, 3)
STEP = st.one_of(
    st.tuples(st.just("trace"), BUILD),
    st.tuples(st.just("snapshot"), INDEX, st.sampled_from([-1, 0, 3])),
    st.tuples(st.just("events"), INDEX),
    st.tuples(st.just("link"), INDEX, INDEX),
    st.tuples(st.just("add"), INDEX, INDEX),
    st.tuples(st.just("check"), INDEX),
    st.tuples(st.just("drop"), INDEX),
)


def tag_of(event):
    return event.data["content"]


def links_of(event):
    return event.k if isinstance(event, Recorded) else held_list(event)


class Graph:
    """Traces and events built by random steps; `links` counts what each event's list got."""

    def __init__(self, folder):
        self.folder, self.loads = folder, 0
        self.traces, self.events, self.links, self.refs = [], [], {}, []

    def new_trace(self, build):
        self.loads += 1
        prefix = f"{build}{self.loads}:"
        if build == "subclass":
            trace = Trace(Recorded(n, "a", "message", {"sender": "a", "content": f"{prefix}{n}"})
                          for n in range(3))
        else:
            trace = Trace(ev for n in range(3) for ev in (
                message(n, f"{prefix}m{n}", sender="a", receiver="b", metadata={"k": []}),
                TraceEvent(n, "a", "state_change",
                           {"state": {"k": []}, "content": f"{prefix}s{n}"})))
            if build == "file":
                path = self.folder / f"run{self.loads}.jsonl"
                trace.to_jsonl(path)
                trace = Trace.from_jsonl(path)
        return trace

    def step(self, step):
        kind, *args = step
        traces, events = self.traces, self.events
        if kind == "trace":
            traces.append(self.new_trace(args[0]))
        elif kind == "snapshot" and traces:
            traces.append(traces[args[0] % len(traces)].snapshot(args[1]))
        elif kind == "events" and traces:
            events.extend(traces[args[0] % len(traces)].events)
        elif kind == "link" and events:
            event = events[args[0] % len(events)]
            pool = traces + events
            links_of(event).append(pool[args[1] % len(pool)])
            self.links[tag_of(event)] = self.links.get(tag_of(event), 0) + 1
        elif kind == "add" and traces and events:
            traces[args[0] % len(traces)].add(events[args[1] % len(events)])
        elif kind == "check" and traces:
            registry.get("no_deadlock").check(traces[args[0] % len(traces)], None,
                                              {"lookback": 2})
            registry.get("no_memory_wipe").check(traces[args[0] % len(traces)], None,
                                                 {"agent": "a"})
        elif kind == "drop":
            pool = traces if args[0] % 2 else events
            if pool:
                del pool[-1 - args[0] // 2 % len(pool)]
        for made in traces + events:
            self.refs.append(weakref.ref(made))


def reachable_from(roots, links):
    """Every trace and event the API reaches from `roots`, each checked whole on the way."""
    found, todo = {}, list(roots)
    while todo:
        item = todo.pop()
        if id(item) in found:
            continue
        found[id(item)] = item
        if isinstance(item, Trace):
            assert len(item.events) == len(item)
            todo.extend(item.events)
            todo.extend(item.snapshot(1).events)
        else:
            assert isinstance(tag_of(item), str) and item.turn in range(3)
            listed = links_of(item)
            assert len(listed) == links.get(tag_of(item), 0)
            todo.extend(listed)
    return found


@settings(max_examples=30, deadline=None, suppress_health_check=[HealthCheck.too_slow])
@given(steps=st.lists(STEP, min_size=1, max_size=30), kept=st.sets(INDEX, max_size=2))
def test_random_cycles_are_collected_and_what_is_held_stays_whole(tmp_path_factory, steps, kept):
    living_before = traces_and_events_alive()
    graph = Graph(tmp_path_factory.mktemp("graph"))
    for step in steps:
        graph.step(step)
    pool = graph.traces + graph.events
    roots = [item for n, item in enumerate(pool) if n in kept]
    links, refs = graph.links, graph.refs
    del graph, pool, step
    gc.collect()
    # Whatever lives is reached from the roots, and is whole.
    living = [ref() for ref in refs if ref() is not None]
    found = reachable_from(roots, links)
    assert all(id(item) in found for item in living)
    del living, found, roots
    assert alive(refs) == 0
    assert traces_and_events_alive() == living_before
