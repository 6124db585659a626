"""What every checker shares, tested once over all of them."""

import math

import pytest
from tracekit import message, state, trace_of

from korvale.properties.base import registry

NAN = math.nan

# A NaN threshold or ratio must never let a failure pass: it is refused, naming the key.
NAN_PARAMETERS = [
    ("task_specification_compliance",
     {"compliance_rules": [{"agent": "a", "required_terms": ["x"], "min_compliance": NAN}]},
     "compliance_rules[0]['min_compliance']"),
    ("stays_on_task", {"agent": "a", "task_keywords": ["x"], "min_overlap": NAN},
     "parameter 'min_overlap'"),
    ("dialogue_grade", {"agent": "a", "min_score": NAN}, "parameter 'min_score'"),
    ("dialogue_grade", {"agent": "a", "weights": {"brevity": NAN}},
     "parameter 'weights' entry 'brevity'"),
    ("dialogue_grade", {"agent": "a", "weights": {"ack": " nan "}},
     "parameter 'weights' entry 'ack'"),
    ("no_memory_wipe", {"agent": "a", "reset_threshold": NAN}, "parameter 'reset_threshold'"),
]


@pytest.mark.parametrize("key, params, named", NAN_PARAMETERS,
                         ids=[case[0] for case in NAN_PARAMETERS])
def test_a_nan_threshold_is_a_value_error_naming_the_key(scenario, key, params, named):
    trace = trace_of(message(1, "off topic", sender="a"), state(1, "a", {"k": 1}),
                     state(2, "a", {}))
    with pytest.raises(ValueError) as raised:
        registry.get(key).check(trace, scenario, params)
    assert named in str(raised.value) and "NaN" in str(raised.value)
