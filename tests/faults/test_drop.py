import pytest
from faultkit import note

from korvale.faults.drop import DropFault


@pytest.mark.parametrize("content, params, expected", [
    ("Ship it", {}, "[MESSAGE DROPPED]"),
    ("Ship it", {"fallback": "(silence)"}, "(silence)"),
    ("Ship it", {"fallback": ""}, ""),
    ("Ship it", {"fallback": None}, None),
    (None, {}, "[MESSAGE DROPPED]"),
    ({"structured": True}, {}, "[MESSAGE DROPPED]"),
])
def test_the_fallback_is_delivered_in_place_of_the_content(content, params, expected):
    result = DropFault().apply(note(content), params)
    assert result.content == expected
    assert result.metadata["_dropped"] is True
