"""Helpers for the tests of `korvale init` and its starter files: golden files, small projects
written into a temporary folder, stand-ins for the three frameworks, and loading a generated
agents file the way `korvale run` does."""

from __future__ import annotations

import importlib.util
import os
import sys
import warnings
from pathlib import Path
from textwrap import dedent

GOLDEN = Path(__file__).parent / "golden"


def assert_golden(name: str, text: str) -> None:
    """`text` must equal the golden file `name` byte for byte. With KORVALE_UPDATE_GOLDEN=1 the
    file is rewritten instead (read the diff before committing it)."""
    path = GOLDEN / name
    if os.environ.get("KORVALE_UPDATE_GOLDEN") == "1":
        path.parent.mkdir(parents=True, exist_ok=True)
        path.write_bytes(text.encode("utf-8"))
    assert text == path.read_bytes().decode("utf-8"), f"differs from tests/golden/{name}"


def write_project(root: Path, files: dict[str, str | bytes]) -> Path:
    """Writes each file (dedented text or raw bytes) below `root`; returns `root`."""
    for relative, source in files.items():
        path = root / relative
        path.parent.mkdir(parents=True, exist_ok=True)
        if isinstance(source, bytes):
            path.write_bytes(source)
        else:
            path.write_text(dedent(source), encoding="utf-8")
    return root


# Small stand-ins for the frameworks, written into a project so that its code imports.
STAND_INS = {
    "crewai": {"crewai/__init__.py": """\
        class Agent:
            def __init__(self, role="", goal="", backstory="", name=None):
                self.role = role

            def kickoff(self, work):
                return f"{self.role} took over"


        class Crew:
            def __init__(self, agents, tasks):
                self.agents = agents
        """},
    "autogen": {"autogen/__init__.py": """\
        class ConversableAgent:
            def __init__(self, name, system_message="", **config):
                self.name = name

            def generate_reply(self, messages=None, sender=None):
                content = f"{self.name} read {len(messages)} messages"
                return {"role": "assistant", "content": content}

            def initiate_chat(self, other, message=""):
                raise SystemExit("a chat was started")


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

            def add_node(self, name, action=None):
                self.nodes[name] = action

            def add_edge(self, source, target):
                pass

            def compile(self):
                return self

            def invoke(self, state):
                raise SystemExit("a graph run was started")
        """},
}


def load_agents_file(path: Path, quiet: bool = True) -> dict:
    """The `agents` mapping of a generated agents file, loaded as `korvale run` loads it, its
    warnings silenced when `quiet`; the caller restores sys.path and sys.modules (`Isolated`)."""
    spec = importlib.util.spec_from_file_location("_korvale_agents", path)
    module = importlib.util.module_from_spec(spec)
    with warnings.catch_warnings():
        if quiet:
            warnings.simplefilter("ignore")
        spec.loader.exec_module(module)
    return module.agents


class Isolated:
    """Restores sys.path and drops modules imported meanwhile (the project's and the
    stand-ins'), so that one test's project never serves another's imports."""

    def __enter__(self):
        self.path = list(sys.path)
        self.modules = set(sys.modules)
        return self

    def __exit__(self, *exc_info):
        sys.path[:] = self.path
        for name in set(sys.modules) - self.modules:
            del sys.modules[name]
