import pytest

from korvale.properties.base import registry
from tracekit import message, says, trace_of

checker = registry.get("no_deadlock")


def check(trace, scenario, **params):
    return checker.check(trace, scenario, params)


class TestSkipAndPass:
    @pytest.mark.parametrize("contents, params, details", [
        ((), {}, "Fewer than 4 messages; deadlock check skipped."),
        (("a", "b", "a", "b", "a", "b"), {"lookback": 7},
         "Fewer than 7 messages; deadlock check skipped."),
        (("a", "b", "c"), {"lookback": 3.9}, "No deadlock detected."),
        ((), {"lookback": 0}, "No deadlock detected."),
        (("x", "a", "b", "c", "d"), {}, "No deadlock detected."),
        (("same", "SAME", "same", "same"), {}, "No deadlock detected."),
    ])
    def test_passes(self, scenario, contents, params, details):
        result = check(says(*contents), scenario, **params)
        assert (result.passed, result.details) == (True, details)
        assert result.evidence is None and result.turn is None


class TestAllSame:
    def test_last_messages_matching_after_trim(self, scenario):
        trace = says("first", " stuck", "stuck ", "\tstuck\n", "stuck")
        result = check(trace, scenario)
        assert not result.passed
        assert result.details == "Deadlock detected: last 4 messages all contain 'stuck'."
        assert result.evidence == trace.get_messages()[1:]
        assert result.turn == 5

    def test_lookback_one_quotes_the_last_message(self, scenario):
        result = check(says("a", "b"), scenario, lookback=1)
        assert result.details == "Deadlock detected: last 1 messages all contain 'b'."

    def test_lookback_zero_compares_every_message(self, scenario):
        result = check(says("x", "x", "x"), scenario, lookback=0)
        assert result.details == "Deadlock detected: last 0 messages all contain 'x'."
        assert len(result.evidence) == 3

    def test_negative_lookback_skips_the_first_messages(self, scenario):
        result = check(says("a", "b", "b"), scenario, lookback=-1)
        assert result.details == "Deadlock detected: last -1 messages all contain 'b'."
        assert [e.turn for e in result.evidence] == [2, 3]

    def test_content_cut_to_sixty_characters(self, scenario):
        long = "é" * 70
        result = check(says(*[long] * 4), scenario)
        assert result.details == f"Deadlock detected: last 4 messages all contain '{'é' * 60}'."

    def test_reported_before_an_earlier_ping_pong(self, scenario):
        result = check(says("a", "b", "a", "b", "a", "b", "z", "z", "z", "z"), scenario)
        assert result.details.startswith("Deadlock detected:")

    def test_missing_content_reads_as_empty(self, scenario):
        trace = trace_of(*[message(t, sender="a") for t in range(1, 5)])
        assert check(trace, scenario).details == "Deadlock detected: last 4 messages all contain ''."


class TestPingPong:
    @pytest.mark.parametrize("count, repeats", [(6, 3), (8, 4)])
    def test_alternating_pair(self, scenario, count, repeats):
        trace = says(*(["ping", "pong"] * (count // 2)))
        result = check(trace, scenario)
        assert result.details == f"Ping-pong deadlock: pair ('ping' / 'pong') repeated {repeats} times."
        assert result.evidence == trace.get_messages()
        assert result.turn == count

    def test_pair_of_equal_texts(self, scenario):
        trace = says(*(["same"] * 6 + ["a", "b", "c", "d"]))
        result = check(trace, scenario)
        assert result.details == "Ping-pong deadlock: pair ('same' / 'same') repeated 3 times."
        assert [e.turn for e in result.evidence] == [1, 2, 3, 4, 5, 6]
        assert result.turn == 6

    def test_pair_texts_cut_to_forty(self, scenario):
        a, b = "a" * 50, "b" * 45
        result = check(says(a, b, a, b, a, b, "x"), scenario)
        assert result.details == (
            f"Ping-pong deadlock: pair ('{'a' * 40}' / '{'b' * 40}') repeated 3 times.")

    def test_direct_call(self):
        assert checker._check_ping_pong(says("a", "b", "c").get_messages()) is None
        with pytest.raises(TypeError):
            checker._check_ping_pong(tuple(says("a").get_messages()))


class TestErrors:
    @pytest.mark.parametrize("lookback", ["4", [4], None])
    def test_lookback_kinds(self, scenario, lookback):
        with pytest.raises(TypeError, match="lookback"):
            check(says("a"), scenario, lookback=lookback)

    @pytest.mark.parametrize("content", [None, 5, ["x"]])
    def test_non_text_content_in_the_recent_messages(self, scenario, content):
        trace = trace_of(message(1, "a"), message(2, content), message(3, "a"), message(4, "a"))
        with pytest.raises(TypeError, match="turn 2"):
            check(trace, scenario)

    def test_non_text_content_before_the_recent_messages_is_not_read(self, scenario):
        trace = trace_of(message(1, None), message(2, "a"), message(3, "b"), message(4, "c"),
                         message(5, "d"))
        assert check(trace, scenario).passed
