import pytest

from korvale.properties.base import PropertyChecker, PropertyResult, registry


def test_results_are_keyword_only_and_always_truthy():
    result = PropertyResult(property_name="x", passed=False, details="failed")
    assert result and result.evidence is None and result.turn is None
    with pytest.raises(TypeError):
        PropertyResult("x", False, "failed")


def test_registry_files_checkers_by_name():
    class Probe(PropertyChecker):
        name = "probe_checker_for_test"

        def check(self, trace, scenario, params):
            return PropertyResult(property_name=self.name, passed=True, details="ok")

    probe = Probe()
    registry.register(probe)
    assert registry.get("probe_checker_for_test") is probe
    assert "probe_checker_for_test" in registry.names()


def test_unknown_name_is_a_key_error_naming_it():
    with pytest.raises(KeyError, match="no_such_checker"):
        registry.get("no_such_checker")


def test_every_checker_module_binds_its_host_names():
    import korvale.properties as package
    from korvale.properties import base
    from korvale.scenario import ScenarioConfig
    from korvale.trace import Trace, TraceEvent

    expected = {
        "PropertyChecker": base.PropertyChecker, "PropertyResult": base.PropertyResult,
        "registry": base.registry, "ScenarioConfig": ScenarioConfig, "Trace": Trace,
        "TraceEvent": TraceEvent,
    }
    modules = {type(registry.get(name)).__module__ for name in registry.names()}
    built_in = sorted(m for m in modules if m.startswith(package.__name__ + "."))
    assert len(built_in) == 16
    for module_name in built_in:
        module = __import__(module_name, fromlist=["_"])
        for attribute, value in expected.items():
            assert getattr(module, attribute) is value, (module.__name__, attribute)


def test_echo_loop_binds_the_regular_expression_module():
    import re

    from korvale.properties import echo_loop

    assert echo_loop.re is re
