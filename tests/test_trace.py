import datetime
import importlib
import inspect
import os
import stat
import subprocess
import sys
import textwrap
import types

import pytest

import korvale.faults  # noqa: F401  (fills the registry)
import korvale.properties  # noqa: F401  (fills the registry)
from korvale.faults.base import registry as fault_registry
from korvale.properties.base import registry
from korvale.trace import Trace, TraceEvent
from tracekit import message, state


def sample() -> Trace:
    return Trace([
        message(1, "hello", sender="a", receiver="b"),
        state(1, "a", {"n": 1}),
        message(2, "there", sender="b", receiver="a"),
        state(3, "b", {}),
    ])


class TestTrace:
    def test_messages_and_events_keep_recording_order(self):
        trace = sample()
        assert [e.type for e in trace.events] == ["message", "state_change", "message", "state_change"]
        assert [e.data["content"] for e in trace.get_messages()] == ["hello", "there"]

    def test_returned_lists_are_copies(self):
        trace = sample()
        trace.get_messages().clear()
        trace.events.clear()
        assert len(trace.get_messages()) == 2 and len(trace.events) == 4

    def test_add_keeps_messages_in_step(self):
        trace = Trace()
        trace.add(message(1, "x"))
        trace.add(state(1, "a", {}))
        assert len(trace.get_messages()) == 1 and len(trace.events) == 2

    @pytest.mark.parametrize("turn, kept", [(0, 0), (1, 2), (2, 3), (3, 4)])
    def test_snapshot_keeps_events_up_to_turn(self, turn, kept):
        snapshot = sample().snapshot(turn)
        assert isinstance(snapshot, Trace)
        assert len(snapshot.events) == kept


class TestJsonLines:
    def test_round_trip(self, tmp_path):
        path = tmp_path / "run.jsonl"
        trace = sample()
        trace.to_jsonl(path)
        again = Trace.from_jsonl(path)
        assert again.events == trace.events
        assert str(path) != "" and Trace.from_jsonl(str(path)).events == trace.events

    def test_non_ascii_content_round_trips(self, tmp_path):
        path = tmp_path / "run.jsonl"
        Trace([message(1, "naïve — ✓", sender="a")]).to_jsonl(path)
        assert Trace.from_jsonl(path).get_messages()[0].data["content"] == "naïve — ✓"

    def test_blank_lines_are_skipped(self, tmp_path):
        path = tmp_path / "run.jsonl"
        path.write_text('\n{"turn": 1, "agent": "a", "type": "message", "data": {}}\n   \n')
        assert len(Trace.from_jsonl(path).events) == 1

    @pytest.mark.parametrize("line, fault", [
        ("{not json", "not valid JSON"),
        ("[1, 2]", "must be a JSON object"),
        ('{"agent": "a", "type": "message"}', "lacks 'turn'"),
        ('{"turn": "1", "type": "message"}', "'turn' must be an integer"),
        ('{"turn": 1, "type": 5}', "'type' must be text"),
        ('{"turn": 1, "type": "message", "agent": 3}', "'agent' must be text or null"),
        ('{"turn": 1, "type": "message", "data": []}', "'data' must be an object"),
    ])
    def test_malformed_line_names_file_and_line(self, tmp_path, line, fault):
        path = tmp_path / "bad.jsonl"
        path.write_text('{"turn": 1, "agent": "a", "type": "message", "data": {}}\n' + line + "\n")
        with pytest.raises(ValueError) as raised:
            Trace.from_jsonl(path)
        assert str(raised.value).startswith(f"{path}, line 2: ")
        assert fault in str(raised.value)

    def test_undecodable_bytes_name_file_and_line(self, tmp_path):
        path = tmp_path / "bad.jsonl"
        good = b'{"turn": 1, "agent": "a", "type": "message", "data": {}}\n'
        path.write_bytes(good + b'{"turn": 2, "agent": "\xff", "type": "message"}\n' + good)
        with pytest.raises(ValueError, match=f"^{path}, line 2: not UTF-8 text "):
            Trace.from_jsonl(path)

    def test_event_defaults(self):
        event = TraceEvent(turn=1, agent=None, type="message")
        assert event.data == {}


class TestWriting:
    def test_lone_surrogates_and_odd_text_round_trip(self, tmp_path):
        path = tmp_path / "run.jsonl"
        odd = ["stuck \ud83d", "\udfff end", "\x00nul", "line\u2028sep", 'quote " back \\ slash']
        Trace([message(n, text, sender=text, metadata={text: [text]}, agent=text)
               for n, text in enumerate(odd, 1)]).to_jsonl(path)
        path.read_bytes().decode("utf-8")  # the file itself is valid UTF-8
        again = Trace.from_jsonl(path).get_messages()
        assert [(e.agent, e.data["content"], e.data["sender"], e.data["metadata"])
                for e in again] == [(text, text, text, {text: [text]}) for text in odd]

    def test_values_json_has_no_form_for_are_written_as_text(self, tmp_path):
        path = tmp_path / "run.jsonl"
        when = datetime.date(2024, 1, 1)
        Trace([message(1, "x", metadata={"when": when, "pair": (1, 2), 3: "three"})]).to_jsonl(path)
        assert Trace.from_jsonl(path).get_messages()[0].data["metadata"] == {
            "when": "2024-01-01", "pair": [1, 2], "3": "three"}

    @pytest.mark.parametrize("event, fault", [
        (TraceEvent(turn="1", agent="a", type="message"), "event 2: 'turn' must be an integer"),
        (TraceEvent(turn=True, agent="a", type="message"), "event 2: 'turn' must be an integer"),
        (TraceEvent(turn=1, agent=3, type="message"), "event 2: 'agent' must be text or null"),
        (TraceEvent(turn=1, agent="a", type=None), "event 2: 'type' must be text"),
        (TraceEvent(turn=1, agent="a", type="message", data=[]), "event 2: 'data' must be a mapping"),
    ])
    def test_an_event_the_reader_would_refuse_is_refused_before_writing(self, tmp_path, event, fault):
        path = tmp_path / "run.jsonl"
        path.write_text("earlier trace\n")
        with pytest.raises(ValueError, match=fault):
            Trace([message(1, "fine"), event]).to_jsonl(path)
        assert path.read_text() == "earlier trace\n"
        assert [p.name for p in tmp_path.iterdir()] == ["run.jsonl"]

    def test_a_failed_write_leaves_the_earlier_trace_whole(self, tmp_path):
        class Unprintable:
            def __str__(self):
                raise RuntimeError("no text form")

        path = tmp_path / "run.jsonl"
        sample().to_jsonl(path)
        before = path.read_bytes()
        with pytest.raises(RuntimeError, match="no text form"):
            Trace([message(1, "x", metadata={"bad": Unprintable()})]).to_jsonl(path)
        assert path.read_bytes() == before
        assert [p.name for p in tmp_path.iterdir()] == ["run.jsonl"]

    @pytest.mark.parametrize("links", [[], ["other.jsonl"]])
    def test_a_write_cut_short_leaves_the_earlier_trace_whole(self, tmp_path, links):
        # A file size limit makes the write fail part way, as a full disk would; a file with
        # other hard links is written in place, and must be left whole all the same.
        path = tmp_path / "run.jsonl"
        sample().to_jsonl(path)
        for link in links:
            os.link(path, tmp_path / link)
        before = path.read_bytes()
        script = textwrap.dedent(f"""
            import resource, signal
            from korvale.trace import Trace, TraceEvent
            signal.signal(signal.SIGXFSZ, signal.SIG_IGN)
            resource.setrlimit(resource.RLIMIT_FSIZE, (4096, 4096))
            events = [TraceEvent(n, "a", "message", {{"content": "x" * 100}}) for n in range(500)]
            try:
                Trace(events).to_jsonl({str(path)!r})
            except OSError as error:
                print("failed:", error.errno)
        """)
        done = subprocess.run([sys.executable, "-c", script], capture_output=True, text=True)
        assert done.stdout.startswith("failed:"), done.stdout + done.stderr
        assert path.read_bytes() == before
        assert sorted(p.name for p in tmp_path.iterdir()) == sorted(["run.jsonl", *links])


class TestSavingOverAFile:
    """A trace saved over a file keeps what others rely on of that file: its access, the file a
    symbolic link names, and every hard link to it."""

    @pytest.mark.parametrize("mode", [0o600, 0o640, 0o604, 0o444])
    def test_the_file_keeps_its_permissions(self, tmp_path, mode):
        path = tmp_path / "run.jsonl"
        Trace([message(1, "old")]).to_jsonl(path)
        path.chmod(mode)
        sample().to_jsonl(path)
        assert stat.S_IMODE(path.stat().st_mode) == mode
        assert Trace.from_jsonl(path).events == sample().events

    @pytest.mark.parametrize("umask", [0o022, 0o077])
    def test_a_new_file_is_made_as_any_new_file_is(self, tmp_path, umask):
        path = tmp_path / "run.jsonl"
        before = os.umask(umask)
        try:
            sample().to_jsonl(path)
        finally:
            os.umask(before)
        assert stat.S_IMODE(path.stat().st_mode) == 0o666 & ~umask

    @pytest.mark.skipif(not hasattr(os, "geteuid") or os.geteuid() != 0,
                        reason="giving a file to another owner needs root")
    def test_the_file_keeps_its_owner_and_group(self, tmp_path):
        path = tmp_path / "run.jsonl"
        sample().to_jsonl(path)
        os.chown(path, 12345, 23456)
        path.chmod(0o640)
        sample().to_jsonl(path)
        kept = path.stat()
        assert (kept.st_uid, kept.st_gid, stat.S_IMODE(kept.st_mode)) == (12345, 23456, 0o640)

    @pytest.mark.parametrize("exists", [True, False])
    def test_a_symbolic_link_is_written_through(self, tmp_path, exists):
        (tmp_path / "store").mkdir()
        (tmp_path / "links").mkdir()
        target = tmp_path / "store" / "run.jsonl"
        if exists:
            Trace([message(1, "old")]).to_jsonl(target)
            target.chmod(0o600)
        link = tmp_path / "links" / "latest.jsonl"
        link.symlink_to(os.path.join("..", "store", "run.jsonl"))
        sample().to_jsonl(link)
        assert link.is_symlink() and os.readlink(link) == os.path.join("..", "store", "run.jsonl")
        assert Trace.from_jsonl(target).events == sample().events
        assert sorted(p.name for p in tmp_path.rglob("*")) == [
            "latest.jsonl", "links", "run.jsonl", "store"]
        if exists:
            assert stat.S_IMODE(target.stat().st_mode) == 0o600

    def test_a_link_that_loops_is_refused(self, tmp_path):
        (tmp_path / "a").symlink_to("b")
        (tmp_path / "b").symlink_to("a")
        with pytest.raises(OSError):
            sample().to_jsonl(tmp_path / "a")
        assert sorted(p.name for p in tmp_path.iterdir()) == ["a", "b"]

    @pytest.mark.parametrize("events", [[message(1, "x" * 500)] * 20, [message(1, "short")]])
    def test_every_hard_link_sees_the_new_trace(self, tmp_path, events):
        path = tmp_path / "run.jsonl"
        sample().to_jsonl(path)
        other = tmp_path / "other.jsonl"
        os.link(path, other)
        Trace(events).to_jsonl(path)
        assert os.path.samefile(path, other) and path.stat().st_nlink == 2
        assert Trace.from_jsonl(other).events == events


@pytest.mark.parametrize("function, signature", [
    (lambda: Trace.add, "(self, event)"),
    (lambda: Trace.get_messages, "(self, /)"),
    (lambda: Trace.snapshot, "(self, turn)"),
    (lambda: Trace.to_jsonl, "(self, path)"),
    (lambda: Trace.from_jsonl, "(path)"),
    (lambda: type(registry.get("no_deadlock")).check, "(self, trace, scenario, params)"),
    (lambda: type(fault_registry.get("drop")).apply, "(self, message, params)"),
], ids=["add", "get_messages", "snapshot", "to_jsonl", "from_jsonl", "check", "apply"])
def test_native_functions_have_text_signatures(function, signature):
    function = function()
    assert str(inspect.signature(function)) == signature
    assert function.__doc__ and not function.__doc__.startswith(function.__name__ + "(")


@pytest.mark.parametrize("module_name", [
    "korvale.trace", "korvale.replay", "korvale.scenario", "korvale.scaffold",
    "korvale.suite_hook", "korvale.properties.deadlock", "korvale.faults.drop",
    "korvale.scanner.crewai",
])
def test_native_functions_name_their_module(module_name):
    # Tracebacks, pickling and documentation tools find a function through its __module__.
    module = importlib.import_module(module_name)
    functions = [(name, value) for name, value in vars(module).items()
                 if isinstance(value, types.BuiltinFunctionType)]
    for class_name, cls in vars(module).items():
        if isinstance(cls, type) and cls.__module__ == module_name:
            functions += [(f"{class_name}.{name}", getattr(value, "__func__", value))
                          for name, value in vars(cls).items() if name != "__new__"]
    functions = [(name, f) for name, f in functions if isinstance(f, types.BuiltinFunctionType)]
    assert functions
    imported = {name for name, f in functions
                if f.__module__ and getattr(sys.modules.get(f.__module__), name, None) is f}
    wrong = {name: f.__module__ for name, f in functions
             if f.__module__ != module_name and name not in imported}
    assert wrong == {}
