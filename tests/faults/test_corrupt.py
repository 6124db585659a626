import pytest
from faultkit import note

from korvale.faults.corrupt import CorruptFault


@pytest.mark.parametrize("content, params, expected", [
    ("Ship it", {}, "[CORRUPTED MESSAGE]"),
    ("Ship it", {"replacement": "#@!%"}, "#@!%"),
    ("Ship it", {"replacement": None}, None),
    ("Ship it", {"replacement": 42}, 42),
    (None, {}, "[CORRUPTED MESSAGE]"),
    ("Ship it", {"append": "\x00\x07"}, "Ship it \x00\x07"),
    ("Ship it", {"append": ""}, "Ship it "),
    ("Ship it", {"append": "zz", "replacement": "gone"}, "Ship it zz"),
    ("Ship it", {"append": "zz", "separator": "|"}, "Ship it zz"),
])
def test_replaces_the_content_or_appends_after_one_blank(content, params, expected):
    result = CorruptFault().apply(note(content), params)
    assert result.content == expected
    assert result.metadata["_corrupted"] is True


@pytest.mark.parametrize("content, params, text", [
    ("Ship it", {"append": None}, "parameter 'append' must be text, got NoneType"),
    ("Ship it", {"append": 5}, "parameter 'append' must be text, got int"),
    (None, {"append": "zz"}, "message content must be text, got NoneType"),
])
def test_append_mode_needs_text_on_both_sides(content, params, text):
    with pytest.raises(TypeError, match=text):
        CorruptFault().apply(note(content), params)


def test_an_untyped_replacement_is_taken_as_it_is():
    replacement = {"garbled": [1, 2]}
    result = CorruptFault().apply(note(), {"replacement": replacement})
    assert result.content is replacement
