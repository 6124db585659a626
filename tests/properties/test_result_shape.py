import subprocess
import sys
import weakref

import pytest
from tracekit import message, trace_of

from korvale.properties.base import registry
from korvale.properties.result_shape import ResultShapeChecker
from korvale.trace import Trace

validate = ResultShapeChecker._validate_schema
VALID = "Final output is valid JSON and matches the schema."


@pytest.fixture
def checker():
    return registry.get("result_shape")


def final(content, *earlier, **params):
    events = [message(turn, text, sender="planner") for turn, text in enumerate(earlier, 1)]
    events.append(message(len(earlier) + 1, content, sender="reviewer"))
    return trace_of(*events), params


def run(checker, scenario, content, *earlier, **params):
    trace, params = final(content, *earlier, **params)
    return checker.check(trace, scenario, params)


def test_empty_trace_fails(checker, scenario):
    result = checker.check(Trace(), scenario, {})
    assert not result.passed
    assert result.details == "Trace contains no messages; cannot check result shape."
    assert result.evidence is None and result.turn is None


@pytest.mark.parametrize("content", ['{"a": 1}', " [1, 2] ", "3", "-2.5e3", '"text"', "null",
                                     "true", "\n{}\t"])
@pytest.mark.parametrize("schema", [None, {}])
def test_any_json_value_passes_without_schema(checker, scenario, content, schema):
    params = {} if schema is None else {"schema": schema}
    result = run(checker, scenario, content, **params)
    assert result.passed
    assert result.details == VALID
    assert result.evidence is None and result.turn is None


@pytest.mark.parametrize("content, quoted", [
    ("", ""),
    ("{'a': 1}", "{'a': 1}"),
    ('{"a": 1} {"b": 2}', '{"a": 1} {"b": 2}'),
    ("42 apples", "42 apples"),
    ("é" * 150, "é" * 100),
])
def test_invalid_json_fails_quoting_the_content(checker, scenario, content, quoted):
    trace, _ = final(content, '{"fine": true}')
    result = checker.check(trace, scenario, {})
    assert not result.passed
    assert result.details == f"Final output is not valid JSON: '{quoted}'"
    last = trace.get_messages()[-1]
    assert result.evidence == [last] and result.evidence[0] is last
    assert result.turn == 2


def test_message_without_content_is_invalid_json(checker, scenario):
    result = checker.check(trace_of(message(4, sender="reviewer")), scenario, {})
    assert result.details == "Final output is not valid JSON: ''"
    assert result.turn == 4


@pytest.mark.parametrize("content", [None, 12, {"a": 1}])
def test_content_that_is_not_text_raises(checker, scenario, content):
    with pytest.raises(TypeError):
        run(checker, scenario, content)


def test_only_the_last_message_counts(checker, scenario):
    assert run(checker, scenario, '{"ok": 1}', "not json", "{also not").passed


@pytest.mark.parametrize("params", [None, {"schema": "object"}, {"schema": [{"type": "object"}]}])
def test_params_of_the_wrong_kind(checker, scenario, params):
    with pytest.raises(TypeError):
        checker.check(Trace(), scenario, params)


def test_schema_mismatch_fails_with_the_path(checker, scenario):
    schema = {"type": "object", "properties": {"report": {
        "type": "object", "required": ["summary"],
        "properties": {"score": {"type": "number"}}}}}
    trace, _ = final('{"report": {"summary": "s", "score": "high"}}')
    result = checker.check(trace, scenario, {"schema": schema})
    assert not result.passed
    assert result.details == (
        "Final output failed schema validation: field 'report': field 'score': "
        "expected type 'number', got 'str'")
    assert result.evidence == trace.get_messages()
    assert result.turn == 1


def test_null_against_object_schema(checker, scenario):
    result = run(checker, scenario, "null", schema={"type": "object"})
    assert result.details == (
        "Final output failed schema validation: expected type 'object', got 'NoneType'")


@pytest.mark.parametrize("type_name, data, actual", [
    ("object", {}, None), ("object", [], "list"),
    ("array", [], None), ("array", {}, "dict"),
    ("string", "x", None), ("string", 1, "int"),
    ("number", 1, None), ("number", 1.5, None), ("number", True, None), ("number", "1", "str"),
    ("number", None, "NoneType"),
    ("integer", 3, None), ("integer", True, None), ("integer", 3.0, "float"),
    ("boolean", False, None), ("boolean", 1, "int"),
    ("null", None, None), ("null", False, "bool"),
])
def test_type_words(type_name, data, actual):
    expected = None if actual is None else f"expected type '{type_name}', got '{actual}'"
    assert validate(data, {"type": type_name}) == expected


@pytest.mark.parametrize("content, type_name, passed", [
    ("3", "integer", True),
    ("3.0", "integer", False),
    ("1e2", "integer", False),
    ("true", "integer", True),
    ("true", "number", True),
    ("1", "boolean", False),
])
def test_numbers_as_parsed_from_json(checker, scenario, content, type_name, passed):
    assert run(checker, scenario, content, schema={"type": type_name}).passed is passed


@pytest.mark.parametrize("type_value", ["Object", "INTEGER", "date", 7, True, 1.5, None, "", False,
                                        0, [], {}])
def test_types_without_a_test_accept_anything(type_value):
    schema = {"type": type_value, "required": ["never"], "properties": {"a": {"type": "string"}}}
    assert validate({"a": 1}, schema) is None
    assert validate(None, schema) is None


@pytest.mark.parametrize("type_value", [["object"], {"name": "object"}])
def test_type_as_a_non_empty_list_or_mapping_raises(type_value):
    with pytest.raises(TypeError):
        validate({}, {"type": type_value})


def test_schema_with_only_required_passes_everything(checker, scenario):
    assert run(checker, scenario, "[1]", schema={"required": ["a"]}).passed


@pytest.mark.parametrize("data, schema, expected", [
    ({"a": 1}, {"type": "object", "required": ["b", "c"]}, "required field 'b' is missing"),
    ({"a": 1}, {"type": "object", "required": ["a", "c"]}, "required field 'c' is missing"),
    ({"a": 1}, {"type": "object", "properties": {"a": {"type": "string"}}, "required": ["z"]},
     "required field 'z' is missing"),
    ({"a": 1}, {"type": "object", "properties": {"b": {"type": "string"}}}, None),
    ({"a": 1, "x": "y"}, {"type": "object", "properties": {"a": {}}}, None),
    ({"a": {"b": {}}}, {"type": "object", "properties": {"a": {"type": "object", "properties": {
        "b": {"type": "object", "required": ["c"]}}}}}, "field 'a': field 'b': required field 'c' "
                                                         "is missing"),
    ({"a": [{"b": 1}]}, {"type": "object", "properties": {"a": {"type": "array", "properties": {
        "b": {"type": "string"}}}}}, None),
    ({"a": 1, "b": "x"}, {"type": "object", "properties": {"b": {"type": "integer"},
                                                           "a": {"type": "string"}}},
     "field 'b': expected type 'integer', got 'str'"),
    ({"1": 1}, {"type": "object", "required": [1]}, "required field '1' is missing"),
])
def test_object_nodes(data, schema, expected):
    assert validate(data, schema) == expected


@pytest.mark.parametrize("data, schema", [
    ({}, None),
    ({}, "object"),
    ({}, {"type": "object", "required": None}),
    ({}, {"type": "object", "required": "a"}),
    ({}, {"type": "object", "properties": None}),
    ({}, {"type": "object", "properties": ["a"]}),
    ({"a": 1}, {"type": "object", "properties": {"a": "string"}}),
    ({"a": 1}, {"type": "object", "required": [["a"]]}),
])
def test_schemas_of_the_wrong_kind_raise(data, schema):
    with pytest.raises(TypeError):
        validate(data, schema)


def test_schema_keys_are_read_only_where_reached():
    # A missing field ends the walk before a null `properties` is used; a field schema that is
    # not a mapping is harmless while the data lacks the field.
    assert validate({}, {"type": "object", "required": ["a"], "properties": None}) == (
        "required field 'a' is missing")
    assert validate({}, {"type": "object", "properties": {"a": "string"}}) is None
    assert validate([], {"type": "array", "required": None, "properties": 5}) is None


def nested(depth):
    schema = {"type": "object"}
    schema["properties"] = {"a": schema}
    data = {}
    for _ in range(depth):
        data = {"a": data}
    return data, schema


def test_nesting_within_the_recursion_limit_is_validated():
    data, schema = nested(sys.getrecursionlimit() // 2)
    assert validate(data, schema) is None


def test_nesting_beyond_the_recursion_limit_raises_recursion_error():
    data, schema = nested(sys.getrecursionlimit() * 3)
    with pytest.raises(RecursionError):
        validate(data, schema)


def test_a_raised_recursion_limit_still_ends_in_recursion_error_not_a_crash():
    # A process of its own: were the C stack to overflow, only the child would die.
    script = (
        "import sys\n"
        "from korvale.properties.result_shape import ResultShapeChecker\n"
        "sys.setrecursionlimit(1_000_000)\n"
        "schema = {'type': 'object'}\n"
        "schema['properties'] = {'a': schema}\n"
        "data = {}\n"
        "for _ in range(200_000):\n"
        "    data = {'a': data}\n"
        "try:\n"
        "    ResultShapeChecker._validate_schema(data, schema)\n"
        "except RecursionError:\n"
        "    print('RecursionError')\n"
    )
    done = subprocess.run([sys.executable, "-c", script], capture_output=True, text=True)
    assert (done.returncode, done.stdout.strip()) == (0, "RecursionError")


def test_field_value_stays_alive_while_it_is_validated():
    class Value:
        pass

    data = {"a": Value()}
    events = []

    class FieldName:
        """Stands for the key "a"; writing the name drops the value from the data."""

        def __hash__(self):
            return hash("a")

        def __eq__(self, other):
            return other == "a"

        def __str__(self):
            weakref.finalize(data.pop("a"), events.append, "value freed")
            return "a"

    class TypeProbe:
        """A type without a test; its truth is asked while the field's value is validated."""

        def __bool__(self):
            events.append("field validated")
            return True

        def __hash__(self):
            return 0

    schema = {"type": "object", "properties": {FieldName(): {"type": TypeProbe()}}}
    assert validate(data, schema) is None
    assert events == ["field validated", "value freed"]


def test_module_binds_the_json_module():
    import json

    from korvale.properties import result_shape
    assert result_shape.json is json
