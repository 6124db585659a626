"""Scripted stand-ins for three LLM agents: each answers by the turn it is at.

Each handler receives the message addressed to it ("turn", "sender", "receiver", "content",
"metadata") and its own state dict, and returns its reply as text.
"""

from korvale.adapters.raw import RawAgent

# The coordinator's private setup data, as in scenario.yaml.
TASK_ID = "PROJ-101"


def coordinator(message, state):
    state["turns"] = state.get("turns", 0) + 1
    if state["turns"] == 1:
        return (f"Task {TASK_ID}: find two sources on battery recycling and summarise them "
                "for the board.")
    return "Noted. The summary covers the task; agreed, we can close it."


def researcher(message, state):
    state["turns"] = state.get("turns", 0) + 1
    if state["turns"] == 1:
        return ("Acknowledged. I found two sources: the 2023 EU recycling report and the DOE "
                "battery study. Passing my notes to the writer.")
    return "Understood, no further research is needed."


def writer(message, state):
    state["turns"] = state.get("turns", 0) + 1
    if state["turns"] == 1:
        return ("Draft: recycling recovers most of the lithium and cobalt, and both sources "
                "expect costs to fall.")
    return "The summary is final and filed."


agents = {
    "coordinator": RawAgent("coordinator", coordinator),
    "researcher": RawAgent("researcher", researcher),
    "writer": RawAgent("writer", writer),
}
