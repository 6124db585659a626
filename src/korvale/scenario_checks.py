"""Everything wrong with a scenario mapping that can be told before the first run, found at once:
keys given twice, fields the model refuses, counts that run nothing, agents declared twice,
unknown checkers, faults and fault targets, and parameter values their checker or fault would
raise on. Warnings come beside them: unknown keys, undeclared agent names, and parameter values
that are legal but judge little or nothing."""

from __future__ import annotations

import math
import numbers
from typing import Any, Callable, Iterator

from korvale.findings import Finding
from korvale.parameters import bound_text, declared, found_at, shown_path, steps
from korvale.texts import cut, hint, short_repr

_AGENT_EXAMPLE = "write each agent as a mapping: '- name: planner'"


def scenario_findings(raw: dict, repeated: list[tuple[tuple, str]],
                      key_lines: Callable[[tuple, str], list[int]]) -> tuple[Any, list[Finding]]:
    """The validated scenario (None when the model refuses it) and every finding about `raw`,
    errors first, in document order within each kind. `repeated` lists the keys given twice
    (where, key); `key_lines(where, key)` gives the lines of a key's occurrences."""
    from korvale.agent_names import undeclared_agents
    from korvale.unknown_keys import unknown_keys

    found = [_repeated(where, key, key_lines) for where, key in repeated]
    scenario, model = _validated(raw)
    found += model
    found += _counts(raw) + _twice_declared(raw) + _references(raw) + parameter_findings(raw)
    found += unknown_keys(raw) + undeclared_agents(raw)
    return scenario, [f for f in found if f.error] + [f for f in found if not f.error]


def _repeated(where: tuple, key: str, key_lines: Callable[[tuple, str], list[int]]) -> Finding:
    lines = key_lines(where[:-1], key)
    on = f" (lines {', '.join(map(str, lines))})" if len(lines) > 1 else ""
    place = f" in {shown_path(where[:-1])}" if len(where) > 1 else ""
    return Finding(where, f"key '{cut(key, 60)}'{place} is given more than once{on}; only the "
                          f"last would count, and what the others hold would be lost", True)


# --- the model's own errors, in korvale's words --------------------------------------------------

def _validated(raw: dict) -> tuple[Any, list[Finding]]:
    import pydantic

    from korvale.scenario import ScenarioConfig

    try:
        return ScenarioConfig.model_validate(raw), []
    except pydantic.ValidationError as error:
        return None, model_findings(error)


def model_findings(error: Any) -> list[Finding]:
    """One finding per field the model refused; the fault-target check is left to
    `_references`, which names every undeclared target, not only the first."""
    found = []
    for problem in error.errors():
        where = tuple(problem["loc"])
        if not where:
            continue  # the model's fault-target check
        found.append(Finding(where, _model_text(problem, where), True))
    return found


_KINDS = {"int_type": "a whole number", "int_parsing": "a whole number",
          "int_from_float": "a whole number", "string_type": "text", "list_type": "a list",
          "dict_type": "a mapping", "model_type": "a mapping", "model_attributes_type": "a mapping",
          "bool_type": "true or false", "bool_parsing": "true or false"}


def _model_text(problem: dict, where: tuple) -> str:
    place = shown_path(where)
    kind = problem["type"]
    if kind == "missing":
        parent = shown_path(where[:-1])
        return f"'{where[-1]}' is missing" + (f" in {parent}" if parent else "")
    if kind in _KINDS:
        text = f"{place}: {shown(problem['input'])} is not {_KINDS[kind]}"
        if where[0] == "agents" and len(where) == 2:
            text += f"; {_AGENT_EXAMPLE.replace('planner', _agent_name(problem['input']))}"
        return text
    # Anything else in pydantic's words, without the names of korvale's own classes.
    message = problem["msg"].split(" or instance of ")[0]
    return f"{place}: {cut(message)} (got {shown(problem['input'])})"


def _agent_name(value: Any) -> str:
    return value if isinstance(value, str) and value and len(value) <= 40 else "planner"


def shown(value: Any) -> str:
    """A value as YAML writes it, cut short: null, true, 'text', 3, [...]."""
    if value is None:
        return "null"
    if isinstance(value, bool):
        return "true" if value else "false"
    if isinstance(value, str):
        return repr(cut(value, 60))
    return short_repr(value)


# --- the scenario's own fields --------------------------------------------------------------------

def _counts(raw: dict) -> list[Finding]:
    found = []
    for key in ("turns", "runs"):
        value = raw.get(key)
        if isinstance(value, int) and not isinstance(value, bool) and value < 1:
            found.append(Finding((key,), f"{key}: {value} is not a whole number of at least 1",
                                 True))
    return found


def _twice_declared(raw: dict) -> list[Finding]:
    agents = raw.get("agents")
    found, first = [], {}
    for position, entry in enumerate(agents if isinstance(agents, list) else []):
        name = entry.get("name") if isinstance(entry, dict) else None
        if not isinstance(name, str):
            continue
        if name in first:
            found.append(Finding(
                ("agents", position, "name"),
                f"agent '{cut(name, 60)}' is declared twice (agents {first[name] + 1} and "
                f"{position + 1}); each agent needs a name of its own, or it would talk to "
                f"itself", True))
        else:
            first[name] = position
    return found


def _references(raw: dict) -> list[Finding]:
    """Fault targets that no agent entry declares, and checker names and fault actions that
    nothing registered has."""
    from korvale.agent_names import declared_names
    from korvale.engine import unknown_names

    names = declared_names(raw)
    found = []
    for position, entry in _entries(raw, "inject"):
        target = entry.get("target")
        if isinstance(target, str) and isinstance(raw.get("agents"), list) and target not in names:
            found.append(Finding(
                ("inject", position, "target"),
                f"inject[{position + 1}].target: '{cut(target, 60)}' is not a declared agent; "
                f"{hint(target, names, 'declared agents') if names else 'none is declared'}",
                True))
    problems = unknown_names(
        [(("assertions", position, "name"), entry.get("name"))
         for position, entry in _entries(raw, "assertions")],
        [(("inject", position, "action"), entry.get("action"))
         for position, entry in _entries(raw, "inject")])
    return found + [Finding(where, f"{shown_path(where)}: {text}", True)
                    for where, text in problems]


def _entries(raw: dict, key: str) -> list[tuple[int, dict]]:
    entries = raw.get(key)
    if not isinstance(entries, list):
        return []
    return [(position, entry) for position, entry in enumerate(entries)
            if isinstance(entry, dict)]


# --- parameter values, by each checker's and fault's declaration ---------------------------------

def parameter_findings(raw: dict) -> list[Finding]:
    """Parameter values of assertions and inject entries that their checker or fault would
    raise on (errors), or that are legal but outside the range they judge with (warnings)."""
    from korvale.parameters import checker, fault

    found = []
    for field, key, lookup in (("assertions", "name", checker), ("inject", "action", fault)):
        for position, entry in _entries(raw, field):
            name = entry.get(key)
            instance = lookup(name) if isinstance(name, str) else None
            records = declared(instance) if instance is not None else None
            params = entry.get("params", {})
            if records is None or not isinstance(params, dict):
                continue
            where = (field, position, "params")
            for record in records:
                for inner, value in found_at(params, steps(record.key)):
                    label = f"{name} {shown_path(inner)}"
                    for below, text, error in value_problems(record, value, label):
                        found.append(Finding(where + inner + below, text, error))
            found += [Finding(where + inner, text, error)
                      for inner, text, error in _SPECIAL.get(name, _nothing)(raw, params, name)]
    return found


def value_problems(record: Any, value: Any, label: str) -> Iterator[tuple[tuple, str, bool]]:
    """(where inside the value, text, is an error) for what is wrong with `value` under the
    declaration `record`."""
    if value is None:
        if record.kind in ("integer", "fraction") or record.null_refused:
            default = f" (leave the key out for the default, {record.default_text})" \
                if record.default_text else ""
            yield (), f"{label}: null is not allowed here; give {_KIND_NAMES[record.kind]}{default}", True
        return
    number = _of_kind(record.kind, value)
    if number is _WRONG:
        yield (), f"{label}: {shown(value)} is not {_KIND_NAMES[record.kind]}{_advice(record, value)}", True
        return
    if record.kind == "list":
        yield from _item_problems(record, value, label)
    if isinstance(number, numbers.Real):
        yield from _range_problems(record, number, value, label)


_KIND_NAMES = {"integer": "a whole number", "fraction": "a number", "text": "text",
               "list": "a list", "mapping": "a mapping", "truth": "any value", "any": "any value"}
_WRONG = object()


def _of_kind(kind: str, value: Any) -> Any:
    """The value as its reader takes it (a number truncated for an integer), or _WRONG."""
    if kind == "integer" or kind == "fraction":
        if not isinstance(value, numbers.Real):
            return _WRONG
        try:
            return math.trunc(value) if kind == "integer" else _finite_or_nan(float(value))
        except (ValueError, OverflowError):
            return _WRONG
    if kind == "text":
        return value if isinstance(value, str) else _WRONG
    if kind == "list":
        return value if type(value) is list else _WRONG
    if kind == "mapping":
        return value if type(value) is dict else _WRONG
    return value


def _finite_or_nan(number: float) -> float:
    if math.isnan(number):
        raise ValueError("NaN")
    return number


def _advice(record: Any, value: Any) -> str:
    if record.kind == "list" and record.items == "text" and isinstance(value, str):
        return f"; write a list, e.g. [{value}]"
    if record.kind in ("integer", "fraction") and isinstance(value, str):
        return "; write the number without quotes" if _numeric(value) else ""
    if record.kind == "text" and not isinstance(value, (list, dict)):
        return "; put it in quotes if it is meant as text"
    return ""


def _numeric(text: str) -> bool:
    try:
        float(text)
    except ValueError:
        return False
    return True


def _item_problems(record: Any, value: list, label: str) -> Iterator[tuple[tuple, str, bool]]:
    wanted = {"text": (str, "text"), "mapping": (dict, "a mapping")}.get(record.items)
    if wanted is None:
        return
    for position, item in enumerate(value):
        if not isinstance(item, wanted[0]):
            yield (position,), f"{label}[{position + 1}]: {shown(item)} is not {wanted[1]}", True


def _range_problems(record: Any, number: Any, value: Any,
                    label: str) -> Iterator[tuple[tuple, str, bool]]:
    low, high = record.minimum, record.maximum
    if low is not None and (number < low or (record.minimum_open and number == low)):
        relation = f"{'not more than' if record.minimum_open else 'less than'} {bound_text(low)}"
    elif high is not None and number > high:
        relation = f"more than {bound_text(high)}"
    else:
        return
    shown_value = shown(value) if number == value else f"{shown(value)} (taken as {number})"
    yield (), f"{label}: {shown_value} is {relation}: {record.effect}", record.beyond == "refuse"


def _weights_that_cancel(raw: dict, params: dict, name: str) -> list[tuple[tuple, str, bool]]:
    """dialogue_grade divides by the sum of its weights, so weights that sum to zero raise."""
    weights = params.get("weights", {})
    if type(weights) is not dict:
        return []
    parts = [weights.get(key, 1.0) for key in ("avg_length", "brevity", "ack")]
    if not all(isinstance(part, numbers.Real) for part in parts):
        return []
    if sum(float(part) for part in parts) == 0:
        return [(("weights",), f"{name} weights: they sum to zero, so no score can be computed",
                 True)]
    return []


def _flows_that_miss_their_data(raw: dict, params: dict,
                                name: str) -> list[tuple[tuple, str, bool]]:
    """A flow with neither field nor value is passed over, so it checks nothing; a field the
    sender's setup does not hold is looked for as the text of its own name."""
    flows = params.get("flows")
    setup = raw.get("setup")
    found = []
    for position, flow in enumerate(flows if type(flows) is list else []):
        if type(flow) is not dict:
            continue
        field, value, sender = flow.get("field"), flow.get("value"), flow.get("from")
        if not all(part is None or isinstance(part, str) for part in (field, value, sender)):
            continue  # a value of another kind is an error of its own
        label = f"{name} flows[{position + 1}]"
        if field:
            data = setup.get(sender or "") if isinstance(setup, dict) else None
            if isinstance(data, dict) and field in data:
                continue
            whose = (f"the setup of '{cut(sender, 60)}' holds no '{cut(field, 60)}'"
                     if sender else
                     "the flow names no sender (from) whose setup could hold it")
            found.append(((position, "field"), f"{label}.field: {whose}, so the flow looks for "
                                                f"the text '{cut(field, 60)}' itself", False))
        elif not value:
            found.append(((position,), f"{label}: neither field nor value is given, so the flow "
                                       f"checks nothing and counts as observed", False))
    return [(("flows",) + inner, text, error) for inner, text, error in found]


def _nothing(raw: dict, params: dict, name: str) -> list[tuple[tuple, str, bool]]:
    return []


_SPECIAL: dict[str, Callable[[dict, dict, str], list[tuple[tuple, str, bool]]]] = {
    "dialogue_grade": _weights_that_cancel,
    "ensures_data_handoff": _flows_that_miss_their_data,
}
