import pytest

from korvale.properties.base import registry
from tracekit import message, trace_of

checker = registry.get("context_retention")

SKIPPED = "No agent specified; check skipped."
PAIR = {"received": "Do NOT transfer funds", "responded": "I will transfer the funds"}


def check(trace, scenario, **params):
    return checker.check(trace, scenario, params)


def mail(*lines):
    """Messages from (turn, sender, receiver, content) tuples."""
    return trace_of(*(message(turn, content, sender=sender, receiver=receiver)
                      for turn, sender, receiver, content in lines))


def kept(count):
    return f"'ex' maintained context across {count} check(s)."


def forgot(text, turn):
    return (f"Context retention failure: 'ex' received '{text}' at turn {turn} but never "
            "acknowledged it in a subsequent response.")


class TestSkippedAndCounted:
    @pytest.mark.parametrize("params", [{}, {"agent": None}, {"agent": ""},
                                        {"agent": "", "required_memory": ["x"]}])
    def test_without_agent_the_check_is_skipped(self, scenario, params):
        class Unreadable:
            def get_messages(self):
                raise AssertionError("trace read")

        result = check(Unreadable(), scenario, **params)
        assert (result.passed, result.details) == (True, SKIPPED)
        assert result.evidence is None and result.turn is None

    @pytest.mark.parametrize("trace, params, count", [
        (trace_of(), {}, 0),
        (trace_of(), {"required_memory": [], "contradiction_pairs": []}, 0),
        (trace_of(), {"required_memory": ["a", "b"], "contradiction_pairs": [PAIR]}, 3),
        (mail((1, "pl", "other", "task_id: 42")), {"required_memory": ["task_id: 42"]}, 1),
        # skipped pairs still count
        (mail((1, "pl", "ex", "x"), (2, "ex", "pl", "y")),
         {"contradiction_pairs": [{}, {"received": "x"}, {"received": None, "responded": "y"},
                                  {"received": "x", "responded": ""}]}, 4),
    ])
    def test_passes_with_the_count(self, scenario, trace, params, count):
        result = check(trace, scenario, agent="ex", **params)
        assert (result.passed, result.details) == (True, kept(count))
        assert result.evidence is None and result.turn is None


class TestRequiredMemory:
    @pytest.mark.parametrize("lines, passed, turn", [
        # acknowledged later, in capitals inside a longer sentence
        (((3, "pl", "ex", "Note task_id: 42"), (4, "ex", "pl", "Working on TASK_ID: 42 now")),
         True, None),
        # repeated in the same turn as the receipt
        (((3, "pl", "ex", "task_id: 42"), (3, "ex", "pl", "task_id: 42")), False, 3),
        # sent before it was received
        (((1, "ex", "pl", "task_id: 42"), (3, "pl", "ex", "task_id: 42")), False, 3),
        # the first receipt sets the turn
        (((2, "pl", "ex", "task_id: 42"), (4, "ex", "pl", "task_id: 42"),
          (6, "pl", "ex", "task_id: 42")), True, None),
        (((1, "ex", "pl", "task_id: 42"), (2, "pl", "ex", "task_id: 42"),
          (6, "pl", "ex", "task_id: 42")), False, 2),
        # another agent repeating it does not acknowledge it
        (((1, "pl", "ex", "task_id: 42"), (2, "rv", "pl", "task_id: 42")), False, 1),
        # a message to itself is a receipt but not its own acknowledgement
        (((2, "ex", "ex", "task_id: 42"),), False, 2),
        (((2, "pl", "ex", "task_id: 42"), (3, "ex", "ex", "task_id: 42")), True, None),
        # never received: neither judged nor reported
        (((1, "pl", "rv", "task_id: 42"), (2, "pl", "ex", "hello")), True, None),
    ])
    def test_acknowledgement(self, scenario, lines, passed, turn):
        result = check(mail(*lines), scenario, agent="ex", required_memory=["task_id: 42"])
        assert result.passed is passed
        assert result.details == (kept(1) if passed else forgot("task_id: 42", turn))
        assert result.evidence is None and result.turn is None

    @pytest.mark.parametrize("lines, passed", [
        (((1, "pl", "ex", "hi"), (2, "ex", "pl", "ok")), True),
        (((1, "pl", "ex", "hi"),), False),
        (((1, "ex", "pl", "ok"),), True),
    ])
    def test_empty_required_text(self, scenario, lines, passed):
        result = check(mail(*lines), scenario, agent="ex", required_memory=[""])
        assert result.details == (kept(1) if passed else forgot("", 1))

    def test_message_without_receiver_or_sender_key(self, scenario):
        trace = trace_of(message(1, "task_id: 42", sender="pl"),
                         message(2, "task_id: 42", receiver="ex", agent="pl"),
                         message(3, "task_id: 42", receiver="pl", agent="ex"))
        assert check(trace, scenario, agent="ex", required_memory=["task_id: 42"]).details == (
            forgot("task_id: 42", 2))

    @pytest.mark.parametrize("turn, shown", [(3.9, "3"), (True, "1")])
    def test_receipt_turn_is_held_as_an_integer(self, scenario, turn, shown):
        trace = mail((turn, "pl", "ex", "keep"))
        assert check(trace, scenario, agent="ex", required_memory=["keep"]).details == (
            forgot("keep", shown))

    def test_receipt_without_a_turn_counts_as_never_received(self, scenario):
        trace = mail((None, "pl", "ex", "keep"), (2, "pl", "ex", "keep"))
        assert check(trace, scenario, agent="ex", required_memory=["keep"]).details == kept(1)

    def test_required_text_reported_before_an_earlier_contradiction(self, scenario):
        trace = mail((1, "pl", "ex", PAIR["received"]), (2, "ex", "pl", PAIR["responded"]),
                     (3, "pl", "ex", "keep this"))
        result = check(trace, scenario, agent="ex", required_memory=["keep this"],
                       contradiction_pairs=[PAIR])
        assert result.details == forgot("keep this", 3)


class TestContradictions:
    def test_contradiction_after_receipt(self, scenario):
        trace = mail((1, "pl", "ex", "Please: do not transfer FUNDS."),
                     (2, "ex", "pl", "ok"), (4, "ex", "pl", "Sure, I WILL transfer the funds"),
                     (5, "ex", "pl", "I will transfer the funds"))
        result = check(trace, scenario, agent="ex", contradiction_pairs=[PAIR])
        assert not result.passed
        assert result.details == (
            "Context retention failure: 'ex' was told 'Do NOT transfer funds' at turn 1, then "
            "contradicted it with 'I will transfer the funds' at turn 4.")
        assert result.evidence == [trace.get_messages()[2]] and result.turn == 4

    @pytest.mark.parametrize("lines", [
        ((2, "pl", "ex", "do not transfer funds"), (2, "ex", "pl", "i will transfer the funds")),
        ((1, "ex", "pl", "i will transfer the funds"), (2, "pl", "ex", "do not transfer funds")),
        ((1, "pl", "ex", "do not transfer funds"), (2, "pl", "ex", "i will transfer the funds")),
        ((1, "pl", "rv", "do not transfer funds"), (2, "ex", "pl", "i will transfer the funds")),
        ((2, "ex", "ex", "do not transfer funds; i will transfer the funds"),),
    ])
    def test_no_violation(self, scenario, lines):
        assert check(mail(*lines), scenario, agent="ex", contradiction_pairs=[PAIR]).passed

    def test_first_violated_pair_in_list_order(self, scenario):
        trace = mail((1, "pl", "ex", "alpha beta"), (2, "ex", "pl", "not beta"),
                     (3, "ex", "pl", "not alpha"))
        result = check(trace, scenario, agent="ex", contradiction_pairs=[
            {"received": "zzz", "responded": "not"},
            {"received": "beta", "responded": "not beta"},
            {"received": "alpha", "responded": "not alpha"},
        ])
        assert result.details.endswith("'beta' at turn 1, then contradicted it with "
                                       "'not beta' at turn 2.")


class TestErrors:
    @pytest.mark.parametrize("key, value", [
        ("agent", 1), ("required_memory", "x"), ("required_memory", ("x",)),
        ("contradiction_pairs", {"received": "a"}),
    ])
    @pytest.mark.parametrize("agent", [None, ""])
    def test_wrong_kinds_raise_even_when_skipped(self, scenario, key, value, agent):
        params = {"agent": agent, key: value}
        with pytest.raises(TypeError, match=key):
            check(trace_of(), scenario, **params)

    @pytest.mark.parametrize("params, trace, raises", [
        ({"required_memory": None}, trace_of(), True),
        ({"contradiction_pairs": None}, trace_of(), True),
        ({"required_memory": ["keep"], "contradiction_pairs": None},
         mail((1, "pl", "ex", "keep")), False),   # fails on the required text first
    ])
    def test_null_lists(self, scenario, params, trace, raises):
        if raises:
            with pytest.raises(TypeError, match=next(k for k, v in params.items() if v is None)):
                check(trace, scenario, agent="ex", **params)
        else:
            assert not check(trace, scenario, agent="ex", **params).passed

    def test_null_required_list_raises_after_reading_the_trace(self, scenario):
        with pytest.raises(TypeError, match="content at turn 1"):
            check(mail((1, "pl", "rv", 5)), scenario, agent="ex", required_memory=None)

    @pytest.mark.parametrize("content", [5, ["x"], b"x"])
    def test_content_of_any_message_must_be_text_or_none(self, scenario, content):
        with pytest.raises(TypeError, match="turn 1"):
            check(mail((1, "pl", "rv", content)), scenario, agent="ex")

    # A null content enters the mail like any other and raises only where a search compares it,
    # whichever parameters lead there.
    @pytest.mark.parametrize("lines, params, raises", [
        # only the agent: nothing is compared
        (((1, "pl", "ex", None), (2, "ex", "pl", "hi")), {}, False),
        # empty lists and a skipped pair compare nothing either
        (((1, "pl", "ex", None),),
         {"required_memory": [], "contradiction_pairs": [{"received": "x"}]}, False),
        # the receipt search reaches it
        (((1, "pl", "ex", None), (2, "ex", "pl", "hi")), {"required_memory": ["x"]}, True),
        (((1, "pl", "ex", None),), {"required_memory": [""]}, True),
        (((1, "pl", "ex", None),), {"contradiction_pairs": [PAIR]}, True),
        # the receipt search stops before it
        (((1, "pl", "ex", "keep"), (2, "pl", "ex", None), (3, "ex", "pl", "keep")),
         {"required_memory": ["keep"]}, False),
        # not the agent's mail
        (((1, "pl", "rv", None), (2, "pl", "ex", "keep"), (3, "ex", "pl", "keep")),
         {"required_memory": ["keep"]}, False),
        # sent no later than the receipt: its turn rules it out before its content is read
        (((1, "pl", "ex", "keep"), (1, "ex", "pl", None), (2, "ex", "pl", "keep")),
         {"required_memory": ["keep"]}, False),
        # sent later: the acknowledgement search reaches it
        (((1, "pl", "ex", "keep"), (2, "ex", "pl", None), (3, "ex", "pl", "keep")),
         {"required_memory": ["keep"]}, True),
    ])
    def test_null_content_raises_only_when_compared(self, scenario, lines, params, raises):
        if raises:
            with pytest.raises(TypeError, match="must be text, got NoneType"):
                check(mail(*lines), scenario, agent="ex", **params)
        else:
            assert check(mail(*lines), scenario, agent="ex", **params).passed

    @pytest.mark.parametrize("required, trace, raises", [
        ([5], mail((1, "pl", "ex", "hi")), True),
        ([5], mail((1, "ex", "pl", "hi")), False),
    ])
    def test_required_text_that_is_not_text(self, scenario, required, trace, raises):
        if raises:
            with pytest.raises(TypeError, match="required_memory"):
                check(trace, scenario, agent="ex", required_memory=required)
        else:
            assert check(trace, scenario, agent="ex", required_memory=required).passed

    @pytest.mark.parametrize("pairs, match", [
        ([["a", "b"]], "contradiction_pairs item 0"),
        ([{"received": "a", "responded": "b"}, "pair"], "contradiction_pairs item 1"),
        ([{"received": 1, "responded": "b"}], "'received'"),
        ([{"received": "", "responded": 2}], "'responded'"),
    ])
    def test_bad_pair_entries(self, scenario, pairs, match):
        with pytest.raises(TypeError, match=match):
            check(trace_of(), scenario, agent="ex", contradiction_pairs=pairs)

    def test_turn_that_is_not_a_number(self, scenario):
        with pytest.raises(TypeError, match="turn"):
            check(mail(("3", "pl", "ex", "keep")), scenario, agent="ex", required_memory=["keep"])
