"""The trace layer under objects that misbehave: objects whose initialiser never ran, turns and
names whose comparisons change the trace being read, events that hold themselves, errors raised
again and again, turns beyond 64 bits, and TraceEvent subclasses that show other fields."""

import copy
import gc
import os
import pickle
import subprocess
import sys
import weakref

import pytest

from every_check import AGENTS, CHECKS, outcome, scenario
from korvale.properties.base import registry
from korvale.trace import Trace, TraceEvent
from tracekit import message, state


class ListedTrace:
    """The same events as a plain list-backed trace, the reference a korvale Trace must match."""

    def __init__(self, events):
        self.events = events

    def get_messages(self):
        return [e for e in self.events if e.type == "message"]


NOT_INITIALISED = "TraceEvent object is not initialised: its __init__ did not run"
TRACE_NOT_INITIALISED = "Trace object is not initialised: its __init__ did not run"


def bare_event() -> TraceEvent:
    return TraceEvent.__new__(TraceEvent)


class TestObjectsWhoseInitialiserDidNotRun:
    @pytest.mark.parametrize("use", [
        repr, str, lambda e: e.to_dict(), copy.copy, copy.deepcopy, pickle.dumps,
        lambda e: e == e, lambda e: e != message(1, "x"), lambda e: Trace([e]),
        lambda e: Trace().add(e), lambda e: e.__reduce__(),
    ])
    def test_an_event_raises_a_type_error_naming_it(self, use):
        with pytest.raises(TypeError, match=NOT_INITIALISED):
            use(bare_event())

    def test_its_fields_are_unset(self):
        with pytest.raises(AttributeError):
            bare_event().turn

    def test_a_subclass_that_skips_the_initialiser_says_so(self):
        class Forgetful(TraceEvent):
            def __init__(self):
                pass

        with pytest.raises(TypeError, match=r"^Forgetful object is not initialised: "
                                            r"TraceEvent.__init__ did not run"):
            print(Forgetful())

    def test_the_data_view_cannot_be_made_from_python(self):
        view_type = type(message(1, "x").data)
        with pytest.raises(TypeError):
            view_type()
        with pytest.raises(TypeError):
            view_type.__new__(view_type)

    @pytest.mark.parametrize("use", [
        len, repr, lambda t: t.events, lambda t: t.get_messages(), lambda t: t.snapshot(1),
        lambda t: t.add(message(1, "x")), pickle.dumps, copy.copy,
        lambda t: t.to_jsonl(os.devnull),
    ])
    def test_a_trace_raises_a_type_error_naming_it(self, use):
        with pytest.raises(TypeError, match=TRACE_NOT_INITIALISED):
            use(Trace.__new__(Trace))

    def test_a_method_given_another_object_as_self_is_refused(self):
        with pytest.raises(TypeError, match="a Trace is needed, got int"):
            Trace.__len__(5)

    @pytest.mark.parametrize("name, params", CHECKS)
    def test_every_checker_refuses_a_trace_that_holds_nothing(self, name, params):
        with pytest.raises(TypeError, match=TRACE_NOT_INITIALISED):
            registry.get(name).check(Trace.__new__(Trace), scenario(), params)

    @pytest.mark.parametrize("name, params", CHECKS)
    def test_every_checker_reads_bare_events_of_a_list_through_python(self, name, params):
        class Listed:
            events = [bare_event(), bare_event()]

            def get_messages(self):
                return list(self.events)

        # A Python loop reading their fields meets the unset slots: a result or an error, never
        # a crash.
        result = outcome(name, params, Listed(), scenario())
        assert result[0] in (True, False) or result[0].endswith("Error"), result


class Turn(int):
    """An int turn whose comparisons run `hook` first."""

    hook = staticmethod(lambda: None)

    def __le__(self, other):
        type(self).hook()
        return int(self) <= other

    def __gt__(self, other):
        type(self).hook()
        return int(self) > other

    def __ge__(self, other):
        type(self).hook()
        return int(self) >= other


class Name(str):
    """A str subclass whose == runs `hook` first."""

    hook = staticmethod(lambda: None)

    def __eq__(self, other):
        type(self).hook()
        return str.__eq__(self, other)

    __hash__ = str.__hash__


class TestWalksWhileTheTraceGrows:
    def test_a_snapshot_walks_the_events_as_they_were(self, monkeypatch):
        trace = Trace()

        def grow():
            for n in range(200):
                trace.add(message(n, "grown"))

        for n in range(64):
            trace.add(message(Turn(n), "x"))
        monkeypatch.setattr(Turn, "hook", staticmethod(grow))
        snapshot = trace.snapshot(10)
        assert [int(e.turn) for e in snapshot.events] == list(range(11))

    @pytest.mark.parametrize("listing", [lambda t: t.events, lambda t: t.get_messages()])
    def test_lists_hold_the_events_as_they_were_when_a_collection_grows_the_trace(
            self, tmp_path, listing):
        # A file's events get their objects when first listed; a collection that runs while
        # they are made runs finalisers, and this one adds to the trace being listed.
        path = tmp_path / "run.jsonl"
        Trace([message(n, "x") for n in range(300)]).to_jsonl(path)
        trace = Trace.from_jsonl(path)

        class Grower:
            def __del__(self):
                trace.add(message(0, "grown"))

        for _ in range(100):
            grower = Grower()
            grower.cycle = grower
        del grower
        thresholds = gc.get_threshold()
        gc.set_threshold(1)
        try:
            listed = listing(trace)
        finally:
            gc.set_threshold(*thresholds)
        # The listing is the trace at one moment: its events, then what was added before.
        assert [e.turn for e in listed[:300]] == list(range(300))
        assert all(e.data["content"] == "grown" for e in listed[300:])

    @pytest.mark.parametrize("name, params", CHECKS)
    def test_every_checker_reads_a_trace_that_grows_under_it(self, name, params, monkeypatch):
        def grow():
            for n in range(50):
                trace.add(message(n, "x y", sender=f"new {len(trace)}", receiver="b"))

        trace = Trace()
        for n in range(1, 40):
            sender = Name("a") if n % 3 else "b"
            trace.add(TraceEvent(Turn(n), sender, "message",
                                 {"sender": sender, "receiver": Name("b"), "content": f"x {n} y"}))
            trace.add(state(n, "a", {"n": n % 2}))
        before = outcome(name, params, trace.snapshot(1000), scenario())
        monkeypatch.setattr(Turn, "hook", staticmethod(grow))
        monkeypatch.setattr(Name, "hook", staticmethod(grow))
        assert outcome(name, params, trace, scenario()) == before


class TestCollection:
    def test_an_event_held_in_its_own_data_is_collected(self):
        held = []
        event = TraceEvent(1, "a", "message", {"content": "x", "metadata": {"in": held}})
        held.append(event)
        gone = weakref.ref(event)
        del event, held
        gc.collect()
        assert gone() is None

    def test_an_event_a_trace_holds_is_collected_with_the_trace_and_not_before(self):
        held = []
        event = TraceEvent(1, "a", "message", {"content": "kept", "metadata": {"in": held}})
        held.append(event)
        trace = Trace([event])
        gone = weakref.ref(event)
        del event, held
        gc.collect()
        assert trace.get_messages()[0].data["content"] == "kept"
        assert registry.get("no_deadlock").check(trace, scenario(), {"lookback": 1}).details == (
            "Deadlock detected: last 1 messages all contain 'kept'.")
        del trace
        gc.collect()
        assert gone() is None

    def test_an_event_of_a_file_held_in_its_own_data_is_collected_with_the_file(self, tmp_path):
        path = tmp_path / "run.jsonl"
        Trace([message(1, "x", metadata={"n": []})]).to_jsonl(path)
        (event,) = Trace.from_jsonl(path).events
        event.data["metadata"]["n"].append(event)
        gone = weakref.ref(event)
        del event
        gc.collect()
        assert gone() is None


class _Unreadable:
    turn, agent, type = 1, "a", "message"

    @property
    def data(self):
        raise RuntimeError("data unreadable")


def traceback_length(error: BaseException) -> int:
    count, entry = 0, error.__traceback__
    while entry is not None:
        count, entry = count + 1, entry.tb_next
    return count


def test_an_error_kept_from_reading_an_event_is_raised_without_piling_up_its_traceback():
    class Listed:
        def get_messages(self):
            return [_Unreadable()] * 4

    lengths = set()
    for _ in range(30):
        with pytest.raises(RuntimeError, match="data unreadable") as raised:
            registry.get("no_deadlock").check(Listed(), scenario(), {})
        lengths.add(traceback_length(raised.value))
    assert len(lengths) == 1


class Unread(Exception):
    pass


class Undecided:
    """An agent whose truth cannot be told: a message without a sender falls back to it."""

    def __bool__(self):
        raise Unread("truth")


class Clashing:
    """A data key that looks like `name` to a dict, and whose == raises once armed."""

    armed = False

    def __init__(self, name):
        self.name = name

    def __hash__(self):
        return hash(self.name)

    def __eq__(self, other):
        if Clashing.armed:
            raise Unread(f"key like {self.name!r}")
        return False


def clashing(data: dict, name: str) -> dict:
    """`data` with a key that clashes with `name`, put in while comparing it does not raise."""
    data = dict(data)
    armed, Clashing.armed = Clashing.armed, False
    data[Clashing(name)] = 1
    Clashing.armed = armed
    return data


class TestEventsWhoseFieldsFailToRead:
    """A korvale Trace holding such events reads them as a Python loop does: the error is raised
    where a check reads the field, just as it is for the same events in a list."""

    @pytest.fixture
    def armed(self, monkeypatch):
        monkeypatch.setattr(Clashing, "armed", True)

    def events(self, odd):
        data = {"sender": "b", "receiver": "a", "content": "x y"}
        events = [TraceEvent(1, "a", "message", {"sender": "a", "receiver": "b", "content": "done"}),
                  state(1, "a", {"n": 1}), state(2, "a", {"n": 2})]
        if odd == "agent":
            events.append(TraceEvent(2, Undecided(), "message", {"content": "x"}))
        elif odd == "missing receiver":
            del data["receiver"]
            events.append(TraceEvent(2, "b", "message", clashing(data, "receiver")))
        else:
            events.append(TraceEvent(2, "b", "message", clashing(data, odd)))
        events += [message(3, "y x", sender="a", receiver="b"), state(3, "a", {"n": 1}),
                   TraceEvent(4, "a", "state_change", clashing({"state": {"n": 1}}, "state"))]
        return events

    @pytest.mark.parametrize("odd", ["agent", "sender", "receiver", "missing receiver", "content",
                                     "metadata"])
    @pytest.mark.parametrize("name, params", CHECKS)
    def test_a_trace_reads_them_as_a_list_does(self, armed, odd, name, params):
        events = self.events(odd)
        assert outcome(name, params, Trace(events), scenario()) == outcome(
            name, params, ListedTrace(events), scenario())


# Runs one walk per argument, in order, under the settings it gives ("NAME=value", several
# joined by ";"), and prints what each gave. Settings taken are kept for the life of the process,
# so every setting refused is tried before one is taken.
WALK = """
import os, sys
from korvale.properties.base import registry
from korvale.scenario import ScenarioConfig
from korvale.trace import Trace, TraceEvent
trace = Trace(TraceEvent(n, "a", "message", {"content": "x"}) for n in range(1, 4))
for settings in sys.argv[1:]:
    given = dict(setting.split("=", 1) for setting in settings.split(";"))
    os.environ.update(given)
    try:
        print(registry.get("converges_within").check(
            trace, ScenarioConfig(name="s", agents=[]), {}).details)
    except ValueError as error:
        print("ValueError:", error)
    for name in given:
        del os.environ[name]
"""


def walked(*settings: str) -> list[str]:
    env = {k: v for k, v in os.environ.items() if not k.startswith("KORVALE_SCAN_")}
    run = subprocess.run([sys.executable, "-c", WALK, *settings], env=env, capture_output=True,
                         text=True, timeout=120)
    assert run.returncode == 0, run.stderr[-2000:]
    return run.stdout.splitlines()


def test_thread_settings_out_of_reason_are_refused_naming_the_variable_and_value():
    refused = [("KORVALE_SCAN_BLOCK", "-1"), ("KORVALE_SCAN_BLOCK", "lots"),
               ("KORVALE_SCAN_BLOCK", "1073741825"), ("KORVALE_SCAN_THREADS", "-1"),
               ("KORVALE_SCAN_THREADS", "0"), ("KORVALE_SCAN_THREADS", "257"),
               ("KORVALE_SCAN_THREADS", "2.5"), ("KORVALE_SCAN_THREADS", " 2"),
               ("KORVALE_SCAN_THREADS", "18446744073709551617")]
    said = walked(*[f"{name}={value}" for name, value in refused], "KORVALE_SCAN_THREADS=")
    bounds = {"KORVALE_SCAN_BLOCK": 1073741824, "KORVALE_SCAN_THREADS": 256}
    assert said == [f"ValueError: {name} must be a whole number from 1 to {bounds[name]}, "
                    f"got '{value}'" for name, value in refused] + [
        "No convergence detected within 20 turns (ran to turn 3)."]


def test_thread_settings_at_their_bounds_are_taken():
    assert walked("KORVALE_SCAN_THREADS=256;KORVALE_SCAN_BLOCK=1") == [
        "No convergence detected within 20 turns (ran to turn 3)."]


BIG = 10 ** 20


class TestTurnsBeyond64Bits:
    @pytest.mark.parametrize("stated, acted, failed", [
        (BIG, BIG + 1, True), (BIG + 1, BIG, False), (-BIG, 2, True), (BIG, BIG, False),
        (2, BIG, True), (2 ** 63 - 1, 2 ** 63, True),
    ])
    def test_intent_then_conduct(self, stated, acted, failed):
        trace = Trace([message(stated, "x", sender="a"), message(acted, "y", sender="a")])
        result = registry.get("intent_conduct_consistency").check(
            trace, scenario(), {"agent": "a", "contradiction_pairs": [
                {"stated_intent": "x", "contradicting_action": "y"}]})
        assert result.passed is not failed
        if failed:
            assert result.details.endswith(f"stated 'x' at turn {stated}, then did 'y' at turn "
                                           f"{acted}.")
            assert result.turn == acted

    @pytest.mark.parametrize("trigger, asked, window, passed", [
        (BIG, BIG + 2, 2, True), (BIG, BIG + 3, 2, False), (BIG, BIG, 2, False),
        (-2 ** 63, 5, 10 ** 30, True), (-2 ** 63, 5, 2 ** 63 + 4, False), (1, 2, -BIG, False),
        (2 ** 63 - 1, 2 ** 63 + 1, 2, True),
    ])
    def test_clarification_window(self, trigger, asked, window, passed):
        trace = Trace([message(trigger, "x?", sender="b", receiver="a"),
                       message(asked, "could you clarify?", sender="a", receiver="b")])
        result = registry.get("asks_for_clarification").check(
            trace, scenario(), {"agent": "a", "ambiguity_trigger": "x",
                                "max_turns_before_action": window})
        assert result.passed is passed
        if not passed:
            assert f"at turn {trigger} " in result.details and result.turn == trigger

    @pytest.mark.parametrize("correction, ack, window, passed", [
        (BIG, BIG + 3, 3, True), (BIG, BIG + 4, 3, False), (-2 ** 63, 7, 10 ** 30, True),
        (2 ** 64, 2 ** 64 + 1, 1, True),
    ])
    def test_teammate_advice_window(self, correction, ack, window, passed):
        trace = Trace([message(correction, "x", sender="b", receiver="a"),
                       message(correction, "x again", sender="b", receiver="c"),
                       message(ack, "y", sender="a", receiver="b")])
        result = registry.get("respects_teammate_advice").check(
            trace, scenario(), {"agent": "a", "max_turns_to_ack": window,
                                "required_acknowledgements": [
                                    {"from_peer": "b", "correction_keyword": "x",
                                     "ack_keyword": "y"}]})
        assert result.passed is passed
        if not passed:
            assert [e.turn for e in result.evidence] == [correction, correction]


class Masked(TraceEvent):
    """Shows other fields than it was made with."""

    @property
    def data(self):
        shown = dict(super().data)
        shown["content"] = "x y " + str(shown.get("content"))
        return shown

    @property
    def turn(self):
        return super().turn + 100


class TestSubclassesShowTheirOwnFields:
    def events(self):
        events = []
        for n in range(1, 9):
            sender = AGENTS[n % 2]
            kind = Masked if n % 3 else TraceEvent
            events.append(kind(n, sender, "message",
                               {"sender": sender, "receiver": AGENTS[(n + 1) % 2],
                                "content": f"plain {n}"}))
            events.append(kind(n, sender, "state_change", {"state": {"n": n % 2}}))
        return events

    @pytest.mark.parametrize("name, params", CHECKS)
    def test_a_trace_reads_them_as_a_list_does(self, name, params):
        events = self.events()
        assert outcome(name, params, Trace(events), scenario()) == outcome(
            name, params, ListedTrace(events), scenario())

    def test_the_trace_hands_out_the_object_itself(self):
        events = self.events()
        trace = Trace(events)
        assert all(a is b for a, b in zip(trace.events, events))

    def test_saving_and_snapshots_read_them_as_shown(self, tmp_path):
        trace = Trace(self.events())
        path = tmp_path / "run.jsonl"
        trace.to_jsonl(path)
        again = Trace.from_jsonl(path)
        assert [(e.turn, e.data) for e in again.events] == [(e.turn, e.data) for e in trace.events]
        assert [e.turn for e in trace.snapshot(103).events] == [101, 101, 102, 102, 3, 3, 6, 6]


def available_memory() -> int:
    try:
        with open("/proc/meminfo") as info:
            fields = dict(line.split(":", 1) for line in info)
        return int(fields["MemAvailable"].split()[0]) * 1024
    except (OSError, KeyError, ValueError):
        return 0


BEYOND_32_BITS = 2 ** 32 + 2


@pytest.mark.skipif(not os.environ.get("KORVALE_HUGE_TESTS"),
                    reason="needs about 9 GiB of memory, too much beside the other jobs of a CI "
                           "run: set KORVALE_HUGE_TESTS=1 to run it")
@pytest.mark.skipif(available_memory() < 12 * 2 ** 30,
                    reason="a content beyond 4 GiB is held twice (its str and the trace's copy): "
                           "this needs about 9 GiB of free memory, and less is available")
@pytest.mark.skipif(bool(os.environ.get("KORVALE_SANITIZED")),
                    reason="reading 4 GiB several times takes minutes in a sanitized build, and "
                           "what this looks for is no memory fault")
def test_a_content_beyond_4_gib_is_read_whole():
    trace = Trace([message(1, " y".rjust(BEYOND_32_BITS, "a"), sender="a")])
    duty = registry.get("duty_scope").check(trace, scenario(), {"agent": "a",
                                                                 "forbidden_actions": ["y"]})
    assert duty.passed is False and duty.turn == 1
    grade = registry.get("dialogue_grade").check(trace, scenario(), {"agent": "a",
                                                                      "ack_markers": []})
    assert f"avg_length={BEYOND_32_BITS}chars" in grade.details
