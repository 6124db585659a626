"""`korvale init` over every .py file of a Python installation's standard library and test suite.

Each file is read as an agents module of each framework: a few lines that define agents are
added to a copy of it (after its text, or before it for every other file), the copies go into
a temporary project a batch at a time, and the real command line runs `korvale init` on it.
Every run must end without a crash and without a traceback, and every agents.py written must
compile and every scenario.yaml load. A batch that fails is run again file by file, to name the
file at fault.

    python tests/init_sweep.py [--stdlib DIR]... [--jobs N] [--batch N] [--limit N]

The interpreter that runs this script runs `korvale init`, with this environment: to check a
sanitized build, run it with that build's python and the sanitizer's LD_PRELOAD and
ASAN_OPTIONS (see .ci/sanitized). Without --stdlib, the running interpreter's library is swept.
Exit status 0 when every run held, 1 otherwise.
"""

from __future__ import annotations

import argparse
import os
import subprocess
import sys
import sysconfig
import tempfile
from concurrent.futures import ThreadPoolExecutor
from dataclasses import dataclass, field
from pathlib import Path

# Lines that define agents of each framework, in the ways the scanners know.
AGENT_LINES = {
    "crewai": """
import crewai
from crewai.project import CrewBase, agent
sweep_agent = crewai.Agent(role="Sweep role", goal="Sweep goal", name="Sweep Agent")


@CrewBase
class SweepCrew:
    @agent
    def sweep_method(self):
        return crewai.Agent(role="Method role")
""",
    "langgraph": """
from langgraph.graph import END, START, StateGraph


def sweep_node(state):
    return state


sweep_graph = StateGraph(dict)
sweep_graph.add_node("sweep_node", sweep_node)
sweep_graph.add_node("sweep_other", sweep_node)
sweep_graph.add_edge(START, "sweep_node")
sweep_graph.add_edge("sweep_node", "sweep_other")
""",
    "autogen": """
import autogen
sweep_agent = autogen.AssistantAgent(name="sweep_agent", system_message="Sweep")
sweep_user = autogen.UserProxyAgent(name="sweep_user")
""",
}

# What init may answer when none of a batch's copies parses: a refusal, not a failure.
REFUSALS = ("korvale init: no known agent framework", "korvale init: found ")

TIMEOUT = 600


@dataclass
class Outcome:
    runs: int = 0
    files: int = 0
    failures: list[str] = field(default_factory=list)


def library_files(stdlib: Path) -> list[Path]:
    """The library's .py files (its test suite included), installed packages left out."""
    return sorted(
        path for path in stdlib.rglob("*.py")
        if "site-packages" not in path.parts and path.is_file() and not path.is_symlink()
    )


def copy_with_agents(source: Path, target: Path, framework: str, before: bool) -> None:
    data = source.read_bytes()
    lines = AGENT_LINES[framework].encode()
    target.parent.mkdir(parents=True, exist_ok=True)
    target.write_bytes(lines + b"\n" + data if before else data + b"\n" + lines)


def check_init(project: Path, framework: str) -> str:
    """Runs `korvale init` on `project`; returns what went wrong, or "" when all held."""
    env = dict(os.environ, PYTHONWARNINGS="default")
    try:
        done = subprocess.run(
            [sys.executable, "-m", "korvale", "init", str(project)],
            capture_output=True, text=True, errors="backslashreplace", timeout=TIMEOUT, env=env,
        )
    except subprocess.TimeoutExpired:
        return f"no answer within {TIMEOUT} s"
    if done.returncode < 0:
        return f"killed by signal {-done.returncode}: {done.stderr[-2000:]}"
    if "Traceback" in done.stderr or "Traceback" in done.stdout:
        return f"traceback (exit {done.returncode}): {done.stderr[-2000:]}"
    if "ERROR: AddressSanitizer" in done.stderr or "runtime error:" in done.stderr:
        return f"sanitizer report: {done.stderr[-2000:]}"
    if done.returncode == 2:
        last = done.stderr.strip().splitlines()[-1:] or [""]
        return "" if last[0].startswith(REFUSALS) else f"exit 2: {done.stderr[-2000:]}"
    if done.returncode != 0:
        return f"exit {done.returncode}: {done.stderr[-2000:]}"
    return check_written(project, framework)


def check_written(project: Path, framework: str) -> str:
    from korvale.scenario import load_scenario

    folders = [project, project / "korvale"]
    folder = next((f for f in folders if (f / "agents.py").is_file()), None)
    if folder is None:
        return "exit 0 without an agents.py"
    try:
        compile((folder / "agents.py").read_text("utf-8"), str(folder / "agents.py"), "exec")
    except (SyntaxError, ValueError) as error:
        return f"agents.py does not compile: {error!r}"
    try:
        scenario = load_scenario(folder / "scenario.yaml")
    except Exception as error:  # noqa: BLE001 - any failure to load is the finding
        return f"scenario.yaml does not load: {error!r}"
    if not scenario.agents:
        return "scenario.yaml declares no agents"
    return ""


def run_batch(files: list[tuple[Path, str]], framework: str, offset: int) -> list[str]:
    """`korvale init` on one project of copies of `files` (path, relative name) numbered from
    `offset`; a failing batch is split in halves until the files at fault are found. Returns
    one line per failure."""
    with tempfile.TemporaryDirectory(prefix="korvale-sweep-") as folder:
        project = Path(folder) / "project"
        for number, (source, relative) in enumerate(files, offset):
            copy_with_agents(source, project / relative, framework, before=number % 2 == 1)
        problem = check_init(project, framework)
    if not problem:
        return []
    if len(files) == 1:
        return [f"{framework} {files[0][0]}: {problem}"]
    half = len(files) // 2
    failures = (run_batch(files[:half], framework, offset)
                + run_batch(files[half:], framework, offset + half))
    # A failure that needs files together is reported for the whole batch.
    return failures or [f"{framework} {len(files)} files from {files[0][0]}: {problem}"]


def sweep(stdlib: Path, frameworks: list[str], batch: int, jobs: int, limit: int | None,
          report=print) -> Outcome:
    files = library_files(stdlib)[:limit]
    named = [(path, str(path.relative_to(stdlib))) for path in files]
    batches = [(named[i:i + batch], i) for i in range(0, len(named), batch)]
    outcome = Outcome(files=len(files))
    with ThreadPoolExecutor(max_workers=jobs) as pool:
        for framework in frameworks:
            results = pool.map(lambda item, fw=framework: run_batch(item[0], fw, item[1]),
                               batches)
            for failures in results:
                outcome.runs += 1
                for failure in failures:
                    outcome.failures.append(failure)
                    report(failure)
    return outcome


def main(argv: list[str] | None = None) -> int:
    parser = argparse.ArgumentParser(description=__doc__.splitlines()[0])
    parser.add_argument("--stdlib", action="append", type=Path,
                        help="a standard library folder (repeatable)")
    parser.add_argument("--framework", action="append", choices=sorted(AGENT_LINES))
    parser.add_argument("--jobs", type=int, default=4)
    parser.add_argument("--batch", type=int, default=40)
    parser.add_argument("--limit", type=int, help="only the first N files of each library")
    args = parser.parse_args(argv)
    # Without a working korvale every run would fail, each one bisected down to its files.
    ready = subprocess.run([sys.executable, "-c", "import korvale.scaffold, korvale.scanner"],
                           capture_output=True, text=True)
    if ready.returncode != 0:
        print(f"{sys.executable} cannot import korvale:\n{ready.stderr}", file=sys.stderr)
        return 1
    folders = args.stdlib or [Path(sysconfig.get_path("stdlib"))]
    frameworks = args.framework or sorted(AGENT_LINES)
    failed = False
    for folder in folders:
        outcome = sweep(folder, frameworks, args.batch, args.jobs, args.limit)
        print(f"{folder}: {outcome.files} files x {len(frameworks)} frameworks, "
              f"{outcome.runs} init runs, {len(outcome.failures)} failures", flush=True)
        failed = failed or bool(outcome.failures)
    return 1 if failed else 0


if __name__ == "__main__":
    sys.exit(main())
