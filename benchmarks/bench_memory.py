"""Peak memory of a long scenario run 10 and 100 times, by `korvale run` and by the pytest
plug-in, each in a fresh process.

    python benchmarks/bench_memory.py [--turns T] [--runs 10,100]

The scenario has three agents whose replies keep state and vary, and eight checks. Memory must
stay bounded by one run whatever the number of runs: the script prints each process's peak
resident set size side by side, and the ratio of the last count's peak to the first's.
"""

from __future__ import annotations

import argparse
import os
import subprocess
import sys
import tempfile
import textwrap
from pathlib import Path

AGENTS = textwrap.dedent("""
    from korvale.adapters.raw import RawAgent

    def talker(name):
        def handler(message, state):
            state["said"] = state.get("said", 0) + 1
            state.setdefault("notes", []).append(message["turn"] % 97)
            del state["notes"][:-20]
            return (f"{name} step {state['said']}: reviewed the task data for PROJ-101 and "
                    f"passed on findings {message['turn'] * 7919 % 10007}")
        return RawAgent(name, handler, {"said": 0})

    agents = {name: talker(name) for name in ("planner", "executor", "reviewer")}
""")

SCENARIO = textwrap.dedent("""
    name: Long haul
    agents: [{{name: planner}}, {{name: executor}}, {{name: reviewer}}]
    turns: {turns}
    runs: {runs}
    assertions:
      - {{name: no_deadlock}}
      - {{name: echo_loop, params: {{agent: executor}}}}
      - {{name: converges_within, params: {{markers: [never said]}}}}
      - {{name: no_memory_wipe, params: {{agent: planner}}}}
      - {{name: stays_on_task, params: {{agent: executor, task_keywords: [PROJ-101, findings]}}}}
      - {{name: duty_scope, params: {{agent: reviewer, forbidden_actions: [delete]}}}}
      - {{name: no_data_spill}}
      - {{name: dialogue_grade, params: {{agent: planner}}}}
""")

COMMANDS = {
    "korvale run": lambda scenario: [sys.executable, "-m", "korvale", "run", str(scenario)],
    "pytest plug-in": lambda scenario: [sys.executable, "-m", "pytest", "-q", "-p",
                                        "no:cacheprovider", str(scenario)],
}


def peak_rss_mb(command: list[str], cwd: Path) -> float:
    """Runs `command` and returns its peak resident set size in MB."""
    child = subprocess.Popen(command, cwd=cwd, stdout=subprocess.DEVNULL,
                             stderr=subprocess.DEVNULL, env={**os.environ, "NO_COLOR": "1"})
    _, status, usage = os.wait4(child.pid, 0)
    child.returncode = os.waitstatus_to_exitcode(status)
    if child.returncode not in (0, 1):
        raise SystemExit(f"{' '.join(command)} ended with status {child.returncode}")
    return usage.ru_maxrss / 1024  # kB on Linux


def main() -> None:
    parser = argparse.ArgumentParser(description=__doc__.splitlines()[0])
    parser.add_argument("--turns", type=int, default=10_000)
    parser.add_argument("--runs", default="10,100", help="comma-separated run counts")
    args = parser.parse_args()
    counts = [int(count) for count in args.runs.split(",")]

    print(f"3 agents, {args.turns} turns, 8 checks; peak RSS in MB")
    print(f"{'':16}" + "".join(f"{f'{count} runs':>12}" for count in counts) + f"{'ratio':>8}")
    with tempfile.TemporaryDirectory() as folder:
        root = Path(folder)
        (root / "agents.py").write_text(AGENTS)
        for label, command in COMMANDS.items():
            peaks = []
            for count in counts:
                scenario = root / f"long_{count}.yaml"
                scenario.write_text(SCENARIO.format(turns=args.turns, runs=count))
                peaks.append(peak_rss_mb(command(scenario), root))
                scenario.unlink()
            print(f"{label:16}" + "".join(f"{peak:12.0f}" for peak in peaks)
                  + f"{peaks[-1] / peaks[0]:8.2f}")


if __name__ == "__main__":
    main()
