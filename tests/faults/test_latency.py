import math
from types import SimpleNamespace

import pytest
from faultkit import CopyRecorder, note

import korvale.faults.latency as latency
from korvale.faults.latency import LatencyFault


@pytest.mark.parametrize("params, seconds, marker", [
    ({}, 0.1, 100),
    ({"delay_ms": 0}, 0.0, 0),
    ({"delay_ms": 2.9}, 0.002, 2),
    ({"delay_ms": -0.5}, 0.0, 0),
    ({"delay_ms": True}, 0.001, 1),
    ({"delay_ms": 1500}, 1.5, 1500),
])
def test_sleeps_the_delay_and_marks_it_as_an_integer(params, seconds, marker, sleeps):
    message = note()
    result = LatencyFault().apply(message, params)
    assert sleeps == [seconds]
    assert type(sleeps[0]) is float
    assert result.metadata["_latency_ms"] == marker
    assert type(result.metadata["_latency_ms"]) is int
    assert result.content == message.content


def test_content_is_neither_read_nor_replaced(sleeps):
    class NoContent(CopyRecorder):
        @property
        def content(self):
            raise AssertionError("content was read")

        @content.setter
        def content(self, value):
            pass

    message = NoContent()
    LatencyFault().apply(message, {"delay_ms": 5})
    assert list(message.updates[0]) == ["metadata"]


@pytest.mark.parametrize("delay, error, text", [
    ("100", TypeError, "parameter 'delay_ms' must be an integer, got str"),
    ([5], TypeError, "parameter 'delay_ms' must be an integer, got list"),
    (None, TypeError, "parameter 'delay_ms' is None"),
    (math.nan, ValueError, "NaN"),
    (math.inf, OverflowError, "infinity"),
])
def test_a_delay_that_is_not_a_number_fails_before_any_sleep(delay, error, text, sleeps):
    with pytest.raises(error, match=text):
        LatencyFault().apply(note(), {"delay_ms": delay})
    assert sleeps == []


@pytest.mark.parametrize("delay, error", [
    (-1, ValueError),
    (10**18, OverflowError),
    (10**400, OverflowError),
])
def test_a_delay_the_sleep_cannot_take_is_refused_by_the_host(delay, error):
    with pytest.raises(error):
        LatencyFault().apply(note(), {"delay_ms": delay})


def test_the_module_time_binding_is_looked_up_at_each_call(monkeypatch):
    first, second = [], []
    monkeypatch.setattr(latency, "time", SimpleNamespace(sleep=first.append))
    LatencyFault().apply(note(), {"delay_ms": 7})
    monkeypatch.setattr(latency, "time", SimpleNamespace(sleep=second.append))
    LatencyFault().apply(note(), {"delay_ms": 9})
    assert (first, second) == ([0.007], [0.009])


def test_errors_after_the_sleep_come_once_the_delay_is_spent(sleeps):
    with pytest.raises(TypeError, match="metadata"):
        LatencyFault().apply(note(metadata=None), {"delay_ms": 20})
    assert sleeps == [0.02]
