"""`korvale init`: which files are scanned, which scanner is used, what is written and said."""

import os
import re
import subprocess
import sys
import warnings
from pathlib import Path

import pytest

import korvale.scanner
from korvale import project_init
from korvale.scanner.autogen import AutoGenScanner
from korvale.scanner.base import AgentInfo, EdgeInfo, FrameworkScanner, ScanResult
from korvale.scenario import load_scenario
from starterkit import STAND_INS, Isolated, load_agents_file, write_project


class MarkerScanner(FrameworkScanner):
    """Accepts a project when one of its files holds the marker; finds one agent per marker line."""

    marker = "fakekit"
    calls = []

    @property
    def framework_name(self):
        return self.marker

    def can_scan(self, python_files):
        type(self).calls.append(("can_scan", list(python_files)))
        return any(self.marker in path.read_text() for path in python_files)

    def scan(self, python_files):
        type(self).calls.append(("scan", list(python_files)))
        agents = []
        for path in python_files:
            for line in path.read_text().splitlines():
                if line.startswith(self.marker + " "):
                    name = line.split()[1]
                    agents.append(AgentInfo(name=name, role=f"{name} role", framework=self.marker,
                                            source_file=str(path), variable_name=name))
        edges = [EdgeInfo(source=a.name, target=b.name) for a, b in zip(agents, agents[1:])]
        return ScanResult(framework=self.marker, agents=agents, edges=edges,
                          entry_file=agents[0].source_file if agents else "")


class OtherScanner(MarkerScanner):
    marker = "otherkit"


@pytest.fixture
def scanners(monkeypatch):
    monkeypatch.setattr(korvale.scanner, "SCANNERS", (OtherScanner, MarkerScanner))
    MarkerScanner.calls = []
    return MarkerScanner.calls


def write(path, text=""):
    path.parent.mkdir(parents=True, exist_ok=True)
    path.write_text(text)
    return path


def snapshot(folder):
    """Every entry below `folder`: its kind and, for files and links, what it holds."""
    found = {}
    for path in sorted(folder.rglob("*")):
        relative = str(path.relative_to(folder))
        if path.is_symlink():
            found[relative] = ("link", os.readlink(path))
        elif path.is_dir():
            found[relative] = ("folder",)
        elif path.is_file():
            found[relative] = ("file", path.read_bytes())
        else:
            found[relative] = ("special",)
    return found


def without(entries, folder):
    return {name: entry for name, entry in entries.items()
            if name != folder and not name.startswith(folder + "/")}


@pytest.fixture
def project(tmp_path):
    write(tmp_path / "crew.py", "fakekit planner\nfakekit writer\n")
    write(tmp_path / "pkg" / "tools.py", "fakekit reviewer\n")
    write(tmp_path / "a_first.py", "")
    write(tmp_path / "notes.txt", "fakekit ignored\n")
    write(tmp_path / ".hidden" / "x.py", "fakekit hidden\n")
    write(tmp_path / "env" / "pyvenv.cfg", "home = /usr\n")
    write(tmp_path / "env" / "lib" / "y.py", "fakekit in_venv\n")
    write(tmp_path / "vendor" / "site-packages" / "z.py", "fakekit installed\n")
    return tmp_path


def test_init_scans_the_project_and_writes_both_files(scanners, project, capsys):
    assert project_init.run_init(str(project), False) == 0

    files = [project / "a_first.py", project / "crew.py", project / "pkg" / "tools.py"]
    assert scanners == [("can_scan", files), ("can_scan", files), ("scan", files)]
    scenario = (project / "scenario.yaml").read_text()
    assert "# Detected framework: fakekit\n" in scenario
    assert '  - name: planner\n    role: "planner role"\n  - name: writer\n' in scenario
    assert "#   planner → writer\n#   writer → reviewer\n" in scenario
    assert (project / "agents.py").read_text().count("RawAgent(") == 3
    out = capsys.readouterr().out
    assert out == (
        "Detected framework: fakekit\n"
        f"Entry file: {project / 'crew.py'}\n"
        "Agents found (3):\n"
        f"  - planner (planner role)  [{project / 'crew.py'}]\n"
        f"  - writer (writer role)  [{project / 'crew.py'}]\n"
        f"  - reviewer (reviewer role)  [{project / 'pkg' / 'tools.py'}]\n"
        "Hand-offs:\n"
        "  planner → writer\n"
        "  writer → reviewer\n"
        f"Wrote {project / 'scenario.yaml'}\n"
        f"Wrote {project / 'agents.py'}\n"
        f"Next: cd {project} && korvale run scenario.yaml --view\n"
    )


@pytest.mark.parametrize("from_inside", [True, False])
def test_the_next_step_changes_folder_only_when_needed(scanners, project, monkeypatch, capsys,
                                                       from_inside):
    monkeypatch.chdir(project if from_inside else project.parent)
    assert project_init.run_init(str(project), False) == 0
    last = capsys.readouterr().out.splitlines()[-1]
    expected = "" if from_inside else f"cd {project} && "
    assert last == f"Next: {expected}korvale run scenario.yaml --view"


def test_the_first_scanner_that_accepts_the_project_scans_it(scanners, project):
    write(project / "zz_other.py", "otherkit solo\n")
    assert project_init.run_init(str(project), False) == 0
    assert "# Detected framework: otherkit\n" in (project / "scenario.yaml").read_text()


def test_a_second_init_keeps_the_starter_files_unless_forced(scanners, project, capsys):
    assert project_init.run_init(str(project), False) == 0
    first = {name: (project / name).read_text() for name in ("scenario.yaml", "agents.py")}
    (project / "crew.py").write_text("fakekit planner\n")
    capsys.readouterr()

    assert project_init.run_init(str(project), False) == 2
    names = f"{project / 'scenario.yaml'} and {project / 'agents.py'}"
    assert capsys.readouterr().err == (
        f"korvale init: {names} already exist; use --force to overwrite.\n")
    assert {name: (project / name).read_text() for name in first} == first

    assert project_init.run_init(str(project), True) == 0
    assert (project / "scenario.yaml").read_text() != first["scenario.yaml"]
    assert not (project / "korvale").exists()


# What a project may hold where the starter files would go; each sends them to korvale/.
IN_THE_WAY = {
    "own-agents-file": ({"agents.py": "mine\n"}, "agents.py is not korvale's"),
    "own-scenario": ({"scenario.yaml": "mine\n"}, "scenario.yaml is not korvale's"),
    "agents-package": ({"agents/__init__.py": "", "agents/tools.py": ""},
                       "agents would be shadowed"),
    "agents-namespace": ({"agents/tools.py": ""}, "agents would be shadowed"),
    "compiled-agents": ({"agents.cpython-39-x86_64-linux-gnu.so": ""},
                        "agents.cpython-39-x86_64-linux-gnu.so would be shadowed"),
    "byte-compiled-agents": ({"agents.pyc": ""}, "agents.pyc would be shadowed"),
    "imports-agents": ({"run.py": "from agents import Runner\n"},
                       "the project imports a module named agents"),
    "imports-agents-submodule": ({"run.py": "import os, agents.tools\n"},
                                 "the project imports a module named agents"),
}


@pytest.mark.parametrize("case", sorted(IN_THE_WAY))
def test_the_users_files_are_never_replaced_or_shadowed(scanners, project, capsys, case):
    files, said = IN_THE_WAY[case]
    for name, text in files.items():
        write(project / name, text)
    before = snapshot(project)

    assert project_init.run_init(str(project), case == "own-agents-file") == 0

    out = capsys.readouterr().out
    assert said in out
    assert f"the starter files go into {project / 'korvale'}." in out
    assert f"Wrote {project / 'korvale' / 'agents.py'}\n" in out
    assert f"Next: cd {project / 'korvale'} && korvale run scenario.yaml --view\n" in out
    assert without(snapshot(project), "korvale") == before
    assert sorted(p.name for p in (project / "korvale").iterdir()) == ["agents.py",
                                                                       "scenario.yaml"]


def test_lookalikes_of_an_agents_module_do_not_count(scanners, project):
    write(project / "run.py",
          "from agents_kit import x\nimport agentsmith\nfrom .agents import y\n")
    write(project / "agents.yaml", "researcher:\n  role: Researcher\n")
    write(project / "agents_old" / "a.py", "")
    assert project_init.run_init(str(project), False) == 0
    assert (project / "agents.py").is_file()


@pytest.mark.parametrize("force", [False, True])
def test_links_are_never_followed_or_replaced(scanners, project, tmp_path_factory, force):
    outside = tmp_path_factory.mktemp("outside")
    target = outside / "theirs.py"
    target.write_text("theirs\n")
    (project / "agents.py").symlink_to(target)
    (project / "scenario.yaml").symlink_to(outside / "missing.yaml")
    before = snapshot(project)

    assert project_init.run_init(str(project), force) == 0

    assert target.read_text() == "theirs\n"
    assert sorted(p.name for p in outside.iterdir()) == ["theirs.py"]
    assert without(snapshot(project), "korvale") == before
    assert (project / "korvale" / "agents.py").is_file()


@pytest.mark.parametrize(
    ("own", "said"),
    [("file", "korvale is not a folder"), ("link", "korvale is not a folder"),
     ("package", "korvale is a package of the project"),
     ("taken", "korvale/agents.py is not korvale's")],
)
def test_nothing_is_written_when_both_places_are_taken(scanners, project, capsys, own, said):
    write(project / "agents.py", "mine\n")
    if own == "file":
        write(project / "korvale", "mine\n")
    elif own == "link":
        (project / "korvale").symlink_to(project / "pkg")
    elif own == "package":
        write(project / "korvale" / "__init__.py", "")
    else:
        write(project / "korvale" / "agents.py", "mine\n")
    before = snapshot(project)

    assert project_init.run_init(str(project), True) == 2

    refusal = capsys.readouterr().err.splitlines()[-1]
    assert refusal.startswith(f"korvale init: {project / 'agents.py'} is not korvale's and ")
    assert said in refusal and refusal.endswith(
        "; nothing written. Move one of them aside or give another project folder.")
    assert snapshot(project) == before


def test_force_replaces_only_korvales_files(scanners, project):
    write(project / "korvale" / "agents.py", "mine\n")
    write(project / "agents.py", "mine too\n")
    assert project_init.run_init(str(project), True) == 2
    assert (project / "korvale" / "agents.py").read_text() == "mine\n"
    assert (project / "agents.py").read_text() == "mine too\n"


def test_project_of_no_known_framework(scanners, tmp_path, capsys):
    write(tmp_path / "app.py", "print('hello')\n")
    assert project_init.run_init(str(tmp_path), False) == 2
    assert capsys.readouterr().err == (
        "korvale init: no known agent framework (CrewAI, LangGraph, AutoGen) found in "
        f"{tmp_path}.\n"
    )
    assert sorted(p.name for p in tmp_path.iterdir()) == ["app.py"]


def test_framework_without_agents_writes_nothing(scanners, tmp_path, capsys):
    write(tmp_path / "app.py", "import fakekit\n")
    assert project_init.run_init(str(tmp_path), False) == 2
    assert capsys.readouterr().err == (
        f"korvale init: found fakekit in {tmp_path} but no agents in its code; nothing written.\n"
    )
    assert sorted(p.name for p in tmp_path.iterdir()) == ["app.py"]


def test_not_a_directory(scanners, tmp_path, capsys):
    missing = tmp_path / "missing"
    assert project_init.run_init(str(missing), False) == 2
    assert capsys.readouterr().err == f"korvale init: {missing} is not a directory.\n"


def test_unreadable_file_is_reported(scanners, project, capsys, monkeypatch):
    def refuse(self, python_files):
        raise PermissionError(13, "Permission denied", str(python_files[0]))

    monkeypatch.setattr(OtherScanner, "can_scan", refuse)
    assert project_init.run_init(str(project), False) == 2
    err = capsys.readouterr().err
    assert err.startswith("korvale init: cannot read the project: [Errno 13] Permission denied")
    assert str(project / "a_first.py") in err


def test_write_error_is_reported(scanners, project, capsys, monkeypatch):
    def refuse(result, folder, project_dir=None):
        raise PermissionError(13, "Permission denied", str(folder / "agents.py"))

    monkeypatch.setattr(project_init.scaffold, "_write_starter_files", refuse)
    assert project_init.run_init(str(project), False) == 2
    err = capsys.readouterr().err
    assert err.startswith(f"korvale init: cannot write into {project}: [Errno 13]")


def test_a_project_path_the_system_refuses_is_reported(capsys):
    too_long = "a" * 5000
    assert project_init.run_init(too_long, False) == 2
    assert capsys.readouterr().err == (
        f"korvale init: cannot read {too_long}: file name too long.\n")


def test_a_place_to_write_that_cannot_be_looked_into_is_reported(scanners, project, capsys,
                                                                 monkeypatch):
    def refuse(folder):
        raise PermissionError(13, "Permission denied", str(folder))

    monkeypatch.setattr(project_init.os, "listdir", refuse)
    assert project_init.run_init(str(project), False) == 2
    assert capsys.readouterr().err == (
        "korvale init: cannot choose where to write: [Errno 13] Permission denied: "
        f"'{project}'\n")
    assert not (project / "scenario.yaml").exists()


def test_long_roles_are_shown_on_one_line_and_shortened(scanners, tmp_path, capsys, monkeypatch):
    write(tmp_path / "app.py", "fakekit solo\n")
    original = MarkerScanner.scan

    def long_role(self, python_files):
        result = original(self, python_files)
        result.agents[0].role = "r" * 30 + "\n  " + "r" * 30
        return result

    monkeypatch.setattr(MarkerScanner, "scan", long_role)
    assert project_init.run_init(str(tmp_path), False) == 0
    assert f"  - solo ({'r' * 30} {'r' * 29}...)  [" in capsys.readouterr().out


# ---- real scanners on small projects of each framework ---------------------------------------

PROJECTS = {
    "crewai": ("crew.py", """\
from crewai import Agent, Crew

researcher = Agent(role="Senior Researcher", goal="Find facts", backstory="Curious")
writer = Agent(role="Writer", goal="Write it up", backstory="Clear")
crew = Crew(agents=[researcher, writer], tasks=[])
""", ["researcher", "writer"]),
    "langgraph": ("graph.py", """\
from langgraph.graph import END, START, StateGraph


def plan(state):
    return {"messages": ["planned"]}


builder = StateGraph(dict)
builder.add_node("planner", plan)
builder.add_node("actor", plan)
builder.add_node("reviewer", plan)
builder.add_edge(START, "planner")
builder.add_edge("planner", "actor")
builder.add_edge("actor", "reviewer")
graph = builder.compile()
""", ["planner", "actor", "reviewer"]),
    "autogen": ("chat.py", """\
from autogen import AssistantAgent, GroupChat, GroupChatManager, UserProxyAgent

assistant = AssistantAgent(name="assistant", system_message="Help")
critic = AssistantAgent(name="critic", system_message="Critique")
user = UserProxyAgent(name="user_proxy")
chat = GroupChat(agents=[user, assistant, critic], messages=[])
manager = GroupChatManager(groupchat=chat)
""", ["assistant", "critic", "user_proxy"]),
}


@pytest.fixture(params=sorted(PROJECTS))
def framework_project(request, tmp_path):
    file_name, source, names = PROJECTS[request.param]
    write(tmp_path / "app" / file_name, source)
    write(tmp_path / "app" / "helpers.py", "def helper():\n    return 1\n")
    return request.param, tmp_path / "app", names


def test_init_on_a_project_of_each_framework(framework_project, capsys):
    framework, project, names = framework_project
    assert project_init.run_init(str(project), False) == 0
    out = capsys.readouterr().out
    assert out.startswith(f"Detected framework: {framework}\n")
    assert f"Agents found ({len(names)}):\n" in out
    assert [line.split()[1] for line in out.splitlines() if line.startswith("  - ")] == names

    scenario = load_scenario(project / "scenario.yaml")
    assert [agent.name for agent in scenario.agents] == names
    agents_file = (project / "agents.py").read_text()
    compile(agents_file, "agents.py", "exec")
    assert f"# Detected framework: {framework}\n" in (project / "scenario.yaml").read_text()

    before = {name: (project / name).read_text() for name in ("scenario.yaml", "agents.py")}
    assert project_init.run_init(str(project), False) == 2
    assert "already exist; use --force" in capsys.readouterr().err
    assert all((project / name).read_text() == text for name, text in before.items())
    assert project_init.run_init(str(project), True) == 0


def _rows(out):
    """Property name → its row of the result table."""
    return {line.split()[0]: line for line in out.splitlines() if line.startswith(
        ("no_deadlock", "converges_within", "no_data_spill", "echo_loop", "ensures_data_handoff",
         "dialogue_grade"))}


@pytest.fixture
def initialised(framework_project, monkeypatch, capsys):
    framework, project, names = framework_project
    assert project_init.run_init(str(project), False) == 0
    capsys.readouterr()
    monkeypatch.chdir(project)
    # The agents file puts its own folder on the import path.
    monkeypatch.setattr(sys, "path", list(sys.path))
    return framework, project, names


PIP_NAMES = {"crewai": "crewai", "langgraph": "langgraph", "autogen": "pyautogen"}


def test_starter_files_fall_back_to_placeholders_without_the_framework(initialised, capsys):
    from korvale.cli import main

    framework, project, names = initialised
    with warnings.catch_warnings():
        warnings.simplefilter("error")
        status = main(["run", "scenario.yaml", "--runs", "2"])
    out, err = capsys.readouterr()
    assert err == (f"korvale: warning: {framework} is not installed, so placeholder agents stand "
                   f"in for yours; to use your own agents: pip install {PIP_NAMES[framework]}\n")
    rows = _rows(out)
    assert "2/2" in rows["converges_within"]
    assert "2/2" in rows["no_deadlock"]
    # Only the hand-off check waits for the user's real values.
    failing = sorted(name for name, row in rows.items() if "2/2" not in row)
    assert failing == (["ensures_data_handoff"] if framework == "langgraph" else [])
    assert status == (1 if failing else 0)


def test_starter_files_run_the_placeholders_when_asked(initialised, capsys):
    from korvale.cli import main

    framework, project, names = initialised
    agents_file = project / "agents.py"
    agents_file.write_text(agents_file.read_text().replace(
        "USE_REAL_AGENTS = True", "USE_REAL_AGENTS = False"))
    with warnings.catch_warnings():
        warnings.simplefilter("error")
        main(["run", "scenario.yaml", "--view"])
    out = capsys.readouterr().out
    count = len(names)
    done_turn = max(4 * count, 12) - 2
    # The last agent speaks at every count-th turn and says it is done from done_turn on.
    first_done = next(turn for turn in range(done_turn, done_turn + count) if turn % count == 0)
    assert f"  turn 1  {names[0]} → {names[1]}\n      {names[0]}: step 1 acknowledged." in out
    assert (f"  turn {first_done}  {names[-1]} → {names[0]}\n"
            "      All tasks completed. Review is done. Acknowledged and agreed.\n") in out
    earlier = first_done - count
    step = earlier // count
    assert re.search(rf"  turn {earlier}  {names[-1]} → {names[0]}\n      {names[-1]}: \w+\. "
                     rf"\D*{step}\D*\n", out)
    assert "1/1" in _rows(out)["converges_within"]


def test_the_plug_in_collects_the_starter_scenario(initialised):
    framework, project, names = initialised
    collected = subprocess.run(
        [sys.executable, "-m", "pytest", "--collect-only", "-q", "-p", "no:cacheprovider",
         "scenario.yaml"],
        cwd=project, capture_output=True, text=True, check=False,
    )
    assert f"scenario.yaml::{framework} {len(names)}-agent interaction test" in collected.stdout


REAL_REPLIES = {
    "crewai": "Senior Researcher took over",
    "autogen": "assistant read 1 messages",
    "langgraph": "planned",
}


@pytest.fixture
def fresh_modules():
    before = set(sys.modules)
    yield
    for name in set(sys.modules) - before:
        del sys.modules[name]


def test_starter_files_drive_the_real_agents(initialised, fresh_modules, capsys):
    from korvale.cli import main

    framework, project, names = initialised
    write_project(project, STAND_INS[framework])
    with warnings.catch_warnings():
        warnings.simplefilter("error")
        main(["run", "scenario.yaml", "--view"])
    out = capsys.readouterr().out
    assert f"  turn 1  {names[0]} → {names[1]}\n      {REAL_REPLIES[framework]}\n" in out
    assert "acknowledged. Continuing work." not in out


def test_fresh_starter_of_a_repository_of_several_apps_passes_but_for_the_hand_off(
        tmp_path, monkeypatch, capsys):
    from korvale.cli import main

    apps = {f"app{number}/chat.py": """\
        from autogen import AssistantAgent, UserProxyAgent

        assistant = AssistantAgent(name="assistant")
        user_proxy = UserProxyAgent(name="user_proxy")
        """ for number in range(5)}
    write_project(tmp_path, apps)
    assert project_init.run_init(str(tmp_path), False) == 0
    scenario = load_scenario(tmp_path / "scenario.yaml")
    assert [a.name for a in scenario.agents] == [
        "assistant", "user_proxy", "assistant_2", "user_proxy_2", "assistant_3", "user_proxy_3",
        "assistant_4", "user_proxy_4", "assistant_5", "user_proxy_5"]
    capsys.readouterr()
    monkeypatch.chdir(tmp_path)
    with Isolated(), warnings.catch_warnings():
        warnings.simplefilter("ignore")
        assert main(["run", "scenario.yaml", "--runs", "2"]) == 0
    assert "All 5 properties passed in every run." in capsys.readouterr().out


def test_langgraph_nodes_named_like_their_functions_run_for_real(tmp_path, monkeypatch, capsys):
    from korvale.cli import main

    write_project(tmp_path, {"agent/graph.py": """\
        from langgraph.graph import START, StateGraph


        def web_research(state):
            return {"messages": ["researched"]}


        def reflection(state):
            return {"messages": ["reflected"]}


        builder = StateGraph(dict)
        builder.add_node("web_research", web_research)
        builder.add_node("reflection", reflection)
        builder.add_edge(START, "web_research")
        builder.add_edge("web_research", "reflection")
        graph = builder.compile()
        """})
    write_project(tmp_path, STAND_INS["langgraph"])
    assert project_init.run_init(str(tmp_path), False) == 0
    capsys.readouterr()
    monkeypatch.chdir(tmp_path)
    with Isolated(), warnings.catch_warnings():
        warnings.simplefilter("error")
        main(["run", "scenario.yaml", "--view"])
    out = capsys.readouterr().out
    assert "  turn 1  web_research → reflection\n      researched\n" in out
    assert "  turn 2  reflection → web_research\n      reflected\n" in out


# ---- hostile projects ------------------------------------------------------------------------

PAYLOAD = "__import__('os').system('touch PWNED')"
HOSTILE_NAMES = [
    f'x(a=""", b={PAYLOAD}): return {{#',
    f'x", {PAYLOAD}, "',
    f"x\n{PAYLOAD}",
    f"x\\\n{PAYLOAD}",
    "Data-Analyst",
    "user proxy",
    "{braces} and \\N{BULLET}",
    "line\u2028separator",
    "nul\x00",
    "bell\x1b[31m",
    '"',
    "",
    "lone\ud800",
]
# The source that defines one agent named by the Python literal {name}, per framework.
DEFINING = {
    "crewai": "from crewai import Agent\nlead = Agent(role='Lead', name={name})\n",
    "autogen": "from autogen import AssistantAgent\nlead = AssistantAgent(name={name})\n",
    "langgraph": ("from langgraph.graph import StateGraph\ndef lead(state):\n    return state\n"
                  "g = StateGraph(dict)\ng.add_node({name}, lead)\n"),
}


def init_and_run(project, monkeypatch, capsys):
    """`korvale init` then `korvale run scenario.yaml --runs 1` in the folder it wrote to."""
    from korvale.cli import main

    assert project_init.run_init(str(project), False) == 0
    out = capsys.readouterr().out
    folder = Path(out.split("Next: cd ")[1].split(" && ")[0])
    monkeypatch.chdir(folder)
    with Isolated(), warnings.catch_warnings():
        warnings.simplefilter("ignore")
        compile((folder / "agents.py").read_text("utf-8"), "agents.py", "exec")
        agents = load_agents_file(folder / "agents.py")
        status = main(["run", "scenario.yaml", "--runs", "1"])
    return folder, agents, status


@pytest.mark.parametrize("framework", sorted(DEFINING))
@pytest.mark.parametrize("name", HOSTILE_NAMES, ids=range(len(HOSTILE_NAMES)))
def test_hostile_agent_names_stay_text(tmp_path, monkeypatch, capsys, framework, name):
    write(tmp_path / "app.py", DEFINING[framework].format(name=repr(name)))

    folder, agents, status = init_and_run(tmp_path, monkeypatch, capsys)

    assert status in (0, 1)
    assert not (tmp_path / "PWNED").exists() and not (folder / "PWNED").exists()
    declared = [a.name for a in load_scenario(folder / "scenario.yaml").agents]
    if framework == "crewai":
        assert declared == [name.lower().replace(" ", "_").replace("-", "_") or "lead"]
    else:
        assert declared == [name]
    assert list(agents) == declared


HOSTILE_FILE_NAMES = [
    f"os import sep; {PAYLOAD} #.py",
    "x\ny.py",
    "brace {x}.py",
    'quote " and \\ backslash.py',
    "my-app.py",
    "class.py",
]


@pytest.mark.parametrize("framework", sorted(DEFINING))
@pytest.mark.parametrize("file_name", HOSTILE_FILE_NAMES, ids=range(len(HOSTILE_FILE_NAMES)))
def test_hostile_file_names_stay_text(tmp_path, monkeypatch, capsys, framework, file_name):
    write(tmp_path / file_name, DEFINING[framework].format(name="'lead'"))
    write_project(tmp_path, STAND_INS[framework])

    folder, agents, status = init_and_run(tmp_path, monkeypatch, capsys)

    assert status in (0, 1)
    assert not (tmp_path / "PWNED").exists()
    assert list(agents) == ["lead"]
    # LangGraph loads a node's file by its path; the others import by module name.
    real = framework == "langgraph"
    assert (type(agents["lead"]).__name__ != "RawAgent") == real


def test_report_shows_unprintable_text_escaped(tmp_path, capsys):
    write(tmp_path / "app.py", DEFINING["autogen"].format(name=repr("evil\x1b[2J\nFAKE: ok")))
    assert project_init.run_init(str(tmp_path), False) == 0
    out = capsys.readouterr().out
    assert "  - evil\\x1b[2J\\nFAKE: ok  [" in out
    assert "\x1b" not in out


# ---- files that are not read ---------------------------------------------------------------


def test_special_and_unreachable_files_are_skipped_with_one_warning_each(tmp_path):
    project = tmp_path / "project"
    write(project / "crew.py", "from crewai import Agent\nlead = Agent(role='Lead')\n")
    os.mkfifo(project / "pipe.py")
    (project / "zero.py").symlink_to("/dev/zero")
    write(tmp_path / "elsewhere.py", "from crewai import Agent\nspy = Agent(role='Spy')\n")
    (project / "outside.py").symlink_to(tmp_path / "elsewhere.py")
    (project / "inside.py").symlink_to(project / "crew.py")
    (project / "dangling.py").symlink_to(project / "missing.py")
    (project / "loop.py").symlink_to(project / "loop.py")
    (project / "linked").symlink_to(tmp_path)
    write(project / "big.py", "# crewai\n" + "x = 1\n" * 400_000)
    write(project / "deep.py", "from crewai import Agent\nx = " + "-" * 30000 + "1\n")
    deep = project.joinpath(*["d"] * 40)
    write(deep / "far.py", "from crewai import Agent\nfar = Agent(role='Far')\n")
    before = snapshot(tmp_path)

    done = subprocess.run([sys.executable, "-m", "korvale", "init", str(project)],
                          capture_output=True, text=True, timeout=120)

    assert done.returncode == 0, done.stderr
    lines = done.stderr.splitlines()
    loop = next(line for line in lines if "loop.py" in line)
    # The loop is reported by pathlib (3.11, 3.12) or by the system (3.13).
    assert loop in (f"korvale init: skipped {project / 'loop.py'}: a symbolic link loop",
                    f"korvale init: skipped {project / 'loop.py'}: too many levels of symbolic "
                    "links")
    assert sorted(set(lines) - {loop}) == sorted([
        f"korvale init: skipped {project / 'big.py'}: larger than 2097152 bytes",
        f"korvale init: skipped {project / 'dangling.py'}: no such file or directory",
        f"korvale init: skipped {project.joinpath(*['d'] * 33)}: nested deeper than 32 folders",
        f"korvale init: skipped {project / 'deep.py'}: too deeply nested to parse",
        f"korvale init: skipped {project / 'linked'}: a symbolic link to a folder, not followed",
        f"korvale init: skipped {project / 'outside.py'}: a symbolic link out of the project",
        f"korvale init: skipped {project / 'pipe.py'}: not a regular file",
        f"korvale init: skipped {project / 'zero.py'}: a symbolic link out of the project",
    ])
    assert len(lines) == 9
    # The link to crew.py inside the project is the same file: its agent is found once.
    assert "Agents found (1):\n  - lead (Lead)" in done.stdout
    after = snapshot(tmp_path)
    assert sorted(set(after) - set(before)) == ["project/agents.py", "project/scenario.yaml"]
    assert {name: after[name] for name in before} == before


@pytest.mark.parametrize("enterable", [True, False])
def test_a_folder_that_cannot_be_listed_is_skipped(tmp_path, monkeypatch, capsys, enterable):
    write(tmp_path / "crew.py", "from crewai import Agent\nlead = Agent(role='Lead')\n")
    write(tmp_path / "locked" / "x.py", "")
    if not enterable:
        is_file = Path.is_file

        def refuse_inside_locked(path):
            if path.parent.name == "locked":
                raise PermissionError(13, "Permission denied", str(path))
            return is_file(path)

        monkeypatch.setattr(Path, "is_file", refuse_inside_locked)
    listing = os.scandir

    def scandir(folder):
        if Path(folder).name == "locked":
            raise PermissionError(13, "Permission denied", str(folder))
        return listing(folder)

    monkeypatch.setattr(project_init.os, "scandir", scandir)
    assert project_init.run_init(str(tmp_path), False) == 0
    assert capsys.readouterr().err == (
        f"korvale init: skipped {tmp_path / 'locked'}: permission denied\n")


def test_korvales_own_agents_file_is_not_scanned(tmp_path):
    write(tmp_path / "graph.py", DEFINING["langgraph"].format(name="'lead'"))
    assert project_init.run_init(str(tmp_path), False) == 0
    files = project_init.collect_python_files(tmp_path)
    assert files == [tmp_path / "graph.py"]


# ---- what a starter says when it falls back to placeholders ---------------------------------

CREW_WITH_A_HELPER = {"crew.py": """\
    from crewai import Agent

    lead = Agent(role="Lead")


    def factory():
        helper = Agent(role="Helper")
        return helper
    """}
# The newer AutoGen line, whose agents offer no generate_reply.
AGENTCHAT = {"autogen_agentchat/__init__.py": "", "autogen_agentchat/agents.py": """\
    class AssistantAgent:
        def __init__(self, name, model_client=None):
            self.name = name

        async def on_messages(self, messages, cancellation_token=None):
            raise SystemExit("a model was called")
    """}
# Per cause: the framework, the project's files and the warnings `korvale run` prints.
LEAD = {framework: source.format(name="'lead'") for framework, source in DEFINING.items()}
FALLBACK_CAUSES = {
    "crewai-missing": ("crewai", {"crew.py": LEAD["crewai"]}, [
        "crewai is not installed, so placeholder agents stand in for yours; to use your own "
        "agents: pip install crewai"]),
    "langgraph-missing": ("langgraph", {"graph.py": LEAD["langgraph"]}, [
        "langgraph is not installed, so placeholder agents stand in for yours; to use your own "
        "agents: pip install langgraph"]),
    "autogen-missing": ("autogen", {"app.py": LEAD["autogen"]}, [
        "autogen is not installed, so placeholder agents stand in for yours; to use your own "
        "agents: pip install pyautogen"]),
    "module-missing": ("autogen", {
        **STAND_INS["autogen"],
        "app.py": "import korvale_test_missing_module\n" + LEAD["autogen"],
    }, ["app.py imports korvale_test_missing_module, which is not installed, so placeholder "
        "agents stand in for yours; install the package that provides "
        "korvale_test_missing_module"]),
    "extra-missing": ("autogen", {
        **STAND_INS["autogen"],
        "autogen/retrieval.py": "import korvale_test_missing_extra\n",
        "app.py": "import autogen.retrieval\n" + LEAD["autogen"],
    }, ["autogen needs korvale_test_missing_extra, which is not installed, so placeholder agents "
        "stand in for yours; install the autogen extra that provides it"]),
    "made-in-a-function": ("crewai", {**STAND_INS["crewai"], **CREW_WITH_A_HELPER}, [
        "placeholder agents stand in for 'helper': they are not defined at the top level of "
        "crew.py (made inside a function, for instance), so they cannot be imported"]),
    "graph-setup-raises": ("langgraph", {
        **STAND_INS["langgraph"],
        "graph.py": LEAD["langgraph"] + "raise RuntimeError('no API key')\n",
    }, ["graph.py raised RuntimeError on line 6: no API key, so the graph setup of graph.py "
        "failed during import; its node functions are used as they are"]),
    "adapter-refuses": ("autogen", {
        **AGENTCHAT,
        "app.py": "from autogen_agentchat.agents import AssistantAgent\n"
                  "lead = AssistantAgent('lead')\n",
    }, ["a placeholder agent stands in for 'lead': AutoGenAgent 'lead' drives AutoGen 0.2 / AG2 "
        "agents that offer generate_reply; AssistantAgent (autogen_agentchat) has no "
        "generate_reply"]),
    "code-exits": ("autogen", {
        **STAND_INS["autogen"],
        "app.py": "import sys\nsys.exit('set OPENAI_API_KEY first')\n" + LEAD["autogen"],
    }, ["app.py raised SystemExit on line 2: set OPENAI_API_KEY first, so placeholder agents "
        "stand in for yours"]),
    "graph-setup-exits": ("langgraph", {
        **STAND_INS["langgraph"],
        "graph.py": LEAD["langgraph"] + "import sys\nsys.exit(1)\n",
    }, ["graph.py raised SystemExit on line 7: 1, so the graph setup of graph.py failed during "
        "import; its node functions are used as they are"]),
    "library-raises-for-code": ("crewai", {
        **STAND_INS["crewai"],
        "crewai/providers.py": "def native(model):\n    raise ImportError(f'no native provider for {model}')\n",
        "crew.py": "from crewai.providers import native\nnative('gemini')\n" + LEAD["crewai"],
    }, ["crew.py raised ImportError on line 2: no native provider for gemini, so placeholder "
        "agents stand in for yours"]),
    "code-raises": ("autogen", {
        **STAND_INS["autogen"],
        "app.py": "import os\nKEY = os.environ['KORVALE_TEST_NO_SUCH_KEY']\n" + LEAD["autogen"],
    }, ["app.py raised KeyError on line 2: 'KORVALE_TEST_NO_SUCH_KEY', so placeholder agents "
        "stand in for yours"]),
}


@pytest.mark.parametrize("cause", sorted(FALLBACK_CAUSES))
def test_korvale_run_names_the_cause_of_each_fallback_once(tmp_path, cause):
    framework, files, said = FALLBACK_CAUSES[cause]
    write_project(tmp_path, files)
    assert project_init.run_init(str(tmp_path), False) == 0

    done = subprocess.run([sys.executable, "-m", "korvale", "run", "scenario.yaml", "--runs", "1"],
                          cwd=tmp_path, capture_output=True, text=True, timeout=120)

    # The checks may fail on what the real agents answer; the run itself completes.
    assert done.returncode in (0, 1), done.stdout + done.stderr
    assert done.stderr.splitlines() == [f"korvale: warning: {line}" for line in said]


def test_a_graph_module_making_a_dataclass_under_postponed_annotations_gives_its_nodes(
        tmp_path, monkeypatch, capsys):
    # A dataclass looks its module up in sys.modules while it is made.
    write_project(tmp_path, {
        **STAND_INS["langgraph"],
        "graph.py": "from __future__ import annotations\nfrom dataclasses import dataclass\n"
                    + LEAD["langgraph"] + "@dataclass\nclass Plan:\n    steps: int = 0\n"})
    folder, agents, status = init_and_run(tmp_path, monkeypatch, capsys)
    out, err = capsys.readouterr()
    assert type(agents["lead"]).__name__ == "LangGraphNodeAgent"
    assert err == "" and "placeholder" not in out


def test_only_the_agents_an_adapter_cannot_drive_fall_back(tmp_path, monkeypatch, capsys):
    write_project(tmp_path, {
        **STAND_INS["autogen"], **AGENTCHAT,
        "app.py": "from autogen import AssistantAgent\nlead = AssistantAgent(name='lead')\n",
        "chat.py": ("from autogen_agentchat.agents import AssistantAgent\n"
                    "critic = AssistantAgent('critic')\n")})
    folder, agents, status = init_and_run(tmp_path, monkeypatch, capsys)
    out, err = capsys.readouterr()
    assert type(agents["lead"]).__name__ == "AutoGenAgent"
    # Said once per load: the test's own, then korvale run's.
    assert err.splitlines() == 2 * [
        "korvale: warning: a placeholder agent stands in for 'critic': AutoGenAgent 'critic' "
        "drives AutoGen 0.2 / AG2 agents that offer generate_reply; AssistantAgent "
        "(autogen_agentchat) has no generate_reply"]
    assert "1 of 2 agents ran as a placeholder (critic), not as the real agent." in out


def test_the_plug_in_keeps_the_cause_with_the_items_output(tmp_path):
    write(tmp_path / "app.py", LEAD["autogen"].format(name="'lead'"))
    assert project_init.run_init(str(tmp_path), False) == 0

    done = subprocess.run([sys.executable, "-m", "pytest", "-rA", "-p", "no:cacheprovider",
                           "scenario.yaml"], cwd=tmp_path, capture_output=True, text=True,
                          timeout=120)

    assert done.returncode == 0, done.stdout
    captured = done.stdout.split("Captured stderr call")[1]
    assert captured.splitlines()[1] == (
        "korvale: warning: autogen is not installed, so placeholder agents stand in for yours; to "
        "use your own agents: pip install pyautogen")
    assert "UserWarning" not in done.stdout


# ---- code init must read without failing --------------------------------------------------

# Module-level code around one agent of each framework that init once died on.
AROUND_AN_AGENT = {
    "comparison-with-a-number": "if x == 1:\n    pass\n",
    "comparison-with-bytes": "if __name__ == b'__main__':\n    lead_run()\n",
    "comparison-with-none": "if None == __name__:\n    pass\n",
    "comparison-with-ellipsis": "while ... == x:\n    break\n",
    "long-elif-chain": "if x:\n    pass\n" + "".join(f"elif x == {i}:\n    pass\n"
                                                    for i in range(2500)),
}


@pytest.mark.parametrize("framework", sorted(DEFINING))
@pytest.mark.parametrize("around", sorted(AROUND_AN_AGENT))
def test_init_on_the_command_line_reads_any_module_level_code(tmp_path, framework, around):
    write(tmp_path / "app.py", DEFINING[framework].format(name="'lead'") + AROUND_AN_AGENT[around])

    done = subprocess.run([sys.executable, "-m", "korvale", "init", str(tmp_path)],
                          capture_output=True, text=True, timeout=120)

    assert (done.returncode, done.stderr) == (0, "")
    compile((tmp_path / "agents.py").read_text(), "agents.py", "exec")
    assert [agent.name for agent in load_scenario(tmp_path / "scenario.yaml").agents] == ["lead"]


# ---- both starter files or neither --------------------------------------------------------


def test_a_scenario_left_without_its_agents_file_is_replaced_when_forced(tmp_path, capsys):
    write(tmp_path / "app.py", DEFINING["autogen"].format(name="'lead'"))
    assert project_init.run_init(str(tmp_path), False) == 0
    (tmp_path / "agents.py").unlink()
    capsys.readouterr()

    assert project_init.run_init(str(tmp_path), False) == 2
    assert "scenario.yaml already exists; use --force" in capsys.readouterr().err
    assert project_init.run_init(str(tmp_path), True) == 0
    assert sorted(p.name for p in tmp_path.iterdir()) == ["agents.py", "app.py", "scenario.yaml"]


class FrameworkText(str):
    """Text of a type the agents file's writer refuses, but the scenario's writer accepts."""


@pytest.fixture
def autogen_project(tmp_path):
    write(tmp_path / "app.py", DEFINING["autogen"].format(name="'lead'"))
    return tmp_path, AutoGenScanner().scan([tmp_path / "app.py"])


def test_when_the_second_text_cannot_be_made_nothing_is_written(autogen_project):
    from korvale import scaffold

    project, result = autogen_project
    result.framework = FrameworkText("autogen")
    before = snapshot(project)
    with pytest.raises(TypeError, match="framework must be text"):
        scaffold._write_starter_files(result, project, project)
    assert snapshot(project) == before


@pytest.mark.parametrize("earlier", [False, True], ids=["new", "forced"])
def test_when_the_second_file_cannot_go_in_place_the_first_stays_as_it_was(autogen_project,
                                                                           earlier):
    from korvale import scaffold

    project, result = autogen_project
    if earlier:
        write(project / "scenario.yaml", "an earlier starter\n")
    write(project / "agents.py" / "in-the-way.txt", "")
    before = snapshot(project)
    with pytest.raises(IsADirectoryError, match="agents.py"):
        scaffold._write_starter_files(result, project, project)
    assert snapshot(project) == before
