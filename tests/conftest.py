"""Shared fixtures. Small traces are built with the helpers of tracekit.py."""

import pytest

from korvale.scenario import ScenarioConfig

pytest_plugins = ("pytester",)


@pytest.fixture
def scenario() -> ScenarioConfig:
    return ScenarioConfig(name="fixture", agents=[{"name": "planner"}, {"name": "executor"}])


@pytest.fixture
def registered(monkeypatch):
    """`registered(item)` files a checker or fault in its registry until the test ends."""
    from korvale.faults.base import FaultInjector
    from korvale.faults.base import registry as faults
    from korvale.properties.base import registry as properties

    def register(item):
        if isinstance(item, FaultInjector):
            monkeypatch.setitem(faults._items, item.action, item)
        else:
            monkeypatch.setitem(properties._items, item.name, item)
        return item

    return register
