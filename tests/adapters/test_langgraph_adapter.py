"""LangGraphNodeAgent drives one node function with a graph state of its own."""

import sys
import types
from dataclasses import dataclass

import pytest

from korvale.adapters.langgraph import LangGraphNodeAgent


def message(content, turn=1):
    return {"turn": turn, "sender": "user", "receiver": "node", "content": content, "metadata": {}}


@dataclass
class AIMessage:
    content: object


@dataclass
class Command:
    """As LangGraph's: an update for the state and where the graph goes next."""

    update: object = None
    goto: object = ()


@pytest.fixture
def no_langchain(monkeypatch):
    # Incoming messages are then plain role/content dicts.
    monkeypatch.setitem(sys.modules, "langchain_core", None)
    monkeypatch.setitem(sys.modules, "langchain_core.messages", None)


@pytest.mark.parametrize(
    ("update", "text"),
    [
        ({"messages": [AIMessage("from an object")]}, "from an object"),
        ({"messages": AIMessage("a single message")}, "a single message"),
        ({"messages": [{"role": "assistant", "content": "from a dict"}]}, "from a dict"),
        ({"messages": [("ai", "from a pair")]}, "from a pair"),
        ({"messages": ["bare text"]}, "bare text"),
        ({"messages": [AIMessage(None)]}, ""),
        ({"draft": "v1"}, "{'draft': 'v1'}"),
        ({"messages": []}, "{'messages': []}"),
        ("plain text", "plain text"),
        (None, ""),
        (Command({"messages": [AIMessage("routed on")]}, goto="writer"), "routed on"),
        (Command([("messages", [AIMessage("as pairs")])], goto="writer"), "as pairs"),
        (Command({"draft": "v2"}), "{'draft': 'v2'}"),
        (Command(goto="writer"), ""),
    ],
    ids=["object", "single", "dict", "pair", "bare", "none-content", "no-messages", "empty",
         "text", "none", "command", "command-of-pairs", "command-without-messages",
         "command-that-only-routes"],
)
def test_update_becomes_text(no_langchain, update, text):
    assert LangGraphNodeAgent("node", lambda state: update).step(message("go")) == text


def test_state_keeps_the_conversation_and_the_node_updates(no_langchain):
    seen = []

    def node(state):
        seen.append([m["content"] if isinstance(m, dict) else m.content for m in state["messages"]])
        return {"messages": [AIMessage(f"reply {len(seen)}")], "count": len(seen)}

    adapter = LangGraphNodeAgent("node", node)
    adapter.step(message("one"))
    adapter.step(message("two", turn=3))
    assert seen == [["one"], ["one", "reply 1", "two"]]
    assert adapter.state["count"] == 2
    assert [m["content"] if isinstance(m, dict) else m.content
            for m in adapter.state["messages"]] == ["one", "reply 1", "two", "reply 2"]
    adapter.reset()
    assert adapter.state == {"messages": []}


@pytest.mark.parametrize("awaited", [False, True], ids=["sync", "async"])
def test_a_command_updates_the_state_as_its_update_would(no_langchain, awaited):
    from korvale.engine import SimulationEngine
    from korvale.scenario import ScenarioConfig

    def node(state):
        return Command({"messages": [AIMessage("handing over")], "stage": "review"},
                       goto="reviewer")

    async def async_node(state):
        return node(state)

    adapter = LangGraphNodeAgent("node", async_node if awaited else node)
    scenario = ScenarioConfig(name="go", agents=[{"name": "node"}], turns=1, runs=1)
    (trace,) = SimulationEngine([adapter], scenario).run()
    assert [event.data["content"] for event in trace.get_messages()] == ["handing over"]
    assert adapter.state["stage"] == "review"
    assert adapter.state["messages"][-1] == AIMessage("handing over")


def test_incoming_messages_are_langchain_messages_when_langchain_is_there(monkeypatch):
    class HumanMessage:
        def __init__(self, content):
            self.content = content

    messages = types.ModuleType("langchain_core.messages")
    messages.HumanMessage = HumanMessage
    monkeypatch.setitem(sys.modules, "langchain_core", types.ModuleType("langchain_core"))
    monkeypatch.setitem(sys.modules, "langchain_core.messages", messages)

    adapter = LangGraphNodeAgent("node", lambda state: {"messages": [AIMessage(
        "heard " + state["messages"][-1].content)]})
    assert adapter.step(message("hello")) == "heard hello"
    assert isinstance(adapter.state["messages"][0], HumanMessage)


def test_construction_errors():
    with pytest.raises(TypeError, match="LangGraphNodeAgent name must be text, got int"):
        LangGraphNodeAgent(3, lambda state: None)
    with pytest.raises(TypeError, match="^LangGraphNodeAgent 'node' drives node functions, "
                       "called with the graph state; str is not callable$"):
        LangGraphNodeAgent("node", "not a function")
