"""Fault tests never really sleep: the latency module's time.sleep is replaced by a recorder."""

import pytest

import korvale.faults.latency as latency


@pytest.fixture
def sleeps(monkeypatch) -> list:
    """The seconds passed to each sleep, in call order."""
    calls: list = []
    monkeypatch.setattr(latency.time, "sleep", calls.append)
    return calls
