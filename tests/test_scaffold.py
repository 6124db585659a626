"""The starter scenario.yaml: its exact text, the assertions it picks, its scalar rules."""

import gc
from pathlib import Path

import pytest
import yaml

from korvale import scaffold
from korvale.scanner.base import AgentInfo, EdgeInfo, ScanResult
from korvale.scenario import load_scenario
from starterkit import assert_golden

RULE = "# " + "=" * 76
NAMES = ["planner", "researcher", "writer", "critic", "editor"]
FRAMEWORKS = ["crewai", "langgraph", "autogen", "swarmkit"]


def agent(name, role="", variable_name=None, framework="crewai"):
    return AgentInfo(
        name=name,
        role=role,
        framework=framework,
        source_file="src/crew.py",
        variable_name=name if variable_name is None else variable_name,
    )


def scan(names, edges=(), framework="crewai", entry_file="src/crew.py", roles=None):
    roles = roles or {}
    return ScanResult(
        framework=framework,
        agents=[agent(name, roles.get(name, ""), framework=framework) for name in names],
        edges=[EdgeInfo(source=source, target=target) for source, target in edges],
        entry_file=entry_file,
    )


def chain(names):
    """Hand-offs along the list; a lone agent hands off to itself."""
    return list(zip(names, names[1:])) or [(names[0], names[0])]


# Scenario texts kept once under tests/golden/scenario/, one per shape of scan.
GOLDEN_SCANS = {
    "one_agent": lambda: scan(["planner"], roles={"planner": "Leads the work"}),
    "two_agents": lambda: scan(["planner", "researcher"], roles={"researcher": "Finds facts"}),
    "three_agents_four_edges": lambda: scan(
        ["planner", "research agent", "writer"],
        edges=[("planner", "research agent"), ("research agent", "writer"),
               ("writer", "planner"), ("writer", "research agent")],
        framework="langgraph",
        entry_file="app/graph.py",
        roles={"planner": 'Plans "the" work'},
    ),
    "four_agents": lambda: scan(NAMES[:4], framework="autogen"),
    "five_agents_chain": lambda: scan(NAMES, chain(NAMES), framework="langgraph"),
    "duplicate_names": lambda: ScanResult(
        framework="autogen",
        agents=[agent("user_proxy"), agent("assistant"), agent("user_proxy"),
                agent("user_proxy_2"), agent("user_proxy")],
        entry_file="src/crew.py",
    ),
}


@pytest.mark.parametrize("case", sorted(GOLDEN_SCANS))
def test_scenario_text(tmp_path, case):
    written = scaffold.generate_scenario_yaml(GOLDEN_SCANS[case](), tmp_path)
    assert written == tmp_path / "scenario.yaml"
    assert_golden(f"scenario/{case}.yaml.golden", written.read_bytes().decode("utf-8"))


@pytest.mark.parametrize("framework", FRAMEWORKS)
def test_framework_is_named_in_the_header_and_the_scenario_name(tmp_path, framework):
    lines = scaffold.generate_scenario_yaml(scan(NAMES[:2], framework=framework), tmp_path)
    text = lines.read_text("utf-8")
    assert f"\n# Detected framework: {framework}\n" in text
    assert f'\nname: "{framework} 2-agent interaction test"\n' in text


def test_duplicate_names_get_unique_scenario_names(tmp_path):
    result = GOLDEN_SCANS["duplicate_names"]()
    for number, record in enumerate(result.agents):
        record.source_file = f"app{number}/chat.py"
    scenario = load_scenario(scaffold.generate_scenario_yaml(result, tmp_path))
    # The first keeps its name; the others take the next suffix no scanned name uses.
    assert [a.name for a in scenario.agents] == [
        "user_proxy", "assistant", "user_proxy_3", "user_proxy_2", "user_proxy_4"]
    text = (tmp_path / "scenario.yaml").read_text("utf-8")
    assert "  # found as user_proxy in app2/chat.py\n  - name: user_proxy_3\n" in text
    assert "  # found as user_proxy_2" not in text


@pytest.mark.parametrize(
    ("role", "line"),
    [
        ("x" * 100, '    role: "' + "x" * 100 + '"'),
        ("x" * 101, '    role: "' + "x" * 100 + '..."'),
        ("é" * 101, '    role: "' + "é" * 100 + '..."'),
        ('"' * 101, '    role: "' + '\\"' * 100 + '..."'),
        ('say "hi"', '    role: "say \\"hi\\""'),
        ("back\\slash", '    role: "back\\\\slash"'),
        ("""
        You review drafts.
            Be\tbrief.\u2028Be kind.
        """, '    role: "You review drafts. Be brief. Be kind."'),
        (" " + "x" * 98 + "\n    y", '    role: "' + "x" * 98 + ' y"'),
    ],
    ids=["exactly-100", "101", "101-non-ascii", "quotes-escaped-after-cut", "quotes", "backslash",
         "indented-lines", "cut-after-joining"],
)
def test_role_line(tmp_path, role, line):
    result = scan(["solo"], roles={"solo": role})
    lines = scaffold.generate_scenario_yaml(result, tmp_path).read_text("utf-8").splitlines()
    at = lines.index("  - name: solo")
    assert lines[at + 1] == line
    assert lines[at + 2] == ""


@pytest.mark.parametrize("role", ["", None, " \n\t "])
def test_empty_or_missing_role_gives_a_one_line_entry(tmp_path, role):
    result = scan(["solo", "duo"])
    result.agents[0].role = role
    lines = scaffold.generate_scenario_yaml(result, tmp_path).read_text("utf-8").splitlines()
    at = lines.index("  - name: solo")
    assert lines[at + 1] == "  - name: duo"


def test_empty_entry_file_leaves_the_source_line_ending_in_a_blank(tmp_path):
    text = scaffold.generate_scenario_yaml(scan(["solo"], entry_file=""), tmp_path).read_text()
    assert "\n# Source: \n" in text


@pytest.mark.parametrize("count", [1, 2, 3, 4, 5])
@pytest.mark.parametrize("with_edges", [False, True], ids=["no-edges", "edges"])
def test_starter_scenario_loads_as_a_scenario(tmp_path, count, with_edges):
    names = NAMES[:count]
    edges = chain(names) if with_edges else []
    result = scan(names, edges, roles={names[0]: 'A "lead"'})
    scenario = load_scenario(scaffold.generate_scenario_yaml(result, tmp_path))

    assert [a.name for a in scenario.agents] == names
    assert scenario.agents[0].role == 'A "lead"'
    assert scenario.turns == max(4 * count, 12)
    assert scenario.runs == 5
    assert scenario.setup == {}
    converges = next(a for a in scenario.assertions if a.name == "converges_within")
    assert converges.params == {"max_turns": scenario.turns}
    assert scenario.assertions[0].params == {}
    if count >= 2:
        assert scenario.assertions[-1].params == {"agent": names[1], "min_score": 0.4}
    if with_edges:
        handoff = next(a for a in scenario.assertions if a.name == "ensures_data_handoff")
        assert handoff.params["flows"][0] == {
            "from": edges[0][0], "to": edges[0][1], "value": "<expected-data>"
        }


def test_existing_file_is_replaced(tmp_path):
    (tmp_path / "scenario.yaml").write_text("old content that is longer than nothing\n" * 200)
    written = scaffold.generate_scenario_yaml(scan(["solo"]), tmp_path)
    assert written.read_text().startswith(RULE + "\n# Korvale scenario")
    assert "old content" not in written.read_text()


def test_missing_output_directory_is_a_file_error(tmp_path):
    missing = tmp_path / "nowhere"
    with pytest.raises(FileNotFoundError):
        scaffold.generate_scenario_yaml(scan(["solo"]), missing)
    assert not missing.exists()


@pytest.mark.parametrize("write", [
    scaffold.generate_scenario_yaml,
    scaffold.generate_agents_py,
    scaffold._write_starter_files,
], ids=["scenario", "agents", "both"])
def test_an_output_folder_holding_a_nul_is_refused(tmp_path, write):
    with pytest.raises(ValueError, match="NUL|null"):
        write(scan(["solo"]), tmp_path / "sub\x00dir")
    assert list(tmp_path.iterdir()) == []


def test_scan_without_agents_writes_nothing(tmp_path):
    with pytest.raises(IndexError, match="no agents"):
        scaffold.generate_scenario_yaml(scan([]), tmp_path)
    assert list(tmp_path.iterdir()) == []


@pytest.mark.parametrize(
    ("field", "value", "message"),
    [
        ("agents", (), "agents must be a list, got tuple"),
        ("edges", None, "edges must be a list, got NoneType"),
        ("framework", 3, "framework must be text, got int"),
    ],
)
def test_records_of_the_wrong_type_write_nothing(tmp_path, field, value, message):
    result = scan(["solo"])
    setattr(result, field, value)
    with pytest.raises(TypeError, match=message):
        scaffold.generate_scenario_yaml(result, tmp_path)
    assert list(tmp_path.iterdir()) == []


def test_lone_surrogates_are_written_as_escapes(tmp_path):
    result = scan(["lone\ud800", "b"], [("lone\ud800", "b")], roles={"b": "r\udfff"},
                  entry_file="x\udc80.py", framework="kit\ud801")
    scenario = load_scenario(scaffold.generate_scenario_yaml(result, tmp_path))
    assert [a.name for a in scenario.agents] == ["lone\ud800", "b"]
    assert scenario.agents[1].role == "r\udfff"
    assert scenario.name == "kit\ud801 2-agent interaction test"


def test_a_link_at_the_target_is_replaced_not_followed(tmp_path):
    outside = tmp_path / "outside.txt"
    outside.write_text("kept\n")
    project = tmp_path / "project"
    project.mkdir()
    (project / "scenario.yaml").symlink_to(outside)
    written = scaffold.generate_scenario_yaml(scan(["solo"]), project)
    assert outside.read_text() == "kept\n"
    assert not written.is_symlink()
    assert sorted(p.name for p in project.iterdir()) == ["scenario.yaml"]


class ClearsTheList:
    """A field whose text form empties the scan's lists and drops their records."""

    def __init__(self, *lists):
        self.lists = lists

    def __str__(self):
        for items in self.lists:
            items.clear()
        gc.collect()
        return "cleared"

    def __bool__(self):
        return True


def test_records_stay_alive_while_their_fields_are_read(tmp_path):
    result = scan(["a", "b", "c"], chain(["a", "b", "c"]))
    result.agents[0].role = ClearsTheList(result.agents, result.edges)
    result.edges[0].target = ClearsTheList(result.agents, result.edges)
    scenario = load_scenario(scaffold.generate_scenario_yaml(result, tmp_path))
    assert [a.name for a in scenario.agents] == ["a", "b", "c"]
    assert scenario.agents[0].role == "cleared"


class TestSelectAssertions:
    def test_records_for_three_agents_and_four_edges(self):
        agents = [agent(name) for name in ["a", "b", "c"]]
        edges = [EdgeInfo(source=s, target=t) for s, t in [("a", "b"), ("b", "c"), ("c", "a"),
                                                            ("a", "c")]]
        records = scaffold._select_assertions(agents, edges, "crewai")
        assert records == [
            {"name": "no_deadlock", "comment": "Detect if agents get stuck in a messaging loop."},
            {"name": "converges_within",
             "comment": "Verify agents complete their task within the turn limit.",
             "params": {"max_turns": 12}},
            {"name": "no_data_spill",
             "comment": "Check that private setup data doesn't leak between agents.\n"
                        "Add secrets to the 'setup' section above to activate this check."},
            {"name": "echo_loop",
             "comment": "Detect if an agent gets stuck repeating the same message.",
             "params": {"agent": "b", "max_repeats": 5, "min_length": 20}},
            {"name": "ensures_data_handoff",
             "comment": "Verify that data flows along the detected topology edges.\n"
                        "Replace <expected-data> with actual values your agents should "
                        "transfer.",
             "params": {"flows": [
                 {"from": "a", "to": "b", "value": "<expected-data>"},
                 {"from": "b", "to": "c", "value": "<expected-data>"},
                 {"from": "c", "to": "a", "value": "<expected-data>"},
             ]}},
            {"name": "dialogue_grade",
             "comment": "Ensure 'b' produces substantive messages, not empty or trivial "
                        "responses.",
             "params": {"agent": "b", "min_score": 0.4}},
        ]
        assert list(records[3]["params"]) == ["agent", "max_repeats", "min_length"]
        assert list(records[4]["params"]["flows"][0]) == ["from", "to", "value"]

    @pytest.mark.parametrize(
        ("count", "keys"),
        [
            (0, ["no_deadlock", "converges_within", "no_data_spill"]),
            (1, ["no_deadlock", "converges_within", "no_data_spill"]),
            (2, ["no_deadlock", "converges_within", "no_data_spill", "dialogue_grade"]),
            (6, ["no_deadlock", "converges_within", "no_data_spill", "echo_loop",
                 "dialogue_grade"]),
        ],
    )
    def test_choice_by_number_of_agents(self, count, keys):
        agents = [agent(f"agent{i}") for i in range(count)]
        records = scaffold._select_assertions(agents, [], "autogen")
        assert [record["name"] for record in records] == keys
        assert records[1]["params"] == {"max_turns": max(4 * count, 12)}

    @pytest.mark.parametrize(
        ("arguments", "message"),
        [
            (((), [], "crewai"), "agents must be a list, got tuple"),
            (([], None, "crewai"), "edges must be a list, got NoneType"),
            (([], [], None), "framework must be text, got NoneType"),
        ],
    )
    def test_argument_types(self, arguments, message):
        with pytest.raises(TypeError, match=message):
            scaffold._select_assertions(*arguments)


@pytest.mark.parametrize(
    ("value", "text"),
    [
        ("plain", "plain"),
        ("<expected-data>", "<expected-data>"),
        ("under_score-dash.dot", "under_score-dash.dot"),
        ("", '""'),
        ("two words", '"two words"'),
        ("a:b", '"a:b"'),
        ("a#b", '"a#b"'),
        ("{x}", '"{x}"'),
        ("[x]", '"[x]"'),
        ("a,b", '"a,b"'),
        ('say "x"', '"say \\"x\\""'),
        ("it's", "\"it's\""),
        ("yes", '"yes"'),
        ("C:\\x", '"C:\\\\x"'),
        ("a\\b", "a\\b"),
        ("a\nb", '"a\\nb"'),
        ("tab\there", '"tab\\there"'),
        (True, "true"),
        (False, "false"),
        (12, "12"),
        (0.4, "0.4"),
    ],
)
def test_yaml_val(value, text):
    assert scaffold._yaml_val(value) == text


class TestFormatParams:
    def test_lists_of_mappings_and_plain_items(self):
        lines = ["kept"]
        result = scaffold._format_params(
            {"flows": [{"from": "a b", "to": "c", "value": True}, {}, "item", 3],
             "agent": "x y", "limit": 2},
            lines,
        )
        assert result is None
        assert lines == [
            "kept",
            "      flows:",
            '        - from: "a b"',
            "          to: c",
            "          value: true",
            "        - item",
            "        - 3",
            '      agent: "x y"',
            "      limit: 2",
        ]

    @pytest.mark.parametrize(("indent", "prefix"), [(0, ""), (2, "  "), (True, " ")])
    def test_indent(self, indent, prefix):
        lines = []
        scaffold._format_params({"k": "v"}, lines, indent)
        assert lines == [prefix + "k: v"]

    def test_lists_are_read_through_copies_while_their_items_run_code(self):
        # items() hands out a list it keeps; writing a key or an item empties both lists.
        pairs, values = [], []

        class Params:
            def items(self):
                return pairs

        values += [ClearsTheList(pairs, values), "y"]
        pairs += [("a", values), (ClearsTheList(pairs, values), 1), ("c", (2,))]
        lines = []
        scaffold._format_params(Params(), lines)
        assert lines == [
            "      a:",
            "        - cleared",
            "        - y",
            "      cleared: 1",
            "      c: (2,)",
        ]

    def test_indent_must_be_an_integer(self):
        with pytest.raises(TypeError, match="indent"):
            scaffold._format_params({"k": "v"}, [], "6")


@pytest.mark.parametrize(
    ("records", "text"),
    [
        ([], ""),
        ([{"name": "no_deadlock", "comment": ""}], "  - name: no_deadlock\n"),
        ([{"name": "x", "comment": "one\ntwo", "params": {}}], "  # one\n  # two\n  - name: x\n"),
        (
            [{"name": "x", "comment": "c", "params": {"n": 1}}, {"name": "y", "comment": ""}],
            "  # c\n  - name: x\n    params:\n      n: 1\n\n  - name: y\n",
        ),
    ],
    ids=["none", "no-comment", "two-line-comment-empty-params", "two-blocks"],
)
def test_format_assertions(records, text):
    assert scaffold._format_assertions(records) == text


def test_is_a_compiled_module_with_the_scan_records():
    assert scaffold.__file__.endswith(".so")
    assert scaffold.ScanResult is ScanResult
    assert scaffold.AgentInfo is AgentInfo
    assert scaffold.EdgeInfo is EdgeInfo
    assert scaffold.Path is Path


# ---- scanned text that YAML would misread ------------------------------------------------

WRITTEN_KEYS = {"name", "agents", "turns", "runs", "assertions"}
HOSTILE_NAMES = [
    "lead: planner",
    "writer #2",
    'the "critic"',
    "- item",
    "[draft]",
    "{x}",
    "yes",
    "007",
    "back\\slash",
    "ends in \\",
    "tab\there",
    " padded ",
    "one\nagents_file: evil.py",
    "one\ragents_file: evil.py",
    "one\u2028agents_file: evil.py",
    "bell\x07",
    "nul\x00",
    "lone\udcff",
    'x(a=""", b=__import__("os").system("touch PWNED")): return {#',
    "{{braces}} and \\N{BULLET}",
]
HOSTILE_ROLES = [
    "C:\\path\\to\\x",
    "ends in \\",
    "line one\nagents_file: evil.py",
    "cr\rtab\tend",
    'quote " and \\"',
    "bell\x07 and \u2029",
]
HOSTILE_ENTRY_FILES = [
    "src/x.py\nagents_file: evil.py",
    "src/x.py\ragents_file: evil.py",
    "src/x.py\u2028agents_file: evil.py",
    "src/x\x07.py",
]


def load_starter(tmp_path, result):
    """The written file read back twice: as YAML and as a scenario."""
    path = scaffold.generate_scenario_yaml(result, tmp_path)
    raw = yaml.safe_load(path.read_text(encoding="utf-8"))
    return raw, load_scenario(path)


def params_of(scenario, key):
    return next(a.params for a in scenario.assertions if a.name == key)


@pytest.mark.parametrize("hostile", HOSTILE_NAMES, ids=lambda text: repr(text)[:40])
def test_hostile_names_load_back_as_scanned(tmp_path, hostile):
    names = [hostile, hostile + "2", "plain"]
    result = scan(names, chain(names))
    raw, scenario = load_starter(tmp_path, result)

    assert set(raw) == WRITTEN_KEYS
    assert [a.name for a in scenario.agents] == names
    assert params_of(scenario, "echo_loop")["agent"] == names[1]
    assert params_of(scenario, "dialogue_grade")["agent"] == names[1]
    assert params_of(scenario, "ensures_data_handoff")["flows"] == [
        {"from": source, "to": target, "value": "<expected-data>"}
        for source, target in chain(names)
    ]


@pytest.mark.parametrize("role", HOSTILE_ROLES + ["\\" * 101, "x" * 99 + "\n\\"],
                         ids=lambda text: repr(text)[:40])
def test_hostile_roles_load_back_as_scanned(tmp_path, role):
    raw, scenario = load_starter(tmp_path, scan(["solo"], roles={"solo": role}))
    assert set(raw) == WRITTEN_KEYS
    one_line = " ".join(role.split())
    expected = one_line[:100] + ("..." if len(one_line) > 100 else "")
    assert scenario.agents[0].role == expected


@pytest.mark.parametrize("entry_file", HOSTILE_ENTRY_FILES, ids=lambda text: repr(text)[:40])
def test_hostile_entry_file_stays_in_its_comment(tmp_path, entry_file):
    raw, scenario = load_starter(tmp_path, scan(["solo"], entry_file=entry_file))
    assert set(raw) == WRITTEN_KEYS
    assert scenario.agents_file is None


@pytest.mark.parametrize(
    ("result", "line"),
    [
        (scan(["a: b"]), '  - name: "a: b"'),
        (scan(["x #y"]), '  - name: "x #y"'),
        (scan(['"hi" there']), '  - name: "\\"hi\\" there"'),
        (scan(['say "hi"']), '  - name: say "hi"'),
        (scan(["yes"]), '  - name: "yes"'),
        (scan(["a\\b"]), "  - name: a\\b"),
        (scan(["a\nb"]), '  - name: "a\\nb"'),
        (scan(["solo"], roles={"solo": "C:\\x\\"}), '    role: "C:\\\\x\\\\"'),
        (scan(["solo"], roles={"solo": "a\nb\rc\td"}), '    role: "a b c d"'),
        (scan(["solo"], roles={"solo": "bell\x07"}), '    role: "bell\\x07"'),
        (scan(["solo"], entry_file="x.py\nrest"), "# Source: x.py\\nrest"),
        (scan(["solo"], entry_file="x.py\rrest"), "# Source: x.py\\rrest"),
        (scan(["solo"], entry_file="x.py\u2028rest"), "# Source: x.py\\u2028rest"),
        (scan(["a\nb"]), "#     a\\nb:"),
        (scan(["a", "b\rc"]), "#     b\\rc:"),
        (scan(["a\nb", "c"], [("a\nb", "c")]), "#   a\\nb → c"),
        (scan(["a", "b\nc"]),
         "  # Ensure 'b\\nc' produces substantive messages, not empty or trivial responses."),
    ],
    ids=["colon-blank", "blank-hash", "leading-quote", "inner-quote-stays-bare", "yaml-boolean",
         "backslash-stays-bare", "line-feed", "role-backslashes", "role-breaks-and-tab",
         "role-control",
         "source-line-feed", "source-carriage-return", "source-line-separator",
         "setup-first-name", "setup-second-name", "topology", "grade-comment"],
)
def test_lines_of_hostile_text(tmp_path, result, line):
    lines = scaffold.generate_scenario_yaml(result, tmp_path).read_text("utf-8").split("\n")
    assert line in lines
