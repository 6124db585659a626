"""What reading a scenario costs before the first run, side by side in one process.

    python benchmarks/bench_load.py [--rounds 5]

Rows are scenario files of three shapes: a typical one, one with large setup data, one with many
assertions. Columns: the parse alone (`parse_yaml`), the parse that also notes keys given twice,
the loader of the model (`load_scenario`: parse and validate), and the whole check before a run
(`read_scenario`: parse noting repeats, validate, check every value, warn about keys and agent
names). Milliseconds, best of the rounds.
"""

from __future__ import annotations

import argparse
import tempfile
import time
from pathlib import Path

TYPICAL = """\
name: Plan and write
agents: [{name: planner}, {name: writer}, {name: reviewer}]
turns: 12
runs: 5
setup:
  planner: {api_key: sk-test-123, budget: 100}
inject:
  - {at_turn: 3, action: drop, target: reviewer}
  - {at_turn: 5, action: latency, target: planner, params: {delay_ms: 5}}
assertions:
  - {name: no_deadlock, params: {lookback: 4}}
  - {name: echo_loop, params: {agent: writer, max_repeats: 3}}
  - {name: converges_within, params: {max_turns: 10, markers: [agreed, done]}}
  - name: ensures_data_handoff
    params: {flows: [{from: planner, to: writer, field: api_key}]}
  - {name: no_data_spill}
"""


def big_setup(entries: int) -> str:
    fields = "".join(f"    field_{n}: value number {n} with some words\n" for n in range(entries))
    return TYPICAL.replace("setup:\n", "setup:\n  writer:\n" + fields)


def many_assertions(count: int) -> str:
    lines = [f"  - {{name: echo_loop, params: {{agent: writer, max_repeats: {n % 7 + 1}}}}}\n"
             for n in range(count)]
    return TYPICAL + "".join(lines)


def best_ms(action, rounds: int) -> float:
    best = float("inf")
    for _ in range(rounds):
        start = time.perf_counter()
        action()
        best = min(best, time.perf_counter() - start)
    return best * 1000


def main() -> None:
    parser = argparse.ArgumentParser(description=__doc__.splitlines()[0])
    parser.add_argument("--rounds", type=int, default=5)
    args = parser.parse_args()

    from korvale.loading import read_scenario
    from korvale.scenario import load_scenario, parse_yaml, parse_yaml_noting_repeats

    shapes = {"typical (16 lines)": TYPICAL, "setup of 50,000 fields": big_setup(50_000),
              "2,000 assertions": many_assertions(2_000)}
    print(f"{'scenario':28}{'KB':>8}{'parse':>10}{'+repeats':>10}{'load':>10}{'read_scen.':>12}")
    with tempfile.TemporaryDirectory() as folder:
        for label, text in shapes.items():
            path = Path(folder) / "scenario.yaml"
            path.write_text(text, encoding="utf-8")
            read_scenario(path)  # imports and registries, once
            cells = [best_ms(lambda: parse_yaml(text, "s.yaml"), args.rounds),
                     best_ms(lambda: parse_yaml_noting_repeats(text, "s.yaml"), args.rounds),
                     best_ms(lambda: load_scenario(path), args.rounds),
                     best_ms(lambda: read_scenario(path), args.rounds)]
            print(f"{label:28}{len(text) // 1024:8d}" + "".join(f"{cell:10.2f}" for cell in cells[:3])
                  + f"{cells[3]:12.2f}")


if __name__ == "__main__":
    main()
