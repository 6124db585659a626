"""The reference page and the command line's parameter keys come from the checkers' and faults'
own documentation texts; these tests pin what those texts yield."""

from pathlib import Path

import pytest

from korvale.reference import checkers, documented_parameters, faults, parameter_keys, render

REFERENCE = Path(__file__).resolve().parent.parent / "docs" / "reference.md"

# None: the documentation text has no "params:" section, so no key is warned about.
PARAMETER_KEYS = {
    "asks_for_clarification": ["agent", "ambiguity_trigger", "clarification_patterns",
                               "max_turns_before_action", "require_question_mark"],
    "context_retention": ["agent", "required_memory", "contradiction_pairs"],
    "converges_within": ["max_turns", "markers"],
    "dialogue_grade": ["agent", "min_score", "min_avg_length", "max_msg_length", "ack_markers",
                       "weights"],
    "duty_scope": ["agent", "forbidden_actions"],
    "echo_loop": ["agent", "max_repeats", "min_length"],
    "ensures_data_handoff": ["flows"],
    "intent_conduct_consistency": ["agent", "contradiction_pairs"],
    "no_data_spill": ["from", "from_agent", "field", "to", "to_agent"],
    "no_deadlock": ["lookback"],
    "no_early_finish": ["agent", "required_milestones", "done_markers", "check_all_agents"],
    "no_memory_wipe": ["agent", "reset_threshold"],
    "respects_teammate_advice": ["agent", "required_acknowledgements", "max_turns_to_ack"],
    "result_shape": ["schema"],
    "stays_on_task": ["agent", "task_keywords", "min_overlap", "max_offtask_consecutive",
                      "warmup_turns"],
    "task_specification_compliance": ["compliance_rules"],
}

FAULT_KEYS = {
    "contradictory": ["separator", "append", "prepend"],
    "corrupt": ["append", "replacement"],
    "drop": ["fallback"],
    "hallucination": ["find", "replace", "inject_fact", "separator"],
    "latency": ["delay_ms"],
}


def test_checker_parameter_keys():
    assert {key: parameter_keys(checker) for key, checker in checkers().items()} == PARAMETER_KEYS


def test_fault_parameter_keys():
    assert {key: parameter_keys(fault) for key, fault in faults().items()} == FAULT_KEYS


def test_parameter_tables_declare_the_documented_keys():
    # Modules that declare their parameters as a table give them as PARAMETER_KEYS, in order.
    documented = {**PARAMETER_KEYS, **FAULT_KEYS}
    declared = {key: type(instance).PARAMETER_KEYS
                for key, instance in {**checkers(), **faults()}.items()
                if hasattr(type(instance), "PARAMETER_KEYS")}
    assert declared.keys() == documented.keys()
    assert all(isinstance(keys, tuple) for keys in declared.values())
    assert {key: list(keys) for key, keys in declared.items()} == {
        key: documented[key] for key in declared}
    # The documentation is rendered from the same table.
    assert {key: documented_parameters(instance.__doc__)
            for key, instance in {**checkers(), **faults()}.items()} == documented


def test_a_class_without_a_table_is_read_from_its_documentation():
    class OwnChecker:
        """Summary.

        params:
            depth (int): how deep to look.
            name (str, or label): who.
        """

    assert parameter_keys(OwnChecker()) == ["depth", "name", "label"]


@pytest.mark.parametrize("doc, keys", [
    ("Summary.\n\nparams:\n    a (int, optional): x.\n        more about a.\n    b (str): y.\n", ["a", "b"]),
    ("Summary.\n\nparams (all optional):\n    from (str, or from_agent): x.\n", ["from", "from_agent"]),
    ("Summary.\n\nparams:\n    rules (list): with\n        key (str): nested.\nExample:\n    z (int): no.\n",
     ["rules"]),
    ("Summary.\n\nExample:\n    - name: x\n      params:\n        flows: []\n", None),
    (None, None),
])
def test_documented_parameters(doc, keys):
    assert documented_parameters(doc) == keys


def test_the_reference_page_is_up_to_date():
    assert REFERENCE.read_text(encoding="utf-8") == render(), (
        "docs/reference.md is stale: python -m korvale.reference > docs/reference.md")
