"""KORVALE_NO_FAST_SKIP=1 sends every message to the exact judge: no checker's filter passes over
a message, and every check gives what it gives with the filters on. The switch is read once per
process, so each setting runs in a subprocess."""

import json
import os
import subprocess
import sys
from pathlib import Path

import pytest

# Prints, per check, how many messages the filters passed over during it, and its result. Each
# trace is long and decides late, so that every filter has messages to pass over.
SKIPS = r"""
import json
import korvale.trace as trace_module
from korvale.properties.base import registry
from korvale.scenario import ScenarioConfig
from korvale.trace import Trace, TraceEvent

def message(n, sender, content, **data):
    return TraceEvent(n, sender, "message",
                      {"sender": sender, "receiver": "b", "content": content, **data})

plain = [message(n, "ab"[n % 2], f"word {n} of many") for n in range(1, 3000)]
traces = {
    "quiet": Trace(plain + [message(3000, "a", "agreed, leaks s3cret-b")]),
    "milestones first": Trace([message(1, "c", "x y")] + plain),
    "perfect first": Trace([message(1, "a", "x y")] + plain),
}
scenario = ScenarioConfig(name="skips", agents=[{"name": "a"}, {"name": "b"}], turns=10_000,
                          setup={"b": {"key": "s3cret-b"}})
CHECKS = [
    ("converges_within", {}, "quiet"),
    ("no_data_spill", {}, "quiet"),
    ("echo_loop", {"agent": "a", "max_repeats": 1, "min_length": 1}, "quiet"),
    ("no_early_finish", {"agent": "c", "required_milestones": ["x", "y"]}, "milestones first"),
    ("task_specification_compliance",
     {"compliance_rules": [{"agent": "a", "required_terms": ["x", "y"]}]}, "perfect first"),
]
for name, params, trace in CHECKS:
    before = trace_module._skipped_messages()
    result = registry.get(name).check(traces[trace], scenario, params)
    print(json.dumps([name, trace_module._skipped_messages() - before, result.passed,
                      result.details, repr(result.turn)]))
"""


def skips(**settings: str) -> list[list]:
    env = {k: v for k, v in os.environ.items() if k != "KORVALE_NO_FAST_SKIP"}
    run = subprocess.run([sys.executable, "-c", SKIPS], env={**env, **settings},
                         capture_output=True, text=True, timeout=300, cwd=Path(__file__).parent)
    assert run.returncode == 0, run.stderr[-3000:]
    return [json.loads(line) for line in run.stdout.splitlines()]


def test_the_switch_reaches_every_filter_and_the_results_stay():
    fast, exact = skips(), skips(KORVALE_NO_FAST_SKIP="1")
    assert [name for name, skipped, *_ in fast if skipped == 0] == []
    assert [name for name, skipped, *_ in exact if skipped != 0] == []
    assert [[name, *rest] for name, _, *rest in fast] == [[name, *rest]
                                                          for name, _, *rest in exact]


@pytest.mark.parametrize("value, skipping", [("", True), ("0", True), ("1", False)])
def test_the_switch_is_read_as_set(value, skipping):
    assert all((skipped > 0) == skipping
               for _, skipped, *_ in skips(KORVALE_NO_FAST_SKIP=value))


@pytest.mark.parametrize("value", ["yes", "2", "true", " 1"])
def test_another_value_is_refused_naming_the_variable_and_value(value):
    env = {**os.environ, "KORVALE_NO_FAST_SKIP": value}
    run = subprocess.run([sys.executable, "-c", SKIPS], env=env, capture_output=True, text=True,
                         timeout=300, cwd=Path(__file__).parent)
    assert run.returncode != 0
    assert "ValueError: KORVALE_NO_FAST_SKIP must be 1" in run.stderr
    assert f"got '{value}'" in run.stderr
