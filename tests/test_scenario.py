import os
from pathlib import Path

import pydantic
import pytest
import yaml

from korvale.scenario import (
    AgentConfig,
    FaultConfig,
    MilestoneConfig,
    PropertyConfig,
    ScenarioConfig,
    load_scenario,
    read_scenario_document,
)


def minimal(**extra):
    return {"name": "demo", "agents": [{"name": "planner"}, {"name": "coder"}], **extra}


def fault(target, action="drop"):
    return {"at_turn": 1, "action": action, "target": target}


class TestRecords:
    def test_defaults(self):
        scenario = ScenarioConfig.model_validate(minimal())
        assert (scenario.turns, scenario.runs) == (20, 5)
        assert (scenario.inject, scenario.assertions, scenario.milestones) == ([], [], [])
        assert scenario.setup == {}
        assert scenario.agents_file is None
        assert scenario.agents[0] == AgentConfig(name="planner", role=None, config={})

    def test_field_order(self):
        assert list(ScenarioConfig.model_fields) == [
            "name", "agents", "turns", "inject", "assertions", "runs", "setup", "agents_file",
            "milestones",
        ]
        assert list(AgentConfig.model_fields) == ["name", "role", "config"]
        assert list(FaultConfig.model_fields) == ["at_turn", "action", "target", "params"]
        assert list(PropertyConfig.model_fields) == ["name", "params"]
        assert list(MilestoneConfig.model_fields) == ["name", "marker", "agent"]

    @pytest.mark.parametrize("record, doc", [
        (AgentConfig, "Configuration for one agent in a scenario."),
        (FaultConfig, "A fault injection directive."),
        (PropertyConfig, "An assertion to check against the simulation trace."),
        (MilestoneConfig, "A named progress milestone that can be tracked during a simulation run."),
        (ScenarioConfig, "Full configuration for one test scenario, loaded from YAML."),
    ])
    def test_documentation(self, record, doc):
        assert record.__doc__ == doc
        assert issubclass(record, pydantic.BaseModel)

    def test_fresh_defaults_are_not_shared(self):
        first = ScenarioConfig.model_validate(minimal(assertions=[{"name": "x"}]))
        second = ScenarioConfig.model_validate(minimal(assertions=[{"name": "y"}]))
        first.inject.append("changed")
        first.setup["k"] = 1
        first.agents[0].config["k"] = 1
        first.assertions[0].params["k"] = 1
        assert second.inject == [] and second.setup == {}
        assert second.agents[0].config == {} and second.assertions[0].params == {}
        assert FaultConfig(**fault("a")).params is not FaultConfig(**fault("a")).params

    def test_undeclared_keys_are_dropped(self):
        scenario = ScenarioConfig.model_validate(
            {"name": "x", "agents": [{"name": "a", "colour": "red"}], "extra": 1})
        assert not hasattr(scenario, "extra")
        assert "colour" not in scenario.agents[0].model_dump()

    def test_keyword_construction_runs_the_same_check(self):
        with pytest.raises(pydantic.ValidationError, match="Fault target 'ghost'"):
            ScenarioConfig(name="x", agents=[{"name": "a"}], inject=[fault("ghost")])

    def test_missing_agents_fails_field_validation_only(self):
        with pytest.raises(pydantic.ValidationError) as raised:
            ScenarioConfig.model_validate({"name": "x", "inject": [fault("ghost")]})
        assert "agents" in str(raised.value)
        assert "Fault target" not in str(raised.value)


class TestFaultTargets:
    @pytest.mark.parametrize("agents, inject, message", [
        (["planner", "coder"], [fault("reviewer")],
         "Fault target 'reviewer' is not a declared agent. Declared agents: ['coder', 'planner']"),
        (["planner"], [fault("Planner")],
         "Fault target 'Planner' is not a declared agent. Declared agents: ['planner']"),
        (["a"], [fault("first"), fault("second")],
         "Fault target 'first' is not a declared agent. Declared agents: ['a']"),
        ([], [fault("x")], "Fault target 'x' is not a declared agent. Declared agents: []"),
        (["b", "a", "b"], [fault("c")],
         "Fault target 'c' is not a declared agent. Declared agents: ['a', 'b']"),
        (["it's"], [fault("z")],
         "Fault target 'z' is not a declared agent. Declared agents: [\"it's\"]"),
    ])
    def test_first_undeclared_target_is_named(self, agents, inject, message):
        raw = {"name": "x", "agents": [{"name": n} for n in agents], "inject": inject}
        with pytest.raises(ValueError) as raised:
            ScenarioConfig.model_validate(raw)
        assert isinstance(raised.value, pydantic.ValidationError)
        assert message in str(raised.value)

    def test_declared_targets_pass_and_empty_agents_are_valid(self):
        assert ScenarioConfig.model_validate(minimal(inject=[fault("coder")])).inject[0].target == "coder"
        assert ScenarioConfig.model_validate({"name": "x", "agents": []}).agents == []


class TestLoader:
    def write(self, path: Path, text: str) -> Path:
        path.write_text(text, encoding="utf-8")
        return path

    def test_loads_a_valid_file(self, tmp_path):
        path = self.write(tmp_path / "s.yaml", "name: demo\nagents:\n  - name: a\nturns: 3\n")
        scenario = load_scenario(path)
        assert isinstance(scenario, ScenarioConfig)
        assert (scenario.name, scenario.turns) == ("demo", 3)

    def test_missing_file_without_candidates(self, tmp_path):
        path = tmp_path / "absent.yaml"
        with pytest.raises(FileNotFoundError) as raised:
            load_scenario(path)
        assert str(raised.value) == f"Scenario file not found: {path}."

    def test_hint_lists_yaml_before_yml(self, tmp_path):
        self.write(tmp_path / "a.yml", "x: 1")
        self.write(tmp_path / "z.yaml", "x: 1")
        with pytest.raises(FileNotFoundError) as raised:
            load_scenario(tmp_path / "absent.yaml")
        assert str(raised.value) == (
            f"Scenario file not found: {tmp_path / 'absent.yaml'}. "
            f"Did you mean one of: ['{tmp_path / 'z.yaml'}', '{tmp_path / 'a.yml'}']?"
        )

    def test_relative_path_gives_relative_hint(self, tmp_path, monkeypatch):
        monkeypatch.chdir(tmp_path)
        (tmp_path / "dir").mkdir()
        self.write(tmp_path / "dir" / "one.yaml", "x: 1")
        with pytest.raises(FileNotFoundError) as raised:
            load_scenario(Path("dir/absent.yaml"))
        assert str(raised.value) == (
            "Scenario file not found: dir/absent.yaml. Did you mean one of: ['dir/one.yaml']?")

    def test_missing_parent_directory(self, tmp_path):
        path = tmp_path / "nowhere" / "s.yaml"
        with pytest.raises(FileNotFoundError, match=r"s\.yaml\.$"):
            load_scenario(path)

    @pytest.mark.parametrize("text, type_name", [
        ("", "NoneType"),
        ("# only a comment\n", "NoneType"),
        ("- a\n- b\n", "list"),
        ("hello\n", "str"),
        ("42\n", "int"),
        ("1.5\n", "float"),
        ("true\n", "bool"),
    ])
    def test_document_must_be_a_mapping(self, tmp_path, text, type_name):
        path = self.write(tmp_path / "s.yaml", text)
        with pytest.raises(ValueError) as raised:
            load_scenario(path)
        assert str(raised.value) == f"Scenario file must be a YAML mapping, got {type_name}: {path}"

    def test_undecodable_file_name_is_quoted(self, tmp_path):
        # A name that is not UTF-8 reaches Python with lone surrogates.
        try:
            raw = os.path.join(os.fsencode(tmp_path), b"s\xff.yaml")
            with open(raw, "w", encoding="utf-8") as stream:
                stream.write("- a\n")
        except (OSError, UnicodeError):
            pytest.skip("file system refuses names that are not UTF-8")
        path = Path(os.fsdecode(raw))
        with pytest.raises(ValueError) as raised:
            load_scenario(path)
        assert str(raised.value) == f"Scenario file must be a YAML mapping, got list: {path}"

    def test_mapping_without_agents_fails_validation(self, tmp_path):
        path = self.write(tmp_path / "s.yaml", "name: demo\n")
        with pytest.raises(pydantic.ValidationError):
            load_scenario(path)

    def test_yaml_error_passes_through(self, tmp_path):
        import yaml

        path = self.write(tmp_path / "s.yaml", "name: [unclosed\n")
        with pytest.raises(yaml.YAMLError):
            load_scenario(path)

    def test_text_path_is_not_converted(self, tmp_path):
        with pytest.raises(AttributeError):
            load_scenario(str(tmp_path / "s.yaml"))

    def test_directory_error_comes_from_open(self, tmp_path):
        with pytest.raises(IsADirectoryError):
            load_scenario(tmp_path)

    def test_argument_count_and_keyword(self, tmp_path):
        path = self.write(tmp_path / "s.yaml", "name: demo\nagents: []\n")
        assert load_scenario(path=path).name == "demo"
        with pytest.raises(TypeError):
            load_scenario()
        with pytest.raises(TypeError):
            load_scenario(path, path)

    def test_documentation(self):
        assert load_scenario.__doc__.startswith("Load and validate a YAML scenario file.")


def alias_bomb(levels: int = 9) -> str:
    """Each anchor repeats the one before nine times: 9**levels values from a few hundred bytes."""
    lines = ['a0: &a0 ["lol", "lol", "lol", "lol", "lol", "lol", "lol", "lol", "lol"]']
    for level in range(1, levels):
        lines.append(f"a{level}: &a{level} [{', '.join([f'*a{level - 1}'] * 9)}]")
    return "\n".join(lines) + f"\nname: bomb\nagents: []\nturns: *a{levels - 1}\n"


class TestBounds:
    """Aliases and nesting are bounded where the file is read, before any value is walked."""

    @pytest.mark.parametrize("text, message", [
        (alias_bomb(), "its YAML aliases repeat more than 100000 values (line 6); refused"),
        ("name: deep\nagents: []\nsetup:\n" + "".join("  " * depth + "- \n" for depth in range(1, 260)),
         "nested more than 200 levels deep (line 203); refused"),
    ])
    def test_refused_with_the_file_named(self, tmp_path, text, message):
        path = tmp_path / "hostile.yaml"
        path.write_text(text)
        with pytest.raises(ValueError) as raised:
            load_scenario(path)
        assert str(raised.value) == f"{path}: {message}"

    def test_deep_flow_nesting_is_a_yaml_error(self, tmp_path):
        path = tmp_path / "deep.yaml"
        path.write_text("name: x\nagents: []\nsetup: " + "[" * 20000 + "]" * 20000 + "\n")
        with pytest.raises((yaml.YAMLError, ValueError)) as raised:
            load_scenario(path)
        assert str(path) in str(raised.value)

    def test_aliases_within_bounds_load_as_shared_values(self, tmp_path):
        path = tmp_path / "s.yaml"
        path.write_text("common: &c {budget: 3}\nname: x\nagents: [{name: a, config: *c}, "
                        "{name: b, config: *c}]\n" + alias_bomb(4).split("name:")[0])
        assert [agent.config for agent in load_scenario(path).agents] == [{"budget": 3}] * 2

    def test_the_c_loader_is_used_where_installed(self, tmp_path, monkeypatch):
        loaders = []
        real_load = yaml.load
        monkeypatch.setattr(yaml, "load", lambda stream, Loader: loaders.append(Loader)
                            or real_load(stream, Loader=Loader))
        path = tmp_path / "s.yaml"
        path.write_text("name: x\nagents: []\n")
        load_scenario(path)
        assert loaders == [yaml.CSafeLoader if yaml.__with_libyaml__ else yaml.SafeLoader]

    def test_what_only_the_pure_python_loader_reads_still_loads(self, tmp_path):
        # libyaml refuses a lone surrogate escape that PyYAML's own safe loader reads.
        path = tmp_path / "s.yaml"
        path.write_text('name: "lone \\ud800"\nagents: [{name: "\\udfff"}]\n')
        scenario = load_scenario(path)
        assert (scenario.name, scenario.agents[0].name) == ("lone \ud800", "\udfff")

    def test_yaml_errors_name_the_file(self, tmp_path):
        path = tmp_path / "broken.yaml"
        path.write_text("name: x\nagents: [unclosed\n")
        with pytest.raises(yaml.YAMLError) as raised:
            load_scenario(path)
        assert f'in "{path}", line 3, column 1' in str(raised.value)


def test_read_scenario_document_keeps_every_key(tmp_path):
    path = tmp_path / "s.yaml"
    path.write_text("name: x\nagents: []\nassertion: []\n")
    assert read_scenario_document(path) == {"name": "x", "agents": [], "assertion": []}
