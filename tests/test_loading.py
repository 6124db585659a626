from pathlib import Path

import pytest
import yaml

from korvale.loading import (OutsideProjectError, describe_load_error, printable,
                             require_inside, short_repr)
from korvale.scenario import ScenarioConfig


class TestRequireInside:
    @pytest.fixture
    def tree(self, tmp_path):
        for folder in ("project/cases", "project/shared", "elsewhere"):
            (tmp_path / folder).mkdir(parents=True)
        (tmp_path / "elsewhere" / "agents.py").write_text("")
        (tmp_path / "project" / "shared" / "agents.py").write_text("")
        (tmp_path / "project" / "cases" / "out.py").symlink_to(tmp_path / "elsewhere" / "agents.py")
        (tmp_path / "project" / "cases" / "in.py").symlink_to(
            tmp_path / "project" / "shared" / "agents.py")
        return tmp_path

    @pytest.mark.parametrize("agents_file", ["../shared/agents.py", "in.py", "{root}/project/shared/agents.py"])
    def test_inside(self, tree, agents_file):
        cases = tree / "project" / "cases"
        require_inside(cases / agents_file.format(root=tree), [tree / "project"], cases / "s.yaml")

    @pytest.mark.parametrize("agents_file", ["../../elsewhere/agents.py", "out.py",
                                             "{root}/elsewhere/agents.py"])
    @pytest.mark.parametrize("roots", [["project"], ["project", "project/cases/.."]],
                             ids=["one-root", "one-root-twice"])
    def test_outside(self, tree, agents_file, roots):
        cases = tree / "project" / "cases"
        path = cases / agents_file.format(root=tree)
        with pytest.raises(OutsideProjectError) as raised:
            require_inside(path, [tree / root for root in roots], cases / "s.yaml")
        assert str(raised.value) == (
            f"The agents file of {cases / 's.yaml'}, {path}, resolves to "
            f"{tree / 'elsewhere' / 'agents.py'}, outside the project ({tree / 'project'}); refused")

    def test_any_root_will_do(self, tree):
        path = tree / "elsewhere" / "agents.py"
        require_inside(path, [tree / "project", tree / "elsewhere"], tree / "s.yaml")


def error_of(call):
    try:
        call()
    except Exception as error:
        return error
    raise AssertionError("no error")


class TestDescribeLoadError:
    @pytest.mark.parametrize("error, text", [
        (FileNotFoundError("Scenario file not found: s.yaml."), "Scenario file not found: s.yaml."),
        (IsADirectoryError(21, "Is a directory"), "cannot read scenario file s.yaml: Is a directory"),
        (ValueError("Scenario file must be a YAML mapping, got list: s.yaml"),
         "Scenario file must be a YAML mapping, got list: s.yaml"),
        (error_of(lambda: yaml.safe_load("a: [1,\n")),
         "s.yaml is not valid YAML (line 2, column 1): while parsing a flow node, expected the "
         "node content, but found '<stream end>'"),
        (error_of(lambda: ScenarioConfig.model_validate({"name": "x", "agents": ["x" * 1000]})),
         f"s.yaml is not a valid scenario:\n  agents[1]: '{'x' * 59}\u2026' is not a mapping; "
         "write each agent as a mapping: '- name: planner'"),
        (error_of(lambda: ScenarioConfig.model_validate({"name": "x", "agents": [], "turns": [[1] * 9] * 9})),
         "s.yaml is not a valid scenario:\n  turns: [[1, 1, 1, 1, 1, 1, ...], [1, 1, 1, 1, 1, 1, "
         "...], [1, 1, 1, 1, 1, 1, ...], [1,\u2026 is not a whole number"),
        (RuntimeError("odd"), "cannot load scenario file s.yaml: RuntimeError: odd"),
    ], ids=["missing", "directory", "not-a-mapping", "yaml", "long-value", "big-value", "other"])
    def test_one_short_text(self, error, text):
        assert describe_load_error(error, Path("s.yaml")) == text

    def test_values_are_never_walked_whole(self):
        nested: list = []
        for _ in range(50):
            nested = [nested] * 1000  # shared, like a YAML alias: 1000**50 items expanded
        assert len(short_repr(nested)) <= 80


def test_printable_escapes_what_utf8_cannot_carry():
    assert printable("ok \u2192 stuck \ud83d") == "ok \u2192 stuck \\ud83d"
