import ast

import pytest

from korvale.scanner import crewai
from korvale.scanner.base import AgentInfo, FrameworkScanner
from korvale.scanner.crewai import CrewAIScanner

HEADER = "from crewai import Agent, Crew\n"


def scan(*paths):
    return CrewAIScanner().scan(list(paths))


def agents_of(write, source):
    return scan(write("crew.py", HEADER + source)).agents


def test_scanner_class():
    scanner = CrewAIScanner()
    assert isinstance(scanner, FrameworkScanner)
    assert scanner.framework_name == "crewai"
    assert CrewAIScanner.__doc__ == "Scans Python source files for CrewAI agent definitions."


@pytest.mark.parametrize(
    ("source", "expected"),
    [
        ("import crewai", True),
        ("import os, crewai.tools", True),
        ("from crewai.project import CrewBase", True),
        ("import crewai_tools", True),
        ("from .crewai_helpers import tool", True),
        ("def f():\n    import crewai", True),
        ("import mypkg.crewai", False),
        ("import my_crewai", False),
        ("from mypkg.crewai import Agent", False),
        ("from . import crewai", False),
        ("# crewai\nimport os", False),
    ],
)
def test_import_test(source, expected):
    assert crewai._has_crewai_import(ast.parse(source)) is expected


@pytest.mark.parametrize(
    ("source", "lines"),
    [
        (
            "from crewai.project import CrewBase, agent, task, crew",
            ["from crewai.project import CrewBase, agent, task, crew"],
        ),
        ("from crewai import Agent as A, Crew", ["from crewai import Agent, Crew"]),
        ("from ..crewai_x import *", ["from crewai_x import *"]),
        ("import os, crewai, crewai_tools as t", ["import crewai", "import crewai_tools"]),
        ("import crewai\nimport crewai", ["import crewai", "import crewai"]),
        ("import mypkg.crewai\nfrom . import crewai", []),
        # Lines come in walk order: the module's own statements before nested ones.
        (
            "def f():\n    from crewai import Task\nfrom crewai import Agent",
            ["from crewai import Agent", "from crewai import Task"],
        ),
    ],
)
def test_import_lines(source, lines):
    assert crewai._collect_import_lines(ast.parse(source), "crewai") == lines


def test_scan_collects_import_lines_of_accepted_files(write):
    first = write("a.py", "import crewai\nimport os\n")
    ignored = write("b.py", "# crewai is mentioned only here\nimport os\n")
    second = write("c.py", "from crewai.project import CrewBase, agent\n")
    result = scan(first, ignored, second)
    assert result.raw_imports == ["import crewai", "from crewai.project import CrewBase, agent"]


@pytest.mark.parametrize(
    ("call", "name", "role", "extra"),
    [
        (
            'Agent(role="Research Analyst", goal="Find facts", backstory="Veteran")',
            "researcher",
            "Research Analyst",
            {"goal": "Find facts", "backstory": "Veteran", "role": "Research Analyst"},
        ),
        ('Agent(name="Senior Writer", role="W")', "senior_writer", "W", {"role": "W"}),
        ('Agent(name="Senior-Writer")', "senior_writer", "", {}),
        ('Agent(name="", role="Writer")', "researcher", "Writer", {"role": "Writer"}),
        ('Agent(goal="Find facts")', "researcher", "Find facts", {"goal": "Find facts"}),
        ('Agent(role=f"Analyst {n}")', "researcher", "<role>", {"role": "<role>"}),
        ('Agent(role=f"plain", name=f"{n}")', "<name>", "<role>", {"role": "<role>"}),
        ('Agent(role=title, goal="Find")', "researcher", "Find", {"goal": "Find"}),
        ('Agent(role="A" + "B")', "researcher", "", {}),
        ('Agent(role=3, goal=None, backstory=b"x")', "researcher", "", {}),
        ('Agent(role="Ana" "lyst")', "researcher", "Analyst", {"role": "Analyst"}),
        ('Agent("positional", **config, role="W")', "researcher", "W", {"role": "W"}),
        ('crewai.Agent(role="Writer")', "researcher", "Writer", {"role": "Writer"}),
    ],
)
def test_agent_construction(write, call, name, role, extra):
    [agent] = agents_of(write, f"researcher = {call}\n")
    assert agent == AgentInfo(
        name=name,
        role=role,
        framework="crewai",
        source_file=agent.source_file,
        variable_name="researcher",
        extra=extra,
    )
    assert list(agent.extra) == list(extra)


def test_variable_name_is_kept_and_name_is_sanitised(write):
    [agent] = agents_of(write, 'LeadWriter = Agent(role="r")\n')
    assert (agent.name, agent.variable_name) == ("leadwriter", "LeadWriter")


@pytest.mark.parametrize(
    "source",
    [
        'a = b = Agent(role="r")',
        'a, b = Agent(role="r"), Agent(role="s")',
        'self.a = Agent(role="r")',
        'a: Agent = Agent(role="r")',
        'team = [Agent(role="r"), Agent(role="s")]',
        'from crewai import Agent as CrewAgent\na = CrewAgent(role="r")',
        'a = Agents(role="r")',
    ],
)
def test_assignments_that_give_no_agent(write, source):
    assert agents_of(write, source + "\n") == []


CREW_CLASS = """
@CrewBase
class Team:
    @agent
    def Researcher(self) -> Agent:
        return Agent(role="Research Analyst", goal="Find")

    @agent
    def Writer(self):
        return self.agents_config["writer"]
"""


def test_decorated_agent_methods(write):
    researcher, writer = agents_of(write, CREW_CLASS)
    assert (researcher.name, researcher.variable_name, researcher.role) == (
        "researcher",
        "Researcher",
        "Research Analyst",
    )
    assert writer == AgentInfo(
        name="Writer", framework="crewai", source_file=writer.source_file, variable_name="Writer"
    )


@pytest.mark.parametrize(
    "decorator", ["CrewBase", "CrewBase()", "crewai.project.CrewBase", "other\n@CrewBase"]
)
def test_crewbase_decorator_forms(write, decorator):
    source = f"@{decorator}\nclass Team:\n    @agent\n    def writer(self): ...\n"
    assert [a.name for a in agents_of(write, source)] == ["writer"]


@pytest.mark.parametrize(
    ("source", "names"),
    [
        ("class Team:\n    @agent\n    def writer(self): ...", []),
        ("@CrewBase\nclass Team:\n    def writer(self): ...", []),
        ("@CrewBase\nclass Team:\n    if ok:\n        @agent\n        def writer(self): ...", []),
        ("@CrewBase\nclass Team:\n    @agent\n    async def writer(self): ...", ["writer"]),
        ("@CrewBase\nclass Team:\n    @project.agent()\n    def writer(self): ...", ["writer"]),
        (
            "def build():\n    @CrewBase\n    class Team:\n"
            "        @agent\n        def w(self): ...",
            ["w"],
        ),
    ],
)
def test_which_methods_are_decorated_agents(write, source, names):
    assert [a.name for a in agents_of(write, source + "\n")] == names


METHOD = "@CrewBase\nclass Team:\n    @agent\n    def writer(self):\n"


@pytest.mark.parametrize(
    ("body", "role"),
    [
        # The call that stands shallower in the method wins, whatever the line order.
        (
            '        if ok:\n            return Agent(role="deep")\n'
            '        return Agent(role="shallow")\n',
            "shallow",
        ),
        ('        a = Agent(role="first")\n        return Agent(role="second")\n', "first"),
    ],
)
def test_decorated_method_uses_its_shallowest_agent_call(write, body, role):
    agents = agents_of(write, METHOD + body)
    assert agents[-1].name == "writer"
    assert agents[-1].role == role


def test_agent_assigned_inside_agent_method_gives_two_records(write):
    source = (
        "@CrewBase\nclass Team:\n    @agent\n    def Writer(self):\n"
        '        helper = Agent(role="Helper")\n        return helper\n'
    )
    plain, decorated = agents_of(write, source)
    assert (plain.name, plain.variable_name) == ("helper", "helper")
    assert (decorated.name, decorated.variable_name) == ("writer", "Writer")


def test_module_level_agent_comes_before_one_in_an_earlier_function(write):
    source = 'def build():\n    inner = Agent(role="r")\n\nouter = Agent(role="r")\n'
    assert [a.name for a in agents_of(write, source)] == ["outer", "inner"]


def test_plain_assignment_agents_come_before_decorated_ones(write):
    source = CREW_CLASS + 'late = Agent(role="r")\n'
    assert [a.name for a in agents_of(write, source)] == ["late", "researcher", "Writer"]


class TestEntryFile:
    def test_file_that_builds_the_crew(self, write):
        agents = write("agents.py", HEADER + 'a = Agent(role="r")\n')
        crew = write("main.py", HEADER + "def run():\n    return Crew(agents=[a])\n")
        assert scan(agents, crew).entry_file == str(crew)

    def test_earliest_of_two_crew_files(self, write):
        first = write("one.py", HEADER + "Crew()\n")
        second = write("two.py", HEADER + "Crew()\n")
        assert scan(second, first).entry_file == str(second)

    def test_first_agent_file_without_a_crew(self, write):
        empty = write("empty.py", HEADER)
        agents = write("agents.py", HEADER + 'a = Agent(role="r")\nCrewBase()\ncrew()\n')
        assert scan(empty, agents).entry_file == str(agents)

    def test_none_without_agents_or_crew(self, write):
        assert scan(write("empty.py", HEADER)).entry_file == ""

    def test_crew_in_a_file_that_never_names_the_framework(self, write):
        agents = write("agents.py", HEADER + 'a = Agent(role="r")\n')
        crew = write("main.py", "from team import Crew\nCrew()\n")
        assert scan(crew, agents).entry_file == str(agents)

    def test_crew_in_a_file_without_the_import(self, write):
        agents = write("agents.py", HEADER + 'a = Agent(role="r")\n')
        crew = write("main.py", "# crewai\nfrom team import Crew\nCrew()\n")
        assert scan(crew, agents).entry_file == str(agents)


def test_file_without_the_import_contributes_nothing(write):
    path = write("main.py", '# crewai\nfrom team import Agent, Crew\na = Agent(role="r")\nCrew()\n')
    assert CrewAIScanner().can_scan([path]) is False
    result = scan(path)
    assert (result.agents, result.raw_imports, result.entry_file) == ([], [], "")


@pytest.mark.parametrize(
    ("name", "sanitised"),
    [
        ("Research Analyst", "research_analyst"),
        ("Senior-Writer", "senior_writer"),
        (" Padded  Name ", "_padded__name_"),
        ("Tab\tand.dot", "tab\tand.dot"),
        ("ÉQUIPE Ωmega", "équipe_ωmega"),
        ("İ", "i̇"),
    ],
)
def test_sanitize_name(name, sanitised):
    assert crewai._sanitize_name(name) == sanitised


@pytest.mark.parametrize(
    ("source", "name"),
    [
        ("Agent()", "Agent"),
        ("crewai.Agent()", "Agent"),
        ("factory()()", ""),
        ("table[0]()", ""),
    ],
)
def test_call_name(source, name):
    assert crewai._get_call_name(ast.parse(source, mode="eval").body) == name


@pytest.mark.parametrize(
    ("source", "name"),
    [("agent", "agent"), ("project.agent", "agent"), ("agent()", "agent"), ("table[0]", "")],
)
def test_decorator_name(source, name):
    assert crewai._get_decorator_name(ast.parse(source, mode="eval").body) == name


@pytest.mark.parametrize(
    ("call", "mapping"),
    [
        ('Agent(role="r", goal=f"g{x}", n=1, **cfg)', {"role": "r", "goal": "<goal>"}),
        ("Agent(1, 2)", {}),
    ],
)
def test_extract_kwargs(call, mapping):
    assert crewai._extract_kwargs(ast.parse(call, mode="eval").body) == mapping


class NotText(str):
    pass


@pytest.mark.parametrize(
    ("function", "args"),
    [
        (crewai._sanitize_name, (None,)),
        (crewai._sanitize_name, (NotText("x"),)),
        (crewai._collect_import_lines, (ast.parse(""), b"crewai")),
        (crewai._extract_agents_from_module, (ast.parse(""), 1)),
        (crewai._extract_agents_from_crewbase, (ast.parse(""), None)),
        (crewai._parse_agent_call, (ast.parse("Agent()", mode="eval").body, 1, "f.py")),
        (crewai._parse_agent_call, (ast.parse("Agent()", mode="eval").body, "v", None)),
    ],
)
def test_text_arguments_must_be_text(function, args):
    with pytest.raises(TypeError, match="must be text"):
        function(*args)


def test_hand_made_tree_with_a_non_text_method_name():
    method = ast.FunctionDef(
        name=5,
        args=ast.arguments(posonlyargs=[], args=[], kwonlyargs=[], kw_defaults=[], defaults=[]),
        body=[ast.Return(ast.Call(func=ast.Name("Agent"), args=[], keywords=[]))],
        decorator_list=[ast.Name("agent")],
    )
    team = ast.ClassDef(
        name="Team", bases=[], keywords=[], body=[method], decorator_list=[ast.Name("CrewBase")]
    )
    with pytest.raises(TypeError, match="var_name must be text, got int"):
        crewai._extract_agents_from_crewbase(ast.Module(body=[team], type_ignores=[]), "f.py")
