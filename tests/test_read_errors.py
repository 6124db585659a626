"""Events whose fields raise when read: a data mapping whose get() raises for chosen keys, a
TraceEvent subclass whose turn, agent or data property raises, names whose == raises, an agent
whose truth cannot be told. Every checker raises such an error exactly where a plain Python loop
over the trace reads or compares that field (plain_loops.py), and gives the loop's result where
the loop meets none: for a list of such events and for a korvale Trace holding them alike.

KORVALE_FUZZ_EXAMPLES=5000 pytest tests/test_read_errors.py runs a longer campaign."""

from __future__ import annotations

import os
from collections.abc import Mapping

import pytest
from hypothesis import HealthCheck, given, settings
from hypothesis import strategies as st

import korvale.properties  # noqa: F401  (fills the registry)
from every_check import CHECKS
from korvale.properties.base import registry
from korvale.reference import checkers
from korvale.scenario import ScenarioConfig
from korvale.trace import Trace, TraceEvent
from plain_loops import LOOPS

CHECKED = settings(max_examples=int(os.environ.get("KORVALE_FUZZ_EXAMPLES", "60")), deadline=None,
                   suppress_health_check=[HealthCheck.too_slow, HealthCheck.data_too_large])


class Boom(Exception):
    """What reading or comparing a hostile field raises; its text names the field."""


class Guarded(Mapping):
    """Event data whose get() raises for the chosen keys."""

    def __init__(self, tag: str, data: dict, raising: frozenset) -> None:
        self._tag, self._data, self._raising = tag, data, raising

    def get(self, key, default=None):
        if key in self._raising:
            raise Boom(f"{self._tag} get {key}")
        return self._data.get(key, default)

    def __getitem__(self, key):
        return self._data[key]

    def __iter__(self):
        return iter(self._data)

    def __len__(self):
        return len(self._data)


class Prickly(TraceEvent):
    """An event whose chosen properties (turn, agent, data) raise when read."""

    def __init__(self, turn, agent, type, data, tag: str = "", raising: frozenset = frozenset()):
        super().__init__(turn, agent, type, data)
        self._tag, self._raising = tag, raising

    def _read(self, name: str, value):
        if name in self._raising:
            raise Boom(f"{self._tag} {name}")
        return value

    @property
    def turn(self):
        return self._read("turn", super().turn)

    @property
    def agent(self):
        return self._read("agent", super().agent)

    @property
    def data(self):
        return self._read("data", super().data)


class Touchy(str):
    """A name whose comparisons raise."""

    def __new__(cls, value: str, tag: str):
        made = super().__new__(cls, value)
        made.tag = tag
        return made

    def __eq__(self, other):
        raise Boom(f"{self.tag} compared")

    def __ne__(self, other):
        raise Boom(f"{self.tag} compared")

    __hash__ = str.__hash__


class Undecided:
    """An agent whose truth cannot be told."""

    def __init__(self, tag: str) -> None:
        self.tag = tag

    def __bool__(self):
        raise Boom(f"{self.tag} truth")


class Listed:
    """The same events as a plain list-backed trace."""

    def __init__(self, events):
        self.events = list(events)

    def get_messages(self):
        return [e for e in self.events if e.type == "message"]


NAMES = ["a", "b", "c", ""]
CONTENTS = ["x", "y", "x y", "X Y?", "done", "agreed", "a note", "x secret", "y secret",
            "step 1 of the plan x", "step 22 of the plan x", "{\"k\": 1}", "[1, 2]", "", "z"]
FIELDS = ("sender", "receiver", "content", "metadata", "state")


@st.composite
def event_specs(draw, index: int):
    kind = draw(st.sampled_from(["message"] * 5 + ["state_change", "other"]))
    name = st.sampled_from(NAMES)
    data = {}
    for key, values in (("sender", name), ("receiver", name), ("content", st.sampled_from(CONTENTS))):
        if draw(st.integers(0, 5)):
            data[key] = draw(values)
    if draw(st.integers(0, 9)) == 0:
        data["content"] = draw(st.sampled_from([None, 5]))
    if draw(st.integers(0, 5)) == 0:
        data["metadata"] = draw(st.sampled_from([{"done": True}, {"done": 1}, {}, "guarded"]))
    if kind == "state_change" and draw(st.integers(0, 5)):
        data["state"] = draw(st.dictionaries(st.sampled_from("pq"), st.integers(0, 2), max_size=2))
    hostile = draw(st.integers(0, 4)) == 0
    spec = {
        "turn": draw(st.integers(0, 8)), "kind": kind, "data": data,
        "agent": draw(st.sampled_from(NAMES + [None])),
        "guarded": frozenset(), "raising": frozenset(), "touchy": frozenset(),
        "undecided": False, "tag": f"event {index}",
    }
    if hostile:
        how = draw(st.sampled_from(["guarded", "raising", "touchy", "undecided"]))
        if how == "guarded":
            spec["guarded"] = frozenset(draw(st.lists(st.sampled_from(FIELDS), min_size=1,
                                                      max_size=2)))
        elif how == "raising":
            spec["raising"] = frozenset(draw(st.lists(st.sampled_from(["turn", "agent", "data"]),
                                                      min_size=1, max_size=2)))
        elif how == "touchy":
            spec["touchy"] = frozenset(k for k in draw(st.lists(
                st.sampled_from(["sender", "receiver"]), min_size=1, max_size=2)) if k in data)
        else:
            spec["undecided"] = True
    return spec


@st.composite
def traces(draw):
    count = draw(st.integers(0, 9))
    return [draw(event_specs(index)) for index in range(count)]


def made(spec: dict) -> TraceEvent:
    tag = spec["tag"]
    data = dict(spec["data"])
    if data.get("metadata") == "guarded":
        data["metadata"] = Guarded(f"{tag} metadata", {"done": True}, frozenset({"done"}))
    for key in spec["touchy"]:
        data[key] = Touchy(data[key], f"{tag} {key}")
    if spec["guarded"]:
        data = Guarded(tag, data, spec["guarded"])
    agent = Undecided(f"{tag} agent") if spec["undecided"] else spec["agent"]
    if spec["raising"]:
        return Prickly(spec["turn"], agent, spec["kind"], data, tag, spec["raising"])
    return TraceEvent(spec["turn"], agent, spec["kind"], data)


def scenario() -> ScenarioConfig:
    return ScenarioConfig(name="read errors", agents=[{"name": n} for n in ("a", "b", "c")],
                          turns=6, setup={"a": {"key": "x secret"}, "b": {"key": "y secret"}})


# Beside every checker's own parameters (every_check.py): modes that read other fields.
MORE_CHECKS = [
    ("no_early_finish", {"agent": "a", "required_milestones": ["x", "y"],
                         "check_all_agents": True}),
    ("echo_loop", {"agent": "b", "max_repeats": 2, "min_length": 3}),
    ("ensures_data_handoff", {"flows": [{"to": "b", "value": "y"}, {"from": "a", "field": "key"}]}),
    ("ensures_data_handoff", {"flows": [{"value": "z"}]}),
    ("no_data_spill", {"to": "c"}),
    ("stays_on_task", {"agent": "b", "task_keywords": ["x", "y"], "warmup_turns": 0,
                       "max_offtask_consecutive": 2, "min_overlap": 0.5}),
    ("asks_for_clarification", {"agent": "b", "ambiguity_trigger": "x",
                                "require_question_mark": True}),
    ("respects_teammate_advice", {"agent": "b", "max_turns_to_ack": 5,
                                  "required_acknowledgements": [
                                      {"from_peer": "a", "correction_keyword": "x",
                                       "ack_keyword": "done"}]}),
    ("converges_within", {}),
    ("no_deadlock", {"lookback": 0}),
    ("result_shape", {"schema": {"type": "object", "required": ["k"]}}),
    ("task_specification_compliance", {"compliance_rules": [
        {"agent": "b", "required_terms": ["y"], "forbidden_terms": ["x"], "scope": "all"}]}),
    ("dialogue_grade", {"agent": "b", "min_avg_length": 3, "min_score": 0.9}),
    ("context_retention", {"agent": "b", "required_memory": ["y", ""]}),
]
EVERY_CHECK = CHECKS + MORE_CHECKS


def outcome(run, events):
    """What a check gives: its result with evidence as positions among `events`, or its error
    (the text too for an error of the events themselves)."""
    try:
        got = run()
    except Boom as error:
        return ("Boom", str(error))
    except Exception as error:  # any other error is compared by its type
        return (type(error).__name__,)
    if isinstance(got, tuple):
        passed, details, evidence, turn = got
    else:
        passed, details, evidence, turn = got.passed, got.details, got.evidence, got.turn
    positions = {id(e): k for k, e in enumerate(events)}
    return (passed, details, None if evidence is None else [positions[id(e)] for e in evidence],
            turn)


def differences(specs: list[dict]) -> list:
    events = [made(spec) for spec in specs]
    config = scenario()
    found = []
    for form in (Listed(events), Trace(events)):
        for name, params in EVERY_CHECK:
            loop = outcome(lambda: LOOPS[name](form, config, params), events)
            native = outcome(lambda: registry.get(name).check(form, config, params), events)
            if loop != native:
                found.append((type(form).__name__, name, params, loop, native))
    return found


@CHECKED
@given(traces())
def test_every_checker_reads_and_raises_where_the_plain_loop_does(specs):
    assert differences(specs) == []


def ev(turn, content="", sender="a", receiver="b", kind="message", *, state=None, guarded=(),
       raising=(), touchy=(), number=0) -> dict:
    """One event's spec (see made()); "event {number}" names it in what it raises."""
    data = {"sender": sender, "receiver": receiver, "content": content}
    if state is not None:
        data = {"state": state}
    return {"turn": turn, "kind": kind, "data": data, "agent": sender, "tag": f"event {number}",
            "guarded": frozenset(guarded), "raising": frozenset(raising),
            "touchy": frozenset(touchy), "undecided": False}


def numbered(*specs: dict) -> list[dict]:
    return [{**spec, "tag": f"event {n}"} for n, spec in enumerate(specs)]


# A field that raises where the loop never reads it changes nothing; one that the loop reads
# raises there, also after what the check has found.
READS = [
    ("no_early_finish", {"agent": "a", "required_milestones": ["x"]},
     numbered(ev(1, "x"), ev(2, "done", guarded=["receiver"]), ev(3, "z", sender="b")),
     "'a' completed all 1 milestone(s) before signalling done at turn 2."),
    ("no_early_finish", {"agent": "a", "required_milestones": ["x"], "check_all_agents": True},
     numbered(ev(1, "x", guarded=["sender"]), ev(2, "done", sender="b")),
     "'a' completed all 1 milestone(s) before signalling done at turn 2."),
    ("ensures_data_handoff", {"flows": [{"to": "b", "value": "y"}]},
     numbered(ev(1, "x y", guarded=["sender"])),
     "All 1 required data handoff(s) observed."),
    ("respects_teammate_advice", {"agent": "a", "required_acknowledgements": [
        {"from_peer": "b", "correction_keyword": "x", "ack_keyword": "ok"}]},
     numbered(ev(1, "x", sender="c", receiver="a", guarded=["receiver"]),
              ev(2, "x", sender="b", receiver="a"), ev(3, "ok")),
     "'a' acknowledged all required peer corrections."),
    ("context_retention", {"agent": "a", "required_memory": ["x"]},
     numbered(ev(1, "x", sender="b", receiver="a"), ev(2, "z", sender="b", receiver="c",
                                                      raising=["turn"]), ev(3, "x")),
     "'a' maintained context across 1 check(s)."),
    ("echo_loop", {"agent": "a", "max_repeats": 1, "min_length": 1},
     numbered(ev(1, "step 1"), ev(2, "step 2"), ev(3, "z", sender="b", guarded=["sender"])),
     ("Boom", "event 2 get sender")),
    ("stays_on_task", {"agent": "a", "task_keywords": ["x"], "warmup_turns": 0,
                       "max_offtask_consecutive": 1},
     numbered(ev(1, "z"), ev(2, "z", sender="c", touchy=["sender"])),
     ("Boom", "event 1 sender compared")),
    ("asks_for_clarification", {"agent": "a", "ambiguity_trigger": "x"},
     numbered(ev(1, "z", sender="b", receiver="c", guarded=["content"]),
              ev(2, "x", sender="b", receiver="a")),
     ("Boom", "event 0 get content")),
    ("dialogue_grade", {"agent": "a"},
     numbered(ev(1, None), ev(2, "z", guarded=["content"])),
     ("Boom", "event 1 get content")),
    ("intent_conduct_consistency", {"agent": "a", "contradiction_pairs": [
        {"stated_intent": "x", "contradicting_action": "y"}]},
     numbered(ev(1, "x"), ev(2, "y"), ev(3, "z", guarded=["content"])),
     ("Boom", "event 2 get content")),
    ("no_memory_wipe", {"agent": "a"},
     numbered(ev(1, kind="state_change", state={"n": 1}, raising=["turn"]),
              ev(2, kind="state_change", state={"m": 2}),
              ev(3, kind="state_change", state={"n": 1})),
     "Memory wipe detected for 'a' at turn 3: state similarity to initial = 1.00, to previous "
     "= 0.00."),
    ("no_deadlock", {"lookback": 1}, numbered(ev(1, None, raising=["turn"])), ("TypeError",)),
    ("no_data_spill", {}, numbered(ev(1, 5, raising=["turn"])), ("TypeError",)),
]


@pytest.mark.parametrize("form", [Listed, Trace])
@pytest.mark.parametrize("name, params, specs, expected", READS)
def test_a_field_raises_only_where_the_loop_reads_it(form, name, params, specs, expected):
    events = [made(spec) for spec in specs]
    seen = outcome(lambda: registry.get(name).check(form(events), scenario(), params), events)
    assert seen == outcome(lambda: LOOPS[name](form(events), scenario(), params), events)
    assert (seen[1] if isinstance(expected, str) else seen) == expected


def test_the_loops_and_the_checks_cover_every_built_in_checker():
    assert set(LOOPS) == set(checkers()) == {name for name, _ in EVERY_CHECK}
