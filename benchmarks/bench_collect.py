"""What the pytest plug-in adds to collecting a project that holds large data YAML files which
mention "agents" only nested or in values: `pytest --collect-only` of the same project with and
without the plug-in, side by side, each in a fresh process, in turns.

    python benchmarks/bench_collect.py [--megabytes 14.5] [--rounds 3]

The project has one test module and three data files of the given size: a block-style YAML,
the same data as JSON (a flow mapping), and a YAML whose top-level keys are indented. The script
prints the median wall time and the peak resident set size of each way, and their ratio.
"""

from __future__ import annotations

import argparse
import json
import os
import statistics
import subprocess
import sys
import tempfile
import time
from pathlib import Path

WAYS = {
    "without plug-in": ["-p", "no:korvale"],
    "with plug-in": [],
}


def record(number: int) -> dict:
    """One record of the data: "agents" as a nested key and inside values."""
    return {
        "id": number,
        "label": f"run {number} of the agents pipeline",
        "agents": [{"name": f"agent-{number % 7}", "role": "planner", "tools": ["search", "code"]},
                   {"name": f"agent-{number % 5}", "role": "agents lead", "notes": "C:\\data\\x"}],
        "metrics": {"latency_ms": number % 997, "tokens": number * 13 % 4096, "ok": number % 3 > 0},
    }


def write_project(root: Path, megabytes: float) -> None:
    import yaml

    (root / "test_own.py").write_text("def test_own():\n    pass\n")
    one = len(yaml.safe_dump([record(10_000)], default_flow_style=False, width=10_000))
    records = [record(number) for number in range(int(megabytes * 1_000_000 / one))]
    block = yaml.safe_dump({"dataset": "runs", "records": records}, default_flow_style=False,
                           width=10_000)
    (root / "data.yaml").write_text(block)
    (root / "data.json.yaml").write_text(json.dumps({"dataset": "runs", "records": records},
                                                    indent=2))
    (root / "indented.yaml").write_text("".join(f"  {line}\n" for line in block.splitlines()))


def collect(root: Path, options: list[str]) -> tuple[float, float]:
    """Wall seconds and peak RSS in MB of one `pytest --collect-only` in a fresh process."""
    command = [sys.executable, "-m", "pytest", "--collect-only", "-q", "-p", "no:cacheprovider",
               *options]
    started = time.perf_counter()
    child = subprocess.Popen(command, cwd=root, stdout=subprocess.DEVNULL,
                             stderr=subprocess.DEVNULL)
    _, status, usage = os.wait4(child.pid, 0)
    elapsed = time.perf_counter() - started
    if os.waitstatus_to_exitcode(status) != 0:
        raise SystemExit(f"{' '.join(command)} failed in {root}")
    return elapsed, usage.ru_maxrss / 1024


def main() -> None:
    parser = argparse.ArgumentParser(description=__doc__.splitlines()[0])
    parser.add_argument("--megabytes", type=float, default=14.5)
    parser.add_argument("--rounds", type=int, default=3)
    parser.add_argument("--write", metavar="FOLDER", type=Path, help=argparse.SUPPRESS)
    args = parser.parse_args()
    if args.write is not None:
        write_project(args.write, args.megabytes)
        return
    with tempfile.TemporaryDirectory() as folder:
        root = Path(folder)
        # Written by another process: a child forked from one holding the data would count it
        # in its peak memory.
        subprocess.run([sys.executable, __file__, "--write", folder, "--megabytes",
                        str(args.megabytes)], check=True)
        sizes = ", ".join(f"{path.name} {path.stat().st_size / 1e6:.1f} MB"
                          for path in sorted(root.glob("*.yaml")))
        print(f"pytest --collect-only of a project with {sizes}")
        times: dict[str, list[float]] = {way: [] for way in WAYS}
        peaks: dict[str, list[float]] = {way: [] for way in WAYS}
        for _ in range(args.rounds):
            for way, options in WAYS.items():
                elapsed, peak = collect(root, options)
                times[way].append(elapsed)
                peaks[way].append(peak)
    print(f"{'':18}{'wall s (median)':>16}{'peak RSS MB':>14}")
    for way in WAYS:
        print(f"{way:18}{statistics.median(times[way]):>16.2f}{max(peaks[way]):>14.0f}")
    base, plug = (statistics.median(times[way]) for way in WAYS)
    print(f"{'ratio':18}{plug / base:>16.2f}"
          f"{max(peaks['with plug-in']) / max(peaks['without plug-in']):>14.2f}")


if __name__ == "__main__":
    main()
