"""How every scanner takes its file list and reads each file."""

import ast
import importlib
from pathlib import Path

import pytest

from korvale.scanner import base

from korvale.scanner.autogen import AutoGenScanner
from korvale.scanner.crewai import CrewAIScanner
from korvale.scanner.langgraph import LangGraphScanner

# Per framework: the import line, and a line that defines the agent "helper".
FRAMEWORKS = {
    CrewAIScanner: ("from crewai import Agent", 'helper = Agent(role="r")'),
    LangGraphScanner: (
        "from langgraph.graph import StateGraph",
        'g = StateGraph(S)\ng.add_node("helper", run)',
    ),
    AutoGenScanner: (
        "from autogen import AssistantAgent",
        'helper = AssistantAgent(name="helper")',
    ),
}

pytestmark = pytest.mark.parametrize("scanner_class", list(FRAMEWORKS), ids=lambda c: c.__name__)


# What each scanner module binds from the host at import, besides its own class and functions.
HOST_NAMES = {
    CrewAIScanner: {"AgentInfo": base.AgentInfo, "FrameworkScanner": base.FrameworkScanner,
                    "ScanResult": base.ScanResult},
    LangGraphScanner: {"ast": ast, "Path": Path, "AgentInfo": base.AgentInfo,
                       "EdgeInfo": base.EdgeInfo, "ScanResult": base.ScanResult,
                       "FrameworkScanner": base.FrameworkScanner},
    AutoGenScanner: {"ast": ast, "Path": Path, "AgentInfo": base.AgentInfo,
                     "FrameworkScanner": base.FrameworkScanner, "ScanResult": base.ScanResult},
}


def project_file(scanner_class, *extra_lines):
    import_line, agent_line = FRAMEWORKS[scanner_class]
    return "\n".join([import_line, *extra_lines, agent_line]) + "\n"


def names(result):
    return [agent.name for agent in result.agents]


def test_module_binds_the_host_names_it_imports(scanner_class):
    module = importlib.import_module(scanner_class.__module__)
    for name, value in HOST_NAMES[scanner_class].items():
        assert getattr(module, name, None) is value, name


@pytest.mark.parametrize("operation", ["can_scan", "scan"])
@pytest.mark.parametrize(
    ("files", "type_name"), [((Path("missing.py"),), "tuple"), (None, "NoneType")]
)
def test_file_list_must_be_a_list(scanner_class, operation, files, type_name):
    with pytest.raises(TypeError, match=f"python_files must be a list, got {type_name}"):
        getattr(scanner_class(), operation)(files)


def test_list_subclass_is_refused(scanner_class):
    class Files(list):
        pass

    with pytest.raises(TypeError, match="python_files must be a list, got Files"):
        scanner_class().scan(Files())


def test_empty_list(scanner_class):
    scanner = scanner_class()
    assert scanner.can_scan([]) is False
    result = scanner.scan([])
    assert result.framework == scanner.framework_name
    assert (result.agents, result.edges, result.entry_file, result.raw_imports) == ([], [], "", [])


def test_one_file_project(scanner_class, write):
    path = write("app.py", project_file(scanner_class))
    scanner = scanner_class()
    assert scanner.can_scan([path]) is True
    result = scanner.scan([path])
    assert names(result) == ["helper"]
    assert result.agents[0].framework == scanner.framework_name
    assert result.agents[0].source_file == str(path)
    assert result.entry_file == str(path)
    assert result.raw_imports == [FRAMEWORKS[scanner_class][0]]


@pytest.mark.parametrize(
    "source",
    [
        "# {word} is only mentioned here\nimport os\nhelper = 1\n",
        "NOTE = '{word}'\n",
        "import {upper}\n",
    ],
)
def test_file_without_the_import_is_not_accepted(scanner_class, write, source):
    word = scanner_class().framework_name
    path = write("app.py", source.format(word=word, upper=word.upper()))
    assert scanner_class().can_scan([path]) is False
    assert scanner_class().scan([path]).raw_imports == []


@pytest.mark.parametrize(
    "broken",
    [
        "def broken(:\n",
        "if True:\npass\n",
        "if True:\n\tx = 1\n        y = 2\n",
        "x = 1\0\n",
    ],
    ids=["syntax", "indentation", "tabs", "nul"],
)
def test_file_that_does_not_parse_is_skipped(scanner_class, write, broken):
    bad = write("bad.py", project_file(scanner_class, broken))
    good = write("good.py", project_file(scanner_class))
    scanner = scanner_class()
    assert scanner.can_scan([bad]) is False
    assert scanner.can_scan([bad, good]) is True
    result = scanner.scan([bad, good])
    assert [agent.source_file for agent in result.agents] == [str(good)]
    assert result.entry_file == str(good)


def test_file_too_deeply_nested_to_parse_is_skipped_with_a_warning(scanner_class, write):
    deep = write("deep.py", project_file(scanner_class, "x = " + "-" * 30000 + "1"))
    good = write("good.py", project_file(scanner_class))
    with pytest.warns(base.ScanWarning) as caught:
        result = scanner_class().scan([deep, good])
    assert [str(warning.message) for warning in caught] == [
        f"{deep}: too deeply nested to parse"]
    assert [agent.source_file for agent in result.agents] == [str(good)]


def test_undecodable_bytes_are_dropped(scanner_class, write):
    source = project_file(scanner_class).replace("helper", "hel\xffper").encode("latin-1")
    path = write("app.py", b"# caf\xe9\n" + source)
    assert names(scanner_class().scan([path])) == ["helper"]


def test_byte_order_mark_is_not_a_syntax_error(scanner_class, write):
    path = write("app.py", b"\xef\xbb\xbf" + project_file(scanner_class).encode())
    assert scanner_class().can_scan([path]) is True
    assert names(scanner_class().scan([path])) == ["helper"]


class TestUnreadableFiles:
    def test_missing_file_ends_the_scan(self, scanner_class, write):
        good = write("good.py", project_file(scanner_class))
        with pytest.raises(FileNotFoundError):
            scanner_class().scan([good, good.parent / "missing.py"])

    def test_directory_ends_the_scan(self, scanner_class, write):
        good = write("pkg/good.py", project_file(scanner_class))
        with pytest.raises(IsADirectoryError):
            scanner_class().scan([good.parent, good])

    def test_can_scan_fails_before_the_first_match(self, scanner_class, write):
        good = write("good.py", project_file(scanner_class))
        with pytest.raises(FileNotFoundError):
            scanner_class().can_scan([good.parent / "missing.py", good])

    def test_can_scan_stops_at_the_first_match(self, scanner_class, write):
        good = write("good.py", project_file(scanner_class))
        assert scanner_class().can_scan([good, good.parent / "missing.py"]) is True

    def test_element_that_is_not_a_path(self, scanner_class, write):
        good = write("good.py", project_file(scanner_class))
        with pytest.raises(AttributeError, match="read_text"):
            scanner_class().scan([str(good)])


def test_path_listed_twice_is_scanned_twice(scanner_class, write):
    path = write("app.py", project_file(scanner_class))
    result = scanner_class().scan([path, path])
    assert names(result) == ["helper", "helper"]
    assert result.raw_imports == [FRAMEWORKS[scanner_class][0]] * 2
    assert result.entry_file == str(path)


def test_relative_paths_stay_relative(scanner_class, write, tmp_path, monkeypatch):
    write("pkg/app.py", project_file(scanner_class))
    monkeypatch.chdir(tmp_path)
    result = scanner_class().scan([Path("pkg/app.py")])
    assert (result.agents[0].source_file, result.entry_file) == ("pkg/app.py", "pkg/app.py")


def test_scanner_keeps_no_state(scanner_class, write):
    scanner = scanner_class()
    first = write("a.py", project_file(scanner_class))
    second = write("b.py", project_file(scanner_class))
    assert scanner.scan([first]).entry_file == str(first)
    again = scanner.scan([second])
    assert (again.entry_file, len(again.agents)) == (str(second), 1)
