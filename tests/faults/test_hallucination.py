import pytest
from faultkit import note

from korvale.faults.hallucination import HallucinationFault

FACT = "Note: the deadline was moved to tomorrow."
FRAME = "[HALLUCINATED SUMMARY] "


@pytest.mark.parametrize("content, params, expected", [
    # find and replace
    ("Ship PROJ-101, then PROJ-101b", {"find": "PROJ-101", "replace": "PROJ-999"},
     "Ship PROJ-999, then PROJ-999b"),
    ("aaa", {"find": "aa", "replace": "b"}, "ba"),
    ("Ship it", {"find": "PROJ-101", "replace": "PROJ-999"}, "Ship it"),
    ("Ship PROJ-101", {"find": "PROJ-", "replace": ""}, "Ship 101"),
    ("né€", {"find": "", "replace": "-"}, "-n-é-€-"),
    ("", {"find": "", "replace": "-"}, "-"),
    ("Ship PROJ-101", {"find": "PROJ-101", "replace": "PROJ-999", "inject_fact": FACT},
     "Ship PROJ-999"),
    # injected fact
    ("Ship it", {"inject_fact": FACT}, FACT + " Ship it"),
    ("Ship it", {"inject_fact": FACT, "separator": "\n"}, FACT + "\nShip it"),
    ("Ship it", {"inject_fact": ""}, " Ship it"),
    ("Ship it", {"find": "Ship", "inject_fact": FACT}, FACT + " Ship it"),
    ("Ship it", {"find": "Ship", "replace": None, "inject_fact": FACT}, FACT + " Ship it"),
    # summary framing
    ("Ship it", {}, FRAME + "Ship it"),
    ("", {}, FRAME),
    (None, {}, FRAME + "None"),
    (42, {}, FRAME + "42"),
    ("Ship it", {"find": "Ship"}, FRAME + "Ship it"),
    ("Ship it", {"replace": "Sink", "find": None, "inject_fact": None}, FRAME + "Ship it"),
])
def test_modes_in_priority_order(content, params, expected):
    result = HallucinationFault().apply(note(content), params)
    assert result.content == expected
    assert type(result.content) is str
    assert result.metadata["_hallucinated"] is True


@pytest.mark.parametrize("key", ["find", "replace", "inject_fact", "separator"])
@pytest.mark.parametrize("others", [
    {"find": "a", "replace": "b"}, {"inject_fact": FACT}, {}],
    ids=["replace_value", "inject_fact", "summary"])
def test_every_parameter_is_typed_text_in_every_mode(key, others):
    with pytest.raises(TypeError, match=f"parameter '{key}' must be text or None, got int"):
        HallucinationFault().apply(note(), {**others, key: 5})


@pytest.mark.parametrize("content, params, error, text", [
    (None, {"find": "a", "replace": "b"}, AttributeError, "replace"),
    (7, {"find": "a", "replace": "b"}, AttributeError, "replace"),
    (b"abc", {"find": "a", "replace": "b"}, TypeError, "bytes-like"),
    (None, {"inject_fact": FACT}, TypeError, "message content must be text, got NoneType"),
    ("Ship it", {"inject_fact": FACT, "separator": None}, TypeError,
     "parameter 'separator' must be text, got NoneType"),
])
def test_content_or_separator_that_cannot_be_joined_fails(content, params, error, text):
    message = note(content)
    with pytest.raises(error, match=text):
        HallucinationFault().apply(message, params)
    assert "_hallucinated" not in message.metadata


def test_none_separator_is_harmless_outside_the_injected_fact_mode():
    result = HallucinationFault().apply(note("a"), {"find": "a", "replace": "b", "separator": None})
    assert result.content == "b"
