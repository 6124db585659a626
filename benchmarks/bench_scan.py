"""Time every project scanner on a generated project.

    python benchmarks/bench_scan.py [--files N] [--repeat R]

Two projects of N files are generated in a temporary folder: a mixed one (a quarter of the
files for each framework, a quarter plain Python) and, per scanner, one in which every file uses
its framework. Prints, per scanner and project, the median time of one scan and the files
scanned per second.
"""

from __future__ import annotations

import argparse
import statistics
import tempfile
import time
from pathlib import Path

from korvale.scanner import SCANNERS

# Plain Python that every generated file carries, so that files have a realistic size.
HELPERS = '''
import json
import logging

log = logging.getLogger(__name__)


class Store{i}:
    """Keeps the results of step {i}."""

    def __init__(self, path):
        self.path = path
        self.items = {{}}

    def add(self, key, value):
        if key in self.items:
            log.warning("replacing %s", key)
        self.items[key] = [value, len(self.items), {{"step": {i}}}]
        return self.items[key]

    def dump(self):
        with open(self.path, "w", encoding="utf-8") as handle:
            json.dump(self.items, handle, indent=2)


def summarise_{i}(rows, limit=10):
    totals = {{}}
    for row in rows[:limit]:
        for name, value in row.items():
            totals[name] = totals.get(name, 0) + (value if isinstance(value, int) else 1)
    return sorted(totals.items(), key=lambda pair: (-pair[1], pair[0]))
'''

CREWAI = '''
from crewai import Agent, Crew, Task
from crewai.project import CrewBase, agent, task, crew

researcher_{i} = Agent(role="Research Analyst {i}", goal="Find facts", backstory="Veteran")
writer_{i} = Agent(name="Writer {i}", role="Writer", goal="Write the report")


@CrewBase
class Team{i}:
    @agent
    def reviewer(self) -> Agent:
        return Agent(role="Reviewer", goal=f"Review step {{self.step}}")

    @crew
    def crew(self) -> Crew:
        return Crew(agents=[researcher_{i}, writer_{i}, self.reviewer()], tasks=[])
'''

LANGGRAPH = '''
from langgraph.graph import StateGraph, START, END

graph_{i} = StateGraph(dict)
graph_{i}.add_node("plan_{i}", plan)
graph_{i}.add_node("act_{i}", act)
graph_{i}.add_node("check_{i}", check)
graph_{i}.add_edge(START, "plan_{i}")
graph_{i}.add_edge("plan_{i}", "act_{i}")
graph_{i}.add_edge("act_{i}", "check_{i}")
graph_{i}.add_conditional_edges("check_{i}", route)
graph_{i}.add_edge("check_{i}", END)
app_{i} = graph_{i}.compile()
'''

AUTOGEN = '''
from autogen import AssistantAgent, UserProxyAgent, GroupChat, GroupChatManager

planner_{i} = AssistantAgent(name="planner_{i}", system_message="You plan step {i}.")
coder_{i} = AssistantAgent(name="coder_{i}", system_message="You write code.", llm_config=CONFIG)
user_{i} = UserProxyAgent(name="user_{i}", human_input_mode="NEVER")
chat_{i} = GroupChat(agents=[planner_{i}, coder_{i}, user_{i}], messages=[], max_round=12)
manager_{i} = GroupChatManager(groupchat=chat_{i}, llm_config=CONFIG)
'''

FRAMEWORK_PARTS = {"crewai": CREWAI, "langgraph": LANGGRAPH, "autogen": AUTOGEN}


def write_project(folder: Path, count: int, parts: list[str]) -> list[Path]:
    """`count` files; file i carries HELPERS and the framework part parts[i % len(parts)]."""
    folder.mkdir(parents=True)
    paths = []
    for i in range(count):
        part = parts[i % len(parts)]
        path = folder / f"module_{i:04d}.py"
        path.write_text(HELPERS.format(i=i) + part.format(i=i), encoding="utf-8")
        paths.append(path)
    return paths


def median_seconds(run, repeat: int) -> float:
    times = []
    for _ in range(repeat):
        start = time.perf_counter()
        run()
        times.append(time.perf_counter() - start)
    return statistics.median(times)


def main() -> None:
    parser = argparse.ArgumentParser(description=__doc__.splitlines()[0])
    parser.add_argument("--files", type=int, default=2000)
    parser.add_argument("--repeat", type=int, default=5)
    args = parser.parse_args()

    with tempfile.TemporaryDirectory() as temporary:
        root = Path(temporary)
        mixed = write_project(root / "mixed", args.files, [*FRAMEWORK_PARTS.values(), ""])
        print(f"{'scanner':<18} {'project':<10} {'agents':>7} {'seconds':>9} {'files/s':>10}")
        for scanner_class in SCANNERS:
            scanner = scanner_class()
            framework = scanner.framework_name
            pure = write_project(root / framework, args.files, [FRAMEWORK_PARTS[framework]])
            for label, files in (("mixed", mixed), (framework, pure)):
                agents = len(scanner.scan(files).agents)
                seconds = median_seconds(lambda: scanner.scan(files), args.repeat)
                print(
                    f"{scanner_class.__name__:<18} {label:<10} {agents:>7} {seconds:>9.3f} "
                    f"{len(files) / seconds:>10.0f}"
                )


if __name__ == "__main__":
    main()
