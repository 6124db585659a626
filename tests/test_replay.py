import logging

import pytest
from fakes import FakeChecker, never_says
from tracekit import message, state, trace_of

import korvale.replay
from korvale.replay import ReplayEngine
from korvale.scenario import ScenarioConfig
from korvale.trace import Trace


class SpyTrace(Trace):
    """Remembers the turns it was asked to snapshot."""

    __slots__ = ("snapshots",)

    def __init__(self, events=()):
        super().__init__(events)
        self.snapshots = []

    def snapshot(self, turn):
        self.snapshots.append(turn)
        return super().snapshot(turn)


@pytest.fixture
def recorded() -> SpyTrace:
    return SpyTrace(message(turn, f"step {turn}", sender="a") for turn in range(1, 6))


def scenario_with(*assertions) -> ScenarioConfig:
    return ScenarioConfig(name="replayed", agents=[{"name": "a"}], assertions=list(assertions))


@pytest.fixture
def last_turn(registered):
    """A checker `last_turn` whose details name the last message turn it saw."""
    seen = FakeChecker("last_turn", lambda trace, params: f"{params.get('tag', '')}"
                       f"{max((e.turn for e in trace.get_messages()), default=None)}")
    return registered(seen)


class TestTurns:
    @pytest.mark.parametrize("arguments", [(), (None,)])
    def test_the_whole_trace_without_snapshot(self, recorded, last_turn, arguments):
        (result,) = ReplayEngine(recorded, scenario_with({"name": "last_turn"})).replay(*arguments)
        assert result.details == "5"
        assert recorded.snapshots == []

    @pytest.mark.parametrize("turn, snapshot, seen", [
        (0, 0, "None"), (3, 3, "3"), (2.9, 2, "2"), (-1.5, -1, "None"), (True, 1, "1"),
    ])
    def test_a_turn_cuts_the_trace_through_snapshot(self, recorded, last_turn, turn, snapshot, seen):
        engine = ReplayEngine(recorded, scenario_with({"name": "last_turn"}))
        (result,) = engine.replay(turn)
        assert recorded.snapshots == [snapshot]
        assert type(recorded.snapshots[0]) is int
        assert result.details == seen
        assert engine.trace is recorded

    @pytest.mark.parametrize("turn", ["3", [3], 1j])
    def test_a_turn_that_is_no_number_is_refused_before_any_check(self, recorded, registered, turn):
        checked = []
        registered(FakeChecker("spy", lambda trace, params: checked.append(trace)))
        with pytest.raises(TypeError, match="up_to_turn must be an integer"):
            ReplayEngine(recorded, scenario_with({"name": "spy"})).replay(turn)
        assert checked == [] and recorded.snapshots == []


class TestAssertions:
    def test_results_in_assertion_order_with_own_params(self, recorded, last_turn):
        engine = ReplayEngine(recorded, scenario_with(
            {"name": "last_turn", "params": {"tag": "first:"}}, {"name": "no_deadlock"},
            {"name": "last_turn", "params": {"tag": "second:"}},
        ))
        results = engine.replay()
        assert [(r.property_name, r.details) for r in results] == [
            ("last_turn", "first:5"), ("no_deadlock", "No deadlock detected."),
            ("last_turn", "second:5"),
        ]
        assert engine.replay() is not results

    def test_no_assertions_give_an_empty_list(self, recorded):
        assert ReplayEngine(recorded, scenario_with()).replay() == []

    def test_an_unknown_checker_is_skipped_with_a_warning(self, recorded, caplog):
        engine = ReplayEngine(recorded, scenario_with(
            {"name": "no_deadlock"}, {"name": "telepathy"}, {"name": "no_deadlock"}))
        with caplog.at_level(logging.WARNING, logger="korvale.replay"):
            results = engine.replay()
        assert [r.property_name for r in results] == ["no_deadlock", "no_deadlock"]
        (record,) = caplog.records
        assert record.name == "korvale.replay"
        assert record.levelno == logging.WARNING
        assert record.msg == "Skipping unknown property checker during replay: %s"
        assert isinstance(record.args[0], KeyError)
        assert "telepathy" in record.getMessage()

    def test_a_registry_error_other_than_a_missing_key_passes_through(self, recorded, monkeypatch):
        from korvale.properties.base import registry

        def broken(name):
            raise RuntimeError("registry down")

        monkeypatch.setattr(registry, "get", broken)
        with pytest.raises(RuntimeError, match="registry down"):
            ReplayEngine(recorded, scenario_with({"name": "no_deadlock"})).replay()

    def test_a_failing_checker_ends_the_replay(self, recorded, registered):
        def explode(trace, params):
            raise ValueError("checker broke")

        registered(FakeChecker("explode", explode))
        engine = ReplayEngine(recorded, scenario_with(
            {"name": "no_deadlock"}, {"name": "explode"}, {"name": "no_deadlock"}))
        with pytest.raises(ValueError, match="checker broke"):
            engine.replay()

    def test_one_debug_line_per_result(self, recorded, registered, caplog):
        registered(never_says("step 4"))
        engine = ReplayEngine(recorded, scenario_with({"name": "no_deadlock"},
                                                      {"name": "never_says_step 4"}))
        with caplog.at_level(logging.DEBUG, logger="korvale.replay"):
            engine.replay()
        assert [r.getMessage() for r in caplog.records] == [
            "Replay: no_deadlock \u2192 PASS", "Replay: never_says_step 4 \u2192 FAIL",
        ]
        assert all(r.levelno == logging.DEBUG for r in caplog.records)


class TestConstruction:
    def test_keywords_and_the_trace_property(self, recorded):
        scenario = scenario_with()
        engine = ReplayEngine(trace=recorded, scenario=scenario)
        assert engine.trace is recorded
        assert engine._scenario is scenario

    def test_from_jsonl_reads_the_file_and_builds_the_calling_class(self, tmp_path):
        class Custom(ReplayEngine):
            pass

        events = [message(1, "hello", sender="a", receiver="b", metadata={"k": 1}),
                  state(1, "a", {"n": 1}), message(2, "bye", sender="b")]
        path = tmp_path / "run_001.jsonl"
        trace_of(*events).to_jsonl(path)
        engine = Custom.from_jsonl(str(path), scenario_with())
        assert type(engine) is Custom
        assert [e.to_dict() for e in engine.trace.events] == [e.to_dict() for e in events]

    def test_from_jsonl_hands_the_path_on_unchanged(self, monkeypatch):
        given = []

        class FakeTrace:
            @classmethod
            def from_jsonl(cls, path):
                given.append(path)
                return "loaded"

        monkeypatch.setattr(korvale.replay, "Trace", FakeTrace)
        path = object()
        assert ReplayEngine.from_jsonl(path, scenario_with()).trace == "loaded"
        assert given == [path]

    def test_from_jsonl_errors_pass_through(self, tmp_path):
        with pytest.raises(FileNotFoundError):
            ReplayEngine.from_jsonl(tmp_path / "missing.jsonl", scenario_with())
        bad = tmp_path / "bad.jsonl"
        bad.write_text("{not json\n")
        with pytest.raises(ValueError, match="bad.jsonl, line 1"):
            ReplayEngine.from_jsonl(bad, scenario_with())

    def test_module_surface(self):
        assert korvale.replay.logger is logging.getLogger("korvale.replay")
        assert ReplayEngine.__mro__[1:] == (object,)
        assert ReplayEngine.__doc__.startswith(
            "Re-run property checks against a previously recorded trace.")
        assert ReplayEngine.from_jsonl.__doc__.startswith(
            "Load a trace from a JSONL file and prepare it for replay.")
        assert ReplayEngine.trace.__doc__ == "The underlying recorded trace."
        assert ReplayEngine.replay.__doc__.startswith(
            "Execute all declared property checks against the recorded trace.")
