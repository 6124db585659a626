"""Checkers find a text in message contents as `text.lower() in content.lower()` would, whatever
the content's length, bytes or letters: ASCII contents are folded block by block as they are
read, others are lower-cased. Seen through no_data_spill, whose private values are such texts.
The search, and the fingerprints echo_loop compares, have a vector path and a portable path: CI
runs the tests of every checker that searches once more with the portable path (.ci/run)."""

import pytest
from hypothesis import given, settings
from hypothesis import strategies as st

from korvale.properties.base import registry
from korvale.scenario import ScenarioConfig
from tracekit import message, trace_of

checker = registry.get("no_data_spill")

# Letters of both cases, the bytes that differ from A-Z only in their 0x20 bit (@ ` [ { _ DEL),
# and letters whose lower-casing differs from ASCII folding (Kelvin sign, dotted I, sharp s, sigma).
ALPHABET = "aAbBzZ@`[{_\x7f 0\u212a\u0130i\u00df\u03a3\u03c3\u00e9"


def first_found(content: str, values: list[str]) -> str | None:
    """The details the checker gives for the first value found, or None."""
    scenario = ScenarioConfig(name="search", agents=[{"name": "owner"}],
                              setup={"owner": {f"f{k}": v for k, v in enumerate(values)}})
    result = checker.check(trace_of(message(1, content, sender="other")), scenario, {})
    return None if result.passed else result.details


def details_of(values: list[str], k: int) -> str:
    return f"owner's \"f{k}\" ({values[k]}) found in other's message at turn 1"


def expected(content: str, values: list[str]) -> str | None:
    found = [k for k, v in enumerate(values) if v.lower() in content.lower()]
    return details_of(values, found[0]) if found else None


@settings(max_examples=400, deadline=None, database=None)
@given(data=st.data(), content=st.text(ALPHABET, max_size=90))
def test_found_as_lower_then_in_finds_it(data, content):
    pieces = st.tuples(st.integers(0, len(content)), st.integers(0, 6), st.booleans()).map(
        lambda t: content[t[0]:t[0] + t[1]].swapcase() if t[2] else content[t[0]:t[0] + t[1]])
    values = data.draw(st.lists(pieces | st.text(ALPHABET, max_size=4), min_size=1, max_size=5))
    assert first_found(content, values) == expected(content, values)


# One value; several, starting differently, so that they are looked for together; one of one
# byte among them, which may start at the very last position.
@pytest.mark.parametrize("others", [[], ["jjj", "vw", "kq"], ["jjj", "y", "kq", "mnop"]])
def test_a_value_is_found_at_every_position_of_contents_of_every_length(others):
    values = [*others, "qZ"]
    for length in range(2, 75):
        for at in range(length - 1):
            content = "x" * at + "Qz" + "x" * (length - at - 2)
            assert first_found(content, values) == details_of(values, len(others)), content
    assert first_found("x" * 40 + "Y", values) == (details_of(values, 1) if "y" in others else None)


def test_a_letter_beyond_ascii_is_seen_at_every_position():
    # The Kelvin sign lower-cases to "k": a content holding it is lower-cased, never folded.
    for length in range(1, 75):
        for at in range(length):
            content = "x" * at + "\u212a" + "x" * (length - at - 1)
            assert first_found(content, ["k"]) == details_of(["k"], 0), content


def test_bytes_that_differ_from_letters_only_in_case_bit_are_not_letters():
    assert first_found("@[\\]^_", ["`{|}~\x7f"]) is None
    assert first_found("`{|}~\x7f", ["@[\\]^_"]) is None
    assert first_found("a" * 40 + "@BC", ["`bc"]) is None
