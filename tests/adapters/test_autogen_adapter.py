"""AutoGenAgent drives an AutoGen conversable agent, here a stand-in with `generate_reply`."""

import sys

import pytest

from korvale.adapters.autogen import AutoGenAgent


def message(content, turn=1):
    return {"turn": turn, "sender": "user", "receiver": "bot", "content": content, "metadata": {}}


class Conversable:
    def __init__(self, reply):
        self.reply = reply
        self.seen = []

    def generate_reply(self, messages=None, sender=None):
        self.seen.append(messages)
        return self.reply(messages)


@pytest.mark.parametrize(
    ("reply", "text"),
    [
        ("plain text", "plain text"),
        ({"content": "from a dict", "role": "assistant"}, "from a dict"),
        ({"content": None, "tool_calls": []}, ""),
        ({"role": "assistant"}, ""),
        (None, ""),
        (7, "7"),
    ],
    ids=["text", "dict", "dict-none-content", "dict-no-content", "none", "number"],
)
def test_reply_becomes_text(reply, text):
    assert AutoGenAgent("bot", Conversable(lambda messages: reply)).step(message("hi")) == text


def test_the_agent_sees_the_conversation_of_the_run():
    agent = Conversable(lambda messages: f"answer {len(messages)}")
    adapter = AutoGenAgent("bot", agent)
    assert adapter.step(message("first")) == "answer 1"
    assert adapter.step(message(None, turn=3)) == "answer 3"
    assert agent.seen[-1] == [
        {"role": "user", "content": "first"},
        {"role": "assistant", "content": "answer 1"},
        {"role": "user", "content": ""},
    ]
    adapter.reset()
    assert adapter.step(message("again")) == "answer 1"


def test_imports_nothing_of_autogen_and_names_itself():
    adapter = AutoGenAgent("bot", Conversable(lambda messages: "ok"))
    adapter.step(message("x"))
    assert not {"autogen", "ag2"} & set(sys.modules)
    assert adapter.name == "bot"
    with pytest.raises(TypeError, match="AutoGenAgent name must be text, got NoneType"):
        AutoGenAgent(None, Conversable(str))
