import re

import pytest
from hypothesis import given, settings
from hypothesis import strategies as st

from korvale.properties.base import registry
from korvale.properties.echo_loop import _fingerprint
from tracekit import message, says, trace_of

checker = registry.get("echo_loop")

LOOP = "I will now do step 1 of the plan"


def check(trace, scenario, **params):
    return checker.check(trace, scenario, params)


def loop(*contents, agent="a"):
    return says(*contents, sender=agent)


def reference_fingerprint(text):
    return re.sub(r"\s+", " ", re.sub(r"\d+", "<N>", text.lower().strip()))


class TestFingerprint:
    @pytest.mark.parametrize("text, expected", [
        ("I will now do STEP 12 of  the plan", "i will now do step <N> of the plan"),
        ("i will now do step 7 of the plan", "i will now do step <N> of the plan"),
        ("  \n\tPadded\r\n ", "padded"),
        ("a1b22c333", "a<N>b<N>c<N>"),
        ("1 2\t\t3", "<N> <N> <N>"),
        ("x\u00a0\u2028\u3000y", "x y"),
        ("order \u0663\u0664 and \uff17", "order <N> and <N>"),
        ("\u00b2 superscript is no decimal", "\u00b2 superscript is no decimal"),
        ("ÄÖÜ İ", "äöü i̇"),
        ("", ""),
        ("\ud800 lone", "\ud800 lone"),
        ("ab\u3000 " + "Cd" * 12, "ab " + "cd" * 12),
        ("ab\t " + "Cd" * 12 + " \t x", "ab " + "cd" * 12 + " x"),
    ])
    def test_examples(self, text, expected):
        assert _fingerprint(text) == expected

    def test_agrees_with_the_regular_expressions_over_every_digit_and_space(self):
        specials = "".join(chr(c) for c in range(0x110000)
                           if chr(c).isdecimal() or chr(c).isspace())
        text = "  Mixed " + "x".join(specials) + " TAIL" + specials
        assert _fingerprint(text) == reference_fingerprint(text)

    # Sixteen plain bytes at a time are taken in one step: runs of blanks, digits or other white
    # space may start or end anywhere in such a block, or right after white space or a digit
    # beyond ASCII.
    @settings(max_examples=400, deadline=None, database=None)
    @given(st.text("aZ.  \t\x1c09\u3000\u0663\u00e9", max_size=80))
    def test_agrees_with_the_regular_expressions_wherever_runs_fall(self, text):
        assert _fingerprint(text) == reference_fingerprint(text)

    @pytest.mark.parametrize("text", ["Ünïcode  TEXT 12", "Plain  TEXT 12"])
    def test_text_subclass_is_lower_cased_as_text(self, text):
        class Odd(str):
            def lower(self):
                return 5

        assert _fingerprint(Odd(text)) == reference_fingerprint(text)

    @pytest.mark.parametrize("value", [None, 5, b"bytes", ["x"]])
    def test_text_only(self, value):
        with pytest.raises(TypeError):
            _fingerprint(value)


class TestPasses:
    @pytest.mark.parametrize("params", [{}, {"agent": None}, {"agent": ""}])
    def test_without_agent_the_check_is_skipped(self, scenario, params):
        class Unreadable:
            def get_messages(self):
                raise AssertionError("trace read")

        result = check(Unreadable(), scenario, **params)
        assert (result.passed, result.details) == (True, "No agent specified; check skipped.")
        assert result.evidence is None and result.turn is None

    @pytest.mark.parametrize("trace", [
        trace_of(),
        loop(LOOP, LOOP, LOOP, LOOP, agent="b"),
        loop(LOOP, "I will now do step 2 of the plan", LOOP),
        loop(LOOP, LOOP, LOOP, LOOP.upper() + "!"),
        loop("ok", "ok", "ok", "ok", "ok"),
    ])
    def test_no_repetition(self, scenario, trace):
        result = check(trace, scenario, agent="a")
        assert (result.passed, result.details) == (
            True, "'a' showed no structural message repetition.")
        assert result.evidence is None and result.turn is None


class TestLoopFound:
    def test_fourth_message_passes_the_default_limit(self, scenario):
        trace = loop("I will now do step 1 of the plan", "hello there, unrelated",
                     "I WILL NOW DO STEP 22 OF THE PLAN", "i will now  do step 3 of\tthe plan",
                     "I will now do step 4 of the plan", LOOP)
        result = check(trace, scenario, agent="a")
        assert not result.passed
        assert result.details == (
            "Echo loop detected: 'a' sent structurally identical messages 4 times "
            "(max allowed: 3). First occurrence at turn 1. "
            'Pattern: "i will now do step <N> of the plan"')
        assert [e.turn for e in result.evidence] == [1, 3, 4, 5]
        assert result.turn == 1

    def test_first_fingerprint_past_the_limit_is_reported(self, scenario):
        a, b = "alpha message number 1 here", "beta message number 1 here"
        result = check(loop(b, a, b, a, a), scenario, agent="a", max_repeats=2)
        assert "Pattern: \"alpha message number <N> here\"" in result.details
        assert result.turn == 2 and [e.turn for e in result.evidence] == [2, 4, 5]

    @pytest.mark.parametrize("max_repeats, taken", [(0, "0"), (-2, "-2"), (0.9, "0"), (False, "0")])
    def test_limit_below_one_fails_the_first_counted_message(self, scenario, max_repeats, taken):
        result = check(loop("short", LOOP), scenario, agent="a", max_repeats=max_repeats)
        assert f"messages 1 times (max allowed: {taken}). First occurrence at turn 2." in (
            result.details)
        assert [e.turn for e in result.evidence] == [2] and result.turn == 2

    @pytest.mark.parametrize("min_length, counted", [(34, True), (35, False)])
    def test_length_bound_applies_to_the_fingerprint(self, scenario, min_length, counted):
        # 32 raw characters, fingerprint of 34 ("<N>" for "1")
        result = check(loop(LOOP, LOOP), scenario, agent="a", max_repeats=1,
                       min_length=min_length)
        assert result.passed is not counted

    def test_digits_shrink_below_the_bound(self, scenario):
        content = "code 123456789012345678"  # 23 characters, fingerprint "code <N>"
        assert check(loop(content, content), scenario, agent="a", max_repeats=1).passed

    @pytest.mark.parametrize("min_length", [0, -5])
    def test_empty_contents_count_without_a_length_bound(self, scenario, min_length):
        trace = trace_of(message(1, sender="a"), message(2, "  ", sender="a"))
        result = check(trace, scenario, agent="a", max_repeats=1, min_length=min_length)
        assert result.details.endswith('Pattern: ""')

    @pytest.mark.parametrize("size, shown", [(60, "x" * 60 + '"'), (61, "x" * 60 + '..."')])
    def test_pattern_excerpt(self, scenario, size, shown):
        result = check(loop("x" * size), scenario, agent="a", max_repeats=0)
        assert result.details.endswith('Pattern: "' + shown)

    def test_skipped_short_message_is_never_evidence(self, scenario):
        trace = loop("Step 1", LOOP, LOOP)
        result = check(trace, scenario, agent="a", max_repeats=1)
        assert result.turn == 2 and [e.turn for e in result.evidence] == [2, 3]

    def test_sender_rules(self, scenario):
        trace = trace_of(
            message(1, LOOP, sender=None, agent="a"),   # present but null: not a's
            message(2, LOOP, sender="", agent="a"),     # present but empty: not a's
            message(3, LOOP, sender="A"),               # names compare with case
            message(4, LOOP, sender="b"),
            message(5, LOOP, agent="a"),                # no sender key: the event's agent
            message(6, LOOP, sender="a"),
        )
        result = check(trace, scenario, agent="a", max_repeats=1)
        assert [e.turn for e in result.evidence] == [5, 6]


class TestErrors:
    @pytest.mark.parametrize("key, value", [
        ("agent", 5), ("agent", ["a"]), ("max_repeats", "3"), ("max_repeats", [3]),
        ("min_length", "20"), ("min_length", {}),
    ])
    def test_wrong_kinds_raise_even_when_skipped(self, scenario, key, value):
        params = {key: value}
        with pytest.raises(TypeError, match=key):
            check(trace_of(), scenario, **params)

    @pytest.mark.parametrize("key, trace, raises", [
        ("min_length", trace_of(), False),
        ("min_length", loop("ok"), True),
        ("max_repeats", loop("ok"), False),
        ("max_repeats", loop(LOOP), True),
    ])
    def test_null_bound_raises_where_first_used(self, scenario, key, trace, raises):
        params = {"agent": "a", key: None}
        if raises:
            with pytest.raises(TypeError, match=key):
                check(trace, scenario, **params)
        else:
            assert check(trace, scenario, **params).passed

    @pytest.mark.parametrize("content", [None, 7, ["x"]])
    def test_non_text_content_of_the_agent(self, scenario, content):
        with pytest.raises(TypeError, match="turn 2"):
            check(trace_of(message(1, LOOP, sender="a"), message(2, content, sender="a")),
                  scenario, agent="a")

    def test_non_text_content_of_another_agent_is_not_read(self, scenario):
        assert check(trace_of(message(1, None, sender="b")), scenario, agent="a").passed
