"""Shared fixtures. Small traces are built with the helpers of tracekit.py."""

import pytest

from korvale.scenario import ScenarioConfig


@pytest.fixture
def scenario() -> ScenarioConfig:
    return ScenarioConfig(name="fixture", agents=[{"name": "planner"}, {"name": "executor"}])
