"""What `korvale run` and the pytest plug-in share before a scenario runs: reading the scenario
with its unknown keys warned about, short texts for what went wrong, and loading the agents file
(which must lie inside the project)."""

from __future__ import annotations

import importlib.util
import reprlib
from pathlib import Path
from typing import Any, Iterable

AGENTS_MODULE_NAME = "_korvale_agents"
DEFAULT_AGENTS_FILE = "agents.py"
# Longest quoted value or message line in an error text.
_CUT = 200


class KorvaleWarning(UserWarning):
    """Something in a scenario that is loaded anyway but is probably a mistake."""


class OutsideProjectError(ValueError):
    """An agents file that resolves outside the project it is run from."""


def read_scenario(path: Path) -> tuple[Any, list[str]]:
    """The validated scenario of `path` and the warnings about keys nothing reads.

    Raises what `load_scenario` raises; `describe_load_error` turns it into one short text."""
    from korvale.scenario import ScenarioConfig, read_scenario_document
    from korvale.unknown_keys import unknown_key_warnings

    raw = read_scenario_document(path)
    scenario = ScenarioConfig.model_validate(raw)
    return scenario, unknown_key_warnings(raw, str(path))


def describe_load_error(error: BaseException, path: Path) -> str:
    """One short message for an error raised while reading scenario file `path`: the file, the
    key and the reason, never a whole input value."""
    import pydantic
    import yaml

    if isinstance(error, pydantic.ValidationError):
        return f"{path} is not a valid scenario:\n{_validation_lines(error)}"
    if isinstance(error, yaml.MarkedYAMLError):
        return f"{path} is not valid YAML{_where(error)}: {_yaml_reason(error)}"
    if isinstance(error, yaml.YAMLError):
        return f"{path} is not valid YAML: {cut(str(error))}"
    if isinstance(error, UnicodeDecodeError):
        return f"cannot read scenario file {path}: {error}"
    if isinstance(error, OSError) and not isinstance(error, FileNotFoundError):
        return f"cannot read scenario file {path}: {error.strerror or error}"
    if isinstance(error, (FileNotFoundError, ValueError)):
        return cut(str(error), _CUT * 5)
    return f"cannot load scenario file {path}: {type(error).__name__}: {cut(str(error))}"


def _where(error: Any) -> str:
    mark = error.problem_mark or error.context_mark
    return f" (line {mark.line + 1}, column {mark.column + 1})" if mark is not None else ""


def _yaml_reason(error: Any) -> str:
    parts = [part for part in (error.context, error.problem) if part]
    return cut(", ".join(parts)) or type(error).__name__


def _validation_lines(error: Any) -> str:
    lines = []
    for problem in error.errors():
        where = ".".join(str(part) for part in problem["loc"])
        message = cut(problem["msg"].removeprefix("Value error, "))
        if problem["type"] not in ("missing", "value_error"):
            message += f" (got {short_repr(problem['input'])})"
        lines.append(f"  {where}: {message}" if where else f"  {message}")
    return "\n".join(lines)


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


def cut(text: str, limit: int = _CUT) -> str:
    return text if len(text) <= limit else text[: limit - 1] + "\u2026"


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
    spec = importlib.util.spec_from_file_location(AGENTS_MODULE_NAME, path)
    if spec is None or spec.loader is None:
        raise ImportError(f"Cannot load: {path}")
    module = importlib.util.module_from_spec(spec)
    spec.loader.exec_module(module)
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
