"""The CPU time and wall time of building korvale's wheel from one or more source trees.

    python benchmarks/bench_build.py before=/path/to/tree after=/path/to/tree [--jobs N]
                                     [--build-type Release] [--rounds 1]

Each tree is built as a user's `pip install .` builds it: build isolation, a fresh build folder,
the build requirements from the package index. The trees take turns, round after round, so a
shared machine's load falls on all of them alike. CPU time is user + system time of every
process of the build (compilers and linkers included); it does not depend on the number of cores,
which is why it is the figure to compare. The wall time does.
"""

from __future__ import annotations

import argparse
import os
import resource
import subprocess
import sys
import tempfile
import time
from pathlib import Path


def children_cpu() -> float:
    usage = resource.getrusage(resource.RUSAGE_CHILDREN)
    return usage.ru_utime + usage.ru_stime


def build(tree: Path, jobs: int, build_type: str) -> tuple[float, float]:
    """(CPU seconds, wall seconds) of one wheel build of `tree`."""
    with tempfile.TemporaryDirectory(prefix="korvale-build-") as scratch:
        environment = dict(os.environ, CMAKE_BUILD_PARALLEL_LEVEL=str(jobs))
        command = [sys.executable, "-m", "pip", "wheel", "--quiet", "--no-deps",
                   "--wheel-dir", scratch, f"-Ccmake.build-type={build_type}",
                   f"-Cbuild-dir={scratch}/build", str(tree)]
        cpu, start = children_cpu(), time.perf_counter()
        done = subprocess.run(command, env=environment, capture_output=True, text=True)
        wall, cpu = time.perf_counter() - start, children_cpu() - cpu
        if done.returncode != 0:
            sys.exit(f"building {tree} failed:\n{done.stdout[-4000:]}{done.stderr[-4000:]}")
        return cpu, wall


def main() -> None:
    parser = argparse.ArgumentParser(description=__doc__.splitlines()[0])
    parser.add_argument("trees", nargs="+", metavar="NAME=TREE")
    parser.add_argument("--jobs", type=int, default=os.cpu_count() or 1)
    parser.add_argument("--build-type", default="Release")
    parser.add_argument("--rounds", type=int, default=1)
    args = parser.parse_args()
    trees = [entry.partition("=")[::2] for entry in args.trees]
    for name, tree in trees:
        if not name or not Path(tree, "pyproject.toml").is_file():
            parser.error(f"'{name}={tree}': give NAME=TREE, a folder holding pyproject.toml")

    cpu: dict[str, float] = {}
    wall: dict[str, float] = {}
    for _ in range(args.rounds):
        for name, tree in trees:
            spent, took = build(Path(tree), args.jobs, args.build_type)
            cpu[name] = min(spent, cpu.get(name, spent))
            wall[name] = min(took, wall.get(name, took))

    first = trees[0][0]
    print(f"{args.build_type} wheel, {args.jobs} jobs, best of {args.rounds} round(s)")
    print(f"{'tree':12} {'CPU s':>9} {'wall s':>9} {'CPU vs ' + first:>14}")
    for name, _ in trees:
        print(f"{name:12} {cpu[name]:9.0f} {wall[name]:9.0f} {cpu[first] / cpu[name]:13.2f}x")


if __name__ == "__main__":
    main()
