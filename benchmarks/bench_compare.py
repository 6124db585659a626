"""Run one benchmark script under two or more installations of korvale, side by side.

    python benchmarks/bench_compare.py --python before=/venv-a/bin/python \
        --python after=/venv-b/bin/python [--rounds 3] -- bench_checkers.py --messages 100000

The installations take turns (a, b, a, b, ...) so that a shared machine's load falls on all of
them alike; each row keeps the best of its rounds. Understands the tables of bench_checkers.py
(median ms per checker) and bench_replay.py (ms per row). The last column is the speed of each
installation against the first: above 1 is faster, 0.80 is 80% of the first's speed.
"""

from __future__ import annotations

import argparse
import re
import subprocess
import sys
from pathlib import Path

HERE = Path(__file__).resolve().parent
# A checker row: name, passed, median ms, ...; a replay row: label, ms, MB/s, ratio.
CHECKER_ROW = re.compile(r"^(\w+)\s+(?:True|False)\s+([\d.]+)\s")
REPLAY_ROW = re.compile(r"^(\S.*?)\s+([\d.]+)\s+\d+\s+[\d.]+x$")


def timings(output: str) -> dict[str, float]:
    rows: dict[str, float] = {}
    for line in output.splitlines():
        match = CHECKER_ROW.match(line) or REPLAY_ROW.match(line)
        if match:
            rows[match.group(1)] = float(match.group(2))
    return rows


def run_once(python: str, script: list[str]) -> dict[str, float]:
    command = [python, str(HERE / script[0]), *script[1:]]
    done = subprocess.run(command, capture_output=True, text=True)
    if done.returncode != 0:
        sys.exit(f"{' '.join(command)} failed:\n{done.stderr}")
    rows = timings(done.stdout)
    if not rows:
        sys.exit(f"{' '.join(command)} printed no table this script understands:\n{done.stdout}")
    return rows


def main() -> None:
    parser = argparse.ArgumentParser(description=__doc__.splitlines()[0])
    parser.add_argument("--python", action="append", required=True, metavar="NAME=PYTHON",
                        help="an installation: a name and its interpreter (two or more)")
    parser.add_argument("--rounds", type=int, default=3)
    parser.add_argument("script", nargs=argparse.REMAINDER,
                        help="-- then a script of benchmarks/ and its arguments")
    args = parser.parse_args()
    script = args.script[1:] if args.script[:1] == ["--"] else args.script
    if not script:
        parser.error("name a benchmark script after --")
    installs = [entry.partition("=")[::2] for entry in args.python]
    if len(installs) < 2 or any(not name or not python for name, python in installs):
        parser.error("give two or more --python NAME=PYTHON")

    best: dict[str, dict[str, float]] = {name: {} for name, _ in installs}
    for _ in range(args.rounds):
        for name, python in installs:
            for row, ms in run_once(python, script).items():
                best[name][row] = min(ms, best[name].get(row, ms))

    first = installs[0][0]
    names = [name for name, _ in installs]
    print(f"{' '.join(script)}; best of {args.rounds} rounds, taken in turns; ms")
    header = f"{'row':40}" + "".join(f"{name:>12}" for name in names)
    header += "".join(f"{name + '/' + first:>16}" for name in names[1:])
    print(header)
    for row in best[first]:
        cells = [best[name].get(row) for name in names]
        line = f"{row[:40]:40}" + "".join(
            f"{cell:12.2f}" if cell is not None else f"{'-':>12}" for cell in cells)
        for cell in cells[1:]:
            speed = best[first][row] / cell if cell else float("nan")
            line += f"{speed:15.2f}x"
        print(line)


if __name__ == "__main__":
    main()
