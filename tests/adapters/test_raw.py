import pytest

from korvale.adapters.raw import RawAgent


def remember(message, state):
    state.setdefault("heard", []).append(message["content"])
    return f"heard {len(state['heard'])}"


def test_step_passes_message_and_own_state_to_the_handler():
    agent = RawAgent("scribe", remember, {"heard": ["before"]})
    assert agent.step({"content": "one"}) == "heard 2"
    assert agent.state == {"heard": ["before", "one"]}


def test_reset_restores_a_fresh_copy_of_the_initial_state():
    initial = {"heard": ["before"]}
    agent = RawAgent("scribe", remember, initial)
    initial["heard"].append("changed by the caller later")
    agent.step({"content": "one"})
    agent.reset()
    assert agent.state == {"heard": ["before"]}
    agent.step({"content": "two"})
    agent.reset()
    assert agent.state == {"heard": ["before"]}


def test_without_initial_state_the_handler_gets_an_empty_dict():
    agent = RawAgent("scribe", remember)
    agent.step({"content": "one"})
    agent.reset()
    assert agent.state == {}


@pytest.mark.parametrize("name, handler, initial, message", [
    (7, remember, None, "RawAgent name must be text, got int"),
    ("x", "not callable", None, "RawAgent 'x' drives handler functions, called with the message and the agent's "
     "state; str is not callable"),
    ("x", remember, ["a"], "RawAgent 'x': initial_state must be a dict or None, got list"),
])
def test_bad_arguments(name, handler, initial, message):
    with pytest.raises(TypeError, match=f"^{message}$"):
        RawAgent(name, handler, initial)
