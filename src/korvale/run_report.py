"""Texts that `korvale run` and the pytest plug-in both print about a series of runs: what
stopped a run (the user's own file and line), runs stopped alike grouped into one line, counts
with their proper singular or plural, and run numbers as ranges."""

from __future__ import annotations

import re
import site
import sysconfig
import traceback
from pathlib import Path
from typing import Any, Iterable, Sequence

_PACKAGE = Path(__file__).resolve().parent


def _library_paths() -> tuple[Path, ...]:
    """The folders of the interpreter's own modules and of installed packages: frames there
    are not the user's."""
    paths = {sysconfig.get_paths().get(key) for key in ("stdlib", "platstdlib", "purelib",
                                                        "platlib")}
    paths.update(getattr(site, "getsitepackages", list)())
    if site.ENABLE_USER_SITE:
        paths.add(site.getusersitepackages())
    return tuple(Path(path).resolve() for path in paths if path)


_LIBRARY_PATHS = _library_paths()
# The innermost of the user's own frames shown under a report; a deep recursion shows no more.
_FRAMES_SHOWN = 5


def plural(count: int, word: str, words: str | None = None) -> str:
    """"1 run", "2 runs", "1 property", "3 properties"."""
    return f"{count} {word if count == 1 else words or word + 's'}"


def run_ranges(numbers: Iterable[int]) -> str:
    """Run numbers as ranges: [1, 2, 3, 5, 6, 9] gives "1-3, 5, 6 and 9"."""
    spans: list[list[int]] = []
    for number in sorted(numbers):
        if spans and number == spans[-1][1] + 1:
            spans[-1][1] = number
        else:
            spans.append([number, number])
    texts: list[str] = []
    for first, last in spans:
        if last - first >= 2:
            texts.append(f"{first}-{last}")
        else:
            texts.extend(str(number) for number in range(first, last + 1))
    return texts[0] if len(texts) == 1 else ", ".join(texts[:-1]) + " and " + texts[-1]


def runs_named(numbers: Sequence[int]) -> str:
    """"Run 3" or "Runs 1-3 and 5"."""
    return f"{'Run' if len(numbers) == 1 else 'Runs'} {run_ranges(numbers)}"


def _is_users(filename: str) -> bool:
    if filename.startswith("<"):
        return False
    path = Path(filename).resolve()
    return not any(path.is_relative_to(folder) for folder in (_PACKAGE, *_LIBRARY_PATHS))


def _outside_korvale(filename: str) -> bool:
    return not Path(filename).resolve().is_relative_to(_PACKAGE)


def raised_outside_korvale(error: BaseException) -> bool:
    """Whether the innermost frame of `error` lies outside korvale (user code, a library it
    uses, the import machinery running it)."""
    frames = traceback.extract_tb(error.__traceback__)
    return bool(frames) and _outside_korvale(frames[-1].filename)


def user_frames(error: BaseException) -> list[traceback.FrameSummary]:
    """The frames of `error`'s traceback in the user's own files: neither korvale's, nor the
    interpreter's, nor an installed library's."""
    return [frame for frame in traceback.extract_tb(error.__traceback__)
            if _is_users(frame.filename)]


def _location(error: BaseException) -> str:
    """" [file, line N]": the innermost of the user's frames, else the innermost frame outside
    korvale (a library the user called); nothing when korvale itself raised, or the import
    machinery (a syntax error names its file and line in its own text)."""
    frames = traceback.extract_tb(error.__traceback__)
    chosen = [frame for frame in frames if _is_users(frame.filename)] or [
        frame for frame in frames[-1:]
        if _outside_korvale(frame.filename) and not frame.filename.startswith("<")]
    return f" [{chosen[-1].filename}, line {chosen[-1].lineno}]" if chosen else ""


def describe_error(error: BaseException, context: str | None = None) -> str:
    """"Type: message [file, line N] (notes) (context)": one line saying what went wrong and
    where the user's code raised it."""
    from korvale.texts import cut

    said = cut(str(error))
    text = f"{type(error).__name__}{': ' + said if said else ''}{_location(error)}"
    notes = [*getattr(error, "__notes__", ()), *([context] if context else [])]
    return text + "".join(f" ({cut(str(note))})" for note in notes)


def frames_text(error: BaseException) -> str:
    """The innermost of the user's own frames as the interpreter prints them, each line
    indented; empty when the user's code is not on the way."""
    frames = user_frames(error)[-_FRAMES_SHOWN:]
    return "".join(traceback.format_list(frames)).rstrip("\n")


_RUN_PREFIX = re.compile(r"run (\d+): (.*)", re.DOTALL)


def grouped_details(details: Sequence[str], shown: int) -> list[str]:
    """The first `shown` distinct failure details of a property, each said once with the runs
    it covers: "run 1: ...", "runs 2-4 and 7: ...". Details hold their run as the engine
    prefixes it ("run N: "); a detail without that prefix stands as it is, once."""
    groups: dict[str, list[int]] = {}
    for detail in details:
        match = _RUN_PREFIX.fullmatch(detail)
        text, numbers = (match[2], [int(match[1])]) if match else (detail, [])
        groups.setdefault(text, []).extend(numbers)
    texts = []
    for text, numbers in list(groups.items())[:shown]:
        texts.append(f"{runs_named(numbers).lower()}: {text}" if numbers else text)
    return texts


def stopped_lines(stopped: Sequence[Any], with_frames: bool = False) -> list[str]:
    """One line per distinct error among the runs that an error stopped, in the order each
    first arose: "Run 3 stopped on an error: ..." or "Runs 1-40 stopped on the same error:
    ...". `with_frames` adds the user's frames of the first run of each group."""
    groups: dict[str, list[Any]] = {}
    for run in stopped:
        groups.setdefault(run.error, []).append(run)
    lines = []
    for error, runs in groups.items():
        numbers = [run.number for run in runs]
        how = "an error" if len(runs) == 1 else "the same error"
        lines.append(f"{runs_named(numbers)} stopped on {how}: {error}")
        if with_frames and runs[0].frames:
            lines.append(runs[0].frames)
    return lines


def sentence(text: str) -> str:
    """`text` begun with a capital and ended with a period."""
    return f"{text[:1].upper()}{text[1:]}."


def placeholder_text(names: Sequence[str], total: int) -> str:
    """"2 of 3 agents ran as placeholders (planner, writer), not as the real agents": agents
    that stand in for real ones that could not be used, such as the deterministic agents that a
    starter agents file of `korvale init` falls back to."""
    shown = ", ".join(names)
    if len(names) == total:
        every = {1: "the agent", 2: "both agents"}.get(total, f"all {total} agents")
        return (f"{every} ran as {'a placeholder' if total == 1 else 'placeholders'} ({shown}), "
                f"not as the real {'agent' if total == 1 else 'agents'}")
    return (f"{len(names)} of {plural(total, 'agent')} ran as "
            f"{'a placeholder' if len(names) == 1 else 'placeholders'} ({shown}), not as the "
            f"real {'agent' if len(names) == 1 else 'agents'}")
