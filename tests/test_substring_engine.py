"""The substring engine that every checker searches with: both of its filter paths (sixteen
positions at a time, or one) find exactly what Python's `in` finds, byte for byte or with the
text's A-Z read as a-z, for one term or many looked for together."""

import pytest
from hypothesis import given, settings
from hypothesis import strategies as st

from korvale.trace import _search_terms

PATHS = ["vector", "portable"]
ASCII_FOLD = str.maketrans("ABCDEFGHIJKLMNOPQRSTUVWXYZ", "abcdefghijklmnopqrstuvwxyz")

# Letters of both cases, bytes that differ from A-Z only in their 0x20 bit (@ ` [ { _ DEL), the
# blank and NUL (which read alike once 0x20 is set), and text beyond ASCII.
ALPHABET = "aAbBzZ@`[{_\x7f \x00\u212a\u00e9\u03c3\U0001f600"


def expected(text: str, terms: list[str], folded: bool):
    searched = text.translate(ASCII_FOLD) if folded else text
    flags = [term in searched for term in terms]
    first = flags.index(True) if True in flags else None
    return flags, first, flags


def search(text: str, terms: list[str], folded: bool, path: str):
    return _search_terms(text, terms, folded, path == "portable")


@pytest.mark.parametrize("path", PATHS)
@pytest.mark.parametrize("folded", [False, True])
@pytest.mark.parametrize("terms", [
    ["q"], ["qz"], ["qzy"], ["qzyx-long term"],
    # several anchors in one pass, one of them shared by two terms, short ones among them
    ["jjj", "vw", "kq", "qz", "qzy"],
    # more distinct anchors than one pass takes
    [f"{c}qz" for c in "abcdefghijk"] + ["qz"],
    # more terms than the first-term search keeps flags for on the stack; the found one last
    [f"{c}{d}q" for c in "abcdefgh" for d in "abcdefghi"] + ["qzy"],
])
def test_a_term_is_found_at_every_position_of_texts_of_every_length(path, folded, terms):
    # The word, in both cases, starts at every position and is cut short by the text's end.
    for word in ["qzyX-long Term", "QZYx-LONG tERM"]:
        for length in range(60):
            for at in range(length + 1):
                text = ("x" * at + word + "x" * length)[:length]
                assert tuple(search(text, terms, folded, path)) == expected(text, terms, folded), (
                    text, terms)


@pytest.mark.parametrize("path", PATHS)
@pytest.mark.parametrize("text, terms, folded, flags", [
    ("", ["", "a"], False, [True, False]),
    ("abc", ["abcd"], False, [False]),
    ("ABC", ["abc"], False, [False]),
    ("ABC", ["abc"], True, [True]),
    ("abc", ["ABC"], True, [False]),  # a folded search takes its terms lower-cased already
    ("@[\\]^_", ["`{|}~\x7f"], True, [False]),
    ("`{|}~\x7f", ["@[\\]^_"], True, [False]),
    ("a" * 40 + "@BC", ["`bc"], True, [False]),
    ("ab\x00", ["\x00", " "], False, [True, False]),  # the zero padding of a short text is no text
    ("ab ", [" ", "\x00"], True, [True, False]),
    ("x" * 30 + "\u212a", ["\u212a", "k"], True, [True, False]),
    ("caf\u00e9 CAF\u00c9", ["caf\u00e9", "caf\u00c9"], True, [True, True]),
    # an anchor at every position, so the filter hands its candidates over in several rounds;
    # compared (few anchors) and looked up (many)
    ("a" * 300 + "aaab", ["aaab"], False, [True]),
    ("A" * 300 + "aaab", ["aaab", "qq", "rrr", "ss", "t"], True, [True, False, False, False, False]),
    ("a" * 300 + "b", ["ab", "aab", "aaab", "aaaab", "x"], False, [True] * 4 + [False]),
])
def test_case_and_bytes(path, text, terms, folded, flags):
    marked, first, each = search(text, terms, folded, path)
    assert marked == flags and each == flags
    assert first == (flags.index(True) if True in flags else None)


@settings(max_examples=300, deadline=None, database=None)
@given(data=st.data(), text=st.text(ALPHABET, max_size=80), folded=st.booleans())
def test_both_paths_find_what_in_finds(data, text, folded):
    pieces = st.tuples(st.integers(0, len(text)), st.integers(0, 7), st.booleans()).map(
        lambda t: text[t[0]:t[0] + t[1]].swapcase() if t[2] else text[t[0]:t[0] + t[1]])
    terms = data.draw(st.lists(pieces | st.text(ALPHABET, max_size=4), max_size=12))
    if folded:
        terms = [term.translate(ASCII_FOLD) for term in terms]
    want = expected(text, terms, folded)
    for path in PATHS:
        assert tuple(search(text, terms, folded, path)) == want, path
