import pytest
from hypothesis import given, settings
from hypothesis import strategies as st

from korvale.properties.base import registry
from korvale.properties.early_finish import _DONE_MARKERS
from korvale.scenario import ScenarioConfig
from tracekit import message, trace_of

checker = registry.get("no_early_finish")

SKIPPED = "No agent or required_milestones specified; check skipped."
MILESTONES = ["data validated", "report generated"]


def check(trace, scenario, **params):
    return checker.check(trace, scenario, params)


def chat(*lines):
    """Messages from (turn, sender, content) triples."""
    return trace_of(*(message(turn, content, sender=sender) for turn, sender, content in lines))


def test_default_done_markers():
    assert _DONE_MARKERS == (
        "task complete", "task completed", "done", "finished", "all done", "work complete",
        "completed successfully", "mission accomplished", "objective met")


class TestSkipped:
    @pytest.mark.parametrize("params", [
        {},
        {"required_milestones": MILESTONES},
        {"agent": "", "required_milestones": MILESTONES},
        {"agent": None, "required_milestones": MILESTONES, "check_all_agents": True},
        {"agent": "ex"},
        {"agent": "ex", "required_milestones": None},
        {"agent": "ex", "required_milestones": []},
    ])
    def test_skip(self, scenario, params):
        result = check(chat((1, "ex", "done")), scenario, **params)
        assert (result.passed, result.details) == (True, SKIPPED)
        assert result.evidence is None and result.turn is None


class TestWithoutDoneSignal:
    @pytest.mark.parametrize("trace, milestones, passed, details", [
        (trace_of(), MILESTONES, False,
         "Milestones never reached for 'ex': missing — ['data validated', 'report generated']."),
        (trace_of(), [""], True, "All milestones observed; 'ex' never sent a done signal."),
        (chat((1, "pl", "Data VALIDATED"), (2, "ex", "working")), MILESTONES + ["data validated"],
         False, "Milestones never reached for 'ex': missing — ['report generated']."),
        (chat((1, "pl", "Data"), (2, "pl", "validated. Report Generated")), MILESTONES, True,
         "All milestones observed; 'ex' never sent a done signal."),
        (chat((1, "pl", "x"), (2, "ex", "y")), ["it's", "z", "it's"], False,
         "Milestones never reached for 'ex': missing — [\"it's\", 'z', \"it's\"]."),
        # only the agent's own done markers count, and "ex" never says one
        (chat((1, "pl", "task complete"), (2, "pl", "data validated")), ["data validated"], True,
         "All milestones observed; 'ex' never sent a done signal."),
    ])
    def test_milestones_anywhere_in_the_trace(self, scenario, trace, milestones, passed, details):
        result = check(trace, scenario, agent="ex", required_milestones=milestones)
        assert (result.passed, result.details) == (passed, details)
        assert result.evidence is None and result.turn is None

    def test_empty_marker_list_never_signals(self, scenario):
        result = check(chat((1, "ex", "done"), (2, "ex", "data validated")), scenario, agent="ex",
                       required_milestones=["data validated"], done_markers=[])
        assert result.details == "All milestones observed; 'ex' never sent a done signal."


class TestWithDoneSignal:
    def test_done_before_a_milestone(self, scenario):
        trace = chat((1, "pl", "data validated"), (2, "ex", "All DONE here"),
                     (3, "pl", "report generated"))
        result = check(trace, scenario, agent="ex", required_milestones=MILESTONES)
        assert not result.passed
        assert result.details == ("Early finish: 'ex' signalled done at turn 2 before milestones "
                                  "were reached: ['report generated'].")
        assert result.evidence == [trace.get_messages()[1]] and result.turn == 2

    @pytest.mark.parametrize("lines, milestones, missing", [
        # the first message is the done signal: nothing can come before it
        (((1, "ex", "finished: data validated, report generated"),), MILESTONES,
         "['data validated', 'report generated']"),
        # mentioned in the done turn, before the done message
        (((1, "pl", "data validated"), (2, "pl", "report generated"), (2, "ex", "done")),
         MILESTONES, "['report generated']"),
        # a two-word milestone split over two messages is never mentioned
        (((1, "pl", "data validated report"), (2, "pl", "generated"), (3, "ex", "done")),
         MILESTONES, "['report generated']"),
        # repeated milestones are listed once
        (((1, "pl", "hi"), (2, "ex", "done")), ["b", "a", "b"], "['b', 'a']"),
        # distinct by exact text, matched without case
        (((1, "pl", "hi"), (2, "ex", "done")), ["A", "a"], "['A', 'a']"),
    ])
    def test_missing_before_done(self, scenario, lines, milestones, missing):
        result = check(chat(*lines), scenario, agent="ex", required_milestones=milestones)
        assert result.details.endswith(f"before milestones were reached: {missing}.")

    def test_every_milestone_before_done(self, scenario):
        trace = chat((1, "pl", "data validated"), (2, "pl", "REPORT generated"),
                     (3, "ex", "mission accomplished"))
        result = check(trace, scenario, agent="ex",
                       required_milestones=MILESTONES + ["data validated"])
        assert (result.passed, result.details) == (
            True, "'ex' completed all 3 milestone(s) before signalling done at turn 3.")
        assert result.evidence is None and result.turn is None

    @pytest.mark.parametrize("first_turn, passed", [(1, True), (2, False)])
    def test_empty_milestone_is_mentioned_by_the_first_message(self, scenario, first_turn, passed):
        trace = chat((first_turn, "pl", "hello"), (2, "ex", "done"))
        assert check(trace, scenario, agent="ex", required_milestones=[""]).passed is passed

    def test_empty_marker_makes_the_first_considered_message_the_signal(self, scenario):
        trace = chat((1, "pl", "data validated"), (2, "ex", "hi"))
        result = check(trace, scenario, agent="ex", required_milestones=["data validated"],
                       done_markers=["zzz", ""])
        assert result.details == "'ex' completed all 1 milestone(s) before signalling done at turn 2."

    @pytest.mark.parametrize("all_agents, details", [
        (True, "Early finish: 'ex' signalled done at turn 1 before milestones were reached: "
               "['data validated']."),
        ("yes", "Early finish: 'ex' signalled done at turn 1 before milestones were reached: "
                "['data validated']."),
        (0, "All milestones observed; 'ex' never sent a done signal."),
    ])
    def test_any_agent_can_finish(self, scenario, all_agents, details):
        trace = chat((1, "pl", "Task Complete"), (2, "pl", "data validated"))
        result = check(trace, scenario, agent="ex", required_milestones=["data validated"],
                       check_all_agents=all_agents)
        assert result.details == details

    def test_sender_rules(self, scenario):
        trace = trace_of(
            message(1, "done", sender=None, agent="ex"),  # present but null: not ex
            message(2, "done", sender="EX"),               # names compare with case
            message(3, "data validated", sender="pl"),
            message(4, "done", agent="ex"),                # no sender key: the event's agent
        )
        result = check(trace, scenario, agent="ex", required_milestones=["data validated"])
        assert result.details == "'ex' completed all 1 milestone(s) before signalling done at turn 4."


class TestErrors:
    @pytest.mark.parametrize("key, value", [
        ("agent", 3), ("required_milestones", "data"), ("required_milestones", ("a",)),
        ("done_markers", "done"), ("done_markers", {"done": 1}),
    ])
    def test_wrong_kinds_raise_even_when_skipped(self, scenario, key, value):
        with pytest.raises(TypeError, match=key):
            check(trace_of(), scenario, **{key: value})

    @pytest.mark.parametrize("trace, raises", [
        (trace_of(), False),
        (chat((1, "pl", "x")), False),
        (chat((1, "ex", "x")), True),
    ])
    def test_null_markers_raise_at_the_first_tested_message(self, scenario, trace, raises):
        params = {"agent": "ex", "required_milestones": ["x"], "done_markers": None}
        if raises:
            with pytest.raises(TypeError, match="done_markers"):
                check(trace, scenario, **params)
        else:
            check(trace, scenario, **params)

    @pytest.mark.parametrize("params", [
        {"required_milestones": [5]},
        {"required_milestones": ["x"], "done_markers": [None]},
    ])
    def test_items_that_are_not_text(self, scenario, params):
        with pytest.raises(TypeError):
            check(chat((1, "ex", "hi"), (2, "ex", "done")), scenario, agent="ex", **params)

    @pytest.mark.parametrize("lines", [
        ((1, "ex", None),),                        # read by the done search
        ((1, "pl", 5),),                           # read when joining every content
        ((1, "ex", "done"), (2, "pl", None)),      # read by the walk for first mentions
        ((1, "pl", "x"), (2, "ex", "done"), (3, "pl", ["y"])),
    ])
    def test_content_that_is_not_text(self, scenario, lines):
        with pytest.raises(TypeError, match="content"):
            check(chat(*lines), scenario, agent="ex", required_milestones=["x"])


# Letters whose lower-casing is not ASCII's, or turns other text into ASCII, among ASCII ones;
# the blank joins contents, so milestones made of these may run from one content into the next.
ALPHABET = list("abAB ") + ["\u212a", "\u0130", "\u03a3", "\u00df"]
TEXTS = st.lists(st.sampled_from(ALPHABET), max_size=24).map("".join)


@settings(max_examples=300, deadline=None)
@given(contents=st.lists(TEXTS, max_size=5), milestones=st.lists(TEXTS, min_size=1, max_size=3))
def test_milestones_are_found_in_the_joined_contents(contents, milestones):
    trace = chat(*((turn, "pl", content) for turn, content in enumerate(contents, 1)))
    params = {"agent": "ex", "required_milestones": milestones, "done_markers": []}
    result = checker.check(trace, ScenarioConfig(name="s", agents=[{"name": "a"}]), params)
    joined = " ".join(content.lower() for content in contents)
    missing = [milestone for milestone in milestones if milestone.lower() not in joined]
    if missing:
        listed = ", ".join(f"'{milestone}'" for milestone in missing)
        assert result.details == f"Milestones never reached for 'ex': missing \u2014 [{listed}]."
    else:
        assert result.details == "All milestones observed; 'ex' never sent a done signal."


@pytest.mark.parametrize("joined", ["pq rs tu", "pq  rs", " pq ", "pqrstuvw xy"])
def test_every_piece_of_the_joined_contents_is_found(scenario, joined):
    # Every way to cut the joined text at its blanks into contents, and every piece of it as the
    # one milestone: each is found, whichever contents it runs across.
    blanks = [at for at, char in enumerate(joined) if char == " "]
    for mask in range(2 ** len(blanks)):
        cuts = [at for bit, at in enumerate(blanks) if mask >> bit & 1]
        contents, start = [], 0
        for at in cuts:
            contents.append(joined[start:at])
            start = at + 1
        contents.append(joined[start:])
        trace = chat(*((turn, "pl", content) for turn, content in enumerate(contents, 1)))
        for begin in range(len(joined)):
            for end in range(begin + 1, len(joined) + 1):
                piece = joined[begin:end]
                result = check(trace, scenario, agent="ex", required_milestones=[piece.upper()],
                               done_markers=[])
                assert result.passed, (contents, piece)
