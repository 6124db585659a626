"""Time re-judging a folder of recorded JSON Lines traces with all sixteen assertions.

    python benchmarks/bench_replay.py [--traces 100] [--messages 500] [--repeat 3] [--folder DIR]
                                      [--checkers a,b,...]

Writes a folder of synthetic traces (or reuses DIR), then prints the median time of:
- re-judging: ReplayEngine.from_jsonl(path, scenario).replay() for every file, with one
  assertion per registered checker (or per checker named by --checkers);
- loading only: Trace.from_jsonl for every file;
- loading, then a snapshot of each trace at its middle turn (Trace.snapshot);
- bare json.loads of every line of the same files, reading them included;
- simdjson's own parse of every line, from a small C++ program built here against the simdjson
  source korvale is built from (needs g++ and the pysimdjson package; left out otherwise).
"""

from __future__ import annotations

import argparse
import importlib.metadata
import json
import shutil
import statistics
import subprocess
import sys
import tempfile
import time
from pathlib import Path

sys.path.insert(0, str(Path(__file__).resolve().parent))

from bench_checkers import PARAMS, synthetic_scenario, synthetic_trace  # noqa: E402

import korvale.properties  # noqa: E402,F401  (fills the registry)
from korvale.properties.base import registry  # noqa: E402
from korvale.replay import ReplayEngine  # noqa: E402
from korvale.scenario import ScenarioConfig  # noqa: E402
from korvale.trace import Trace  # noqa: E402

PARSE_ONLY = r"""
#include "simdjson.h"
#include <chrono>
#include <cstdio>
#include <string_view>
int main(int argc, char** argv) {
    simdjson::dom::parser parser;
    std::size_t lines = 0;
    const auto start = std::chrono::steady_clock::now();
    for (int i = 1; i < argc; ++i) {
        simdjson::padded_string file;
        if (simdjson::padded_string::load(argv[i]).get(file)) return 1;
        std::string_view text(file.data(), file.size());
        for (std::size_t at = 0; at < text.size();) {
            std::size_t end = text.find('\n', at);
            if (end == std::string_view::npos) end = text.size();
            simdjson::dom::element doc;
            if (end > at && parser.parse(text.data() + at, end - at, false).get(doc)) return 2;
            ++lines;
            at = end + 1;
        }
    }
    const std::chrono::duration<double> took = std::chrono::steady_clock::now() - start;
    std::printf("%zu %.6f\n", lines, took.count());
}
"""


def write_folder(folder: Path, traces: int, messages: int) -> list[Path]:
    folder.mkdir(parents=True, exist_ok=True)
    paths = []
    for number in range(traces):
        path = folder / f"run_{number:03d}.jsonl"
        if not path.exists():
            synthetic_trace(messages, seed=number).to_jsonl(path)
        paths.append(path)
    return paths


def median_seconds(run, repeat: int) -> float:
    timings = []
    for _ in range(repeat):
        start = time.perf_counter()
        run()
        timings.append(time.perf_counter() - start)
    return statistics.median(timings)


def bare_json_loads(paths: list[Path]) -> None:
    for path in paths:
        with open(path, "rb") as stream:
            for raw in stream:
                line = raw.decode("utf-8")
                if line.strip():
                    json.loads(line)


def simdjson_parse(paths: list[Path], repeat: int) -> float | None:
    """simdjson's own time over every line, or None when it cannot be built here."""
    try:
        source = Path(str(importlib.metadata.distribution("pysimdjson").locate_file("simdjson")))
    except importlib.metadata.PackageNotFoundError:
        return None
    compiler = shutil.which("g++")
    if compiler is None or not (source / "simdjson.cpp").exists():
        return None
    with tempfile.TemporaryDirectory() as scratch:
        program = Path(scratch) / "parse_only"
        (Path(scratch) / "parse_only.cpp").write_text(PARSE_ONLY)
        subprocess.run([compiler, "-O3", "-std=c++17", f"-I{source}", str(program) + ".cpp",
                        str(source / "simdjson.cpp"), "-o", str(program)], check=True)
        timings = []
        for _ in range(repeat):
            done = subprocess.run([str(program), *map(str, paths)], capture_output=True,
                                  text=True, check=True)
            timings.append(float(done.stdout.split()[1]))
    return statistics.median(timings)


def main() -> None:
    parser = argparse.ArgumentParser(description=__doc__.splitlines()[0])
    parser.add_argument("--traces", type=int, default=100)
    parser.add_argument("--messages", type=int, default=500)
    parser.add_argument("--repeat", type=int, default=3)
    parser.add_argument("--folder", type=Path, default=None)
    parser.add_argument("--checkers", default=None,
                        help="comma-separated checker names (default: every registered one)")
    args = parser.parse_args()
    names = args.checkers.split(",") if args.checkers else registry.names()

    folder = args.folder or Path(tempfile.mkdtemp(prefix="korvale-replay-"))
    paths = write_folder(folder, args.traces, args.messages)
    size = sum(path.stat().st_size for path in paths)
    lines = sum(1 for path in paths for line in path.open("rb") if line.strip())
    base = synthetic_scenario(args.messages)
    scenario = ScenarioConfig(
        name=base.name, agents=base.agents, turns=base.turns, setup=base.setup,
        assertions=[{"name": name, "params": PARAMS.get(name, {})} for name in names])

    def rejudge() -> None:
        for path in paths:
            ReplayEngine.from_jsonl(path, scenario).replay()

    rows = [
        (f"re-judging ({len(scenario.assertions)} assertions)", median_seconds(rejudge, args.repeat)),
        ("loading only (Trace.from_jsonl)",
         median_seconds(lambda: [Trace.from_jsonl(path) for path in paths], args.repeat)),
        ("loading, then a snapshot of each",
         median_seconds(lambda: [Trace.from_jsonl(path).snapshot(args.messages // 2)
                                 for path in paths], args.repeat)),
        ("bare json.loads of the lines", median_seconds(lambda: bare_json_loads(paths), args.repeat)),
    ]
    parse = simdjson_parse(paths, args.repeat)
    if parse is not None:
        rows.append(("simdjson parse of the lines (C++)", parse))
    loads = rows[3][1]
    print(f"{len(paths)} traces, {lines} lines, {size / 1e6:.1f} MB in {folder}; "
          f"median of {args.repeat} runs")
    print(f"{'':38} {'ms':>9} {'MB/s':>8} {'json.loads/this':>16}")
    for label, seconds in rows:
        print(f"{label:38} {seconds * 1000:9.1f} {size / 1e6 / seconds:8.0f} "
              f"{loads / seconds:15.2f}x")


if __name__ == "__main__":
    main()
