"""The `korvale` command line.

    korvale run SCENARIO [--runs N | --thorough | --view] [--save-traces DIR]
    korvale init [PROJECT_DIR] [--force]

`run` exits 0 when every property passed in every run, 1 when one did not or a run stopped on an
error, 2 for a usage or input error found before the first run (one message on stderr), and 130
after Ctrl-C (what was complete is reported and saved).
"""

from __future__ import annotations

import argparse
import codecs
import os
import re
import sys
import traceback
from dataclasses import dataclass, field
from pathlib import Path
from typing import Any, TextIO

THOROUGH_RUNS = 20
INTERRUPTED = 130
_PACKAGE = Path(__file__).resolve().parent
_RUN_FILE = re.compile(r"run_\d+(\.partial)?\.jsonl")
# Off a terminal a progress line is printed at each quarter, for this many runs and more.
_QUARTERS_FROM = 8
# Wide enough that nothing is wrapped when the output goes to a file or a pipe.
_PLAIN_WIDTH = 10_000


class CommandError(Exception):
    """A problem with the input, reported as one message and exit status 2."""


def main(argv: list[str] | None = None) -> int:
    _tolerant_streams()
    try:
        args = _parser().parse_args(argv)
        if args.command is None:
            _parser().print_help(sys.stderr)
            return 2
        return args.handler(args)
    except KeyboardInterrupt:
        return INTERRUPTED
    except BrokenPipeError:
        _silence_stdout()
        return 1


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
                     help="write each run's trace to DIR/run_NNN.jsonl as the run ends")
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


# --- output that never fails -------------------------------------------------------------------

_ASCII_FORMS = {"\u2192": "->", "\u2014": "--", "\u2013": "-", "\u2026": "...", "\u2018": "'",
                "\u2019": "'", "\u201c": '"', "\u201d": '"', "\u2501": "-", "\u2022": "*"}
_ERRORS = "korvale-fallback"


def _fallback(error: UnicodeError) -> tuple[str, int]:
    """What the output stream cannot encode is written in ASCII: arrows and dashes as their
    ASCII forms, anything else (lone surrogates included) as a backslash escape."""
    if not isinstance(error, UnicodeEncodeError):
        raise error
    bad = error.object[error.start:error.end]
    text = "".join(_ASCII_FORMS.get(char) or char.encode("unicode_escape").decode("ascii")
                   for char in bad)
    return text, error.end


def _tolerant_streams() -> None:
    try:
        codecs.lookup_error(_ERRORS)
    except LookupError:
        codecs.register_error(_ERRORS, _fallback)
    for stream in (sys.stdout, sys.stderr):
        try:
            stream.reconfigure(errors=_ERRORS)
        except (AttributeError, ValueError, OSError):
            pass  # not a text stream we can set up; it keeps its own rules


def _silence_stdout() -> None:
    """After the reader of stdout went away: nothing more is written there, not even by the
    interpreter's last flush."""
    try:
        devnull = os.open(os.devnull, os.O_WRONLY)
        os.dup2(devnull, sys.stdout.fileno())
    except (OSError, ValueError, AttributeError):
        pass


def _console(stream: TextIO) -> Any:
    from rich.console import Console

    terminal = stream.isatty()
    # Colour follows rich's rules: a terminal, and no NO_COLOR in the environment.
    return Console(file=stream, markup=False, emoji=False, highlight=False, soft_wrap=True,
                   width=None if terminal else _PLAIN_WIDTH, force_terminal=terminal or None)


# --- korvale run ---------------------------------------------------------------------------------

@dataclass
class _Session:
    """What one `korvale run` did: the outcome of each run that ended, and what was saved."""

    scenario: Any
    engine: Any
    outcomes: list[Any] = field(default_factory=list)
    saved: list[str] = field(default_factory=list)
    save_error: str | None = None
    interrupted: bool = False


def _run(args: argparse.Namespace) -> int:
    out, err = _console(sys.stdout), _console(sys.stderr)
    try:
        session = _prepare(args, err)
    except CommandError as error:
        err.print(f"korvale: {error}")
        return 2
    _simulate(session, args.save_traces, err)
    try:
        _report(session, args, out)
        sys.stdout.flush()
    except BrokenPipeError:
        # The reader went away: the report is lost, so the run cannot count as seen to pass
        # (rich's own writes end the same way, with status 1).
        _silence_stdout()
        return INTERRUPTED if session.interrupted else 1
    if session.interrupted:
        return INTERRUPTED
    if session.save_error is not None:
        return 2
    return 0 if _all_passed(session) else 1


def _prepare(args: argparse.Namespace, err: Any) -> _Session:
    """Everything that can be refused before the first run."""
    from korvale.loading import describe_load_error, read_scenario

    scenario_path = Path(args.scenario)
    try:
        scenario, warnings = read_scenario(scenario_path)
    except Exception as error:
        raise CommandError(describe_load_error(error, scenario_path)) from None
    for warning in warnings:
        err.print(f"korvale: warning: {warning}")
    scenario = _runs_chosen(scenario, args)
    engine = _engine(_agents_for(scenario, scenario_path, err), scenario)
    if args.save_traces is not None:
        _ready_to_save(args.save_traces)
    return _Session(scenario=scenario, engine=engine)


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


def _agents_for(scenario: Any, scenario_path: Path, err: Any) -> list[Any]:
    """The declared agents' adapters from the agents file, in declared order."""
    from korvale.loading import (agents_path, declared_agents, load_agents_module,
                                 missing_agent_warning, require_inside)

    path = agents_path(scenario, scenario_path)
    if not path.exists():
        raise CommandError(f"No agents file found next to {scenario_path.name} (looked for {path})")
    try:
        require_inside(path, [scenario_path.parent, Path.cwd()], scenario_path)
        agents = load_agents_module(path)
        chosen, missing = declared_agents(agents, scenario, path)
    except Exception as error:
        if _raised_by_user_code(error):
            raise CommandError(f"error while loading {path}: {_described(error)}") from None
        raise CommandError(str(error)) from None
    for name in missing:
        err.print(f"korvale: warning: {missing_agent_warning(name, path)}")
    return chosen


def _raised_by_user_code(error: BaseException) -> bool:
    """Whether the innermost frame of `error` lies outside korvale (the agents file, a library
    it uses, the import machinery running it)."""
    frames = traceback.extract_tb(error.__traceback__)
    return bool(frames) and not Path(frames[-1].filename).resolve().is_relative_to(_PACKAGE)


def _engine(agents: list[Any], scenario: Any) -> Any:
    from korvale.engine import SimulationEngine

    try:
        return SimulationEngine(agents, scenario)
    except (TypeError, ValueError) as error:
        raise CommandError(str(error)) from None


def _ready_to_save(folder: Path) -> None:
    """The folder exists (made if needed) and holds no run files of an earlier invocation, whose
    runs would otherwise mix with these."""
    try:
        folder.mkdir(parents=True, exist_ok=True)
        earlier = sorted(entry.name for entry in folder.iterdir() if _RUN_FILE.fullmatch(entry.name))
    except OSError as error:
        raise CommandError(f"cannot save traces to {folder}: {error.strerror or error}") from None
    if earlier:
        shown = ", ".join(earlier[:3]) + (", ..." if len(earlier) > 3 else "")
        raise CommandError(
            f"{folder} already holds run files of an earlier run ({shown}); choose an empty "
            f"folder or remove them, so that the runs of two invocations never mix"
        )


def _simulate(session: _Session, folder: Path | None, err: Any) -> None:
    """Runs one run after the other, saving each as it ends; stops on Ctrl-C or when a trace
    cannot be saved."""
    total = session.scenario.runs
    progress = _Progress(err, total)
    try:
        for number in range(1, total + 1):
            outcome = session.engine.run_one(number)
            session.outcomes.append(outcome)
            if folder is not None and not _save(session, outcome, folder):
                break
            progress.advance(outcome)
    except KeyboardInterrupt:
        session.interrupted = True
    finally:
        progress.close()


def _save(session: _Session, outcome: Any, folder: Path) -> bool:
    suffix = "" if outcome.complete else ".partial"
    name = f"run_{outcome.number:03d}{suffix}.jsonl"
    try:
        outcome.trace.to_jsonl(folder / name)
    except (OSError, TypeError, ValueError) as error:
        reason = error.strerror if isinstance(error, OSError) and error.strerror else error
        session.save_error = f"cannot save traces to {folder}: {reason}"
        return False
    session.saved.append(name)
    return True


class _Progress:
    """A live bar on a terminal; off one, a line at each quarter of a long series of runs."""

    def __init__(self, console: Any, total: int) -> None:
        self._console = console
        self._total = total
        self._done = self._failed = self._quarters = 0
        self._bar = None
        if console.is_terminal:
            from rich.progress import BarColumn, MofNCompleteColumn, Progress, TextColumn

            self._bar = Progress(TextColumn("runs"), BarColumn(), MofNCompleteColumn(),
                                 TextColumn("{task.fields[failed]} failed"),
                                 console=console, transient=True)
            self._task = self._bar.add_task("runs", total=total, failed=0)
            self._bar.start()

    def advance(self, outcome: Any) -> None:
        self._done += 1
        results = outcome.results or []
        if outcome.error is not None or not all(result.passed for result in results):
            self._failed += 1
        if self._bar is not None:
            self._bar.update(self._task, completed=self._done, failed=self._failed)
        elif self._total >= _QUARTERS_FROM and self._done * 4 // self._total > self._quarters:
            self._quarters = self._done * 4 // self._total
            self._console.print(f"korvale: run {self._done}/{self._total} done, "
                                f"{self._failed} failed so far")

    def close(self) -> None:
        if self._bar is not None:
            self._bar.stop()


def _all_passed(session: _Session) -> bool:
    if any(outcome.error is not None for outcome in session.outcomes):
        return False
    return _summary(session).all_passed


def _summary(session: _Session) -> Any:
    judged = [outcome for outcome in session.outcomes if outcome.results is not None]
    return session.engine.summarize([outcome.trace for outcome in judged],
                                    [outcome.number for outcome in judged])


def _report(session: _Session, args: argparse.Namespace, out: Any) -> None:
    if args.view and session.outcomes:
        _print_view(session.outcomes[0].trace, session.scenario, out)
    _print_table(session, out)
    for outcome in session.outcomes:
        if outcome.error is not None:
            out.print(f"Run {outcome.number} stopped on an error: {_described(outcome.error)}")
    if session.interrupted:
        out.print(f"Interrupted after {len(session.outcomes)} of {session.scenario.runs} "
                  f"run(s); the table covers the runs that ended.")
    if session.saved:
        _print_saved(session.saved, args.save_traces, out)
    if session.save_error is not None:
        out.print(f"korvale: {session.save_error}")


def _described(error: BaseException) -> str:
    """"Type: message", where user code raised it, and the notes saying what was going on."""
    from korvale.loading import cut

    text = f"{type(error).__name__}: {cut(str(error))}"
    if _raised_by_user_code(error):
        frame = traceback.extract_tb(error.__traceback__)[-1]
        text += f" [{frame.filename}, line {frame.lineno}]"
    return text + "".join(f" ({note})" for note in getattr(error, "__notes__", ()))


def _print_view(trace: Any, scenario: Any, out: Any) -> None:
    out.print("Run 1, turn by turn:")
    for event in trace.get_messages():
        data = event.data
        faults = [entry.action for entry in scenario.inject
                  if entry.at_turn == event.turn and entry.target == event.agent]
        marks = f"  [fault: {', '.join(faults)}]" if faults else ""
        out.print(f"  turn {event.turn}  {data['sender']} \u2192 {data['receiver']}{marks}")
        for line in str(data["content"]).splitlines() or [""]:
            out.print(f"      {line}")
    out.print()


_STYLES = {"PASS": "green", "FAIL": "bold red", "SKIP": "yellow", "-": "dim"}


def _print_table(session: _Session, out: Any) -> None:
    from rich.table import Table
    from rich.text import Text

    scenario = session.scenario
    judged = sum(1 for outcome in session.outcomes if outcome.results is not None)
    if judged == scenario.runs:
        out.print(f"{scenario.name}: {judged} run(s) of {scenario.turns} turns")
    else:
        out.print(f"{scenario.name}: {judged} of {scenario.runs} run(s) judged, "
                  f"{scenario.turns} turns each")
    results = _summary(session).property_results
    if not results:
        out.print("No assertions declared; nothing was judged.")
        return
    table = Table(box=None, show_edge=False, pad_edge=False, header_style=None)
    for title, justify in (("Property", "left"), ("Result", "left"), ("Passed", "right"),
                           ("Rate", "right"), ("Details", "left")):
        table.add_column(title, justify=justify, no_wrap=title != "Details")
    for name, stats in results.items():
        verdict, details = _verdict(stats)
        rate = f"{stats.pass_rate * 100:.1f}%" if stats.runs else "-"
        table.add_row(name, Text(verdict, style=_STYLES[verdict]), f"{stats.passes}/{stats.runs}",
                      rate, details)
    out.print()
    _print_trimmed(table, out)
    out.print()
    out.print(_closing_line(results))


def _verdict(stats: Any) -> tuple[str, str]:
    if not stats.runs:
        return "-", "not judged: every run stopped on an error"
    if stats.failures:
        return "FAIL", stats.failure_details[0]
    if stats.skipped == stats.runs:
        return "SKIP", stats.skip_details[0].split(": ", 1)[1]
    return "PASS", ""


def _print_trimmed(renderable: Any, out: Any) -> None:
    """Prints without the blanks a table pads its last column with."""
    with out.capture() as captured:
        out.print(renderable)
    for line in captured.get().splitlines():
        out.file.write(line.rstrip() + "\n")
    out.file.flush()


def _closing_line(results: dict) -> str:
    count = len(results)
    if not any(stats.runs for stats in results.values()):
        return "No property was judged: every run stopped on an error."
    failed = sum(1 for stats in results.values() if stats.failures or not stats.runs)
    skipped = sum(1 for stats in results.values() if stats.runs and stats.skipped == stats.runs)
    if failed:
        line = f"{failed} of {count} properties failed in at least one run."
        return line + (f" {skipped} skipped." if skipped else "")
    if skipped == count:
        return "No property was judged: every check was skipped."
    if skipped:
        return f"All {count - skipped} judged properties passed in every run; {skipped} skipped."
    return f"All {count} properties passed in every run."


def _print_saved(saved: list[str], folder: Path, out: Any) -> None:
    partial = [name for name in saved if name.endswith(".partial.jsonl")]
    note = f"; {', '.join(partial)} stopped on an error" if partial else ""
    out.print(f"Saved {len(saved)} trace(s) in {folder} ({saved[0]} to {saved[-1]}){note}.")
