"""Time the engine's turns: sync and async agents, plain handlers and LangGraph nodes.

    python benchmarks/bench_engine.py [--turns 3000] [--repeat 5] [--against REV]

Three agents take --turns turns in one run, with no checks (a LangGraph node's state keeps
every message, and each turn records a copy of it: its rows grow with the square of --turns). Each row is the median ms of
--repeat runs and the time per turn. With --against REV, the engine and adapters of the git
revision REV (host Python files, read with `git show`) run beside the installed ones, in turns
and in this one process, rows marked "(REV)"; async rows are left out for them.
"""

from __future__ import annotations

import argparse
import statistics
import subprocess
import sys
import time
import types
from pathlib import Path

from korvale.scenario import ScenarioConfig

ROOT = Path(__file__).resolve().parent.parent
HOST_FILES = {"engine": "src/korvale/engine.py", "raw": "src/korvale/adapters/raw.py",
              "langgraph": "src/korvale/adapters/langgraph.py"}


def handler(message, state):
    state["n"] = state.get("n", 0) + 1
    return f"reply {state['n']} to turn {message['turn']}"


async def async_handler(message, state):
    return handler(message, state)


def node(state):
    return {"messages": [f"node reply {len(state['messages'])}"]}


async def async_node(state):
    return node(state)


def module_at(revision: str, name: str) -> types.ModuleType:
    source = subprocess.run(["git", "show", f"{revision}:{HOST_FILES[name]}"], cwd=ROOT,
                            check=True, capture_output=True, text=True).stdout
    module = types.ModuleType(f"_{name}_at_{revision}")
    sys.modules[module.__name__] = module  # dataclasses look their module up
    exec(compile(source, f"{revision}:{HOST_FILES[name]}", "exec"), module.__dict__)
    return module


def cases(host: dict, label: str, with_async: bool) -> dict:
    raw, langgraph = host["raw"], host["langgraph"]
    made = {f"sync handlers{label}": lambda name: raw.RawAgent(name, handler),
            f"sync LangGraph nodes{label}": lambda name: langgraph.LangGraphNodeAgent(name, node)}
    if with_async:
        made.update({"async handlers": lambda name: raw.RawAgent(name, async_handler),
                     "async LangGraph nodes":
                         lambda name: langgraph.LangGraphNodeAgent(name, async_node)})
    return {row: (host["engine"], make) for row, make in made.items()}


def time_run(engine_module, make, turns: int) -> float:
    names = ["planner", "executor", "reviewer"]
    scenario = ScenarioConfig(name="bench", agents=[{"name": n} for n in names], turns=turns,
                              runs=1)
    engine = engine_module.SimulationEngine([make(name) for name in names], scenario)
    started = time.perf_counter()
    outcome = engine.run_one(1)
    took = time.perf_counter() - started
    assert outcome.error is None, outcome.error
    return took


def main() -> None:
    parser = argparse.ArgumentParser(description=__doc__.splitlines()[0])
    parser.add_argument("--turns", type=int, default=3000)
    parser.add_argument("--repeat", type=int, default=5)
    parser.add_argument("--against", metavar="REV")
    args = parser.parse_args()

    import korvale.adapters.langgraph
    import korvale.adapters.raw
    import korvale.engine

    installed = {"engine": korvale.engine, "raw": korvale.adapters.raw,
                 "langgraph": korvale.adapters.langgraph}
    rows = cases(installed, "", with_async=True)
    if args.against:
        other = {name: module_at(args.against, name) for name in HOST_FILES}
        rows.update(cases(other, f" ({args.against})", with_async=False))
    times: dict[str, list[float]] = {row: [] for row in rows}
    for _ in range(args.repeat):
        for row, (engine_module, make) in rows.items():
            times[row].append(time_run(engine_module, make, args.turns))
    print(f"3 agents, {args.turns} turns, median of {args.repeat}; "
          f"Python {sys.version.split()[0]}")
    print(f"{'':38} {'ms':>9} {'us/turn':>8} {'first/this':>11}")
    first = None
    for row, taken in times.items():
        seconds = statistics.median(taken)
        first = first or seconds
        print(f"{row:38} {seconds * 1000:9.1f} {int(seconds / args.turns * 1e6):8d} "
              f"{first / seconds:10.2f}x")


if __name__ == "__main__":
    main()
