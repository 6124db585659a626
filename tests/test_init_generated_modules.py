"""Generated Python modules through the three scanners and both starter writers: whatever code
surrounds the agents, no error escapes, the agents file compiles and the scenario loads."""

import tempfile
import warnings
from pathlib import Path

from hypothesis import HealthCheck, given, settings
from hypothesis import strategies as st

from korvale import scaffold
from korvale.scanner import SCANNERS
from korvale.scenario import load_scenario

# Every module imports the three frameworks, so that every scanner reads all of it.
IMPORTS = (
    "import crewai\n"
    "from crewai.project import CrewBase, agent\n"
    "import autogen\n"
    "from langgraph.graph import END, START, StateGraph\n"
)

NAMES = st.sampled_from([
    "x", "lead", "user", "g", "graph", "crew", "self", "__name__", "Agent", "StateGraph",
    "CrewBase", "agent", "_", "é", "Lead_2",
])
KEYWORDS = st.sampled_from(["name", "role", "goal", "backstory", "system_message", "llm", "x"])
CALLEES = st.sampled_from([
    "Agent", "crewai.Agent", "Crew", "AssistantAgent", "autogen.UserProxyAgent",
    "ConversableAgent", "TeachableAgent", "StateGraph", "GroupChat", "g.add_node", "g.add_edge",
    "self.graph.add_node", "crew.kickoff", "user.initiate_chat", "graph.invoke", "asyncio.run",
    "f()", "x[0]", "(lambda *a: a)",
])


def _text_literal(text):
    return repr(text)


CONSTANTS = st.one_of(
    st.text(max_size=6).map(_text_literal),
    st.sampled_from(["'__main__'", "'START'", "'END'", "'__end__'", "''", "'Lead Agent'",
                     "'a\\nb'", "'''multi\n  line'''", "'x' 'y'"]),
    st.binary(max_size=4).map(repr),
    st.integers(min_value=-(2**70), max_value=2**70).map(str),
    st.floats(allow_nan=False, allow_infinity=False).map(repr),
    st.sampled_from(["None", "True", "False", "...", "1j", "b'__main__'", "0x_ff"]),
)
FSTRINGS = st.sampled_from(["f'{x}'", "f'{x!r:>{g}}'", "f'plain'", "f'{lead.name} {{}}'",
                            "rf'\\d{x}'"])


def _call(parts):
    callee, positional, keywords = parts
    return f"{callee}({', '.join(positional + keywords)})"


def _compound(inner):
    """Expressions built from smaller ones."""
    # Positional and starred arguments first, then keywords and **mappings: always valid.
    positional = st.one_of(inner, inner.map(lambda e: f"*{e}"))
    keyword = st.one_of(st.tuples(KEYWORDS, inner).map(lambda pair: f"{pair[0]}={pair[1]}"),
                        inner.map(lambda e: f"**{e}"))
    call = st.tuples(
        st.one_of(CALLEES, inner.map(lambda e: f"({e})")),
        st.lists(positional, max_size=3),
        st.lists(keyword, max_size=3, unique_by=lambda text: text.split("=")[0]),
    ).map(_call)
    pair = st.tuples(inner, inner)
    return st.one_of(
        call,
        pair.map(lambda p: f"({p[0]} == {p[1]})"),
        st.tuples(inner, inner, inner).map(lambda t: f"({t[0]} == {t[1]} == {t[2]})"),
        pair.map(lambda p: f"({p[0]} != {p[1]})"),
        pair.map(lambda p: f"({p[0]} in {p[1]})"),
        pair.map(lambda p: f"({p[0]} + {p[1]})"),
        pair.map(lambda p: f"({p[0]} if {p[1]} else {p[0]})"),
        inner.map(lambda e: f"(not {e})"),
        inner.map(lambda e: f"({e}).attr"),
        inner.map(lambda e: f"({e})[0]"),
        inner.map(lambda e: f"(lambda a, *b, c=1, **d: {e})"),
        st.tuples(NAMES.filter(str.isidentifier), inner).map(lambda p: f"({p[0]} := {p[1]})"),
        st.lists(inner, max_size=3).map(lambda items: f"[{', '.join(items)}]"),
        st.lists(inner, min_size=1, max_size=3).map(lambda items: f"({', '.join(items)},)"),
        pair.map(lambda p: f"{{{p[0]}: {p[1]}}}"),
        pair.map(lambda p: f"[{p[0]} for _ in {p[1]}]"),
    )


EXPRESSIONS = st.recursive(st.one_of(NAMES, CONSTANTS, FSTRINGS), _compound, max_leaves=6)

TARGETS = st.one_of(
    NAMES, st.sampled_from(["a, b", "(a, *b)", "a.b", "a[0]", "self.lead", "[a, (b, c)]"]))


def _indent(lines, depth=1):
    return ["    " * depth + line for line in lines]


def _simple_statements():
    return st.one_of(
        st.tuples(TARGETS, EXPRESSIONS).map(lambda p: [f"{p[0]} = {p[1]}"]),
        st.tuples(NAMES, NAMES, EXPRESSIONS).map(lambda t: [f"{t[0]} = {t[1]} = {t[2]}"]),
        st.tuples(NAMES, EXPRESSIONS, EXPRESSIONS).map(lambda t: [f"{t[0]}: {t[1]} = {t[2]}"]),
        st.tuples(NAMES, EXPRESSIONS).map(lambda p: [f"{p[0]}: {p[1]}"]),
        st.tuples(NAMES, EXPRESSIONS).map(lambda p: [f"{p[0]} += {p[1]}"]),
        EXPRESSIONS.map(lambda e: [e]),
        st.sampled_from([
            "import crewai.tools as tools", "from . import x", "from .crewai_x import *",
            "from ..autogen import a as b", "from langgraph import *", "import a.b.c, autogen",
            "global x", "del x", "assert x, 'why'", "raise", "pass", "return x", "yield x",
            "type Alias = list[int]",
        ]).map(lambda line: [line]),
    )


def _blocks(inner):
    """Compound statements holding smaller blocks."""
    body = inner.map(lambda lines: _indent(lines))
    expression = EXPRESSIONS

    def decorated(parts):
        decorators, keyword, name, block = parts
        return [f"@{d}" for d in decorators] + [f"{keyword} {name}(a, *b, c=1, **d):"] + block

    return st.one_of(
        st.tuples(expression, body, body).map(lambda t: [f"if {t[0]}:"] + t[1] + ["else:"] + t[2]),
        st.tuples(st.sampled_from(["__name__ == '__main__'", "'__main__' == __name__",
                                   "__name__ == b'__main__'", "__name__ != '__main__'",
                                   "__name__ == '__main__' == x", "x == 1"]), body, body)
        .map(lambda t: [f"if {t[0]}:"] + t[1] + [f"elif {t[0]}:"] + t[2]),
        st.tuples(TARGETS, expression, body).map(lambda t: [f"for {t[0]} in {t[1]}:"] + t[2]),
        st.tuples(expression, body).map(lambda t: [f"while {t[0]}:"] + t[1] + ["    break"]),
        st.tuples(expression, NAMES, body)
        .map(lambda t: [f"with {t[0]} as {t[1]}, open(x):"] + t[2]),
        st.tuples(body, body, body).map(
            lambda t: ["try:"] + t[0] + ["except (ValueError, TypeError) as error:"] + t[1]
            + ["except:"] + t[1] + ["else:"] + t[2] + ["finally:"] + t[2]),
        st.tuples(body, body).map(lambda t: ["try:"] + t[0] + ["except* OSError:"] + t[1]),
        st.tuples(expression, body, body).map(
            lambda t: [f"match {t[0]}:", "    case 1 | 'x' | None:"] + _indent(t[1])
            + ["    case [a, *rest] if a == 1:"] + _indent(t[2])
            + ["    case {'k': v, **others}:"] + _indent(t[1])
            + ["    case Point(x=0, y=lead):"] + _indent(t[2])
            + ["    case _:"] + _indent(t[1])),
        st.tuples(st.lists(st.one_of(NAMES, EXPRESSIONS), max_size=3),
                  st.sampled_from(["def", "async def"]), NAMES.filter(str.isidentifier), body)
        .map(decorated),
        st.tuples(st.lists(st.one_of(NAMES, st.just("CrewBase()"), st.just("crewai.CrewBase"),
                                     EXPRESSIONS), max_size=2),
                  NAMES.filter(str.isidentifier), st.lists(EXPRESSIONS, max_size=2), body)
        .map(lambda t: [f"@{d}" for d in t[0]]
             + [f"class {t[1]}({', '.join(t[2] + ['metaclass=M'])}):"] + t[3]),
        st.tuples(NAMES.filter(str.isidentifier), body).map(
            lambda t: ["@agent", f"def {t[0]}(self):"] + t[1]),
    )


STATEMENTS = st.recursive(_simple_statements(), _blocks, max_leaves=8)
# One plain agent of each framework, so that both writers run on every module that parses.
AGENTS = (
    "lead = crewai.Agent(role='Lead')\n"
    "user = autogen.UserProxyAgent(name='user')\n"
    "graph = StateGraph(dict)\n"
    "graph.add_node('lead', lead)\n"
)
MODULES = st.lists(STATEMENTS, min_size=1, max_size=8).map(
    lambda statements: IMPORTS + "\n".join(line for lines in statements for line in lines)
    + "\n" + AGENTS)


@settings(deadline=None, max_examples=150, suppress_health_check=[HealthCheck.too_slow])
@given(module=MODULES)
def test_scans_and_starter_files_of_generated_modules(module):
    with tempfile.TemporaryDirectory() as folder, warnings.catch_warnings():
        # The parser's own warnings about the generated code are not the scanners' concern.
        warnings.simplefilter("ignore", SyntaxWarning)
        project = Path(folder)
        (project / "app.py").write_text(module, encoding="utf-8")
        files = [project / "app.py"]
        for scanner_class in SCANNERS:
            scanner = scanner_class()
            scanner.can_scan(files)
            result = scanner.scan(files)
            if not result.agents:
                continue
            written = project / scanner.framework_name
            written.mkdir()
            scaffold.generate_scenario_yaml(result, written)
            scaffold.generate_agents_py(result, written, project)
            compile((written / "agents.py").read_text("utf-8"), "agents.py", "exec")
            scenario = load_scenario(written / "scenario.yaml")
            assert len(scenario.agents) == len(result.agents)
