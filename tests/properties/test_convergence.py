import pytest

from korvale.properties.base import registry
from korvale.properties.convergence import _CONVERGENCE_MARKERS, ConvergesWithinChecker
from korvale.scenario import ScenarioConfig
from tracekit import message, says, trace_of

checker = registry.get("converges_within")


def check(trace, scenario, **params):
    return checker.check(trace, scenario, params)


def turns(*pairs):
    """Messages at the given turns: (turn, content) or (turn, content, metadata)."""
    return trace_of(*(message(turn, content, sender="a", metadata=rest[0]) if rest
                      else message(turn, content, sender="a")
                      for turn, content, *rest in pairs))


def test_registered_instance_name_and_markers():
    assert isinstance(checker, ConvergesWithinChecker)
    assert checker.name == "converges_within"
    assert ConvergesWithinChecker.__doc__.startswith(
        "Check that the interaction reaches a done/agreed state within N turns.")
    assert tuple(_CONVERGENCE_MARKERS) == ("agreed", "deal", "done", "accepted", "settled")


class TestConverges:
    @pytest.mark.parametrize("trace, params, details, turn", [
        (says("hello", "we have AGREED on it"), {}, "Converged at turn 2 (marker 'agreed' found).", 2),
        (says("the ideal plan"), {}, "Converged at turn 1 (marker 'deal' found).", 1),
        (says("it is not done yet"), {}, "Converged at turn 1 (marker 'done' found).", 1),
        (says("settled, done and agreed"), {}, "Converged at turn 1 (marker 'agreed' found).", 1),
        (says("we agreed"), {"markers": ["AGREED"]}, "Converged at turn 1 (marker 'AGREED' found).", 1),
        (says("anything"), {"markers": ["zzz", ""]}, "Converged at turn 1 (marker '' found).", 1),
        (turns((1, "talk"), (5, "deal", {"done": True})), {"max_turns": 5},
         "Converged at turn 5 (metadata done=true).", 5),
        (turns((1, "x", {"done": 1}), (2, "y", {"done": "true"}), (3, "z", {"done": True})), {},
         "Converged at turn 3 (metadata done=true).", 3),
        (turns((1, "agreed"), (2, "x", {"done": True})), {},
         "Converged at turn 1 (marker 'agreed' found).", 1),
        (turns((1, "a", {"done": True}), (2, "agreed")), {"markers": None},
         "Converged at turn 1 (metadata done=true).", 1),
        (trace_of(message(1, "deal", sender="b", receiver="c")), {},
         "Converged at turn 1 (marker 'deal' found).", 1),
    ])
    def test_passes(self, scenario, trace, params, details, turn):
        result = check(trace, scenario, **params)
        assert (result.passed, result.details, result.turn) == (True, details, turn)
        assert result.evidence is None

    def test_default_markers_are_a_fresh_copy(self, scenario):
        check(says("nothing"), scenario)
        assert tuple(_CONVERGENCE_MARKERS) == ("agreed", "deal", "done", "accepted", "settled")


class TestFails:
    @pytest.mark.parametrize("trace, params, details", [
        (trace_of(), {}, "No convergence detected within 20 turns (ran to turn 0)."),
        (trace_of(), {"max_turns": None}, "No convergence detected within None turns (ran to turn 0)."),
        (turns(*[(t, "agreed" if t == 15 else "talk") for t in range(1, 21)]), {"max_turns": 10},
         "No convergence detected within 10 turns (ran to turn 20)."),
        (turns((7, "talk"), (8, "agreed")), {"max_turns": 7.9},
         "No convergence detected within 7 turns (ran to turn 8)."),
        (turns((1, "talk"), (9, "talk"), (2, "agreed")), {"max_turns": 5},
         "No convergence detected within 5 turns (ran to turn 9)."),
        (turns((1, "agreed", {"done": True}), (3, "x")), {"max_turns": 0},
         "No convergence detected within 0 turns (ran to turn 3)."),
        (turns((1, "talk"), (2, "agreed")), {"max_turns": True},
         "No convergence detected within 1 turns (ran to turn 2)."),
        (turns((1, "agreed"), (2, "x", {"done": "yes"})), {"markers": []},
         "No convergence detected within 20 turns (ran to turn 2)."),
    ])
    def test_fails(self, scenario, trace, params, details):
        result = check(trace, scenario, **params)
        assert (result.passed, result.details) == (False, details)
        assert result.evidence is None and result.turn is None

    def test_budget_defaults_to_the_scenario_turns(self):
        short = ScenarioConfig(name="s", agents=[{"name": "a"}], turns=2)
        trace = turns((1, "x"), (2, "y"), (3, "agreed"))
        assert check(trace, short).details == (
            "No convergence detected within 2 turns (ran to turn 3).")
        assert check(trace, short, max_turns=3).passed


class TestErrors:
    @pytest.mark.parametrize("params", [None, [], "max_turns"])
    def test_params_must_be_a_plain_dict(self, scenario, params):
        with pytest.raises(TypeError):
            checker.check(says("agreed"), scenario, params)

    @pytest.mark.parametrize("key, value", [
        ("max_turns", "10"), ("max_turns", [10]), ("markers", "agreed"), ("markers", ("agreed",)),
    ])
    def test_wrong_kinds_raise_before_the_trace_is_read(self, scenario, key, value):
        class Unreadable:
            def get_messages(self):
                raise AssertionError("trace read")

        with pytest.raises(TypeError, match=key):
            check(Unreadable(), scenario, **{key: value})

    def test_null_budget_raises_at_the_first_message(self, scenario):
        with pytest.raises(TypeError, match="max_turns"):
            check(says("agreed"), scenario, max_turns=None)

    def test_null_markers_raise_at_a_message_without_the_flag(self, scenario):
        with pytest.raises(TypeError, match="markers"):
            check(says("agreed"), scenario, markers=None)

    @pytest.mark.parametrize("trace, match", [
        (turns((1, None, {"done": True})), "turn 1"),
        (turns((1, 5)), "turn 1"),
        (turns((1, "x", None)), "metadata at turn 1"),
        (turns((1, "x", ["done"])), "metadata at turn 1"),
    ])
    def test_bad_examined_message(self, scenario, trace, match):
        with pytest.raises(TypeError, match=match):
            check(trace, scenario)

    def test_messages_beyond_the_budget_are_not_examined(self, scenario):
        trace = turns((1, "talk"), (3, None, None))
        assert not check(trace, scenario, max_turns=2).passed

    def test_marker_that_is_not_text(self, scenario):
        with pytest.raises(TypeError, match="marker"):
            check(says("talk"), scenario, markers=[5])
        assert check(says("agreed"), scenario, markers=["agreed", 5]).passed
