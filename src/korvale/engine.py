"""The simulation engine: runs a scenario's agents turn by turn, applies its faults, records each
run as a trace, judges every run against the scenario's assertions and sums the verdicts up."""

from __future__ import annotations

import copy
from dataclasses import dataclass, field
from typing import Any, Callable, Iterable, Sequence

import korvale.faults  # noqa: F401  (fills the fault registry)
import korvale.properties  # noqa: F401  (fills the property registry)
from korvale.agent import Message
from korvale.awaiting import RunLoop, not_a_reply
from korvale.faults.base import registry as fault_registry
from korvale.properties.base import PropertyResult
from korvale.properties.base import registry as property_registry
from korvale.run_report import describe_error, frames_text, plural
from korvale.trace import MESSAGE, STATE_CHANGE, Trace, TraceEvent

KICK_OFF_SENDER = "user"
# How a checker says that it judged nothing: it passes with a details text ending so.
SKIPPED_SUFFIX = "check skipped."

RunCallback = Callable[[int, Trace, list[PropertyResult]], None]


@dataclass
class PropertyStats:
    """How one assertion fared over the judged runs. A skipped check counts as a pass and is
    also counted in `skipped`."""

    passes: int = 0
    failures: int = 0
    failure_details: list[str] = field(default_factory=list)
    skipped: int = 0
    skip_details: list[str] = field(default_factory=list)

    @property
    def runs(self) -> int:
        return self.passes + self.failures

    @property
    def pass_rate(self) -> float:
        # With nothing judged there is no evidence of a pass.
        return self.passes / self.runs if self.runs else 0.0


@dataclass
class RunOutcome:
    """One run: its trace, partial (`complete` false) when an agent or a fault raised; the
    verdicts, or None when an error stopped the run before it was judged; that error, and
    `context`, what the run was doing when it arose ("while agent 'b' took turn 2")."""

    number: int
    trace: Trace
    results: list[PropertyResult] | None
    error: BaseException | None = None
    complete: bool = True
    context: str | None = None


@dataclass
class StoppedRun:
    """A run that an error stopped before it was judged, kept as text only (an error holds its
    frames, and they the run's trace): the error with what the run was doing, without the run
    number, so that runs stopped alike read alike; the user's own frames where it arose."""

    number: int
    error: str
    frames: str = ""
    complete: bool = False


@dataclass
class RunSummary:
    """Statistics per assertion, keyed by checker name ("name #2" for a second assertion of the
    same checker), in assertion order; `runs` counts the judged runs, `stopped` the runs an
    error stopped."""

    property_results: dict[str, PropertyStats]
    runs: int
    stopped: list[StoppedRun] = field(default_factory=list)

    @property
    def all_passed(self) -> bool:
        return not self.stopped and all(
            stats.pass_rate == 1.0 for stats in self.property_results.values())

    def count(self, outcome: RunOutcome) -> None:
        """Adds one run's verdicts, or the error that stopped it. Nothing of its trace is kept."""
        if outcome.results is None:
            self.stopped.append(StoppedRun(
                number=outcome.number, complete=outcome.complete,
                error=describe_error(outcome.error, outcome.context) if outcome.error else "",
                frames=frames_text(outcome.error) if outcome.error else ""))
            return
        self.runs += 1
        for stats, result in zip(self.property_results.values(), outcome.results):
            _count(stats, result, outcome.number)


@dataclass(frozen=True)
class _Assertion:
    key: str
    checker: Any
    params: dict


@dataclass(frozen=True)
class _Fault:
    at_turn: int
    target: str
    action: str
    injector: Any
    params: dict
    position: int


class _Stopped(Exception):
    """An error raised by an agent, a fault, a checker or the recording of their work, with what
    the run was doing when it arose."""

    def __init__(self, error: BaseException, context: str) -> None:
        super().__init__(context)
        self.error = error
        self.context = context


class _Stage:
    """Turns an error raised inside it into `_Stopped` with the given context."""

    __slots__ = ("context",)

    def __init__(self, context: str) -> None:
        self.context = context

    def __enter__(self) -> None:
        return None

    def __exit__(self, kind: Any, error: Any, traceback: Any) -> bool:
        # Whatever an agent raises stops its run, not the series and its report: sys.exit(), a
        # stray CancelledError, an exception class of its own below BaseException. Only Ctrl-C
        # stops the series.
        if kind is not None and not issubclass(kind, (KeyboardInterrupt, _Stopped)):
            raise _Stopped(error, self.context)
        return False


class SimulationEngine:
    """Drives `agents` (adapters, in declared order) through `scenario`.

    Unknown checkers and fault actions are refused here, before anything runs.
    """

    def __init__(self, agents: Sequence[Any], scenario: Any) -> None:
        self.agents = list(agents)
        self.scenario = scenario
        _require_adapters(self.agents)
        if not self.agents:
            declared = [agent.name for agent in scenario.agents]
            raise ValueError(
                f"No agents to run for scenario '{scenario.name}': the engine was given none "
                f"(declared agents: {declared})"
            )
        if scenario.runs < 1:
            raise ValueError(
                f"Scenario '{scenario.name}': runs must be at least 1, got {scenario.runs}"
            )
        _refuse_unknown_names(scenario)
        self._assertions = _resolve_assertions(scenario)
        self._faults = _resolve_faults(scenario)
        self._faults_at: dict[int, list[_Fault]] = {}
        for fault in self._faults:
            self._faults_at.setdefault(fault.at_turn, []).append(fault)
        # The last run()'s verdicts by id(trace); each entry keeps its trace alive, so ids hold.
        self._judged: dict[int, tuple[Trace, list[PropertyResult]]] = {}
        # One event loop serves every run, made when an agent first answers with an awaitable.
        self._loop = RunLoop()

    def close(self) -> None:
        """Closes the event loop the runs awaited their agents on, if any; `run()` and
        `run_judged()` close it when their runs end, a caller of `run_one` when it is done."""
        self._loop.close()

    def acting_agent(self, turn: int) -> Any:
        """The adapter that acts at `turn`: the agents take turns in declared order."""
        return self.agents[(turn - 1) % len(self.agents)]

    def run(self, on_run: RunCallback | None = None) -> list[Trace]:
        """Simulates `scenario.runs` runs and judges each; returns one trace per run. An error
        raised by an agent, a fault or a checker propagates, with a note saying where it arose.

        `on_run(run_number, trace, results)` is called after each run is judged.
        """
        traces: list[Trace] = []
        self._judged = {}
        try:
            for number in range(1, self.scenario.runs + 1):
                outcome = self.run_one(number)
                if outcome.error is not None:
                    outcome.error.add_note(f"{outcome.context} in run {number}")
                    raise outcome.error
                traces.append(outcome.trace)
                self._judged[id(outcome.trace)] = (outcome.trace, outcome.results)
                if on_run is not None:
                    on_run(number, outcome.trace, outcome.results)
        finally:
            self.close()
        return traces

    def new_summary(self) -> RunSummary:
        """An empty summary of this scenario's assertions, for `RunSummary.count` to fill."""
        return RunSummary(property_results={assertion.key: PropertyStats()
                                            for assertion in self._assertions}, runs=0)

    def run_judged(self, on_run: Callable[[RunOutcome], None] | None = None) -> RunSummary:
        """Simulates and judges the runs one at a time and keeps only their verdicts, so that
        memory holds one run's trace however many runs there are. A run that an error stops is
        counted as stopped and the others go on. `on_run(outcome)` sees each run, trace
        included, before its trace is let go."""
        summary = self.new_summary()
        try:
            for number in range(1, self.scenario.runs + 1):
                outcome = self.run_one(number)
                summary.count(outcome)
                if on_run is not None:
                    on_run(outcome)
                del outcome  # else this run's trace lives on through the next run
        finally:
            self.close()
        return summary

    def run_one(self, number: int, trace: Trace | None = None) -> RunOutcome:
        """Simulates and judges run `number`, recording into `trace` (a new one when none is
        given), so that a caller holding it keeps the turns recorded before an interrupt. An
        error raised by an agent, a fault or a checker does not propagate: it is the outcome's
        `error`, with its `context`, and the trace recorded up to it is kept. Interrupts
        (Ctrl-C) propagate."""
        trace = Trace() if trace is None else trace
        try:
            self._simulate(trace)
        except _Stopped as stop:
            return RunOutcome(number=number, trace=trace, results=None, error=stop.error,
                              complete=False, context=stop.context)
        try:
            results = self._judge(trace)
        except _Stopped as stop:
            return RunOutcome(number=number, trace=trace, results=None, error=stop.error,
                              context=stop.context)
        return RunOutcome(number=number, trace=trace, results=results)

    def summarize(self, traces: Sequence[Trace],
                  run_numbers: Sequence[int] | None = None) -> RunSummary:
        """Statistics per assertion over `traces`; run numbers count from 1 in list order unless
        `run_numbers` gives them.

        Traces that `run()` produced are not judged again."""
        summary = self.new_summary()
        numbers = run_numbers if run_numbers is not None else range(1, len(traces) + 1)
        for number, trace in zip(numbers, traces):
            summary.count(RunOutcome(number=number, trace=trace,
                                     results=self._results_of(trace, number)))
        return summary

    def idle_faults(self) -> list[str]:
        """One text per inject entry that can never fire: its turn lies outside every run, or
        its target is not the agent that acts at that turn."""
        turns = self.scenario.turns
        order = ", ".join(f"'{agent.name}'" for agent in self.agents)
        texts = []
        for fault in self._faults:
            if fault.at_turn < 1:
                reason = "turns count from 1"
            elif fault.at_turn > turns:
                reason = f"a run has {plural(turns, 'turn') if turns > 0 else 'no turns'}"
            elif self.acting_agent(fault.at_turn).name != fault.target:
                acting = self.acting_agent(fault.at_turn).name
                reason = (f"'{acting}' acts at turn {fault.at_turn}, as the agents take turns "
                          f"in the order {order}")
            else:
                continue
            texts.append(f"inject entry {fault.position} ({fault.action} on '{fault.target}' at "
                         f"turn {fault.at_turn}) can never fire: {reason}")
        return texts

    def _results_of(self, trace: Trace, number: int) -> list[PropertyResult]:
        judged = self._judged.get(id(trace))
        if judged is not None and judged[0] is trace:
            return judged[1]
        try:
            return self._judge(trace)
        except _Stopped as stop:
            error, context = stop.error, stop.context
        # Raised out here, the error keeps the context of its own.
        error.add_note(f"{context} in run {number}")
        raise error

    def _simulate(self, trace: Trace) -> None:
        """Records the run into `trace` as it goes, so an error leaves the turns before it.
        Awaitables the agents answer with are awaited on the engine's event loop; what the run
        leaves pending there is cancelled as it ends."""
        try:
            self._take_turns(trace, self._loop)
        finally:
            with _Stage("while cancelling what the run left pending"):
                self._loop.end_run()

    def _take_turns(self, trace: Trace, loop: RunLoop) -> None:
        for agent in self.agents:
            with _Stage(f"while agent '{agent.name}' was reset"):
                loop.settle(agent.reset())
        count = len(self.agents)
        inbox: list[dict | None] = [None] * count
        for turn in range(1, self.scenario.turns + 1):
            position = (turn - 1) % count
            agent = self.agents[position]
            receiver = self.agents[(position + 1) % count]
            incoming = inbox[position] or self._kick_off(agent)
            with _Stage(f"while agent '{agent.name}' took turn {turn}"):
                reply = self._step(agent, incoming, turn, loop)
            message = Message(sender=agent.name, receiver=receiver.name, content=reply, turn=turn)
            message = self._inject(message, turn)
            with _Stage(f"while recording turn {turn}"):
                inbox[(position + 1) % count] = self._record(trace, agent, message, turn)

    def _kick_off(self, agent: Any) -> dict:
        return {"sender": KICK_OFF_SENDER, "receiver": agent.name, "content": self.scenario.name,
                "metadata": {}}

    @staticmethod
    def _step(agent: Any, incoming: dict, turn: int, loop: RunLoop) -> str:
        # The agent gets its own copy, so nothing it does to the message reaches the trace.
        message = {"turn": turn, **copy.deepcopy(incoming)}
        reply = agent.step(message)
        if not isinstance(reply, str):
            reply = loop.settle(reply)
            if not isinstance(reply, str):
                raise TypeError(not_a_reply(reply))
        return reply

    def _inject(self, message: Message, turn: int) -> Message:
        for fault in self._faults_at.get(turn, ()):
            if fault.target != message.sender:
                continue
            with _Stage(f"while applying fault '{fault.action}' (inject entry {fault.position}) "
                        f"to agent '{fault.target}' at turn {turn}"):
                message = fault.injector.apply(message, fault.params)
        return message

    @staticmethod
    def _record(trace: Trace, agent: Any, message: Message, turn: int) -> dict:
        """Adds the message, and a copy of the agent's state when it keeps one; returns the
        message as delivered."""
        delivered = {
            "sender": message.sender,
            "receiver": message.receiver,
            "content": message.content,
            "metadata": message.metadata,
        }
        trace.add(TraceEvent(turn=turn, agent=agent.name, type=MESSAGE, data=delivered))
        state = getattr(agent, "state", None)
        if isinstance(state, dict):
            snapshot = {"state": copy.deepcopy(state)}
            trace.add(TraceEvent(turn=turn, agent=agent.name, type=STATE_CHANGE, data=snapshot))
        return delivered

    def _judge(self, trace: Trace) -> list[PropertyResult]:
        results = []
        for assertion in self._assertions:
            with _Stage(f"while judging assertion '{assertion.key}'"):
                results.append(assertion.checker.check(trace, self.scenario, assertion.params))
        return results


def _count(entry: PropertyStats, result: PropertyResult, number: int) -> None:
    if result.passed:
        entry.passes += 1
        if isinstance(result.details, str) and result.details.endswith(SKIPPED_SUFFIX):
            entry.skipped += 1
            entry.skip_details.append(f"run {number}: {result.details}")
    else:
        entry.failures += 1
        entry.failure_details.append(f"run {number}: {result.details}")


def _require_adapters(agents: list[Any]) -> None:
    for position, agent in enumerate(agents, start=1):
        missing = [name for name in ("step", "reset") if not callable(getattr(agent, name, None))]
        if not isinstance(getattr(agent, "name", None), str):
            missing.insert(0, "a text 'name'")
        if missing:
            raise TypeError(
                f"Agent #{position} ({type(agent).__name__}) is not an agent adapter: it lacks "
                f"{', '.join(missing)}"
            )


def unknown_names(assertions: Iterable[tuple[str, Any]],
                  faults: Iterable[tuple[str, Any]]) -> list[tuple[str, str]]:
    """(where, text) for each checker name and fault action that nothing registered has; the
    pairs given are (where, name) in the caller's own terms of place."""
    from korvale.texts import cut
    from korvale.texts import hint

    problems = []
    for kind, registry, known, entries in (
            ("property checker", property_registry, property_registry.names(), assertions),
            ("fault action", fault_registry, fault_registry.actions(), faults)):
        for where, name in entries:
            if isinstance(name, str) and name not in registry:
                problems.append((where, f"unknown {kind} '{cut(name, 60)}'; {hint(name, known)}"))
    return problems


def _refuse_unknown_names(scenario: Any) -> None:
    problems = unknown_names(
        [(f"assertion {n}", entry.name) for n, entry in enumerate(scenario.assertions, start=1)],
        [(f"inject entry {n}", entry.action) for n, entry in enumerate(scenario.inject, start=1)])
    if problems:
        lines = "".join(f"\n  {where}: {text}" for where, text in problems)
        raise ValueError(f"Scenario '{scenario.name}' names what korvale does not know:{lines}")


def _resolve_assertions(scenario: Any) -> list[_Assertion]:
    assertions = []
    seen: dict[str, int] = {}
    for assertion in scenario.assertions:
        seen[assertion.name] = seen.get(assertion.name, 0) + 1
        occurrence = seen[assertion.name]
        key = assertion.name if occurrence == 1 else f"{assertion.name} #{occurrence}"
        checker = property_registry.get(assertion.name)
        assertions.append(_Assertion(key=key, checker=checker, params=assertion.params))
    return assertions


def _resolve_faults(scenario: Any) -> list[_Fault]:
    return [_Fault(at_turn=entry.at_turn, target=entry.target, action=entry.action,
                   injector=fault_registry.get(entry.action), params=entry.params,
                   position=position)
            for position, entry in enumerate(scenario.inject, start=1)]
