"""What `korvale run` and the pytest plug-in share before a scenario runs: reading the scenario
with every problem found at once and its doubtful parts warned about, short texts for what went
wrong, and loading the agents file (which must lie inside the project) into an engine."""

from __future__ import annotations

import importlib.util
import reprlib
from dataclasses import dataclass
from pathlib import Path
from typing import Any, Callable, Iterable

from korvale.texts import CUT, cut

AGENTS_MODULE_NAME = "_korvale_agents"
DEFAULT_AGENTS_FILE = "agents.py"


class KorvaleWarning(UserWarning):
    """Something in a scenario that is loaded anyway but is probably a mistake."""


class OutsideProjectError(ValueError):
    """An agents file that resolves outside the project it is run from."""


class ScenarioProblems(ValueError):
    """Everything wrong with a scenario file, found at once: `lines`, each "location: problem"."""

    def __init__(self, path: Path, lines: list[str]) -> None:
        super().__init__(f"{path} is not a valid scenario:\n" + "\n".join(lines))
        self.lines = lines


def read_scenario(path: Path) -> tuple[Any, list[str]]:
    """The validated scenario of `path` and the warnings about keys nothing reads and agent
    names nothing declares.

    Every problem of the document is reported at once, in one `ScenarioProblems`: invalid
    fields, fault targets that are not declared agents, unknown checkers and fault actions.
    Raises what `read_scenario_document` raises for a file that is no YAML mapping;
    `describe_load_error` turns any of these into one short text."""
    import pydantic

    from korvale.agent_names import undeclared_agent_warnings
    from korvale.scenario import ScenarioConfig, read_scenario_document
    from korvale.unknown_keys import unknown_key_warnings

    raw = read_scenario_document(path)
    lines = _reference_problems(raw)
    try:
        scenario = ScenarioConfig.model_validate(raw)
    except pydantic.ValidationError as error:
        # The model names only the first undeclared fault target; every one is listed below.
        lines = _validation_lines(error, without_targets=_TARGET in "".join(lines)) + lines
        raise ScenarioProblems(path, lines) from None
    if lines:
        raise ScenarioProblems(path, lines)
    warnings = unknown_key_warnings(raw, str(path))
    return scenario, warnings + undeclared_agent_warnings(scenario, str(path))


_TARGET = "is not a declared agent"


def _reference_problems(raw: dict) -> list[str]:
    """Fault targets that no agent entry declares, and checker names and fault actions that
    nothing registered has, located as the model's own errors are."""
    from korvale.engine import unknown_names
    from korvale.texts import hint

    assertions = _listed(raw, "assertions")
    faults = _listed(raw, "inject")
    agents = raw.get("agents")
    lines = []
    if isinstance(agents, list):
        declared = [entry.get("name") for entry in agents if isinstance(entry, dict)]
        names = [name for name in declared if isinstance(name, str)]
        for position, entry in faults:
            target = entry.get("target")
            if isinstance(target, str) and target not in names:
                lines.append(f"  inject.{position}.target: Fault target '{cut(target, 60)}' "
                             f"{_TARGET}; {hint(target, names, 'declared agents')}")
    problems = unknown_names(
        [(f"assertions.{position}.name", entry.get("name")) for position, entry in assertions],
        [(f"inject.{position}.action", entry.get("action")) for position, entry in faults])
    return lines + [f"  {where}: {text}" for where, text in problems]


def _listed(raw: dict, key: str) -> list[tuple[int, dict]]:
    entries = raw.get(key)
    if not isinstance(entries, list):
        return []
    return [(position, entry) for position, entry in enumerate(entries)
            if isinstance(entry, dict)]


def describe_load_error(error: BaseException, path: Path) -> str:
    """One short message for an error raised while reading scenario file `path`: the file, the
    key and the reason, never a whole input value."""
    import pydantic
    import yaml

    if isinstance(error, ScenarioProblems):
        return str(error)
    if isinstance(error, pydantic.ValidationError):
        return f"{path} is not a valid scenario:\n" + "\n".join(_validation_lines(error))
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


def _validation_lines(error: Any, without_targets: bool = False) -> list[str]:
    lines = []
    for problem in error.errors():
        if without_targets and not problem["loc"] and _TARGET in problem["msg"]:
            continue
        where = ".".join(str(part) for part in problem["loc"])
        message = cut(problem["msg"].removeprefix("Value error, "))
        if problem["type"] not in ("missing", "value_error"):
            message += f" (got {short_repr(problem['input'])})"
        lines.append(f"  {where}: {message}" if where else f"  {message}")
    return lines


_SHORT = reprlib.Repr()
_SHORT.maxstring = 60
_SHORT.maxother = 60
_SHORT.maxlevel = 2


def short_repr(value: Any) -> str:
    """repr() of `value` that never walks or prints more than a few items of it."""
    return cut(_SHORT.repr(value), 80)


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
    roots = [Path(root).resolve() for root in roots]
    resolved = path.resolve()
    if any(resolved.is_relative_to(root) for root in roots):
        return
    inside = " or ".join(str(root) for root in roots)
    raise OutsideProjectError(
        f"The agents file of {scenario_path}, {path}, resolves to {resolved}, outside the "
        f"project ({inside}); refused"
    )


def load_agents_module(path: Path) -> dict | None:
    """Executes the agents file as a fresh module `_korvale_agents` (not entered in sys.modules)
    and returns its top-level `agents`, a dict or None. What the file raises passes through."""
    return _agents_of(_executed(path), path)


def _executed(path: Path) -> Any:
    spec = importlib.util.spec_from_file_location(AGENTS_MODULE_NAME, path)
    if spec is None or spec.loader is None:
        raise ImportError(f"Cannot load: {path}")
    module = importlib.util.module_from_spec(spec)
    spec.loader.exec_module(module)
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
    and builds the engine; `warn` is told of declared agents the file lacks and of faults that
    can never fire. Raises `OutsideProjectError` or `SetupError` (`MissingAgentsFile`)."""
    from korvale.engine import SimulationEngine
    from korvale.run_report import describe_error, frames_text, raised_outside_korvale

    path = agents_path(scenario, scenario_path)
    if not path.exists():
        raise MissingAgentsFile(
            f"No agents file found next to {scenario_path.name} (looked for {path})")
    require_inside(path, roots, scenario_path)
    try:
        module = _executed(path)
        chosen, missing = declared_agents(_agents_of(module, path), scenario, path)
    except Exception as error:
        if raised_outside_korvale(error):
            raise SetupError(f"error while loading {path}: {describe_error(error)}",
                             frames_text(error)) from None
        raise SetupError(str(error)) from None
    for name in missing:
        warn(missing_agent_warning(name, path))
    try:
        engine = SimulationEngine(chosen, scenario)
    except (TypeError, ValueError) as error:
        raise SetupError(str(error)) from None
    for text in engine.idle_faults():
        warn(f"{scenario_path}: {text}")
    return PreparedRun(engine=engine, agents=len(chosen),
                       placeholders=placeholder_names(chosen, module))


def placeholder_names(chosen: list[Any], module: Any) -> list[str]:
    """The names of the adapters in `chosen` that stand in for real agents: `PlaceholderAgent`s,
    and the values of the `_placeholders` dict by which starter agents files name theirs."""
    from korvale.adapters.raw import PlaceholderAgent

    stand_ins = vars(module).get("_placeholders")
    listed = {id(agent) for agent in stand_ins.values()} if type(stand_ins) is dict else set()
    return [agent.name for agent in chosen
            if isinstance(agent, PlaceholderAgent) or id(agent) in listed]
