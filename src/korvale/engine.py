"""The simulation engine: runs a scenario's agents turn by turn, applies its faults, records each
run as a trace, judges every run against the scenario's assertions and sums the verdicts up."""

from __future__ import annotations

import copy
from dataclasses import dataclass, field
from typing import Any, Callable, Sequence

import korvale.faults  # noqa: F401  (fills the fault registry)
import korvale.properties  # noqa: F401  (fills the property registry)
from korvale.agent import Message
from korvale.faults.base import registry as fault_registry
from korvale.properties.base import PropertyResult
from korvale.properties.base import registry as property_registry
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
class RunSummary:
    """Statistics per assertion, keyed by checker name ("name #2" for a second assertion of the
    same checker), in assertion order."""

    property_results: dict[str, PropertyStats]
    runs: int

    @property
    def all_passed(self) -> bool:
        return all(stats.pass_rate == 1.0 for stats in self.property_results.values())


@dataclass
class RunOutcome:
    """One run: its trace, partial (`complete` false) when an agent or a fault raised; the
    verdicts, or None when an error stopped the run before it was judged; and that error."""

    number: int
    trace: Trace
    results: list[PropertyResult] | None
    error: Exception | None = None
    complete: bool = True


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
        self._assertions = _resolve_assertions(scenario)
        self._faults = _resolve_faults(scenario)
        # The last run()'s verdicts by id(trace); each entry keeps its trace alive, so ids hold.
        self._judged: dict[int, tuple[Trace, list[PropertyResult]]] = {}

    def run(self, on_run: RunCallback | None = None) -> list[Trace]:
        """Simulates `scenario.runs` runs and judges each; returns one trace per run.

        `on_run(run_number, trace, results)` is called after each run is judged.
        """
        traces: list[Trace] = []
        self._judged = {}
        for number in range(1, self.scenario.runs + 1):
            outcome = self.run_one(number)
            if outcome.error is not None:
                raise outcome.error
            traces.append(outcome.trace)
            if on_run is not None:
                on_run(number, outcome.trace, outcome.results)
        return traces

    def run_one(self, number: int) -> RunOutcome:
        """Simulates and judges run `number`. An error raised by an agent, a fault or a checker
        does not propagate: it is the outcome's `error`, with a note saying where it arose, and
        the trace recorded up to it is kept. Interrupts (Ctrl-C) propagate."""
        trace = Trace()
        try:
            self._simulate(number, trace)
        except Exception as error:
            return RunOutcome(number=number, trace=trace, results=None, error=error,
                              complete=False)
        try:
            results = self._judge(trace, number)
        except Exception as error:
            return RunOutcome(number=number, trace=trace, results=None, error=error)
        self._judged[id(trace)] = (trace, results)
        return RunOutcome(number=number, trace=trace, results=results)

    def summarize(self, traces: Sequence[Trace],
                  run_numbers: Sequence[int] | None = None) -> RunSummary:
        """Statistics per assertion over `traces`; run numbers count from 1 in list order unless
        `run_numbers` gives them.

        Traces that `run()` or `run_one()` produced are not judged again."""
        stats = {assertion.key: PropertyStats() for assertion in self._assertions}
        numbers = run_numbers if run_numbers is not None else range(1, len(traces) + 1)
        for number, trace in zip(numbers, traces):
            results = self._results_of(trace, number)
            for assertion, result in zip(self._assertions, results):
                _count(stats[assertion.key], result, number)
        return RunSummary(property_results=stats, runs=len(traces))

    def _results_of(self, trace: Trace, number: int) -> list[PropertyResult]:
        judged = self._judged.get(id(trace))
        if judged is not None and judged[0] is trace:
            return judged[1]
        return self._judge(trace, number)

    def _simulate(self, run_number: int, trace: Trace) -> None:
        """Records the run into `trace` as it goes, so an error leaves the turns before it."""
        for agent in self.agents:
            agent.reset()
        count = len(self.agents)
        inbox: list[dict | None] = [None] * count
        for turn in range(1, self.scenario.turns + 1):
            position = (turn - 1) % count
            agent = self.agents[position]
            receiver = self.agents[(position + 1) % count]
            incoming = inbox[position] or self._kick_off(agent)
            reply = self._step(agent, incoming, turn, run_number)
            message = Message(sender=agent.name, receiver=receiver.name, content=reply, turn=turn)
            message = self._inject(message, turn, run_number)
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
            inbox[(position + 1) % count] = delivered

    def _kick_off(self, agent: Any) -> dict:
        return {"sender": KICK_OFF_SENDER, "receiver": agent.name, "content": self.scenario.name,
                "metadata": {}}

    @staticmethod
    def _step(agent: Any, incoming: dict, turn: int, run_number: int) -> str:
        # The agent gets its own copy, so nothing it does to the message reaches the trace.
        message = {"turn": turn, **copy.deepcopy(incoming)}
        try:
            reply = agent.step(message)
        except Exception as error:
            error.add_note(f"while agent '{agent.name}' took turn {turn} of run {run_number}")
            raise
        if not isinstance(reply, str):
            raise TypeError(
                f"Agent '{agent.name}' answered turn {turn} of run {run_number} with "
                f"{type(reply).__name__}; step() must return text"
            )
        return reply

    def _inject(self, message: Message, turn: int, run_number: int) -> Message:
        for fault in self._faults:
            if fault.at_turn != turn or fault.target != message.sender:
                continue
            try:
                message = fault.injector.apply(message, fault.params)
            except Exception as error:
                error.add_note(
                    f"while applying fault '{fault.action}' (inject entry {fault.position}) to "
                    f"agent '{fault.target}' at turn {turn} of run {run_number}"
                )
                raise
        return message

    def _judge(self, trace: Trace, run_number: int) -> list[PropertyResult]:
        results = []
        for assertion in self._assertions:
            try:
                results.append(assertion.checker.check(trace, self.scenario, assertion.params))
            except Exception as error:
                error.add_note(f"while judging assertion '{assertion.key}' on run {run_number}")
                raise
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


def _resolve_assertions(scenario: Any) -> list[_Assertion]:
    assertions = []
    seen: dict[str, int] = {}
    for assertion in scenario.assertions:
        if assertion.name not in property_registry:
            known = ", ".join(property_registry.names()) or "none registered"
            raise ValueError(
                f"Unknown property checker '{assertion.name}' in the assertions of scenario "
                f"'{scenario.name}'. Known checkers: {known}"
            )
        seen[assertion.name] = seen.get(assertion.name, 0) + 1
        occurrence = seen[assertion.name]
        key = assertion.name if occurrence == 1 else f"{assertion.name} #{occurrence}"
        checker = property_registry.get(assertion.name)
        assertions.append(_Assertion(key=key, checker=checker, params=assertion.params))
    return assertions


def _resolve_faults(scenario: Any) -> list[_Fault]:
    faults = []
    for position, entry in enumerate(scenario.inject, start=1):
        if entry.action not in fault_registry:
            known = ", ".join(fault_registry.actions()) or "none registered"
            raise ValueError(
                f"Unknown fault action '{entry.action}' (inject entry {position}, target "
                f"'{entry.target}', at turn {entry.at_turn}) in scenario '{scenario.name}'. "
                f"Known actions: {known}"
            )
        faults.append(_Fault(at_turn=entry.at_turn, target=entry.target, action=entry.action,
                             injector=fault_registry.get(entry.action), params=entry.params,
                             position=position))
    return faults
