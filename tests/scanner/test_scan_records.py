import pytest

from korvale.scanner import SCANNERS
from korvale.scanner.autogen import AutoGenScanner
from korvale.scanner.base import AgentInfo, EdgeInfo, FrameworkScanner, ScanResult
from korvale.scanner.crewai import CrewAIScanner
from korvale.scanner.langgraph import LangGraphScanner


def test_records_are_built_by_keyword_with_defaults():
    agent = AgentInfo(name="a", framework="crewai", source_file="f.py", variable_name="a")
    assert (agent.role, agent.extra) == ("", {})
    result = ScanResult(framework="crewai", agents=[agent], entry_file="", raw_imports=[])
    assert result.edges == []
    assert EdgeInfo(source="a", target="b").target == "b"


@pytest.mark.parametrize(
    "build",
    [
        lambda: AgentInfo("a", "", "crewai", "f.py", "a"),
        lambda: EdgeInfo("a", "b"),
        lambda: ScanResult("crewai", []),
    ],
)
def test_positional_construction_is_refused(build):
    with pytest.raises(TypeError):
        build()


def test_defaults_are_fresh_for_every_record():
    first = AgentInfo(name="a", framework="f", source_file="f.py", variable_name="a")
    second = AgentInfo(name="b", framework="f", source_file="f.py", variable_name="b")
    first.extra["k"] = "v"
    assert second.extra == {}
    one, two = ScanResult(framework="f", agents=[]), ScanResult(framework="f", agents=[])
    one.edges.append(EdgeInfo(source="a", target="b"))
    one.raw_imports.append("import f")
    assert (two.edges, two.raw_imports) == ([], [])


def test_records_never_test_false():
    assert AgentInfo(name="", framework="", source_file="", variable_name="")
    assert EdgeInfo(source="", target="")
    assert ScanResult(framework="", agents=[], entry_file="", raw_imports=[])


def test_scanner_base_needs_the_three_members():
    with pytest.raises(TypeError):
        FrameworkScanner()


def test_scanners_are_listed_in_trial_order():
    assert SCANNERS == (CrewAIScanner, LangGraphScanner, AutoGenScanner)
