"""The starter agents.py: its text for small projects of each framework, which of the project's
agents it imports and why it leaves others to placeholders, its placeholders, and how scanned
text reaches it."""

import gc
import re
import string
import subprocess
import sys
import textwrap
import warnings
from pathlib import Path

import pytest
import yaml
from hypothesis import HealthCheck, given, settings
from hypothesis import strategies as st

from korvale import scaffold
from korvale.scanner import SCANNERS
from korvale.scanner.base import AgentInfo, ScanResult
from starterkit import STAND_INS, Isolated, assert_golden, load_agents_file, write_project

FRAMEWORKS = ["crewai", "langgraph", "autogen"]


def agent(name, variable_name=None, framework="crewai", source_file="crew.py"):
    return AgentInfo(
        name=name,
        framework=framework,
        source_file=source_file,
        variable_name=name if variable_name is None else variable_name,
    )


def scan_of(agents, framework="crewai", entry_file="crew.py"):
    return ScanResult(framework=framework, agents=agents, entry_file=entry_file)


def scanned(project, framework):
    """What the framework's scanner finds in `project`, paths relative to it."""
    files = sorted(path.relative_to(project) for path in project.rglob("*.py"))
    scanner = next(cls() for cls in SCANNERS if cls().framework_name == framework)
    return scanner.scan(files)


@pytest.fixture
def project(tmp_path, monkeypatch):
    """An empty project folder, the current folder while the test runs."""
    monkeypatch.chdir(tmp_path)
    with Isolated():
        yield tmp_path


# ---- the text, for one small project per pattern ----------------------------------------

GOLDEN_PROJECTS = {
    "crewai_module_agents": ("crewai", {"crew.py": """\
        from crewai import Agent, Crew

        researcher = Agent(role="Senior Researcher", goal="Find facts")
        writer = Agent(role="Writer", goal="Write it up")
        crew = Crew(agents=[researcher, writer], tasks=[])
        """}),
    # Decorated agent methods are not importable; a module-level agent of a package under
    # src/ is, with src/ on the import path.
    "crewai_crewbase_in_src": ("crewai", {
        "src/trip/__init__.py": "",
        "src/trip/crew.py": """\
            from crewai import Agent, Crew
            from crewai.project import CrewBase, agent, crew

            from trip.experts import guide


            @CrewBase
            class TripCrew:
                @agent
                def planner(self) -> Agent:
                    return Agent(role="Planner")

                @crew
                def crew(self) -> Crew:
                    return Crew(agents=[self.planner(), guide], tasks=[])
            """,
        "src/trip/experts.py": """\
            from crewai import Agent

            guide = Agent(role="Local guide")
            """,
    }),
    # A module that starts its chat when imported is left out; a second app in a plain
    # sub-folder is imported from that folder, and its agent's repeated name gets a suffix.
    "autogen_two_apps": ("autogen", {
        "chat.py": """\
            from autogen import AssistantAgent, GroupChat, UserProxyAgent

            assistant = AssistantAgent(name="assistant", system_message="Help")
            user_proxy = UserProxyAgent(name="user_proxy")
            chat = GroupChat(agents=[user_proxy, assistant], messages=[])
            user_proxy.initiate_chat(assistant, message="Plan a trip")
            """,
        "second_app/team.py": """\
            from autogen import AssistantAgent, UserProxyAgent

            critic = AssistantAgent(name="critic")
            user_proxy = UserProxyAgent(name="user_proxy")

            if __name__ == "__main__":
                user_proxy.initiate_chat(critic, message="Review")
            """,
    }),
    # Node functions named like their nodes are wrapped like the others; a lambda node has no
    # function to import.
    "langgraph_nodes": ("langgraph", {"graphs/research.py": """\
        from langgraph.graph import END, START, StateGraph

        from steps import reflect


        def web_research(state):
            return state


        def summarize(state):
            return state


        builder = StateGraph(dict)
        builder.add_node("web_research", web_research)
        builder.add_node("reflection", reflect)
        builder.add_node("finalize_answer", summarize)
        builder.add_node("noop", lambda state: state)
        builder.add_edge(START, "web_research")
        builder.add_edge("web_research", "reflection")
        builder.add_edge("reflection", "finalize_answer")
        graph = builder.compile()
        """}),
}


@pytest.mark.parametrize("case", sorted(GOLDEN_PROJECTS))
def test_agents_text(project, case):
    framework, files = GOLDEN_PROJECTS[case]
    write_project(project, files)
    written = scaffold.generate_agents_py(scanned(project, framework), project)
    assert written == project / "agents.py"
    assert_golden(f"agents/{case}.py.golden", written.read_text("utf-8"))


@pytest.mark.parametrize(
    ("case", "result"),
    [
        ("no_agents", scan_of([])),
        ("unknown_framework", scan_of([agent("a"), agent("b")], framework="swarmkit")),
        ("hostile_names", scan_of([
            agent('x", __import__("os").system("touch PWNED"), "'),
            agent("line\nfeed {braces} \\ \u2028 \x00", variable_name="not a name"),
            agent('x(a=""", b=1): return {#'),
        ], entry_file="pkg/gr\naph.py")),
    ],
)
def test_agents_text_of_odd_scans(project, case, result):
    text = scaffold._agents_py_universal(result)
    compile(text, "agents.py", "exec")
    assert_golden(f"agents/{case}.py.golden", text)


def test_written_in_a_sub_folder_of_the_project(project):
    write_project(project, GOLDEN_PROJECTS["crewai_module_agents"][1])
    (project / "korvale").mkdir()
    result = scanned(project, "crewai")
    written = scaffold.generate_agents_py(result, project / "korvale", project)
    text = written.read_text("utf-8")
    assert "        _project_dir = str(Path(__file__).resolve().parent.parent)\n" in text
    write_project(project, STAND_INS["crewai"])
    agents = load_agents_file(written)
    assert agents["researcher"].step({"turn": 1, "content": "go"}) == "Senior Researcher took over"


def test_agents_file_outside_the_project_is_refused(project):
    (project / "inside").mkdir()
    with pytest.raises(ValueError, match="inside the project folder"):
        scaffold.generate_agents_py(scan_of([agent("a")]), project, project / "inside")


def test_section_rules_are_80_characters():
    text = scaffold._agents_py_universal(scan_of([agent("a")]))
    sections = [line for line in text.splitlines() if line.startswith("# ---- ")]
    assert [len(line) for line in sections] == [80, 80]


@pytest.mark.parametrize(("count", "done_turn"), [(1, 10), (3, 10), (4, 14), (5, 18), (6, 22)])
def test_only_the_last_handler_reads_the_turn(count, done_turn):
    text = scaffold._agents_py_universal(scan_of([agent(f"a{i}") for i in range(count)]))
    assert text.count('    t = msg["turn"]\n') == 1
    assert text.count(f"    if t >= {done_turn}:\n") == 1


def test_module_name_is_written_in_the_header():
    text = scaffold._agents_py_universal(scan_of([agent("a")], entry_file="/abs/crew.py"))
    assert "# This file tries to import your REAL agents from:\n#   /abs/crew.py\n" in text


@pytest.mark.parametrize(
    ("framework", "pip_name"),
    [("autogen", "pyautogen"), ("crewai", "crewai"), ("langgraph", "langgraph"),
     ("AutoGen", "AutoGen"), ("", "")],
)
def test_framework_pip_name(framework, pip_name):
    assert scaffold._framework_pip_name(framework) == pip_name


def test_autogen_is_named_autogen_but_installed_as_pyautogen():
    text = scaffold._agents_py_universal(scan_of([agent("a")], "autogen"))
    assert "#   2. Make sure autogen is installed\n" in text
    assert '    framework, pip_name = "autogen", "pyautogen"\n' in text


@pytest.mark.parametrize(
    ("text", "escaped"),
    [
        ("plain", "plain"),
        ('a"b', 'a\\"b'),
        ("a\\b", "a\\\\b"),
        ("a\nb\rc\td", "a\\nb\\rc\\td"),
        ('\\"\n', '\\\\\\"\\n'),
        ("{x}'", "{x}'"),
        ("nul\x00 bell\x07 del\x7f", "nul\\x00 bell\\x07 del\\x7f"),
        ("ls\u2028 ps\u2029 bom\ufeff", "ls\\u2028 ps\\u2029 bom\\ufeff"),
        ("lone\ud800", "lone\\ud800"),
        ("été 日本", "été 日本"),
    ],
)
def test_esc(text, escaped):
    assert scaffold._esc(text) == escaped
    assert eval(f'"{escaped}"') == text


class Text(str):
    """A str subclass: the private helpers take exactly text."""


@pytest.mark.parametrize(
    "call",
    [
        lambda: scaffold._esc(None),
        lambda: scaffold._esc(Text("a")),
        lambda: scaffold._framework_pip_name(Text("crewai")),
        lambda: scaffold._framework_pip_name(b"crewai"),
        lambda: scaffold._agents_py_universal(scan_of([agent("a")], framework=3)),
        lambda: scaffold._agents_py_universal(scan_of([agent("a")], framework=Text("crewai"))),
        lambda: scaffold._agents_py_universal(ScanResult(framework="crewai", agents=())),
    ],
    ids=["esc", "esc-text-subclass", "pip-name-text-subclass", "pip-name", "framework",
         "framework-text-subclass", "agents"],
)
def test_arguments_of_the_wrong_type(call):
    with pytest.raises(TypeError):
        call()


def test_a_framework_that_is_not_text_writes_nothing(tmp_path):
    with pytest.raises(TypeError, match="framework must be text, got int"):
        scaffold.generate_agents_py(scan_of([agent("a")], framework=3), tmp_path)
    assert list(tmp_path.iterdir()) == []


def test_existing_file_is_replaced_and_missing_directory_fails(tmp_path):
    (tmp_path / "agents.py").write_text("old = 1\n" * 500)
    written = scaffold.generate_agents_py(scan_of([agent("a")]), tmp_path)
    assert written.read_text().startswith("# " + "=" * 76 + "\n# Korvale agents file")
    assert "old = 1" not in written.read_text()
    with pytest.raises(FileNotFoundError):
        scaffold.generate_agents_py(scan_of([agent("a")]), tmp_path / "nowhere")
    assert sorted(p.name for p in tmp_path.iterdir()) == ["agents.py"]


# ---- which agents are imported ------------------------------------------------------------


def wiring_of(project, source, framework="crewai", variable="lead"):
    """The mapping line (or placeholder comment) of one agent defined by `source` in app.py,
    and the left-out line of app.py if there is one."""
    write_project(project, {"app.py": source})
    result = scan_of([agent("lead", variable, framework, "app.py")], framework, "app.py")
    text = scaffold._agents_py_universal(result)
    compile(text, "agents.py", "exec")
    (line,) = [line for line in text.splitlines() if line.startswith('            "lead"') or
               line.startswith('            # "lead"')]
    left_out = [line for line in text.splitlines() if line.startswith("        # Left out: ")]
    return line, left_out


WIRED = '            "lead": _driven(CrewAIAgent, "lead", lead),'


@pytest.mark.parametrize(
    ("source", "wired"),
    [
        ("lead = make()", True),
        ("lead: Agent = make()", True),
        ("lead: Agent", False),
        ("first, (lead, *rest) = make()", True),
        ("lead = other = make()", True),
        ("def lead(): pass", True),
        ("async def lead(): pass", True),
        ("class lead: pass", True),
        ("from crewai_extras import lead", True),
        ("from crewai_extras import boss as lead", True),
        ("from crewai_extras import lead as boss", False),
        ("import lead.sub", True),
        ("from crewai_extras import *", False),
        ("for lead in make(): pass", True),
        ("with make() as lead: pass", True),
        ("if ready:\n    lead = make()\nelse:\n    lead = None", True),
        ("try:\n    lead = make()\nexcept ImportError:\n    pass", True),
        ("def factory():\n    lead = make()\n    return lead", False),
        ("class Crew:\n    lead = make()", False),
        ("lead += 1", True),
    ],
)
def test_only_names_bound_at_the_top_level_are_imported(project, source, wired):
    line, _ = wiring_of(project, source)
    if wired:
        assert line == WIRED
    else:
        assert line == ('            # "lead": placeholder, lead is not defined at the top level '
                        "of app.py, so it cannot be imported")


@pytest.mark.parametrize(
    ("source", "call"),
    [
        ("crew.kickoff()", "kickoff() on line 2"),
        ("result = crew.kickoff(inputs={})", "kickoff() on line 2"),
        ("print(graph.invoke({}))", "invoke() on line 2"),
        ("asyncio.run(main())", "run() on line 2"),
        ("user.initiate_chat(bot, message='hi')", "initiate_chat() on line 2"),
        ("await_me = user.a_initiate_chat(bot)", "a_initiate_chat() on line 2"),
        ("for chunk in graph.stream({}):\n    pass", "stream() on line 2"),
        ("if True:\n    graph.ainvoke({})", "ainvoke() on line 3"),
        ("class App:\n    result = crew.kickoff()", "kickoff() on line 3"),
        ("@app.run()\ndef f(): pass", "run() on line 2"),
        ("if __name__ == '__main__':\n    pass\nelse:\n    crew.kickoff()", "kickoff() on line 5"),
        ("if __name__ == '__main__':\n    crew.kickoff()", None),
        ("if '__main__' == __name__:\n    crew.kickoff()", None),
        ("if x == 1:\n    crew.kickoff()", "kickoff() on line 3"),
        ("if __name__ == b'__main__':\n    crew.kickoff()", "kickoff() on line 3"),
        ("if __name__ != '__main__':\n    crew.kickoff()", "kickoff() on line 3"),
        ("if __name__ == '__main__' == x:\n    crew.kickoff()", "kickoff() on line 3"),
        ("if x:\n    pass\n" + "elif x:\n    pass\n" * 2500 + "else:\n    crew.kickoff()",
         "kickoff() on line 5005"),
        ("def main():\n    crew.kickoff()", None),
        ("async def main():\n    await graph.ainvoke({})", None),
        ("handler = lambda: crew.kickoff()", None),
        ("crew.kickoff_later()", None),
    ],
)
def test_a_module_that_starts_a_run_when_imported_is_left_out(project, source, call):
    line, left_out = wiring_of(project, "lead = make()\n" + source)
    if call is None:
        assert (line, left_out) == (WIRED, [])
        return
    assert line == '            # "lead": placeholder, app.py is left out (see above)'
    assert left_out == [
        f"        # Left out: app.py starts a run when imported ({call}); put that call under "
        '`if __name__ == "__main__":` to use its agents.'
    ]


@pytest.mark.parametrize(
    ("files", "source_file", "reason"),
    [
        ({}, "app.py", "app.py cannot be opened (No such file or directory)"),
        ({"app.py": "lead = (\n"}, "app.py", "app.py is not valid Python"),
        ({"app.py": "x = " + "-" * 30000 + "1\nlead = 1\n"}, "app.py",
         "app.py is too deeply nested to parse"),
        ({"app.py": b"lead = 1\n" + b"#" * (2 * 1024 * 1024)}, "app.py",
         "app.py is larger than 2097152 bytes"),
        ({"notes.txt": "lead = 1\n"}, "notes.txt", "notes.txt is not a .py file"),
        ({"my-app.py": "lead = 1\n"}, "my-app.py", "my-app.py cannot be imported by name"),
        ({"class.py": "lead = 1\n"}, "class.py", "class.py cannot be imported by name"),
        ({"__future__.py": "lead = 1\n"}, "__future__.py",
         "__future__.py cannot be imported by name"),
        ({}, "../elsewhere.py", "../elsewhere.py is outside the project folder"),
        ({}, "", "the scan names no source file"),
        ({}, "a\x00b.py", "a\\x00b.py is not a path of this system"),
    ],
    ids=["missing", "syntax", "too-deep", "too-large", "not-python", "dash", "keyword",
         "future", "outside", "empty", "nul"],
)
def test_files_that_cannot_be_imported_leave_their_agents_to_placeholders(
        project, files, source_file, reason):
    write_project(project, files)
    text = scaffold._agents_py_universal(scan_of([agent("lead", source_file=source_file)]))
    compile(text, "agents.py", "exec")
    comments = [line for line in text.splitlines() if reason in line]
    assert comments, text
    assert "from korvale.adapters.crewai import CrewAIAgent\n        agents = {\n" in text


def test_special_source_files_are_never_read(project):
    import os

    os.mkfifo(project / "pipe.py")
    (project / "zero.py").symlink_to("/dev/zero")
    result = scan_of([agent("a", source_file="pipe.py"), agent("b", source_file="zero.py")])
    text = scaffold._agents_py_universal(result)
    assert "pipe.py is not a regular file" in text
    assert "zero.py is outside the project folder" in text


def test_names_the_file_uses_are_imported_under_another_name(project):
    write_project(project, {
        "crew.py": "warnings = make()\nagents = make()\nlead = make()\n",
        "team/squad.py": "lead = make()\n",
    })
    result = scan_of([agent("w", "warnings"), agent("a", "agents"), agent("lead"),
                      agent("lead", source_file="team/squad.py"), agent("again", "lead")])
    text = scaffold._agents_py_universal(result)
    assert "        from crew import warnings as warnings_2, agents as agents_2, lead\n" in text
    assert "        from squad import lead as lead_2\n" in text
    assert '            "lead_2": _driven(CrewAIAgent, "lead_2", lead_2),\n' in text
    assert '            "again": _driven(CrewAIAgent, "again", lead),\n' in text


def test_one_file_spelled_two_ways_is_imported_once(project):
    write_project(project, {"crew.py": "lead = 1\nother = 2\n"})
    result = scan_of([agent("lead"), agent("other", source_file=str(project / "crew.py"))])
    text = scaffold._agents_py_universal(result)
    assert "        from crew import lead, other\n" in text


def test_two_files_of_one_module_name_import_only_the_first(project):
    write_project(project, {"crew.py": "lead = 1\n", "team/crew.py": "other = 1\n"})
    result = scan_of([agent("lead"), agent("other", source_file="team/crew.py")])
    text = scaffold._agents_py_universal(result)
    assert "        from crew import lead\n" in text
    assert ('            # "other": placeholder, team/crew.py cannot be imported beside crew.py: '
            "both are the module crew\n") in text
    assert "_folder" not in text


def test_the_project_is_imported_from_the_folders_it_runs_from(project):
    write_project(project, {
        "src/pkg/__init__.py": "",
        "src/pkg/sub/__init__.py": "",
        "src/pkg/sub/crew.py": "lead = 1\n",
        "tools/helpers.py": "helper = 1\n",
        "top.py": "boss = 1\n",
    })
    result = scan_of([agent("lead", source_file="src/pkg/sub/crew.py"),
                      agent("helper", source_file="tools/helpers.py"),
                      agent("boss", source_file="top.py")])
    text = scaffold._agents_py_universal(result)
    assert ('        for _folder in [Path(_project_dir, "src"), Path(_project_dir, "tools")]:\n'
            in text)
    assert "        from pkg.sub.crew import lead\n" in text
    assert "        from helpers import helper\n" in text
    assert "        from top import boss\n" in text


# ---- what the file does when loaded ---------------------------------------------------------


def placeholder_replies(name="agent", steps=12):
    """The replies of one placeholder handler (not the last agent's) over `steps` turns."""
    text = scaffold._agents_py_universal(scan_of([agent(name), agent("last")]))
    namespace = {"RawAgent": lambda *args, **kw: args, "agents": {}}
    exec(compile(text[text.index("_REPLIES = ("):], "agents.py", "exec"), namespace)
    handler = next(value for key, value in namespace.items() if key.startswith("_agent"))
    state = {"step": 0}
    return [handler({"turn": turn}, state) for turn in range(1, steps + 1)]


def fingerprint(text):
    return re.sub(r"\s+", " ", re.sub(r"\d+", "<N>", text.lower().strip()))


def test_placeholder_replies_vary_in_wording():
    replies = placeholder_replies()
    assert replies[0] == "agent: step 1 acknowledged. Continuing work."
    # Six wordings in turn: even 30 messages hold no wording more than five times.
    assert len({fingerprint(reply) for reply in replies}) == 6
    markers = ("acknowledged", "understood", "confirmed", "noted", "received")
    assert all(any(marker in reply.lower() for marker in markers) for reply in replies)
    # Only the last agent's closing reply may read as agreement.
    convergence = ("agreed", "deal", "done", "accepted", "settled")
    assert not any(marker in reply.lower() for reply in replies for marker in convergence)


MADE_IN_A_FUNCTION = ("they are not defined at the top level of crew.py (made inside a "
                      "function, for instance), so they cannot be imported")


def test_no_importable_agent_falls_back_to_the_placeholders_saying_why(project, capsys):
    write_project(project, {"crew.py": "def factory():\n    lead = 1\n"})
    write_project(project, STAND_INS["crewai"])
    scaffold.generate_agents_py(scan_of([agent("lead"), agent("other")]), project)
    with warnings.catch_warnings():
        warnings.simplefilter("error")
        agents = load_agents_file(project / "agents.py", quiet=False)
    assert sorted(agents) == ["lead", "other"]
    assert type(agents["lead"]).__name__ == "RawAgent"
    assert capsys.readouterr().err == (
        f"korvale: warning: placeholder agents stand in for 'lead', 'other': {MADE_IN_A_FUNCTION}\n")


def test_agents_that_cannot_be_imported_run_as_placeholders_beside_the_real_ones(project,
                                                                                 capsys):
    write_project(project, {"crew.py": """\
        from crewai import Agent

        lead = Agent(role="Lead")


        def factory():
            helper = Agent(role="Helper")
            return helper
        """})
    write_project(project, STAND_INS["crewai"])
    scaffold.generate_agents_py(scan_of([agent("lead"), agent("helper")]), project)
    agents = load_agents_file(project / "agents.py", quiet=False)
    assert agents["lead"].step({"turn": 1, "content": "go"}) == "Lead took over"
    assert type(agents["helper"]).__name__ == "RawAgent"
    assert capsys.readouterr().err == (
        f"korvale: warning: placeholder agents stand in for 'helper': {MADE_IN_A_FUNCTION}\n")


def test_placeholders_only_when_asked(project):
    write_project(project, {"crew.py": "lead = object()\n"})
    path = scaffold.generate_agents_py(scan_of([agent("lead")]), project)
    path.write_text(path.read_text().replace("USE_REAL_AGENTS = True", "USE_REAL_AGENTS = False"))
    with warnings.catch_warnings():
        warnings.simplefilter("error")
        agents = load_agents_file(path)
    assert type(agents["lead"]).__name__ == "RawAgent"
    assert "crew" not in sys.modules


def test_a_left_out_module_is_never_imported(project):
    write_project(project, {"app.py": """\
        from autogen import AssistantAgent, UserProxyAgent

        bot = AssistantAgent(name="bot")
        user = UserProxyAgent(name="user")
        user.initiate_chat(bot, message="hi")
        """})
    write_project(project, STAND_INS["autogen"])
    scaffold.generate_agents_py(scanned(project, "autogen"), project)
    agents = load_agents_file(project / "agents.py")
    assert sorted(agents) == ["bot", "user"]
    assert "app" not in sys.modules


# ---- scanned text never becomes code ---------------------------------------------------------

PAYLOAD = "__import__('os').system('touch PWNED')"
HOSTILE = [
    f'x", {PAYLOAD}, "',
    f"x\n{PAYLOAD}\n",
    f"x\r    {PAYLOAD}\r",
    f'x(a=""", b={PAYLOAD}): return {{#',
    f"{{{PAYLOAD}}}",
    f"x\u2028{PAYLOAD}",
    f"x\x00{PAYLOAD}",
    f"x\\\n{PAYLOAD}",
    f"os import sep; {PAYLOAD} #",
    "\ud800",
]


@pytest.mark.parametrize("framework", FRAMEWORKS + ["swarm\nkit"])
@pytest.mark.parametrize("hostile", HOSTILE, ids=range(len(HOSTILE)))
@pytest.mark.parametrize("field", ["name", "variable_name", "source_file", "entry_file",
                                   "framework"])
def test_hostile_scanned_text_never_runs(project, framework, hostile, field):
    first = agent("plain", "plain_fn", framework, "graph.py")
    entry_file, kind = "graph.py", framework
    if field == "entry_file":
        entry_file = hostile
    elif field == "framework":
        kind = hostile
    else:
        setattr(first, field, hostile)
    write_project(project,
                  {"graph.py": "def plain_fn(state):\n    return {}\nother_fn = plain_fn\n"})
    result = scan_of([first, agent("other", "other_fn", framework, "graph.py")], kind, entry_file)
    path = scaffold.generate_agents_py(result, project)
    compile(path.read_text("utf-8"), "agents.py", "exec")
    agents = load_agents_file(path)
    assert not (project / "PWNED").exists()
    names = [a.name for a in load_scenario_agents(result, project)]
    assert sorted(agents) == sorted(names)


def load_scenario_agents(result, folder):
    from korvale.scenario import load_scenario

    return load_scenario(scaffold.generate_scenario_yaml(result, folder)).agents


def test_records_stay_alive_while_their_fields_are_read(project):
    result = scan_of([agent("a"), agent("b"), agent("c")])

    class ClearsTheList:
        def __str__(self):
            result.agents.clear()
            gc.collect()
            return "cleared"

    result.agents[0].variable_name = ClearsTheList()
    result.agents[1].source_file = ClearsTheList()
    text = scaffold._agents_py_universal(result)
    assert '    "c": RawAgent("c", _c_handler, initial_state={"step": 0}),\n' in text


# Names from every corner of Unicode: controls, separators, surrogates, quotes and braces.
any_text = st.text(st.characters(blacklist_categories=()), max_size=12)
names_text = st.one_of(any_text, st.text(string.printable, max_size=12),
                       st.sampled_from(HOSTILE + ["", "agents", "sys", "_a_handler", "a"]))


@settings(max_examples=150, deadline=None, database=None,
          suppress_health_check=[HealthCheck.too_slow])
@given(framework=st.sampled_from(FRAMEWORKS),
       records=st.lists(st.tuples(names_text, names_text, names_text), min_size=1, max_size=5),
       entry_file=names_text)
def test_any_scan_gives_files_that_load_back(tmp_path_factory, framework, records, entry_file):
    folder = tmp_path_factory.mktemp("starter")
    agents = [agent(name, variable, framework, source) for name, variable, source in records]
    result = scan_of(agents, framework, entry_file)
    text = scaffold._agents_py_universal(result, folder)
    compile(text, "agents.py", "exec")
    raw = yaml.safe_load(scaffold.generate_scenario_yaml(result, folder).read_text("utf-8"))
    declared = [entry["name"] for entry in raw["agents"]]
    assert len(set(declared)) == len(declared)
    # Unique names keep the scanned text; a repeated one gets a suffix.
    for (name, _, _), scenario_name in zip(records, declared):
        assert scenario_name == name or re.fullmatch(re.escape(name) + r"_\d+", scenario_name)
    namespace = {"__file__": str(folder / "agents.py"), "__name__": "_korvale_agents"}
    with Isolated(), warnings.catch_warnings():
        warnings.simplefilter("ignore")
        exec(compile(text, "agents.py", "exec"), namespace)
    assert list(namespace["agents"]) == declared
    assert not Path("PWNED").exists()



def test_an_error_quoting_an_undecodable_path_keeps_its_kind():
    # A file name that is not UTF-8 reaches Python with surrogates; the error still says what
    # went wrong, with them escaped. In a fresh interpreter, where scaffold is the only module.
    script = textwrap.dedent("""
        from pathlib import Path
        from korvale.scaffold import generate_agents_py
        from korvale.scanner.base import AgentInfo, ScanResult
        agent = AgentInfo(name="a", role="", framework="autogen", source_file="app.py",
                          variable_name="a")
        result = ScanResult(framework="autogen", agents=[agent], edges=[], entry_file="app.py")
        try:
            generate_agents_py(result, Path("/nowhere/x\\udcff"), project_dir=Path("/elsewhere"))
        except ValueError as error:
            print(str(error).encode("ascii", "backslashreplace").decode())
    """)
    done = subprocess.run([sys.executable, "-c", script], capture_output=True, text=True)
    assert done.returncode == 0, done.stderr
    assert done.stdout.startswith("the agents file must be written inside the project folder")
    assert "x\\udcff" in done.stdout
