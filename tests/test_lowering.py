"""The native str.lower and str.strip (tables generated from the building interpreter) against the
interpreter's own, over every code point and every final-sigma context."""

import pytest

from korvale.trace import _lower, _strip

EVERY = [chr(code) for code in range(0x110000)]
SIGMA = "\u03a3"


@pytest.mark.parametrize("text, lowered", [
    ("ASCII Only 123", "ascii only 123"),
    ("\u0130", "i\u0307"),
    ("STRASSE stra\u00dfe", "strasse stra\u00dfe"),
    ("\u039f\u0394\u039f\u03a3", "\u03bf\u03b4\u03bf\u03c2"),
    ("\u03a3", "\u03c3"),
    ("A\u03a3 B", "a\u03c2 b"),
    ("A\u03a3B", "a\u03c3b"),
    ("A'\u03a3'", "a'\u03c2'"),
    ("lone \ud800 \udfff", "lone \ud800 \udfff"),
    ("", ""),
])
def test_examples(text, lowered):
    assert _lower(text) == lowered == text.lower()


@pytest.mark.parametrize("separator", ["", "\x00"])
def test_every_code_point(separator):
    text = separator.join(EVERY)
    assert _lower(text) == text.lower()


@pytest.mark.parametrize("context", [
    "A{}\u03a3", "{}\u03a3", "A\u03a3{}", "A\u03a3{}A", "A{}{}\u03a3", "\u03a3{}",
])
def test_final_sigma_around_every_code_point(context):
    # One probe per code point, kept apart by NUL, which is neither cased nor case-ignorable.
    text = "\x00".join(context.format(char, char) for char in EVERY)
    assert _lower(text) == text.lower()


def test_text_only():
    with pytest.raises(TypeError, match="text must be text, got int"):
        _lower(5)


def test_strip_around_every_code_point():
    for char in EVERY:
        text = f"{char}x{char}"
        assert _strip(text) == text.strip(), hex(ord(char))
