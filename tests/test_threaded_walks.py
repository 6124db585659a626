"""Long walks look for the first message that decides something on several threads at once, each
taking blocks of messages in order. Whatever the number of threads and the size of the blocks,
a check gives what a walk on one thread gives: the same result, or the same error, at the same
message. The settings are read once per process, so each one runs in a subprocess."""

import json
import os
import signal
import subprocess
import sys
import threading
import time
from pathlib import Path

import pytest

import korvale.trace as trace_module
from korvale.properties.base import registry
from korvale.scenario import ScenarioConfig
from korvale.trace import Trace, TraceEvent

# Prints, one JSON line per check, what checks of random long traces give: each trace holds a
# few messages that decide something (a marker, metadata "done", a turn that is not an int, a
# content or sender that is not text, a secret, a repeated message), spread so that several
# blocks hold one.
JUDGE = r"""
import json, random, sys
from korvale.properties.base import registry
from korvale.scenario import ScenarioConfig
from korvale.trace import Trace, TraceEvent

AGENTS = ["a", "b", "c"]
WORDS = "plan the step we will check value report on the item".split()
ODD = [
    ("content", "all agreed now"), ("content", "a DEAL is made"), ("metadata", {"done": True}),
    ("metadata", {"done": 1}), ("metadata", {"other": 2}), ("metadata", "not a mapping"),
    ("turn", "7"), ("turn", 2.5), ("content", None), ("content", 5), ("sender", 3),
    ("content", "leaks S3CRET-a here"), ("content", "and s3cret-b there"),
    ("content", "I will do step 12 now"), ("content", "I  will do STEP 7 now "),
]

def trace(rng):
    count = rng.choice([40, 700, 3000])
    odd = {rng.randrange(count): rng.choice(ODD) for _ in range(rng.randint(0, 4))}
    events = []
    for i in range(count):
        sender = AGENTS[i % 3]
        data = {"sender": sender, "receiver": AGENTS[(i + 1) % 3],
                "content": " ".join(rng.choice(WORDS) for _ in range(rng.randint(3, 30))),
                "metadata": {}}
        if rng.random() < 0.01:
            data["content"] = f"ok then, step {rng.randint(1, 99)} is done"
        turn = i + 1
        if i in odd:
            key, value = odd[i]
            if key == "turn":
                turn = value
            else:
                data[key] = value
        events.append(TraceEvent(turn, sender, "message", data))
    return Trace(events)

CHECKS = [
    ("converges_within", {}), ("converges_within", {"max_turns": 2000}),
    ("converges_within", {"markers": ["DEAL", "settled"]}),
    ("no_data_spill", {}), ("no_data_spill", {"to": "a"}), ("no_data_spill", {"from": "b"}),
    ("echo_loop", {"agent": "a", "max_repeats": 1, "min_length": 5}), ("echo_loop", {"agent": "b"}),
    ("no_early_finish", {"agent": "c", "required_milestones": ["plan", "step"]}),
    ("task_specification_compliance", {"compliance_rules": [
        {"agent": "a", "required_terms": ["the"]}, {"agent": "b", "forbidden_terms": ["value"],
                                                   "scope": "all"}]}),
]
scenario = ScenarioConfig(name="walks", agents=[{"name": n} for n in AGENTS], turns=100_000,
                          setup={n: {"key": f"s3cret-{n}"} for n in AGENTS})
rng = random.Random(int(sys.argv[1]))
for number in range(int(sys.argv[2])):
    t = trace(rng)
    for name, params in CHECKS:
        try:
            result = registry.get(name).check(t, scenario, params)
            seen = [result.passed, result.details, [e.turn for e in result.evidence or []]]
        except Exception as error:
            seen = [type(error).__name__, str(error)]
        print(json.dumps([number, name, params, seen], default=repr))
"""


def judged(seed: int, traces: int, **settings: str) -> list[list]:
    env = {**os.environ, **settings}
    run = subprocess.run([sys.executable, "-c", JUDGE, str(seed), str(traces)], env=env,
                         capture_output=True, text=True, timeout=600,
                         cwd=Path(__file__).parent)
    assert run.returncode == 0, run.stderr[-3000:]
    return [json.loads(line) for line in run.stdout.splitlines()]


@pytest.mark.parametrize("seed", [1, 2, 3])
def test_every_split_of_the_walk_gives_what_one_thread_gives(seed):
    alone = judged(seed, 40, KORVALE_SCAN_THREADS="1")
    assert any(seen[0] is False for *_, seen in alone)  # the traces do decide things
    for threads, block in [("2", "2048"), ("4", "1"), ("3", "7"), ("2", "333")]:
        split = judged(seed, 40, KORVALE_SCAN_THREADS=threads, KORVALE_SCAN_BLOCK=block)
        for one, other in zip(alone, split, strict=True):
            assert one == other, (threads, block)


@pytest.mark.parametrize("seed", [4, 5])
def test_the_filters_pass_over_only_what_the_exact_judge_finds_decides_nothing(seed):
    exact = judged(seed, 30, KORVALE_NO_FAST_SKIP="1", KORVALE_SCAN_THREADS="1")
    for threads, block in [("1", "2048"), ("3", "5")]:
        fast = judged(seed, 30, KORVALE_NO_FAST_SKIP="0", KORVALE_SCAN_THREADS=threads,
                      KORVALE_SCAN_BLOCK=block)
        for one, other in zip(exact, fast, strict=True):
            assert one == other, (threads, block)


def test_a_trace_that_grows_new_names_while_another_thread_checks_it():
    # One thread adds messages from senders the trace has not seen, while another checks the
    # trace with walks that release the GIL: the names those walks read must stay as they were.
    trace = Trace([TraceEvent(n, "a", "message", {"sender": "a", "receiver": "b",
                                                  "content": f"step {n % 5} of the plan here"})
                   for n in range(1, 3001)])
    scenario = ScenarioConfig(name="names", agents=[{"name": "a"}, {"name": "b"}])
    checks = [("echo_loop", {"agent": "a", "max_repeats": 10_000}),
              ("no_early_finish", {"agent": "a", "required_milestones": ["plan"]}),
              ("intent_conduct_consistency", {"agent": "a", "contradiction_pairs": [
                  {"stated_intent": "step 9", "contradicting_action": "step 1"}]})]
    expected = [registry.get(name).check(trace, scenario, params).details
                for name, params in checks]
    stop = threading.Event()
    seen = []

    def check():
        while not stop.is_set():
            seen.append([registry.get(name).check(trace, scenario, params).details
                         for name, params in checks])

    checker = threading.Thread(target=check)
    checker.start()
    try:
        for n in range(20_000):
            trace.add(TraceEvent(0, f"newcomer {n}", "message",
                                 {"sender": f"newcomer {n}", "content": "hello"}))
            if n % 1000 == 0:
                time.sleep(0.001)
    finally:
        stop.set()
        checker.join()
    assert seen and all(details == expected for details in seen)


@pytest.mark.skipif(not trace_module._WALK_BLOCKS_CHECKED,
                    reason="only a debug build checks what the blocks of a walk touch")
def test_a_block_that_touches_python_aborts_a_debug_build_naming_what_it_touched():
    env = {k: v for k, v in os.environ.items() if k != "KORVALE_NO_FAST_SKIP"}
    run = subprocess.run(
        [sys.executable, "-c", "from korvale.trace import _walk_touching_python as w; w()"],
        env=env, capture_output=True, text=True, timeout=120)
    assert run.returncode == -signal.SIGABRT
    assert "a block of a threaded walk touched Python (taking the GIL)" in run.stderr
