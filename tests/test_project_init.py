"""`korvale init`: which files are scanned, which scanner is used, what is written and said."""

import subprocess
import sys
import warnings

import pytest

import korvale.scanner
from korvale import project_init
from korvale.scanner.base import AgentInfo, EdgeInfo, FrameworkScanner, ScanResult
from korvale.scenario import load_scenario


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


def test_the_first_scanner_that_accepts_the_project_scans_it(scanners, project):
    write(project / "zz_other.py", "otherkit solo\n")
    assert project_init.run_init(str(project), False) == 0
    assert "# Detected framework: otherkit\n" in (project / "scenario.yaml").read_text()


@pytest.mark.parametrize("existing", [["scenario.yaml"], ["agents.py"], ["scenario.yaml", "agents.py"]])
def test_existing_files_are_kept_without_force(scanners, project, capsys, existing):
    for name in existing:
        write(project / name, "mine\n")

    assert project_init.run_init(str(project), False) == 2

    err = capsys.readouterr().err
    names = " and ".join(str(project / name) for name in existing)
    verb = "exists" if len(existing) == 1 else "exist"
    assert err == f"korvale init: {names} already {verb}; use --force to overwrite.\n"
    assert all((project / name).read_text() == "mine\n" for name in existing)
    assert scanners == []


def test_force_replaces_existing_files(scanners, project):
    write(project / "scenario.yaml", "mine\n")
    write(project / "agents.py", "mine\n")
    assert project_init.run_init(str(project), True) == 0
    assert (project / "scenario.yaml").read_text().startswith("# ====")
    assert (project / "agents.py").read_text().startswith("# ====")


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


def test_write_error_is_reported(scanners, project, capsys):
    (project / "agents.py").mkdir()
    assert project_init.run_init(str(project), True) == 2
    err = capsys.readouterr().err
    assert err.startswith(f"korvale init: cannot write into {project}: [Errno 21]")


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


def test_starter_files_fall_back_to_placeholders_without_the_framework(initialised, capsys):
    from korvale.cli import main

    framework, project, names = initialised
    with warnings.catch_warnings(record=True) as caught:
        warnings.simplefilter("always")
        status = main(["run", "scenario.yaml", "--runs", "2"])
    out = capsys.readouterr().out
    said = [str(warning.message).split(" (")[0] for warning in caught]
    expected = ["Could not import real agents"]
    if framework == "langgraph":
        expected = ["graph.py: graph setup failed during import", "Could not import real agents"]
    assert said == expected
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
    assert f"  turn {earlier}  {names[-1]} → {names[0]}\n      {names[-1]}: step " in out
    assert "1/1" in _rows(out)["converges_within"]


def test_the_plug_in_collects_the_starter_scenario(initialised):
    framework, project, names = initialised
    collected = subprocess.run(
        [sys.executable, "-m", "pytest", "--collect-only", "-q", "-p", "no:cacheprovider",
         "scenario.yaml"],
        cwd=project, capture_output=True, text=True, check=False,
    )
    assert f"scenario.yaml::{framework} {len(names)}-agent interaction test" in collected.stdout


# Small stand-ins for the frameworks, written into the project so that its code imports.
STAND_INS = {
    "crewai": {"crewai.py": """\
class Agent:
    def __init__(self, role="", goal="", backstory=""):
        self.role = role

    def kickoff(self, work):
        return f"{self.role} took over"


class Crew:
    def __init__(self, agents, tasks):
        self.agents = agents
"""},
    "autogen": {"autogen.py": """\
class ConversableAgent:
    def __init__(self, name, system_message=""):
        self.name = name

    def generate_reply(self, messages=None, sender=None):
        return {"role": "assistant", "content": f"{self.name} read {len(messages)} messages"}


AssistantAgent = UserProxyAgent = ConversableAgent


class GroupChat:
    def __init__(self, agents, messages):
        self.agents = agents


class GroupChatManager:
    def __init__(self, groupchat):
        self.groupchat = groupchat
"""},
    "langgraph": {"langgraph/__init__.py": "", "langgraph/graph.py": """\
START, END = "__start__", "__end__"


class StateGraph:
    def __init__(self, schema):
        self.nodes = {}

    def add_node(self, name, action):
        self.nodes[name] = action

    def add_edge(self, source, target):
        pass

    def compile(self):
        return self
"""},
}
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
    for relative, source in STAND_INS[framework].items():
        write(project / relative, source)
    with warnings.catch_warnings():
        warnings.simplefilter("error")
        main(["run", "scenario.yaml", "--view"])
    out = capsys.readouterr().out
    assert f"  turn 1  {names[0]} → {names[1]}\n      {REAL_REPLIES[framework]}\n" in out
    assert "acknowledged. Continuing work." not in out
