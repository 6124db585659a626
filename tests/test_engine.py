import re

import pytest
from fakes import FakeChecker, TagFault, contents, never_says

from korvale.adapters.raw import RawAgent
from korvale.engine import SimulationEngine
from korvale.scenario import ScenarioConfig
from korvale.trace import Trace


def make_scenario(names=("a", "b", "c"), **fields) -> ScenarioConfig:
    fields.setdefault("turns", 4)
    fields.setdefault("runs", 1)
    return ScenarioConfig(name="demo", agents=[{"name": name} for name in names], **fields)


def recorder(name: str, inbox: list):
    """An agent that keeps every message it receives and answers "{name}@{turn}"."""

    def handler(message, state):
        inbox.append(dict(message))
        return f"{name}@{message['turn']}"

    return RawAgent(name, handler)


def run_once(agents, **fields) -> Trace:
    names = [agent.name for agent in agents]
    (trace,) = SimulationEngine(agents, make_scenario(names, **fields)).run()
    return trace


class TestTurns:
    def test_round_robin_with_reply_to_next_agent(self):
        inboxes = {name: [] for name in "abc"}
        agents = [recorder(name, inboxes[name]) for name in "abc"]
        trace = run_once(agents, turns=7)
        pairs = [(e.turn, e.agent, e.data["sender"], e.data["receiver"]) for e in trace.get_messages()]
        assert pairs == [
            (1, "a", "a", "b"), (2, "b", "b", "c"), (3, "c", "c", "a"), (4, "a", "a", "b"),
            (5, "b", "b", "c"), (6, "c", "c", "a"), (7, "a", "a", "b"),
        ]
        assert contents(trace) == ["a@1", "b@2", "c@3", "a@4", "b@5", "c@6", "a@7"]

    def test_each_agent_receives_the_latest_message_addressed_to_it(self):
        inboxes = {name: [] for name in "abc"}
        agents = [recorder(name, inboxes[name]) for name in "abc"]
        run_once(agents, turns=7)
        kick_off = {"turn": 1, "sender": "user", "receiver": "a", "content": "demo", "metadata": {}}
        assert inboxes["a"] == [
            kick_off,
            {"turn": 4, "sender": "c", "receiver": "a", "content": "c@3", "metadata": {}},
            {"turn": 7, "sender": "c", "receiver": "a", "content": "c@6", "metadata": {}},
        ]
        assert [(m["turn"], m["sender"], m["content"]) for m in inboxes["b"]] == [
            (2, "a", "a@1"), (5, "a", "a@4"),
        ]

    def test_a_single_agent_answers_itself(self):
        inbox = []
        trace = run_once([recorder("solo", inbox)], turns=3)
        assert [m["content"] for m in inbox] == ["demo", "solo@1", "solo@2"]
        assert {e.data["receiver"] for e in trace.get_messages()} == {"solo"}

    def test_changes_an_agent_makes_to_its_message_do_not_reach_the_trace(self):
        def vandal(message, state):
            message["metadata"]["scribbled"] = True
            return "fine"

        trace = run_once([RawAgent("a", vandal), RawAgent("b", vandal)], turns=3)
        assert [e.data["metadata"] for e in trace.get_messages()] == [{}, {}, {}]

    @pytest.mark.parametrize("turns", [0, -2])
    def test_no_turns_give_empty_traces(self, turns):
        assert len(run_once([recorder("a", [])], turns=turns)) == 0

    @pytest.mark.parametrize("reply", [None, 42, ["text"]])
    def test_a_reply_that_is_not_text_is_refused(self, reply):
        agents = [RawAgent("a", lambda m, s: "ok"), RawAgent("b", lambda m, s: reply)]
        with pytest.raises(TypeError) as caught:
            run_once(agents)
        assert str(caught.value) == f"step() returned {type(reply).__name__}; it must return text"
        assert caught.value.__notes__ == ["while agent 'b' took turn 2 in run 1"]

    def test_an_error_raised_by_an_agent_names_agent_turn_and_run(self):
        def broken(message, state):
            raise RuntimeError("model offline")

        with pytest.raises(RuntimeError, match="model offline") as caught:
            run_once([RawAgent("a", lambda m, s: "hi"), RawAgent("b", broken)])
        assert caught.value.__notes__ == ["while agent 'b' took turn 2 in run 1"]


class TestState:
    @staticmethod
    def counter(message, state):
        state["seen"] = state.get("seen", 0) + 1
        state.setdefault("log", []).append(message["turn"])
        return "counted"

    def test_a_snapshot_follows_each_message_of_an_agent_with_state(self):
        agents = [RawAgent("a", self.counter, {"seen": 0}), RawAgent("b", self.counter)]
        trace = run_once(agents, turns=4)
        kinds = [(e.turn, e.agent, e.type) for e in trace.events]
        assert kinds == [
            (1, "a", "message"), (1, "a", "state_change"), (2, "b", "message"),
            (2, "b", "state_change"), (3, "a", "message"), (3, "a", "state_change"),
            (4, "b", "message"), (4, "b", "state_change"),
        ]
        states = [e.data for e in trace.events if e.type == "state_change"]
        assert states == [
            {"state": {"seen": 1, "log": [1]}}, {"state": {"seen": 1, "log": [2]}},
            {"state": {"seen": 2, "log": [1, 3]}}, {"state": {"seen": 2, "log": [2, 4]}},
        ]

    def test_every_run_starts_from_the_initial_state(self):
        agent = RawAgent("a", self.counter, {"seen": 10})
        engine = SimulationEngine([agent], make_scenario(["a"], turns=2, runs=3))
        for trace in engine.run():
            states = [e.data["state"]["seen"] for e in trace.events if e.type == "state_change"]
            assert states == [11, 12]

    def test_an_adapter_without_state_records_messages_only(self):
        class Stateless:
            name = "plain"

            def reset(self):
                pass

            def step(self, message):
                return "hello"

        trace = run_once([Stateless()], turns=2)
        assert [e.type for e in trace.events] == ["message", "message"]


class TestFaults:
    @pytest.fixture(autouse=True)
    def faults(self, registered):
        registered(TagFault("tag"))
        registered(TagFault("mark"))

    def test_a_fault_hits_its_target_at_its_turn_only(self):
        inbox = []
        agents = [recorder("a", []), recorder("b", inbox), recorder("c", [])]
        inject = [{"at_turn": 4, "action": "tag", "target": "a"},
                  {"at_turn": 2, "action": "tag", "target": "a"}]
        trace = run_once(agents, turns=6, inject=inject)
        assert contents(trace) == ["a@1", "b@2", "c@3", "a@4 <tag>", "b@5", "c@6"]
        assert [e.data["metadata"] for e in trace.get_messages()][3] == {"_tag": True}
        # The receiver gets the faulted message, marker included.
        assert inbox[1]["content"] == "a@4 <tag>"
        assert inbox[1]["metadata"] == {"_tag": True}

    def test_faults_of_one_turn_apply_in_file_order(self):
        inject = [{"at_turn": 1, "action": "mark", "target": "a", "params": {"tag": "first"}},
                  {"at_turn": 1, "action": "tag", "target": "a", "params": {"tag": "second"}}]
        trace = run_once([recorder("a", []), recorder("b", [])], turns=1, inject=inject)
        assert contents(trace) == ["a@1 first second"]
        assert trace.get_messages()[0].data["metadata"] == {"_mark": True, "_tag": True}


    def test_an_error_raised_by_a_fault_names_the_entry(self):
        inject = [{"at_turn": 2, "action": "tag", "target": "b", "params": {"tag": 7}}]
        with pytest.raises(TypeError) as caught:
            run_once([recorder("a", []), recorder("b", [])], inject=inject)
        assert caught.value.__notes__ == [
            "while applying fault 'tag' (inject entry 1) to agent 'b' at turn 2 in run 1"
        ]


class TestJudging:
    def test_summary_counts_passes_failures_and_details_per_run(self, registered):
        registered(never_says("oops"))
        runs = iter(["fine", "oops", "fine", "oops oops"])

        def flaky(message, state):
            if message["turn"] == 1:
                return next(runs)
            return "steady"

        scenario = make_scenario(["a", "b"], turns=2, runs=4,
                                 assertions=[{"name": "never_says_oops"}])
        engine = SimulationEngine([RawAgent("a", flaky), RawAgent("b", flaky)], scenario)
        summary = engine.summarize(engine.run())
        stats = summary.property_results["never_says_oops"]
        assert (stats.passes, stats.failures, stats.pass_rate) == (2, 2, 0.5)
        assert stats.failure_details == ["run 2: 'oops' said at turn 1", "run 4: 'oops' said at turn 1"]
        assert summary.runs == 4
        assert not summary.all_passed

    def test_each_assertion_gets_its_own_params_and_entry(self, registered):
        seen = []

        def verdict(trace, params):
            seen.append(params)
            return None if params["ok"] else "not ok"

        registered(FakeChecker("flag", verdict))
        registered(never_says("zzz"))
        assertions = [{"name": "flag", "params": {"ok": True}}, {"name": "never_says_zzz"},
                      {"name": "flag", "params": {"ok": False}}]
        engine = SimulationEngine([recorder("a", [])], make_scenario(["a"], assertions=assertions))
        summary = engine.summarize(engine.run())
        assert list(summary.property_results) == ["flag", "never_says_zzz", "flag #2"]
        assert [s.pass_rate for s in summary.property_results.values()] == [1.0, 1.0, 0.0]
        assert seen == [{"ok": True}, {"ok": False}]

    def test_runs_are_judged_once_and_reported_as_they_end(self, registered):
        judged = []
        registered(FakeChecker("count", lambda trace, params: judged.append(trace)))
        engine = SimulationEngine([recorder("a", [])],
                                  make_scenario(["a"], runs=3, assertions=[{"name": "count"}]))
        reported = []
        traces = engine.run(on_run=lambda number, trace, results: reported.append(
            (number, trace, [r.passed for r in results])))
        engine.summarize(traces)
        assert judged == traces
        assert reported == [(n, t, [True]) for n, t in zip([1, 2, 3], traces)]

    def test_traces_from_elsewhere_are_judged_by_summarize(self, registered):
        registered(never_says("x"))
        engine = SimulationEngine([recorder("a", [])],
                                  make_scenario(["a"], assertions=[{"name": "never_says_x"}]))
        from tracekit import says
        summary = engine.summarize([says("ok"), says("x marks")])
        stats = summary.property_results["never_says_x"]
        assert (stats.passes, stats.failures) == (1, 1)
        assert stats.failure_details == ["run 2: 'x' said at turn 1"]

    def test_a_checker_error_in_summarize_keeps_its_own_context(self, registered):
        def verdict(trace, params):
            try:
                raise KeyError("inner")
            except KeyError:
                raise ValueError("outer")

        registered(FakeChecker("boom", verdict))
        engine = SimulationEngine([recorder("a", [])],
                                  make_scenario(["a"], assertions=[{"name": "boom"}]))
        from tracekit import says
        with pytest.raises(ValueError) as caught:
            engine.summarize([says("ok")], [7])
        assert caught.value.__notes__ == ["while judging assertion 'boom' in run 7"]
        assert repr(caught.value.__context__) == "KeyError('inner')"

    def test_without_assertions_the_summary_is_empty(self):
        engine = SimulationEngine([recorder("a", [])], make_scenario(["a"], runs=2))
        summary = engine.summarize(engine.run())
        assert summary.property_results == {}
        assert summary.all_passed


    def test_an_error_raised_by_a_checker_names_the_assertion_and_run(self):
        scenario = make_scenario(["a"], assertions=[{"name": "no_deadlock", "params": {"lookback": "4"}}])
        with pytest.raises(TypeError) as caught:
            SimulationEngine([recorder("a", [])], scenario).run()
        assert caught.value.__notes__ == ["while judging assertion 'no_deadlock' in run 1"]

    def test_the_built_in_checkers_judge_engine_traces(self):
        stuck = RawAgent("a", lambda message, state: "waiting")
        scenario = make_scenario(["a"], turns=5, runs=2, assertions=[{"name": "no_deadlock"}])
        engine = SimulationEngine([stuck], scenario)
        stats = engine.summarize(engine.run()).property_results["no_deadlock"]
        assert stats.pass_rate == 0.0
        assert stats.failure_details[1] == (
            "run 2: Deadlock detected: last 4 messages all contain 'waiting'."
        )


class TestRefusals:
    def test_no_agents(self):
        with pytest.raises(ValueError, match=r"No agents to run for scenario 'demo': .*\['a', 'b'\]"):
            SimulationEngine([], make_scenario(["a", "b"]))

    @pytest.mark.parametrize("runs", [0, -1])
    def test_no_runs(self, runs):
        with pytest.raises(ValueError, match=f"runs must be at least 1, got {runs}"):
            SimulationEngine([recorder("a", [])], make_scenario(["a"], runs=runs))

    @pytest.mark.parametrize("agent, missing", [
        (object(), "a text 'name', step, reset"),
        (RawAgent, "a text 'name'"),
    ])
    def test_objects_that_are_not_adapters(self, agent, missing):
        with pytest.raises(TypeError, match=f"Agent #2 .* is not an agent adapter: it lacks {missing}$"):
            SimulationEngine([recorder("a", []), agent], make_scenario(["a", "b"]))


class TestOneRunAtATime:
    @staticmethod
    def broken_in_run(run: int):
        """A handler that raises at turn 2 of run `run` and answers otherwise."""
        kick_offs = []

        def handler(message, state):
            if message["sender"] == "user":
                kick_offs.append(message)
            if len(kick_offs) == run and message["turn"] == 2:
                raise RuntimeError("model offline")
            return f"ok {message['turn']}"

        return handler

    def test_an_agent_error_ends_its_run_only_and_keeps_the_turns_before_it(self):
        handler = self.broken_in_run(2)
        agents = [RawAgent("a", handler), RawAgent("b", handler)]
        engine = SimulationEngine(agents, make_scenario(["a", "b"], runs=3, turns=3,
                                                        assertions=[{"name": "no_deadlock"}]))
        outcomes = [engine.run_one(number) for number in (1, 2, 3)]
        assert [(o.number, o.complete, o.results is None) for o in outcomes] == [
            (1, True, False), (2, False, True), (3, True, False)]
        failed = outcomes[1]
        assert str(failed.error) == "model offline"
        assert failed.context == "while agent 'b' took turn 2"
        assert contents(failed.trace) == ["ok 1"]
        summary = engine.summarize([outcomes[0].trace, outcomes[2].trace], [1, 3])
        assert summary.property_results["no_deadlock"].passes == 2

    def test_run_raises_what_run_one_keeps(self):
        def broken(message, state):
            raise RuntimeError("model offline")

        with pytest.raises(RuntimeError, match="model offline"):
            SimulationEngine([RawAgent("a", broken)], make_scenario(["a"])).run()

    def test_a_checker_error_leaves_a_complete_unjudged_trace(self):
        scenario = make_scenario(["a"], assertions=[{"name": "no_deadlock",
                                                     "params": {"lookback": "4"}}])
        outcome = SimulationEngine([recorder("a", [])], scenario).run_one(1)
        assert (outcome.complete, outcome.results) == (True, None)
        assert isinstance(outcome.error, TypeError)
        assert len(outcome.trace.get_messages()) == 4

    def test_failure_details_carry_the_given_run_numbers(self, registered):
        registered(never_says("a@1"))
        engine = SimulationEngine([recorder("a", [])],
                                  make_scenario(["a"], assertions=[{"name": "never_says_a@1"}]))
        trace = engine.run_one(1).trace
        stats = engine.summarize([trace], [4]).property_results["never_says_a@1"]
        assert stats.failure_details == ["run 4: 'a@1' said at turn 1"]


def test_skipped_checks_pass_and_are_counted():
    scenario = make_scenario(["a"], runs=2, assertions=[{"name": "echo_loop"},
                                                        {"name": "no_deadlock"}])
    engine = SimulationEngine([recorder("a", [])], scenario)
    results = engine.summarize(engine.run()).property_results
    echo, deadlock = results["echo_loop"], results["no_deadlock"]
    assert (echo.passes, echo.skipped, echo.pass_rate) == (2, 2, 1.0)
    assert echo.skip_details == ["run 1: No agent specified; check skipped.",
                                 "run 2: No agent specified; check skipped."]
    assert (deadlock.passes, deadlock.skipped) == (2, 0)


def test_every_unknown_checker_and_action_is_named_at_once(registered):
    from korvale.faults.base import registry as faults
    from korvale.properties.base import registry as properties

    registered(TagFault("tag"))
    calls = []
    scenario = make_scenario(["a"], assertions=[{"name": "no_deadlok"}, {"name": "no_deadlock"},
                                                {"name": "telepathy"}],
                             inject=[{"at_turn": 1, "action": "tga", "target": "a"}])
    with pytest.raises(ValueError) as caught:
        SimulationEngine([recorder("a", calls)], scenario)
    assert str(caught.value) == (
        "Scenario 'demo' names what korvale does not know:\n"
        "  assertion 1: unknown property checker 'no_deadlok'; did you mean 'no_deadlock'?\n"
        "  assertion 3: unknown property checker 'telepathy'; known: "
        f"{', '.join(properties.names())}\n"
        "  inject entry 1: unknown fault action 'tga'; did you mean 'tag'?")
    assert "tag" in faults.names() and calls == []


class TestRunByRun:
    @staticmethod
    def broken_in(runs: set[int]):
        """A handler that raises at turn 2 of the given runs."""
        kick_offs = []

        def handler(message, state):
            if message["sender"] == "user":
                kick_offs.append(message)
            if len(kick_offs) in runs and message["turn"] == 2:
                raise RuntimeError("model offline")
            return f"ok {message['turn']}"

        return handler

    def test_only_verdicts_are_kept_and_each_trace_goes_before_the_next_run(self, registered):
        import gc
        import weakref

        earlier = []

        def verdict(trace, params):
            gc.collect()
            alive = [ref for ref in earlier if ref() is not None]
            earlier.append(weakref.ref(trace))
            return f"{len(alive)} earlier traces alive" if alive else None

        registered(FakeChecker("alone", verdict))
        handler = self.broken_in({2})
        engine = SimulationEngine([RawAgent("a", handler), RawAgent("b", handler)],
                                  make_scenario(["a", "b"], runs=4, assertions=[{"name": "alone"}]))
        seen = []
        summary = engine.run_judged(on_run=lambda outcome: seen.append(
            (outcome.number, len(outcome.trace.get_messages()))))
        assert seen == [(1, 4), (2, 1), (3, 4), (4, 4)]
        stats = summary.property_results["alone"]
        assert (summary.runs, stats.passes, stats.failure_details) == (3, 3, [])
        ((stopped),) = summary.stopped
        assert (stopped.number, stopped.complete) == (2, False)
        assert re.fullmatch(r"RuntimeError: model offline \[.*test_engine\.py, line \d+\] "
                            r"\(while agent 'b' took turn 2\)", stopped.error)
        assert "in handler" in stopped.frames and "raise RuntimeError" in stopped.frames
        assert not summary.all_passed

    def test_a_checker_error_leaves_the_run_complete_and_unjudged(self):
        scenario = make_scenario(["a"], runs=2, assertions=[{"name": "no_deadlock",
                                                             "params": {"lookback": "4"}}])
        summary = SimulationEngine([recorder("a", [])], scenario).run_judged()
        assert summary.runs == 0
        assert [(s.number, s.complete) for s in summary.stopped] == [(1, True), (2, True)]
        assert summary.stopped[0].error.endswith("(while judging assertion 'no_deadlock')")
        assert summary.stopped[0].frames == ""


class TestIdleFaults:
    @pytest.fixture(autouse=True)
    def faults(self, registered):
        registered(TagFault("tag"))

    @pytest.mark.parametrize("at_turn, target, turns, reason", [
        (4, "a", 6, None),
        (6, "c", 6, None),
        (9, "a", 6, "a run has 6 turns"),
        (2, "a", 1, "a run has 1 turn"),
        (1, "a", 0, "a run has no turns"),
        (0, "a", 6, "turns count from 1"),
        (-3, "a", 6, "turns count from 1"),
        (2, "a", 6, "'b' acts at turn 2, as the agents take turns in the order 'a', 'b', 'c'"),
    ])
    def test_faults_that_can_never_fire(self, at_turn, target, turns, reason):
        scenario = make_scenario(["a", "b", "c"], turns=turns,
                                 inject=[{"at_turn": at_turn, "action": "tag", "target": target}])
        engine = SimulationEngine([recorder(name, []) for name in "abc"], scenario)
        expected = [] if reason is None else [
            f"inject entry 1 (tag on '{target}' at turn {at_turn}) can never fire: {reason}"]
        assert engine.idle_faults() == expected
        tagged = [e.turn for e in engine.run()[0].get_messages() if "<tag>" in e.data["content"]]
        assert tagged == ([] if reason else [at_turn])

    def test_the_rotation_is_that_of_the_agents_that_run(self):
        scenario = make_scenario(["a", "b", "c"],
                                 inject=[{"at_turn": 2, "action": "tag", "target": "b"}])
        engine = SimulationEngine([recorder("a", []), recorder("c", [])], scenario)
        assert engine.idle_faults() == [
            "inject entry 1 (tag on 'b' at turn 2) can never fire: 'c' acts at turn 2, as the "
            "agents take turns in the order 'a', 'c'"]
