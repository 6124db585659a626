"""Events as records held by the native store, and trace files read and written exactly as
Python's json reads and writes them."""

import json
import math
import pickle
import re
import threading
from collections.abc import Mapping

import pytest

from korvale.properties.base import registry
from korvale.scenario import ScenarioConfig
from korvale.trace import Trace, TraceEvent
from tracekit import message, says, state, trace_of


@pytest.fixture
def scenario():
    return ScenarioConfig(name="records", agents=[{"name": "a"}])


def write_lines(tmp_path, *lines: bytes):
    path = tmp_path / "run.jsonl"
    path.write_bytes(b"\n".join(lines) + b"\n")
    return path


class TestEventRecord:
    def test_data_is_a_read_only_copy(self):
        given = {"content": "hello", "metadata": {"k": 1}}
        event = TraceEvent(1, "a", "message", given)
        given["content"] = "changed"
        assert event.data["content"] == "hello"
        with pytest.raises(TypeError):
            event.data["content"] = "changed"
        with pytest.raises(AttributeError):
            event.turn = 2

    def test_checks_see_the_data_as_added(self, scenario):
        given = {"sender": "a", "content": "same"}
        trace = Trace([TraceEvent(n, "a", "message", given) for n in range(1, 5)])
        given["content"] = "changed"
        assert registry.get("no_deadlock").check(trace, scenario, {}).details == (
            "Deadlock detected: last 4 messages all contain 'same'.")

    def test_to_dict_hands_out_a_plain_copy(self):
        event = message(1, "x", sender="a")
        copy = event.to_dict()
        copy["data"]["content"] = "y"
        assert event.data["content"] == "x" and type(copy["data"]) is dict

    @pytest.mark.parametrize("data", [[], None, "text"])
    def test_data_that_is_no_mapping_is_kept_as_given(self, data):
        assert TraceEvent(1, "a", "message", data).data == data

    def test_other_mappings_are_shown_as_they_are(self, scenario):
        class Live(Mapping):
            def __init__(self):
                self.values = {"sender": "a", "content": "one"}

            def __getitem__(self, key):
                return self.values[key]

            def __iter__(self):
                return iter(self.values)

            def __len__(self):
                return len(self.values)

        live = Live()
        event = TraceEvent(1, "a", "message", live)
        trace = Trace([event])
        live.values["content"] = "two"
        result = registry.get("no_deadlock").check(trace, scenario, {"lookback": 1})
        assert result.details == "Deadlock detected: last 1 messages all contain 'two'."

    def test_equality_repr_and_pickling(self):
        event = message(3, "x", sender="a", metadata={"k": [1]})
        again = pickle.loads(pickle.dumps(event))
        assert again == event and again is not event
        assert event != message(3, "y", sender="a")
        assert repr(event) == ("TraceEvent(turn=3, agent=None, type='message', data={'sender': "
                               "'a', 'content': 'x', 'metadata': {'k': [1]}})")
        trace = trace_of(event, state(3, "a", {"n": 1}))
        assert pickle.loads(pickle.dumps(trace)).events == trace.events

    def test_a_trace_holds_trace_events_only(self):
        with pytest.raises(TypeError, match="a trace holds TraceEvent objects, got dict"):
            Trace([{"turn": 1}])


class TestSameObjects:
    def test_file_events_are_made_once_and_kept(self, tmp_path, scenario):
        path = tmp_path / "run.jsonl"
        says("ping", "pong", "ping", "pong", "ping", "pong").to_jsonl(path)
        trace = Trace.from_jsonl(path)
        messages = trace.get_messages()
        assert all(a is b for a, b in zip(messages, trace.get_messages()))
        assert all(a is b for a, b in zip(messages, trace.events))
        assert trace.snapshot(3).events[2] is messages[2]
        result = registry.get("no_deadlock").check(trace, scenario, {})
        assert [e is m for e, m in zip(result.evidence, messages)] == [True] * 6

    def test_a_subclass_that_overrides_get_messages_is_read_through_it(self, scenario):
        class Filtered(Trace):
            def get_messages(self):
                return [e for e in super().get_messages() if e.data["content"] != "noise"]

        trace = Filtered([message(n, text, sender="a")
                          for n, text in enumerate(["x", "noise", "x", "x", "x"], 1)])
        result = registry.get("no_deadlock").check(trace, scenario, {})
        assert [e.turn for e in result.evidence] == [1, 3, 4, 5]


class _Exploding:
    """A message event whose data raises when read."""

    turn, agent, type = 1, "a", "message"

    @property
    def data(self):
        raise RuntimeError("data unreadable")


class TestOtherTraces:
    def test_a_field_that_fails_to_read_raises_where_a_check_uses_it(self, scenario):
        class Plain:
            def __init__(self, events):
                self.events = events

            def get_messages(self):
                return list(self.events)

        events = [_Exploding(), *says("a", "b", "b").get_messages()]
        deadlock = registry.get("no_deadlock")
        assert deadlock.check(Plain(events), scenario, {"lookback": 2}).details.startswith(
            "Deadlock detected")
        with pytest.raises(RuntimeError, match="data unreadable"):
            deadlock.check(Plain(events), scenario, {"lookback": 4})
        # The hand-off check reads every sender and receiver before any flow.
        with pytest.raises(RuntimeError, match="data unreadable"):
            registry.get("ensures_data_handoff").check(
                Plain(events), scenario, {"flows": [{"value": "a"}]})

    def test_checks_in_threads_share_one_trace(self, tmp_path, scenario):
        path = tmp_path / "run.jsonl"
        Trace([message(n, f"Step {n % 7}: \u0130 STATUS \u03a3", sender="a", receiver="b")
               for n in range(1, 3001)]).to_jsonl(path)
        trace = Trace.from_jsonl(path)
        checks = [("echo_loop", {"agent": "a", "max_repeats": 500}),
                  ("ensures_data_handoff", {"flows": [{"from": "a", "value": "i\u0307 status \u03c2"}]}),
                  ("no_deadlock", {}),
                  ("duty_scope", {"agent": "a", "forbidden_actions": ["step 6: i\u0307"]}),
                  ("stays_on_task", {"agent": "a", "task_keywords": ["i\u0307 status", "zzz"],
                                     "min_overlap": 0.6}),
                  ("task_specification_compliance", {"compliance_rules": [
                      {"agent": "a", "required_terms": ["step 3", "status"], "scope": "all"}]}),
                  ("asks_for_clarification", {"agent": "b", "ambiguity_trigger": "STEP 5"}),
                  ("intent_conduct_consistency", {"agent": "a", "contradiction_pairs": [
                      {"stated_intent": "step 4", "contradicting_action": "step 2: i\u0307"}]})]
        results = {}

        def judge(slot):
            results[slot] = [registry.get(key).check(trace, scenario, params).details
                             for key, params in checks]

        threads = [threading.Thread(target=judge, args=(slot,)) for slot in range(6)]
        for thread in threads:
            thread.start()
        for thread in threads:
            thread.join()
        fresh = Trace.from_jsonl(path)
        expected = [registry.get(key).check(fresh, scenario, params).details
                    for key, params in checks]
        assert list(results.values()) == [expected] * 6


def python_reader(line: bytes):
    """What Python's reader made of one line: the event's fields, or its error text."""
    text = line.decode("utf-8")
    record = json.loads(text)
    return {"turn": record["turn"], "agent": record.get("agent"), "type": record["type"],
            "data": record.get("data", {})}


def same_values(a, b) -> bool:
    """Equal, with the same types all the way down (1 is not 1.0, -0.0 is not 0.0)."""
    if type(a) is not type(b):
        return False
    if isinstance(a, dict):
        return list(a) == list(b) and all(same_values(a[k], b[k]) for k in a)
    if isinstance(a, list):
        return len(a) == len(b) and all(same_values(x, y) for x, y in zip(a, b))
    if isinstance(a, float):
        return (math.isnan(a) and math.isnan(b)) or (a == b and math.copysign(1, a) == math.copysign(1, b))
    return a == b


class TestReading:
    @pytest.mark.parametrize("line", [
        b'{"turn": 1, "type": "message", "data": {"content": NaN, "x": [Infinity, -Infinity]}}',
        b'{"turn": 123456789012345678901234567890, "type": "message"}',
        b'{"turn": 9223372036854775808, "type": "message", "agent": null}',
        b'{"turn": -0, "type": "message", "data": {"k": -0.0, "f": 1E5, "i": 10, "d": 1e-400}}',
        b'{"turn": 2, "type": "message", "data": {"b": 1, "a": 2, "b": 3}, "turn": 4}',
        b'{"turn": 1, "type": "message", "data": {"content": "a", "content": 5}}',
        b'{"turn": 1, "type": "message", "data": {"content": "lone \\ud800 \\udfff"}}',
        b'{"turn": 1, "type": "message", "data": {"content": "pair \\ud83d\\ude00 \\u0000 \xc3\xa9"}}',
        b'{"turn": 1, "type": "state_change", "data": {"state": {"n": [1, {"m": null}]}}}',
        b'{"turn": 1, "type": "message", "data": {"x": ' + b"[" * 70 + b"]" * 70 + b"}}",
        b' \t{"turn": 1, "type": "message"}\r',
    ])
    def test_values_are_those_of_pythons_json(self, tmp_path, line):
        (event,) = Trace.from_jsonl(write_lines(tmp_path, line)).events
        assert same_values(event.to_dict(), python_reader(line))

    @pytest.mark.parametrize("line, fault", [
        (b"\xef\xbb\xbf{}", "not valid JSON (Unexpected UTF-8 BOM (decode using utf-8-sig))"),
        (b'{"turn": 1.0, "type": "message"}', "'turn' must be an integer, got 1.0"),
        (b'{"turn": true, "type": "message"}', "'turn' must be an integer, got True"),
        (b'{"turn": 1, "type": "m", "data": null}', "'data' must be an object, got NoneType"),
        (b'{"turn": "\\ud800", "type": "m"}', "'turn' must be an integer, got '\\ud800'"),
        (b'{"turn": 1, "type": "m"} x', "not valid JSON (Extra data)"),
        (b'{"turn": 1, "type": "\xe9"}', "not UTF-8 text (invalid continuation byte at byte 22)"),
        (b'{"turn": 1, "type": "m", "data": {"x": ' + b"[" * 100_000 + b"]" * 100_000 + b"}}",
         "not valid JSON (nested too deeply)"),
    ])
    def test_errors_are_those_of_pythons_reader(self, tmp_path, line, fault):
        path = write_lines(tmp_path, b"", line)
        with pytest.raises(ValueError) as raised:
            Trace.from_jsonl(path)
        assert str(raised.value) == f"{path}, line 2: {fault}"

    @pytest.mark.parametrize("blank", [b"", b"  \t", b"\x0b\x0c\x1c", b"\xc2\x85", b"\xe3\x80\x80"])
    def test_lines_of_white_space_are_skipped(self, tmp_path, blank):
        path = write_lines(tmp_path, blank, b'{"turn": 1, "type": "message"}', blank)
        assert len(Trace.from_jsonl(path)) == 1


def python_line(event: TraceEvent) -> str:
    """The line Python's writer made of an event: json.dumps of the record with str() for values
    JSON has no form for, text for keys, then lone surrogates escaped."""
    def jsonable(value):
        if value is None or isinstance(value, (str, int, float)):
            return value
        if isinstance(value, Mapping):
            return {(k if k is None or isinstance(k, (str, int, float)) else str(k)): jsonable(v)
                    for k, v in value.items()}
        if isinstance(value, (list, tuple)):
            return [jsonable(v) for v in value]
        return str(value)

    record = {"turn": event.turn, "agent": event.agent, "type": event.type,
              "data": jsonable(event.data)}
    text = json.dumps(record, ensure_ascii=False)
    return re.sub("[\ud800-\udfff]", lambda m: f"\\u{ord(m.group()):04x}", text) + "\n"


class _Labelled:
    def __str__(self):
        return "k"


class TestWritingAsPythonWrote:
    @pytest.mark.parametrize("metadata", [
        {"f": [1.0, -0.0, 1e16, 1.5e-7, 2 ** 80, float("inf"), float("-inf"), float("nan")]},
        {None: 1, True: 2, 3: 3, 1.5: 4, "s": (5, [6])},
        {"k": "first", _Labelled(): "second", "z": 1},
        {"\ud800": ["\udfff", "\ud83d\ude00", "\x00\x1f\x7f\"\\\t\n\r\b\f\u2028"]},
        {"bool": True, "nested": {"deep": {"deeper": [None, False]}}},
    ])
    def test_lines(self, tmp_path, metadata):
        path = tmp_path / "run.jsonl"
        event = message(7, "x", sender="a", metadata=metadata, agent="a")
        Trace([event]).to_jsonl(path)
        assert path.read_bytes().decode("utf-8") == python_line(event)

    @pytest.mark.parametrize("entries", [
        [("a", 1), [2, 3], "bc"],
        [("x",)],
        [("x", 1, 2)],
        [5],
        [()],
    ], ids=["pairs-of-any-kind", "one-value", "three-values", "not-iterable", "empty"])
    def test_items_of_a_dict_subclass_unpack_as_pairs(self, tmp_path, entries):
        # An items() can yield anything: each entry is unpacked into a key and a value, and an
        # entry that is not two values fails as unpacking fails, with nothing written.
        odd = type("Odd", (dict,), {"items": lambda self: list(entries)})({"k": 1})
        event = message(7, "x", metadata=odd)
        path = tmp_path / "run.jsonl"
        try:
            expected = python_line(event)
        except (TypeError, ValueError) as error:
            with pytest.raises(type(error)) as raised:
                Trace([event]).to_jsonl(path)
            assert str(raised.value) == str(error)
            assert not path.exists()
        else:
            Trace([event]).to_jsonl(path)
            assert path.read_text(encoding="utf-8") == expected
