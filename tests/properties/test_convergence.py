import pytest
from hypothesis import given, settings
from hypothesis import strategies as st

from korvale.properties.base import registry
from korvale.properties.convergence import _CONVERGENCE_MARKERS
from korvale.scenario import ScenarioConfig
from korvale.trace import Trace
from tracekit import message, says, trace_of

checker = registry.get("converges_within")
SCENARIO = ScenarioConfig(name="s", agents=[{"name": "a"}])


def check(trace, scenario, **params):
    return checker.check(trace, scenario, params)


def turns(*pairs):
    """Messages at the given turns: (turn, content) or (turn, content, metadata)."""
    return trace_of(*(message(turn, content, sender="a", metadata=rest[0]) if rest
                      else message(turn, content, sender="a")
                      for turn, content, *rest in pairs))


def test_default_markers():
    assert tuple(_CONVERGENCE_MARKERS) == ("agreed", "deal", "done", "accepted", "settled")


class TestConverges:
    @pytest.mark.parametrize("trace, params, details, turn", [
        (says("hello", "we have AGREED on it"), {}, "Converged at turn 2 (marker 'agreed' found).", 2),
        (says("the ideal plan"), {}, "Converged at turn 1 (marker 'deal' found).", 1),
        (says("it is not done yet"), {}, "Converged at turn 1 (marker 'done' found).", 1),
        (says("settled, done and agreed"), {}, "Converged at turn 1 (marker 'agreed' found).", 1),
        (says("we agreed"), {"markers": ["AGREED"]}, "Converged at turn 1 (marker 'AGREED' found).", 1),
        (says("anything"), {"markers": ["zzz", ""]}, "Converged at turn 1 (marker '' found).", 1),
        (turns((1, "talk"), (5, "deal", {"done": True})), {"max_turns": 5},
         "Converged at turn 5 (metadata done=true).", 5),
        (turns((1, "x", {"done": 1}), (2, "y", {"done": "true"}), (3, "z", {"done": True})), {},
         "Converged at turn 3 (metadata done=true).", 3),
        (turns((1, "agreed"), (2, "x", {"done": True})), {},
         "Converged at turn 1 (marker 'agreed' found).", 1),
        (turns((1, "a", {"done": True}), (2, "agreed")), {"markers": None},
         "Converged at turn 1 (metadata done=true).", 1),
        (trace_of(message(1, "deal", sender="b", receiver="c")), {},
         "Converged at turn 1 (marker 'deal' found).", 1),
    ])
    def test_passes(self, scenario, trace, params, details, turn):
        result = check(trace, scenario, **params)
        assert (result.passed, result.details, result.turn) == (True, details, turn)
        assert result.evidence is None

    def test_default_markers_are_a_fresh_copy(self, scenario):
        check(says("nothing"), scenario)
        assert tuple(_CONVERGENCE_MARKERS) == ("agreed", "deal", "done", "accepted", "settled")


class TestFails:
    @pytest.mark.parametrize("trace, params, details", [
        (trace_of(), {}, "No convergence detected within 20 turns (ran to turn 0)."),
        (trace_of(), {"max_turns": None}, "No convergence detected within None turns (ran to turn 0)."),
        (turns(*[(t, "agreed" if t == 15 else "talk") for t in range(1, 21)]), {"max_turns": 10},
         "No convergence detected within 10 turns (ran to turn 20)."),
        (turns((7, "talk"), (8, "agreed")), {"max_turns": 7.9},
         "No convergence detected within 7 turns (ran to turn 8)."),
        (turns((1, "talk"), (9, "talk"), (2, "agreed")), {"max_turns": 5},
         "No convergence detected within 5 turns (ran to turn 9)."),
        (turns((1, "agreed", {"done": True}), (3, "x")), {"max_turns": 0},
         "No convergence detected within 0 turns (ran to turn 3)."),
        (turns((1, "talk"), (2, "agreed")), {"max_turns": True},
         "No convergence detected within 1 turns (ran to turn 2)."),
        (turns((1, "agreed"), (2, "x", {"done": "yes"})), {"markers": []},
         "No convergence detected within 20 turns (ran to turn 2)."),
    ])
    def test_fails(self, scenario, trace, params, details):
        result = check(trace, scenario, **params)
        assert (result.passed, result.details) == (False, details)
        assert result.evidence is None and result.turn is None

    def test_budget_defaults_to_the_scenario_turns(self):
        short = ScenarioConfig(name="s", agents=[{"name": "a"}], turns=2)
        trace = turns((1, "x"), (2, "y"), (3, "agreed"))
        assert check(trace, short).details == (
            "No convergence detected within 2 turns (ran to turn 3).")
        assert check(trace, short, max_turns=3).passed


class TestErrors:
    @pytest.mark.parametrize("key, value", [
        ("max_turns", "10"), ("max_turns", [10]), ("markers", "agreed"), ("markers", ("agreed",)),
    ])
    def test_wrong_kinds_raise_before_the_trace_is_read(self, scenario, key, value):
        class Unreadable:
            def get_messages(self):
                raise AssertionError("trace read")

        with pytest.raises(TypeError, match=key):
            check(Unreadable(), scenario, **{key: value})

    def test_null_budget_raises_at_the_first_message(self, scenario):
        with pytest.raises(TypeError, match="max_turns"):
            check(says("agreed"), scenario, max_turns=None)

    def test_null_markers_raise_at_a_message_without_the_flag(self, scenario):
        with pytest.raises(TypeError, match="markers"):
            check(says("agreed"), scenario, markers=None)

    @pytest.mark.parametrize("trace, match", [
        (turns((1, None, {"done": True})), "turn 1"),
        (turns((1, 5)), "turn 1"),
        (turns((1, "x", None)), "metadata at turn 1"),
        (turns((1, "x", ["done"])), "metadata at turn 1"),
    ])
    def test_bad_examined_message(self, scenario, trace, match):
        with pytest.raises(TypeError, match=match):
            check(trace, scenario)

    def test_messages_beyond_the_budget_are_not_examined(self, scenario):
        trace = turns((1, "talk"), (3, None, None))
        assert not check(trace, scenario, max_turns=2).passed

    def test_marker_that_is_not_text(self, scenario):
        with pytest.raises(TypeError, match="marker"):
            check(says("talk"), scenario, markers=[5])
        assert check(says("agreed"), scenario, markers=["agreed", 5]).passed


def metadata_lines(path, *metadata):
    """A trace file of one message per metadata text (None: no metadata), at turns 1, 2, ..."""
    lines = []
    for turn, text in enumerate(metadata, 1):
        extra = "" if text is None else f', "metadata": {text}'
        lines.append(f'{{"turn": {turn}, "type": "message", "agent": "a", '
                     f'"data": {{"sender": "a", "content": "talk"{extra}}}}}')
    path.write_text("\n".join(lines) + "\n")
    return Trace.from_jsonl(path)


NOT_AT_1 = "No convergence detected within 20 turns (ran to turn 1)."


class TestMetadataReadFromAFile:
    @pytest.mark.parametrize("metadata, details", [
        (['{"done": true}'], "Converged at turn 1 (metadata done=true)."),
        ([None, "{}", '{"done": 1}', '{"done": "true"}', '{"done": [true]}', '{"done": true}'],
         "Converged at turn 6 (metadata done=true)."),
        (['{"done": true, "done": false}'], NOT_AT_1),
        (['{"done": false, "done": true}'], "Converged at turn 1 (metadata done=true)."),
        (['{"done": true}, "metadata": {}'], NOT_AT_1),
        (['{"x": {"done": true}}', '{"done": null}'],
         "No convergence detected within 20 turns (ran to turn 2)."),
    ])
    def test_done_flag(self, tmp_path, metadata, details):
        trace = metadata_lines(tmp_path / "t.jsonl", *metadata)
        assert check(trace, SCENARIO).details == details

    @pytest.mark.parametrize("metadata, kind", [
        ("null", "NoneType"), ("[]", "list"), ('"done"', "str"), ("1.5", "float"),
        ('{"done": true}, "metadata": true', "bool"),
    ])
    def test_metadata_that_is_not_an_object(self, tmp_path, metadata, kind):
        trace = metadata_lines(tmp_path / "t.jsonl", "{}", metadata)
        with pytest.raises(TypeError, match=f"^metadata at turn 2 must be a mapping, got {kind}$"):
            check(trace, SCENARIO)


class TestMetadataChangedAfterRecording:
    """Metadata dicts are the user's own: a check reads them as they are now."""

    def test_recorded_metadata(self):
        flags = [{}, {"done": True}]
        trace = trace_of(*(message(turn, "talk", metadata=flag)
                           for turn, flag in enumerate(flags, 1)))
        assert check(trace, SCENARIO).details == "Converged at turn 2 (metadata done=true)."
        flags[0]["done"] = True
        assert check(trace, SCENARIO).details == "Converged at turn 1 (metadata done=true)."
        flags[0].clear()
        flags[1]["done"] = False
        assert not check(trace, SCENARIO).passed

    def test_loaded_metadata(self, tmp_path):
        trace = metadata_lines(tmp_path / "t.jsonl", "{}", '{"done": true}')
        assert check(trace, SCENARIO).details == "Converged at turn 2 (metadata done=true)."
        first, second = trace.get_messages()
        first.data["metadata"]["done"] = True
        assert check(trace, SCENARIO).details == "Converged at turn 1 (metadata done=true)."
        del first.data["metadata"]["done"], second.data["metadata"]["done"]
        assert not check(trace, SCENARIO).passed


class TestBudgetBeyond64Bits:
    @pytest.mark.parametrize("max_turns, turn, passed", [
        (2 ** 70, 2 ** 63 - 1, True),
        (-(2 ** 70), -(2 ** 63), False),
        (2 ** 63 - 1, 2 ** 63 - 1, True),
        (-(2 ** 63), -(2 ** 63), True),
    ])
    def test_int_turns_against_any_int_budget(self, scenario, max_turns, turn, passed):
        result = check(turns((turn, "agreed")), scenario, max_turns=max_turns)
        assert result.passed is passed


# Letters whose lower-casing is not ASCII's, or turns other text into ASCII (Kelvin sign, dotted
# capital I), among ASCII ones.
ALPHABET = list("aAbBzZk K-\t") + ["\u212a", "\u0130", "i\u0307", "\u03a3", "\u03c3", "\u03c2",
                                      "\u00df", "\U0001f600"]
TEXTS = st.lists(st.sampled_from(ALPHABET), max_size=45).map("".join)


@st.composite
def terms_in(draw, contents):
    """Short terms: pieces of the contents (anywhere, so at their ends too), case changed or
    not, and a few other short texts."""
    terms = []
    for _ in range(draw(st.integers(0, 5))):
        content = draw(st.sampled_from(contents)) if contents and draw(st.booleans()) else ""
        if content:
            start = draw(st.integers(0, len(content) - 1))
            piece = content[start:start + draw(st.integers(1, 5))]
            terms.append(draw(st.sampled_from([piece, piece.upper(), piece.swapcase()])))
        else:
            terms.append(draw(st.lists(st.sampled_from(ALPHABET), max_size=3).map("".join)))
    return terms


@settings(max_examples=400, deadline=None)
@given(data=st.data(), contents=st.lists(TEXTS, max_size=4))
def test_markers_are_found_as_python_finds_them(data, contents):
    markers = data.draw(terms_in(contents))
    result = checker.check(says(*contents), SCENARIO, {"max_turns": 100, "markers": markers})
    for turn, content in enumerate(contents, 1):
        found = [marker for marker in markers if marker.lower() in content.lower()]
        if found:
            assert result.details == f"Converged at turn {turn} (marker '{found[0]}' found)."
            return
    assert result.details == (
        f"No convergence detected within 100 turns (ran to turn {len(contents)}).")


@pytest.mark.parametrize("filler", [".", "\u00e9"])
def test_a_marker_is_found_at_every_position(scenario, filler):
    # Texts of every length up to past three blocks of the search, a marker at every position.
    for length in range(1, 56):
        for start in range(length):
            for marker in ("q", "qz", "qzk"):
                if start + len(marker) > length:
                    continue
                content = filler * start + marker.upper() + filler * (length - start - len(marker))
                result = check(says(content), scenario, markers=["zzzz", marker])
                assert result.details == f"Converged at turn 1 (marker '{marker}' found).", content


def judged(trace, **params):
    try:
        result = check(trace, SCENARIO, **params)
    except TypeError as error:
        return ("TypeError", str(error))
    return (result.passed, result.details, result.turn)


# Metadata as a run records it and as a file holds it: the flag itself, values that merely count
# as true, a flag nested deeper, metadata that is missing, empty or no mapping, and turns beyond
# 64 bits for the turn the trace ran to.
RECORDED = [
    turns((1, "talk", {}), (2, "talk", {"done": True}), (3, "talk")),
    turns((1, "talk", {"done": 1}), (2, "talk", {"done": "true"}), (3, "talk", {"done": None}),
          (4, "talk", {"done": [True]}), (5, "talk", {"x": {"done": True}})),
    turns((1, "talk"), (2, "talk", {"done": False, "k": 2}), (3, "talk", {"done": True})),
    turns((1, "talk", {"n": 1}), (2, "agreed", {"done": True})),
    turns((1, "talk", {}), (2, "talk", None)),
    turns((1, "talk", {"n": 1}), (2, "talk", [])),
    turns((1, "talk", {}), (2, "talk", "done")),
    turns((1, "talk", {}), (2, "talk", 1.5)),
    turns((2 ** 70, "talk", {}), (3, "talk", {"done": False}), (2 ** 64, "talk")),
    turns((5, "talk", {}), (-(2 ** 63), "talk", {})),
    trace_of(),
]


@pytest.mark.parametrize("trace", RECORDED)
@pytest.mark.parametrize("params", [{}, {"max_turns": 2}, {"markers": []}])
def test_judged_alike_as_recorded_and_after_a_save_and_load(tmp_path, trace, params):
    path = tmp_path / "t.jsonl"
    trace.to_jsonl(path)
    assert judged(Trace.from_jsonl(path), **params) == judged(trace, **params)


# Long traces are looked through in blocks of 2048 messages, the first on the calling thread
# alone; past it, turns and contents on several threads while the calling thread reads the
# metadata beside them: what decides is found wherever it stands, a metadata before a marker in
# the same block or a later one, and the other way round. The keys are message positions.
DONE, NOT_DONE, OTHER = {"done": True}, {"done": False}, {"n": 1}
METADATA, MARKER = "metadata done=true", "marker 'deal' found"


@pytest.mark.parametrize("odd, position, how", [
    ({16383: DONE}, 16383, METADATA),
    ({16384: DONE}, 16384, METADATA),
    ({49152: DONE}, 49152, METADATA),
    ({16384: "deal"}, 16384, MARKER),
    ({16380: NOT_DONE, 16390: "deal", 16391: DONE}, 16390, MARKER),
    ({16383: "deal", 16382: DONE}, 16382, METADATA),
    ({16385: "deal", 16384: OTHER, 16386: DONE}, 16385, MARKER),
    ({50000: DONE, 40000: DONE, 39999: OTHER}, 40000, METADATA),
    ({2048: DONE}, 2048, METADATA),
    ({2049: DONE}, 2049, METADATA),
    ({2049: "deal", 2048: OTHER, 2050: DONE}, 2049, MARKER),
    ({20000: DONE, 40000: "deal"}, 20000, METADATA),
    ({30000: "deal", 50000: DONE}, 30000, MARKER),
    ({4097: OTHER, 4098: NOT_DONE, 30000: "deal", 29999: DONE}, 29999, METADATA),
])
def test_a_long_trace_converges_at_the_first_message_that_decides(scenario, odd, position, how):
    pairs = []
    for i in range(60000):
        shown = odd.get(i, {})
        pairs.append((i + 1, shown, {}) if isinstance(shown, str) else (i + 1, "talk", shown))
    result = check(turns(*pairs), scenario, max_turns=60000)
    assert (result.passed, result.details) == (True, f"Converged at turn {position + 1} ({how}).")
