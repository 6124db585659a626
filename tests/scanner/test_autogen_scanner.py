import ast
from pathlib import Path

import pytest

from korvale.scanner import autogen
from korvale.scanner.autogen import AutoGenScanner
from korvale.scanner.base import AgentInfo, FrameworkScanner

HEADER = "from autogen import AssistantAgent, UserProxyAgent, GroupChat, GroupChatManager\n"


def scan(*paths):
    return AutoGenScanner().scan(list(paths))


def agents_of(write, source):
    return scan(write("chat.py", HEADER + source)).agents


def test_scanner_class():
    scanner = AutoGenScanner()
    assert isinstance(scanner, FrameworkScanner)
    assert scanner.framework_name == "autogen"
    assert AutoGenScanner.__doc__ == "Scans Python source files for AutoGen agent definitions."
    assert autogen._AUTOGEN_AGENT_CLASSES == {
        "AssistantAgent",
        "UserProxyAgent",
        "ConversableAgent",
        "CompressibleAgent",
        "GPTAssistantAgent",
        "RetrieveAssistantAgent",
        "RetrieveUserProxyAgent",
        "TeachableAgent",
    }


def test_group_chat_project(write):
    path = write(
        "chat.py",
        """\
        from autogen import AssistantAgent, UserProxyAgent, GroupChat, GroupChatManager

        planner = AssistantAgent(name="Planner", system_message="You plan.", llm_config=cfg)
        user = UserProxyAgent("user", human_input_mode="NEVER")
        manager = GroupChatManager(groupchat=GroupChat(agents=[planner, user], messages=[]))
        """,
    )
    result = scan(path)
    assert result.framework == "autogen"
    assert result.agents == [
        AgentInfo(
            name="Planner",
            role="You plan.",
            framework="autogen",
            source_file=str(path),
            variable_name="planner",
            extra={"system_message": "You plan.", "class": "AssistantAgent"},
        ),
        AgentInfo(
            name="user",
            role="",
            framework="autogen",
            source_file=str(path),
            variable_name="user",
            extra={"class": "UserProxyAgent"},
        ),
    ]
    assert list(result.agents[0].extra) == ["system_message", "class"]
    assert result.edges == []
    assert result.entry_file == str(path)
    assert result.raw_imports == [HEADER.strip()]


@pytest.mark.parametrize(
    ("source", "expected"),
    [
        ("import autogen", True),
        ("import pyautogen_ext.tools", True),
        ("from autogen.agentchat import AssistantAgent", True),
        ("from my_autogen_helpers import x", True),
        ("from .autogen_team import x", True),
        ("from . import autogen", False),
        ("from . import autogen_team", False),
        ("import AutoGen", False),
    ],
)
def test_import_test(source, expected):
    assert autogen._has_autogen_import(ast.parse(source)) is expected


@pytest.mark.parametrize(
    ("source", "lines"),
    [
        (
            "from autogen import AssistantAgent as A, GroupChat",
            ["from autogen import AssistantAgent, GroupChat"],
        ),
        ("from ...autogen_team import *", ["from autogen_team import *"]),
        ("import autogen", []),
        ("from autogen import a\nfrom autogen import a", ["from autogen import a"] * 2),
        (
            "def f():\n    from autogen import b\nfrom autogen import a",
            ["from autogen import a", "from autogen import b"],
        ),
    ],
)
def test_import_lines(source, lines):
    assert autogen._collect_autogen_imports(ast.parse(source)) == lines


def test_plain_import_with_agents_through_the_module(write):
    path = write("chat.py", 'import autogen\nhelper = autogen.AssistantAgent(name="helper")\n')
    result = scan(path)
    assert [(a.name, a.extra) for a in result.agents] == [("helper", {"class": "AssistantAgent"})]
    assert result.raw_imports == []


ASSISTANT = {"class": "AssistantAgent"}


@pytest.mark.parametrize(
    ("call", "name", "role", "extra"),
    [
        ('AssistantAgent("positional")', "helper", "", ASSISTANT),
        ('AssistantAgent(name="")', "", "", ASSISTANT),
        ('AssistantAgent(name="Helper Bot")', "Helper Bot", "", ASSISTANT),
        (
            'AssistantAgent(system_message="Be " "brief.")',
            "helper",
            "Be brief.",
            {"system_message": "Be brief.", **ASSISTANT},
        ),
        ("AssistantAgent(system_message=PROMPT)", "helper", "", ASSISTANT),
        ('AssistantAgent(system_message=f"Be {tone}.")', "helper", "", ASSISTANT),
        ('AssistantAgent(system_message="a" + "b")', "helper", "", ASSISTANT),
        ('AssistantAgent(system_message="")', "helper", "", ASSISTANT),
        (
            'AssistantAgent(name=5, **config, system_message="s")',
            "helper",
            "s",
            {"system_message": "s", **ASSISTANT},
        ),
        ('agentchat.TeachableAgent(name="t")', "t", "", {"class": "TeachableAgent"}),
    ],
)
def test_agent_construction(write, call, name, role, extra):
    [agent] = agents_of(write, f"helper = {call}\n")
    assert (agent.name, agent.role, agent.variable_name) == (name, role, "helper")
    assert agent.extra == extra


def test_role_is_cut_to_200_code_points(write):
    message = "é" * 150 + "x" * 150
    [agent] = agents_of(write, f'helper = AssistantAgent(system_message="{message}")\n')
    assert agent.role == message[:200]
    assert agent.extra["system_message"] == message


@pytest.mark.parametrize(
    "source",
    [
        'a = b = AssistantAgent(name="a")',
        'a, b = AssistantAgent(name="a"), AssistantAgent(name="b")',
        'self.a = AssistantAgent(name="a")',
        'a: AssistantAgent = AssistantAgent(name="a")',
        'from autogen import AssistantAgent as Helper\na = Helper(name="a")',
        'a = AssistantAgentX(name="a")',
        'a = make_agent()(name="a")',
    ],
)
def test_assignments_that_give_no_agent(write, source):
    assert agents_of(write, source + "\n") == []


def test_agents_anywhere_in_walk_order(write):
    source = (
        "def build():\n    inner = AssistantAgent(name='inner')\n"
        "class Team:\n    member = UserProxyAgent(name='member')\n"
        "if ok:\n    branch = ConversableAgent(name='branch')\n"
        "outer = AssistantAgent(name='outer')\n"
        "outer = AssistantAgent(name='outer')\n"
    )
    names = [a.name for a in agents_of(write, source)]
    assert names == ["outer", "outer", "inner", "member", "branch"]


class TestEntryFile:
    def test_file_that_builds_the_group_chat(self, write):
        agents = write("agents.py", HEADER + 'a = AssistantAgent(name="a")\n')
        chat = write("chat.py", HEADER + "def run():\n    GroupChatManager(GroupChat([], []))\n")
        assert scan(agents, chat).entry_file == str(chat)

    def test_earliest_of_two_group_chat_files(self, write):
        first = write("one.py", HEADER + "GroupChat()\n")
        second = write("two.py", HEADER + "autogen.GroupChat()\n")
        assert scan(second, first).entry_file == str(second)

    def test_first_agent_file_without_a_group_chat(self, write):
        empty = write("empty.py", HEADER + "GroupChatManager()\n")
        agents = write("agents.py", HEADER + 'a = AssistantAgent(name="a")\n')
        assert scan(empty, agents).entry_file == str(agents)

    def test_none_without_agents_or_group_chat(self, write):
        assert scan(write("empty.py", HEADER)).entry_file == ""


@pytest.mark.parametrize(
    ("call", "mapping"),
    [
        ('AssistantAgent("p", name="n", max_turns=3, code=f"x", **cfg)', {"name": "n"}),
        ("AssistantAgent()", {}),
    ],
)
def test_extract_kwargs(call, mapping):
    assert autogen._extract_kwargs(ast.parse(call, mode="eval").body) == mapping


def test_extract_agents_needs_a_text_source_file():
    with pytest.raises(TypeError, match="source_file must be text, got PosixPath"):
        autogen._extract_agents(ast.parse(""), Path("f.py"))
