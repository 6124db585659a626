import korvale.properties
import korvale.scenario
from korvale.properties.base import registry


def test_deliverables_are_compiled_modules():
    assert korvale.scenario.__file__.endswith(".so")
    assert korvale.properties.deadlock.__file__.endswith(".so")
    assert "no_deadlock" in registry.names()
