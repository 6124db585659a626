"""The `korvale` command line.

    korvale run SCENARIO [--runs N | --thorough | --view] [--save-traces DIR]
    korvale init [PROJECT_DIR] [--force]

`run` exits 0 when every property passed in every run, 1 when one did not, and 2 for a usage or
input error, which is reported in one message on stderr.
"""

from __future__ import annotations

import argparse
import importlib.util
import sys
import traceback
from pathlib import Path
from typing import Any, TextIO

THOROUGH_RUNS = 20
AGENTS_MODULE_NAME = "_korvale_agents"
_PACKAGE = Path(__file__).resolve().parent


class CommandError(Exception):
    """A problem with the input or the run, reported as one message and exit status 2."""


def main(argv: list[str] | None = None) -> int:
    args = _parser().parse_args(argv)
    if args.command is None:
        _parser().print_help(sys.stderr)
        return 2
    return args.handler(args)


def _parser() -> argparse.ArgumentParser:
    parser = argparse.ArgumentParser(
        prog="korvale",
        description="Test harness for applications built from cooperating LLM agents.",
    )
    commands = parser.add_subparsers(dest="command", metavar="COMMAND")

    run = commands.add_parser("run", help="run a scenario and report pass rates per property")
    run.add_argument("scenario", metavar="SCENARIO", help="the scenario YAML file")
    how_many = run.add_mutually_exclusive_group()
    how_many.add_argument("--runs", type=_run_count, metavar="N",
                          help="number of runs (overrides the scenario's runs)")
    how_many.add_argument("--thorough", action="store_true", help=f"{THOROUGH_RUNS} runs")
    how_many.add_argument("--view", action="store_true",
                          help="one run, printed turn by turn before the table")
    run.add_argument("--save-traces", metavar="DIR", type=Path,
                     help="write each run's trace to DIR/run_NNN.jsonl")
    run.set_defaults(handler=_run)

    init = commands.add_parser("init",
                               help="write a starter scenario.yaml and agents.py for a project")
    init.add_argument("project_dir", metavar="PROJECT_DIR", nargs="?", default=".",
                      help="the project folder (default: the current folder)")
    init.add_argument("--force", action="store_true",
                      help="replace the starter files of an earlier korvale init")
    init.set_defaults(handler=_init)
    return parser


def _run_count(text: str) -> int:
    try:
        count = int(text)
    except ValueError:
        count = 0
    if count < 1:
        raise argparse.ArgumentTypeError(f"must be a whole number of at least 1, got {text!r}")
    return count


def _init(args: argparse.Namespace) -> int:
    from korvale.project_init import run_init

    return run_init(args.project_dir, args.force)


def _run(args: argparse.Namespace) -> int:
    out, err = sys.stdout, sys.stderr
    try:
        scenario_path = Path(args.scenario)
        scenario = _runs_chosen(_load_scenario(scenario_path), args)
        engine = _engine(_agents_for(scenario, scenario_path, err), scenario)
        progress = _progress(err, scenario.runs) if err.isatty() and not args.view else None
        traces = _simulate(engine, progress)
    except CommandError as error:
        print(f"korvale: {error}", file=err)
        return 2
    summary = engine.summarize(traces)
    if args.view:
        _print_view(traces[0], scenario, out)
    _print_table(summary, scenario, out)
    if args.save_traces is not None:
        try:
            _save(traces, args.save_traces, out)
        except CommandError as error:
            print(f"korvale: {error}", file=err)
            return 2
    return 0 if summary.all_passed else 1


def _load_scenario(path: Path) -> Any:
    import pydantic
    import yaml

    from korvale.scenario import load_scenario

    try:
        return load_scenario(path)
    except FileNotFoundError as error:
        raise CommandError(str(error)) from None
    except yaml.YAMLError as error:
        raise CommandError(f"{path} is not valid YAML: {error}") from None
    except pydantic.ValidationError as error:
        raise CommandError(f"{path} is not a valid scenario:\n{_validation_lines(error)}") from None
    except UnicodeDecodeError as error:
        raise CommandError(f"cannot read scenario file {path}: {error}") from None
    except OSError as error:
        raise CommandError(f"cannot read scenario file {path}: {error.strerror or error}") from None
    except ValueError as error:
        raise CommandError(str(error)) from None


def _validation_lines(error: Any) -> str:
    lines = []
    for problem in error.errors():
        where = ".".join(str(part) for part in problem["loc"])
        message = problem["msg"].removeprefix("Value error, ")
        if problem["type"] not in ("missing", "value_error"):
            message += f" (got {_excerpt(repr(problem['input']))})"
        lines.append(f"  {where}: {message}" if where else f"  {message}")
    return "\n".join(lines)


def _excerpt(text: str, limit: int = 80) -> str:
    return text if len(text) <= limit else text[: limit - 1] + "\u2026"


def _runs_chosen(scenario: Any, args: argparse.Namespace) -> Any:
    if args.view:
        runs = 1
    elif args.thorough:
        runs = THOROUGH_RUNS
    elif args.runs is not None:
        runs = args.runs
    else:
        return scenario
    return scenario.model_copy(update={"runs": runs})


def _agents_path(scenario: Any, scenario_path: Path) -> Path:
    return scenario_path.parent / (scenario.agents_file or "agents.py")


def _agents_for(scenario: Any, scenario_path: Path, err: TextIO) -> list[Any]:
    """The declared agents' adapters from the agents file, in declared order."""
    path = _agents_path(scenario, scenario_path)
    if not path.exists():
        raise CommandError(f"No agents file found next to {scenario_path.name} (looked for {path})")
    agents = _load_agents(path)
    chosen = []
    for declared in scenario.agents:
        if declared.name in agents:
            chosen.append(agents[declared.name])
        else:
            print(f"korvale: warning: {path} has no agent '{declared.name}'; it takes no turns",
                  file=err)
    return chosen


def _load_agents(path: Path) -> dict:
    spec = importlib.util.spec_from_file_location(AGENTS_MODULE_NAME, path)
    if spec is None or spec.loader is None:
        raise CommandError(f"Cannot load: {path}")
    module = importlib.util.module_from_spec(spec)
    try:
        spec.loader.exec_module(module)
    except Exception as error:
        raise CommandError(f"error while loading {path}: {_described(error)}") from None
    if not hasattr(module, "agents"):
        raise CommandError(f"'{path}' must define a top-level 'agents' dict.")
    if type(module.agents) is not dict:
        kind = type(module.agents).__name__
        raise CommandError(f"'{path}' must define 'agents' as a dict, got {kind}")
    return module.agents


def _engine(agents: list[Any], scenario: Any) -> Any:
    from korvale.engine import SimulationEngine

    try:
        return SimulationEngine(agents, scenario)
    except (TypeError, ValueError) as error:
        raise CommandError(str(error)) from None


def _simulate(engine: Any, progress: Any) -> list[Any]:
    try:
        return engine.run(on_run=progress)
    except Exception as error:
        raise CommandError(f"the run stopped on an error: {_described(error)}") from None


def _described(error: BaseException) -> str:
    """"Type: message", where user code raised it, and the notes saying what was going on."""
    text = f"{type(error).__name__}: {error}"
    frames = traceback.extract_tb(error.__traceback__)
    if frames and not Path(frames[-1].filename).resolve().is_relative_to(_PACKAGE):
        text += f" [{frames[-1].filename}, line {frames[-1].lineno}]"
    return text + "".join(f" ({note})" for note in getattr(error, "__notes__", ()))


def _progress(err: TextIO, total: int):
    def report(number: int, trace: Any, results: list[Any]) -> None:
        passed = sum(1 for result in results if result.passed)
        print(f"run {number}/{total}: {passed}/{len(results)} properties passed", file=err)

    return report


def _print_view(trace: Any, scenario: Any, out: TextIO) -> None:
    print("Run 1, turn by turn:", file=out)
    for event in trace.get_messages():
        data = event.data
        faults = [entry.action for entry in scenario.inject
                  if entry.at_turn == event.turn and entry.target == event.agent]
        marks = f"  [fault: {', '.join(faults)}]" if faults else ""
        print(f"  turn {event.turn}  {data['sender']} \u2192 {data['receiver']}{marks}", file=out)
        for line in str(data["content"]).splitlines() or [""]:
            print(f"      {line}", file=out)
    print(file=out)


def _print_table(summary: Any, scenario: Any, out: TextIO) -> None:
    print(f"{scenario.name}: {scenario.runs} run(s) of {scenario.turns} turns", file=out)
    results = summary.property_results
    if not results:
        print("No assertions declared; nothing was judged.", file=out)
        return
    rows = [("Property", "Passed", "Rate", "First failure")]
    for name, stats in results.items():
        first = stats.failure_details[0] if stats.failure_details else ""
        rows.append((name, f"{stats.passes}/{stats.runs}", f"{stats.pass_rate * 100:.1f}%", first))
    widths = [max(len(row[column]) for row in rows) for column in range(3)]
    print(file=out)
    for row in rows:
        cells = [row[0].ljust(widths[0]), row[1].rjust(widths[1]), row[2].rjust(widths[2]), row[3]]
        print("  ".join(cells).rstrip(), file=out)
    failed = sum(1 for stats in results.values() if stats.pass_rate < 1.0)
    print(file=out)
    if failed:
        print(f"{failed} of {len(results)} properties failed in at least one run.", file=out)
    else:
        print(f"All {len(results)} properties passed in every run.", file=out)


def _save(traces: list[Any], folder: Path, out: TextIO) -> None:
    try:
        folder.mkdir(parents=True, exist_ok=True)
        for number, trace in enumerate(traces, start=1):
            trace.to_jsonl(folder / f"run_{number:03d}.jsonl")
    except OSError as error:
        raise CommandError(f"cannot save traces to {folder}: {error.strerror or error}") from None
    except (TypeError, ValueError) as error:
        raise CommandError(f"cannot save traces to {folder}: {error}") from None
    last = f"run_{len(traces):03d}.jsonl"
    print(f"Saved {len(traces)} trace(s) in {folder} (run_001.jsonl to {last}).", file=out)
