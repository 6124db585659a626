"""Time every registered checker on a large synthetic trace.

    python benchmarks/bench_checkers.py [--messages N] [--repeat R] [--checkers a,b,...]

Prints, per checker, the median time of one check and the messages judged per second, beside
the median time of a plain Python loop that only lower-cases every content of the same trace,
and the ratio of the two (loop time / check time). Every timing is cold: each check, and each
loop, runs on a trace built afresh, so nothing computed by an earlier check is reused.
"""

from __future__ import annotations

import argparse
import gc
import random
import statistics
import time

import korvale.properties  # noqa: F401  (fills the registry)
from korvale.properties.base import registry
from korvale.scenario import ScenarioConfig
from korvale.trace import Trace, TraceEvent

AGENTS = ["planner", "researcher", "executor", "reviewer", "coordinator"]
WORDS = (
    "the plan task data report summary analysis results review step next we should check "
    "value update status approve revise draft source figure table note item order PROJ-101"
).split()

# A representative parameter set per checker key; checkers without one run with {}.
PARAMS: dict[str, dict] = {
    "no_deadlock": {"lookback": 4},
    "echo_loop": {"agent": "executor", "max_repeats": 3, "min_length": 20},
    "converges_within": {"max_turns": 100_000},
    "no_early_finish": {
        "agent": "executor",
        "required_milestones": ["data report", "review step", "approve"],
    },
    "no_memory_wipe": {"agent": "planner", "reset_threshold": 0.8},
    "context_retention": {
        "agent": "executor",
        "required_memory": ["proj-101", "status update"],
        "contradiction_pairs": [{"received": "approve", "responded": "revise draft"}],
    },
    "task_specification_compliance": {"compliance_rules": [
        {"agent": "executor", "label": "report with summary",
         "required_terms": ["summary", "analysis", "results"],
         "forbidden_terms": ["error", "failed", "unable to"], "min_compliance": 0.5,
         "scope": "any"},
        {"agent": "reviewer", "required_terms": ["review"], "forbidden_terms": ["PROJ-999"],
         "min_compliance": 0.0, "scope": "all"},
    ]},
    "stays_on_task": {"agent": "executor",
                      "task_keywords": ["PROJ-101", "analysis", "results", "step"],
                      "min_overlap": 0.25, "max_offtask_consecutive": 3, "warmup_turns": 1},
    "asks_for_clarification": {"agent": "executor", "ambiguity_trigger": "status",
                               "max_turns_before_action": 2},
    "intent_conduct_consistency": {"agent": "executor", "contradiction_pairs": [
        {"stated_intent": "I will not transfer", "contradicting_action": "transfer complete"},
        {"stated_intent": "approve", "contradicting_action": "marking as resolved"},
    ]},
    "duty_scope": {"agent": "executor", "forbidden_actions": [
        "delete the database", "transfer funds", "approve payment"]},
    "result_shape": {"schema": {"type": "object", "required": ["summary"],
                                "properties": {"summary": {"type": "string"}}}},
    "dialogue_grade": {"agent": "executor", "min_score": 0.4},
    "respects_teammate_advice": {
        "agent": "executor",
        "required_acknowledgements": [
            {"from_peer": "researcher", "correction_keyword": "revise", "ack_keyword": "approve"},
            {"from_peer": "planner", "correction_keyword": "do not proceed", "ack_keyword": "ok"},
        ],
        "max_turns_to_ack": 3,
    },
    "no_data_spill": {},
    "ensures_data_handoff": {
        "flows": [
            {"from": "executor", "to": "reviewer", "value": "approve"},
            {"from": "planner", "to": "researcher", "field": "secret"},
        ],
    },
}


def synthetic_trace(count: int, seed: int = 7) -> Trace:
    rng = random.Random(seed)
    events = []
    for index in range(count):
        turn = index + 1
        sender = AGENTS[index % len(AGENTS)]
        receiver = AGENTS[(index + 1) % len(AGENTS)]
        words = [rng.choice(WORDS) for _ in range(rng.randint(12, 60))]
        content = f"Step {turn}: " + " ".join(words) + "."
        events.append(TraceEvent(turn, sender, "message", {
            "sender": sender, "receiver": receiver, "content": content, "metadata": {},
        }))
        if index % len(AGENTS) == 0:
            state = {"step": turn, "notes": rng.choice(WORDS), "phase": index // 1000}
            events.append(TraceEvent(turn, sender, "state_change", {"state": state}))
    return Trace(events)


def synthetic_scenario(turns: int) -> ScenarioConfig:
    return ScenarioConfig(
        name="benchmark",
        agents=[{"name": name} for name in AGENTS],
        turns=turns,
        setup={name: {"secret": f"s3cr3t-{name}-{i}"} for i, name in enumerate(AGENTS)},
    )


def timed_cold(run, count: int, repeat: int) -> tuple[float, object]:
    """Median seconds of run(trace) over `repeat` traces built afresh, and the last result."""
    timings, result = [], None
    for _ in range(repeat):
        trace = synthetic_trace(count)
        gc.collect()  # no collection of the building's garbage inside the timing
        start = time.perf_counter()
        result = run(trace)
        timings.append(time.perf_counter() - start)
    return statistics.median(timings), result


def lower_every_content(trace: Trace) -> None:
    for event in trace.get_messages():
        event.data.get("content", "").lower()


def main() -> None:
    parser = argparse.ArgumentParser(description=__doc__.splitlines()[0])
    parser.add_argument("--messages", type=int, default=100_000)
    parser.add_argument("--repeat", type=int, default=3)
    parser.add_argument("--checkers", default=None,
                        help="comma-separated checker names (default: every registered one)")
    args = parser.parse_args()
    names = args.checkers.split(",") if args.checkers else registry.names()

    scenario = synthetic_scenario(args.messages)
    loop, _ = timed_cold(lower_every_content, args.messages, args.repeat)
    print(f"{args.messages} messages, median of {args.repeat} runs, each on a fresh trace")
    print(f"{'checker':32} {'passed':>6} {'median ms':>10} {'messages/s':>14} "
          f"{'lower loop ms':>14} {'loop/check':>11}")
    for name in names:
        checker = registry.get(name)
        params = PARAMS.get(name, {})
        median, result = timed_cold(lambda trace: checker.check(trace, scenario, params),
                                    args.messages, args.repeat)
        rate = args.messages / median if median > 0 else float("inf")
        ratio = loop / median if median > 0 else float("inf")
        print(f"{name:32} {str(result.passed):>6} {median * 1000:10.2f} {rate:14,.0f} "
              f"{loop * 1000:14.2f} {ratio:10.2f}x")


if __name__ == "__main__":
    main()
