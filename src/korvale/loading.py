"""What `korvale run` and the pytest plug-in share before a scenario runs: reading the scenario
with every problem found at once and its doubtful parts warned about, short texts for what went
wrong, and loading the agents file (which must lie inside the project) into an engine."""

from __future__ import annotations

import importlib.util
import sys
from dataclasses import dataclass
from pathlib import Path
from typing import Any, Callable, Iterable

from korvale.texts import CUT, cut, short_repr  # noqa: F401  (short_repr: for callers)

AGENTS_MODULE_NAME = "_korvale_agents"
DEFAULT_AGENTS_FILE = "agents.py"


class KorvaleWarning(UserWarning):
    """Something in a scenario that is loaded anyway but is probably a mistake."""


class OutsideProjectError(ValueError):
    """An agents file that resolves outside the project it is run from."""


class ScenarioProblems(ValueError):
    """Everything wrong with a scenario file, found at once: `lines`, each "file, line N: ...",
    the errors first and the warnings beside them."""

    def __init__(self, path: Path, lines: list[str], errors: int) -> None:
        counted = "1 error" if errors == 1 else f"{errors} errors"
        super().__init__(f"{path} is not a valid scenario ({counted}):\n" +
                         "\n".join(f"  {line}" for line in lines))
        self.lines = lines


def read_scenario(path: Path) -> tuple[Any, list[str]]:
    """The validated scenario of `path` and the warnings about it, each "file, line N: ...":
    keys nothing reads, agent names nothing declares, values that judge little or nothing.

    Every error of the document is reported at once, with the warnings, in one
    `ScenarioProblems`: keys given twice, invalid fields, counts that run nothing, agents declared
    twice, unknown checkers and fault actions, undeclared fault targets, and parameter values
    their checker or fault would raise on. A file that is no YAML mapping raises what
    `read_source` raises; `describe_load_error` turns any of these into one short text."""
    from korvale.scenario_checks import scenario_findings
    from korvale.scenario_source import read_source

    source = read_source(path)
    scenario, findings = scenario_findings(source.raw, source.repeated, source.key_lines)
    # In file order, errors before warnings.
    findings.sort(key=lambda finding: (not finding.error, source.line(finding.where) or 0))
    errors = sum(1 for finding in findings if finding.error)
    if errors:
        # Under the heading that names the file in full, each line names it short.
        raise ScenarioProblems(path, [_located(source, finding, path.name, marked=True)
                                      for finding in findings], errors)
    return scenario, [_located(source, finding, str(path)) for finding in findings]


def _located(source: Any, finding: Any, name: str, marked: bool = False) -> str:
    line = source.line(finding.where)
    place = f"{name}, line {line}" if line is not None else name
    return f"{place}: {'warning: ' if marked and not finding.error else ''}{finding.text}"


def describe_load_error(error: BaseException, path: Path) -> str:
    """One short message for an error raised while reading scenario file `path`: the file, the
    key and the reason, never a whole input value."""
    import pydantic
    import yaml

    from korvale.scenario_checks import model_findings
    from korvale.scenario_source import ScenarioInputError

    if isinstance(error, (ScenarioProblems, ScenarioInputError)):
        return str(error)
    if isinstance(error, pydantic.ValidationError):
        return f"{path} is not a valid scenario:\n" + "\n".join(
            f"  {finding.text}" for finding in model_findings(error))
    if isinstance(error, yaml.MarkedYAMLError):
        return f"{path} is not valid YAML{_where(error)}: {_yaml_reason(error)}"
    if isinstance(error, yaml.YAMLError):
        return f"{path} is not valid YAML: {cut(str(error))}"
    if isinstance(error, UnicodeDecodeError):
        return f"cannot read scenario file {path}: {error}"
    if isinstance(error, OSError) and not isinstance(error, FileNotFoundError):
        return f"cannot read scenario file {path}: {error.strerror or error}"
    if isinstance(error, (FileNotFoundError, ValueError)):
        return cut(str(error), CUT * 5)
    return f"cannot load scenario file {path}: {type(error).__name__}: {cut(str(error))}"


def _where(error: Any) -> str:
    mark = error.problem_mark or error.context_mark
    return f" (line {mark.line + 1}, column {mark.column + 1})" if mark is not None else ""


def _yaml_reason(error: Any) -> str:
    parts = [part for part in (error.context, error.problem) if part]
    return cut(", ".join(parts)) or type(error).__name__


def printable(text: str) -> str:
    """`text` with what UTF-8 cannot carry (lone surrogates) written as backslash escapes, so
    that a report holding an agent's odd reply prints whole."""
    return text.encode("utf-8", "backslashreplace").decode("utf-8")


def agents_path(scenario: Any, scenario_path: Path) -> Path:
    """The scenario's `agents_file` taken from the scenario's folder, else agents.py there."""
    return scenario_path.parent / (scenario.agents_file or DEFAULT_AGENTS_FILE)


def require_inside(path: Path, roots: Iterable[Path], scenario_path: Path) -> None:
    """Refuses an agents file that resolves (links followed) outside every one of `roots`:
    a scenario file must not make a test run execute code from elsewhere."""
    roots = list(dict.fromkeys(Path(root).resolve() for root in roots))  # each said once
    resolved = path.resolve()
    if any(resolved.is_relative_to(root) for root in roots):
        return
    inside = " or ".join(str(root) for root in roots)
    raise OutsideProjectError(
        f"The agents file of {scenario_path}, {path}, resolves to {resolved}, outside the "
        f"project ({inside}); refused"
    )


def load_agents_module(path: Path) -> dict | None:
    """Executes the agents file as a fresh module `_korvale_agents` (in sys.modules only while it
    runs) and returns its top-level `agents`, a dict or None. What the file raises passes
    through."""
    return _agents_of(_executed(path), path)


def _executed(path: Path) -> Any:
    if path.exists() and not path.is_file() and not path.is_dir():
        # Reading a pipe or a device could wait forever.
        raise ImportError(f"Cannot load: {path} (not a regular file)")
    spec = importlib.util.spec_from_file_location(AGENTS_MODULE_NAME, path)
    if spec is None or spec.loader is None:
        raise ImportError(f"Cannot load: {path}")
    module = importlib.util.module_from_spec(spec)
    # Entered in sys.modules while it runs, since what reads a class's module as the class is
    # made needs it there (a dataclass under `from __future__ import annotations`); taken out
    # after, so that every load runs the file afresh.
    previous = sys.modules.get(AGENTS_MODULE_NAME)
    sys.modules[AGENTS_MODULE_NAME] = module
    try:
        spec.loader.exec_module(module)
    finally:
        if previous is None:
            sys.modules.pop(AGENTS_MODULE_NAME, None)
        else:
            sys.modules[AGENTS_MODULE_NAME] = previous
    return module


def _agents_of(module: Any, path: Path) -> dict | None:
    if not hasattr(module, "agents"):
        raise AttributeError(f"'{path}' must define a top-level 'agents' dict.")
    agents = module.agents
    if agents is not None and type(agents) is not dict:
        raise TypeError(f"'{path}' must define 'agents' as a dict, got {type(agents).__name__}")
    return agents


def declared_agents(agents: dict | None, scenario: Any, path: Path) -> tuple[list, list[str]]:
    """The adapters of the declared agents in declared order, and the declared names the agents
    file lacks."""
    chosen, missing = [], []
    for declared in scenario.agents:
        if agents is None:
            raise TypeError(f"'{path}' must define 'agents' as a dict, got None")
        if declared.name in agents:
            chosen.append(agents[declared.name])
        else:
            missing.append(declared.name)
    return chosen, missing


def missing_agent_warning(name: str, path: Path) -> str:
    return f"{path} has no agent '{name}'; it takes no turns"


def misnamed_agents(agents: dict, scenario: Any, path: Path) -> list[str]:
    """One warning per adapter whose own name is not the one it is declared under: its
    messages carry its own name, so checks and faults that name the declared agent never
    match them."""
    texts = []
    for declared in scenario.agents:
        key = declared.name
        name = getattr(agents.get(key), "name", None)
        if isinstance(name, str) and name != key:
            texts.append(f"{path}: the agent '{cut(key, 60)}' is named '{cut(name, 60)}' by its "
                         f"adapter, so its messages carry '{cut(name, 60)}' and what the "
                         f"scenario says of '{cut(key, 60)}' matches none of them; make the "
                         f"names equal")
    return texts


class SetupError(ValueError):
    """An agents file, or the agents it gives, that cannot run: `str()` is one short text
    naming the file, and `frames` the user's own frames where their code raised."""

    def __init__(self, text: str, frames: str = "") -> None:
        super().__init__(text)
        self.frames = frames


class MissingAgentsFile(SetupError):
    """A scenario whose agents file does not exist: it cannot run, which is a failure."""


@dataclass
class PreparedRun:
    """A scenario ready to run: its engine, the number of agents it runs, and the names of
    those that run as placeholders (stand-ins for real agents that could not be used)."""

    engine: Any
    agents: int
    placeholders: list[str]


def prepare_run(scenario: Any, scenario_path: Path, roots: Iterable[Path],
                warn: Callable[[str], None]) -> PreparedRun:
    """Loads the agents file of `scenario` (which must exist and lie inside one of `roots`)
    and builds the engine; `warn` is told of declared agents the file lacks, of adapters that
    name their agent otherwise, and of faults that can never fire. Raises `OutsideProjectError`
    or `SetupError` (`MissingAgentsFile`)."""
    from korvale.adapters import UndrivableAgent
    from korvale.engine import SimulationEngine
    from korvale.run_report import describe_error, frames_text, raised_outside_korvale

    path = agents_path(scenario, scenario_path)
    if not path.exists():
        raise MissingAgentsFile(
            f"No agents file found next to {scenario_path.name} (looked for {path})")
    require_inside(path, roots, scenario_path)
    try:
        module = _executed(path)
        given = _agents_of(module, path)
        chosen, missing = declared_agents(given, scenario, path)
    except UndrivableAgent as error:
        raise SetupError(f"{error}{_made_at(error)}") from None
    except KeyboardInterrupt:
        raise
    except BaseException as error:  # sys.exit() in the file is its error too
        if raised_outside_korvale(error):
            raise SetupError(f"error while loading {path}: {describe_error(error)}"
                             f"{_beside_hint(error, path)}", frames_text(error)) from None
        raise SetupError(str(error)) from None
    for name in missing:
        warn(missing_agent_warning(name, path))
    try:
        engine = SimulationEngine(chosen, scenario)
    except (TypeError, ValueError) as error:
        raise SetupError(str(error)) from None
    for text in misnamed_agents(given or {}, scenario, path):
        warn(text)
    for text in engine.idle_faults():
        warn(f"{scenario_path}: {text}")
    return PreparedRun(engine=engine, agents=len(chosen),
                       placeholders=placeholder_names(chosen, module))


def _beside_hint(error: BaseException, path: Path) -> str:
    """Advice for a module the agents file imports from its own folder, which korvale does not
    put on the import path."""
    missing = (error.name or "") if isinstance(error, ModuleNotFoundError) else ""
    top = missing.partition(".")[0]
    folder = path.absolute().parent
    if not top or not any((folder / name).exists() for name in (top, top + ".py")):
        return ""
    return (f"; {top} lies beside the agents file, whose folder is not on the import path: "
            f"add sys.path.insert(0, str(Path(__file__).parent)) to {path.name} before it "
            f"imports {top}")


def _made_at(error: BaseException) -> str:
    """" [agents.py, line N]": where the user's code made the adapter that refused its agent."""
    from korvale.run_report import user_frames

    frames = user_frames(error)
    return f" [{frames[-1].filename}, line {frames[-1].lineno}]" if frames else ""


def placeholder_names(chosen: list[Any], module: Any) -> list[str]:
    """The names of the adapters in `chosen` that stand in for real agents: `PlaceholderAgent`s,
    and the values of the `_placeholders` dict by which starter agents files name theirs."""
    from korvale.adapters.raw import PlaceholderAgent

    stand_ins = vars(module).get("_placeholders")
    listed = {id(agent) for agent in stand_ins.values()} if type(stand_ins) is dict else set()
    return [agent.name for agent in chosen
            if isinstance(agent, PlaceholderAgent) or id(agent) in listed]
