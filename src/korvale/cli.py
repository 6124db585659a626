"""The `korvale` command line.

    korvale run SCENARIO [--runs N | --thorough | --view] [--save-traces DIR]
    korvale init [PROJECT_DIR] [--force]
    korvale --version

`run` exits 0 when every property passed in every run, 1 when one did not or a run stopped on an
error, 2 for a usage or input error found before the first run (one message on stderr), and 130
after Ctrl-C (what was complete is reported and saved). A closed output pipe changes none of
these; output that cannot be written (a full disk) ends with one message and status 2.
"""

from __future__ import annotations

import argparse
import codecs
import functools
import os
import re
import signal
import sys
import tempfile
import time
from dataclasses import dataclass, field
from pathlib import Path
from typing import Any, Callable, TextIO

THOROUGH_RUNS = 20
INTERRUPTED = 130
UNWRITABLE = 2
_RUN_FILE = re.compile(r"run_\d+(\.partial)?\.jsonl")
# Off a terminal, a progress line at most once a quarter of the runs and this many seconds.
_PROGRESS_EVERY = 10.0
# Wide enough that nothing is wrapped when the output goes to a file or a pipe.
_PLAIN_WIDTH = 10_000


class CommandError(Exception):
    """A problem with the input, reported as one message and exit status 2."""


def main(argv: list[str] | None = None) -> int:
    _tolerant_streams()
    streams = sys.stdout, sys.stderr
    out, err = _PipeSafe(sys.stdout), _PipeSafe(sys.stderr)
    sys.stdout, sys.stderr = out, err
    status: int | SystemExit
    try:
        status = _command(argv)
    except SystemExit as stop:  # argparse's own exits: --version, --help, usage errors
        status = stop
    finally:
        out.flush()
        err.flush()
        sys.stdout, sys.stderr = streams
    failure = out.failure or err.failure
    if failure is not None:
        # What was asked for could not be written: one message where it still can be said.
        err.write(f"korvale: cannot write the output: {failure.strerror or failure}\n")
        err.flush()
        if status != INTERRUPTED:
            status = SystemExit(UNWRITABLE) if isinstance(status, SystemExit) else UNWRITABLE
    if isinstance(status, SystemExit):
        raise status
    return status


def _command(argv: list[str] | None) -> int:
    try:
        args = _parser().parse_args(argv)
        if args.command is None:
            _parser().print_help(sys.stderr)
            return 2
        return args.handler(args)
    except KeyboardInterrupt:
        return INTERRUPTED


def _parser() -> argparse.ArgumentParser:
    from korvale import __version__

    parser = argparse.ArgumentParser(
        prog="korvale",
        description="Test harness for applications built from cooperating LLM agents.",
    )
    parser.add_argument("--version", action="version", version=f"korvale {__version__}")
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


class _PipeSafe:
    """A text stream whose writes end quietly once its reader has gone (`korvale run ... |
    head`): what follows is dropped, and the exit status stays that of the runs. Any other
    write error (a full disk) ends the writes the same way and is kept in `failure`."""

    def __init__(self, stream: TextIO) -> None:
        self._stream = stream
        self._gone = False
        self.failure: OSError | None = None

    def write(self, text: str) -> int:
        if not self._gone:
            self._guarded(lambda: self._stream.write(text))
        return len(text)

    def flush(self) -> None:
        if not self._gone:
            self._guarded(self._stream.flush)

    def _guarded(self, action: Callable[[], Any]) -> None:
        try:
            action()
        except OSError as error:
            self._gone = True
            if not isinstance(error, BrokenPipeError):
                self.failure = error
            # Nothing more reaches the stream, not even the interpreter's last flush.
            try:
                devnull = os.open(os.devnull, os.O_WRONLY)
                os.dup2(devnull, self._stream.fileno())
                os.close(devnull)
            except (OSError, ValueError, AttributeError):
                pass

    def __getattr__(self, name: str) -> Any:
        return getattr(self._stream, name)


def _console(stream: TextIO) -> Any:
    from rich.console import Console

    terminal = stream.isatty()
    # Colour follows rich's rules: a terminal, and no NO_COLOR in the environment.
    return Console(file=stream, markup=False, emoji=False, highlight=False, soft_wrap=True,
                   width=None if terminal else _PLAIN_WIDTH, force_terminal=terminal or None)


# --- korvale run ---------------------------------------------------------------------------------

@dataclass
class _Session:
    """What one `korvale run` did: the verdicts of the runs that ended (never their traces,
    which may be large), what was saved, and what stopped the runs early."""

    scenario: Any
    engine: Any
    summary: Any
    placeholders: list[str] = field(default_factory=list)
    agents: int = 0
    saved: list[str] = field(default_factory=list)
    save_error: str | None = None
    # The run that Ctrl-C interrupted, if any; `cut_short` when Ctrl-C stopped the runs before
    # all of them ended, during one or between two.
    interrupted: int | None = None
    cut_short: bool = False
    view_trace: Any = None

    @property
    def ended(self) -> int:
        return self.summary.runs + len(self.summary.stopped)


def _run(args: argparse.Namespace) -> int:
    out, err = _console(sys.stdout), _console(sys.stderr)
    try:
        session = _prepare(args, err)
    except CommandError as error:
        err.print(f"korvale: {error}")
        return 2
    with _CtrlC() as ctrl_c:
        _simulate(session, args, err, ctrl_c)
        # The wrap-up finishes whatever more Ctrl-C arrives: what ended is reported and saved.
        ctrl_c.stopping = True
        _report(session, args, out)
        sys.stdout.flush()
        ctrl_c.exiting_interrupted = session.cut_short
    if session.cut_short:
        return INTERRUPTED
    if session.save_error is not None:
        return 2
    return 0 if session.summary.all_passed else 1


def _prepare(args: argparse.Namespace, err: Any) -> _Session:
    """Everything that can be refused before the first run."""
    from korvale.loading import (OutsideProjectError, SetupError, describe_load_error,
                                 prepare_run, read_scenario)

    scenario_path = Path(args.scenario)
    try:
        scenario, warnings = read_scenario(scenario_path)
    except Exception as error:
        raise CommandError(describe_load_error(error, scenario_path)) from None
    for warning in warnings:
        err.print(f"korvale: warning: {warning}")
    scenario = _runs_chosen(scenario, args)
    if args.save_traces is not None:
        _ready_to_save(args.save_traces)
    try:
        prepared = prepare_run(scenario, scenario_path, [scenario_path.parent, Path.cwd()],
                               lambda text: err.print(f"korvale: warning: {text}"))
    except (OutsideProjectError, SetupError) as error:
        raise CommandError(str(error)) from None
    return _Session(scenario=scenario, engine=prepared.engine,
                    summary=prepared.engine.new_summary(), placeholders=prepared.placeholders,
                    agents=prepared.agents)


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


def _ready_to_save(folder: Path) -> None:
    """The folder exists (made if needed), takes a new file, and holds no run files of an
    earlier invocation, whose runs would otherwise mix with these."""
    try:
        folder.mkdir(parents=True, exist_ok=True)
        earlier = sorted(entry.name for entry in folder.iterdir() if _RUN_FILE.fullmatch(entry.name))
        handle, probe = tempfile.mkstemp(dir=folder, prefix=".korvale-probe-")
        os.close(handle)
        os.unlink(probe)
    except OSError as error:
        raise CommandError(f"cannot save traces to {folder}: {error.strerror or error}") from None
    if earlier:
        shown = ", ".join(earlier[:3]) + (", ..." if len(earlier) > 3 else "")
        raise CommandError(
            f"{folder} already holds run files of an earlier run ({shown}); choose an empty "
            f"folder or remove them, so that the runs of two invocations never mix"
        )


class _CtrlC:
    """Ctrl-C interrupts a run while it runs; between runs (while the run that ended is counted
    and saved) it waits until that is done; once the runs stop, more of it is ignored, so that
    the wrap-up writes everything that ended."""

    def __init__(self) -> None:
        self.heard = False
        self.stopping = False
        self.exiting_interrupted = False
        self._open = False
        self._previous: Any = None

    def __enter__(self) -> "_CtrlC":
        self._previous = signal.signal(signal.SIGINT, self._handle)
        return self

    def __exit__(self, *exc: Any) -> None:
        if self.exiting_interrupted and self._previous is signal.default_int_handler:
            # Everything is written and the process ends with the Ctrl-C status: one more
            # Ctrl-C ends it at once, with that status and without a traceback.
            signal.signal(signal.SIGINT, signal.SIG_DFL)
        else:
            signal.signal(signal.SIGINT, self._previous)

    def _handle(self, signum: int, frame: Any) -> None:
        self.heard = True
        if self._open and not self.stopping:
            self.stopping = True
            raise KeyboardInterrupt

    def run(self, action: Callable[[], Any]) -> Any:
        """`action()`, which Ctrl-C may interrupt."""
        self._open = True
        try:
            return action()
        finally:
            self._open = False


def _simulate(session: _Session, args: argparse.Namespace, err: Any, ctrl_c: _CtrlC) -> None:
    """Runs one run after the other, saving each as it ends; stops on Ctrl-C or when a trace
    cannot be saved. Only one run's trace is held at a time."""
    from korvale.trace import Trace

    total = session.scenario.runs
    progress = _Progress(err, total)
    try:
        for number in range(1, total + 1):
            trace = Trace()
            try:
                outcome = ctrl_c.run(functools.partial(session.engine.run_one, number, trace))
            except KeyboardInterrupt:
                session.interrupted = number
                _keep_interrupted(session, number, trace, args)
                break
            session.summary.count(outcome)
            if args.view and number == 1:
                session.view_trace = outcome.trace
            saved = args.save_traces is None or _save(session, outcome, args.save_traces)
            progress.advance(outcome)
            del outcome, trace
            if not saved or ctrl_c.heard:
                break
    finally:
        progress.close()
        session.engine.close()
    session.cut_short = (ctrl_c.heard or session.interrupted is not None) and session.ended < total


def _keep_interrupted(session: _Session, number: int, trace: Any, args: argparse.Namespace) -> None:
    """The turns that the interrupted run recorded are saved like a run stopped on an error."""
    if args.view and number == 1:
        session.view_trace = trace
    if args.save_traces is not None:
        _save_trace(session, trace, f"run_{number:03d}.partial.jsonl", args.save_traces)


def _save(session: _Session, outcome: Any, folder: Path) -> bool:
    suffix = "" if outcome.complete else ".partial"
    return _save_trace(session, outcome.trace, f"run_{outcome.number:03d}{suffix}.jsonl", folder)


def _save_trace(session: _Session, trace: Any, name: str, folder: Path) -> bool:
    try:
        trace.to_jsonl(folder / name)
    except (OSError, TypeError, ValueError) as error:
        reason = error.strerror if isinstance(error, OSError) and error.strerror else error
        session.save_error = f"cannot save {name} to {folder}: {reason}"
        return False
    session.saved.append(name)
    return True


class _Progress:
    """A live bar on a terminal. Off one, a line when another quarter of the runs has ended and
    at least `_PROGRESS_EVERY` seconds have passed since the runs started or since the last
    line, never at the last run (the table follows): a short series prints none, a long one at
    most three."""

    def __init__(self, console: Any, total: int, clock: Callable[[], float] = time.monotonic
                 ) -> None:
        self._console = console
        self._total = total
        self._done = self._failed = self._quarters = 0
        self._clock = clock
        self._last_line = clock()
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
            return
        quarters = self._done * 4 // self._total
        now = self._clock()
        if (quarters > self._quarters and self._done < self._total
                and now - self._last_line >= _PROGRESS_EVERY):
            self._quarters, self._last_line = quarters, now
            self._console.print(f"korvale: run {self._done}/{self._total} done, "
                                f"{self._failed} failed so far")

    def close(self) -> None:
        if self._bar is not None:
            self._bar.stop()


# --- the report ----------------------------------------------------------------------------------

def _report(session: _Session, args: argparse.Namespace, out: Any) -> None:
    from korvale.run_report import stopped_lines

    if session.view_trace is not None:
        _print_view(session.view_trace, session.scenario, out)
    _print_table(session, out)
    for line in stopped_lines(session.summary.stopped):
        out.print(line)
    if session.saved:
        _print_saved(session, args.save_traces, out)
    if session.save_error is not None:
        out.print(f"korvale: {session.save_error}")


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

    from korvale.run_report import placeholder_text, plural, sentence

    scenario = session.scenario
    header = f"{scenario.name}: {plural(scenario.runs, 'run')} of {plural(scenario.turns, 'turn')}"
    if session.summary.runs < scenario.runs:
        header += "; " + ", ".join(_run_account(session, judged=True))
    out.print(header)
    if session.placeholders:
        out.print(sentence(placeholder_text(session.placeholders, session.agents)))
    results = session.summary.property_results
    if not results:
        out.print("No assertions declared; nothing was judged.")
        return
    table = Table(box=None, show_edge=False, pad_edge=False, header_style=None)
    for title, justify in (("Property", "left"), ("Result", "left"), ("Passed", "right"),
                           ("Rate", "right"), ("Details", "left")):
        table.add_column(title, justify=justify, no_wrap=title != "Details")
    for name, stats in results.items():
        verdict, details = _verdict(stats, session)
        table.add_row(name, Text(verdict, style=_STYLES[verdict]), *_counts(stats, verdict),
                      details)
    out.print()
    _print_trimmed(table, out)
    out.print()
    out.print(_closing_line(session))


def _run_account(session: _Session, judged: bool) -> list[str]:
    """What became of the runs that were not judged: after the judged count for the header
    ("4 judged", "1 stopped on an error", "run 2 interrupted", "1 not started"), else as
    clauses ("1 run stopped on an error", "run 2 was interrupted", "1 run was not started")."""
    from korvale.run_report import plural

    total = session.scenario.runs
    stopped = len(session.summary.stopped)
    interrupted = session.interrupted
    not_started = total - session.ended - (interrupted is not None)
    if judged:
        parts = [f"{session.summary.runs or 'none'} judged"]
        parts += [f"{stopped} stopped on an error"] if stopped else []
        parts += [f"run {interrupted} interrupted"] if interrupted is not None else []
        return parts + ([f"{not_started} not started"] if not_started else [])
    parts = [f"{plural(stopped, 'run')} stopped on an error"] if stopped else []
    parts += [f"run {interrupted} was interrupted by Ctrl-C"] if interrupted is not None else []
    if not_started:
        why = " after Ctrl-C" if session.cut_short and interrupted is None else ""
        was = "was" if not_started == 1 else "were"
        parts.append(f"{plural(not_started, 'run')} {was} not started{why}")
    return parts


def _joined(parts: list[str]) -> str:
    return parts[0] if len(parts) == 1 else ", ".join(parts[:-1]) + " and " + parts[-1]


def _verdict(stats: Any, session: _Session) -> tuple[str, str]:
    from korvale.run_report import plural

    if not stats.runs:
        return "-", "not judged: " + _joined(_run_account(session, judged=False))
    if stats.failures:
        return "FAIL", stats.failure_details[0]
    reason = stats.skip_details[0].split(": ", 1)[1] if stats.skipped else ""
    if stats.skipped == stats.runs:
        return "SKIP", reason
    return "PASS", f"skipped in {plural(stats.skipped, 'run')}: {reason}" if reason else ""


def _counts(stats: Any, verdict: str) -> tuple[str, str]:
    """Passes out of the runs whose check judged something, and that rate: a skipped check is
    not a pass, and a property skipped in every run has neither."""
    if verdict == "SKIP":
        return "-", "-"
    judged = stats.runs - stats.skipped
    passed = stats.passes - stats.skipped
    return f"{passed}/{judged}", f"{passed / judged * 100:.1f}%" if judged else "-"


def _print_trimmed(renderable: Any, out: Any) -> None:
    """Prints without the blanks a table pads its last column with."""
    with out.capture() as captured:
        out.print(renderable)
    for line in captured.get().splitlines():
        out.file.write(line.rstrip() + "\n")
    out.file.flush()


def _closing_line(session: _Session) -> str:
    """The verdict over the properties, then what became of the runs that were not judged."""
    from korvale.run_report import plural, sentence

    results = session.summary.property_results
    count = len(results)
    unjudged = _joined(_run_account(session, judged=False)) if session.summary.runs < \
        session.scenario.runs else ""
    if not session.summary.runs:
        return f"No property was judged: {unjudged}."
    failed = sum(1 for stats in results.values() if stats.failures)
    skipped = [name for name, stats in results.items() if stats.skipped == stats.runs]
    if failed:
        line = f"{failed} of {plural(count, 'property', 'properties')} failed in at least one run."
        if skipped:
            line += f" {plural(len(skipped), 'property was', 'properties were')} skipped."
    elif len(skipped) == count:
        line = "No property was judged: every check was skipped."
    else:
        judged = [name for name in results if name not in skipped]
        runs = "every run" if not unjudged else (
            f"the {plural(session.summary.runs, 'judged run')}"
            if session.summary.runs > 1 else "the judged run")
        line = f"{_subject(judged)} passed in {runs}"
        if skipped:
            line += f"; {plural(len(skipped), 'property was', 'properties were')} skipped"
        line += "."
    return line + (f" {sentence(unjudged)}" if unjudged else "")


def _subject(names: list[str]) -> str:
    """"no_deadlock", "Both properties", "All 3 properties"."""
    if len(names) == 1:
        return names[0]
    return "Both properties" if len(names) == 2 else f"All {len(names)} properties"


def _print_saved(session: _Session, folder: Path, out: Any) -> None:
    from korvale.run_report import plural

    saved = session.saved
    if len(saved) == 1:
        shown = saved[0]
    else:
        shown = f"{saved[0]} {'and' if len(saved) == 2 else 'to'} {saved[-1]}"
    notes = []
    for name in saved:
        if name.endswith(".partial.jsonl"):
            interrupted = name == f"run_{session.interrupted or 0:03d}.partial.jsonl"
            notes.append(f"{name} {'was interrupted' if interrupted else 'stopped on an error'}")
    note = f"; {_joined(notes)}" if notes else ""
    out.print(f"Saved {plural(len(saved), 'trace')} in {folder} ({shown}){note}.")
